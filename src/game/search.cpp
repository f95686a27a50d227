/*
 * Chooses the game folder and gathers its flavors and account files. A configured path wins when
 * it is a folder; otherwise wine_prefixes lists the prefixes under the home folder,
 * game_dir_candidates turns them into possible install paths, and the first existing folder is
 * taken. The first listing error ends the search, returning whatever was found so far with
 * listing_error set.
 */
#include "game/search.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/home.hpp"
#include "game/files.hpp"

namespace game {
namespace {

// Where launchers keep their prefixes, relative to the home folder, in search order.
constexpr std::array<std::string_view, 7> kPrefixRoots = {
    "Games",
    "Faugus",
    ".local/share/bottles/bottles",
    ".var/app/com.usebottles.bottles/data/bottles/bottles",
    ".local/share/Steam/steamapps/compatdata",
    ".steam/steam/steamapps/compatdata",
    ".var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata",
};

}  // namespace

// .wine always comes first and is not checked here. A root that is not there is skipped, but one
// failed listing aborts the whole list.
base::Result<std::vector<std::filesystem::path>> wine_prefixes(const std::filesystem::path& home) {
  std::vector<std::filesystem::path> prefixes{home / ".wine"};
  for (const std::string_view root : kPrefixRoots) {
    const std::filesystem::path folder = home / root;
    auto listed = list_folder_or_error(folder);
    if (!listed) return base::fail(listed.error());
    const std::optional<FolderEntries>& entries = *listed;
    if (!entries) continue;
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (const auto& entry : *entries) names.push_back(entry.filename().native());
    // Sorting makes the order independent of how the file system lists entries.
    std::sort(names.begin(), names.end());  // byte order: "10" before "9"
    // A Steam prefix keeps its Wine tree in pfx/ beside Proton's own files.
    const bool steam = root.ends_with("compatdata");
    for (const auto& name : names) {
      // A Steam entry such as compatdata/12345 gives compatdata/12345/pfx.
      prefixes.push_back(steam ? folder / name / "pfx" : folder / name);
    }
  }
  return prefixes;
}

std::vector<std::filesystem::path> game_dir_candidates(
    const std::vector<std::filesystem::path>& prefixes) {
  std::vector<std::filesystem::path> candidates;
  std::set<std::filesystem::path> seen;
  for (const auto& prefix : prefixes) {
    for (const char* program_files : {"Program Files (x86)", "Program Files"}) {
      std::filesystem::path candidate = prefix / "drive_c" / program_files / "World of Warcraft";
      // A prefix given twice would yield the same two paths; the set keeps only their first
      // occurrence.
      if (seen.insert(candidate).second) candidates.push_back(std::move(candidate));
    }
  }
  return candidates;
}

GameSearch search_game(const std::optional<std::filesystem::path>& configured,
                       const std::optional<std::filesystem::path>& home) {
  GameSearch found;
  // Returns a copy of the partial result, so game_dir may already be set while flavors is still
  // empty.
  const auto failed = [&](const std::string& error) {
    found.listing_error = error;
    return found;
  };
  // A configured path that is not a folder falls through to the prefix search.
  if (configured && is_folder(*configured)) {
    found.game_dir = *configured;
  } else if (home && !home->empty()) {
    auto prefixes = wine_prefixes(*home);
    if (!prefixes) return failed(prefixes.error());
    for (const auto& candidate : game_dir_candidates(*prefixes)) {
      if (is_folder(candidate)) {
        found.game_dir = candidate;
        break;
      }
    }
  }
  if (found.game_dir) {
    auto flavors = list_flavors(*found.game_dir);
    if (!flavors) return failed(flavors.error());
    found.flavors = std::move(flavors).value();
  }
  // This runs even without a game folder, with an empty flavor list.
  auto files = find_saved_variables(found.flavors);
  if (!files) return failed(files.error());
  found.account_files = std::move(files).value();
  return found;
}

GameSearch search_game(const std::optional<std::filesystem::path>& configured) {
  return search_game(configured, base::home_dir());
}

}  // namespace game
