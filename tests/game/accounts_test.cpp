/*
 * Checks how account files are found under each flavor's WTF/Account folder, and how paths are
 * shown with the account name hidden. Each search test builds a folder tree in a TempDir with
 * write_file, folders and links, then compares the AccountFile pairs from find_saved_variables
 * against the expected ones. Each pair holds the addon file and, when one lies beside it,
 * Auctionator.lua. The last two tests feed fixed strings to display_path and component_text.
 */
#include "game/accounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace game {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// A flavor rooted at the given folder and named after its last component; its other fields stay
// empty or false.
Flavor flavor_at(const fs::path& path) {
  return Flavor{path.filename().string(), path, {}, {}, false, false};
}

// With an empty file name this gives the account's SavedVariables folder itself, which the tests
// use to create folders.
fs::path saved(const fs::path& flavor, const std::string& account, const std::string& file) {
  return flavor / "WTF" / "Account" / account / "SavedVariables" / file;
}

TEST(SavedVariables, ListsTheAccountsThatHoldTheAddonFile) {
  TempDir tmp;
  const fs::path f = tmp / "_retail_";
  write_file(saved(f, "ONE", "VoviredaZazode.lua"), "x");
  write_file(saved(f, "TWO", "VoviredaZazode.lua"), "x");
  write_file(saved(f, "TWO", "Auctionator.lua"), "x");
  write_file(saved(f, "AUCTION_ONLY", "Auctionator.lua"), "x");
  fs::create_directories(f / "WTF" / "Account" / "EMPTY");
  // Here SavedVariables is taken as the account folder, and the file lies directly in it rather
  // than in its own SavedVariables folder, so it is not listed.
  write_file(f / "WTF" / "Account" / "SavedVariables" / "VoviredaZazode.lua",
             "account-wide, no account");
  fs::create_directories(saved(f, "TWO", "") / "Character" / "SavedVariables");

  // Sorted by path so that only which pairs appear is compared, not the order the folders were
  // visited in.
  std::vector<AccountFile> files = find_saved_variables({flavor_at(f)}).value();
  std::sort(files.begin(), files.end(),
            [](const AccountFile& a, const AccountFile& b) { return a.path < b.path; });
  EXPECT_EQ(files, (std::vector<AccountFile>{
                       {saved(f, "ONE", "VoviredaZazode.lua"), std::nullopt},
                       {saved(f, "TWO", "VoviredaZazode.lua"), saved(f, "TWO", "Auctionator.lua")},
                   }));
}

TEST(SavedVariables, ListsOnlyRegularFilesFollowingLinks) {
  TempDir tmp;
  const fs::path f = tmp / "_retail_";
  fs::create_directories(saved(f, "FOLDER", "VoviredaZazode.lua"));
  fs::create_directories(saved(f, "BROKEN", ""));
  fs::create_symlink(tmp / "nowhere", saved(f, "BROKEN", "VoviredaZazode.lua"));
  fs::create_directories(saved(f, "LINKED", ""));
  write_file(tmp / "real.lua", "x");
  fs::create_symlink(tmp / "real.lua", saved(f, "LINKED", "VoviredaZazode.lua"));
  // A dangling link named Auctionator.lua leaves the pair's second path empty rather than dropping
  // the account.
  fs::create_directory_symlink(tmp / "nowhere", saved(f, "LINKED", "Auctionator.lua"));
  write_file(f / "WTF" / "Account" / "file", "an entry that is no folder");

  EXPECT_EQ(find_saved_variables({flavor_at(f)}).value(),
            (std::vector<AccountFile>{{saved(f, "LINKED", "VoviredaZazode.lua"), std::nullopt}}));
}

TEST(SavedVariables, GoesFlavorByFlavorAndSkipsThoseWithoutAnAccountFolder) {
  TempDir tmp;
  write_file(saved(tmp / "_b_", "B", "VoviredaZazode.lua"), "x");
  write_file(tmp / "_none_" / "WTF" / "Config.wtf", "x");
  write_file(tmp / "_lower_" / "wtf" / "account" / "L" / "SavedVariables" / "VoviredaZazode.lua",
             "x");
  write_file(tmp / "_file_" / "WTF" / "Account", "a file, not a folder");
  write_file(saved(tmp / "_a_", "A", "VoviredaZazode.lua"), "x");

  // The result keeps the order the flavors are given in, so _b_ comes before _a_, and flavors that
  // are missing, lack WTF/Account, spell it in lower case or hold a file there add nothing.
  const std::vector<Flavor> flavors = {flavor_at(tmp / "_b_"),     flavor_at(tmp / "_none_"),
                                       flavor_at(tmp / "_lower_"), flavor_at(tmp / "_file_"),
                                       flavor_at(tmp / "_a_"),     flavor_at(tmp / "_missing_")};
  EXPECT_EQ(
      find_saved_variables(flavors).value(),
      (std::vector<AccountFile>{{saved(tmp / "_b_", "B", "VoviredaZazode.lua"), std::nullopt},
                                {saved(tmp / "_a_", "A", "VoviredaZazode.lua"), std::nullopt}}));
  EXPECT_TRUE(find_saved_variables({})->empty());
}

// Normalising drops repeated separators, drops "." components after the first one and drops a
// trailing separator unless it is the root. It keeps "..", and turns bytes that are not UTF-8 into
// U+FFFD.
TEST(DisplayPath, HidesTheAccountFolderAndNormalises) {
  const std::pair<std::string, std::string> cases[] = {
      {"/games/wow/_classic_beta_/WTF/Account/ABC#1/SavedVariables/VoviredaZazode.lua",
       "/games/wow/_classic_beta_/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua"},
      {"wtf/ACCOUNT/Name", "wtf/ACCOUNT/<account>"},
      {"/x/WTF/Account", "/x/WTF/Account"},
      {"/x/WTF/Account/", "/x/WTF/Account"},
      {"/a/WTF/Account/One/WTF/Account/Two/f", "/a/WTF/Account/<account>/WTF/Account/<account>/f"},
      // The test looks at the names as written, so a hidden name never counts as "Account".
      {"/WTF/Account/Account/x", "/WTF/Account/<account>/x"},
      {"/WTF/WTF/Account/x", "/WTF/WTF/Account/<account>"},
      {"WTF/Accounts/x", "WTF/Accounts/x"},
      {"WTF//Account/./x", "WTF/Account/<account>"},
      {"/a//b/./c/", "/a/b/c"},
      {"a/b", "a/b"},
      {"./a/./b", "./a/b"},
      {".", "."},
      {"../a/..", "../a/.."},
      {"//a", "/a"},
      {"/", "/"},
      {"", ""},
      {"/a/b\xff"
       "c/d",
       "/a/b\xEF\xBF\xBD"
       "c/d"},
      {"/WTF/Account/\xff", "/WTF/Account/<account>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(display_path(in), out) << in;
}

TEST(ComponentText, GivesTheRootAndNamesAsText) {
  EXPECT_EQ(component_text("/"), "/");
  EXPECT_EQ(component_text(".."), "..");
  EXPECT_EQ(component_text("."), ".");
  EXPECT_EQ(component_text("n\xc3\xa4me"), "n\xc3\xa4me");
  // A stray byte such as 0x80 becomes the three bytes of U+FFFD.
  EXPECT_EQ(component_text("a\x80"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace game
