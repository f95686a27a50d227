/*
 * Tests how the game folder is found. wine_prefixes lists candidate Wine prefixes under a home
 * folder in a fixed order of roots. game_dir_candidates turns each prefix into its two Program
 * Files game paths. search_game takes a configured folder that exists, or else the first candidate
 * that is a folder, and then fills in the flavors and account files found there. A folder listing
 * that fails during the search ends up in listing_error instead of in a game that seems to have no
 * files.
 */
#include "game/search.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "game/accounts.hpp"
#include "support/faults.hpp"
#include "support/temp_dir.hpp"

namespace game {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Steam's compatdata root, relative to the home folder. Each entry under it is listed with "pfx"
// appended, while the other roots list their entries as they are.
constexpr const char* kSteam = ".local/share/Steam/steamapps/compatdata";

// The "Program Files (x86)" candidate. For the same prefix, game_dir_candidates puts it before the
// plain one.
fs::path x86(const fs::path& prefix) {
  return prefix / "drive_c" / "Program Files (x86)" / "World of Warcraft";
}
fs::path plain(const fs::path& prefix) {
  return prefix / "drive_c" / "Program Files" / "World of Warcraft";
}
// A game installation with one flavor at the given folder.
void install_game(const fs::path& game_dir) {
  fs::create_directories(game_dir / "_retail_" / "WTF");
}

// ~/.wine comes first even though it was never created. After it come Games, Faugus, native
// Bottles, Flatpak Bottles, native Steam, ~/.steam and Flatpak Steam. A plain file such as
// "a-file" counts as an entry like a folder does.
TEST(WinePrefixes, DefaultPrefixFirstThenEachRootInOrderWithSortedEntries) {
  TempDir home;
  fs::create_directories(home / "Games" / "wow");
  write_file(home / "Games" / "a-file", "any kind of entry counts");
  fs::create_directories(home / "Faugus" / "f");
  fs::create_directories(home / ".local/share/bottles/bottles" / "b");
  fs::create_directories(home / ".var/app/com.usebottles.bottles/data/bottles/bottles" / "fb");
  // The ids sort differently by bytes than by number: byte order gives "10", "12345", "9", which
  // is the order expected below.
  for (const char* id : {"9", "12345", "10"}) fs::create_directories(home / kSteam / id);
  fs::create_directories(home / ".steam/steam/steamapps/compatdata" / "s");
  fs::create_directories(
      home / ".var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata" / "v");

  const fs::path h = home.path();
  EXPECT_EQ(wine_prefixes(h).value(),
            (std::vector<fs::path>{
                h / ".wine",
                h / "Games" / "a-file",
                h / "Games" / "wow",
                h / "Faugus" / "f",
                h / ".local/share/bottles/bottles" / "b",
                h / ".var/app/com.usebottles.bottles/data/bottles/bottles" / "fb",
                h / kSteam / "10" / "pfx",
                h / kSteam / "12345" / "pfx",
                h / kSteam / "9" / "pfx",
                h / ".steam/steam/steamapps/compatdata" / "s" / "pfx",
                h / ".var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata" /
                    "v" / "pfx",
            }));
}

// Games is a regular file and compatdata is a file, so both roots are skipped without an error.
// Faugus is a link to a folder, so it is followed, and its entry is listed under the link's path
// rather than the target's.
TEST(WinePrefixes, SkipsRootsThatCannotBeListed) {
  TempDir home;
  write_file(home / "Games", "a file where a root should be");
  fs::create_directories(home / ".local/share/Steam/steamapps");
  write_file(home / kSteam, "x");
  fs::create_directories(home / "elsewhere" / "p");
  fs::create_directory_symlink(home / "elsewhere", home / "Faugus");
  EXPECT_EQ(wine_prefixes(home.path()).value(),
            (std::vector<fs::path>{home / ".wine", home / "Faugus" / "p"}));
}

TEST(GameDirCandidates, ProgramFilesX86FirstAndNoDuplicates) {
  // "/h//Games/a" counts as a duplicate of "/h/Games/a" and is dropped. Each prefix keeps the
  // place of its first appearance, with x86 before plain.
  const std::vector<fs::path> prefixes = {"/h/.wine", "/h/Games/a", "/h/.wine", "/h//Games/a"};
  EXPECT_EQ(game_dir_candidates(prefixes),
            (std::vector<fs::path>{x86("/h/.wine"), plain("/h/.wine"), x86("/h/Games/a"),
                                   plain("/h/Games/a")}));
}

// A configured folder that exists wins even when it holds no flavor. The installation under the
// home folder is never looked at, so the flavors and account files stay empty.
TEST(SearchGame, UsesAConfiguredFolderEvenWithoutAGameInIt) {
  TempDir tmp;
  install_game(x86(tmp / "home" / ".wine"));
  fs::create_directories(tmp / "picked");
  const GameSearch found = search_game(tmp / "picked", tmp / "home");
  EXPECT_EQ(found.game_dir, tmp / "picked");
  EXPECT_TRUE(found.flavors.empty());
  EXPECT_TRUE(found.account_files.empty());
}

TEST(SearchGame, FillsFlavorsAndAccountsFromTheConfiguredFolder) {
  TempDir tmp;
  const fs::path game = tmp / "World of Warcraft";
  // This saved-variables file is reported as an account file whose second member is unset.
  write_file(game / "_retail_" / "WTF" / "Account" / "A" / "SavedVariables" / "VoviredaZazode.lua",
             "x");
  // _classic_ has no WTF folder but still counts as a flavor. Flavors come back sorted by name, so
  // _classic_ comes before _retail_ even though _retail_ was created first.
  fs::create_directories(game / "_classic_" / "Interface" / "AddOns");
  // With no home folder there are no prefixes, so everything found must come from the configured
  // folder.
  const GameSearch found = search_game(game, std::nullopt);
  EXPECT_EQ(found.game_dir, game);
  ASSERT_EQ(found.flavors.size(), 2u);
  EXPECT_EQ(found.flavors[0].name, "_classic_");
  EXPECT_EQ(found.flavors[1].name, "_retail_");
  EXPECT_EQ(found.account_files,
            (std::vector<AccountFile>{{game / "_retail_" / "WTF" / "Account" / "A" /
                                           "SavedVariables" / "VoviredaZazode.lua",
                                       std::nullopt}}));
}

TEST(SearchGame, SearchesThePrefixesWhenTheConfiguredFolderIsGone) {
  TempDir tmp;
  install_game(plain(tmp / "home" / "Games" / "wow"));
  write_file(tmp / "a-file", "x");
  // A path that does not exist, a path to a regular file and an empty path are each treated as "no
  // configured folder", and each falls back to the prefix search.
  for (const fs::path& configured : {tmp / "vanished", tmp / "a-file", fs::path()}) {
    const GameSearch found = search_game(configured, tmp / "home");
    EXPECT_EQ(found.game_dir, plain(tmp / "home" / "Games" / "wow")) << configured;
    EXPECT_EQ(found.flavors.size(), 1u) << configured;
  }
}

TEST(SearchGame, TakesTheFirstCandidateThatIsAFolder) {
  // Each case installs its games under a fresh home folder. expected is the installation that must
  // win, given relative to that home.
  struct Case {
    std::string label;
    std::vector<fs::path> installs;  // relative to the home folder
    fs::path expected;
  } cases[] = {
      {"default prefix beats Steam",
       {x86(fs::path(kSteam) / "1" / "pfx"), plain(".wine")},
       plain(".wine")},
      {"x86 beats plain", {plain("Games/wow"), x86("Games/wow")}, x86("Games/wow")},
      {"Games before Faugus", {x86("Faugus/a"), plain("Games/z")}, plain("Games/z")},
      {"Steam entries in byte order",
       {x86(fs::path(kSteam) / "9" / "pfx"), x86(fs::path(kSteam) / "10" / "pfx")},
       x86(fs::path(kSteam) / "10" / "pfx")},
      {"Steam entry without pfx is no prefix",
       {x86(fs::path(kSteam) / "1"), x86("Faugus/f")},
       x86("Faugus/f")},
      {"Games entry without pfx", {x86("Games/wow/pfx"), x86("Games/wow")}, x86("Games/wow")},
  };
  // In "Steam entry without pfx", compatdata/1 is not a prefix by itself, so its game is never a
  // candidate. In "Games entry without pfx", Games/wow is the prefix, so Games/wow/pfx is never
  // searched.
  for (const auto& c : cases) {
    TempDir home;
    for (const auto& install : c.installs) install_game(home / install);
    EXPECT_EQ(search_game(std::nullopt, home.path()).game_dir, home / c.expected) << c.label;
  }
}

// A regular file at the x86 path is passed over. The plain path is a link to a real installation,
// so it is taken, and game_dir keeps the link's path rather than tmp/real.
TEST(SearchGame, ACandidateLinkedToAFolderCountsAFileDoesNot) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  write_file(x86(home / ".wine"), "a regular file with the candidate's name");
  install_game(tmp / "real");
  fs::create_directories(plain(home / ".wine").parent_path());
  fs::create_directory_symlink(tmp / "real", plain(home / ".wine"));
  const GameSearch found = search_game(std::nullopt, home);
  EXPECT_EQ(found.game_dir, plain(home / ".wine"));
  EXPECT_EQ(found.flavors.size(), 1u);

  // A linked prefix root is followed as well.
  TempDir other;
  // Here the prefix root entry Games/wow is itself a link to a bottle elsewhere, and the search
  // still finds the game through it.
  install_game(x86(tmp / "bottle"));
  fs::create_directories(other / "Games");
  fs::create_directory_symlink(tmp / "bottle", other / "Games" / "wow");
  EXPECT_EQ(search_game(std::nullopt, other.path()).game_dir, x86(other / "Games" / "wow"));
}

TEST(SearchGame, FindsNothingWithoutAHomeFolderOrAnInstallation) {
  TempDir home;
  // No home, an empty home path, and an existing home with no installation all give an empty
  // result with no game_dir.
  for (const auto& h : {std::optional<fs::path>(), std::optional<fs::path>(fs::path()),
                        std::optional<fs::path>(home.path())}) {
    const GameSearch found = search_game(std::nullopt, h);
    EXPECT_EQ(found.game_dir, std::nullopt);
    EXPECT_TRUE(found.flavors.empty());
    EXPECT_TRUE(found.account_files.empty());
  }
}

// The overload without a home folder reads HOME. An empty HOME falls back to the password database
// entry for the current user.
TEST(SearchGame, LooksInTheHomeFolderOfTheEnvironment) {
  TempDir home;
  install_game(x86(home / ".wine"));
  {
    const ScopedEnv env("HOME", home.path().string());
    EXPECT_EQ(search_game(std::nullopt).game_dir, x86(home / ".wine"));
  }
  // An empty HOME is no home folder: the password database's entry takes its place.
  const ScopedEnv env("HOME", "");
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(search_game(std::nullopt).game_dir,
            search_game(std::nullopt, fs::path(entry->pw_dir)).game_dir);
  // This shows the fallback did not reach the temporary home, whose installation would otherwise
  // have been found.
  EXPECT_NE(search_game(std::nullopt).game_dir, x86(home / ".wine"));
}

// A listing that fails for want of memory stops the search with its error: the flavors and
// files it would have found are unknown, not absent, and taken for absent they would make the
// engine forget what those files hold.
TEST(SearchGame, AListingThatFailsIsTheSearchsErrorNotAGameWithoutFiles) {
  // The game sits in the Games root of the home folder, so the same installation can be reached
  // either as the configured folder or through the search.
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path game = x86(home / "Games" / "wow");
  write_file(game / "_retail_" / "WTF" / "Account" / "A" / "SavedVariables" / "VoviredaZazode.lua",
             "x");
  // failing is the folder whose listing is made to fail. configured is what search_game is given:
  // the game folder itself, or nothing, so that the search has to find it.
  struct Case {
    const char* name;
    fs::path failing;
    std::optional<fs::path> configured;
  } cases[] = {
      {"a root of the prefixes", home / "Games", std::nullopt},
      {"the game folder", game, game},
      {"the game folder found by the search", game, std::nullopt},
      {"an account folder", game / "_retail_" / "WTF" / "Account", game},
  };
  for (const Case& c : cases) {
    {
      // The listing of c.failing fails with ENOMEM only while this guard is alive. The block
      // limits the failure to the first search.
      testing_support::ListingFails no_memory(c.failing, ENOMEM);
      const GameSearch found = search_game(c.configured, home);
      // The error text is the displayed path, then the system's text for the errno, then "(os
      // error N)". For ENOMEM, N is 12.
      EXPECT_EQ(found.listing_error,
                display_path(c.failing) + ": Cannot allocate memory (os error 12)")
          << c.name;
      EXPECT_TRUE(found.account_files.empty()) << c.name;
    }
    // With the guard gone the same search finds the one account file. The failed listing was the
    // only thing that emptied account_files.
    const GameSearch found = search_game(c.configured, home);
    EXPECT_EQ(found.listing_error, std::nullopt) << c.name;
    EXPECT_EQ(found.account_files.size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace game
