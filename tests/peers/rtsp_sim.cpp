/*
 * Answers RTSP requests over TCP and, after a PLAY, sends paced RTP packets with a predictable
 * byte pattern over UDP, bending both by the Faults in force. start() opens the sockets and runs
 * two threads: one serves a single connection at a time, the other sends a packet per interval.
 * They meet in State under its mutex: SETUP stores the client's port, PLAY turns it into the
 * target, the sender copies that target on each tick, and TEARDOWN or the end of the connection
 * clears it. One condition variable wakes held replies, pauses and waiting tests. stop() sets a
 * flag and wakes both that variable and, through a pipe, the blocking poll.
 */
#include "peers/rtsp_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/base/text.h"
#include "core/base/thread.h"

namespace testpeers {

namespace {

// Resetting to -1 makes a second call on the same descriptor harmless.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Takes dotted IPv4 addresses only, since inet_pton resolves no host names. Port 0 leaves the
// choice to the kernel at bind time.
sockaddr_in make_addr(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    throw std::system_error(EINVAL, std::system_category(), "bad IPv4 address " + address);
  }
  return a;
}

int bound_udp_socket(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  sockaddr_in a = make_addr(address, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::system_category(), "bind " + address);
  }
  return fd;
}

// Compares names without regard to case and returns the first match, or an empty string when the
// header is missing. The value is cut from the original line, so its own case survives.
std::string header_value(const std::string& block, const std::string& name) {
  std::string want = korvel::to_lower(name) + ":";
  for (const auto& line : korvel::split(block, "\r\n")) {
    if (korvel::starts_with(korvel::to_lower(line), want)) {
      return korvel::strip(line.substr(want.size()));
    }
  }
  return "";
}

}  // namespace

// Each thread's lambda holds a shared_ptr to this, so the descriptors stay open while either
// thread runs, even if the simulator object is already gone.
struct RtspSimulator::State {
  explicit State(Options o) : options(std::move(o)) {}
  ~State() {
    close_fd(listen_fd);
    close_fd(wake_r);
    close_fd(wake_w);
    close_fd(rtp_fd);
    close_fd(foreign_fd);
  }

  const Options options;
  int listen_fd = -1;
  int wake_r = -1;  // becomes readable at stop()
  int wake_w = -1;
  int rtp_fd = -1;      // RTP thread only
  int foreign_fd = -1;  // RTP thread only
  int bound_port = 0;

  mutable std::mutex mu;
  // Shared by waiters with different conditions, so wake-ups use notify_all and each waiter checks
  // its own predicate again.
  mutable std::condition_variable cv;
  bool stopping = false;
  Faults faults;
  std::vector<RtspRequest> requests;
  int connections = 0;
  // Counts pattern packets over all PLAYs; sent_in_play starts again with each one. Packets added
  // by the interleave and foreign-address faults are in neither.
  long long rtp_total = 0;
  std::string last_error;
  // The current RTP target; streaming while set.
  bool target_set = false;
  sockaddr_in target{};
  int target_connection = 0;
  uint64_t next_byte = 0;     // pattern position of the next packet since PLAY
  long long sent_in_play = 0;  // pattern packets since PLAY
  uint64_t release_generation = 0;
  // Sequence number and timestamp run on across PLAYs and wrap by unsigned arithmetic: 65535 is
  // followed by 0.
  uint16_t seq = 0;
  uint32_t timestamp = 0;

  std::shared_ptr<korvel::ThreadHandle> server_thread;
  std::shared_ptr<korvel::ThreadHandle> rtp_thread;

  void set_error(const std::string& e) {
    std::lock_guard<std::mutex> lk(mu);
    last_error = e;
  }
  bool is_stopping() const {
    std::lock_guard<std::mutex> lk(mu);
    return stopping;
  }
  // Waits up to `seconds`; false when stop() came first.
  bool pause(double seconds) const {
    std::unique_lock<std::mutex> lk(mu);
    // wait_for returns the value of `stopping`, hence the negation. The predicate also keeps
    // unrelated notifications, such as a new request, from cutting the pause short.
    return !cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return stopping; });
  }

  // Waits until `fd` is readable; false on stop.
  bool wait_readable(int fd) const {
    while (true) {
      // There is no timeout, so only the pipe can end an idle wait. Its byte is never read, which
      // keeps it readable and makes every later wait return false too.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_r, POLLIN, 0}};
      int rc = ::poll(p, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Stop is checked first and wins over data that is already there.
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would by
      // default end the whole test process. A short send is continued by the loop.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve() {
    while (!is_stopping()) {
      if (!wait_readable(listen_fd)) return;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // ECONNABORTED means the client gave up before accept; the listener itself still works.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        set_error(std::string("accept: ") + std::strerror(errno));
        return;
      }
      // Nagle's algorithm could hold back and merge small writes, which would undo the trickled
      // and split replies.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int number;
      {
        std::lock_guard<std::mutex> lk(mu);
        number = ++connections;
      }
      // Runs until this connection ends; further clients wait in the listen backlog meanwhile.
      serve_connection(fd, number);
      {
        std::lock_guard<std::mutex> lk(mu);
        // A client that leaves without TEARDOWN ends its stream here.
        if (target_set && target_connection == number) target_set = false;
      }
      ::close(fd);
    }
  }

  void serve_connection(int fd, int number) {
    // A body held back for the previous client must not reach this one.
    late_body.clear();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    std::string buf;
    while (true) {
      size_t end;
      // Requests end at the empty line and Content-Length is not read, so a client must send no
      // bodies. Bytes after the empty line stay in `buf` as the start of the next request.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(fd)) return;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string block = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      if (!answer(fd, number, peer, block)) return;
    }
  }

  // Handles one request; false when the connection is to end.
  bool answer(int fd, int number, const sockaddr_in& peer, const std::string& block) {
    RtspRequest req;
    req.raw = block;
    req.connection = number;
    std::string first = block.substr(0, block.find("\r\n"));
    auto parts = korvel::split(first, " ");
    if (!parts.empty()) req.method = parts[0];
    if (parts.size() > 1) req.url = parts[1];
    req.cseq = header_value(block, "CSeq");
    Faults f;
    uint64_t gen;  // a release() after the request is on record lets a held reply go
    {
      std::lock_guard<std::mutex> lk(mu);
      // Recorded before any fault acts, so tests also see requests that are dropped or never
      // answered. The faults are copied under the same lock: a later set_faults() does not change
      // this reply.
      requests.push_back(req);
      f = faults;
      gen = release_generation;
    }
    cv.notify_all();
    // With fault_connections at 2, connections 1 and 2 misbehave and the third gets default
    // Faults. Zero applies the faults to every connection.
    if (f.fault_connections > 0 && number > f.fault_connections) f = Faults();

    if (f.drop_on == req.method) return false;
    // A DESCRIBE body held back earlier goes out now, when the next request has arrived, and ahead
    // of that request's reply.
    if (!late_body.empty()) {
      bool sent = send_all(fd, late_body);
      late_body.clear();
      if (!sent) return false;
    }
    // No reply, but the connection stays open and the next request is read.
    if (f.silent.count(req.method)) return true;
    if (f.hold.count(req.method)) {
      std::unique_lock<std::mutex> lk(mu);
      // The generation was taken when the request was recorded, so a release() between that moment
      // and this wait is not lost.
      cv.wait(lk, [&] { return stopping || release_generation != gen; });
      if (stopping) return false;
    }
    if (auto it = f.reply_delay.find(req.method); it != f.reply_delay.end()) {
      if (!pause(it->second)) return false;
    }

    std::string status = "200 OK";
    // Only the status line changes; the method's usual headers and body still follow, even with an
    // error status.
    if (auto it = f.status.find(req.method); it != f.status.end()) status = it->second;
    std::string head = "RTSP/1.0 " + status + "\r\nCSeq: " + req.cseq + "\r\n";
    std::string body;
    int client_port = 0;
    if (req.method == "OPTIONS") {
      head += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n";
    } else if (req.method == "DESCRIBE") {
      body = "v=0\r\no=- 0 0 IN IP4 " + options.address +
             "\r\ns=Scanner Audio\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
             "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=1\r\n";
      // The trailing slash matters: "trackID=1" from the SDP resolves below the requested URL
      // instead of replacing its last segment.
      head += "Content-Base: " + req.url + "/\r\nContent-Type: application/sdp\r\n"
              "Content-Length: " + std::to_string(body.size()) + "\r\n";
    } else if (req.method == "SETUP") {
      std::string transport = header_value(block, "Transport");
      auto pos = transport.find("client_port=");
      if (pos != std::string::npos) {
        // 12 is the length of "client_port=", and atoi stops at the dash: "client_port=5000-5001"
        // gives 5000. Without the field the port stays 0 and PLAY starts no stream.
        client_port = std::atoi(transport.c_str() + pos + 12);
      }
      sockaddr_in local{};
      socklen_t len = sizeof local;
      ::getsockname(rtp_fd, reinterpret_cast<sockaddr*>(&local), &len);
      // Read back from the socket, since the kernel chose the port. The next number only completes
      // the usual pair in the header; no socket is bound to it here.
      int sp = ntohs(local.sin_port);
      head += "Transport: " + transport + ";server_port=" + std::to_string(sp) + "-" +
              std::to_string(sp + 1) + "\r\n";
      if (!f.omit_session) head += f.session_header + ": " + f.session + "\r\n";
      std::lock_guard<std::mutex> lk(mu);
      setup_port[number] = client_port;
    } else if (req.method == "PLAY") {
      head += "Session: " + f.session + "\r\nRange: npt=0.000-\r\n";
    } else if (req.method == "TEARDOWN") {
      // nothing further
    } else {
      // Replaces the whole head, so a status fault has no effect on an unknown method.
      head = "RTSP/1.0 501 Not Implemented\r\nCSeq: " + req.cseq + "\r\n";
    }
    std::string reply = head + "\r\n" + body;

    if (f.drop_mid_reply == req.method) {
      // The client gets the first half of the bytes, 50 of 100, and then the connection closes.
      send_all(fd, std::string_view(reply).substr(0, reply.size() / 2));
      return false;
    }
    bool ok = true;
    // `head` ends with its last header's CRLF; two more bytes for the empty line give the offset
    // where the body starts.
    size_t head_end = head.size() + 2;
    // At most one of the delivery faults applies, tried in this order: trickle, split_headers,
    // describe_body_late.
    if (auto it = f.trickle.find(req.method); it != f.trickle.end()) {
      for (size_t i = 0; ok && i < reply.size(); ++i) {
        ok = send_all(fd, std::string_view(reply).substr(i, 1)) && pause(it->second);
      }
    } else if (f.split_headers) {
      // Everything up to the empty line's CR, then the rest: the reader must find an
      // empty line that straddles two reads.
      ok = send_all(fd, std::string_view(reply).substr(0, head_end - 1)) &&
           pause(0.02) && send_all(fd, std::string_view(reply).substr(head_end - 1));
    } else if (f.describe_body_late && !body.empty()) {
      ok = send_all(fd, std::string_view(reply).substr(0, head_end));
      late_body = body;
    } else {
      ok = send_all(fd, reply);
    }
    if (!ok) return false;

    // Done after the reply is sent, so no packet of this stream precedes it. A non-2xx status
    // starts nothing.
    if (req.method == "PLAY" && korvel::starts_with(status, "2")) {
      std::lock_guard<std::mutex> lk(mu);
      auto it = setup_port.find(number);
      if (it != setup_port.end() && it->second > 0) {
        // Packets go to the address the TCP connection came from, at the port its SETUP named.
        target = peer;
        target.sin_port = htons(static_cast<uint16_t>(it->second));
        target_set = true;
        target_connection = number;
        next_byte = 0;
        sent_in_play = 0;
      }
    } else if (req.method == "TEARDOWN") {
      std::lock_guard<std::mutex> lk(mu);
      if (target_connection == number) target_set = false;
    }
    cv.notify_all();
    return true;
  }
  std::map<int, int> setup_port;  // connection number -> RTP port of its SETUP (under mu)
  std::string late_body;          // server thread only

  // Builds the 12-byte RTP header, big-endian, then the CSRC list and the payload. 0x80 is version
  // 2 without padding or extension; the low four bits hold the CSRC count. With cc = 2 the first
  // byte is 0x82 and the payload starts at 12 + 2 * 4 = 20. The marker bit stays clear.
  static std::string rtp_packet(uint16_t seq, uint32_t ts, int pt, int cc,
                                const std::string& payload) {
    std::string p;
    p.push_back(static_cast<char>(0x80 | (cc & 0x0F)));
    p.push_back(static_cast<char>(pt & 0x7F));
    p.push_back(static_cast<char>(seq >> 8));
    p.push_back(static_cast<char>(seq & 0xFF));
    for (int shift : {24, 16, 8, 0}) p.push_back(static_cast<char>((ts >> shift) & 0xFF));
    for (int b : {0x5C, 0xA7, 0x7E, 0x12}) p.push_back(static_cast<char>(b));  // SSRC
    for (int i = 0; i < (cc & 0x0F); ++i) {
      for (int b : {0xC5, 0x2C, 0x00, i}) p.push_back(static_cast<char>(b));
    }
    return p + payload;
  }

  void send_to(int fd, const std::string& pkt, const sockaddr_in& to) {
    while (::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) < 0) {
      if (errno == EINTR) continue;
      // A failed send is noted for last_error() and the packet is given up; the stream goes on.
      set_error(std::string("sendto: ") + std::strerror(errno));
      return;
    }
  }

  void send_rtp() {
    // Each pass waits first and then sends at most one pattern packet; stop() ends the wait and
    // with it the thread.
    while (pause(options.rtp_interval)) {
      Faults f;
      sockaddr_in to{};
      uint64_t first;
      uint16_t s;
      uint32_t ts;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (!target_set) continue;
        // With stop_after at 3 the fourth tick and later ones send nothing until another PLAY
        // resets the count; a negative value sets no limit. The target stays set, so streaming()
        // remains true.
        if (faults.stop_after >= 0 && sent_in_play >= faults.stop_after) continue;
        f = faults;
        to = target;
        first = next_byte;
        // The extra packets below reuse this sequence number and timestamp, so they differ from
        // the real packet only in the trait under test.
        s = seq++;
        ts = timestamp;
        // PCMU has one byte per sample, so the timestamp grows by the payload size: 160 bytes are
        // 160 ticks, or 20 ms at 8000 Hz.
        timestamp += static_cast<uint32_t>(options.payload_size);
      }
      std::string junk_payload(options.payload_size, '\0');
      if (f.interleave_short) {
        // 11 bytes is one short of a full header; the next packet is a complete header with no
        // payload.
        send_to(rtp_fd, rtp_packet(s, ts, 0, 0, "").substr(0, 11), to);
        send_to(rtp_fd, rtp_packet(s, ts, 0, 0, ""), to);
      }
      // The SDP offers payload type 0 only, so a receiver should pass over type 8.
      if (f.interleave_other_pt) send_to(rtp_fd, rtp_packet(s, ts, 8, 0, junk_payload), to);
      if (!f.foreign_address.empty()) {
        // Opened on first use and then kept, so it stays on the address it was first bound to.
        // After a failure the next tick tries again.
        if (foreign_fd < 0) {
          try {
            foreign_fd = bound_udp_socket(f.foreign_address);
          } catch (const std::exception& e) {
            set_error(e.what());
          }
        }
        if (foreign_fd >= 0) send_to(foreign_fd, rtp_packet(s, ts, 0, 0, junk_payload), to);
      }
      send_to(rtp_fd,
              rtp_packet(s, ts, f.payload_type, f.csrc_count, pattern(first, options.payload_size)),
              to);
      {
        std::lock_guard<std::mutex> lk(mu);
        // Counted after the sendto call, so wait_for_rtp() cannot return before the packets have
        // been handed to the kernel.
        next_byte = first + options.payload_size;
        ++sent_in_play;
        ++rtp_total;
      }
      cv.notify_all();
    }
  }
};

RtspSimulator::RtspSimulator(Options options)
    : state_(std::make_shared<State>(std::move(options))) {}

RtspSimulator::~RtspSimulator() { stop(); }

// Call once per object: stop() leaves `stopping` set for good. The pipe and sockets come before
// the threads, which use them without checking.
void RtspSimulator::start() {
  State& s = *state_;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe");
  s.wake_r = pipefd[0];
  s.wake_w = pipefd[1];

  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  // Lets a fixed port be bound again while old connections on it linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = make_addr(s.options.address, s.options.port);
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::system_error(errno, std::system_category(),
                            korvel::format("bind %s:%d", s.options.address, s.options.port));
  }
  socklen_t len = sizeof a;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
  // With port 0 in the options this is the port the kernel picked, and the one port() reports.
  s.bound_port = ntohs(a.sin_port);
  s.rtp_fd = bound_udp_socket(s.options.address);

  auto state = state_;
  // A port that is bound but not listening refuses connections, while no other program can take
  // it. The RTP thread still starts but never gets a target.
  if (!s.options.refuse) {
    if (::listen(s.listen_fd, 8) != 0) {
      throw std::system_error(errno, std::system_category(), "listen");
    }
    s.server_thread = korvel::start_thread("rtsp-sim-server", [state] { state->serve(); });
  }
  s.rtp_thread = korvel::start_thread("rtsp-sim-rtp", [state] { state->send_rtp(); });
}

void RtspSimulator::stop() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    // Makes a second call return at once, such as the destructor's after an explicit stop().
    if (s.stopping) return;
    s.stopping = true;
    s.target_set = false;
  }
  // Ends pauses and held replies; the pipe write below ends a poll, which the condition variable
  // cannot reach.
  s.cv.notify_all();
  // The descriptor is still -1 when start() was never called.
  if (s.wake_w >= 0) {
    char c = 'x';
    while (::write(s.wake_w, &c, 1) < 0 && errno == EINTR) {
    }
  }
  if (s.server_thread) s.server_thread->join(5.0);
  if (s.rtp_thread) s.rtp_thread->join(5.0);
}

const std::string& RtspSimulator::address() const { return state_->options.address; }
int RtspSimulator::port() const { return state_->bound_port; }

// Replaces the whole set. It applies from the next request or packet on and does not free a reply
// already held; that takes release().
void RtspSimulator::set_faults(const Faults& faults) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->faults = faults;
}

void RtspSimulator::release() {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    // Frees the replies held now. A later request records the new number and waits for another
    // release().
    ++state_->release_generation;
  }
  state_->cv.notify_all();
}

RtspSimulator::Faults RtspSimulator::faults() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->faults;
}

std::vector<RtspRequest> RtspSimulator::requests() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->requests;
}

// Counts requests over all connections since the start, so it returns true at once if `n` are
// already there, and false on timeout.
bool RtspSimulator::wait_for_requests(size_t n, double timeout_s) const {
  std::unique_lock<std::mutex> lk(state_->mu);
  return state_->cv.wait_for(lk, std::chrono::duration<double>(timeout_s),
                             [&] { return state_->requests.size() >= n; });
}

int RtspSimulator::connections() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->connections;
}

long long RtspSimulator::rtp_sent() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->rtp_total;
}

// `n` is a total over all PLAYs: to wait for ten more packets, pass rtp_sent() + 10.
bool RtspSimulator::wait_for_rtp(long long n, double timeout_s) const {
  std::unique_lock<std::mutex> lk(state_->mu);
  return state_->cv.wait_for(lk, std::chrono::duration<double>(timeout_s),
                             [&] { return state_->rtp_total >= n; });
}

bool RtspSimulator::streaming() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->target_set;
}

std::string RtspSimulator::last_error() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->last_error;
}

uint8_t RtspSimulator::pattern_byte(uint64_t index) { return static_cast<uint8_t>(index % 256); }

// The pattern is a pure function of position, so a test can compute the bytes it expects:
// pattern(254, 4) gives 254, 255, 0, 1.
std::string RtspSimulator::pattern(uint64_t first, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(pattern_byte(first + i));
  return out;
}

}  // namespace testpeers
