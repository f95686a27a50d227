// The running desktop shell: the window "main", the tray icon "main" and the desktop services
// (autostart entry, folder chooser, URL opener), behind the calls the worker and the page's
// commands make. Each method says which thread may call it; GTK work always runs on the main
// thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/autostart.hpp"
#include "shell/tray.hpp"
#include "shell/web_window.hpp"

namespace shell {

class Desktop {
 public:
  // The autostart entry of this program, or why there is none (no home folder known).
  explicit Desktop(base::Result<AutostartEntry> autostart);
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Main thread, once each, while starting.
  void set_window(std::unique_ptr<WebWindow> window) { window_ = std::move(window); }
  void set_tray(std::unique_ptr<Tray> tray) { tray_ = std::move(tray); }

  // The window with this label, or null. Main thread.
  WebWindow* window(std::string_view label) const;
  // Unminimizes, shows and focuses the window with this label; nothing when there is none.
  // Any thread (carried out on the main thread).
  void show_window(std::string_view label);

  // Ends the process with this status at once, without waiting for other threads. Any thread.
  [[noreturn]] void exit(int status);

  // Sends the event to the page of every window. Any thread.
  void emit_event(std::string_view name, std::string_view payload_json);
  // Sets the tooltip of the tray icon `tray_id`. Any thread; nothing when there is no icon.
  void set_tray_tooltip(std::string_view tray_id, std::string_view text);
  // Sets the mark of the tray's check item `item_id`. Any thread.
  void set_tray_checked(std::string_view item_id, bool checked);

  // Any thread. Fails when no home folder was known at start.
  base::Result<bool> autostart_enabled();
  base::Result<void> set_autostart(bool enabled);
  // Main thread; does not wait for the browser.
  base::Result<void> open_url(std::string_view url);
  // A task thread, never the main thread: blocks until the user has chosen.
  base::Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title);

 private:
  std::optional<AutostartEntry> autostart_;
  std::string autostart_error_;
  std::unique_ptr<WebWindow> window_;
  std::unique_ptr<Tray> tray_;
};

}  // namespace shell
