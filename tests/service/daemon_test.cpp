#include "service/daemon.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/base/thread.h"
#include "core/fldp.h"
#include "core/logger.h"
#include "core/mp3_encoder.h"
#include "core/platform/gpio_line.h"
#include "core/s3_creds.h"
#include "peers/fleet_fake.h"
#include "peers/rtsp_sim.h"
#include "peers/s3_peer.h"
#include "peers/scanner_ftp_sim.h"
#include "peers/scanner_sim.h"
#include "peers/test_tls.h"
#include "service/daemon_log_filter.h"
#include "service/daemon_state.h"
#include "support/creds_fixture.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace trelane {
namespace {

namespace fs = std::filesystem;
using korvel::LogLevel;
using testsupport::wait_until;

int count_containing(testsupport::LogCapture& logs, const std::string& text) {
  int n = 0;
  for (const auto& m : logs.messages()) n += m.find(text) != std::string::npos;
  return n;
}

int count_at(testsupport::LogCapture& logs, LogLevel level, const std::string& text) {
  int n = 0;
  for (const auto& r : logs.records()) n += r.level == level && r.message.find(text) != std::string::npos;
  return n;
}

// The message that ends with `tail` (other threads may log after it).
std::string message_ending_with(testsupport::LogCapture& logs, const std::string& tail) {
  for (const auto& m : logs.messages())
    if (m.size() >= tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0) return m;
  return "";
}

using testsupport::run_in_child;

// A daemon on a configuration directory of its own; the loggers' levels and the prefix
// filter are put back afterwards, so the other tests of this program see them unchanged.
class DaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_loop();
    d.reset();
    remove_daemon_state_filter();
    korvel::log->set_level(LogLevel::Debug);
    korvel::protocol_log->set_level(LogLevel::Debug);
    korvel::uploader_log->set_level(LogLevel::Debug);
  }

  DaemonOptions options() {
    DaemonOptions o;
    o.clock = clock;
    o.lock_dir = tmp.path();
    o.gpio = gpio;
    return o;
  }
  // Builds the daemon on `ini` (the INI file's text) and runs setup.
  void make(const std::string& ini, DaemonOptions o) {
    fs::create_directories(cfg_dir());
    testsupport::write_file(cfg_dir() + "/trelane.ini", ini);
    d = std::make_unique<Daemon>(cfg_dir(), std::move(o));
  }
  void make_and_setup(const std::string& ini = "") {
    make(ini, options());
    d->setup();
  }
  // run_forever on a thread of its own, standing in for the main thread.
  void start_loop() {
    loop = korvel::start_thread("daemon-main", [this] { d->run_forever(); });
    ASSERT_TRUE(wait_until([&] { return logs.contains("trelane running -- dispatcher main loop starting"); }));
  }
  void stop_loop() {
    if (!loop) return;
    d->request_shutdown();
    EXPECT_TRUE(loop->join(30.0));
    loop.reset();
  }
  // Runs `fn` on the dispatcher and waits for it.
  void on_main(std::function<void()> fn) {
    std::atomic<bool> done{false};
    d->dispatcher->post([&] {
      fn();
      done = true;
    });
    ASSERT_TRUE(wait_until([&] { return done.load(); }, 20.0));
  }
  std::string cfg_dir() const { return tmp.path() + "/cfg"; }

  testsupport::TempDir tmp;
  testsupport::LogCapture logs;
  std::shared_ptr<korvel::FakeClock> clock = std::make_shared<korvel::FakeClock>();
  std::shared_ptr<korvel::FakeGpioChip> gpio = std::make_shared<korvel::FakeGpioChip>(clock);
  std::unique_ptr<Daemon> d;
  std::shared_ptr<korvel::ThreadHandle> loop;
};

// ---------------------------------------------------------------------------------------
// Setup, run and shutdown

TEST_F(DaemonTest, SetupLinesLevelsEsnAndPrivateFiles) {
  make_and_setup("[window]\nlog_level = debug\n[connection]\nesn = ABC123\n");
  EXPECT_TRUE(logs.has("[INITIAL_CONN] Config: " + cfg_dir() + "/trelane.ini", LogLevel::Info));
  EXPECT_TRUE(logs.has("[INITIAL_CONN] Database: " + cfg_dir() + "/trelane.db", LogLevel::Info));
  EXPECT_TRUE(logs.has("[INITIAL_CONN] Log level set to DEBUG", LogLevel::Info));
  EXPECT_EQ(korvel::protocol_log->level(), LogLevel::Debug);
  EXPECT_EQ(d->status->esn.load(), "ABC123");
  ASSERT_NE(d->db, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(d->db_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(::stat(d->ini_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "an INI file readable by others is made private";
}

// The fake clock, remembering the longest wait asked of it on the thread that built it
// (other threads of the daemon wait on it too).
class WaitRecordingClock : public korvel::FakeClock {
 public:
  void sleep(double seconds) const override {
    if (std::this_thread::get_id() != owner_) return korvel::FakeClock::sleep(seconds);
    double seen = longest.load();
    while (seconds > seen && !longest.compare_exchange_weak(seen, seconds)) {
    }
    ++waits;
    korvel::FakeClock::sleep(seconds);
  }
  mutable std::atomic<double> longest{0.0};
  mutable std::atomic<int> waits{0};

 private:
  const std::thread::id owner_ = std::this_thread::get_id();
};

// After a crash the recordings it cut are finished at setup, before the first connection:
// their settle wait must not keep the service from recording for seconds. It is waited on
// the daemon's clock, a second at most.
TEST_F(DaemonTest, RecoveryAtSetupHoldsTheFirstConnectionBackASecondAtMost) {
  const std::string rec = tmp.path() + "/rec";
  fs::create_directories(rec);
  fs::create_directories(cfg_dir());
  const std::string cut = rec + "/cut.mp3";
  int64_t id = 0;
  {
    korvel::Mp3Encoder enc(cut, 16000);  // dropped without finish(), as a kill leaves it
    const std::string pcm = testsupport::sine_pcm(4 * 8000, 440.0);
    enc.encode(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
  }
  {
    korvel::DatabaseBackend db(cfg_dir() + "/trelane.db");
    korvel::RecordingFields f;
    f.esn = "E1";
    f.channel = "Dispatch";
    id = db.insert_recording(f, cut, static_cast<double>(::time(nullptr)) - 10, 0.0);
    db.close();
  }
  auto waits = std::make_shared<WaitRecordingClock>();
  clock = waits;
  make("[recording]\nfolder = " + rec + "\n[s3]\nenabled = false\n", options());
  const auto began = std::chrono::steady_clock::now();
  d->setup();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  ASSERT_NE(d->db, nullptr);
  const auto row = d->db->get_by_id(id);
  ASSERT_TRUE(row);
  EXPECT_GT((*row)["duration_s"].as_real(), 3.0) << "finished at setup";
  EXPECT_GE(waits->waits.load(), 1) << "the settle wait is measured on the daemon's clock";
  EXPECT_LE(waits->longest.load(), 1.0);
  EXPECT_LT(took, 5.0) << "setup waited out a settle interval of 5 s";
}

TEST_F(DaemonTest, LogLevelNames) {
  struct Case {
    const char* text;
    LogLevel level;
    bool line_written;
    const char* shown;
  } cases[] = {
      {"verbose", LogLevel::Info, true, "VERBOSE"},
      {"WARNING", LogLevel::Warning, false, "WARNING"},
      {"warn", LogLevel::Warning, false, "WARN"},
      {"Error", LogLevel::Error, false, "ERROR"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture cap;
    make_and_setup(std::string("[window]\nlog_level = ") + c.text + "\n");
    EXPECT_EQ(korvel::log->level(), c.level) << c.text;
    EXPECT_EQ(korvel::uploader_log->level(), c.level) << c.text;
    EXPECT_EQ(count_containing(cap, std::string("Log level set to ") + c.shown), c.line_written ? 1 : 0) << c.text;
    d.reset();
    korvel::log->set_level(LogLevel::Debug);
  }
}

TEST_F(DaemonTest, DatabaseThatCannotBeOpenedIsLoggedAndTheServiceGoesOn) {
  fs::create_directories(cfg_dir() + "/trelane.db");  // a folder where the file should be
  make_and_setup();
  EXPECT_EQ(d->db, nullptr);
  auto recs = logs.records();
  bool logged = false;
  for (auto& r : recs)
    logged |= r.level == LogLevel::Error &&
              r.message == "[INITIAL_CONN] Failed to open database -- recordings will not be tracked" &&
              !r.exc_text.empty();
  EXPECT_TRUE(logged);
  start_loop();  // runs all the same
}

// The configuration folder may be one other users can write. A link planted at the
// database's name was followed by the setup's own creation of the file (a dangling one made
// an empty file at its target, owned by the service's user: /etc/nologin, run as root), and
// a FIFO there, or at the journal's name SQLite looks at for a crash's leftovers, held the
// start for ever. Each is refused with one ERROR naming it, and the service runs on without
// its database, as it does when the file cannot be opened.
TEST_F(DaemonTest, LinkOrFifoAtTheDatabaseOrItsJournalIsRefusedByNameAndTheStartNeverWaits) {
  for (const char* suffix : {"", "-journal"}) {
    for (const bool link : {true, false}) {
      SCOPED_TRACE(std::string(link ? "dangling link" : "FIFO") + " at trelane.db" + suffix);
      fs::remove_all(cfg_dir());
      fs::create_directories(cfg_dir());
      const std::string db_file = cfg_dir() + "/trelane.db";
      const std::string name = db_file + suffix;
      const std::string target = tmp.path() + "/nologin";
      if (*suffix) {
        // SQLite looks into a journal left beside a database that holds something.
        korvel::DatabaseBackend db(db_file);
        db.insert_recording(korvel::RecordingFields{}, "/r/a.mp3", 0.0, 1.0);
      }
      if (link) {
        fs::create_symlink(target, name);
      } else {
        ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
      }
      const auto said = run_in_child([&] {
        testsupport::LogCapture cap;
        make_and_setup();
        int count = 0;
        std::string errors;
        for (const auto& r : cap.records()) {
          if (r.level < LogLevel::Error) continue;
          ++count;
          errors += r.message + " | " + r.exc_text + "\n";
        }
        return std::string(d->db ? "database open" : "no database") + ", ERRORs: " + std::to_string(count) + "\n" +
               errors;
      });
      if (!said) {
        ADD_FAILURE() << "the start waited";
        continue;
      }
      const std::string why = std::string(link ? "symbolic link, not followed: '" : "FIFO, not a regular file: '") +
                              name + "'";
      // One ERROR: the service's own line, carrying the name and what is there.
      EXPECT_EQ(said->substr(0, said->find('\n')), "no database, ERRORs: 1") << *said;
      const std::string errors = said->substr(said->find('\n') + 1);
      EXPECT_EQ(errors.rfind("[INITIAL_CONN] Failed to open database -- recordings will not be tracked | ", 0), 0u)
          << errors;
      EXPECT_NE(errors.find(why), std::string::npos) << errors;
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "a file was made where the link points";
      EXPECT_EQ(fs::is_symlink(name), link);
      EXPECT_EQ(fs::is_fifo(fs::symlink_status(name)), !link);
    }
  }
}

TEST_F(DaemonTest, HostPortReading) {
  struct Case {
    const char* host;
    const char* port;
    std::string want_host;
    int want_port;
  } cases[] = {
      {" 10.0.0.5 ", " 50537 ", "10.0.0.5", 50537}, {"h", "abc", "h", 50536}, {"h", "", "h", 50536},
      {"h", "70000", "h", 50536},                    {"", "1", "", 1},
  };
  make_and_setup();
  for (const auto& c : cases) {
    d->cfg->set("connection", "host", c.host);
    d->cfg->set("connection", "port", c.port);
    auto [h, p] = d->_host_port();
    EXPECT_EQ(h, c.want_host);
    EXPECT_EQ(p, c.want_port) << c.port;
  }
}

TEST_F(DaemonTest, SubmitWithoutSessionAnswersEmptyAtOnceOnTheCallingThread) {
  make_and_setup();
  std::string got = "unset";
  std::string thread;
  d->_current_link_submit(korvel::Bytes("MSM,0300\r"), [&](const std::string& r) {
    got = r;
    thread = korvel::current_thread_name();
  });
  EXPECT_EQ(got, "");
  EXPECT_EQ(thread, korvel::current_thread_name());
}

TEST_F(DaemonTest, TwoShutdownRequestsFromTwoThreadsRunOneShutdown) {
  make("[connection]\nhost =    \nautoconnect = TRUE\n", options());
  start_loop();
  EXPECT_TRUE(logs.contains(
      "Not auto-connecting (host='', autoconnect=True) -- waiting for an external trigger"));
  auto other = korvel::start_thread("second", [this] { d->request_shutdown(); });
  d->request_shutdown();
  ASSERT_TRUE(other->join(5.0));
  ASSERT_TRUE(loop->join(30.0));
  loop.reset();
  EXPECT_EQ(count_containing(logs, "Shutting down..."), 1);
  EXPECT_EQ(count_containing(logs, "trelane stopped"), 1);
  // The prefix filter went with the daemon.
  korvel::log.info("after");
  EXPECT_EQ(message_ending_with(logs, "after"), "after");
}

TEST_F(DaemonTest, NoSessionIsStartedOnceTheShutdownStepHasRun) {
  // A signal during start-up: the shutdown step and the first connect land in the loop's
  // first batch, the connect after the shutdown step; a reconnect posted by a handler can
  // follow the step the same way.
  DaemonOptions o = options();
  std::atomic<int> pings{0};
  o.session_tuning.ping = [&](const std::string&, double) {
    ++pings;
    return korvel::PingResult{false, "unreachable"};
  };
  make("[connection]\nhost = 127.0.0.1\nautoconnect = true\n", o);
  d->request_shutdown();
  d->dispatcher->post([this] { d->_do_reconnect(); });
  d->run_forever();
  EXPECT_EQ(count_containing(logs, "Shutting down..."), 1);
  EXPECT_EQ(d->current_session(), nullptr) << "a session was started after the shutdown step";
  EXPECT_EQ(pings.load(), 0);
  // No connection is tried, so none may be announced.
  EXPECT_EQ(count_containing(logs, "Reconnecting..."), 0);
}

TEST_F(DaemonTest, FleetPushOutcomeReachesThePrefixThroughTheMainLoop) {
  make_and_setup();
  start_loop();
  d->_on_scanner_server_connected(false);
  ASSERT_TRUE(wait_until([&] { return d->status->scanner_server_connected.load() == std::optional<bool>(false); }));
  korvel::log.info("x");
  EXPECT_EQ(message_ending_with(logs, "] x"), "[INITIAL_CONN|SS_DOWN] x");
}

// ---------------------------------------------------------------------------------------
// Snapshots

korvel::ScannerSnapshot snap(const char* state) {
  korvel::ScannerSnapshot s;
  s.state = state;
  return s;
}

TEST_F(DaemonTest, OfflineThresholdFollowsThePingTimeout) {
  struct Case {
    const char* timeout;
    int threshold;
  } cases[] = {{"10", 20}, {"2", 6}, {"0", 6}, {"-3", 6}, {"3.2", 6}, {"4", 8}, {"10.9", 21}, {"abc", 20}, {"inf", 20}, {"nan", 20}};
  make_and_setup();
  for (const auto& c : cases) {
    d->cfg->set("connection", "network_ping_timeout", c.timeout);
    EXPECT_EQ(d->_offline_threshold(), c.threshold) << c.timeout;
  }
  EXPECT_EQ(count_containing(logs, "network_ping_timeout='inf' is not usable"), 1);
}

TEST_F(DaemonTest, OfflineSnapshotsAskForOneReconnectPerOutage) {
  make_and_setup("[connection]\nnetwork_ping_timeout = 10\n");
  d->_on_snapshot(snap("SCANNING"));
  ASSERT_TRUE(d->status->connected.load());
  d->status->rtsp_state = std::string("live");
  for (int i = 0; i < 19; ++i) d->_on_snapshot(snap("OFFLINE"));
  EXPECT_TRUE(d->status->connected.load());
  EXPECT_FALSE(d->reconnect_scheduler()->scheduled());
  d->_on_snapshot(snap("OFFLINE"));
  EXPECT_TRUE(logs.has("[RTSP_LOSTED] Scanner OFFLINE for 20 consecutive polls -- scheduling reconnect",
                       LogLevel::Warning));
  EXPECT_FALSE(d->status->connected.load());
  EXPECT_EQ(d->status->rtsp_state.load(), "reconnecting");
  EXPECT_EQ(d->status->daemon_state.load(), NET_CONN_LOSTED);
  EXPECT_TRUE(d->reconnect_scheduler()->scheduled());
  d->_on_snapshot(snap("OFFLINE"));
  EXPECT_EQ(d->offline_count(), 21);
  EXPECT_EQ(count_containing(logs, "consecutive polls -- scheduling reconnect"), 1);
  // A good snapshot ends it; no reconnect happened, so no recovery line.
  d->_on_snapshot(snap("SCANNING"));
  EXPECT_EQ(d->offline_count(), 0);
  EXPECT_TRUE(d->status->connected.load());
  EXPECT_EQ(count_containing(logs, "Scanner reconnected"), 0);
}

TEST_F(DaemonTest, ScannerReconnectedOnceAfterAReconnect) {
  make_and_setup("[connection]\nhost =\n");
  d->_on_snapshot(snap("SCANNING"));  // first connection: no episode, nothing logged
  d->status->reconnecting = true;
  d->_do_reconnect();  // no host: tears down and logs why it cannot connect
  EXPECT_TRUE(logs.has("[NET_CONN_LOSTED] Cannot connect -- no host configured", LogLevel::Warning));
  EXPECT_FALSE(d->status->connected.load());
  d->_on_snapshot(snap("OFFLINE"));
  d->_on_snapshot(snap("PLAYING"));
  d->_on_snapshot(snap("SCANNING"));
  EXPECT_EQ(count_containing(logs, "Scanner reconnected"), 1);
  EXPECT_FALSE(d->status->reconnecting.load());
  EXPECT_EQ(d->status->daemon_state.load(), RTSP_LOSTED);
}

// ---------------------------------------------------------------------------------------
// Fleet-server handlers

TEST_F(DaemonTest, StatusReportFields) {
  make_and_setup("[connection]\nhost =  10.1.2.3 \nesn = E1\n");
  auto r = d->_scanner_server_status_snapshot();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"esn", "connected", "state", "rtsp_state", "system", "department",
                                            "channel", "frequency", "host", "app_version", "client",
                                            "client_addresses"}));
  EXPECT_EQ(r["esn"], "E1");
  EXPECT_EQ(r["state"], "");
  EXPECT_EQ(r["system"], "");
  EXPECT_EQ(r["frequency"], "");
  EXPECT_EQ(r["host"], "10.1.2.3");
  EXPECT_EQ(r["app_version"], "0.4.1.99");
  EXPECT_EQ(r["client"], "trelane");
  EXPECT_TRUE(r["client_addresses"].is_array());

  korvel::ScannerSnapshot s = snap("PLAYING");
  s.glg.name1 = "Sys";
  s.glg.name2 = "Dept";
  s.glg.name3 = "Chan";
  s.glg.frequency = "154.4300";
  s.gsi.dept_name = "GsiDept";
  d->status->last_snapshot = std::make_shared<const korvel::ScannerSnapshot>(s);
  r = d->_scanner_server_status_snapshot();
  EXPECT_EQ(r["state"], "PLAYING");
  EXPECT_EQ(r["system"], "Sys");
  EXPECT_EQ(r["department"], "GsiDept");
  EXPECT_EQ(r["channel"], "Chan");
  EXPECT_EQ(r["frequency"], "154.4300 MHz");
  s.gsi.frequency = "460.0250";
  d->status->last_snapshot = std::make_shared<const korvel::ScannerSnapshot>(s);
  EXPECT_EQ(d->_scanner_server_status_snapshot()["frequency"], "460.0250");
}

TEST_F(DaemonTest, RebootIsRefusedWithoutHostOrLink) {
  make_and_setup("[connection]\nhost =\n");
  auto r = d->_reboot_scanner_from_scanner_server();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "no scanner host configured");
  EXPECT_EQ(d->dispatcher->pending_count(), 0u) << "nothing to connect to";
  d->cfg->set("connection", "host", "127.0.0.1");
  r = d->_reboot_scanner_from_scanner_server();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "no active scanner link");
  EXPECT_EQ(r.response, "");
  // No command went out, but the fleet asked for a working scanner: a connect is posted
  // at once (DaemonE2eTest.FleetRebootWithAutoconnectOffConnectsTheService).
  EXPECT_EQ(d->dispatcher->pending_count(), 1u);
}

TEST_F(DaemonTest, PowerCycleRefusals) {
  make_and_setup("[power_cycle]\nenabled = yes\n");
  auto r = d->_power_cycle_scanner_from_scanner_server();
  EXPECT_EQ(r.error, "power cycle not enabled on this instance");
  d->cfg->set("power_cycle", "enabled", " true");
  EXPECT_EQ(d->_power_cycle_scanner_from_scanner_server().error, "power cycle not enabled on this instance");
  d->cfg->set("power_cycle", "enabled", "True");
  d->cfg->set("power_cycle", "gpio_line", "abc");
  r = d->_power_cycle_scanner_from_scanner_server();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "invalid gpio_line configured: 'abc'");
  EXPECT_TRUE(gpio->events().empty());
  EXPECT_FALSE(d->status->reconnecting.load());
}

TEST_F(DaemonTest, PowerCycleDrivesTheRelayThenPostsAReconnect) {
  struct Case {
    const char* off;
    const char* chip;
    double held;
    const char* message;
  } cases[] = {
      {"2.5", "", 2.5, "power cut for 2s on /dev/gpiochip1 line 226, then restored"},
      {"x", "/dev/gpiochip0", 5.0, "power cut for 5s on /dev/gpiochip0 line 226, then restored"},
      {"inf", "", 5.0, "power cut for 5s on /dev/gpiochip1 line 226, then restored"},
      {"600", "", 5.0, "power cut for 5s on /dev/gpiochip1 line 226, then restored"},
  };
  for (const auto& c : cases) {
    gpio = std::make_shared<korvel::FakeGpioChip>(clock);
    make(std::string("[power_cycle]\nenabled = true\ngpio_line =  226 \noff_seconds = ") + c.off +
             "\ngpio_chip = " + c.chip + "\n",
         options());
    d->setup();
    size_t before = d->dispatcher->pending_count();
    auto r = d->_power_cycle_scanner_from_scanner_server();
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.response, c.message);
    EXPECT_TRUE(d->status->reconnecting.load());
    EXPECT_EQ(d->dispatcher->pending_count(), before + 1) << "the reconnect is posted";
    auto ev = gpio->events();
    ASSERT_GE(ev.size(), 3u);
    double on_at = -1, off_at = -1;
    for (auto& e : ev) {
      if (e.active && on_at < 0) on_at = e.at;
      if (!e.active && on_at >= 0 && off_at < 0) off_at = e.at;
    }
    EXPECT_NEAR(off_at - on_at, c.held, 1e-6) << c.off;
    auto chip = std::string(c.chip).empty() ? std::string("/dev/gpiochip1") : std::string(c.chip);
    EXPECT_EQ(gpio->value(chip, 226), std::optional<bool>(false)) << "the relay line ends inactive";
    EXPECT_FALSE(gpio->held(chip, 226));
    d.reset();
  }
}

TEST_F(DaemonTest, FailedRelayPulseIsReportedAndStillReconnects) {
  make_and_setup("[power_cycle]\nenabled = true\n");
  gpio->fail_request("no such chip");
  size_t before = d->dispatcher->pending_count();
  auto r = d->_power_cycle_scanner_from_scanner_server();
  EXPECT_FALSE(r.success);
  EXPECT_NE(r.error.find("no such chip"), std::string::npos) << r.error;
  EXPECT_EQ(d->dispatcher->pending_count(), before + 1);
  EXPECT_TRUE(logs.contains("scanner_server: GPIO power cycle failed"));
}

TEST_F(DaemonTest, ShutdownEndsARelayPulseUnderWayAndLeavesTheLineInactive) {
  DaemonOptions o = options();
  o.clock = nullptr;  // real waits: the shutdown must cut the 60 s off time short
  gpio = std::make_shared<korvel::FakeGpioChip>();
  o.gpio = gpio;
  make("[power_cycle]\nenabled = true\noff_seconds = 60\n", o);
  start_loop();
  korvel::RemoteCommandResult r;
  auto handler = korvel::start_thread("scanner-server-push",
                                      [&] { r = d->_power_cycle_scanner_from_scanner_server(); });
  ASSERT_TRUE(wait_until([&] { return gpio->value("/dev/gpiochip1", 226) == std::optional<bool>(true); }));
  d->request_shutdown();
  ASSERT_TRUE(loop->join(20.0));
  loop.reset();
  ASSERT_TRUE(handler->join(5.0));
  EXPECT_EQ(gpio->value("/dev/gpiochip1", 226), std::optional<bool>(false));
  EXPECT_FALSE(gpio->held("/dev/gpiochip1", 226));
  // The power was off for a moment, not for the 60 s asked: not a completed power cycle.
  EXPECT_FALSE(r.success) << r.response;
  EXPECT_EQ(r.error, "power cycle cut short by shutdown");
  EXPECT_EQ(count_containing(logs, "Shutting down..."), 1);
  EXPECT_EQ(count_containing(logs, "trelane stopped"), 1);
}

TEST_F(DaemonTest, FavouritesApplyRefusals) {
  DaemonOptions o = options();
  std::string read_user, write_user = "w";
  o.scanner_ftp_read_credentials = [&] { return korvel::FtpAccount{read_user, ""}; };
  o.scanner_ftp_write_credentials = [&] { return korvel::FtpAccount{write_user, ""}; };
  make("[connection]\nhost =\n", o);
  d->setup();
  auto r = d->_apply_fldp_from_scanner_server("{}");
  EXPECT_EQ(r.error, "no scanner host configured");
  EXPECT_FALSE(r.retryable);
  d->cfg->set("connection", "host", "127.0.0.1");
  r = d->_apply_fldp_from_scanner_server("{}");
  EXPECT_EQ(r.error, "scanner FTP read/write credentials not configured");
  EXPECT_FALSE(r.retryable);
  read_user = "r";
  write_user = "";
  EXPECT_EQ(d->_apply_fldp_from_scanner_server("{}").error, "scanner FTP read/write credentials not configured");
  write_user = "w";
  r = d->_apply_fldp_from_scanner_server("{}");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "no active scanner link");
  EXPECT_TRUE(r.retryable);
  EXPECT_FALSE(d->status->ftp_active->load());
  EXPECT_EQ(d->dispatcher->pending_count(), 0u);
}

TEST_F(DaemonTest, WaitSettingsFallBack) {
  make_and_setup();
  struct Case {
    const char* key;
    const char* value;
    double want;
  } cases[] = {
      {"rtsp_reboot_ping_wait_seconds", "abc", 20.0}, {"rtsp_reboot_ping_wait_seconds", "", 20.0},
      {"rtsp_reboot_ping_wait_seconds", "-1", 20.0},  {"rtsp_reboot_ping_wait_seconds", "nan", 20.0},
      {"rtsp_reboot_ping_wait_seconds", " 7 ", 7.0},  {"ftp_write_reboot_wait_seconds", "-5", 0.0},
      {"ftp_write_reboot_wait_seconds", "abc", 90.0}, {"ftp_write_reboot_wait_seconds", "inf", 90.0},
  };
  for (const auto& c : cases) {
    d->cfg->set("connection", c.key, c.value);
    double got = std::string(c.key) == "rtsp_reboot_ping_wait_seconds" ? d->_rtsp_reboot_ping_wait_seconds()
                                                                      : d->_ftp_write_reboot_wait_seconds();
    EXPECT_EQ(got, c.want) << c.key << "=" << c.value;
  }
  d->cfg->set("scanner_server", "fldp_ftp_connect_retries", "2.5");
  EXPECT_EQ(d->_fldp_ftp_connect_retries(), 3);
  d->cfg->set("scanner_server", "fldp_ftp_connect_retry_delay_seconds", "abc");
  EXPECT_EQ(d->_fldp_ftp_connect_retry_delay_seconds(), 5.0);
  d->cfg->set("scanner_server", "fldp_ftp_connect_retry_delay_seconds", "inf");
  EXPECT_EQ(d->_fldp_ftp_connect_retry_delay_seconds(), 5.0);
}

// ---------------------------------------------------------------------------------------
// The whole daemon against the scanner simulator (UDP + RTSP) and the S3 peer

class DaemonE2eTest : public DaemonTest {
 protected:
  void SetUp() override {
    sim.set_identity("SDS200", "0001A2B3C4D5", "1.23.45");
    sim.start();
    rtsp.start();
    creds.write(R"({"aws_access_key_id": "AKIDTEST", "aws_secret_access_key": "secret/TEST+key"})");
  }
  void TearDown() override {
    DaemonTest::TearDown();
    rtsp.stop();
    sim.stop();
  }
  DaemonOptions e2e_options() {
    DaemonOptions o;
    o.lock_dir = tmp.path();
    o.dispatcher_delay_scale = 0.02;  // the 10 s reconnect wait becomes 0.2 s
    SessionTuning& t = o.session_tuning;
    t.esn_query_retry_delay = 0.02;
    t.esn_query_timeout = 0.3;
    t.udp_registration_timeout = 1.0;
    t.udp_registration_settle = 0.05;
    t.poll_interval = 0.05;
    t.poller_delays.command_timeout = 0.08;
    t.poller_delays.reply_grace = 0.02;
    t.poller_delays.pause_step = 0.02;
    t.poller_delays.error_pause = 0.1;
    t.rtsp_options.port = rtsp.port();
    t.rtsp_options.tcp_timeout = 1.0;
    t.rtsp_options.rtp_read_timeout = 0.2;
    t.rtsp_options.retry_wait_step = 0.001;
    t.ping = [](const std::string&, double) { return korvel::PingResult{true, "0.1 ms"}; };
    return o;
  }
  // As e2e_options, for favourites writes against the scanner FTP simulator `ftp`: its port,
  // both accounts, short FTP waits and the fake clock, so the reboot waits pass at once.
  DaemonOptions favourites_options(const testpeers::ScannerFtpSim& ftp, double ftp_timeout = 5.0) {
    DaemonOptions o = e2e_options();
    o.clock = clock;
    o.fldp_options.ftp.port = ftp.port();
    o.fldp_options.ftp.timeout = ftp_timeout;
    o.fldp_options.ftp.settle_seconds = 0.0;
    o.fldp_options.ftp.write_mode_wait = 0.1;
    o.fldp_options.temp_dir = tmp.path();
    o.scanner_ftp_read_credentials = [] { return korvel::FtpAccount{"scanread", "read-secret"}; };
    o.scanner_ftp_write_credentials = [] { return korvel::FtpAccount{"scanwrite", "write-secret"}; };
    return o;
  }
  // As e2e_options, with a fleet client that trusts the test CA and has its API key.
  DaemonOptions fleet_e2e_options() {
    DaemonOptions o = e2e_options();
    o.fleet_options.ca_file = testpeers::test_tls().ca_file;
    o.fleet_options.load_credentials = [] {
      return std::make_shared<const korvel::CredentialBundle>(
          korvel::CredentialBundle{{"scanner_server_api_key", "fleet-token"}});
    };
    o.fleet_options.drain_logs = [] { return std::vector<korvel::LogEntry>{}; };
    return o;
  }
  std::string ini(bool s3) {
    return "[connection]\nhost = 127.0.0.1\nport = " + std::to_string(sim.port()) +
           "\nautoconnect = true\nnetwork_ping_timeout = 1\n[recording]\nfolder = " + tmp.path() +
           "/rec\nmin_audio_seconds = 0.2\n[s3]\nenabled = " + (s3 ? "true" : "false") +
           "\nbucket = test-bucket\nregion = us-east-1\nprefix = \n[ftp]\nenabled = false\n";
  }

  // ini(), for a daemon on the fake clock. Its stream watchdogs measure that clock against
  // the stamps the session takes on the real one, and the clock leaps over every reboot
  // wait: they would find a healthy stream idle or down for minutes and replace it. They
  // are not under test there, so they are off.
  std::string ini_on_fake_clock(bool s3) {
    std::string text = ini(s3);
    text.insert(text.find("[recording]"), "rtsp_idle_refresh_seconds = 0\nrtsp_stream_check_timeout = inf\n");
    return text + "[maintenance]\nrtsp_stuck_watchdog_seconds = inf\n";
  }

  // What a favourites write cut after its deletions leaves when its restore in write mode
  // failed too: the backup of the lists (one list, "Rail") and the mark of the write. The
  // scanner's folder is then empty. Returns the options the mark was set with.
  const std::string cut_headers = "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00\r\n";
  const std::string cut_index = cut_headers + "F-List\tRail\tf_000001.hpd\tOn\tOff\tOff\r\n";
  const std::string cut_list = cut_headers + "Conventional\t\t\tYard\tOff\t\tConventional\r\n";
  korvel::FldpApplyOptions leave_a_cut_write() {
    korvel::FldpApplyOptions marked;
    marked.config_dir = cfg_dir();
    marked.esn = "0001A2B3C4D5";
    testsupport::TempDir held;
    testsupport::write_file(held.file("f_list.cfg"), cut_index);
    testsupport::write_file(held.file("f_000001.hpd"), cut_list);
    korvel::detail::set_fldp_write_mark(marked, korvel::detail::make_fldp_backup(held.path(), marked));
    return marked;
  }

  testpeers::ScannerSim sim{"127.0.0.1", 0};
  testpeers::RtspSimulator rtsp;
  testsupport::CredsFolder creds;
};

TEST_F(DaemonE2eTest, TransmissionBecomesAnMp3WithItsRowAndReachesTheBucket) {
  testpeers::S3Peer s3;
  s3.start();
  testpeers::ScopedEnv endpoint("AWS_ENDPOINT_URL_S3", s3.endpoint());
  make(ini(true), e2e_options());
  start_loop();

  // Connect and first snapshot.
  ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 20));
  EXPECT_NE(d->status->last_snapshot.load(), nullptr);
  EXPECT_EQ(d->status->esn.load(), "0001A2B3C4D5");
  EXPECT_EQ(d->status->daemon_state.load(), NORMAL_MODE);
  EXPECT_EQ(d->cfg->get("connection", "esn"), "0001A2B3C4D5");

  // One transmission.
  testpeers::SimChannel ch;
  sim.set_playing(ch);
  ASSERT_TRUE(wait_until([&] { return logs.contains("REC started: "); }, 20));
  ASSERT_TRUE(wait_until([&] { return d->status->daemon_state.load() == std::string(RTSP_IS_STREAMING); }, 10));
  // Some audio into the file before the transmission ends.
  const double t0 = korvel::system_clock()->monotonic();
  ASSERT_TRUE(wait_until([&] { return d->status->last_pcm_time.load().value_or(0) > t0 + 0.5; }, 10));
  sim.set_idle();
  ASSERT_TRUE(wait_until([&] { return logs.contains("REC closed: "); }, 20));

  ASSERT_NE(d->db, nullptr);
  std::vector<korvel::RecordingRow> rows;
  ASSERT_TRUE(wait_until(
      [&] {
        rows = d->db->fetch_recordings();
        return !rows.empty() && rows[0]["s3_state"].text_or_null() == std::optional<std::string>("DONE");
      },
      30));
  const std::string file = rows[0]["file_path"].text_or_null().value_or("");
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(fs::path(file).extension(), ".mp3");
  EXPECT_GT(fs::file_size(file), 0u);
  const std::string key = fs::relative(file, tmp.path() + "/rec").generic_string();
  auto obj = s3.get_object(key);
  ASSERT_TRUE(obj.has_value()) << key;
  EXPECT_EQ(obj->size(), fs::file_size(file));
}

TEST_F(DaemonE2eTest, ASettingTheFileCannotKeepIsLoggedWithoutAReconnectLoop) {
  // A form feed typed into a value by hand reads fine but can never be written back.
  make(ini(false) + "[scanner_server]\nhost = fleet\x0c" "example\n", e2e_options());
  start_loop();
  ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 20));
  EXPECT_TRUE(logs.contains("Could not save the configuration to "));
  // With the reconnect wait shortened to 0.2 s, a reconnect asked for by the failed save
  // would have come and gone well within this time.
  const double t0 = korvel::system_clock()->monotonic();
  while (korvel::system_clock()->monotonic() < t0 + 1.5) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(logs.contains("Auto-reconnect scheduled"));
  EXPECT_TRUE(d->status->connected.load());
}

TEST_F(DaemonE2eTest, ASettingsFileThatCannotBeWrittenKeepsTheSessionAndIsLoggedOncePerError) {
  std::string text = ini(false);
  text.replace(text.find("autoconnect = true"), 18, "autoconnect = false");
  make(text, e2e_options());
  start_loop();
  // The file read at start gives way to a folder: every save fails from now on, as on a
  // read-only or full file system, whoever the service runs as.
  const std::string path = d->ini_path();
  fs::remove(path);
  fs::create_directory(path);
  auto live = [&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; };
  on_main([&] { d->_do_connect(); });
  ASSERT_TRUE(wait_until(live, 20));
  auto session = d->current_session();
  // With the reconnect wait shortened to 0.2 s, a reconnect asked for by the failed save
  // would have come and gone well within this time.
  const size_t polls = sim.count("GLG");
  ASSERT_TRUE(wait_until([&] { return sim.count("GLG") >= polls + 20; }, 20));
  EXPECT_FALSE(logs.contains("Auto-reconnect scheduled"));
  EXPECT_FALSE(logs.contains("Reconnecting..."));
  EXPECT_TRUE(d->current_session() == session) << "one session throughout";
  EXPECT_TRUE(live());
  EXPECT_EQ(count_at(logs, LogLevel::Error, "Could not save the configuration to " + path), 1);
  EXPECT_EQ(count_at(logs, LogLevel::Error, "Is a directory"), 1);

  // A reconnect for another reason tries the save again; the same failure is not logged again.
  on_main([&] { d->_do_reconnect(); });
  ASSERT_TRUE(wait_until([&] { return d->current_session() != session && live(); }, 20));
  EXPECT_EQ(count_containing(logs, "Could not save the configuration to "), 1);

  // Writable again: the next connect saves the settings, with the ESN learned meanwhile.
  fs::remove(path);
  session = d->current_session();
  on_main([&] { d->_do_reconnect(); });
  ASSERT_TRUE(wait_until([&] { return d->current_session() != session && live(); }, 20));
  ASSERT_TRUE(fs::is_regular_file(path));
  EXPECT_NE(testsupport::read_file(path).find("esn = 0001A2B3C4D5\n"), std::string::npos);
  EXPECT_EQ(count_containing(logs, "Could not save the configuration to "), 1);
}

TEST_F(DaemonE2eTest, FleetRebootSendsTheCommandTearsDownAndReconnects) {
  make(ini(false), e2e_options());
  start_loop();
  d->cfg->set("connection", "rtsp_reboot_ping_wait_seconds", "0");
  ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 20));
  auto first = d->current_session();
  korvel::RemoteCommandResult r;
  auto handler = korvel::start_thread("scanner-server-push", [&] { r = d->_reboot_scanner_from_scanner_server(); });
  ASSERT_TRUE(handler->join(20.0));
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_FALSE(r.response.empty());
  EXPECT_EQ(sim.count("MSM"), 1u);
  EXPECT_TRUE(logs.contains("scanner_server: reboot command sent (MSM,0300) -> " + r.response));
  EXPECT_TRUE(logs.contains("scanner_server: waiting 0s for scanner reboot..."));
  ASSERT_TRUE(wait_until([&] { return count_containing(logs, "Scanner reconnected") == 1; }, 30));
  ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 30));
  EXPECT_NE(d->current_session(), first);
  EXPECT_FALSE(d->status->reconnecting.load());
}

TEST_F(DaemonE2eTest, FleetRebootWithAutoconnectOffConnectsTheService) {
  testpeers::FleetFake fleet;
  DaemonOptions o = fleet_e2e_options();
  std::string text = ini(false);
  // The fleet client asks for commands under the ESN remembered from an earlier run.
  text.replace(text.find("autoconnect = true"), 18, "autoconnect = false\nesn = 0001A2B3C4D5");
  text += "[scanner_server]\nenabled = true\nhost = 127.0.0.1\nport = " + std::to_string(fleet.port()) +
          "\nallow_reboot = true\npush_interval_seconds = 1\n";
  make(text, o);
  start_loop();
  EXPECT_TRUE(logs.contains("waiting for an external trigger"));
  EXPECT_EQ(d->current_session(), nullptr);

  fleet.push_reply("GET", "/api/v1/reboot/pending", testpeers::ScriptedReply::with(200, "{}"));
  ASSERT_TRUE(wait_until([&] { return !fleet.requests_to("/api/v1/reboot/ack").empty(); }, 30));
  // The acknowledgement stays honest: no reboot command could be sent.
  auto ack = nlohmann::json::parse(fleet.requests_to("/api/v1/reboot/ack")[0].body);
  EXPECT_EQ(ack["success"], false);
  EXPECT_EQ(ack["error"], "no active scanner link");
  // ... and the service connects, without waiting for a reboot that never happened.
  ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 20));
  EXPECT_EQ(sim.count("MSM"), 0u);
  EXPECT_EQ(count_containing(logs, "UDP poller started"), 1);
  // Once a session is up, a second such connect leaves it alone.
  auto session = d->current_session();
  on_main([&] { d->_connect_unless_under_way(); });
  EXPECT_TRUE(d->current_session() == session);
  stop_loop();
  fleet.stop();
}

TEST_F(DaemonE2eTest, FavouritesApplyStopsTheStreamWritesInWriteModeThenRestartsIt) {
  testpeers::ScannerFtpSim ftp;
  ftp.start();
  const std::string headers = "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00\r\n";
  ftp.put_list_file("f_list.cfg", headers + "F-List\tRail\tf_000001.hpd\tOn\tOff\tOff\r\n");
  ftp.put_list_file("f_000001.hpd", headers + "Conventional\t\t\tYard\tOff\t\tConventional\r\n");
  // The scanner's UDP port drives its FTP server's write mode, as in the scanner.
  std::atomic<bool> pumping{true};
  auto pump = korvel::start_thread("write-mode-pump", [&] {
    size_t seen = 0;
    while (pumping) {
      auto received = sim.received();
      for (; seen < received.size(); ++seen) ftp.handle_command(received[seen].data);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  DaemonOptions o = favourites_options(ftp);  // the 90 s reboot wait passes at once
  make(ini_on_fake_clock(false), o);
  start_loop();
  ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 20));
  auto first_client = d->current_session()->rtsp();

  korvel::FldpApplyResult r;
  auto handler = korvel::start_thread("scanner-server-push",
                                      [&] { r = d->_apply_fldp_from_scanner_server(korvel::FLDPFile{}.to_json()); });
  ASSERT_TRUE(handler->join(60.0));
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_TRUE(wait_until([&] { return ftp.reboots() == 1; }));
  pumping = false;
  pump->join(5.0);
  EXPECT_EQ(sim.count("GFM"), 1u);
  EXPECT_EQ(sim.count("EFM"), 1u);
  EXPECT_FALSE(d->status->ftp_active->load());
  EXPECT_FALSE(first_client->is_alive()) << "the stream was stopped before the transfer";
  EXPECT_TRUE(logs.contains("scanner_server: FLDP write to 127.0.0.1 completed"));
  // The posted restart brings a new audio client.
  ASSERT_TRUE(wait_until([&] {
    auto s = d->current_session();
    auto c = s ? s->rtsp() : nullptr;
    return c && c != first_client && d->status->rtsp_state.load() == "live";
  }, 20));
  ftp.stop();
}

TEST_F(DaemonE2eTest, FleetHandlersStartNothingOnceAShutdownIsRequested) {
  // A command can be found pending after the signal but before the shutdown step has run
  // (it waits behind the main loop's current work): the session is still up then.
  testpeers::ScannerFtpSim ftp;
  ftp.start();
  const std::string headers = "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00\r\n";
  ftp.put_list_file("f_list.cfg", headers + "F-List\tRail\tf_000001.hpd\tOn\tOff\tOff\r\n");
  ftp.put_list_file("f_000001.hpd", headers + "Conventional\t\t\tYard\tOff\t\tConventional\r\n");
  DaemonOptions o = favourites_options(ftp);
  o.gpio = gpio;
  o.fldp_options.ftp.write_mode_wait = 0.0;
  make(ini_on_fake_clock(false) + "[power_cycle]\nenabled = true\n", o);
  start_loop();
  ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 20));
  const auto session = d->current_session();
  korvel::Event held, release;
  d->dispatcher->post([&] {
    held.set();
    release.wait(30.0);
  });
  ASSERT_TRUE(held.wait(10.0));
  d->request_shutdown();

  korvel::FldpApplyResult applied;
  korvel::RemoteCommandResult rebooted, cycled;
  auto handlers = korvel::start_thread("scanner-server-push", [&] {
    applied = d->_apply_fldp_from_scanner_server(korvel::FLDPFile{}.to_json());
    rebooted = d->_reboot_scanner_from_scanner_server();
    cycled = d->_power_cycle_scanner_from_scanner_server();
  });
  const bool ended = handlers->join(30.0);
  // Read while the main loop is still held: once released, the shutdown step itself tears
  // the session down, which is not what is asked here.
  const auto session_after = d->current_session();
  const bool reconnecting = d->status->reconnecting.load();
  const bool ftp_active = d->status->ftp_active->load();
  release.set();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(applied.success);
  EXPECT_FALSE(rebooted.success);
  EXPECT_FALSE(cycled.success);
  EXPECT_EQ(sim.count("GFM"), 0u) << "write mode entered after the shutdown request";
  EXPECT_EQ(sim.count("MSM"), 0u);
  EXPECT_TRUE(gpio->events().empty());
  EXPECT_TRUE(ftp.connections().empty());
  EXPECT_EQ(session_after, session) << "nothing was torn down by the handlers";
  EXPECT_FALSE(reconnecting);
  EXPECT_FALSE(ftp_active);
  ftp.stop();
}

// The scanner's UDP port drives its FTP server's write mode, as in the scanner.
class WriteModePump {
 public:
  WriteModePump(testpeers::ScannerSim& sim, testpeers::ScannerFtpSim& ftp) {
    thread_ = korvel::start_thread("write-mode-pump", [this, &sim, &ftp] {
      size_t seen = 0;
      while (!stop_.is_set()) {
        auto received = sim.received();
        for (; seen < received.size(); ++seen) ftp.handle_command(received[seen].data);
        stop_.wait(0.01);
      }
    });
  }
  ~WriteModePump() {
    stop_.set();
    thread_->join(5.0);
  }

 private:
  korvel::Event stop_;
  std::shared_ptr<korvel::ThreadHandle> thread_;
};

// A favourites write whose stores are never answered, on a daemon with short bounds.
class DaemonWriteModeTest : public DaemonE2eTest {
 protected:
  void SetUp() override {
    DaemonE2eTest::SetUp();
    ftp.start();
    const std::string headers = "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00\r\n";
    ftp.put_list_file("f_list.cfg", headers + "F-List\tRail\tf_000001.hpd\tOn\tOff\tOff\r\n");
    ftp.put_list_file("f_000001.hpd", headers + "Conventional\t\t\tYard\tOff\t\tConventional\r\n");
  }
  void TearDown() override {
    if (handler) handler->join(30.0);
    DaemonE2eTest::TearDown();
    ftp.stop();
  }
  DaemonOptions write_options() {
    DaemonOptions o = e2e_options();
    o.clock = clock;  // the reboot wait after the write passes at once
    o.fldp_options.ftp.port = ftp.port();
    o.fldp_options.ftp.timeout = 4.0;  // a store that is never answered fails after this
    o.fldp_options.ftp.settle_seconds = 0.0;
    o.fldp_options.ftp.write_mode_wait = 0.3;  // time for the pump to switch the FTP server
    o.fldp_options.temp_dir = tmp.path();
    // The restore in write mode after the failed write would meet the same unanswered stores;
    // given no time, it gives up at once.
    o.fldp_options.restore_seconds = 0.0;
    o.scanner_ftp_read_credentials = [] { return korvel::FtpAccount{"scanread", "read-secret"}; };
    o.scanner_ftp_write_credentials = [] { return korvel::FtpAccount{"scanwrite", "write-secret"}; };
    return o;
  }
  // Starts the daemon, then the apply on a thread of its own; returns once a store hangs.
  void start_hanging_write(DaemonOptions o) {
    make(ini_on_fake_clock(false), std::move(o));
    start_loop();
    ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 20));
    testpeers::ScannerFtpSim::Faults f;
    f.stall_on = "STOR";
    ftp.set_faults(f);
    handler = korvel::start_thread("scanner-server-push",
                                   [this] { result = d->_apply_fldp_from_scanner_server(korvel::FLDPFile{}.to_json()); });
    ASSERT_TRUE(wait_until(
        [&] {
          for (const auto& c : ftp.connections())
            for (const auto& line : c.commands)
              if (line.rfind("STOR ", 0) == 0) return true;
          return false;
        },
        20));
    ASSERT_EQ(sim.count("GFM"), 1u);
  }

  testpeers::ScannerFtpSim ftp;
  WriteModePump pump{sim, ftp};
  std::shared_ptr<korvel::ThreadHandle> handler;
  korvel::FldpApplyResult result;
};

TEST_F(DaemonWriteModeTest, ShutdownSendsTheLeaveCommandItselfOnceAWriteOutlastsItsBound) {
  DaemonOptions o = write_options();
  o.fleet_handler_shutdown_wait_s = 0.3;
  o.write_mode_shutdown_wait_s = 0.5;
  start_hanging_write(std::move(o));
  d->request_shutdown();
  ASSERT_TRUE(loop->join(20.0));
  loop.reset();
  // The shutdown did not wait for the write (its store still hangs), yet the scanner has
  // left write mode.
  EXPECT_TRUE(handler->is_alive());
  ASSERT_TRUE(wait_until([&] { return !ftp.write_mode(); }, 5.0));
  EXPECT_EQ(sim.count("EFM"), 1u);
  EXPECT_TRUE(logs.contains("Shutdown: EFM,KOVALD sent -- the scanner leaves FTP write mode and reboots"));
  EXPECT_TRUE(logs.contains("A fleet-server command is still running -- shutting down without waiting for it"));
  // The write fails later: its own leave command is not sent a second time.
  ASSERT_TRUE(handler->join(20.0));
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.retryable);
  EXPECT_EQ(sim.count("EFM"), 1u);
  EXPECT_EQ(ftp.reboots(), 1);
}

TEST_F(DaemonWriteModeTest, LeaveCommandThatFindsNoLinkIsNotReportedAsSent) {
  start_hanging_write(write_options());
  // The session goes away under the write (as by a teardown on another thread): the leave
  // command that follows the failed write has no link to go out on.
  d->_do_disconnect_blocking();
  ASSERT_TRUE(handler->join(20.0));
  EXPECT_EQ(sim.count("EFM"), 0u);
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.retryable);
  EXPECT_TRUE(logs.contains("scanner_server: EFM,KOVALD could not be sent (no active scanner link)"));
  EXPECT_FALSE(logs.contains("still reached EFM,KOVALD"));
  EXPECT_FALSE(logs.contains("scanner will reboot"));
}

TEST_F(DaemonWriteModeTest, ShutdownDoesNotWaitForALeaveCommandThatNoLinkCanCarry) {
  DaemonOptions o = write_options();
  o.fleet_handler_shutdown_wait_s = 0.3;  // the 60 s wait for write mode stays
  start_hanging_write(std::move(o));
  // The link goes under the write (as by a teardown on another thread), then the signal.
  d->_do_disconnect_blocking();
  d->request_shutdown();
  const bool quick = loop->join(15.0);
  if (!quick) loop->join(120.0);  // the daemon must not go while its loop still runs
  loop.reset();
  ASSERT_TRUE(quick) << "the shutdown waited for a leave command that nothing could send";
  EXPECT_FALSE(logs.contains("waiting up to 60s"));
  EXPECT_TRUE(logs.contains("Shutdown: EFM,KOVALD could not be sent (no active scanner link)"));
  ASSERT_TRUE(handler->join(20.0));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(sim.count("EFM"), 0u);
}

TEST_F(DaemonWriteModeTest, ShutdownStopsWaitingOnceTheWritesOwnLeaveCommandFoundNoLink) {
  DaemonOptions o = write_options();
  o.fleet_handler_shutdown_wait_s = 0.3;
  start_hanging_write(std::move(o));
  d->request_shutdown();
  ASSERT_TRUE(wait_until(
      [&] { return logs.contains("Shutdown: a favourites write is in FTP write mode -- waiting up to 60s"); }));
  // The link goes while the shutdown waits: the write fails after its time-out, and its own
  // leave command has nothing to go out on.
  d->_do_disconnect_blocking();
  const bool quick = loop->join(20.0);
  if (!quick) loop->join(120.0);  // the daemon must not go while its loop still runs
  loop.reset();
  ASSERT_TRUE(quick) << "the shutdown went on waiting for a leave command that had failed";
  EXPECT_TRUE(logs.contains("scanner_server: EFM,KOVALD could not be sent (no active scanner link)"));
  ASSERT_TRUE(handler->join(20.0));
  EXPECT_EQ(sim.count("EFM"), 0u);
}

// A packet naming `lists` favourites lists, each with one channel.
korvel::FLDPFile packet_naming(int lists) {
  korvel::FLDPFile p;
  for (int i = 0; i < lists; ++i) p.entries.push_back({"List " + std::to_string(i), "S", "D", "C", 154000000});
  return p;
}

// A packet that comes moments after a connect, before the connection has started its audio
// stream: the handler finds no stream to stop, the write runs without audio all the same,
// and the stream comes back as one audio client, which the teardown stops.
TEST_F(DaemonE2eTest, FavouritesApplyRightAfterAConnectLeavesOneAudioClient) {
  testpeers::ScannerFtpSim ftp;
  ftp.start();
  const std::string headers = "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00\r\n";
  ftp.put_list_file("f_list.cfg", headers + "F-List\tRail\tf_000001.hpd\tOn\tOff\tOff\r\n");
  ftp.put_list_file("f_000001.hpd", headers + "Conventional\t\t\tYard\tOff\t\tConventional\r\n");
  // A slow scanner keeps the write going past the moment the connection starts its audio.
  testpeers::ScannerFtpSim::Faults f;
  f.stor_reply_delay_s = 2.5;
  ftp.set_faults(f);
  WriteModePump pump(sim, ftp);
  DaemonOptions o = favourites_options(ftp);  // the 90 s reboot wait passes at once
  o.session_tuning.udp_registration_settle = 1.0;
  make(ini_on_fake_clock(false), o);
  start_loop();
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = d->current_session();
        return d->status->connected.load() && s && s->scanner_link() && !s->rtsp();
      },
      20));

  korvel::FldpApplyResult r;
  auto handler = korvel::start_thread("scanner-server-push",
                                      [&] { r = d->_apply_fldp_from_scanner_server(korvel::FLDPFile{}.to_json()); });
  ASSERT_TRUE(handler->join(60.0));
  EXPECT_TRUE(r.success) << r.error;
  // Both the connection's own audio stage and the restart after the write have run.
  ASSERT_TRUE(wait_until([&] { return logs.contains("RTSP stream already running -- no second client started"); }, 20));
  ASSERT_TRUE(wait_until([&] { return d->status->rtsp_state.load() == "live"; }, 20));
  EXPECT_EQ(count_containing(logs, "RTSP thread started: "), 1);
  int setups = 0;
  for (const auto& req : rtsp.requests()) setups += req.method == "SETUP";
  EXPECT_EQ(setups, 1);
  // The handler began before any audio (it found none to stop), and no audio ran while the
  // lists were written.
  int applying = -1, written = -1, audio = -1, i = 0;
  for (const auto& m : logs.messages()) {
    if (applying < 0 && m.find("scanner_server: applying pending FLDP to 127.0.0.1") != std::string::npos) applying = i;
    if (written < 0 && m.find("scanner_server: FLDP write to 127.0.0.1 completed") != std::string::npos) written = i;
    if (audio < 0 && m.find("RTSP thread started: ") != std::string::npos) audio = i;
    ++i;
  }
  EXPECT_GE(applying, 0);
  EXPECT_GT(written, applying);
  EXPECT_GT(audio, written);
  auto client = d->current_session()->rtsp();
  ASSERT_TRUE(client);
  stop_loop();
  EXPECT_FALSE(client->is_alive());
  EXPECT_TRUE(wait_until([&] { return !rtsp.streaming(); }));
  ftp.stop();
}

TEST_F(DaemonE2eTest, PacketThatCannotBeAppliedNeverCutsTheAudio) {
  testpeers::ScannerFtpSim ftp;
  ftp.start();
  DaemonOptions o = e2e_options();
  o.fldp_options.ftp.port = ftp.port();
  o.scanner_ftp_read_credentials = [] { return korvel::FtpAccount{"scanread", "read-secret"}; };
  o.scanner_ftp_write_credentials = [] { return korvel::FtpAccount{"scanwrite", "write-secret"}; };
  make(ini(false), o);
  start_loop();
  ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 20));
  const auto client = d->current_session()->rtsp();
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // its start
  };
  const std::vector<Case> cases = {
      {"malformed", "{not json", ""},
      {"more lists than a scanner holds", packet_naming(5000).to_json(),
       "packet refused: it names 5000 favourites lists, more than the 256 one packet may name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvel::FldpApplyResult r;
    auto handler = korvel::start_thread("scanner-server-push", [&] { r = d->_apply_fldp_from_scanner_server(c.json); });
    ASSERT_TRUE(handler->join(20.0));
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.retryable) << "acknowledged at once, not tried again";
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    EXPECT_TRUE(client->is_alive()) << "the audio stream was stopped";
    EXPECT_TRUE(d->current_session()->rtsp() == client);
    EXPECT_FALSE(d->status->ftp_active->load());
  }
  EXPECT_EQ(
      count_containing(logs, "scanner_server: FLDP packet refused before stopping RTSP -- the audio stream goes on"), 2);
  EXPECT_FALSE(logs.contains("scanner_server: applying pending FLDP"));
  EXPECT_FALSE(logs.contains("stopping RTSP before FTP attempt"));
  EXPECT_TRUE(ftp.connections().empty());
  EXPECT_EQ(sim.count("GFM"), 0u);
  stop_loop();
  ftp.stop();
}

TEST_F(DaemonE2eTest, ListsLeftShortByAWriteThatDidNotFinishAreRestoredAtTheNextConnection) {
  const korvel::FldpApplyOptions marked = leave_a_cut_write();
  testpeers::ScannerFtpSim ftp;
  ftp.start();
  testpeers::ScannerFtpSim::Faults f;
  f.nlst_empty_550 = true;
  ftp.set_faults(f);
  WriteModePump pump(sim, ftp);
  DaemonOptions o = favourites_options(ftp);  // the reboot wait passes at once
  make(ini_on_fake_clock(false), o);  // no fleet server at all: nothing is pending
  start_loop();
  ASSERT_TRUE(wait_until([&] { return ftp.reboots() == 1; }, 30));
  EXPECT_EQ(ftp.list_file("f_list.cfg"), cut_index);
  EXPECT_EQ(ftp.list_file("f_000001.hpd"), cut_list);
  EXPECT_EQ(ftp.list_names().size(), 2u);
  EXPECT_EQ(korvel::detail::marked_fldp_backup(marked), std::nullopt);
  EXPECT_TRUE(logs.contains("Favourites restore: the last favourites write to 127.0.0.1 did not finish -- writing "
                            "the lists back from the backup"));
  ASSERT_TRUE(wait_until([&] { return logs.contains("Favourites restore: lists written back to 127.0.0.1 -- scanner "
                                                    "will reboot -- waiting 90s before resuming RTSP"); }));
  EXPECT_EQ(sim.count("GFM"), 1u);
  EXPECT_EQ(sim.count("EFM"), 1u);
  // The audio comes back once the reboot has been waited out; later connections find no mark.
  ASSERT_TRUE(wait_until([&] { return !d->status->ftp_active->load() && d->status->rtsp_state.load() == "live"; }, 20));
  on_main([&] { d->_do_reconnect(); });
  ASSERT_TRUE(wait_until([&] { return count_containing(logs, "Scanner reconnected") == 1; }, 30));
  EXPECT_EQ(sim.count("GFM"), 1u);
  stop_loop();
  ftp.stop();
}

TEST_F(DaemonE2eTest, ListsLeftShortByAFailedApplyAreRestoredAfterItsRebootWithoutAnotherApply) {
  // The write's stores are never answered, and neither are those of its restore in write
  // mode: the apply fails, the scanner reboots, and no other apply may ever come (the
  // packet's last attempt). The lists go back once the scanner is up again.
  testpeers::ScannerFtpSim ftp;
  ftp.start();
  const std::string headers = "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00\r\n";
  const std::string index = headers + "F-List\tRail\tf_000001.hpd\tOn\tOff\tOff\r\n";
  const std::string list = headers + "Conventional\t\t\tYard\tOff\t\tConventional\r\n";
  ftp.put_list_file("f_list.cfg", index);
  ftp.put_list_file("f_000001.hpd", list);
  testpeers::ScannerFtpSim::Faults f;
  f.stall_on = "STOR";
  ftp.set_faults(f);
  WriteModePump pump(sim, ftp);
  DaemonOptions o = favourites_options(ftp, 1.0);  // the reboot waits pass at once
  make(ini_on_fake_clock(false), o);
  start_loop();
  ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 20));

  korvel::FLDPFile packet;
  packet.entries.push_back(korvel::FLDPEntry{"Airport", "Tower", "Ground", "Ground", 121900000, "AM"});
  korvel::FldpApplyResult r;
  auto handler = korvel::start_thread("scanner-server-push",
                                      [&] { r = d->_apply_fldp_from_scanner_server(packet.to_json()); });
  // The scanner answers again once the restore in write mode has failed.
  ASSERT_TRUE(wait_until([&] { return logs.contains("apply_pending_fldp: restoring the favourites folder from backup "); }, 60));
  ftp.clear_faults();
  ASSERT_TRUE(handler->join(60.0));
  EXPECT_FALSE(r.success);
  ASSERT_TRUE(wait_until([&] { return ftp.reboots() == 2; }, 60)) << "the lists were never written back";
  EXPECT_EQ(ftp.list_file("f_list.cfg"), index);
  EXPECT_EQ(ftp.list_file("f_000001.hpd"), list);
  EXPECT_EQ(ftp.list_names().size(), 2u);
  ASSERT_TRUE(wait_until([&] { return logs.contains("Favourites restore: lists written back to 127.0.0.1"); }));
  korvel::FldpApplyOptions marked;
  marked.config_dir = cfg_dir();
  marked.esn = "0001A2B3C4D5";
  EXPECT_EQ(korvel::detail::marked_fldp_backup(marked), std::nullopt);
  ASSERT_TRUE(wait_until([&] { return !d->status->ftp_active->load() && d->status->rtsp_state.load() == "live"; }, 20));
  stop_loop();
  ftp.stop();
}

// Holds the first wait of `seconds` until opened; every other wait passes at once, as on
// the fake clock. Given the reboot wait's length, it holds a favourites restore in its
// reboot wait for as long as a test needs.
class HeldWaitClock : public korvel::FakeClock {
 public:
  explicit HeldWaitClock(double seconds) : seconds_(seconds) {}
  void sleep(double seconds) const override {
    if (seconds == seconds_ && !taken_.exchange(true)) {
      reached_.set();
      open_.wait(60.0);
    }
    korvel::FakeClock::sleep(seconds);
  }
  bool wait_reached(double timeout_s) const { return reached_.wait(timeout_s); }
  void open() { open_.set(); }

 private:
  const double seconds_;
  mutable std::atomic<bool> taken_{false};
  mutable korvel::Event reached_, open_;
};

// A write that did not finish left its mark: the restore at the connection runs, and is
// held in its reboot wait while a favourites packet comes from the fleet server.
class DaemonRestoreWaitTest : public DaemonE2eTest {
 protected:
  static constexpr double kRebootWait = 77.0;

  void SetUp() override {
    DaemonE2eTest::SetUp();
    leave_a_cut_write();
    ftp.start();
    testpeers::ScannerFtpSim::Faults f;
    f.nlst_empty_550 = true;  // the cut write left the folder empty
    ftp.set_faults(f);
  }
  void TearDown() override {
    held_clock->open();
    DaemonE2eTest::TearDown();
    fleet.stop();
    ftp.stop();
  }
  // Starts the daemon and returns once the restore is in its reboot wait and the fleet
  // client has found nothing pending (so a packet found later is not a stale one).
  void start_with_restore_held() {
    DaemonOptions o = favourites_options(ftp);
    o.clock = held_clock;
    o.fleet_options.ca_file = testpeers::test_tls().ca_file;
    o.fleet_options.load_credentials = [] {
      return std::make_shared<const korvel::CredentialBundle>(
          korvel::CredentialBundle{{"scanner_server_api_key", "fleet-token"}});
    };
    o.fleet_options.drain_logs = [] { return std::vector<korvel::LogEntry>{}; };
    std::string text = ini_on_fake_clock(false);
    text.replace(text.find("network_ping_timeout"), 0, "ftp_write_reboot_wait_seconds = 77\n");
    // Ticks only when the test asks; a refusal would be given up after two attempts.
    text += "[scanner_server]\nenabled = true\nhost = 127.0.0.1\nport = " + std::to_string(fleet.port()) +
            "\napply_fldp = true\nallow_reboot = true\npush_interval_seconds = 3600\nfldp_apply_max_attempts = 2\n";
    make(text, o);
    start_loop();
    ASSERT_TRUE(held_clock->wait_reached(30.0)) << "the restore did not reach its reboot wait";
    ASSERT_TRUE(wait_until([&] { return ftp.reboots() == 1; }));
    korvel::ScannerServerClient* client = d->scanner_server_client();
    ASSERT_TRUE(wait_until([&] {
      if (!fleet.requests_to("/api/v1/fldp/pending").empty()) return true;
      client->run_next_tick_now();
      return false;
    }, 30));
    // The tick that asked has ended: its answer (nothing pending) is taken.
    const int ticks = client->ticks_completed();
    client->run_next_tick_now();
    ASSERT_TRUE(wait_until([&] { return client->ticks_completed() > ticks; }, 30));
  }
  // The fleet server holds a packet with `entry` pending from now on (in place of any other),
  // until it is acknowledged.
  void hold_packet(const korvel::FLDPEntry& entry) {
    korvel::FLDPFile packet;
    packet.entries.push_back(entry);
    fleet.set_reply_until("GET", "/api/v1/fldp/pending", testpeers::ScriptedReply::with(200, packet.to_json()),
                          "POST", "/api/v1/fldp/ack", testpeers::ScriptedReply::with(204));
  }
  // Asks for a tick of the fleet client and returns once a tick has ended (one asked for
  // earlier may be that one: what a test asserts after it, it waits for).
  void tick() {
    korvel::ScannerServerClient* client = d->scanner_server_client();
    const int ticks = client->ticks_completed();
    client->run_next_tick_now();
    ASSERT_TRUE(wait_until([&] { return client->ticks_completed() > ticks; }, 20)) << "the fleet link is held";
  }
  const korvel::FLDPEntry airport{"Airport", "Tower", "Ground", "Ground", 121900000, "AM"};
  const korvel::FLDPEntry harbour{"Harbour", "Port", "Pilots", "Pilots", 156650000, "FM"};

  std::shared_ptr<HeldWaitClock> held_clock = std::make_shared<HeldWaitClock>(kRebootWait);
  testpeers::ScannerFtpSim ftp;
  WriteModePump pump{sim, ftp};
  testpeers::FleetFake fleet;
};

// Most often the packet's own failed write started the restore, whose write and reboot wait
// outlast the packet's retries. The packet is answered busy at once, so the fleet link goes
// on (status pushes, reboot polls) and no attempt is spent; once the restore is over, the
// packet the fleet holds at that poll -- here a replacement -- is applied, exactly once.
TEST_F(DaemonRestoreWaitTest, PacketDuringARestoreIsAnsweredBusyAndTheOneHeldAfterItIsAppliedOnce) {
  start_with_restore_held();
  hold_packet(airport);
  const std::string deferred = "scanner_server: FLDP apply deferred -- the favourites lists are being restored";
  ASSERT_TRUE(wait_until([&] {
    if (logs.contains(deferred)) return true;
    d->scanner_server_client()->run_next_tick_now();
    return false;
  }, 20)) << "the packet was not answered busy at once";
  const size_t pushes = fleet.requests_to("/api/v1/status").size();
  const size_t reboot_polls = fleet.requests_to("/api/v1/reboot/pending").size();
  const int busy = count_containing(logs, "(not counted as an attempt)");
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_TRUE(wait_until([&] { return fleet.requests_to("/api/v1/status").size() >= pushes + 3; }));
  EXPECT_TRUE(wait_until([&] { return fleet.requests_to("/api/v1/reboot/pending").size() >= reboot_polls + 3; }));
  EXPECT_TRUE(wait_until([&] { return count_containing(logs, "(not counted as an attempt)") >= busy + 3; }));
  EXPECT_TRUE(fleet.requests_to("/api/v1/fldp/ack").empty()) << "refused while the lists were being restored";
  EXPECT_EQ(sim.count("GFM"), 1u) << "a packet was written during the restore";

  // The fleet replaces the packet while the restore still runs.
  hold_packet(harbour);
  held_clock->open();
  ASSERT_TRUE(wait_until([&] {
    if (!fleet.requests_to("/api/v1/fldp/ack").empty()) return true;
    d->scanner_server_client()->run_next_tick_now();
    return false;
  }, 60));
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(tick());
  const auto acks = fleet.requests_to("/api/v1/fldp/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body, "{\"success\": true, \"error\": \"\"}");
  // The restore's write, then the packet's, each in write mode of its own.
  EXPECT_EQ(sim.count("GFM"), 2u);
  EXPECT_EQ(sim.count("EFM"), 2u);
  EXPECT_TRUE(wait_until([&] { return ftp.reboots() == 2; }));
  const std::string lists = ftp.list_file("f_list.cfg").value_or("");
  EXPECT_NE(lists.find("\tRail\t"), std::string::npos) << lists;
  EXPECT_NE(lists.find("\tHarbour\t"), std::string::npos) << lists;
  EXPECT_EQ(lists.find("\tAirport\t"), std::string::npos) << "the replaced packet was applied: " << lists;
  EXPECT_FALSE(logs.contains("giving up"));
  stop_loop();
}

// A shutdown during the restore waits for it within its bound; the packet answered busy
// meanwhile stays pending, unacknowledged and unwritten.
TEST_F(DaemonRestoreWaitTest, ShutdownDuringARestoreLeavesTheBusyPacketPending) {
  start_with_restore_held();
  hold_packet(airport);
  ASSERT_TRUE(wait_until([&] {
    if (logs.contains("scanner_server: FLDP apply deferred -- the favourites lists are being restored")) return true;
    d->scanner_server_client()->run_next_tick_now();
    return false;
  }, 20)) << "the packet was not answered busy at once";
  d->request_shutdown();
  held_clock->open();
  ASSERT_TRUE(loop->join(30.0));
  loop.reset();
  EXPECT_TRUE(fleet.requests_to("/api/v1/fldp/ack").empty());
  EXPECT_EQ(sim.count("GFM"), 1u);
}

TEST_F(DaemonE2eTest, FleetServerSeesTheStatusAndItsRebootCommandIsCarriedOutAndAcknowledged) {
  testpeers::FleetFake fleet;
  DaemonOptions o = fleet_e2e_options();
  std::string text = ini(false);
  text.replace(text.find("network_ping_timeout"), 0, "rtsp_reboot_ping_wait_seconds = 0\n");
  text += "[scanner_server]\nenabled = true\nhost = 127.0.0.1\nport = " + std::to_string(fleet.port()) +
          "\nallow_reboot = true\npush_interval_seconds = 1\n";
  make(text, o);
  start_loop();
  ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 20));

  // A status push that the fleet server accepted shows in the prefix.
  ASSERT_TRUE(wait_until([&] { return d->status->scanner_server_connected.load() == std::optional<bool>(true); }, 20));
  korvel::log.info("probe");
  EXPECT_EQ(message_ending_with(logs, "] probe"), "[NORMAL_MODE|SS_UP] probe");
  auto pushes = fleet.requests_to("/api/v1/status");
  ASSERT_FALSE(pushes.empty());
  auto body = nlohmann::json::parse(pushes.back().body);
  EXPECT_EQ(body["client"], "trelane");
  EXPECT_EQ(body["esn"], "0001A2B3C4D5");

  // A pending reboot: sent over the session's link, acknowledged, and the daemon comes back.
  fleet.push_reply("GET", "/api/v1/reboot/pending", testpeers::ScriptedReply::with(200, "{}"));
  ASSERT_TRUE(wait_until([&] { return !fleet.requests_to("/api/v1/reboot/ack").empty(); }, 30));
  auto ack = nlohmann::json::parse(fleet.requests_to("/api/v1/reboot/ack")[0].body);
  EXPECT_EQ(ack["success"], true);
  EXPECT_EQ(ack["response"], "MSM,OK\r");  // the reply as the scanner sent it
  EXPECT_EQ(sim.count("MSM"), 1u);
  ASSERT_TRUE(wait_until([&] { return count_containing(logs, "Scanner reconnected") == 1; }, 30));
  stop_loop();
  fleet.stop();
}

TEST_F(DaemonE2eTest, ScannerReconnectedOncePerOutage) {
  make(ini(false), e2e_options());
  start_loop();
  ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 20));
  for (int outage = 1; outage <= 2; ++outage) {
    sim.set_all_silent(true);
    ASSERT_TRUE(wait_until([&] { return count_containing(logs, "consecutive polls -- scheduling reconnect") == outage; }, 30))
        << "outage " << outage;
    ASSERT_TRUE(wait_until([&] { return count_containing(logs, "Reconnecting...") >= outage; }, 30));
    sim.set_all_silent(false);
    ASSERT_TRUE(wait_until([&] { return count_containing(logs, "Scanner reconnected") == outage; }, 30))
        << "outage " << outage;
    ASSERT_TRUE(wait_until([&] { return d->status->connected.load() && d->status->rtsp_state.load() == "live"; }, 30));
  }
  // Later good snapshots add nothing.
  const size_t polls = sim.count("MDL");
  ASSERT_TRUE(wait_until([&] { return sim.count("MDL") >= polls + 5; }, 10));
  EXPECT_EQ(count_containing(logs, "Scanner reconnected"), 2);
  EXPECT_EQ(count_containing(logs, "consecutive polls -- scheduling reconnect"), 2);
}

}  // namespace
}  // namespace trelane
