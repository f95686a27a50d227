/*
 * Builds, writes, removes and checks a per-user desktop autostart entry that starts the program
 * with its autostart argument. from_environment picks the config folder (an absolute
 * XDG_CONFIG_HOME, else HOME/.config) and the executable (a non-empty APPIMAGE, else the program's
 * own path). for_this_program feeds it the real environment and /proc/self/exe. desktop_file_text
 * quotes the executable for the Exec line. enable writes that text atomically and owner-only,
 * disable removes the file, and enabled reads it back, treating Hidden=true in the [Desktop Entry]
 * group as off.
 */
#include "shell/autostart.hpp"

#include <cstdlib>
#include <system_error>

#include "base/build_info.hpp"
#include "base/file_read.hpp"
#include "base/file_system.hpp"
#include "base/home.hpp"
#include "base/text.hpp"
#include "upload/atomic_file.hpp"

namespace shell {
namespace {

// An unset variable gives nullopt; a set but empty one gives an empty string, which
// from_environment treats the same as unset.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string os_error(const std::error_code& ec) { return base::os_error_text(ec.value()); }

}  // namespace

// Example: the path /a"b/50% becomes "/a\\"b/50%%". The result fails for invalid UTF-8, and for
// any byte below 0x20 or equal to 0x7f.
base::Result<std::string> quote_exec_argument(std::string_view argument) {
  if (!base::is_valid_utf8(argument)) {
    return base::fail("the path is not valid UTF-8");
  }
  std::string quoted = "\"";
  for (char c : argument) {
    auto byte = static_cast<unsigned char>(c);
    // Control bytes, newline and tab included, are refused rather than escaped.
    if (byte < 0x20 || byte == 0x7f) return base::fail("the path holds a control character");
    switch (c) {
      // Inside the quotes these four take a backslash; the value's own string escaping then
      // doubles every backslash once more.
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      // One backslash becomes four: one for the quoting and one more for the value's string
      // escaping, doubled.
      case '\\': quoted += "\\\\\\\\"; break;
      // Field codes start with %; a literal one is written twice.
      case '%': quoted += "%%"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

base::Result<AutostartEntry> AutostartEntry::from_environment(
    std::optional<std::string> xdg_config_home, std::optional<std::string> home,
    std::optional<std::string> appimage, std::filesystem::path own_executable) {
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead; with neither usable, there is
  // no entry at all.
  if (xdg_config_home && !xdg_config_home->empty() &&
      std::filesystem::path(*xdg_config_home).is_absolute()) {
    config = *xdg_config_home;
  } else if (home && !home->empty()) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return base::fail("no home folder is known for the autostart entry");
  }
  std::filesystem::path file = config / "autostart" / (std::string(base::kAppId) + ".desktop");
  // A non-empty APPIMAGE takes precedence over the program's own resolved path.
  std::filesystem::path executable =
      appimage && !appimage->empty() ? std::filesystem::path(*appimage) : std::move(own_executable);
  return AutostartEntry(std::move(file), std::move(executable));
}

base::Result<AutostartEntry> AutostartEntry::for_this_program() {
  std::error_code ec;
  // On Linux, /proc/self/exe is a symlink to the running executable; if it can't be read, the
  // lookup ends with an error.
  std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail("can't find the program's own executable: " + os_error(ec));
  std::optional<std::string> home;
  // A missing home is allowed here; from_environment fails only when XDG_CONFIG_HOME is also
  // unusable.
  if (auto found = base::home_dir()) home = found->native();
  return from_environment(env("XDG_CONFIG_HOME"), std::move(home), env("APPIMAGE"), std::move(own));
}

base::Result<std::string> AutostartEntry::desktop_file_text() const {
  auto exec = quote_exec_argument(executable_.native());
  if (!exec) {
    return base::fail("can't write the program's path " +
                      base::to_utf8_lossy(executable_.native()) +
                      " into the autostart entry: " + exec.error());
  }
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + std::string(base::kProductName) + "\n";
  text += "Exec=" + *exec + " " + std::string(kAutostartArgument) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

base::Result<void> AutostartEntry::enable() const {
  auto text = desktop_file_text();
  if (!text) return base::fail(text.error());
  // Written whole and synced before it replaces the old entry, so a crash never leaves the
  // desktop a half-written entry to start. The desktop starts its Exec line at log-in: nobody
  // else may change it, whatever the umask leaves to the group.
  if (auto written = upload::write_atomic(file_, *text, {.access = upload::FileAccess::OwnerOnly});
      !written) {
    return base::fail("can't write the autostart entry " + base::to_utf8_lossy(file_.native()) +
                      ": " + written.error());
  }
  return {};
}

base::Result<void> AutostartEntry::disable() const {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  if (ec) {
    return base::fail("can't remove the autostart entry " + base::to_utf8_lossy(file_.native()) +
                      ": " + os_error(ec));
  }
  return {};
}

base::Result<bool> AutostartEntry::enabled() const {
  std::error_code ec;
  auto status = std::filesystem::status(file_, ec);
  // status sets ec even for a missing path, so not_found is checked by type before ec. A missing
  // file, or a path component that is not a folder, means disabled rather than an error.
  if (status.type() == std::filesystem::file_type::not_found || ec == std::errc::not_a_directory) {
    return false;
  }
  if (ec) return base::fail("can't examine the autostart entry: " + os_error(ec));
  // A folder or other non-regular entry at the path counts as disabled.
  if (!std::filesystem::is_regular_file(status)) return false;
  auto content = base::read_file(file_);
  if (!content) return base::fail("can't read the autostart entry: " + content.error());
  // A trailing carriage return is also trimmed, so CRLF lines compare the same as LF lines.
  auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    return text;
  };
  bool in_entry_group = false;
  std::string_view rest = *content;
  while (!rest.empty()) {
    // When the last line has no newline, end is npos: substr takes the rest, remove_prefix empties
    // it, and the loop ends.
    const std::size_t end = rest.find('\n');
    std::string_view text = trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!text.empty() && text.front() == '[') {
      // Keys only count inside [Desktop Entry]; any other group header stops matching until that
      // group appears again.
      in_entry_group = text == "[Desktop Entry]";
      continue;
    }
    auto equals = text.find('=');
    if (!in_entry_group || equals == std::string_view::npos) continue;
    // Both sides are trimmed, so "Hidden = true" matches; any other value leaves the entry
    // enabled.
    if (trim(text.substr(0, equals)) == "Hidden" && trim(text.substr(equals + 1)) == "true") {
      return false;
    }
  }
  return true;
}

}  // namespace shell
