// The worker's record and the steps of it that its tests drive one at a time. Only worker.cpp
// and those tests include this; the program starts the worker through worker.hpp. Everything
// here runs on the worker thread, which alone touches the record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channel.hpp"
#include "app/shell_port.hpp"
#include "app/status.hpp"
#include "app/version_check.hpp"
#include "app/watcher.hpp"
#include "app/worker.hpp"
#include "game/search.hpp"
#include "upload/engine.hpp"

namespace app {

inline constexpr std::uint64_t kFirstBackoffSecs = 30;

struct Worker {
  // The engine, or, while its records could not be read, the reason ("{path}: {why}"): then
  // nothing runs that would save or send, and every rescan tries to read them again.
  base::Result<upload::Engine> upload_engine;
  AppHandle app;
  WorkerSender watch_tx;  // cloned into every file watcher
  std::unique_ptr<FileWatcher> watcher{};
  std::vector<std::filesystem::path> watched_dirs{};
  std::vector<std::string> startup_errors{};  // never cleared while the program runs
  std::optional<Update> offer{};
  MonoTime next_update_check{};
  std::optional<MonoTime> debounce_at{};
  std::optional<MonoTime> first_change_at{};
  std::optional<MonoTime> retry_at{};
  std::shared_ptr<StatusCopy> status_copy{};  // the same object as the one in Shared
  std::uint64_t backoff_secs = kFirstBackoffSecs;
  // The end of the start-up, then the moment each periodic rescan was found due.
  MonoTime last_scan{};
  std::shared_ptr<WorkerClock> clock{};
  UpdateSource update_source{};
  // Set when the last pass stopped on the site's own wait (Retry-After): the moment it is
  // over, which retry_at also holds. Until then only a forced send and that retry post.
  std::optional<MonoTime> site_wait_until{};
  // While the engine's records cannot be read: when they are tried again, and config.json as
  // read alone (none when it cannot be read either) with the game it names, whose settings and
  // game the status shows meanwhile.
  std::optional<MonoTime> records_retry_at{};
  std::optional<upload::Config> config_alone{};
  game::GameSearch game_alone{};
  // Set when memory ran out in a step (its handler sets only this): the status shows
  // upload::kNoMemoryForPass as the last message until the next upload pass has its own.
  bool out_of_memory = false;
  // The last item-cache run could not list the caches: its error, which the status lists.
  std::optional<std::string> item_cache_error{};
};

// The record around a loaded engine; next_update_check is the clock's now.
Worker make_worker(base::Result<upload::Engine> engine, AppHandle app, WorkerSender watch_tx,
                   std::shared_ptr<StatusCopy> status_copy, const WorkerOptions& options);

// The start-up after the engine is loaded: the removal of what killed processes left behind,
// the watcher, "Starting", registration when there is no token, a read of the files and a
// send with force, the version check, the idle status, last_scan. An engine whose records
// could not be read (no engine, its error instead) is neither registered nor read: it shows
// what config.json alone tells and the game that names, and the records retry 30 s later, the
// debounce and the periodic rescan read the records again; the first that succeeds registers,
// watches the flavors and reads with force.
void start_up(Worker& worker);

// One turn of the loop: waits at most 1 s for a message and runs its action (then an idle
// status, except for FileChanged), then runs the first due timer of debounce, retry, records
// retry (only while the records cannot be read), version check and periodic rescan, if any
// (then an idle status). While the engine's records are unread (no engine) every message but
// FileChanged is dropped: each would save over them.
// False once every sender of `rx` is gone, which the worker's own channel never reaches: the
// record keeps watch_tx, a sender of that channel. Memory running out in an action or a timer
// (as in the start-up's pass) ends it, the status showing upload::kNoMemoryForPass as its last
// message (Worker::out_of_memory), and the turn goes on.
bool run_turn(Worker& worker, WorkerReceiver& rx);

// Builds the record, stores it in the shared copy, sets the tray's pause mark and sends the
// event "status". Never fails: a failing autostart query counts as off.
void emit_status(Worker& worker, std::optional<std::string_view> busy);

// One upload pass unless paused or the site's wait is running (force sends anyway), and the
// retry it leaves: none after a pass that ended well, else the site's wait or the back-off,
// clamped to 5..3,600 s. A queue that is empty sends nothing, unless the scans refused
// batches since the last pass, which that pass then reports.
void send_pending(Worker& worker, bool force);

}  // namespace app
