/*
 * Drives a client that reports scanner status to a fleet server over HTTPS, once per tick, and on
 * request also fetches pending packets, reboots and power cycles, acknowledges them and uploads
 * log lines. The fixture pairs it with a fake server and replaces its clock, credentials and
 * handlers with recorded ones. A test changes configuration, options and scripted replies first,
 * then starts the client, whose own thread runs the first tick at once; the interval of an hour
 * leaves further ticks to the test. Results are read from the fake's request record, the captured
 * log and the vectors filled by the callbacks, which share one mutex.
 */
#include "core/scanner_server_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/base/event.h"
#include "peers/fleet_fake.h"
#include "peers/test_tls.h"
#include "support/log_capture.h"
#include "support/test_support.h"

using korvel::LogLevel;
using testpeers::FleetFake;
using testpeers::ScriptedReply;

namespace {

// The value is distinctive so that log messages can be searched for it, to show that the key never
// ends up there.
const char* kToken = "sekrit-token-3f9a";

// The middle dot, the quotes and the tab are there to exercise JSON escaping. The report has no
// reported_at, so the client has to add it.
korvel::FleetStatusReport sample_report(const std::string& esn = "ESN-1") {
  korvel::FleetStatusReport r = korvel::FleetStatusReport::object();
  r["esn"] = esn;
  r["connected"] = true;
  r["state"] = "PLAYING";
  r["rtsp_state"] = "live";
  r["system"] = "Metro \u00b7 Fire";
  r["department"] = "Dispatch \"A\"";
  r["channel"] = "Ch\t1";
  r["frequency"] = "154.4300 MHz";
  r["host"] = "192.168.1.50";
  r["app_version"] = "0.4.1.99";
  r["client"] = "trelane";
  r["client_addresses"] = korvel::FleetStatusReport::array({"192.168.1.20", "10.0.0.7"});
  return r;
}

const char* kSampleBody =
    "{\"esn\": \"ESN-1\", \"connected\": true, \"state\": \"PLAYING\", \"rtsp_state\": \"live\", "
    "\"system\": \"Metro \\u00b7 Fire\", \"department\": \"Dispatch \\\"A\\\"\", "
    "\"channel\": \"Ch\\t1\", \"frequency\": \"154.4300 MHz\", \"host\": \"192.168.1.50\", "
    "\"app_version\": \"0.4.1.99\", \"client\": \"trelane\", "
    "\"client_addresses\": [\"192.168.1.20\", \"10.0.0.7\"], "
    "\"reported_at\": \"2026-01-01T00:00:00.250000Z\"}";

// A fleet client against a fake, with every callable recorded.
class ScannerServerClientPeer : public ::testing::Test {
 public:
  // The fake comes first because its port goes into the configuration. No client is built here, so
  // a test can still change cfg, options and bundle before start().
  void SetUp() override {
    fake = std::make_unique<FleetFake>();
    cfg = std::make_shared<korvel::ConfigMap>(korvel::build_default_config());
    cfg->set("scanner_server", "enabled", "true");
    cfg->set("scanner_server", "host", "127.0.0.1");
    cfg->set("scanner_server", "port", std::to_string(fake->port()));
    bundle = std::make_shared<korvel::CredentialBundle>(
        korvel::CredentialBundle{{"scanner_server_api_key", kToken}});
    options.connect_timeout_seconds = 10.0;
    options.read_timeout_seconds = 10.0;
    options.ca_file = testpeers::test_tls().ca_file;
    options.clock = std::make_shared<korvel::FakeClock>(1767225600.25);
    // Runs on the client's thread while a test may be swapping the bundle, hence the lock.
    options.load_credentials = [this] {
      std::lock_guard<std::mutex> l(mu);
      return bundle;
    };
    // An empty queue by default, so that lines logged by other tests do not reach the client.
    options.drain_logs = [] { return std::vector<korvel::LogEntry>{}; };
  }

  // The stop request goes out first, then stalled connections are released so that a tick blocked
  // on the server can end. The join has to succeed before the fixture goes away: mu and the
  // recorded vectors are declared after client, so they are destroyed before it, and the callbacks
  // use them.
  void TearDown() override {
    if (client) {
      client->stop();
      fake->release_stalled();
      EXPECT_TRUE(client->join(15.0));
    }
    fake->stop();
  }

  // The callables hold a pointer to the fixture and run on the client's thread, so what they touch
  // is guarded by mu or atomic. Tests that need another behaviour take this set and replace single
  // members.
  korvel::ScannerServerClient::Callables callables() {
    korvel::ScannerServerClient::Callables c;
    c.get_status = [this] {
      ++status_calls;
      std::lock_guard<std::mutex> l(mu);
      return report;
    };
    c.on_status = [this](const std::string& t) {
      std::lock_guard<std::mutex> l(mu);
      statuses.push_back(t);
    };
    c.on_connected = [this](bool b) {
      std::lock_guard<std::mutex> l(mu);
      connected.push_back(b);
    };
    c.apply_fldp = [this](const std::string& packet) {
      std::lock_guard<std::mutex> l(mu);
      applied.push_back(packet);
      // Scripted results are used up from the front, one per call; once there are none left,
      // applying succeeds.
      if (apply_results.empty()) return korvel::FldpApplyResult{true, "", false};
      auto r = apply_results.front();
      apply_results.erase(apply_results.begin());
      return r;
    };
    c.reboot = [this] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back("reboot");
      return reboot_result;
    };
    c.power_cycle = [this] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back("power_cycle");
      return korvel::RemoteCommandResult{true, "power cut for 5s on /dev/gpiochip1 line 17, then restored", ""};
    };
    return c;
  }

  // Building the client is enough to start its thread. With an hour between ticks, a second one
  // does not come by itself during a test.
  void start(double interval = 3600.0) {
    client = std::make_unique<korvel::ScannerServerClient>(cfg, callables(), interval, options);
    wait_ticks(1);
  }
  // A tick counts only once it has ended, so its requests and callbacks are on record when this
  // returns.
  void wait_ticks(int n) {
    ASSERT_TRUE(testsupport::wait_until([&] { return client->ticks_completed() >= n; }, 30.0))
        << "tick " << n << " did not complete";
  }
  // Runs one more tick and waits for its end.
  void tick() {
    // The count is read before the tick is asked for. Read afterwards, it might already include a
    // quick tick, and the wait would be for one too many.
    const int n = client->ticks_completed();
    client->run_next_tick_now();
    wait_ticks(n + 1);
  }
  std::vector<std::string> status_texts() {
    std::lock_guard<std::mutex> l(mu);
    return statuses;
  }
  std::vector<bool> connected_values() {
    std::lock_guard<std::mutex> l(mu);
    return connected;
  }
  std::vector<std::string> applied_packets() {
    std::lock_guard<std::mutex> l(mu);
    return applied;
  }

  std::unique_ptr<FleetFake> fake;
  std::shared_ptr<korvel::ConfigMap> cfg;
  // Handed over when the client is built, so later changes affect the next client only.
  korvel::ScannerServerClient::Options options;
  std::unique_ptr<korvel::ScannerServerClient> client;
  std::mutex mu;
  // Guarded by mu once a client is running, as are report and the vectors below.
  std::shared_ptr<const korvel::CredentialBundle> bundle;
  korvel::FleetStatusReport report = sample_report();
  std::atomic<int> status_calls{0};
  std::vector<std::string> statuses;
  std::vector<bool> connected;
  std::vector<std::string> applied;
  std::vector<korvel::FldpApplyResult> apply_results;
  korvel::RemoteCommandResult reboot_result{true, "MSM,OK", ""};
  // Names of the command handlers in the order they ran.
  std::vector<std::string> order;
};

TEST_F(ScannerServerClientPeer, FirstStatusPushRightAfterStartWithExactBodyAndHeaders) {
  testsupport::LogCapture logs;
  start();
  const auto reqs = fake->requests_to("/api/v1/status");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/status");
  EXPECT_EQ(reqs[0].body, kSampleBody);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
  // With an Expect header the client would first wait for the server's interim answer before
  // sending the body.
  EXPECT_FALSE(reqs[0].has_header("Expect"));
  EXPECT_EQ(connected_values(), std::vector<bool>{true});
  // A successful push reports true through on_connected but sends no status text; that is kept for
  // failures.
  EXPECT_TRUE(status_texts().empty());
  EXPECT_TRUE(logs.has("scanner_server push OK", LogLevel::Debug));
  // Nothing else is switched on: one request in the tick.
  EXPECT_EQ(fake->requests().size(), 1u);
}

TEST_F(ScannerServerClientPeer, ExtraFieldsAreDroppedAndAGivenReportTimeIsKept) {
  report["zeta"] = 1;
  report["alpha'"] = "x";
  report["reported_at"] = "2025-05-05T05:05:05Z";
  testsupport::LogCapture logs;
  start();
  const auto reqs = fake->requests_to("/api/v1/status");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.find("zeta"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("\"client_addresses\": [\"192.168.1.20\", \"10.0.0.7\"], "
                              "\"reported_at\": \"2025-05-05T05:05:05Z\"}"),
            std::string::npos)
      << reqs[0].body;
  // The names come out sorted, although zeta was set first. They are quoted as Python would do it:
  // single quotes, but double quotes for a name that contains an apostrophe.
  EXPECT_TRUE(logs.has("scanner_server: dropping fields the API doesn't accept: [\"alpha'\", 'zeta']",
                       LogLevel::Warning));
}

// One way for the push to fail. The arrange step runs on a fresh fixture before the client starts,
// and may replace the fake or change the options.
struct OutcomeCase {
  const char* name;
  std::function<void(ScannerServerClientPeer&)> arrange;
  std::string warning_prefix;  // empty: the tick's handler reports it
  // True where the whole warning is known; otherwise the text after the prefix depends on the
  // system or the TLS library and only the prefix is compared.
  bool exact = false;
};

TEST_F(ScannerServerClientPeer, EachFailureGivesItsOutcomeClassAndLogLines) {
  const std::vector<OutcomeCase> cases = {
      {"404", [](auto& t) { t.fake->set_reply("POST", "/api/v1/status", ScriptedReply::with(404)); },
       "scanner_server push failed: HTTP 404", true},
      {"500", [](auto& t) { t.fake->set_reply("POST", "/api/v1/status", ScriptedReply::with(500)); },
       "scanner_server push failed: HTTP 500", true},
      {"redirect",
       [](auto& t) {
         // The redirect leads back to the same fake, so that following it would leave a request to
         // /elsewhere on record.
         t.fake->set_reply("POST", "/api/v1/status",
                           ScriptedReply::redirect("https://127.0.0.1:" + std::to_string(t.fake->port()) +
                                                   "/elsewhere"));
       },
       "scanner_server push failed: HTTP 302", true},
      {"refused",
       [](auto& t) {
         // A fake is started just to obtain a free port and then shut down, so that the port has
         // no listener and the connection is refused.
         auto other = std::make_unique<FleetFake>();
         const int port = other->port();
         other->stop();
         other.reset();
         t.cfg->set("scanner_server", "port", std::to_string(port));
       },
       "scanner_server push failed: "},
      {"untrusted certificate",
       [](auto& t) { t.options.ca_file = testpeers::test_tls().other_ca_file; },
       "scanner_server push failed: "},
      {"wrong host name",
       [](auto& t) {
         // The new fake has a port of its own, so the configuration has to follow.
         t.fake->stop();
         t.fake = std::make_unique<FleetFake>(FleetFake::Tls::WrongHost);
         t.cfg->set("scanner_server", "port", std::to_string(t.fake->port()));
       },
       "scanner_server push failed: "},
      {"stalled server",
       [](auto& t) {
         // The server accepts the request but does not answer, so the read time-out ends it; 0.3 s
         // instead of 10 s keeps the test short.
         t.options.read_timeout_seconds = 0.3;
         t.fake->set_reply("POST", "/api/v1/status", ScriptedReply::stalling());
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake, configuration and options by running the fixture's steps by
    // hand. The first pass undoes the SetUp the framework made, and the framework's final TearDown
    // ends the last client.
    TearDown();
    client.reset();
    // SetUp does not clear the recorded values, so those of the previous case have to go here.
    statuses.clear();
    connected.clear();
    SetUp();
    c.arrange(*this);
    testsupport::LogCapture logs;
    start();
    const auto warnings = logs.matching("scanner_server push failed", LogLevel::Warning);
    if (c.warning_prefix.empty()) {
      // A read time-out is not one of the expected push failures: it is logged as an error by the
      // tick, and neither callback runs, whereas the other cases report false.
      EXPECT_TRUE(warnings.empty());
      EXPECT_TRUE(logs.has("scanner_server push failed unexpectedly", LogLevel::Error));
      EXPECT_TRUE(status_texts().empty());
      EXPECT_TRUE(connected_values().empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      if (c.exact) {
        EXPECT_EQ(warnings[0], c.warning_prefix);
      }
      EXPECT_EQ(warnings[0].rfind(c.warning_prefix, 0), 0u) << warnings[0];
      // Something has to follow the prefix: a warning without a reason would fail here.
      EXPECT_GT(warnings[0].size(), std::string("scanner_server push failed: ").size());
      // The status text passed to the owner is the same line as the logged warning.
      EXPECT_EQ(status_texts(), std::vector<std::string>{warnings[0]});
      EXPECT_EQ(connected_values(), std::vector<bool>{false});
      EXPECT_FALSE(logs.contains("failed unexpectedly"));
    }
    EXPECT_TRUE(fake->requests_to("/elsewhere").empty());
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find(kToken), std::string::npos) << m;
  }
}

TEST_F(ScannerServerClientPeer, UnusableHostOrPortFailsUnexpectedlyWithoutConnecting) {
  // The hosts would change the meaning of a URL if pasted into it (path, query, user name, blank,
  // open bracket). The ports are not a number, or lie above the limit of 65535.
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1/evil?x=", std::to_string(fake->port())},
           {"user@127.0.0.1", std::to_string(fake->port())},
           {"127.0.0.1", "84x3"},
           {"127.0.0.1", "70000"},
           {"127.0.0.1 evil", "1"},
           {"[::1", "1"}}) {
    SCOPED_TRACE(host + " " + port);
    // The previous client is joined before the configuration changes, so that its thread cannot
    // add to the records of the next round.
    if (client) {
      client->stop();
      ASSERT_TRUE(client->join(10.0));
      client.reset();
    }
    connected.clear();
    cfg->set("scanner_server", "host", host);
    cfg->set("scanner_server", "port", port);
    testsupport::LogCapture logs;
    start();
    EXPECT_TRUE(logs.has("scanner_server push failed unexpectedly", LogLevel::Error));
    EXPECT_TRUE(connected_values().empty());
  }
  EXPECT_TRUE(fake->requests().empty());
}

TEST_F(ScannerServerClientPeer, SkipsWithoutHostKeyOrEsnAndAsksInThatOrder) {
  // A host made only of blanks counts as not configured, and the credentials hold no host to fall
  // back on.
  cfg->set("scanner_server", "host", "  ");
  testsupport::LogCapture logs;
  start();
  EXPECT_TRUE(logs.has("scanner_server: no host configured \u2014 skipping push", LogLevel::Info));
  // The status report is not even built until both a host and a key are there.
  EXPECT_EQ(status_calls.load(), 0);

  // The client is still running: configuration and credentials are looked up again at each tick,
  // so a change takes effect without a restart.
  cfg->set("scanner_server", "host", "127.0.0.1");
  {
    std::lock_guard<std::mutex> l(mu);
    bundle = std::make_shared<korvel::CredentialBundle>(
        korvel::CredentialBundle{{"scanner_server_api_key", ""}});
  }
  tick();
  EXPECT_TRUE(logs.has("scanner_server: no API key configured \u2014 skipping push", LogLevel::Info));
  EXPECT_EQ(status_calls.load(), 0);

  {
    std::lock_guard<std::mutex> l(mu);
    bundle = std::make_shared<korvel::CredentialBundle>(
        korvel::CredentialBundle{{"scanner_server_api_key", kToken}});
    report["esn"] = "";
  }
  tick();
  EXPECT_TRUE(logs.has("scanner_server: no ESN yet \u2014 skipping push", LogLevel::Info));
  EXPECT_TRUE(fake->requests().empty());
  // A skipped push is neither a success nor a failure, so on_connected is not called.
  EXPECT_TRUE(connected_values().empty());
}

TEST_F(ScannerServerClientPeer, AddressComesFromTheCredentialsFileWhereTheConfigurationIsBlank) {
  cfg->set("scanner_server", "host", "");
  cfg->set("scanner_server", "port", " ");
  // Blanks around the host are trimmed, and the port is stored as a JSON number here, not as text;
  // both forms have to work.
  bundle = std::make_shared<korvel::CredentialBundle>(korvel::CredentialBundle{
      {"scanner_server_api_key", kToken},
      {"scanner_server_host", " 127.0.0.1 "},
      {"scanner_server_port", fake->port()}});
  start();
  EXPECT_EQ(fake->requests_to("/api/v1/status").size(), 1u);
}

TEST_F(ScannerServerClientPeer, PendingPacketIsDiscardedAtStartThenAppliedAndAcknowledged) {
  // The switch is read without regard to case.
  cfg->set("scanner_server", "apply_fldp", "TRUE");
  fake->push_reply("GET", "/api/v1/fldp/pending", ScriptedReply::with(200, "{\"korvel_fldp\": 1}"));
  testsupport::LogCapture logs;
  start();
  EXPECT_TRUE(applied_packets().empty());
  auto acks = fake->requests_to("/api/v1/fldp/ack");
  // The first tick fetches the waiting packet but does not apply it. It is acknowledged as a
  // failure with the reason, which tells the server that it was discarded.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].target, "/api/v1/fldp/ack?esn=ESN-1");
  EXPECT_EQ(acks[0].body, "{\"success\": false, \"error\": \"discarded on startup -- client (re)started, not applied\"}");
  EXPECT_EQ(acks[0].header("Content-Type"), "application/json");
  EXPECT_EQ(acks[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_TRUE(logs.has(
      "scanner_server: discarding pending FLDP for esn=ESN-1 found on startup -- stale from before a "
      "restart, not applying automatically (re-push from the dashboard if still wanted)",
      LogLevel::Warning));
  const auto polls = fake->requests_to("/api/v1/fldp/pending");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].method, "GET");
  EXPECT_EQ(polls[0].target, "/api/v1/fldp/pending?esn=ESN-1");
  // A poll has no body, so it has no content type either.
  EXPECT_FALSE(polls[0].has_header("Content-Type"));
  EXPECT_EQ(polls[0].body, "");

  // The next packet is applied, the text exactly as sent, and acknowledged as a success.
  fake->push_reply("GET", "/api/v1/fldp/pending", ScriptedReply::with(200, "  {\"korvel_fldp\": 2}\n"));
  tick();
  // Blanks and the final newline are kept: the handler gets the body untouched, not a reformatted
  // JSON text.
  EXPECT_EQ(applied_packets(), std::vector<std::string>{"  {\"korvel_fldp\": 2}\n"});
  acks = fake->requests_to("/api/v1/fldp/ack");
  // The fake's record covers both ticks, so the discard is the first entry and the success the
  // second.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].body, "{\"success\": true, \"error\": \"\"}");
  EXPECT_TRUE(logs.has("scanner_server: pending FLDP found for esn=ESN-1 -- applying to scanner", LogLevel::Info));
  EXPECT_TRUE(logs.has("scanner_server: FLDP applied successfully for esn=ESN-1", LogLevel::Info));
}

TEST_F(ScannerServerClientPeer, NothingPendingAtStartMeansTheFirstPacketIsApplied) {
  cfg->set("scanner_server", "apply_fldp", "true");
  // An answer of 200 with nothing but white space means that nothing is pending. It still
  // completes the start-up check, so the packet at the next tick is no longer treated as stale.
  fake->push_reply("GET", "/api/v1/fldp/pending", ScriptedReply::with(200, " \r\n "));
  start();
  EXPECT_TRUE(fake->requests_to("/api/v1/fldp/ack").empty());
  fake->push_reply("GET", "/api/v1/fldp/pending", ScriptedReply::with(200, "{}"));
  tick();
  EXPECT_EQ(applied_packets(), std::vector<std::string>{"{}"});
}

TEST_F(ScannerServerClientPeer, RetryableFailureIsRetriedAndAcknowledgedAfterTheLastAttempt) {
  cfg->set("scanner_server", "apply_fldp", "true");
  // Blanks around the number are accepted.
  cfg->set("scanner_server", "fldp_apply_max_attempts", " 3 ");
  apply_results = {{false, "ftp refused", true}, {false, "ftp refused", true}, {false, "ftp refused", true}};
  testsupport::LogCapture logs;
  start();  // nothing pending: the start-up check is done
  // Unlike a pushed reply, which serves one request, this one stays, just as a server would go on
  // offering a packet that has not been acknowledged.
  fake->set_reply("GET", "/api/v1/fldp/pending", ScriptedReply::with(200, "{\"p\": 1}"));
  tick();
  tick();
  // After attempts 1 and 2 nothing is acknowledged, because an acknowledgement would end the
  // packet's life on the server and there would be nothing to retry.
  EXPECT_TRUE(fake->requests_to("/api/v1/fldp/ack").empty());
  EXPECT_TRUE(logs.has("scanner_server: FLDP apply failed for esn=ESN-1 (attempt 1/3) -- will retry on next poll cycle: ftp refused", LogLevel::Warning));
  EXPECT_TRUE(logs.has("scanner_server: FLDP apply failed for esn=ESN-1 (attempt 2/3) -- will retry on next poll cycle: ftp refused", LogLevel::Warning));
  tick();
  EXPECT_TRUE(logs.has("scanner_server: FLDP apply failed for esn=ESN-1 after 3 attempts, giving up: ftp refused", LogLevel::Warning));
  const auto acks = fake->requests_to("/api/v1/fldp/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body, "{\"success\": false, \"error\": \"ftp refused\"}");
  EXPECT_EQ(applied_packets().size(), 3u);
}

// A packet refused because the favourites lists were in use was never tried: however
// often that happens, its real attempts are counted as before, neither reset nor spent.
TEST_F(ScannerServerClientPeer, BusyAnswersAreNeverCountedAsAttempts) {
  cfg->set("scanner_server", "apply_fldp", "true");
  cfg->set("scanner_server", "fldp_apply_max_attempts", "2");
  const korvel::FldpApplyResult refused{false, "ftp refused", true};
  korvel::FldpApplyResult busy{false, "the favourites lists are being restored", true};
  // The result is retryable like the refusals; only this flag tells the two apart.
  busy.busy = true;
  // With a limit of 2 the count goes 1, 1, 1, 1, 2 over five ticks. Counting busy answers would
  // give up at the second tick, and resetting on them would leave the fifth tick at attempt 1 of
  // 2.
  apply_results = {refused, busy, busy, busy, refused};
  testsupport::LogCapture logs;
  start();  // nothing pending: the start-up check is done
  fake->set_reply("GET", "/api/v1/fldp/pending", ScriptedReply::with(200, "{\"p\": 1}"));
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_EQ(applied_packets().size(), 4u);
  EXPECT_TRUE(fake->requests_to("/api/v1/fldp/ack").empty()) << "given up on refusals while busy";
  EXPECT_EQ(logs.matching("scanner_server: FLDP apply for esn=ESN-1 deferred -- the favourites lists are being "
                          "restored -- will retry on next poll cycle (not counted as an attempt)",
                          LogLevel::Info)
                .size(),
            3u);
  // The second real failure is the last of two attempts.
  tick();
  EXPECT_TRUE(logs.has("scanner_server: FLDP apply failed for esn=ESN-1 after 2 attempts, giving up: ftp refused",
                       LogLevel::Warning));
  const auto acks = fake->requests_to("/api/v1/fldp/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body, "{\"success\": false, \"error\": \"ftp refused\"}");
}

TEST_F(ScannerServerClientPeer, ApplyHandlerThatThrowsIsAFinalFailure) {
  cfg->set("scanner_server", "apply_fldp", "true");
  start();
  // The handler cannot be changed in a running client, so this one is ended and another is built
  // with the throwing handler.
  client->stop();
  ASSERT_TRUE(client->join(10.0));
  auto c = callables();
  c.apply_fldp = [](const std::string&) -> korvel::FldpApplyResult { throw std::runtime_error("bad packet"); };
  // The pushed reply is served before the standing one. The first tick of the new client therefore
  // finds nothing and completes its start-up check, and the second gets the packet to apply.
  fake->push_reply("GET", "/api/v1/fldp/pending", ScriptedReply::with(204));
  fake->set_reply("GET", "/api/v1/fldp/pending", ScriptedReply::with(200, "{}"));
  testsupport::LogCapture logs;
  client = std::make_unique<korvel::ScannerServerClient>(cfg, c, 3600.0, options);
  wait_ticks(1);
  tick();
  const auto msgs = logs.messages();
  // Gives the index of the first message with this prefix, or -1 if there is none. That is why the
  // test asks for an index of at least 0 first: -1 would also satisfy the "less than" that
  // follows.
  auto pos = [&](const std::string& prefix) {
    for (size_t i = 0; i < msgs.size(); ++i) if (msgs[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1L;
  };
  ASSERT_GE(pos("scanner_server: apply_fldp callback raised"), 0);
  EXPECT_LT(pos("scanner_server: apply_fldp callback raised"),
            pos("scanner_server: FLDP apply failed for esn=ESN-1: bad packet"));
  const auto acks = fake->requests_to("/api/v1/fldp/ack");
  // One acknowledgement after one attempt: an exception is not retried, and its text becomes the
  // error sent to the server.
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body, "{\"success\": false, \"error\": \"bad packet\"}");
}

TEST_F(ScannerServerClientPeer, RebootAndPowerCyclePendingRunOnceEachAndAreAcknowledged) {
  cfg->set("scanner_server", "allow_reboot", "true");
  cfg->set("scanner_server", "allow_power_cycle", "True");
  // The slash and the blank have to be percent-encoded in the query, while the dot and the hyphen
  // may stay. Log lines show the serial as it is.
  report["esn"] = "A/B C.d-e";
  reboot_result = {true, "", ""};
  fake->push_reply("GET", "/api/v1/reboot/pending", ScriptedReply::with(200, "{}"));
  // For commands the status 200 alone means pending, even with an empty body; for packets an empty
  // body means there is none.
  fake->push_reply("GET", "/api/v1/power_cycle/pending", ScriptedReply::with(200));
  testsupport::LogCapture logs;
  start();
  {
    std::lock_guard<std::mutex> l(mu);
    // Both ran in the very first tick, reboot first. Commands found at start are carried out, not
    // discarded as a packet is.
    EXPECT_EQ(order, (std::vector<std::string>{"reboot", "power_cycle"}));
  }
  const auto rb = fake->requests_to("/api/v1/reboot/ack");
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(rb[0].target, "/api/v1/reboot/ack?esn=A%2FB%20C.d-e");
  // The empty response is sent as it is; "(no response)" appears in the log line only.
  EXPECT_EQ(rb[0].body, "{\"success\": true, \"response\": \"\", \"error\": \"\"}");
  const auto pc = fake->requests_to("/api/v1/power_cycle/ack");
  ASSERT_EQ(pc.size(), 1u);
  EXPECT_EQ(pc[0].body,
            "{\"success\": true, \"response\": \"power cut for 5s on /dev/gpiochip1 line 17, then restored\", \"error\": \"\"}");
  EXPECT_TRUE(logs.has("scanner_server: pending reboot found for esn=A/B C.d-e -- sending MSM,0300", LogLevel::Info));
  EXPECT_TRUE(logs.has("scanner_server: reboot command sent for esn=A/B C.d-e -> (no response)", LogLevel::Info));
  EXPECT_TRUE(logs.has("scanner_server: power cycle completed for esn=A/B C.d-e -> power cut for 5s on /dev/gpiochip1 line 17, then restored", LogLevel::Info));
  const auto polls = fake->requests_to("/api/v1/reboot/pending");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].target, "/api/v1/reboot/pending?esn=A%2FB%20C.d-e");

  // Nothing pending at the next tick: no handler, no acknowledgement.
  tick();
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(order.size(), 2u);
  }
  EXPECT_EQ(fake->requests_to("/api/v1/reboot/ack").size(), 1u);
}

TEST_F(ScannerServerClientPeer, FailingRebootHandlerIsAcknowledgedAsAFailure) {
  cfg->set("scanner_server", "allow_reboot", "true");
  reboot_result = {false, "", "no scanner host configured"};
  fake->push_reply("GET", "/api/v1/reboot/pending", ScriptedReply::with(200));
  // The failing acknowledgement is a second, separate fault. It gets its own warning and is not
  // sent again within the tick, as the single entry below shows.
  fake->set_reply("POST", "/api/v1/reboot/ack", ScriptedReply::with(500));
  testsupport::LogCapture logs;
  start();
  EXPECT_TRUE(logs.has("scanner_server: reboot command failed for esn=ESN-1: no scanner host configured", LogLevel::Warning));
  EXPECT_TRUE(logs.has("scanner_server reboot ack failed: HTTP 500", LogLevel::Warning));
  const auto acks = fake->requests_to("/api/v1/reboot/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body, "{\"success\": false, \"response\": \"\", \"error\": \"no scanner host configured\"}");
}

TEST_F(ScannerServerClientPeer, OneTickSendsTheNewest200Of201QueuedLogLines) {
  cfg->set("scanner_server", "push_logs", "true");
  // An empty function makes the client read the process-wide log queue instead of a substitute.
  options.drain_logs = {};  // the shared queue
  // Lines left by earlier tests would shift the numbering, so the queue is emptied first.
  korvel::scanner_server_log_handler().drain();
  for (int i = 0; i < 201; ++i) korvel::log.info("queued line %d", i);
  testsupport::LogCapture logs;
  start();
  const auto posts = fake->requests_to("/api/v1/logs");
  ASSERT_EQ(posts.size(), 1u);
  // The ordered JSON type keeps the keys as they were sent, so that their order can be checked
  // too.
  const auto body = nlohmann::ordered_json::parse(posts[0].body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin().key(), "esn");
  EXPECT_EQ(body["esn"], "ESN-1");
  const auto& entries = body["entries"];
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries[0]["level"], "INFO");
  EXPECT_NE(entries[0]["message"].get<std::string>().find("queued line 1"), std::string::npos);
  EXPECT_NE(entries[199]["message"].get<std::string>().find("queued line 200"), std::string::npos);
  EXPECT_EQ(entries[0].begin().key(), "level");
  EXPECT_EQ(std::next(entries[0].begin()).key(), "message");
  EXPECT_EQ(std::next(entries[0].begin(), 2).key(), "logged_at");
  EXPECT_TRUE(logs.has("scanner_server: dropping 1 overflow log entries (max 200 per push)", LogLevel::Debug));
  EXPECT_TRUE(logs.has("scanner_server log push OK (200 entries)", LogLevel::Debug));
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
}

TEST_F(ScannerServerClientPeer, StopDuringTheWaitEndsTheThreadPromptly) {
  start(3600.0);
  // True means that the thread ended within the bound, far sooner than the hour it was waiting
  // for.
  EXPECT_TRUE(client->stop(10.0));
  EXPECT_TRUE(client->stop());  // a second stop changes nothing
  EXPECT_EQ(client->ticks_completed(), 1);
}

// A stop that comes while a command runs (a shutdown) lets that command end with its
// acknowledgement, so that it is not carried out again at the next start, and starts no
// further step: another command found now (a power cycle) would be cut off by the process's
// end without its acknowledgement.
TEST_F(ScannerServerClientPeer, StopDuringACommandFinishesItsAcknowledgementAndStartsNoFurtherStep) {
  cfg->set("scanner_server", "allow_reboot", "true");
  cfg->set("scanner_server", "allow_power_cycle", "true");
  cfg->set("scanner_server", "push_logs", "true");
  // The first event tells the test that the handler is running, the second lets the handler go on.
  // Both are captured by reference, so the thread has to end before the test returns; the second
  // stop sees to that.
  korvel::Event in_reboot, release;
  auto c = callables();
  c.reboot = [&] {
    in_reboot.set();
    // The wait is bounded so that a failing test cannot leave the thread blocked for good.
    release.wait(30.0);
    return korvel::RemoteCommandResult{true, "ok", ""};
  };
  // There is always a line to send, so a log step that ran after the stop would leave a request on
  // record.
  options.drain_logs = [] { return std::vector<korvel::LogEntry>{{"INFO", "m", "2026-01-01T00:00:00Z"}}; };
  fake->push_reply("GET", "/api/v1/reboot/pending", ScriptedReply::with(200));
  fake->push_reply("GET", "/api/v1/power_cycle/pending", ScriptedReply::with(200));
  // Built directly because start() waits for the first tick to end, and the handler is holding
  // that tick open.
  client = std::make_unique<korvel::ScannerServerClient>(cfg, c, 3600.0, options);
  ASSERT_TRUE(in_reboot.wait(30.0));
  EXPECT_FALSE(client->stop(0.2));  // the handler still blocks the tick
  release.set();
  // The same stop with a bound returns once the acknowledgement is through.
  EXPECT_TRUE(client->stop(30.0));
  const auto acks = fake->requests_to("/api/v1/reboot/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].body, "{\"success\": true, \"response\": \"ok\", \"error\": \"\"}");
  // The power cycle is not even polled for, so its pending reply stays with the fake.
  EXPECT_TRUE(fake->requests_to("/api/v1/power_cycle/pending").empty());
  EXPECT_TRUE(fake->requests_to("/api/v1/power_cycle/ack").empty());
  EXPECT_TRUE(fake->requests_to("/api/v1/logs").empty());
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_TRUE(order.empty()) << "the power-cycle handler ran after the stop";
  }
}

// The owner's shutdown can begin while the client is between polling a command and running
// it: the command is then neither run nor acknowledged, so the server keeps it.
TEST_F(ScannerServerClientPeer, OwnersStopFlagLeavesACommandFoundPendingUnrunAndUnacknowledged) {
  struct Case {
    const char* allow_key;
    const char* pending;
    const char* ack;
    // A tick with one command switched on asks for the report twice: for the push, then for the
    // command step. Call 2 is thus the command step of the first tick and call 4 that of the
    // second.
    int stop_at_status_call;  // get_status call in which the owner's shutdown begins
    const char* left_line;
  } cases[] = {
      // The first packet after start is discarded, not applied: the packet comes at the
      // second tick (its status calls are the third and fourth).
      {"apply_fldp", "/api/v1/fldp/pending", "/api/v1/fldp/ack", 4,
       "scanner_server: pending FLDP for esn=ESN-1 left for the next start -- shutting down"},
      {"allow_reboot", "/api/v1/reboot/pending", "/api/v1/reboot/ack", 2,
       "scanner_server: pending reboot for esn=ESN-1 left for the next start -- shutting down"},
      {"allow_power_cycle", "/api/v1/power_cycle/pending", "/api/v1/power_cycle/ack", 2,
       "scanner_server: pending power cycle for esn=ESN-1 left for the next start -- shutting down"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.allow_key);
    // The fake serves all three cases, so its record has to be emptied before the counts below
    // mean anything.
    fake->clear_requests();
    cfg->set("scanner_server", "apply_fldp", "false");
    cfg->set("scanner_server", "allow_reboot", "false");
    cfg->set("scanner_server", "allow_power_cycle", "false");
    cfg->set("scanner_server", k.allow_key, "true");
    std::atomic<int> calls{0};
    std::atomic<bool> shutting_down{false};
    std::atomic<int> handled{0};
    auto c = callables();
    c.get_status = [&] {
      // The flag rises while the report is being built, before the command is polled, so the
      // client learns of the shutdown only with the command in hand.
      if (++calls == k.stop_at_status_call) shutting_down = true;
      return sample_report();
    };
    c.apply_fldp = [&](const std::string&) {
      ++handled;
      return korvel::FldpApplyResult{true, "", false};
    };
    c.reboot = c.power_cycle = [&] {
      ++handled;
      return korvel::RemoteCommandResult{true, "", ""};
    };
    // A copy, because the new function refers to variables of this round and must not stay in the
    // fixture's options.
    auto o = options;
    o.stop_requested = [&] { return shutting_down.load(); };
    if (k.stop_at_status_call > 2) {
      // Nothing pending at the first tick, the packet at the second.
      fake->push_reply("GET", k.pending, ScriptedReply::with(204));
    }
    fake->push_reply("GET", k.pending, ScriptedReply::with(200, "{\"format\": \"korvel_fldp\"}"));
    testsupport::LogCapture logs;
    client = std::make_unique<korvel::ScannerServerClient>(cfg, c, 3600.0, o);
    if (k.stop_at_status_call > 2) {
      // The start-up check has to be over before the packet is offered, otherwise it would be
      // discarded instead of left.
      wait_ticks(1);
      client->run_next_tick_now();
    }
    // The thread ends by itself once the owner's flag holds.
    ASSERT_TRUE(client->join(30.0));
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(fake->requests_to(k.pending).size(), k.stop_at_status_call > 2 ? 2u : 1u);
    EXPECT_TRUE(fake->requests_to(k.ack).empty());
    EXPECT_TRUE(logs.has(k.left_line, LogLevel::Info));
    // The callables refer to counters that end with this round, so the client goes first.
    client.reset();
  }
}

TEST_F(ScannerServerClientPeer, FailingStatusBuilderEndsOnlyItsStep) {
  cfg->set("scanner_server", "apply_fldp", "true");
  auto c = callables();
  std::atomic<int> calls{0};
  c.get_status = [&]() -> korvel::FleetStatusReport {
    // Only the first call throws; it is the one made for the status push.
    if (calls.fetch_add(1) == 0) throw std::runtime_error("no snapshot");
    return sample_report();
  };
  testsupport::LogCapture logs;
  client = std::make_unique<korvel::ScannerServerClient>(cfg, c, 3600.0, options);
  wait_ticks(1);
  EXPECT_TRUE(logs.has("scanner_server push failed unexpectedly", LogLevel::Error));
  // The packet step builds its own report instead of reusing the push's, so it still has a serial
  // to poll with after the push has failed.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(fake->requests_to("/api/v1/status").empty());
  EXPECT_EQ(fake->requests_to("/api/v1/fldp/pending").size(), 1u);
}

TEST(ScannerServerClient, IntervalThatIsNotAFiniteNumberOfAtLeastOneSecondFallsBack) {
  auto cfg = std::make_shared<korvel::ConfigMap>(korvel::build_default_config());
  // Not a number, infinite, under one second, zero and negative: each falls back to 30 seconds
  // with one warning.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 0.5, 0.0, -3.0}) {
    testsupport::LogCapture logs;
    korvel::ScannerServerClient::Callables c;
    c.get_status = [] { return sample_report(); };
    korvel::ScannerServerClient client(cfg, c, bad);
    EXPECT_EQ(client.interval_seconds(), 30.0);
    EXPECT_TRUE(client.stop(10.0));
    EXPECT_EQ(logs.matching("scanner_server: push interval", LogLevel::Warning).size(), 1u);
  }
  testsupport::LogCapture logs;
  korvel::ScannerServerClient::Callables c;
  c.get_status = [] { return sample_report(); };
  // Exactly one second is the smallest interval taken as given, without a warning.
  korvel::ScannerServerClient client(cfg, c, 1.0);
  EXPECT_EQ(client.interval_seconds(), 1.0);
  EXPECT_TRUE(client.stop(10.0));
  EXPECT_TRUE(logs.matching("scanner_server: push interval", LogLevel::Warning).empty());
}

TEST(ScannerServerClient, AVeryLongIntervalStillPausesBetweenTicks) {
  // A finite interval of centuries is accepted as given; the thread must still wait
  // between ticks instead of running them back to back.
  auto cfg = std::make_shared<korvel::ConfigMap>(korvel::build_default_config());
  // A signed 64-bit count of nanoseconds ends near 9.2e9 seconds, about 292 years. Both values lie
  // beyond it, so a plain conversion to such a clock would overflow and the wait could end at
  // once.
  for (double interval : {1e10, 1e300}) {
    SCOPED_TRACE(interval);
    auto second_tick = std::make_shared<korvel::Event>();
    auto drains = std::make_shared<std::atomic<int>>(0);
    korvel::ScannerServerClient::Options o;
    // The log queue is drained in the tick, so the calls serve as a tick counter. fetch_add
    // returns the value before the addition, so 1 marks the second call.
    o.drain_logs = [second_tick, drains] {
      if (drains->fetch_add(1) == 1) second_tick->set();
      return std::vector<korvel::LogEntry>{};
    };
    korvel::ScannerServerClient::Callables c;
    c.get_status = [] { return sample_report(); };
    korvel::ScannerServerClient client(cfg, c, interval, o);
    EXPECT_EQ(client.interval_seconds(), interval);
    // Back to back, the second tick would follow the first within microseconds.
    EXPECT_FALSE(second_tick->wait(0.5));
    EXPECT_TRUE(client.stop(10.0));
    // Stopping ends the long wait without running another tick.
    EXPECT_EQ(client.ticks_completed(), 1);
  }
}

TEST(ScannerServerClient, ApiKeyAndAddressFromTheCredentialsFile) {
  using korvel::CredentialBundle;
  auto loader = [](CredentialBundle b) {
    return [b] { return std::make_shared<const CredentialBundle>(b); };
  };
  // The key is passed on with its blanks, unlike the host, which is trimmed before use.
  EXPECT_EQ(korvel::get_scanner_server_api_key(loader({{"scanner_server_api_key", " k "}})), " k ");
  EXPECT_EQ(korvel::get_scanner_server_api_key(loader({{"scanner_server_api_key", ""}})), "");
  EXPECT_EQ(korvel::get_scanner_server_api_key(loader(CredentialBundle::object())), "");
  {
    testsupport::LogCapture logs;
    // A loader that throws counts as having no key: the caller gets an empty string and the reason
    // goes to the debug log.
    EXPECT_EQ(korvel::get_scanner_server_api_key(
                  []() -> std::shared_ptr<const CredentialBundle> { throw std::runtime_error("boom"); }),
              "");
    EXPECT_TRUE(logs.has("s3_creds load error: boom", LogLevel::Debug));
  }
  const auto a = korvel::get_scanner_server_config_from_enc(
      loader({{"scanner_server_host", "fleet.example"}, {"scanner_server_port", 9443}}));
  ASSERT_TRUE(a.has_value());
  // The numeric port comes back as text, the form in which the configuration holds it too.
  EXPECT_EQ(*a, (korvel::ServerAddress{"fleet.example", "9443"}));
  EXPECT_FALSE(korvel::get_scanner_server_config_from_enc(loader(CredentialBundle::object())).has_value());
  // Storing a key through this function is refused with an exception, while the delete below
  // returns normally.
  EXPECT_THROW(korvel::set_scanner_server_api_key("x"), std::runtime_error);
  korvel::delete_scanner_server_api_key();
}

}  // namespace
