/*
 * Tests the worker channel, which carries WorkerMessage variants from any number of WorkerSender
 * handles to one WorkerReceiver made by make_worker_channel. Messages arrive in each sender's
 * sending order, with their payloads intact. The receiver reports Message, Timeout or
 * Disconnected. Clones and copies of a sender keep the channel open. Disconnected comes only after
 * every sender is gone and the queue is drained, and send returns false once the receiver is gone.
 */
#include "app/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 10s;  // only ever waited out when the channel is broken

// A missing message fails the test without stopping it, and got.message is still returned, so the
// caller's comparison reports as well.
WorkerMessage expect_message(WorkerReceiver& rx) {
  Received got = rx.recv_timeout(kGenerous);
  EXPECT_EQ(got.status, RecvStatus::Message);
  return got.message;
}

// These indices pin the order of WorkerMessage's alternatives, so reordering the variant's
// declaration fails here.
TEST(WorkerChannel, TagsFollowTheDeclaredOrder) {
  EXPECT_EQ(WorkerMessage(FileChanged{}).index(), 0u);
  EXPECT_EQ(WorkerMessage(UploadNow{}).index(), 1u);
  EXPECT_EQ(WorkerMessage(SetGameDir{}).index(), 2u);
  EXPECT_EQ(WorkerMessage(SetFlavor{}).index(), 3u);
  EXPECT_EQ(WorkerMessage(SetAuctionator{}).index(), 4u);
  EXPECT_EQ(WorkerMessage(SetSendHotfix{}).index(), 5u);
  EXPECT_EQ(WorkerMessage(SetPaused{}).index(), 6u);
  EXPECT_EQ(WorkerMessage(Refresh{}).index(), 7u);
}

TEST(WorkerChannel, DeliversEveryVariantWithItsPayloadInSendingOrder) {
  auto [tx, rx] = make_worker_channel();
  // SetGameDir is sent both with a folder and with nullopt, so the comparison covers the optional
  // payload and not just the alternative.
  const std::vector<WorkerMessage> sent = {FileChanged{},
                                           UploadNow{},
                                           SetGameDir{"/games/World of Warcraft"},
                                           SetGameDir{std::nullopt},
                                           SetFlavor{"_classic_"},
                                           SetAuctionator{true},
                                           SetSendHotfix{false},
                                           SetPaused{true},
                                           Refresh{}};
  for (const auto& m : sent) ASSERT_TRUE(tx.send(m));
  for (const auto& m : sent) {
    WorkerMessage got = expect_message(rx);
    EXPECT_EQ(got, m) << describe(got) << " instead of " << describe(m);
  }
  // Timeout rather than Disconnected: tx is still alive, so an empty queue only means nothing is
  // waiting yet.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
}

TEST(WorkerChannel, DescribesMessagesWithTheirPayload) {
  EXPECT_EQ(describe(SetGameDir{"/g"}), "SetGameDir(/g)");
  EXPECT_EQ(describe(SetGameDir{}), "SetGameDir(none)");
  EXPECT_EQ(describe(SetPaused{true}), "SetPaused(true)");
  EXPECT_EQ(describe(SetFlavor{"_retail_"}), "SetFlavor(_retail_)");
}

TEST(WorkerChannel, EmptyChannelTimesOutAtTheDeadlineAndNotBefore) {
  auto [tx, rx] = make_worker_channel();
  const auto start = MonoClock::now();
  Received got = rx.recv_deadline(start + 50ms);
  EXPECT_EQ(got.status, RecvStatus::Timeout);
  // The clock is read after the return, so this proves the timeout did not come before the
  // deadline.
  EXPECT_GE(MonoClock::now(), start + 50ms);
}

TEST(WorkerChannel, PastDeadlineStillTakesAWaitingMessage) {
  auto [tx, rx] = make_worker_channel();
  ASSERT_TRUE(tx.send(UploadNow{}));
  // A deadline an hour past still takes a queued message; only with an empty queue does it time
  // out at once.
  Received got = rx.recv_deadline(MonoClock::now() - 1h);
  EXPECT_EQ(got.status, RecvStatus::Message);
  EXPECT_EQ(got.message, WorkerMessage(UploadNow{}));
  EXPECT_EQ(rx.recv_deadline(MonoClock::now() - 1h).status, RecvStatus::Timeout);
}

TEST(WorkerChannel, WaitingReceiverWakesForAMessageFromAnotherThread) {
  auto [tx, rx] = make_worker_channel();
  // The thread sends on its own clone, so tx stays with the test; the 20 ms sleep gives the
  // receiver time to start waiting first.
  std::thread poster([tx = tx.clone()] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(SetFlavor{"_retail_"});
  });
  EXPECT_EQ(expect_message(rx), WorkerMessage(SetFlavor{"_retail_"}));
  poster.join();
}

TEST(WorkerChannel, ManySendersKeepEachSendersOrder) {
  auto [tx, rx] = make_worker_channel();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread encodes (thread, sequence) in a flavor name.
    threads.emplace_back([tx = tx.clone(), t] {
      for (int i = 0; i < kEach; ++i)
        (void)tx.send(SetFlavor{std::to_string(t) + ":" + std::to_string(i)});
    });
  }
  // Threads may interleave freely, and only per-thread order is checked: next[t] is the sequence
  // expected next from thread t (after "2:0", "2:1").
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    WorkerMessage got = expect_message(rx);
    const auto& name = std::get<SetFlavor>(got).name;
    const auto colon = name.find(':');
    const int t = std::stoi(name.substr(0, colon));
    const int i = std::stoi(name.substr(colon + 1));
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t;
    ++next[static_cast<std::size_t>(t)];
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
}

TEST(WorkerChannel, DisconnectsOnlyOnceEverySenderIsGoneAndTheQueueIsEmpty) {
  auto [tx, rx] = make_worker_channel();
  {
    WorkerSender second = tx.clone();
    WorkerSender third = second;  // a copy is a sender too
    ASSERT_TRUE(third.send(UploadNow{}));
    // Assigning an empty sender drops the first handle, leaving the clone and its copy.
    tx = WorkerSender();  // drops the first sender
    EXPECT_EQ(expect_message(rx), WorkerMessage(UploadNow{}));
    // Two handles still live, so an empty queue is a Timeout here, not the end.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout) << "two senders remain";
    ASSERT_TRUE(second.send(Refresh{}));
  }
  // Queued before the last sender went: still delivered, then the channel reports its end.
  EXPECT_EQ(expect_message(rx), WorkerMessage(Refresh{}));
  // The last sender went out of scope above; the queue is now drained, so the channel reports its
  // end.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
  EXPECT_EQ(rx.recv_timeout(kGenerous).status, RecvStatus::Disconnected);
}

TEST(WorkerChannel, WaitingReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_worker_channel();
  // Moving tx into the thread leaves the test with no sender; clearing it there must wake the
  // blocked receiver.
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx = WorkerSender();
  });
  const auto start = MonoClock::now();
  EXPECT_EQ(rx.recv_timeout(kGenerous).status, RecvStatus::Disconnected);
  // Returning well before kGenerous shows the wake came from the drop, not from the timeout.
  EXPECT_LT(MonoClock::now() - start, kGenerous);
  dropper.join();
}

TEST(WorkerChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_worker_channel();
  ASSERT_TRUE(tx.send(FileChanged{}));
  { WorkerReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send(FileChanged{}));
  // A fresh clone of a sender whose receiver is gone fails just the same.
  EXPECT_FALSE(tx.clone().send(UploadNow{}));
}

TEST(WorkerChannel, SenderOfNoChannelFailsAndEmptyReceiverIsDisconnected) {
  WorkerSender none;
  EXPECT_FALSE(none.send(UploadNow{}));
  auto [tx, rx] = make_worker_channel();
  WorkerSender moved = std::move(tx);
  EXPECT_FALSE(tx.send(UploadNow{}));  // NOLINT: the moved-from sender belongs to no channel
  EXPECT_TRUE(moved.send(UploadNow{}));
  WorkerReceiver empty;
  EXPECT_EQ(empty.try_recv().status, RecvStatus::Disconnected);
}

}  // namespace
}  // namespace app
