// Feeds arbitrary bytes to the JSON reader. It must accept exactly the texts that a strict
// reading of JSON's grammar below accepts, which knows nothing of how the reader works, and
// exactly those that simdjson's own DOM reading accepts; only acceptance is compared with the
// DOM, never values. The one exception is a number that fits no 64-bit kind, which the DOM
// refuses: a text the reader accepts there, written with its infinities as null, must be a
// document the DOM accepts and that the reader reads back as the same value. The padded and the
// copied reading, and the sorted and the as-written one, must give the same value, and the
// written length's bound is never below the length.
#include <simdjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json_io.hpp"

namespace {

// One JSON text (RFC 8259) in valid UTF-8 without lone surrogates, whose values lie at most
// kMaxDepth deep (the root at depth 1), as the reader's parser allows.
class StrictJson {
 public:
  explicit StrictJson(std::string_view text) : text_(text) {}

  bool accepts() {
    blanks();
    if (!value(1)) return false;
    blanks();
    return at_ == text_.size();
  }

 private:
  static constexpr int kMaxDepth = 1024;

  bool more() const { return at_ < text_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(text_[at_]); }
  bool take(char c) {
    if (!more() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  void blanks() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool digits() {
    const std::size_t from = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > from;
  }

  bool value(int depth) {
    if (depth > kMaxDepth || !more()) return false;
    switch (peek()) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool array(int depth) {
    ++at_;
    blanks();
    if (take(']')) return true;
    for (;;) {
      blanks();
      if (!value(depth + 1)) return false;
      blanks();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  bool object(int depth) {
    ++at_;
    blanks();
    if (take('}')) return true;
    for (;;) {
      blanks();
      if (!more() || peek() != '"' || !string()) return false;
      blanks();
      if (!take(':')) return false;
      blanks();
      if (!value(depth + 1)) return false;
      blanks();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool number() {
    take('-');
    if (!take('0') && !digits()) return false;
    if (take('.') && !digits()) return false;
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  // Four hex digits after "\u".
  bool hex4(unsigned& code) {
    code = 0;
    for (int k = 0; k < 4; ++k, ++at_) {
      if (!more()) return false;
      const unsigned char c = peek();
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10u;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10u;
      } else {
        return false;
      }
      code = code * 16 + digit;
    }
    return true;
  }

  bool escape() {
    if (!more()) return false;
    const unsigned char c = peek();
    ++at_;
    if (c != 'u')
      return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
             c == 't';
    unsigned code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code < 0xD800 || code > 0xDBFF) return true;
    unsigned low = 0;
    return word("\\u") && hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
  }

  // One UTF-8 sequence of two to four bytes: no overlong form, no surrogate, nothing past
  // U+10FFFF.
  bool utf8_sequence() {
    const unsigned char lead = peek();
    int tail = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      tail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      tail = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      tail = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    ++at_;
    for (int k = 0; k < tail; ++k, ++at_) {
      if (!more() || peek() < low || peek() > high) return false;
      low = 0x80;
      high = 0xBF;
    }
    return true;
  }

  bool string() {
    ++at_;
    while (more()) {
      const unsigned char c = peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++at_;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool has_infinity(json::JsonView v) {
  if (v.is_float()) return std::isinf(v.as_float());
  for (const json::JsonView e : v.elements())
    if (has_infinity(e)) return true;
  for (const auto& member : v.members())
    if (has_infinity(member.value)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::read_json(text);
  if (value.ok() != StrictJson(text).accepts()) std::abort();
  if (value.ok() && json::compact_length_bound(*value) < json::compact_length(*value)) std::abort();

  std::string padded(text);
  padded.append(json::kReadPadding, 'x');
  auto in_place = json::read_json(json::PaddedText{std::string_view(padded).substr(0, size)});
  if (value.ok() != in_place.ok() || (value.ok() && *value != *in_place)) std::abort();
  auto as_written = json::read_json(text, json::KeyOrder::AsWritten);
  if (value.ok() != as_written.ok()) std::abort();
  if (value.ok() && (*as_written != *value || json::JsonValue(as_written->view()) != *value))
    std::abort();

  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const auto error = parser.parse(text.data(), text.size()).get(root);
  if (error != simdjson::NUMBER_ERROR) {
    if (value.ok() != (error == simdjson::SUCCESS)) std::abort();
    if (value.ok() && has_infinity(*value)) std::abort();
    return 0;
  }
  if (!value.ok()) return 0;
  // Accepted beside a refused number: the reader's value, infinities as null, is a document.
  const std::string written = json::write_compact(*value);
  auto again = json::read_json(written);
  if (!again.ok() || parser.parse(written).error() != simdjson::SUCCESS) std::abort();
  if (json::write_compact(*again) != written || !json::equal_as_stored(*again, *value))
    std::abort();
  return 0;
}
