#include "base/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <vector>

namespace base {
namespace {

TEST(ParallelFor, RunsEveryIndexOnce) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{5000}}) {
    std::vector<std::atomic<int>> runs(count);
    parallel_for(count, 4, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << count << " " << i;
  }
}

// A failing piece, on whichever thread it runs, reaches the caller after all threads stopped.
TEST(ParallelFor, AFailureReachesTheCaller) {
  std::atomic<int> done{0};
  EXPECT_THROW(parallel_for(1000, 4,
                            [&](std::size_t i) {
                              if (i == 500) throw std::bad_alloc();
                              ++done;
                            }),
               std::bad_alloc);
  EXPECT_LT(done.load(), 1000);
}

}  // namespace
}  // namespace base
