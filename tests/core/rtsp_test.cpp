/*
 * Tests the RTSP client at three levels: decoding single RTP packets, reading and writing RTSP
 * text on a socket pair, and running the whole client thread against a simulator on loopback. In
 * the last group the simulator is started first, because the client takes its port, and a shared
 * sink collects audio, errors and the give-up call from the client's thread. Log lines serve both
 * as expected results and as signals of how far that thread has come. Retry waits and time-outs
 * are shortened through options, so most cases end in well under a second. Every client thread
 * must have ended before its simulator goes away.
 */
#include "core/rtsp.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "peers/rtsp_sim.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using testsupport::LogCapture;

using testpeers::RtspRequest;
using testpeers::RtspSimulator;
using testsupport::wait_until;

// ---------------------------------------------------------------------------------------
// Helpers

// G.711 mu-law written the way the standard states it (14-bit decoder), scaled by four.
int g711_sample(uint8_t code) {
  // The code travels with its bits inverted. For 0x00, u is 255, the exponent 7 and the mantissa
  // 15, so v is 4 * ((63 << 7) - 33) = 32124, and the set top bit makes it -32124. For 0xFF, u is
  // 0 and the two 33s cancel out to silence.
  int u = static_cast<uint8_t>(~code);
  int e = (u >> 4) & 7;
  int m = u & 15;
  int v = 4 * (((2 * m + 33) << e) - 33);
  return (u & 0x80) ? -v : v;
}

std::string le16(int v) {
  // Going through the unsigned type gives the two's complement bits and a plain right shift. For
  // example, -8 becomes 0xFFF8 and is written as F8 FF.
  auto bits = static_cast<uint16_t>(static_cast<int16_t>(v));
  return std::string{static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8)};
}

std::string expected_pcm(const std::string& mulaw) {
  // Built from the formula above and not from the client's decoder, so the two can check each
  // other. Each code gives two bytes, so a 160-byte payload becomes 320 bytes. The loop reads
  // unsigned chars to keep codes from 0x80 up positive.
  std::string out;
  for (unsigned char c : mulaw) out += le16(g711_sample(c));
  return out;
}

std::string bytes(std::initializer_list<int> v) {
  // Adding byte by byte keeps zeros, at which a string made from a literal would end.
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

std::string rtp(int b0, int b1, size_t header_extra, const std::string& payload) {
  // Twelve bytes of fixed header: b0 holds the version and the CSRC count, b1 the marker bit and
  // payload type. The caller must make header_extra four times the CSRC count, as in 0x8F with 60.
  // Sequence number and timestamp are the same in every packet, so the client can't be dropping
  // repeats or sorting by them when these tests pass.
  std::string p = bytes({b0, b1, 0, 1, 0, 0, 0, 160, 1, 2, 3, 4});
  // The filler is not zero and would decode to audible samples, so a decoder that starts too early
  // gives a wrong result.
  p += std::string(header_extra, '\x55');
  return p + payload;
}

// What the client handed to its callbacks.
struct Sink {
  // The client's thread writes the fields below while the test thread polls them. The accessors
  // therefore take the lock and return copies.
  std::mutex mu;
  std::string pcm;
  int chunks = 0;
  std::vector<std::string> errors;
  int dead = 0;
  // Optional: may throw to fail the attempt.
  std::function<void()> on_chunk;

  int chunk_count() {
    std::lock_guard<std::mutex> lk(mu);
    return chunks;
  }
  std::string all_pcm() {
    std::lock_guard<std::mutex> lk(mu);
    return pcm;
  }
  std::vector<std::string> all_errors() {
    std::lock_guard<std::mutex> lk(mu);
    return errors;
  }
  int dead_count() {
    std::lock_guard<std::mutex> lk(mu);
    return dead;
  }
};

const char* kDash = "\u2014";

// ---------------------------------------------------------------------------------------
// Decoding

TEST(RtspDecodeTest, ListedCodesAndExtremes) {
  // Expected bytes are low byte first: 84 82 is 0x8284, or -32124. Both 0xFF and 0x7F are zero,
  // since the code has a positive and a negative one.
  struct Case {
    int code;
    std::string out;
  } cases[] = {
      {0xFF, bytes({0x00, 0x00})}, {0x7F, bytes({0x00, 0x00})}, {0x00, bytes({0x84, 0x82})},
      {0x80, bytes({0x7C, 0x7D})}, {0xEF, bytes({0x84, 0x00})}, {0x6F, bytes({0x7C, 0xFF})},
      {0x7E, bytes({0xF8, 0xFF})},
  };
  for (const auto& c : cases) {
    auto pcm = RTSPClient::_decode_rtp_pcmu(rtp(0x80, 0x00, 0, bytes({c.code})));
    ASSERT_TRUE(pcm.has_value()) << c.code;
    EXPECT_EQ(*pcm, c.out) << "code " << c.code;
  }
}

TEST(RtspDecodeTest, EveryCodeMatchesG711InPayloadOrder) {
  std::string payload;
  for (int code = 0; code < 256; ++code) payload.push_back(static_cast<char>(code));
  auto pcm = RTSPClient::_decode_rtp_pcmu(rtp(0x80, 0x00, 0, payload));
  ASSERT_TRUE(pcm.has_value());
  ASSERT_EQ(pcm->size(), 512u);
  EXPECT_EQ(*pcm, expected_pcm(payload));
  int lo = 0, hi = 0;
  for (int code = 0; code < 256; ++code) {
    // Each byte is made unsigned before the two are joined. Otherwise a low byte of 0x80 or more
    // would be sign-extended and overwrite the high byte.
    int s = static_cast<int16_t>(static_cast<uint8_t>((*pcm)[2 * code]) |
                                 (static_cast<uint8_t>((*pcm)[2 * code + 1]) << 8));
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  EXPECT_EQ(lo, -32124);
  EXPECT_EQ(hi, 32124);
}

// A packet needs its 12 header bytes, its CSRC words and at least one byte of payload. The marker
// bit is left out when the payload type is compared, so 0x80 is type 0 and accepted while 0x88 is
// type 8 and refused. The version bits are not checked. The largest case is 12 + 4084 = 4096 bytes
// and gives 8168 bytes of audio.
TEST(RtspDecodeTest, HeaderRules) {
  struct Case {
    const char* what;
    std::string pkt;
    std::optional<size_t> pcm_bytes;
  } cases[] = {
      {"11 bytes", std::string(11, '\x80'), std::nullopt},
      {"header only", rtp(0x80, 0x00, 0, ""), std::nullopt},
      {"one sample", rtp(0x80, 0x00, 0, "\x11"), 2},
      {"CC 15, no payload", rtp(0x8F, 0x00, 60, ""), std::nullopt},
      {"CC 15, one sample", rtp(0x8F, 0x00, 60, "\x11"), 2},
      {"CC 2, longer than header", rtp(0x82, 0x00, 8, std::string(160, '\x22')), 320},
      {"marker set", rtp(0x80, 0x80, 0, "\x11\x12"), 4},
      {"payload type 8", rtp(0x80, 0x08, 0, "\x11\x12"), std::nullopt},
      {"payload type 8 with marker", rtp(0x80, 0x88, 0, "\x11"), std::nullopt},
      {"version bits 0", rtp(0x00, 0x00, 0, "\x11\x12\x13"), 6},
      {"largest datagram", rtp(0x80, 0x00, 0, std::string(4084, '\x33')), 8168},
  };
  for (const auto& c : cases) {
    auto pcm = RTSPClient::_decode_rtp_pcmu(c.pkt);
    ASSERT_EQ(pcm.has_value(), c.pcm_bytes.has_value()) << c.what;
    if (pcm) {
      EXPECT_EQ(pcm->size(), *c.pcm_bytes) << c.what;
    }
  }
  // CSRC words are skipped, not decoded: the payload starts after them.
  auto pcm = RTSPClient::_decode_rtp_pcmu(rtp(0x81, 0x00, 4, std::string(1, '\0')));
  ASSERT_TRUE(pcm);
  EXPECT_EQ(*pcm, bytes({0x84, 0x82}));
}

// ---------------------------------------------------------------------------------------
// Reading replies and sending requests on a connected pair of sockets

class RtspWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A connected stream pair stands in for the TCP connection: index 0 is the client's end, index
    // 1 the scanner's.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    timeval tv{0, 200000};  // the reader's time-out
    ::setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    logs_ = std::make_shared<LogCapture>();
  }
  void TearDown() override {
    logs_.reset();
    // A test that closed the peer has set its entry to -1. Closing the old number again could hit
    // a descriptor opened since then.
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int client() const { return fds_[0]; }
  void peer_write(const std::string& s) {
    ASSERT_EQ(::write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::string peer_read() {
    char buf[8192];
    // Does not block, so it returns only what has already arrived. Call it after the request has
    // been sent; an empty string means there was nothing to read.
    ssize_t n = ::recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  void close_peer() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

  int fds_[2] = {-1, -1};
  std::shared_ptr<LogCapture> logs_;
};

TEST_F(RtspWireTest, EmptyLineSplitOverTwoReadsIsFoundAndTrailingBytesKept) {
  // The blank line that ends the headers is split after its first "\r", so a search through the
  // newest chunk alone would never find it. The first part is 27 bytes long and the second 6, as
  // the log lines below expect.
  const std::string part1 = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r";
  const std::string part2 = "\nv=0\r\n";
  std::thread writer([&] {
    peer_write(part1);
    // The rest only once the reader has taken the first part: two reads for sure.
    wait_until([&] { return !logs_->matching("RTSP recv chunk ", LogLevel::Debug).empty(); });
    peer_write(part2);
  });
  std::string reply = RTSPClient::_recv_response(client());
  // Joined before the ASSERT below, which may leave the function; destroying a thread that is
  // still joinable ends the process.
  writer.join();
  EXPECT_EQ(reply, part1 + part2);
  auto chunks = logs_->matching("RTSP recv chunk ", LogLevel::Debug);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "RTSP recv chunk 27 bytes: b'RTSP/1.0 200 OK\\r\\nCSeq: 2\\r\\n\\r'");
  EXPECT_EQ(chunks[1], "RTSP recv chunk 6 bytes: b'\\nv=0\\r\\n'");
}

TEST_F(RtspWireTest, PeerClosingMidReplyIsAnRtspError) {
  peer_write("RTSP/1.0 200 OK\r\n");
  close_peer();
  try {
    RTSPClient::_recv_response(client());
    FAIL() << "no error";
  } catch (const RTSPError& e) {
    EXPECT_STREQ(e.what(), "Connection closed during RTSP handshake");
  }
  // The end of the stream shows up as a read of 0 bytes, which is logged before the error is
  // thrown.
  EXPECT_TRUE(logs_->has("RTSP recv chunk 0 bytes: b''", LogLevel::Debug));
}

TEST_F(RtspWireTest, ReadTimeoutIsReportedAsTimeout) {
  peer_write("RTSP/1.0 200");
  try {
    RTSPClient::_recv_response(client());
    FAIL() << "no error";
  } catch (const rtsp_net::SocketTimeout& e) {
    // An expired SO_RCVTIMEO makes the read fail with EAGAIN. The client turns that into its own
    // time-out type with ETIMEDOUT, so callers can tell it from other socket errors.
    EXPECT_STREQ(e.what(), "timed out");
    EXPECT_EQ(e.code().value(), ETIMEDOUT);
  }
  EXPECT_TRUE(logs_->has("RTSP recv timeout after 12 bytes: b'RTSP/1.0 200'", LogLevel::Debug));
}

// Bytes that trickle in faster than the per-read time-out still end the reply when its
// whole time is up; a stop flag ends it between reads.
TEST_F(RtspWireTest, WholeReplyIsBoundedAndStopEndsTheWait) {
  struct Case {
    const char* what;
    bool stop;
  } cases[] = {{"deadline", false}, {"stop", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Event done, stop;
    std::thread writer([&] {
      // One byte every 20 ms (the socket's own read time-out is 200 ms) for up to 4 s.
      for (int i = 0; i < 200 && !done.wait(0.02); ++i) {
        if (::write(fds_[1], "x", 1) != 1) break;
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    if (c.stop) {
      std::thread stopper([&] {
        // Used as a delay of 0.3 s, because nothing sets this event before the reader returns. The
        // stop then arrives in the middle of the wait, long before the 30 s limit.
        done.wait(0.3);
        stop.set();
      });
      // A stop is reported as RTSPError, while the expired limit in the other branch is a
      // SocketTimeout.
      EXPECT_THROW(RTSPClient::_recv_response(client(), 30.0, &stop), RTSPError);
      done.set();
      stopper.join();
    } else {
      EXPECT_THROW(RTSPClient::_recv_response(client(), 0.3), rtsp_net::SocketTimeout);
      done.set();
    }
    writer.join();
    // The writer could go on for 4 s, so ending within 3 s shows that the reader did not simply
    // wait for it to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    char drain[4096];
    // Both cases use the same sockets. Leftover bytes are removed once the writer has ended, so
    // the next reply starts empty.
    while (::recv(client(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
  }
}

TEST_F(RtspWireTest, HeaderBlockWithoutEndIsCappedAt64KiB) {
  std::thread writer([&] {
    // Each line is 1010 bytes, so 80 of them make 80800 bytes and pass the 65536 limit without
    // ever giving a blank line.
    std::string line = "X-Junk: " + std::string(1000, 'a') + "\r\n";
    for (int i = 0; i < 80 && fds_[1] >= 0; ++i) {
      // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would end the
      // test process.
      if (::send(fds_[1], line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  try {
    RTSPClient::_recv_response(client());
    FAIL() << "no error";
  } catch (const RTSPError& e) {
    EXPECT_STREQ(e.what(), "RTSP reply header block exceeds 65536 bytes");
  }
  ::shutdown(fds_[0], SHUT_RDWR);
  // The reader has stopped at the limit, so the writer may be stuck on a full socket buffer. The
  // shutdown above makes its send fail; without it this join could wait for ever.
  writer.join();
}

TEST_F(RtspWireTest, HeaderBlockJustUnderTheCapIsAccepted) {
  // The fixed text takes 17 + 3 + 4 = 24 bytes, so the reply is exactly 65536 bytes with its blank
  // line, the largest size expected to pass. It is written from another thread because it may not
  // fit into the socket buffer at once.
  std::string reply = "RTSP/1.0 200 OK\r\nX: " + std::string(65536 - 24, 'b') + "\r\n\r\n";
  ASSERT_EQ(reply.size(), 65536u);
  std::thread writer([&] { peer_write(reply); });
  EXPECT_EQ(RTSPClient::_recv_response(client()).size(), reply.size());
  writer.join();
}

TEST_F(RtspWireTest, InvalidUtf8IsReplaced) {
  peer_write("RTSP/1.0 200 \xff\xfeOK\r\n\r\n");
  // Each of the two invalid bytes gets its own replacement character of three bytes, so they are
  // not merged into one.
  EXPECT_EQ(RTSPClient::_recv_response(client()), "RTSP/1.0 200 \xEF\xBF\xBD\xEF\xBF\xBDOK\r\n\r\n");
}

TEST_F(RtspWireTest, SendToClosedPeerFailsWithoutSignal) {
  close_peer();
  try {
    RTSPClient::_send_exact(client(), "OPTIONS x RTSP/1.0\r\n\r\n");
    FAIL() << "no error";
  } catch (const rtsp_net::SocketError& e) {
    // The failed send comes back as EPIPE instead of raising SIGPIPE. The request is logged even
    // though it never got through.
    EXPECT_EQ(e.code().value(), EPIPE);
    EXPECT_STREQ(e.what(), "[Errno 32] Broken pipe");
  }
  EXPECT_TRUE(logs_->has("RTSP >> b'OPTIONS x RTSP/1.0\\r\\n\\r\\n'", LogLevel::Debug));
}

TEST_F(RtspWireTest, GeneralRequestBuilder) {
  auto c = std::make_shared<RTSPClient>("127.0.0.1", "rtsp://x", nullptr, nullptr);
  // The reply is placed in the socket beforehand, since the call sends its request and then blocks
  // until a reply has come.
  peer_write("RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
  std::string reply = c->_send_request(client(), "OPTIONS", "rtsp://h/a",
                                       {{"User-Agent", "other"}, {"Accept", "application/sdp"}});
  EXPECT_EQ(reply, "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
  // CSeq starts at 2. The caller's User-Agent takes the place of the default and is not added a
  // second time; the second request, which passes none, falls back to the default.
  EXPECT_EQ(peer_read(),
            "OPTIONS rtsp://h/a RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: other\r\n"
            "Accept: application/sdp\r\n\r\n");
  EXPECT_TRUE(logs_->has("RTSP << RTSP/1.0 200 OK | CSeq: 2 |  | ", LogLevel::Debug));

  // Unlike the client's own handshake, which goes on after a 454, this call throws and puts the
  // method and status line into the message.
  peer_write("RTSP/1.0 454 Session Not Found\r\nCSeq: 3\r\n\r\n");
  try {
    c->_send_request(client(), "SETUP", "rtsp://h/a");
    FAIL() << "no error";
  } catch (const RTSPError& e) {
    EXPECT_STREQ(e.what(), "SETUP failed: RTSP/1.0 454 Session Not Found");
  }
  EXPECT_EQ(peer_read(), "SETUP rtsp://h/a RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: DivAzer 24.9\r\n\r\n");
}

// ---------------------------------------------------------------------------------------
// The client against the simulator on loopback

class RtspPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<LogCapture>();
    sink_ = std::make_shared<Sink>();
  }
  // The client goes first, so its TEARDOWN can still be answered and its thread is gone before the
  // simulator and the log capture are.
  void TearDown() override {
    if (client_) {
      client_->stop(5.0);
      EXPECT_TRUE(wait_until([&] { return !client_->is_alive(); }, 10.0));
    }
    if (sim_) sim_->stop();
    logs_.reset();
  }

  // A fresh log capture and sink, for tests that run several cases.
  void fresh_capture() {
    // The old capture is released before a new one starts, so the two never run at the same time.
    logs_.reset();
    logs_ = std::make_shared<LogCapture>();
    sink_ = std::make_shared<Sink>();
  }

  void start_sim(RtspSimulator::Faults faults = {}, bool refuse = false) {
    RtspSimulator::Options o;
    o.refuse = refuse;
    o.rtp_interval = 0.002;
    sim_ = std::make_unique<RtspSimulator>(o);
    // Faults are set before the simulator starts, so they already hold for the first connection. A
    // packet every 2 ms keeps tests that wait for audio short.
    sim_->set_faults(faults);
    sim_->start();
  }

  static RTSPClient::Options fast() {
    // Only the real waits shrink. The retry messages still say 5s and 10s, and the tests compare
    // that text.
    RTSPClient::Options o;
    o.tcp_timeout = 1.0;
    o.rtp_read_timeout = 0.05;
    o.retry_wait_step = 0.0005;
    return o;
  }

  std::shared_ptr<RTSPClient> make_client(int attempts = 5, RTSPClient::Options o = fast()) {
    // Needs a started simulator. The URL keeps port 554 whatever the real port is, which gives the
    // requests a fixed text to compare.
    o.port = sim_->port();
    // The callbacks hold this sink themselves, so a client left from an earlier case cannot write
    // into the one that fresh_capture puts in its place.
    auto sink = sink_;
    client_ = std::make_shared<RTSPClient>(
        "127.0.0.1", "rtsp://127.0.0.1:554/au:scanner.au",
        [sink](std::string_view pcm) {
          // The hook is copied under the lock and called after it is released. It may block for
          // seconds or throw, and the test must still be able to read the counters. The chunk is
          // counted before the hook runs, so one that throws is included.
          std::function<void()> hook;
          {
            std::lock_guard<std::mutex> lk(sink->mu);
            sink->pcm += pcm;
            ++sink->chunks;
            hook = sink->on_chunk;
          }
          if (hook) hook();
        },
        [sink](const std::string& msg) {
          std::lock_guard<std::mutex> lk(sink->mu);
          sink->errors.push_back(msg);
        },
        attempts, o);
    // Set before start, so the thread finds it in place when it gives up.
    client_->_on_rtsp_dead = [sink] {
      std::lock_guard<std::mutex> lk(sink->mu);
      ++sink->dead;
    };
    return client_;
  }

  // Waits for the thread to finish by itself and does not ask it to stop. Used where the client is
  // expected to give up or to be on its way out.
  bool ended() { return wait_until([&] { return !client_->is_alive(); }, 10.0); }

  std::vector<std::string> methods() {
    std::vector<std::string> m;
    for (const auto& r : sim_->requests()) m.push_back(r.method);
    return m;
  }

  std::unique_ptr<RtspSimulator> sim_;
  std::shared_ptr<RTSPClient> client_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<LogCapture> logs_;
};

TEST_F(RtspPeerTest, FixedConversationByteForByteAndPatternArrivesInOrder) {
  start_sim();
  auto c = make_client();
  c->start();
  ASSERT_TRUE(wait_until([&] { return sink_->chunk_count() >= 20; }));
  // These states are read while audio is flowing; the stop comes after them.
  EXPECT_FALSE(c->handshaking()->is_set());
  EXPECT_TRUE(c->play_succeeded());
  EXPECT_FALSE(c->is_reconnecting);
  c->stop(5.0);
  EXPECT_FALSE(c->is_alive());

  auto played = logs_->matching("RTSP PLAY sent \u2014 waiting for RTP on port ", LogLevel::Info);
  ASSERT_EQ(played.size(), 1u);
  // The client picks its own receive port, so the test takes it from the end of the log line and
  // expects p and p + 1 in the SETUP request.
  int p = std::stoi(played[0].substr(played[0].rfind(' ') + 1));
  auto reqs = sim_->requests();
  ASSERT_EQ(reqs.size(), 5u);
  const std::string ua = "User-Agent: DivAzer 24.9\r\n";
  EXPECT_EQ(reqs[0].raw, "OPTIONS rtsp://127.0.0.1:554/au:scanner.au RTSP/1.0\r\nCSeq: 2\r\n" + ua +
                             "\r\n");
  EXPECT_EQ(reqs[1].raw, "DESCRIBE rtsp://127.0.0.1:554/au:scanner.au RTSP/1.0\r\nCSeq: 3\r\n" + ua +
                             "Accept: application/sdp\r\n\r\n");
  // SETUP adds the track to the URL, while PLAY and TEARDOWN leave out the port and end in a
  // slash. All five requests count CSeq on from 2 to 6.
  EXPECT_EQ(reqs[2].raw, "SETUP rtsp://127.0.0.1:554/au:scanner.au/trackID=1 RTSP/1.0\r\nCSeq: 4\r\n" +
                             ua + "Transport: RTP/AVP;unicast;client_port=" + std::to_string(p) +
                             "-" + std::to_string(p + 1) + "\r\n\r\n");
  EXPECT_EQ(reqs[3].raw, "PLAY rtsp://127.0.0.1/au:scanner.au/ RTSP/1.0\r\nCSeq: 5\r\n" + ua +
                             "Session: 12345678\r\nRange: npt=0.000-\r\n\r\n");
  EXPECT_EQ(reqs[4].raw, "TEARDOWN rtsp://127.0.0.1/au:scanner.au/ RTSP/1.0\r\nCSeq: 6\r\n" + ua +
                             "Session: 12345678\r\n\r\n");
  for (const auto& r : reqs) EXPECT_EQ(r.connection, 1);

  std::string pcm = sink_->all_pcm();
  int chunks = sink_->chunk_count();
  // Read after the stop, when no chunk can be added between the two values. A packet holds 160
  // codes, so each chunk is 320 bytes, and half the total size is the number of codes to compare
  // with the pattern.
  EXPECT_EQ(pcm.size(), static_cast<size_t>(chunks) * 320);
  EXPECT_EQ(pcm, expected_pcm(RtspSimulator::pattern(0, pcm.size() / 2)));
  EXPECT_EQ(c->rtp_count(), chunks);

  EXPECT_TRUE(logs_->has("RTSP thread started: rtsp://127.0.0.1:554/au:scanner.au", LogLevel::Info));
  EXPECT_TRUE(logs_->has("RTSP session ID: 12345678", LogLevel::Info));
  EXPECT_TRUE(logs_->has("RTSP << PLAY: RTSP/1.0 200 OK", LogLevel::Debug));
  EXPECT_TRUE(logs_->has("RTSP TEARDOWN sent and acknowledged", LogLevel::Info));
  EXPECT_TRUE(logs_->has("RTP pkt #5 decoded: 320 pcm bytes", LogLevel::Debug));
  // Only the first five packets get a debug line, which keeps a long stream from filling the log.
  EXPECT_FALSE(logs_->has("RTP pkt #6 decoded: 320 pcm bytes", LogLevel::Debug));
  EXPECT_TRUE(logs_->matching("RTSP attempt", LogLevel::Error).empty());
  EXPECT_TRUE(logs_->matching("RTSP thread did not stop", LogLevel::Warning).empty());
  EXPECT_TRUE(sink_->all_errors().empty());
  EXPECT_EQ(sink_->dead_count(), 0);
}

TEST_F(RtspPeerTest, HandshakeFlagSpansConnectToPlayAnswer) {
  RtspSimulator::Faults f;
  // The simulator keeps back its answer to these two until release is called. The first release
  // lets the handshake run on to request 4, PLAY, which is then held in turn.
  f.hold = {"OPTIONS", "PLAY"};
  start_sim(f);
  auto c = make_client();
  auto flag = c->handshaking();
  EXPECT_FALSE(flag->is_set());
  c->start();
  ASSERT_TRUE(sim_->wait_for_requests(1));
  EXPECT_TRUE(flag->is_set()) << "while OPTIONS is unanswered";
  sim_->release();
  ASSERT_TRUE(sim_->wait_for_requests(4));
  EXPECT_TRUE(flag->is_set()) << "while PLAY is unanswered";
  sim_->release();
  // Audio in the sink means that PLAY has been answered, so the flag must be down by now.
  ASSERT_TRUE(wait_until([&] { return sink_->chunk_count() > 0; }));
  EXPECT_FALSE(flag->is_set());
}

// Each failure ends the only attempt with the flag clear, the right TEARDOWN behaviour and
// the give-up report worded by the kind of the last error.
TEST_F(RtspPeerTest, FailuresClearTheFlagAndGiveUpReport) {
  struct Case {
    const char* what;
    bool refuse;
    RtspSimulator::Faults faults;
    std::string error;  // message in the attempt's error line
    bool teardown;      // TEARDOWN reached the simulator
  };
  RtspSimulator::Faults silent, drop_describe, drop_play, no_session_then_drop;
  silent.silent = {"OPTIONS"};
  drop_describe.drop_on = "DESCRIBE";
  drop_play.drop_mid_reply = "PLAY";
  // No TEARDOWN arrives in any of the four cases. In the last one a session exists, but the
  // connection it would travel on is already gone.
  Case cases[] = {
      {"refused", true, {}, "[Errno 111] Connection refused", false},
      {"no answer", false, silent, "timed out", false},
      {"dropped before SETUP", false, drop_describe, "Connection closed during RTSP handshake", false},
      {"dropped in PLAY reply", false, drop_play, "Connection closed during RTSP handshake", false},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    fresh_capture();
    start_sim(cs.faults, cs.refuse);
    auto c = make_client(1);
    c->start();
    ASSERT_TRUE(ended());
    EXPECT_FALSE(c->handshaking()->is_set());
    EXPECT_TRUE(c->is_reconnecting);
    EXPECT_FALSE(c->play_succeeded());

    auto errors = logs_->matching("RTSP attempt 1 error: ", LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    // Only the first line is the message. The lines after it say where in the client the error
    // arose, which is checked separately.
    EXPECT_EQ(errors[0].substr(0, errors[0].find('\n')), "RTSP attempt 1 error: " + cs.error);
    EXPECT_NE(errors[0].find("\n  in RTSPClient::_connect_and_stream, while "), std::string::npos);

    // The advice depends on the error: a refused connection points to a stuck scanner, everything
    // else to another client holding it.
    std::string msg = std::string("RTSP unavailable after 1 attempts ") + kDash +
                      (cs.refuse ? " connection refused every time. Maybe scanner is stuck. Try "
                                   "to power cycle it."
                                 : " scanner may have another client connected");
    EXPECT_TRUE(logs_->has(msg, LogLevel::Warning));
    EXPECT_EQ(sink_->all_errors(), std::vector<std::string>{"\u2715 " + msg});
    EXPECT_EQ(sink_->dead_count(), 1);
    // With a single attempt allowed, the failure goes straight to the report and no wait is
    // announced.
    EXPECT_TRUE(logs_->matching("RTSP retry", LogLevel::Info).empty());
    auto m = methods();
    EXPECT_EQ(std::count(m.begin(), m.end(), "TEARDOWN"), cs.teardown ? 1 : 0);
    sim_->stop();
  }
}

TEST_F(RtspPeerTest, ConnectionDroppedInPlayReplyStillTriesTeardown) {
  RtspSimulator::Faults f;
  f.drop_mid_reply = "PLAY";
  start_sim(f);
  auto c = make_client(1);
  c->start();
  ASSERT_TRUE(ended());
  // SETUP had already given a session, so the client tries to end it and notes the failed try at
  // debug level. The "skipping" message belongs to attempts that never had a session.
  EXPECT_FALSE(logs_->matching("RTSP TEARDOWN send/ack incomplete: ", LogLevel::Debug).empty());
  EXPECT_FALSE(logs_->has(
      "RTSP: no real session was ever established -- skipping TEARDOWN (nothing for the scanner "
      "to tear down)",
      LogLevel::Debug));
}

TEST_F(RtspPeerTest, RefusedConnectLeavesTheFlagAsItWas) {
  start_sim({}, /*refuse=*/true);
  auto c = make_client(1);
  // Set by hand here. A refused connection must leave it alone, so clearing it belongs to attempts
  // that got as far as connecting.
  c->handshaking()->set();
  c->start();
  ASSERT_TRUE(ended());
  EXPECT_TRUE(c->handshaking()->is_set());
}

TEST_F(RtspPeerTest, RefusedEveryTimeGivesUpAfterFiveAttempts) {
  start_sim({}, /*refuse=*/true);
  auto c = make_client(5);
  c->start();
  ASSERT_TRUE(ended());
  auto errors = logs_->matching("RTSP attempt ", LogLevel::Error);
  ASSERT_EQ(errors.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(errors[i].substr(0, errors[i].find('\n')),
              "RTSP attempt " + std::to_string(i + 1) + " error: [Errno 111] Connection refused");
  }
  auto retries = logs_->matching("RTSP retry ", LogLevel::Info);
  // Five attempts have four waits between them. The fifth failure is followed by the report, not
  // by another wait.
  ASSERT_EQ(retries.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(retries[i], "RTSP retry " + std::to_string(i + 1) + "/5 in 5s\u2026");
  }
  std::string msg = std::string("RTSP unavailable after 5 attempts ") + kDash +
                    " connection refused every time. Maybe scanner is stuck. Try to power cycle it.";
  EXPECT_EQ(logs_->matching("RTSP unavailable", LogLevel::Warning), std::vector<std::string>{msg});
  EXPECT_EQ(sink_->all_errors(), std::vector<std::string>{"\u2715 " + msg});
  EXPECT_EQ(sink_->dead_count(), 1);
  EXPECT_TRUE(c->is_reconnecting);
  EXPECT_EQ(sim_->connections(), 0);
}

TEST_F(RtspPeerTest, FirstStreamThatDropsTakesTheLongWaitThenRecovers) {
  start_sim();
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  sink_->on_chunk = [thrown] {
    // The exchange returns the old value, so only the very first chunk throws. The client treats
    // an error from its audio callback as a lost stream, and the second connection then runs
    // normally.
    if (!thrown->exchange(true)) {
      throw std::runtime_error("recorder refused the chunk");
    }
  };
  auto c = make_client(5);
  c->start();
  ASSERT_TRUE(wait_until([&] { return sim_->connections() >= 2 && sink_->chunk_count() >= 3; }));
  EXPECT_FALSE(c->is_reconnecting);

  EXPECT_EQ(logs_->matching("RTSP attempt ", LogLevel::Error).size(), 1u);
  EXPECT_TRUE(logs_->has(std::string("RTSP stream dropped unexpectedly ") + kDash +
                             " waiting 10s for scanner to release session",
                         LogLevel::Info));
  // Losing the stream on the first attempt is the one case with the 10 s wait and an early message
  // to the error callback. That message has no cross in front, since the client has not given up.
  EXPECT_EQ(logs_->matching("RTSP retry ", LogLevel::Info),
            std::vector<std::string>{"RTSP retry 1/5 in 10s\u2026"});
  EXPECT_EQ(sink_->all_errors(),
            std::vector<std::string>{std::string("RTSP stream lost ") + kDash +
                                     " waiting 10s for scanner to release session\u2026"});
  // The failed attempt had a session: it was torn down before the retry connected.
  auto reqs = sim_->requests();
  // Sorting out the requests of connection 1 shows the TEARDOWN going over the connection that had
  // the session, not over the new one.
  std::vector<std::string> first;
  for (const auto& r : reqs) {
    if (r.connection == 1) first.push_back(r.method);
  }
  EXPECT_EQ(first, (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN"}));
}

TEST_F(RtspPeerTest, LaterDropsTakeTheShortWaitWithoutReport) {
  RtspSimulator::Faults f;
  f.drop_on = "DESCRIBE";
  f.fault_connections = 1;  // the first attempt fails before PLAY, later ones stream
  start_sim(f);
  // A plain pointer is enough: the fixture stops the client, and with it the hook, before the
  // simulator is destroyed.
  auto* sim = sim_.get();
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  sink_->on_chunk = [sim, thrown] {
    if (sim->connections() == 2 && !thrown->exchange(true)) {
      throw std::runtime_error("recorder refused the chunk");
    }
  };
  auto c = make_client(5);
  c->start();
  ASSERT_TRUE(wait_until([&] { return sim_->connections() >= 3 && sink_->chunk_count() >= 3; }));
  // The stream of the second connection is lost too, but it was not the first attempt, so both
  // waits are 5 s and the error callback stays quiet.
  EXPECT_EQ(logs_->matching("RTSP retry ", LogLevel::Info),
            (std::vector<std::string>{"RTSP retry 1/5 in 5s\u2026", "RTSP retry 2/5 in 5s\u2026"}));
  EXPECT_TRUE(logs_->matching("RTSP stream dropped", LogLevel::Info).empty());
  EXPECT_TRUE(sink_->all_errors().empty());
}

TEST_F(RtspPeerTest, StreamsThatKeepDroppingGiveUpOnTheFifthFailure) {
  start_sim();
  sink_->on_chunk = [] { throw std::runtime_error("recorder refused the chunk"); };
  auto c = make_client(5);
  c->start();
  ASSERT_TRUE(ended());
  EXPECT_EQ(sim_->connections(), 5);
  EXPECT_EQ(logs_->matching("RTSP retry ", LogLevel::Info),
            (std::vector<std::string>{"RTSP retry 1/5 in 10s\u2026", "RTSP retry 2/5 in 5s\u2026",
                                      "RTSP retry 3/5 in 5s\u2026", "RTSP retry 4/5 in 5s\u2026"}));
  auto errs = sink_->all_errors();
  // The first message is the lost stream of attempt 1, the second the final report. The three
  // drops between them add nothing.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[1], std::string("\u2715 RTSP unavailable after 5 attempts ") + kDash +
                         " scanner may have another client connected");
  EXPECT_EQ(sink_->dead_count(), 1);
  // The packet count runs on over attempts: only the first five get a debug line.
  EXPECT_EQ(c->rtp_count(), 5);
  EXPECT_EQ(logs_->matching("RTP pkt #", LogLevel::Debug).size(), 5u);
}

// Datagrams that queue up while the client sleeps between batches (here far more than one
// receive call takes) are all handed on, each once, in the order they were sent; the
// foreign, short and wrong-type ones among them are still dropped.
TEST_F(RtspPeerTest, BurstOfDatagramsArrivesWholeAndInOrder) {
  RtspSimulator::Faults f;
  f.stop_after = 0;  // the simulator sends no audio of its own
  start_sim(f);
  auto o = fast();
  // The pause between batches gives the datagrams sent below time to pile up in the socket.
  o.rtp_batch_wait = 0.1;
  auto c = make_client(5, o);
  c->start();
  // Once PLAY has been answered the receive port is open. Datagrams sent before that could be
  // lost.
  ASSERT_TRUE(wait_until([&] { return c->play_succeeded(); }));
  int client_port = 0;
  for (const auto& r : sim_->requests()) {
    auto pos = r.raw.find("client_port=");
    // The number starts 12 characters on, after "client_port=", and atoi stops at the dash before
    // the second port.
    if (r.method == "SETUP" && pos != std::string::npos) client_port = std::atoi(r.raw.c_str() + pos + 12);
  }
  ASSERT_GT(client_port, 0);

  auto udp_from = [](const char* address) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // Binding fixes the source address the client sees. Port 0 lets the system choose a free one.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  int fd = udp_from("127.0.0.1");
  int foreign = udp_from("127.0.0.2");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(client_port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  auto send_to = [&](int from, const std::string& pkt) {
    ASSERT_EQ(::sendto(from, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(pkt.size()));
  };
  const int kBurst = 150;
  std::string expected;
  for (int i = 0; i < kBurst; ++i) {
    // Packet i carries codes i * 160 to i * 160 + 159 of the pattern, so a lost, repeated or
    // swapped packet changes the joined audio.
    std::string payload = RtspSimulator::pattern(static_cast<uint64_t>(i) * 160, 160);
    send_to(fd, rtp(0x80, 0x00, 0, payload));
    expected += expected_pcm(payload);
    // Holds for 15 of the 150 rounds, which adds 45 datagrams to be dropped. The payloads of zeros
    // would decode to -32124, so one that slipped through would be plain to see.
    if (i % 10 == 0) {
      send_to(foreign, rtp(0x80, 0x00, 0, std::string(160, '\x00')));
      send_to(fd, std::string(11, '\x80'));
      send_to(fd, rtp(0x80, 0x08, 0, std::string(160, '\x00')));
    }
  }
  ::close(fd);
  ::close(foreign);
  ASSERT_TRUE(wait_until([&] { return sink_->chunk_count() >= kBurst; }));
  // Waiting for at least 150 chunks and then comparing for equality also shows up any extra one.
  EXPECT_EQ(sink_->chunk_count(), kBurst);
  EXPECT_EQ(sink_->all_pcm(), expected);
  EXPECT_EQ(c->rtp_count(), kBurst);
}

TEST_F(RtspPeerTest, ForeignShortAndOtherPayloadDatagramsAreIgnored) {
  RtspSimulator::Faults f;
  f.interleave_short = true;
  f.interleave_other_pt = true;
  f.foreign_address = "127.0.0.2";
  // Three CSRC words put 12 more bytes in front of the payload, so header skipping is tested on a
  // live stream as well.
  f.csrc_count = 3;
  start_sim(f);
  auto c = make_client();
  c->start();
  ASSERT_TRUE(wait_until([&] { return sink_->chunk_count() >= 15; }));
  c->stop(5.0);
  EXPECT_EQ(sim_->last_error(), "");
  std::string pcm = sink_->all_pcm();
  EXPECT_EQ(pcm.size(), static_cast<size_t>(sink_->chunk_count()) * 320);
  // The pattern must run on without a gap, so the packets mixed in leave no trace in the audio,
  // and the packet count includes only those that were decoded.
  EXPECT_EQ(pcm, expected_pcm(RtspSimulator::pattern(0, pcm.size() / 2)));
  EXPECT_EQ(c->rtp_count(), sink_->chunk_count());
}

TEST_F(RtspPeerTest, OtherPayloadTypeYieldsNothingAndNoFailure) {
  RtspSimulator::Faults f;
  f.payload_type = 8;
  start_sim(f);
  auto c = make_client();
  c->start();
  // Waits for packets sent, not received, because no chunk will ever come. It rules out that the
  // sink is empty only because nothing was sent.
  ASSERT_TRUE(sim_->wait_for_rtp(20));
  c->stop(5.0);
  EXPECT_EQ(sink_->chunk_count(), 0);
  EXPECT_EQ(c->rtp_count(), 0);
  EXPECT_TRUE(logs_->matching("RTSP attempt", LogLevel::Error).empty());
}

TEST_F(RtspPeerTest, SenderThatFallsSilentIsNotAFailure) {
  RtspSimulator::Faults f;
  f.stop_after = 3;
  start_sim(f);
  auto c = make_client();
  c->start();
  ASSERT_TRUE(wait_until([&] { return sink_->chunk_count() == 3; }));
  // Several read time-outs pass without a failure.
  EXPECT_FALSE(wait_until([&] { return !logs_->matching("RTSP attempt", LogLevel::Error).empty(); },
                          0.3));
  c->stop(5.0);
  EXPECT_EQ(sink_->chunk_count(), 3);
  EXPECT_EQ(methods().back(), "TEARDOWN");
}

TEST_F(RtspPeerTest, SessionIdFromSetupReply) {
  struct Case {
    const char* what;
    std::string header, value;
    bool omit;
    std::string id;  // "0": no TEARDOWN
  } cases[] = {
      {"with timeout", "Session", "12345678;timeout=60", false, "12345678"},
      {"odd case and blanks", "sESSION", "  ab12 ; timeout=5", false, "ab12"},
      {"two lines, first wins", "Session", "111\r\nSession: 222", false, "111"},
      {"empty", "Session", "", false, ""},
      {"missing", "Session", "x", true, "0"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    fresh_capture();
    RtspSimulator::Faults f;
    f.session_header = cs.header;
    f.session = cs.value;
    f.omit_session = cs.omit;
    start_sim(f);
    auto c = make_client();
    c->start();
    ASSERT_TRUE(wait_until([&] { return c->play_succeeded(); }));
    c->stop(5.0);
    EXPECT_TRUE(logs_->has("RTSP session ID: " + cs.id, LogLevel::Info));
    auto reqs = sim_->requests();
    ASSERT_GE(reqs.size(), 4u);
    // The line ends on both sides make sure that the id is the whole value and not just the start
    // of a longer one.
    EXPECT_NE(reqs[3].raw.find("\r\nSession: " + cs.id + "\r\n"), std::string::npos);
    if (cs.id == "0") {
      EXPECT_EQ(reqs.size(), 4u);
      EXPECT_TRUE(logs_->has(
          "RTSP: no real session was ever established -- skipping TEARDOWN (nothing for the "
          "scanner to tear down)",
          LogLevel::Debug));
    } else {
      ASSERT_EQ(reqs.size(), 5u);
      EXPECT_EQ(reqs[4].method, "TEARDOWN");
      EXPECT_NE(reqs[4].raw.find("\r\nSession: " + cs.id + "\r\n"), std::string::npos);
    }
    // The client is released before its simulator stops, so the next round begins with neither in
    // use.
    client_.reset();
    sim_->stop();
  }
}

TEST_F(RtspPeerTest, ErrorStatusesAndSplitRepliesDoNotStopTheHandshake) {
  RtspSimulator::Faults f;
  // The handshake does not act on the status: the session id is still taken from a 454 reply to
  // SETUP, and streaming begins after a 454 to PLAY. Split headers add the case of replies that
  // come in several reads.
  f.status = {{"SETUP", "454 Session Not Found"}, {"PLAY", "454 Session Not Found"}};
  f.split_headers = true;
  start_sim(f);
  auto c = make_client();
  c->start();
  ASSERT_TRUE(wait_until([&] { return c->play_succeeded(); }));
  EXPECT_TRUE(logs_->has("RTSP << PLAY: RTSP/1.0 454 Session Not Found", LogLevel::Debug));
  EXPECT_TRUE(logs_->has("RTSP session ID: 12345678", LogLevel::Info));
  EXPECT_FALSE(c->handshaking()->is_set());
  EXPECT_TRUE(logs_->matching("RTSP attempt", LogLevel::Error).empty());
}

TEST_F(RtspPeerTest, LateDescribeBodyIsReadAsTheNextReply) {
  RtspSimulator::Faults f;
  f.describe_body_late = true;
  start_sim(f);
  auto c = make_client();
  c->start();
  ASSERT_TRUE(wait_until([&] { return sink_->chunk_count() > 0; }));
  // The body arrives after the client has finished reading the DESCRIBE reply, so its first line,
  // "v=0", heads what is read as the answer to SETUP. The session id must still be found.
  EXPECT_TRUE(logs_->has("RTSP << SETUP: v=0", LogLevel::Debug));
  EXPECT_TRUE(logs_->has("RTSP session ID: 12345678", LogLevel::Info));
}

TEST_F(RtspPeerTest, StopDuringHandshakeTearsDownWithinItsBound) {
  RtspSimulator::Faults f;
  f.hold = {"PLAY"};
  start_sim(f);
  auto c = make_client();
  c->start();
  ASSERT_TRUE(sim_->wait_for_requests(4));
  // The stop waits for the client's thread, so it runs on a thread of its own while the test
  // releases the answer.
  std::thread stopper([&] { c->stop(5.0); });
  // Fixes the order: only when the stop has been requested may the PLAY answer go out.
  ASSERT_TRUE(wait_until([&] { return c->stop_requested(); }));
  sim_->release();  // the PLAY answer comes after the stop request
  stopper.join();
  EXPECT_FALSE(c->is_alive());
  EXPECT_EQ(methods(), (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "TEARDOWN"}));
  EXPECT_TRUE(logs_->matching("RTSP thread did not stop", LogLevel::Warning).empty());
  EXPECT_TRUE(logs_->matching("RTSP attempt", LogLevel::Error).empty());
  EXPECT_FALSE(c->handshaking()->is_set());
}

// A scanner that never acknowledges TEARDOWN holds the end of the attempt for one read
// time-out only; the stop still returns within its bound and nothing counts as a failure.
TEST_F(RtspPeerTest, UnansweredTeardownEndsAfterOneReadTimeout) {
  RtspSimulator::Faults f;
  f.silent = {"TEARDOWN"};
  start_sim(f);
  auto c = make_client();
  c->start();
  ASSERT_TRUE(wait_until([&] { return sink_->chunk_count() > 0; }));
  c->stop(5.0);
  EXPECT_FALSE(c->is_alive());
  EXPECT_EQ(methods().back(), "TEARDOWN");
  EXPECT_TRUE(logs_->has("RTSP recv timeout after 0 bytes: b''", LogLevel::Debug));
  // The read time-out here is 1 s, well inside the stop's 5 s. The missing answer is noted at
  // debug level only, because the client was ending anyway.
  EXPECT_TRUE(logs_->has("RTSP TEARDOWN send/ack incomplete: timed out", LogLevel::Debug));
  EXPECT_FALSE(logs_->has("RTSP TEARDOWN sent and acknowledged", LogLevel::Info));
  EXPECT_TRUE(logs_->matching("RTSP attempt", LogLevel::Error).empty());
  EXPECT_TRUE(logs_->matching("RTSP thread did not stop", LogLevel::Warning).empty());
}

// A thread held inside the audio callback outlives the stop's bound: the stop warns and
// returns, the thread ends by itself once the callback returns. A negative or NaN bound
// means "do not wait", never "wait for ever".
TEST_F(RtspPeerTest, StopThatOutwaitsItsBoundWarnsAndTheThreadEndsLater) {
  for (double bound : {0.2, -1.0, std::nan("")}) {
    SCOPED_TRACE(bound);
    fresh_capture();
    start_sim();
    auto release = std::make_shared<Event>();
    auto inside = std::make_shared<Event>();
    // "inside" tells the test that the thread is in the callback, "release" lets it go on. The
    // hook owns both events, so they last as long as it does, and the 30 s limit keeps a failed
    // test from hanging.
    sink_->on_chunk = [release, inside] {
      inside->set();
      release->wait(30.0);
    };
    auto c = make_client();
    c->start();
    ASSERT_TRUE(inside->wait(10.0));
    auto t0 = std::chrono::steady_clock::now();
    c->stop(bound);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The three bounds print the same text: 0.2 is shown as 0, and the negative and NaN bounds
    // count as 0.
    EXPECT_TRUE(logs_->has("RTSP thread did not stop within 0s", LogLevel::Warning));
    EXPECT_TRUE(c->is_alive());
    // Once let go, the thread sees the stop and ends without an error, so the late ending is not
    // taken for a lost stream.
    release->set();
    ASSERT_TRUE(ended());
    EXPECT_TRUE(logs_->matching("RTSP attempt", LogLevel::Error).empty());
    EXPECT_TRUE(sink_->all_errors().empty());
    EXPECT_EQ(sink_->dead_count(), 0);
    sim_->stop();
  }
}

// A peer that sends its reply one byte at a time never lets a single read time out; the
// reply as a whole is still bounded by the read time-out, so the attempt fails, the
// handshake flag drops (the poller may run again) and the client gives up.
TEST_F(RtspPeerTest, TrickledReplyFailsTheAttemptAfterOneReadTimeout) {
  RtspSimulator::Faults f;
  f.trickle = {{"OPTIONS", 0.02}};  // about 80 bytes: 1.6 s for the whole reply
  start_sim(f);
  auto o = fast();
  // Far below the 1.6 s the reply needs, yet twenty times the gap between two bytes, so only a
  // limit on the whole reply can end this attempt.
  o.tcp_timeout = 0.4;
  auto c = make_client(1, o);
  c->start();
  ASSERT_TRUE(ended());
  EXPECT_EQ(logs_->matching("RTSP attempt 1 error: timed out", LogLevel::Error).size(), 1u);
  EXPECT_EQ(sink_->dead_count(), 1);
  EXPECT_FALSE(c->handshaking()->is_set());
  EXPECT_EQ(methods(), (std::vector<std::string>{"OPTIONS"}));
}

// A stop in the middle of a handshake does not wait for the scanner's reply (here one that
// never comes, with a read time-out far longer than the stop's bound).
TEST_F(RtspPeerTest, StopEndsAHandshakeThatWaitsForAReply) {
  for (const char* method : {"OPTIONS", "PLAY"}) {
    SCOPED_TRACE(method);
    fresh_capture();
    RtspSimulator::Faults f;
    f.silent = {method};
    start_sim(f);
    auto o = fast();
    o.tcp_timeout = 60.0;
    auto c = make_client(5, o);
    c->start();
    // OPTIONS is the first request and PLAY the fourth. Waiting for that number puts the client in
    // the middle of waiting for the silent reply.
    ASSERT_TRUE(sim_->wait_for_requests(std::string(method) == "PLAY" ? 4 : 1));
    ASSERT_TRUE(c->handshaking()->is_set());
    auto t0 = std::chrono::steady_clock::now();
    c->stop(10.0);
    // The reply limit is 60 s and the stop's own bound 10 s, so returning within 5 s means that
    // the stop itself broke off the read.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(c->is_alive());
    EXPECT_TRUE(logs_->matching("RTSP thread did not stop", LogLevel::Warning).empty());
    EXPECT_TRUE(logs_->matching("RTSP attempt", LogLevel::Error).empty());
    EXPECT_FALSE(c->handshaking()->is_set());
    EXPECT_TRUE(sink_->all_errors().empty());
    // With a session the scanner is told to end it; without one nothing more is sent.
    EXPECT_EQ(methods().back(), std::string(method) == "PLAY" ? "TEARDOWN" : "OPTIONS");
    sim_->stop();
  }
}

TEST_F(RtspPeerTest, StopDuringTheWaitEndsAtOnce) {
  start_sim({}, /*refuse=*/true);
  auto o = fast();
  o.retry_wait_step = 30.0;  // a wait that only a stop can shorten
  auto c = make_client(5, o);
  c->start();
  // The retry line shows that the first attempt has failed and the wait has been announced, so the
  // stop falls into the wait and not into an attempt.
  ASSERT_TRUE(wait_until([&] { return !logs_->matching("RTSP retry", LogLevel::Info).empty(); }));
  auto t0 = std::chrono::steady_clock::now();
  c->stop(20.0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(c->is_alive());
  EXPECT_EQ(logs_->matching("RTSP attempt", LogLevel::Error).size(), 1u);
  EXPECT_TRUE(logs_->matching("RTSP thread did not stop", LogLevel::Warning).empty());
  EXPECT_TRUE(sink_->all_errors().empty());
  // A stop during the wait is not a failure: there is no second attempt, no report and no give-up
  // call.
  EXPECT_EQ(sink_->dead_count(), 0);
}

TEST_F(RtspPeerTest, StopBeforeStartAndTwice) {
  start_sim();
  auto c = make_client();
  // Without a thread, stop returns at once and logs nothing, however often it is called.
  c->stop();
  c->stop(0.0);
  EXPECT_TRUE(logs_->lines().empty());
  EXPECT_EQ(sim_->connections(), 0);
  c->start();  // start clears an earlier stop
  ASSERT_TRUE(wait_until([&] { return sink_->chunk_count() > 0; }));
  c->stop(5.0);
  c->stop(5.0);
  EXPECT_FALSE(c->is_alive());
}

TEST_F(RtspPeerTest, ZeroOrNegativeAttemptsGiveUpAtOnce) {
  for (int attempts : {0, -3}) {
    SCOPED_TRACE(attempts);
    fresh_capture();
    start_sim({}, /*refuse=*/true);
    auto c = make_client(attempts);
    c->start();
    ASSERT_TRUE(ended());
    EXPECT_EQ(sink_->dead_count(), 1);
    ASSERT_EQ(sink_->all_errors().size(), 1u);
    // Zero and negative limits behave like 1: one attempt is made and the message says so. A match
    // of rfind at position 0 tests the start of the text.
    EXPECT_EQ(sink_->all_errors()[0].rfind("\u2715 RTSP unavailable after 1 attempts ", 0), 0u);
    sim_->stop();
  }
}

TEST(RtspClientTest, StartNeedsSharedOwnership) {
  // An object on the stack has no shared owner. Start needs one and throws before a thread exists,
  // so is_alive stays false.
  RTSPClient c("127.0.0.1", "x", nullptr, nullptr);
  EXPECT_THROW(c.start(), std::bad_weak_ptr);
  EXPECT_FALSE(c.is_alive());
}

}  // namespace
}  // namespace korvel
