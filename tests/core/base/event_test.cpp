#include "core/base/event.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvel
