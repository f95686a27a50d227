// The running desktop shell: the window "main", the tray icon "main" and the desktop services
// (autostart entry, folder chooser, URL opener), behind app::ShellPort, the calls the worker and
// the page's commands make. Each method says which thread may call it; GTK work always runs on the
// main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell_port.hpp"
#include "base/result.hpp"
#include "shell/autostart.hpp"
#include "shell/tray.hpp"
#include "shell/web_window.hpp"

namespace shell {

inline constexpr std::string_view kMainLabel = "main";  // the window and the tray icon

class Desktop : public app::ShellPort {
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

  // Sets the tooltip of the tray icon `tray_id`. Any thread; nothing when there is no icon.
  void set_tooltip_of(std::string_view tray_id, std::string_view text);
  // Sets the mark of the tray's check item `item_id`. Any thread.
  void set_item_checked(std::string_view item_id, bool checked);

  // app::ShellPort.
  // Sends the event to the page of every window. Any thread.
  void emit_event(std::string_view name, std::string_view payload_json) override;
  // The tray icon "main" and its item "pause". Any thread.
  void set_tray_tooltip(std::string_view text) override;
  void set_pause_checked(bool checked) override;
  // Any thread. Fails when no home folder was known at start.
  base::Result<bool> autostart_enabled() override;
  base::Result<void> set_autostart(bool enabled) override;
  // Main thread; does not wait for the browser.
  base::Result<void> open_url(std::string_view url) override;
  // A task thread, never the main thread: blocks until the user has chosen.
  base::Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title) override;
  // Starts the task on a thread of its own, which ends with the task.
  void run_task(std::function<void()> task) override;

 private:
  std::optional<AutostartEntry> autostart_;
  std::string autostart_error_;
  std::unique_ptr<WebWindow> window_;
  std::unique_ptr<Tray> tray_;
};

}  // namespace shell
