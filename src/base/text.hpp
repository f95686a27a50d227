// Text helpers shared by every reader of outside bytes: UTF-8, white space, ASCII case, the
// one safe form of an outside text on a terminal, and bytes as hex digits. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

bool is_valid_utf8(std::string_view bytes);
// Lets simdjson choose its implementation for this processor now. Its first check makes that
// choice, which allocates inside a call that cannot throw: memory running out there aborts
// the process. Called once at the start of the program, before any pass; from then on no
// check allocates.
void choose_utf8_check();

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

// The text without leading and trailing spaces and tabs, the only blanks an HTTP header
// value may have around it.
std::string_view trim_blanks(std::string_view text);

// The first n characters (Unicode scalar values) of valid UTF-8 text, or all of it when it
// is shorter. Counting lead bytes only, it never cuts a sequence in two.
std::string_view first_characters(std::string_view text, std::size_t n);

// Equal byte length, and equal bytes once ASCII letters are compared without case; every
// other byte, non-ASCII ones included, must match exactly. No locale is consulted.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);

// An outside text (a folder name, a file's content, a site's answer) made safe to print on a
// terminal, which would take its control characters as commands: forged lines, a cleared
// screen, a new window title. Every C0 control (U+0000-U+001F), DEL (U+007F) and C1 control
// (U+0080-U+009F) becomes "\u{", its code point in lower-case hex without leading zeros, and
// "}": ESC is "\u{1b}", CSI "\u{9b}". Naming the code point, not a byte, keeps a C1 control
// apart from the bytes of its UTF-8 form. Bytes that are not UTF-8 become U+FFFD first, by
// the lossy rule. A backslash stays as it is, so a valid text without control characters
// comes back unchanged (a "\u{1b}" in the result may also be the text's own).
std::string escape_controls(std::string_view bytes);

// The bytes as lower-case hexadecimal digits, two per byte, the high half first.
std::string to_hex(std::span<const unsigned char> bytes);

// A size in messages: "1 GiB" or "64 MiB" when it is a whole number of them, else "{n} bytes".
std::string size_text(std::uint64_t bytes);

}  // namespace base
