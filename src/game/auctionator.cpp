#include "game/auctionator.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "game/cbor.hpp"
#include "game/files.hpp"
#include "json/json_builder.hpp"
#include "json/json_io.hpp"
#include "lua/assignment.hpp"
#include "lua/reader.hpp"

namespace game {
namespace {

constexpr std::string_view kDatabaseName = "AUCTIONATOR_PRICE_DATABASE";
// Days of data kept per file, counted back from the newest day the file holds.
constexpr std::int64_t kDaysKept = 7;

// Ascending by day, each day once. Sorted vectors: files hold millions of day prices, and a
// node per day made the reading several times slower.
using DayPrices = std::vector<std::pair<std::int64_t, std::int64_t>>;
using RealmPrices =
    std::map<std::string, std::map<std::string, DayPrices, std::less<>>, std::less<>>;

// An item of one file after the window, keys borrowed from that file's table.
struct WindowedItem {
  std::string_view realm;
  std::string_view item;
  DayPrices days;
};

bool earlier_day(const std::pair<std::int64_t, std::int64_t>& a,
                 const std::pair<std::int64_t, std::int64_t>& b) {
  return a.first < b.first;
}

std::optional<std::int64_t> price_of(json::JsonView value) {
  if (value.is_unsigned()) return price_of_number(static_cast<double>(value.as_unsigned()));
  if (value.is_signed()) return price_of_number(static_cast<double>(value.as_signed()));
  if (value.is_float()) return price_of_number(value.as_float());
  return std::nullopt;
}

ItemPrices read_item_prices(json::JsonView item) {
  ItemPrices prices;
  if (const json::JsonView history = item.find("h"); history.is_object()) {
    for (const auto& [key, value] : history.members()) {
      const auto day = day_of_key(key);
      const auto price = price_of(value);
      if (day && price) prices.days.emplace_back(*day, *price);
    }
    // Keys in byte order are not days in order ("+5" and "5" are even the same day): sort, and
    // of equal days keep the entry visited last.
    std::stable_sort(prices.days.begin(), prices.days.end(), earlier_day);
    DayPrices unique;
    unique.reserve(prices.days.size());
    for (const auto& entry : prices.days) {
      if (!unique.empty() && unique.back().first == entry.first) {
        unique.back() = entry;
      } else {
        unique.push_back(entry);
      }
    }
    prices.days = std::move(unique);
  }
  if (const json::JsonView current = item.find("m")) prices.current = price_of(current);
  return prices;
}

std::optional<ItemPrices> priced(ItemPrices prices) {
  if (prices.days.empty() && !prices.current) return std::nullopt;
  return prices;
}

// The prices of an item given as a text: a JSON object, or a Lua table constructor. A string
// holds the bytes of the file's literal.
std::optional<ItemPrices> text_item_prices(std::string_view bytes) {
  std::string lossy;
  const std::string_view text = base::trim_white_space(base::utf8_text(bytes, lossy));
  if (auto json_text = json::read_json(text); json_text.ok()) {
    if (json_text->is_object()) return priced(read_item_prices(*json_text));
  }
  if (text.empty() || text.front() != '{') return std::nullopt;
  lua::LuaReader reader{text, 0, 0};
  lua::ReadResult read = lua::read_value(reader);
  if (auto* object = std::get_if<json::JsonValue>(&read); object && object->is_object()) {
    return priced(read_item_prices(*object));
  }
  return std::nullopt;
}

// The prices of an item's value in a table realm: a table, or a string that holds a CBOR map
// or a text.
std::optional<ItemPrices> item_prices(json::JsonView value) {
  if (value.is_object()) return priced(read_item_prices(value));
  if (value.is_string()) return read_cbor_item(value.as_string(), text_item_prices);
  return std::nullopt;
}

// The priced items of one realm of a file: those of a table realm under its table's keys, those
// of a CBOR realm under keys of their own.
struct RealmItems {
  std::string_view realm;
  std::vector<std::pair<std::string_view, ItemPrices>> borrowed;
  std::vector<std::pair<std::string, ItemPrices>> owned;
};

// One file's table cut to the seven days up to the newest day of the file. The result borrows
// its keys from `table` and from `keys`, which receives those of the items of realms that the
// table holds in CBOR.
std::vector<WindowedItem> keep_last_days(json::JsonView table, std::deque<std::string>& keys) {
  std::vector<RealmItems> realms;
  std::optional<std::int64_t> newest;
  const auto raise_newest = [&](const ItemPrices& prices) {
    if (prices.days.empty()) return;
    const std::int64_t last = prices.days.back().first;
    if (!newest || last > *newest) newest = last;
  };
  for (const auto& [realm, realm_value] : table.members()) {
    if (realm.starts_with("__")) continue;
    if (realm_value.is_object()) {
      auto& items = realms.emplace_back(RealmItems{realm, {}, {}}).borrowed;
      for (const auto& [item, value] : realm_value.members()) {
        if (auto prices = item_prices(value)) items.emplace_back(item, std::move(*prices));
      }
    } else if (realm_value.is_string()) {
      // A realm's CBOR is read entry by entry and only the prices are kept, by key: a later
      // entry of an equal key replaces an earlier one, as in a table, also when it has none.
      std::map<std::string, ItemPrices, std::less<>> items;
      realms.emplace_back(RealmItems{realm, {}, {}});
      const bool whole =
          read_cbor_realm(realm_value.as_string(), text_item_prices,
                          [&](std::string_view key, std::optional<ItemPrices> prices) {
                            const auto at = items.find(key);
                            if (!prices) {
                              if (at != items.end()) items.erase(at);
                            } else if (at != items.end()) {
                              at->second = std::move(*prices);
                            } else {
                              items.emplace(std::string(key), std::move(*prices));
                            }
                          });
      // Broken CBOR gives nothing: there is no telling where it went wrong.
      if (!whole) {
        realms.pop_back();
        continue;
      }
      // Kept in a vector until the window, at two thirds of a map node's size; each node goes
      // as its item moves.
      auto& kept = realms.back().owned;
      kept.reserve(items.size());
      while (!items.empty()) {
        auto node = items.extract(items.begin());
        kept.emplace_back(std::move(node.key()), std::move(node.mapped()));
      }
    }
  }
  for (const auto& realm : realms) {
    for (const auto& [item, prices] : realm.borrowed) raise_newest(prices);
    for (const auto& [item, prices] : realm.owned) raise_newest(prices);
  }
  std::vector<WindowedItem> result;
  if (!newest) return result;
  const std::int64_t upper = *newest;
  const std::int64_t lower = upper < std::numeric_limits<std::int64_t>::min() + (kDaysKept - 1)
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : upper - (kDaysKept - 1);
  // Each item's days move into the result, and what is read goes realm by realm: the merge
  // that follows holds only the window beside the file's tree.
  const auto window = [&](std::string_view realm, std::string_view item, ItemPrices& prices) {
    DayPrices& days = prices.days;
    days.erase(days.begin(), std::lower_bound(days.begin(), days.end(),
                                              std::pair{lower, std::int64_t{0}}, earlier_day));
    if (days.empty() && prices.current) days.emplace_back(upper, *prices.current);
    if (!days.empty()) result.push_back({realm, item, std::move(days)});
  };
  for (auto& realm : realms) {
    for (auto& [item, prices] : realm.borrowed) window(realm.realm, item, prices);
    for (auto& [item, prices] : realm.owned) {
      window(realm.realm, keys.emplace_back(std::move(item)), prices);
    }
    realm = RealmItems{};
  }
  return result;
}

// Adds a file's days to an item; a day the item holds already keeps its price.
void merge_days(DayPrices& into, DayPrices&& days) {
  if (into.empty()) {
    into = std::move(days);
    return;
  }
  DayPrices merged;
  merged.reserve(into.size() + days.size());
  // set_union takes an element present in both ranges from the first one.
  std::set_union(into.begin(), into.end(), days.begin(), days.end(), std::back_inserter(merged),
                 earlier_day);
  into = std::move(merged);
}

void integer(json::JsonBuilder& out, std::int64_t n) {
  if (n >= 0) {
    out.number(static_cast<std::uint64_t>(n));
  } else {
    out.number(n);
  }
}

json::JsonValue to_json(const RealmPrices& prices) {
  json::JsonBuilder out;
  out.begin_object();
  for (const auto& [realm, items] : prices) {
    out.key(realm);
    out.begin_object();
    for (const auto& [item, days] : items) {
      out.key(item);
      out.begin_array();
      for (const auto& [day, price] : days) {
        out.begin_array();
        integer(out, day);
        integer(out, price);
        out.end();
      }
      out.end();
    }
    out.end();
  }
  out.end();
  return out.finish();
}

}  // namespace

std::optional<json::JsonValue> read_auctionator(bool enabled,
                                                const std::vector<AccountFile>& account_files) {
  if (!enabled) return std::nullopt;
  RealmPrices merged;
  for (const auto& file : account_files) {
    if (!file.auctionator) continue;
    lua::AssignmentResult found;
    std::deque<std::string> keys;
    std::vector<WindowedItem> window;
    try {
      {
        const auto bytes = base::read_file_pages(*file.auctionator);
        if (!bytes) continue;
        // Read as it lies on disk: a realm's string holds CBOR, whose bytes the file's raw
        // bytes and escapes give only before any is replaced. Keys are text all the same.
        found = lua::find_lua_assignment({bytes->data(), bytes->size()}, kDatabaseName,
                                         lua::StringValues::Bytes);
      }  // the tree holds what it needs of the file
      const auto* table = std::get_if<json::JsonValue>(&found);
      if (!table || !table->is_object()) continue;
      window = keep_last_days(*table, keys);
    } catch (const std::bad_alloc&) {
      continue;  // a file too big for the memory left is skipped like an unreadable one
    }
    // Each file is cut to its own window before merging; the earlier file keeps a shared day.
    for (auto& [realm, item, days] : window) {
      auto realm_at = merged.find(realm);
      if (realm_at == merged.end())
        realm_at = merged.emplace(std::string(realm), RealmPrices::mapped_type()).first;
      auto item_at = realm_at->second.find(item);
      if (item_at == realm_at->second.end())
        item_at = realm_at->second.emplace(std::string(item), DayPrices()).first;
      merge_days(item_at->second, std::move(days));
    }
  }
  if (merged.empty()) return std::nullopt;
  return to_json(merged);
}

}  // namespace game
