// The application context: the desktop program's built-in configuration (who it is, its one
// window, the page's policy and files, what the page may call, the icons). Every value is fixed
// at build time. Built once at desktop start-up (on a thread of its own), read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The window shows the page from this origin: "dedirizer://app/index.html".
inline constexpr std::string_view kPageScheme = "dedirizer";
inline constexpr std::string_view kPageHost = "app";

struct SemanticVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
};

// The one window. Sizes are logical pixels; an absent value means no limit or the shell's own
// default.
struct MainWindowSettings {
  std::string label;
  bool create = false;
  std::string url;  // a path inside the embedded files, not a web address
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool visible = false;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = false;
  bool closable = false;
  bool decorations = false;
  bool focus = false;
  bool focusable = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool shadow = false;
  bool drag_drop_enabled = false;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  bool javascript_disabled = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> background_color;
  std::optional<std::string> theme;  // none: the desktop's colour scheme
  std::optional<bool> devtools;      // none: as the shell's build decides
  std::optional<std::string> parent;
};

// One page file as compiled into the program; `path` is the request path ("/main.js").
struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};

// One page file as the shell serves it. The bytes live in the program image (or in the table
// given to build_app_context, which must outlive the context).
struct EmbeddedAsset {
  std::string path;
  std::string media_type;
  std::span<const std::uint8_t> bytes;
};

// 8-bit RGBA pixels, row by row from the top, width * height * 4 bytes.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

// The shell's own commands that the page in `window` may call, besides the program's commands.
struct CommandGrant {
  std::string window;
  std::vector<std::string> commands;
};

// Packaging only; never shown by the program.
struct PackageMetadata {
  std::string description;
  std::string author;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  std::vector<MainWindowSettings> windows;  // exactly one
  std::string content_security_policy;
  bool global_script_api = false;
  std::string bridge_global;  // the page finds core.invoke and event.listen on window[this]
  std::string page_scheme;
  std::string page_host;
  WindowIcon default_window_icon;
  std::vector<EmbeddedAsset> assets;
  std::vector<std::string> page_commands;  // the program's commands, callable from the page
  std::vector<CommandGrant> grants;
  std::vector<std::string> bundle_icons;  // paths in the source tree
  std::string page_source_folder;         // in the source tree
  PackageMetadata package;
};

// The page files and the window icon compiled into the program (generated at build time).
std::span<const EmbeddedFile> embedded_files();
std::span<const std::uint8_t> embedded_window_icon();

// The media type of a page file by its extension: "text/html", "text/javascript", "text/css",
// "application/octet-stream" for anything else.
std::string_view media_type_for(std::string_view path);

// The whole context, serving `files`; the first form serves the compiled-in page.
AppContext build_app_context();
AppContext build_app_context(std::span<const EmbeddedFile> files);

// The asset whose path equals `path` byte for byte ("/index.html"), or null.
const EmbeddedAsset* find_asset(const AppContext& context, std::string_view path);

}  // namespace app
