// The whole life of the temporary files through which the program replaces its own files
// (config.json, state.json, queue.json, the refused batches, Uploaded.lua, the sent-rows files,
// the desktop shell's autostart entry and tray icons): their names, the folders made for them,
// the open, the lock, the writes, the sync, the rename, and the removal of what a killed
// process left. Stateless: any thread; an AtomicWriter is used by one thread at a time.
//
// The protocol, the same for every such file: a writer holds an exclusive flock on its
// temporary file from before it truncates it until after the rename has made it the target.
// Whoever takes that lock without waiting therefore knows that no writer is at work on the
// file, whatever process, pid namespace or container that writer runs in. A writer that finds
// the name held gives up at once; the clean-up removes only files it could lock. The writer's
// tag in a name (its process id and random bytes drawn once per process) keeps the names of
// concurrent writers apart, also across machines that share a home; no decision rests on it.
//
// Where the file system keeps no locks at all (flock fails with ENOLCK or EOPNOTSUPP, as on
// NFS without a lock manager), a writer writes without one: its tag alone keeps the writers
// apart, on one machine or several. The clean-up then removes such a file only when nothing
// has written it for kUnlockedLeftOverAge.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/file_system.hpp"
#include "base/result.hpp"

namespace upload {

enum class FileAccess {
  Shared,     // 0666 less the umask
  OwnerOnly,  // exactly 0600 whatever the umask: for files that hold a secret
};

enum class TempName {
  // ".{target name}.{writer tag}.tmp" ("file" for a name that is not UTF-8): every writer's
  // own. The tag of the program's earlier versions, a process id alone, is recognised too.
  PerProcess,
  // "{target stem}.tmp", the name earlier versions shared among all writers of a sent-rows
  // file: only recognised, for the clean-up of what they left.
  Shared,
};

struct WriteOptions {
  FileAccess access = FileAccess::Shared;
  // Without a sync a crash may lose the new content, never the old: for files whose loss
  // costs only work done again.
  bool sync = true;
};

// This process's writer tag: its id, "-" and 16 hex digits of random bytes drawn once per
// process ("4242-9f86d081884c7d65"). Two processes with one id, on two machines or in two pid
// namespaces, have different tags.
std::string writer_tag();

// The temporary name of a target with file name `target_name`, written by the writer with the
// tag `writer` (unused for Shared). The one place where such a name is made; temp_name_base
// recognises one by making it again.
std::string temp_file_name(std::string_view target_name, TempName naming, std::string_view writer);

// The part of a target's name that the temporary name `name` carries (the whole target name
// for PerProcess, the stem for Shared) when `name` is exactly what temp_file_name makes of it
// for some writer tag; none otherwise. ".x.json.007.tmp" is none: no pid is written so.
std::optional<std::string> temp_name_base(std::string_view name, TempName naming);

// The text of a writer that finds its temporary file taken away, or replaced, between its
// open and its lock.
inline constexpr char kTempFileTakenAway[] =
    "the temporary file was removed or replaced while it was opened";

// What lock_if_named got: the lock, or none because the file system keeps no locks.
enum class Lock { Held, NoLocksHere };

// Takes the exclusive flock on `file` without waiting, then checks that `name` in the folder
// open at `folder` still names that file (not following a link). The step in which a writer
// and the clean-up each make sure that the file they hold is the one at the name: between an
// open and its lock the name may have been renamed over the target by its writer or removed
// by the clean-up. Lock::NoLocksHere when flock fails with ENOLCK or EOPNOTSUPP (the name is
// checked all the same): the caller decides whether it may go on without. Errors: "Resource
// temporarily unavailable (os error 11)" when another holds the lock, kTempFileTakenAway, the
// system's error of any other failing flock. On failure the lock, if taken, stays with the
// descriptor.
base::Result<Lock> lock_if_named(int folder, const std::string& name, const base::OpenedFile& file);

// How long a temporary file nobody can lock must have gone unwritten before the clean-up
// takes it for a left-over. A writer writes its file from its open on and renames it away
// once it is synced; ten minutes leave the sync of the largest queue on a slow network file
// system its time, and a left-over costs only its space until then.
inline constexpr std::int64_t kUnlockedLeftOverAge = 600;

// Content produced in pieces, so a large file never has to sit in memory whole. open() makes
// the folders and the temporary file and takes its lock (none where the file system keeps
// none), write() appends, commit() syncs (if
// asked), renames under the lock and closes. A failed write or commit, or a writer dropped
// without a successful commit, removes the temporary file (the lock still held, so it is
// still this writer's); the target is untouched. open() refuses, and leaves as it is, what
// stands at the temporary name when it is anything but a regular file of this user's without
// other names (a link, FIFO, device, folder, someone else's file) or when another writer holds
// it; the save then fails as on a full disk. Errors are base::os_error_text, the texts of
// base::open_regular_file, base::owned_alone, lock_if_named and check_fallback_dir.
class AtomicWriter {
 public:
  static base::Result<AtomicWriter> open(const std::filesystem::path& path,
                                         WriteOptions options = {});
  AtomicWriter(AtomicWriter&& other) noexcept;
  AtomicWriter& operator=(AtomicWriter&& other) noexcept;
  AtomicWriter(const AtomicWriter&) = delete;
  AtomicWriter& operator=(const AtomicWriter&) = delete;
  ~AtomicWriter();

  base::Result<void> write(std::string_view bytes);
  base::Result<void> commit();

 private:
  AtomicWriter(base::Fd folder, base::Fd fd, std::string temp, std::string target, bool sync)
      : folder_(std::move(folder)),
        fd_(std::move(fd)),
        temp_(std::move(temp)),
        target_(std::move(target)),
        sync_(sync) {}
  // Removes the temporary file and closes it; the result of the removal is ignored.
  void discard();

  base::Fd folder_;   // the target's folder, open for the *at calls
  base::Fd fd_;       // the temporary file, locked
  std::string temp_;  // names in folder_; temp_ empty once nothing is left to remove
  std::string target_;
  bool sync_ = true;
};

// Replaces the file at `path` with `bytes` through an AtomicWriter: creates missing parent
// folders (0777 less umask), writes (and with options.sync fsyncs) the temporary file beside
// it, then renames it over the target. A crash at any moment leaves the target either old or
// new. Returns the first failing step's error as AtomicWriter does.
base::Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                WriteOptions options = {});

// Whether the clean-up may open a folder that is a symbolic link: the configuration and data
// folders and the addon's folder may be the user's links, the folders the program makes
// inside its data folder are never one.
enum class FolderLink { Follow, Refuse };

// Removes from `folder` (not below it) what killed writers left: regular files of this user's
// whose name is a temporary name of `naming` with `is_target(base)` (base as temp_name_base
// gives it), and that the clean-up can lock without waiting. A file that a writer holds stays,
// in any process or namespace, and so does anything that only looks like a left-over (a link,
// FIFO or folder, another user's file, a name the program does not make). Where the file
// system keeps no locks, such a file goes only when it was last written kUnlockedLeftOverAge
// seconds ago or earlier. A folder that
// is missing, cannot be listed or is refused by check_fallback_dir is left alone. Nothing is
// reported: a file that cannot be removed now is tried again by the next pass.
void remove_left_over_temp_files(const std::filesystem::path& folder, FolderLink link,
                                 TempName naming,
                                 const std::function<bool(std::string_view base)>& is_target);

}  // namespace upload
