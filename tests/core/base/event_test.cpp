#include "core/base/event.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/clock.h"

namespace korvel {
namespace {

TEST(EventTest, SetClearAndTimedWait) {
  Event e;
  EXPECT_FALSE(e.is_set());
  EXPECT_FALSE(e.wait(0.01));
  e.set();
  EXPECT_TRUE(e.is_set());
  EXPECT_TRUE(e.wait(0.0));
  e.clear();
  EXPECT_FALSE(e.wait(0.0));
}

TEST(EventTest, WaitWakesWhenAnotherThreadSets) {
  Event e;
  std::thread t([&] { e.set(); });
  EXPECT_TRUE(e.wait(5.0));
  t.join();
}

TEST(EventTest, FakeClockMovesOnlyWhenTold) {
  FakeClock c(100.0, 5.0);
  EXPECT_DOUBLE_EQ(c.time(), 100.0);
  c.sleep(2.5);
  EXPECT_DOUBLE_EQ(c.time(), 102.5);
  EXPECT_DOUBLE_EQ(c.monotonic(), 7.5);
  c.set_time(50.0);  // a wall-clock step leaves the monotonic clock alone
  EXPECT_DOUBLE_EQ(c.monotonic(), 7.5);
  EXPECT_DOUBLE_EQ(c.time(), 50.0);
}

}  // namespace
}  // namespace korvel
