// Finds a top-level `NAME = value` assignment in a saved-variables text and reads its value,
// and writes texts as Lua string literals. Pure functions on the caller's thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "json/json_value.hpp"
#include "lua/reader.hpp"

namespace lua {

// No assignment of the name was found. Kept apart from a ParseError: a file without the
// table is not broken.
struct NoAssignment {
  friend bool operator==(const NoAssignment&, const NoAssignment&) = default;
};

using AssignmentResult = std::variant<NoAssignment, json::JsonValue, ParseError>;

// The value of the first assignment of `name` that starts a line (at offset 0 or after a line
// feed or carriage return), with only spaces and tabs between the name and a single "=". The
// Lua context is not considered: a matching line inside a long string counts. The first such
// assignment decides: its ParseError is returned even when a later one would read. Positions
// are offsets in `text`. `name` must be a non-empty identifier; an empty one finds nothing.
// `strings` is the read's (LuaReader): Bytes for a file read as it lies on disk.
AssignmentResult find_lua_assignment(std::string_view text, std::string_view name,
                                     StringValues strings = StringValues::Text);

// `text` as a double-quoted Lua string literal that read_value reads back to the same text:
// \t \n \r \" \\, other control bytes and 127 as three-digit decimal escapes, all else as is.
std::string lua_quote(std::string_view text);

}  // namespace lua
