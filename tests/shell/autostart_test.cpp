/*
 * Tests AutostartEntry. from_environment picks the desktop-entry file and the program it starts
 * from the config-home, home and AppImage values. quote_exec_argument escapes that program path
 * for the Exec line. enable writes the file, enabled reads it back, and disable removes it.
 * Failures come back as error text. TempDir gives each test a scratch folder.
 */
#include "shell/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace {

using shell::AutostartEntry;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

TEST(AutostartEntry, LivesInTheConfigFolderAndStartsTheProgramOrItsAppImage) {
  struct Case {
    // std::nullopt stands for an unset variable.
    std::optional<std::string> xdg_config_home, home, appimage;
    std::string file, executable;
  } cases[] = {
      {"/x/config", "/home/u", std::nullopt, "/x/config/autostart/com.vorazida.dedirizer.desktop",
       "/opt/dedirizer"},
      {std::nullopt, "/home/u", std::nullopt,
       "/home/u/.config/autostart/com.vorazida.dedirizer.desktop", "/opt/dedirizer"},
      // A relative XDG_CONFIG_HOME is to be ignored, as is an empty one.
      {"relative/config", "/home/u", std::nullopt,
       "/home/u/.config/autostart/com.vorazida.dedirizer.desktop", "/opt/dedirizer"},
      {"", "/home/u", "/apps/Dedirizer.AppImage",
       "/home/u/.config/autostart/com.vorazida.dedirizer.desktop", "/apps/Dedirizer.AppImage"},
      {std::nullopt, "/home/u", "", "/home/u/.config/autostart/com.vorazida.dedirizer.desktop",
       "/opt/dedirizer"},
  };
  // An absolute config home is used as given. Otherwise the path falls back to HOME/.config. A
  // non-empty AppImage path replaces the executable.
  for (const Case& c : cases) {
    auto entry =
        AutostartEntry::from_environment(c.xdg_config_home, c.home, c.appimage, "/opt/dedirizer");
    ASSERT_TRUE(entry) << c.file;
    EXPECT_EQ(entry->file(), c.file);
    EXPECT_EQ(entry->executable(), c.executable) << c.file;
  }
  // With neither config home nor home, no path can be built and an error is returned.
  auto none =
      AutostartEntry::from_environment(std::nullopt, std::nullopt, std::nullopt, "/opt/dedirizer");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no home folder is known for the autostart entry");
}

TEST(AutostartEntry, QuotesTheExecutableByTheDesktopEntryRules) {
  struct Case {
    std::string path;
    std::string exec;  // as written in the file
  } cases[] = {
      {"/opt/dedirizer", R"("/opt/dedirizer")"},
      {"/home/a b/dedirizer", R"("/home/a b/dedirizer")"},
      {"/tmp/100%/d", R"("/tmp/100%%/d")"},
      {"/tmp/$HOME/d", R"("/tmp/\\$HOME/d")"},
      {"/tmp/a\"b/d", R"("/tmp/a\\"b/d")"},
      {"/tmp/a`b/d", R"("/tmp/a\\`b/d")"},
      {"/tmp/a\\b/d", R"("/tmp/a\\\\b/d")"},
  };
  for (const Case& c : cases) {
    auto quoted = shell::quote_exec_argument(c.path);
    ASSERT_TRUE(quoted) << c.path;
    EXPECT_EQ(*quoted, c.exec) << c.path;
  }
  // A newline or a byte that is not UTF-8 cannot be quoted, so both are refused.
  for (std::string bad : {std::string("/tmp/a\nb"), std::string("/tmp/\xff")}) {
    EXPECT_FALSE(shell::quote_exec_argument(bad)) << bad;
  }
}

TEST(AutostartEntry, EnableWritesTheFileDisableRemovesIt) {
  TempDir dir;
  AutostartEntry entry(dir / "config/autostart/app.desktop", "/opt/my apps/dedirizer");
  // No file exists yet, so the entry reads as off.
  EXPECT_FALSE(*entry.enabled());
  ASSERT_TRUE(entry.enable());
  EXPECT_TRUE(*entry.enabled());
  EXPECT_EQ(read_file(entry.file()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Vorazida Divuri Dedirizer\n"
            "Exec=\"/opt/my apps/dedirizer\" --autostart\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Only its owner may change the command the desktop starts, whatever the umask.
  const mode_t old_umask = ::umask(002);
  ASSERT_TRUE(entry.enable());
  ::umask(old_umask);
  struct stat info {};
  ASSERT_EQ(::stat(entry.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Enabling twice leaves one whole file and no temporary file beside it.
  ASSERT_TRUE(entry.enable());
  std::size_t files = 0;
  // Every entry in the folder is counted. A second enable must leave only the entry file.
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(entry.file().parent_path()))
    ++files;
  EXPECT_EQ(files, 1u);

  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(std::filesystem::exists(entry.file()));
  EXPECT_FALSE(*entry.enabled());
  EXPECT_TRUE(entry.disable()) << "disabling an absent entry is no failure";
}

TEST(AutostartEntry, AnEntryThatHidesItselfCountsAsDisabled) {
  TempDir dir;
  AutostartEntry entry(dir / "app.desktop", "/opt/dedirizer");
  // Blanks around "=" still count, so Hidden = true inside [Desktop Entry] turns the entry off.
  write_file(entry.file(), "[Desktop Entry]\nType=Application\nHidden = true\n");
  EXPECT_FALSE(*entry.enabled());
  // Hidden=true in another group is ignored, so the entry stays on.
  write_file(entry.file(), "[Desktop Entry]\nType=Application\n[Other]\nHidden=true\n");
  EXPECT_TRUE(*entry.enabled());
}

TEST(AutostartEntry, FailuresCarryTheSystemsText) {
  TempDir dir;
  // A file where the autostart folder should be.
  write_file(dir / "config", "not a folder");
  AutostartEntry entry(dir / "config/autostart/app.desktop", "/opt/dedirizer");
  auto enabled = entry.enable();
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().find("can't write the autostart entry"), std::string::npos)
      << enabled.error();
  EXPECT_NE(enabled.error().find("(os error "), std::string::npos) << enabled.error();
  EXPECT_FALSE(*entry.enabled()) << "a query through a file counts as off";

  if (geteuid() != 0) {  // root may write anywhere
    std::filesystem::create_directories(dir / "ro/autostart");
    AutostartEntry locked(dir / "ro/autostart/app.desktop", "/opt/dedirizer");
    // Mode 0500 takes away write access to the folder, so enable must fail there.
    chmod((dir / "ro/autostart").c_str(), 0500);
    EXPECT_FALSE(locked.enable());
    chmod((dir / "ro/autostart").c_str(), 0700);
  }
}

}  // namespace
