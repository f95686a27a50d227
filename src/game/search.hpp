// Which game folder the program works on: the configured one when it is a folder, else the
// first installation found in the usual Wine, Proton, Bottles and Faugus prefixes under the
// home folder; with its flavors and account files. Blocking file-system calls on the thread
// that owns the engine; every call searches again from scratch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "game/accounts.hpp"
#include "game/flavors.hpp"

namespace game {

struct GameSearch {
  std::optional<std::filesystem::path> game_dir;
  std::vector<Flavor> flavors;             // list_flavors of game_dir; empty without one
  std::vector<AccountFile> account_files;  // find_saved_variables of flavors
  // The first listing that failed (list_folder_or_error's error): the search stopped there, and
  // what it found is no picture of the game.
  std::optional<std::string> listing_error;
};

// The game folder (the configured one when it is a folder, else the first folder among the
// candidates of the prefixes under `home`; none without a home folder or when nothing is found)
// with its flavor and account lists. `home` is the home folder (HOME, else the password
// database); none or empty means there is none. Finding nothing is no failure; a listing that
// fails is listing_error.
GameSearch search_game(const std::optional<std::filesystem::path>& configured,
                       const std::optional<std::filesystem::path>& home);

// search_game in the user's home folder: HOME, else the password database's (base::home_dir).
GameSearch search_game(const std::optional<std::filesystem::path>& configured);

// The Wine prefixes under a home folder, in search order: .wine, then every entry of each known
// root, entries of one root sorted by name bytes, the "pfx" folder of each Steam compatdata
// entry. The error of a listing of a root that failed (list_folder_or_error).
base::Result<std::vector<std::filesystem::path>> wine_prefixes(const std::filesystem::path& home);

// The possible game folders of the prefixes, Program Files (x86) before Program Files for each
// prefix, without duplicates.
std::vector<std::filesystem::path> game_dir_candidates(
    const std::vector<std::filesystem::path>& prefixes);

}  // namespace game
