#include "base/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ParallelFor, RunsEveryIndexOnce) {
  for (const std::size_t count :
       {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{5000}}) {
    std::vector<std::atomic<int>> runs(count);
    parallel_for(count, 4, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << count << " " << i;
  }
}

// With one thread the order is fixed: the failing piece stops every piece after it.
TEST(ParallelFor, AFailureReachesTheCallerAndStopsThePiecesNotYetStarted) {
  std::vector<int> ran;
  EXPECT_THROW(parallel_for(1000, 1,
                            [&](std::size_t i) {
                              if (i == 500) throw std::bad_alloc();
                              ran.push_back(static_cast<int>(i));
                            }),
               std::bad_alloc);
  ASSERT_EQ(ran.size(), 500u);
  for (std::size_t i = 0; i < ran.size(); ++i) ASSERT_EQ(ran[i], static_cast<int>(i));
}

// A piece still running on another thread when one fails has finished before the failure
// reaches the caller: the caller may free what the pieces use as soon as it catches it.
TEST(ParallelFor, AFailureReachesTheCallerOnlyAfterThePiecesUnderWayHaveEnded) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two threads";
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<bool> thrown{false};
  try {
    parallel_for(1000, 4, [&](std::size_t i) {
      if (i == 0) {
        // Fails only once another thread is inside a piece of its own, which goes on until
        // the failure is under way.
        while (started.load() == 0) std::this_thread::yield();
        thrown = true;
        throw std::bad_alloc();
      }
      ++started;
      while (!thrown.load()) std::this_thread::yield();
      ++finished;
    });
    ADD_FAILURE() << "no failure reached the caller";
  } catch (const std::bad_alloc&) {
    EXPECT_GE(started.load(), 1);
    EXPECT_EQ(finished.load(), started.load());
  }
}

}  // namespace
}  // namespace base
