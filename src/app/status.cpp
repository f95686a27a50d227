/*
 * Turns the worker's engine, or the game search alone while the engine's records are unread, into
 * a Status record, and writes a record out as compact JSON. Both builders fill the configuration
 * and game fields through add_settings_and_game and then lay the worker's own inputs over them
 * with add_inputs, so the two records differ in their error lists, their history and the unknown
 * flags. write_status_json puts each field through a scoped ObjectWriter, whose constructor opens
 * and destructor closes the braces, so the nesting of the JSON follows the nesting of C++ scopes.
 */
#include "app/status.hpp"

#include <chrono>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "game/flavors.hpp"
#include "json/json_io.hpp"
#include "upload/config.hpp"
#include "upload/send.hpp"

namespace app {
namespace {

// Appends `"key":` after a comma when the object already has a member.
class ObjectWriter {
 public:
  // The opening brace is written here and the closing one in the destructor, so a nested writer
  // must go out of scope before its parent writes its next key.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Gives the buffer just after the colon, so the caller must append exactly one value: after
  // "a":1, key("b") appends ,"b": and leaves the value to the caller.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::append_quoted(out_, name);
    out_.push_back(':');
    return out_;
  }

  void text(std::string_view name, std::string_view value) {
    json::append_quoted(key(name), value);
  }
  void text_or_null(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
      text(name, *value);
    } else {
      key(name).append("null");
    }
  }
  void flag(std::string_view name, bool value) { key(name).append(value ? "true" : "false"); }
  void count(std::string_view name, std::uint64_t value) {
    key(name).append(std::to_string(value));
  }
  void count(std::string_view name, const std::optional<std::uint64_t>& value) {
    key(name).append(value ? std::to_string(*value) : "null");
  }
  void time(std::string_view name, const std::optional<std::int64_t>& value) {
    key(name).append(value ? std::to_string(*value) : "null");
  }
  // The inner writer works on the same buffer and closes its braces when this call returns, before
  // the outer writer's next key, giving for example "totals":{"x":3,"y":1}; an empty map gives {}.
  void counts(std::string_view name, const std::map<std::string, std::uint64_t>& values) {
    std::string& out = key(name);
    // std::map orders std::string keys as unsigned bytes, which is byte order.
    ObjectWriter inner(out);
    for (const auto& [k, v] : values) inner.count(k, v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void append_flavor(std::string& out, const FlavorStatus& flavor) {
  ObjectWriter o(out);
  o.text("name", flavor.name);
  o.text("path", flavor.path);
  o.flag("preferred", flavor.preferred);
  o.flag("selected", flavor.selected);
  o.flag("addon_installed", flavor.addon_installed);
  o.text_or_null("addon_version", flavor.addon_version);
  o.text_or_null("pack_version", flavor.pack_version);
}

}  // namespace

std::string write_status_json(const Status& s) {
  std::string out;
  out.reserve(1024);
  {
    ObjectWriter o(out);
    o.text("version", s.version);
    o.text("site", s.site);
    o.text_or_null("game_dir", s.game_dir);
    {
      // Arrays are written by hand: a comma goes before every element but the first, so an empty
      // list gives [] and one flavor gives [{...}].
      std::string& list = o.key("flavors");
      list.push_back('[');
      for (std::size_t i = 0; i < s.flavors.size(); ++i) {
        if (i != 0) list.push_back(',');
        append_flavor(list, s.flavors[i]);
      }
      list.push_back(']');
    }
    o.text_or_null("flavor", s.flavor);
    o.flag("addon_installed", s.addon_installed);
    o.text_or_null("addon_version", s.addon_version);
    o.text_or_null("pack_version", s.pack_version);
    o.count("accounts", s.accounts);
    o.count("queued", s.queued);
    o.count("refused", s.refused);
    o.flag("registered", s.registered);
    o.text_or_null("install", s.install);
    o.time("last_upload", s.last_upload);
    o.text_or_null("last_message", s.last_message);
    o.counts("totals", s.totals);
    o.counts("last_counts", s.last_counts);
    o.count("batches_sent", s.batches_sent);
    o.flag("auctionator", s.auctionator);
    o.flag("send_hotfix", s.send_hotfix);
    o.time("hotfix_last", s.hotfix_last);
    o.text_or_null("hotfix_message", s.hotfix_message);
    o.flag("paused", s.paused);
    o.flag("autostart", s.autostart);
    o.text_or_null("busy", s.busy);
    // The value stored when the record was built; none becomes null.
    o.count("retry_in", s.retry_in);
    {
      std::string& list = o.key("errors");
      list.push_back('[');
      for (std::size_t i = 0; i < s.errors.size(); ++i) {
        if (i != 0) list.push_back(',');
        json::append_quoted(list, s.errors[i]);
      }
      list.push_back(']');
    }
    // The offer is a nested object, or null when there is none, so the key is always present.
    if (s.update) {
      ObjectWriter update(o.key("update"));
      update.text("version", s.update->version);
      update.text("url", s.update->url);
    } else {
      o.key("update").append("null");
    }
    o.flag("settings_unknown", s.settings_unknown);
    o.flag("history_unknown", s.history_unknown);
  }
  return out;
}

namespace {

std::string path_text(const std::filesystem::path& path) {
  return base::to_utf8_lossy(path.native());
}

}  // namespace

// The difference is cut to whole seconds, not rounded: a deadline 2.7 s away gives 2, and one at
// now or before it gives 0.
std::optional<std::uint64_t> retry_in_at(std::optional<MonoTime> retry_at, MonoTime now) {
  if (!retry_at) return std::nullopt;
  const auto left = *retry_at - now;
  if (left.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
}

namespace {

// What the worker adds to either record: the autostart, the busy text, the retry, the memory
// message, the start-up errors after the others, the offer.
void add_inputs(Status& s, const StatusInputs& inputs) {
  // Fields the engine already set are overwritten only when the input gives something: busy only
  // when given, and the memory text takes the place of the state's last message.
  s.autostart = inputs.autostart;
  if (inputs.busy) s.busy = std::string(*inputs.busy);
  s.retry_in = retry_in_at(inputs.retry_at, inputs.now);
  if (inputs.out_of_memory) s.last_message = std::string(upload::kNoMemoryForPass);
  // Appended after every error the builders pushed, so the start-up errors always come last; a
  // null pointer means there are none.
  if (inputs.startup_errors != nullptr) {
    s.errors.insert(s.errors.end(), inputs.startup_errors->begin(), inputs.startup_errors->end());
  }
  if (inputs.offer != nullptr) s.update = *inputs.offer;
}

}  // namespace

namespace {

// The fields that the configuration and the game give: the site, the game folder, the flavors
// with the picked one, the accounts and the settings.
void add_settings_and_game(Status& s, const upload::Config& config,
                           const std::optional<std::filesystem::path>& game_dir,
                           const std::vector<game::Flavor>& flavors, std::size_t accounts) {
  // Looked up once; each flavor is marked selected by comparing its name with the picked one's
  // name.
  const game::Flavor* picked = game::selected_flavor(flavors, config.flavor);
  s.version = std::string(base::kVersion);
  s.site = upload::site_url(config);
  if (game_dir) s.game_dir = path_text(*game_dir);
  s.flavors.reserve(flavors.size());
  for (const game::Flavor& f : flavors) {
    s.flavors.push_back(FlavorStatus{f.name, path_text(f.path), f.preferred,
                                     picked != nullptr && f.name == picked->name, f.addon_installed,
                                     f.addon_version, f.pack_version});
  }
  // With no picked flavor the record's flavor stays none and its addon fields keep their defaults.
  if (picked != nullptr) {
    s.flavor = picked->name;
    s.addon_installed = picked->addon_installed;
    s.addon_version = picked->addon_version;
    s.pack_version = picked->pack_version;
  }
  s.accounts = accounts;
  // Registered means only that a token is present in the configuration; the token itself is not
  // checked.
  s.registered = config.token.has_value();
  s.install = config.install;
  s.auctionator = config.auctionator;
  s.send_hotfix = config.send_hotfix;
  s.paused = config.paused;
}

}  // namespace

Status build_status(const upload::Engine& engine, const StatusInputs& inputs) {
  const upload::State& state = engine.state;
  Status s;
  add_settings_and_game(s, engine.config, engine.game_dir, engine.flavors,
                        engine.account_files.size());
  s.queued = engine.queue.size();
  s.refused = state.bad.size();
  s.last_upload = state.last_upload;
  s.last_message = state.last_message;
  s.totals = state.totals;
  s.last_counts = state.last_counts;
  s.batches_sent = state.batches_sent;
  s.hotfix_last = state.hotfix_last;
  s.hotfix_message = state.hotfix_message;
  // Errors in a fixed order: the listing error, the scan errors, each failed save in the saves
  // map's order, the item cache error, and last the start-up errors.
  if (engine.listing_error) s.errors.push_back(*engine.listing_error);
  s.errors.insert(s.errors.end(), engine.scan_errors.begin(), engine.scan_errors.end());
  for (const auto& [path, failure] : engine.saves.failures()) s.errors.push_back(failure);
  if (inputs.item_cache_error != nullptr) s.errors.push_back(*inputs.item_cache_error);
  add_inputs(s, inputs);
  return s;
}

Status build_unread_status(const std::string& why, const game::GameSearch& game,
                           const StatusInputs& inputs) {
  // Without config.json its defaults are no one's settings: they are said not to be known.
  const bool settings_read = inputs.config_alone != nullptr;
  // Built on first use and shared by every later call; it is only read here.
  static const upload::Config kNoSettings;
  Status s;
  add_settings_and_game(s, settings_read ? *inputs.config_alone : kNoSettings, game.game_dir,
                        game.flavors, game.account_files.size());
  // The record that could not be read comes first: until it is, nothing else runs.
  s.errors.push_back(why);
  if (game.listing_error) s.errors.push_back(*game.listing_error);
  add_inputs(s, inputs);
  // Set after add_inputs, which does not touch either flag.
  s.settings_unknown = !settings_read;
  s.history_unknown = true;
  return s;
}

}  // namespace app
