/*
 * Wires the application into the desktop shell: shell_context copies the window "main", the page
 * settings and the embedded assets out of the application context, tray_settings builds the tray
 * from the same icon and the menu ids that on_tray_menu_event answers, and run_gui fills a
 * DesktopStart whose callbacks run_desktop calls in turn, build_context first, then setup, then
 * dispatch for each page command. State made by one callback and used by a later one lives in
 * function statics.
 */
#include "shell/gui.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/shared.hpp"
#include "app/worker.hpp"
#include "shell/desktop.hpp"
#include "shell/runtime.hpp"
#include "shell/tray.hpp"

namespace shell {
namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What the shell takes from the application context: the window "main", the page's origin,
// policy and files, the bridge's name and the default icon.
ShellContext shell_context(const app::AppContext& context) {
  ShellContext shell;
  const app::MainWindowSettings* main_window = nullptr;
  // When several windows carry the label "main", the last one wins.
  for (const auto& w : context.windows) {
    if (w.label == kMainLabel) main_window = &w;
  }
  // fail_start ends the process, so w below always refers to a window.
  if (main_window == nullptr) fail_start("the companion app: the context has no window \"main\"");
  const app::MainWindowSettings& w = *main_window;
  shell.window.label = w.label;
  shell.window.title = w.title;
  shell.window.width = w.width;
  shell.window.height = w.height;
  shell.window.min_width = w.min_width.value_or(0);
  shell.window.min_height = w.min_height.value_or(0);
  shell.window.center = w.center;
  shell.window.resizable = w.resizable;
  const app::WindowIcon& icon = context.default_window_icon;
  shell.window.icon_rgba.assign(icon.rgba.begin(), icon.rgba.end());
  shell.window.icon_width = static_cast<int>(icon.width);
  shell.window.icon_height = static_cast<int>(icon.height);

  shell.page.scheme = context.page_scheme;
  shell.page.host = context.page_host;
  // The window's url is taken relative to the page's origin: "index.html" gives the start path
  // "/index.html".
  shell.page.start_path = "/" + w.url;
  shell.page.content_security_policy = context.content_security_policy;
  shell.page.bridge_global = context.bridge_global;
  for (const app::EmbeddedAsset& asset : context.assets) {
    // as_text views the asset's bytes as text in place; nothing is decoded.
    shell.page.assets.push_back({asset.path, asset.media_type, as_text(asset.bytes)});
  }
  return shell;
}

TrayIconSettings tray_settings(const ShellContext& context, std::string tooltip) {
  TrayIconSettings tray;
  tray.id = std::string(kMainLabel);
  tray.tooltip = std::move(tooltip);
  tray.rgba = context.window.icon_rgba;
  tray.width = context.window.icon_width;
  tray.height = context.window.icon_height;
  tray.menu = {
      {"open", "Open", false},
      {"upload", "Upload now", false},
      {std::string(app::kPauseItemId), "Pause uploads", true},
      {"", "", false},
      {"quit", "Quit", false},
  };
  return tray;
}

// The tray's menu choices, on the main thread.
void on_tray_menu_event(Desktop& desktop, app::Shared& shared, std::string_view id) {
  // Any id not named here, such as the entry with an empty id, does nothing.
  if (id == "upload") {
    app::send_worker_message(shared, app::UploadNow{});
  } else if (id == app::kPauseItemId) {
    app::post_pause_toggle(shared);
  } else if (id == "open") {
    desktop.show_window(kMainLabel);
  } else if (id == "quit") {
    // exit ends the process at once, without joining the worker.
    desktop.exit(0);
  }
}

}  // namespace

void run_gui(bool autostart) {
  // The context is needed again by the set-up step (the tray's image and tooltip).
  static ShellContext tray_source;
  static std::string product_name;
  // Made by the set-up step; lives until the process ends, like the shell that holds it.
  static std::shared_ptr<app::Shared> shared;

  DesktopStart start;
  // Only presence counts: an empty value switches automation on as well.
  start.automation = std::getenv(kAutomationVariable) != nullptr;
  start.build_context = [] {
    app::AppContext context = app::build_app_context();
    product_name = context.product_name;
    ShellContext shell = shell_context(context);
    tray_source = shell;
    return shell;
  };
  // The second launch's arguments and working folder are not used; it only brings the window
  // forward.
  start.on_second_instance = [](Desktop& desktop, std::vector<std::string>, std::string) {
    desktop.show_window(kMainLabel);
  };
  start.dispatch = [](Desktop& desktop, const std::string& name, const json::JsonValue& args,
                      PageReply reply) {
    app::CommandAnswer answer = [reply](base::Result<std::string> result) {
      if (result) {
        reply.resolve(std::move(result.value()));
      } else {
        reply.reject(result.error());
      }
    };
    // Until setup has stored shared, every command is rejected as unknown, as is any name
    // dispatch_command does not take.
    if (!shared || !app::dispatch_command(name, args, shared, desktop, app::MonoClock::now(),
                                          std::move(answer))) {
      reply.reject("unknown command " + name);
    }
  };
  // Order matters: shared is stored before the tray exists because the tray's menu callback
  // dereferences it, and the desktop that callback holds by reference is kept by run_desktop for
  // the life of the process.
  start.setup = [autostart](Desktop& desktop) -> base::Result<void> {
    app::AppState state = app::create_app_state();
    shared = state.shared;
    auto tray =
        Tray::create(tray_settings(tray_source, product_name),
                     [&desktop](std::string_view id) { on_tray_menu_event(desktop, *shared, id); });
    if (!tray) return base::fail(tray.error());
    desktop.set_tray(std::move(*tray));
    shared->set_pause_item(app::PauseItem{});
    // A worker that fails to start fails the whole setup, which run_desktop turns into fail_start.
    if (auto started = app::start_worker(app::AppHandle{&desktop, shared}, std::move(state.seed));
        !started) {
      return base::fail(started.error());
    }
    if (!autostart) desktop.show_window(kMainLabel);
    return {};
  };
  run_desktop(std::move(start));
}

}  // namespace shell
