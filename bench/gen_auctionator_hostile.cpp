// Writes an Auctionator.lua of database version 8 whose one realm, a CBOR string of about
// SIZE_MB MiB, holds one plain priced item beside content of the given SHAPE:
//   empty-maps    an item that is an array of empty maps (one byte each)
//   item-string   an item whose value is a byte string holding such an array in a map
//   days          an item with one day price per six bytes
//   unpriced      items that hold no price (six bytes each)
//   deep          entries with a null key and a value 255 arrays deep
//   priced        items that each hold a current price only (eight bytes each)
//   item-text     an item whose value is a Lua text: a table of empty tables ("{}," each)
//
//   gen_auctionator_hostile SIZE_MB SHAPE OUT
//
// The same arguments always give the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "generator.hpp"

namespace {

// A head of major type `major` with its argument `n` in eight bytes.
std::string head64(unsigned major, std::uint64_t n) {
  std::string head(1, static_cast<char>(major << 5 | 27));
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>(n >> shift & 0xff);
  return head;
}

// An unsigned integer in four bytes.
std::string uint32(std::uint64_t n) {
  std::string out = "\x1a";
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift & 0xff);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SIZE_MB SHAPE OUT\n", argv[0]);
    return 2;
  }
  const std::uint64_t size = std::strtoull(argv[1], nullptr, 10) << 20;
  const std::string shape = argv[2];
  // Item "a": day 2255 at 5.
  const std::string plain =
      "\x41"
      "a\xa1\x41"
      "h\xa1\x19\x08\xcf\x05";
  const std::string empty_maps = head64(4, size) + std::string(size, '\xa0');
  std::string realm;
  // Appended piece by piece: GCC 12 warns wrongly of overlaps in chains of string sums.
  const auto add = [&](std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces) realm.append(piece);
  };
  if (shape == "empty-maps") {
    add({"\xa2", plain,
         "\x41"
         "b",
         empty_maps});
  } else if (shape == "item-string") {
    add({"\xa2", plain,
         "\x41"
         "b",
         head64(2, empty_maps.size() + 3),
         "\xa1\x41"
         "x",
         empty_maps});
  } else if (shape == "days") {
    add({"\xa2", plain,
         "\x41"
         "b\xa1\x41"
         "h",
         head64(5, size / 6)});
    for (std::uint64_t d = 0; d < size / 6; ++d) add({uint32(1000000 + d), "\x01"});
  } else if (shape == "unpriced") {
    add({head64(5, size / 6 + 1), plain});
    for (std::uint64_t i = 0; i < size / 6; ++i) add({uint32(i), "\xf6"});
  } else if (shape == "deep") {
    std::string deep(1, '\xf6');
    deep.append(254, '\x81');
    deep += '\x80';
    add({head64(5, size / 256 + 1), plain});
    for (std::uint64_t i = 0; i < size / 256; ++i) add({deep});
  } else if (shape == "priced") {
    add({head64(5, size / 8 + 1), plain});
    for (std::uint64_t i = 0; i < size / 8; ++i)
      add({uint32(i),
           "\xa1\x41"
           "m\x01"});
  } else if (shape == "item-text") {
    std::string text = "{";
    for (std::uint64_t i = 0; i < size / 3; ++i) text += "{},";
    text += "}";
    add({"\xa2", plain,
         "\x41"
         "b",
         head64(2, text.size()), text});
  } else {
    std::fprintf(stderr, "unknown shape %s\n", argv[2]);
    return 2;
  }
  std::string file = "\nAUCTIONATOR_PRICE_DATABASE = {\n\t[\"__dbversion\"] = 8,\n\t[\"R\"] = ";
  append_game_string(file, realm);
  file += ",\n}\n";
  if (!write_file(argv[3], file)) {
    std::perror("gen_auctionator_hostile");
    return 1;
  }
  return 0;
}
