#include "upload/storage.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/build_info.hpp"
#include "base/fd.hpp"
#include "base/file_read.hpp"
#include "base/text.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Joins with "/" unless the folder already ends in one. fs::path's operator/ would replace
// the folder altogether for an absolute second part and treats empty folders specially.
fs::path join(const std::string& folder, std::string_view rest) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rest);
  return fs::path(std::move(out));
}

std::optional<std::string> absolute_env(const char* name) {
  auto value = env_value(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

struct StorageDir {
  fs::path folder;
  bool in_temp = false;  // the last step of the rule: no home folder is known
};

StorageDir storage_dir(const char* xdg_variable, std::string_view below_home) {
  if (auto overridden = home_override()) return {*overridden};
  if (auto xdg = absolute_env(xdg_variable)) return {join(*xdg, base::kAppId)};
  if (auto home = home_dir()) {
    std::string rest(below_home);
    rest.push_back('/');
    rest.append(base::kAppId);
    return {join(home->native(), rest)};
  }
  // An empty TMPDIR counts as given: the identifier alone, relative to the current folder.
  return {join(env_value("TMPDIR").value_or("/tmp"), base::kAppId), true};
}

constexpr const char* kXdgConfig = "XDG_CONFIG_HOME";
constexpr const char* kXdgData = "XDG_DATA_HOME";
constexpr std::string_view kConfigBelowHome = ".config";
constexpr std::string_view kDataBelowHome = ".local/share";

base::Error os_failure(int error_number) { return base::fail(base::os_error_text(error_number)); }

// Whether `path` is `folder` or lies below it, component by component as both are written
// (the callers build their paths from the same folder functions).
bool lies_in(const fs::path& path, const fs::path& folder) {
  const fs::path inner = path.lexically_normal();
  const fs::path outer = folder.lexically_normal();
  auto at = inner.begin();
  for (const fs::path& part : outer) {
    if (part.empty()) continue;  // a trailing "/"
    if (at == inner.end() || *at != part) return false;
    ++at;
  }
  return true;
}

// The process id in a temporary name ".{name}.{pid}.tmp" exactly as write_atomic writes it:
// decimal digits, no sign, no leading zero, within pid_t.
std::optional<pid_t> pid_of(std::string_view digits) {
  if (digits.empty() || digits.size() > 10 || digits.front() == '0') return std::nullopt;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

bool process_may_run(pid_t pid) {
  // EPERM: a process of another user has the id. It is alive, so the file stays.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// mkdir -p: an existing folder is no error, each new one gets 0777 less the umask.
int create_folders(const fs::path& folder) {
  if (folder.empty()) return 0;
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error == ENOENT) {
    const fs::path parent = folder.parent_path();
    if (parent != folder) {
      if (int parent_error = create_folders(parent); parent_error != 0) return parent_error;
      if (::mkdir(folder.c_str(), 0777) == 0) return 0;
      error = errno;
    }
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return error;
}

using base::Fd;

}  // namespace

std::optional<fs::path> home_override() {
  auto value = env_value("QN_HOME");
  if (!value || value->empty()) return std::nullopt;
  return fs::path(std::move(*value));
}

std::optional<fs::path> home_dir() {
  if (auto home = env_value("HOME"); home && !home->empty()) return fs::path(std::move(*home));
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    break;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

fs::path config_dir() { return storage_dir(kXdgConfig, kConfigBelowHome).folder; }

fs::path data_dir() { return storage_dir(kXdgData, kDataBelowHome).folder; }

std::optional<fs::path> fallback_dir() {
  for (const auto& [variable, below_home] : {std::pair{kXdgConfig, kConfigBelowHome},
                                             std::pair{kXdgData, kDataBelowHome}}) {
    StorageDir dir = storage_dir(variable, below_home);
    if (dir.in_temp) return std::move(dir.folder);
  }
  return std::nullopt;
}

base::Result<void> check_fallback_dir(const fs::path& path, FolderUse use) {
  const std::optional<fs::path> folder = fallback_dir();
  if (!folder || !lies_in(path, *folder)) return {};
  if (use == FolderUse::Write) {
    if (int error = create_folders(folder->parent_path()); error != 0) return os_failure(error);
    // 0700 and not 0777 less the umask: with a umask of 002, common for users with a group of
    // their own, the folder would be group-writable and refused below.
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return os_failure(errno);
  }
  struct stat info {};
  // lstat: a link in the folder's place may lead anywhere, the link's maker decides where.
  // A missing folder fails a read too: were the read to go on by name, somebody else's folder
  // could appear there between this check and the open.
  if (::lstat(folder->c_str(), &info) != 0) return os_failure(errno);
  const std::string shown =
      "The temporary storage folder " + base::to_utf8_lossy(folder->native());
  if (S_ISLNK(info.st_mode)) return base::fail(shown + " is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return base::fail(shown + " is not a folder");
  if (info.st_uid != ::geteuid()) {
    return base::fail(shown + " belongs to another user (uid " + std::to_string(info.st_uid) +
                      ")");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return base::fail(shown + " can be written by other users (mode " + mode + ")");
  }
  return {};
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

// Why no crash loses data: the new bytes go to a temporary file in the target's own folder
// (same file system, so rename is atomic) and reach stable storage through fsync before the
// rename publishes them. Until the rename the target still holds its old, complete content;
// after it, the new complete content. A reader or a crash between the steps sees only one of
// the two. A failed write or sync (a full disk, say) stops before the rename, so the old file
// stays untouched, and removes the temporary file: left behind, it would keep a full disk
// full, and with the process id in its name every later process would add one more. The
// folder itself is not synced: after a power cut the rename may be undone, which again leaves
// the old complete file.
//
// Why nothing planted at the temporary name gets the bytes: the name is predictable, and
// whatever stands there is opened, not replaced. O_NOFOLLOW refuses a link (ELOOP), which
// would hand config.json with its token to the link's target and make that file 0600.
// O_NONBLOCK keeps a FIFO from hanging the open until a reader comes (ENXIO instead), and a
// FIFO that has a reader, a device or a socket is refused as not a regular file. A regular
// file is taken only when it is this user's and has no other name: a hard link would get the
// bytes and the mode in its other place, someone else's file would become config.json and
// keep its owner. It is truncated only after these checks, so a refused file is never
// changed, and never removed: the program did not make it. The save then fails like one on a
// full disk, and its caller's rule for a failed save applies.
base::Result<AtomicWriter> AtomicWriter::open(const fs::path& path, FileAccess access) {
  const fs::path folder = path.parent_path();
  if (auto usable = check_fallback_dir(path, FolderUse::Write); !usable) {
    return base::fail(usable.error());
  }
  if (int error = create_folders(folder); error != 0) return os_failure(error);

  const std::string name = path.filename().native();
  std::string temp_name = ".";
  temp_name.append(!name.empty() && base::is_valid_utf8(name) ? name : std::string("file"));
  temp_name.push_back('.');
  temp_name.append(std::to_string(::getpid()));
  temp_name.append(".tmp");
  fs::path temp = folder.empty() ? fs::path(temp_name) : folder / temp_name;

  const mode_t create_mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  auto opened =
      base::open_regular_file(AT_FDCWD, temp, O_WRONLY | O_CREAT | O_NOFOLLOW, create_mode);
  if (!opened) return base::fail(opened.error());
  if (auto alone = base::owned_alone(opened->info); !alone) return base::fail(alone.error());
  const int fd = opened->fd.get();
  // From here on the file is the program's own left-over or new: a failure removes it.
  AtomicWriter writer(std::move(opened->fd), std::move(temp), path);
  if (::ftruncate(fd, 0) != 0) return os_failure(errno);
  // A left-over temporary file keeps its old mode through the truncation, and the umask may
  // take more than group and other bits away: set the secret's mode explicitly.
  if (access == FileAccess::OwnerOnly && ::fchmod(fd, 0600) != 0) return os_failure(errno);
  return writer;
}

AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : fd_(std::move(other.fd_)),
      temp_(std::exchange(other.temp_, {})),
      target_(std::move(other.target_)) {}

AtomicWriter& AtomicWriter::operator=(AtomicWriter&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    temp_ = std::exchange(other.temp_, {});
    target_ = std::move(other.target_);
  }
  return *this;
}

AtomicWriter::~AtomicWriter() { discard(); }

void AtomicWriter::discard() {
  (void)fd_.close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

base::Result<void> AtomicWriter::write(std::string_view bytes) {
  if (!fd_.valid()) return os_failure(EBADF);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      discard();
      return os_failure(error);
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return {};
}

base::Result<void> AtomicWriter::commit() {
  if (!fd_.valid()) return os_failure(EBADF);
  while (::fsync(fd_.get()) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      discard();
      return os_failure(error);
    }
  }
  // The data is on stable storage; what close reports can no longer concern it.
  (void)fd_.close();
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    discard();
    return os_failure(error);
  }
  temp_.clear();  // it is the target now
  return {};
}

base::Result<void> write_atomic(const fs::path& path, std::string_view bytes,
                                FileAccess access) {
  auto writer = AtomicWriter::open(path, access);
  if (!writer.ok()) return base::fail(writer.error());
  if (auto written = writer->write(bytes); !written.ok()) return written;
  return writer->commit();
}

// A killed writer's temporary file is never read and, with a process id in its name, never
// reused unless that id comes round again: each kill during a save could leave up to the
// queue's size behind for ever. The id tells whether the writer may still run: two processes
// that are alive at once never share an id, so a file whose id no process has is nobody's.
// An id that some process has (even an unrelated one, or this process) leaves the file for a
// later pass. Between the check and the removal a new process would have to get that very id
// and start saving that very file; it would then lose only that save (its rename finds no
// file), never a file already written.
//
// Only what the program would have made is removed: a regular file of this user's at exactly
// such a name. A link, FIFO or folder there is left, and nothing is opened: the checks use
// fstatat without following links, relative to the folder opened once.
void for_each_own_file(
    const fs::path& folder, FolderLink link,
    const std::function<void(int folder_fd, const std::string& name, const struct stat& info)>&
        visit) {
  if (!check_fallback_dir(folder, FolderUse::Read)) return;
  auto dir = base::open_folder(folder, link == FolderLink::Follow);
  if (!dir) return;
  auto names = base::folder_names(dir->get());
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    visit(dir->get(), name, info);
  }
}

void remove_left_over_temp_files(const fs::path& folder, FolderLink link,
                                 const std::function<bool(std::string_view)>& is_target) {
  constexpr std::string_view kSuffix = ".tmp";
  for_each_own_file(folder, link, [&](int dir, const std::string& name, const struct stat&) {
    std::string_view rest = name;
    if (!rest.starts_with('.') || !rest.ends_with(kSuffix)) return;
    rest.remove_prefix(1);
    rest.remove_suffix(kSuffix.size());
    const std::size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return;
    const std::optional<pid_t> pid = pid_of(rest.substr(dot + 1));
    if (!pid || !is_target(rest.substr(0, dot))) return;
    // Other names of the file keep it; only this name, which the program gave it, goes.
    if (process_may_run(*pid)) return;
    (void)::unlinkat(dir, name.c_str(), 0);
  });
}

}  // namespace upload
