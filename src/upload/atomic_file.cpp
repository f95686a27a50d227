#include "upload/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "upload/folders.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempSuffix = ".tmp";

// What a target's name contributes to its temporary name.
std::string name_base(std::string_view target_name, TempName naming) {
  std::string name(target_name);
  if (name.empty() || !base::is_valid_utf8(name)) return "file";
  if (naming == TempName::Shared) return fs::path(name).stem().native();
  return name;
}

// The one place where the two forms are written out.
std::string name_of_base(std::string_view base, TempName naming, pid_t pid) {
  std::string out;
  if (naming == TempName::PerProcess) {
    out.push_back('.');
    out.append(base);
    out.push_back('.');
    out.append(std::to_string(pid));
  } else {
    out.append(base);
  }
  out.append(kTempSuffix);
  return out;
}

// A process id as a name may carry it: 1 to 10 decimal digits within pid_t, above 0.
std::optional<pid_t> pid_of(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

std::string temp_file_name(std::string_view target_name, TempName naming, pid_t pid) {
  return name_of_base(name_base(target_name, naming), naming, pid);
}

namespace {

struct TempNameParts {
  std::string base;
  pid_t pid = 0;  // 0 for a shared name
};

// What temp_file_name made `name` of, when it is exactly one of its names.
std::optional<TempNameParts> parse_temp_name(std::string_view name, TempName naming) {
  if (!name.ends_with(kTempSuffix)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kTempSuffix.size());
  pid_t pid = 0;
  if (naming == TempName::PerProcess) {
    if (!rest.starts_with('.')) return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<pid_t> parsed = pid_of(rest.substr(dot + 1));
    if (!parsed) return std::nullopt;
    pid = *parsed;
    rest = rest.substr(0, dot);
  }
  if (rest.empty()) return std::nullopt;
  // Made again from what was read: only a name the writer itself would give is recognised.
  if (name_of_base(rest, naming, pid) != name) return std::nullopt;
  return TempNameParts{std::string(rest), pid};
}

// flock's errors that say the file system keeps no locks at all.
bool no_locks_here(int error) { return error == ENOLCK || error == EOPNOTSUPP; }

// Whether a temporary file that nobody can lock is a left-over: no process has the id in its
// name, and it was last written long enough ago that no writer is still at it. A writer in
// another pid namespace may have an id that is free here, so the age decides as well.
bool abandoned_without_lock(pid_t pid, const struct stat& info) {
  if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) return false;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return now.tv_sec - info.st_mtim.tv_sec >= kUnlockedLeftOverAge;
}

}  // namespace

std::optional<std::string> temp_name_base(std::string_view name, TempName naming) {
  std::optional<TempNameParts> parts = parse_temp_name(name, naming);
  if (!parts) return std::nullopt;
  return std::move(parts->base);
}

base::Result<Lock> lock_if_named(int folder, const std::string& name,
                                 const base::OpenedFile& file) {
  // Never waits: a hostile holder of the lock would stall the worker for ever.
  Lock lock = Lock::Held;
  if (::flock(file.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (!no_locks_here(errno)) return base::os_failure(errno);
    lock = Lock::NoLocksHere;
  }
  struct stat named {};
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !base::same_file(named, file.info)) {
    return base::fail(kTempFileTakenAway);
  }
  return lock;
}

// Why no crash loses data: the new bytes go to a temporary file in the target's own folder
// (same file system, so rename is atomic) and, for a synced file, reach stable storage through
// fsync before the rename publishes them. Until the rename the target still holds its old,
// complete content; after it, the new complete content. A reader or a crash between the steps
// sees only one of the two. A failed write or sync (a full disk, say) stops before the rename,
// so the old file stays untouched, and removes the temporary file: left behind, it would keep
// a full disk full. The folder itself is not synced: after a power cut the rename may be
// undone, which again leaves the old complete file.
//
// Why no other writer's bytes get mixed in: the name may be shared (the sent-rows files, or
// two processes with one pid in different pid namespaces), so the file is locked before it is
// truncated, and the lock is held until after the rename. A second writer at that name fails
// to take the lock and gives up without touching the file. One that opened the name just
// before the first writer renamed it away (or the clean-up removed it) takes the lock on a
// file that no longer has the name, sees that in lock_if_named, and gives up too. On a file
// system without locks a per-process name is written all the same, kept apart by its process
// id alone (two processes with one id in different pid namespaces are then not told apart),
// and a shared name is not written at all.
//
// Why nothing planted at the temporary name gets the bytes: the name is predictable, and
// whatever stands there is opened, not replaced. O_NOFOLLOW refuses a link (ELOOP), which
// would hand config.json with its token to the link's target and make that file 0600.
// O_NONBLOCK keeps a FIFO from hanging the open until a reader comes (ENXIO instead), and a
// FIFO that has a reader, a device or a socket is refused as not a regular file. A regular
// file is taken only when it is this user's and has no other name: a hard link would get the
// bytes and the mode in its other place, someone else's file would become config.json and
// keep its owner. It is truncated only after these checks and the lock, so a refused file is
// never changed, and never removed: the program did not make it, or another writer holds it.
base::Result<AtomicWriter> AtomicWriter::open(const fs::path& path, WriteOptions options) {
  if (auto usable = check_fallback_dir(path, FolderUse::Write); !usable) {
    return base::fail(usable.error());
  }
  const fs::path parent = path.parent_path();
  if (auto made = base::create_folders(parent); !made) return base::fail(made.error());
  auto folder = base::open_folder(parent.empty() ? fs::path(".") : parent, true);
  if (!folder) return base::fail(folder.error());

  const std::string target = path.filename().native();
  std::string temp = temp_file_name(target, options.naming, ::getpid());
  const mode_t create_mode = options.access == FileAccess::OwnerOnly ? 0600 : 0666;
  auto opened =
      base::open_regular_file(folder->get(), temp, O_WRONLY | O_CREAT | O_NOFOLLOW, create_mode);
  if (!opened) return base::fail(opened.error());
  if (auto alone = base::owned_alone(opened->info); !alone) return base::fail(alone.error());
  auto locked = lock_if_named(folder->get(), temp, *opened);
  if (!locked) return base::fail(locked.error());
  // Without locks only the process id in the name keeps two writers apart, and a shared name
  // has none. The file is left as it is: nobody can tell whether another writer has it.
  if (*locked == Lock::NoLocksHere && options.naming == TempName::Shared) {
    return base::os_failure(ENOLCK);
  }
  const int fd = opened->fd.get();
  // From here on the file is this writer's, new or a killed writer's left-over: a failure
  // removes it.
  AtomicWriter writer(std::move(*folder), std::move(opened->fd), std::move(temp), target,
                      options.sync);
  if (::ftruncate(fd, 0) != 0) return base::os_failure(errno);
  // A left-over temporary file keeps its old mode through the truncation, and the umask may
  // take more than group and other bits away: set the secret's mode explicitly.
  if (options.access == FileAccess::OwnerOnly && ::fchmod(fd, 0600) != 0) {
    return base::os_failure(errno);
  }
  return writer;
}

AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : folder_(std::move(other.folder_)),
      fd_(std::move(other.fd_)),
      temp_(std::exchange(other.temp_, {})),
      target_(std::move(other.target_)),
      sync_(other.sync_) {}

AtomicWriter& AtomicWriter::operator=(AtomicWriter&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = std::move(other.folder_);
    fd_ = std::move(other.fd_);
    temp_ = std::exchange(other.temp_, {});
    target_ = std::move(other.target_);
    sync_ = other.sync_;
  }
  return *this;
}

AtomicWriter::~AtomicWriter() { discard(); }

void AtomicWriter::discard() {
  // The name goes before the lock does, so it is still this writer's file that goes.
  if (!temp_.empty() && folder_.valid()) (void)::unlinkat(folder_.get(), temp_.c_str(), 0);
  temp_.clear();
  (void)fd_.close();
}

base::Result<void> AtomicWriter::write(std::string_view bytes) {
  if (!fd_.valid()) return base::os_failure(EBADF);
  if (auto written = base::write_all(fd_.get(), bytes); !written) {
    discard();
    return written;
  }
  return {};
}

base::Result<void> AtomicWriter::commit() {
  if (!fd_.valid()) return base::os_failure(EBADF);
  while (sync_ && ::fsync(fd_.get()) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      discard();
      return base::os_failure(error);
    }
  }
  if (::renameat(folder_.get(), temp_.c_str(), folder_.get(), target_.c_str()) != 0) {
    const int error = errno;
    discard();
    return base::os_failure(error);
  }
  temp_.clear();  // it is the target now
  // Closed only now, which releases the lock after the rename. A synced file's data is on
  // stable storage already; an unsynced one may be lost to a crash after the rename anyway, so
  // what close reports can no longer change what the caller may rely on.
  (void)fd_.close();
  return {};
}

base::Result<void> write_atomic(const fs::path& path, std::string_view bytes,
                                WriteOptions options) {
  auto writer = AtomicWriter::open(path, options);
  if (!writer.ok()) return base::fail(writer.error());
  if (auto written = writer->write(bytes); !written.ok()) return written;
  return writer->commit();
}

// A killed writer's temporary file is never read and, with a process id in its name, may
// never be reused: each kill during a save could leave up to the queue's size behind for ever.
// Only what the program would have made goes: a regular file of this user's at exactly such a
// name, looked at with fstatat without following links, relative to the folder opened once,
// and opened only to be locked. Whether a writer is still at work is told by the lock alone:
// a process id says nothing across pid namespaces, where a live writer's id may be any number
// or this process's own. Holding the lock, the clean-up checks that the name is still the file
// it locked (its writer may have renamed it over the target between the open and the lock)
// and removes the name under the lock, so no writer can have it then. A writer that opened the
// name meanwhile finds its file gone once it has the lock, and gives up its save cleanly.
void remove_left_over_temp_files(const fs::path& folder, FolderLink link, TempName naming,
                                 const std::function<bool(std::string_view)>& is_target) {
  if (!check_fallback_dir(folder, FolderUse::Read)) return;
  auto dir = base::open_folder(folder, link == FolderLink::Follow);
  if (!dir) return;
  auto names = base::folder_names(dir->get());
  if (!names) return;
  for (const std::string& name : *names) {
    const std::optional<TempNameParts> parts = parse_temp_name(name, naming);
    if (!parts || !is_target(parts->base)) continue;
    struct stat listed {};
    if (::fstatat(dir->get(), name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(listed.st_mode) || listed.st_uid != ::geteuid()) continue;
    auto opened = base::open_regular_file(dir->get(), name, O_RDONLY | O_NOFOLLOW);
    if (!opened || !base::same_file(opened->info, listed)) continue;
    const auto locked = lock_if_named(dir->get(), name, *opened);
    if (!locked) continue;
    // Without locks a writer at work cannot be told from a left-over but by its id and age.
    if (*locked == Lock::NoLocksHere && !abandoned_without_lock(parts->pid, opened->info)) {
      continue;
    }
    // Other names of the file keep it; only this name, which the program gave it, goes.
    (void)::unlinkat(dir->get(), name.c_str(), 0);
  }
}

}  // namespace upload
