#include "upload/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "support/faults.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;
using testing_support::can_plant;
using testing_support::kEveryPlant;
using testing_support::Plant;
using testing_support::plant_name;
using testing_support::Planted;
using testing_support::planted_write_error;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using testing_support::WriteLimit;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteAtomic, CreatesEveryMissingFolderThenTheFile) {
  TempDir dir;
  const mode_t old_mask = ::umask(022);
  auto written = write_atomic(dir / "a/b/c/x.json", "{}");
  ::umask(old_mask);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(dir / "a/b/c/x.json"), "{}");
  EXPECT_EQ(names_in(dir / "a/b/c"), std::vector<std::string>{"x.json"});
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir / "a/b/c/x.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(WriteAtomic, ReplacesTheWholeContent) {
  TempDir dir;
  write_file(dir / "state.json", std::string(10000, 'o'));
  ASSERT_TRUE(write_atomic(dir / "state.json", "new").ok());
  EXPECT_EQ(read_file(dir / "state.json"), "new");
  ASSERT_TRUE(write_atomic(dir / "state.json", "").ok());
  EXPECT_EQ(read_file(dir / "state.json"), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteAtomic, RelativePathWithoutFolder) {
  TempDir dir;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  auto written = write_atomic("plain.json", "1");
  fs::current_path(old_cwd);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(dir / "plain.json"), "1");
}

TEST(WriteAtomic, TemporaryFileIsNamedAfterTheTargetAndTheProcess) {
  TempDir dir;
  const std::string pid = writer_tag();
  // A folder in the temporary file's place makes the open fail, which shows the name used.
  struct Case {
    std::string target, temp;
  } cases[] = {
      {"state.json", ".state.json." + pid + ".tmp"},
      {"\xff\xfe.json", ".file." + pid + ".tmp"},
  };
  for (const auto& c : cases) {
    fs::create_directory(dir / c.temp);
    auto written = write_atomic(dir / c.target, "x");
    ASSERT_FALSE(written.ok()) << c.temp;
    EXPECT_EQ(written.error(), "Is a directory (os error 21)") << c.temp;
    fs::remove(dir / c.temp);
    ASSERT_TRUE(write_atomic(dir / c.target, "x").ok()) << c.temp;
    EXPECT_EQ(read_file(dir / c.target), "x");
  }
}

TEST(WriteAtomic, FolderThatCannotBeCreatedReturnsTheErrorAndWritesNothing) {
  TempDir dir;
  write_file(dir / "plain", "file in the folder's place");
  auto written = write_atomic(dir / "plain/x.json", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "File exists (os error 17)");
  written = write_atomic(dir / "plain/deeper/x.json", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Not a directory (os error 20)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"plain"});
}

TEST(WriteAtomic, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  fs::create_directories(dir / "target.json/inside");
  auto written = write_atomic(dir / "target.json", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target.json"});
}

// A write limit makes the write fail as on a full disk (the tests on a real full file system
// need a mount). The failed write removes the temporary file.
TEST(WriteAtomic, AFailedWriteRemovesTheTemporaryFileAndKeepsTheTarget) {
  TempDir dir;
  write_file(dir / "x.json", "old");
  {
    WriteLimit limit(0);
    auto written = write_atomic(dir / "x.json", "new");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "File too large (os error 27)");
  }
  EXPECT_EQ(read_file(dir / "x.json"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.json"});

  auto writer = AtomicWriter::open(dir / "x.json");
  ASSERT_TRUE(writer.ok()) << writer.error();
  {
    WriteLimit limit(0);
    auto piece = writer->write("new");
    ASSERT_FALSE(piece.ok());
    EXPECT_EQ(piece.error(), "File too large (os error 27)");
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.json"});
  EXPECT_FALSE(writer->commit().ok());
  EXPECT_EQ(read_file(dir / "x.json"), "old");
}

// The temporary name is predictable, and for the sent rows the same for every process.
// Whatever stands there that is not the program's own plain file makes the save fail at once,
// as a full disk would, and stays exactly as it was: no link is followed (config.json with its
// token would land in the victim, made 0600), no FIFO hangs the writer, no hard link or
// foreign file gets the bytes.
TEST(WriteAtomic, RefusesWhatIsPlantedAtTheTemporaryNameAndLeavesItAsItWas) {
  const std::string tag = writer_tag();
  struct Writer {
    const char* name;
    std::string target, temp;
    WriteOptions options;
  } writers[] = {
      {"a secret",
       "config.json",
       ".config.json." + tag + ".tmp",
       {.access = FileAccess::OwnerOnly}},
      {"a synced file", "state.json", ".state.json." + tag + ".tmp", {}},
      {"an unsynced file",
       "_retail__enUS.bin",
       "._retail__enUS.bin." + tag + ".tmp",
       {.sync = false}},
  };
  for (const Writer& writer : writers) {
    for (const Plant plant : kEveryPlant) {
      const std::string row = std::string(plant_name(plant)) + ", " + writer.name;
      if (!can_plant(plant)) {
        std::cout << "not tested without root: " << row << "\n";
        continue;
      }
      TempDir dir, scratch;
      write_file(dir / writer.target, "old");
      Planted planted(plant, dir / writer.temp, scratch.path());
      auto written = write_atomic(dir / writer.target, "{\"token\": \"secret\"}", writer.options);
      ASSERT_FALSE(written.ok()) << row;
      EXPECT_EQ(written.error(), planted_write_error(plant)) << row;
      EXPECT_EQ(planted.changes(), "") << row;
      EXPECT_EQ(read_file(dir / writer.target), "old") << row;
      std::vector<std::string> expected = {writer.temp, writer.target};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names_in(dir.path()), expected) << row;
    }
  }
}

// A pass cut off by a kill leaves its own plain file behind; one of this process's id is
// taken over, whatever mode it was left with.
TEST(WriteAtomic, ALeftOverFileOfTheProgramsOwnIsTakenOverWithTheSecretsMode) {
  TempDir dir;
  const fs::path temp = dir / (".config.json." + writer_tag() + ".tmp");
  write_file(temp, std::string(5000, 'z'));
  ASSERT_EQ(::chmod(temp.c_str(), 0666), 0);
  ASSERT_TRUE(write_atomic(dir / "config.json", "{}", {.access = FileAccess::OwnerOnly}).ok());
  EXPECT_EQ(read_file(dir / "config.json"), "{}");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(WriteAtomic, LeftOverTemporaryFileIsTruncatedAndReused) {
  TempDir dir;
  write_file(dir / (".x.json." + writer_tag() + ".tmp"), std::string(5000, 'z'));
  ASSERT_TRUE(write_atomic(dir / "x.json", "short").ok());
  EXPECT_EQ(read_file(dir / "x.json"), "short");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.json"});
}

TEST(AtomicWriter, PiecesBecomeTheFileOnlyAtCommit) {
  TempDir dir;
  write_file(dir / "q.json", "old");
  const std::string temp = ".q.json." + writer_tag() + ".tmp";
  {
    auto writer = AtomicWriter::open(dir / "q.json");
    ASSERT_TRUE(writer.ok()) << writer.error();
    ASSERT_TRUE(writer->write("ne").ok());
    ASSERT_TRUE(writer->write("w").ok());
    EXPECT_EQ(read_file(dir / "q.json"), "old");
    ASSERT_TRUE(writer->commit().ok());
  }
  EXPECT_EQ(read_file(dir / "q.json"), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q.json"});
  {
    // Abandoned before its commit: the target keeps its content, the temporary file goes.
    auto writer = AtomicWriter::open(dir / "q.json");
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->write("half").ok());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{temp, "q.json"}));
  }
  EXPECT_EQ(read_file(dir / "q.json"), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"q.json"});
}

TEST(TempFileName, IsMadeAndRecognisedOnlyInTheWriterOwnForms) {
  const std::string tag = "4242-0123456789abcdef";
  EXPECT_EQ(temp_file_name("state.json", TempName::PerProcess, tag),
            ".state.json.4242-0123456789abcdef.tmp");
  EXPECT_EQ(temp_file_name("\xff.json", TempName::PerProcess, tag),
            ".file.4242-0123456789abcdef.tmp");
  EXPECT_EQ(temp_file_name("_retail__enUS.bin", TempName::Shared, tag), "_retail__enUS.tmp");
  EXPECT_EQ(temp_file_name("a.b.bin", TempName::Shared, tag), "a.b.tmp");
  const std::optional<std::string> none;
  struct Case {
    std::string name;
    TempName naming;
    std::optional<std::string> base;
  } cases[] = {
      {".state.json.4242-0123456789abcdef.tmp", TempName::PerProcess, "state.json"},
      {".state.json.1-ffffffffffffffff.tmp", TempName::PerProcess, "state.json"},
      {"._retail__enUS.bin.7-0000000000000000.tmp", TempName::PerProcess, "_retail__enUS.bin"},
      {".state.json.4242-0123456789ABCDEF.tmp", TempName::PerProcess, none},
      {".state.json.4242-0123456789abcde.tmp", TempName::PerProcess, none},
      {".state.json.4242-0123456789abcdef0.tmp", TempName::PerProcess, none},
      {".state.json.4242-.tmp", TempName::PerProcess, none},
      {".state.json.-0123456789abcdef.tmp", TempName::PerProcess, none},
      {".state.json.0-0123456789abcdef.tmp", TempName::PerProcess, none},
      {".state.json.4242-0123456789abcdeg.tmp", TempName::PerProcess, none},
      {".state.json.4242-01234567-9abcdef.tmp", TempName::PerProcess, none},
      // The form of earlier versions, which left such files behind.
      {".state.json.4242.tmp", TempName::PerProcess, "state.json"},
      {".1.json.1.tmp", TempName::PerProcess, "1.json"},
      {"..json.99.tmp", TempName::PerProcess, ".json"},
      {".state.json.0.tmp", TempName::PerProcess, none},
      {".state.json.04242.tmp", TempName::PerProcess, none},
      {".state.json.+42.tmp", TempName::PerProcess, none},
      {".state.json.-42.tmp", TempName::PerProcess, none},
      {".state.json. 42.tmp", TempName::PerProcess, none},
      {".state.json.99999999999.tmp", TempName::PerProcess, none},
      {".state.json..tmp", TempName::PerProcess, none},
      {".state.json.42.tmp~", TempName::PerProcess, none},
      {".state.json.42.TMP", TempName::PerProcess, none},
      {"state.json.42.tmp", TempName::PerProcess, none},
      {".42.tmp", TempName::PerProcess, none},
      {"..42.tmp", TempName::PerProcess, none},
      {"_retail__enUS.tmp", TempName::Shared, "_retail__enUS"},
      {"notes.tmp", TempName::Shared, "notes"},
      {"a.b.tmp", TempName::Shared, "a.b"},
      {".tmp", TempName::Shared, none},
      {"_retail__enUS.bin", TempName::Shared, none},
      {"_retail__enUS.tmp", TempName::PerProcess, none},
  };
  for (const Case& c : cases) EXPECT_EQ(temp_name_base(c.name, c.naming), c.base) << c.name;
}

// Two live writers at one name: a desktop program and a command-line pass saving the same
// sent-rows file, or two processes with one pid number in different pid namespaces. The second
// must neither truncate nor write the first one's file, and the first one's save goes through.
TEST(WriteAtomic, AWriterThatFindsItsNameHeldGivesUpWithoutTouchingIt) {
  TempDir dir;
  write_file(dir / "x.bin", "old");
  auto first = AtomicWriter::open(dir / "x.bin");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->write("first").ok());

  auto second = write_atomic(dir / "x.bin", "second");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Resource temporarily unavailable (os error 11)");

  ASSERT_TRUE(first->commit().ok());
  EXPECT_EQ(read_file(dir / "x.bin"), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.bin"});
  // Once the first is done, the name is free again.
  ASSERT_TRUE(write_atomic(dir / "x.bin", "second").ok());
  EXPECT_EQ(read_file(dir / "x.bin"), "second");
}

// A process's tag: its id, then random bytes of its own, the same for every save it makes.
TEST(WriterTag, IsTheProcessIdThenSixteenHexDigits) {
  const std::string tag = writer_tag();
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(tag.size(), pid.size() + 17) << tag;
  EXPECT_EQ(tag.substr(0, pid.size() + 1), pid + "-") << tag;
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", pid.size() + 1), std::string::npos) << tag;
  EXPECT_EQ(writer_tag(), tag);
  EXPECT_EQ(
      temp_name_base(temp_file_name("queue.json", TempName::PerProcess, tag), TempName::PerProcess),
      "queue.json");
}

// Between an open and its lock the name may lose its file: the writer that held it renamed it
// over the target, or the clean-up removed it, and a new file may stand there. Whoever then
// gets the lock holds a file that is no longer at the name and must not write or remove by it.
TEST(LockIfNamed, RefusesAFileThatLostItsNameBeforeTheLock) {
  struct Case {
    const char* name;
    void (*meanwhile)(const fs::path& temp, const fs::path& target);
    std::string error;  // empty: locked
  } cases[] = {
      {"still named", [](const fs::path&, const fs::path&) {}, ""},
      {"renamed over the target",
       [](const fs::path& temp, const fs::path& target) { fs::rename(temp, target); },
       kTempFileTakenAway},
      {"removed", [](const fs::path& temp, const fs::path&) { fs::remove(temp); },
       kTempFileTakenAway},
      {"removed and made again",
       [](const fs::path& temp, const fs::path&) {
         fs::remove(temp);
         write_file(temp, "another writer's");
       },
       kTempFileTakenAway},
      {"replaced by a link",
       [](const fs::path& temp, const fs::path& target) {
         fs::remove(temp);
         fs::create_symlink(target, temp);
       },
       kTempFileTakenAway},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path temp = dir / ".x.json.1.tmp";
    write_file(temp, "left over");
    write_file(dir / "x.json", "old");
    auto folder = base::open_folder(dir.path(), true);
    ASSERT_TRUE(folder.ok());
    auto opened = base::open_regular_file(folder->get(), temp.filename(), O_RDONLY);
    ASSERT_TRUE(opened.ok()) << c.name;
    c.meanwhile(temp, dir / "x.json");
    const auto locked = lock_if_named(folder->get(), ".x.json.1.tmp", *opened);
    EXPECT_EQ(locked.ok() ? std::string() : locked.error(), c.error) << c.name;
  }
}

// A writer in another pid namespace (Flatpak, a container, unshare) may have any process id,
// one that no process has out here among them. The clean-up goes by the lock alone, so it
// leaves that writer's file, and the writer's save goes through.
TEST(RemoveLeftOverTempFiles, LeaveAFileHeldInAnotherPidNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a pid namespace";
  TempDir dir;
  write_file(dir / "queue.json", "old");
  // The writer gets this id in its namespace, an id that is free out here.
  const pid_t free_here = testing_support::gone_pid();
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const auto writer = [&] {
    auto opened = AtomicWriter::open(dir / "queue.json");
    if (!opened || !opened->write("new")) ::_exit(4);
    const std::string name = temp_file_name("queue.json", TempName::PerProcess, writer_tag());
    if (::write(ready[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) {
      ::_exit(5);
    }
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(6);
    ::_exit(opened->commit() ? 0 : 7);
  };
  const auto wait_for = [](pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return 8;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 9;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(77);
    const pid_t init = ::fork();  // the namespace's first process, pid 1 in there
    if (init < 0) ::_exit(3);
    if (init == 0) {
      // The next id the namespace hands out; without this the writer is pid 2.
      if (FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w")) {
        std::fprintf(last, "%d", static_cast<int>(free_here - 1));
        std::fclose(last);
      }
      const pid_t inner = ::fork();
      if (inner < 0) ::_exit(3);
      if (inner == 0) writer();
      ::_exit(wait_for(inner));
    }
    ::_exit(wait_for(init));
  }
  ::close(ready[1]);
  ::close(go[0]);
  char buffer[64] = {};
  const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
  if (got > 0) {
    const std::string name(buffer, static_cast<std::size_t>(got));
    std::cout << "the writer's file in its namespace: " << name << "\n";
    remove_left_over_temp_files(dir.path(), FolderLink::Follow, TempName::PerProcess,
                                [](std::string_view target) { return target == "queue.json"; });
    EXPECT_TRUE(fs::exists(dir / name)) << "the clean-up removed a live writer's file";
    EXPECT_EQ(::write(go[1], "g", 1), 1);
  }
  ::close(ready[0]);
  ::close(go[1]);
  const int status = wait_for(child);
  if (status == 77) GTEST_SKIP() << "this machine refuses a new pid namespace";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(dir / "queue.json"), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"queue.json"});
}

// NFS without a lock manager, say: flock fails for want of locks. Every file is still
// written, in one piece or in many, synced or not, and leaves nothing behind.
TEST(WriteAtomic, WhereTheFileSystemKeepsNoLocksEveryFileIsWrittenWithoutOne) {
  for (const int error : {ENOLCK, EOPNOTSUPP}) {
    const std::string row = base::os_error_text(error);
    TempDir dir;
    write_file(dir / "state.json", "old");
    write_file(dir / "_retail__enUS.bin", "old rows");
    testing_support::FlockFails no_locks(error);
    ASSERT_TRUE(write_atomic(dir / "state.json", "new").ok()) << row;
    EXPECT_EQ(read_file(dir / "state.json"), "new") << row;
    {
      auto writer = AtomicWriter::open(dir / "queue.json");
      ASSERT_TRUE(writer.ok()) << row << ": " << writer.error();
      ASSERT_TRUE(writer->write("{").ok()) << row;
      ASSERT_TRUE(writer->write("}").ok()) << row;
      ASSERT_TRUE(writer->commit().ok()) << row;
    }
    EXPECT_EQ(read_file(dir / "queue.json"), "{}") << row;
    const auto unsynced = write_atomic(dir / "_retail__enUS.bin", "new rows", {.sync = false});
    ASSERT_TRUE(unsynced.ok()) << row << ": " << unsynced.error();
    EXPECT_EQ(read_file(dir / "_retail__enUS.bin"), "new rows") << row;
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"_retail__enUS.bin", "queue.json", "state.json"}))
        << row;
  }
}

// Two machines that share a home over NFS without locks may run two writers with one process
// id. A name made of the id alone would have both write one file and rename a mix: the file of
// the other machine's writer, at the name this process's id alone would give, is left to it.
TEST(WriteAtomic, WhereTheFileSystemKeepsNoLocksAWriterWithTheSameIdElsewhereKeepsItsFile) {
  TempDir dir;
  write_file(dir / "state.json", "old");
  const fs::path theirs = dir / (".state.json." + std::to_string(::getpid()) + ".tmp");
  write_file(theirs, "the other machine's half");
  testing_support::FlockFails no_locks(ENOLCK);
  ASSERT_TRUE(write_atomic(dir / "state.json", "new").ok());
  EXPECT_EQ(read_file(dir / "state.json"), "new");
  ASSERT_TRUE(fs::exists(theirs));
  EXPECT_EQ(read_file(theirs), "the other machine's half");
}

// Without locks the clean-up cannot ask a writer whether it is at work, and the id in a name
// tells nothing (another machine's, another namespace's: a writer killed as pid 1 there has an
// id that always exists here). A file goes once nothing has written it for
// kUnlockedLeftOverAge, whatever its name's id.
TEST(RemoveLeftOverTempFiles, WhereTheFileSystemKeepsNoLocksGoByTheFilesAgeAlone) {
  const std::string gone = std::to_string(testing_support::gone_pid());
  const std::int64_t now = std::time(nullptr);
  const std::int64_t old = kUnlockedLeftOverAge + 60;
  struct Case {
    const char* name;
    std::string file;
    std::int64_t age;  // seconds since its last write
    bool removed;
  } cases[] = {
      {"a gone writer's, old", ".state.json." + gone + ".tmp", old, true},
      {"a gone writer's, just old enough", ".state.json." + gone + ".tmp", kUnlockedLeftOverAge,
       true},
      {"a gone writer's, nearly old enough", ".state.json." + gone + ".tmp",
       kUnlockedLeftOverAge - 30, false},
      {"a gone writer's, just written", ".state.json." + gone + ".tmp", 5, false},
      {"of pid 1, old", ".queue.json.1.tmp", old, true},
      {"of this process's id, old", ".state.json." + std::to_string(::getpid()) + ".tmp", old,
       true},
      {"a tagged name, old", ".state.json.1-0123456789abcdef.tmp", old, true},
      {"a tagged name, just written", ".state.json.1-0123456789abcdef.tmp", 5, false},
      {"a written-to file from the future", ".state.json." + gone + ".tmp", -120, false},
      {"a shared name, old", "state.tmp", old, true},
      {"a shared name, just written", "state.tmp", 5, false},
  };
  testing_support::FlockFails no_locks(ENOLCK);
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / c.file, "left over");
    const struct timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / c.file).c_str(), times, 0), 0) << c.name;
    const TempName naming = c.file == "state.tmp" ? TempName::Shared : TempName::PerProcess;
    remove_left_over_temp_files(dir.path(), FolderLink::Follow, naming, [](std::string_view base) {
      return base == "state.json" || base == "queue.json" || base == "state";
    });
    EXPECT_EQ(fs::exists(dir / c.file), !c.removed) << c.name;
  }
}

}  // namespace
}  // namespace upload
