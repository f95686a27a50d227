#include "base/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "base/file_system.hpp"
#include "base/text.hpp"

namespace base {
namespace {

template <class T>
ReadResult<T> too_large(std::uint64_t limit) {
  return ReadResult<T>(fail("file too large (over " + size_text(limit) + ")"),
                       ReadFailure::TooLarge);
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
    // The error is made once the unwinding has given the buffer back.
  }
  return ReadResult<Buffer>(fail(kNoMemoryToRead), ReadFailure::Other);
}

}  // namespace

ReadResult<InputFile> InputFile::open(const std::filesystem::path& path, std::uint64_t limit) {
  int error = 0;
  auto opened = open_regular_file(AT_FDCWD, path, O_RDONLY, 0, &error);
  if (!opened) {
    // A dangling link is missing too; ENOTDIR names a path through a file.
    const bool missing = error == ENOENT || error == ENOTDIR;
    return ReadResult<InputFile>(fail(opened.error()), missing      ? ReadFailure::Missing
                                                       : error == 0 ? ReadFailure::NotAFile
                                                                    : ReadFailure::Other);
  }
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
      return ReadResult<std::size_t>(os_failure(errno), ReadFailure::Other);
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
