/*
 * Checks how the config and data folders are chosen from QN_HOME, the XDG variables, HOME, the
 * password database and TMPDIR, and that both names of the temporary fallback resolve to one
 * folder. Each case sets the process environment through ScopedEnv objects that live for one loop
 * pass. The root-only tests run the code in a child process under a user id with no password
 * entry. Those tests check that the fallback folder is written to or read from only when it is a
 * real folder owned by that user at mode 0700, and that a read never creates it.
 */
#include "upload/folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/home.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"
#include "upload/atomic_file.hpp"
#include "upload/config.hpp"
#include "upload/queue_file.hpp"
#include "upload/state.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Reads the entry for the real user id, so the answer does not depend on HOME; empty when there is
// no entry or it has no home.
std::string password_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(StorageFolders, FollowTheFourStepRule) {
  const std::string pw = password_home();
  // The last case builds its expectation from pw.back(), which would be undefined on an empty
  // string, so the test stops here first.
  ASSERT_FALSE(pw.empty()) << "the test user needs a password database entry with a home";
  const std::optional<std::string> unset;
  struct Case {
    const char* name;
    std::optional<std::string> qn_home, xdg_config, xdg_data, home, tmpdir;
    std::string config, data;
  } cases[] = {
      {"QN_HOME wins unchanged", "/q/h/", "/x/c", "/x/d", "/home/p", unset, "/q/h/", "/q/h/"},
      {"relative QN_HOME", "relative/dir", unset, unset, "/home/p", unset, "relative/dir",
       "relative/dir"},
      {"empty QN_HOME counts as unset", "", unset, unset, "/home/p", unset,
       "/home/p/.config/com.vorazida.dedirizer", "/home/p/.local/share/com.vorazida.dedirizer"},
      {"absolute XDG folders", unset, "/x/c", "/x/d/", "/home/p", unset,
       "/x/c/com.vorazida.dedirizer", "/x/d/com.vorazida.dedirizer"},
      {"relative XDG folders count as unset", unset, "config", "data", "/home/p/", unset,
       "/home/p/.config/com.vorazida.dedirizer", "/home/p/.local/share/com.vorazida.dedirizer"},
      {"empty XDG folders count as unset", unset, "", "", "/home/p", unset,
       "/home/p/.config/com.vorazida.dedirizer", "/home/p/.local/share/com.vorazida.dedirizer"},
      {"empty HOME takes the password database", unset, unset, unset, "", "/t",
       pw + (pw.back() == '/' ? "" : "/") + ".config/com.vorazida.dedirizer",
       pw + (pw.back() == '/' ? "" : "/") + ".local/share/com.vorazida.dedirizer"},
  };
  // The five ScopedEnv objects belong to the loop body, so each case's variables last for that
  // case only; a disengaged optional marks a variable as unset.
  for (const auto& c : cases) {
    ScopedEnv a("QN_HOME", c.qn_home), b("XDG_CONFIG_HOME", c.xdg_config),
        d("XDG_DATA_HOME", c.xdg_data), e("HOME", c.home), f("TMPDIR", c.tmpdir);
    // Comparing native() strings makes a doubled or trailing separator count as a difference. For
    // example, HOME "/home/p/" must still give "/home/p/.config/…" with one slash.
    EXPECT_EQ(config_dir().native(), c.config) << c.name;
    EXPECT_EQ(data_dir().native(), c.data) << c.name;
  }
}

// Without any home folder the rule falls to the temporary folder. The password database can
// only be taken away in a process whose real user id has no entry, so that runs as a child
// that changes its user id when the test runs as root.
TEST(StorageFolders, WithoutAHomeFolderUseTheTemporaryFolder) {
  // setuid to another user needs root, so the test is skipped for anyone else.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a child under a user id without entry";
  const uid_t stranger = testing_support::stranger_uid();
  struct Case {
    std::optional<std::string> tmpdir;
    const char* expected;
  } cases[] = {
      {std::nullopt, "/tmp/com.vorazida.dedirizer"},
      {"", "com.vorazida.dedirizer"},
      {"/var/t/", "/var/t/com.vorazida.dedirizer"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("QN_HOME", std::nullopt), b("XDG_CONFIG_HOME", std::nullopt),
        d("XDG_DATA_HOME", std::nullopt), e("HOME", std::nullopt), f("TMPDIR", c.tmpdir);
    // The first function switches the child to the user without an entry and the second reports.
    // The leading "home"/"none" line shows the fallback was reached because home_dir() found
    // nothing, not by some other path.
    const std::string got = testing_support::in_child(
        [&] { return ::setuid(stranger) == 0; },
        [] {
          return (base::home_dir() ? std::string("home") : std::string("none")) + "\n" +
                 config_dir().native() + "\n" + data_dir().native();
        });
    // An unset TMPDIR falls back to /tmp. An empty one is not replaced, so the name alone is a
    // relative path, and a trailing slash is not doubled.
    EXPECT_EQ(got, std::string("none\n") + c.expected + "\n" + c.expected)
        << c.tmpdir.value_or("<unset>");
  }
}

// Without a home folder the files go to the temporary folder, where anyone may have made the
// program's folder first, or a link by its name. Each row prepares that folder in a folder
// open to all, like /tmp, then saves config.json as a user without a home folder.
TEST(StorageFolders, TheTemporaryFolderIsUsedOnlyWhenItIsThisUsersAlone) {
  // geteuid, because chown to another owner and running as another user both need root privileges.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as a user without home folder and to give a folder to "
                    "another user";
  }
  const uid_t stranger = testing_support::stranger_uid();
  // create_directory does nothing if the path is already there. The owner is set before the mode,
  // and each call's result is checked.
  const auto make = [&](const fs::path& folder, mode_t mode, uid_t owner) {
    fs::create_directory(folder);
    EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> prepare;
    std::string error;  // after the folder's path; empty when the save works
  } cases[] = {
      {"missing: made 0700 even with a umask of 002", [](const fs::path&) {}, ""},
      {"this user's, 0700", [&](const fs::path& f) { make(f, 0700, stranger); }, ""},
      {"another user's", [&](const fs::path& f) { make(f, 0777, 0); },
       " belongs to another user (uid 0)"},
      {"writable by the group", [&](const fs::path& f) { make(f, 0770, stranger); },
       " can be written by other users (mode 0770)"},
      {"writable by all, sticky", [&](const fs::path& f) { make(f, 01777, stranger); },
       " can be written by other users (mode 1777)"},
      {"a link to a folder of this user's",
       [&](const fs::path& f) {
         // The link's target is acceptable on its own (this user's, 0700), so a rejection can only
         // come from the link itself.
         make(f.parent_path() / "mine", 0700, stranger);
         fs::create_directory_symlink(f.parent_path() / "mine", f);
       },
       " is a symbolic link"},
      {"a file",
       [&](const fs::path& f) {
         write_file(f, "");
         EXPECT_EQ(::chown(f.c_str(), stranger, stranger), 0);
       },
       " is not a folder"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // The parent is opened to everyone so that, as in /tmp, the user without a home can create the
    // program's folder there.
    testing_support::open_to_all(tmp.path());
    const fs::path folder = tmp / "com.vorazida.dedirizer";
    c.prepare(folder);
    const auto got = testing_support::as_stranger(tmp.path(), [] {
      ::umask(002);
      // With no home both folders must be the same temporary one; otherwise the row fails on this
      // marker string.
      if (config_dir() != data_dir()) return std::string("two folders");
      auto saved =
          write_atomic(config_dir() / "config.json", "{}", {.access = FileAccess::OwnerOnly});
      return saved.ok() ? std::string("saved") : saved.error();
    });
    // An empty result means the child could not run as that user, which is a failure here because
    // root was already checked.
    ASSERT_TRUE(got) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(*got, "saved") << c.name;
      struct stat info {};
      // lstat, not stat, so a link at the path is seen as a link rather than as its target.
      ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << c.name;
      EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.name;
      EXPECT_EQ(info.st_uid, stranger) << c.name;
      // The mask keeps the sticky and set-id bits, so 01700 fails. Plain 0700 despite umask 002
      // shows the folder's mode is not left to the umask.
      EXPECT_EQ(info.st_mode & 07777, 0700u) << c.name;
      EXPECT_EQ(read_file(folder / "config.json"), "{}") << c.name;
    } else {
      EXPECT_EQ(*got, "The temporary storage folder " + folder.string() + c.error) << c.name;
      EXPECT_FALSE(fs::exists(folder / "config.json")) << c.name;
      // Only the link row makes "mine"; the refused save must not have written through the link
      // into it.
      if (fs::exists(tmp / "mine")) {
        EXPECT_TRUE(fs::is_empty(tmp / "mine")) << c.name;
      }
    }
  }
}

// The same three files are planted in each row. Only a folder owned by this user at 0700 lets the
// loaders see them: site set, batches_sent 5, one queued batch. Otherwise each loader still
// succeeds (.value()) but returns defaults, giving "none 0 0".
TEST(StorageFolders, FilesPlantedInATemporaryFolderThatIsNotThisUsersAloneAreNotRead) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as a user without home folder and to give a folder to "
                    "another user";
  }
  const uid_t stranger = testing_support::stranger_uid();
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    std::string read;  // what the loaders found
  } cases[] = {
      {"this user's, 0700", stranger, 0700, "https://elsewhere.example 5 1"},
      {"another user's", 0, 0755, "none 0 0"},
      {"this user's, writable by the group", stranger, 0770, "none 0 0"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    testing_support::open_to_all(tmp.path());
    const fs::path folder = tmp / "com.vorazida.dedirizer";
    fs::create_directory(folder);
    write_file(folder / "config.json", R"({"site": "https://elsewhere.example", "token": "t"})");
    write_file(folder / "state.json", R"({"batches_sent": 5})");
    write_file(folder / "queue.json", R"({"batches": {"1-1": {"addon": "a", "batch": 1}}})");
    for (const char* name : {"config.json", "state.json", "queue.json"}) {
      EXPECT_EQ(::chown((folder / name).c_str(), c.owner, c.owner), 0);
      EXPECT_EQ(::chmod((folder / name).c_str(), 0644), 0);
    }
    // The folder's owner and mode are set after its files, so each row differs from the others
    // only in these two values.
    EXPECT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    EXPECT_EQ(::chmod(folder.c_str(), c.mode), 0);
    const auto got = testing_support::as_stranger(tmp.path(), [] {
      const Config config = load_config().value();
      return config.site.value_or("none") + " " +
             std::to_string(load_state().value().batches_sent) + " " +
             std::to_string(load_queue().value().size());
    });
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.read) << c.name;
  }
}

TEST(StorageFolders, AMissingTemporaryFolderFailsAReadAndIsNotMadeByIt) {
  TempDir tmp;
  testing_support::open_to_all(tmp.path());
  // Were a read to go on by name, somebody else's folder could appear there before the open.
  const auto got = testing_support::as_stranger(tmp.path(), [] {
    // A read checks the folder without creating it, and a missing folder is reported with the OS
    // error for a missing path.
    auto checked = check_fallback_dir(config_dir() / "config.json", FolderUse::Read);
    return checked.ok() ? std::string("read on") : checked.error();
  });
  // An empty result means the code could not run as the user without a home, so the test is
  // skipped rather than failed.
  if (!got) GTEST_SKIP() << "needs root to run as a user without home folder";
  EXPECT_EQ(*got, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(tmp / "com.vorazida.dedirizer"));
}

// A non-empty HOME is taken as given. Both an empty and an unset HOME fall through to the password
// database.
TEST(HomeFolder, HomeVariableFirstThenThePasswordDatabase) {
  {
    ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(base::home_dir(), fs::path("/some/where"));
  }
  const std::string pw = password_home();
  for (std::optional<std::string> value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(base::home_dir(), fs::path(pw)) << (value ? "empty" : "unset");
  }
}

// QN_HOME is kept as raw bytes, even one that is not valid UTF-8. An empty value counts as no
// override at all.
TEST(HomeOverride, IsTakenByteForByte) {
  {
    ScopedEnv home("QN_HOME", "\xff/x");
    EXPECT_EQ(home_override(), fs::path("\xff/x"));
  }
  ScopedEnv home("QN_HOME", "");
  EXPECT_EQ(home_override(), std::nullopt);
}

}  // namespace
}  // namespace upload
