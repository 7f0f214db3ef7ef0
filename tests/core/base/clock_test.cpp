/*
 * Checks that sleeping on the fake clock advances wall and monotonic time together, and that the
 * system clock really moves.
 */
#include "core/base/clock.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock c(100.0, 5.0);
  EXPECT_DOUBLE_EQ(c.time(), 100.0);
  c.sleep(2.5);
  EXPECT_DOUBLE_EQ(c.time(), 102.5);
  // The second constructor argument, 5.0, plus the 2.5 slept.
  EXPECT_DOUBLE_EQ(c.monotonic(), 7.5);
  c.set_time(50.0);  // a wall-clock step leaves the monotonic clock alone
  EXPECT_DOUBLE_EQ(c.monotonic(), 7.5);
  EXPECT_DOUBLE_EQ(c.time(), 50.0);
}

TEST(ClockTest, RealClocksAdvanceAndFormatTimes) {
  auto c = system_clock();
  double m1 = c->monotonic();
  c->sleep(0.01);
  EXPECT_GE(c->monotonic() - m1, 0.009);
  // The fraction is cut, not rounded: 787.9 still ends in second 07.
  EXPECT_EQ(format_utc_time(1772373787.9, "%Y-%m-%dT%H:%M:%S"), "2026-03-01T14:03:07");
}

}  // namespace
}  // namespace korvel
