/*
 * Holds the status that the worker publishes and the commands read, guarded by StatusCopy's mutex,
 * together with the sending end to the worker and a pause item under a mutex of its own. The free
 * functions do the locking on a StatusCopy, and Shared's methods forward to them on the copy it
 * was built with.
 */
#include "app/shared.hpp"

#include <cassert>
#include <utility>

namespace app {

Shared::Shared(std::shared_ptr<StatusCopy> status_copy, WorkerSender worker_tx)
    : status_copy_(std::move(status_copy)), worker_tx_(std::move(worker_tx)) {
  // Every method dereferences status_copy_ without a check, so a null copy is caught here in debug
  // builds.
  assert(status_copy_);
}

Status copy_status(StatusCopy& copy) {
  std::lock_guard lock(copy.mutex);
  return copy.status;
}

// Status and retry_at are taken under one lock so that they match. retry_in is then worked out
// from `now` after the lock is released.
Status copy_status_at(StatusCopy& copy, MonoTime now) {
  std::optional<MonoTime> retry_at;
  Status status;
  {
    std::lock_guard lock(copy.mutex);
    status = copy.status;
    retry_at = copy.retry_at;
  }
  status.retry_in = retry_in_at(retry_at, now);
  return status;
}

void store_status(StatusCopy& copy, const Status& status, std::optional<MonoTime> retry_at) {
  // The copy is made before the lock is taken, and the old record is freed after it is
  // released, so the lock covers only the swap.
  Status fresh = status;
  std::lock_guard lock(copy.mutex);
  std::swap(copy.status, fresh);
  copy.retry_at = retry_at;
}

Status Shared::copy_status() const { return app::copy_status(*status_copy_); }

Status Shared::copy_status_at(MonoTime now) const {
  return app::copy_status_at(*status_copy_, now);
}

void Shared::store_status(const Status& status, std::optional<MonoTime> retry_at) {
  app::store_status(*status_copy_, status, retry_at);
}

void Shared::send(WorkerMessage message) { (void)worker_tx_.send(std::move(message)); }

void Shared::set_pause_item(PauseItem item) {
  std::lock_guard lock(pause_item_mutex_);
  pause_item_ = std::move(item);
}

std::optional<PauseItem> Shared::pause_item() const {
  std::lock_guard lock(pause_item_mutex_);
  return pause_item_;
}

void send_worker_message(Shared& shared, WorkerMessage message) { shared.send(std::move(message)); }

void post_pause_toggle(Shared& shared) {
  const bool paused = shared.read_status([](const Status& status) { return status.paused; });
  send_worker_message(shared, SetPaused{!paused});
}

Shared& get_shared(const AppHandle& app) {
  assert(app.shared);
  return *app.shared;
}

}  // namespace app
