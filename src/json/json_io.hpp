// Reading JSON text into JsonValue (on simdjson) and writing JsonValue as compact or pretty
// text in the program's fixed byte layout. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/json_value.hpp"

namespace json {

// Reads one JSON document; blanks may surround it, anything else after it is an error, as are
// invalid UTF-8 and lone surrogates: only a text that is one well-formed JSON document is
// accepted. Non-negative integers become Unsigned, negative ones Signed, all other numbers
// Float: an integer beyond the 64-bit ranges is the nearest double, a number beyond the double
// range (1e400) is an infinite Float with its sign, which no record field takes and the
// writers write as null. Equal keys of one object: the last wins, unless `order` keeps objects
// as written (KeyOrder::AsWritten: document order, duplicates included, so a record reader can
// refuse a field given twice). Running out of memory throws std::bad_alloc, as building any tree
// does, and is never an error value: it says nothing about the text, and a caller that took it for
// invalid would replace a good file. A document beyond a tree's limits is an error ("document too
// large").
base::Result<JsonValue> read_json(std::string_view text, KeyOrder order = KeyOrder::Sorted);

// Bytes past the end of a PaddedText that the reader may read (and never writes); what they
// hold does not matter.
inline constexpr std::size_t kReadPadding = 64;
// A text followed by kReadPadding readable bytes, parsed where it lies instead of being copied
// into a padded buffer first.
struct PaddedText {
  std::string_view text;
};
base::Result<JsonValue> read_json(PaddedText text, KeyOrder order = KeyOrder::Sorted);

// No blanks at all: {"a":[1,2.0]}.
std::string write_compact(JsonView value);
void append_compact(std::string& out, JsonView value);
// The length of write_compact(value), counted without building the whole text.
std::uint64_t compact_length(JsonView value);
// At least compact_length(value), from the value's size alone (its values, and the bytes of its
// strings and keys) with nothing formatted: a cheap first answer to "could it be longer than
// N?" that only a value near N has to follow with compact_length.
std::uint64_t compact_length_bound(JsonView value);

// Two-space indent, ": " after keys, one member or element per line, "{}" and "[]" for empty
// containers, no final line break.
std::string write_pretty(JsonView value);
void append_pretty(std::string& out, JsonView value, int indent = 0);
// The length of append_pretty's text at `indent`, counted without writing it.
std::uint64_t pretty_length(JsonView value, int indent = 0);
// A line break and `indent` spaces: where each member, element and closing bracket of the
// pretty layout begins.
void append_indent(std::string& out, int indent);

// A JSON string literal: escapes quote, backslash and control characters; all else as UTF-8.
void append_quoted(std::string& out, std::string_view text);
// The length of append_quoted's literal, counted without writing it.
std::uint64_t quoted_length(std::string_view text);

// Shortest digits that read back to the same double; plain notation when the decimal exponent
// of the first digit lies in -5..15 (2.0, 0.00001), else 1e+16, 1.5e-7. Zero is 0.0, -0.0.
std::string format_float(double value);
void append_float(std::string& out, double value);

// Decimal digits of an integer.
void append_integer(std::string& out, std::uint64_t value);
void append_integer(std::string& out, std::int64_t value);

// The value of a well-formed decimal number text (optional "-", digits, optional "." and
// digits, optional exponent) that std::from_chars finds out of the double range: an infinity
// with its sign beyond the range, a zero with its sign below it. The JSON and the Lua reader
// both give such a number this value.
double out_of_range_value(std::string_view text);

}  // namespace json
