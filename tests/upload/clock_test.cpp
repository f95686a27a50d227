/*
 * Checks that unix_seconds turns a system_clock time into whole seconds since the epoch, dropping
 * any fraction and giving zero before the epoch, and that unix_now is recent.
 */
#include "upload/clock.hpp"

#include <gtest/gtest.h>

namespace upload {
namespace {

TEST(UnixClock, WholeSecondsAndZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(unix_seconds(epoch), 0);
  EXPECT_EQ(unix_seconds(epoch + std::chrono::milliseconds(1999)), 1);
  EXPECT_EQ(unix_seconds(epoch + std::chrono::seconds(1700000000)), 1700000000);
  // One millisecond before the epoch gives 0, not -1: earlier times are clamped, not rounded down.
  EXPECT_EQ(unix_seconds(epoch - std::chrono::milliseconds(1)), 0);
  EXPECT_EQ(unix_seconds(epoch - std::chrono::hours(24 * 365)), 0);
  const auto now = unix_now();
  EXPECT_GT(now, 1700000000);
}

}  // namespace
}  // namespace upload
