// The desktop program's worker: the thread "dedirizer" that alone owns the upload engine,
// serves the worker channel, runs the debounce, retry, version-check and rescan timers, and
// answers with status records. Also the entry the shell's set-up step calls to create the
// shared state and start the thread. Everything but start_worker runs on the worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channel.hpp"
#include "app/shared.hpp"
#include "app/shell_port.hpp"
#include "app/status.hpp"
#include "app/version_check.hpp"
#include "app/watcher.hpp"
#include "base/result.hpp"
#include "upload/engine.hpp"

namespace app {

inline constexpr std::chrono::seconds kTurnWait{1};
inline constexpr std::chrono::seconds kDebounceDelay{5};    // after each change
inline constexpr std::chrono::seconds kDebounceLimit{30};   // after the first change of a burst
inline constexpr std::chrono::seconds kRescanInterval{600};
inline constexpr std::uint64_t kFirstBackoffSecs = 30;
inline constexpr std::uint64_t kShortestRetrySecs = 5;
inline constexpr std::uint64_t kLongestRetrySecs = 3600;

inline constexpr std::string_view kStatusEvent = "status";
inline constexpr std::string_view kWorkerThreadName = "dedirizer";

// How the worker reads the monotonic clock and waits for a message. The worker never reads any
// other clock for its timing. Tests give a scripted clock, so timers run without sleeping.
class WorkerClock {
 public:
  virtual ~WorkerClock() = default;
  virtual MonoTime now() = 0;
  // Waits for one message until `deadline` on this clock: a message, Timeout, or Disconnected.
  virtual Received wait_message(WorkerReceiver& rx, MonoTime deadline) = 0;
};

// The steady clock and the channel's own deadline wait.
std::shared_ptr<WorkerClock> monotonic_clock();

struct WorkerOptions {
  // monotonic_clock() when null. Shared with the worker, which keeps it for as long as it runs
  // (also past the static destructors of a process that exits around a running worker).
  std::shared_ptr<WorkerClock> clock;
  UpdateSource update_source;    // the version document's address and time-out
};

// The worker's record; only the worker thread touches it.
struct Worker {
  upload::Engine upload_engine;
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
};

// The record around a loaded engine; next_update_check is the clock's now.
Worker make_worker(upload::Engine engine, AppHandle app, WorkerSender watch_tx,
                   std::shared_ptr<StatusCopy> status_copy, const WorkerOptions& options);

// The start-up after the engine is loaded: the removal of what killed processes left behind,
// the watcher, "Starting", registration when there is no token, read_and_send with force, the
// version check, the idle status, last_scan. An engine whose records could not be read
// (load_error) is neither registered nor read: the debounce and the periodic rescan read the
// records again, and the first that succeeds registers and reads with force.
void start_up(Worker& worker);

// One turn of the loop: waits at most 1 s for a message and runs its action (then an idle
// status, except for FileChanged), then runs the first due timer, if any (then an idle
// status). False once every sender is gone: the loop ends. Memory running out in an action or
// a timer (as in the start-up's pass) ends it with State.last_message upload::kNoMemoryForPass
// (unsaved), and the loop goes on.
bool run_turn(Worker& worker, WorkerReceiver& rx);

// A message's action, without the idle status that follows it. While the engine's records are
// unread (load_error) every message but FileChanged is dropped: each would save over them.
void handle_message(Worker& worker, WorkerMessage message);

// Runs the first due timer of debounce, retry, version check and periodic rescan; true when
// one ran (no status emitted here).
bool run_due_timer(Worker& worker);

// Builds the record, stores it in the shared copy, sets the tray's pause mark and sends the
// event "status". Never fails: a failing autostart query counts as off.
void emit_status(Worker& worker, std::optional<std::string_view> busy);

// "Reading", the saved-variables scan (force reaches only the scan), then send_pending and
// maybe_send_item_cache without force.
void read_and_send(Worker& worker, bool force);

// One upload pass unless paused or the site's wait is running (force sends anyway), and the
// retry it leaves: none after a pass that ended well, else the site's wait or the back-off,
// clamped to 5..3,600 s. A queue that is empty sends nothing, unless the scans refused
// batches since the last pass, which that pass then reports.
void send_pending(Worker& worker, bool force);

// The item-cache run when it is enabled and, without force, not paused.
void maybe_send_item_cache(Worker& worker, bool force);

// refresh_watcher over the engine's flavors.
void refresh_watcher(Worker& worker);

// check_for_update with the worker's offer, source and clock.
void check_for_update(Worker& worker);

// The thread body: load_engine, the start-up, then turns until the channel is closed.
void run_worker(AppHandle app, WorkerSender watch_tx, WorkerReceiver rx,
                std::shared_ptr<StatusCopy> status_copy, WorkerOptions options = {});

// ---- for the shell's set-up step ----

// The worker's ends of the channel and its handle of the status copy.
struct WorkerSeed {
  WorkerReceiver rx;
  WorkerSender watch_tx;
  std::shared_ptr<StatusCopy> status_copy;
};

struct AppState {
  std::shared_ptr<Shared> shared;  // hand to the shell as managed state
  WorkerSeed seed;                 // hand to start_worker
};

// The first steps of the set-up: the worker channel, the default status copy, and Shared with
// a clone of the channel's sender and no pause item. Main thread.
AppState create_app_state();

// Starts the worker thread "dedirizer" (default stack size, never joined) with run_worker as
// its body. `app.shell` must stay valid until the process ends. Main thread. Fails only when
// the thread cannot be started; then no worker runs.
base::Result<void> start_worker(AppHandle app, WorkerSeed seed, WorkerOptions options = {});

}  // namespace app
