#include "upload/rejected.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "base/file_system.hpp"
#include "json/json_io.hpp"
#include "upload/atomic_file.hpp"
#include "upload/folders.hpp"
#include "upload/scan.hpp"
#include "upload/state.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;

// What a file takes on disk: its length, or its blocks where they are more (a short file takes
// a whole block, and thousands of them would fill far more than their lengths say).
std::uint64_t size_on_disk(const struct stat& info) {
  const auto length = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  const auto blocks = static_cast<std::uint64_t>(std::max<blkcnt_t>(info.st_blocks, 0)) * 512;
  return std::max(length, blocks);
}

bool is_symbolic_link(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

struct RejectedFile {
  std::int64_t seconds;
  long nanoseconds;
  std::string name;
  struct stat info;
  std::uint64_t size;
};

}  // namespace

bool is_rejected_file_name(std::string_view name) {
  constexpr std::string_view kExtension = ".json";
  if (!name.ends_with(kExtension)) return false;
  return rejected_file_name(name.substr(0, name.size() - kExtension.size())) == name;
}

void cap_rejected_folder(const fs::path& folder, std::uint64_t cap) {
  if (!check_fallback_dir(folder, FolderUse::Read)) return;
  // The program makes this folder; a link in its place leads somewhere that is not its own.
  auto dir = base::open_folder(folder, false);
  if (!dir) return;
  auto names = base::folder_names(dir->get());
  if (!names) return;
  std::vector<RejectedFile> files;
  std::uint64_t total = 0;
  for (std::string& name : *names) {
    if (!is_rejected_file_name(name)) continue;
    struct stat info {};
    if (::fstatat(dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The program's files are regular files of this user's with one name, as write_atomic
    // leaves them; another name would keep the content anyway.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) continue;
    const std::uint64_t size = size_on_disk(info);
    total += size;
    files.push_back(
        RejectedFile{info.st_mtim.tv_sec, info.st_mtim.tv_nsec, std::move(name), info, size});
  }
  if (total <= cap) return;
  std::sort(files.begin(), files.end(), [](const RejectedFile& a, const RejectedFile& b) {
    return std::tie(a.seconds, a.nanoseconds, a.name) < std::tie(b.seconds, b.nanoseconds, b.name);
  });
  for (const RejectedFile& file : files) {
    if (total <= cap) break;
    // Only the file that was measured goes: a name replaced since then is left for next time.
    struct stat now {};
    if (::fstatat(dir->get(), file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !base::same_file(now, file.info)) {
      continue;
    }
    if (::unlinkat(dir->get(), file.name.c_str(), 0) == 0) total -= file.size;
  }
}

void write_rejected_file(const fs::path& folder, std::string_view id, const Queued& queued,
                         std::uint64_t cap) {
  try {
    // A file over the cap alone is not written: kept, it would hold the folder over its cap
    // (a game file may give a batch of up to a GiB); written, the cap would remove it at once,
    // and every older file with it. The refusal and its reason stay in state.json, and the
    // batch in the saved-variables file it came from. Its compact form is the shortest it can
    // be written in, and is counted without writing it.
    bool write = !is_symbolic_link(folder) && json::compact_length(queued.batch) <= cap;
    std::string bytes;
    if (write) {
      bytes = queued_to_json(queued);
      write = bytes.size() <= cap;
    }
    if (write) (void)write_atomic(folder / rejected_file_name(id), bytes);
    cap_rejected_folder(folder, cap);
  } catch (const std::bad_alloc&) {
    // The file is only for the user to look at; the caller records the refusal all the same.
  }
}

void write_rejected_file(const fs::path& folder, std::string_view id, const Queued& queued) {
  write_rejected_file(folder, id, queued, kQueueCap);
}

}  // namespace upload
