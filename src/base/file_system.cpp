#include "base/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace base {
namespace {

constexpr char kNotARegularFile[] = "not a regular file";

// The error number of mkdir -p, 0 on success.
int make_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return 0;
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    const std::filesystem::path parent = folder.parent_path();
    if (parent != folder) {
      if (int parent_error = make_folders(parent); parent_error != 0) return parent_error;
      if (::mkdir(folder.c_str(), 0777) == 0) return 0;
      error = errno;
    }
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return error;
}

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in `buffer`.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  std::string out = text != nullptr ? text : "Unknown error";
  out.append(" (os error ");
  out.append(std::to_string(error_number));
  out.push_back(')');
  return out;
}

Error os_failure(int error_number) { return fail(os_error_text(error_number)); }

Result<OpenedFile> open_regular_file(int at, const std::filesystem::path& path, int flags,
                                     mode_t mode, int* error_number) {
  const auto failed = [&](int error) {
    if (error_number != nullptr) *error_number = error;
    return error != 0 ? os_failure(error) : fail(kNotARegularFile);
  };
  // O_NONBLOCK: opening a FIFO for reading without a writer would wait for one for ever, and
  // for writing without a reader too (here it fails with ENXIO instead). A FIFO, device or
  // socket that did open is refused below; a FIFO or /dev/zero could block or never end.
  Fd fd(::openat(at, path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (!fd.valid()) return failed(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(errno);
  // A folder opens for reading; its reads would fail with this very error.
  if (S_ISDIR(info.st_mode)) return failed(EISDIR);
  if (!S_ISREG(info.st_mode)) return failed(0);
  // The flag was for the open alone; reads and writes of a regular file are plain blocking ones.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return failed(errno);
  return OpenedFile{std::move(fd), info};
}

Result<void> owned_alone(const struct stat& info) {
  if (info.st_uid != ::geteuid()) return fail("owned by another user");
  if (info.st_nlink > 1) return fail("has other hard links");
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Result<Fd> open_folder(const std::filesystem::path& path, bool follow_link) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
  Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) return os_failure(errno);
  return fd;
}

Result<std::vector<std::string>> folder_names(int folder) {
  // A descriptor of its own: the listing moves its position, and closedir closes it.
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return os_failure(errno);
  DIR* opened = ::fdopendir(own);
  if (opened == nullptr) {
    const int error = errno;
    ::close(own);
    return os_failure(error);
  }
  // Closed also when memory runs out for a name.
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(opened, &::closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (const int error = errno; error != 0) return os_failure(error);
  return names;
}

Result<void> create_folders(const std::filesystem::path& folder) {
  if (int error = make_folders(folder); error != 0) return os_failure(error);
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // A write of a regular file that takes nothing and reports no error would loop for ever.
    if (written == 0) return os_failure(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace base
