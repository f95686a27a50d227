/*
 * Finds each account's saved-variables files under every flavor's WTF/Account folder, and turns
 * paths into display text with the account folder's name masked. display_path splits a path with
 * split_components, masks the one component right after a WTF, Account pair, and decodes every
 * other component through component_text.
 */
#include "game/accounts.hpp"

#include <string_view>

#include "base/text.hpp"
#include "game/files.hpp"

namespace game {
namespace {

constexpr std::string_view kAccountMask = "<account>";

// The root flag marks the leading "/" entry, which is never masked.
struct Component {
  std::string_view bytes;
  bool root = false;
};

// The components of a path: the root, then the names between separators without empty ones,
// and without "." except as the very first component of a relative path.
std::vector<Component> split_components(std::string_view path) {
  std::vector<Component> parts;
  std::size_t i = 0;
  // The root goes first; the loop then meets an empty part at index 0 and skips it, so "/a//b/"
  // gives "/", "a", "b".
  if (path.starts_with('/')) parts.push_back({path.substr(0, 1), true});
  while (i < path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(i, end - i);
    // i is 0 only at the start of a relative path, so "./x" keeps its "." while "/./x" and "a/./b"
    // drop theirs.
    const bool leading_dot = part == "." && i == 0;
    if (!part.empty() && (part != "." || leading_dot)) parts.push_back({part, false});
    i = end + 1;
  }
  return parts;
}

}  // namespace

base::Result<std::vector<AccountFile>> find_saved_variables(const std::vector<Flavor>& flavors) {
  const std::string file_name = std::string(kAddonName) + ".lua";
  std::vector<AccountFile> files;
  for (const auto& flavor : flavors) {
    auto listed = list_folder_or_error(flavor.path / "WTF" / "Account");
    // A failed listing ends the whole search, while an empty optional only skips this flavor.
    if (!listed) return base::fail(listed.error());
    const std::optional<FolderEntries>& accounts = *listed;
    if (!accounts) continue;
    for (const auto& account : *accounts) {
      const std::filesystem::path folder = account / "SavedVariables";
      AccountFile file{folder / file_name, folder / "Auctionator.lua"};
      // An account without the addon's file is left out, even when it has an Auctionator.lua.
      if (!is_file(file.path)) continue;
      if (!is_file(*file.auctionator)) file.auctionator.reset();
      files.push_back(std::move(file));
    }
  }
  return files;
}

std::string component_text(const std::filesystem::path& component) {
  if (component == "/") return "/";
  return base::to_utf8_lossy(component.native());
}

std::string display_path(const std::filesystem::path& path) {
  const std::vector<Component> parts = split_components(path.native());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Only the component directly after WTF/Account is masked, so
    // "/g/WTF/Account/Bob/SavedVariables" becomes "/g/WTF/Account/<account>/SavedVariables".
    const bool hidden = i >= 2 && !parts[i].root &&
                        base::equal_ignore_ascii_case(parts[i - 2].bytes, "WTF") &&
                        base::equal_ignore_ascii_case(parts[i - 1].bytes, "Account");
    const std::string text =
        hidden ? std::string(kAccountMask) : component_text(std::filesystem::path(parts[i].bytes));
    // No separator follows the root's "/", so an absolute path never starts with "//".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += text;
  }
  return out;
}

}  // namespace game
