#include "upload/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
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
std::string name_of_base(std::string_view base, TempName naming, std::string_view writer) {
  std::string out;
  if (naming == TempName::PerProcess) {
    out.push_back('.');
    out.append(base);
    out.push_back('.');
    out.append(writer);
  } else {
    out.append(base);
  }
  out.append(kTempSuffix);
  return out;
}

constexpr std::size_t kWriterRandomDigits = 16;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A writer's tag as a name may carry it: a process id (1 to 10 decimal digits within pid_t,
// above 0), then "-" and kWriterRandomDigits lowercase hex digits. The id alone is the form of
// the program's earlier versions, whose left-overs are recognised too.
bool is_writer_tag(std::string_view tag) {
  const std::size_t dash = tag.find('-');
  const std::string_view digits = tag.substr(0, dash);
  if (digits.empty() || digits.size() > 10 || digits.front() == '0') return false;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > std::numeric_limits<pid_t>::max()) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view random = tag.substr(dash + 1);
  return random.size() == kWriterRandomDigits &&
         std::all_of(random.begin(), random.end(), is_hex_digit);
}

// Drawn once per process: the ids of two processes on two machines sharing a home over NFS may
// be equal, these bytes are not. A child made by fork shares them but not the id.
const std::string& process_random() {
  static const std::string random = [] {
    std::array<unsigned char, kWriterRandomDigits / 2> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, GRND_NONBLOCK);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        // No entropy yet (early boot) or no such call: the clock's nanoseconds and this
        // process's address layout set two machines apart as well as anything left.
        timespec now{};
        (void)::clock_gettime(CLOCK_REALTIME, &now);
        std::uint64_t mix = static_cast<std::uint64_t>(now.tv_nsec) ^
                            (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                            reinterpret_cast<std::uintptr_t>(&bytes);
        for (std::size_t i = filled; i < bytes.size(); ++i, mix >>= 8)
          bytes[i] = static_cast<unsigned char>(mix);
        break;
      }
    }
    return base::to_hex(bytes);
  }();
  return random;
}

}  // namespace

std::string writer_tag() { return std::to_string(::getpid()) + "-" + process_random(); }

std::string temp_file_name(std::string_view target_name, TempName naming, std::string_view writer) {
  return name_of_base(name_base(target_name, naming), naming, writer);
}

namespace {

// The target's part of `name` when it is exactly one of the names temp_file_name makes.
std::optional<std::string> parse_temp_name(std::string_view name, TempName naming) {
  if (!name.ends_with(kTempSuffix)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kTempSuffix.size());
  std::string_view writer;
  if (naming == TempName::PerProcess) {
    if (!rest.starts_with('.')) return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    writer = rest.substr(dot + 1);
    if (!is_writer_tag(writer)) return std::nullopt;
    rest = rest.substr(0, dot);
  }
  if (rest.empty()) return std::nullopt;
  // Made again from what was read: only a name the writer itself would give is recognised.
  if (name_of_base(rest, naming, writer) != name) return std::nullopt;
  return std::string(rest);
}

// flock's errors that say the file system keeps no locks at all.
bool no_locks_here(int error) { return error == ENOLCK || error == EOPNOTSUPP; }

// Whether a temporary file that nobody can lock is a left-over: nothing has written it for
// kUnlockedLeftOverAge. A writer at work writes its file within seconds of its open and renames
// it away once synced, while the id in its name tells nothing: it may be another machine's
// (NFS), or another pid namespace's, where even a writer killed as pid 1 has an id that always
// exists here.
bool abandoned_without_lock(const struct stat& info) {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return now.tv_sec - info.st_mtim.tv_sec >= kUnlockedLeftOverAge;
}

}  // namespace

std::optional<std::string> temp_name_base(std::string_view name, TempName naming) {
  return parse_temp_name(name, naming);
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
// Why no other writer's bytes get mixed in: each writer's name carries its tag, the process
// id and random bytes of its own, so no two processes share one, wherever they run. Within a
// process, or should a name be shared all the same, the file is locked before it is truncated,
// and the lock is held until after the rename. A second writer at that name fails to take the
// lock and gives up without touching the file. One that opened the name just before the first
// writer renamed it away (or the clean-up removed it) takes the lock on a file that no longer
// has the name, sees that in lock_if_named, and gives up too. On a file system without locks
// the file is written all the same, kept apart by the tag alone.
//
// Why nothing planted at the temporary name gets the bytes: the name may be guessed (the random
// bytes stay the same for the life of a process), and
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
  std::string temp = temp_file_name(target, TempName::PerProcess, writer_tag());
  const mode_t create_mode = options.access == FileAccess::OwnerOnly ? 0600 : 0666;
  auto opened =
      base::open_regular_file(folder->get(), temp, O_WRONLY | O_CREAT | O_NOFOLLOW, create_mode);
  if (!opened) return base::fail(opened.error());
  if (auto alone = base::owned_alone(opened->info); !alone) return base::fail(alone.error());
  auto locked = lock_if_named(folder->get(), temp, *opened);
  if (!locked) return base::fail(locked.error());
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
    const std::optional<std::string> base = parse_temp_name(name, naming);
    if (!base || !is_target(*base)) continue;
    struct stat listed {};
    if (::fstatat(dir->get(), name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(listed.st_mode) || listed.st_uid != ::geteuid()) continue;
    auto opened = base::open_regular_file(dir->get(), name, O_RDONLY | O_NOFOLLOW);
    if (!opened || !base::same_file(opened->info, listed)) continue;
    const auto locked = lock_if_named(dir->get(), name, *opened);
    if (!locked) continue;
    // Without locks a writer at work cannot be told from a left-over but by its file's age.
    if (*locked == Lock::NoLocksHere && !abandoned_without_lock(opened->info)) continue;
    // Other names of the file keep it; only this name, which the program gave it, goes.
    (void)::unlinkat(dir->get(), name.c_str(), 0);
  }
}

}  // namespace upload
