#include "app/worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "app/left_overs.hpp"
#include "app/worker_steps.hpp"
#include "game/search.hpp"
#include "hotfix/run.hpp"
#include "upload/config.hpp"
#include "upload/register.hpp"
#include "upload/scan.hpp"
#include "upload/send.hpp"

namespace app {
namespace {

constexpr std::chrono::seconds kTurnWait{1};
constexpr std::chrono::seconds kDebounceDelay{5};   // after each change
constexpr std::chrono::seconds kDebounceLimit{30};  // after the first change of a burst
constexpr std::chrono::seconds kRescanInterval{600};
// Records that cannot be read are tried this often: until they are, nothing is sent or saved.
constexpr std::chrono::seconds kRecordsRetryInterval{30};
constexpr std::uint64_t kShortestRetrySecs = 5;
constexpr std::uint64_t kLongestRetrySecs = 3600;
constexpr std::string_view kStatusEvent = "status";
constexpr std::string_view kWorkerThreadName = "dedirizer";

class SteadyWorkerClock final : public WorkerClock {
 public:
  MonoTime now() override { return MonoClock::now(); }
  Received wait_message(WorkerReceiver& rx, MonoTime deadline) override {
    return rx.recv_deadline(deadline);
  }
};

std::chrono::seconds secs(std::uint64_t n) {
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n));
}

// The flavors of the engine, or while its records are unread those of the game that
// config.json alone names.
const std::vector<game::Flavor>& known_flavors(const Worker& worker) {
  return worker.upload_engine ? worker.upload_engine->flavors : worker.game_alone.flavors;
}

// refresh_watcher over the engine's flavors.
void watch_flavor_dirs(Worker& worker) {
  std::vector<std::filesystem::path> flavor_dirs;
  flavor_dirs.reserve(known_flavors(worker).size());
  for (const auto& flavor : known_flavors(worker)) flavor_dirs.push_back(flavor.path);
  refresh_watcher(worker.watcher, worker.watched_dirs, flavor_dirs, worker.watch_tx);
}

// check_for_update with the worker's offer, source and clock; while the records are unread,
// the site of config.json read alone (or of no configuration).
void check_update(Worker& worker) {
  const std::string site = worker.upload_engine
                               ? upload::site_url(worker.upload_engine->config)
                               : upload::site_url(worker.config_alone.value_or(upload::Config{}));
  check_for_update(worker.update_source, worker.offer, worker.next_update_check,
                   worker.clock->now(), site, appimage_set(), *worker.app.shell);
}

// The item-cache run when it is enabled and, without force, not paused.
void maybe_send_item_cache(Worker& worker, upload::Engine& engine, bool force) {
  if (!engine.config.send_hotfix) return;
  if (!force && engine.config.paused) return;
  emit_status(worker, kBusyItemCache);
  // Its summary reaches the status through State.hotfix_message; a listing that failed leaves
  // the summary as it was, and the next run lists again. Memory running out ends it as it ends
  // any other step of a pass, with the message the window shows.
  hotfix::ItemCacheOutcome outcome = hotfix::send_item_cache(engine, force);
  if (outcome.no_memory) worker.out_of_memory = true;
  worker.item_cache_error = std::move(outcome.listing_error);
}

// "Reading", the saved-variables scan (force reaches only the scan), then send_pending and
// maybe_send_item_cache without force.
void read_and_send(Worker& worker, upload::Engine& engine, bool force) {
  emit_status(worker, kBusyReading);
  (void)upload::scan_saved_variables(engine, force);
  send_pending(worker, false);
  maybe_send_item_cache(worker, engine, false);
}

// A registration when there is no token; its failure stays listed in the status.
void register_if_needed(Worker& worker, upload::Engine& engine) {
  if (engine.config.token) return;
  auto registered = upload::register_install(engine.config, engine.client, engine.saves);
  if (!registered) {
    worker.startup_errors.push_back("Register: " + registered.error() +
                                    " (trying again at the next upload)");
  }
}

// While the records cannot be read: what can be known without them, for the status (config.json
// read alone, and the game folder, flavors and account files that it names, watched so that a
// game write tries the records again), and when the records are tried next. Nothing here is
// saved, sent or acted on.
void look_without_records(Worker& worker) {
  worker.records_retry_at = worker.clock->now() + kRecordsRetryInterval;
  auto config = upload::load_config();
  game::GameSearch found;
  if (config.ok()) {
    worker.config_alone = std::move(config).value();
    found = game::search_game(worker.config_alone->game_dir);
  } else {
    // The configured folder is not known: any folder a search found could be the wrong one.
    worker.config_alone.reset();
  }
  worker.game_alone = std::move(found);
  watch_flavor_dirs(worker);
}

// find_game_dir, the watcher over the flavors it found, and a read of the files. Records that
// could not be read at the start are read first; until they are, the rescan only looks at what
// can be known without them, and once they are, it also does what the start-up had to leave
// out.
void rescan(Worker& worker, bool force) {
  const bool first_read = !worker.upload_engine;
  if (first_read) {
    worker.upload_engine = upload::load_engine();
    if (!worker.upload_engine) {
      look_without_records(worker);
      return;
    }
    worker.records_retry_at.reset();
    worker.config_alone.reset();
    worker.game_alone = {};
    register_if_needed(worker, *worker.upload_engine);
    force = true;
  }
  upload::Engine& engine = *worker.upload_engine;
  upload::find_game_dir(engine);
  // The start-up knew no flavors then: their Data folders are cleared before the first write.
  if (first_read) remove_left_over_files(engine.flavors);
  watch_flavor_dirs(worker);
  read_and_send(worker, engine, force);
}

// Runs `step`, a part of a pass; running out of memory anywhere in it ends the pass as a failed
// upload pass ends, which the next status shows (Worker::out_of_memory). Every file the pass
// saved is whole; the next rescan, change or retry tries again. The handler allocates nothing:
// a second failure there would end the thread.
template <class Step>
void as_a_pass(Worker& worker, Step step) {
  try {
    step();
  } catch (const std::bad_alloc&) {
    worker.out_of_memory = true;
  }
}

// The idle status, left out when there is no memory to build it: the next one says it all.
void emit_idle(Worker& worker) {
  try {
    emit_status(worker, std::nullopt);
  } catch (const std::bad_alloc&) {
  }
}

// A message's action, without the idle status that follows it. While the engine's records are
// unread every message but FileChanged is dropped: each would save over them.
void handle_message(Worker& worker, WorkerMessage message) {
  // Without its records there is no engine, and every action would save over files that were
  // never read: a setting with the default configuration around it, a read or a send with an
  // empty state and queue. Such messages are dropped (the status that follows still shows
  // why); a file change only brings the rescan, which reads the records first.
  if (std::holds_alternative<FileChanged>(message)) {
    const MonoTime now = worker.clock->now();
    if (!worker.first_change_at) worker.first_change_at = now;
    worker.debounce_at = std::min(now + kDebounceDelay, *worker.first_change_at + kDebounceLimit);
    return;
  }
  if (!worker.upload_engine) return;
  upload::Engine& engine = *worker.upload_engine;
  // A failed write keeps the setting in memory; the next successful save writes it, and the
  // status lists the failure till then.
  const auto save_config = [&] { upload::save_config(engine.config, engine.saves); };
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, FileChanged>) {
          // Taken above.
        } else if constexpr (std::is_same_v<T, UploadNow>) {
          (void)upload::scan_saved_variables(engine, true);
          // A forced send starts over: what it leaves sets the retry and the site's wait again.
          worker.retry_at.reset();
          worker.site_wait_until.reset();
          send_pending(worker, true);
          maybe_send_item_cache(worker, engine, true);
        } else if constexpr (std::is_same_v<T, SetGameDir>) {
          engine.config.game_dir = std::move(m.path);
          engine.config.flavor.reset();
          save_config();
          rescan(worker, true);
        } else if constexpr (std::is_same_v<T, SetFlavor>) {
          engine.config.flavor = std::move(m.name);
          save_config();
        } else if constexpr (std::is_same_v<T, SetAuctionator>) {
          engine.config.auctionator = m.value;
          save_config();
        } else if constexpr (std::is_same_v<T, SetSendHotfix>) {
          engine.config.send_hotfix = m.value;
          save_config();
          if (m.value) maybe_send_item_cache(worker, engine, false);
        } else if constexpr (std::is_same_v<T, SetPaused>) {
          engine.config.paused = m.value;
          save_config();
          if (!m.value) send_pending(worker, false);
        } else {
          static_assert(std::is_same_v<T, Refresh>);
          // The status that follows asks the autostart entry again.
          upload::find_game_dir(engine);
        }
      },
      message);
}

// Runs the first due timer of debounce, retry, version check and periodic rescan; true when
// one ran (no status emitted here).
bool run_due_timer(Worker& worker) {
  const MonoTime now = worker.clock->now();
  if (worker.debounce_at && now >= *worker.debounce_at) {
    worker.debounce_at.reset();
    worker.first_change_at.reset();
    rescan(worker, false);
    return true;
  }
  if (worker.retry_at && now >= *worker.retry_at) {
    worker.retry_at.reset();
    send_pending(worker, false);
    return true;
  }
  // Before the version check, which may wait long on the network: until the records are read
  // nothing else can be done, and a rescan that reads them does all that the start-up left out.
  if (worker.records_retry_at && now >= *worker.records_retry_at) {
    worker.records_retry_at.reset();
    if (!worker.upload_engine) rescan(worker, false);
    return true;
  }
  if (now >= worker.next_update_check) {
    check_update(worker);
    return true;
  }
  if (now >= worker.last_scan && now - worker.last_scan >= kRescanInterval) {
    rescan(worker, false);
    worker.last_scan = now;
    return true;
  }
  return false;
}

// The thread body: load_engine, the start-up, then turns for as long as the process runs (the
// record's watch_tx keeps the channel open).
void run_worker(AppHandle app, WorkerSender watch_tx, WorkerReceiver rx,
                std::shared_ptr<StatusCopy> status_copy, WorkerOptions options) {
  // Nothing may escape this thread: that would end the process, window and all. The record is
  // made from copies, so that an attempt that runs out of memory loses nothing; the next one
  // waits a turn.
  std::optional<Worker> made;
  while (!made) {
    try {
      made.emplace(make_worker(base::fail(std::string(upload::kNoMemoryForPass)), app, watch_tx,
                               status_copy, options));
    } catch (const std::bad_alloc&) {
      std::this_thread::sleep_for(kTurnWait);
    }
  }
  Worker& worker = *made;
  // The records are read in the start-up's pass: memory running out there leaves the worker
  // without them, as a record that cannot be read does, and the rescan reads them again.
  as_a_pass(worker, [&] { worker.upload_engine = upload::load_engine(); });
  // Whatever of the start-up memory was short for, the loop's timers do again.
  as_a_pass(worker, [&] { start_up(worker); });
  while (run_turn(worker, rx)) {
  }
}

}  // namespace

std::shared_ptr<WorkerClock> monotonic_clock() { return std::make_shared<SteadyWorkerClock>(); }

Worker make_worker(base::Result<upload::Engine> engine, AppHandle app, WorkerSender watch_tx,
                   std::shared_ptr<StatusCopy> status_copy, const WorkerOptions& options) {
  std::shared_ptr<WorkerClock> clock = options.clock ? options.clock : monotonic_clock();
  const MonoTime now = clock->now();
  return Worker{
      .upload_engine = std::move(engine),
      .app = std::move(app),
      .watch_tx = std::move(watch_tx),
      .next_update_check = now,
      .status_copy = std::move(status_copy),
      .clock = std::move(clock),
      .update_source = options.update_source,
  };
}

void emit_status(Worker& worker, std::optional<std::string_view> busy) {
  ShellPort& shell = *worker.app.shell;
  StatusInputs inputs;
  inputs.busy = busy;
  inputs.startup_errors = &worker.startup_errors;
  inputs.offer = &worker.offer;
  inputs.retry_at = worker.retry_at;
  inputs.now = worker.clock->now();
  auto autostart = shell.autostart_enabled();
  inputs.autostart = autostart.ok() && autostart.value();
  if (worker.config_alone) inputs.config_alone = &*worker.config_alone;
  inputs.out_of_memory = worker.out_of_memory;
  inputs.item_cache_error = worker.item_cache_error ? &*worker.item_cache_error : nullptr;
  Status status = worker.upload_engine ? build_status(*worker.upload_engine, inputs)
                                       : build_unread_status(worker.upload_engine.error(),
                                                             worker.game_alone, inputs);

  // The copy first: a page that asks after it got the event gets a record at least as new.
  // The deadline beside it lets get_status count retry_in down between events.
  store_status(*worker.status_copy, status, worker.retry_at);
  if (worker.app.shared && get_shared(worker.app).pause_item()) {
    shell.set_pause_checked(status.paused);
  }
  shell.emit_event(kStatusEvent, write_status_json(status));
}

void send_pending(Worker& worker, bool force) {
  if (!worker.upload_engine) return;
  upload::Engine& engine = *worker.upload_engine;
  if (engine.config.paused && !force) return;
  // A rescan during the site's wait would send early and, answered with the same wait, push
  // the retry back each time: what it queued waits for the retry.
  if (!force && worker.site_wait_until && worker.clock->now() < *worker.site_wait_until) return;
  if (engine.queue.empty() && engine.scan_refused == 0) {
    // Only an explicit request says so; the state file is written by the next pass.
    if (force) {
      engine.state.last_message = upload::kNothingNewToSend;
      worker.out_of_memory = false;
    }
    return;
  }
  emit_status(worker, kBusySending);
  const upload::SendOutcome outcome = upload::send_queue(engine);
  worker.out_of_memory = false;  // the pass's own message says how it ended
  worker.site_wait_until.reset();
  if (outcome.next == upload::SendNext::Done) {
    worker.backoff_secs = kFirstBackoffSecs;
    worker.retry_at.reset();
    return;
  }
  const bool site_wait = outcome.next == upload::SendNext::ServerWait;
  const std::uint64_t base = site_wait ? outcome.server_wait : worker.backoff_secs;
  const std::uint64_t wait = std::clamp(base, kShortestRetrySecs, kLongestRetrySecs);
  worker.backoff_secs = std::min(worker.backoff_secs * 2, kLongestRetrySecs);
  worker.retry_at = worker.clock->now() + secs(wait);
  if (site_wait) worker.site_wait_until = worker.retry_at;
}

void start_up(Worker& worker) {
  if (!worker.upload_engine) look_without_records(worker);
  // Before anything is written: what an earlier process killed during a save left behind.
  remove_left_over_files(known_flavors(worker));
  watch_flavor_dirs(worker);
  emit_status(worker, kBusyStarting);
  // Without its records there is no engine: the registration and the read wait for the rescan
  // that reads the records.
  if (worker.upload_engine) {
    as_a_pass(worker, [&] {
      register_if_needed(worker, *worker.upload_engine);
      read_and_send(worker, *worker.upload_engine, true);
    });
  }
  check_update(worker);
  emit_idle(worker);
  worker.last_scan = worker.clock->now();
}

bool run_turn(Worker& worker, WorkerReceiver& rx) {
  Received got = worker.clock->wait_message(rx, worker.clock->now() + kTurnWait);
  if (got.status == RecvStatus::Message) {
    const bool quiet = std::holds_alternative<FileChanged>(got.message);
    as_a_pass(worker, [&] { handle_message(worker, std::move(got.message)); });
    if (!quiet) emit_idle(worker);
  } else if (got.status == RecvStatus::Disconnected) {
    return false;
  }
  // A timer whose pass ran out of memory ran all the same.
  bool ran = true;
  as_a_pass(worker, [&] { ran = run_due_timer(worker); });
  if (ran) emit_idle(worker);
  return true;
}

AppState create_app_state() {
  auto [tx, rx] = make_worker_channel();
  auto status_copy = std::make_shared<StatusCopy>();
  auto shared = std::make_shared<Shared>(status_copy, tx.clone());
  return AppState{std::move(shared),
                  WorkerSeed{std::move(rx), std::move(tx), std::move(status_copy)}};
}

base::Result<void> start_worker(AppHandle app, WorkerSeed seed, WorkerOptions options) {
  try {
    std::thread thread([app = std::move(app), seed = std::move(seed), options]() mutable {
      // The name shows in process listings and debuggers; a failure to set it changes nothing.
      (void)pthread_setname_np(pthread_self(), std::string(kWorkerThreadName).c_str());
      run_worker(std::move(app), std::move(seed.watch_tx), std::move(seed.rx),
                 std::move(seed.status_copy), std::move(options));
    });
    // The process ends without waiting for the worker (the tray's Quit): every file it writes
    // is replaced whole, so a pass cut off leaves nothing torn.
    thread.detach();
  } catch (const std::system_error& e) {
    return base::fail(std::string("Cannot start the worker thread: ") + e.what());
  }
  return {};
}

}  // namespace app
