/*
 * Tests for Shared, the state that the app's threads hold in common. It holds one clone of the
 * worker sender, which every post goes through, and a shared StatusCopy that readers copy the
 * worker's last record out of. Posting never blocks and never reports a failure to the caller.
 * Messages from one poster keep their order. The pause toggle takes its value from the stored
 * status, not from earlier clicks.
 */
#include "app/shared.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace app {
namespace {

using namespace std::chrono_literals;

TEST(Shared, MessagesReachTheWorkerInPostingOrderWhileItIsBusy) {
  auto [tx, rx] = make_worker_channel();
  auto copy = std::make_shared<StatusCopy>();
  // Shared gets a clone of tx, so rx receives what is posted through either sender.
  Shared shared(copy, tx.clone());
  // Nobody receives while these are posted: each send returns at once all the same.
  send_worker_message(shared, UploadNow{});
  send_worker_message(shared, SetPaused{true});
  send_worker_message(shared, SetFlavor{"_retail_"});
  EXPECT_EQ(describe(rx.try_recv().message), "UploadNow");
  EXPECT_EQ(describe(rx.try_recv().message), "SetPaused(true)");
  EXPECT_EQ(describe(rx.try_recv().message), "SetFlavor(_retail_)");
  // Timeout here, and not a fourth message, shows that each send posted exactly once.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
}

// The commands, the tray and a folder pick's task thread post through the one sender of
// Shared at the same time.
TEST(Shared, PostsFromSeveralThreadsAtOnceAllArriveEachInItsPostersOrder) {
  auto [tx, rx] = make_worker_channel();
  Shared shared(std::make_shared<StatusCopy>(), tx.clone());
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  {
    // The jthreads join when this block ends, so every post is done before the receiver starts
    // counting.
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&shared, t] {
        for (int i = 0; i < kEach; ++i) {
          send_worker_message(shared, SetFlavor{std::to_string(t) + ":" + std::to_string(i)});
        }
      });
    }
  }
  // next[t] is the index that poster t's next message must carry. Messages of different posters
  // may interleave, but each poster's own run must come out 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    Received got = rx.try_recv();
    ASSERT_EQ(got.status, RecvStatus::Message) << n;
    const std::string& name = std::get<SetFlavor>(got.message).name;
    // The poster number is the text before the colon. For example, "3:17" gives poster 3, and
    // next[3] must then be 17.
    const std::size_t poster = std::stoul(name.substr(0, name.find(':')));
    ASSERT_LT(poster, next.size()) << name;
    ASSERT_EQ(name, std::to_string(poster) + ":" + std::to_string(next[poster])) << n;
    ++next[poster];
  }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Timeout);
}

TEST(Shared, APostToAWorkerThatIsGoneIsDropped) {
  auto [tx, rx] = make_worker_channel();
  Shared shared(std::make_shared<StatusCopy>(), tx.clone());
  // Moving a default receiver in drops the only receiving end, so nothing is left to take the
  // post.
  rx = WorkerReceiver();
  send_worker_message(shared, UploadNow{});  // no failure reaches the caller
}

TEST(Shared, TheStatusCopyIsTheWorkersObjectAndStartsAsTheDefault) {
  auto [tx, rx] = make_worker_channel();
  auto copy = std::make_shared<StatusCopy>();
  Shared shared(copy, tx);
  // Shared hands back the very pointer it was given, not a StatusCopy of its own.
  EXPECT_EQ(shared.status_copy(), copy);
  EXPECT_EQ(shared.copy_status(), Status{});

  Status s;
  s.paused = true;
  s.errors = {"one"};
  shared.store_status(s, std::nullopt);
  s.errors.push_back("two");  // the stored record does not follow the original
  EXPECT_EQ(shared.copy_status().errors, std::vector<std::string>{"one"});
  // read_status runs the callback on the stored record and returns what the callback returns.
  EXPECT_TRUE(shared.read_status([](const Status& stored) { return stored.paused; }));
}

TEST(Shared, ThePauseItemIsEmptyUntilStored) {
  auto [tx, rx] = make_worker_channel();
  Shared shared(std::make_shared<StatusCopy>(), tx);
  EXPECT_FALSE(shared.pause_item().has_value());
  shared.set_pause_item(PauseItem{});
  ASSERT_TRUE(shared.pause_item().has_value());
  // A default-built PauseItem carries the id "pause".
  EXPECT_EQ(shared.pause_item()->id, "pause");
}

TEST(Shared, PauseToggleFollowsTheStatusCopyNotTheClicks) {
  auto [tx, rx] = make_worker_channel();
  Shared shared(std::make_shared<StatusCopy>(), tx);
  // Before any status the copy says not paused; two choices before an event post true twice.
  post_pause_toggle(shared);
  post_pause_toggle(shared);
  Status paused;
  paused.paused = true;
  shared.store_status(paused, std::nullopt);
  // The copy now says paused, so this third toggle posts false.
  post_pause_toggle(shared);
  EXPECT_EQ(describe(rx.try_recv().message), "SetPaused(true)");
  EXPECT_EQ(describe(rx.try_recv().message), "SetPaused(true)");
  EXPECT_EQ(describe(rx.try_recv().message), "SetPaused(false)");
}

TEST(Shared, GetSharedGivesTheManagedState) {
  auto [tx, rx] = make_worker_channel();
  // The first member of AppHandle is null here, and get_shared still returns the Shared held in
  // the second.
  AppHandle app{nullptr, std::make_shared<Shared>(std::make_shared<StatusCopy>(), tx)};
  EXPECT_EQ(&get_shared(app), app.shared.get());
}

}  // namespace
}  // namespace app
