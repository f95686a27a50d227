// The desktop start-up of the window shell: the call key, the single-instance guard, the
// application context built on a thread with an 8 MiB stack, the window system, the hidden
// window "main", the set-up step, and the GTK main loop. Runs on the main thread and never
// returns: the process ends inside the loop (Desktop::exit) or with a failed start.
#pragma once

#include <functional>
#include <string>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "shell/desktop.hpp"
#include "shell/tray.hpp"
#include "shell/web_window.hpp"

namespace shell {

// What the shell takes from the application context.
struct ShellContext {
  WindowSettings window;  // the window "main"
  PageSettings page;      // everything but the key, which the start-up draws itself
};

struct DesktopStart {
  // Builds the context; runs on a thread of its own with an 8 MiB stack.
  std::function<ShellContext()> build_context;
  // Serves one call of the page on the main thread; answers through the reply.
  std::function<void(Desktop& desktop, const std::string& name, const json::JsonValue& args,
                     PageReply reply)>
      dispatch;
  // The set-up step: runs once on the main thread after the window exists, before the loop
  // serves any event. A failure ends the start with its text.
  std::function<base::Result<void>(Desktop& desktop)> setup;
  // Called on the main thread with a later launch's arguments and working folder.
  std::function<void(Desktop& desktop, std::vector<std::string> argv, std::string cwd)>
      on_second_instance;
  // The environment variable that lets WebKit's WebDriver drive the window (for tests); the
  // single-instance guard is left out then.
  bool automation = false;
};

[[noreturn]] void run_desktop(DesktopStart start);

// Ends a failed start: the message on standard error and status 1.
[[noreturn]] void fail_start(const std::string& message);

}  // namespace shell
