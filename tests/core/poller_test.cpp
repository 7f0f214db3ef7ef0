#include "core/poller.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include "core/logger.h"
#include "peers/scanner_sim.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using testpeers::ScannerSim;
using testpeers::SimChannel;
using testsupport::TempDir;
using testsupport::LogCapture;
using testsupport::wait_until;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// =======================================================================================
// ScannerPoller against the simulator

class PollerCyclePeerTest : public ::testing::Test {
 public:
  void SetUp() override {
    sim.start();
    link = std::make_shared<ScannerLink>(sim.address(), sim.port());
    link->start();
  }
  void TearDown() override {
    if (poller) poller->stop();
    link->stop();
    sim.stop();
  }

  // A poller with short waits. Every delivered snapshot moves the fake clock on by a
  // second, so fresh snapshots always differ in their timestamp and repeats do not.
  void make_poller(double interval = 0.01, ScannerPoller::IsDisplayActive hook = {},
                   double command_timeout = 0.1) {
    PollerDelays d;
    d.command_timeout = command_timeout;
    d.reply_grace = 0.05;
    d.error_pause = 0.05;
    poller = std::make_unique<ScannerPoller>(
        sim.address(), sim.port(), interval,
        [this](const ScannerSnapshot& s) {
          clock->advance(1.0);
          {
            MutexLock lock(mu);
            snaps.push_back(s);
          }
          if (on_snapshot_hook) on_snapshot_hook(s);
        },
        [this](const std::string& e) {
          MutexLock lock(mu);
          errors.push_back(e);
        },
        link, std::move(hook), d, clock);
  }
  size_t snap_count() {
    MutexLock lock(mu);
    return snaps.size();
  }
  std::vector<ScannerSnapshot> all_snaps() {
    MutexLock lock(mu);
    return snaps;
  }
  std::vector<std::string> all_errors() {
    MutexLock lock(mu);
    return errors;
  }
  // Waits for `n` more snapshots than there are now; returns them.
  std::vector<ScannerSnapshot> next_snaps(size_t n, double timeout = 10.0) {
    size_t base = snap_count();
    EXPECT_TRUE(wait_until([&] { return snap_count() >= base + n; }, timeout));
    auto all = all_snaps();
    return std::vector<ScannerSnapshot>(all.begin() + static_cast<long>(base), all.end());
  }
  // Waits for the first `n` snapshots of a poller just started; returns every one so far.
  // (Counting from "now" instead would miss a first cycle that finished before the count was
  // taken, and with a long interval the next one does not come within the wait.)
  std::vector<ScannerSnapshot> first_snaps(size_t n, double timeout = 10.0) {
    EXPECT_TRUE(wait_until([&] { return snap_count() >= n; }, timeout));
    return all_snaps();
  }

  ScannerSim sim{"127.0.0.1", 0};
  std::shared_ptr<ScannerLink> link;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<ScannerPoller> poller;
  std::function<void(const ScannerSnapshot&)> on_snapshot_hook;
  Mutex mu;
  std::vector<ScannerSnapshot> snaps GUARDED_BY(mu);
  std::vector<std::string> errors GUARDED_BY(mu);
};

TEST_F(PollerCyclePeerTest, FreshSnapshotsFollowTheScannerState) {
  LogCapture cap(log.get());
  SimChannel ch;
  ch.system = "County";
  ch.dept = "Police";
  ch.channel = "Car 1";
  ch.frequency = "460.1250";
  sim.set_playing(ch);
  // The simulator always answers: a generous command time-out costs nothing here and keeps
  // a slow (sanitized, loaded) first round trip from turning the first snapshot OFFLINE.
  make_poller(0.05, {}, 5.0);
  poller->start();
  auto s = first_snaps(1)[0];
  EXPECT_TRUE(cap.contains(format("UDP poller started  (127.0.0.1:%d  interval=0.05s)", sim.port())));
  EXPECT_EQ(s.state, "PLAYING");
  EXPECT_EQ(s.mdl.model, "SDS200");
  EXPECT_EQ(s.glg.frequency, "460.1250");
  EXPECT_EQ(s.gsi.chan_name, "Car 1");
  EXPECT_EQ(s.gsi.frequency, "460.1250");
  EXPECT_EQ(s.sts.lines.size(), 5u);
  EXPECT_EQ(s.error, "");
  // Stamped from the poller's clock (the first snapshot, before any advance).
  EXPECT_EQ(s.timestamp, format_local_time(FakeClock().time(), "%H:%M:%S"));

  sim.set_menu();
  ASSERT_TRUE(wait_until([&] { return all_snaps().back().state == "MENU"; }));
  sim.set_idle();
  ASSERT_TRUE(wait_until([&] { return all_snaps().back().state == "SCANNING"; }));
  // Four commands a cycle, in order, one at a time.
  auto cmds = sim.received_commands();
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(cmds.begin(), cmds.begin() + 4),
            (std::vector<std::string>{"MDL", "GLG", "GSI", "STS"}));
  EXPECT_EQ(sim.overlaps(), 0);
}

TEST_F(PollerCyclePeerTest, SilentFromTheStartIsOfflineAtOnce) {
  sim.set_all_silent(true);
  make_poller();
  poller->start();
  auto s = first_snaps(1)[0];
  EXPECT_EQ(s.state, "OFFLINE");
  EXPECT_EQ(s.error, "No response from scanner");
}

// After the last fresh snapshot: exactly two repeats of it, then OFFLINE.
void expect_two_repeats_then_offline(const std::vector<ScannerSnapshot>& stream, size_t from) {
  size_t k = from;
  while (k < stream.size() && stream[k].state != "OFFLINE") ++k;
  ASSERT_LT(k, stream.size()) << "no OFFLINE snapshot";
  // The fresh snapshot may be the last one delivered before the silence began.
  ASSERT_GE(k, 3u) << "OFFLINE came before a fresh snapshot and its two repeats";
  const ScannerSnapshot& good = stream[k - 3];
  EXPECT_NE(good.state, "OFFLINE");
  EXPECT_EQ(stream[k - 2], good);  // same object again, old timestamp included
  EXPECT_EQ(stream[k - 1], good);
  if (k >= 4) {
    EXPECT_NE(stream[k - 4].timestamp, good.timestamp);
  }
  EXPECT_EQ(stream[k].error, "No response from scanner");
}

TEST_F(PollerCyclePeerTest, RepeatsTwiceThenOfflineWhenTheScannerFallsSilent) {
  sim.set_playing(SimChannel{});
  make_poller(0.01, {}, 0.04);
  poller->start();
  first_snaps(2);

  size_t from = snap_count();
  sim.set_all_silent(true);
  auto after = next_snaps(6);
  auto stream = all_snaps();
  expect_two_repeats_then_offline(stream, from);
  EXPECT_EQ(stream.back().state, "OFFLINE");  // and OFFLINE from then on

  // Any reply makes a fresh snapshot and resets the count: the next outage repeats again.
  sim.set_all_silent(false);
  ASSERT_TRUE(wait_until([&] { return all_snaps().back().state == "PLAYING"; }));
  next_snaps(1);
  from = snap_count();
  sim.set_all_silent(true);
  next_snaps(6);
  expect_two_repeats_then_offline(all_snaps(), from);
}

TEST_F(PollerCyclePeerTest, OneAnsweringCommandIsEnoughForAFreshSnapshot) {
  LogCapture cap(log.get());
  sim.set_playing(SimChannel{});
  // The other commands get an empty datagram, which the poller takes as no answer at once:
  // the one that answers can then have a bound that a loaded machine meets, without every
  // cycle waiting that long for the others.
  for (const char* c : {"GLG", "GSI", "STS"}) sim.set_reply_datagrams(c, {""});
  make_poller(0.01, {}, 5.0);
  poller->start();
  auto s = first_snaps(4);
  for (const auto& snap : s) {
    EXPECT_EQ(snap.state, "SCANNING");
    EXPECT_EQ(snap.mdl.model, "SDS200");
    EXPECT_EQ(snap.glg, GLGData{});
    EXPECT_EQ(snap.gsi, GSIData{});
    EXPECT_EQ(snap.error, "");
  }
  EXPECT_NE(s[0].timestamp, s[3].timestamp);  // fresh every time, never a repeat
  EXPECT_TRUE(cap.contains("UDP cmd GLG error or timeout"));
  EXPECT_TRUE(cap.contains("UDP cmd STS error or timeout"));
  EXPECT_FALSE(cap.contains("UDP cmd MDL error or timeout"));
}

TEST_F(PollerCyclePeerTest, UnreadableGsiGivesDefaultRecord) {
  sim.set_playing(SimChannel{});
  sim.set_reply_datagrams("GSI", {"GSI,<?xml version=\"1.0\"?><ScannerInfo><Property"});
  make_poller(0.01, {}, 5.0);  // every command is answered: a generous bound costs nothing
  poller->start();
  auto s = first_snaps(1)[0];
  EXPECT_EQ(s.gsi, GSIData{});
  EXPECT_EQ(s.state, "SCANNING");  // GLG says playing, but no "Unmute" without GSI
  EXPECT_TRUE(s.glg.is_populated);
}

TEST_F(PollerCyclePeerTest, ProtocolLogGetsGsiAndStsButNotMdlOrGlg) {
  Logger& proto = protocol_log.get();
  LogLevel before = proto.level();
  proto.set_level(LogLevel::Debug);
  {
    LogCapture cap(proto);
    make_poller(0.01, {}, 5.0);  // every command is answered: a generous bound costs nothing
    poller->start();
    first_snaps(1);
    poller->stop();
    auto msgs = cap.messages();
    EXPECT_TRUE(cap.contains("GSI: GSI,<?xml"));
    EXPECT_TRUE(cap.contains("STS: STS,11111,"));
    EXPECT_FALSE(cap.contains("MDL,"));
    EXPECT_FALSE(cap.contains("GLG,"));
  }
  proto.set_level(before);
}

TEST_F(PollerCyclePeerTest, DisplayHookFalseLeavesStsOut) {
  Logger& proto = protocol_log.get();
  LogLevel before = proto.level();
  proto.set_level(LogLevel::Debug);
  {
    LogCapture cap(proto);
    make_poller(0.01, [] { return false; });
    poller->start();
    auto s = first_snaps(2);
    poller->stop();
    EXPECT_EQ(s[0].sts, STSData{});
    EXPECT_EQ(sim.count("STS"), 0u);
    EXPECT_GE(sim.count("MDL"), 2u);
    EXPECT_FALSE(cap.contains("STS: "));
  }
  proto.set_level(before);
}

// While a pause flag is set no command is sent and no snapshot delivered; polling resumes
// once the flag clears (within one 0.2 s step on an idle machine: a time a loaded machine
// does not keep, so it is not asserted here).
template <typename SetFlag>
void check_pause(PollerCyclePeerTest& t, ScannerSim& sim, SetFlag set_flag) {
  set_flag(true);
  t.poller->start();
  // Several pause steps pass: the poll thread is alive and looking, yet silent.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sim.received().size(), 0u);
  EXPECT_EQ(t.snap_count(), 0u);
  set_flag(false);
  ASSERT_TRUE(sim.wait_for_received(1, 5.0));
  ASSERT_TRUE(wait_until([&] { return t.snap_count() >= 1; }));

  // Set in the middle of a cycle, one that has sent GLG and waits for its (late) reply:
  // that cycle finishes, then nothing more. Every cycle starts with MDL and ends with its
  // snapshot, however slow the machine.
  sim.set_reply_delay("GLG", 0.3);
  ASSERT_TRUE(wait_until([&] { return sim.count("GLG") > sim.count("GSI"); }));
  set_flag(true);
  ASSERT_TRUE(wait_until([&] { return sim.count("MDL") == t.snap_count(); }));
  EXPECT_EQ(sim.count("GSI"), sim.count("GLG")) << "the cycle under way was cut short";
  size_t snaps = t.snap_count();
  size_t sent = sim.received().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(sim.received().size(), sent);
  EXPECT_EQ(t.snap_count(), snaps);
}

TEST_F(PollerCyclePeerTest, RtspHandshakePausesPolling) {
  // The default 0.2 s step: this test shows the service's resume time.
  PollerDelays d;
  auto handshake = std::make_shared<Event>();
  poller = std::make_unique<ScannerPoller>(
      sim.address(), sim.port(), 0.01,
      [this](const ScannerSnapshot& s) {
        MutexLock lock(mu);
        snaps.push_back(s);
      },
      [](const std::string&) {}, link, ScannerPoller::IsDisplayActive{}, d, clock);
  poller->set_rtsp_handshaking(handshake);
  check_pause(*this, sim, [&](bool on) {
    if (on) {
      handshake->set();
    } else {
      handshake->clear();
    }
  });
}

TEST_F(PollerCyclePeerTest, FtpActiveFlagPausesPolling) {
  PollerDelays d;
  auto ftp_active = std::make_shared<std::atomic<bool>>(false);
  poller = std::make_unique<ScannerPoller>(
      sim.address(), sim.port(), 0.01,
      [this](const ScannerSnapshot& s) {
        MutexLock lock(mu);
        snaps.push_back(s);
      },
      [](const std::string&) {}, link, ScannerPoller::IsDisplayActive{}, d, clock);
  poller->set_ftp_active(std::make_shared<FtpActiveProxy>(ftp_active));
  check_pause(*this, sim, [&](bool on) { ftp_active->store(on); });
}

TEST(PollerFtpActiveProxyTest, ReadsTheDaemonsFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  FtpActiveProxy proxy(flag);
  EXPECT_FALSE(proxy.is_set());
  flag->store(true);
  EXPECT_TRUE(proxy.is_set());
  EXPECT_FALSE(FtpActiveProxy(nullptr).is_set());
}

TEST_F(PollerCyclePeerTest, ErrorsInACycleGoToOnErrorAndPollingGoesOn) {
  LogCapture cap(log.get());
  // Shared with the poll thread, which may still deliver a snapshot after this body has
  // returned and before TearDown stops it.
  auto calls = std::make_shared<std::atomic<int>>(0);
  on_snapshot_hook = [calls](const ScannerSnapshot&) {
    int n = ++*calls;
    if (n == 1) throw std::system_error(ENOSPC, std::generic_category(), "write");
    if (n == 2) throw std::runtime_error("recorder bug");
    if (n == 3) throw 42;
  };
  make_poller();
  poller->start();
  ASSERT_TRUE(wait_until([&] { return calls->load() >= 5; }));
  auto errs = all_errors();
  ASSERT_GE(errs.size(), 3u);
  EXPECT_EQ(errs[0], std::system_error(ENOSPC, std::generic_category(), "write").what());
  EXPECT_EQ(errs[1], "recorder bug");
  EXPECT_EQ(errs[2], "unknown error");
  // Only the unexpected failures are logged with their trace; the OS error goes to on_error.
  EXPECT_TRUE(cap.contains("ScannerPoller: poll cycle failed"));
}

TEST_F(PollerCyclePeerTest, FailingHookAndFailingOnErrorDoNotStopThePoller) {
  auto hook_calls = std::make_shared<std::atomic<int>>(0);  // outlives this body, as above
  PollerDelays d;
  d.command_timeout = 0.1;
  d.reply_grace = 0.05;
  d.error_pause = 0.02;
  poller = std::make_unique<ScannerPoller>(
      sim.address(), sim.port(), 0.01,
      [this](const ScannerSnapshot& s) {
        MutexLock lock(mu);
        snaps.push_back(s);
      },
      [](const std::string&) { throw std::runtime_error("on_error broke"); }, link,
      [hook_calls] {
        if (++*hook_calls <= 2) throw std::runtime_error("display hook broke");
        return true;
      },
      d, clock);
  poller->start();
  ASSERT_TRUE(wait_until([&] { return snap_count() >= 1; }));
  EXPECT_GE(hook_calls->load(), 3);
}

TEST_F(PollerCyclePeerTest, StopDuringTheIntervalEndsAtOnce) {
  make_poller(60.0);
  poller->start();
  first_snaps(1);
  auto t0 = std::chrono::steady_clock::now();
  poller->stop(5.0);
  EXPECT_LT(seconds_since(t0), 2.0);
  size_t sent = sim.received().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sim.received().size(), sent);
}

TEST_F(PollerCyclePeerTest, StopMidCycleStillDeliversThatCyclesSnapshot) {
  sim.set_playing(SimChannel{});
  sim.set_reply_delay("GLG", 0.05);
  PollerDelays d;
  d.command_timeout = 0.5;
  poller = std::make_unique<ScannerPoller>(
      sim.address(), sim.port(), 60.0,
      [this](const ScannerSnapshot& s) {
        MutexLock lock(mu);
        snaps.push_back(s);
      },
      [](const std::string&) {}, link, ScannerPoller::IsDisplayActive{}, d, clock);
  poller->start();
  ASSERT_TRUE(wait_until([&] { return sim.count("GLG") >= 1; }));
  poller->stop(5.0);
  auto s = all_snaps();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].state, "PLAYING");
  EXPECT_EQ(sim.count("STS"), 1u);  // the rest of the cycle was still sent
}

TEST_F(PollerCyclePeerTest, ReplyLaterThanTheWaitIsDropped) {
  // Another sender holds the link: the poller's MDL waits behind it, the poller gives up
  // after its own bound, and the MDL reply that follows is not used.
  sim.set_reply_delay("MSM", 0.4);
  sim.set_silent("GLG");
  sim.set_silent("GSI");
  sim.set_silent("STS");
  std::atomic<bool> msm_done{false};
  link->submit(Bytes("MSM,0300\r"), [&](const std::string&) { msm_done = true; }, 1.0);
  ASSERT_TRUE(sim.wait_for_received(1, 5.0));
  make_poller(60.0);  // waits 0.15 s per command
  poller->start();
  auto s = first_snaps(1)[0];
  EXPECT_EQ(s.state, "OFFLINE");  // nothing counted as answered in that cycle
  EXPECT_TRUE(wait_until([&] { return msm_done.load(); }));
}

// =======================================================================================
// ping_host

class PollerPingTest : public ::testing::Test {
 protected:
  // Writes a fake "ping" that prints `output` and exits with `status`; it also records its
  // arguments and LC_ALL beside itself.
  void fake_ping(const std::string& output, int status = 0, const std::string& extra = "") {
    std::string script = "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > '" + dir.file("args") + "'\n"
                         "printf '%s' \"$LC_ALL\" > '" + dir.file("lc_all") + "'\n" +
                         extra +
                         "cat <<'PING_OUTPUT_END'\n" + output + "\nPING_OUTPUT_END\n"
                         "exit " + std::to_string(status) + "\n";
    testsupport::write_file(dir.file("ping"), script);
    ::chmod(dir.file("ping").c_str(), 0755);
  }
  PingResult run(const std::string& host = "127.0.0.1") {
    PingOptions o;
    o.search_path = dir.path();
    o.time_limit = 5.0;
    return ping_host(host, 2.0, o);
  }

  TempDir dir;
};

const char kLinuxOk[] =
    "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
    "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.512 ms\n"
    "64 bytes from 127.0.0.1: icmp_seq=2 ttl=64 time=0.044 ms\n"
    "\n--- 127.0.0.1 ping statistics ---\n"
    "3 packets transmitted, 3 received, 0% packet loss, time 2003ms\n"
    "rtt min/avg/max/mdev = 0.044/0.200/0.512/0.200 ms";

TEST_F(PollerPingTest, OutputTable) {
  struct Case {
    std::string output;
    int status;
    PingResult want;
  };
  const Case cases[] = {
      {kLinuxOk, 0, {true, "0.5 ms"}},
      {"64 bytes from 10.0.0.2: icmp_seq=1 ttl=64 time=12.34 ms\n"
       "64 bytes from 10.0.0.2: icmp_seq=3 ttl=64 time=1.00 ms\n"
       "3 packets transmitted, 2 received, 33.3333% packet loss, time 2002ms",
       1,
       {true, "12.3 ms"}},
      {"From 10.0.0.1 icmp_seq=1 Destination Host Unreachable\n"
       "3 packets transmitted, 0 received, +3 errors, 100% packet loss, time 2040ms",
       1,
       {false, "Host unreachable"}},
      {"3 packets transmitted, 0 received, +3 errors, 100% packet loss", 1,
       {false, "Host unreachable"}},
      {"Reply from 10.0.0.1: Destination host unreachable.\n"
       "Reply from 10.0.0.1: Destination host unreachable.\n"
       "Packets: Sent = 3, Received = 3, Lost = 0 (0% loss),",
       0,
       {false, "Host unreachable"}},
      {"Reply from 10.0.0.2: bytes=32 time=12ms TTL=64\n"
       "Packets: Sent = 3, Received = 3, Lost = 0 (0% loss),",
       0,
       {true, "12.0 ms"}},
      {"Reply from 10.0.0.2: bytes=32 time<1ms TTL=64\n"
       "Packets: Sent = 3, Received = 3, Lost = 0 (0% loss),",
       0,
       {true, "1.0 ms"}},
      {"Reply from 10.0.0.2: bytes=32 TIME=7ms TTL=64\n    Received = 1", 0, {true, "7.0 ms"}},
      {"3 packets transmitted, 3 packets received", 0, {true, "OK"}},
      {"64 bytes: time=fast\n3 packets transmitted, 3 received", 0, {true, "OK"}},
      {"64 bytes: time=1mmss\n1 received", 0, {true, "OK"}},
      {"64 bytes: time=2msms\n1 received", 0, {true, "2.0 ms"}},
      {"", 2, {false, "Host unreachable"}},
      {"Packets: Sent = 3, Received = 0, Lost = 3 (100% loss),", 1, {false, "Host unreachable"}},
  };
  for (const auto& c : cases) {
    fake_ping(c.output, c.status);
    EXPECT_EQ(run(), c.want) << c.output;
  }
}

TEST_F(PollerPingTest, CommandLineIsFixedAndEnglish) {
  fake_ping(kLinuxOk);
  EXPECT_TRUE(run("scanner.local").reachable);
  EXPECT_EQ(testsupport::read_file(dir.file("args")), "-c\n3\n-w\n2\n--\nscanner.local\n");
  EXPECT_EQ(testsupport::read_file(dir.file("lc_all")), "C");
}

TEST_F(PollerPingTest, HostsThatCouldBeOptionsAreNeverPassed) {
  fake_ping(kLinuxOk);
  for (const std::string host : {"-f", "--help", "", "a b", "x;rm -rf /", "$(id)", "h\nx", "a/b"}) {
    PingResult r = run(host);
    EXPECT_FALSE(r.reachable) << host;
    EXPECT_NE(r.info.find("invalid host"), std::string::npos) << host;
  }
  EXPECT_FALSE(std::ifstream(dir.file("args")).good()) << "ping was run";
  for (const std::string host : {"192.168.1.50", "scanner-1.lan", "fe80::1%eth0", "my_host"}) {
    EXPECT_TRUE(detail::is_valid_ping_host(host)) << host;
  }
}

TEST_F(PollerPingTest, HangingPingIsKilledAtTheTimeLimit) {
  fake_ping("", 0, "exec sleep 30\n");
  PingOptions o;
  o.search_path = dir.path();
  o.time_limit = 0.3;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ping_host("127.0.0.1", 2.0, o), (PingResult{false, "Ping timeout"}));
  EXPECT_LT(seconds_since(t0), 3.0);
}

TEST_F(PollerPingTest, ShellWrapperWithChildrenIsKilledWholly) {
  // The grandchild keeps the output pipe open; killing only the shell would not end the wait.
  fake_ping("", 0, "sleep 30\n");
  PingOptions o;
  o.search_path = dir.path();
  o.time_limit = 0.3;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ping_host("127.0.0.1", 2.0, o).info, "Ping timeout");
  EXPECT_LT(seconds_since(t0), 3.0);
}

// A TCP listener on loopback with an ephemeral port.
class Listener {
 public:
  explicit Listener(bool listen = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listen) {
      ::listen(fd_, 4);
    } else {
      ::close(fd_);  // nothing listens there any more: connections are refused
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Accepts one connection and returns what the peer sent before closing.
  std::string accept_and_read() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return "<accept failed>";
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(c);
    return got;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(PollerPingTest, WithoutPingATcpConnectionDecides) {
  Listener open_port;
  Listener closed_port(false);
  PingOptions o;
  o.search_path = dir.path();  // empty folder: no ping program
  o.tcp_port = open_port.port();
  EXPECT_EQ(ping_host("127.0.0.1", 1.0, o), (PingResult{true, "TCP OK"}));
  o.tcp_port = closed_port.port();
  EXPECT_EQ(ping_host("127.0.0.1", 1.0, o),
            (PingResult{false, "[Errno 111] Connection refused"}));
}

TEST_F(PollerPingTest, PingThatCannotBeRunIsAFailure) {
  testsupport::write_file(dir.file("ping"), "#!/bin/sh\necho 1 received\n");
  ::chmod(dir.file("ping").c_str(), 0644);
  EXPECT_EQ(run(), (PingResult{false, "[Errno 13] Permission denied: 'ping'"}));
}

TEST(PollerPingParseTest, ReceivedCountTable) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},
      {"Received = 0", 0},
      {"Received = 4", 4},
      {"received=2", 2},
      {"3 packets transmitted, 3 received", 3},
      {"3 packets transmitted, 3 packets received", 3},
      {"3 packets transmitted, 0 received, +3 errors", 0},
      {"Destination host unreachable\nReceived = 3", 0},
      {"destination net unreachable\n3 received", 0},
      {"Destination Host Unreachable\n3 packets transmitted, 1 received", 1},
      {"nothing here 3 transmitted", 0},
      {"12345678901234567890 received", 2147483647},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(detail::parse_ping_received(out), want) << out;
}

TEST(PollerPingRealTest, RealPingOfLoopback) {
  PingResult r = ping_host("127.0.0.1");
  EXPECT_TRUE(r.reachable) << r.info;
  EXPECT_TRUE(std::regex_match(r.info, std::regex(R"(\d+\.\d ms)"))) << r.info;
}

// =======================================================================================
// query_esn, discovery, RTSP port probe

TEST(PollerProbesPeerTest, QueryEsnAgainstTheSimulator) {
  ScannerSim sim("127.0.0.1", 0);
  sim.set_identity("SDS100", "00000098765432", "2.01");
  sim.start();
  EXPECT_EQ(query_esn("127.0.0.1", sim.port(), 1.0), (ESNData{"00000098765432", "2.01"}));
  EXPECT_EQ(sim.received()[0].data, "ESN\r");

  // A foreign datagram first: ignored, the scanner's own reply is parsed.
  sim.set_foreign_datagram("ESN", "127.0.0.202", "ESN,FOREIGN,0,1\r");
  sim.set_reply_delay("ESN", 0.05);
  EXPECT_EQ(query_esn("127.0.0.1", sim.port(), 1.0).esn, "00000098765432");
  sim.clear_faults();

  // Only the first 256 bytes are read.
  sim.set_reply_datagrams("ESN", {"ESN," + std::string(300, '1') + ",FW,1\r"});
  EXPECT_EQ(query_esn("127.0.0.1", sim.port(), 1.0), ESNData{});  // cut before the firmware
  sim.set_reply_datagrams("ESN", {"ESN,123,FW,1" + std::string(300, ' ')});
  EXPECT_EQ(query_esn("127.0.0.1", sim.port(), 1.0), (ESNData{"123", "FW"}));

  // Another reply, and silence.
  sim.set_reply_datagrams("ESN", {"MDL,SDS100\r"});
  EXPECT_EQ(query_esn("127.0.0.1", sim.port(), 1.0), ESNData{});
  sim.set_all_silent(true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(query_esn("127.0.0.1", sim.port(), 0.2), ESNData{});
  EXPECT_GE(seconds_since(t0), 0.19);
  sim.stop();
}

TEST(PollerDiscoveryTest, HostsToProbeTable) {
  using detail::hosts_to_probe;
  auto h24 = hosts_to_probe("192.168.1.20", "255.255.255.0");
  ASSERT_EQ(h24.size(), 254u);
  EXPECT_EQ(h24.front(), "192.168.1.1");
  EXPECT_EQ(h24.back(), "192.168.1.254");
  EXPECT_NE(std::find(h24.begin(), h24.end(), "192.168.1.20"), h24.end());

  auto h22 = hosts_to_probe("10.0.5.9", "255.255.252.0");
  ASSERT_EQ(h22.size(), 1022u);
  EXPECT_EQ(h22.front(), "10.0.4.1");
  EXPECT_EQ(h22.back(), "10.0.7.254");

  auto h21 = hosts_to_probe("10.0.5.9", "255.255.248.0");
  ASSERT_EQ(h21.size(), 254u);
  EXPECT_EQ(h21.front(), "10.0.5.1");
  auto h8 = hosts_to_probe("10.20.30.40", "255.0.0.0");
  ASSERT_EQ(h8.size(), 254u);
  EXPECT_EQ(h8.back(), "10.20.30.254");

  EXPECT_EQ(hosts_to_probe("10.1.2.3", "255.255.255.255"), std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(hosts_to_probe("10.1.2.3", "255.255.255.254"),
            (std::vector<std::string>{"10.1.2.2", "10.1.2.3"}));
  EXPECT_EQ(hosts_to_probe("10.1.2.3", "255.255.255.252"),
            (std::vector<std::string>{"10.1.2.1", "10.1.2.2"}));
  for (auto [ip, mask] : std::vector<std::pair<const char*, const char*>>{
           {"10.1.2", "255.255.255.0"},
           {"10.1.2.300", "255.255.255.0"},
           {"", "255.255.255.0"},
           {"10.1.2.3", "255.0.255.0"},
           {"10.1.2.3", "24"},
           {"10.1.2.3", ""}}) {
    EXPECT_TRUE(hosts_to_probe(ip, mask).empty()) << ip << "/" << mask;
  }
}

TEST(PollerDiscoveryTest, NothingToProbeReturnsAtOnce) {
  int calls = 0;
  auto r = scan_network("bad", "255.255.255.0", 50536, 0.1, 50, [&](int, int) { ++calls; });
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(calls, 0);
}

TEST(PollerDiscoveryPeerTest, FindsTwoSimulatorsAndNothingElse) {
  // Both simulators on one port, on two loopback addresses.
  std::unique_ptr<ScannerSim> a, b;
  for (int attempt = 0; attempt < 20 && !b; ++attempt) {
    a = std::make_unique<ScannerSim>("127.0.0.61", 0);
    a->set_identity("SDS200", "ESN-A", "1.0");
    a->start();
    try {
      b = std::make_unique<ScannerSim>("127.0.0.162", a->port());
      b->set_identity("SDS100", "ESN-B", "");
      b->start();
    } catch (const std::system_error&) {
      b.reset();
      a->stop();
    }
  }
  ASSERT_TRUE(b) << "could not bind two simulators on one port";

  Mutex mu;
  std::vector<std::pair<int, int>> progress;
  auto found = scan_network("127.0.0.1", "255.255.255.0", a->port(), 0.3, 64,
                            [&](int done, int total) {
                              MutexLock lock(mu);
                              progress.emplace_back(done, total);
                            });
  ASSERT_EQ(found.size(), 2u);
  std::set<std::string> hosts;
  for (const auto& f : found) {
    hosts.insert(f.host);
    if (f.host == "127.0.0.61") {
      EXPECT_EQ(f, (DiscoveredScanner{"127.0.0.61", "ESN-A", "1.0"}));
    } else {
      EXPECT_EQ(f, (DiscoveredScanner{"127.0.0.162", "ESN-B", ""}));
    }
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"127.0.0.61", "127.0.0.162"}));
  MutexLock lock(mu);
  ASSERT_EQ(progress.size(), 254u);
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i], std::make_pair(static_cast<int>(i + 1), 254));
  }
  b->stop();
  a->stop();
}

TEST(PollerDiscoveryPeerTest, FailingProgressCallbackReachesTheCaller) {
  std::atomic<int> calls{0};
  EXPECT_THROW(scan_network("127.0.0.70", "255.255.255.248", 9, 0.05, 2,
                            [&](int, int) {
                              ++calls;
                              throw std::runtime_error("ui gone");
                            }),
               std::runtime_error);
  EXPECT_LE(calls.load(), 2);  // no further probes were handed out
}

TEST(PollerProbesPeerTest, ProbeRtspPortConnectsAndSendsNothing) {
  Listener open_port;
  std::string sent;
  std::thread acceptor([&] { sent = open_port.accept_and_read(); });
  EXPECT_TRUE(probe_rtsp_port("127.0.0.1", 1.0, open_port.port()));
  acceptor.join();
  EXPECT_EQ(sent, "");

  Listener closed_port(false);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_rtsp_port("127.0.0.1", 1.0, closed_port.port()));
  EXPECT_LT(seconds_since(t0), 0.5);
}

}  // namespace
}  // namespace korvel
