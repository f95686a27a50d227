/*
 * Builds the fixed AppContext that the desktop shell is configured from. It holds the identity
 * from build_info, the one main window, the page's content security policy, the page files wrapped
 * as assets with a media type chosen by extension, the command list and the grants. The version's
 * three numbers are parsed from the version text at compile time. find_asset then finds a request
 * path in the built context by a linear scan.
 */
#include "app/context.hpp"

#include <array>

#include "base/build_info.hpp"

namespace app {
namespace {

// Digits add up into the current part, and each dot moves on to the next part. Any other character
// stops the loop, and so does a digit after a third dot. For example, "1.12.3-beta" gives 1, 12,
// 3, and "2" gives 2.0.0 because parts never reached stay 0.
constexpr SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t part = 0;
  for (char c : text) {
    if (c == '.') {
      ++part;
    } else if (part < 3 && c >= '0' && c <= '9') {
      *parts[part] = *parts[part] * 10 + static_cast<std::uint32_t>(c - '0');
    } else {
      break;  // a pre-release or build suffix does not belong to the three numbers
    }
  }
  return v;
}

constexpr SemanticVersion kSemanticVersion = parse_version(base::kVersion);

constexpr std::array<std::string_view, 9> kPageCommands = {
    "get_status",  "upload_now", "pick_folder", "find_folder", "set_flavor",
    "set_setting", "open_site",  "open_update", "debug_log"};

// The embedded icon's bytes are read as a 32 by 32 RGBA image, so they must hold 32 * 32 * 4 =
// 4096 bytes.
constexpr std::uint32_t kIconEdge = 32;

std::string text(std::string_view view) { return std::string(view); }

MainWindowSettings main_window_settings() {
  MainWindowSettings w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = text(base::kProductName);
  w.width = 440;
  w.height = 680;
  w.min_width = 360;
  w.min_height = 420;
  w.center = true;
  w.visible = false;  // the start-up shows it unless started with --autostart
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;  // a close request is turned into hiding by the window hook
  w.decorations = true;
  w.focus = true;
  w.focusable = true;
  w.fullscreen = false;
  w.maximized = false;
  w.transparent = false;
  w.always_on_top = false;
  w.always_on_bottom = false;
  w.visible_on_all_workspaces = false;
  w.skip_taskbar = false;
  w.content_protected = false;
  w.shadow = true;
  w.drag_drop_enabled = true;
  w.zoom_hotkeys_enabled = false;
  w.incognito = false;
  w.javascript_disabled = false;
  return w;
}

std::string content_security_policy() {
  // The bridge travels over the web view's script message handler, which no policy source
  // governs; the page's own origin is the only channel source.
  const std::string channel = text(kPageScheme) + "://" + text(kPageHost);
  return "default-src 'self' " + channel +
         "; style-src 'self'; script-src 'self'; img-src 'self' data:";
}

}  // namespace

// The suffix match is case-sensitive. So "/INDEX.HTML", or a path with a query after its
// extension, gets application/octet-stream.
std::string_view media_type_for(std::string_view path) {
  const auto ends_with = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends_with(".html")) return "text/html";
  if (ends_with(".js")) return "text/javascript";
  if (ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

AppContext build_app_context() { return build_app_context(embedded_files()); }

AppContext build_app_context(std::span<const EmbeddedFile> files) {
  AppContext c;
  c.product_name = text(base::kProductName);
  c.version = text(base::kVersion);
  c.semantic_version = kSemanticVersion;
  c.identifier = text(base::kAppId);
  c.windows.push_back(main_window_settings());
  c.content_security_policy = content_security_policy();
  c.global_script_api = true;
  c.bridge_global = text(base::kBridgeGlobal);
  c.page_scheme = text(kPageScheme);
  c.page_host = text(kPageHost);
  c.default_window_icon = {kIconEdge, kIconEdge, embedded_window_icon()};
  // Each asset keeps a view on the file's bytes rather than a copy, and the assets follow the
  // order of `files`. Because find_asset returns the first match, only the first of two files with
  // the same path is ever served.
  for (const EmbeddedFile& file : files) {
    c.assets.push_back({text(file.path), text(media_type_for(file.path)), file.bytes});
  }
  c.page_commands.assign(kPageCommands.begin(), kPageCommands.end());
  // The page subscribes to events through the shell; nothing else of the shell is offered.
  c.grants.push_back({"main", {"event.listen"}});
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.page_source_folder = "ui";
  c.package = {"Uploads what the VoviredaZazode addon records to " + text(base::kSiteLinkText),
               "Vorazida", "dedirizer"};
  return c;
}

const EmbeddedAsset* find_asset(const AppContext& context, std::string_view path) {
  for (const EmbeddedAsset& asset : context.assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace app
