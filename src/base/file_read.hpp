// The one way the program's code reads a file: its own records, the game's files, the saved
// variables, the item caches and the desktop shell's autostart entry all come through here (the
// libraries it uses read their own, such as GTK's themes and the system's certificates). A
// read never waits for a FIFO's writer and never ends the process: only regular files are
// read, never past a size limit, and a failed allocation is an error like any other. No
// shared state: any thread, an InputFile used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "base/fd.hpp"
#include "base/pod_vector.hpp"
#include "base/result.hpp"

namespace base {

// The most of any file that is read: 1 GiB. Saved-variables files of real players reach a few
// hundred MB, and queue.json holds at most 64 MiB of batches, pretty-printed. The JSON and Lua
// value trees address their text with 32-bit offsets, so a document must stay well below
// 4 GiB, and a tree takes a few times its file's size in memory.
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

// The most of a small text file that is read: 1 MiB, for the addon's .toc files, Data/Pack.lua
// and Uploaded.lua and a flavor's .flavor.info. They hold a few hundred bytes, yet each pass
// reads them whole for every flavor; under the 1 GiB limit a sparse file, which costs nothing
// on disk, would cost a GiB of memory and seconds of reading every time.
inline constexpr std::uint64_t kMaxSmallFileBytes = std::uint64_t{1} << 20;

// The error of a read, or of the work on a file's content, that ran out of memory.
inline constexpr char kNoMemoryToRead[] = "not enough memory to read the file";

// What kind of failure a read met, for callers that treat some apart: the program's records
// take their defaults only when they are missing, and the item cache has a limit of its own.
enum class ReadFailure {
  Missing,   // nothing at the path: ENOENT, or ENOTDIR for a path through a file
  TooLarge,  // larger than the reader's limit
  NotAFile,  // a FIFO, a device or a socket at the name ("not a regular file")
  Other,     // anything else: no permission, an I/O error, a folder at the name, running out
             // of memory
};

// A Result whose failure also carries its ReadFailure.
template <class T>
class [[nodiscard]] ReadResult : public Result<T> {
 public:
  ReadResult(T value) : Result<T>(std::move(value)) {}  // NOLINT: implicit like Result
  ReadResult(Error error, ReadFailure failure) : Result<T>(std::move(error)), failure_(failure) {}

  // The same failure for another value type.
  template <class U>
  static ReadResult from_failure(const ReadResult<U>& failed) {
    return ReadResult(fail(failed.error()), failed.failure());
  }

  // Only meaningful for a failed read.
  ReadFailure failure() const { return failure_; }
  bool too_large() const { return !this->ok() && failure_ == ReadFailure::TooLarge; }

 private:
  ReadFailure failure_ = ReadFailure::Other;
};

// A regular file open for reading in pieces, never past its limit. Opening does not wait for
// a writer of a FIFO: anything but a regular file is refused ("not a regular file"; a folder
// gives the system's "Is a directory"), and so is a file whose size is over the limit.
class InputFile {
 public:
  static ReadResult<InputFile> open(const std::filesystem::path& path,
                                    std::uint64_t limit = kMaxFileBytes);

  // The file's size when it was opened; it may change while it is read.
  std::uint64_t size_at_open() const { return size_; }

  // Up to n bytes at the current position: the count read, 0 at the end of the file. An error
  // is the system's (interrupted reads are repeated), or "file too large" once the file has
  // grown past the limit while it was read.
  ReadResult<std::size_t> read(char* into, std::size_t n);

 private:
  InputFile(Fd fd, std::uint64_t size, std::uint64_t limit)
      : fd_(std::move(fd)), size_(size), limit_(limit) {}

  Fd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
  std::uint64_t done_ = 0;
};

// The whole content of a regular file of at most `limit` bytes. A file that changes while it
// is read gives whatever the reads returned. Errors as InputFile's, and "not enough memory to
// read the file".
ReadResult<std::string> read_file(const std::filesystem::path& path,
                                  std::uint64_t limit = kMaxFileBytes);
// The same, into a buffer that is never zeroed first, whose large blocks sit on huge pages:
// for the saved variables and the item caches, where faulting in fresh pages costs more than
// the reading itself.
ReadResult<PodVector<char>> read_file_pages(const std::filesystem::path& path,
                                            std::uint64_t limit = kMaxFileBytes);

}  // namespace base
