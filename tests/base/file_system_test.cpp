/*
 * Checks that os_error_text puts the system's description before the error number, and that
 * create_folders makes nested folders and reports, as that text, what blocks a path.
 */
#include "base/file_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/temp_dir.hpp"

namespace base {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
}

TEST(CreateFolders, MakesEveryMissingFolderAndTellsWhatStandsInTheWay) {
  TempDir dir;
  // A regular file where a folder is expected makes creating it, and anything below it, fail.
  write_file(dir / "plain", "a file in a folder's place");
  struct Case {
    const char* path;
    std::string error;  // empty: made
  } cases[] = {
      {"a/b/c", ""},
      {"a/b/c", ""},  // already there
      {"plain", "File exists (os error 17)"},
      {"plain/deeper", "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    const auto made = create_folders(dir / c.path);
    // A success maps to an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(made.ok() ? std::string() : made.error(), c.error) << c.path;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
}

}  // namespace
}  // namespace base
