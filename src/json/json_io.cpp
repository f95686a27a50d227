#include "json/json_io.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

namespace json {
namespace {

enum class KeyOrder { Sorted, AsWritten };

JsonValue convert(simdjson::dom::element element, KeyOrder order) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::NULL_VALUE:
      return JsonValue();
    case element_type::BOOL:
      return JsonValue(element.get_bool().value_unsafe());
    case element_type::UINT64:
      return JsonValue(element.get_uint64().value_unsafe());
    case element_type::INT64: {
      const std::int64_t i = element.get_int64().value_unsafe();
      if (i >= 0) return JsonValue(static_cast<std::uint64_t>(i));
      return JsonValue(i);
    }
    case element_type::DOUBLE:
      return JsonValue(element.get_double().value_unsafe());
    case element_type::STRING:
      return JsonValue(std::string(element.get_string().value_unsafe()));
    case element_type::ARRAY: {
      JsonArray array;
      simdjson::dom::array source = element.get_array().value_unsafe();
      array.reserve(source.size());
      for (simdjson::dom::element child : source) array.push_back(convert(child, order));
      return JsonValue(std::move(array));
    }
    case element_type::OBJECT: {
      std::vector<JsonMember> members;
      simdjson::dom::object source = element.get_object().value_unsafe();
      members.reserve(source.size());
      for (simdjson::dom::key_value_pair field : source)
        members.emplace_back(std::string(field.key), convert(field.value, order));
      if (order == KeyOrder::AsWritten) return JsonValue::object_as_written(std::move(members));
      return JsonValue::object(std::move(members));
    }
  }
  return JsonValue();
}

// Whether the digits of an integer (sign removed) exceed `limit`, a text of the same form.
bool exceeds(std::string_view digits, std::string_view limit) {
  const std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view() : digits.substr(first);
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// The text with ".0" after every integer outside the 64-bit ranges (above the unsigned one,
// below the signed one), so that it reads as the float it is; nullopt when there is none.
// Strings are passed over; anything else is left for the parser to judge.
std::optional<std::string> integers_beyond_64_bits_as_floats(std::string_view text) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const bool negative = c == '-';
    const std::size_t start = negative ? i + 1 : i;
    std::size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const bool integer =
        end == text.size() || (text[end] != '.' && text[end] != 'e' && text[end] != 'E');
    const std::string_view digits = text.substr(start, end - start);
    if (integer && !digits.empty() &&
        exceeds(digits, negative ? "9223372036854775808" : "18446744073709551615")) {
      out.append(text.data() + copied, end - copied);
      out.append(".0");
      copied = end;
      changed = true;
    }
    i = end;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.' ||
                               text[i] == 'e' || text[i] == 'E' || text[i] == '+' || text[i] == '-'))
      ++i;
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
  auto error = parser.parse(padded).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    // The parser refuses integers that fit no 64-bit kind; they are floats here.
    if (const auto rewritten = integers_beyond_64_bits_as_floats(text)) {
      padded = simdjson::padded_string(*rewritten);
      error = parser.parse(padded).get(root);
    }
  }
  if (error != simdjson::SUCCESS) return base::fail(simdjson::error_message(error));
  return convert(root, order);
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
    // Never produced by the readers; null keeps the document valid all the same.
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

void append_compact(std::string& out, const JsonValue& value) {
  switch (value.kind()) {
    case Kind::Null: out.append("null"); break;
    case Kind::Bool: out.append(value.as_bool() ? "true" : "false"); break;
    case Kind::Unsigned: out.append(std::to_string(value.as_unsigned())); break;
    case Kind::Signed: out.append(std::to_string(value.as_signed())); break;
    case Kind::Float: append_float(out, value.as_float()); break;
    case Kind::String: append_quoted(out, value.as_string()); break;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.as_array()) {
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
      for (const auto& [key, member] : value.as_object()) {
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

std::string write_compact(const JsonValue& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

void append_pretty(std::string& out, const JsonValue& value, int indent) {
  if (value.is_array() && !value.as_array().empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      append_newline_indent(out, indent + 2);
      append_pretty(out, element, indent + 2);
    }
    append_newline_indent(out, indent);
    out.push_back(']');
  } else if (value.is_object() && !value.as_object().empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.as_object()) {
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

std::string write_pretty(const JsonValue& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

}  // namespace json
