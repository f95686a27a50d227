#include "game/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "game/accounts.hpp"
#include "support/child_process.hpp"
#include "support/faults.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"

namespace game {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// What a listing gave, as text: the entries' names, "none", or "error: ...".
std::string listed(const fs::path& folder) {
  const auto got = list_folder_or_error(folder);
  if (!got.ok()) return "error: " + got.error();
  if (!*got) return "none";
  std::string names;
  for (const fs::path& entry : **got) names += entry.filename().string() + ";";
  return names;
}

// A folder that is not there, not a folder or not this user's to read is one that cannot be
// listed: it counts as empty. A failure of this machine while listing it (no memory, no file
// descriptors left) says nothing about what is in it: an error, which the lenient list_folder
// still counts as none.
TEST(ListFolder, AFolderThatCannotBeListedCountsAsEmptyAndAFailureOfThisMachineIsAnError) {
  TempDir tmp;
  testing_support::open_to_all(tmp.path());
  write_file(tmp / "folder" / "entry", "x");
  write_file(tmp / "plain", "x");
  fs::create_directories(tmp / "closed" / "inside");
  ASSERT_EQ(::chmod((tmp / "closed").c_str(), 0), 0);
  // Only root lists a folder whose mode lets nobody read it: the test takes another id then.
  const auto as_other_user = [&](const std::function<std::string()>& body) {
    return ::geteuid() == 0 ? testing_support::as_stranger(tmp.path(), body).value() : body();
  };
  const auto without_descriptors = [](const std::function<std::string()>& body) {
    return testing_support::in_child(
        [] {
          // Standard input, output and error only: every new descriptor fails with EMFILE.
          rlimit limit{};
          if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
          limit.rlim_cur = 3;
          return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
        },
        body);
  };
  const auto without_memory = [&](const std::function<std::string()>& body) {
    testing_support::ListingFails no_memory(tmp / "folder", ENOMEM);
    return body();
  };
  const auto plainly = [](const std::function<std::string()>& body) { return body(); };
  struct Case {
    const char* name;
    fs::path folder;
    std::function<std::string(const std::function<std::string()>&)> run;
    std::string expected;
  } cases[] = {
      {"a folder", tmp / "folder", plainly, "entry;"},
      {"nothing there", tmp / "missing", plainly, "none"},
      {"a file", tmp / "plain", plainly, "none"},
      {"a path through a file", tmp / "plain" / "below", plainly, "none"},
      {"a folder nobody may read", tmp / "closed", as_other_user, "none"},
      {"no file descriptor left", tmp / "folder", without_descriptors,
       "error: " + display_path(tmp / "folder") + ": Too many open files (os error 24)"},
      {"no memory", tmp / "folder", without_memory,
       "error: " + display_path(tmp / "folder") + ": Cannot allocate memory (os error 12)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run([&] { return listed(c.folder); }), c.expected) << c.name;
    const std::string lenient = c.run([&] {
      const auto entries = list_folder(c.folder);
      return entries ? std::to_string(entries->size()) + " entries" : std::string("none");
    });
    EXPECT_EQ(lenient, c.expected == "entry;" ? "1 entries" : "none") << c.name;
  }
  ASSERT_EQ(::chmod((tmp / "closed").c_str(), 0700), 0);
}

}  // namespace
}  // namespace game
