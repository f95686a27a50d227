#include "app/shared.hpp"

#include <cassert>
#include <utility>

namespace app {

Shared::Shared(std::shared_ptr<StatusCopy> status_copy, WorkerSender worker_tx)
    : status_copy_(std::move(status_copy)), worker_tx_(std::move(worker_tx)) {
  assert(status_copy_);
}

Status Shared::copy_status() const {
  std::lock_guard lock(status_copy_->mutex);
  return clone_status(status_copy_->status);
}

void Shared::store_status(const Status& status) {
  // The clone is made before the lock is taken, so the lock covers only the swap.
  Status fresh = clone_status(status);
  std::lock_guard lock(status_copy_->mutex);
  std::swap(status_copy_->status, fresh);
}

void Shared::send(WorkerMessage message) {
  std::lock_guard lock(worker_tx_mutex_);
  (void)worker_tx_.send(std::move(message));
}

void Shared::set_pause_item(PauseItem item) {
  std::lock_guard lock(pause_item_mutex_);
  pause_item_ = std::move(item);
}

std::optional<PauseItem> Shared::pause_item() const {
  std::lock_guard lock(pause_item_mutex_);
  return pause_item_;
}

void send_worker_message(Shared& shared, WorkerMessage message) { shared.send(std::move(message)); }

Shared& get_shared(const AppHandle& app) {
  assert(app.shared);
  return *app.shared;
}

}  // namespace app
