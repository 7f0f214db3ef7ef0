#include "service/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/fileio.h"
#include "core/recording_files.h"
#include "peers/rtsp_sim.h"
#include "peers/scanner_sim.h"
#include "service/dispatcher.h"
#include "service/reconnect.h"
#include "service/session_status.h"
#include "service/watchdogs.h"
#include "session_test_loops.h"
#include "support/log_capture.h"
#include "support/test_support.h"

using korvel::LogLevel;
using korvel::ScannerSnapshot;
using trelane::ConnectSession;
using trelane::DaemonStatus;
using trelane::SessionEnv;
namespace st = trelane::st;
using testsupport::wait_until;

namespace {

// What the daemon's side of the seam saw.
struct Seen {
  std::mutex mu;
  std::vector<std::string> status;
  std::vector<ScannerSnapshot> snapshots;
  std::vector<std::string> failures;
  int exhausted = 0;
  int saves = 0;

  std::vector<std::string> status_texts() {
    std::lock_guard l(mu);
    return status;
  }
  size_t snapshot_count() {
    std::lock_guard l(mu);
    return snapshots.size();
  }
  std::vector<std::string> failure_texts() {
    std::lock_guard l(mu);
    return failures;
  }
  bool has_status(const std::string& t) {
    std::lock_guard l(mu);
    for (auto& s : status)
      if (s == t) return true;
    return false;
  }
};

// Short waits everywhere, the fast ping of a present scanner, and the real ESN query.
trelane::SessionTuning fast_tuning(int rtsp_port, std::shared_ptr<std::atomic<bool>> reachable) {
  trelane::SessionTuning t;
  t.esn_query_retry_delay = 0.02;
  t.esn_query_timeout = 0.2;
  t.udp_registration_timeout = 1.0;
  t.udp_registration_settle = 0.05;
  t.ftp_busy_recheck = 0.02;
  t.poll_interval = 0.05;
  t.poller_delays.command_timeout = 0.1;
  t.poller_delays.reply_grace = 0.05;
  t.poller_delays.pause_step = 0.02;
  t.poller_delays.error_pause = 0.1;
  t.rtsp_options.port = rtsp_port;
  t.rtsp_options.tcp_timeout = 1.0;
  t.rtsp_options.rtp_read_timeout = 0.2;
  t.rtsp_options.retry_wait_step = 0.001;
  t.reboot_reply_timeout = 0.3;
  t.ping = [reachable](const std::string&, double) {
    return reachable->load() ? korvel::PingResult{true, "0.1 ms"} : korvel::PingResult{false, "Host unreachable"};
  };
  return t;
}

struct SessionFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<DaemonStatus> status = std::make_shared<DaemonStatus>();
  std::shared_ptr<korvel::ConfigMap> cfg = std::make_shared<korvel::ConfigMap>(korvel::build_default_config());
  std::shared_ptr<korvel::ScannerInstanceLock> lock = std::make_shared<korvel::ScannerInstanceLock>(dir.path());
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<std::atomic<bool>> reachable = std::make_shared<std::atomic<bool>>(true);
  testsupport::LogCapture logs;

  SessionEnv env(trelane::MainLoop loop, int rtsp_port = 1) {
    SessionEnv e;
    e.cfg = cfg;
    e.status = status;
    e.loop = std::move(loop);
    e.scanner_lock = lock;
    auto s = seen;
    e.save_config = [s] {
      std::lock_guard l(s->mu);
      ++s->saves;
    };
    e.on_snapshot = [s](const ScannerSnapshot& snap) {
      std::lock_guard l(s->mu);
      s->snapshots.push_back(snap);
    };
    e.on_status = [s](const std::string& t) {
      std::lock_guard l(s->mu);
      s->status.push_back(t);
    };
    e.on_connect_failed = [s](const std::string& m) {
      std::lock_guard l(s->mu);
      s->failures.push_back(m);
    };
    e.on_rtsp_exhausted = [s] {
      std::lock_guard l(s->mu);
      ++s->exhausted;
    };
    e.tuning = fast_tuning(rtsp_port, reachable);
    return e;
  }
};

// ---------------------------------------------------------------------------------------
// Pure pieces

TEST(SessionEsn, OnlyShortLettersAndDigitsAreAnEsn) {
  struct Case {
    std::string esn;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"0001A2B3C4D5", true},
                                         {"a", true},
                                         {std::string(64, '7'), true},
                                         {std::string(65, '7'), false},
                                         {"", false},
                                         {"../../etc", false},
                                         {"AB CD", false},
                                         {"ESN\r", false},
                                         {"12;rm", false},
                                         {"\xc3\xa9t\xc3\xa9", false}}) {
    EXPECT_EQ(trelane::detail::is_acceptable_esn(c.esn), c.ok) << c.esn;
  }
  EXPECT_EQ(trelane::detail::rtsp_url_for("192.168.1.100"), "rtsp://192.168.1.100:554/au:scanner.au");
}

TEST(SessionMainLoop, RunsOnTheDispatcherInDueOrder) {
  auto d = std::make_shared<trelane::Dispatcher>();
  auto loop = trelane::main_loop_over(d);
  std::vector<int> order;
  loop.post_later(0.05, [&] {
    order.push_back(2);
    d->stop();
  });
  loop.post([&] { order.push_back(1); });
  d->run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(SessionFixture, SessionSettingsFallBack) {
  sessiontest::FakeLoop loop;
  auto s = ConnectSession::create(env(loop.loop()));
  struct Case {
    const char* text;
    int want;
  };
  for (auto c : std::vector<Case>{{" 7 ", 7}, {"2.5", 5}, {"abc", 5}, {"", 5}, {"0", 0}, {"-2", -2}}) {
    cfg->set("connection", "rtsp_reconnect_attempts", c.text);
    EXPECT_EQ(s->_rtsp_reconnect_attempts(), c.want) << c.text;
  }
  cfg->set("connection", "rtsp_reboot_retry_seconds", "x");
  cfg->set("connection", "rtsp_reboot_ping_wait_seconds", " 3 ");
  EXPECT_EQ(s->_rtsp_reboot_retry_seconds(), 30.0);
  EXPECT_EQ(s->_rtsp_reboot_ping_wait_seconds(), 3.0);
}

// ---------------------------------------------------------------------------------------
// Stages 1 and 2 with a loop driven by hand

struct SessionStagesTest : SessionFixture {
  sessiontest::FakeLoop loop;
  std::atomic<int> queries{0};
  std::string answer = "0001A2B3C4D5";

  std::shared_ptr<ConnectSession> make() {
    auto e = env(loop.loop());
    e.tuning.query_esn = [this](const std::string&, int, double) {
      ++queries;
      return korvel::ESNData{answer, "1.02.03"};
    };
    return ConnectSession::create(std::move(e));
  }
  // Waits until the orchestrator has posted its last step.
  void wait_posted(size_t n) { ASSERT_TRUE(wait_until([&] { return loop.pending() >= n; })); }
};

TEST_F(SessionStagesTest, UnreachableHostFailsTheAttempt) {
  reachable->store(false);
  auto s = make();
  s->start("127.0.0.1", 50536);
  EXPECT_TRUE(st::connected(*status) == false);
  wait_posted(1);
  loop.run_due();
  EXPECT_EQ(seen->failure_texts(), std::vector<std::string>{"Host unreachable: Host unreachable"});
  EXPECT_EQ(st::daemon_state(*status), "NET_CONN_LOSTED");
  EXPECT_TRUE(logs.has("Connection aborted -- host unreachable", LogLevel::Warning));
  // The operator learns which address was tried and where it is set.
  EXPECT_EQ(logs.matching("No reply to ping from ", LogLevel::Warning),
            std::vector<std::string>{"No reply to ping from 127.0.0.1 -- the scanner's address is [connection] "
                                     "host in the settings file"});
  EXPECT_EQ(queries, 0);
  s->stop();
}

TEST_F(SessionStagesTest, ImplausibleEsnRepliesCountAsNoAnswer) {
  answer = "../../etc/passwd";
  auto s = make();
  s->start("127.0.0.9", 50536);
  wait_posted(6);  // five progress texts and the result
  loop.run_due();
  EXPECT_EQ(queries, 6);
  EXPECT_EQ(st::esn(*status), "127-0-0-9");
  EXPECT_FALSE(st::esn_is_real(*status));
  EXPECT_EQ(cfg->get("connection", "esn"), "");
  EXPECT_EQ(seen->saves, 0);
  auto texts = seen->status_texts();
  ASSERT_GE(texts.size(), 6u);
  EXPECT_EQ(texts[0], "Ping 0.1 ms - waiting for scanner... (1/6)");
  EXPECT_EQ(texts[4], "Ping 0.1 ms - waiting for scanner... (5/6)");
  EXPECT_EQ(texts[5], "Ping 0.1 ms - ESN unavailable, continuing...");
  EXPECT_EQ(lock->held_esn(), "127-0-0-9");
  EXPECT_TRUE(logs.has("ESN query failed after retries -- continuing anyway", LogLevel::Warning));
  s->stop();
}

TEST_F(SessionStagesTest, NewEsnIsRememberedBeforeTheLock) {
  auto s = make();
  s->start("127.0.0.1", 50536);
  wait_posted(1);
  loop.run_due();
  EXPECT_EQ(queries, 1);
  EXPECT_EQ(cfg->get("connection", "esn"), "0001A2B3C4D5");
  EXPECT_EQ(seen->saves, 1);
  EXPECT_TRUE(logs.has("ESN changed -- saved to ini: 0001A2B3C4D5", LogLevel::Info));
  EXPECT_TRUE(logs.has("ESN 0001A2B3C4D5  FW 1.02.03", LogLevel::Info));
  EXPECT_TRUE(seen->has_status("Ping 0.1 ms - ESN 0001A2B3C4D5 - FW 1.02.03"));
  EXPECT_EQ(lock->held_esn(), "0001A2B3C4D5");
  s->stop();
  EXPECT_FALSE(lock->held_esn());
}

TEST_F(SessionStagesTest, StepsQueuedBeforeStopDoNothing) {
  auto s = make();
  s->start("127.0.0.1", 50536);
  wait_posted(1);
  s->stop();
  loop.run_due();
  EXPECT_FALSE(lock->held_esn());
  EXPECT_TRUE(seen->status_texts().empty());
  EXPECT_EQ(cfg->get("connection", "esn"), "");
  EXPECT_FALSE(s->scanner_link());
}

TEST_F(SessionStagesTest, LockHeldByAnotherInstanceRefusesTheAttempt) {
  korvel::ScannerInstanceLock other(dir.path());
  ASSERT_TRUE(other.acquire("0001A2B3C4D5"));
  auto s = make();
  s->start("127.0.0.1", 50536);
  wait_posted(1);
  loop.run_due();
  EXPECT_EQ(seen->failure_texts(),
            std::vector<std::string>{"Scanner ESN 0001A2B3C4D5 is already in use by another instance"});
  ASSERT_EQ(seen->snapshot_count(), 1u);
  EXPECT_EQ(seen->snapshots[0].state, "OFFLINE");
  EXPECT_FALSE(st::connected(*status));
  EXPECT_FALSE(st::connecting(*status));
  EXPECT_FALSE(s->scanner_link());
  EXPECT_FALSE(s->poller());
  s->stop();
  EXPECT_EQ(other.held_esn(), "0001A2B3C4D5");  // not ours to release
}

TEST_F(SessionStagesTest, ALockThatCannotBeOpenedFailsTheConnect) {
  lock = std::make_shared<korvel::ScannerInstanceLock>(dir.file("no/such/folder"));
  auto s = make();
  s->start("127.0.0.1", 50536);
  wait_posted(1);
  loop.run_due();
  auto f = seen->failure_texts();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].rfind("Scanner lock for ESN 0001A2B3C4D5 could not be taken: ", 0), 0u) << f[0];
  EXPECT_FALSE(st::connecting(*status));
  EXPECT_FALSE(s->scanner_link());
  s->stop();
}

TEST_F(SessionStagesTest, AFailingComponentFailsTheConnectAndCleansUp) {
  auto e = env(loop.loop());
  e.tuning.query_esn = [](const std::string&, int, double) { return korvel::ESNData{"ABC123", ""}; };
  std::atomic<int> s3_stops{0};
  e.make_s3_uploader = [&] { return trelane::SessionUploader{nullptr, [&] { ++s3_stops; }}; };
  e.make_recorder = [](const std::string&, auto, auto) -> std::shared_ptr<korvel::AudioRecorder> {
    throw std::runtime_error("no encoder");
  };
  auto s = ConnectSession::create(std::move(e));
  s->start("127.0.0.1", 50536);
  wait_posted(1);
  loop.run_due();
  EXPECT_EQ(seen->failure_texts(), std::vector<std::string>{"Could not start the connection: no encoder"});
  EXPECT_EQ(s3_stops, 1);
  EXPECT_FALSE(lock->held_esn());
  EXPECT_TRUE(s->stopped());
}

// Callbacks that reach a session for a component it no longer has, or after it stopped,
// change nothing.
TEST_F(SessionStagesTest, ReportsOfOtherComponentsAreDropped) {
  auto s = make();
  ScannerSnapshot snap;
  snap.state = "SCANNING";
  s->_on_snapshot(snap, 12345);
  EXPECT_FALSE(st::last_snapshot(*status));
  s->_on_pcm("\x01\x02", 12345);
  EXPECT_TRUE(st::last_pcm_time(*status));  // a stray client's audio still counts as audio
  loop.run_due();
  EXPECT_EQ(st::rtsp_state(*status), "down");
  s->_on_rtsp_failed(12345);
  EXPECT_FALSE(st::rtsp_down_since(*status));
  s->stop();
  st::set_last_pcm_time(*status, std::nullopt);
  s->_on_pcm("\x01\x02", 0);
  EXPECT_FALSE(st::last_pcm_time(*status));
  EXPECT_EQ(loop.pending(), 0u);
}

// ---------------------------------------------------------------------------------------
// Against the scanner simulator (UDP) and the RTSP simulator, with a real main loop

struct SessionPeerTest : SessionFixture {
  testpeers::ScannerSim sim{"127.0.0.1", 0};
  testpeers::RtspSimulator rtsp_sim;
  std::unique_ptr<sessiontest::ThreadLoop> main = std::make_unique<sessiontest::ThreadLoop>();

  void SetUp() override {
    sim.set_identity("SDS200", "0001A2B3C4D5", "1.23.45");
    sim.start();
    rtsp_sim.start();
  }
  void TearDown() override {
    main->stop();
    rtsp_sim.stop();
    sim.stop();
  }
  std::shared_ptr<ConnectSession> make() { return ConnectSession::create(env(main->loop(), rtsp_sim.port())); }
  std::shared_ptr<ConnectSession> start_session() {
    auto s = make();
    main->run_sync([&] { s->start("127.0.0.1", sim.port()); });
    return s;
  }
};

TEST_F(SessionPeerTest, StagedConnectThenTeardown) {
  std::atomic<int> uploader_stops{0};
  auto queue = std::shared_ptr<korvel::RecordingUploader>();
  std::shared_ptr<korvel::RecordingUploader> seen_s3 = nullptr;
  std::string recorder_esn;
  auto e = env(main->loop(), rtsp_sim.port());
  e.make_s3_uploader = [&] { return trelane::SessionUploader{nullptr, [&] { ++uploader_stops; }}; };
  e.make_ftp_uploader = [&] { return trelane::SessionUploader{nullptr, [&] { ++uploader_stops; }}; };
  cfg->set("recording", "folder", dir.file("rec"));
  e.make_recorder = [&](const std::string& esn, auto, auto) {
    recorder_esn = esn;
    return std::make_shared<korvel::AudioRecorder>(cfg, esn, nullptr);
  };
  auto s = ConnectSession::create(std::move(e));
  // Read on the main loop, which every later step of the connect waits for: on a busy
  // machine the whole connect may be over by the time this thread looks again.
  bool connecting_at_start = false;
  main->run_sync([&] {
    s->start("127.0.0.1", sim.port());
    connecting_at_start = st::connecting(*status);
  });
  EXPECT_TRUE(connecting_at_start);

  ASSERT_TRUE(wait_until([&] { return st::rtsp_state(*status) == "live"; }, 10));
  main->drain();
  EXPECT_FALSE(st::connecting(*status));
  EXPECT_EQ(st::esn(*status), "0001A2B3C4D5");
  EXPECT_EQ(recorder_esn, "0001A2B3C4D5");
  EXPECT_EQ(lock->held_esn(), "0001A2B3C4D5");
  EXPECT_TRUE(s->scanner_link() && s->poller() && s->rtsp() && s->recorder());
  EXPECT_TRUE(st::rtsp_session_started_at(*status));
  EXPECT_GT(seen->snapshot_count(), 0u);
  EXPECT_TRUE(logs.has("UDP registration: OK", LogLevel::Info));
  EXPECT_TRUE(logs.matching("No reply from ", LogLevel::Warning).empty());
  EXPECT_EQ(sim.count("ESN"), 1u);
  EXPECT_GT(sim.count("MDL"), 0u);
  auto texts = seen->status_texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Ping 0.1 ms - ESN 0001A2B3C4D5 - FW 1.23.45");
  EXPECT_EQ(texts[1], "Registering with scanner via UDP...");
  auto reqs = rtsp_sim.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].url, "rtsp://127.0.0.1:554/au:scanner.au");

  main->run_sync([&] { s->stop(); });
  EXPECT_FALSE(lock->held_esn());
  EXPECT_EQ(uploader_stops, 2);
  EXPECT_FALSE(s->rtsp()->is_alive());
  EXPECT_TRUE(wait_until([&] { return !rtsp_sim.streaming(); }));
  bool saw_teardown = false;
  for (auto& r : rtsp_sim.requests()) saw_teardown |= r.method == "TEARDOWN";
  EXPECT_TRUE(saw_teardown);
  // Nothing of the session polls any more.
  size_t polls = sim.count("MDL");
  main->drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sim.count("MDL"), polls);
}

// The service's own probes: the system ping and the ESN query on loopback.
TEST_F(SessionPeerTest, RealProbesOnLoopback) {
  cfg->set("connection", "network_ping_timeout", "1");
  auto e = env(main->loop(), rtsp_sim.port());
  e.tuning.ping = nullptr;
  auto s = ConnectSession::create(std::move(e));
  main->run_sync([&] { s->start("127.0.0.1", sim.port()); });
  ASSERT_TRUE(wait_until([&] { return st::rtsp_state(*status) == "live"; }, 20));
  EXPECT_EQ(logs.matching("Ping 127.0.0.1 -> OK  (", LogLevel::Info).size(), 1u);
  EXPECT_TRUE(st::esn_is_real(*status));
  main->run_sync([&] { s->stop(); });
}

TEST_F(SessionPeerTest, DisplayOnlyBuildsNoAudioAndNoRecorder) {
  cfg->set("connection", "display_only_mode", "true");
  auto e = env(main->loop(), rtsp_sim.port());
  int built = 0;
  e.make_s3_uploader = [&] {
    ++built;
    return trelane::SessionUploader{};
  };
  e.make_recorder = [&](const std::string&, auto, auto) {
    ++built;
    return std::shared_ptr<korvel::AudioRecorder>();
  };
  auto s = ConnectSession::create(std::move(e));
  main->run_sync([&] { s->start("127.0.0.1", sim.port()); });
  ASSERT_TRUE(wait_until([&] { return st::rtsp_state(*status) == "disabled"; }, 10));
  main->drain();
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(s->rtsp());
  EXPECT_TRUE(s->poller());
  EXPECT_FALSE(st::connecting(*status));
  EXPECT_TRUE(seen->has_status("Connected - Display Only mode (RTSP/audio skipped)."));
  EXPECT_EQ(rtsp_sim.connections(), 0);
  main->run_sync([&] { s->stop(); });
}

// The status record still holds a snapshot of an earlier connection; a silent scanner must
// not pass for a registered one.
TEST_F(SessionPeerTest, RegistrationWaitsForThisSessionsSnapshot) {
  ScannerSnapshot old;
  old.state = "SCANNING";
  st::set_last_snapshot(*status, old);
  sim.set_all_silent(true);
  auto e = env(main->loop(), rtsp_sim.port());
  // The wait ends long before the first silent poll cycle can deliver its OFFLINE snapshot,
  // also when its thread starts late on a busy machine.
  e.tuning.udp_registration_timeout = 0.1;
  e.tuning.poller_delays.command_timeout = 1.0;
  auto s = ConnectSession::create(std::move(e));
  main->run_sync([&] { s->start("127.0.0.1", sim.port()); });
  ASSERT_TRUE(wait_until([&] { return s->rtsp() != nullptr; }, 15));
  EXPECT_TRUE(logs.has("UDP registration: no response yet -- continuing", LogLevel::Info));
  EXPECT_FALSE(logs.has("UDP registration: OK", LogLevel::Info));
  EXPECT_EQ(st::esn(*status), "127-0-0-1");
  main->run_sync([&] { s->stop(); });
}

// Nothing answers at the configured address: the poller's OFFLINE snapshots stand for
// silence, not for a registration, and the log names the address, the port and the
// settings that hold them, once.
TEST_F(SessionPeerTest, NothingAnsweringIsNotARegistration) {
  struct Case {
    const char* name;
    std::string host;
    bool simulator_silent;
  };
  // A silent simulator, and a loopback address where no socket listens at that port.
  for (const Case& c : {Case{"silent scanner", "127.0.0.1", true}, Case{"no socket", "127.0.0.77", false}}) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture case_logs;
    sim.set_all_silent(c.simulator_silent);
    auto e = env(main->loop(), rtsp_sim.port());
    // The first silent poll cycle ends long before the wait does.
    e.tuning.udp_registration_timeout = 3.0;
    e.tuning.poller_delays.command_timeout = 0.05;
    auto s = ConnectSession::create(std::move(e));
    main->run_sync([&] { s->start(c.host, sim.port()); });
    ASSERT_TRUE(wait_until([&] { return s->rtsp() != nullptr; }, 15));
    main->drain();
    bool offline_seen = false;
    {
      std::lock_guard l(seen->mu);
      for (const auto& snap : seen->snapshots) offline_seen |= snap.state == "OFFLINE";
    }
    EXPECT_TRUE(offline_seen);
    EXPECT_TRUE(case_logs.has("UDP registration: no response yet -- continuing", LogLevel::Info));
    EXPECT_FALSE(case_logs.has("UDP registration: OK", LogLevel::Info));
    // More silent poll cycles add nothing.
    const size_t polls = seen->snapshot_count();
    ASSERT_TRUE(wait_until([&] { return seen->snapshot_count() >= polls + 2; }, 10));
    EXPECT_EQ(case_logs.matching("No reply from ", LogLevel::Warning),
              std::vector<std::string>{"No reply from " + c.host + " UDP port " + std::to_string(sim.port()) +
                                       " -- the scanner's address and port are [connection] host and "
                                       "[connection] port in the settings file"});
    main->run_sync([&] { s->stop(); });
  }
}

// A scanner that gives its ESN but whose status polls go unanswered has replied: the wait
// ends without a registration, and no wrong address is suggested.
TEST_F(SessionPeerTest, ScannerAnsweringOnlyItsEsnIsNotSentToItsSettings) {
  for (const char* command : {"MDL", "GLG", "GSI", "STS"}) sim.set_silent(command);
  auto e = env(main->loop(), rtsp_sim.port());
  e.tuning.udp_registration_timeout = 3.0;
  e.tuning.poller_delays.command_timeout = 0.05;
  auto s = ConnectSession::create(std::move(e));
  main->run_sync([&] { s->start("127.0.0.1", sim.port()); });
  ASSERT_TRUE(wait_until([&] { return s->rtsp() != nullptr; }, 15));
  EXPECT_EQ(st::esn(*status), "0001A2B3C4D5");
  EXPECT_TRUE(logs.has("UDP registration: no response yet -- continuing", LogLevel::Info));
  EXPECT_FALSE(logs.has("UDP registration: OK", LogLevel::Info));
  EXPECT_TRUE(logs.matching("No reply from ", LogLevel::Warning).empty());
  main->run_sync([&] { s->stop(); });
}

// The audio server refuses every connection: the client gives up, the session reboots the
// scanner by command until it acknowledges, waits, pings and hands over to the reconnect.
TEST_F(SessionPeerTest, RefusedAudioLeadsToRebootByCommandThenHandOver) {
  testpeers::RtspSimulator::Options o;
  o.refuse = true;
  testpeers::RtspSimulator refusing(o);
  refusing.start();
  cfg->set("connection", "rtsp_reconnect_attempts", "1");
  cfg->set("connection", "rtsp_reboot_retry_seconds", "0.1");
  cfg->set("connection", "rtsp_reboot_ping_wait_seconds", "0.05");
  sim.set_silent("MSM", true);  // the first reboot command goes unanswered
  auto s = ConnectSession::create(env(main->loop(), refusing.port()));
  main->run_sync([&] { s->start("127.0.0.1", sim.port()); });

  ASSERT_TRUE(wait_until([&] { return sim.count("MSM") >= 1; }, 15));
  EXPECT_EQ(st::rtsp_state(*status), "down");
  EXPECT_TRUE(st::rtsp_down_since(*status));
  sim.set_silent("MSM", false);
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard l(seen->mu);
        return seen->exhausted == 1;
      },
      15));
  EXPECT_EQ(st::daemon_state(*status), "RTSP_LOSTED");
  EXPECT_TRUE(logs.has("RTSP exhausted its retries -- sending an automated MSM,0300 scanner reboot (attempt 1)",
                       LogLevel::Warning));
  EXPECT_TRUE(logs.has("Automated RTSP-recovery reboot (MSM,0300) -> (no response) -- NOT acknowledged; the "
                       "scanner may now be fully stuck rather than fixed. Retrying in 0s",
                       LogLevel::Warning));
  EXPECT_TRUE(logs.has("Post-reboot ping 127.0.0.1 -> OK (0.1 ms) -- reconnecting", LogLevel::Info));
  bool saw_error = false;
  for (auto& t : seen->status_texts()) saw_error |= t.rfind("RTSP error: ", 0) == 0;
  EXPECT_TRUE(saw_error);
  for (auto& r : sim.received())
    if (r.data.rfind("MSM", 0) == 0) {
      EXPECT_EQ(r.data, "MSM,0300\r");
    }
  main->run_sync([&] { s->stop(); });
  refusing.stop();
}

// A stop while the recovery waits ends it at once, without a hand-over.
TEST_F(SessionPeerTest, StopEndsTheRecovery) {
  testpeers::RtspSimulator::Options o;
  o.refuse = true;
  testpeers::RtspSimulator refusing(o);
  refusing.start();
  cfg->set("connection", "rtsp_reconnect_attempts", "0");
  sim.set_silent("MSM", true);  // never acknowledged: retries every 30 s
  auto s = ConnectSession::create(env(main->loop(), refusing.port()));
  main->run_sync([&] { s->start("127.0.0.1", sim.port()); });
  ASSERT_TRUE(wait_until([&] { return logs.contains("NOT acknowledged"); }, 15));
  EXPECT_EQ(st::daemon_state(*status), "WAITING_SCANNER_REBOOT");
  main->run_sync([&] { s->stop(); });
  ASSERT_TRUE(wait_until([&] { return st::daemon_state(*status) == "RTSP_LOSTED"; }, 5));
  EXPECT_EQ(seen->exhausted, 0);
  EXPECT_EQ(sim.count("MSM"), 1u);
  refusing.stop();
}

// The idle-refresh watchdog on a live session: the stream goes quiet, the watchdog stops
// the client and the session starts a fresh one, once; the old client's reports are dropped.
TEST_F(SessionPeerTest, IdleStreamGetsOneFreshClient) {
  auto f = rtsp_sim.faults();
  f.stop_after = 5;  // a few packets per PLAY, then silence
  rtsp_sim.set_faults(f);
  cfg->set("connection", "rtsp_idle_refresh_seconds", "0.5");
  auto s = start_session();
  ASSERT_TRUE(wait_until([&] { return st::rtsp_state(*status) == "live"; }, 10));
  auto first = s->rtsp();
  // The refresh thread holds the session itself: it may still be in the audio stage when
  // the new client's first audio has already been seen.
  trelane::RtspIdleRefreshWatchdog wd(
      status, cfg, [](const std::shared_ptr<korvel::RTSPClient>& c) { c->stop(2.0); },
      [s] { s->_start_rtsp_stage("127.0.0.1"); });
  ScannerSnapshot quiet;
  quiet.state = "SCANNING";
  ASSERT_TRUE(wait_until(
      [&] {
        main->run_sync([&] {
          status->mark_connected();
          wd.on_snapshot(quiet, s->rtsp());
        });
        return s->rtsp() != first;
      },
      10));
  EXPECT_EQ(logs.matching("RTSP idle for ", LogLevel::Info).size(), 1u);
  EXPECT_FALSE(first->is_alive());
  EXPECT_TRUE(wait_until([&] { return rtsp_sim.connections() >= 2; }));
  ASSERT_TRUE(wait_until([&] { return st::rtsp_state(*status) == "live"; }, 10));
  ASSERT_TRUE(wait_until([&] { return !wd.refresh_in_progress(); }));
  main->run_sync([&] { s->stop(); });
}

// Stops a session when the test leaves its scope, also through a failed assertion.
struct StopAtExit {
  std::shared_ptr<ConnectSession> s;
  ~StopAtExit() {
    if (s) s->stop();
  }
};

// Log records of `level` from index `from` on that begin with `prefix`.
size_t count_since(testsupport::LogCapture& logs, size_t from, const std::string& prefix, LogLevel level) {
  auto records = logs.records();
  size_t n = 0;
  for (size_t i = from; i < records.size(); ++i)
    n += records[i].level == level && records[i].message.rfind(prefix, 0) == 0;
  return n;
}

const char* const kStreamKept = "RTSP stream already running -- no second client started";
const char* const kStageWaits = "RTSP start waits for the scanner's FTP transfer to end";

// Every sync made 2 s slow, as on a board's SD card.
void two_second_sync(const std::string&) { std::this_thread::sleep_for(std::chrono::seconds(2)); }

// A board's SD card: every sync 2 s slow, and the transmission is the first recording of a
// new date folder (eight syncs before its first audio), followed by periodic syncs. The
// audio reaches the session's last-audio stamp without a gap the whole time, so the stream
// watchdog never fires, and the recording holds the whole transmission. Real time: ~35 s.
TEST_F(SessionPeerTest, SlowDiskNeverStallsTheAudio) {
  const std::string root = dir.file("rec");
  cfg->set("recording", "folder", root);
  testpeers::SimChannel channel;
  sim.set_playing(channel);
  auto e = env(main->loop(), rtsp_sim.port());
  e.make_recorder = [&](const std::string& esn, auto, auto) {
    return std::make_shared<korvel::AudioRecorder>(cfg, esn, nullptr);
  };
  std::atomic<int> reconnects{0};
  auto watchdog = std::make_shared<trelane::RtspStalenessWatchdog>(status, cfg, [&] { ++reconnects; });
  e.on_snapshot = [watchdog](const ScannerSnapshot& snap) { watchdog->on_snapshot(snap); };
  korvel::detail::set_sync_observer(&two_second_sync);
  struct ObserverOff {
    ~ObserverOff() { korvel::detail::set_sync_observer(nullptr); }
  } observer_off;
  auto s = ConnectSession::create(std::move(e));
  StopAtExit stop_at_exit{s};
  main->run_sync([&] { s->start("127.0.0.1", sim.port()); });
  ASSERT_TRUE(wait_until([&] { return st::last_pcm_time(*status).has_value(); }, 10));
  main->run_sync([&] { status->mark_connected(); });
  const auto first_audio = std::chrono::steady_clock::now();

  // The longest time the last-audio stamp stood still, looked at every 10 ms.
  auto clock = korvel::system_clock();
  double longest_gap = 0.0;
  while (std::chrono::steady_clock::now() - first_audio < std::chrono::seconds(25)) {
    if (auto last = st::last_pcm_time(*status)) longest_gap = std::max(longest_gap, clock->monotonic() - *last);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sim.set_idle();
  const double talked = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_audio).count();
  auto recorder = s->recorder();
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(wait_until([&] { 
    auto last = st::last_snapshot(*status);
    return last && last->state == "SCANNING";
  }, 10));
  main->run_sync([&] { s->stop(); });
  ASSERT_TRUE(recorder->flush(60.0));

  EXPECT_LT(longest_gap, 1.0) << "the audio stood still";
  EXPECT_EQ(reconnects.load(), 0) << "the stream watchdog fired";
  EXPECT_TRUE(logs.matching("RTSP stream stale", LogLevel::Warning).empty());
  EXPECT_TRUE(logs.matching("REC audio queue full", LogLevel::Warning).empty());
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::recursive_directory_iterator(root)) {
    if (f.is_regular_file()) files.push_back(f.path().string());
  }
  ASSERT_EQ(files.size(), 1u);
  const double audio = korvel::detail::mp3_audio_seconds(files[0]).value_or(0.0);
  EXPECT_GE(audio, talked - 1.0) << files[0];
  EXPECT_LE(audio, talked + 1.0) << files[0];
}

// A restart of the audio stage keeps a client that still runs: a second one would hold a
// second RTSP session and RTP socket with the scanner and never be stopped. A client that
// was stopped, forgotten or gave up is replaced by a fresh one.
TEST_F(SessionPeerTest, AudioStageRestartStartsNoSecondClient) {
  struct Case {
    const char* name;
    bool gives_up;  // the first client's attempt fails and it gives up
    std::function<void(ConnectSession&, const std::shared_ptr<korvel::RTSPClient>&)> before_restart;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"running", false, [](ConnectSession&, const std::shared_ptr<korvel::RTSPClient>&) {}, false},
      {"stopped (idle refresh)", false,
       [](ConnectSession&, const std::shared_ptr<korvel::RTSPClient>& c) { c->stop(2.0); }, true},
      {"stopped and forgotten (favourites)", false,
       [](ConnectSession& s, const std::shared_ptr<korvel::RTSPClient>& c) {
         c->stop(2.0);
         s.clear_rtsp();
       },
       true},
      {"gave up", true, [](ConnectSession&, const std::shared_ptr<korvel::RTSPClient>&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = logs.records().size();
    auto f = testpeers::RtspSimulator::Faults();
    if (c.gives_up) {
      f.drop_on = "OPTIONS";
      f.fault_connections = rtsp_sim.connections() + 1;
    }
    rtsp_sim.set_faults(f);
    cfg->set("connection", "rtsp_reconnect_attempts", c.gives_up ? "1" : "5");
    const int connections_before = rtsp_sim.connections();
    st::set_rtsp_state(*status, "down");  // as the teardown of the previous case left it
    auto s = start_session();
    StopAtExit guard{s};
    std::shared_ptr<korvel::RTSPClient> first;
    if (c.gives_up) {
      ASSERT_TRUE(wait_until([&] { return (first = s->rtsp()) && !first->is_alive(); }, 10));
    } else {
      ASSERT_TRUE(wait_until([&] { return st::rtsp_state(*status) == "live"; }, 10));
      first = s->rtsp();
    }
    ASSERT_TRUE(first);
    c.before_restart(*s, first);
    main->run_sync([&] { s->_start_rtsp_stage("127.0.0.1"); });
    auto now = s->rtsp();
    ASSERT_TRUE(now);
    if (c.replaced) {
      EXPECT_NE(now, first);
      EXPECT_EQ(count_since(logs, from, kStreamKept, LogLevel::Info), 0u);
      ASSERT_TRUE(wait_until([&] { return st::rtsp_state(*status) == "live"; }, 10));
    } else {
      EXPECT_EQ(now, first);
      EXPECT_TRUE(first->is_alive());
      EXPECT_EQ(count_since(logs, from, kStreamKept, LogLevel::Info), 1u);
      EXPECT_EQ(count_since(logs, from, "RTSP thread started: ", LogLevel::Info), 1u);
      EXPECT_EQ(rtsp_sim.connections() - connections_before, 1);
    }
    EXPECT_FALSE(st::connecting(*status));
    main->run_sync([&] { s->stop(); });
    EXPECT_FALSE(now->is_alive());
    EXPECT_FALSE(first->is_alive());
    ASSERT_TRUE(wait_until([&] { return !rtsp_sim.streaming(); }));
  }
}

// The connection's own audio stage comes after the scanner's FTP work (a favourites write
// started right after the connect): the write runs without audio, and the restart that the
// write asks for at its end leaves one client.
TEST_F(SessionPeerTest, ConnectionAudioStageWaitsForTheScannersFtpWork) {
  *status->ftp_active = true;
  auto s = start_session();
  StopAtExit guard{s};
  ASSERT_TRUE(wait_until([&] { return logs.has(kStageWaits, LogLevel::Info); }, 10));
  main->drain();
  EXPECT_FALSE(s->rtsp());
  EXPECT_EQ(rtsp_sim.connections(), 0);
  EXPECT_TRUE(st::connecting(*status));
  // The restart posted at the end of the write may run before the flag is cleared.
  main->run_sync([&] { s->_start_rtsp_stage("127.0.0.1"); });
  auto client = s->rtsp();
  ASSERT_TRUE(client);
  *status->ftp_active = false;
  ASSERT_TRUE(wait_until([&] { return logs.has(kStreamKept, LogLevel::Info); }, 10));
  ASSERT_TRUE(wait_until([&] { return st::rtsp_state(*status) == "live"; }, 10));
  EXPECT_EQ(s->rtsp(), client);
  EXPECT_EQ(rtsp_sim.connections(), 1);
  EXPECT_EQ(logs.matching(kStageWaits, LogLevel::Info).size(), 1u);
  main->run_sync([&] { s->stop(); });
}

// Without a restart from the write (it ended before the daemon counted as connected), the
// connection's own stage starts the stream once the FTP work is over.
TEST_F(SessionPeerTest, DeferredAudioStageStartsTheStreamWhenTheFtpWorkEnds) {
  *status->ftp_active = true;
  auto s = start_session();
  StopAtExit guard{s};
  ASSERT_TRUE(wait_until([&] { return logs.has(kStageWaits, LogLevel::Info); }, 10));
  EXPECT_FALSE(s->rtsp());
  *status->ftp_active = false;
  ASSERT_TRUE(wait_until([&] { return st::rtsp_state(*status) == "live"; }, 10));
  EXPECT_FALSE(st::connecting(*status));
  EXPECT_EQ(rtsp_sim.connections(), 1);
  EXPECT_EQ(logs.matching("RTSP thread started: ", LogLevel::Info).size(), 1u);
  main->run_sync([&] { s->stop(); });
}

// Two threads tear the same session down at once (the fleet thread and the stuck-stream
// watchdog): both return to a finished teardown, the lock is given back once.
TEST_F(SessionPeerTest, TwoThreadsTearingDownAtOnce) {
  auto s = start_session();
  ASSERT_TRUE(wait_until([&] { return st::rtsp_state(*status) == "live"; }, 10));
  std::atomic<int> returned{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      s->stop();
      EXPECT_FALSE(lock->held_esn());
      EXPECT_FALSE(s->rtsp()->is_alive());
      ++returned;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(returned, 2);
  s->stop();  // and once more: nothing left to do
  EXPECT_TRUE(logs.matching("Session teardown", LogLevel::Error).empty());
}

// A stop on another thread may land at any point of the staged connect; whatever it hits,
// nothing of the session stays running and the lock is free afterwards.
TEST_F(SessionPeerTest, StopRacingTheConnect) {
  for (int round = 0; round < 12; ++round) {
    auto s = start_session();
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 25));
    std::thread stopper([&] { s->stop(); });
    stopper.join();
    main->drain();
    main->drain();
    EXPECT_FALSE(lock->held_esn()) << round;
    if (auto r = s->rtsp()) {
      EXPECT_FALSE(r->is_alive()) << round;
    }
    if (s->scanner_link()) {
      size_t polls = sim.count("MDL");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      EXPECT_EQ(sim.count("MDL"), polls) << round;
    }
  }
  EXPECT_TRUE(wait_until([&] { return !rtsp_sim.streaming(); }));
}

// ---------------------------------------------------------------------------------------
// A silent scanner seen through a small daemon: OFFLINE polls reach their threshold, the
// reconnect scheduler paces the attempts, and the scanner's return resets the count.

struct SessionRecoveryPeerTest : SessionPeerTest {
  // The real delays (10 s, then reconnect_delay) are asked for; the loop runs them 100
  // times faster and records what was asked.
  std::mutex dmu;
  std::vector<double> asked;
  trelane::MainLoop scaled() {
    auto inner = main->loop();
    return trelane::MainLoop{[this, inner](double d, std::function<void()> fn) {
      if (d > 0) {
        std::lock_guard l(dmu);
        asked.push_back(d);
      }
      inner.post_later(d / 100.0, std::move(fn));
    }};
  }
  std::vector<double> delays() {
    std::lock_guard l(dmu);
    return asked;
  }

  std::shared_ptr<ConnectSession> session;  // main loop thread only
  std::unique_ptr<trelane::ReconnectScheduler> sched;
  int offline_count = 0;
  std::atomic<int> connects{0};

  void connect() {
    auto e = env(scaled(), rtsp_sim.port());
    e.on_snapshot = [this](const ScannerSnapshot& snap) { on_snapshot(snap); };
    e.on_connect_failed = [this](const std::string&) {
      st::set_reconnecting(*status, true);
      sched->schedule();
    };
    e.on_rtsp_exhausted = [this] { sched->schedule(); };
    session = ConnectSession::create(std::move(e));
    ++connects;
    session->start("127.0.0.1", sim.port());
  }
  void on_snapshot(const ScannerSnapshot& snap) {
    bool was = st::connected(*status);
    if (snap.state == "OFFLINE") {
      ++offline_count;
      if (was && offline_count >= 6) {
        st::set_connected(*status, false);
        sched->schedule();
      }
      return;
    }
    offline_count = 0;
    status->mark_connected();
  }
  void SetUp() override {
    SessionPeerTest::SetUp();
    cfg->set("connection", "network_ping_timeout", "2");  // threshold 6
    cfg->set("connection", "reconnect_delay", "15");
    sched = std::make_unique<trelane::ReconnectScheduler>(
        status, cfg, scaled(),
        [this] {
          session->stop();
          connect();
        },
        [] { return true; });
  }
  void TearDown() override {
    main->run_sync([&] {
      if (session) session->stop();
    });
    SessionPeerTest::TearDown();
  }
};

TEST_F(SessionRecoveryPeerTest, SilentScannerIsReconnectedAtTheRightPace) {
  main->run_sync([&] { connect(); });
  ASSERT_TRUE(wait_until([&] { return st::connected(*status); }, 10));
  sim.set_all_silent(true);
  reachable->store(false);
  ASSERT_TRUE(wait_until([&] { return delays().size() >= 3; }, 20));
  EXPECT_TRUE(logs.has("Auto-reconnect scheduled in 10s (attempt 1)", LogLevel::Info));
  EXPECT_TRUE(logs.has("Auto-reconnect scheduled in 15s (attempt 2)", LogLevel::Info));
  EXPECT_TRUE(logs.has("Auto-reconnect scheduled in 15s (attempt 3)", LogLevel::Info));
  auto d = delays();
  EXPECT_EQ(std::vector<double>(d.begin(), d.begin() + 3), (std::vector<double>{10.0, 15.0, 15.0}));
  EXPECT_TRUE(st::offline_since(*status));
  sim.set_all_silent(false);
  reachable->store(true);
  ASSERT_TRUE(wait_until([&] { return st::connected(*status) && st::reconnect_attempt(*status) == 0; }, 20));
  EXPECT_FALSE(st::offline_since(*status));
  EXPECT_GE(connects, 3);
}

}  // namespace
