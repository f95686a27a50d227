// The removal of temporary files that killed processes left beside the program's records:
// which names in which folders go, and everything that must stay (files a running process may
// be writing, anything planted that only looks like a left-over, other folders). Real files,
// FIFOs and links in temporary folders, and the program itself for the command-line pass.
#include "app/left_overs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "game/flavors.hpp"
#include "support/child_process.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"
#include "upload/scan.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing_support::gone_pid;
using testing_support::Plant;
using testing_support::plant_name;
using testing_support::Planted;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// A process that runs until the test is over: its id is that of a live writer.
class LiveProcess {
 public:
  LiveProcess() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[1]);
      char byte;
      while (::read(fds[0], &byte, 1) < 0) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    write_end_ = fds[1];
  }
  ~LiveProcess() {
    ::close(write_end_);  // the child's read ends
    ::waitpid(pid_, nullptr, 0);
  }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int write_end_ = -1;
};

// Holds the flock that a save holds on its temporary file while it writes.
base::Fd hold_like_a_writer(const fs::path& temp) {
  base::Fd fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << temp;
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << temp;
  return fd;
}

std::string tmp_name(const std::string& target, const std::string& pid) {
  return "." + target + "." + pid + ".tmp";
}

// Every name below `folder`, folders marked with a trailing "/".
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string name = entry.path().lexically_relative(folder).string();
    if (entry.symlink_status().type() == fs::file_type::directory) name += "/";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A flavor with the addon installed, whose Data folder the program writes Uploaded.lua into.
game::Flavor flavor_with_addon(const fs::path& path) {
  game::Flavor flavor;
  flavor.name = path.filename().string();
  flavor.path = path;
  flavor.addon_installed = true;
  fs::create_directories(path / "Interface" / "AddOns" / "VoviredaZazode" / "Data");
  return flavor;
}

// Whether a writer is alive is told by its lock, never by the process id in the name: a live
// process's id, or this process's own, may belong to a killed writer in another pid namespace.
TEST(LeftOvers, GoOnlyWhenNoWriterHoldsThemAndTheNameIsExactlyOneTheProgramGives) {
  TempDir root;
  const fs::path qn = root / "qn";
  ScopedEnv env("QN_HOME", qn.string());
  const std::string gone = std::to_string(gone_pid());
  LiveProcess live;
  const std::string alive = std::to_string(live.pid());
  const std::string ours = std::to_string(::getpid());
  const game::Flavor retail = flavor_with_addon(root / "game" / "_retail_");
  game::Flavor without = flavor_with_addon(root / "game" / "_classic_");
  without.addon_installed = false;
  const std::string data = "game/_retail_/Interface/AddOns/VoviredaZazode/Data/";
  const std::string other_data = "game/_classic_/Interface/AddOns/VoviredaZazode/Data/";
  struct Case {
    std::string path;  // below the test's root, a plain file of this user's
    bool removed;
    bool held = false;  // a writer holds it locked
  } cases[] = {
      {"qn/" + tmp_name("config.json", gone), true},
      {"qn/" + tmp_name("state.json", gone), true},
      {"qn/" + tmp_name("queue.json", gone), true},
      {"qn/" + tmp_name("state.json", alive), true},
      {"qn/" + tmp_name("queue.json", ours), true},
      {"qn/" + tmp_name("config.json", alive), false, true},
      {"qn/" + tmp_name("state.json", ours), false, true},
      {"qn/" + tmp_name("state.json", gone + "-0123456789abcdef"), true},
      {"qn/" + tmp_name("queue.json", alive + "-fedcba9876543210"), false, true},
      {"qn/" + tmp_name("state.json", gone + "-0123456789ABCDEF"), false},
      {"qn/" + tmp_name("other.json", gone), false},
      {"qn/" + tmp_name("file", gone), false},
      {"qn/" + tmp_name("Uploaded.lua", gone), false},
      {"qn/" + tmp_name("state.json", "0"), false},
      {"qn/" + tmp_name("state.json", "0" + gone), false},
      {"qn/" + tmp_name("state.json", "-" + gone), false},
      {"qn/" + tmp_name("state.json", "+" + gone), false},
      {"qn/" + tmp_name("state.json", " " + gone), false},
      {"qn/" + tmp_name("state.json", "99999999999"), false},
      {"qn/" + tmp_name("state.json", ""), false},
      {"qn/.state.json." + gone + ".tmp~", false},
      {"qn/.state.json." + gone + ".TMP", false},
      {"qn/state.json." + gone + ".tmp", false},
      {"qn/." + gone + ".tmp", false},
      {"qn/sub/" + tmp_name("state.json", gone), false},  // not the program's folder
      {"qn/rejected/" + tmp_name("1700000000-1.json", gone), true},
      {"qn/rejected/" + tmp_name("a_B-9.json", gone), true},
      {"qn/rejected/" + tmp_name(".json", gone), true},  // an id without any kept character
      {"qn/rejected/" + tmp_name("1700000000-1.json", alive), false, true},
      {"qn/rejected/" + tmp_name("a.b.json", gone), false},
      {"qn/rejected/" + tmp_name("1700000000-1.txt", gone), false},
      {"qn/rejected/sub/" + tmp_name("1700000000-1.json", gone), false},
      {"qn/hotfix/_retail__enUS.tmp", true},
      {"qn/hotfix/_classic-era__deDE.tmp", true},
      {"qn/hotfix/_retail__frFR.tmp", false, true},
      {"qn/hotfix/_retail__enUS.bin", false},
      {"qn/hotfix/" + tmp_name("_retail__enUS.bin", gone + "-0123456789abcdef"), true},
      {"qn/hotfix/" + tmp_name("_retail__deDE.bin", ours + "-0123456789abcdef"), false, true},
      {"qn/hotfix/" + tmp_name("notes.bin", gone + "-0123456789abcdef"), false},
      {"qn/hotfix/" + tmp_name("_retail__enUS.tmp", gone + "-0123456789abcdef"), false},
      {"qn/hotfix/notes.tmp", false},  // the user's own: no label ends so
      {"qn/hotfix/x_enU5.tmp", false},
      {"qn/hotfix/to_read.tmp", false},  // four letters, but no locale
      {"qn/hotfix/x_ENus.tmp", false},
      {"qn/hotfix/_enUS.tmp", false},
      {"qn/hotfix/a.b.tmp", false},
      {"qn/hotfix/.tmp", false},
      {"qn/hotfix/x y_enUS.tmp", false},
      {"qn/hotfix/" + tmp_name("state.json", gone), false},
      {"qn/hotfix/sub/_retail__enUS.tmp", false},
      {"qn/other/_retail__enUS.tmp", false},
      {data + tmp_name("Uploaded.lua", gone), true},
      {data + tmp_name("Uploaded.lua", ours), true},
      {data + tmp_name("Uploaded.lua", alive), false, true},
      {data + tmp_name("Pack.lua", gone), false},
      {data + "notes.tmp", false},
      {data + tmp_name("state.json", gone), false},
      {other_data + tmp_name("Uploaded.lua", gone), false},  // no pass writes there
  };
  std::vector<base::Fd> writers;
  for (const auto& c : cases) {
    write_file(root / c.path, "left over");
    if (c.held) writers.push_back(hold_like_a_writer(root / c.path));
  }

  remove_left_over_files({retail, without});

  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(root / c.path), !c.removed) << c.path;
    if (c.held) {
      EXPECT_EQ(testing_support::read_file(root / c.path), "left over") << c.path;
    }
  }
}

// Anything but a plain file of this user's at such a name was not made by the program: it is
// neither opened nor removed, nor is what it leads to. A second name of a file is only a name:
// removing it leaves the file to its other one.
TEST(LeftOvers, WhatIsPlantedAtTheirNamesStays) {
  const std::string gone = std::to_string(gone_pid());
  for (const Plant plant : testing_support::kEveryPlant) {
    if (!testing_support::can_plant(plant)) {
      std::cout << "not tested without root: " << plant_name(plant) << "\n";
      continue;
    }
    for (const std::string& name :
         {tmp_name("state.json", gone), "rejected/" + tmp_name("1-1.json", gone),
          std::string("hotfix/_retail__enUS.tmp")}) {
      TempDir root, scratch;
      ScopedEnv env("QN_HOME", (root / "qn").string());
      Planted planted(plant, root / "qn" / name, scratch.path());
      remove_left_over_files({});
      const bool name_goes = plant == Plant::HardLinkToVictim;
      EXPECT_EQ(planted.changes(!name_goes), "") << plant_name(plant) << " at " << name;
      EXPECT_EQ(fs::exists(fs::symlink_status(root / "qn" / name)), !name_goes)
          << plant_name(plant) << " at " << name;
    }
  }
}

// The configuration and the data folder apart: each is cleared of its own files' names only,
// and the program's folders inside the data folder must be real folders, while the two
// folders themselves may be the user's links.
TEST(LeftOvers, EachFolderLosesOnlyItsOwnFilesAndLinkedSubfoldersAreNotEntered) {
  TempDir root;
  ScopedEnv qn("QN_HOME", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", (root / "c").string());
  ScopedEnv data("XDG_DATA_HOME", (root / "linked-data").string());
  const std::string gone = std::to_string(gone_pid());
  const fs::path c = root / "c" / "com.vorazida.dedirizer";
  const fs::path d = root / "d";
  for (const fs::path& folder : {c, d, root / "elsewhere"}) {
    for (const char* target : {"config.json", "state.json", "1-1.json"})
      write_file(folder / tmp_name(target, gone), "left over");
    write_file(folder / "_retail__enUS.tmp", "left over");
  }
  fs::create_directories(root / "linked-data");
  fs::create_directory_symlink(d, root / "linked-data" / "com.vorazida.dedirizer");
  fs::create_directory_symlink(root / "elsewhere", d / "rejected");
  fs::create_directory_symlink(root / "elsewhere", d / "hotfix");

  remove_left_over_files({});

  EXPECT_EQ(tree(c), (std::vector<std::string>{tmp_name("1-1.json", gone),
                                               tmp_name("state.json", gone), "_retail__enUS.tmp"}));
  EXPECT_EQ(tree(d),
            (std::vector<std::string>{tmp_name("1-1.json", gone), tmp_name("config.json", gone),
                                      "_retail__enUS.tmp", "hotfix", "rejected"}));
  EXPECT_EQ(tree(root / "elsewhere").size(), 4u);
}

// Earlier versions let rejected/ grow without end: the clean-up before the first save holds it
// to its cap, the oldest files going first.
TEST(LeftOvers, RefusedBatchesOfEarlierVersionsAreHeldToTheCap) {
  TempDir root;
  ScopedEnv qn("QN_HOME", root.path().string());
  const fs::path oldest = root / "rejected" / "1600000000-1.json";
  const fs::path newer = root / "rejected" / "1600000000-2.json";
  write_file(oldest, "");
  // As long as the whole cap, without filling the disk.
  ASSERT_EQ(::truncate(oldest.c_str(), static_cast<off_t>(upload::kQueueCap)), 0);
  const timespec long_ago[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, oldest.c_str(), long_ago, 0), 0);
  write_file(newer, "{}");

  remove_left_over_files({});
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(newer));
}

// Without a home folder the files lie in the temporary folder. Another user's folder there is
// not the program's, and nothing in it is touched; the user's own is cleaned as any other.
TEST(LeftOvers, InTheTemporaryFolderOnlyWhenItIsThisUsersAlone) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as a user without home folder and to give a folder to "
                    "another user";
  }
  const uid_t stranger = testing_support::stranger_uid();
  const std::string gone = std::to_string(gone_pid());
  for (const uid_t owner : {uid_t{0}, stranger}) {
    TempDir tmp;
    testing_support::open_to_all(tmp.path());
    const fs::path folder = tmp / "com.vorazida.dedirizer";
    const std::vector<fs::path> left = {folder / tmp_name("state.json", gone),
                                        folder / "rejected" / tmp_name("1-1.json", gone),
                                        folder / "hotfix" / "_retail__enUS.tmp"};
    for (const fs::path& path : left) write_file(path, "left over");
    for (const fs::path& f : {folder, folder / "rejected", folder / "hotfix"}) {
      ASSERT_EQ(::chown(f.c_str(), owner, owner), 0);
      ASSERT_EQ(::chmod(f.c_str(), owner == stranger ? 0700 : 0777), 0);
    }
    // The user's own, from before the folder was someone else's to plant in.
    for (const fs::path& path : left) ASSERT_EQ(::chown(path.c_str(), stranger, stranger), 0);
    const auto done = testing_support::as_stranger(tmp.path(), [] {
      remove_left_over_files({});
      return std::string("done");
    });
    ASSERT_EQ(done, "done");
    for (const fs::path& path : left) EXPECT_EQ(fs::exists(path), owner != stranger) << path;
  }
}

// The command-line pass cleans up only when it sends: a dry run writes, and removes, nothing.
// The test process stands for a desktop program beside it, with a save under way.
TEST(LeftOvers, TheCommandLinePassRemovesThemOnlyWhenItSends) {
  TempDir root;
  const fs::path qn = root / "qn";
  fs::create_directories(root / "home");
  const std::string gone = std::to_string(gone_pid());
  const fs::path addon = root / "game" / "_retail_" / "Interface" / "AddOns" / "VoviredaZazode";
  write_file(addon / "VoviredaZazode.toc", "## Version: 1.0\n");
  const fs::path dead = qn / tmp_name("queue.json", gone);
  const fs::path dead_rows = qn / "hotfix" / "_retail__enUS.tmp";
  const fs::path dead_uploaded = addon / "Data" / tmp_name("Uploaded.lua", gone);
  const fs::path running = qn / tmp_name("queue.json", std::to_string(::getpid()));
  const fs::path running_rows = qn / "hotfix" / "_retail__deDE.tmp";
  const std::vector<fs::path> all = {dead, dead_rows, dead_uploaded, running, running_rows};
  for (const fs::path& path : all) write_file(path, "x");
  const base::Fd writer = hold_like_a_writer(running);
  const base::Fd rows_writer = hold_like_a_writer(running_rows);
  const auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> env = {"HOME=" + (root / "home").string(), "QN_HOME=" + qn.string(),
                                    "QN_SITE=http://127.0.0.1:9"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return testing_support::run_child(DEDIRIZER_BINARY, args, env, root.path());
  };
  // The addon has recorded nothing yet: neither pass has anything to send.
  EXPECT_EQ(run({"--once", "--game", (root / "game").string()}).exit_code, 0);
  for (const fs::path& path : all) EXPECT_TRUE(fs::exists(path)) << "after a dry run: " << path;
  EXPECT_EQ(run({"--once", "--send", "--game", (root / "game").string()}).exit_code, 0);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(dead_rows));
  EXPECT_FALSE(fs::exists(dead_uploaded));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(running_rows));
}

}  // namespace
}  // namespace app
