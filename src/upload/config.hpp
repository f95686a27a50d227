// Config, the record of config.json (user settings and the installation's identity), its
// reader and writer, and the site's base URL. Called from the thread that owns the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_read.hpp"
#include "base/result.hpp"
#include "upload/record_fields.hpp"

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

// The longest bearer token the program keeps. It goes out as "Authorization: Bearer <token>",
// and servers and proxies take a header line, or all headers together, of about 8 KiB (nginx
// 8 KiB a line, Apache 8,190 bytes a field, older Node.js 8 KiB for all of them); a longer
// token fails every request (431, or the client running out of memory) and never earns the
// refusal that would make the program register again. Half of the strictest of them leaves
// room for the other headers; the tokens the site hands out are far shorter.
inline constexpr std::size_t kMaxTokenBytes = 4096;

// The largest config.json that is read, and written: the few settings, a token of at most
// kMaxTokenBytes and the installation's id take a few KiB. Under the 1 GiB limit of other
// files a sparse config.json would cost a GiB of memory and many seconds on every pass.
inline constexpr std::uint64_t kMaxConfigBytes = base::kMaxSmallFileBytes;

// Why a token cannot be used, or none when it can: it must be a header value
// (is_header_value) of at most kMaxTokenBytes bytes.
std::optional<std::string_view> unusable_token(std::string_view token);

// The record read from config.json bytes; anything invalid gives the whole default Config. A
// token that cannot be used (unusable_token) counts as none, the other fields kept.
// Running out of memory is no verdict on the bytes: it throws std::bad_alloc.
Config config_from_json(std::string_view bytes);
// The exact bytes of config.json, or "path contains invalid UTF-8 characters".
base::Result<std::string> config_to_json(const Config& config);

// Reads `dir`/config.json: a missing file, or one whose content is invalid, gives the defaults,
// silently. A file that is there but cannot be read (no permission, an I/O error, a folder at
// its name, larger than kMaxConfigBytes, memory running out while it is read or parsed) says
// nothing about its settings: the error "{path}: {why}" (record_load_error). The caller then
// has no record, so it cannot save defaults over the token and the settings the file holds.
base::Result<Config> load_config(const std::filesystem::path& dir);
// load_config(config_dir()).
base::Result<Config> load_config();

// Writes `dir`/config.json readable by its owner only (it holds the bearer token). A record
// whose file would be larger than kMaxConfigBytes is not written ("the record is larger than 1
// MiB"): it could not be read back.
base::Result<void> save_config(const Config& config, const std::filesystem::path& dir);
// save_config(config, config_dir()).
base::Result<void> save_config(const Config& config);
// save_config in config_dir(), its outcome kept in `log`; whether it succeeded.
bool save_config(const Config& config, SaveLog& log);

// The site's base URL without trailing "/": `qn_site` when it is valid UTF-8 and not blank,
// else Config.site when not blank, else the built-in site; then trimmed and its final slashes
// removed.
std::string site_url(const Config& config, std::optional<std::string_view> qn_site);
// site_url with the environment variable QN_SITE.
std::string site_url(const Config& config);

}  // namespace upload
