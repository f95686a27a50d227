#include "game/flavors.hpp"

#include <unicase.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/text.hpp"
#include "game/files.hpp"

namespace game {
namespace {

// The word that marks the flavors the addon prefers, besides "classic_beta".
constexpr std::string_view kBrandWord = "vorazida";

// The full Unicode lower-case mapping of valid UTF-8 text (U+0130 gives "i" and U+0307, a
// final sigma its final form), without the rules of any language or of the process locale:
// under a Turkish locale "I" would map to a dotless "ı", and "CLASSIC_BETA" would no longer
// contain "classic_beta". Embedded NUL bytes are kept. libunistring rather than GLib, so the
// command-line pass loads no GLib: its start-up can hang the process under a tight memory
// limit before main runs.
std::string lower_case(std::string_view text) {
  std::size_t length = 0;
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> lower(
      u8_tolower(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), nullptr, nullptr,
                 nullptr, &length),
      &std::free);
  if (!lower) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return std::string(text);  // not UTF-8: the callers give valid text only
  }
  return std::string(reinterpret_cast<const char*>(lower.get()), length);
}

// The last component of a path as text, the way a folder is named: "b" for /a/b and /a/b/;
// empty for /, .., . and names that are not UTF-8.
std::string own_name(const std::filesystem::path& path) {
  std::string_view rest = path.native();
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    if (part.empty() || part == ".") continue;
    last = part;
    break;
  }
  if (last.empty() || last == ".." || !base::is_valid_utf8(last)) return {};
  return std::string(last);
}

std::string entry_name(const std::filesystem::path& entry) {
  return base::to_utf8_lossy(entry.filename().native());
}

bool has_toc_extension(const std::filesystem::path& entry) {
  // "x.toc" and "..toc" have the extension; ".toc" alone is a hidden name without one.
  const std::string name = entry.filename().native();
  return name.size() > 4 && name.ends_with(".toc");
}

std::optional<std::string> version_line(std::string_view text) {
  constexpr std::string_view kPrefix = "## Version:";
  while (true) {
    const std::size_t newline = text.find('\n');
    const std::string_view line =
        base::trim_white_space(newline == std::string_view::npos ? text : text.substr(0, newline));
    if (line.starts_with(kPrefix)) {
      return std::string(base::trim_white_space(line.substr(kPrefix.size())));
    }
    if (newline == std::string_view::npos) return std::nullopt;
    text.remove_prefix(newline + 1);
  }
}

// ASCII only, whatever the process locale.
bool is_word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

bool is_flavor_name(std::string_view name) {
  return name.size() >= 3 && name.front() == '_' && name.back() == '_';
}

std::optional<std::filesystem::path> find_child_ignore_case(const std::filesystem::path& dir,
                                                            std::string_view name) {
  const auto entries = list_folder(dir);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (base::equal_ignore_ascii_case(entry.filename().native(), name) && is_folder(entry)) {
      return entry;
    }
  }
  return std::nullopt;
}

std::filesystem::path find_addons_dir(const std::filesystem::path& dir) {
  std::filesystem::path exact = dir / "Interface" / "AddOns";
  if (is_folder(exact)) return exact;
  if (const auto interface = find_child_ignore_case(dir, "Interface")) {
    if (auto addons = find_child_ignore_case(*interface, "AddOns")) return *addons;
  }
  return exact;
}

bool is_flavor_dir(const std::filesystem::path& dir) {
  return is_folder(find_addons_dir(dir)) || is_folder(dir / "WTF");
}

std::filesystem::path addon_dir(const std::filesystem::path& flavor_dir) {
  return find_addons_dir(flavor_dir) / kAddonName;
}

std::optional<std::string> read_addon_version(const std::filesystem::path& addon_folder) {
  std::vector<std::filesystem::path> files{addon_folder / (std::string(kAddonName) + ".toc")};
  if (const auto entries = list_folder(addon_folder)) {
    for (const auto& entry : *entries) {
      if (has_toc_extension(entry)) files.push_back(entry);
    }
  }
  for (const auto& file : files) {
    const auto text = read_text_file(file);
    if (!text) continue;
    if (auto version = version_line(*text)) return version;
  }
  return std::nullopt;
}

std::optional<std::string> find_pack_version(std::string_view text) {
  constexpr std::string_view kKey = "version";
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(kKey, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + kKey.size();
    if (at > 0 && is_word_byte(text[at - 1])) continue;
    std::string_view rest = text.substr(from);
    // The key written as a quoted string in brackets: ["version"] or ['version'].
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const std::string_view after = base::trim_white_space_start(rest.substr(1));
      if (after.starts_with(']')) rest = after.substr(1);
    }
    rest = base::trim_white_space_start(rest);
    if (!rest.starts_with('=')) continue;
    rest = base::trim_white_space_start(rest.substr(1));
    if (rest.empty()) return std::nullopt;
    const char quote = rest.front();
    if (quote != '"' && quote != '\'') continue;
    rest.remove_prefix(1);
    const std::size_t close = rest.find(quote);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, close));
  }
}

std::optional<std::string> read_pack_version(const std::filesystem::path& addon_folder) {
  const auto text = read_text_file(addon_folder / "Data" / "Pack.lua");
  if (!text) return std::nullopt;
  return find_pack_version(*text);
}

Flavor read_flavor(std::string_view name, const std::filesystem::path& dir) {
  const std::string info = lower_case(read_text_file(dir / ".flavor.info").value_or(""));
  Flavor flavor;
  flavor.preferred = info.find(kBrandWord) != std::string::npos ||
                     info.find("classic_beta") != std::string::npos ||
                     name.find(kBrandWord) != std::string_view::npos;
  flavor.name = std::string(name);
  flavor.path = dir;
  const std::filesystem::path addon = addon_dir(dir);
  flavor.addon_installed = is_folder(addon);
  if (flavor.addon_installed) {
    flavor.addon_version = read_addon_version(addon);
    flavor.pack_version = read_pack_version(addon);
  }
  return flavor;
}

base::Result<std::vector<Flavor>> list_flavors(const std::filesystem::path& game_dir) {
  auto listed = list_folder_or_error(game_dir);
  if (!listed) return base::fail(listed.error());
  const std::optional<FolderEntries>& entries = *listed;
  const auto is_flavor_child = [](const std::filesystem::path& entry) {
    return is_flavor_name(entry_name(entry)) && is_flavor_dir(entry);
  };
  if (is_flavor_dir(game_dir)) {
    const std::string name = own_name(game_dir);
    if (is_flavor_name(name) || !entries ||
        std::none_of(entries->begin(), entries->end(), is_flavor_child)) {
      return std::vector<Flavor>{read_flavor(name, game_dir)};
    }
  }
  std::vector<Flavor> flavors;
  if (entries) {
    for (const auto& entry : *entries) {
      const std::string name = entry_name(entry);
      if (is_flavor_name(name) && is_folder(entry) && is_flavor_dir(entry)) {
        flavors.push_back(read_flavor(name, entry));
      }
    }
  }
  std::stable_sort(flavors.begin(), flavors.end(), [](const Flavor& a, const Flavor& b) {
    if (a.preferred != b.preferred) return a.preferred;
    return a.name < b.name;
  });
  return flavors;
}

const Flavor* selected_flavor(const std::vector<Flavor>& flavors,
                              const std::optional<std::string>& configured_name) {
  if (configured_name) {
    for (const auto& flavor : flavors) {
      if (flavor.name == *configured_name) return &flavor;
    }
  }
  for (const auto& flavor : flavors) {
    if (flavor.preferred) return &flavor;
  }
  return flavors.empty() ? nullptr : &flavors.front();
}

}  // namespace game
