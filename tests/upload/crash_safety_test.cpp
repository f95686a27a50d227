// The program's files must never be torn: not by a kill at any moment, nor by a full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "json/json_value.hpp"
#include "support/temp_dir.hpp"
#include "upload/atomic_file.hpp"
#include "upload/queue_file.hpp"
#include "upload/state.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// About 2 MB of state.json, mostly long texts. The writer cycles through three such records;
// after a kill the file must equal one of the three documents byte for byte.
State big_state(std::uint64_t number) {
  State state;
  for (int i = 0; i < 1000; ++i)
    state.uploaded.emplace("1700000000-" + std::to_string(i), static_cast<std::int64_t>(number));
  for (int i = 0; i < 256; ++i) {
    std::string text = std::to_string(number) + ":";
    text.resize(8192, static_cast<char>('a' + number));
    state.hotfix_sent.emplace("flavor" + std::to_string(i) + "/enUS", std::move(text));
  }
  state.batches_sent = number;
  return state;
}

// A temporary folder in memory when the machine has one: a kill cannot interrupt a process
// while it waits for a disk flush, and safety against kills does not depend on the flush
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

// Reads a whole file into `out`, reusing its storage from one kill to the next.
bool read_into(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(out.capacity() > 0 ? out.capacity() : 1 << 22);
  std::size_t used = 0;
  for (ssize_t got; (got = ::read(fd, out.data() + used, out.size() - used)) > 0;) {
    used += static_cast<std::size_t>(got);
    if (used == out.size()) out.resize(out.size() * 2);
  }
  ::close(fd);
  out.resize(used);
  return true;
}

// Forks a writer that saves the documents in turn, starting after `last`, until it is killed.
// The documents are serialised beforehand, so the writer spends its whole life in the file
// steps that a kill could tear (save_state is state_to_json handed to write_atomic).
pid_t start_writer(const std::string (&documents)[3], const fs::path& dir, int last) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (int next = last + 1;; ++next)
      if (!write_atomic(dir / "state.json", documents[next % 3]).ok()) ::_exit(3);
  }
  return child;
}

// Two lanes, each a folder with its own writer, run side by side; in each, a writer is killed
// at a random moment within about one and a half of its saves, the file is checked, and the
// next writer starts.
TEST(CrashSafety, StateFileSurvivesHundredsOfKillsWhole) {
  using Clock = std::chrono::steady_clock;
  KillTestDir dir;
  const State states[3] = {big_state(0), big_state(1), big_state(2)};
  const std::string documents[3] = {state_to_json(states[0]), state_to_json(states[1]),
                                    state_to_json(states[2])};
  constexpr int kLanes = 2;
  constexpr int kKills = 220;
  struct Lane {
    fs::path folder;
    pid_t writer = -1;
    Clock::time_point kill_at;
    int last_seen = 2;
    int changed = 0;
  } lanes[kLanes];

  // How long a fresh writer takes for its first save (the median of one per lane); kills fall
  // within one and a half of that.
  std::vector<std::chrono::microseconds> fresh_saves;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes[lane].folder = dir.path() / std::to_string(lane);
    const auto started = Clock::now();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0)
      ::_exit(write_atomic(lanes[lane].folder / "state.json", documents[2]).ok() ? 0 : 3);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fresh_saves.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
  }
  std::sort(fresh_saves.begin(), fresh_saves.end());
  const auto one_save = fresh_saves[kLanes / 2];
  std::mt19937 random(20240501);
  std::uniform_int_distribution<long> delay_us(0, one_save.count() * 3 / 2 + 100);
  const auto start_lane = [&](Lane& lane) {
    lane.writer = start_writer(documents, lane.folder, lane.last_seen);
    lane.kill_at = Clock::now() + std::chrono::microseconds(delay_us(random));
    return lane.writer >= 0;
  };
  for (Lane& lane : lanes) ASSERT_TRUE(start_lane(lane)) << std::strerror(errno);

  std::string bytes;
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    Lane& lane =
        *std::min_element(std::begin(lanes), std::end(lanes),
                          [](const Lane& a, const Lane& b) { return a.kill_at < b.kill_at; });
    std::this_thread::sleep_until(lane.kill_at);
    ASSERT_EQ(::kill(lane.writer, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(lane.writer, &status, 0), lane.writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;

    ASSERT_TRUE(read_into(lane.folder / "state.json", bytes)) << "kill " << kill_number;
    int seen = 0;
    while (seen < 3 && bytes != documents[seen]) ++seen;
    ASSERT_LT(seen, 3) << "kill " << kill_number << " left a torn state.json of " << bytes.size()
                       << " bytes";
    if (seen != lane.last_seen) ++lane.changed;
    lane.last_seen = seen;
    // A killed writer leaves its temporary file; nothing reads it, so clear it away here.
    for (const auto& entry : fs::directory_iterator(lane.folder))
      if (entry.path().filename() != "state.json") fs::remove(entry.path());
    if (kill_number + kLanes < kKills) {
      ASSERT_TRUE(start_lane(lane)) << std::strerror(errno);
    } else {
      lane.writer = -1;
      lane.kill_at = Clock::time_point::max();
    }
  }
  int changed = 0;
  for (const Lane& lane : lanes) {
    EXPECT_EQ(load_state(lane.folder).value(), states[lane.last_seen]);
    changed += lane.changed;
  }
  // The kills must have landed both before and after renames for the test to mean anything.
  EXPECT_GT(changed, 10) << "a fresh writer's save takes " << one_save.count() << " us";
  EXPECT_LT(changed, kKills) << "a fresh writer's save takes " << one_save.count() << " us";
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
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

  State huge = big_state(2);  // about 2 MB, far more than the file system holds
  auto saved = save_state(huge, data);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(data / "state.json"), old_bytes);
  EXPECT_EQ(load_state(data).value(), before);

  // The failed write took its temporary file with it: left behind, it would keep the disk full.
  EXPECT_EQ(names_in(data), std::vector<std::string>{"state.json"});
  State after = before;
  after.last_message = "after";
  auto retried = save_state(after, data);
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(load_state(data).value(), after);
}

TEST(CrashSafety, FullFileSystemKeepsThePreviousQueueWrittenInPieces) {
  TempDir dir;
  SmallFileSystem small(dir / "small", "512k");
  if (!small.mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << small.error()
                 << "); run as root or with CAP_SYS_ADMIN to test a full file system";
  const fs::path data = dir / "small";
  QueueMap before{{"1-1", Queued{"a", json::JsonValue("small")}}};
  ASSERT_TRUE(save_queue(before, data).ok());
  const std::string old_bytes = read_file(data / "queue.json");

  // Several megabytes, so the disk fills after some pieces were already written.
  QueueMap huge;
  for (int i = 0; i < 40; ++i)
    huge["1-" + std::to_string(i)] = Queued{"a", json::JsonValue(std::string(100000, 'q'))};
  auto saved = save_queue(huge, data);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(data / "queue.json"), old_bytes);
  EXPECT_EQ(names_in(data), std::vector<std::string>{"queue.json"});
  EXPECT_EQ(load_queue(data).value(), before);

  // The space of the failed write is free again: a queue of half the disk fits.
  QueueMap half{{"1-1", Queued{"a", json::JsonValue(std::string(256 << 10, 'h'))}}};
  auto fits = save_queue(half, data);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(load_queue(data).value(), half);
}

}  // namespace
}  // namespace upload
