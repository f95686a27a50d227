// The main of every GoogleTest program here. Before any test runs it gives the program an
// environment of its own, so that what the developer's shell holds (a site, a home, storage
// folders, a proxy) reaches no test: a private folder holds the home, the runtime folder and
// the temporary folder, the program's own variables are unset, and the folder is removed when
// the tests end. A test that wants a variable sets it itself (support/temp_dir.hpp, ScopedEnv).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Variables that steer the program or libcurl and that a test must never inherit. The XDG
// folders fall back to the private home below.
constexpr const char* kUnset[] = {
    "QN_SITE",         "QN_HOME",       "QN_TEST_WEBDRIVER", "APPIMAGE",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",    "XDG_STATE_HOME",
    "http_proxy",      "https_proxy",   "HTTP_PROXY",        "HTTPS_PROXY",
    "all_proxy",       "ALL_PROXY",     "no_proxy",          "NO_PROXY",
};

// A new folder under `parent`, or an empty path when none can be made there.
fs::path make_private_folder(const std::string& parent) {
  if (parent.empty() || parent.front() != '/') return {};
  std::string pattern = parent;
  if (pattern.back() != '/') pattern.push_back('/');
  pattern += "dedirizer-tests-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return fs::path(pattern);
}

class PrivateEnvironment {
 public:
  PrivateEnvironment() : owner_(::getpid()) {
    // The developer's temporary folder when it takes a new folder, else the system's.
    const char* tmpdir = std::getenv("TMPDIR");
    root_ = make_private_folder(tmpdir != nullptr ? tmpdir : "");
    if (root_.empty()) root_ = make_private_folder("/tmp");
    if (root_.empty()) {
      std::perror("tests: no private folder in TMPDIR or /tmp");
      std::exit(2);
    }
    // Tests that run a child under another user id make folders open to it in the temporary
    // folder, as in /tmp: the way there must be open too.
    ::chmod(root_.c_str(), 0755);
    make(root_ / "home", 0755);
    make(root_ / "tmp", 01777);
    make(root_ / "run", 0700);
    for (const char* name : kUnset) ::unsetenv(name);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  }
  ~PrivateEnvironment() {
    // A forked child that ends through exit() must not take the folder from its parent.
    if (::getpid() != owner_) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  PrivateEnvironment(const PrivateEnvironment&) = delete;
  PrivateEnvironment& operator=(const PrivateEnvironment&) = delete;

 private:
  static void make(const fs::path& folder, mode_t mode) {
    if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), mode) != 0) {
      std::perror(folder.c_str());
      std::exit(2);
    }
  }

  pid_t owner_;
  fs::path root_;
};

}  // namespace

int main(int argc, char** argv) {
  const PrivateEnvironment environment;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
