#include "upload/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/build_info.hpp"
#include "base/file_system.hpp"
#include "base/home.hpp"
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
  if (auto home = base::home_dir()) {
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

// The temporary folder's folder of the program when the folder rule ends there for the
// configuration or the data, because no home folder is known; none otherwise.
std::optional<fs::path> fallback_dir() {
  for (const auto& [variable, below_home] :
       {std::pair{kXdgConfig, kConfigBelowHome}, std::pair{kXdgData, kDataBelowHome}}) {
    StorageDir dir = storage_dir(variable, below_home);
    if (dir.in_temp) return std::move(dir.folder);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_override() {
  auto value = env_value("QN_HOME");
  if (!value || value->empty()) return std::nullopt;
  return fs::path(std::move(*value));
}

fs::path config_dir() { return storage_dir(kXdgConfig, kConfigBelowHome).folder; }

fs::path data_dir() { return storage_dir(kXdgData, kDataBelowHome).folder; }

base::Result<void> check_fallback_dir(const fs::path& path, FolderUse use) {
  const std::optional<fs::path> folder = fallback_dir();
  if (!folder || !lies_in(path, *folder)) return {};
  if (use == FolderUse::Write) {
    if (auto made = base::create_folders(folder->parent_path()); !made) return made;
    // 0700 and not 0777 less the umask: with a umask of 002, common for users with a group of
    // their own, the folder would be group-writable and refused below.
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) return base::os_failure(errno);
  }
  struct stat info {};
  // lstat: a link in the folder's place may lead anywhere, the link's maker decides where.
  // A missing folder fails a read too: were the read to go on by name, somebody else's folder
  // could appear there between this check and the open.
  if (::lstat(folder->c_str(), &info) != 0) return base::os_failure(errno);
  const std::string shown = "The temporary storage folder " + base::to_utf8_lossy(folder->native());
  if (S_ISLNK(info.st_mode)) return base::fail(shown + " is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return base::fail(shown + " is not a folder");
  if (info.st_uid != ::geteuid()) {
    return base::fail(shown + " belongs to another user (uid " + std::to_string(info.st_uid) + ")");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return base::fail(shown + " can be written by other users (mode " + mode + ")");
  }
  return {};
}

}  // namespace upload
