// Reads CBOR (RFC 8949), as Auctionator keeps a realm's or an item's prices in a Lua string:
// item by item over libcbor's streaming decoder (`CborCursor`), into the JsonValue that a Lua
// table of the same data reads as (`read_cbor_map`), or into the prices of a realm's items
// alone (`read_cbor_realm`), building nothing for what holds no price. Pure functions on the
// caller's thread; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_value.hpp"

namespace game {

// One item head, or one whole definite string.
struct CborHead {
  enum class Kind : std::uint8_t {
    Unsigned,    // value
    Negative,    // the number -1 - value
    Bytes,       // a definite byte string: bytes
    Text,        // a definite text string: bytes
    ByteChunks,  // an indefinite byte string: definite byte strings up to a break
    TextChunks,  // an indefinite text string: definite text strings up to a break
    Array,       // value items, or up to a break when indefinite
    Map,         // value entries, or up to a break when indefinite
    Tag,         // tag number value, on the one item that follows
    Float,       // number, of any width
    Bool,        // value 0 or 1
    Null,
    Undefined,
    Simple,  // an unassigned simple value
    Break,
  };
  Kind kind = Kind::Null;
  bool indefinite = false;
  std::uint64_t value = 0;
  double number = 0;
  std::string_view bytes;
};

// The self-describing tag, which says only that CBOR follows.
inline constexpr std::uint64_t kSelfDescribedCbor = 55799;

// Reads one head at a time from the bytes. A count is never trusted beyond the bytes: a
// container that claims more than follow simply runs out of them.
class CborCursor {
 public:
  explicit CborCursor(std::string_view bytes) : bytes_(bytes) {}
  // The next head; false at the end of the bytes or where they are not well-formed.
  bool next(CborHead& head);
  // The next head that is not a self-describing tag.
  bool next_untagged(CborHead& head);
  // Consumes the rest of the item that `head` began, `depth` containers deep (the document's
  // top item is at 0); false where it is not well-formed or nests deeper than a Lua table may.
  bool skip(const CborHead& head, std::size_t depth);
  // The whole string that `head` began: its bytes, or its chunks joined in `joined`.
  std::optional<std::string_view> string(const CborHead& head, std::string& joined);
  bool at_end() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// What a map key is: its text as a Lua table keys it (text and byte strings as text, invalid
// UTF-8 replaced by U+FFFD; integers, finite floats and booleans as the text of a bracketed Lua
// key: 1779, -3, 2.5, true), a key no Lua table could have (null, undefined, NaN, infinite, a
// simple value, an array, a map, anything tagged), or bytes that are not well-formed.
enum class CborKey : std::uint8_t { Text, Odd, Broken };
// Reads the key that `head` begins into `text`, consuming it whole.
CborKey read_cbor_key(CborCursor& cursor, const CborHead& head, std::size_t depth,
                      std::string& text);

// The object that `bytes` hold when they are exactly one well-formed CBOR document whose top
// item is a map, self-describing tags before it allowed; none otherwise (broken, cut short or
// followed by more bytes, or nested deeper than the Lua reader's table limit).
//
// What the items become, as the Lua reader would give the table of the same data:
// - maps become objects (keys in byte order, the later of equal keys kept) and arrays arrays;
// - keys as `read_cbor_key` has them;
// - unsigned integers stay unsigned, negative ones are signed when they fit 64 bits and floats
//   beyond; floats of every width are 64-bit floats, and an infinite or NaN one is null, like
//   the words inf and nan; true and false are booleans, null and undefined null;
// - a string value keeps its bytes, as a Lua string read as bytes does (a text that reaches
//   anyone is made UTF-8 by whoever reads it as text);
// - what no Lua table can hold is left out alone: an entry whose key is odd, and an entry or
//   an array element whose value is tagged (other than self-describing, which means nothing)
//   or an unassigned simple value.
// Definite and indefinite lengths are both read.
std::optional<json::JsonValue> read_cbor_map(std::string_view bytes);

// One item's prices: its days ascending, each once, and its current price. Read from CBOR, only
// the days from its highest back six are kept: no day further back can lie in a seven-day
// window that reaches its highest day.
struct ItemPrices {
  std::vector<std::pair<std::int64_t, std::int64_t>> days;
  std::optional<std::int64_t> current;
};

// The prices of an item whose value is a text that holds no CBOR (a JSON or Lua text).
using TextItemPrices = std::function<std::optional<ItemPrices>(std::string_view)>;

// Reads a realm's CBOR map without building it: calls `item` for each entry, in the order
// written, with the entry's key and its prices, or none where its value is no item or holds no
// price; leaves out an entry whose key or value no Lua table can hold. An item is a map, or a
// string holding one (read the same way, alone: a broken one is no item), or a text that
// `text_item` reads. Of an item's map only "h" (day -> price) and "m" (price) are read; of
// entries of "h" that give the same day the last one written with a price counts. False, after
// any calls, when the bytes are no whole well-formed map as for `read_cbor_map`. Memory grows
// with the prices found, not with the bytes.
bool read_cbor_realm(
    std::string_view bytes, const TextItemPrices& text_item,
    const std::function<void(std::string_view key, std::optional<ItemPrices> prices)>& item);

// The prices of an item held in a string: a CBOR map read as `read_cbor_realm` reads an item's,
// or, when the string is no whole well-formed CBOR map, what `text_item` reads of it.
std::optional<ItemPrices> read_cbor_item(std::string_view bytes, const TextItemPrices& text_item);

// The price a number stands for: finite and above zero, rounded half away from zero,
// saturated at the top of 64 bits; none otherwise.
std::optional<std::int64_t> price_of_number(double number);
// The day a key stands for: blanks around, an optional sign, decimal digits only, within 64
// bits; none otherwise.
std::optional<std::int64_t> day_of_key(std::string_view key);

}  // namespace game
