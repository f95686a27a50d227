// Config, the record of config.json (user settings and the installation's identity), its
// reader and writer, and the site's base URL. Called from the thread that owns the engine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace upload {

struct Config {
  std::optional<std::filesystem::path> game_dir;
  std::optional<std::string> flavor;
  std::optional<std::string> site;
  std::optional<std::string> install;
  std::optional<std::string> token;
  bool auctionator = false;
  bool paused = false;
  bool send_hotfix = true;

  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kConfigFileName = "config.json";

// The record read from config.json bytes; anything invalid gives the whole default Config. A
// token that no HTTP header can carry (is_header_value) counts as none, the other fields kept.
// Running out of memory is no verdict on the bytes: it throws std::bad_alloc.
Config config_from_json(std::string_view bytes);
// The exact bytes of config.json, or "path contains invalid UTF-8 characters".
base::Result<std::string> config_to_json(const Config& config);

// Reads `dir`/config.json: missing, unreadable or invalid gives the defaults, silently. The one
// error is running out of memory while reading or parsing it, which says nothing about the
// file: "{path}: not enough memory to read the file". The caller then has no record, so it
// cannot save defaults over the token and the settings the file holds.
base::Result<Config> load_config(const std::filesystem::path& dir);
// load_config(config_dir()).
base::Result<Config> load_config();

// Writes `dir`/config.json readable by its owner only (it holds the bearer token).
base::Result<void> save_config(const Config& config, const std::filesystem::path& dir);
// save_config(config, config_dir()).
base::Result<void> save_config(const Config& config);

// The site's base URL without trailing "/": `qn_site` when it is valid UTF-8 and not blank,
// else Config.site when not blank, else the built-in site; then trimmed and its final slashes
// removed.
std::string site_url(const Config& config, std::optional<std::string_view> qn_site);
// site_url with the environment variable QN_SITE.
std::string site_url(const Config& config);

}  // namespace upload
