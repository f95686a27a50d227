// The shared application state: the one record that the main thread (page commands, tray
// handlers) and the worker meet in, besides the worker channel. Two mutexes (the status
// copy's and the pause item's), each held only for one copy or swap, never while the shell
// is called, never two at once; the sender needs none of its own (below).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/channel.hpp"
#include "app/shell_port.hpp"
#include "app/status.hpp"

namespace app {

// The last status record the worker built, behind its own mutex, with the worker's retry
// deadline of that moment beside it: the record's retry_in is stale as soon as it is stored,
// the deadline is not. The worker and Shared hold the same object.
struct StatusCopy {
  std::mutex mutex;
  Status status;
  std::optional<MonoTime> retry_at;  // on the monotonic clock that the worker times with
};

// A deep copy of the stored record as stored (as its event carried it), under the copy's lock.
Status copy_status(StatusCopy& copy);
// The same copy with retry_in worked out again at `now` from the stored deadline.
Status copy_status_at(StatusCopy& copy, MonoTime now);
// Replaces the stored record with a deep copy of `status`, and the deadline with `retry_at`;
// the lock covers only the swap.
void store_status(StatusCopy& copy, const Status& status, std::optional<MonoTime> retry_at);

// The id of the tray's check item "Pause uploads": the shell's menu and its check mark use it.
inline constexpr std::string_view kPauseItemId = "pause";

// A handle of the tray's check item "pause": stored once the tray menu exists. The shell sets
// its mark (ShellPort::set_pause_checked).
struct PauseItem {
  std::string id{kPauseItemId};
};

class Shared {
 public:
  // A default Status as the first copy, and a clone of the channel's sending end.
  Shared(std::shared_ptr<StatusCopy> status_copy, WorkerSender worker_tx);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // A second handle of the status copy, for the worker.
  const std::shared_ptr<StatusCopy>& status_copy() const { return status_copy_; }

  // A deep copy of the stored record (copy-lock only).
  Status copy_status() const;
  // The copy with retry_in worked out again at `now` (copy-lock only).
  Status copy_status_at(MonoTime now) const;
  // Calls `read` with the stored record under the copy-lock and gives what it returns, which
  // must be a copy (a text, a flag), never a reference into the record. `read` must not call
  // the shell or take another lock.
  template <class Read>
  auto read_status(Read&& read) const {
    std::lock_guard lock(status_copy_->mutex);
    return read(static_cast<const Status&>(status_copy_->status));
  }
  // Replaces the stored record and deadline (copy-lock only).
  void store_status(const Status& status, std::optional<MonoTime> retry_at);

  // A send to a worker that is gone is dropped silently. Any thread, without a lock of
  // Shared's: the sender is never replaced, and a send locks the channel by itself.
  void send(WorkerMessage message);

  void set_pause_item(PauseItem item);
  std::optional<PauseItem> pause_item() const;

 private:
  std::shared_ptr<StatusCopy> status_copy_;
  const WorkerSender worker_tx_;
  mutable std::mutex pause_item_mutex_;
  std::optional<PauseItem> pause_item_;
};

// Posts one message to the worker through the shared sender. Never blocks, never fails: a
// message for a worker that is gone is dropped. Main thread (commands, tray) or any other.
void send_worker_message(Shared& shared, WorkerMessage message);

// The tray's "Pause uploads" choice: reads `paused` of the status copy, releases that lock,
// then posts SetPaused with the opposite value. The item's own mark is left to the next status.
void post_pause_toggle(Shared& shared);

// What the worker and the commands hold of the running application: the shell's services
// and the shared state that the shell keeps as managed state. The shell's port outlives every
// thread that uses it (it lives until the process ends).
struct AppHandle {
  ShellPort* shell = nullptr;
  std::shared_ptr<Shared> shared;
};

// The application's shared state.
Shared& get_shared(const AppHandle& app);

}  // namespace app
