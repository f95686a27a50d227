#include "game/cbor.hpp"

#include <cbor.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "json/json_builder.hpp"
#include "json/json_io.hpp"
#include "lua/reader.hpp"

namespace game {
namespace {

using Kind = CborHead::Kind;

constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr unsigned kMajorMap = 5;
// Days from an item's highest one that a seven-day window reaching it can hold.
constexpr std::int64_t kDaysBack = 6;

// Where libcbor's decoder puts the one head it reads per call.
struct Decoded {
  CborHead* head;
  bool seen;
};

template <class Fill>
void fill(void* context, Fill&& set) {
  auto* decoded = static_cast<Decoded*>(context);
  *decoded->head = CborHead{};
  set(*decoded->head);
  decoded->seen = true;
}

void integer(void* d, Kind kind, std::uint64_t v) {
  fill(d, [&](CborHead& h) {
    h.kind = kind;
    h.value = v;
  });
}

void floating(void* d, double v) {
  fill(d, [&](CborHead& h) {
    h.kind = Kind::Float;
    h.number = v;
  });
}

void string_head(void* d, Kind kind, cbor_data data, std::size_t length) {
  fill(d, [&](CborHead& h) {
    h.kind = kind;
    h.bytes = std::string_view(reinterpret_cast<const char*>(data), length);
  });
}

void simple(void* d, Kind kind, bool indefinite = false, std::uint64_t v = 0) {
  fill(d, [&](CborHead& h) {
    h.kind = kind;
    h.indefinite = indefinite;
    h.value = v;
  });
}

const cbor_callbacks kCallbacks = [] {
  cbor_callbacks c = cbor_empty_callbacks;
  c.uint8 = [](void* d, std::uint8_t v) { integer(d, Kind::Unsigned, v); };
  c.uint16 = [](void* d, std::uint16_t v) { integer(d, Kind::Unsigned, v); };
  c.uint32 = [](void* d, std::uint32_t v) { integer(d, Kind::Unsigned, v); };
  c.uint64 = [](void* d, std::uint64_t v) { integer(d, Kind::Unsigned, v); };
  c.negint8 = [](void* d, std::uint8_t v) { integer(d, Kind::Negative, v); };
  c.negint16 = [](void* d, std::uint16_t v) { integer(d, Kind::Negative, v); };
  c.negint32 = [](void* d, std::uint32_t v) { integer(d, Kind::Negative, v); };
  c.negint64 = [](void* d, std::uint64_t v) { integer(d, Kind::Negative, v); };
  c.byte_string = [](void* d, cbor_data data, std::size_t n) {
    string_head(d, Kind::Bytes, data, n);
  };
  c.string = [](void* d, cbor_data data, std::size_t n) { string_head(d, Kind::Text, data, n); };
  c.byte_string_start = [](void* d) { simple(d, Kind::ByteChunks, true); };
  c.string_start = [](void* d) { simple(d, Kind::TextChunks, true); };
  c.array_start = [](void* d, std::size_t n) { simple(d, Kind::Array, false, n); };
  c.indef_array_start = [](void* d) { simple(d, Kind::Array, true); };
  c.map_start = [](void* d, std::size_t n) { simple(d, Kind::Map, false, n); };
  c.indef_map_start = [](void* d) { simple(d, Kind::Map, true); };
  c.float2 = [](void* d, float v) { floating(d, v); };
  c.float4 = [](void* d, float v) { floating(d, v); };
  c.float8 = [](void* d, double v) { floating(d, v); };
  c.undefined = [](void* d) { simple(d, Kind::Undefined); };
  c.null = [](void* d) { simple(d, Kind::Null); };
  c.boolean = [](void* d, bool v) { simple(d, Kind::Bool, false, v ? 1 : 0); };
  c.indef_break = [](void* d) { simple(d, Kind::Break); };
  return c;
}();

bool is_string(Kind kind) {
  return kind == Kind::Bytes || kind == Kind::Text || kind == Kind::ByteChunks ||
         kind == Kind::TextChunks;
}

// Whether the head is of an item that no Lua table can hold, as a value.
bool odd_value(const CborHead& head) { return head.kind == Kind::Tag || head.kind == Kind::Simple; }

bool starts_map(std::string_view bytes) {
  return !bytes.empty() && static_cast<unsigned char>(bytes.front()) >> 5 == kMajorMap;
}

// Whether the bytes may begin a document whose top item is a map: a map's head, or a tag's
// head (which only a self-describing tag may be, as the reading finds out).
bool may_start_map(std::string_view bytes) {
  return starts_map(bytes) ||
         (!bytes.empty() && static_cast<unsigned char>(bytes.front()) >> 5 == 6);
}

// Builds the tree of a document.
class TreeReader {
 public:
  explicit TreeReader(std::string_view bytes) : bytes_(bytes), cursor_(bytes) {}

  std::optional<json::JsonValue> run() {
    // Room for an item per eight bytes, as the JSON reader makes for a text: most of the
    // tree's growing is spared, and no address space is held far beyond the bytes.
    out_.reserve(bytes_.size() / 8 + 1, 0);
    CborHead head;
    if (!cursor_.next_untagged(head) || head.kind != Kind::Map) return std::nullopt;
    try {
      if (!value(head, 0) || !cursor_.at_end()) return std::nullopt;
    } catch (const std::length_error&) {
      return std::nullopt;  // beyond a tree's limits: unreadable like any broken document
    }
    return out_.finish();
  }

 private:
  // The value that `head` begins, `depth` containers deep; it is built unless it is odd.
  // False where the bytes are not well-formed.
  bool value(CborHead head, std::size_t depth) {
    if (head.kind == Kind::Tag && head.value == kSelfDescribedCbor) {
      if (!cursor_.next_untagged(head)) return false;
    }
    switch (head.kind) {
      case Kind::Unsigned:
        // A Lua integer is signed; beyond that the Lua reader makes the number a float.
        if (head.value > kMaxSigned) {
          out_.number(static_cast<double>(head.value));
        } else {
          out_.number(head.value);
        }
        return true;
      case Kind::Negative:
        if (head.value > kMaxSigned) {
          out_.number(-1.0 - static_cast<double>(head.value));
        } else {
          out_.number(-1 - static_cast<std::int64_t>(head.value));
        }
        return true;
      case Kind::Float:
        if (std::isfinite(head.number)) {
          out_.number(head.number);
        } else {
          out_.null();
        }
        return true;
      case Kind::Bool: out_.boolean(head.value != 0); return true;
      case Kind::Null:
      case Kind::Undefined: out_.null(); return true;
      case Kind::Bytes:
      case Kind::Text:
      case Kind::ByteChunks:
      case Kind::TextChunks: {
        const auto bytes = cursor_.string(head, chunks_);
        if (!bytes) return false;
        out_.string(*bytes);
        return true;
      }
      case Kind::Array:
      case Kind::Map: return container(head, depth);
      case Kind::Tag:
      case Kind::Simple:
      case Kind::Break: break;
    }
    return false;  // odd values are left to the caller, a break is no value
  }

  bool container(const CborHead& head, std::size_t depth) {
    if (depth + 1 > lua::kMaxTableDepth) return false;
    const bool map = head.kind == Kind::Map;
    if (map) {
      out_.begin_object();
    } else {
      out_.begin_array();
    }
    for (std::uint64_t i = 0; head.indefinite || i < head.value; ++i) {
      CborHead item;
      if (!cursor_.next(item)) return false;
      if (item.kind == Kind::Break && head.indefinite) break;
      if (map) {
        const CborKey key = read_cbor_key(cursor_, item, depth + 1, key_);
        if (key == CborKey::Broken || !cursor_.next(item)) return false;
        if (key == CborKey::Odd) {
          if (!cursor_.skip(item, depth + 1)) return false;
          continue;
        }
        if (!element(item, depth + 1, true)) return false;
      } else if (!element(item, depth + 1, false)) {
        return false;
      }
    }
    out_.end();
    return true;
  }

  // An entry's or an element's value: left out, with its key, when it is odd.
  bool element(CborHead head, std::size_t depth, bool keyed) {
    if (head.kind == Kind::Tag && head.value == kSelfDescribedCbor) {
      if (!cursor_.next_untagged(head)) return false;
    }
    if (odd_value(head)) return cursor_.skip(head, depth);
    if (head.kind == Kind::Break) return false;
    if (keyed) out_.key(key_);
    return value(head, depth);
  }

  std::string_view bytes_;
  CborCursor cursor_;
  json::JsonBuilder out_;
  std::string chunks_;  // an indefinite string's chunks joined
  std::string key_;     // the current key's text
};

// The prices of the items of one map, as the window can use them.
class PriceReader {
 public:
  PriceReader(CborCursor& cursor, const TextItemPrices& text_item)
      : cursor_(cursor), text_item_(text_item) {}

  // The item that `head` (not a self-describing tag) begins, `depth` containers deep: its
  // prices, or none when it is no item or holds none. False where it is not well-formed.
  bool item(const CborHead& head, std::size_t depth, std::optional<ItemPrices>& prices) {
    prices.reset();
    if (is_string(head.kind)) {
      std::string joined;
      const auto bytes = cursor_.string(head, joined);
      if (!bytes) return false;
      prices = item_string(*bytes, text_item_);
      return true;
    }
    if (head.kind != Kind::Map) return cursor_.skip(head, depth);
    if (depth + 1 > lua::kMaxTableDepth) return false;
    ItemPrices found;
    for (std::uint64_t i = 0; head.indefinite || i < head.value; ++i) {
      CborHead entry;
      if (!cursor_.next(entry)) return false;
      if (entry.kind == Kind::Break && head.indefinite) break;
      const CborKey key = read_cbor_key(cursor_, entry, depth + 1, key_);
      if (key == CborKey::Broken || !cursor_.next_untagged(entry)) return false;
      if (key == CborKey::Odd || odd_value(entry) || entry.kind == Kind::Break) {
        if (entry.kind == Kind::Break || !cursor_.skip(entry, depth + 1)) return false;
        continue;  // left out as if never written
      }
      if (key_ == "h") {
        found.days.clear();  // a later "h" replaces an earlier one, whatever it is
        if (entry.kind == Kind::Map) {
          if (!days(entry, depth + 1, found.days)) return false;
          continue;
        }
      } else if (key_ == "m") {
        found.current = number(entry);
      }
      if (!cursor_.skip(entry, depth + 1)) return false;
    }
    if (!found.days.empty() || found.current) prices = std::move(found);
    return true;
  }

  // The prices of an item held in a string: a CBOR map read alone, or a text.
  // A string that is no whole well-formed CBOR map may still be a text.
  static std::optional<ItemPrices> item_string(std::string_view bytes,
                                               const TextItemPrices& text_item) {
    if (may_start_map(bytes)) {
      CborCursor cursor(bytes);
      CborHead head;
      std::optional<ItemPrices> prices;
      if (cursor.next_untagged(head) && head.kind == Kind::Map &&
          PriceReader(cursor, text_item).item(head, 0, prices) && cursor.at_end()) {
        return prices;
      }
    }
    return text_item ? text_item(bytes) : std::nullopt;
  }

 private:
  // A number's price; none for anything else.
  static std::optional<std::int64_t> number(const CborHead& head) {
    switch (head.kind) {
      case Kind::Unsigned: return price_of_number(static_cast<double>(head.value));
      case Kind::Negative: return std::nullopt;  // never above zero
      case Kind::Float: return price_of_number(head.number);
      default: return std::nullopt;
    }
  }

  // The entries of an item's "h" map: day keys and prices.
  bool days(const CborHead& head, std::size_t depth,
            std::vector<std::pair<std::int64_t, std::int64_t>>& into) {
    if (depth + 1 > lua::kMaxTableDepth) return false;
    for (std::uint64_t i = 0; head.indefinite || i < head.value; ++i) {
      CborHead entry;
      if (!cursor_.next(entry)) return false;
      if (entry.kind == Kind::Break && head.indefinite) return true;
      const CborKey key = read_cbor_key(cursor_, entry, depth + 1, key_);
      if (key == CborKey::Broken || !cursor_.next_untagged(entry)) return false;
      if (entry.kind == Kind::Break) return false;
      const auto price = key == CborKey::Text ? number(entry) : std::nullopt;
      if (!cursor_.skip(entry, depth + 1)) return false;
      const auto day = price ? day_of_key(key_) : std::nullopt;
      if (day) add_day(into, *day, *price);
    }
    return true;
  }

  // Keeps the days from the highest back six, ascending; a day written again takes the later
  // price.
  static void add_day(std::vector<std::pair<std::int64_t, std::int64_t>>& days, std::int64_t day,
                      std::int64_t price) {
    if (!days.empty() && day > days.back().first) {
      const std::int64_t lowest = day < std::numeric_limits<std::int64_t>::min() + kDaysBack
                                      ? std::numeric_limits<std::int64_t>::min()
                                      : day - kDaysBack;
      days.erase(days.begin(), std::find_if(days.begin(), days.end(),
                                            [&](const auto& d) { return d.first >= lowest; }));
      days.reserve(days.size() + 1);
      days.emplace_back(day, price);
      return;
    }
    if (!days.empty() && days.back().first - day > kDaysBack) return;
    const auto at = std::lower_bound(days.begin(), days.end(), day,
                                     [](const auto& d, std::int64_t v) { return d.first < v; });
    if (at != days.end() && at->first == day) {
      at->second = price;
      return;
    }
    // No more room than the days take: an item is kept whole until the file is read, and
    // seldom holds more than a few days.
    const auto index = at - days.begin();
    days.reserve(days.size() + 1);
    days.insert(days.begin() + index, {day, price});
  }

  CborCursor& cursor_;
  const TextItemPrices& text_item_;
  std::string key_;
};

}  // namespace

bool CborCursor::next(CborHead& head) {
  if (at_ >= bytes_.size()) return false;
  const auto first = static_cast<unsigned char>(bytes_[at_]);
  // libcbor refuses the simple values that are unassigned yet well-formed; they are read here.
  if (first >= 0xe0 && first <= 0xf3) {
    head = CborHead{};
    head.kind = Kind::Simple;
    head.value = first - 0xe0u;
    ++at_;
    return true;
  }
  if (first == 0xf8) {
    // A one-byte simple value below 32 is not well-formed: those have a head of their own.
    if (at_ + 1 >= bytes_.size() || static_cast<unsigned char>(bytes_[at_ + 1]) < 32) return false;
    head = CborHead{};
    head.kind = Kind::Simple;
    head.value = static_cast<unsigned char>(bytes_[at_ + 1]);
    at_ += 2;
    return true;
  }
  // libcbor refuses tags 6 to 20 in a one-byte head; every tag's head is read here.
  if (first >> 5 == 6) {
    const unsigned info = first & 31u;
    if (info > 27) return false;  // reserved, or an indefinite tag, neither well-formed
    const std::size_t length = info < 24 ? 0 : std::size_t{1} << (info - 24);
    if (bytes_.size() - at_ - 1 < length) return false;
    std::uint64_t number = info < 24 ? info : 0;
    for (std::size_t i = 0; i < length; ++i) {
      number = number << 8 | static_cast<unsigned char>(bytes_[at_ + 1 + i]);
    }
    head = CborHead{};
    head.kind = Kind::Tag;
    head.value = number;
    at_ += 1 + length;
    return true;
  }
  Decoded decoded{&head, false};
  const auto* data = reinterpret_cast<cbor_data>(bytes_.data());
  const cbor_decoder_result result =
      cbor_stream_decode(data + at_, bytes_.size() - at_, &kCallbacks, &decoded);
  if (result.status != CBOR_DECODER_FINISHED || !decoded.seen) return false;
  if (head.kind == Kind::Bytes || head.kind == Kind::Text) {
    // Never trust a length the decoder did not hold to the bytes.
    const char* begin = bytes_.data();
    if (head.bytes.data() < begin ||
        head.bytes.size() > static_cast<std::size_t>(begin + bytes_.size() - head.bytes.data())) {
      return false;
    }
  }
  at_ += result.read;
  return true;
}

bool CborCursor::next_untagged(CborHead& head) {
  do {
    if (!next(head)) return false;
  } while (head.kind == Kind::Tag && head.value == kSelfDescribedCbor);
  return true;
}

bool CborCursor::skip(const CborHead& head, std::size_t depth) {
  CborHead item = head;
  while (item.kind == Kind::Tag) {  // a tag nests nothing but its one item
    if (!next(item)) return false;
  }
  switch (item.kind) {
    case Kind::ByteChunks:
    case Kind::TextChunks: {
      for (;;) {
        CborHead chunk;
        if (!next(chunk)) return false;
        if (chunk.kind == Kind::Break) return true;
        const Kind want = item.kind == Kind::ByteChunks ? Kind::Bytes : Kind::Text;
        if (chunk.kind != want) return false;
      }
    }
    case Kind::Array:
    case Kind::Map: {
      if (depth + 1 > lua::kMaxTableDepth) return false;
      const std::uint64_t per_entry = item.kind == Kind::Map ? 2 : 1;
      for (std::uint64_t i = 0; item.indefinite || i < item.value; ++i) {
        for (std::uint64_t part = 0; part < per_entry; ++part) {
          CborHead inner;
          if (!next(inner)) return false;
          if (inner.kind == Kind::Break) return item.indefinite && part == 0;
          if (!skip(inner, depth + 1)) return false;
        }
      }
      return true;
    }
    case Kind::Break: return false;
    default: return true;
  }
}

std::optional<std::string_view> CborCursor::string(const CborHead& head, std::string& joined) {
  if (head.kind == Kind::Bytes || head.kind == Kind::Text) return head.bytes;
  const Kind want = head.kind == Kind::ByteChunks ? Kind::Bytes : Kind::Text;
  joined.clear();
  for (;;) {
    CborHead chunk;
    if (!next(chunk)) return std::nullopt;
    if (chunk.kind == Kind::Break) return std::string_view(joined);
    if (chunk.kind != want) return std::nullopt;
    joined.append(chunk.bytes);
  }
}

CborKey read_cbor_key(CborCursor& cursor, const CborHead& first, std::size_t depth,
                      std::string& text) {
  CborHead head = first;
  if (head.kind == Kind::Tag && head.value == kSelfDescribedCbor) {
    if (!cursor.next_untagged(head)) return CborKey::Broken;
  }
  text.clear();
  switch (head.kind) {
    case Kind::Bytes:
    case Kind::Text:
    case Kind::ByteChunks:
    case Kind::TextChunks: {
      std::string joined;
      const auto bytes = cursor.string(head, joined);
      if (!bytes) return CborKey::Broken;
      std::string lossy;
      text = base::utf8_text(*bytes, lossy);
      return CborKey::Text;
    }
    case Kind::Unsigned:
      if (head.value > kMaxSigned) {
        json::append_float(text, static_cast<double>(head.value));
      } else {
        json::append_integer(text, head.value);
      }
      return CborKey::Text;
    case Kind::Negative:
      if (head.value > kMaxSigned) {
        json::append_float(text, -1.0 - static_cast<double>(head.value));
      } else {
        json::append_integer(text, -1 - static_cast<std::int64_t>(head.value));
      }
      return CborKey::Text;
    case Kind::Float:
      if (!std::isfinite(head.number)) return CborKey::Odd;
      json::append_float(text, head.number);
      return CborKey::Text;
    case Kind::Bool: text = head.value != 0 ? "true" : "false"; return CborKey::Text;
    case Kind::Break: return CborKey::Broken;
    default: return cursor.skip(head, depth) ? CborKey::Odd : CborKey::Broken;
  }
}

std::optional<ItemPrices> read_cbor_item(std::string_view bytes, const TextItemPrices& text_item) {
  return PriceReader::item_string(bytes, text_item);
}

std::optional<json::JsonValue> read_cbor_map(std::string_view bytes) {
  // Most strings that are no CBOR map tell so by their first byte.
  if (!may_start_map(bytes)) return std::nullopt;
  return TreeReader(bytes).run();
}

bool read_cbor_realm(
    std::string_view bytes, const TextItemPrices& text_item,
    const std::function<void(std::string_view key, std::optional<ItemPrices> prices)>& item) {
  if (!may_start_map(bytes)) return false;
  CborCursor cursor(bytes);
  CborHead head;
  if (!cursor.next_untagged(head) || head.kind != Kind::Map) return false;
  PriceReader reader(cursor, text_item);
  std::string key;
  for (std::uint64_t i = 0; head.indefinite || i < head.value; ++i) {
    CborHead entry;
    if (!cursor.next(entry)) return false;
    if (entry.kind == Kind::Break && head.indefinite) break;
    const CborKey kind = read_cbor_key(cursor, entry, 1, key);
    if (kind == CborKey::Broken || !cursor.next_untagged(entry)) return false;
    if (kind == CborKey::Odd || odd_value(entry) || entry.kind == Kind::Break) {
      if (entry.kind == Kind::Break || !cursor.skip(entry, 1)) return false;
      continue;  // left out as if never written
    }
    std::optional<ItemPrices> prices;
    if (!reader.item(entry, 1, prices)) return false;
    item(key, std::move(prices));
  }
  return cursor.at_end();
}

std::optional<std::int64_t> price_of_number(double number) {
  if (!std::isfinite(number) || !(number > 0)) return std::nullopt;
  const double rounded = std::round(number);
  // 2^63 is exact as a double; everything from there up is out of range.
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rounded);
}

std::optional<std::int64_t> day_of_key(std::string_view key) {
  key = base::trim_white_space(key);
  const bool plus = key.starts_with('+');
  if (plus) key.remove_prefix(1);  // from_chars takes a "-" but no "+"
  const std::string_view digits = !plus && key.starts_with('-') ? key.substr(1) : key;
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t day = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), day);
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return day;
}

}  // namespace game
