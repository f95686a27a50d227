#include "base/file_read.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace base {
namespace {

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

template <class T>
ReadResult<T> too_large(std::uint64_t limit) {
  return ReadResult<T>(fail("file too large (over " + size_text(limit) + ")"), true);
}

template <class T>
ReadResult<T> os_failure(int error_number) {
  return ReadResult<T>(fail(os_error_text(error_number)));
}

template <class Buffer>
ReadResult<Buffer> read_whole(const std::filesystem::path& path, std::uint64_t limit) {
  try {
    auto file = InputFile::open(path, limit);
    if (!file) return ReadResult<Buffer>::from_failure(file);
    // Sized from the metadata plus one spare byte, which tells the end of the file from a file
    // that grew since it was opened. Growth never goes past the limit and that one byte, which
    // is all it takes to see that a file is too large.
    const std::uint64_t ceiling = limit + 1;
    Buffer buffer;
    buffer.resize(static_cast<std::size_t>(std::min(file->size_at_open() + 1, ceiling)));
    std::size_t used = 0;
    for (;;) {
      if (used == buffer.size()) {
        buffer.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(2 * std::uint64_t{used}, ceiling)));
      }
      auto got = file->read(buffer.data() + used, buffer.size() - used);
      if (!got) return ReadResult<Buffer>::from_failure(got);
      if (*got == 0) break;
      used += *got;
    }
    buffer.resize(used);
    return buffer;
  } catch (const std::bad_alloc&) {
    return ReadResult<Buffer>(fail(kNoMemoryToRead));
  }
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

Result<OpenedFile> open_regular_file(int at, const std::filesystem::path& path, int flags,
                                     mode_t mode) {
  // O_NONBLOCK: opening a FIFO for reading without a writer would wait for one for ever, and
  // for writing without a reader too (here it fails with ENXIO instead). A FIFO, device or
  // socket that did open is refused below; a FIFO or /dev/zero could block or never end.
  Fd fd(::openat(at, path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (!fd.valid()) return fail(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(os_error_text(errno));
  // A folder opens for reading; its reads would fail with this very error.
  if (S_ISDIR(info.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(kNotARegularFile);
  // The flag was for the open alone; reads and writes of a regular file are plain blocking ones.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return fail(os_error_text(errno));
  }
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
  if (!fd.valid()) return fail(os_error_text(errno));
  return fd;
}

Result<std::vector<std::string>> folder_names(int folder) {
  // A descriptor of its own: the listing moves its position, and closedir closes it.
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return fail(os_error_text(errno));
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    const int error = errno;
    ::close(own);
    return fail(os_error_text(error));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return fail(os_error_text(error));
  return names;
}

ReadResult<InputFile> InputFile::open(const std::filesystem::path& path, std::uint64_t limit) {
  auto opened = open_regular_file(AT_FDCWD, path, O_RDONLY);
  if (!opened) return ReadResult<InputFile>(fail(opened.error()));
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(opened->info.st_size, 0));
  if (size > limit) return too_large<InputFile>(limit);
  return InputFile(std::move(opened->fd), size, limit);
}

ReadResult<std::size_t> InputFile::read(char* into, std::size_t n) {
  // One byte past the limit is asked for at most, so a file that grew past it is told from
  // one that ends exactly at it.
  const std::uint64_t allowed = limit_ + 1 - done_;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, allowed));
  for (;;) {
    const ssize_t got = ::read(fd_.get(), into, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure<std::size_t>(errno);
    }
    done_ += static_cast<std::uint64_t>(got);
    if (done_ > limit_) return too_large<std::size_t>(limit_);
    return static_cast<std::size_t>(got);
  }
}

ReadResult<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit) {
  return read_whole<std::string>(path, limit);
}

ReadResult<PodVector<char>> read_file_pages(const std::filesystem::path& path,
                                            std::uint64_t limit) {
  return read_whole<PodVector<char>>(path, limit);
}

}  // namespace base
