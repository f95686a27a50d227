/*
 * Implements the worker channel around one shared ChannelCore: a deque guarded by a mutex, a count
 * of live sending ends and a flag for the receiver. Each WorkerSender adds itself to the count
 * when made or copied and subtracts itself in release. The last one to leave wakes the receiver so
 * it can report Disconnected. A send appends under the lock and wakes one waiter, and the receiver
 * takes from the front through take_locked, waiting up to a deadline or not at all. Releasing the
 * receiver marks it dead and empties the queue, so every later send fails.
 */
#include "app/channel.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <type_traits>

namespace app {

// Every end holds this through a shared_ptr; the queue, the count and the flag are read and
// changed only with the mutex held.
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;  // a message came or the last sender went away
  std::deque<WorkerMessage> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

std::string describe(const WorkerMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        auto flag = [](bool v) { return v ? std::string("(true)") : std::string("(false)"); };
        if constexpr (std::is_same_v<T, FileChanged>) {
          return "FileChanged";
        } else if constexpr (std::is_same_v<T, UploadNow>) {
          return "UploadNow";
        } else if constexpr (std::is_same_v<T, SetGameDir>) {
          return m.path ? "SetGameDir(" + m.path->string() + ")" : "SetGameDir(none)";
        } else if constexpr (std::is_same_v<T, SetFlavor>) {
          return "SetFlavor(" + m.name + ")";
        } else if constexpr (std::is_same_v<T, SetAuctionator>) {
          return "SetAuctionator" + flag(m.value);
        } else if constexpr (std::is_same_v<T, SetSendHotfix>) {
          return "SetSendHotfix" + flag(m.value);
        } else if constexpr (std::is_same_v<T, SetPaused>) {
          return "SetPaused" + flag(m.value);
        } else {
          static_assert(std::is_same_v<T, Refresh>);
          return "Refresh";
        }
      },
      message);
}

// ---- sending end ----

WorkerSender::WorkerSender(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

WorkerSender::WorkerSender(const WorkerSender& other) : core_(other.core_) {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

WorkerSender& WorkerSender::operator=(const WorkerSender& other) {
  // Both ends already share one core, so returning early leaves the count as it is. Otherwise the
  // copy adds one, and the move assignment releases the old core and takes the copy's.
  if (this == &other || core_ == other.core_) return *this;
  WorkerSender copy(other);
  return *this = std::move(copy);
}

// The source is left with no core, so its destructor subtracts nothing and the count stays right.
WorkerSender::WorkerSender(WorkerSender&& other) noexcept : core_(std::move(other.core_)) {}

WorkerSender& WorkerSender::operator=(WorkerSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

WorkerSender::~WorkerSender() { release(); }

void WorkerSender::release() noexcept {
  if (!core_) return;
  bool last = false;
  {
    std::lock_guard lock(core_->mutex);
    // The count is lowered under the lock, so of two senders leaving at once exactly one sees
    // zero.
    last = --core_->senders == 0;
  }
  // The receiver may be waiting for a message that can no longer come.
  if (last) core_->ready.notify_all();
  // core_ is reset only after notify_all, because the notify still needs the core alive.
  core_.reset();
}

bool WorkerSender::send(WorkerMessage message) const {
  if (!core_) return false;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(message));
  }
  core_->ready.notify_one();
  return true;
}

// ---- receiving end ----

WorkerReceiver& WorkerReceiver::operator=(WorkerReceiver&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

WorkerReceiver::~WorkerReceiver() { release(); }

void WorkerReceiver::release() noexcept {
  if (!core_) return;
  // The queued messages are swapped out under the lock and destroyed only when this function
  // returns, after the lock is gone.
  std::deque<WorkerMessage> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    dropped.swap(core_->queue);
  }
  core_.reset();
}

namespace {

// Takes the first message, or says why there is none. The caller holds the core's mutex.
bool take_locked(ChannelCore& core, Received& out) {
  if (!core.queue.empty()) {
    out.status = RecvStatus::Message;
    out.message = std::move(core.queue.front());
    core.queue.pop_front();
    return true;
  }
  // This is checked only on an empty queue, so messages sent before the last sender left still
  // arrive before Disconnected.
  if (core.senders == 0) {
    out.status = RecvStatus::Disconnected;
    return true;
  }
  return false;
}

}  // namespace

Received WorkerReceiver::recv_deadline(MonoTime deadline) {
  Received out;
  if (!core_) {
    out.status = RecvStatus::Disconnected;
    return out;
  }
  std::unique_lock lock(core_->mutex);
  // wait_until on the steady clock waits on the monotonic clock, so a change of the wall
  // clock neither shortens nor stretches the wait.
  core_->ready.wait_until(lock, deadline, [&] { return take_locked(*core_, out); });
  return out;  // Timeout unless the predicate filled it in
}

Received WorkerReceiver::try_recv() {
  Received out;
  if (!core_) {
    out.status = RecvStatus::Disconnected;
    return out;
  }
  std::lock_guard lock(core_->mutex);
  // The result is ignored: when nothing is there, out keeps its default status, Timeout.
  take_locked(*core_, out);
  return out;
}

std::pair<WorkerSender, WorkerReceiver> make_worker_channel() {
  auto core = std::make_shared<ChannelCore>();
  // The sender copies core, which counts it, before core is moved into the receiver.
  WorkerSender sender(core);
  return {std::move(sender), WorkerReceiver(std::move(core))};
}

}  // namespace app
