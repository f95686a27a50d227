// Test helper: a private world for one engine: HOME, QN_HOME and QN_SITE in a temporary
// folder, a game folder to fill with flavors and account files, and the engine built there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "upload/engine.hpp"

namespace testing_support {

class EngineEnv {
 public:
  explicit EngineEnv(std::string site = "http://127.0.0.1:9")
      : home_("HOME", (dir_ / "home").string()),
        qn_home_("QN_HOME", (dir_ / "qn").string()),
        site_("QN_SITE", std::move(site)) {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(game());
  }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path game() const { return dir_ / "game"; }
  std::filesystem::path qn_home() const { return dir_ / "qn"; }

  // A flavor folder; with the addon installed its folder exists under Interface/AddOns.
  std::filesystem::path add_flavor(const std::string& name, bool addon_installed = true) {
    const auto flavor = game() / name;
    std::filesystem::create_directories(flavor / "WTF" / "Account");
    std::filesystem::create_directories(flavor / "Interface" / "AddOns");
    if (addon_installed)
      std::filesystem::create_directories(flavor / "Interface" / "AddOns" / "VoviredaZazode");
    return flavor;
  }

  // The account's VoviredaZazode.lua with the given text.
  std::filesystem::path add_saved_variables(const std::string& flavor, const std::string& account,
                                            const std::string& text) {
    const auto path =
        game() / flavor / "WTF" / "Account" / account / "SavedVariables" / "VoviredaZazode.lua";
    write_file(path, text);
    return path;
  }

  // An engine over this world, the game folder configured.
  upload::Engine engine() {
    auto built = upload::build_engine();
    EXPECT_TRUE(built.ok());
    upload::Engine e = std::move(built).value();
    e.config.game_dir = game();
    upload::find_game_dir(e);
    return e;
  }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv qn_home_;
  ScopedEnv site_;
};

}  // namespace testing_support
