#include "lua/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "json/json_io.hpp"

namespace lua {
namespace {

using json::JsonValue;

constexpr std::size_t kNoBracket = static_cast<std::size_t>(-1);
constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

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
bool is_name_byte(char c) { return (class_of(c) & (kNameStart | kDigit)) != 0; }
bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sets `out` to the text of collected string bytes: ASCII and valid UTF-8 as they are,
// anything else by lossy decoding.
void decode_into(std::string& out, std::string_view bytes, bool has_high) {
  if (!has_high || base::is_valid_utf8(bytes)) {
    out.assign(bytes.data(), bytes.size());
  } else {
    out = base::to_utf8_lossy(bytes);
  }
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

// True when a decimal number text whose float conversion went out of range is too large
// (rather than too small) for a double: the first non-zero digit's decimal exponent is 0 or
// more. `text` is a scanned number: optional "-", digits, optional "." and digits, optional
// exponent.
bool overflows(std::string_view text) {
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
  return lead + exponent >= 0;
}

// One read. Keeps its own copy of the position and depth and hands them back at the end, so
// the hot loops work on members the string writes cannot alias.
class Parser {
 public:
  explicit Parser(LuaReader& reader)
      : reader_(reader),
        text_(reader.text),
        pos_(std::min(reader.pos, reader.text.size())),
        depth_(reader.depth) {}

  ReadResult run() {
    JsonValue value;
    const bool ok = read_value(value);
    reader_.pos = pos_;
    reader_.depth = depth_;
    if (!ok) return std::move(error_);
    return value;
  }

 private:
  std::size_t size() const { return text_.size(); }
  char at(std::size_t i) const { return text_[i]; }

  bool fail(std::string_view message, std::size_t position) {
    error_ = parse_error_at(message, position);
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

  bool read_value(JsonValue& out) {
    if (!skip_blanks()) return false;
    return read_value_here(out);
  }

  // read_value after skip_blanks.
  bool read_value_here(JsonValue& out) {
    const std::size_t s = pos_;
    if (s >= size()) return fail("expected a value, found the end", s);
    const char c = at(s);
    if (c == '"' || c == '\'') {
      // The string is built in its place, not moved there.
      out = JsonValue(std::string());
      return read_quoted(out.as_string());
    }
    if (c == '[') {
      const std::size_t n = long_bracket_level(s);
      if (n == kNoBracket) return fail("expected a value", s);
      std::string_view body;
      if (!read_long_bracket(n, body)) return false;
      bool high = false;
      for (const char b : body) high |= is_high(b);
      out = JsonValue(std::string());
      decode_into(out.as_string(), body, high);
      return true;
    }
    if (c == '{') return read_table(out);
    if (c == '-' || c == '.' || is_digit(c)) return read_number(out);
    return read_word(out);
  }

  // `pos_` is on the opening quote.
  bool read_quoted(std::string& out) {
    const std::size_t len = size();
    const char quote = at(pos_);
    const std::size_t start = pos_ + 1;
    std::size_t i = start;
    // Most strings hold no escape: take them straight from the document.
    std::uint64_t seen = 0;
    i = find_quote_or_escape(text_.data(), i, len, quote, seen);
    bool high = (seen & kHighBits) != 0;
    if (i >= len) return fail("unfinished string", len);
    if (at(i) == quote) {
      decode_into(out, text_.substr(start, i - start), high);
      pos_ = i + 1;
      return true;
    }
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
        while (i < len && at(i) != quote && at(i) != '\\') {
          high |= is_high(at(i));
          ++i;
        }
        scratch_.append(text_.data() + run, i - run);
        continue;
      }
      ++i;
      if (i >= len) return fail("unfinished escape", len);
      const char e = at(i);
      switch (e) {
        case 'n': scratch_.push_back('\n'); ++i; break;
        case 'a': scratch_.push_back('\a'); ++i; break;
        case 'b': scratch_.push_back('\b'); ++i; break;
        case 'f': scratch_.push_back('\f'); ++i; break;
        case 'r': scratch_.push_back('\r'); ++i; break;
        case 't': scratch_.push_back('\t'); ++i; break;
        case 'v': scratch_.push_back('\v'); ++i; break;
        case '\n': scratch_.push_back('\n'); ++i; break;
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
            while (i < len && i - first < 3 && is_digit(at(i))) value = value * 10 + static_cast<unsigned>(at(i++) - '0');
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
    decode_into(out, scratch_, high);
    pos_ = i;
    return true;
  }

  // `pos_` is on "{". The entries of every open table live on values_ (and, once a table
  // has a key that is not positional, on keys_), innermost table last, so each table is
  // built in one allocation of its exact size.
  bool read_table(JsonValue& out) {
    const std::size_t open = pos_;
    if (++depth_ > kMaxTableDepth) return fail("tables nested too deep", open);
    ++pos_;
    const std::size_t values_base = values_.size();
    const std::size_t keys_base = keys_.size();
    std::uint64_t counter = 1;
    bool all_positional = true;
    for (;;) {
      if (!skip_blanks()) return false;
      if (pos_ >= size()) return fail("unfinished table", size());
      if (at(pos_) == '}') {
        ++pos_;
        --depth_;
        out = all_positional ? collect_table_values(values_base)
                             : build_object(values_base, keys_base);
        return true;
      }

      // The key goes straight onto keys_: positional keys are added there only once the
      // table is known to be an object, and named ones always (moved to the front then).
      bool keyed = false;
      if (at(pos_) == '[') {
        if (long_bracket_level(pos_) == kNoBracket) {
          ++pos_;
          keys_.emplace_back();
          if (!read_bracketed_key(keys_.size() - 1)) return false;
          keyed = true;
        }
      } else {
        const std::size_t p = pos_;
        const std::string_view name = read_name();
        if (!name.empty() && name != "nil" && name != "true" && name != "false" && skip_blanks() &&
            pos_ < size() && at(pos_) == '=' && (pos_ + 1 >= size() || at(pos_ + 1) != '=')) {
          keys_.emplace_back(name);
          ++pos_;
          keyed = true;
        } else {
          pos_ = p;  // an error of that skip_blanks is dropped: the value read meets it again
        }
      }
      if (keyed) {
        if (all_positional) {
          all_positional = false;
          if (counter > 1) {
            // The earlier entries were all positional: their keys go before this one's.
            std::string key = std::move(keys_.back());
            keys_.pop_back();
            for (std::uint64_t k = 1; k < counter; ++k) keys_.push_back(std::to_string(k));
            keys_.push_back(std::move(key));
          }
        }
      } else {
        if (!all_positional) keys_.push_back(std::to_string(counter));
        ++counter;
      }

      // Scalars are read in their place on the stack; a table pushes entries of its own
      // there, so it is read aside and moved in.
      if (!skip_blanks()) return false;
      if (pos_ < size() && at(pos_) == '{') {
        JsonValue table;
        if (!read_table(table)) return false;
        values_.push_back(std::move(table));
      } else if (!read_value_here(values_.emplace_back())) {
        return false;
      }

      if (!skip_blanks()) return false;
      if (pos_ < size() && (at(pos_) == ',' || at(pos_) == ';')) {
        ++pos_;
      } else if (pos_ >= size() || at(pos_) != '}') {
        return fail("expected , or }", pos_);
      }
    }
  }

  // `pos_` is right after the "[" of a bracketed key. The key's text goes to keys_[slot],
  // reached by index: a table read as the key grows keys_.
  bool read_bracketed_key(std::size_t slot) {
    if (!skip_blanks()) return false;
    if (pos_ < size() && (at(pos_) == '"' || at(pos_) == '\'')) {
      if (!read_quoted(keys_[slot])) return false;
      return close_bracketed_key();
    }
    JsonValue value;
    if (!read_value_here(value)) return false;
    std::string& key = keys_[slot];
    switch (value.kind()) {
      case json::Kind::String: key = std::move(value.as_string()); break;
      case json::Kind::Unsigned: key = std::to_string(value.as_unsigned()); break;
      case json::Kind::Signed: key = std::to_string(value.as_signed()); break;
      case json::Kind::Float: key = json::format_float(value.as_float()); break;
      case json::Kind::Bool: key = value.as_bool() ? "true" : "false"; break;
      default: return fail("unsupported table key", pos_);
    }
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

  JsonValue collect_table_values(std::size_t values_base) {
    json::JsonArray array(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(values_base)),
                          std::make_move_iterator(values_.end()));
    values_.resize(values_base);
    return JsonValue(std::move(array));
  }

  // Sorts the entries by key on the scratch stacks, keeps the last of equal keys and moves
  // the survivors into one vector of their exact count. Sorting here, through an index
  // order, spares JsonValue::object its sort and the temporary buffer that comes with it.
  JsonValue build_object(std::size_t values_base, std::size_t keys_base) {
    const std::size_t count = values_.size() - values_base;
    const std::string* keys = keys_.data() + keys_base;
    order_.resize(count);
    bool sorted = true;
    for (std::size_t k = 0; k < count; ++k) {
      order_[k] = k;
      if (k > 0 && !(keys[k - 1] < keys[k])) sorted = false;
    }
    if (!sorted) {
      std::sort(order_.begin(), order_.end(), [keys](std::size_t a, std::size_t b) {
        const int c = keys[a].compare(keys[b]);
        return c < 0 || (c == 0 && a < b);
      });
    }
    // Of a run of equal keys only the last (the latest written) stays.
    std::size_t unique = 0;
    for (std::size_t k = 0; k < count; ++k)
      if (k + 1 == count || keys[order_[k]] != keys[order_[k + 1]]) order_[unique++] = order_[k];
    std::vector<json::JsonMember> members;
    members.reserve(unique);
    for (std::size_t k = 0; k < unique; ++k) {
      const std::size_t at = order_[k];
      members.emplace_back(std::move(keys_[keys_base + at]), std::move(values_[values_base + at]));
    }
    values_.resize(values_base);
    keys_.resize(keys_base);
    return JsonValue::object(std::move(members));
  }

  // `pos_` is on "-", "." or a digit.
  bool read_number(JsonValue& out) {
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
          out = JsonValue();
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
        if (!too_big) {
          value = value * 16 + static_cast<std::uint64_t>(digit);
          too_big = value > kMaxSigned;
        }
        ++i;
      }
      pos_ = i;
      if (i == first || too_big) return fail("bad hex number", pos_);
      out = integer(value, negative);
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
        out = integer(value, negative);
        return true;
      }
    }

    const std::string_view number = text_.substr(s, i - s);
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (end != number.data() + number.size()) return fail("bad number", pos_);
    if (error == std::errc::result_out_of_range) {
      if (overflows(number)) {
        out = JsonValue();
      } else {
        out = JsonValue(negative ? -0.0 : 0.0);
      }
      return true;
    }
    if (error != std::errc()) return fail("bad number", pos_);
    out = std::isfinite(value) ? JsonValue(value) : JsonValue();
    return true;
  }

  // `magnitude` is at most 2^63 when negative and below it otherwise.
  static JsonValue integer(std::uint64_t magnitude, bool negative) {
    if (!negative || magnitude == 0) return JsonValue(magnitude);
    if (magnitude == kMaxSigned + 1) return JsonValue(std::numeric_limits<std::int64_t>::min());
    return JsonValue(-static_cast<std::int64_t>(magnitude));
  }

  bool read_word(JsonValue& out) {
    const std::size_t s = pos_;
    const std::string_view name = read_name();
    if (name == "nil" || name == "nan" || name == "inf") {
      out = JsonValue();
    } else if (name == "true") {
      out = JsonValue(true);
    } else if (name == "false") {
      out = JsonValue(false);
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
  ParseError error_;
  std::vector<JsonValue> values_;
  std::vector<std::string> keys_;
  std::vector<std::size_t> order_;  // build_object's sort order
  std::string scratch_;
};

}  // namespace

std::string display_parse_error(const ParseError& error) {
  return "Lua parse error at byte " + std::to_string(error.position) + ": " + error.message;
}

ParseError parse_error_at(std::string_view message, std::size_t position) {
  return ParseError{std::string(message), position};
}

ReadResult fail_at(std::string_view message, std::size_t position) {
  return parse_error_at(message, position);
}

ReadResult read_value(LuaReader& reader) { return Parser(reader).run(); }

}  // namespace lua
