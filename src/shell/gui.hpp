// The desktop program: run_gui starts the window shell with the application context, the
// page's commands, the tray menu and the worker, and serves the GTK main loop on the main
// thread until the tray's Quit. Called by main on the main thread; never returns.
#pragma once

#include <string_view>

namespace shell {

// Set (to any value) by tests that drive the window through WebKit's WebDriver: the web view
// then accepts automation and the single-instance guard is left out.
inline constexpr const char* kAutomationVariable = "QN_TEST_WEBDRIVER";

// `autostart`: the program was started by its autostart entry, so the window stays hidden
// until the tray or a second launch shows it.
[[noreturn]] void run_gui(bool autostart);

}  // namespace shell
