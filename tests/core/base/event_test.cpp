#include "core/base/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>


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

// A waiter that sees the flag may destroy the Event at once (a reply slot, or an Event on
// its stack): the thread that set it must be done with it by then.
TEST(EventTest, AWaiterMayDestroyTheEventAsSoonAsItSeesTheFlag) {
  for (int round = 0; round < 200; ++round) {
    auto e = std::make_unique<Event>();
    std::thread t([raw = e.get()] { raw->set(); });
    ASSERT_TRUE(e->wait(5.0));
    e.reset();
    t.join();
  }
}

// Time-outs beyond the clock's range wait for the flag like an unbounded wait (they used
// to overflow and return false at once); NaN does not wait at all.
TEST(EventTest, HugeInfiniteAndNanTimeouts) {
  for (double timeout : {1e10, 1e300, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(timeout);
    Event e;
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      e.set();
    });
    EXPECT_TRUE(e.wait(timeout));
    t.join();
  }
  Event e;
  EXPECT_FALSE(e.wait(std::nan("")));
  e.set();
  EXPECT_TRUE(e.wait(std::nan("")));
}

}  // namespace
}  // namespace korvel
