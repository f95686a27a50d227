#include "game/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include "base/file_read.hpp"
#include "base/file_system.hpp"
#include "base/text.hpp"
#include "game/accounts.hpp"

namespace game {

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

namespace {

// The errors that say the folder cannot be listed by this user: it is not there, or not a
// folder, or not theirs to read. Everything else is a failure of this machine.
bool cannot_be_listed(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG: return true;
    default: return false;
  }
}

base::Error listing_failed(const std::filesystem::path& path, int error) {
  return base::fail(display_path(path) + ": " + base::os_error_text(error));
}

}  // namespace

// Not std::filesystem::directory_iterator: its steps run out of memory inside calls that
// cannot throw, which ends the process. Here an allocation that fails throws, and the listing
// is an error like any other failure of this machine.
base::Result<std::optional<FolderEntries>> list_folder_or_error(const std::filesystem::path& path) {
  try {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* opened = fd < 0 ? nullptr : ::fdopendir(fd);
    if (opened == nullptr) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      if (cannot_be_listed(error)) return std::optional<FolderEntries>();
      return listing_failed(path, error);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(opened, &::closedir);
    FolderEntries entries;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") entries.push_back(path / name);
    }
    // Removed while it was listed: what was read of it is all there is.
    if (const int error = errno; error != 0 && error != ENOENT) return listing_failed(path, error);
    return std::optional<FolderEntries>(std::move(entries));
  } catch (const std::bad_alloc&) {
    // The message is made once the unwinding has given the entries back.
  }
  return listing_failed(path, ENOMEM);
}

std::optional<FolderEntries> list_folder(const std::filesystem::path& path) {
  auto listed = list_folder_or_error(path);
  if (!listed) return std::nullopt;
  return std::move(listed).value();
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = base::read_file(path, base::kMaxSmallFileBytes);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace game
