// Every account's saved-variables files inside the flavor folders (WTF/Account/<account>/
// SavedVariables), and the display of paths with the account folder's name hidden, so that
// messages never show it. Caller's thread; no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "game/flavors.hpp"

namespace game {

struct AccountFile {
  std::filesystem::path path;  // .../SavedVariables/VoviredaZazode.lua, a regular file
  std::optional<std::filesystem::path> auctionator;  // Auctionator.lua beside it, when a file

  bool operator==(const AccountFile&) const = default;
};

// The addon's saved-variables file of every account, flavor by flavor in list order and
// within a flavor in the order the account folder lists its entries. The error of a listing of
// an account folder that failed (list_folder_or_error): which files there are is then unknown.
base::Result<std::vector<AccountFile>> find_saved_variables(const std::vector<Flavor>& flavors);

// The path as text, normalised (no repeated separators, no "." inside, no trailing separator)
// and with every component that follows WTF/Account (ASCII case ignored) shown as "<account>".
std::string display_path(const std::filesystem::path& path);

// One path component as text: "/" for the root, a name with invalid UTF-8 replaced by U+FFFD.
std::string component_text(const std::filesystem::path& component);

}  // namespace game
