// The Status record: the one view of the worker's state that the page, the tray and the
// commands see, and its compact JSON (the payload of the event "status" and the answer of
// get_status). Plain values; any thread. The worker builds it from its engine (build_status)
// and publishes it (emit_status in worker.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channel.hpp"
#include "app/version_check.hpp"
#include "game/search.hpp"
#include "upload/engine.hpp"

namespace app {

// One flavor folder as the page lists it. Fields in the order of their JSON keys.
struct FlavorStatus {
  std::string name;
  std::string path;  // lossy UTF-8
  bool preferred = false;
  bool selected = false;
  bool addon_installed = false;
  std::optional<std::string> addon_version;
  std::optional<std::string> pack_version;

  bool operator==(const FlavorStatus&) const = default;
};

// Fields in the order of their JSON keys. The default record (every text and list empty,
// every count 0, every flag false, every optional none) is what the page sees until the
// worker's first status. Every member owns its storage, so a copy shares none with the
// original: the shared copy hands out and takes in plain copies across threads.
struct Status {
  std::string version;
  std::string site;
  std::optional<std::string> game_dir;
  std::vector<FlavorStatus> flavors;
  std::optional<std::string> flavor;
  bool addon_installed = false;
  std::optional<std::string> addon_version;
  std::optional<std::string> pack_version;
  std::uint64_t accounts = 0;
  std::uint64_t queued = 0;
  std::uint64_t refused = 0;
  bool registered = false;
  std::optional<std::string> install;
  std::optional<std::int64_t> last_upload;
  std::optional<std::string> last_message;
  std::map<std::string, std::uint64_t> totals;
  std::map<std::string, std::uint64_t> last_counts;
  std::uint64_t batches_sent = 0;
  bool auctionator = false;
  bool send_hotfix = false;
  std::optional<std::int64_t> hotfix_last;
  std::optional<std::string> hotfix_message;
  bool paused = false;
  bool autostart = false;
  std::optional<std::string> busy;
  std::optional<std::uint64_t> retry_in;
  std::vector<std::string> errors;
  std::optional<Update> update;
  // While config.json cannot be read: the settings, the configured game folder and the
  // installation's id are not known, and the fields that show them hold defaults.
  bool settings_unknown = false;
  // While config.json, state.json or queue.json cannot be read: what waits to be sent and what
  // was sent are not known (the counts and the history hold defaults), and no setting, folder
  // or upload can change until they are read.
  bool history_unknown = false;

  bool operator==(const Status&) const = default;
};

// The busy texts of the worker's steps.
inline constexpr std::string_view kBusyStarting = "Starting";
inline constexpr std::string_view kBusyReading = "Reading";
inline constexpr std::string_view kBusySending = "Sending";
inline constexpr std::string_view kBusyItemCache = "Checking the item cache";

// The record as compact JSON: keys in field order (not sorted), every key present (absent
// values as null), maps with their keys in byte order, no white space.
std::string write_status_json(const Status& status);

// What the worker adds to the engine's view when it builds a record.
struct StatusInputs {
  std::optional<std::string_view> busy;
  const std::vector<std::string>* startup_errors = nullptr;  // listed after the scan errors
  const std::optional<Update>* offer = nullptr;
  std::optional<MonoTime> retry_at;
  MonoTime now{};  // the monotonic clock, read once for retry_in
  bool autostart = false;
  // While the engine's records are unread (no engine): config.json as read alone, whose
  // settings the record shows; null when it cannot be read either.
  const upload::Config* config_alone = nullptr;
  // Memory ran out in the last step: upload::kNoMemoryForPass stands for the last message.
  bool out_of_memory = false;
  const std::string* item_cache_error = nullptr;  // listed after the save failures
};

// The whole seconds from `now` until `retry_at`, the fraction dropped, and 0 once that moment
// has come: a retry that is due shows 0 until it runs. None when no retry is scheduled.
std::optional<std::uint64_t> retry_in_at(std::optional<MonoTime> retry_at, MonoTime now);

// The record of the engine's state, field by field: the site through site_url (QN_SITE read
// again), the picked flavor through one selected_flavor for every field that needs it, paths
// as lossy UTF-8, retry_in as the whole seconds until retry_at (0 once it has come), errors as
// the engine's listing_error, its scan errors, its failed saves, the item cache's listing
// error, then the start-up errors.
Status build_status(const upload::Engine& engine, const StatusInputs& inputs);

// The record while the engine's records could not be read, so that there is no engine: the
// settings of inputs.config_alone (said not to be known, settings_unknown, without it), the
// game of `game`, what the inputs give, the history said not to be known (history_unknown),
// and the errors `why`, the game's listing error, then the start-up errors.
Status build_unread_status(const std::string& why, const game::GameSearch& game,
                           const StatusInputs& inputs);

}  // namespace app
