/*
 * Speaks FTP over one control connection and opens a separate passive data connection for each
 * transfer or listing. A command goes out through _putcmd; its answer comes back through the line
 * reader, _read_reply and _getresp, which turns 4xx, 5xx and malformed replies into exceptions.
 * connect must come first, normally followed by login. stor, retr and nlst share one sequence: set
 * the type, open the data socket, send the command, move the bytes, close the socket, read the
 * final reply. Socket waits go through poll with a monotonic deadline, and registered secrets are
 * scrubbed from reply text before it enters an exception.
 */
#include "core/platform/ftp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <regex>

#include "core/base/errors.h"
#include "core/base/text.h"

namespace korvel {

namespace {

// Deadlines are built on the steady clock, so setting the system time neither shortens nor extends
// a wait.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void throw_os(int err) { throw FtpConnectionError(os_error_text(err), err); }

// The command is left out of the text: it may carry a password.
void refuse_line_breaks(std::string_view command) {
  // A line break would end the command early, and the server would run the rest of the argument as
  // a second command.
  if (command.find_first_of("\r\n") != std::string_view::npos) {
    throw FtpRefusedCommand("FTP command refused: an argument holds a line break");
  }
}

[[noreturn]] void throw_timeout() { throw FtpConnectionError("timed out", ETIMEDOUT, true); }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);  // never retried: the descriptor is gone even when interrupted
    fd = -1;
  }
}

// Waits until `fd` is ready for `events` or `deadline` (monotonic seconds) passes. Errors
// and hang-ups count as ready: the following read or write reports them.
void wait_ready(int fd, short events, double deadline) {
  for (;;) {
    // Recomputed on each pass, so interrupted polls cannot stretch the wait beyond the deadline.
    double left = deadline - now_s();
    if (left <= 0) throw_timeout();
    // Rounded up: 0.4 ms left becomes a poll of 1 ms, where truncation to 0 would spin until the
    // deadline. The clamp below keeps the cast to int defined for very long waits.
    double ms = std::ceil(left * 1000.0);
    int timeout_ms = ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return;
    if (rc == 0) {
      // A poll can end before the deadline when its time-out was clamped, so the clock decides,
      // not the return value.
      if (now_s() >= deadline) throw_timeout();
      continue;
    }
    if (errno == EINTR) continue;
    throw_os(errno);
  }
}

// The deadline of one transfer: a grace period plus the time its bytes so far are due at
// the least rate. A peer that trickles earns next to nothing per byte, one that keeps a fair
// pace never meets it; so each wait ends by the per-wait time-out or this, whichever first.
class TransferPace {
 public:
  // A limit that is zero, negative, infinite or NaN falls back to a value from the time-out,
  // itself replaced by 1 s if unusable. With a 10 s time-out and no usable limits, the grace is 10
  // s and the rate is one BLOCK_SIZE per 10 s, so every full block earns 10 s more.
  TransferPace(const FtpLimits& limits, double timeout_s) {
    const double base = std::isfinite(timeout_s) && timeout_s > 0 ? timeout_s : 1.0;
    grace_ = std::isfinite(limits.transfer_grace_s) && limits.transfer_grace_s > 0 ? limits.transfer_grace_s : base;
    rate_ = std::isfinite(limits.transfer_min_rate) && limits.transfer_min_rate > 0
                ? limits.transfer_min_rate
                : static_cast<double>(FtpClient::BLOCK_SIZE) / base;
    start_ = now_s();
  }
  void moved(size_t n) { bytes_ += n; }
  // With a grace of 30 s and a rate of 1000 bytes/s, a transfer that has moved 5000 bytes is due
  // 35 s after its start. Every byte counted by moved() pushes the deadline out.
  double deadline() const { return start_ + grace_ + static_cast<double>(bytes_) / rate_; }
  double next_wait(double timeout_s) const { return std::min(now_s() + timeout_s, deadline()); }
  // A time-out of a wait of this transfer: told apart by whether the deadline has passed.
  [[noreturn]] void rethrow_timeout(const FtpConnectionError& e) const {
    const double now = now_s();
    // Other errors, and a single wait that ran out while the transfer as a whole was still on
    // pace, pass on with their own text.
    if (!e.timed_out() || now < deadline()) throw e;
    throw FtpConnectionError(format("timed out: transfer too slow (%d bytes in %.1f s)",
                                    static_cast<long long>(bytes_), now - start_),
                             ETIMEDOUT, true);
  }

 private:
  double start_ = 0;
  double grace_ = 0;
  double rate_ = 0;
  unsigned long long bytes_ = 0;
};

// Sends all of `data`; each wait ends after `timeout_s`, or by the pace of a transfer.
void send_all(int fd, std::string_view data, double timeout_s, TransferPace* pace = nullptr) {
  size_t off = 0;
  while (off < data.size()) {
    wait_ready(fd, POLLOUT, pace ? pace->next_wait(timeout_s) : now_s() + timeout_s);
    // MSG_NOSIGNAL makes a connection closed by the peer return EPIPE instead of raising SIGPIPE,
    // which would end the process by default. A non-blocking send may take only part of the data,
    // hence the offset.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw_os(errno);
    }
    off += static_cast<size_t>(n);
    if (pace) pace->moved(static_cast<size_t>(n));
  }
}

// One recv after waiting until `deadline`; 0 at the end of the stream.
size_t recv_some(int fd, char* buf, size_t cap, double deadline) {
  for (;;) {
    wait_ready(fd, POLLIN, deadline);
    ssize_t n = ::recv(fd, buf, cap, 0);
    if (n >= 0) return static_cast<size_t>(n);
    // Readiness from poll is only a hint, so a read that finds nothing waits again, still against
    // the same deadline.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    throw_os(errno);
  }
}

// A non-blocking, close-on-exec TCP socket connected to `addr` within `timeout_s`.
int connect_to(const sockaddr* addr, socklen_t len, double timeout_s) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_os(errno);
  try {
    int rc = ::connect(fd, addr, len);
    if (rc < 0 && errno != EINPROGRESS && errno != EINTR) throw_os(errno);
    // A non-blocking connect usually finishes later. The socket turns writable on success and on
    // failure alike, so SO_ERROR has to be read to tell them apart.
    if (rc < 0) {
      wait_ready(fd, POLLOUT, now_s() + timeout_s);
      int err = 0;
      socklen_t elen = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) throw_os(errno);
      if (err != 0) throw_os(err);
    }
  } catch (...) {
    // Ownership passes to the caller only on return; until then every failure must close the
    // descriptor here.
    close_fd(fd);
    throw;
  }
  return fd;
}

// Gives 0 unless the line starts with three digits, so "220 ready" gives 220 and "ok" gives 0.
// safe_text relies on that 0 to know that there is no code to keep.
int reply_code(const std::string& first_line) {
  if (first_line.size() < 3) return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    char c = first_line[i];
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// Looks at the first character alone, whatever follows it; '\0' stands for a reply without text
// and matches no valid class.
char reply_class(const FtpReply& r) {
  return r.lines.empty() || r.lines[0].empty() ? '\0' : r.lines[0][0];
}

}  // namespace

std::string FtpReply::text() const { return join(lines, "\n"); }

std::string FtpReply::safe_text(const std::vector<std::string>& secrets) const {
  const std::string text = join(lines, " ");
  // The code is the protocol's, not an echo: a password that happens to read "530" must
  // not turn the code into stars, and a short password hides only what follows it.
  return strip_control_chars(code != 0 ? scrub_reply(text, secrets) : scrub_secrets(text, secrets));
}

namespace detail {

// Drops buffered bytes and the pending line-feed flag, so nothing left from an earlier connection
// is read as part of the next one. The reader does not own the descriptor.
void FtpLineReader::reset(int fd) {
  fd_ = fd;
  buf_.clear();
  pos_ = 0;
  skip_lf_ = false;
}

// Serves lines from a buffer that a receive refills once it is used up, so bytes after a line end
// stay for the next call. Each receive is bounded by per_wait_s and by the overall deadline,
// whichever is earlier. Returns nullopt only when the stream ends before a new line has begun.
std::optional<std::string> FtpLineReader::next(double deadline, double per_wait_s) {
  std::string line;
  bool any = false;
  for (;;) {
    if (pos_ >= buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (fd_ < 0) throw_os(ENOTCONN);
      char tmp[8192];
      size_t n = recv_some(fd_, tmp, sizeof tmp, std::min(deadline, now_s() + per_wait_s));
      if (n == 0) {
        if (!any) return std::nullopt;
        break;  // a last line without its end
      }
      buf_.assign(tmp, n);
      continue;
    }
    // A CR ends its line at once, without waiting for the LF, which may still be on its way. If
    // "ok\r" and "\n" arrive in separate receives, the LF is dropped here and does not show up as
    // an empty line.
    if (skip_lf_) {
      skip_lf_ = false;
      if (buf_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    any = true;
    size_t i = buf_.find_first_of("\r\n", pos_);
    size_t end = i == std::string::npos ? buf_.size() : i;
    line.append(buf_, pos_, end - pos_);
    // Checked after every piece, not at the line end, so a line that never ends is stopped soon
    // after it passes the limit.
    if (line.size() > max_line_) {
      throw FtpProtocolError(format("got more than %d bytes", static_cast<long long>(max_line_)),
                             0);
    }
    if (i == std::string::npos) {
      pos_ = buf_.size();
      continue;
    }
    pos_ = i + 1;
    if (buf_[i] == '\r') skip_lf_ = true;
    break;
  }
  // Tested on the joined line, because a multi-byte character may be split between two receives.
  if (!is_valid_utf8(line)) throw FtpDecodeError("FTP line is not valid UTF-8");
  return line;
}

// The port comes from the last two of the six numbers, high byte first: 19 and 137 give 19 * 256 +
// 137 = 5001. The first four, the address, are ignored.
int parse_pasv_port(const FtpReply& reply, const std::vector<std::string>& secrets) {
  if (reply.code != 227) throw FtpUnexpectedReply(reply.safe_text(secrets), reply.code);
  static const std::regex re(R"((\d+),(\d+),(\d+),(\d+),(\d+),(\d+))");
  std::smatch m;
  const std::string text = reply.text();
  if (!std::regex_search(text, m, re)) throw FtpProtocolError(reply.safe_text(secrets), reply.code);
  auto num = [&](int idx) -> long long {
    // A number that parse_int cannot return becomes -1 and so fails the range check below.
    auto v = parse_int(m[idx].str());
    return v ? *v : -1;
  };
  long long hi = num(5), lo = num(6);
  if (hi < 0 || hi > 255 || lo < 0 || lo > 255) {
    throw FtpProtocolError(reply.safe_text(secrets), reply.code);
  }
  return static_cast<int>(hi * 256 + lo);
}

// The text between the parentheses begins with its own delimiter, and splitting there must give
// five parts with the port as the fourth: "|||5001|" gives 5001. Empty parentheses are refused
// before inner[0] is read.
int parse_epsv_port(const FtpReply& reply, const std::vector<std::string>& secrets) {
  if (reply.code != 229) throw FtpUnexpectedReply(reply.safe_text(secrets), reply.code);
  const std::string text = reply.text();
  size_t left = text.find('(');
  size_t right = left == std::string::npos ? std::string::npos : text.find(')', left + 1);
  if (right == std::string::npos || right - left < 2) {
    throw FtpProtocolError(reply.safe_text(secrets), reply.code);
  }
  std::string inner = text.substr(left + 1, right - left - 1);
  char delim = inner[0];
  std::vector<std::string> parts = split(inner, std::string_view(&delim, 1));
  if (parts.size() != 5) throw FtpProtocolError(reply.safe_text(secrets), reply.code);
  auto port = parse_int(parts[3]);
  if (!port || *port < 1 || *port > 65535) throw FtpProtocolError(reply.safe_text(secrets), reply.code);
  return static_cast<int>(*port);
}

}  // namespace detail

FtpClient::FtpClient(double timeout_s, FtpLimits limits) : _timeout_s(timeout_s), _limits(limits) {}

// Registers a text to be scrubbed from replies. A known one is not added again, so repeated logins
// with one password do not grow the list.
void FtpClient::add_secret(std::string secret) {
  if (secret.empty()) return;
  if (std::find(_secrets.begin(), _secrets.end(), secret) == _secrets.end()) _secrets.push_back(std::move(secret));
}

FtpClient::~FtpClient() { close(); }

void FtpClient::close() {
  close_fd(_ctrl);
  _reader.reset(-1);
}

// Drops any earlier connection, then tries the resolved addresses in order until one accepts, and
// returns the server's greeting. The time-out applies to each address, so three silent ones can
// take three times as long. When none accepts, the last failure is thrown.
FtpReply FtpClient::connect(const std::string& host, int port) {
  close();
  // The resolver would quietly take 70000 as 4464: another server entirely.
  if (port < 1 || port > 65535) {
    throw FtpConnectionError(os_error_text(EINVAL) + ": port " + std::to_string(port), EINVAL);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, which has to be saved before another call changes
    // it.
    int err = rc == EAI_SYSTEM ? errno : rc;
    throw FtpConnectionError(rc == EAI_SYSTEM ? os_error_text(err) : gai_error_text(rc), err);
  }
  std::optional<FtpConnectionError> last;
  for (addrinfo* ai = res; ai && _ctrl < 0; ai = ai->ai_next) {
    try {
      _ctrl = connect_to(ai->ai_addr, ai->ai_addrlen, _timeout_s);
      // Kept because data connections go to this same address with only the port changed.
      std::memcpy(&_peer_addr, ai->ai_addr, ai->ai_addrlen);
      _peer_len = ai->ai_addrlen;
      _peer_family = ai->ai_family;
    } catch (const FtpConnectionError& e) {
      last = e;
    }
  }
  ::freeaddrinfo(res);
  if (_ctrl < 0) {
    if (last) throw *last;
    throw_os(EADDRNOTAVAIL);
  }
  _reader.reset(_ctrl);
  char numeric[NI_MAXHOST] = {0};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&_peer_addr), _peer_len, numeric,
                    sizeof numeric, nullptr, 0, NI_NUMERICHOST) == 0) {
    _peer_host = numeric;
  } else {
    _peer_host.clear();
  }
  // A greeting that _getresp rejects, such as 421, must not leave the client half connected.
  try {
    return _getresp();
  } catch (...) {
    close();
    throw;
  }
}

// PASS and ACCT are sent only while the server answers 3xx, so one that accepts USER with 230
// never receives the password. The password is registered as a secret first, so that even the
// reply to USER is scrubbed.
FtpReply FtpClient::login(const std::string& user_in, const std::string& password_in) {
  add_secret(password_in);
  std::string user = user_in.empty() ? "anonymous" : user_in;
  std::string password = password_in;
  // For an anonymous login an empty password becomes "anonymous@" and "-" becomes "-anonymous@".
  if (user == "anonymous" && (password.empty() || password == "-")) password += "anonymous@";
  // Both are checked before USER goes out, so a bad password never leaves half a login.
  for (const std::string* s : {&user, &password}) {
    if (s->find_first_of("\r\n") != std::string::npos) {
      throw FtpRefusedCommand("FTP login refused: the user name or password holds a line break");
    }
  }
  FtpReply r = sendcmd("USER " + user);
  if (reply_class(r) == '3') r = sendcmd("PASS " + password);
  if (reply_class(r) == '3') r = sendcmd("ACCT ");
  return _void_reply(std::move(r));
}

// Returns 1xx, 2xx and 3xx replies alike, so callers that need an intermediate answer, such as
// login and _transfercmd, use this; voidcmd insists on 2xx.
FtpReply FtpClient::sendcmd(std::string_view command) {
  _putcmd(command);
  return _getresp();
}

FtpReply FtpClient::voidcmd(std::string_view command) { return _void_reply(sendcmd(command)); }

FtpReply FtpClient::_void_reply(FtpReply r) const {
  if (reply_class(r) != '2') throw FtpUnexpectedReply(_safe(r), r.code);
  return r;
}

FtpReply FtpClient::cwd(std::string_view dir) { return voidcmd("CWD " + std::string(dir)); }
FtpReply FtpClient::mkd(std::string_view dir) { return voidcmd("MKD " + std::string(dir)); }
FtpReply FtpClient::pwd() { return voidcmd("PWD"); }
FtpReply FtpClient::type_image() { return voidcmd("TYPE I"); }

// Stricter than voidcmd: only 250 and 200 count as deleted, and any other 2xx throws.
FtpReply FtpClient::dele(std::string_view name) {
  FtpReply r = sendcmd("DELE " + std::string(name));
  if (r.code != 250 && r.code != 200) throw FtpUnexpectedReply(_safe(r), r.code);
  return r;
}

// The connection is closed whether or not the server agrees, so the client needs a new connect
// afterwards.
FtpReply FtpClient::quit() {
  FtpReply r;
  try {
    r = voidcmd("QUIT");
  } catch (...) {
    close();
    throw;
  }
  close();
  return r;
}

void FtpClient::_putcmd(std::string_view command) {
  refuse_line_breaks(command);
  if (_ctrl < 0) throw_os(ENOTCONN);
  std::string line(command);
  line += "\r\n";
  send_all(_ctrl, line, _timeout_s);
}

// Collects one complete reply, of one line or many, without judging its code. The end of the
// stream is an error here, even between the lines of a reply.
FtpReply FtpClient::_read_reply() {
  if (_ctrl < 0) throw_os(ENOTCONN);
  // One deadline for the whole reply: a trickling server cannot stretch it line by line.
  const double deadline = now_s() + _timeout_s;
  auto next_line = [&]() -> std::string {
    std::optional<std::string> line = _reader.next(deadline, _timeout_s);
    if (!line) throw FtpProtocolError("connection closed by the FTP server", 0);
    return std::move(*line);
  };
  FtpReply r;
  r.lines.push_back(next_line());
  const std::string& first = r.lines[0];
  r.code = reply_code(first);
  // A fast server fills memory long before the deadline: the whole reply is bounded too,
  // each line end counted, so a flood of empty lines is bounded as well.
  size_t total = first.size() + 1;
  if (first.size() >= 4 && first[3] == '-') {
    const std::string code = first.substr(0, 3);
    for (;;) {
      std::string line = next_line();
      total += line.size() + 1;
      if (total > _limits.max_reply) {
        throw FtpProtocolError(
            format("FTP reply longer than %d bytes", static_cast<long long>(_limits.max_reply)), r.code);
      }
      // After "220-Welcome", both "220-more" and plain text continue the reply, while "220 ready"
      // or a bare "220" ends it. A line with another code is also just text.
      bool last = line.compare(0, 3, code) == 0 && !(line.size() >= 4 && line[3] == '-');
      r.lines.push_back(std::move(line));
      if (last) break;
    }
  }
  return r;
}

FtpReply FtpClient::_getresp() {
  FtpReply r = _read_reply();
  switch (reply_class(r)) {
    case '1':
    case '2':
    case '3':
      return r;
    case '4':
      throw FtpTransientError(_safe(r), r.code);
    case '5':
      throw FtpPermanentError(_safe(r), r.code);
    default:
      throw FtpProtocolError(_safe(r), r.code);
  }
}

// IPv6 needs EPSV, since a PASV reply has room only for a four-byte address. The caller owns the
// returned socket.
int FtpClient::_open_passive() {
  int port = 0;
  if (_peer_family == AF_INET6) {
    port = detail::parse_epsv_port(sendcmd("EPSV"), _secrets);
  } else {
    port = detail::parse_pasv_port(sendcmd("PASV"), _secrets);
  }
  // The peer of the control connection, whatever address the reply named.
  sockaddr_storage addr = _peer_addr;
  if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
  }
  return connect_to(reinterpret_cast<const sockaddr*>(&addr), _peer_len, _timeout_s);
}

// Connects the data socket before sending the command, because the server is already listening on
// the port it named. Returns the socket once a 1xx reply has opened the transfer; on any other
// outcome the socket is closed here.
int FtpClient::_transfercmd(std::string_view command) {
  refuse_line_breaks(command);
  int fd = _open_passive();
  try {
    FtpReply r = sendcmd(command);
    // Some servers send a 2xx before the 1xx that opens the transfer.
    if (reply_class(r) == '2') r = _getresp();
    if (reply_class(r) != '1') throw FtpUnexpectedReply(_safe(r), r.code);
  } catch (...) {
    close_fd(fd);
    throw;
  }
  return fd;
}

FtpReply FtpClient::stor(std::string_view name, const BlockReader& reader) {
  const std::string command = "STOR " + std::string(name);
  refuse_line_breaks(command);  // before TYPE I: a refused transfer sends nothing at all
  type_image();
  int fd = _transfercmd(command);
  // The pace starts only now, so time spent on the passive connection and the command does not use
  // up the grace period.
  TransferPace pace(_limits, _timeout_s);
  try {
    std::string block(BLOCK_SIZE, '\0');
    for (;;) {
      size_t n = reader(block.data(), block.size());
      if (n == 0) break;
      // Only the send is wrapped: an exception from the reader is not a network time-out and
      // passes on unchanged.
      try {
        send_all(fd, std::string_view(block.data(), n), _timeout_s, &pace);
      } catch (const FtpConnectionError& e) {
        pace.rethrow_timeout(e);
      }
    }
  } catch (...) {
    close_fd(fd);
    throw;
  }
  // Closing the data connection is what marks the end of the file. It has to come before the final
  // reply is read, as the server would otherwise keep waiting for data while the client waits for
  // its answer.
  close_fd(fd);
  return _void_reply(_getresp());
}

// Uploads from the descriptor's current position until read returns 0, which ends the loop in
// stor. The descriptor stays open and belongs to the caller.
FtpReply FtpClient::stor_fd(std::string_view name, int src) {
  return stor(name, [src](char* buf, size_t cap) -> size_t {
    for (;;) {
      ssize_t n = ::read(src, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      throw_os(errno);
    }
  });
}

// Hands out successive slices; once the offset reaches the end, the slice is 0 bytes long and stor
// stops. Empty data still runs a full STOR with nothing sent.
FtpReply FtpClient::stor_bytes(std::string_view name, std::string_view data) {
  size_t off = 0;
  return stor(name, [&](char* buf, size_t cap) -> size_t {
    size_t n = std::min(cap, data.size() - off);
    std::memcpy(buf, data.data() + off, n);
    off += n;
    return n;
  });
}

// Passes blocks to the sink as they arrive. The view points into a buffer that the next receive
// overwrites, so a sink that needs the bytes later must copy them.
FtpReply FtpClient::retr(std::string_view name, const BlockSink& sink) {
  const std::string command = "RETR " + std::string(name);
  refuse_line_breaks(command);
  type_image();
  int fd = _transfercmd(command);
  TransferPace pace(_limits, _timeout_s);
  try {
    std::string block(BLOCK_SIZE, '\0');
    for (;;) {
      size_t n = 0;
      try {
        n = recv_some(fd, block.data(), block.size(), pace.next_wait(_timeout_s));
      } catch (const FtpConnectionError& e) {
        pace.rethrow_timeout(e);
      }
      if (n == 0) break;
      pace.moved(n);
      sink(std::string_view(block.data(), n));
    }
  } catch (...) {
    close_fd(fd);
    throw;
  }
  close_fd(fd);
  // The end of the stream alone does not prove a whole file, since an aborted transfer can end the
  // same way; only a 2xx final reply counts as success. By then the sink already has the data.
  return _void_reply(_getresp());
}

std::string FtpClient::retr_bytes(std::string_view name) {
  std::string out;
  retr(name, [&](std::string_view block) { out.append(block); });
  return out;
}

std::vector<std::string> FtpClient::nlst(std::string_view dir) {
  std::string command = dir.empty() ? std::string("NLST") : "NLST " + std::string(dir);
  refuse_line_breaks(command);
  // A listing is text, hence ASCII type. stor and retr set the image type again themselves, so
  // this does not carry over into a file transfer.
  sendcmd("TYPE A");
  int fd = _transfercmd(command);
  TransferPace pace(_limits, _timeout_s);
  std::vector<std::string> lines;
  try {
    detail::FtpLineReader reader(fd, MAX_LINE);
    size_t total = 0;
    for (;;) {
      std::optional<std::string> line;
      try {
        // The reader limits each wait itself, so it gets the transfer's deadline as it stands.
        // Bytes earn time only once their line is complete, which means that a line sent in small
        // pieces does not move the deadline.
        line = reader.next(pace.deadline(), _timeout_s);
      } catch (const FtpConnectionError& e) {
        pace.rethrow_timeout(e);
      }
      if (!line) break;
      // Each line end counts: a listing of endless empty lines is bounded too.
      total += line->size() + 1;
      pace.moved(line->size() + 1);
      if (total > _limits.max_listing) {
        throw FtpProtocolError(
            format("FTP listing longer than %d bytes", static_cast<long long>(_limits.max_listing)), 0);
      }
      lines.push_back(std::move(*line));
    }
  } catch (...) {
    close_fd(fd);
    throw;
  }
  close_fd(fd);
  // Lines already collected are discarded if the final reply is not 2xx, so a partial listing is
  // never returned as complete.
  _void_reply(_getresp());
  return lines;
}

}  // namespace korvel
