#include "hotfix/sent_rows.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/file_read.hpp"
#include "base/text.hpp"
#include "upload/digest.hpp"
#include "upload/storage.hpp"

namespace hotfix {
namespace {

constexpr std::size_t kFileHeader = 8;
constexpr std::size_t kRecord = 20;
constexpr std::string_view kHotfixFolderName = "hotfix";
constexpr std::string_view kTempSuffix = ".tmp";

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

base::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error_text(errno));
    }
    if (n == 0) return base::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// "<name>.tmp" with a name that sent_rows_name can give: one it keeps as it is.
bool is_temp_name(std::string_view name) {
  if (!name.ends_with(kTempSuffix)) return false;
  name.remove_suffix(kTempSuffix.size());
  return !name.empty() && sent_rows_name(name) == name;
}

// The temporary name of a label is the same for every process, so a desktop program and a
// command-line pass may write it at once, and a file that a killed process left there looks
// like one being written. The writer therefore holds an exclusive flock on the temporary file
// from before it truncates it until after the rename has made it the sent-rows file; whoever
// gets the lock without waiting knows that no save is writing that file. A lock can be taken
// on a name that has just been renamed away (published by the writer that held the lock) or
// removed (by the cleaner), so after the lock each side checks that the name still leads to
// the file it locked; a writer that finds otherwise opens the name again. Nobody waits for a
// lock: a hostile holder of one could stall the worker for ever, so a held lock fails the
// save, which only costs some rows sent again later.
base::Result<base::Fd> open_locked_temp_file(const std::filesystem::path& temp) {
  // Each retry needs another process to take the name away again in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto opened =
        base::open_regular_file(AT_FDCWD, temp, O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
    if (!opened) return base::fail(opened.error());
    if (auto alone = base::owned_alone(opened->info); !alone) return base::fail(alone.error());
    if (::flock(opened->fd.get(), LOCK_EX | LOCK_NB) != 0) {
      return base::fail(base::os_error_text(errno));
    }
    struct stat named {};
    if (::lstat(temp.c_str(), &named) == 0 && base::same_file(named, opened->info)) {
      return std::move(opened->fd);
    }
  }
  return base::fail(base::os_error_text(EAGAIN));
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
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return name;
}

std::filesystem::path sent_rows_path(std::string_view label) {
  return upload::data_dir() / kHotfixFolderName / (sent_rows_name(label) + ".bin");
}

std::string encode_row_file(std::string_view magic, std::uint32_t build, const RowMap& rows) {
  std::string out;
  out.reserve(kFileHeader + kRecord * rows.size());
  out.append(magic);
  put_u32(out, build);
  for (const Row& r : rows) {
    put_u32(out, r.key.table);
    put_u32(out, r.key.record_id);
    put_u32(out, static_cast<std::uint32_t>(r.value.version));
    out.append(reinterpret_cast<const char*>(r.value.digest.data()), r.value.digest.size());
  }
  return out;
}

std::optional<SentRows> decode_row_file(std::string_view bytes, std::string_view magic) {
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
  return SentRows{read_u32_le(bytes, 4), RowMap::latest_of(std::move(rows))};
}

std::optional<SentRows> load_sent_rows(std::string_view label) {
  const std::filesystem::path path = sent_rows_path(label);
  if (!upload::check_fallback_dir(path, upload::FolderUse::Read)) return std::nullopt;
  const auto bytes = base::read_file(path);
  if (!bytes) return std::nullopt;
  return decode_row_file(*bytes, kSentRowsMagic);
}

// What stands at the temporary name is opened, not replaced, and refused unless it is a plain
// file of this user's alone, for the reasons upload::AtomicWriter gives: no link is followed,
// no FIFO hangs the worker, nothing planted gets the rows or is changed or removed.
base::Result<void> save_sent_rows(std::string_view label, std::uint32_t build, const RowMap& rows) {
  const std::string bytes = encode_row_file(kSentRowsMagic, build, rows);
  const std::filesystem::path path = sent_rows_path(label);
  if (auto usable = upload::check_fallback_dir(path, upload::FolderUse::Write); !usable) {
    return usable;
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::fail(base::os_error_text(ec.value()));
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  // The sent rows only spare the site repeated uploads; a file lost to a crash costs one
  // upload, so no sync is paid for here.
  auto locked = open_locked_temp_file(tmp);
  if (!locked) return base::fail(locked.error());
  base::Fd fd = std::move(*locked);
  // A second descriptor of the same open file keeps the lock past the close of the first,
  // which is where a network file system reports a failed write-back, until the rename.
  base::Fd holder(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  // A failed save takes its temporary file with it: left behind, it keeps a full disk full.
  // The name goes while the lock is held, so it is still this save's file.
  const auto discard = [&](base::Result<void> failure) {
    (void)::unlink(tmp.c_str());
    (void)fd.close();
    (void)holder.close();
    return failure;
  };
  if (!holder.valid()) return discard(base::fail(base::os_error_text(errno)));
  if (::ftruncate(fd.get(), 0) != 0) return discard(base::fail(base::os_error_text(errno)));
  if (auto written = write_all(fd.get(), bytes); !written) return discard(written);
  if (fd.close() != 0) return discard(base::fail(base::os_error_text(errno)));
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return discard(base::fail(base::os_error_text(errno)));
  }
  return {};
}

void remove_left_over_sent_rows_files() {
  // The program makes this folder; a link in its place is not its own.
  upload::for_each_own_file(
      upload::data_dir() / kHotfixFolderName, upload::FolderLink::Refuse,
      [](int dir, const std::string& name, const struct stat& info) {
        if (!is_temp_name(name)) return;
        auto opened = base::open_regular_file(dir, name, O_RDONLY | O_NOFOLLOW);
        if (!opened || !base::same_file(opened->info, info)) return;
        if (::flock(opened->fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // being written
        // The writer may have published it as the sent-rows file between the open and the lock.
        struct stat named {};
        if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !base::same_file(named, opened->info)) {
          return;
        }
        (void)::unlinkat(dir, name.c_str(), 0);  // under the lock, so no save has it
      });
}

RowMap merge_sent_rows(std::uint32_t build, const RowMap& rows,
                       const std::optional<SentRows>& loaded) {
  static const RowMap kNone;
  const RowMap& base = loaded && loaded->build == build ? loaded->rows : kNone;
  std::vector<Row> out;
  out.reserve(base.size() + rows.size());
  auto b = base.begin();
  auto r = rows.begin();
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
  return RowMap::from_sorted(std::move(out));
}

std::uint64_t count_new_rows(const RowMap& rows, const RowMap& sent, const RowMap& site) {
  std::uint64_t count = 0;
  for (const Row& r : rows) {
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
  if (answer->status == 404) return RowMap();
  if (answer->status != 200) return std::nullopt;
  const auto list = upload::gunzip_bytes(answer->body, kMaxSiteRowsBytes);
  if (!list) return std::nullopt;
  auto decoded = decode_row_file(*list, kSiteRowsMagic);
  if (!decoded || decoded->build != build) return std::nullopt;
  return std::move(decoded->rows);
}

}  // namespace hotfix
