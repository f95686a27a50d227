// Writes a deterministic Auctionator.lua of about SIZE_MB MiB as Auctionator's database version
// 8 keeps it (each realm one Lua string of CBOR, written byte for byte with only NUL, line
// feed, carriage return, quote and backslash escaped), and the same data as Lua tables, as
// versions before 7 keep it. Items look like real ones: an item id or a "g:" key, sale counts
// "a", low prices "l" (mostly an empty table), day prices "h" over the last three weeks and the
// current price "m".
//
//   gen_auctionator SIZE_MB CBOR_OUT TABLE_OUT
//
// The same arguments always give the same bytes.
#include <cbor.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "generator.hpp"

namespace {

using DayValues = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // day -> value

struct Item {
  std::string key;
  DayValues sales;            // "a"
  DayValues low;              // "l"; empty is written as an empty table
  DayValues days;             // "h"
  std::uint64_t current = 0;  // "m"
};

constexpr std::uint64_t kNewestDay = 2255;

// The item of index `n`; its id is its own, so keys never repeat.
Item make_item(Random& random, std::uint64_t n) {
  const auto draw = [&](std::uint64_t lo, std::uint64_t hi) {
    return static_cast<std::uint64_t>(
        random.range(static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)));
  };
  Item item;
  const std::string id = std::to_string(1000 + n * 4 + draw(0, 3));
  item.key = random.chance(12) ? "g:" + id + ":" + std::to_string(draw(1, 700)) : id;
  const std::uint64_t base = draw(1, 4000) * draw(1, 100000);
  const std::uint64_t first = kNewestDay - draw(0, 20);
  const std::uint64_t count = draw(1, 3);
  for (std::uint64_t d = 0; d < count && first + d <= kNewestDay; ++d) {
    const std::uint64_t price = base + draw(0, base / 10 + 1);
    item.days.emplace_back(first + d, price);
    item.sales.emplace_back(first + d, draw(1, 30));
    if (random.chance(2)) item.low.emplace_back(first + d, price - price / 20);
  }
  item.current = item.days.back().second;
  return item;
}

// CBOR heads and strings, appended with libcbor's encoder.
class Cbor {
 public:
  void map(std::size_t n) { put(cbor_encode_map_start(n, buffer_, sizeof buffer_)); }
  void array(std::size_t n) { put(cbor_encode_array_start(n, buffer_, sizeof buffer_)); }
  void uint(std::uint64_t n) { put(cbor_encode_uint(n, buffer_, sizeof buffer_)); }
  // The game writes the keys of Lua strings as byte strings.
  void bytes(const std::string& text) {
    put(cbor_encode_bytestring_start(text.size(), buffer_, sizeof buffer_));
    out_ += text;
  }
  void day_values(const DayValues& values) {
    if (values.empty()) return array(0);  // an empty Lua table is an empty array
    map(values.size());
    for (const auto& [day, value] : values) {
      bytes(std::to_string(day));
      uint(value);
    }
  }
  const std::string& out() const { return out_; }

 private:
  void put(std::size_t n) {
    if (n == 0) std::abort();
    out_.append(reinterpret_cast<const char*>(buffer_), n);
  }
  unsigned char buffer_[16];
  std::string out_;
};

std::string realm_cbor(const std::vector<Item>& items) {
  Cbor out;
  out.map(items.size() + 1);
  for (const Item& item : items) {
    out.bytes(item.key);
    out.map(4);
    out.bytes("a");
    out.day_values(item.sales);
    out.bytes("l");
    out.day_values(item.low);
    out.bytes("h");
    out.day_values(item.days);
    out.bytes("m");
    out.uint(item.current);
  }
  out.bytes("version");
  out.uint(2);
  return out.out();
}

void append_days(std::string& out, const char* name, const DayValues& values) {
  out += "\t\t\t[\"";
  out += name;
  out += "\"] = {\n";
  for (const auto& [day, value] : values) {
    out += "\t\t\t\t[\"" + std::to_string(day) + "\"] = " + std::to_string(value) + ",\n";
  }
  out += "\t\t\t},\n";
}

void append_realm_table(std::string& out, const std::vector<Item>& items) {
  out += "{\n";
  for (const Item& item : items) {
    out += "\t\t[\"" + item.key + "\"] = {\n";
    append_days(out, "a", item.sales);
    append_days(out, "l", item.low);
    append_days(out, "h", item.days);
    out += "\t\t\t[\"m\"] = " + std::to_string(item.current) + ",\n\t\t},\n";
  }
  out += "\t\t[\"version\"] = 2,\n\t}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SIZE_MB CBOR_OUT TABLE_OUT\n", argv[0]);
    return 2;
  }
  const auto target = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10)) << 20;
  const char* realm_names[] = {"Mal'Ganis", "Tichondrius", "Area 52"};
  Random random(26);
  std::vector<std::vector<Item>> realms(std::size(realm_names));
  // About 58 bytes of the CBOR file per item; the realms share the items out unevenly, as
  // players' realms do.
  const std::size_t total = target / 58;
  for (std::size_t i = 0; i < total; ++i) {
    realms[i % 5 == 0 ? 1 : i % 11 == 0 ? 2 : 0].push_back(make_item(random, i));
  }

  const std::string head = "\nAUCTIONATOR_CONFIG = {\n\t[\"price_history_days\"] = 21,\n}\n";
  const std::string tail = "AUCTIONATOR_POSTING_HISTORY = {\n}\n";
  std::string cbor_file = head + "AUCTIONATOR_PRICE_DATABASE = {\n\t[\"__dbversion\"] = 8,\n";
  std::string table_file = head + "AUCTIONATOR_PRICE_DATABASE = {\n\t[\"__dbversion\"] = 6,\n";
  for (std::size_t r = 0; r < realms.size(); ++r) {
    const std::string key = std::string("\t[\"") + realm_names[r] + "\"] = ";
    cbor_file += key;
    append_game_string(cbor_file, realm_cbor(realms[r]));
    cbor_file += ",\n";
    table_file += key;
    append_realm_table(table_file, realms[r]);
    table_file += ",\n";
  }
  cbor_file += "}\n" + tail;
  table_file += "}\n" + tail;
  if (!write_file(argv[2], cbor_file) || !write_file(argv[3], table_file)) {
    std::perror("gen_auctionator");
    return 1;
  }
  return 0;
}
