// Where the program's own files live, the wall clock in Unix seconds, and the writer that
// replaces a whole file so readers see the old or the new content, never a torn one.
// Stateless; called from the thread that owns the engine (worker or command-line pass).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace upload {

// QN_HOME when it is set and not empty, byte for byte (need not be absolute or exist).
std::optional<std::filesystem::path> home_override();

// The user's home folder: HOME when set and not empty, else the home folder of the password
// database entry of the real user id when that is not empty, else none. The game-folder search
// uses the same rule.
std::optional<std::filesystem::path> home_dir();

// Folder of config.json. Worked out from the environment at every call; never created here.
std::filesystem::path config_dir();
// Folder of state.json, queue.json, rejected/ and hotfix/. Same as config_dir under QN_HOME.
std::filesystem::path data_dir();

// Whole seconds since the Unix epoch, fraction dropped; a time before the epoch gives 0.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);
// unix_seconds of the real-time clock now.
std::int64_t unix_now();

enum class FileAccess {
  Shared,     // 0666 less the umask
  OwnerOnly,  // exactly 0600 whatever the umask: for files that hold a secret
};

// The steps of write_atomic for content produced in pieces, so a large file never has to sit
// in memory whole. open() creates the folders and the temporary file, write() appends,
// commit() syncs, closes and renames. A failed write or commit, or a writer dropped without a
// successful commit, removes the temporary file; the target is untouched. Errors are
// base::os_error_text.
class AtomicWriter {
 public:
  static base::Result<AtomicWriter> open(const std::filesystem::path& path,
                                         FileAccess access = FileAccess::Shared);
  AtomicWriter(AtomicWriter&& other) noexcept;
  AtomicWriter& operator=(AtomicWriter&& other) noexcept;
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;
  ~AtomicWriter();

  base::Result<void> write(std::string_view bytes);
  base::Result<void> commit();

 private:
  AtomicWriter(int fd, std::filesystem::path temp, std::filesystem::path target)
      : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  void close_fd();
  // Closes the file and removes the temporary file; the result of the removal is ignored.
  void discard();

  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path target_;
};

// Replaces the file at `path` with `bytes`: creates missing parent folders (0777 less umask),
// writes and fsyncs ".{name}.{pid}.tmp" beside it ("file" when the name is not UTF-8), then
// renames it over the target. A crash at any moment leaves the target either old or new.
// Returns the first failing system call's error as base::os_error_text; after a failed write,
// sync or rename the temporary file is removed, so a full disk is not kept full by it.
base::Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                FileAccess access = FileAccess::Shared);

}  // namespace upload
