/*
 * Reads and writes config.json as one JSON object whose members follow kKeys in order.
 * parse_config hands each member to read_record, which reports it by its index in kKeys, and the
 * switch turns that index back into a Field to pick the reader. config_to_json writes the same
 * keys in the same order by hand, so Field, kKeys and both functions must change together.
 * load_config and save_config add the file's place under config_dir, the size limit and owner-only
 * access, and site_url picks the base URL from QN_SITE, the stored site or the built-in one.
 */
#include "upload/config.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "json/json_io.hpp"
#include "upload/atomic_file.hpp"
#include "upload/folders.hpp"
#include "upload/http_client.hpp"
#include "upload/record_fields.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;

// Each value indexes kKeys, so the two must keep the same order; kFieldCount sizes the array and
// is no member.
enum Field : unsigned {
  kGameDir,
  kFlavor,
  kSite,
  kInstall,
  kToken,
  kAuctionator,
  kPaused,
  kSendHotfix,
  kFieldCount,
};

// read_record reports a member by its position here and parse_config casts that back to Field, so
// reordering one without the other reads values into the wrong fields.
constexpr std::string_view kKeys[kFieldCount] = {
    "game_dir", "flavor", "site", "install", "token", "auctionator", "paused", "send_hotfix",
};

// Bytes that are not JSON, or any member that read_record or a reader refuses, give nullopt, which
// config_from_json turns into the whole default Config rather than a partly filled one.
std::optional<Config> parse_config(std::string_view bytes) {
  auto document = json::read_json(bytes, json::KeyOrder::AsWritten);
  if (!document.ok()) return std::nullopt;
  Config config;
  // One reader for every optional text member: read_optional with read_text, its bool being
  // whether the member was valid.
  const auto optional_text = [](json::JsonView v, std::optional<std::string>& out) {
    return read_optional<std::string>(v, out, read_text);
  };
  const bool ok = read_record(*document, kKeys, [&](std::size_t index, json::JsonView value) {
    switch (static_cast<Field>(index)) {
      case kGameDir: {
        // game_dir is read as text first and made a path only when there is one, so the field
        // stays empty otherwise.
        std::optional<std::string> text;
        if (!optional_text(value, text)) return false;
        if (text) config.game_dir = fs::path(std::move(*text));
        return true;
      }
      case kFlavor: return optional_text(value, config.flavor);
      case kSite: return optional_text(value, config.site);
      case kInstall: return optional_text(value, config.install);
      case kToken: {
        // The read's own verdict is returned even when the token is then dropped, so an unusable
        // token clears only itself and never defaults the other fields.
        const bool read = optional_text(value, config.token);
        // A token that cannot be used would fail every request, and with no refusal from the
        // site nothing would ever register again: read it as none instead, so the next pass
        // registers. Only the token goes; the user's settings stay.
        if (config.token && unusable_token(*config.token)) config.token.reset();
        return read;
      }
      case kAuctionator: return read_bool(value, config.auctionator);
      case kPaused: return read_bool(value, config.paused);
      case kSendHotfix: return read_bool(value, config.send_hotfix);
      // kFieldCount, or any index outside the enum, falls through to false and fails the whole
      // record.
      case kFieldCount: break;
    }
    return false;
  });
  if (!ok) return std::nullopt;
  return config;
}

// The flag passed to append_key is true only for kGameDir, the member config_to_json writes first.
void append_member(std::string& out, Field field) {
  append_key(out, kKeys[field], 2, field == kGameDir);
}

// An empty optional is written as JSON null.
void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_quoted(out, *text);
  } else {
    out.append("null");
  }
}

}  // namespace

// Characters are checked before length: a 5,000-byte token of letters gets the length message, a
// token holding a newline gets the character message whatever its size.
std::optional<std::string_view> unusable_token(std::string_view token) {
  if (!is_header_value(token))
    return "the token holds a character that an HTTP header cannot carry";
  // Ties the number in the message below to the constant, so changing one without the other fails
  // the build.
  static_assert(kMaxTokenBytes == 4096, "the text below names the limit");
  if (token.size() > kMaxTokenBytes) return "the token is longer than 4096 bytes";
  return std::nullopt;
}

// Invalid content gives Config{}: no fields set, auctionator and paused false, send_hotfix true.
Config config_from_json(std::string_view bytes) { return parse_config(bytes).value_or(Config{}); }

base::Result<std::string> config_to_json(const Config& config) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  append_member(out, kGameDir);
  if (config.game_dir) {
    const std::string& path = config.game_dir->native();
    // The path's native bytes may not be UTF-8; such a path fails the whole write rather than
    // being stored altered.
    if (!base::is_valid_utf8(path)) return base::fail("path contains invalid UTF-8 characters");
    json::append_quoted(out, path);
  } else {
    out.append("null");
  }
  append_member(out, kFlavor);
  append_optional_text(out, config.flavor);
  append_member(out, kSite);
  append_optional_text(out, config.site);
  append_member(out, kInstall);
  append_optional_text(out, config.install);
  append_member(out, kToken);
  append_optional_text(out, config.token);
  append_member(out, kAuctionator);
  out.append(config.auctionator ? "true" : "false");
  append_member(out, kPaused);
  out.append(config.paused ? "true" : "false");
  append_member(out, kSendHotfix);
  out.append(config.send_hotfix ? "true" : "false");
  out.append("\n}");
  return out;
}

base::Result<Config> load_config(const fs::path& dir) {
  return load_record_file(dir / kConfigFileName, kMaxConfigBytes, config_from_json);
}

base::Result<Config> load_config() { return load_config(config_dir()); }

base::Result<void> save_config(const Config& config, const fs::path& dir) {
  auto bytes = config_to_json(config);
  if (!bytes.ok()) return base::fail(bytes.error());
  // Checked before writing, so a record too large to be read back under kMaxConfigBytes never
  // replaces the file.
  if (auto fits = check_record_size(bytes->size(), kMaxConfigBytes); !fits) return fits;
  // The file holds the bearer token of the uploads.
  return write_atomic(dir / kConfigFileName, *bytes, {.access = FileAccess::OwnerOnly});
}

base::Result<void> save_config(const Config& config) { return save_config(config, config_dir()); }

bool save_config(const Config& config, SaveLog& log) {
  const std::filesystem::path dir = config_dir();
  // log.note keeps the path with the outcome and gives back whether the save succeeded.
  return log.note(dir / kConfigFileName, save_config(config, dir));
}

std::string site_url(const Config& config, std::optional<std::string_view> qn_site) {
  std::string_view taken = base::kBuiltInSite;
  // QN_SITE must be valid UTF-8 and not blank; config.site is only checked for blankness. A
  // QN_SITE of spaces falls through to config.site, and both blank give base::kBuiltInSite.
  if (qn_site && base::is_valid_utf8(*qn_site) && !base::trim_white_space(*qn_site).empty()) {
    taken = *qn_site;
  } else if (config.site && !base::trim_white_space(*config.site).empty()) {
    taken = *config.site;
  }
  std::string_view trimmed = base::trim_white_space(taken);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return std::string(trimmed);
}

std::string site_url(const Config& config) {
  // An unset variable and one set to the empty string end the same way: the empty one is passed on
  // and refused as blank.
  const char* value = std::getenv("QN_SITE");
  if (value == nullptr) return site_url(config, std::nullopt);
  return site_url(config, std::string_view(value));
}

}  // namespace upload
