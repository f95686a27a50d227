// Test helpers for code that must not trust what it finds at its own file names: things to
// plant there (links, FIFOs, hard links, someone else's file, a folder) that can tell whether
// they were touched, a limit that makes writes fail as on a full disk, a process id that is
// gone, and a child process under a user without any home folder. Header-only; tests only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

enum class Plant {
  LinkToVictim,      // a symbolic link to another file of the user's
  DanglingLink,      // a symbolic link to a name where nothing exists yet
  Fifo,              // nobody has it open
  FifoWithReader,    // the test holds it open for reading, so a non-blocking writer gets in
  HardLinkToVictim,  // a second name of another file of the user's
  OtherUsersFile,    // a regular file, writable by all, owned by someone else (needs root)
  Folder,
};

inline const char* plant_name(Plant plant) {
  switch (plant) {
    case Plant::LinkToVictim: return "link to a victim";
    case Plant::DanglingLink: return "dangling link";
    case Plant::Fifo: return "FIFO";
    case Plant::FifoWithReader: return "FIFO with a reader";
    case Plant::HardLinkToVictim: return "hard link to a victim";
    case Plant::OtherUsersFile: return "another user's file";
    case Plant::Folder: return "folder";
  }
  return "?";
}

inline constexpr Plant kEveryPlant[] = {
    Plant::LinkToVictim,     Plant::DanglingLink,   Plant::Fifo,  Plant::FifoWithReader,
    Plant::HardLinkToVictim, Plant::OtherUsersFile, Plant::Folder};

// Only root can give a file to another user.
inline bool can_plant(Plant plant) { return plant != Plant::OtherUsersFile || ::geteuid() == 0; }

inline constexpr uid_t kOtherUser = 54320;

// One planted thing at `at`; a victim, when it needs one, lies in `scratch` (outside the
// folder under test). Plants on construction, so a failure to plant fails the test there.
class Planted {
 public:
  Planted(Plant plant, std::filesystem::path at, const std::filesystem::path& scratch)
      : plant_(plant),
        at_(std::move(at)),
        victim_(scratch / "victim"),
        dangling_(scratch / "nothing") {
    namespace fs = std::filesystem;
    fs::create_directories(at_.parent_path());
    write_file(victim_, kVictimBytes);
    EXPECT_EQ(::chmod(victim_.c_str(), 0644), 0);
    switch (plant_) {
      case Plant::LinkToVictim: fs::create_symlink(victim_, at_); break;
      case Plant::DanglingLink: fs::create_symlink(dangling_, at_); break;
      case Plant::Fifo: EXPECT_EQ(::mkfifo(at_.c_str(), 0644), 0); break;
      case Plant::FifoWithReader:
        EXPECT_EQ(::mkfifo(at_.c_str(), 0644), 0);
        reader_ = ::open(at_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader_, 0);
        break;
      case Plant::HardLinkToVictim: fs::create_hard_link(victim_, at_); break;
      case Plant::OtherUsersFile:
        write_file(at_, kVictimBytes);
        EXPECT_EQ(::chown(at_.c_str(), kOtherUser, kOtherUser), 0);
        EXPECT_EQ(::chmod(at_.c_str(), 0666), 0);
        break;
      case Plant::Folder: fs::create_directory(at_); break;
    }
  }
  ~Planted() {
    if (reader_ >= 0) ::close(reader_);
  }
  Planted(const Planted&) = delete;
  Planted& operator=(const Planted&) = delete;

  // Empty when the victim is as planted and, with `name_kept`, the planted thing still stands
  // at its name unchanged; else what differs.
  std::string changes(bool name_kept = true) const {
    namespace fs = std::filesystem;
    std::string out;
    struct stat info {};
    if (::stat(victim_.c_str(), &info) != 0 || read_file(victim_) != kVictimBytes ||
        (info.st_mode & 07777) != 0644) {
      out += "the victim changed; ";
    }
    if (fs::exists(fs::symlink_status(dangling_))) out += "the dangling link's target was made; ";
    if (!name_kept) return out;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(at_, ec);
    switch (plant_) {
      case Plant::LinkToVictim:
      case Plant::DanglingLink:
        if (!fs::is_symlink(status) ||
            fs::read_symlink(at_, ec) != (plant_ == Plant::LinkToVictim ? victim_ : dangling_)) {
          out += "the link is not as planted; ";
        }
        break;
      case Plant::Fifo:
      case Plant::FifoWithReader:
        if (!fs::is_fifo(status)) out += "the FIFO is gone; ";
        if (reader_ >= 0) {
          char byte = 0;
          if (::read(reader_, &byte, 1) > 0) out += "something was written into the FIFO; ";
        }
        break;
      case Plant::HardLinkToVictim:
        if (::stat(at_.c_str(), &info) != 0 || info.st_nlink != 2) out += "the hard link is gone; ";
        break;
      case Plant::OtherUsersFile:
        if (::lstat(at_.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != kOtherUser || (info.st_mode & 07777) != 0666 ||
            read_file(at_) != kVictimBytes) {
          out += "the other user's file changed; ";
        }
        break;
      case Plant::Folder:
        if (!fs::is_directory(status) || !fs::is_empty(at_, ec)) out += "the folder changed; ";
        break;
    }
    return out;
  }

 private:
  static constexpr const char* kVictimBytes = "the victim's own bytes";
  Plant plant_;
  std::filesystem::path at_;
  std::filesystem::path victim_;
  std::filesystem::path dangling_;
  int reader_ = -1;
};

// The error that a write to the name finds, for writers that open what they find there.
inline std::string planted_write_error(Plant plant) {
  switch (plant) {
    case Plant::LinkToVictim:
    case Plant::DanglingLink: return "Too many levels of symbolic links (os error 40)";
    case Plant::Fifo: return "No such device or address (os error 6)";
    case Plant::FifoWithReader: return "not a regular file";
    case Plant::HardLinkToVictim: return "has other hard links";
    case Plant::OtherUsersFile: return "owned by another user";
    case Plant::Folder: return "Is a directory (os error 21)";
  }
  return "?";
}

// While it lives, a write that would make any regular file longer than `bytes` fails with
// EFBIG ("File too large"), the way a write fails on a full disk, without a full file system.
// Process-wide: only the test's own thread may write meanwhile.
class WriteLimit {
 public:
  explicit WriteLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);  // else the process is killed instead
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~WriteLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  WriteLimit(const WriteLimit&) = delete;
  WriteLimit& operator=(const WriteLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// The id of a process that has ended and been waited for: no process has it (until the ids
// come round again, after millions of new processes).
inline pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  EXPECT_GT(child, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return child;
}

// A user id without an entry in the password database.
inline uid_t stranger_uid() {
  uid_t stranger = 54321;
  while (::getpwuid(stranger) != nullptr) ++stranger;
  return stranger;
}

// Runs `body` in a child process under stranger_uid() with HOME, QN_HOME and the XDG folders
// unset and TMPDIR set to `tmpdir`, so no home folder is known and the program's folders are
// the temporary folder's. Gives what `body` returned, with "child failed" when it did not
// finish; none when the test does not run as root, the one user that can take such an id.
inline std::optional<std::string> as_stranger(const std::filesystem::path& tmpdir,
                                              const std::function<std::string()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  const uid_t stranger = stranger_uid();
  return in_child(
      [&] {
        for (const char* name : {"HOME", "QN_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
          ::unsetenv(name);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        return ::setgid(stranger) == 0 && ::setuid(stranger) == 0;
      },
      body);
}

// A folder that anyone may make names in, like /tmp: where the stranger's temporary folder
// lies.
inline void open_to_all(const std::filesystem::path& folder) {
  EXPECT_EQ(::chmod(folder.c_str(), 01777), 0);
}

}  // namespace testing_support
