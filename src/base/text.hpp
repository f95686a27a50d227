// Text helpers shared by every reader of outside bytes: UTF-8, white space, ASCII case.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace base {

bool is_valid_utf8(std::string_view bytes);

// Standard lossy decoding: every maximal invalid subpart becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// `bytes` as text: themselves when they are valid UTF-8 (nearly always, so a file of tens of MB
// is not copied), else their lossy decoding, kept in `lossy`. Valid while both are.
std::string_view utf8_text(std::string_view bytes, std::string& lossy);

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without the leading and/or trailing Unicode White_Space characters. Expects valid
// UTF-8; bytes that do not form a white-space character are never removed.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// The first n characters (Unicode scalar values) of valid UTF-8 text, or all of it when it
// is shorter. Counting lead bytes only, it never cuts a sequence in two.
std::string_view first_characters(std::string_view text, std::size_t n);

// Equal byte length, and equal bytes once ASCII letters are compared without case; every
// other byte, non-ASCII ones included, must match exactly. No locale is consulted.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace base
