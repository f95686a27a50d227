// Reads one Lua data value (a table constructor, string, number or word) from Lua text into a
// JsonValue, as the game writes saved variables. Nothing is executed. Pure function on the
// caller's thread (the worker or the command-line pass); nothing is kept between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "json/json_value.hpp"

namespace lua {

// Tables open at once that a read accepts; the next "{" fails. This bounds the recursion,
// bracketed keys included.
inline constexpr std::size_t kMaxTableDepth = 256;

// What a read makes of a string that stands as a value.
enum class StringValues {
  // Text: invalid UTF-8 becomes U+FFFD, as every reader of saved variables wants.
  Text,
  // Exactly the bytes that the literal's raw bytes and escapes stand for, valid UTF-8 or not,
  // for documents whose strings hold binary data (Auctionator keeps CBOR in them). The document
  // is then read as it lies on disk, not made text first.
  Bytes,
};

// The state of one read. The caller owns it; `text` is borrowed and must outlive the read.
struct LuaReader {
  std::string_view text;  // the whole document
  std::size_t pos = 0;    // offset of the next unread byte
  std::size_t depth = 0;  // tables open now
  // Keys are text either way: under Bytes, a key is the text it would be had the whole
  // document been made text (invalid UTF-8 replaced) before the read, so reading a file as
  // bytes gives every table the keys that reading its text gives.
  StringValues strings = StringValues::Text;
};

// The one failure of a read. `position` is a byte offset in the whole document, not from
// where the read started.
struct ParseError {
  std::string message;
  std::size_t position = 0;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// "Lua parse error at byte {position}: {message}".
std::string display_parse_error(const ParseError& error);

// Whether a byte may stand in a Lua name after its first: an ASCII letter, digit or "_".
bool is_name_byte(char c);

// A value, or the first error met; never a partial value.
using ReadResult = std::variant<json::JsonValue, ParseError>;

// Skips blanks and comments, reads one value and leaves `reader.pos` on the first byte after
// it (blanks after the value are not skipped). After an error the reader must not be reused.
// Every malformed input ends as a ParseError; recursion is bounded by kMaxTableDepth. A value
// beyond a tree's limits is the error "value too large"; running out of memory throws
// std::bad_alloc. The words nil, nan and inf are null; a number beyond the double range is an
// infinite float with its sign, as the JSON reader reads the same text.
ReadResult read_value(LuaReader& reader);

}  // namespace lua
