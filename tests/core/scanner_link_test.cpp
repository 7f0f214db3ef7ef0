/*
 * Exercises a link that sends commands to a scanner over UDP one at a time and hands the reply, or
 * an empty string on failure, to a callback. Most tests use the fixture, which starts a simulator
 * on loopback and points the link at its port; the simulator is told beforehand to be late, silent
 * or noisy for a given command. Callbacks append to a mutex-guarded list while the test thread
 * polls its size, so a test submits, waits for the expected count and only then compares replies.
 * The simulator's own record of arrivals shows what was sent and when.
 */
#include "core/scanner_link.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "core/base/event.h"
#include "core/logger.h"
#include "peers/scanner_sim.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using testpeers::ScannerSim;
using testsupport::LogCapture;
using testsupport::wait_until;

// The replies one test's callbacks received, in callback order.
struct Replies {
  Mutex mu;
  std::vector<std::pair<std::string, std::string>> got GUARDED_BY(mu);  // command, reply

  // The callback copies the command but keeps a bare pointer to this object, so a Replies must
  // outlive any callback that may still run.
  ScannerLink::OnResponse for_command(const std::string& cmd) {
    return [this, cmd](const std::string& reply) {
      MutexLock lock(mu);
      got.emplace_back(cmd, reply);
    };
  }
  size_t size() {
    MutexLock lock(mu);
    return got.size();
  }
  // Returns a copy so that the caller can index and compare without holding the lock.
  std::vector<std::pair<std::string, std::string>> all() {
    MutexLock lock(mu);
    return got;
  }
};

TEST(ScannerLinkTest, SubmitWhenNotRunningIsDroppedWithDebugLine) {
  LogCapture cap(log.get());
  ScannerLink link("127.0.0.1", 9);
  std::atomic<int> calls{0};
  link.submit(Bytes("MDL\r"), [&](const std::string&) { ++calls; });
  // Commands are logged in the style of a Python bytes literal, with the carriage return shown as
  // a backslash and an r. The three escaped bytes are the UTF-8 form of a dash.
  EXPECT_TRUE(cap.contains("ScannerLink: submit() ignored \xE2\x80\x94 not running: b'MDL\\r'"));

  auto t0 = std::chrono::steady_clock::now();
  link.stop();  // never started: returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(calls.load(), 0);
}

class ScannerLinkPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.start();
    // The link takes its port when it is built, so the simulator has to be running first.
    link = std::make_unique<ScannerLink>(sim.address(), sim.port());
    link->start();
  }
  void TearDown() override {
    // Some tests have already stopped the link, so a second stop has to be harmless.
    link->stop();
    sim.stop();
  }
  std::string normal(const std::string& cmd) { return sim.reply_for(cmd); }

  // Port 0 lets the system pick a free port, which keeps parallel test runs apart; use sim.port()
  // for the real number.
  ScannerSim sim{"127.0.0.1", 0};
  std::unique_ptr<ScannerLink> link;
};

TEST_F(ScannerLinkPeerTest, StartLogsAndRepliesComeBackUnchanged) {
  LogCapture cap(log.get());
  // The fixture's link started before the capture existed, so a second link is needed to see the
  // start line.
  ScannerLink other(sim.address(), sim.port());
  other.start();
  EXPECT_TRUE(cap.contains(format("ScannerLink started  (127.0.0.1:%d)", sim.port())));
  Replies r;
  other.submit(Bytes("MDL\r"), r.for_command("MDL"));
  ASSERT_TRUE(wait_until([&] { return r.size() == 1; }));
  EXPECT_EQ(r.all()[0].second, "MDL,SDS200\r");  // trailing carriage return kept
  other.stop();
  // The fixture's own link has sent nothing here, so the single datagram must be the one from the
  // second link.
  ASSERT_EQ(sim.received().size(), 1u);
  EXPECT_EQ(sim.received()[0].data, "MDL\r");  // the bytes exactly as given
}

TEST_F(ScannerLinkPeerTest, OneCommandInFlightFromManySenders) {
  // Every reply is a little late, so a second command sent early would be seen.
  for (const char* c : {"MDL", "GLG", "GSI", "STS", "MSM"}) sim.set_reply_delay(c, 0.01);
  Replies r;
  const std::vector<std::string> cmds{"MDL", "GLG", "GSI", "STS", "MSM,0300"};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (const auto& c : cmds) link->submit(Bytes(c + "\r"), r.for_command(c));
    });
  }
  for (auto& t : senders) t.join();
  // Four threads with five commands give 20 exchanges. At about 10 ms each, one after another,
  // they need roughly 0.2 s, far below the 10 s limit.
  ASSERT_TRUE(wait_until([&] { return r.size() == 20; }, 10.0));
  EXPECT_EQ(sim.overlaps(), 0);
  EXPECT_EQ(sim.received().size(), 20u);
  // Each callback got the reply to its own command, exactly once.
  std::map<std::string, int> per_command;
  for (const auto& [cmd, reply] : r.all()) {
    EXPECT_EQ(reply, normal(cmd + "\r")) << cmd;
    ++per_command[cmd];
  }
  for (const auto& c : cmds) EXPECT_EQ(per_command[c], 4) << c;
}

TEST_F(ScannerLinkPeerTest, ForeignDatagramIsIgnoredWithinTheSameDeadline) {
  sim.set_foreign_datagram("MDL", "127.0.0.201", "MDL,FOREIGN\r");
  sim.set_reply_delay("MDL", 0.1);
  Replies r;
  link->submit(Bytes("MDL\r"), r.for_command("MDL"), 2.0);
  ASSERT_TRUE(wait_until([&] { return r.size() == 1; }));
  EXPECT_EQ(r.all()[0].second, "MDL,SDS200\r");
}

TEST_F(ScannerLinkPeerTest, ForeignDatagramDoesNotExtendTheDeadline) {
  sim.set_foreign_datagram("MDL", "127.0.0.201", "MDL,FOREIGN\r");
  // With no true reply coming, only the time-out can end the exchange, and the empty string below
  // is its sign.
  sim.set_silent("MDL");
  Replies r;
  auto t0 = std::chrono::steady_clock::now();
  link->submit(Bytes("MDL\r"), r.for_command("MDL"), 0.3);
  ASSERT_TRUE(wait_until([&] { return r.size() == 1; }));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.all()[0].second, "");
  EXPECT_LT(took, 2.0);
}

TEST_F(ScannerLinkPeerTest, LateReplyIsNeverHandedToTheNextCommand) {
  // The reply is due 0.4 s after arrival but the link gives up at 0.15 s, so it turns up when GLG
  // has already had its turn. GLG's own limit of 1.0 s reaches well past that moment.
  sim.set_reply_delay("MDL", 0.4);
  Replies r;
  link->submit(Bytes("MDL\r"), r.for_command("MDL"), 0.15);
  link->submit(Bytes("GLG\r"), r.for_command("GLG"), 1.0);
  ASSERT_TRUE(wait_until([&] { return r.size() == 2; }));
  auto got = r.all();
  EXPECT_EQ(got[0], std::make_pair(std::string("MDL"), std::string("")));
  EXPECT_EQ(got[1].first, "GLG");
  EXPECT_EQ(got[1].second, normal("GLG\r"));
  // The next command left only after the first one's time-out.
  auto rec = sim.received();
  ASSERT_EQ(rec.size(), 2u);
  // The times are taken at arrival, not at sending, so the gap may come out slightly under the
  // 0.15 s time-out; 10 ms are allowed for that.
  EXPECT_GE(rec[1].at - rec[0].at, 0.14);
}

// The simulator times a datagram from its arrival in the kernel, not from when its thread
// got round to it: on a loaded 2-core machine that slack made the test above fail now and
// then. Here its thread is held up on purpose.
TEST_F(ScannerLinkPeerTest, SimulatorTimesCommandsFromTheirArrival) {
  // A plain socket is used instead of the link so that the test knows the moment of sending and of
  // the reply.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(sim.port()));
  ::inet_pton(AF_INET, sim.address().c_str(), &to.sin_addr);
  sim.set_reply_delay("MDL", 0.6);
  // Counted from arrival, the reply is due at 0.6 s; counted from the stalled read it would come
  // at 0.5 + 0.6 = 1.1 s. The bounds of 0.55 and 1.0 s below tell the two apart, and 0.25 s does
  // the same for the arrival stamp.
  sim.stall_next_read(0.5);
  // These values are subtracted from the simulator's stamps, so both must be seconds on the same
  // steady clock.
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const double sent = now();
  ASSERT_EQ(::sendto(fd, "MDL\r", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const double replied = now();
  char buf[256];
  EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  auto rec = sim.received();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_LT(rec[0].at - sent, 0.25) << "stamped when the thread woke, not at arrival";
  EXPECT_GE(replied - sent, 0.55);
  EXPECT_LT(replied - sent, 1.0) << "the delay counted from the late read";
}

TEST_F(ScannerLinkPeerTest, SubmitAfterStopLogsAndNeverCallsBack) {
  LogCapture cap(log.get());
  link->stop();
  std::atomic<int> calls{0};
  link->submit(Bytes("GLG\r"), [&](const std::string&) { ++calls; });
  EXPECT_TRUE(cap.contains("ScannerLink: submit() ignored \xE2\x80\x94 not running: b'GLG\\r'"));
  // Nothing reaches the scanner, nothing calls back.
  ScannerLink probe(sim.address(), sim.port());
  probe.start();
  Replies r;
  // Once this later command has been answered, a datagram sent earlier by the stopped link would
  // be on record too, so its absence can be checked without a sleep.
  probe.submit(Bytes("MDL\r"), r.for_command("MDL"));
  ASSERT_TRUE(wait_until([&] { return r.size() == 1; }));
  probe.stop();
  EXPECT_EQ(sim.received_commands(), std::vector<std::string>{"MDL"});
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ScannerLinkPeerTest, StopFinishesTheExchangeInProgressAndDropsTheQueue) {
  // Silence keeps the MDL exchange open until its 0.3 s time-out, so GLG is still queued when the
  // stop comes.
  sim.set_silent("MDL");
  Replies r;
  link->submit(Bytes("MDL\r"), r.for_command("MDL"), 0.3);
  link->submit(Bytes("GLG\r"), r.for_command("GLG"), 0.3);
  // Without this wait the stop could come before MDL was sent, and there would be no exchange in
  // progress to finish.
  ASSERT_TRUE(sim.wait_for_received(1, 5.0));
  link->stop(3.0);
  ASSERT_TRUE(wait_until([&] { return r.size() == 1; }));
  EXPECT_EQ(r.all()[0], std::make_pair(std::string("MDL"), std::string("")));
  EXPECT_EQ(sim.received_commands(), std::vector<std::string>{"MDL"});
  // A dropped command gets no callback at all, unlike a timed-out one, which gets an empty reply.
  EXPECT_EQ(r.size(), 1u);
}

TEST_F(ScannerLinkPeerTest, ReplyBytesAreDecodedAndCut) {
  // The bytes FF and FE can never occur in UTF-8, so each becomes one replacement character (EF BF
  // BD). E2 82 is the start of a three-byte sequence cut short by the carriage return and becomes
  // a single one, which makes three in the expected text.
  sim.set_reply_datagrams("MDL", {"MDL,\xFF\xFEok\xE2\x82\r"});
  sim.set_reply_datagrams("GSI", {std::string(20000, 'x')});
  Replies r;
  link->submit(Bytes("MDL\r"), r.for_command("MDL"));
  // The last argument limits the receive size: of the 20000-byte datagram the first 100 bytes are
  // kept and the rest is lost.
  link->submit(Bytes("GSI\r"), r.for_command("GSI"), 1.0, 100);
  ASSERT_TRUE(wait_until([&] { return r.size() == 2; }));
  auto got = r.all();
  EXPECT_EQ(got[0].second, "MDL,\xEF\xBF\xBD\xEF\xBF\xBDok\xEF\xBF\xBD\r");
  EXPECT_EQ(got[1].second, std::string(100, 'x'));
}

TEST_F(ScannerLinkPeerTest, SeveralDatagramReplies) {
  sim.set_reply_datagrams("GSI", {"<a>", "<b/>", "</end>"});
  auto ends = [](const std::string& f) { return f.find("end") != std::string::npos; };
  auto is_b = [](const std::string& f) { return f == "<B/>"; };
  auto upper = [](const std::string& f) { return to_upper(f); };
  struct Case {
    int max_packets;
    ScannerLink::IsFinal is_final;
    ScannerLink::TransformFragment transform;
    std::string want;
  };
  // The three fragments are joined until is_final holds or max_packets is reached, whichever comes
  // first: with a limit of 5, "ends" stops at the third. A limit of 0 acts like 1. A time-out
  // before either condition gives an empty reply, and the fragments already received are thrown
  // away.
  const std::vector<Case> cases{
      {0, {}, {}, "<a>"},
      {1, ends, {}, "<a>"},
      {3, ends, {}, "<a><b/></end>"},
      {5, ends, {}, "<a><b/></end>"},
      {3, {}, {}, "<a><b/></end>"},
      {3, is_b, upper, "<A><B/>"},  // is_final sees the transformed fragment
      {4, {}, {}, ""},              // the fourth receive times out: nothing comes back
      {5, is_b, {}, ""},            // is_b never holds on untransformed text
  };
  for (const auto& c : cases) {
    Replies r;
    link->submit(Bytes("GSI\r"), r.for_command("GSI"), 0.2, ScannerLink::BUFSIZE, c.max_packets,
                 c.is_final, c.transform);
    ASSERT_TRUE(wait_until([&] { return r.size() == 1; }));
    EXPECT_EQ(r.all()[0].second, c.want) << "max_packets=" << c.max_packets;
  }
}

TEST_F(ScannerLinkPeerTest, FailingCallbacksAndHooksNeverStopTheWorker) {
  LogCapture cap(log.get());
  Replies r;
  link->submit(Bytes("MDL\r"), [](const std::string&) { throw std::runtime_error("boom"); });
  link->submit(
      Bytes("GSI\r"), r.for_command("GSI"), 0.5, ScannerLink::BUFSIZE, 2,
      [](const std::string&) -> bool { throw std::logic_error("bad predicate"); });
  link->submit(Bytes("GLG\r"), r.for_command("GLG"));
  // The throwing callback records nothing, so two entries mean that GSI and GLG both completed
  // after it. The throwing predicate costs GSI its reply but not its callback.
  ASSERT_TRUE(wait_until([&] { return r.size() == 2; }));
  auto got = r.all();
  EXPECT_EQ(got[0], std::make_pair(std::string("GSI"), std::string("")));
  EXPECT_EQ(got[1].second, normal("GLG\r"));
  EXPECT_TRUE(cap.contains("ScannerLink: on_response callback raised for b'MDL\\r'"));
  EXPECT_TRUE(cap.contains("boom"));
}

TEST(ScannerLinkErrorTest, SocketErrorGivesEmptyReplyAndDebugLine) {
  LogCapture cap(log.get());
  // Port 0 cannot be sent to: the send fails with an operating-system error.
  ScannerLink link("127.0.0.1", 0);
  link.start();
  Replies r;
  link.submit(Bytes("MDL\r"), r.for_command("MDL"), 0.2);
  link.submit(Bytes("GLG\r"), r.for_command("GLG"), 0.2);
  // The second reply shows that the worker goes on after a failed send.
  ASSERT_TRUE(wait_until([&] { return r.size() == 2; }));
  EXPECT_EQ(r.all()[0].second, "");
  EXPECT_TRUE(cap.contains("ScannerLink: send/recv error for b'MDL\\r': [Errno 22] Invalid argument"))
      << testing::PrintToString(cap.messages());
  link.stop();
}

// The standalone simulator program, as a person would run it against the service.
TEST(ScannerLinkSimProgramPeerTest, StandaloneSimulatorAnswersAfterItsReadyLine) {
  std::string program = std::string(TRELANE_BINARY_DIR) + "/tests/scanner_sim";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both pipe ends close on exec; the copy made on descriptor 1 does not, so the child keeps just
  // its standard output. The parent then closes its own write end, otherwise the read below would
  // never see end of file if the child died.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const char* argv[] = {"scanner_sim", "127.0.0.1", "0", "playing", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  // Wait for the ready line (never a fixed sleep).
  std::string text;
  std::smatch m;
  // The newline is part of the pattern so that a port number split between two reads is not taken
  // half-finished.
  const std::regex ready(R"(scanner_sim ready udp 127\.0\.0\.1:(\d+)\n)");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::regex_search(text, m, ready) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // The short poll returns to the loop condition often enough for the ten-second deadline to be
    // honoured when the child prints nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ASSERT_TRUE(std::regex_search(text, m, ready)) << text;
  int port = std::stoi(m[1]);

  ScannerLink link("127.0.0.1", port);
  link.start();
  Replies r;
  link.submit(Bytes("MDL\r"), r.for_command("MDL"));
  link.submit(Bytes("GLG\r"), r.for_command("GLG"));
  ASSERT_TRUE(wait_until([&] { return r.size() == 2; }));
  link.stop();
  EXPECT_EQ(r.all()[0].second, "MDL,SDS200\r");
  EXPECT_EQ(r.all()[1].second.substr(0, 13), "GLG,154.4300,");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit with status 0 shows that the program handled SIGTERM itself; being killed by the
  // signal would make WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace korvel
