// The flavor folders of a game installation (_retail_, _classic_beta_, ...): which are there,
// whether the addon is installed in each, its version and its data pack's version, and which
// flavor the program works with. Read-only file-system work on the caller's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace game {

// The addon whose data the program uploads; names its folder, .toc file and saved variables.
inline constexpr std::string_view kAddonName = "VoviredaZazode";

struct Flavor {
  std::string name;  // the folder's own name, such as _classic_beta_
  std::filesystem::path path;
  std::optional<std::string> addon_version;  // from the addon's .toc files
  std::optional<std::string> pack_version;   // from the addon's Data/Pack.lua
  bool preferred = false;
  bool addon_installed = false;

  bool operator==(const Flavor&) const = default;
};

// The flavors of a game folder, preferred ones first, then by name in byte order. A game folder
// that is itself a flavor folder (and has no flavor children, or is named like one) is its only
// flavor. The error of a listing of the game folder that failed (list_folder_or_error): which
// flavors there are is then unknown.
base::Result<std::vector<Flavor>> list_flavors(const std::filesystem::path& game_dir);

// One flavor folder with its addon state and versions.
Flavor read_flavor(std::string_view name, const std::filesystem::path& dir);

// At least three bytes, starting and ending with "_".
bool is_flavor_name(std::string_view name);

// The folder has an add-on folder (Interface/AddOns, any case) or a WTF folder.
bool is_flavor_dir(const std::filesystem::path& dir);

// dir/Interface/AddOns, found without regard to ASCII case when the exact spelling is missing;
// the exact path when neither exists.
std::filesystem::path find_addons_dir(const std::filesystem::path& dir);

// The first sub-folder in listing order whose name equals `name` when ASCII case is ignored.
std::optional<std::filesystem::path> find_child_ignore_case(const std::filesystem::path& dir,
                                                            std::string_view name);

// The addon's folder inside a flavor (which need not exist).
std::filesystem::path addon_dir(const std::filesystem::path& flavor_dir);

// The addon's version: the first "## Version:" line of its .toc files; none when there is none.
std::optional<std::string> read_addon_version(const std::filesystem::path& addon_folder);

// The data pack's version: the quoted value assigned to `version` in Data/Pack.lua.
std::optional<std::string> read_pack_version(const std::filesystem::path& addon_folder);

// The same search over the text of a Pack.lua.
std::optional<std::string> find_pack_version(std::string_view text);

// The flavor named in the configuration, else the first preferred one, else the first; nullptr
// only for an empty list. Points into `flavors`.
const Flavor* selected_flavor(const std::vector<Flavor>& flavors,
                              const std::optional<std::string>& configured_name);

}  // namespace game
