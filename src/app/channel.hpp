// The worker channel: the one way other threads reach the desktop worker. Unbounded and
// first-in first-out, with any number of sending ends (cloned, usable from any thread) and one
// receiving end, which only the worker thread uses. A send never blocks.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace app {

// The variants of WorkerMessage. The index of each in the variant is its tag.
struct FileChanged {
  bool operator==(const FileChanged&) const = default;
};
struct UploadNow {
  bool operator==(const UploadNow&) const = default;
};
// The picked game folder, or none to forget it and search again.
struct SetGameDir {
  std::optional<std::filesystem::path> path;
  bool operator==(const SetGameDir&) const = default;
};
struct SetFlavor {
  std::string name;
  bool operator==(const SetFlavor&) const = default;
};
struct SetAuctionator {
  bool value = false;
  bool operator==(const SetAuctionator&) const = default;
};
struct SetSendHotfix {
  bool value = false;
  bool operator==(const SetSendHotfix&) const = default;
};
struct SetPaused {
  bool value = false;
  bool operator==(const SetPaused&) const = default;
};
struct Refresh {
  bool operator==(const Refresh&) const = default;
};

using WorkerMessage = std::variant<FileChanged, UploadNow, SetGameDir, SetFlavor, SetAuctionator,
                                   SetSendHotfix, SetPaused, Refresh>;

// The variant's name with its payload, e.g. "SetPaused(true)"; for test output.
std::string describe(const WorkerMessage& message);

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

struct ChannelCore;  // the queue and the counts of both ends; private to channel.cpp
class WorkerReceiver;

// A sending end. Copying it (or clone()) makes one more sending end of the same channel; the
// receiver sees the channel disconnected once every sending end is gone. A default-made or
// moved-from sender belongs to no channel and every send on it fails.
class WorkerSender {
 public:
  WorkerSender() = default;
  WorkerSender(const WorkerSender& other);
  WorkerSender& operator=(const WorkerSender& other);
  WorkerSender(WorkerSender&& other) noexcept;
  WorkerSender& operator=(WorkerSender&& other) noexcept;
  ~WorkerSender();

  WorkerSender clone() const { return *this; }

  // Queues the message behind every message sent before it and wakes the receiver. Never
  // blocks. Gives false, and drops the message, when the receiving end is gone. Locks the
  // channel itself, so threads may send on one sender at once as long as none assigns to it.
  bool send(WorkerMessage message) const;

 private:
  friend std::pair<WorkerSender, WorkerReceiver> make_worker_channel();
  explicit WorkerSender(std::shared_ptr<ChannelCore> core);
  void release() noexcept;

  std::shared_ptr<ChannelCore> core_;
};

enum class RecvStatus : unsigned char {
  Message,       // a message was taken from the channel
  Timeout,       // none came before the deadline; senders remain
  Disconnected,  // the channel is empty and every sending end is gone: none can come any more
};

struct Received {
  RecvStatus status = RecvStatus::Timeout;
  WorkerMessage message;  // meaningful only when status is Message
};

// The receiving end; move-only. Messages queued before the last sender went away are still
// delivered before Disconnected. Dropping the receiver drops the queued messages, and every
// later send fails.
class WorkerReceiver {
 public:
  WorkerReceiver() = default;
  WorkerReceiver(const WorkerReceiver&) = delete;
  WorkerReceiver& operator=(const WorkerReceiver&) = delete;
  WorkerReceiver(WorkerReceiver&& other) noexcept = default;
  WorkerReceiver& operator=(WorkerReceiver&& other) noexcept;
  ~WorkerReceiver();

  // Waits until a message is there, every sender is gone, or the monotonic clock reaches the
  // deadline. A deadline already past still takes a message that is waiting.
  Received recv_deadline(MonoTime deadline);
  Received recv_timeout(MonoClock::duration timeout) {
    return recv_deadline(MonoClock::now() + timeout);
  }
  // Takes a waiting message without waiting at all (Timeout when there is none). A worker
  // driven by a test clock waits with this instead of sleeping.
  Received try_recv();

 private:
  friend std::pair<WorkerSender, WorkerReceiver> make_worker_channel();
  explicit WorkerReceiver(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
  void release() noexcept;

  std::shared_ptr<ChannelCore> core_;
};

// A new channel with one sending end and its receiving end.
std::pair<WorkerSender, WorkerReceiver> make_worker_channel();

}  // namespace app
