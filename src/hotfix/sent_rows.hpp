// The two row lists an item-cache run compares a cache with: the rows this installation sent
// (one sent-rows file per cache label under the data folder's hotfix/) and the rows the site
// already holds for a build and locale (fetched without the token). Runs on the thread that
// owns the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "hotfix/item_cache.hpp"
#include "upload/config.hpp"
#include "upload/http_client.hpp"

namespace hotfix {

inline constexpr std::string_view kSentRowsMagic = "QNR1";
inline constexpr std::string_view kSiteRowsMagic = "QNK1";

// What a sent-rows file holds.
struct SentRows {
  std::uint32_t build = 0;
  RowMap rows;
  friend bool operator==(const SentRows&, const SentRows&) = default;
};

// The label with every character but an ASCII letter, digit or "-" made one "_" (a character
// of several UTF-8 bytes, or an invalid sequence, counts as one).
std::string sent_rows_name(std::string_view label);
// Whether `name` is one that sent_rows_name makes of a label: a flavor's name, "_" and four
// ASCII letters of a locale, each other character kept.
bool is_sent_rows_name(std::string_view name);
// Whether `file_name` is a sent-rows file's: such a name, then ".bin".
bool is_sent_rows_file_name(std::string_view file_name);
// data_dir()/hotfix
std::filesystem::path sent_rows_dir();
// sent_rows_dir()/<name>.bin
std::filesystem::path sent_rows_path(std::string_view label);

// The row file layout shared by both lists: magic, build, then 20-byte records
// (table, record_id, version, digest) in ascending key order.
std::string encode_row_file(std::string_view magic, std::uint32_t build, const RowMap& rows);
// Records in any order, a later duplicate key replacing an earlier one; none when the bytes
// are not of the layout or carry another magic.
std::optional<SentRows> decode_row_file(std::string_view bytes, std::string_view magic);

// None when the file is missing, unreadable or malformed, or lies in a fallback folder that
// upload::check_fallback_dir refuses. The build is not checked here.
std::optional<SentRows> load_sent_rows(std::string_view label);
// Replaces the file through a temporary file of this writer's own and a rename, without a
// sync, by upload::write_atomic (the folder is created). On failure the old file stays. Errors
// as upload::AtomicWriter's.
base::Result<void> save_sent_rows(std::string_view label, std::uint32_t build, const RowMap& rows);

// The sent rows to save after a cache of `build` with `rows` was settled: the loaded rows when
// they are of the same build (else nothing of them), with every row of the cache put in unless
// the loaded row has a higher version.
RowMap merge_sent_rows(std::uint32_t build, const RowMap& rows,
                       const std::optional<SentRows>& loaded);

// The rows of `rows` that are new against both `sent` and `site`.
std::uint64_t count_new_rows(const RowMap& rows, const RowMap& sent, const RowMap& site);

// The largest row list the site may send, inflated: far above what a 16 MB cache can hold,
// and a bound on what a broken or hostile answer can make the program allocate.
inline constexpr std::size_t kMaxSiteRowsBytes = std::size_t{64} << 20;

// GET {site}/api/hotfix-rows/{build}/{locale} without token, 60 s. 404 is a known empty list;
// 200 must be one gzip member of a "QNK1" list of the asked build. Anything else (a failed
// request or body, another status, a malformed list) is none: the site's rows are unknown.
std::optional<RowMap> fetch_site_rows(upload::HttpClient& client, const upload::Config& config,
                                      std::uint32_t build, std::string_view locale);

}  // namespace hotfix
