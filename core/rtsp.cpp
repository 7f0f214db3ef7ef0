/*
 * Runs the scanner's audio session on its own thread: connects, performs the handshake, then
 * decodes RTP datagrams and passes the PCM to the owner's callback. start() launches _run(), which
 * repeats _connect_and_stream() until a stop or until the failures reach the limit; an attempt
 * streams in _receive_rtp() and says goodbye in _teardown(). The socket helpers throw, an attempt
 * holds its error until the session is torn down, and _run() logs it and chooses the wait. The
 * stop flag is shared by the handshake replies, the receive loop and the retry waits; a connect in
 * progress does not look at it.
 */
#include "core/rtsp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>

#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/logger.h"

namespace korvel {

namespace rtsp_net {

SocketError::SocketError(int err)
    : SocketError(err, os_error_text(err)) {}

// The category has to be system_category(): current_error_is_refused() compares it together with
// the number.
SocketError::SocketError(int err, std::string text)
    : std::system_error(err, std::system_category()), text_(std::move(text)) {}

SocketTimeout::SocketTimeout() : SocketError(ETIMEDOUT, "timed out") {}

// getaddrinfo() codes are a range of their own, not errno values, hence a type outside the
// SocketError family.
ResolveError::ResolveError(int gai_error)
    : std::runtime_error(gai_error_text(gai_error)) {}

}  // namespace rtsp_net

namespace {

using rtsp_net::ResolveError;
using rtsp_net::SocketError;
using rtsp_net::SocketTimeout;

// Owns one socket descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  // The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
  // owner.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Going back to -1 makes a second call harmless; closing the same number twice could hit a
  // descriptor opened elsewhere in the meantime.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The mu-law expansion of every code, already in little-endian byte order.
struct PcmuTable {
  std::array<std::array<char, 2>, 256> le{};
  // The same values as numbers, read only by the compile-time checks below.
  std::array<int16_t, 256> sample{};
};

constexpr PcmuTable make_pcmu_table() {
  PcmuTable t{};
  for (int code = 0; code < 256; ++code) {
    int u = ~code & 0xFF;
    int sign = u & 0x80;
    int exponent = (u >> 4) & 0x07;
    int mantissa = u & 0x0F;
    // 132 is the mu-law bias, taken off again after the shift. Code 0x00: u is 0xFF, so exponent 7
    // and mantissa 15 give (120 + 132) << 7 = 32256, less 132 is 32124, and the sign bit makes it
    // -32124.
    int magnitude = ((8 * mantissa + 132) << exponent) - 132;
    int value = sign ? -magnitude : magnitude;
    t.sample[code] = static_cast<int16_t>(value);
    // The unsigned type gives the shift below the two's-complement bits: -32124 is 0x8284, stored
    // as 0x84 then 0x82.
    auto bits = static_cast<uint16_t>(static_cast<int16_t>(value));
    t.le[code][0] = static_cast<char>(bits & 0xFF);
    t.le[code][1] = static_cast<char>(bits >> 8);
  }
  return t;
}

constexpr PcmuTable kPcmu = make_pcmu_table();
static_assert(kPcmu.sample[0x00] == -32124 && kPcmu.sample[0x80] == 32124);
// Mu-law has two codes for silence, a negative and a positive zero; both must expand to 0.
static_assert(kPcmu.sample[0x7F] == 0 && kPcmu.sample[0xFF] == 0);

timeval to_timeval(double seconds) {
  // Written as a negation so that NaN takes this branch too.
  if (!(seconds > 0)) seconds = 1e-6;  // a zero timeval would mean "wait forever"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  // A positive time below one microsecond truncates to zero in both fields, so the smallest
  // non-zero value is used.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

// Bounds each later blocking receive on `fd`. When the time runs out the call fails with EAGAIN or
// EWOULDBLOCK, which _recv_response() turns into a time-out and _receive_rtp() into another look
// at the stop flag.
void set_recv_timeout(int fd, double seconds) {
  timeval tv = to_timeval(seconds);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw SocketError(errno);
}

void set_send_timeout(int fd, double seconds) {
  timeval tv = to_timeval(seconds);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) throw SocketError(errno);
}

// Connects one address within `timeout` seconds; the socket is left blocking with the
// time-out on every send and read, the way the control connection is used.
Fd connect_one(const addrinfo& ai, double timeout) {
  // Non-blocking for the connect only, so that poll() can bound it.
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) throw SocketError(errno);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    // Both codes mean that the connect carries on in the background; after a signal it is awaited,
    // not issued again.
    if (errno != EINPROGRESS && errno != EINTR) throw SocketError(errno);
    // A fixed end point, so that polls repeated after a signal share one time budget.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      // A negative time would make poll() wait forever; 0 makes it one last immediate look.
      if (left < 0) left = 0;
      pollfd p{fd.get(), POLLOUT, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc < 0) {
        if (errno == EINTR) continue;
        throw SocketError(errno);
      }
      if (rc == 0) throw SocketTimeout();
      break;
    }
    // A writable socket tells only that the connect has finished. Whether it succeeded is in
    // SO_ERROR, for example ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw SocketError(errno);
    if (err != 0) throw SocketError(err);
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw SocketError(errno);
  set_recv_timeout(fd.get(), timeout);
  set_send_timeout(fd.get(), timeout);
  return fd;
}

// Tries the addresses in the resolver's order and returns the first that connects; when none does,
// the error of the last one propagates. `timeout` applies to each address, so three silent ones
// take 15 s at 5 s each, and the name lookup is not covered by it.
Fd connect_tcp(const std::string& host, int port, double timeout) {
  addrinfo hints{};
  // _connect_and_stream() reads the peer as a sockaddr_in and receives on an AF_INET socket, so
  // another family here would need changes there too.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) throw SocketError(errno);
    throw ResolveError(rc);
  }
  // Frees the list on every way out, including the return from inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::exception_ptr last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    try {
      return connect_one(*ai, timeout);
    } catch (...) {
      last = std::current_exception();
    }
  }
  if (last) std::rethrow_exception(last);
  throw ResolveError(EAI_NONAME);
}

// The reply's first line: the text up to the first line break.
std::string first_line(const std::string& reply) {
  size_t end = reply.find_first_of("\r\n");
  return end == std::string::npos ? reply : reply.substr(0, end);
}

// The first `n` characters of a UTF-8 text.
std::string head_chars(const std::string& text, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < text.size() && count < n) {
    // Takes a lead byte and then its continuation bytes (10xxxxxx), so the cut does not split a
    // character.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return text.substr(0, i);
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would match at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Lines of a reply, split at CR LF, CR or LF.
std::vector<std::string> split_lines(const std::string& text) {
  // Blank lines are kept, but a final line break adds no entry: "a\r\n\r\nb" gives "a", "" and
  // "b".
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(text.substr(start, i - start));
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
    ++i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The session id of a SETUP reply, or `fallback` when no line names one.
std::string session_id_of(const std::string& reply, const std::string& fallback) {
  // The first match wins, in any letter case, and parameters are cut off: "Session:
  // 1234;timeout=60" gives "1234".
  for (const auto& line : split_lines(reply)) {
    if (!starts_with(to_lower(line), "session:")) continue;
    std::string value = strip(line.substr(line.find(':') + 1));
    size_t semi = value.find(';');
    if (semi != std::string::npos) value = value.substr(0, semi);
    return strip(value);
  }
  return fallback;
}

// `extra_lines` are whole header lines without their line break and keep their order. The caller
// supplies the sequence number; an attempt counts from 2 for OPTIONS to 6 for TEARDOWN.
std::string request(const std::string& method, const std::string& url, int cseq,
                    const std::vector<std::string>& extra_lines = {}) {
  std::string r = method + " " + url + " RTSP/1.0\r\n";
  r += "CSeq: " + std::to_string(cseq) + "\r\n";
  r += std::string("User-Agent: ") + RTSP_USER_AGENT_ + "\r\n";
  for (const auto& line : extra_lines) r += line + "\r\n";
  r += "\r\n";
  return r;
}

// The stop flag ended a handshake; not a failure of the scanner.
class StopRequested : public RTSPError {
 public:
  StopRequested() : RTSPError("stop requested during the RTSP handshake") {}
};

// Call it only inside a catch block: the bare throw raises the exception being handled again, and
// without one it would end the process.
bool current_error_is_stop() {
  try {
    throw;
  } catch (const StopRequested&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Also for use inside a catch block only. It matches SocketError through its base
// std::system_error.
bool current_error_is_refused() {
  try {
    throw;
  } catch (const std::system_error& e) {
    return e.code().category() == std::system_category() && e.code().value() == ECONNREFUSED;
  } catch (...) {
    return false;
  }
}

// The seams' defaults are the service's values.
static_assert(RTSPClientOptions{}.port == RTSPClient::RTSP_PORT);
// A value changed in only one of the two places stops the build.
static_assert(RTSPClientOptions{}.tcp_timeout == RTSPClient::TCP_TIMEOUT);
static_assert(RTSPClientOptions{}.rtp_read_timeout == RTSPClient::RTP_READ_TIMEOUT);
static_assert(RTSPClientOptions{}.reconnect_delay == RTSPClient::RTSP_RECONNECT_DELAY);
static_assert(RTSPClientOptions{}.drop_initial_wait == RTSPClient::RTSP_DROP_INITIAL_WAIT);
static_assert(RTSPClientOptions{}.retry_wait_step == RTSPClient::RETRY_WAIT_STEP);
static_assert(RTSPClientOptions{}.rtp_batch_wait == RTSPClient::RTP_BATCH_WAIT);

}  // namespace

RTSPClient::RTSPClient(std::string host, std::string rtsp_url, PcmChunkCallback on_pcm_chunk,
                       ErrorCallback on_error, int reconnect_attempts, Options options)
    : _host(std::move(host)),
      _url(std::move(rtsp_url)),
      _on_pcm_chunk(std::move(on_pcm_chunk)),
      _on_error(std::move(on_error)),
      _handshaking(std::make_shared<Event>()),
      _reconnect_attempts(reconnect_attempts),
      _options(options) {}

void RTSPClient::start() {
  auto self = shared_from_this();  // the thread keeps the client alive while it runs
  MutexLock lock(_thread_mu);
  if (_thread && _thread->is_alive()) {
    log.warning("RTSP client already running; start ignored");
    return;
  }
  // Reset before the thread exists; later, these lines could wipe out a stop() or values the new
  // thread has already set.
  _stop.clear();
  _rtp_count.store(0);
  _play_succeeded.store(false);
  is_reconnecting.store(false);
  _thread = start_thread("rtsp-client", [self] {
    // Stored before _run(), so that stop() called from a callback recognises its own thread.
    self->_thread_id.store(std::this_thread::get_id());
    self->_run();
  });
}

void RTSPClient::stop(double timeout) {
  _stop.set();
  std::shared_ptr<ThreadHandle> thread;
  {
    // Only the pointer is copied under the lock; joining while holding it would block start() and
    // is_alive() for up to `timeout`.
    MutexLock lock(_thread_mu);
    thread = _thread;
  }
  if (!thread || !thread->is_alive()) return;
  if (std::this_thread::get_id() == _thread_id.load()) return;  // cannot wait for itself
  // "At most `timeout`": a negative or NaN one must not turn into a wait without bound.
  if (!(timeout > 0)) timeout = 0;
  if (!thread->join(timeout)) {
    try {
      log.warning("RTSP thread did not stop within %.0fs", timeout);
    } catch (...) {
    }
  }
}

bool RTSPClient::is_alive() const {
  MutexLock lock(_thread_mu);
  return _thread && _thread->is_alive();
}

// `attempt` counts the failures of the whole run and is not reset by an attempt that streamed:
// with a limit of 5, the fifth drop ends the client even if audio flowed in between.
void RTSPClient::_run() {
  log.info("RTSP thread started: %s", _url);
  int attempt = 0;
  while (!_stop.is_set()) {
    std::string message;
    std::string trace;
    bool refused = false;
    try {
      _stage = "starting the attempt";
      _connect_and_stream();
      return;
    } catch (...) {
      // Tested first, so that a stop during the handshake is neither counted nor logged as an
      // error.
      if (current_error_is_stop()) {
        log.debug("RTSP handshake ended by stop (%s)", _stage);
        return;
      }
      // These helpers read the exception being handled, so they must run inside the catch block;
      // the code after it uses the saved results.
      message = current_exception_message();
      refused = current_error_is_refused();
      trace = "  in RTSPClient::_connect_and_stream, while " + _stage + "\n  " +
              describe_current_exception();
    }
    log.error("RTSP attempt %d error: %s\n%s", attempt + 1, message, trace);
    if (_stop.is_set()) return;
    ++attempt;
    is_reconnecting.store(true);

    if (attempt >= _reconnect_attempts) {
      std::string msg = "RTSP unavailable after " + std::to_string(attempt) +
                        (refused ? " attempts \u2014 connection refused every time. Maybe scanner "
                                   "is stuck. Try to power cycle it."
                                 : " attempts \u2014 scanner may have another client connected");
      log.warning(msg);
      if (_on_error) _on_error("\u2715 " + msg);
      if (_on_rtsp_dead) _on_rtsp_dead();
      return;
    }

    double wait = _options.reconnect_delay;
    // The longer wait is for a first attempt that got as far as PLAY. Later failures use the
    // normal delay, although _play_succeeded stays true for the rest of the run.
    if (_play_succeeded.load() && attempt == 1) {
      wait = _options.drop_initial_wait;
      log.info("RTSP stream dropped unexpectedly \u2014 waiting %.0fs for scanner to release session",
               wait);
      if (_on_error) {
        _on_error("RTSP stream lost \u2014 waiting " + format_fixed(wait, 0) +
                  "s for scanner to release session\u2026");
      }
    }
    log.info("RTSP retry %d/%d in %.0fs\u2026", attempt, _reconnect_attempts, wait);
    // The whole part of wait x 10 steps; the small epsilon keeps 5.0 x 10 from landing on
    // 49.999... The stop flag's own wait ends a step as soon as stop() is called.
    auto steps = static_cast<long>(std::floor(wait * 10.0 + 1e-9));
    // A wait of 5.0 gives 50 steps; with a retry_wait_step of 0.001 these take 0.05 s while the
    // log still says 5s.
    for (long i = 0; i < steps; ++i) {
      if (_stop.is_set()) break;
      _stop.wait(_options.retry_wait_step);
    }
  }
}

void RTSPClient::_connect_and_stream() {
  _stage = format("connecting to %s:%d", _host, _options.port);
  // Outside the try block: when the connect fails there is no session to end and no handshake flag
  // to clear.
  Fd tcp = connect_tcp(_host, _options.port, _options.tcp_timeout);
  _handshaking->set();

  const std::string play_url = "rtsp://" + _host + "/au:scanner.au/";
  // As long as this placeholder stands, no TEARDOWN is sent.
  std::string session_id = RTSP_SESSION_ID_;
  Fd rtp;
  std::exception_ptr failure;
  try {
    _stage = "opening the RTP socket";
    // Opened before SETUP, because the Transport header has to name its port.
    rtp = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!rtp) throw SocketError(errno);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel choose a free one; getsockname() below reads it back.
    local.sin_port = 0;
    if (::bind(rtp.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      throw SocketError(errno);
    }
    socklen_t len = sizeof local;
    if (::getsockname(rtp.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      throw SocketError(errno);
    }
    const int p = ntohs(local.sin_port);

    // Datagrams are taken only from the scanner: the far end of the control connection.
    sockaddr_in peer{};
    // Taken from the connection itself, so a host name with several addresses still yields the one
    // that was connected.
    len = sizeof peer;
    if (::getpeername(tcp.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      throw SocketError(errno);
    }

    const std::string stream_url = "rtsp://" + _host + ":554/au:scanner.au";
    // Each reply as a whole, not each read, is bounded by the read time-out.
    const double reply_timeout = _options.tcp_timeout;

    _stage = "sending OPTIONS";
    _send_exact(tcp.get(), request("OPTIONS", stream_url, 2));
    _stage = "reading the OPTIONS reply";
    log.debug("RTSP << OPTIONS: %s", first_line(_recv_response(tcp.get(), reply_timeout, &_stop)));

    _stage = "sending DESCRIBE";
    _send_exact(tcp.get(), request("DESCRIBE", stream_url, 3, {"Accept: application/sdp"}));
    _stage = "reading the DESCRIBE reply";
    log.debug("RTSP << DESCRIBE: %s", first_line(_recv_response(tcp.get(), reply_timeout, &_stop)));

    _stage = "sending SETUP";
    _send_exact(tcp.get(),
                request("SETUP", stream_url + "/trackID=1", 4,
                        {"Transport: RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" +
                         std::to_string(p + 1)}));
    _stage = "reading the SETUP reply";
    std::string setup_reply = _recv_response(tcp.get(), reply_timeout, &_stop);
    log.debug("RTSP << SETUP: %s", first_line(setup_reply));
    // Without a Session line the id stays "0": PLAY then sends that, and the TEARDOWN is skipped.
    session_id = session_id_of(setup_reply, session_id);
    log.info("RTSP session ID: %s", session_id);

    _stage = "sending PLAY";
    _send_exact(tcp.get(), request("PLAY", play_url, 5,
                                   {"Session: " + session_id, "Range: npt=0.000-"}));
    _stage = "reading the PLAY reply";
    log.debug("RTSP << PLAY: %s", first_line(_recv_response(tcp.get(), reply_timeout, &_stop)));

    log.info("RTSP PLAY sent \u2014 waiting for RTP on port %d", p);
    // Set once a complete PLAY reply has been read, whatever its status line says.
    _play_succeeded.store(true);
    is_reconnecting.store(false);
    // Cleared before streaming starts, or the status poller would stay paused as long as audio
    // flows; the second clear below serves the failure paths.
    _handshaking->clear();

    _stage = "receiving RTP";
    _receive_rtp(rtp.get(), peer.sin_addr.s_addr);
  } catch (...) {
    // Held back so that TEARDOWN and the closing of the sockets happen after a failure just as
    // after a stop.
    failure = std::current_exception();
  }

  _handshaking->clear();
  if (session_id != RTSP_SESSION_ID_) {
    _teardown(tcp.get(), play_url, session_id);
  } else {
    log.debug(
        "RTSP: no real session was ever established -- skipping TEARDOWN (nothing for the "
        "scanner to tear down)");
  }
  tcp.reset();
  rtp.reset();
  if (failure) std::rethrow_exception(failure);
}

void RTSPClient::_receive_rtp(int rtp, uint32_t peer_addr) {
  set_recv_timeout(rtp, _options.rtp_read_timeout);
  // A best effort: the kernel caps it at its own maximum, which still holds seconds of
  // 20 ms datagrams.
  int rcvbuf = RTP_RCVBUF;
  (void)::setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const double batch_wait = std::clamp(_options.rtp_batch_wait, 0.0, RTP_BATCH_WAIT);

  // Everything the loop touches per datagram is allocated here, once.
  std::vector<std::array<char, RTP_BUFSIZE>> bufs(RTP_BATCH);
  std::array<sockaddr_in, RTP_BATCH> srcs{};
  std::array<iovec, RTP_BATCH> iovs{};
  std::array<mmsghdr, RTP_BATCH> msgs{};
  std::string pcm;
  // Each payload byte becomes two PCM bytes: at most (4096 - 12) x 2 = 8168, which fits without
  // growing.
  pcm.reserve(2 * RTP_BUFSIZE);
  // recvmmsg() writes its results into these headers, such as the length of the sender's address,
  // so they are filled in afresh before each call.
  auto reset = [&] {
    for (int i = 0; i < RTP_BATCH; ++i) {
      iovs[i] = iovec{bufs[i].data(), bufs[i].size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &srcs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof srcs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  };

  while (!_stop.is_set()) {
    // Whatever queued up since the last batch, without waiting; when nothing did, wait up
    // to the read time-out for the first datagram (and take whatever came with it).
    reset();
    int n = ::recvmmsg(rtp, msgs.data(), RTP_BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      reset();
      // MSG_WAITFORONE blocks for the first datagram only; without it the call would go on waiting
      // for a full batch.
      n = ::recvmmsg(rtp, msgs.data(), RTP_BATCH, MSG_WAITFORONE, nullptr);
    }
    if (n < 0) {
      // A time-out is silence, not a failure: the loop checks the stop flag and waits again,
      // however long the silence lasts.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw SocketError(errno);
    }
    for (int i = 0; i < n; ++i) {
      const sockaddr_in& src = srcs[i];
      // Only the sender's address is compared, not its port. Datagrams from elsewhere are dropped
      // uncounted.
      if (msgs[i].msg_hdr.msg_namelen < sizeof(sockaddr_in) || src.sin_family != AF_INET ||
          src.sin_addr.s_addr != peer_addr) {
        continue;
      }
      if (!_decode_rtp_pcmu_into(std::string_view(bufs[i].data(), msgs[i].msg_len), pcm)) continue;
      long long count = ++_rtp_count;
      if (count <= 5 || count % 1000 == 0) {
        log.debug("RTP pkt #%d decoded: %d pcm bytes", count, pcm.size());
      }
      // Lets the error trace name the callback if it throws; the rest of the batch is then lost
      // with the attempt.
      _stage = "handing PCM to on_pcm_chunk";
      if (_on_pcm_chunk) _on_pcm_chunk(std::string_view(pcm));
      _stage = "receiving RTP";
    }
    // A full batch means more is waiting: take it at once. Otherwise let the next ones
    // gather; a stop ends the sleep.
    if (n < RTP_BATCH && n > 0 && batch_wait > 0) _stop.wait(batch_wait);
  }
}

void RTSPClient::_teardown(int tcp, const std::string& play_url, const std::string& session_id) {
  try {
    _send_exact(tcp, request("TEARDOWN", play_url, 6, {"Session: " + session_id}));
    // The stop flag is not passed: after a stop it is already set and would end this wait at once.
    // The time-out alone bounds it.
    _recv_response(tcp, _options.tcp_timeout);
    log.info("RTSP TEARDOWN sent and acknowledged");
  } catch (...) {
    try {
      log.debug("RTSP TEARDOWN send/ack incomplete: %s", current_exception_message());
    } catch (...) {
    }
  }
}

void RTSPClient::_send_exact(int tcp, const std::string& req) {
  log.debug("RTSP >> %r", Bytes(std::string_view(req).substr(0, 300)));
  size_t sent = 0;
  while (sent < req.size()) {
    // send() may accept only a part, so the loop goes on from `sent`. MSG_NOSIGNAL turns a closed
    // connection into an EPIPE error instead of a SIGPIPE, which by default ends the process.
    ssize_t n = ::send(tcp, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw SocketTimeout();
      throw SocketError(errno);
    }
    sent += static_cast<size_t>(n);
  }
}

std::string RTSPClient::_recv_response(int tcp, double timeout, const Event* stop) {
  using Steady = std::chrono::steady_clock;
  // A negative, NaN or infinite time-out means no overall deadline.
  const bool bounded = timeout >= 0 && std::isfinite(timeout);
  // The cap of 1e6 seconds keeps the conversion to clock ticks from overflowing.
  const Steady::time_point deadline =
      bounded ? Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                    std::chrono::duration<double>(std::min(timeout, 1e6)))
              : Steady::time_point::max();
  std::string buf;
  size_t searched = 0;  // the empty line cannot start before this offset
  auto timed_out = [&]() -> SocketTimeout {
    log.debug("RTSP recv timeout after %d bytes: %r", buf.size(),
              Bytes(std::string_view(buf).substr(0, 100)));
    return SocketTimeout();
  };
  while (true) {
    size_t end = buf.find("\r\n\r\n", searched);
    if (end != std::string::npos) {
      // The limit includes the empty line but not what follows it: an `end` of 65532 just passes,
      // since 65532 + 4 is 65536.
      if (end + 4 > MAX_REPLY_HEADER) break;
      return decode_utf8(buf);
    }
    if (buf.size() > MAX_REPLY_HEADER) break;
    // The four-byte end mark may be split between two reads, so the next search starts three bytes
    // back: at 97 when 100 bytes are held.
    searched = buf.size() >= 3 ? buf.size() - 3 : 0;

    // Wait for bytes in short slices when there is a flag to watch or a deadline to keep;
    // the read itself then finds them waiting.
    if (bounded || stop) {
      while (true) {
        // Checked before each poll, so that a peer that keeps sending cannot hide a stop.
        if (stop && stop->is_set()) throw StopRequested();
        double left = bounded ? std::chrono::duration<double>(deadline - Steady::now()).count()
                              : STOP_CHECK_INTERVAL;
        if (left <= 0) throw timed_out();
        if (stop) left = std::min(left, STOP_CHECK_INTERVAL);
        pollfd p{tcp, POLLIN, 0};
        // Rounded up, because a remainder below 1 ms would become 0 and make the loop spin until
        // the deadline.
        int rc = ::poll(&p, 1, static_cast<int>(std::ceil(left * 1000.0)));
        if (rc < 0) {
          if (errno == EINTR) continue;
          throw SocketError(errno);
        }
        if (rc > 0) break;
        if (!stop && !bounded) break;
      }
    }
    std::array<char, TCP_READ_SIZE> chunk;
    ssize_t n;
    do {
      n = ::recv(tcp, chunk.data(), chunk.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw timed_out();
      throw SocketError(errno);
    }
    log.debug("RTSP recv chunk %d bytes: %r", n,
              Bytes(std::string_view(chunk.data(), std::min<size_t>(static_cast<size_t>(n), 80))));
    // A read of zero bytes means that the peer closed the connection; a partial reply is
    // discarded.
    if (n == 0) throw RTSPError("Connection closed during RTSP handshake");
    buf.append(chunk.data(), static_cast<size_t>(n));
  }
  throw RTSPError(format("RTSP reply header block exceeds %d bytes", MAX_REPLY_HEADER));
}

std::string RTSPClient::_send_request(int tcp, const std::string& method, const std::string& url,
                                      const std::vector<std::pair<std::string, std::string>>&
                                          extra_headers) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"CSeq", std::to_string(_cseq)}, {"User-Agent", RTSP_USER_AGENT_}};
  for (const auto& header : extra_headers) {
    // Names are compared with case, so "cseq" would be appended beside "CSeq" instead of replacing
    // it.
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first == header.first; });
    if (it != headers.end()) {
      it->second = header.second;
    } else {
      headers.push_back(header);
    }
  }
  std::string req = method + " " + url + " RTSP/1.0";
  for (const auto& [name, value] : headers) req += "\r\n" + name + ": " + value;
  req += "\r\n\r\n";
  _send_exact(tcp, req);
  // The number is used up once the request is out, even if the reply turns out to be an error; a
  // failed send leaves it unchanged.
  ++_cseq;
  std::string reply = _recv_response(tcp, _options.tcp_timeout, &_stop);
  log.debug("RTSP << %s", replace_all(head_chars(reply, 200), "\r\n", " | "));
  if (starts_with(reply, "RTSP/1.0 2")) return reply;
  throw RTSPError(method + " failed: " + first_line(reply));
}

std::optional<std::string> RTSPClient::_decode_rtp_pcmu(std::string_view pkt) {
  std::string out;
  if (!_decode_rtp_pcmu_into(pkt, out)) return std::nullopt;
  return out;
}

bool RTSPClient::_decode_rtp_pcmu_into(std::string_view pkt, std::string& out) {
  // Has to come first, since the next checks read the first two bytes.
  if (pkt.size() < static_cast<size_t>(RTP_HEADER_SIZE_)) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(pkt.data());
  // The low four bits of the first byte count the CSRC entries of four bytes each: two of them
  // give 12 + 8 = 20.
  size_t header = static_cast<size_t>(RTP_HEADER_SIZE_) + 4u * (bytes[0] & 0x0F);
  // The mask drops the marker bit, which shares this byte with the payload type.
  if ((bytes[1] & 0x7F) != 0) return false;
  // Also rejects a CSRC count that reaches past the datagram, so the subtraction below cannot wrap
  // around.
  if (pkt.size() <= header) return false;
  size_t samples = pkt.size() - header;
  out.resize(2 * samples);
  char* dst = out.data();
  for (size_t i = 0; i < samples; ++i) {
    const auto& le = kPcmu.le[bytes[header + i]];
    dst[2 * i] = le[0];
    dst[2 * i + 1] = le[1];
  }
  return true;
}

}  // namespace korvel
