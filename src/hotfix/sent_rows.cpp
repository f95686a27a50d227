/*
 * Stores and compares the two row lists an item-cache run checks a cache against. Cache labels
 * become file names under data_dir()/hotfix, and a build plus sorted rows are encoded as an 8-byte
 * header followed by fixed 20-byte records. The same layout carries both the local sent-rows file
 * and the site's gzipped list, told apart only by the magic. A run loads the sent rows, counts the
 * cache's rows that are new against them and against fetch_site_rows' list, and after settling
 * merges the cache's rows into the loaded ones and saves the result with an atomic write.
 */
#include "hotfix/sent_rows.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "hotfix/item_cache.hpp"
#include "upload/atomic_file.hpp"
#include "upload/digest.hpp"
#include "upload/folders.hpp"

namespace hotfix {
namespace {

// The header is the 4-byte magic, then the build as a little-endian 32-bit number at offset 4.
constexpr std::size_t kFileHeader = 8;
// Each record is table, record_id and version as three 32-bit fields (12 bytes), then the digest
// bytes filling the remainder.
constexpr std::size_t kRecord = 20;

// Little-endian, lowest byte first: 0x01020304 is appended as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

}  // namespace

std::string sent_rows_name(std::string_view label) {
  // After lossy decoding every invalid sequence is one U+FFFD, so each character is counted
  // by its lead byte.
  const std::string text = base::to_utf8_lossy(label);
  std::string name;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const bool keep = (lead >= 'a' && lead <= 'z') || (lead >= 'A' && lead <= 'Z') ||
                      (lead >= '0' && lead <= '9') || lead == '-';
    name.push_back(keep ? static_cast<char>(lead) : '_');
    // Lossy decoding leaves valid UTF-8, so the lead byte gives the sequence length: "é" (C3 A9)
    // has lead 0xC3 < 0xE0, skips 2 bytes and becomes a single "_".
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return name;
}

std::filesystem::path sent_rows_dir() { return upload::data_dir() / "hotfix"; }

std::filesystem::path sent_rows_path(std::string_view label) {
  return sent_rows_dir() / (sent_rows_name(label) + ".bin");
}

std::string encode_row_file(std::string_view magic, std::uint32_t build, const RowMap& rows) {
  std::string out;
  // Exact final size, so the appends below never reallocate.
  out.reserve(kFileHeader + kRecord * rows.size());
  out.append(magic);
  put_u32(out, build);
  for (const Row& r : rows) {
    put_u32(out, r.key.table);
    put_u32(out, r.key.record_id);
    // The signed version is stored as its two's-complement bits, and decode_row_file casts them
    // back.
    put_u32(out, static_cast<std::uint32_t>(r.value.version));
    out.append(reinterpret_cast<const char*>(r.value.digest.data()), r.value.digest.size());
  }
  return out;
}

std::optional<SentRows> decode_row_file(std::string_view bytes, std::string_view magic) {
  // A trailing partial record fails the whole file rather than being dropped, so a cut-off file
  // reads as none.
  if (bytes.size() < kFileHeader || bytes.substr(0, 4) != magic ||
      (bytes.size() - kFileHeader) % kRecord != 0) {
    return std::nullopt;
  }
  std::vector<Row> rows;
  rows.reserve((bytes.size() - kFileHeader) / kRecord);
  for (std::size_t at = kFileHeader; at < bytes.size(); at += kRecord) {
    Row r{{read_u32_le(bytes, at), read_u32_le(bytes, at + 4)},
          {static_cast<std::int32_t>(read_u32_le(bytes, at + 8)), {}}};
    for (std::size_t k = 0; k < r.value.digest.size(); ++k) {
      r.value.digest[k] = static_cast<std::uint8_t>(bytes[at + 12 + k]);
    }
    rows.push_back(r);
  }
  // The build comes from the header, and the records are handed over in file order so a later
  // duplicate key wins.
  return SentRows{read_u32_le(bytes, 4), RowMap::latest_of(std::move(rows))};
}

std::optional<SentRows> load_sent_rows(std::string_view label) {
  const std::filesystem::path path = sent_rows_path(label);
  // A refused fallback folder reads as no sent rows, so every row of the cache counts as unsent.
  if (!upload::check_fallback_dir(path, upload::FolderUse::Read)) return std::nullopt;
  const auto bytes = base::read_file(path);
  if (!bytes) return std::nullopt;
  return decode_row_file(*bytes, kSentRowsMagic);
}

// A sent-rows file only spares the site repeated uploads: one lost to a crash costs one upload,
// so no sync is paid for. The temporary name is this writer's own, as for every other file, so
// a desktop program and a command-line pass saving the same label never mix bytes, and a file
// system without locks saves it too.
base::Result<void> save_sent_rows(std::string_view label, std::uint32_t build, const RowMap& rows) {
  return upload::write_atomic(sent_rows_path(label), encode_row_file(kSentRowsMagic, build, rows),
                              {.access = upload::FileAccess::Shared, .sync = false});
}

bool is_sent_rows_name(std::string_view name) {
  // Every label is a flavor's name, "/" and one of the cache's locale folders ("enUS").
  constexpr std::size_t kLocale = 4;
  // The name needs at least one character, "_" and four locale letters, so at least 6 bytes:
  // "Live_enUS" has '_' at index 4. Comparing with sent_rows_name then requires that every other
  // character already survives unchanged.
  if (name.size() < kLocale + 2 || name[name.size() - kLocale - 1] != '_') return false;
  return is_locale_name(name.substr(name.size() - kLocale)) && sent_rows_name(name) == name;
}

bool is_sent_rows_file_name(std::string_view file_name) {
  constexpr std::string_view kExtension = ".bin";
  return file_name.ends_with(kExtension) &&
         is_sent_rows_name(file_name.substr(0, file_name.size() - kExtension.size()));
}

RowMap merge_sent_rows(std::uint32_t build, const RowMap& rows,
                       const std::optional<SentRows>& loaded) {
  static const RowMap kNone;
  // Rows of another build are dropped, so the first settled cache of a new build starts the file
  // afresh.
  const RowMap& base = loaded && loaded->build == build ? loaded->rows : kNone;
  std::vector<Row> out;
  out.reserve(base.size() + rows.size());
  auto b = base.begin();
  auto r = rows.begin();
  // A two-pointer merge over ascending keys. On equal keys the higher version wins and a tie takes
  // the cache's row: loaded 7 against cache 5 keeps the loaded row, while loaded 3 against cache 5
  // takes the cache's.
  while (b != base.end() || r != rows.end()) {
    if (r == rows.end() || (b != base.end() && b->key < r->key)) {
      out.push_back(*b++);
    } else if (b == base.end() || r->key < b->key) {
      out.push_back(*r++);
    } else {
      out.push_back(b->value.version > r->value.version ? *b : *r);
      ++b;
      ++r;
    }
  }
  // Both inputs are ascending and each key is emitted once, so the output is already sorted.
  return RowMap::from_sorted(std::move(out));
}

std::uint64_t count_new_rows(const RowMap& rows, const RowMap& sent, const RowMap& site) {
  std::uint64_t count = 0;
  for (const Row& r : rows) {
    // A row counts only when it is new against both lists; an empty list rules nothing out.
    if (is_new_row(r.key, r.value, sent) && is_new_row(r.key, r.value, site)) ++count;
  }
  return count;
}

std::optional<RowMap> fetch_site_rows(upload::HttpClient& client, const upload::Config& config,
                                      std::uint32_t build, std::string_view locale) {
  upload::HttpRequest request;
  request.method = "GET";
  request.url = upload::site_url(config) + "/api/hotfix-rows/" + std::to_string(build) + "/" +
                std::string(locale);
  request.timeout = std::chrono::seconds(60);
  const auto answer = client.send(request);
  // The body must have arrived whole whatever the status: a broken 404 is no empty list.
  if (!answer || answer->body_error) return std::nullopt;
  // 404 is a known empty list, so every row can count as new against the site.
  if (answer->status == 404) return RowMap();
  if (answer->status != 200) return std::nullopt;
  const auto list = upload::gunzip_bytes(answer->body, kMaxSiteRowsBytes);
  if (!list) return std::nullopt;
  auto decoded = decode_row_file(*list, kSiteRowsMagic);
  // A list for another build would compare the wrong rows, so it counts as unknown.
  if (!decoded || decoded->build != build) return std::nullopt;
  return std::move(decoded->rows);
}

}  // namespace hotfix
