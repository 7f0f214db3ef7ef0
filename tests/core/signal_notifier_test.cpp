/*
 * Exercises the notifier from configuration switch to HTTP request, against a fake gateway that
 * records what it receives and plays scripted replies. A send call first checks the master switch
 * and then the event's own switch, and either logs why it stopped or starts a background request
 * whose outcome is logged later. Because requests run in the background, the tests wait for the
 * fake to see them, or for the in-flight count to reach zero, before reading requests or logs. A
 * fake clock pins the time, so message headers can be compared exactly. The last two tests need no
 * gateway and check how settings, identity and header text are derived.
 */
#include "core/signal_notifier.h"

#include <gtest/gtest.h>

#include <functional>

#include "peers/signal_fake.h"
#include "support/log_capture.h"
#include "support/test_support.h"

using korvel::LogLevel;
using testpeers::ScriptedReply;
using testpeers::SignalFake;

namespace {

const char* kSender = "+15550001111";
const char* kRecipient = "+15550002222";
constexpr double kWall = 1767225600.0;

// Opens the master switch and the twelve event switches, so a test has to close just the gate it
// is about. The sender is padded with spaces on purpose: the expected request carries it without
// them, which proves it is trimmed before sending.
korvel::ConfigMap all_on(const std::string& api_url) {
  korvel::ConfigMap cfg = korvel::build_default_config();
  cfg.set("notifications", "enabled", "true");
  for (const char* key : {"notify_reconnected", "notify_offline", "notify_disconnected", "notify_reboot",
                          "notify_reboot_ineffective", "notify_rtsp_lost", "notify_rtsp_reconnected",
                          "notify_recorded_locally", "notify_s3_upload", "notify_upload_failed",
                          "notify_app_started", "notify_app_shutdown"}) {
    cfg.set("notifications", key, "true");
  }
  cfg.set("notifications", "signal_api_url", api_url);
  cfg.set("notifications", "signal_sender", std::string(" ") + kSender + " ");
  cfg.set("notifications", "signal_recipient", kRecipient);
  return cfg;
}

// The loader returns a null bundle, so the gateway URL and numbers come from the ConfigMap that
// each test passes in.
korvel::SignalNotifierOptions test_options() {
  korvel::SignalNotifierOptions o;
  o.connect_timeout_seconds = 10.0;
  o.read_timeout_seconds = 10.0;
  o.clock = std::make_shared<korvel::FakeClock>(kWall);
  o.load_credentials = [] { return std::shared_ptr<const korvel::CredentialBundle>(); };
  return o;
}

// Uses the same local-time formatter for the expected text, so the tests do not depend on the
// machine's time zone.
std::string header_time() { return korvel::format_local_time(kWall, "%Y-%m-%d %H:%M:%S"); }

// Waits until no send is running and returns false if that takes longer than 20 seconds. Call it
// before checking outcome logs or asserting that no request arrived, since a send returns before
// its request is finished.
bool settle(korvel::SignalNotifier& n) {
  return testsupport::wait_until([&] { return n.in_flight() == 0; }, 20.0);
}

// Member order matters: cfg needs the URL of an already constructed fake, and since members are
// destroyed in reverse, the notifier goes away before the gateway it talks to.
class SignalNotifierPeer : public ::testing::Test {
 protected:
  SignalFake fake;
  korvel::SignalNotifier notifier{test_options()};
  korvel::ConfigMap cfg = all_on(fake.base_url());
};

TEST_F(SignalNotifierPeer, EachEventSendsItsExactRequest) {
  using N = korvel::SignalNotifier;
  struct Case {
    std::function<void(N&, const korvel::ConfigMap&)> send;
    // Holds the text as it appears inside the JSON. The doubled backslash in the cases below means
    // the body must contain the six ASCII characters of the escape, not the dash itself.
    std::string body;
  };
  const std::string id = "Base #7";
  const std::vector<Case> cases = {
      {[&](N& n, auto& c) { n.send_reconnected(c, "E1", id); }, "Scanner reconnected."},
      {[&](N& n, auto& c) { n.send_scanner_offline(c, "E1", id); }, "Scanner went OFFLINE."},
      {[&](N& n, auto& c) { n.send_scanner_disconnected(c, "E1", id); }, "Scanner disconnected."},
      {[&](N& n, auto& c) { n.send_reboot_now(c, "E1", id); }, "Scanner will reboot now."},
      {[&](N& n, auto& c) { n.send_reboot_ineffective(c, "E1", id); },
       "Soft reboot had no effect \\u2014 scanner likely needs a physical power-cycle."},
      {[&](N& n, auto& c) { n.send_rtsp_lost(c, "E1", id); }, "RTSP audio channel lost."},
      {[&](N& n, auto& c) { n.send_rtsp_reconnected(c, "E1", id); }, "RTSP audio channel reconnected."},
      {[&](N& n, auto& c) { n.send_recorded_locally(c, "Metro", "Fire", "Disp", "a.mp3", "E1", id); },
       "MP3 recorded locally \\u2014 Metro / Fire / Disp \\u2014 a.mp3"},
      {[&](N& n, auto& c) { n.send_s3_uploaded(c, "Metro", "Fire", "Disp", "a.mp3", "E1", id); },
       "MP3 uploaded to S3 \\u2014 Metro / Fire / Disp \\u2014 a.mp3"},
      {[&](N& n, auto& c) { n.send_upload_failed(c, "FTP", "x.mp3", "E1", id); },
       "Upload to FTP failed \\u2014 x.mp3"},
      {[&](N& n, auto& c) { n.send_app_started(c, "E1", id); }, "KORVEL Monitor started."},
      {[&](N& n, auto& c) { EXPECT_NE(n.send_app_shutdown(c, "E1", id), nullptr); },
       "KORVEL Monitor shutting down."},
  };
  testsupport::LogCapture logs;
  // Requests pile up in the fake across cases, so case i waits for i + 1 of them and then reads
  // index i. Settling each time also keeps the loop clear of the limit on parallel sends.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    cases[i].send(notifier, cfg);
    ASSERT_TRUE(fake.wait_for_requests(i + 1));
    ASSERT_TRUE(settle(notifier));
    const auto r = fake.requests()[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v2/send");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_FALSE(r.has_header("Authorization"));
    // The whole body is compared, so key order and spacing count too. The message is time, ESN and
    // identity joined by middle dots, then an escaped newline and the event text.
    EXPECT_EQ(r.body, "{\"message\": \"" + header_time() + " \\u00b7 ESN E1 \\u00b7 Base #7\\n" + cases[i].body +
                          "\", \"number\": \"" + kSender + "\", \"recipients\": [\"" + kRecipient + "\"]}");
  }
  // The log holds the message before JSON escaping, with a real newline and real middle dots.
  EXPECT_TRUE(logs.has("Signal notification sent: " + header_time() + " \u00b7 ESN E1 \u00b7 Base #7\nScanner reconnected.",
                       LogLevel::Info));
  EXPECT_TRUE(logs.has("Signal notification [upload failed (FTP)] triggered", LogLevel::Debug));
  // Phone numbers must not reach the log at any level. Adding 1 to the pointer skips the leading
  // plus, so a number logged without it is caught as well.
  for (const auto& m : logs.messages()) {
    EXPECT_EQ(m.find(kSender + 1), std::string::npos) << m;
    EXPECT_EQ(m.find(kRecipient + 1), std::string::npos) << m;
  }
}

TEST_F(SignalNotifierPeer, GatesDecideWithOneDebugLineAndStartNothingWhenClosed) {
  struct Case {
    std::function<void(korvel::ConfigMap&)> change;
    std::string line;  // the one gate line expected
    bool sends;
  };
  // The master switch is checked first, so an empty configuration reports the master and not the
  // event switch. Values match regardless of case but are not trimmed: "TRUE" opens a gate, while
  // " true" with a leading space leaves it closed.
  const std::vector<Case> cases = {
      {[](auto& c) { c.set("notifications", "enabled", "false"); },
       "Signal notification [reconnected] not sent \u2014 master \"Send notifications\" checkbox is off", false},
      {[](auto& c) { c.set("notifications", "enabled", " true"); },
       "Signal notification [reconnected] not sent \u2014 master \"Send notifications\" checkbox is off", false},
      {[](auto& c) { c.set("notifications", "notify_reconnected", "false"); },
       "Signal notification [reconnected] not sent \u2014 its own checkbox is off (notify_reconnected)", false},
      {[](auto& c) { c = korvel::ConfigMap(); },
       "Signal notification [reconnected] not sent \u2014 master \"Send notifications\" checkbox is off", false},
      {[](auto& c) {
         // With just the master set, the missing event switch counts as off. The line naming
         // notify_reconnected also proves that "True" got past the master check.
         c = korvel::ConfigMap();
         c.set("notifications", "enabled", "True");
       },
       "Signal notification [reconnected] not sent \u2014 its own checkbox is off (notify_reconnected)", false},
      {[](auto& c) { c.set("notifications", "notify_reconnected", "TRUE"); },
       "Signal notification [reconnected] triggered", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each case changes its own copy, so a switch closed here does not stay closed for the next
    // case.
    korvel::ConfigMap local = cfg;
    c.change(local);
    fake.clear_requests();
    testsupport::LogCapture logs;
    notifier.send_reconnected(local, "", "");
    if (c.sends) {
      ASSERT_TRUE(fake.wait_for_requests(1));
    } else {
      // Checked straight after the call, without waiting, because a closed gate must be decided
      // before any background send starts.
      EXPECT_EQ(notifier.in_flight(), 0u);
    }
    ASSERT_TRUE(settle(notifier));
    // The opening bracket in the prefix keeps outcome lines such as "Signal notification sent" out
    // of the count, leaving the gate's own line.
    const auto gate = logs.matching("Signal notification [", LogLevel::Debug);
    ASSERT_EQ(gate.size(), 1u);
    EXPECT_EQ(gate[0], c.line);
    if (!c.sends) {
      EXPECT_TRUE(fake.requests().empty());
    }
  }
  // A shutdown notice stopped by a gate yields a null handle, so callers must test it before
  // joining.
  EXPECT_EQ(notifier.send_app_shutdown(korvel::ConfigMap()), nullptr);
}

TEST_F(SignalNotifierPeer, EachEventIsGatedByItsOwnSwitch) {
  using N = korvel::SignalNotifier;
  using C = korvel::ConfigMap;
  struct Event {
    const char* key;
    const char* label;
    std::function<void(N&, const C&)> send;
  };
  const std::vector<Event> events = {
      {"notify_reconnected", "reconnected", [](N& n, const C& c) { n.send_reconnected(c); }},
      {"notify_offline", "offline", [](N& n, const C& c) { n.send_scanner_offline(c); }},
      {"notify_disconnected", "disconnected", [](N& n, const C& c) { n.send_scanner_disconnected(c); }},
      {"notify_reboot", "reboot now", [](N& n, const C& c) { n.send_reboot_now(c); }},
      {"notify_reboot_ineffective", "reboot ineffective", [](N& n, const C& c) { n.send_reboot_ineffective(c); }},
      {"notify_rtsp_lost", "RTSP lost", [](N& n, const C& c) { n.send_rtsp_lost(c); }},
      {"notify_rtsp_reconnected", "RTSP reconnected", [](N& n, const C& c) { n.send_rtsp_reconnected(c); }},
      {"notify_recorded_locally", "recorded locally",
       [](N& n, const C& c) { n.send_recorded_locally(c, "S", "D", "C", "f.mp3", ""); }},
      {"notify_s3_upload", "S3 uploaded", [](N& n, const C& c) { n.send_s3_uploaded(c, "S", "D", "C", "f.mp3"); }},
      {"notify_upload_failed", "upload failed (S3)", [](N& n, const C& c) { n.send_upload_failed(c, "S3", "f.mp3"); }},
      {"notify_app_started", "app started", [](N& n, const C& c) { n.send_app_started(c); }},
      {"notify_app_shutdown", "app shutdown", [](N& n, const C& c) { n.send_app_shutdown(c); }},
  };
  // Each round opens one event switch and fires all twelve events. One request and eleven "not
  // sent" lines must result, which would expose an event wired to another event's switch.
  for (const auto& on : events) {
    SCOPED_TRACE(on.key);
    C only = cfg;
    for (const auto& e : events) only.set("notifications", e.key, std::string(e.key) == on.key ? "true" : "false");
    fake.clear_requests();
    testsupport::LogCapture logs;
    for (const auto& e : events) e.send(notifier, only);
    ASSERT_TRUE(settle(notifier));
    EXPECT_EQ(fake.requests().size(), 1u);
    for (const auto& e : events) {
      const std::string label = e.label;
      if (std::string(e.key) == on.key) {
        EXPECT_TRUE(logs.has("Signal notification [" + label + "] triggered", LogLevel::Debug));
      } else {
        EXPECT_TRUE(logs.has("Signal notification [" + label + "] not sent \u2014 its own checkbox is off (" +
                                 e.key + ")",
                             LogLevel::Debug));
      }
    }
  }
}

TEST_F(SignalNotifierPeer, MessageWithoutEsnOrIdentityIsTimeThenBody) {
  // Surrounding spaces and trailing slashes are removed from the URL before the path is appended;
  // otherwise the target would not be exactly /v2/send.
  cfg.set("notifications", "signal_api_url", "  " + fake.base_url() + "///  ");
  notifier.send_app_started(cfg);
  ASSERT_TRUE(fake.wait_for_requests(1));
  const auto r = fake.requests()[0];
  EXPECT_EQ(r.target, "/v2/send");
  // rfind with position 0 tests for a prefix. The newline directly after the time shows that empty
  // ESN and identity leave no stray separator behind.
  EXPECT_EQ(r.body.rfind("{\"message\": \"" + header_time() + "\\nKORVEL Monitor started.\"", 0), 0u) << r.body;
}

TEST_F(SignalNotifierPeer, RecorderNoticeCarriesTheIdentityFromTheConfiguration) {
  cfg.set("app", "scanner_name", " Base ");
  cfg.set("app", "scanner_number", "");
  // Called through the recorder interface, which passes an ESN but no identity. The notifier then
  // builds the identity from cfg: " Base " with an empty number gives "Base".
  korvel::RecordedLocallyNotifier& as_recorder = notifier;
  as_recorder.send_recorded_locally(cfg, "S", "D", "C", "f.mp3", "");
  ASSERT_TRUE(fake.wait_for_requests(1));
  EXPECT_NE(fake.requests()[0].body.find(header_time() + " \\u00b7 Base\\nMP3 recorded locally"), std::string::npos)
      << fake.requests()[0].body;
}

TEST_F(SignalNotifierPeer, GatewayAnswersAndFailuresAreLogged) {
  struct Case {
    std::function<void()> arrange;
    LogLevel level;
    std::string text;
    // Set when the rest of the message is the transport's own error text, which the test does not
    // pin down.
    bool prefix_only;
    bool short_read_timeout = false;
  };
  // Starting and stopping a second fake gives a URL with nobody listening behind it, so connecting
  // fails.
  auto refused_url = [] {
    SignalFake other;
    std::string url = other.base_url();
    other.stop();
    return url;
  }();
  // The order of these cases matters, because cfg and the fake's scripted reply carry over from
  // one to the next. The blank sender must stay last, as the check after the loop relies on it.
  const std::vector<Case> cases = {
      {[&] { fake.set_reply("POST", "/v2/send", ScriptedReply::with(404)); }, LogLevel::Warning,
       "Signal notification failed: HTTP 404", false},
      {[&] { cfg.set("notifications", "signal_api_url", refused_url); }, LogLevel::Warning,
       "Signal notification failed: ", true},
      {[&] {
         // Undoes the unreachable URL left in cfg by the previous case.
         cfg.set("notifications", "signal_api_url", fake.base_url());
         fake.set_reply("POST", "/v2/send", ScriptedReply::stalling());
       },
       LogLevel::Error, "Signal notification failed unexpectedly", false, true},
      {[&] { cfg.set("notifications", "signal_sender", "  "); }, LogLevel::Warning,
       "Signal notification skipped \u2014 API URL/sender/recipient not fully configured "
       "(Configuration -> NOTIFICATIONS)",
       false},
  };
  korvel::SignalNotifierOptions o = test_options();
  // A stalled reply ends in a timeout, and this shorter limit makes that case finish in a fraction
  // of a second instead of ten.
  o.read_timeout_seconds = 0.3;
  korvel::SignalNotifier quick(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    c.arrange();
    fake.clear_requests();
    testsupport::LogCapture logs;
    korvel::SignalNotifier& n = c.short_read_timeout ? quick : notifier;
    n.send_rtsp_lost(cfg, "E", "");
    ASSERT_TRUE(settle(n));
    bool found = false;
    for (const auto& r : logs.records()) {
      if (r.level != c.level) continue;
      // In prefix mode the message must also be longer than the prefix, so an empty error
      // description fails the test.
      if (c.prefix_only ? r.message.rfind(c.text, 0) == 0 && r.message.size() > c.text.size()
                        : r.message == c.text) {
        found = true;
      }
    }
    EXPECT_TRUE(found);
    EXPECT_FALSE(logs.contains("Signal notification sent"));
  }
  // The sender-blank case reached no gateway.
  EXPECT_TRUE(fake.requests().empty());
  fake.release_stalled();
}

TEST_F(SignalNotifierPeer, AtMostFourSendsInFlightFurtherOnesDropped) {
  fake.set_reply("POST", "/v2/send", ScriptedReply::stalling());
  testsupport::LogCapture logs;
  for (int i = 0; i < 4; ++i) notifier.send_rtsp_lost(cfg, "E", "");
  // Waits until the four requests are held at the gateway, so the limit is certainly reached when
  // the next two sends are tried.
  ASSERT_TRUE(testsupport::wait_until([&] { return fake.stalled() == 4; }, 20.0));
  EXPECT_EQ(notifier.in_flight(), 4u);
  notifier.send_rtsp_reconnected(cfg, "E", "");
  // A send dropped at the limit returns null just as a gated one does; the caller cannot tell the
  // two apart from the handle.
  EXPECT_EQ(notifier.send_app_shutdown(cfg, "E", ""), nullptr);
  EXPECT_TRUE(logs.has("Signal notification [RTSP reconnected] dropped \u2014 4 sends already in flight",
                       LogLevel::Warning));
  // The new reply is set before the stalled ones are released, so the later shutdown send gets an
  // answer and does not stall as well.
  fake.set_reply("POST", "/v2/send", ScriptedReply::with(201));
  fake.release_stalled();
  ASSERT_TRUE(settle(notifier));
  // Still four after settling: the two extra sends were discarded, not queued for later.
  EXPECT_EQ(fake.requests().size(), 4u);
  // Slots are free again.
  auto handle = notifier.send_app_shutdown(cfg, "E", "");
  ASSERT_NE(handle, nullptr);
  // Joining the handle waits for this one send, so the fifth request can be counted without
  // settling.
  EXPECT_TRUE(handle->join(20.0));
  EXPECT_EQ(fake.requests().size(), 5u);
}

// The URL alone decides which source is used, and that source then supplies all three values; the
// two are never mixed field by field.
TEST(SignalNotifier, SettingsComeFromTheFirstSourceWithAUrl) {
  using korvel::CredentialBundle;
  auto loader = [](CredentialBundle b) {
    return [b] { return std::make_shared<const CredentialBundle>(b); };
  };
  korvel::ConfigMap cfg;
  cfg.set("notifications", "signal_api_url", " http://gw:8080/ ");
  cfg.set("notifications", "signal_sender", "+1");
  cfg.set("notifications", "signal_recipient", "+2");

  // The bundle has a URL but no numbers, so both stay empty even though cfg holds "+1" and "+2".
  EXPECT_EQ(korvel::get_signal_credentials(&cfg, loader({{"signal_api_url", "http://enc"}})),
            (korvel::SignalSettings{"http://enc", "", ""}));
  // An empty URL disqualifies the bundle, so its "+9" and "+8" are ignored. The config URL comes
  // back with its spaces and slash intact, since trimming happens later, when sending.
  EXPECT_EQ(korvel::get_signal_credentials(
                &cfg, loader({{"signal_api_url", ""}, {"signal_sender", "+9"}, {"signal_recipient", "+8"}})),
            (korvel::SignalSettings{" http://gw:8080/ ", "+1", "+2"}));
  EXPECT_EQ(korvel::get_signal_credentials(nullptr, loader(CredentialBundle::object())), korvel::SignalSettings{});
  korvel::ConfigMap empty;
  EXPECT_EQ(korvel::get_signal_credentials(&empty, loader(CredentialBundle::object())), korvel::SignalSettings{});
  testsupport::LogCapture logs;
  // A loader that throws is treated like one without a URL: the error is logged at debug level and
  // the config values are used.
  EXPECT_EQ(korvel::get_signal_credentials(
                &cfg, []() -> std::shared_ptr<const CredentialBundle> { throw std::runtime_error("no key"); }),
            (korvel::SignalSettings{" http://gw:8080/ ", "+1", "+2"}));
  EXPECT_TRUE(logs.has("s3_creds load error: no key", LogLevel::Debug));
  // Storing settings through this function is refused with an exception, while deleting them must
  // return without throwing.
  EXPECT_THROW(korvel::set_signal_credentials("a", "b", "c"), std::runtime_error);
  korvel::delete_signal_credentials();
}

TEST(SignalNotifier, IdentityFromNameAndNumber) {
  struct Case {
    const char* name;
    const char* number;
    const char* identity;
  };
  // Name and number are trimmed, the number gets a leading #, and a blank part is left out along
  // with its space. So "Base" and " 7 " give "Base #7", and two blank values give an empty string.
  for (const Case& c : {Case{" Base ", "", "Base"}, Case{"", "7", "#7"}, Case{"Base", " 7 ", "Base #7"},
                        Case{"  ", " ", ""}}) {
    korvel::ConfigMap cfg;
    cfg.set("app", "scanner_name", c.name);
    cfg.set("app", "scanner_number", c.number);
    EXPECT_EQ(korvel::identity_from_cfg(cfg), c.identity);
  }
  EXPECT_EQ(korvel::identity_from_cfg(korvel::ConfigMap()), "");
  // The header starts with the time and adds a middle dot for each part that is present. The ESN
  // gets its label here, whereas the identity is inserted as given.
  EXPECT_EQ(korvel::SignalNotifier::header(kWall, "", ""), header_time());
  EXPECT_EQ(korvel::SignalNotifier::header(kWall, "E", ""), header_time() + " \u00b7 ESN E");
  EXPECT_EQ(korvel::SignalNotifier::header(kWall, "", "#7"), header_time() + " \u00b7 #7");
}

}  // namespace
