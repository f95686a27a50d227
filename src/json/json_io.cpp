#include "json/json_io.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace json {
namespace {

enum class KeyOrder { Sorted, AsWritten };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Numbers that no 64-bit kind holds, by their place among the document's numbers.
struct Oversized {
  std::vector<std::pair<std::size_t, double>> values;  // (ordinal, ±infinity)
  std::size_t next = 0;
};

// Everything but the tree: the parser's numbers are counted as they are met, in document
// order, so the oversized ones can be put back.
class Converter {
 public:
  Converter(JsonBuilder& builder, Oversized& oversized)
      : builder_(builder), oversized_(oversized) {}

  void convert(simdjson::dom::element element) {
    using simdjson::dom::element_type;
    switch (element.type()) {
      case element_type::NULL_VALUE: builder_.null(); return;
      case element_type::BOOL: builder_.boolean(element.get_bool().value_unsafe()); return;
      case element_type::UINT64:
        if (!put_oversized()) builder_.number(element.get_uint64().value_unsafe());
        return;
      case element_type::INT64: {
        if (put_oversized()) return;
        const std::int64_t i = element.get_int64().value_unsafe();
        if (i >= 0) {
          builder_.number(static_cast<std::uint64_t>(i));
        } else {
          builder_.number(i);
        }
        return;
      }
      case element_type::DOUBLE:
        if (!put_oversized()) builder_.number(element.get_double().value_unsafe());
        return;
      case element_type::STRING: builder_.string(element.get_string().value_unsafe()); return;
      case element_type::ARRAY: {
        const simdjson::dom::array source = element.get_array().value_unsafe();
        builder_.begin_array();
        for (simdjson::dom::element child : source) convert(child);
        builder_.end();
        return;
      }
      case element_type::OBJECT: {
        const simdjson::dom::object source = element.get_object().value_unsafe();
        builder_.begin_object();
        for (simdjson::dom::key_value_pair field : source) {
          builder_.key(field.key);
          convert(field.value);
        }
        builder_.end();
        return;
      }
    }
  }

 private:
  bool put_oversized() {
    const std::size_t ordinal = seen_++;
    auto& values = oversized_.values;
    if (oversized_.next >= values.size() || values[oversized_.next].first != ordinal) return false;
    builder_.number(values[oversized_.next++].second);
    return true;
  }

  JsonBuilder& builder_;
  Oversized& oversized_;
  std::size_t seen_ = 0;
};

// Whether the digits of an integer (sign removed) exceed `limit`, a text of the same form.
bool exceeds(std::string_view digits, std::string_view limit) {
  const std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view() : digits.substr(first);
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// The length of the JSON number at the start of `text`, or 0 when none is there.
std::size_t number_length(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !is_digit(text[i])) return 0;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    if (i + 1 >= text.size() || !is_digit(text[i + 1])) return 0;
    for (++i; i < text.size() && is_digit(text[i]);) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j >= text.size() || !is_digit(text[j])) return 0;
    while (j < text.size() && is_digit(text[j])) ++j;
    i = j;
  }
  return i;
}

// The parser refuses numbers that fit no 64-bit kind. Integers beyond the 64-bit ranges are
// floats here, so they get ".0"; floats beyond the double range are infinite, so they become
// "0" in the text and their ordinal goes to `oversized`. Strings are passed over; anything
// that is not a well-formed number is left for the parser to judge. nullopt when nothing
// changed.
std::optional<std::string> rewrite_oversized_numbers(std::string_view text, Oversized& oversized) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  std::size_t ordinal = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      ++i;
      continue;
    }
    const std::size_t length = number_length(text.substr(i));
    if (length == 0) {
      ++i;
      continue;
    }
    const std::string_view number = text.substr(i, length);
    const bool negative = c == '-';
    const bool integer = number.find_first_of(".eE") == std::string_view::npos;
    if (number_text_overflows(number)) {
      out.append(text.data() + copied, i - copied);
      out.append("0");
      copied = i + length;
      changed = true;
      const double infinity = std::numeric_limits<double>::infinity();
      oversized.values.emplace_back(ordinal, negative ? -infinity : infinity);
    } else if (integer && exceeds(number.substr(negative ? 1 : 0),
                                  negative ? "9223372036854775808" : "18446744073709551615")) {
      out.append(text.data() + copied, i + length - copied);
      out.append(".0");
      copied = i + length;
      changed = true;
    }
    ++ordinal;
    i += length;
  }
  if (!changed) return std::nullopt;
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

base::Result<JsonValue> read(std::string_view text, KeyOrder order) {
  // One parser per thread keeps its buffers between documents.
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  Oversized oversized;
  auto error = parser.parse(padded).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    if (const auto rewritten = rewrite_oversized_numbers(text, oversized)) {
      padded = simdjson::padded_string(*rewritten);
      error = parser.parse(padded).get(root);
    }
  }
  if (error != simdjson::SUCCESS) return base::fail(simdjson::error_message(error));
  try {
    JsonBuilder builder(order == KeyOrder::Sorted ? JsonBuilder::KeyOrder::Sorted
                                                  : JsonBuilder::KeyOrder::AsWritten);
    Converter(builder, oversized).convert(root);
    return builder.finish();
  } catch (const std::length_error&) {
    return base::fail("document too large");
  }
}

void append_newline_indent(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent), ' ');
}

}  // namespace

base::Result<JsonValue> read_json(std::string_view text) { return read(text, KeyOrder::Sorted); }

base::Result<JsonValue> read_json_as_written(std::string_view text) {
  return read(text, KeyOrder::AsWritten);
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain_start, i - plain_start);
    plain_start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.data() + plain_start, text.size() - plain_start);
  out.push_back('"');
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // Numbers beyond the double range read as infinities; null keeps the document valid.
    out.append("null");
    return;
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold a double in scientific form
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        out.append(".0");
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  out.append(std::to_string(exponent < 0 ? -exponent : exponent));
}

std::string format_float(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

void append_integer(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_integer(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

bool number_text_overflows(std::string_view text) {
  std::size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  std::int64_t int_digits = 0;
  std::int64_t lead = 0;  // decimal exponent of the first non-zero digit, if seen
  bool seen = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (!seen && text[i] != '0') seen = true;
    if (seen) ++int_digits;
  }
  if (seen) {
    lead = int_digits - 1;
  } else if (i < text.size() && text[i] == '.') {
    std::int64_t place = -1;
    for (++i; i < text.size() && is_digit(text[i]); ++i, --place) {
      if (text[i] != '0') {
        seen = true;
        lead = place;
        break;
      }
    }
  }
  if (!seen) return false;  // zero never leaves the range
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  std::int64_t exponent = 0;
  bool negative_exponent = false;
  if (i < text.size()) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
    // Saturate: beyond a billion the answer no longer changes.
    for (; i < text.size() && is_digit(text[i]); ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
  }
  if (negative_exponent) exponent = -exponent;
  if (lead + exponent < 308) return false;
  if (lead + exponent > 308) return true;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  return error == std::errc::result_out_of_range;
}

void append_compact(std::string& out, JsonView value) {
  switch (value.kind()) {
    case Kind::Null: out.append("null"); break;
    case Kind::Bool: out.append(value.as_bool() ? "true" : "false"); break;
    case Kind::Unsigned: append_integer(out, value.as_unsigned()); break;
    case Kind::Signed: append_integer(out, value.as_signed()); break;
    case Kind::Float: append_float(out, value.as_float()); break;
    case Kind::String: append_quoted(out, value.as_string()); break;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const JsonView element : value.elements()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, element);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.members()) {
        if (!first) out.push_back(',');
        first = false;
        append_quoted(out, key);
        out.push_back(':');
        append_compact(out, member);
      }
      out.push_back('}');
      break;
    }
  }
}

namespace {

// Containers are counted here; every leaf and key goes through the JSON writer into `scratch`,
// which only ever holds one of them, so measuring a batch costs no copy of its text.
// The length of append_quoted's text, counted: the quotes, and escapes of two or six bytes.
std::uint64_t quoted_length(std::string_view text) {
  std::uint64_t length = 2 + text.size();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_escape = c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' ||
                              c == '\b' || c == '\f';
    length += short_escape ? 1 : 5;
  }
  return length;
}

std::uint64_t digits_of(std::uint64_t value) {
  std::uint64_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// Counts rather than writes wherever the count is plain; floats are formatted into `scratch`.
std::uint64_t measure(JsonView value, std::string& scratch) {
  switch (value.kind()) {
    case Kind::Null: return 4;
    case Kind::Bool: return value.as_bool() ? 4 : 5;
    case Kind::Unsigned: return digits_of(value.as_unsigned());
    case Kind::Signed: {
      const std::int64_t i = value.as_signed();
      // The magnitude of the lowest value does not fit its own type.
      const std::uint64_t magnitude =
          i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      return (i < 0 ? 1 : 0) + digits_of(magnitude);
    }
    case Kind::Float:
      scratch.clear();
      append_float(scratch, value.as_float());
      return scratch.size();
    case Kind::String: return quoted_length(value.as_string());
    case Kind::Array: {
      const std::size_t count = value.size();
      std::uint64_t length = 2 + (count == 0 ? 0 : count - 1);  // brackets, commas
      for (const JsonView item : value.elements()) length += measure(item, scratch);
      return length;
    }
    case Kind::Object: {
      const std::size_t count = value.size();
      // Braces, commas, and a colon per member.
      std::uint64_t length = 2 + (count == 0 ? 0 : count - 1) + count;
      for (const auto& [key, member] : value.members())
        length += quoted_length(key) + measure(member, scratch);
      return length;
    }
  }
  return 0;
}

}  // namespace

std::uint64_t compact_length(JsonView value) {
  std::string scratch;
  return measure(value, scratch);
}

std::string write_compact(JsonView value) {
  std::string out;
  append_compact(out, value);
  return out;
}

void append_pretty(std::string& out, JsonView value, int indent) {
  if (value.is_array() && !value.empty()) {
    out.push_back('[');
    bool first = true;
    for (const JsonView element : value.elements()) {
      if (!first) out.push_back(',');
      first = false;
      append_newline_indent(out, indent + 2);
      append_pretty(out, element, indent + 2);
    }
    append_newline_indent(out, indent);
    out.push_back(']');
  } else if (value.is_object() && !value.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.members()) {
      if (!first) out.push_back(',');
      first = false;
      append_newline_indent(out, indent + 2);
      append_quoted(out, key);
      out.append(": ");
      append_pretty(out, member, indent + 2);
    }
    append_newline_indent(out, indent);
    out.push_back('}');
  } else {
    append_compact(out, value);
  }
}

std::string write_pretty(JsonView value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

}  // namespace json
