/*
 * Tests how game folders are found and read. is_flavor_name checks a folder name, list_flavors
 * finds the flavors under or at a path and orders them, read_flavor fills a Flavor with its
 * preference and its add-on and pack versions, and selected_flavor picks one. Tests build folder
 * trees in a TempDir with make_dir and install_addon, then compare names or whole Flavor values.
 * Files are read only up to base::kMaxSmallFileBytes and must be UTF-8; a file over the limit or
 * not UTF-8 counts as missing.
 */
#include "game/flavors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/file_read.hpp"
#include "support/temp_dir.hpp"

namespace game {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// create_directories makes every missing parent and does nothing for a folder that exists, so
// tests may call it on overlapping paths.
void make_dir(const fs::path& path) { fs::create_directories(path); }

// A flavor folder with the addon installed, its files given relative to the addon folder.
void install_addon(const fs::path& flavor, const std::map<std::string, std::string>& files = {}) {
  // The addon folder is made even with no files, which is enough for addon_installed.
  make_dir(flavor / "Interface" / "AddOns" / "VoviredaZazode");
  // Calling this again on the same flavor adds or replaces files, which the pack version test
  // relies on.
  for (const auto& [name, text] : files) {
    write_file(flavor / "Interface" / "AddOns" / "VoviredaZazode" / name, text);
  }
}

// Names in list order, so a test can state the expected order as one vector.
std::vector<std::string> names_of(const std::vector<Flavor>& flavors) {
  std::vector<std::string> names;
  for (const auto& flavor : flavors) names.push_back(flavor.name);
  return names;
}

// Cases such as "___" passing and "__" failing show the three-byte minimum; a leading space fails
// the underscore check.
TEST(FlavorName, NeedsThreeBytesAndAnUnderscoreAtBothEnds) {
  const std::pair<std::string, bool> cases[] = {
      {"_retail_", true}, {"_a_", true}, {"___", true}, {"__", false}, {"_", false},
      {"", false},        {"b", false},  {"_a", false}, {"a_", false}, {" _a_", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_flavor_name(name), expected) << name;
}

// _x_ has neither an add-on nor an account folder, b and __ fail the name, and _f_ is a file, so
// only _a_ and _b_ count.
TEST(ListFlavors, FindsTheChildrenWithAnAddOnOrAccountFolder) {
  TempDir tmp;
  make_dir(tmp / "_a_" / "Interface" / "AddOns");
  make_dir(tmp / "_b_" / "WTF");
  make_dir(tmp / "_x_" / "Cache");
  make_dir(tmp / "b" / "WTF");
  make_dir(tmp / "__" / "WTF");
  write_file(tmp / "_f_", "a file named like a flavor");

  const auto flavors = list_flavors(tmp.path()).value();
  EXPECT_EQ(names_of(flavors), (std::vector<std::string>{"_a_", "_b_"}));
  EXPECT_EQ(flavors[0].path, tmp / "_a_");
  // An AddOns folder without the addon's own folder inside leaves addon_installed false.
  EXPECT_FALSE(flavors[0].addon_installed);
}

// The linked folder counts under the link's name, not its target's.
TEST(ListFlavors, FollowsASymbolicLinkToAFlavorFolder) {
  TempDir tmp;
  make_dir(tmp / "elsewhere" / "WTF");
  make_dir(tmp / "game");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "game" / "_ptr_");
  EXPECT_EQ(names_of(list_flavors(tmp / "game").value()), std::vector<std::string>{"_ptr_"});
}

// When the given folder's own name is a flavor name, its flavor children are not looked at.
TEST(ListFlavors, AFlavorNamedGameFolderIsTheOnlyFlavorEvenWithFlavorChildren) {
  TempDir tmp;
  make_dir(tmp / "_a_" / "WTF");
  make_dir(tmp / "_a_" / "_c_" / "WTF");
  const auto flavors = list_flavors(tmp / "_a_").value();
  ASSERT_EQ(flavors.size(), 1u);
  EXPECT_EQ(flavors[0].name, "_a_");
  EXPECT_EQ(flavors[0].path, tmp / "_a_");
  // A trailing separator does not change the folder's own name.
  EXPECT_EQ(names_of(list_flavors((tmp / "_a_").string() + "/").value()),
            std::vector<std::string>{"_a_"});
}

// A folder with any other name is the flavor until one of its children is one. _x_ has only Cache,
// so wow stays alone; once _c_ has WTF, only _c_ is listed.
TEST(ListFlavors, AnOtherwiseNamedFlavorFolderIsOneUnlessItHasFlavorChildren) {
  TempDir tmp;
  make_dir(tmp / "wow" / "WTF");
  make_dir(tmp / "wow" / "_x_" / "Cache");
  const auto alone = list_flavors(tmp / "wow").value();
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].name, "wow");
  EXPECT_EQ(alone[0].path, tmp / "wow");

  make_dir(tmp / "wow" / "_c_" / "WTF");
  const auto with_child = list_flavors(tmp / "wow").value();
  ASSERT_EQ(with_child.size(), 1u);
  EXPECT_EQ(with_child[0].name, "_c_");
  EXPECT_EQ(with_child[0].path, tmp / "wow" / "_c_");
}

// A file, a path below a file, a missing folder and a folder with no flavor children each give a
// present but empty list, not an error.
TEST(ListFlavors, AFolderThatCannotBeListedOrIsNoFlavorGivesNothing) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  EXPECT_TRUE(list_flavors(tmp / "file")->empty());
  EXPECT_TRUE(list_flavors(tmp / "file" / "below")->empty());
  EXPECT_TRUE(list_flavors(tmp / "missing")->empty());
  EXPECT_TRUE(list_flavors(tmp.path())->empty());
}

// _vorazida_ is preferred by its name and _z_ by its info file, so both come first; each group is
// sorted by name bytes, putting _a_ before _a_b_ before _b_.
TEST(ListFlavors, SortsPreferredFirstThenByNameBytes) {
  TempDir tmp;
  for (const char* name : {"_b_", "_a_b_", "_z_", "_a_", "_vorazida_"})
    make_dir(tmp / name / "WTF");
  write_file(tmp / "_z_" / ".flavor.info", "classic_beta");
  EXPECT_EQ(names_of(list_flavors(tmp.path()).value()),
            (std::vector<std::string>{"_vorazida_", "_z_", "_a_", "_a_b_", "_b_"}));
}

// Interface and AddOns are matched ignoring case, and the path returned uses the spelling on disk.
TEST(AddOnsFolder, IsFoundWhateverTheCaseOfItsLetters) {
  TempDir tmp;
  make_dir(tmp / "_a_" / "interface" / "addons" / "VoviredaZazode");
  EXPECT_TRUE(is_flavor_dir(tmp / "_a_"));
  EXPECT_EQ(find_addons_dir(tmp / "_a_"), tmp / "_a_" / "interface" / "addons");
  EXPECT_EQ(addon_dir(tmp / "_a_"), tmp / "_a_" / "interface" / "addons" / "VoviredaZazode");
  const auto flavors = list_flavors(tmp.path()).value();
  ASSERT_EQ(flavors.size(), 1u);
  EXPECT_TRUE(flavors[0].addon_installed);

  // Without any add-on folder the exact spelling is given, though it does not exist.
  make_dir(tmp / "_b_");
  // With no match, the exact spelling comes back; is_flavor_dir stays false because nothing is
  // there.
  EXPECT_EQ(find_addons_dir(tmp / "_b_"), tmp / "_b_" / "Interface" / "AddOns");
  EXPECT_FALSE(is_flavor_dir(tmp / "_b_"));
  // WTF has to be spelled exactly.
  make_dir(tmp / "_b_" / "wtf");
  EXPECT_FALSE(is_flavor_dir(tmp / "_b_"));
}

// A file and a folder of another length are both passed over; a missing parent gives none.
TEST(ChildIgnoringCase, MatchesOnlyFoldersOfTheSameLength) {
  TempDir tmp;
  write_file(tmp / "interface", "a file");
  make_dir(tmp / "Interfaces");
  EXPECT_EQ(find_child_ignore_case(tmp.path(), "Interface"), std::nullopt);
  make_dir(tmp / "INTERFACE");
  EXPECT_EQ(find_child_ignore_case(tmp.path(), "Interface"), tmp / "INTERFACE");
  EXPECT_EQ(find_child_ignore_case(tmp / "missing", "Interface"), std::nullopt);
}

// When a usable info file exists, only its lower-cased text decides, so _classic_beta_ with other
// info is not preferred. Otherwise the name as written decides, so _Vorazida_ is not preferred.
// Lower-casing can lengthen text, a zero byte does not end the search, and text that is not UTF-8
// falls back to the name.
TEST(ReadFlavor, PreferenceComesFromTheLowerCasedInfoFileOrTheNameAsWritten) {
  struct Case {
    std::string name;
    std::optional<std::string> info;
    bool preferred;
  } cases[] = {
      {"_retail_", "Product: CLASSIC_BETA", true},
      {"_retail_", "build for VoRaZiDa testers", true},
      {"_retail_", "wow_classic_beta\n", true},
      {"_retail_", std::nullopt, false},
      {"_Vorazida_", std::nullopt, false},
      {"_vorazida_", std::nullopt, true},
      {"_classic_beta_", "retail", false},
      {"_x_",
       "CLASS\xC4\xB0"
       "C_BETA",
       false},                             // U+0130 lower-cases to i and a dot above
      {"_x_", "\xCE\xA3 vorazida", true},  // non-ASCII text before the word
      {"_x_", std::string("x\0vorazida", 10), true},
      {"_x_", "vorazida \xff", false},  // not UTF-8: counts as missing
  };
  // A fresh TempDir per case, so no info file carries over to the next one.
  for (const auto& c : cases) {
    TempDir tmp;
    make_dir(tmp / "f" / "WTF");
    if (c.info) write_file(tmp / "f" / ".flavor.info", *c.info);
    const Flavor flavor = read_flavor(c.name, tmp / "f");
    EXPECT_EQ(flavor.preferred, c.preferred) << c.name << " " << c.info.value_or("(none)");
    EXPECT_EQ(flavor.name, c.name);
    EXPECT_EQ(flavor.path, tmp / "f");
  }
}

// Only .toc files inside the addon's own folder are read, so without that folder both versions are
// none.
TEST(ReadFlavor, WithoutTheAddonFolderHasNoVersionsEvenWithTocFilesElsewhere) {
  TempDir tmp;
  make_dir(tmp / "f" / "Interface" / "AddOns" / "Other");
  write_file(tmp / "f" / "Interface" / "AddOns" / "VoviredaZazode.toc", "## Version: 1\n");
  write_file(tmp / "f" / "Interface" / "AddOns" / "Other" / "VoviredaZazode.toc",
             "## Version: 1\n");
  const Flavor flavor = read_flavor("_f_", tmp / "f");
  EXPECT_FALSE(flavor.addon_installed);
  EXPECT_EQ(flavor.addon_version, std::nullopt);
  EXPECT_EQ(flavor.pack_version, std::nullopt);
}

TEST(ReadFlavor, ReadsBothVersionsOfAnInstalledAddon) {
  TempDir tmp;
  install_addon(tmp / "f", {{"VoviredaZazode.toc", "## Title: Vovi\n## Version: 2.4.1\n"},
                            {"Data/Pack.lua", "VoviredaZazodePack = { version = \"2024.05\" }\n"}});
  const Flavor flavor = read_flavor("_f_", tmp / "f");
  // The fields are, in order: name, path, addon version, pack version, preferred and
  // addon_installed.
  EXPECT_EQ(flavor, (Flavor{"_f_", tmp / "f", "2.4.1", "2024.05", false, true}));
}

// Each file holds its text followed by zero bytes up to its size (a sparse file, so the large
// ones cost no disk): at the limit it is read, one byte over it counts as missing.
TEST(ReadFlavor, ASmallFileOverItsLimitCountsAsMissing) {
  struct Case {
    const char* file;  // relative to the flavor folder
    std::string text;
    void (*when_read)(Flavor&);
  } cases[] = {
      {".flavor.info", "vorazida", [](Flavor& f) { f.preferred = true; }},
      // Over the limit, the next .toc file gives the version.
      {"Interface/AddOns/VoviredaZazode/VoviredaZazode.toc", "## Version: 1\n",
       [](Flavor& f) { f.addon_version = "1"; }},
      {"Interface/AddOns/VoviredaZazode/Data/Pack.lua", "version = '1.4'\n",
       [](Flavor& f) { f.pack_version = "1.4"; }},
  };
  for (const auto& c : cases) {
    // Each file is tried at exactly the limit and one byte over.
    for (const std::uint64_t size : {base::kMaxSmallFileBytes, base::kMaxSmallFileBytes + 1}) {
      TempDir tmp;
      // Extra.toc gives version 2 as the baseline, so an unread file changes only its own field.
      install_addon(tmp / "f", {{"Extra.toc", "## Version: 2\n"}});
      write_file(tmp / "f" / c.file, c.text);
      // resize_file pads the text with zero bytes, so the text stays at the start and still parses
      // at the limit.
      fs::resize_file(tmp / "f" / c.file, size);
      Flavor expected{"_f_", tmp / "f", "2", std::nullopt, false, true};
      // Only a file within the limit moves its field off the baseline.
      if (size <= base::kMaxSmallFileBytes) c.when_read(expected);
      EXPECT_EQ(read_flavor("_f_", tmp / "f"), expected) << c.file << " of " << size << " bytes";
    }
  }
}

// Only names ending exactly in lower-case .toc, with something before the dot, are read, the
// addon-named file first. The first line whose trimmed text starts with "## Version:" gives the
// trimmed rest, even when it is empty. Unicode blanks are trimmed too, and a file that is not
// UTF-8 gives none.
TEST(AddonVersion, TakesTheFirstVersionLineOfTheTocFiles) {
  struct Case {
    std::string label;
    std::map<std::string, std::string> files;
    std::optional<std::string> version;
  } cases[] = {
      {"blanks around",
       {{"VoviredaZazode.toc", "## Title: x\n \t## Version: 1.2.3  \r\n"}},
       "1.2.3"},
      {"lower-case v", {{"VoviredaZazode.toc", "## version: 1\n"}}, std::nullopt},
      {"prefix only", {{"VoviredaZazode.toc", "## Version:\n## Version: 2\n"}}, ""},
      {"no space after colon", {{"VoviredaZazode.toc", "## Version:3"}}, "3"},
      {"unicode blanks", {{"VoviredaZazode.toc", "\xC2\xA0## Version: 4\xE3\x80\x80\n"}}, "4"},
      {"last line without newline", {{"VoviredaZazode.toc", "x\n## Version: 5"}}, "5"},
      {"other toc file",
       {{"VoviredaZazode.toc", "## Title: x\n"}, {"Extra.toc", "## Version: 6\n"}},
       "6"},
      {"other toc only", {{"VoviredaZazode_Mainline.toc", "## Version: 7\n"}}, "7"},
      {"named file first",
       {{"VoviredaZazode.toc", "## Version: 8\n"}, {"A.toc", "## Version: 9\n"}},
       "8"},
      {"not utf-8", {{"VoviredaZazode.toc", "## Version: 1\xff\n"}}, std::nullopt},
      {"other extensions",
       {{"A.TOC", "## Version: 1\n"},
        {".toc", "## Version: 2\n"},
        {"A.toc.bak", "## Version: 3\n"}},
       std::nullopt},
      {"no files", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // Installing into tmp itself makes tmp the flavor folder.
    install_addon(tmp.path(), c.files);
    EXPECT_EQ(read_addon_version(addon_dir(tmp.path())), c.version) << c.label;
  }
}

// A folder named like a .toc file is skipped, and a symbolic link to a file is followed.
TEST(AddonVersion, SkipsATocFolderAndReadsThroughLinks) {
  TempDir tmp;
  install_addon(tmp.path());
  const fs::path addon = addon_dir(tmp.path());
  make_dir(addon / "VoviredaZazode.toc");
  write_file(tmp / "real.txt", "## Version: 10\n");
  fs::create_symlink(tmp / "real.txt", addon / "Linked.toc");
  EXPECT_EQ(read_addon_version(addon), "10");
}

// The value is the quoted text after an assignment to version, either as a bare word or as a
// bracketed quoted key. A longer word ending in version does not match, and a non-quoted value
// moves on to a later assignment. An unclosed quote gives none, and any blanks, including newlines
// and Unicode ones, may sit around the "=".
TEST(PackVersion, FindsTheQuotedValueAssignedToVersion) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"version = '1.4'", "1.4"},
      {"['version'] = '2'", "2"},
      {"[\"version\" ] = \"2b\"", "2b"},
      {"data_version = '9'\nversion = '3'", "3"},
      {"versions = 5", std::nullopt},
      {"version = 12\nversion = '7'", "7"},
      {"version = '8\nrest", std::nullopt},
      {"version = '8\nversion = \"9\"", std::nullopt},  // the value runs to the next single quote
      {"version = \"it's\"", "it's"},
      {"version=''", ""},
      {"version =", std::nullopt},
      {"version =   ", std::nullopt},
      {"version = 1 version = '2'", "2"},
      {"Pack.version = \"5\"", "5"},  // a dot is no word byte
      {"xversion = '1'", std::nullopt},
      {"version\n=\n'6'", "6"},
      {"version\xC2\xA0=\xE3\x80\x80'7'", "7"},
      {"'version' = '8'", std::nullopt},  // a quoted key needs its bracket
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(find_pack_version(text), expected) << text;
}

// A missing Data/Pack.lua gives none, and so does one that is not UTF-8.
TEST(PackVersion, ComesFromDataPackLuaOfTheAddon) {
  TempDir tmp;
  install_addon(tmp.path());
  EXPECT_EQ(read_pack_version(addon_dir(tmp.path())), std::nullopt);
  // Writes or replaces Data/Pack.lua in the same addon folder between checks.
  install_addon(tmp.path(), {{"Data/Pack.lua", "version = '1.4'\n"}});
  EXPECT_EQ(read_pack_version(addon_dir(tmp.path())), "1.4");
  install_addon(tmp.path(), {{"Data/Pack.lua", "version = '1.4\xff'\n"}});
  EXPECT_EQ(read_pack_version(addon_dir(tmp.path())), std::nullopt);
}

// The configured name wins when it matches exactly, then the first preferred flavor, then the
// first flavor; an empty list gives nullptr. Results point into the given vector.
TEST(SelectedFlavor, PrefersTheConfiguredNameThenPreferredThenFirst) {
  const std::vector<Flavor> flavors = {
      {"_a_", "/g/_a_", std::nullopt, std::nullopt, false, false},
      {"_b_", "/g/_b_", std::nullopt, std::nullopt, true, false},
      {"_c_", "/g/_c_", std::nullopt, std::nullopt, true, false},
  };
  EXPECT_EQ(selected_flavor(flavors, "_c_"), &flavors[2]);
  EXPECT_EQ(selected_flavor(flavors, "_a_"), &flavors[0]);
  EXPECT_EQ(selected_flavor(flavors, "_gone_"), &flavors[1]);
  // Case matters, so _A_ misses _a_ and falls back to _b_, the first preferred flavor.
  EXPECT_EQ(selected_flavor(flavors, "_A_"), &flavors[1]);
  EXPECT_EQ(selected_flavor(flavors, std::nullopt), &flavors[1]);
  const std::vector<Flavor> plain(flavors.begin(), flavors.begin() + 1);
  EXPECT_EQ(selected_flavor(plain, std::nullopt), &plain[0]);
  EXPECT_EQ(selected_flavor({}, "_a_"), nullptr);
}

}  // namespace
}  // namespace game
