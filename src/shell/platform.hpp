// The two desktop services that the page's commands use besides the autostart entry: the
// folder chooser and the URL opener. The chooser is called from a task thread and waits for
// the user; the opener is called on the main thread and does not wait for the browser.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace shell {

inline constexpr std::string_view kNotALocalPath = "URL is not a valid path";

// Shows a folder chooser (folders only, `title`, nothing else set) on the main thread, over
// `parent` when that is shown, and blocks the calling thread until the user picks a folder or
// cancels (nullopt). The main loop goes on serving everything else meanwhile. Must not be
// called on the main thread, which it would wait for.
base::Result<std::optional<std::filesystem::path>> choose_folder(GtkWindow* parent,
                                                                 std::string_view title);

// Opens the URL with the desktop's default program for it. Returns once the program is
// started (or the start failed), without waiting for it to load or end.
base::Result<void> open_with_default_program(std::string_view url);

}  // namespace shell
