// The program's files must never be torn: not by a kill at any moment, nor by a full disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "support/temp_dir.hpp"
#include "upload/state.hpp"
#include "upload/storage.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// About 2 MB of state.json, mostly long texts so that writing dominates building. Every
// generation mark (the `uploaded` times, the `hotfix_sent` prefixes, batches_sent) holds the
// same number, so a file that mixes two generations or lacks its tail is caught.
constexpr int kTimes = 1000;
constexpr int kTexts = 256;
constexpr std::size_t kTextSize = 8192;

std::string mark(std::uint64_t number) {
  std::string text = std::to_string(number);
  text.resize(20, ':');
  return text;
}

void set_generation(State& state, std::uint64_t number) {
  const std::string prefix = mark(number);
  for (auto& [id, time] : state.uploaded) time = static_cast<std::int64_t>(number);
  for (auto& [label, text] : state.hotfix_sent) text.replace(0, prefix.size(), prefix);
  state.batches_sent = number;
}

State generation(std::uint64_t number) {
  State state;
  for (int i = 0; i < kTimes; ++i) state.uploaded.emplace("1700000000-" + std::to_string(i), 0);
  for (int i = 0; i < kTexts; ++i)
    state.hotfix_sent.emplace("flavor" + std::to_string(i) + "/enUS", std::string(kTextSize, 'x'));
  set_generation(state, number);
  return state;
}

// The generation of a complete document, or -1.
long long generation_of(const State& state) {
  if (state.uploaded.size() != kTimes || state.hotfix_sent.size() != kTexts) return -1;
  const std::string prefix = mark(state.batches_sent);
  for (const auto& [id, time] : state.uploaded)
    if (static_cast<std::uint64_t>(time) != state.batches_sent) return -1;
  for (const auto& [label, text] : state.hotfix_sent)
    if (text.size() != kTextSize || text.compare(0, prefix.size(), prefix) != 0) return -1;
  return static_cast<long long>(state.batches_sent);
}

// Saves generation after generation until killed. `state` was built before the fork, so the
// child spends its life in the writer.
[[noreturn]] void save_forever(State& state, const fs::path& dir, std::uint64_t first) {
  for (std::uint64_t number = first;; ++number) {
    set_generation(state, number);
    if (!save_state(state, dir).ok()) ::_exit(3);
  }
}

// A temporary folder in memory when the machine has one: a kill cannot interrupt a process
// while it waits for a disk flush, and crash safety against kills does not hang on the flush
// (the page cache holds what a killed process wrote). Elsewhere the usual temporary folder.
class KillTestDir {
 public:
  KillTestDir() {
    std::string pattern = "/dev/shm/dedirizer-kill-XXXXXX";
    if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      fallback_.emplace();
      path_ = fallback_->path();
    }
  }
  ~KillTestDir() {
    std::error_code ignored;
    if (!fallback_) fs::remove_all(path_, ignored);
  }
  KillTestDir(const KillTestDir&) = delete;
  KillTestDir& operator=(const KillTestDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
  std::optional<TempDir> fallback_;
};

TEST(CrashSafety, StateFileSurvivesHundredsOfKillsWhole) {
  KillTestDir dir;
  State state = generation(0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(save_state(state, dir.path()).ok());
  ASSERT_TRUE(save_state(state, dir.path()).ok());
  // Kill moments spread over about two saves, so they land in every step of the writer.
  const auto one_save = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started) / 2;
  std::mt19937 random(20240501);
  std::uniform_int_distribution<long> delay_us(0, 2 * one_save.count() + 200);
  long long last_seen = 0;
  int changed = 0;
  constexpr int kKills = 220;
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) save_forever(state, dir.path(), static_cast<std::uint64_t>(last_seen) + 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

    auto bytes = read_file_bytes(dir / "state.json");
    ASSERT_TRUE(bytes.ok()) << "kill " << kill_number << ": " << bytes.error();
    const long long seen = generation_of(state_from_json(*bytes));
    ASSERT_GE(seen, 0) << "kill " << kill_number << " left a torn state.json of "
                       << bytes->size() << " bytes";
    ASSERT_GE(seen, last_seen) << "kill " << kill_number << " went back to an older document";
    if (seen != last_seen) ++changed;
    last_seen = seen;
    // A killed writer leaves its temporary file; nothing reads it, so clear it away here.
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename() != "state.json") fs::remove(entry.path());
  }
  // The kills must have landed both before and after renames for the test to mean anything.
  EXPECT_GT(changed, 10) << "one save takes " << one_save.count() << " us";
  EXPECT_LT(changed, kKills) << "one save takes " << one_save.count() << " us";
}

// A small tmpfs of its own, unmounted at scope end.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& where, const char* size) : where_(where) {
    fs::create_directories(where_);
    if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                (std::string("size=") + size).c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

TEST(CrashSafety, FullFileSystemKeepsThePreviousFileAndReportsTheError) {
  TempDir dir;
  SmallFileSystem small(dir / "small", "256k");
  if (!small.mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << small.error()
                 << "); run as root or with CAP_SYS_ADMIN to test a full file system";
  const fs::path data = dir / "small";
  State before;
  before.batches_sent = 1;
  before.last_message = "before";
  ASSERT_TRUE(save_state(before, data).ok());
  const std::string old_bytes = read_file(data / "state.json");

  State huge = generation(2);  // about 2 MB, far more than the file system holds
  auto saved = save_state(huge, data);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(data / "state.json"), old_bytes);
  EXPECT_EQ(load_state(data), before);

  // The temporary file of the failed write stays behind; the next write of this process
  // reuses it, so once the record fits again the save succeeds.
  State after = before;
  after.last_message = "after";
  auto retried = save_state(after, data);
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(load_state(data), after);
}

}  // namespace
}  // namespace upload
