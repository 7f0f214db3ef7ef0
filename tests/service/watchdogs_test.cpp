/*
 * Drives the stream watchdogs, the reboot scheduler and the retention sweep without waiting out
 * their real delays. The tests write to a shared DaemonStatus and ConfigMap, trigger a check
 * through on_snapshot(), _check() or the loop, and read the outcome from the status, the log and
 * counters in the callbacks. Two times are kept apart: the FakeClock tells how long something has
 * lasted, the FakeLoop decides when a posted callback runs, and moving one does not move the
 * other. Some work runs on threads of its own, so those tests wait for an event, a flag or a log
 * line before they compare.
 */
#include "service/watchdogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/base/clock.h"
#include "peers/scanner_sim.h"
#include "service/session_status.h"
#include "session_test_loops.h"
#include "support/log_capture.h"
#include "support/test_support.h"

using korvel::LogLevel;
using korvel::ScannerSnapshot;
using trelane::DaemonStatus;
namespace st = trelane::st;

namespace {

ScannerSnapshot snap(const char* state) {
  ScannerSnapshot s;
  s.state = state;
  return s;
}
const char* const PLAYING = korvel::ScannerState::PLAYING;
const char* const SCANNING = korvel::ScannerState::SCANNING;

// State shared by the fixtures below. As base members these exist before a derived fixture builds
// its watchdog from them, and they are destroyed after it.
struct WatchdogsFixture : ::testing::Test {
  std::shared_ptr<DaemonStatus> status = std::make_shared<DaemonStatus>();
  std::shared_ptr<korvel::ConfigMap> cfg = std::make_shared<korvel::ConfigMap>(korvel::build_default_config());
  // Monotonic time starts at 1000, so a stamp of 0.0 in a test means 1000 s ago, not "unset";
  // unset stamps are empty optionals.
  std::shared_ptr<korvel::FakeClock> clock = std::make_shared<korvel::FakeClock>(0.0, 1000.0);
  sessiontest::FakeLoop loop;
  testsupport::LogCapture logs;
};

// ---- staleness

struct WatchdogsStaleness : WatchdogsFixture {
  int schedules = 0;
  // The callback only counts. It runs inside on_snapshot(), so the tests can compare `schedules`
  // right after the call without waiting.
  trelane::RtspStalenessWatchdog wd{status, cfg, [this] { ++schedules; }, clock};
  void SetUp() override { st::set_connected(*status, true); }
};

TEST_F(WatchdogsStaleness, OneReconnectPerSilentStretch) {
  clock->advance(100);  // audio of an earlier transmission lies far back
  // The clock reads 1100 here, so this audio is 200 s old. Measured from it, the first PLAYING
  // snapshot would already be stale; the stamp taken when the transmission begins prevents that.
  st::set_last_pcm_time(*status, 900.0);
  wd.on_snapshot(snap(PLAYING));  // the transmission begins: the clock is stamped, no report
  EXPECT_EQ(st::last_pcm_time(*status), clock->monotonic());
  clock->advance(5.0);
  wd.on_snapshot(snap(PLAYING));  // exactly the time-out: not stale
  EXPECT_EQ(schedules, 0);
  // Silence is now 1105.5 - 1100 = 5.5 s, and the comparison with the 5.0 s time-out is strict.
  clock->advance(0.5);
  wd.on_snapshot(snap(PLAYING));
  EXPECT_EQ(schedules, 1);
  EXPECT_EQ(st::rtsp_state(*status), "reconnecting");
  EXPECT_TRUE(logs.has("RTSP stream stale for 5.5s (timeout=5.0s) -- no PCM received, scheduling reconnect",
                       LogLevel::Warning));
  // Silence grows from 5.5 to 8.0 s with no new audio. Still one reconnect: a stretch that has
  // been reported is not reported again until PCM arrives.
  for (int i = 0; i < 5; ++i) {
    clock->advance(0.5);
    wd.on_snapshot(snap(PLAYING));
  }
  EXPECT_EQ(schedules, 1);
  st::set_last_pcm_time(*status, clock->monotonic());  // audio flows again: re-armed
  wd.on_snapshot(snap(PLAYING));
  clock->advance(6);
  wd.on_snapshot(snap(PLAYING));
  EXPECT_EQ(schedules, 2);
}

TEST_F(WatchdogsStaleness, EndOfTransmissionOrDisconnectResets) {
  cfg->set("connection", "rtsp_stream_check_timeout", " 2 ");
  wd.on_snapshot(snap(PLAYING));
  wd.on_snapshot(snap(SCANNING));
  // Without a new stamp these 30 s would count as silence against the 2 s time-out. The SCANNING
  // snapshot before ended the first transmission, so the next PLAYING one starts afresh.
  clock->advance(30);
  wd.on_snapshot(snap(PLAYING));  // a new transmission: stamped, not stale
  EXPECT_EQ(schedules, 0);
  // While disconnected, 3 s of PLAYING pass the 2 s time-out without a report. That time is not
  // carried over either: after the connection returns, the count starts at the next snapshot.
  st::set_connected(*status, false);
  clock->advance(3);
  wd.on_snapshot(snap(PLAYING));
  EXPECT_EQ(schedules, 0);
  st::set_connected(*status, true);
  wd.on_snapshot(snap(PLAYING));  // begins again
  clock->advance(2.5);
  wd.on_snapshot(snap(PLAYING));
  EXPECT_EQ(schedules, 1);  // the setting with blanks reads as 2
  cfg->set("connection", "rtsp_stream_check_timeout", "nan");
  // Leaving PLAYING and coming back takes a new stamp, so the 5.0 s below are measured from here
  // and not from the stretch already reported.
  wd.on_snapshot(snap(SCANNING));
  wd.on_snapshot(snap(PLAYING));
  clock->advance(5.0);
  wd.on_snapshot(snap(PLAYING));
  EXPECT_EQ(schedules, 1);  // 5.0 fallback: exactly 5 s is not stale
}

TEST_F(WatchdogsStaleness, OffInDisplayOnlyMode) {
  // The capital letter is deliberate input: the flag is read without regard to case. The 30 s of
  // silence below are six times the default time-out, so the mode alone holds the watchdog back.
  cfg->set("connection", "display_only_mode", "True");
  wd.on_snapshot(snap(PLAYING));
  for (int i = 0; i < 30; ++i) {
    clock->advance(1);
    wd.on_snapshot(snap(PLAYING));
  }
  EXPECT_EQ(schedules, 0);
  EXPECT_EQ(st::rtsp_state(*status), "down");
}

// ---- idle refresh

struct WatchdogsIdleRefresh : WatchdogsFixture {
  // Guards `calls`: the callbacks append to it on the refresh thread while the test reads it
  // through seen().
  std::mutex mu;
  std::vector<std::string> calls;
  korvel::Event restarted;
  // No test here starts this client. It serves as an identity, so that the stop callback can tell
  // it was handed the same object, and as the carrier of the is_reconnecting flag.
  std::shared_ptr<korvel::RTSPClient> client =
      std::make_shared<korvel::RTSPClient>("127.0.0.1", "rtsp://127.0.0.1:554/au:scanner.au", nullptr, nullptr);
  trelane::RtspIdleRefreshWatchdog wd{
      status, cfg,
      [this](const std::shared_ptr<korvel::RTSPClient>& c) {
        std::lock_guard l(mu);
        calls.push_back(c == client ? "stop old" : "stop other");
      },
      [this] {
        {
          std::lock_guard l(mu);
          calls.push_back("restart");
        }
        // Stamped before the event is set, so a test woken by `restarted` already sees the new
        // start time and its next snapshot measures idle time from there.
        st::set_rtsp_session_started_at(*status, clock->monotonic());
        restarted.set();
      },
      clock};
  void SetUp() override {
    st::set_connected(*status, true);
    // Equal to the clock's first reading, so the idle time in these tests is simply what they
    // advance the clock by.
    st::set_rtsp_session_started_at(*status, 1000.0);
  }
  std::vector<std::string> seen() {
    std::lock_guard l(mu);
    return calls;
  }
  // Waits for the restart and then for the in-progress flag to drop, in that order: the event is
  // set inside the restart callback, when the refresh has not yet ended. Clearing the event makes
  // the helper usable again.
  void wait_refresh_done() {
    ASSERT_TRUE(restarted.wait(10));
    ASSERT_TRUE(testsupport::wait_until([&] { return !wd.refresh_in_progress(); }));
    restarted.clear();
  }
};

TEST_F(WatchdogsIdleRefresh, RefreshesOnceWhenIdleLongEnough) {
  clock->advance(59.9);
  wd.on_snapshot(snap(SCANNING), client);
  EXPECT_FALSE(wd.refresh_in_progress());
  clock->advance(0.1);  // exactly the threshold refreshes
  wd.on_snapshot(snap(SCANNING), client);
  wait_refresh_done();
  EXPECT_EQ(seen(), (std::vector<std::string>{"stop old", "restart"}));
  EXPECT_TRUE(logs.has("RTSP idle for 60s (refresh threshold=60s) -- proactively refreshing session while idle",
                       LogLevel::Info));
  // The restart stamped the new client's start: the next snapshot measures from there.
  wd.on_snapshot(snap(SCANNING), client);
  EXPECT_EQ(seen().size(), 2u);
}

// Audio of an earlier client must not make a freshly started one look idle at once.
TEST_F(WatchdogsIdleRefresh, IdleCountsFromTheLaterOfAudioAndStart) {
  st::set_last_pcm_time(*status, 500.0);
  clock->advance(30);
  // Audio is 530 s old but the session began just now, at 1030. Taking the audio stamp alone would
  // refresh a client that has only started.
  st::set_rtsp_session_started_at(*status, clock->monotonic());
  wd.on_snapshot(snap(SCANNING), client);
  EXPECT_FALSE(wd.refresh_in_progress());
  EXPECT_TRUE(seen().empty());
  // Now the audio stamp, 1040, is the later one. At 1095 the idle time is 55 s by audio but 65 s
  // by session start, so counting from the start would refresh too early; at 1100 it reaches 60.
  st::set_last_pcm_time(*status, clock->monotonic() + 10);
  clock->advance(65);
  wd.on_snapshot(snap(SCANNING), client);  // 55 s after the last audio
  EXPECT_TRUE(seen().empty());
  clock->advance(5);
  wd.on_snapshot(snap(SCANNING), client);
  wait_refresh_done();
}

TEST_F(WatchdogsIdleRefresh, StandsDownWhenItMustNot) {
  // Ten times the threshold, so a refresh is overdue in each case and the one condition the case
  // sets is all that stops it.
  clock->advance(600);
  struct Case {
    const char* what;
    std::function<void()> set, undo;
    // The defaults describe a snapshot that would trigger a refresh; a case overrides them only
    // when the state or the client is its condition.
    const char* state = SCANNING;
    bool with_client = true;
  };
  std::vector<Case> cases{
      {"not connected", [&] { st::set_connected(*status, false); }, [&] { st::set_connected(*status, true); }},
      {"display only", [&] { cfg->set("connection", "display_only_mode", "true"); },
       [&] { cfg->set("connection", "display_only_mode", "false"); }},
      {"reconnecting", [&] { st::set_reconnecting(*status, true); }, [&] { st::set_reconnecting(*status, false); }},
      {"client reconnecting", [&] { client->is_reconnecting = true; }, [&] { client->is_reconnecting = false; }},
      {"playing", [] {}, [] {}, PLAYING},
      {"no client", [] {}, [] {}, SCANNING, false},
      {"off", [&] { cfg->set("connection", "rtsp_idle_refresh_seconds", "0"); },
       [&] { cfg->set("connection", "rtsp_idle_refresh_seconds", "60"); }},
  };
  // One watchdog goes through the cases in turn, and undo() restores the status, setting or client
  // flag, so that conditions do not pile up and hide one another. A refresh that began and ended
  // unnoticed would still show in seen() at the end.
  for (auto& c : cases) {
    c.set();
    wd.on_snapshot(snap(c.state), c.with_client ? client : nullptr);
    EXPECT_FALSE(wd.refresh_in_progress()) << c.what;
    c.undo();
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(WatchdogsIdleRefresh, NoRestartWhenDisconnectedMeanwhile) {
  // These two events hold the refresh thread inside its stop callback, so the disconnect falls
  // between the stop of the old client and the restart, whatever the scheduling of the threads.
  korvel::Event stopping, go_on;
  trelane::RtspIdleRefreshWatchdog slow{
      status, cfg,
      [&](const std::shared_ptr<korvel::RTSPClient>&) {
        stopping.set();
        go_on.wait(10);
      },
      [&] { restarted.set(); }, clock};
  clock->advance(61);
  slow.on_snapshot(snap(SCANNING), client);
  ASSERT_TRUE(stopping.wait(10));
  slow.on_snapshot(snap(SCANNING), client);  // in progress: no second refresh
  // Must come before go_on is set: once released, the refresh thread looks at the connection to
  // decide on the restart.
  st::set_connected(*status, false);
  go_on.set();
  // Only when the refresh has ended does an unset `restarted` prove anything; earlier it could
  // merely mean "not yet".
  ASSERT_TRUE(testsupport::wait_until([&] { return !slow.refresh_in_progress(); }));
  EXPECT_FALSE(restarted.is_set());
}

// ---- stuck stream

struct WatchdogsStuck : WatchdogsFixture {
  // Guards `order`, which the teardown callback fills on a thread of its own, while the reconnect
  // callback runs on the test's thread through the fake loop.
  std::mutex mu;
  std::vector<std::string> order;
  korvel::Event reconnected;
  trelane::RtspStuckWatchdog wd{status, cfg, loop.loop(),
                                [this] {
                                  std::lock_guard l(mu);
                                  order.push_back("disconnect");
                                  // Behaves like a real disconnect, so a test that wants the
                                  // watchdog to look again has to set the connected flag back
                                  // itself.
                                  st::set_connected(*status, false);
                                },
                                [this] {
                                  {
                                    std::lock_guard l(mu);
                                    order.push_back("reconnect");
                                  }
                                  reconnected.set();
                                },
                                30.0, clock};
};

TEST_F(WatchdogsStuck, ActsOncePerDownEpisodeAndKeepsChecking) {
  wd.start();
  EXPECT_EQ(loop.delays(), std::vector<double>{30.0});
  st::set_connected(*status, true);
  st::set_rtsp_state(*status, "down");
  st::set_rtsp_down_since(*status, clock->monotonic());
  clock->advance(29.9);
  // The loop only makes the armed check run; how long the stream has been down comes from the
  // clock, here 29.9 s.
  loop.advance(30);  // down for 29.9 s: not yet
  EXPECT_TRUE(st::rtsp_down_since(*status));
  clock->advance(0.1);
  loop.advance(30);  // exactly the threshold acts
  // Acting empties the down stamp, and a check without a stamp does nothing. That limits the
  // watchdog to one action per episode, until something stamps a new one.
  EXPECT_FALSE(st::rtsp_down_since(*status));
  EXPECT_TRUE(st::reconnecting(*status));
  EXPECT_TRUE(logs.has("RTSP stuck down for 30s while otherwise connected -- forcing a disconnect/reconnect "
                       "(same as the manual button)",
                       LogLevel::Warning));
  // The teardown runs on its own thread, and only then is the reconnect posted.
  ASSERT_TRUE(testsupport::wait_until([&] {
    // Moves no virtual time: it runs the reconnect once the teardown thread has posted it and
    // leaves the next check, 30 s away, in the queue. Hence the repeated calls.
    loop.run_due();
    return reconnected.is_set();
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"disconnect", "reconnect"}));
  }
  st::set_connected(*status, true);  // the stream stays down: no second action
  for (int i = 0; i < 3; ++i) {
    clock->advance(30);
    loop.advance(30);
  }
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(loop.pending(), 1u);  // always exactly one check armed
}

TEST_F(WatchdogsStuck, ThresholdAndConditions) {
  // "inf" is a number: a threshold never reached (WatchdogsThresholds below).
  for (const char* v : {"0", "-4", "x", "-inf"}) {
    // Zero, negative and unreadable values give the 30 s default here; they do not switch the
    // check off, as "0" does for the idle refresh.
    cfg->set("maintenance", "rtsp_stuck_watchdog_seconds", v);
    EXPECT_EQ(wd._stuck_threshold_s(), 30.0) << v;
  }
  cfg->set("maintenance", "rtsp_stuck_watchdog_seconds", " 12.5 ");
  EXPECT_EQ(wd._stuck_threshold_s(), 12.5);
  st::set_connected(*status, true);
  // With the clock at 1000 the stream has been down for 1000 s against a threshold of 12.5, so in
  // each step below a single other condition must hold the watchdog back. An untouched stamp is
  // the sign that it did not act.
  st::set_rtsp_down_since(*status, 0.0);
  for (const char* state : {"disabled", "connecting", "live", "reconnecting"}) {
    st::set_rtsp_state(*status, state);
    wd._check();
    EXPECT_TRUE(st::rtsp_down_since(*status)) << state;
  }
  st::set_rtsp_state(*status, "down");
  st::set_connected(*status, false);
  wd._check();
  EXPECT_TRUE(st::rtsp_down_since(*status));
  st::set_connected(*status, true);
  // Connected and down, but with no moment to measure from: nothing to act on.
  st::set_rtsp_down_since(*status, std::nullopt);
  wd._check();
  EXPECT_FALSE(st::reconnecting(*status));
  // Four stream states, the disconnected check and the one without a stamp make six. start() was
  // not called, so all of them come from _check() itself, which arms the next check even when it
  // does nothing.
  EXPECT_EQ(loop.pending(), 6u);  // each check re-armed
}

TEST_F(WatchdogsStuck, AFailingTeardownStillReconnects) {
  // The exception is raised on the teardown thread. It has to be caught and logged there, and the
  // reconnect posted all the same, or the session would stay down with nobody left to bring it
  // back.
  trelane::RtspStuckWatchdog bad{status, cfg, loop.loop(), [] { throw std::runtime_error("boom"); },
                                 [this] { reconnected.set(); }, 30.0, clock};
  st::set_connected(*status, true);
  st::set_rtsp_state(*status, "down");
  st::set_rtsp_down_since(*status, 0.0);
  bad._check();
  EXPECT_TRUE(testsupport::wait_until([&] {
    loop.run_due();
    return reconnected.is_set();
  }));
  EXPECT_TRUE(logs.contains("RTSP stuck watchdog: disconnect failed"));
}

// ---- thresholds of the staleness check, the idle refresh and the stuck-stream check

// Infinity is a number: a threshold that is never reached, so the watchdog never acts.
// NaN is no number of seconds: the default, with one warning however often it is read.
struct WatchdogsThresholds : WatchdogsFixture {
  // One setting value and the time that passes under it. Pairs such as "nan" at 60 and at 59.9 pin
  // down the default in use: it acts at the first and not at the second.
  struct Case {
    const char* value;
    double after;  // seconds idle, or down
    bool acts;
    bool warns;
  };
  // Counts warnings that name the setting, so the watchdog's own warning about a stale or stuck
  // stream is not taken for one about the value.
  static size_t warnings(testsupport::LogCapture& logs, const char* key) {
    size_t n = 0;
    for (const auto& r : logs.records())
      n += r.level == LogLevel::Warning && r.message.find(key) != std::string::npos;
    return n;
  }
};

TEST_F(WatchdogsThresholds, Staleness) {
  const Case cases[] = {
      {"5", 5.5, true, false}, {"inf", 1e12, false, false}, {" Infinity ", 1e12, false, false},
      {"nan", 5.5, true, true}, {"nan", 5.0, false, true},  {"x", 5.5, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " after " + std::to_string(c.after));
    testsupport::LogCapture case_logs;
    int schedules = 0;
    // A new watchdog for each case, since both "nan" cases expect a warning of their own. "x" also
    // falls back to 5.0 but without that warning, which is kept for NaN.
    trelane::RtspStalenessWatchdog wd{status, cfg, [&] { ++schedules; }, clock};
    cfg->set("connection", "rtsp_stream_check_timeout", c.value);
    st::set_connected(*status, true);
    wd.on_snapshot(snap(PLAYING));  // the transmission begins
    clock->advance(c.after);
    // The repeats show that neither the reconnect nor the warning comes a second time.
    for (int i = 0; i < 3; ++i) wd.on_snapshot(snap(PLAYING));
    EXPECT_EQ(schedules, c.acts ? 1 : 0);
    EXPECT_EQ(warnings(case_logs, "rtsp_stream_check_timeout"), c.warns ? 1u : 0u);
  }
}

TEST_F(WatchdogsThresholds, IdleRefresh) {
  // "1e999" is too large for a double and counts as infinity: never reached. "-inf" and "0" turn
  // the refresh off, while "nan" and "x" fall back to 60 s.
  const Case cases[] = {
      {"60", 60, true, false},          {"inf", 1e12, false, false},   {" Infinity ", 1e12, false, false},
      {"1e999", 1e12, false, false},    {"-inf", 1e12, false, false},  {"0", 1e12, false, false},
      {"nan", 60, true, true},          {"nan", 59.9, false, true},    {" NaN ", 60, true, true},
      {"x", 60, true, false},           {"x", 59.9, false, false},
  };
  auto client = std::make_shared<korvel::RTSPClient>("127.0.0.1", "rtsp://127.0.0.1:554/au:scanner.au", nullptr,
                                                     nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " after " + std::to_string(c.after));
    testsupport::LogCapture case_logs;
    std::atomic<int> stops{0};
    korvel::Event restarted;
    // This restart callback does not stamp a new session start, so a later snapshot would find the
    // session idle still. The loop below therefore stops as soon as a refresh is running or done.
    trelane::RtspIdleRefreshWatchdog wd{status, cfg,
                                        [&](const std::shared_ptr<korvel::RTSPClient>&) { ++stops; },
                                        [&] { restarted.set(); }, clock};
    cfg->set("connection", "rtsp_idle_refresh_seconds", c.value);
    st::set_connected(*status, true);
    st::set_rtsp_session_started_at(*status, clock->monotonic());
    clock->advance(c.after);
    // Read more than once: the warning stays one.
    for (int i = 0; i < 3 && !wd.refresh_in_progress() && !restarted.is_set(); ++i)
      wd.on_snapshot(snap(SCANNING), client);
    // Both are needed: a fast refresh may have dropped its flag by now, but then it has set the
    // event.
    const bool refreshed = wd.refresh_in_progress() || restarted.is_set();
    if (refreshed) {
      // The refresh thread uses this case's counters: let it end first.
      ASSERT_TRUE(restarted.wait(10));
      ASSERT_TRUE(testsupport::wait_until([&] { return !wd.refresh_in_progress(); }));
    }
    EXPECT_EQ(refreshed, c.acts);
    EXPECT_EQ(stops.load(), c.acts ? 1 : 0);
    EXPECT_EQ(warnings(case_logs, "rtsp_idle_refresh_seconds"), c.warns ? 1u : 0u);
  }
}

TEST_F(WatchdogsThresholds, StuckStream) {
  // Unlike the idle refresh, "-inf" gives the default here: it acts after 30 s and not after 29.9.
  const Case cases[] = {
      {"30", 30, true, false},        {"inf", 1e12, false, false}, {"+INF", 1e12, false, false},
      {"-inf", 30, true, false},      {"-inf", 29.9, false, false}, {"nan", 30, true, true},
      {"nan", 29.9, false, true},     {"x", 30, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " after " + std::to_string(c.after));
    testsupport::LogCapture case_logs;
    std::atomic<int> teardowns{0};
    trelane::RtspStuckWatchdog wd{status, cfg, loop.loop(), [&] { ++teardowns; }, [] {}, 30.0, clock};
    cfg->set("maintenance", "rtsp_stuck_watchdog_seconds", c.value);
    st::set_connected(*status, true);
    // An earlier case that acted left this flag set; it is cleared so that the comparison below
    // speaks for this case alone.
    st::set_reconnecting(*status, false);
    st::set_rtsp_state(*status, "down");
    st::set_rtsp_down_since(*status, clock->monotonic());
    clock->advance(c.after);
    // The first check acts if the threshold is reached and empties the stamp, so the other two
    // find nothing to do and the teardown count stays at one.
    for (int i = 0; i < 3; ++i) wd._check();
    const bool acted = !st::rtsp_down_since(*status);
    if (acted) {
      // The teardown thread uses this case's counter: let it end first.
      ASSERT_TRUE(testsupport::wait_until([&] { return teardowns.load() == 1; }));
    }
    EXPECT_EQ(acted, c.acts);
    EXPECT_EQ(st::reconnecting(*status), c.acts);
    EXPECT_EQ(warnings(case_logs, "rtsp_stuck_watchdog_seconds"), c.warns ? 1u : 0u);
    // Virtual time stands still in this test, so this runs what is due at once and leaves the
    // re-armed checks waiting.
    loop.run_due();
  }
}

// ---- periodic reboot

struct WatchdogsPeriodicReboot : WatchdogsFixture {
  struct Sent {
    std::string command;
    double timeout;
  };
  std::mutex mu;
  std::vector<Sent> sent;
  std::string host = "127.0.0.1";
  std::string reply = "MSM,OK";
  // The sender records the command and answers at once on the caller's thread, so a check is
  // complete, log line included, when loop.advance() or _run_check() returns. A test changes
  // `host` or `reply` to steer the next check.
  trelane::PeriodicRebootScheduler sched{
      status, cfg, loop.loop(),
      [this](const korvel::Bytes& cmd, std::function<void(const std::string&)> on_reply, double timeout) {
        {
          std::lock_guard l(mu);
          sent.push_back({cmd.data, timeout});
        }
        on_reply(reply);
      },
      [this] { return std::make_pair(host, 50536); }, clock};
};

TEST_F(WatchdogsPeriodicReboot, IntervalFromTheSetting) {
  struct Case {
    const char* text;
    long long ms;
  };
  // Minutes become milliseconds: 0.5 * 60000 = 30000. What cannot serve as an interval gives the
  // default of 120 min, 7200000 ms. Infinity is among these, though the watchdog thresholds accept
  // it.
  for (auto c : std::vector<Case>{{"120", 7200000},
                                  {" 0.5 ", 30000},
                                  {"0", 7200000},
                                  {"-3", 7200000},
                                  {"abc", 7200000},
                                  {"", 7200000},
                                  {"inf", 7200000},
                                  {"nan", 7200000},
                                  {"0.001", 7200000},  // 60 ms: a reboot storm
                                  {"1e-300", 7200000}}) {
    cfg->set("maintenance", "periodic_reboot_minutes", c.text);
    EXPECT_EQ(sched._interval_ms(), c.ms) << c.text;
  }
  // One scheduler reads all ten values, yet the log holds a single warning about the setting.
  EXPECT_EQ(logs.matching("maintenance.periodic_reboot_minutes", LogLevel::Warning).size(), 1u);
}

TEST_F(WatchdogsPeriodicReboot, RebootsEveryIntervalWhenEnabled) {
  cfg->set("maintenance", "periodic_reboot_minutes", "0.5");
  sched.start();
  loop.advance(60);
  EXPECT_TRUE(sent.empty());  // disabled: the chain runs, nothing is sent
  // Three posts: one from start() and one from each of the checks at 30 and 60 s. The chain also
  // runs while reboots are disabled, so switching the setting on takes effect at the next check
  // without a new start().
  EXPECT_EQ(loop.delays(), (std::vector<double>{30.0, 30.0, 30.0}));
  cfg->set("maintenance", "periodic_reboot_enabled", "TRUE");
  // Far from the loop's own time of 60 s, so the stamp checked below can only have come from the
  // clock.
  clock->set_monotonic(5000.0);
  loop.advance(30);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, "MSM,0300\r");
  EXPECT_EQ(sent[0].timeout, 2.0);
  EXPECT_EQ(st::last_reboot_sent_at(*status), 5000.0);
  EXPECT_TRUE(logs.has("Periodic maintenance reboot (every 0.5 min)", LogLevel::Info));
  EXPECT_TRUE(logs.has("Scanner reboot command sent (MSM,0300) -> MSM,OK", LogLevel::Info));
  reply = "";
  loop.advance(30);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(logs.has("Scanner reboot command sent (MSM,0300) -> (no response)", LogLevel::Info));
  EXPECT_EQ(loop.pending(), 1u);
}

TEST_F(WatchdogsPeriodicReboot, NoHostOrAnErrorKeepsTheChainGoing) {
  cfg->set("maintenance", "periodic_reboot_enabled", "true");
  host = "";
  // Called directly, without start(), so the one entry this scheduler leaves in the loop is its
  // re-arm.
  sched._run_check();
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(st::last_reboot_sent_at(*status));
  EXPECT_TRUE(logs.has("Reboot command skipped -- no host configured", LogLevel::Warning));
  trelane::PeriodicRebootScheduler failing{
      status, cfg, loop.loop(),
      [](const korvel::Bytes&, std::function<void(const std::string&)>, double) {
        throw std::runtime_error("link gone");
      },
      [] { return std::make_pair(std::string("127.0.0.1"), 1); }, clock};
  // The sender's exception must not escape the check: it would end the chain, and in the real
  // service reach the main loop. The two pending entries are one re-arm from each scheduler.
  failing._run_check();
  EXPECT_TRUE(logs.has("Periodic maintenance reboot check failed", LogLevel::Error));
  EXPECT_EQ(loop.pending(), 2u);
}

// Without a link the command goes out on a socket of its own.
struct WatchdogsPeriodicRebootPeer : WatchdogsPeriodicReboot {
  // Replies arrive while the test goes on, and earlier lines stay in the log, so it waits for a
  // number of lines and not for the presence of one.
  bool wait_until_logged(size_t n) {
    return testsupport::wait_until([&] {
      return logs.matching("Scanner reboot command sent (MSM,0300) -> MSM,OK", LogLevel::Info).size() >= n;
    });
  }
};
TEST_F(WatchdogsPeriodicRebootPeer, OwnSocketRoadAgainstTheSimulator) {
  // Port 0 lets the system pick a free one; the real number is asked for through sim.port() after
  // the start.
  testpeers::ScannerSim sim("127.0.0.1", 0);
  sim.start();
  // A null sender selects the scheduler's own socket. send_reboot_command() is called directly, so
  // neither the enabled setting nor the interval plays a part.
  trelane::PeriodicRebootScheduler own{status, cfg, loop.loop(), nullptr,
                                       [&] { return std::make_pair(std::string("127.0.0.1"), sim.port()); },
                                       clock};
  own.send_reboot_command();
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return logs.has("Scanner reboot command sent (MSM,0300) -> MSM,OK", LogLevel::Info); }));
  EXPECT_EQ(sim.count("MSM"), 1u);
  EXPECT_EQ(sim.received().at(0).data, "MSM,0300\r");
}

// The service's road: the command joins the session's link queue, between poll commands.
TEST_F(WatchdogsPeriodicRebootPeer, ThroughTheLinkEveryInterval) {
  testpeers::ScannerSim sim("127.0.0.1", 0);
  sim.start();
  auto link = std::make_shared<korvel::ScannerLink>("127.0.0.1", sim.port());
  link->start();
  cfg->set("maintenance", "periodic_reboot_enabled", "true");
  cfg->set("maintenance", "periodic_reboot_minutes", "1");
  trelane::PeriodicRebootScheduler viaLink{
      status, cfg, loop.loop(),
      [link](const korvel::Bytes& cmd, std::function<void(const std::string&)> on_reply, double timeout) {
        link->submit(cmd, std::move(on_reply), timeout);
      },
      [&] { return std::make_pair(std::string("127.0.0.1"), sim.port()); }, clock};
  viaLink.start();
  EXPECT_EQ(loop.delays(), std::vector<double>{60.0});
  loop.advance(60);
  // The first reply is awaited before time moves on, so the two commands do not overlap and the
  // count of 2 at the simulator is exact.
  ASSERT_TRUE(wait_until_logged(1));
  loop.advance(60);
  ASSERT_TRUE(wait_until_logged(2));
  EXPECT_EQ(sim.count("MSM"), 2u);
  link->stop();
}

// ---- retention

struct WatchdogsRetention : WatchdogsFixture {
  // Atomic because the sweep function runs off the test's thread, while the test reads the count
  // and changes the outcome for the next pass.
  std::atomic<int> sweeps{0};
  std::atomic<int> result{0};
  std::atomic<bool> fail{false};
  std::shared_ptr<korvel::DatabaseBackend> db;
  testsupport::TempDir dir;
  // Opened here and not in an initializer, because `dir` is declared after `db` and does not exist
  // yet when `db` is constructed.
  void SetUp() override { db = std::make_shared<korvel::DatabaseBackend>(dir.file("rec.db")); }
  // Builds a sweep whose deleting function is replaced by a counter that returns `result` or
  // throws; a null `d` stands for a service without a database.
  trelane::RetentionSweep make(std::shared_ptr<korvel::DatabaseBackend> d) {
    return trelane::RetentionSweep(cfg, std::move(d), loop.loop(), trelane::RETENTION_SWEEP_INTERVAL_S,
                                   [this](const korvel::ConfigMap&, korvel::DatabaseBackend&) {
                                     ++sweeps;
                                     if (fail) throw std::runtime_error("database is locked");
                                     return result.load();
                                   });
  }
};

TEST_F(WatchdogsRetention, AtStartThenOncePerDay) {
  auto sweep = make(db);
  result = 2;
  sweep.start();
  // The first sweep runs at once but on another thread. Waiting for its log line also makes sure
  // that it has read result = 2 before the test sets 0.
  ASSERT_TRUE(testsupport::wait_until([&] { return logs.contains("Retention sweep: deleted 2 local file(s)"); }));
  EXPECT_EQ(sweeps, 1);
  EXPECT_EQ(loop.delays(), std::vector<double>{86400.0});
  result = 0;
  // One second short of the day; the next single second makes the pass due.
  loop.advance(86399);
  EXPECT_EQ(sweeps, 1);
  loop.advance(1);
  ASSERT_TRUE(testsupport::wait_until([&] { return sweeps == 2; }));
  EXPECT_EQ(loop.delays(), (std::vector<double>{86400.0, 86400.0}));
  fail = true;
  loop.advance(86400);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return logs.has("Retention sweep failed: database is locked", LogLevel::Warning); }));
  EXPECT_EQ(logs.matching("Retention sweep: deleted", LogLevel::Info).size(), 1u);  // 0 deleted: no line
  // A failed sweep does not break the chain: the next pass is armed as after a good one.
  EXPECT_EQ(loop.pending(), 1u);
}

TEST_F(WatchdogsRetention, NoDatabaseNoSweepButThePassesGoOn) {
  auto sweep = make(nullptr);
  sweep.start();
  loop.advance(86400 * 3);
  EXPECT_EQ(sweeps, 0);
  // One post from start() and one from each of the three daily passes, so a missing database skips
  // the work but not the re-arming.
  EXPECT_EQ(loop.delays().size(), 4u);
  EXPECT_TRUE(logs.matching("Retention", LogLevel::Info).empty());
  EXPECT_TRUE(logs.matching("Retention", LogLevel::Warning).empty());
}

TEST_F(WatchdogsRetention, TheRealSweepWithRetentionOffDeletesNothing) {
  // Leaves out the interval and the function, so the built-in ones are used with the default
  // configuration. A sweep that deletes files logs their number, so no such line means nothing was
  // removed.
  trelane::RetentionSweep sweep(cfg, db, loop.loop());
  sweep.start();
  loop.advance(86400);
  EXPECT_EQ(loop.pending(), 1u);
  EXPECT_TRUE(logs.matching("Retention sweep", LogLevel::Info).empty());
}

}  // namespace
