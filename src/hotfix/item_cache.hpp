// The game's item caches (Cache/ADB/<locale>/DBCache.bin): finding them in the flavor folders,
// checking that a file is a whole cache of the known format, and reading its rows with a
// short digest each. Read-only; runs on the thread that owns the engine.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "game/flavors.hpp"

namespace hotfix {

// One cache file found on disk.
struct ItemCache {
  std::string label;   // flavor name, "/", locale
  std::string locale;  // four ASCII letters, as in enUS
  std::filesystem::path path;
  friend bool operator==(const ItemCache&, const ItemCache&) = default;
};

struct RowKey {
  std::uint32_t table = 0;
  std::uint32_t record_id = 0;
  friend auto operator<=>(const RowKey&, const RowKey&) = default;
};

using RowDigest = std::array<std::uint8_t, 8>;

struct RowVersion {
  std::int32_t version = 0;
  // First 8 bytes of SHA-256 over the status byte and the entry's data, in output order.
  RowDigest digest{};
  friend bool operator==(const RowVersion&, const RowVersion&) = default;
};

struct Row {
  RowKey key;
  RowVersion value;
  friend bool operator==(const Row&, const Row&) = default;
};

// An ordered map from RowKey to RowVersion, iterated in ascending key order. A cache holds
// tens of thousands of rows; a sorted flat array keeps them in 20 bytes each and one
// allocation, where a node per row would cost three times the memory and a page fault
// every few dozen rows.
class RowMap {
 public:
  using const_iterator = std::vector<Row>::const_iterator;

  RowMap() = default;
  // Rows in any order; of equal keys the later row wins.
  RowMap(std::initializer_list<Row> rows);
  static RowMap latest_of(std::vector<Row> rows);
  // Rows already in strictly ascending key order.
  static RowMap from_sorted(std::vector<Row> rows);

  // The row stored under key, or null. Valid until the map changes.
  const RowVersion* find(const RowKey& key) const;
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }

  friend bool operator==(const RowMap&, const RowMap&) = default;

 private:
  explicit RowMap(std::vector<Row> sorted) : rows_(std::move(sorted)) {}
  std::vector<Row> rows_;  // ascending keys, each once
};

inline constexpr std::size_t kDbCacheHeaderSize = 44;
inline constexpr std::size_t kDbCacheEntryHeaderSize = 32;

// Every <flavor path>/Cache/ADB/<locale>/DBCache.bin that is a regular file (links followed),
// over all flavors, in ascending label order. A Cache/ADB folder that is not there, or not this
// user's to list, has none, and what cannot be examined is left out. A listing that fails for
// any other reason (memory, descriptors, an I/O error) says nothing about the caches: its error
// (game::list_folder_or_error's), and no list.
base::Result<std::vector<ItemCache>> find_item_caches(const std::vector<game::Flavor>& flavors);

// True for two ASCII lower-case letters followed by two upper-case ones.
bool is_locale_name(std::string_view name);

// The build of a whole, well-formed cache, or one of the five texts that say why it is not.
base::Result<std::uint32_t> validate_db_cache(std::string_view bytes);

// The rows (entries of status 1 or 2) of a buffer that passed validate_db_cache. For one key
// the entry with the higher version wins, the later one on equal versions. A buffer of a
// megabyte or more is hashed in parts on up to four threads of its own, joined before return.
RowMap collect_rows(std::string_view bytes);

// A row is new against a map that lacks its key, holds a lower version, or holds the same
// version with another digest.
bool is_new_row(const RowKey& key, const RowVersion& value, const RowMap& map);

// The four bytes at offset, little-endian. The caller keeps offset + 4 within the buffer;
// a read that would pass its end gives 0.
std::uint32_t read_u32_le(std::string_view bytes, std::size_t offset);

}  // namespace hotfix
