#include "lua/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "json/json_builder.hpp"
#include "json/json_io.hpp"

namespace lua {
namespace {

using json::JsonBuilder;

constexpr std::size_t kNoBracket = static_cast<std::size_t>(-1);
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Byte classes, by table: the reader spends much of its time on indentation.
constexpr std::uint8_t kBlank = 1;
constexpr std::uint8_t kNameStart = 2;
constexpr std::uint8_t kDigit = 4;
struct ByteClasses {
  std::uint8_t of[256] = {};
  constexpr ByteClasses() {
    for (const char c : {' ', '\t', '\n', '\r', '\f'}) of[static_cast<unsigned char>(c)] = kBlank;
    for (int c = 'a'; c <= 'z'; ++c) of[c] = kNameStart;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = kNameStart;
    of[static_cast<unsigned char>('_')] = kNameStart;
    for (int c = '0'; c <= '9'; ++c) of[c] = kDigit;
  }
};
constexpr ByteClasses kClasses;
std::uint8_t class_of(char c) { return kClasses.of[static_cast<unsigned char>(c)]; }

bool is_blank(char c) { return class_of(c) == kBlank; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return class_of(c) == kNameStart; }
bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Offset of the first `quote` or backslash at or after `i`, or `len`. Every byte before it is
// ORed into `seen`, so (seen & kHighBits) tells whether one of them is 128 or above. Looks at
// eight bytes at a time: tooltip texts are long.
std::size_t find_quote_or_escape(const char* data, std::size_t i, std::size_t len, char quote,
                                 std::uint64_t& seen) {
  const std::uint64_t quotes = kOnes * static_cast<unsigned char>(quote);
  const std::uint64_t backslashes = kOnes * static_cast<unsigned char>('\\');
  while (i + 8 <= len) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    const std::uint64_t q = word ^ quotes;
    const std::uint64_t b = word ^ backslashes;
    if ((((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighBits) break;  // a zero byte in q or b
    seen |= word;
    i += 8;
  }
  for (; i < len; ++i) {
    const char c = data[i];
    if (c == quote || c == '\\') break;
    seen |= static_cast<unsigned char>(c);
  }
  return i;
}

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A scalar read where it may still turn out to be a bracketed key rather than a value.
struct Scalar {
  json::Kind kind = json::Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
};

// One read. Keeps its own copy of the position and depth and hands them back at the end, so
// the hot loops work on members the string writes cannot alias. Values go straight into the
// tree being built; nothing is held per value on the way.
class Parser {
 public:
  explicit Parser(LuaReader& reader)
      : reader_(reader),
        text_(reader.text),
        pos_(std::min(reader.pos, reader.text.size())),
        depth_(reader.depth),
        bytes_(reader.strings == StringValues::Bytes) {}

  ReadResult run() {
    bool ok = false;
    try {
      ok = read_value();
    } catch (const std::length_error&) {
      ok = fail("value too large", pos_);
    }
    reader_.pos = pos_;
    reader_.depth = depth_;
    if (!ok) return std::move(error_);
    return tree_.finish();
  }

 private:
  std::size_t size() const { return text_.size(); }
  char at(std::size_t i) const { return text_[i]; }

  bool fail(std::string_view message, std::size_t position) {
    error_ = ParseError{std::string(message), position};
    return false;
  }

  // n when the bytes at `i` are "[", n "=" and "["; else kNoBracket.
  std::size_t long_bracket_level(std::size_t i) const {
    if (i >= size() || at(i) != '[') return kNoBracket;
    std::size_t j = i + 1;
    while (j < size() && at(j) == '=') ++j;
    if (j < size() && at(j) == '[') return j - i - 1;
    return kNoBracket;
  }

  bool skip_blanks() {
    const char* const data = text_.data();
    const std::size_t len = size();
    for (;;) {
      std::size_t p = pos_;
      while (p < len && is_blank(data[p])) ++p;
      pos_ = p;
      if (p + 1 >= len || data[p] != '-' || data[p + 1] != '-') return true;
      pos_ += 2;
      if (const std::size_t n = long_bracket_level(pos_); n != kNoBracket) {
        std::string_view body;
        if (!read_long_bracket(n, body)) return false;
        continue;
      }
      const void* line_feed = std::memchr(text_.data() + pos_, '\n', len - pos_);
      pos_ = line_feed == nullptr
                 ? len
                 : static_cast<std::size_t>(static_cast<const char*>(line_feed) - text_.data());
    }
  }

  // `pos_` is on the opening "[" of a bracket with n "=" signs.
  bool read_long_bracket(std::size_t n, std::string_view& body) {
    const std::size_t len = size();
    pos_ += n + 2;
    if (pos_ < len && at(pos_) == '\r') ++pos_;
    if (pos_ < len && at(pos_) == '\n') ++pos_;
    const std::size_t start = pos_;
    // Each "]" is checked against the "=" run after it; runs after distinct "]" do not
    // overlap, so the search stays linear.
    std::size_t from = start;
    while (from < len) {
      const void* hit = std::memchr(text_.data() + from, ']', len - from);
      if (hit == nullptr) break;
      const auto close = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
      std::size_t j = close + 1;
      while (j < len && j - close - 1 < n && at(j) == '=') ++j;
      if (j - close - 1 == n && j < len && at(j) == ']') {
        body = text_.substr(start, close - start);
        pos_ = j + 1;
        return true;
      }
      from = close + 1;
    }
    return fail("unfinished long bracket", start);
  }

  std::string_view read_name() {
    const std::size_t start = pos_;
    if (pos_ >= size() || !is_name_start(at(pos_))) return {};
    ++pos_;
    while (pos_ < size() && is_name_byte(at(pos_))) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // The text of collected string bytes: ASCII and valid UTF-8 as they are, anything else by
  // lossy decoding. The view lasts until the next string is read.
  std::string_view decoded(std::string_view bytes, bool has_high) {
    return has_high ? base::utf8_text(bytes, lossy_) : bytes;
  }

  bool read_value() {
    if (!skip_blanks()) return false;
    return read_value_here();
  }

  // read_value after skip_blanks.
  bool read_value_here() {
    const std::size_t s = pos_;
    if (s >= size()) return fail("expected a value, found the end", s);
    const char c = at(s);
    if (c == '{') return read_table();
    if (c == '"' || c == '\'' || c == '[') {
      std::string_view text;
      if (!read_string(text, /*as_key=*/false)) return false;
      builder_->string(text);
      return true;
    }
    Scalar scalar;
    if (!read_scalar(scalar)) return false;
    switch (scalar.kind) {
      case json::Kind::Bool: builder_->boolean(scalar.boolean); break;
      case json::Kind::Unsigned: builder_->number(scalar.unsigned_value); break;
      case json::Kind::Signed: builder_->number(scalar.signed_value); break;
      case json::Kind::Float: builder_->number(scalar.float_value); break;
      default: builder_->null(); break;
    }
    return true;
  }

  // `pos_` is on a quote or on "[". A key is always text; a value is text or, under
  // StringValues::Bytes, the bytes themselves.
  bool read_string(std::string_view& text, bool as_key) {
    if (at(pos_) != '[') return read_quoted(text, as_key);
    const std::size_t n = long_bracket_level(pos_);
    if (n == kNoBracket) return fail("expected a value", pos_);
    std::string_view body;
    if (!read_long_bracket(n, body)) return false;
    if (bytes_ && !as_key) {
      text = body;
      return true;
    }
    bool high = false;
    for (const char b : body) high |= is_high(b);
    text = decoded(body, high);
    return true;
  }

  // `pos_` is on "-", ".", a digit or a word.
  bool read_scalar(Scalar& out) {
    const char c = at(pos_);
    if (c == '-' || c == '.' || is_digit(c)) return read_number(out);
    return read_word(out);
  }

  // `pos_` is on the opening quote.
  bool read_quoted(std::string_view& out, bool as_key) {
    const std::size_t len = size();
    const char quote = at(pos_);
    const std::size_t open = pos_;
    const std::size_t start = pos_ + 1;
    const bool exact = bytes_ && !as_key;
    std::size_t i = start;
    // Most strings hold no escape: take them straight from the document.
    std::uint64_t seen = 0;
    i = find_quote_or_escape(text_.data(), i, len, quote, seen);
    bool high = (seen & kHighBits) != 0;
    if (i >= len) return fail("unfinished string", len);
    if (at(i) == quote) {
      // Without escapes, the text of the bytes is the text of the literal made text first.
      out = exact ? text_.substr(start, i - start) : decoded(text_.substr(start, i - start), high);
      pos_ = i + 1;
      return true;
    }
    // A string of bytes may be a whole realm of prices: room for all of it at once, up to
    // its closing quote, spares copying it over and over as it grows.
    if (exact) scratch_.reserve(literal_end(i, quote) - start);
    scratch_.assign(text_.data() + start, i - start);
    for (;;) {
      if (i >= len) return fail("unfinished string", len);
      const char c = at(i);
      if (c == quote) {
        ++i;
        break;
      }
      if (c != '\\') {
        const std::size_t run = i;
        std::uint64_t run_seen = 0;
        i = find_quote_or_escape(text_.data(), i, len, quote, run_seen);
        high |= (run_seen & kHighBits) != 0;
        scratch_.append(text_.data() + run, i - run);
        continue;
      }
      ++i;
      if (i >= len) return fail("unfinished escape", len);
      const char e = at(i);
      switch (e) {
        case 'n':
          scratch_.push_back('\n');
          ++i;
          break;
        case 'a':
          scratch_.push_back('\a');
          ++i;
          break;
        case 'b':
          scratch_.push_back('\b');
          ++i;
          break;
        case 'f':
          scratch_.push_back('\f');
          ++i;
          break;
        case 'r':
          scratch_.push_back('\r');
          ++i;
          break;
        case 't':
          scratch_.push_back('\t');
          ++i;
          break;
        case 'v':
          scratch_.push_back('\v');
          ++i;
          break;
        case '\n':
          scratch_.push_back('\n');
          ++i;
          break;
        case '\r':
          scratch_.push_back('\n');
          ++i;
          if (i < len && at(i) == '\n') ++i;
          break;
        case 'x': {
          const int hi = i + 2 < len ? hex_digit(at(i + 1)) : -1;
          const int lo = i + 2 < len ? hex_digit(at(i + 2)) : -1;
          if (hi < 0 || lo < 0) return fail("bad \\x escape", i + 1);
          const auto byte = static_cast<char>(hi * 16 + lo);
          high |= is_high(byte);
          scratch_.push_back(byte);
          i += 3;
          break;
        }
        case 'u': {
          const std::size_t after_u = i + 1;
          if (after_u >= len || at(after_u) != '{') return fail("bad \\u escape", after_u);
          std::size_t j = after_u + 1;
          std::uint32_t code = 0;
          bool too_big = false;
          int digit;
          while (j < len && (digit = hex_digit(at(j))) >= 0) {
            if (!too_big) {
              code = code * 16 + static_cast<std::uint32_t>(digit);
              too_big = code > 0x10FFFF;
            }
            ++j;
          }
          if (j == after_u + 1 || j >= len || at(j) != '}' || too_big ||
              (code >= 0xD800 && code <= 0xDFFF))
            return fail("bad \\u escape", after_u);
          append_utf8(scratch_, code);
          high |= code >= 0x80;
          i = j + 1;
          break;
        }
        case 'z':
          ++i;
          while (i < len && is_blank(at(i))) ++i;
          if (i >= len) return fail("unfinished string", len);
          break;
        default:
          if (is_digit(e)) {
            unsigned value = 0;
            const std::size_t first = i;
            while (i < len && i - first < 3 && is_digit(at(i)))
              value = value * 10 + static_cast<unsigned>(at(i++) - '0');
            if (value > 255) return fail("decimal escape too large", i);
            const auto byte = static_cast<char>(value);
            high |= is_high(byte);
            scratch_.push_back(byte);
          } else {
            high |= is_high(e);
            scratch_.push_back(e);
            ++i;
          }
          break;
      }
    }
    pos_ = i;
    if (exact) {
      out = scratch_;
    } else if (!bytes_ || base::is_valid_utf8(text_.substr(open, i - open)) ||
               !key_as_text(text_.substr(open, i - open), out)) {
      out = decoded(scratch_, high);
    }
    return true;
  }

  // Where the quoted string whose escape or end lies at `i` ends: at its closing quote, or at
  // the end of the text. The escaped bytes of the string take no more room than that.
  std::size_t literal_end(std::size_t i, char quote) const {
    const std::size_t len = size();
    std::uint64_t seen = 0;
    while (i < len && at(i) != quote) {
      i = find_quote_or_escape(text_.data(), i + 2, len, quote, seen);  // past "\" and its byte
    }
    return std::min(i, len);
  }

  // The text of a quoted key under StringValues::Bytes whose literal holds escapes and bytes
  // that are not UTF-8: what the literal gives once it is made text, as the whole document
  // would be. Decoding its bytes instead would differ where an escaped byte of 0x80 or more
  // meets raw bytes that are no UTF-8 alone: "\xc3" before a raw 0xA9 is é as bytes, while
  // made text the 0xA9 is U+FFFD before the escape is read.
  bool key_as_text(std::string_view literal, std::string_view& out) {
    const std::string text = base::to_utf8_lossy(literal);
    LuaReader reader{text, 0, 0};
    Parser text_parser(reader);
    std::string_view key;
    // Made text, the literal keeps its quotes and escapes, so it reads as it did.
    if (!text_parser.read_quoted(key, /*as_key=*/true)) return false;
    key_text_.assign(key);
    out = key_text_;
    return true;
  }

  // `pos_` is on "{". The builder decides at the "}" whether the table is an array (no entry
  // had a key) or an object, and sorts the object's keys.
  bool read_table() {
    const std::size_t open = pos_;
    if (++depth_ > kMaxTableDepth) return fail("tables nested too deep", open);
    ++pos_;
    builder_->begin_table();
    for (;;) {
      if (!skip_blanks()) return false;
      if (pos_ >= size()) return fail("unfinished table", size());
      if (at(pos_) == '}') {
        ++pos_;
        --depth_;
        builder_->end();
        return true;
      }

      if (at(pos_) == '[') {
        if (long_bracket_level(pos_) == kNoBracket) {
          ++pos_;
          if (!read_bracketed_key()) return false;
        }
      } else {
        const std::size_t p = pos_;
        const std::string_view name = read_name();
        if (!name.empty() && name != "nil" && name != "true" && name != "false" && skip_blanks() &&
            pos_ < size() && at(pos_) == '=' && (pos_ + 1 >= size() || at(pos_ + 1) != '=')) {
          builder_->key(name);
          ++pos_;
        } else {
          pos_ = p;  // an error of that skip_blanks is dropped: the value read meets it again
        }
      }

      if (!read_value()) return false;

      if (!skip_blanks()) return false;
      if (pos_ < size() && (at(pos_) == ',' || at(pos_) == ';')) {
        ++pos_;
      } else if (pos_ >= size() || at(pos_) != '}') {
        return fail("expected , or }", pos_);
      }
    }
  }

  // `pos_` is right after the "[" of a bracketed key; gives the builder the key's text.
  bool read_bracketed_key() {
    if (!skip_blanks()) return false;
    if (pos_ >= size()) return fail("expected a value, found the end", pos_);
    const char c = at(pos_);
    if (c == '"' || c == '\'' || c == '[') {
      std::string_view text;
      if (!read_string(text, /*as_key=*/true)) return false;
      builder_->key(text);
      return close_bracketed_key();
    }
    if (c == '{') {
      // A table is no key; it is read all the same (into a tree of its own, then dropped), so
      // the error stands where the table ends and its own errors come first.
      JsonBuilder* const outer = builder_;
      json::JsonBuilder discard;
      builder_ = &discard;
      const bool ok = read_table();
      builder_ = outer;
      if (!ok) return false;
      return fail("unsupported table key", pos_);
    }
    Scalar scalar;
    if (!read_scalar(scalar)) return false;
    key_.clear();
    switch (scalar.kind) {
      case json::Kind::Unsigned: json::append_integer(key_, scalar.unsigned_value); break;
      case json::Kind::Signed: json::append_integer(key_, scalar.signed_value); break;
      case json::Kind::Float:
        // A key of 1e999 is no number text, as nan and inf are not.
        if (!std::isfinite(scalar.float_value)) return fail("unsupported table key", pos_);
        json::append_float(key_, scalar.float_value);
        break;
      case json::Kind::Bool: key_ = scalar.boolean ? "true" : "false"; break;
      default: return fail("unsupported table key", pos_);
    }
    builder_->key(key_);
    return close_bracketed_key();
  }

  // The "]" and "=" after a bracketed key.
  bool close_bracketed_key() {
    if (!skip_blanks()) return false;
    if (pos_ >= size() || at(pos_) != ']') return fail("expected ]", pos_);
    ++pos_;
    if (!skip_blanks()) return false;
    if (pos_ >= size() || at(pos_) != '=') return fail("expected =", pos_);
    ++pos_;
    return true;
  }

  // `pos_` is on "-", "." or a digit.
  bool read_number(Scalar& out) {
    const std::size_t len = size();
    const std::size_t s = pos_;
    std::size_t i = s;
    const bool negative = at(i) == '-';
    if (negative) {
      ++i;
      if (i >= len) return fail("expected a value", s);
      if (at(i) == 'n' || at(i) == 'i') {
        pos_ = i;
        const std::string_view name = read_name();
        if (name == "nan" || name == "inf") {
          out.kind = json::Kind::Null;
          return true;
        }
        return fail("expected a number", pos_);
      }
    }
    if (i + 1 < len && at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
      i += 2;
      const std::size_t first = i;
      std::uint64_t value = 0;
      bool too_big = false;
      int digit;
      while (i < len && (digit = hex_digit(at(i))) >= 0) {
        // Checked before the multiplication: past 64 bits it would wrap to a small value.
        const auto d = static_cast<std::uint64_t>(digit);
        if (too_big || value > (kMaxSigned - d) / 16) {
          too_big = true;
        } else {
          value = value * 16 + d;
        }
        ++i;
      }
      pos_ = i;
      if (i == first || too_big) return fail("bad hex number", pos_);
      integer(out, value, negative);
      return true;
    }

    const std::size_t int_start = i;
    while (i < len && is_digit(at(i))) ++i;
    const std::size_t int_end = i;
    bool fraction = false;
    std::size_t frac_digits = 0;
    if (i < len && at(i) == '.') {
      fraction = true;
      const std::size_t f = ++i;
      while (i < len && is_digit(at(i))) ++i;
      frac_digits = i - f;
    }
    if (int_end == int_start && frac_digits == 0) {
      pos_ = s;
      return fail("expected a value", s);
    }
    bool exponent = false;
    if (i < len && (at(i) == 'e' || at(i) == 'E')) {
      std::size_t j = i + 1;
      if (j < len && (at(j) == '+' || at(j) == '-')) ++j;
      if (j < len && is_digit(at(j))) {
        while (j < len && is_digit(at(j))) ++j;
        i = j;
        exponent = true;
      }
    }
    pos_ = i;

    if (!fraction && !exponent) {
      // The negative range reaches one further than the positive one.
      const std::uint64_t limit = negative ? kMaxSigned + 1 : kMaxSigned;
      std::uint64_t value = 0;
      bool fits = true;
      for (std::size_t k = int_start; k < int_end && fits; ++k) {
        const auto d = static_cast<std::uint64_t>(at(k) - '0');
        if (value > (limit - d) / 10) {
          fits = false;
        } else {
          value = value * 10 + d;
        }
      }
      if (fits) {
        integer(out, value, negative);
        return true;
      }
    }

    const std::string_view number = text_.substr(s, i - s);
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (end != number.data() + number.size()) return fail("bad number", pos_);
    if (error != std::errc() && error != std::errc::result_out_of_range) {
      return fail("bad number", pos_);
    }
    out.kind = json::Kind::Float;
    // Out of range, the JSON reader's meaning of the same text: an infinity or a zero.
    out.float_value = error == std::errc() ? value : json::out_of_range_value(number);
    return true;
  }

  // `magnitude` is at most 2^63 when negative and below it otherwise.
  static void integer(Scalar& out, std::uint64_t magnitude, bool negative) {
    if (!negative || magnitude == 0) {
      out.kind = json::Kind::Unsigned;
      out.unsigned_value = magnitude;
      return;
    }
    out.kind = json::Kind::Signed;
    out.signed_value = magnitude == kMaxSigned + 1 ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(magnitude);
  }

  bool read_word(Scalar& out) {
    const std::size_t s = pos_;
    const std::string_view name = read_name();
    if (name == "nil" || name == "nan" || name == "inf") {
      out.kind = json::Kind::Null;
    } else if (name == "true" || name == "false") {
      out.kind = json::Kind::Bool;
      out.boolean = name == "true";
    } else {
      pos_ = s;
      return fail("expected a value", s);
    }
    return true;
  }

  LuaReader& reader_;
  const std::string_view text_;
  std::size_t pos_;
  std::size_t depth_;
  const bool bytes_;  // string values are their bytes (StringValues::Bytes)
  ParseError error_;
  json::JsonBuilder tree_;
  json::JsonBuilder* builder_ = &tree_;
  std::string scratch_;   // a string's bytes while its escapes are decoded
  std::string lossy_;     // a string's text when its bytes were not valid UTF-8
  std::string key_;       // a bracketed key's text when it was a number or a word
  std::string key_text_;  // a key's text made from its literal (key_as_text)
};

}  // namespace

std::string display_parse_error(const ParseError& error) {
  return "Lua parse error at byte " + std::to_string(error.position) + ": " + error.message;
}

bool is_name_byte(char c) { return (class_of(c) & (kNameStart | kDigit)) != 0; }

ReadResult read_value(LuaReader& reader) { return Parser(reader).run(); }

}  // namespace lua
