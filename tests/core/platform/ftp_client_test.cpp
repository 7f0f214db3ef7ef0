#include "core/platform/ftp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/base/text.h"
#include "peers/pyftpd.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using testpeers::PyFtpd;
using testpeers::PyFtpdOptions;
using testsupport::TempDir;

// ---------------------------------------------------------------------------------------
// A scripted FTP server on 127.0.0.1 for wire-level cases a real server never produces
// (trickled replies, over-long lines, lone CRs, a PASV reply naming another address).
// It accepts one control connection and runs the script on its own thread; every socket
// has a receive time-out, so a broken script cannot hang the test.

int listen_loopback(int* port_out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port_out = ntohs(a.sin_port);
  return fd;
}

void set_rcv_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

class ScriptedFtp {
 public:
  using Script = std::function<void(ScriptedFtp&)>;

  explicit ScriptedFtp(Script script) {
    listen_fd_ = listen_loopback(&port_);
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        set_rcv_timeout(listen_fd_, 10);
        ctrl_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (ctrl_ < 0) return;
        set_rcv_timeout(ctrl_, 10);
        script(*this);
      } catch (...) {
      }
      done_.set();
    });
  }
  ~ScriptedFtp() {
    finish_.set();
    if (thread_.joinable()) thread_.join();
    for (int fd : {ctrl_, listen_fd_, data_listen_, data_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int port() const { return port_; }

  // --- for the script
  void send(std::string_view raw) { ::send(ctrl_, raw.data(), raw.size(), MSG_NOSIGNAL); }
  // The next command line without CR LF; "" at the end of the stream.
  std::string line() {
    std::string out;
    char c;
    while (::recv(ctrl_, &c, 1, 0) == 1) {
      if (c == '\n') break;
      if (c != '\r') out.push_back(c);
    }
    korvel::MutexLock l(mu_);
    received_.push_back(out);
    return out;
  }
  // A data listener on 127.0.0.1; returns its port.
  int data_port() {
    int port = 0;
    data_listen_ = listen_loopback(&port);
    set_rcv_timeout(data_listen_, 10);
    return port;
  }
  int accept_data() {
    data_ = ::accept4(data_listen_, nullptr, nullptr, SOCK_CLOEXEC);
    set_rcv_timeout(data_, 10);
    return data_;
  }
  std::string pasv_reply(int port, const std::string& host_commas = "127,0,0,1") {
    return "227 Entering Passive Mode (" + host_commas + "," + std::to_string(port / 256) + "," +
           std::to_string(port % 256) + ").\r\n";
  }
  void close_ctrl() {
    ::shutdown(ctrl_, SHUT_RDWR);
  }
  // Blocks the script until the test ends (a server that stops answering).
  void hold() { finish_.wait(20.0); }
  bool finishing() const { return finish_.is_set(); }

  // --- for the test
  std::vector<std::string> received() {
    korvel::MutexLock l(mu_);
    return received_;
  }
  bool wait_done(double s = 10.0) { return done_.wait(s); }

 private:
  int listen_fd_ = -1;
  int ctrl_ = -1;
  int data_listen_ = -1;
  int data_ = -1;
  int port_ = 0;
  std::thread thread_;
  korvel::Event finish_;
  korvel::Event done_;
  korvel::Mutex mu_;
  std::vector<std::string> received_ GUARDED_BY(mu_);
};

// ---------------------------------------------------------------------------------------
// Replies

struct GreetingCase {
  const char* name;
  std::vector<std::string> chunks;  // sent one after the other, a pause between them
  int code;
  std::vector<std::string> lines;
};

TEST(FtpClientReply, ParsesSingleAndMultiLineRepliesWithEveryLineEnd) {
  const std::vector<GreetingCase> cases = {
      {"crlf", {"220 ready\r\n"}, 220, {"220 ready"}},
      {"lf only", {"220 ready\n"}, 220, {"220 ready"}},
      {"lone cr", {"220 ready\r"}, 220, {"220 ready"}},
      {"crlf split across packets", {"220 re", "ady\r", "\n"}, 220, {"220 ready"}},
      {"multi-line",
       {"220-Welcome\r\n", "220-second\r\n 220 indented\r\n221 other code\r\n220 end\r\n"},
       220,
       {"220-Welcome", "220-second", " 220 indented", "221 other code", "220 end"}},
      {"multi-line with mixed ends", {"220-a\r220-b\n220 c\r\n"}, 220, {"220-a", "220-b", "220 c"}},
      {"preliminary", {"120 in a moment\r\n"}, 120, {"120 in a moment"}},
      {"utf-8 text", {"220 Grüße\r\n"}, 220, {"220 Grüße"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtp srv([&](ScriptedFtp& s) {
      for (const auto& chunk : c.chunks) {
        s.send(chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // A lone CR must not make the client wait for more: answer only after NOOP.
      if (s.line() == "NOOP") s.send("200 ok\r\n");
      s.line();
    });
    FtpClient ftp(5.0);
    FtpReply r = ftp.connect("127.0.0.1", srv.port());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.lines, c.lines);
    // The next reply is read cleanly after it (an LF after a lone CR is skipped).
    EXPECT_EQ(ftp.voidcmd("NOOP").lines, std::vector<std::string>{"200 ok"});
  }
}

TEST(FtpClientReply, ClassifiesRefusalsAndMalformedReplies) {
  struct Case {
    const char* greeting;
    std::function<void(const FtpError&)> check;
  };
  auto expect_type = [](auto* tag, int code, const char* text) {
    return [=](const FtpError& e) {
      using T = std::remove_pointer_t<decltype(tag)>;
      EXPECT_NE(dynamic_cast<const T*>(&e), nullptr) << e.what();
      auto* re = dynamic_cast<const FtpReplyError*>(&e);
      ASSERT_NE(re, nullptr);
      EXPECT_EQ(re->code(), code);
      EXPECT_STREQ(e.what(), text);
    };
  };
  const std::vector<Case> cases = {
      {"421 Service not available\r\n",
       expect_type(static_cast<FtpTransientError*>(nullptr), 421, "421 Service not available")},
      {"530-Not\x01 logged\x1b[31m in\r\n530 go away\x7f\r\n",
       expect_type(static_cast<FtpPermanentError*>(nullptr), 530, "530-Not logged[31m in 530 go away")},
      {"hello there\r\n",
       expect_type(static_cast<FtpProtocolError*>(nullptr), 0, "hello there")},
      {"620 odd\r\n", expect_type(static_cast<FtpProtocolError*>(nullptr), 620, "620 odd")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.greeting);
    ScriptedFtp srv([&](ScriptedFtp& s) { s.send(c.greeting); });
    FtpClient ftp(5.0);
    try {
      ftp.connect("127.0.0.1", srv.port());
      ADD_FAILURE() << "no error";
    } catch (const FtpError& e) {
      c.check(e);
    }
    EXPECT_FALSE(ftp.is_open());
  }
}

TEST(FtpClientReply, OverlongLinesInvalidUtf8AndEndOfStreamAreErrors) {
  {
    ScriptedFtp srv([](ScriptedFtp& s) { s.send("220 " + std::string(9000, 'x') + "\r\n"); });
    FtpClient ftp(5.0);
    EXPECT_THROW(ftp.connect("127.0.0.1", srv.port()), FtpProtocolError);
  }
  {
    // Exactly at the limit is still a line.
    ScriptedFtp srv([](ScriptedFtp& s) { s.send("220" + std::string(8189, 'x') + "\r\n"); });
    FtpClient ftp(5.0);
    EXPECT_EQ(ftp.connect("127.0.0.1", srv.port()).lines[0].size(), 8192u);
  }
  {
    ScriptedFtp srv([](ScriptedFtp& s) { s.send("220 bad \xff\xfe\r\n"); });
    FtpClient ftp(5.0);
    EXPECT_THROW(ftp.connect("127.0.0.1", srv.port()), FtpDecodeError);
  }
  {
    // The server closes while the reply to USER is awaited.
    ScriptedFtp srv([](ScriptedFtp& s) {
      s.send("220 hi\r\n");
      s.line();
      s.close_ctrl();
    });
    FtpClient ftp(5.0);
    ftp.connect("127.0.0.1", srv.port());
    try {
      ftp.login("u", "p");
      ADD_FAILURE() << "no error";
    } catch (const FtpProtocolError& e) {
      EXPECT_STREQ(e.what(), "connection closed by the FTP server");
    }
  }
}

TEST(FtpClientReply, ATrickledReplyIsBoundAsAWhole) {
  // One byte every 50 ms never lets a single read wait time out; the reply's own deadline
  // must end it. The script gives up after 10 s, so a missing bound fails instead of hanging.
  ScriptedFtp srv([](ScriptedFtp& s) {
    for (int i = 0; i < 200 && !s.finishing(); ++i) {
      s.send(i < 3 ? "220" + std::string(i == 2 ? "-" : "") : "x");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  FtpClient ftp(0.4);
  try {
    ftp.connect("127.0.0.1", srv.port());
    ADD_FAILURE() << "no error";
  } catch (const FtpConnectionError& e) {
    EXPECT_TRUE(e.timed_out());
    EXPECT_STREQ(e.what(), "timed out");
  }
}

TEST(FtpClientReply, AReplyIsBoundInSizeAsAWhole) {
  // A fast server can send a multi-line reply that never ends; its lines are each short, so
  // only a bound on the whole reply keeps memory in check. The script then holds the
  // connection open: without the bound the client would wait for the reply's last line.
  struct Case {
    const char* name;
    std::string body;  // sent after "220-start"
    bool ok;
  };
  std::string long_lines;
  while (long_lines.size() < 100 * 1024) long_lines += "220-" + std::string(96, 'x') + "\r\n";
  std::string just_under;
  while (just_under.size() < 60 * 1024) just_under += "220-" + std::string(96, 'y') + "\r\n";
  just_under += "220 end\r\n";
  const std::vector<Case> cases = {
      {"endless long lines", long_lines, false},
      {"endless empty lines", std::string(80 * 1024, '\n'), false},
      {"a long reply under the bound", just_under, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtp srv([&](ScriptedFtp& s) {
      s.send("220-start\r\n" + c.body);
      s.hold();
    });
    FtpClient ftp(2.0);
    if (c.ok) {
      EXPECT_EQ(ftp.connect("127.0.0.1", srv.port()).lines.back(), "220 end");
      continue;
    }
    try {
      ftp.connect("127.0.0.1", srv.port());
      ADD_FAILURE() << "no error";
    } catch (const FtpProtocolError& e) {
      EXPECT_STREQ(e.what(), "FTP reply longer than 65536 bytes");
      EXPECT_EQ(e.code(), 220);
    }
    EXPECT_FALSE(ftp.is_open());
  }
}

// ---------------------------------------------------------------------------------------
// Commands

TEST(FtpClientCommand, ALineBreakInAnyArgumentIsRefusedBeforeAnythingIsSent) {
  ScriptedFtp srv([](ScriptedFtp& s) {
    s.send("220 hi\r\n");
    for (std::string l = s.line(); !l.empty(); l = s.line()) s.send("200 ok\r\n");
  });
  FtpClient ftp(5.0);
  ftp.connect("127.0.0.1", srv.port());
  const std::string secret = "Xyzzy\r\nDELE important";
  try {
    ftp.login("user", secret);
    ADD_FAILURE() << "no error";
  } catch (const FtpRefusedCommand& e) {
    EXPECT_EQ(std::string(e.what()).find("DELE"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("Xyzzy"), std::string::npos) << e.what();
  }
  EXPECT_THROW(ftp.login("us\ner", "x"), FtpRefusedCommand);
  EXPECT_THROW(ftp.cwd("a\rb"), FtpRefusedCommand);
  EXPECT_THROW(ftp.mkd("a\nb"), FtpRefusedCommand);
  EXPECT_THROW(ftp.dele("x\r\nRMD /"), FtpRefusedCommand);
  EXPECT_THROW(ftp.stor_bytes("x\ny", "data"), FtpRefusedCommand);
  EXPECT_THROW(ftp.retr_bytes("x\ny"), FtpRefusedCommand);
  ftp.voidcmd("NOOP");
  ftp.close();
  ASSERT_TRUE(srv.wait_done());
  // Nothing of the refused commands reached the server (not even TYPE I or PASV).
  EXPECT_EQ(srv.received(), (std::vector<std::string>{"NOOP", ""}));
}

TEST(FtpClientCommand, LoginFollowsWhatTheServerAsksFor) {
  struct Case {
    const char* name;
    std::string user, password;
    std::vector<std::string> replies;
    std::vector<std::string> sent;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"user and pass", "bob", "pw", {"331 pass?", "230 in"}, {"USER bob", "PASS pw"}, true},
      {"user alone", "bob", "pw", {"230 in"}, {"USER bob"}, true},
      {"account asked", "bob", "pw", {"331 pass?", "332 acct?", "230 in"},
       {"USER bob", "PASS pw", "ACCT "}, true},
      {"anonymous", "", "", {"331 pass?", "230 in"}, {"USER anonymous", "PASS anonymous@"}, true},
      {"empty password sent as is", "bob", "", {"331 pass?", "230 in"}, {"USER bob", "PASS "}, true},
      {"preliminary is no login", "bob", "pw", {"331 pass?", "120 later"}, {"USER bob", "PASS pw"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtp srv([&](ScriptedFtp& s) {
      s.send("220 hi\r\n");
      for (const auto& r : c.replies) {
        s.line();
        s.send(r + "\r\n");
      }
    });
    FtpClient ftp(5.0);
    ftp.connect("127.0.0.1", srv.port());
    if (c.ok) {
      EXPECT_EQ(ftp.login(c.user, c.password).code, 230);
    } else {
      EXPECT_THROW(ftp.login(c.user, c.password), FtpUnexpectedReply);
    }
    ASSERT_TRUE(srv.wait_done());
    EXPECT_EQ(srv.received(), c.sent);
  }
}

TEST(FtpClientCommand, ReplyClassChecksOfVoidCommandsAndDele) {
  ScriptedFtp srv([](ScriptedFtp& s) {
    s.send("220 hi\r\n");
    s.line();
    s.send("257 \"/made\" created\r\n");
    s.line();
    s.send("350 odd\r\n");
    s.line();
    s.send("250 deleted\r\n");
    s.line();
    s.send("200 fine too\r\n");
    s.line();
    s.send("226 not a delete reply\r\n");
    s.line();
    s.send("450 busy\r\n");
  });
  FtpClient ftp(5.0);
  ftp.connect("127.0.0.1", srv.port());
  EXPECT_EQ(ftp.mkd("made").code, 257);
  EXPECT_THROW(ftp.cwd("x"), FtpUnexpectedReply);
  EXPECT_EQ(ftp.dele("a").code, 250);
  EXPECT_EQ(ftp.dele("b").code, 200);
  EXPECT_THROW(ftp.dele("c"), FtpUnexpectedReply);
  EXPECT_THROW(ftp.dele("d"), FtpTransientError);
}

TEST(FtpClientConnect, RefusedAndUnresolvedAreConnectionErrors) {
  int port = 0;
  int fd = listen_loopback(&port);
  ::close(fd);  // nothing listens there now
  FtpClient ftp(5.0);
  try {
    ftp.connect("127.0.0.1", port);
    ADD_FAILURE() << "no error";
  } catch (const FtpConnectionError& e) {
    EXPECT_EQ(e.err(), ECONNREFUSED);
    EXPECT_STREQ(e.what(), "[Errno 111] Connection refused");
  }
  EXPECT_FALSE(ftp.is_open());
  // A name no resolver can hold (over 255 bytes) fails inside the resolver library: an
  // ordinary unknown name would send a query to the system's name server, off loopback.
  const std::string unresolvable = std::string(300, 'a') + ".invalid";
  try {
    ftp.connect(unresolvable, 21);
    ADD_FAILURE() << "no error";
  } catch (const FtpConnectionError& e) {
    EXPECT_LT(e.err(), 0) << e.what();  // a resolver code, not an errno
    EXPECT_FALSE(e.timed_out());
  }
  // Out of range is refused, not wrapped round to another port.
  for (int bad : {0, -1, 65536, port + 65536}) {
    try {
      ftp.connect("127.0.0.1", bad);
      ADD_FAILURE() << bad;
    } catch (const FtpConnectionError& e) {
      EXPECT_EQ(e.err(), EINVAL) << bad;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Data connections

TEST(FtpClientData, PassiveDataGoesToTheControlAddressWhateverThePasvReplySays) {
  // The reply names 127.0.0.9 (where nothing listens); the client must use 127.0.0.1.
  std::string got;
  ScriptedFtp srv([&](ScriptedFtp& s) {
    s.send("220 hi\r\n");
    s.line();  // TYPE I
    s.send("200 binary\r\n");
    s.line();  // PASV
    s.send(s.pasv_reply(s.data_port(), "127,0,0,9"));
    int data = s.accept_data();
    s.line();  // STOR
    s.send("200 early\r\n150 go\r\n");
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(data, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    s.send("226 stored\r\n");
    s.line();
  });
  FtpClient ftp(5.0);
  ftp.connect("127.0.0.1", srv.port());
  EXPECT_EQ(ftp.peer_address(), "127.0.0.1");
  const std::string payload("a\r\nb\0c\xff", 7);
  EXPECT_EQ(ftp.stor_bytes("file.bin", payload).code, 226);
  ftp.close();
  ASSERT_TRUE(srv.wait_done());
  EXPECT_EQ(got, payload);
  auto rx = srv.received();
  ASSERT_GE(rx.size(), 3u);
  EXPECT_EQ(rx[0], "TYPE I");
  EXPECT_EQ(rx[1], "PASV");
  EXPECT_EQ(rx[2], "STOR file.bin");
}

TEST(FtpClientData, ListingLinesAndAStalledDataConnection) {
  ScriptedFtp srv([](ScriptedFtp& s) {
    s.send("220 hi\r\n");
    s.line();  // TYPE A
    s.send("200 ascii\r\n");
    s.line();  // PASV
    s.send(s.pasv_reply(s.data_port()));
    int data = s.accept_data();
    s.line();  // NLST
    s.send("150 here\r\n");
    const std::string listing = "a.cfg\r\nfolder/b.hpd\n\r\nc\rd";
    ::send(data, listing.data(), listing.size(), MSG_NOSIGNAL);
    ::shutdown(data, SHUT_WR);
    s.send("226 done\r\n");
    // A RETR whose data never comes.
    s.line();  // TYPE I
    s.send("200 binary\r\n");
    s.line();  // PASV
    s.send(s.pasv_reply(s.data_port()));
    s.accept_data();
    s.line();  // RETR
    s.send("150 sending\r\n");
    s.hold();
  });
  FtpClient ftp(1.0);
  ftp.connect("127.0.0.1", srv.port());
  EXPECT_EQ(ftp.nlst("folder/"),
            (std::vector<std::string>{"a.cfg", "folder/b.hpd", "", "c", "d"}));
  try {
    ftp.retr_bytes("never");
    ADD_FAILURE() << "no error";
  } catch (const FtpConnectionError& e) {
    EXPECT_TRUE(e.timed_out());
  }
  EXPECT_EQ(srv.received().back(), "RETR never");
}

// A scripted server for one transfer: TYPE, PASV, the transfer command and its 150, then
// `feed` runs on the data connection; 226 follows unless the client has gone.
ScriptedFtp::Script one_transfer(std::function<void(ScriptedFtp&, int data)> feed) {
  return [feed = std::move(feed)](ScriptedFtp& s) {
    s.send("220 hi\r\n");
    s.line();  // TYPE
    s.send("200 type set\r\n");
    s.line();  // PASV
    s.send(s.pasv_reply(s.data_port()));
    int data = s.accept_data();
    s.line();  // NLST, RETR or STOR
    s.send("150 go\r\n");
    feed(s, data);
    ::shutdown(data, SHUT_RDWR);
    s.send("226 done\r\n");
    s.hold();
  };
}

// Sends `total` bytes of `unit` repeated, `chunk` bytes every 20 ms, until the client goes.
void send_paced(ScriptedFtp& s, int data, const std::string& unit, size_t total, size_t chunk) {
  std::string body;
  while (body.size() < total) body += unit;
  body.resize(total);
  for (size_t off = 0; off < body.size() && !s.finishing(); off += chunk) {
    size_t n = std::min(chunk, body.size() - off);
    if (::send(data, body.data() + off, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(FtpClientData, AListingIsBoundInSize) {
  // Sent at full speed and never ended: only the bound stops it.
  ScriptedFtp srv(one_transfer([](ScriptedFtp& s, int data) {
    std::string body;
    while (body.size() < 1500 * 1024) body += "f_000001.hpd\r\n";
    ::send(data, body.data(), body.size(), MSG_NOSIGNAL);
    s.hold();
  }));
  FtpClient ftp(2.0);
  ftp.connect("127.0.0.1", srv.port());
  try {
    ftp.nlst("favorites_lists");
    ADD_FAILURE() << "no error";
  } catch (const FtpProtocolError& e) {
    EXPECT_STREQ(e.what(), "FTP listing longer than 1048576 bytes");
  }
}

TEST(FtpClientData, SlowTransfersEndByTheirOverallDeadline) {
  // Every single wait is short, so the per-wait time-out never fires; the transfer's own
  // deadline (a grace plus the time its bytes are due at the least rate) must end it.
  // Each script gives up after a few seconds and ends the transfer cleanly, so a missing
  // deadline shows as "no error" instead of a hang.
  FtpLimits fast;  // the servers below move 16 or 256 KiB per 20 ms, far under this pace
  fast.transfer_grace_s = 0.3;
  fast.transfer_min_rate = 1024.0 * 1024 * 1024;
  struct Case {
    const char* name;
    FtpLimits limits;
    ScriptedFtp::Script script;
    std::function<void(FtpClient&)> transfer;
  };
  const std::vector<Case> cases = {
      {"listing trickled a byte at a time, default pace", FtpLimits{},
       one_transfer([](ScriptedFtp& s, int data) { send_paced(s, data, "name\r\n", 200, 1); }),
       [](FtpClient& ftp) { ftp.nlst("dir"); }},
      {"download trickled a byte at a time, default pace", FtpLimits{},
       one_transfer([](ScriptedFtp& s, int data) { send_paced(s, data, "x", 200, 1); }),
       [](FtpClient& ftp) { ftp.retr_bytes("file"); }},
      {"listing under the pace", fast,
       one_transfer([](ScriptedFtp& s, int data) { send_paced(s, data, "name\r\n", 900 * 1024, 16 * 1024); }),
       [](FtpClient& ftp) { ftp.nlst("dir"); }},
      {"download under the pace", fast,
       one_transfer([](ScriptedFtp& s, int data) { send_paced(s, data, "x", 4 << 20, 16 * 1024); }),
       [](FtpClient& ftp) { ftp.retr_bytes("file"); }},
      {"upload read under the pace", fast,
       one_transfer([](ScriptedFtp& s, int data) {
         std::vector<char> buf(256 * 1024);
         for (int i = 0; i < 1000 && !s.finishing(); ++i) {
           if (::recv(data, buf.data(), buf.size(), 0) <= 0) return;
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
       }),
       [](FtpClient& ftp) { ftp.stor_bytes("file", std::string(16 << 20, 'u')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtp srv(c.script);
    FtpClient ftp(0.5, c.limits);
    ftp.connect("127.0.0.1", srv.port());
    try {
      c.transfer(ftp);
      ADD_FAILURE() << "no error";
    } catch (const FtpConnectionError& e) {
      EXPECT_TRUE(e.timed_out()) << e.what();
      EXPECT_TRUE(starts_with(e.what(), "timed out")) << e.what();
    }
  }
}

TEST(FtpClientData, PassiveReplyParsing) {
  auto reply = [](int code, std::string line) {
    FtpReply r;
    r.code = code;
    r.lines = {std::move(line)};
    return r;
  };
  EXPECT_EQ(detail::parse_pasv_port(reply(227, "227 Entering Passive Mode (10,1,2,3,4,1).")), 1025);
  EXPECT_EQ(detail::parse_pasv_port(reply(227, "227 =127,0,0,1,195,80")), 50000);
  EXPECT_THROW(detail::parse_pasv_port(reply(227, "227 no numbers")), FtpProtocolError);
  EXPECT_THROW(detail::parse_pasv_port(reply(227, "227 (1,2,3,4,256,0)")), FtpProtocolError);
  EXPECT_THROW(detail::parse_pasv_port(reply(200, "200 (1,2,3,4,5,6)")), FtpUnexpectedReply);
  EXPECT_EQ(detail::parse_epsv_port(reply(229, "229 Entering Extended Passive Mode (|||6446|)")), 6446);
  EXPECT_EQ(detail::parse_epsv_port(reply(229, "229 ok (!!!21!)")), 21);
  EXPECT_THROW(detail::parse_epsv_port(reply(229, "229 (|||x|)")), FtpProtocolError);
  EXPECT_THROW(detail::parse_epsv_port(reply(229, "229 (||6446|)")), FtpProtocolError);
  EXPECT_THROW(detail::parse_epsv_port(reply(227, "227 (|||6446|)")), FtpUnexpectedReply);
}

TEST(FtpClientText, StripControlCharsKeepsPrintableUtf8) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"550 plain", "550 plain"},
      {"550 a\r\nb\tc\x1b[0m", "550 abc[0m"},
      {std::string("x\0y", 3), "xy"},
      {"del\x7f", "del"},
      {"c1 \xc2\x85 next line", "c1  next line"},
      {"keep \xc2\xa0 nbsp and é → ✔", "keep \xc2\xa0 nbsp and é → ✔"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_control_chars(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------------------
// Secrets

TEST(FtpClientSecrets, EchoedSecretsNeverLeaveTheClient) {
  // Servers quote what they were sent; none of it may reach an error text or a reply the
  // client hands on. The reply code stays as it is, whatever the password.
  struct Case {
    const char* name;
    std::string password;
    std::string extra_secret;           // registered with add_secret
    std::vector<std::string> replies;   // to USER, PASS, then CWD
    std::string want;                   // what() of the error
  };
  const std::vector<Case> cases = {
      {"refused login quotes the password", "pw-Secret-1", "",
       {"331 pass?", "530-Login incorrect: 'PASS pw-Secret-1'\r\n530 pw-Secret-1pw-Secret-1 is wrong"},
       "530-Login incorrect: 'PASS ***' 530 ****** is wrong"},
      {"a later reply quotes it", "pw-Secret-1", "",
       {"331 pass?", "230 in", "550 pw-Secret-1: no such folder"},
       "550 ***: no such folder"},
      {"a secret given by the caller", "pw-1", "other-secret",
       {"331 pass?", "230 in", "550 no folder other-secret"},
       "550 no folder ***"},
      {"a password that looks like the code", "530", "",
       {"331 pass?", "530 wrong password 530"},
       "530 wrong password ***"},
      // Control characters are removed from what the client shows; the password holding
      // one must not show in its stripped form.
      {"a password with a tab, quoted as sent", "Pw-Echo\t7731", "",
       {"331 pass?", "530 Login incorrect: 'PASS Pw-Echo\t7731'"},
       "530 Login incorrect: 'PASS ***'"},
      {"a password with a tab, quoted without it", "Pw-Echo\t7731", "",
       {"331 pass?", "230 in", "550 Pw-Echo7731: no such folder"},
       "550 ***: no such folder"},
      // Stars in place of a one-letter password would spell out where it stands in any
      // text ("530 L***gin inc***rrect"): nothing after the code is shown.
      {"a one-letter password never quoted", "o", "",
       {"331 pass?", "530 Login incorrect"},
       "530 ***"},
      {"a two-letter password in a multi-line reply", "ok", "",
       {"331 pass?", "230 in", "550-No such folder\r\n550 try again"},
       "550-***"},
      {"a password quoted in another case", "Tr0ub4dor&3", "",
       {"331 pass?", "530 TR0UB4DOR&3 is wrong"},
       "530 *** is wrong"},
      {"a password quoted across a line end", "Tr0ub4dor&3", "",
       {"331 pass?", "530-Bad PASS Tr0ub4\r\n dor&3 refused\r\n530 end"},
       "530-Bad PASS *** refused 530 end"},
      {"a password quoted percent-encoded", "p@ss/w0rd", "",
       {"331 pass?", "230 in", "550 p%40ss%2fw0rd: no such folder"},
       "550 ***: no such folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtp srv([&](ScriptedFtp& s) {
      s.send("220 hi\r\n");
      for (const auto& r : c.replies) {
        s.line();
        s.send(r + "\r\n");
      }
      s.line();
    });
    FtpClient ftp(5.0);
    if (!c.extra_secret.empty()) ftp.add_secret(c.extra_secret);
    ftp.connect("127.0.0.1", srv.port());
    try {
      ftp.login("bob", c.password);
      ftp.cwd("folder");
      ADD_FAILURE() << "no error";
    } catch (const FtpPermanentError& e) {
      EXPECT_STREQ(e.what(), c.want.c_str());
      EXPECT_EQ(e.code(), std::stoi(c.replies.back().substr(0, 3)));
    }
  }
}

TEST(FtpClientSecrets, ReplyTextShorterThanItsCodeIsShownAsItIs) {
  // The parsers of passive-mode replies show the reply in their errors; a reply object whose
  // code was set without text of that length must give its text, not throw.
  const struct {
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {{{}, ""}, {{"22"}, "22"}, {{"227"}, "227"}, {{"227 x\t1"}, "227 x1"}};
  for (const auto& c : cases) {
    FtpReply r;
    r.code = 227;
    r.lines = c.lines;
    EXPECT_EQ(r.safe_text(), c.want);
    // A one-letter secret hides whatever follows the code, and a text without a code whole.
    EXPECT_EQ(r.safe_text({"x"}), c.want.empty() || c.want == "227" ? c.want : c.want.size() < 3 ? "***" : "227 ***");
  }
}

// ---------------------------------------------------------------------------------------
// Against Debian's pyftpdlib on loopback

class FtpClientPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testpeers::pyftpd_available()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
  }
  PyFtpdOptions options() {
    PyFtpdOptions o;
    o.root = root_.path();
    return o;
  }
  TempDir root_;
};

TEST_F(FtpClientPeer, WholeConversationRoundTripsBinaryFiles) {
  PyFtpd srv(options());
  srv.start();
  FtpClient ftp(10.0);
  EXPECT_EQ(ftp.connect(srv.host(), srv.port()).code, 220);
  EXPECT_EQ(ftp.login(srv.options().user, srv.options().password).code, 230);
  EXPECT_EQ(ftp.pwd().code, 257);
  EXPECT_EQ(ftp.type_image().code, 200);
  EXPECT_THROW(ftp.cwd("missing"), FtpPermanentError);
  ftp.mkd("dir");
  ftp.cwd("dir");

  std::string small("\r\n\0\xff binary \n\r", 14);
  ftp.stor_bytes("small.bin", small);
  std::string big;
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>((i * 7919) & 0xff));
  const std::string local = root_.file("big.src");
  testsupport::write_file(local, big);
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ftp.stor_fd("big.bin", fd);
  ::close(fd);
  ftp.stor_bytes("empty.bin", "");

  EXPECT_EQ(testsupport::read_file(root_.file("dir/small.bin")), small);
  EXPECT_EQ(testsupport::read_file(root_.file("dir/big.bin")), big);
  EXPECT_EQ(testsupport::read_file(root_.file("dir/empty.bin")), "");
  EXPECT_EQ(ftp.retr_bytes("big.bin"), big);
  EXPECT_EQ(ftp.retr_bytes("empty.bin"), "");
  EXPECT_THROW(ftp.retr_bytes("nope.bin"), FtpPermanentError);

  auto names = ftp.nlst("");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "empty.bin", "small.bin"}));
  EXPECT_EQ(ftp.dele("small.bin").code, 250);
  EXPECT_THROW(ftp.dele("small.bin"), FtpPermanentError);
  EXPECT_EQ(ftp.quit().code, 221);
  EXPECT_FALSE(ftp.is_open());
}

TEST_F(FtpClientPeer, WrongPasswordIsPermanentAndNeverQuoted) {
  PyFtpdOptions o = options();
  o.auth_failed_delay = 0.0;
  PyFtpd srv(o);
  srv.start();
  FtpClient ftp(10.0);
  ftp.connect(srv.host(), srv.port());
  try {
    ftp.login(srv.options().user, "Wr0ng-Secret");
    ADD_FAILURE() << "no error";
  } catch (const FtpPermanentError& e) {
    EXPECT_EQ(e.code(), 530);
    EXPECT_EQ(std::string(e.what()).find("Wr0ng-Secret"), std::string::npos) << e.what();
  }
}

TEST_F(FtpClientPeer, ShortWrongPasswordShowsOnlyTheRefusalsCode) {
  // The refusal's text is what the uploader logs and stores in the row: with a one-letter
  // password, stars in its place would show where that letter stands in it.
  PyFtpdOptions o = options();
  o.auth_failed_delay = 0.0;
  PyFtpd srv(o);
  srv.start();
  for (const std::string password : {"o", "e", "Au"}) {
    SCOPED_TRACE(password);
    FtpClient ftp(10.0);
    ftp.connect(srv.host(), srv.port());
    try {
      ftp.login(srv.options().user, password);
      ADD_FAILURE() << "no error";
    } catch (const FtpPermanentError& e) {
      EXPECT_EQ(e.code(), 530);
      EXPECT_STREQ(e.what(), "530 ***");
    }
  }
}

TEST_F(FtpClientPeer, PasvAddressOfTheServerIsNotFollowed) {
  // pyftpdlib names 127.0.0.2 in its PASV replies but listens on 127.0.0.1 only.
  PyFtpdOptions o = options();
  o.masquerade_address = "127.0.0.2";
  PyFtpd srv(o);
  srv.start();
  FtpClient ftp(10.0);
  ftp.connect(srv.host(), srv.port());
  ftp.login(srv.options().user, srv.options().password);
  FtpReply pasv = ftp.sendcmd("PASV");
  EXPECT_NE(pasv.text().find("127,0,0,2"), std::string::npos) << pasv.text();
  ftp.stor_bytes("x.bin", "payload");
  EXPECT_EQ(ftp.retr_bytes("x.bin"), "payload");
}

TEST_F(FtpClientPeer, AStalledServerEndsEachWaitWithinTheTimeout) {
  PyFtpd srv(options());
  srv.start();
  srv.pause();
  FtpClient ftp(0.3);
  try {
    ftp.connect(srv.host(), srv.port());  // the kernel accepts; the greeting never comes
    ADD_FAILURE() << "no error";
  } catch (const FtpConnectionError& e) {
    EXPECT_TRUE(e.timed_out());
  }
  EXPECT_FALSE(ftp.is_open());
  srv.resume();
}

TEST_F(FtpClientPeer, ScannerStylePreambleAndOneOperationPerConnection) {
  PyFtpdOptions o = options();
  o.debug = true;
  PyFtpd srv(o);
  srv.start();
  testsupport::write_file(root_.file("f_list.cfg"), "one\r\ntwo\r\n");
  for (int round = 0; round < 2; ++round) {
    FtpClient ftp(10.0);
    ftp.connect(srv.host(), srv.port());
    ftp.login(srv.options().user, srv.options().password);
    try {
      ftp.sendcmd("OPTS utf8 on");
    } catch (const FtpReplyError&) {
      // a server without the option answers 5xx; the preamble goes on
    }
    ftp.pwd();
    ftp.type_image();
    EXPECT_EQ(ftp.retr_bytes("f_list.cfg"), "one\r\ntwo\r\n");
    ftp.quit();
  }
  EXPECT_TRUE(srv.wait_for_log("RETR"));
}

}  // namespace
}  // namespace korvel
