#include "upload/storage.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

fs::path storage_dir(const char* xdg_variable, std::string_view below_home) {
  if (auto overridden = home_override()) return *overridden;
  if (auto xdg = absolute_env(xdg_variable)) return join(*xdg, base::kAppId);
  if (auto home = home_dir()) {
    std::string rest(below_home);
    rest.push_back('/');
    rest.append(base::kAppId);
    return join(home->native(), rest);
  }
  // An empty TMPDIR counts as given: the identifier alone, relative to the current folder.
  return join(env_value("TMPDIR").value_or("/tmp"), base::kAppId);
}

base::Error os_failure(int error_number) { return base::fail(base::os_error_text(error_number)); }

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

fs::path config_dir() { return storage_dir("XDG_CONFIG_HOME", ".config"); }

fs::path data_dir() { return storage_dir("XDG_DATA_HOME", ".local/share"); }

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
base::Result<AtomicWriter> AtomicWriter::open(const fs::path& path, FileAccess access) {
  const fs::path folder = path.parent_path();
  if (int error = create_folders(folder); error != 0) return os_failure(error);

  const std::string name = path.filename().native();
  std::string temp_name = ".";
  temp_name.append(!name.empty() && base::is_valid_utf8(name) ? name : std::string("file"));
  temp_name.push_back('.');
  temp_name.append(std::to_string(::getpid()));
  temp_name.append(".tmp");
  fs::path temp = folder.empty() ? fs::path(temp_name) : folder / temp_name;

  const mode_t create_mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
  if (fd < 0) return os_failure(errno);
  AtomicWriter writer(fd, std::move(temp), path);
  // A left-over temporary file keeps its old mode through O_TRUNC, and the umask may take
  // more than group and other bits away: set the secret's mode explicitly.
  if (access == FileAccess::OwnerOnly && ::fchmod(fd, 0600) != 0) return os_failure(errno);
  return writer;
}

AtomicWriter::AtomicWriter(AtomicWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::exchange(other.temp_, {})),
      target_(std::move(other.target_)) {}

AtomicWriter& AtomicWriter::operator=(AtomicWriter&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    temp_ = std::exchange(other.temp_, {});
    target_ = std::move(other.target_);
  }
  return *this;
}

AtomicWriter::~AtomicWriter() { discard(); }

void AtomicWriter::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void AtomicWriter::discard() {
  close_fd();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

base::Result<void> AtomicWriter::write(std::string_view bytes) {
  if (fd_ < 0) return os_failure(EBADF);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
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
  if (fd_ < 0) return os_failure(EBADF);
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) {
      const int error = errno;
      discard();
      return os_failure(error);
    }
  }
  close_fd();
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

}  // namespace upload
