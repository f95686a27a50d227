// ShellPort: all that the worker, the status event and the page's commands ask of the window
// shell. The GTK shell implements it; tests use a recording fake. Each call says which thread
// makes it; an implementation must accept the call from that thread and carry GTK work over to
// the main thread itself.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace app {

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Sends an event with a JSON payload to every page of the application ("status" with the
  // record's compact JSON). Worker thread. Delivery is not waited for; a failure is dropped.
  virtual void emit_event(std::string_view name, std::string_view payload_json) = 0;

  // Sets the tooltip of the tray icon "main". Worker thread. A missing icon is no failure.
  virtual void set_tray_tooltip(std::string_view text) = 0;

  // Sets the check mark of the tray's "pause" item. Worker thread. Does nothing while the
  // item does not exist.
  virtual void set_pause_checked(bool checked) = 0;

  // Whether the per-user autostart entry is enabled. Worker thread (every status build);
  // callers treat a failure as "not enabled".
  virtual base::Result<bool> autostart_enabled() = 0;

  // Enables or disables the autostart entry. Main thread. The error is the entry's own text,
  // which the page shows.
  virtual base::Result<void> set_autostart(bool enabled) = 0;

  // Opens the URL with the desktop's default program without waiting for it. Main thread.
  virtual base::Result<void> open_url(std::string_view url) = 0;

  // Shows a folder chooser with this title and blocks until the user picks a folder (its
  // local path) or cancels (nullopt). A pick that names no local path is an error ("URL is
  // not a valid path"). Called on a task thread of the shell, never on the main thread.
  virtual base::Result<std::optional<std::filesystem::path>> pick_folder(
      std::string_view title) = 0;

  // Runs the task on one of the shell's task threads and returns at once, so a command that
  // blocks (the folder chooser) leaves the event loop running. Main thread.
  virtual void run_task(std::function<void()> task) = 0;
};

}  // namespace app
