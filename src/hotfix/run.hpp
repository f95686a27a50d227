// One item-cache run: every cache of every flavor is checked, cheapest test first, and a cache
// with rows neither this installation nor the site has seen is posted to /api/addon/hotfix,
// within the size limits, the six-hour interval and the back-off after site failures. Runs
// with blocking calls on the thread that owns the engine (worker or command-line pass).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "hotfix/item_cache.hpp"
#include "upload/clock.hpp"
#include "upload/config.hpp"
#include "upload/engine.hpp"
#include "upload/http_client.hpp"
#include "upload/register.hpp"
#include "upload/state.hpp"

namespace hotfix {

// What a run returns; the worker drops it, the command-line pass prints it.
struct ItemCacheOutcome {
  std::vector<std::string> errors;      // per-file problems in file order, each after its label
  std::vector<std::string> would_send;  // dry run: one line per file that would be posted
  std::string message;                  // the summary
  std::uint64_t stored = 0;             // files the site answered as stored
  std::uint64_t sent_before = 0;        // files, or all their rows, sent before
  std::uint64_t waiting = 0;            // files held back by the six-hour interval
  std::uint64_t already_on_site = 0;    // files whose new rows the site already holds
  bool failed = false;     // stopped by the site, the registration or memory, or held by the gate
  bool no_memory = false;  // stopped because memory ran out
  // The caches could not be listed (find_item_caches' error): nothing was looked at.
  std::optional<std::string> listing_error;
  friend bool operator==(const ItemCacheOutcome&, const ItemCacheOutcome&) = default;
};

using CacheStamps = std::map<std::filesystem::path, upload::FileStamp>;
// The wall clock in Unix seconds; tests pass a fixed one.
using Clock = std::function<std::int64_t()>;

inline constexpr std::uint64_t kMaxCacheBytes = 16'000'000;
inline constexpr std::uint64_t kMaxGzipBytes = 8'000'000;
inline constexpr std::int64_t kSendInterval = 21'600;  // six hours between stored uploads
inline constexpr std::int64_t kFirstWait = 3'600;
inline constexpr std::int64_t kShortestWait = 60;
inline constexpr std::int64_t kLongestWait = 86'400;

// find_item_caches over all of the engine's flavors, then run_item_cache on the engine. When
// the caches cannot be listed (find_item_caches' error), nothing runs and nothing is saved:
// a failed outcome with that listing_error, and the message "Item cache not looked at:
// {the listing's error}".
ItemCacheOutcome send_item_cache(upload::Engine& engine, bool force);

// One run. May change the configuration (the token, and through register_install the install
// id), the state and the stamps; writes state.json and the sent-rows files unless dry_run,
// the outcome of each save of config.json and state.json going to `saves`.
// A forced run passes the retry gate and the six-hour interval; a dry run sends and writes
// nothing but still asks the site for its row lists. Memory running out while a cache is
// handled stops the run with upload::kNoMemoryForPass (failed, the back-off left as it was,
// what was settled saved); in a dry run, and in the run's last save, it throws std::bad_alloc.
ItemCacheOutcome run_item_cache(upload::Config& config, upload::State& state,
                                const std::vector<ItemCache>& caches, upload::HttpClient& client,
                                CacheStamps& stamps, upload::SaveLog& saves, bool dry_run,
                                bool force, const Clock& now = upload::unix_now);

// POST of one gzipped cache with the token, the locale and the hex SHA-256 of the plain file;
// 900 s. The answer as read_answer reads it, or the client's error text.
base::Result<upload::Answer> post_item_cache(upload::HttpClient& client, std::string_view url,
                                             std::string_view token, std::string_view locale,
                                             std::string_view digest, std::string gz);

// A wait in words: "1 minute", "49 minutes", "an hour", "24 hours".
std::string wait_text(std::int64_t seconds);

// The back-off after a stopped run: the site's wait clamped to 60..86,400 when it gave one,
// else 3,600 the first time, the previous wait in a forced run, otherwise twice the previous
// wait up to 86,400.
std::int64_t next_wait(std::optional<std::uint64_t> site_wait, std::optional<std::int64_t> previous,
                       bool force);

// The run's summary from its counts and errors: the stop message when it stopped, else the
// first rule that applies (no caches, stored, errors, waiting, already on the site, nothing).
// The caches that failed are named beside those stored, and before any other count.
std::string item_cache_summary(const ItemCacheOutcome& outcome, bool no_caches,
                               const std::optional<std::string>& stop);

}  // namespace hotfix
