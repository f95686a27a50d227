#include "hotfix/item_cache.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "base/parallel.hpp"
#include "base/text.hpp"
#include "game/files.hpp"
#include "upload/digest.hpp"

namespace hotfix {
namespace {

constexpr std::string_view kMagic = "XFTH";
constexpr std::uint32_t kFormatVersion = 9;
constexpr std::uint32_t kLowestBuild = 70000;
constexpr std::uint32_t kHighestBuild = 999999;
// Below this a cache is hashed on the calling thread alone; starting threads costs more.
constexpr std::size_t kParallelRowBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxRowThreads = 4;

bool has_magic(std::string_view bytes, std::size_t offset) {
  return offset <= bytes.size() && bytes.size() - offset >= 4 &&
         std::memcmp(bytes.data() + offset, kMagic.data(), 4) == 0;
}

std::int32_t read_i32_le(std::string_view bytes, std::size_t offset) {
  return static_cast<std::int32_t>(read_u32_le(bytes, offset));
}

struct Entry {
  std::size_t offset;  // of the entry header
  std::int32_t version;
  RowKey key;
  unsigned char status;
  std::string_view data;  // cut at the end of the buffer
};

bool is_row(unsigned char status) { return status == 1 || status == 2; }

// Walks the entries from byte `from` (an entry start) while a whole entry header with the
// magic fits and the entry starts before `until`; a negative data size counts as 0.
template <class F>
void for_each_entry(std::string_view bytes, std::size_t from, std::size_t until, F&& f) {
  const std::size_t length = bytes.size();
  std::size_t offset = from;
  while (offset < until && offset <= length && length - offset >= kDbCacheEntryHeaderSize &&
         has_magic(bytes, offset)) {
    const std::int32_t size = std::max<std::int32_t>(read_i32_le(bytes, offset + 24), 0);
    const std::size_t data_begin = offset + kDbCacheEntryHeaderSize;
    const std::size_t data_len =
        std::min<std::size_t>(static_cast<std::size_t>(size), length - data_begin);
    f(Entry{offset, read_i32_le(bytes, offset + 8),
            RowKey{read_u32_le(bytes, offset + 16), read_u32_le(bytes, offset + 20)},
            static_cast<unsigned char>(bytes[offset + 28]), bytes.substr(data_begin, data_len)});
    offset = data_begin + data_len;
  }
}

template <class F>
void for_each_entry(std::string_view bytes, F&& f) {
  for_each_entry(bytes, kDbCacheHeaderSize, bytes.size(), std::forward<F>(f));
}

// SHA-256 over the status byte and the data, read in place; its first 8 bytes.
RowDigest row_digest(const Entry& e) {
  const upload::Sha256Digest full =
      upload::sha256({std::string_view(reinterpret_cast<const char*>(&e.status), 1), e.data});
  RowDigest d{};
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

bool strictly_ascending(const std::vector<Row>& rows) {
  return std::adjacent_find(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
           return !(a.key < b.key);
         }) == rows.end();
}

}  // namespace

RowMap::RowMap(std::initializer_list<Row> rows) : RowMap(latest_of(std::vector<Row>(rows))) {}

RowMap RowMap::latest_of(std::vector<Row> rows) {
  if (!strictly_ascending(rows)) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Row& a, const Row& b) { return a.key < b.key; });
    // Of equal keys keep the last, which the stable sort left last.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i + 1 < rows.size() && rows[i + 1].key == rows[i].key) continue;
      rows[kept++] = rows[i];
    }
    rows.resize(kept);
  }
  return RowMap(std::move(rows));
}

RowMap RowMap::from_sorted(std::vector<Row> rows) {
  assert(strictly_ascending(rows));
  return RowMap(std::move(rows));
}

const RowVersion* RowMap::find(const RowKey& key) const {
  const auto it = std::lower_bound(rows_.begin(), rows_.end(), key,
                                   [](const Row& r, const RowKey& k) { return r.key < k; });
  return it != rows_.end() && it->key == key ? &it->value : nullptr;
}

base::Result<std::vector<ItemCache>> find_item_caches(const std::vector<game::Flavor>& flavors) {
  std::vector<ItemCache> caches;
  for (const game::Flavor& flavor : flavors) {
    auto listed = game::list_folder_or_error(flavor.path / "Cache" / "ADB");
    if (!listed) return base::fail(listed.error());
    if (!*listed) continue;
    for (const std::filesystem::path& entry : **listed) {
      std::string name = base::to_utf8_lossy(entry.filename().native());
      if (!is_locale_name(name)) continue;
      std::filesystem::path file = entry / "DBCache.bin";
      if (!game::is_file(file)) continue;
      caches.push_back({flavor.name + "/" + name, std::move(name), std::move(file)});
    }
  }
  std::stable_sort(caches.begin(), caches.end(),
                   [](const ItemCache& a, const ItemCache& b) { return a.label < b.label; });
  return caches;
}

bool is_locale_name(std::string_view name) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  return name.size() == 4 && lower(name[0]) && lower(name[1]) && upper(name[2]) && upper(name[3]);
}

std::uint32_t read_u32_le(std::string_view bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

base::Result<std::uint32_t> validate_db_cache(std::string_view bytes) {
  if (bytes.size() < kDbCacheHeaderSize || !has_magic(bytes, 0)) {
    return base::fail("not a DBCache.bin");
  }
  const std::uint32_t format = read_u32_le(bytes, 4);
  if (format != kFormatVersion) {
    return base::fail("DBCache.bin version " + std::to_string(format) +
                      ": only version 9 is known");
  }
  const std::uint32_t build = read_u32_le(bytes, 8);
  if (build < kLowestBuild || build > kHighestBuild) {
    return base::fail("build " + std::to_string(build) + " is not a Vorazida build the site takes");
  }
  // 64-bit offsets: a data size near 2^31 must not wrap the walk back into the buffer.
  const std::uint64_t length = bytes.size();
  std::uint64_t offset = kDbCacheHeaderSize;
  while (offset + kDbCacheEntryHeaderSize <= length) {
    const auto at = static_cast<std::size_t>(offset);
    if (!has_magic(bytes, at)) break;
    const std::int32_t size = read_i32_le(bytes, at + 24);
    if (size < 0) {
      return base::fail("an entry at byte " + std::to_string(offset) + " has a negative size");
    }
    offset += kDbCacheEntryHeaderSize + static_cast<std::uint64_t>(size);
  }
  if (offset != length) {
    return base::fail("the entries stop at byte " + std::to_string(offset) + " of " +
                      std::to_string(length));
  }
  return build;
}

RowMap collect_rows(std::string_view bytes) {
  // Hashing the rows is most of the work, so a large cache is cut at entry boundaries into
  // parts of about equal bytes, hashed on threads of their own into their places of one array
  // that keeps the file order. A first walk over the entry headers finds the cuts and counts
  // the rows.
  struct Part {
    std::size_t begin, end;  // entry offsets
    std::size_t first_row;
  };
  const std::size_t parts_wanted =
      bytes.size() < kParallelRowBytes
          ? 1
          : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxRowThreads);
  std::vector<Part> parts{{kDbCacheHeaderSize, bytes.size(), 0}};
  std::size_t count = 0;
  for_each_entry(bytes, [&](const Entry& e) {
    if (parts.size() < parts_wanted && e.offset >= bytes.size() / parts_wanted * parts.size()) {
      parts.back().end = e.offset;
      parts.push_back({e.offset, bytes.size(), count});
    }
    if (is_row(e.status)) ++count;
  });

  std::vector<Row> rows(count);
  const auto hash_part = [&](std::size_t k) {
    std::size_t next = parts[k].first_row;
    for_each_entry(bytes, parts[k].begin, parts[k].end, [&](const Entry& e) {
      if (is_row(e.status)) rows[next++] = {e.key, {e.version, row_digest(e)}};
    });
  };
  base::parallel_for(parts.size(), kMaxRowThreads, hash_part);
  if (strictly_ascending(rows)) return RowMap::from_sorted(std::move(rows));

  // In place, so the rows never need a second array: sort by key and version, keep the last
  // of each key (its highest version). Only equal versions with different digests need the
  // file order, which the sort lost; those rare keys are settled by a second walk.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.key, a.value.version) < std::tie(b.key, b.value.version);
  });
  std::vector<RowKey> ties;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i + 1;
    while (j < rows.size() && rows[j].key == rows[i].key) ++j;
    const Row top = rows[j - 1];
    for (std::size_t k = i; k + 1 < j; ++k) {
      if (rows[k].value.version == top.value.version && rows[k].value.digest != top.value.digest) {
        ties.push_back(top.key);
        break;
      }
    }
    rows[kept++] = top;
    i = j;
  }
  rows.resize(kept);
  if (!ties.empty()) {
    for_each_entry(bytes, [&](const Entry& e) {
      if (!is_row(e.status) || !std::binary_search(ties.begin(), ties.end(), e.key)) return;
      auto it = std::lower_bound(rows.begin(), rows.end(), e.key,
                                 [](const Row& r, const RowKey& k) { return r.key < k; });
      if (it->value.version == e.version) it->value.digest = row_digest(e);
    });
  }
  return RowMap::from_sorted(std::move(rows));
}

bool is_new_row(const RowKey& key, const RowVersion& value, const RowMap& map) {
  const RowVersion* stored = map.find(key);
  if (stored == nullptr) return true;
  if (stored->version != value.version) return stored->version < value.version;
  return stored->digest != value.digest;
}

}  // namespace hotfix
