// Where the program's own files live, the wall clock in Unix seconds, and the writer that
// replaces a whole file so readers see the old or the new content, never a torn one.
// Stateless: any thread. The engine's files are written by the thread that owns the engine
// (worker or command-line pass); the desktop shell's main thread writes only files of its own
// (the autostart entry, the tray icon).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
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

// The temporary folder's folder of the program (TMPDIR or /tmp, then the identifier) when the
// folder rule ends there for the configuration or the data, because no home folder is known;
// none otherwise.
std::optional<std::filesystem::path> fallback_dir();

enum class FolderUse {
  Read,   // a missing folder fails: there is nothing to read, and nothing is opened
  Write,  // the folder is made first when it is missing
};

// Anyone can make a folder in /tmp before this user does, and plant links and FIFOs in it, so
// the fallback folder is used only when it is a folder of this user's (not a link to one)
// that nobody else can write to. Succeeds at once for a path that does not lie in the
// fallback folder (compared as written). For Write a missing fallback folder is made with
// 0700 whatever the umask, its parents with 0777 less the umask. Failures are the system's
// error or "The temporary storage folder {} is a symbolic link" (... "is not a folder",
// "belongs to another user (uid {})", "can be written by other users (mode {:04o})").
// A folder in a sticky /tmp cannot be renamed away by others after the check.
base::Result<void> check_fallback_dir(const std::filesystem::path& path, FolderUse use);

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
// successful commit, removes the temporary file; the target is untouched. open() refuses a
// temporary name held by anything but a regular file of this user's without other names (a
// link, FIFO, device, folder, someone else's file) and then leaves that thing as it is; the
// save fails as on a full disk. Errors are base::os_error_text, the texts of
// base::open_regular_file and base::owned_alone, and those of check_fallback_dir.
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
  AtomicWriter(base::Fd fd, std::filesystem::path temp, std::filesystem::path target)
      : fd_(std::move(fd)), temp_(std::move(temp)), target_(std::move(target)) {}
  // Closes the file and removes the temporary file; the result of the removal is ignored.
  void discard();

  base::Fd fd_;
  std::filesystem::path temp_;
  std::filesystem::path target_;
};

// Replaces the file at `path` with `bytes`: creates missing parent folders (0777 less umask),
// writes and fsyncs ".{name}.{pid}.tmp" beside it ("file" when the name is not UTF-8), then
// renames it over the target. A crash at any moment leaves the target either old or new.
// Returns the first failing step's error as AtomicWriter does; after a failed write, sync or
// rename the temporary file is removed, so a full disk is not kept full by it.
base::Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                FileAccess access = FileAccess::Shared);

// Whether the cleaner may open a folder that is a symbolic link: the configuration and data
// folders may be the user's links, the folders the program makes inside them are never one.
enum class FolderLink { Follow, Refuse };

// Calls `visit(folder_fd, name, info)` for each regular file of this user's directly in
// `folder` (not below it), looked at with fstatat without following links and without being
// opened: the one way the cleaners of left-over temporary files find their candidates. A
// folder that is missing, cannot be listed or is refused by check_fallback_dir is left alone.
void for_each_own_file(
    const std::filesystem::path& folder, FolderLink link,
    const std::function<void(int folder_fd, const std::string& name, const struct stat& info)>&
        visit);

// Removes from `folder` what a killed process left of write_atomic: regular files of this
// user's named exactly ".{name}.{pid}.tmp" with `is_target(name)`, a pid in plain decimal,
// and no process of that id alive. A file whose writer may still run is left, and so is
// anything else that looks like one (a link, FIFO or folder, another user's file, "0" or a
// leading zero as pid, this process's own pid). Nothing is reported.
void remove_left_over_temp_files(const std::filesystem::path& folder, FolderLink link,
                                 const std::function<bool(std::string_view)>& is_target);

}  // namespace upload
