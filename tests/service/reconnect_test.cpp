/*
 * Checks how long a reconnect waits and that an outage has at most one reconnect pending. Each
 * accepted schedule() raises the attempt count in the shared status and posts a delayed step on
 * the fake loop; advancing the loop past that delay runs the step, which counts one reconnect. The
 * loop and the clock are moved by hand and separately, so no test waits in real time.
 */
#include "service/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "service/session_status.h"
#include "session_test_loops.h"
#include "support/log_capture.h"

using korvel::LogLevel;
using trelane::DaemonStatus;
using trelane::ReconnectScheduler;

namespace {

struct ReconnectFixture : ::testing::Test {
  std::shared_ptr<DaemonStatus> status = std::make_shared<DaemonStatus>();
  std::shared_ptr<korvel::ConfigMap> cfg = std::make_shared<korvel::ConfigMap>(korvel::build_default_config());
  std::shared_ptr<korvel::FakeClock> clock = std::make_shared<korvel::FakeClock>(0.0, 1000.0);
  sessiontest::FakeLoop loop;
  std::atomic<int> reconnects{0};
  // Read through the scheduler's callback, so a test can switch it after the scheduler is built.
  bool auto_on = true;
  testsupport::LogCapture logs;
  // Declared last because its initialiser uses the members above; it is also destroyed before
  // them.
  ReconnectScheduler sched{status, cfg, loop.loop(), [this] { ++reconnects; },
                           [this] { return auto_on; }, clock};
};

TEST_F(ReconnectFixture, DelayRuleByAttemptAndRecentReboot) {
  struct Case {
    int attempt;
    std::optional<double> reboot_ago;
    std::string reconnect_delay;
    double want;
  };
  // Attempt 1 ignores the setting: 10 s, or 20 s if a reboot was sent less than 20 s ago (19.9
  // gives 20, exactly 20.0 gives 10). From attempt 2 the setting decides, even after a recent
  // reboot: " 7.9 " gives 7.9, "0" is a valid zero wait, and empty or non-numeric text gives 20.
  std::vector<Case> cases{
      {1, std::nullopt, "15", 10.0}, {1, 5.0, "15", 20.0},  {1, 20.0, "15", 10.0},
      {1, 19.9, "15", 20.0},         {2, std::nullopt, "15", 15.0}, {3, 5.0, " 7.9 ", 7.9},
      {2, std::nullopt, "", 20.0},   {2, std::nullopt, "abc", 20.0}, {2, std::nullopt, "0", 0.0},
  };
  for (const auto& c : cases) {
    trelane::st::set_reconnect_attempt(*status, c.attempt);
    // The status is shared by the cases, so nullopt must clear the stamp left by the case before.
    trelane::st::set_last_reboot_sent_at(
        *status, c.reboot_ago ? std::optional<double>(clock->monotonic() - *c.reboot_ago) : std::nullopt);
    cfg->set("connection", "reconnect_delay", c.reconnect_delay);
    EXPECT_DOUBLE_EQ(trelane::compute_reconnect_delay_from_cfg(*status, *cfg, *clock), c.want)
        << c.attempt << " '" << c.reconnect_delay << "'";
  }
  trelane::st::set_reconnect_attempt(*status, 2);
  EXPECT_DOUBLE_EQ(trelane::compute_reconnect_delay(*status, *clock), 20.0);
}

TEST_F(ReconnectFixture, UnusableDelaysFallBackWithAWarning) {
  trelane::st::set_reconnect_attempt(*status, 2);
  for (const char* v : {"inf", "-inf", "nan", "-5"}) {
    cfg->set("connection", "reconnect_delay", v);
    EXPECT_DOUBLE_EQ(trelane::compute_reconnect_delay_from_cfg(*status, *cfg, *clock), 20.0) << v;
  }
  EXPECT_EQ(logs.matching("connection.reconnect_delay ", LogLevel::Warning).size(), 4u);
}

TEST_F(ReconnectFixture, OneOutageCountsAttemptsAtTheRightPace) {
  sched.schedule();
  EXPECT_EQ(trelane::st::reconnect_attempt(*status), 1);
  EXPECT_EQ(trelane::st::offline_since(*status), 1000.0);
  sched.schedule();  // pending: ignored
  EXPECT_EQ(trelane::st::reconnect_attempt(*status), 1);
  EXPECT_EQ(loop.delays(), std::vector<double>{10.0});
  // 9.9 s runs nothing and the last 0.1 s reaches the 10 s delay, so the step is due exactly at
  // its delay.
  EXPECT_EQ(loop.advance(9.9), 0);
  EXPECT_EQ(loop.advance(0.1), 1);
  EXPECT_EQ(reconnects, 1);
  // Moves the time to 1010, so a second offline stamp would show as a changed value below.
  clock->advance(10);
  sched.schedule();  // the new connect failed
  EXPECT_EQ(loop.delays(), (std::vector<double>{10.0, 15.0}));
  EXPECT_EQ(trelane::st::offline_since(*status), 1000.0);  // the first stamp stays
  loop.advance(15);
  EXPECT_EQ(reconnects, 2);
  EXPECT_TRUE(logs.has("Auto-reconnect scheduled in 10s (attempt 1)", LogLevel::Info));
  EXPECT_TRUE(logs.has("Auto-reconnect scheduled in 15s (attempt 2)", LogLevel::Info));
  EXPECT_EQ(logs.matching("Auto-reconnecting...", LogLevel::Info).size(), 2u);
  status->mark_connected();
  sched.schedule();
  EXPECT_TRUE(logs.has("Auto-reconnect scheduled in 10s (attempt 1)", LogLevel::Info));
  EXPECT_EQ(loop.delays().back(), 10.0);
}

TEST_F(ReconnectFixture, OffCancelledOrConnectedCases) {
  auto_on = false;
  sched.schedule();
  EXPECT_EQ(trelane::st::reconnect_attempt(*status), 0);
  EXPECT_FALSE(trelane::st::offline_since(*status));
  EXPECT_EQ(loop.pending(), 0u);
  EXPECT_TRUE(logs.records().empty());

  auto_on = true;
  // An attempt made while connected is counted, but leaves no offline stamp.
  trelane::st::set_connected(*status, true);  // the staleness watchdog schedules while connected
  sched.schedule();
  EXPECT_FALSE(trelane::st::offline_since(*status));
  EXPECT_EQ(trelane::st::reconnect_attempt(*status), 1);
  sched.cancel();
  loop.advance(60);
  EXPECT_EQ(reconnects, 0);
  EXPECT_TRUE(logs.matching("Auto-reconnecting", LogLevel::Info).empty());
  // Cancelling drops the pending step but keeps the count, so this is attempt 2.
  sched.schedule();  // after a cancel a new attempt may be queued
  EXPECT_EQ(trelane::st::reconnect_attempt(*status), 2);
}

// schedule() is reached from the main thread and the reboot-recovery thread at once.
TEST_F(ReconnectFixture, ConcurrentSchedulesQueueOneAttempt) {
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([this] { sched.schedule(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(loop.pending(), 1u);
    // 100 s outlasts the 10 s and 15 s delays, so each round's step runs and frees the slot for
    // the next round. Nothing marks the status connected, so the count climbs to 50.
    loop.advance(100);
  }
  EXPECT_EQ(reconnects, 50);
  EXPECT_EQ(trelane::st::reconnect_attempt(*status), 50);
}

}  // namespace
