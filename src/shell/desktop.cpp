#include "shell/desktop.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>
#include <thread>

#include "app/shared.hpp"
#include "shell/platform.hpp"

namespace shell {

Desktop::Desktop(base::Result<AutostartEntry> autostart) {
  if (autostart) {
    autostart_ = std::move(autostart.value());
  } else {
    autostart_error_ = autostart.error();
  }
}

WebWindow* Desktop::window(std::string_view label) const {
  return window_ && window_->label() == label ? window_.get() : nullptr;
}

void Desktop::show_window(std::string_view label) {
  run_on_main([this, label = std::string(label)] {
    if (WebWindow* w = window(label)) w->show();
  });
}

void Desktop::exit(int status) {
  // Other threads (the worker in the middle of a pass) are cut off, not joined: every file
  // they write is replaced whole through a rename, so nothing written is left half done.
  std::fflush(nullptr);
  _exit(status);
}

void Desktop::emit_event(std::string_view name, std::string_view payload_json) {
  // The window is set once at start, before any other thread exists, and never replaced.
  if (window_) window_->emit(name, payload_json);
}

void Desktop::set_tooltip_of(std::string_view tray_id, std::string_view text) {
  run_on_main([this, id = std::string(tray_id), text = std::string(text)] {
    if (tray_ && tray_->id() == id) tray_->set_tooltip(text);
  });
}

void Desktop::set_item_checked(std::string_view item_id, bool checked) {
  run_on_main([this, id = std::string(item_id), checked] {
    if (tray_) tray_->set_checked(id, checked);
  });
}

void Desktop::set_tray_tooltip(std::string_view text) { set_tooltip_of(kMainLabel, text); }

void Desktop::set_pause_checked(bool checked) { set_item_checked(app::kPauseItemId, checked); }

base::Result<bool> Desktop::autostart_enabled() {
  if (!autostart_) return base::fail(autostart_error_);
  return autostart_->enabled();
}

base::Result<void> Desktop::set_autostart(bool enabled) {
  if (!autostart_) return base::fail(autostart_error_);
  return autostart_->set_enabled(enabled);
}

base::Result<void> Desktop::open_url(std::string_view url) {
  return open_with_default_program(url);
}

base::Result<std::optional<std::filesystem::path>> Desktop::pick_folder(std::string_view title) {
  // The pointer is read off the main thread, but the window is never replaced once set.
  GtkWindow* parent = window_ ? window_->gtk_window() : nullptr;
  return choose_folder(parent, title);
}

}  // namespace shell

namespace shell {

void Desktop::run_task(std::function<void()> task) {
  // Never joined: a task that outlives the program (a dialog left open at Quit) is cut off
  // with the process.
  try {
    std::thread(task).detach();
  } catch (const std::system_error&) {
    // No thread to be had: run it here, where a task that must not block the main thread
    // (the folder chooser) answers with its own failure instead.
    task();
  }
}

}  // namespace shell
