// The desktop program's worker: the thread "dedirizer" that alone owns the upload engine,
// serves the worker channel, runs the debounce, retry, version-check and rescan timers, and
// answers with status records. Here are the entries the shell's set-up step calls to create
// the shared state and start the thread; the worker's record and steps are in worker.cpp
// (worker_steps.hpp holds what its tests drive).
#pragma once

#include <memory>

#include "app/channel.hpp"
#include "app/shared.hpp"
#include "app/shell_port.hpp"
#include "app/version_check.hpp"
#include "base/result.hpp"

namespace app {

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
  UpdateSource update_source;  // the version document's address and time-out
};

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

// Starts the worker thread "dedirizer" (default stack size, never joined), whose body loads the
// engine, runs the start-up, then serves turns for as long as the process runs: the worker
// keeps a sender of its own channel (for its file watchers), so the channel never closes.
// `app.shell` must stay valid until the process ends. Main thread. Fails only when the thread
// cannot be started; then no worker runs.
base::Result<void> start_worker(AppHandle app, WorkerSeed seed, WorkerOptions options = {});

}  // namespace app
