#include "app/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::write_file;

constexpr auto kGenerous = 10s;  // only ever waited out when an event goes missing

// A watcher over <tmp>/WTF whose callback records every reported path and then runs the real
// on_watch_event into a channel. A marker file written at the top and seen coming back proves
// that every earlier event has been handled, so counts need no sleeping.
class WatcherTest : public ::testing::Test {
 public:  // the rows of a case table reach the fixture through a reference
  WatcherTest() {
    auto [tx, rx] = make_worker_channel();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    fs::create_directories(wtf_);
  }

  void start() {
    auto created = FileWatcher::create([this](const WatchReport& report) {
      {
        std::lock_guard lock(mutex_);
        for (const auto& p : report.paths) seen_.push_back(p);
      }
      changed_.notify_all();
      on_watch_event(tx_, report);
    });
    ASSERT_TRUE(created.ok()) << created.error();
    watcher_ = std::move(*created);
    auto watched = watcher_->watch_recursive(wtf_);
    ASSERT_TRUE(watched.ok()) << watched.error();
  }

  // Waits until the watcher has reported this path.
  bool wait_seen(const fs::path& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] {
      return std::find(seen_.begin(), seen_.end(), path) != seen_.end();
    });
  }

  // Writes a marker in `dir` and waits for it to come back.
  void settle(const fs::path& dir) {
    const fs::path marker = dir / ("marker-" + std::to_string(++markers_));
    write_file(marker, "m");
    ASSERT_TRUE(wait_seen(marker)) << marker;
  }

  // The FileChanged messages waiting in the channel, taken out.
  int drain() {
    int count = 0;
    for (Received got = rx_.try_recv(); got.status == RecvStatus::Message; got = rx_.try_recv()) {
      EXPECT_EQ(got.message, WorkerMessage(FileChanged{})) << describe(got.message);
      ++count;
    }
    return count;
  }

  TempDir tmp_;
  const fs::path wtf_ = tmp_ / "WTF";
  const fs::path saved_ = wtf_ / "Account" / "ACCOUNT1" / "SavedVariables";
  WorkerSender tx_;
  WorkerReceiver rx_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<fs::path> seen_;
  int markers_ = 0;
  std::unique_ptr<FileWatcher> watcher_;  // last member: its thread stops before the rest goes
};

TEST_F(WatcherTest, EachKindOfChangeToTheSavedVariablesFilePostsOneMessage) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& saved)> before_start;
    std::function<void(WatcherTest& t, const fs::path& saved)> change;
  };
  const Case cases[] = {
      {"write of an existing file",
       [](const fs::path& saved) { write_file(saved / "VoviredaZazode.lua", "old"); },
       [](WatcherTest&, const fs::path& saved) {
         write_file(saved / "VoviredaZazode.lua", "new");
       }},
      {"create of a new file", [](const fs::path& saved) { fs::create_directories(saved); },
       [](WatcherTest&, const fs::path& saved) { write_file(saved / "VoviredaZazode.lua", "x"); }},
      {"rename into place",
       [](const fs::path& saved) { write_file(saved / "VoviredaZazode.lua", "old"); },
       [](WatcherTest&, const fs::path& saved) {
         write_file(saved / "VoviredaZazode.lua.new", "new");
         fs::rename(saved / "VoviredaZazode.lua.new", saved / "VoviredaZazode.lua");
       }},
      {"file three folders deep, folders there from the start",
       [](const fs::path& saved) { fs::create_directories(saved); },
       [](WatcherTest&, const fs::path& saved) { write_file(saved / "VoviredaZazode.lua", "x"); }},
      {"file in a folder created after the watch began", [](const fs::path&) {},
       [](WatcherTest& t, const fs::path& saved) {
         fs::create_directories(saved);
         t.settle(saved);  // the new folder is watched now
         write_file(saved / "VoviredaZazode.lua", "x");
       }},
      {"folder holding the file moved in from outside", [](const fs::path&) {},
       [](WatcherTest& t, const fs::path&) {
         const fs::path outside = t.tmp_ / "elsewhere" / "ACCOUNT2";
         write_file(outside / "SavedVariables" / "VoviredaZazode.lua", "x");
         fs::create_directories(t.wtf_ / "Account");
         t.settle(t.wtf_ / "Account");
         fs::rename(outside, t.wtf_ / "Account" / "ACCOUNT2");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree and watcher for every row.
    watcher_.reset();
    fs::remove_all(wtf_);
    fs::create_directories(wtf_);
    drain();
    c.before_start(saved_);
    start();
    c.change(*this, saved_);
    settle(wtf_);
    EXPECT_EQ(drain(), 1) << c.name;
  }
}

TEST_F(WatcherTest, OtherFilesNextToItPostNothing) {
  fs::create_directories(saved_);
  start();
  for (const char* name :
       {"VoviredaZazode.lua.bak", "voviredazazode.lua", "VoviredaZazode.LUA",
        "VoviredaZazode.lua.old.lua", "xVoviredaZazode.lua", "Auctionator.lua"}) {
    write_file(saved_ / name, "x");
    settle(wtf_);
    EXPECT_EQ(drain(), 0) << name;
  }
  // The rename that the game does to keep a backup names the backup, not the file.
  write_file(saved_ / "VoviredaZazode.lua", "x");
  settle(wtf_);
  drain();
  fs::rename(saved_ / "VoviredaZazode.lua", saved_ / "VoviredaZazode.lua.bak");
  settle(wtf_);
  EXPECT_EQ(drain(), 0);
}

TEST_F(WatcherTest, FolderMovedWithinTheTreeIsStillWatchedAtItsNewPlace) {
  fs::create_directories(wtf_ / "Account" / "OLD" / "SavedVariables");
  start();
  fs::rename(wtf_ / "Account" / "OLD", wtf_ / "Account" / "NEW");
  const fs::path moved = wtf_ / "Account" / "NEW" / "SavedVariables";
  settle(moved);
  write_file(moved / "VoviredaZazode.lua", "x");
  ASSERT_TRUE(wait_seen(moved / "VoviredaZazode.lua"));
  settle(wtf_);
  EXPECT_EQ(drain(), 1);
}

TEST_F(WatcherTest, LinkBackUpTheTreeIsWatchedOnce) {
  fs::create_directories(saved_);
  fs::create_directory_symlink(wtf_, saved_ / "loop");  // WTF/.../SavedVariables/loop -> WTF
  start();
  write_file(saved_ / "VoviredaZazode.lua", "x");
  settle(wtf_);
  EXPECT_EQ(drain(), 1);
}

TEST_F(WatcherTest, WatchingAMissingFolderFails) {
  start();
  auto watched = watcher_->watch_recursive(tmp_ / "missing");
  ASSERT_FALSE(watched.ok());
  EXPECT_NE(watched.error().find("(os error 2)"), std::string::npos) << watched.error();
}

// The kernel drops the events that do not fit its queue and says only that it did. Any file may
// have changed then, the saved variables among them, so the rescan must come all the same.
TEST(FileWatcher, AnOverflowOfTheKernelsEventQueuePostsOneMessage) {
  TempDir tmp;
  const fs::path wtf = tmp / "WTF";
  fs::create_directories(wtf);
  auto [tx, rx] = make_worker_channel();
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  // The first report holds the watcher's thread, so the kernel's queue fills behind it. (The
  // structured binding goes in through a reference of its own: clang before 16 lets no lambda
  // capture a binding itself, though C++20 allows it.)
  auto created = FileWatcher::create([&, &sender = tx](const WatchReport& report) {
    {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    on_watch_event(sender, report);
  });
  ASSERT_TRUE(created.ok()) << created.error();
  std::unique_ptr<FileWatcher> watcher = std::move(*created);
  ASSERT_TRUE(watcher->watch_recursive(wtf).ok());
  write_file(wtf / "first", "x");
  {
    std::unique_lock lock(mutex);
    const bool held = changed.wait_for(lock, kGenerous, [&] { return holding; });
    lock.unlock();
    if (!held) release();
    ASSERT_TRUE(held);
  }
  // Each file is at least one event, none of them the saved variables'.
  std::size_t queued_events = 16384;
  if (std::FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(limit, "%zu", &queued_events) != 1) queued_events = 16384;
    std::fclose(limit);
  }
  for (std::size_t i = 0; i <= queued_events; ++i) write_file(wtf / std::to_string(i), "x");
  release();

  Received got;
  for (auto waited = 0ms; got.status != RecvStatus::Message && waited < kGenerous; waited += 10ms) {
    std::this_thread::sleep_for(10ms);
    got = rx.try_recv();
  }
  ASSERT_EQ(got.status, RecvStatus::Message);
  EXPECT_EQ(got.message, WorkerMessage(FileChanged{}));
  watcher.reset();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
}

TEST(WatchEvent, PostsAtMostOneMessagePerReport) {
  struct Case {
    const char* name;
    WatchReport report;
    int expected;
  };
  const Case cases[] = {
      {"one matching path",
       {std::nullopt, {"/g/WTF/Account/A/SavedVariables/VoviredaZazode.lua"}},
       1},
      {"two matching paths",
       {std::nullopt, {"/g/WTF/A/VoviredaZazode.lua", "/g/WTF/B/VoviredaZazode.lua"}},
       1},
      {"matching path after others",
       {std::nullopt, {"/g/WTF/a.txt", "/g/WTF/VoviredaZazode.lua"}},
       1},
      {"bare file name", {std::nullopt, {"VoviredaZazode.lua"}}, 1},
      {"backup copy", {std::nullopt, {"/g/WTF/VoviredaZazode.lua.bak"}}, 0},
      {"other case", {std::nullopt, {"/g/WTF/voviredazazode.lua"}}, 0},
      {"name as a folder further up", {std::nullopt, {"/g/VoviredaZazode.lua/other.lua"}}, 0},
      {"no paths", {std::nullopt, {}}, 0},
      {"an error report", {"the watcher stopped", {"/g/WTF/VoviredaZazode.lua"}}, 0},
      {"lost changes", {std::nullopt, {}, true}, 1},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = make_worker_channel();
    on_watch_event(tx, c.report);
    int count = 0;
    while (rx.try_recv().status == RecvStatus::Message) ++count;
    EXPECT_EQ(count, c.expected) << c.name;
  }
}

TEST(WatchEvent, SendToAGoneWorkerIsIgnored) {
  auto [tx, rx] = make_worker_channel();
  rx = WorkerReceiver();
  on_watch_event(tx, {std::nullopt, {"/g/WTF/VoviredaZazode.lua"}});  // must simply return
}

class RefreshWatcherTest : public ::testing::Test {
 protected:
  RefreshWatcherTest() {
    auto [tx, rx] = make_worker_channel();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    fs::create_directories(retail_ / "WTF");
    fs::create_directories(classic_ / "WTF");
    fs::create_directories(no_wtf_ / "Interface");
  }

  void refresh(const std::vector<fs::path>& flavors) {
    refresh_watcher(watcher_, watched_dirs_, flavors, tx_);
  }

  TempDir tmp_;
  const fs::path retail_ = tmp_ / "_retail_";
  const fs::path classic_ = tmp_ / "_classic_";
  const fs::path no_wtf_ = tmp_ / "_ptr_";
  WorkerSender tx_;
  WorkerReceiver rx_;
  std::vector<fs::path> watched_dirs_;
  std::unique_ptr<FileWatcher> watcher_;
};

TEST_F(RefreshWatcherTest, WatchesTheWtfFolderOfEachFlavorThatHasOne) {
  refresh({retail_, no_wtf_, classic_, tmp_ / "_gone_"});
  ASSERT_NE(watcher_, nullptr);
  EXPECT_EQ(watched_dirs_, (std::vector<fs::path>{retail_ / "WTF", classic_ / "WTF"}));

  write_file(classic_ / "WTF" / "Account" / "A" / "SavedVariables" / "VoviredaZazode.lua", "x");
  Received got = rx_.recv_timeout(kGenerous);
  ASSERT_EQ(got.status, RecvStatus::Message);
  EXPECT_EQ(got.message, WorkerMessage(FileChanged{}));
}

TEST_F(RefreshWatcherTest, LinkToAFolderCountsAsAWtfFolder) {
  const fs::path linked = tmp_ / "linked";
  fs::create_directories(tmp_ / "real-wtf" / "SavedVariables");
  fs::create_directories(linked);
  fs::create_directory_symlink(tmp_ / "real-wtf", linked / "WTF");
  fs::create_directory_symlink(tmp_ / "missing-target", no_wtf_ / "WTF");  // dangling
  refresh({linked, no_wtf_});
  EXPECT_EQ(watched_dirs_, (std::vector<fs::path>{linked / "WTF"}));

  write_file(tmp_ / "real-wtf" / "SavedVariables" / "VoviredaZazode.lua", "x");
  EXPECT_EQ(rx_.recv_timeout(kGenerous).status, RecvStatus::Message);
}

TEST_F(RefreshWatcherTest, KeepsTheWatcherWhileTheListStaysTheSame) {
  refresh({retail_, classic_});
  FileWatcher* first = watcher_.get();
  refresh({retail_, no_wtf_, classic_});  // the same folders come out of it
  EXPECT_EQ(watcher_.get(), first);

  refresh({classic_, retail_});  // same folders, other order
  EXPECT_NE(watcher_.get(), first);
  EXPECT_EQ(watched_dirs_, (std::vector<fs::path>{classic_ / "WTF", retail_ / "WTF"}));
}

TEST_F(RefreshWatcherTest, NoWtfFolderStillGivesAWatcherThatWatchesNothing) {
  refresh({});
  ASSERT_NE(watcher_, nullptr);
  EXPECT_TRUE(watched_dirs_.empty());
  FileWatcher* first = watcher_.get();
  refresh({no_wtf_});
  EXPECT_EQ(watcher_.get(), first);

  // A WTF folder that appears later is taken up by the next refresh.
  fs::create_directories(no_wtf_ / "WTF");
  refresh({no_wtf_});
  EXPECT_NE(watcher_.get(), first);
  EXPECT_EQ(watched_dirs_, (std::vector<fs::path>{no_wtf_ / "WTF"}));
}

TEST_F(RefreshWatcherTest, DroppedWatcherStopsAndLetsGoOfItsSender) {
  refresh({retail_});
  tx_ = WorkerSender();
  // The watcher's own clone keeps the channel open ...
  EXPECT_EQ(rx_.try_recv().status, RecvStatus::Timeout);
  // ... until the watcher and its thread are gone.
  watcher_.reset();
  EXPECT_EQ(rx_.try_recv().status, RecvStatus::Disconnected);
}

}  // namespace
}  // namespace app
