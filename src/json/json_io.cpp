#include "json/json_io.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "json/json_builder.hpp"

namespace json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Documents up to this size share their thread's parser and its buffers; a larger one gets a
// parser of its own, so a desktop worker that once read a huge queue does not keep buffers of
// several times its size for the rest of its life.
constexpr std::size_t kSharedParserBytes = std::size_t{1} << 20;

static_assert(kReadPadding >= simdjson::SIMDJSON_PADDING);

// Numbers the parser cannot hold (beyond the 64-bit integer ranges or the double range) travel
// in a second parse as strings that carry their own text. To tell them from the document's
// strings, every string of that text starts with a tag byte: kTagString for the document's own
// strings and keys, kTagNumber for such a number. Each value is thus read at its own place
// from its own bytes; nothing is matched up across the two parses.
constexpr char kTagString = 's';
constexpr char kTagNumber = '#';

struct NotJson {};

class Converter {
 public:
  Converter(JsonBuilder& builder, bool tagged) : builder_(builder), tagged_(tagged) {}

  void convert(simdjson::dom::element element) {
    using simdjson::dom::element_type;
    switch (element.type()) {
      case element_type::NULL_VALUE: builder_.null(); return;
      case element_type::BOOL: builder_.boolean(element.get_bool().value_unsafe()); return;
      case element_type::UINT64: builder_.number(element.get_uint64().value_unsafe()); return;
      case element_type::INT64: {
        const std::int64_t i = element.get_int64().value_unsafe();
        if (i >= 0) {
          builder_.number(static_cast<std::uint64_t>(i));
        } else {
          builder_.number(i);
        }
        return;
      }
      case element_type::DOUBLE: builder_.number(element.get_double().value_unsafe()); return;
      case element_type::STRING: {
        std::string_view text = element.get_string().value_unsafe();
        if (!tagged_) {
          builder_.string(text);
        } else if (text.front() == kTagNumber) {
          builder_.number(read_wide_number(text.substr(1)));
        } else {
          builder_.string(text.substr(1));
        }
        return;
      }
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
          if (tagged_) {
            // A number where a key belongs: a string only since the rewriting.
            if (field.key.front() == kTagNumber) throw NotJson();
            builder_.key(field.key.substr(1));
          } else {
            builder_.key(field.key);
          }
          convert(field.value);
        }
        builder_.end();
        return;
      }
    }
  }

 private:
  // A well-formed number that no 64-bit kind holds: the nearest double, or an infinity with
  // its sign beyond the double range.
  static double read_wide_number(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    return error == std::errc::result_out_of_range ? out_of_range_value(text) : value;
  }

  JsonBuilder& builder_;
  bool tagged_;
};

// Whether a well-formed decimal number text lies beyond the double range, rather than inside
// it or below it.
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

// Whether the digits of an integer (sign removed) exceed `limit`, a text of the same form.
bool exceeds(std::string_view digits, std::string_view limit) {
  const std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view() : digits.substr(first);
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// Whether the whole of `text` is one JSON number.
bool is_json_number(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

bool is_word_byte(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

bool needs_wide_number(std::string_view number) {
  if (number_text_overflows(number)) return true;
  if (number.find_first_of(".eE") != std::string_view::npos) return false;
  const bool negative = number.front() == '-';
  return exceeds(number.substr(negative ? 1 : 0),
                 negative ? "9223372036854775808" : "18446744073709551615");
}

// The text of the second parse: every string gets its tag, and every number the parser cannot
// hold becomes a tagged string of its own text. Outside strings the text is cut into words
// (letters, digits, "+", "-", "."), so a number is only ever a whole word: "1e400e5" or
// "1e400x" stay as they are and the parser refuses them, as it refuses anything else that is
// not JSON; the rewriting changes no verdict, only the form of the numbers. nullopt when no
// number needed it (the first parse's error then stands).
std::optional<std::string> tag_wide_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  bool found = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i;
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      i = std::min(i + 1, text.size());
      out.push_back('"');
      out.push_back(kTagString);
      out.append(text.substr(start + 1, i - start - 1));
      continue;
    }
    if (!is_word_byte(c)) {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_word_byte(text[i])) ++i;
    const std::string_view word = text.substr(start, i - start);
    if (is_json_number(word) && needs_wide_number(word)) {
      found = true;
      out.push_back('"');
      out.push_back(kTagNumber);
      out.append(word);
      out.push_back('"');
    } else {
      out.append(word);
    }
  }
  if (!found) return std::nullopt;
  return out;
}

base::Result<JsonValue> build(std::string_view text, const simdjson::dom::element& root,
                              KeyOrder order, bool tagged) {
  try {
    JsonBuilder builder(order);
    // A value takes two bytes of text at the least ("1,") and most take far more; the strings
    // take less than the text. The estimate only spares the tree its regrowth.
    builder.reserve(text.size() / 8 + 1, text.size() / 4);
    Converter(builder, tagged).convert(root);
    return builder.finish();
  } catch (const std::length_error&) {
    return base::fail("document too large");
  } catch (const NotJson&) {
    return base::fail(simdjson::error_message(simdjson::TAPE_ERROR));
  }
}

// `text` is followed by kReadPadding readable bytes when `padded`.
base::Result<JsonValue> read(std::string_view text, bool padded, KeyOrder order) {
  thread_local simdjson::dom::parser shared_parser;
  std::optional<simdjson::dom::parser> own_parser;
  simdjson::dom::parser* parser = &shared_parser;
  if (text.size() > kSharedParserBytes) parser = &own_parser.emplace();

  simdjson::dom::element root;
  auto error = parser->parse(text.data(), text.size(), !padded).get(root);
  // Out of memory is no verdict on the document: a queue.json taken for invalid would be
  // replaced by an empty one.
  if (error == simdjson::MEMALLOC) throw std::bad_alloc();
  if (error == simdjson::SUCCESS) return build(text, root, order, false);
  if (error != simdjson::NUMBER_ERROR) return base::fail(simdjson::error_message(error));
  const auto tagged = tag_wide_numbers(text);
  if (!tagged) return base::fail(simdjson::error_message(error));
  // The tags make the text longer: the choice of parser goes by what it parses.
  if (tagged->size() > kSharedParserBytes && !own_parser) parser = &own_parser.emplace();
  error = parser->parse(*tagged).get(root);
  if (error == simdjson::MEMALLOC) throw std::bad_alloc();
  if (error != simdjson::SUCCESS) return base::fail(simdjson::error_message(error));
  return build(text, root, order, true);
}

}  // namespace

void append_indent(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent), ' ');
}

base::Result<JsonValue> read_json(std::string_view text, KeyOrder order) {
  return read(text, false, order);
}

base::Result<JsonValue> read_json(PaddedText text, KeyOrder order) {
  return read(text.text, true, order);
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

double out_of_range_value(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const double magnitude =
      number_text_overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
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

// The quotes, and escapes of two or six bytes.
std::uint64_t quoted_length(std::string_view text) {
  std::uint64_t length = 2 + text.size();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && c != '"' && c != '\\') continue;
    const bool short_escape =
        c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f';
    length += short_escape ? 1 : 5;
  }
  return length;
}

namespace {

std::uint64_t digits_of(std::uint64_t value) {
  std::uint64_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// Counts rather than writes: only a float is formatted, into `scratch`, which holds one at a
// time, so measuring a batch costs no copy of its text.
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

namespace {

// append_pretty's text, counted as measure counts the compact one.
std::uint64_t measure_pretty(JsonView value, int indent, std::string& scratch) {
  const bool array = value.is_array();
  if ((!array && !value.is_object()) || value.empty()) return measure(value, scratch);
  const std::size_t count = value.size();
  // Each item on a line of its own at indent + 2, commas between them, the closing bracket on
  // a line at indent.
  const auto inner = static_cast<std::uint64_t>(indent) + 2;
  std::uint64_t length =
      2 + (count - 1) + count * (1 + inner) + 1 + static_cast<std::uint64_t>(indent);
  if (array) {
    for (const JsonView element : value.elements())
      length += measure_pretty(element, indent + 2, scratch);
  } else {
    for (const auto& [key, member] : value.members())
      length += quoted_length(key) + 2 + measure_pretty(member, indent + 2, scratch);
  }
  return length;
}

}  // namespace

std::uint64_t pretty_length(JsonView value, int indent) {
  std::string scratch;
  return measure_pretty(value, indent, scratch);
}

std::uint64_t compact_length_bound(JsonView value) {
  // A value writes at most 24 bytes besides its text ("-2.2250738585072014e-308", a string's
  // quotes), one comma before it, and as a member its key's quotes and colon; a byte of a
  // string or key becomes at most six ("\u001f").
  constexpr std::uint64_t kMostPerValue = 24 + 1 + 3;
  constexpr std::uint64_t kMostPerTextByte = 6;
  return value.value_count() * kMostPerValue + value.text_bytes() * kMostPerTextByte;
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
      append_indent(out, indent + 2);
      append_pretty(out, element, indent + 2);
    }
    append_indent(out, indent);
    out.push_back(']');
  } else if (value.is_object() && !value.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.members()) {
      if (!first) out.push_back(',');
      first = false;
      append_indent(out, indent + 2);
      append_quoted(out, key);
      out.append(": ");
      append_pretty(out, member, indent + 2);
    }
    append_indent(out, indent);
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
