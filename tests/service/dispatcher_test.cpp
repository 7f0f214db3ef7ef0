/*
 * Checks how the dispatcher orders, stops and survives its callbacks. They run on whichever thread
 * is inside run(), by due time and then by posting order; a pass takes what is due as one batch,
 * and posts made meanwhile wait for a later pass. Some tests call run() directly and have it ended
 * by a callback or an earlier stop. Others give the loop its own thread and share results through
 * atomics, or read them after a join. Tests with delays use a fake clock, so none sleeps through
 * one.
 */
#include "service/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/thread.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace trelane {
namespace {

using korvel::FakeClock;

// Runs the loop on a worker thread so the test can post from outside and observe.
class DispatcherLoop {
 public:
  explicit DispatcherLoop(Dispatcher& d) : d_(d) {
    thread_ = korvel::start_thread("dispatcher-test", [&d] { d.run(); });
  }
  ~DispatcherLoop() {
    // The stop has to come before the join, since an idle loop would otherwise keep waiting for
    // posts. Tests declare this object after the dispatcher and the variables its callbacks write,
    // so it is destroyed, and the loop ended, before them.
    d_.stop();
    thread_->join(5.0);
  }
  bool join(double t) { return thread_->join(t); }

 private:
  Dispatcher& d_;
  std::shared_ptr<korvel::ThreadHandle> thread_;
};

TEST(DispatcherOrder, DueTimeThenPostingOrderWithNegativeAndEqualDelays) {
  auto clock = std::make_shared<FakeClock>();
  Dispatcher d(clock);
  std::vector<std::string> seen;
  d.post_later(5.0, [&] { seen.push_back("A5"); });
  d.post([&] { seen.push_back("B0"); });
  d.post_later(1.0, [&] { seen.push_back("C1"); });
  d.post_later(1.0, [&] { seen.push_back("D1"); });
  // A negative delay is not clamped to zero: this entry is due at -1, so it runs ahead of B0,
  // which was posted earlier but is due at 0.
  d.post_later(-1.0, [&] { seen.push_back("E-1"); });
  d.post([&] { seen.push_back("F0"); });
  EXPECT_EQ(d.pending_count(), 6u);
  // Everything is due: the loop takes one batch in order, then the last callback stops it.
  clock->advance(10.0);
  // Posted at clock time 10, so it is due after A5 at 5 and comes last.
  d.post([&] { d.stop(); });
  d.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"E-1", "B0", "F0", "C1", "D1", "A5"}));
}

TEST(DispatcherOrder, EntryNotYetDueWaitsForItsTime) {
  auto clock = std::make_shared<FakeClock>();
  Dispatcher d(clock);
  std::vector<std::string> seen;  // loop thread only until the join
  // Lets the test thread follow progress without touching `seen` while the loop may be writing to
  // it.
  std::atomic<int> ran{0};
  d.post_later(5.0, [&] { seen.push_back("A"); ++ran; });
  d.post([&] { seen.push_back("B"); ++ran; });
  d.post([&] {
    // A is not due yet: only B and this callback ran.
    EXPECT_EQ(seen, std::vector<std::string>{"B"});
    clock->advance(5.0);
    // A is due now, but it only runs in a later pass (after this post wakes the loop).
    d.post([&] { seen.push_back("C"); ++ran; });
  });
  d.post_later(5.5, [&] { d.stop(); });
  std::atomic<bool> done{false};
  auto t = korvel::start_thread("dispatcher-test", [&] {
    d.run();
    done = true;
  });
  ASSERT_TRUE(testsupport::wait_until([&] { return ran.load() >= 3; }));
  clock->advance(1.0);
  // Advancing the clock does not wake the loop, so an empty post does. The time is now 5 + 1 = 6,
  // which makes the stop at 5.5 due.
  d.post([] {});
  ASSERT_TRUE(t->join(5.0));
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "A", "C"}));
}

TEST(DispatcherOrder, CallbackPostRunsInALaterPassAfterTheRestOfTheBatch) {
  Dispatcher d;
  std::vector<int> seen;
  d.post([&] {
    seen.push_back(1);
    // Posted while 2 is still waiting in the batch. It carries the stop, so run() cannot return
    // before the later pass.
    d.post([&] { seen.push_back(3); d.stop(); });
  });
  d.post([&] { seen.push_back(2); });
  d.run();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(DispatcherOrder, ManyThreadsPostingAllRunOnTheLoopThread) {
  Dispatcher d;
  std::atomic<int> count{0};
  std::atomic<bool> wrong_thread{false};
  std::string loop_name;
  DispatcherLoop loop(d);
  std::vector<std::shared_ptr<korvel::ThreadHandle>> posters;
  for (int t = 0; t < 4; ++t) {
    posters.push_back(korvel::start_thread("poster", [&] {
      for (int i = 0; i < 250; ++i)
        d.post([&] {
          if (korvel::current_thread_name() != "dispatcher-test") wrong_thread = true;
          ++count;
        });
    }));
  }
  for (auto& p : posters) ASSERT_TRUE(p->join(10.0));
  // Joining the posters only proves that the 4 x 250 posts were made; the loop may still be
  // working through them.
  EXPECT_TRUE(testsupport::wait_until([&] { return count.load() == 1000; }));
  EXPECT_FALSE(wrong_thread.load());
}

TEST(DispatcherStop, CallbackStoppingLetsItsBatchFinishAndDropsTheRest) {
  auto clock = std::make_shared<FakeClock>();
  Dispatcher d(clock);
  std::vector<std::string> seen;
  d.post([&] { seen.push_back("a"); d.stop(); });
  d.post([&] { seen.push_back("b"); });
  d.post_later(1.0, [&] { seen.push_back("late"); });
  d.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // A stopped dispatcher accepts posts but never runs them; a second run returns at once.
  d.post([&] { seen.push_back("after"); });
  d.run();
  EXPECT_EQ(seen.size(), 2u);
  // The two left are "late", due at 1 while the clock stays at 0, and "after".
  EXPECT_EQ(d.pending_count(), 2u);
}

TEST(DispatcherStop, StopBeforeRunReturnsAtOnce) {
  Dispatcher d;
  bool ran = false;
  d.post([&] { ran = true; });
  // The stop is remembered: run() does not clear it on entry, and the entry already due stays
  // unrun.
  d.stop();
  d.run();
  EXPECT_FALSE(ran);
}

TEST(DispatcherStop, StopFromAnotherThreadWakesAnIdleLoopWithoutRunningDueEntries) {
  auto clock = std::make_shared<FakeClock>();
  Dispatcher d(clock);
  std::atomic<bool> ran{false};
  d.post_later(3600.0, [&] { ran = true; });
  std::atomic<bool> returned{false};
  auto t = korvel::start_thread("dispatcher-test", [&] {
    d.run();
    returned = true;
  });
  // The loop waits for the entry; the fake clock makes it due without waking the loop.
  clock->advance(3600.0);
  d.stop();
  ASSERT_TRUE(t->join(5.0));
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(ran.load());
}

TEST(DispatcherStop, IdleLoopWakesOnTheFirstPost) {
  Dispatcher d;
  std::atomic<bool> ran{false};
  DispatcherLoop loop(d);
  d.post([&] { ran = true; });
  EXPECT_TRUE(testsupport::wait_until([&] { return ran.load(); }));
}

TEST(DispatcherErrors, RaisingCallbackIsLoggedAndTheBatchGoesOn) {
  testsupport::LogCapture cap;
  Dispatcher d;
  std::vector<int> seen;
  d.post([&] { seen.push_back(1); });
  d.post([] { throw std::runtime_error("boom"); });
  // An int is not a std::exception, so this covers the loop's handling of arbitrary thrown types;
  // its record must still carry some text.
  d.post([] { throw 42; });
  d.post([&] { seen.push_back(2); d.stop(); });
  d.run();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  int raised = 0;
  for (auto& r : cap.records()) {
    if (r.message == "dispatcher: callback raised") {
      ++raised;
      EXPECT_EQ(r.level, korvel::LogLevel::Error);
      EXPECT_FALSE(r.exc_text.empty());
    }
  }
  EXPECT_EQ(raised, 2);
  bool boom_named = false;
  for (auto& r : cap.records()) boom_named |= r.exc_text.find("boom") != std::string::npos;
  EXPECT_TRUE(boom_named);
}

}  // namespace
}  // namespace trelane
