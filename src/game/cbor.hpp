// Reads a CBOR document (RFC 8949) that holds a map, as Auctionator keeps a realm's or an
// item's prices in a Lua string, into the JsonValue that a Lua table of the same data reads
// as. Pure function on the caller's thread; nothing is kept between calls.
#pragma once

#include <optional>
#include <string_view>

#include "json/json_value.hpp"

namespace game {

// The object that `bytes` hold when they are exactly one well-formed CBOR document whose top
// item is a map; none otherwise (broken, cut short or followed by more bytes, nested deeper
// than the Lua reader's table limit, a tag, an unassigned simple value, or a key that no Lua
// table could have).
//
// What the items become, as the Lua reader would give the table of the same data:
// - maps become objects (keys in byte order, the later of equal keys kept) and arrays arrays;
// - keys: text and byte strings as text, invalid UTF-8 replaced by U+FFFD; integers, floats and
//   booleans as the text of a bracketed Lua key (1779, -3, 2.5, true); anything else refuses
//   the document, as do an infinite or NaN float key;
// - unsigned integers stay unsigned, negative ones are signed when they fit 64 bits and floats
//   beyond; floats of every width are 64-bit floats, and an infinite or NaN one is null, like
//   the words inf and nan; true and false are booleans, null and undefined null;
// - a string value keeps its bytes, as a Lua string read as bytes does (a text that reaches
//   anyone is made UTF-8 by whoever reads it as text).
// Definite and indefinite lengths are both read. Work and memory grow with the bytes: a count
// is never trusted beyond the bytes that follow it.
std::optional<json::JsonValue> read_cbor_map(std::string_view bytes);

}  // namespace game
