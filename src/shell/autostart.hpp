// The per-user autostart entry: an XDG autostart desktop file that starts the program's own
// executable with the single argument "--autostart". Plain file work; any thread (the worker
// asks whether it is enabled, the page's setting switches it on the main thread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace shell {

inline constexpr std::string_view kAutostartArgument = "--autostart";

class AutostartEntry {
 public:
  // `file` is where the desktop file lives; `executable` is what it starts.
  AutostartEntry(std::filesystem::path file, std::filesystem::path executable)
      : file_(std::move(file)), executable_(std::move(executable)) {}

  // The entry of this process: <config folder>/autostart/<app id>.desktop, where the config
  // folder is XDG_CONFIG_HOME when it is an absolute path, else <home>/.config with the home
  // folder of base::home_dir, and the executable is APPIMAGE when it is set and not empty,
  // else this process's own executable.
  static base::Result<AutostartEntry> for_this_program();
  // The same rule over given values, for tests.
  static base::Result<AutostartEntry> from_environment(std::optional<std::string> xdg_config_home,
                                                       std::optional<std::string> home,
                                                       std::optional<std::string> appimage,
                                                       std::filesystem::path own_executable);

  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& executable() const { return executable_; }

  // Writes the desktop file with upload::write_atomic (folders created, replaced through a
  // rename).
  base::Result<void> enable() const;
  // Removes the desktop file; an entry that is not there is already disabled.
  base::Result<void> disable() const;
  base::Result<void> set_enabled(bool enabled) const { return enabled ? enable() : disable(); }
  // Enabled when the file is there and does not hide itself (Hidden=true), as desktops do when
  // the user switches an entry off in their own settings.
  base::Result<bool> enabled() const;

  // The whole desktop file, or why the executable's path cannot be written into one.
  base::Result<std::string> desktop_file_text() const;

 private:
  std::filesystem::path file_;
  std::filesystem::path executable_;
};

// One argument of an Exec line, quoted by the Desktop Entry rules (double quotes, with `"`,
// `` ` ``, `$` and `\` escaped, then the string escaping of the value, and `%` doubled). Fails
// for text that a desktop file cannot carry (invalid UTF-8, control characters).
base::Result<std::string> quote_exec_argument(std::string_view argument);

}  // namespace shell
