/*
 * Runs scanner commands one at a time over UDP on a single worker thread and passes the reply text
 * to a callback. submit() puts a command in the queue of Shared; _loop takes it out, and
 * _send_and_wait turns it into a udp_exchange() call, which resolves the host, sends the request
 * and waits in receive_from(). Failures of the exchange end in _send_and_wait as an empty reply.
 * Two mutexes divide the state: _thread_mu guards the thread handle, Shared::mu the queue.
 */
#include "core/scanner_link.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <vector>

#include "core/base/errors.h"
#include "core/base/event.h"
#include "core/logger.h"

namespace korvel {

namespace detail {

namespace {

// Owns one UDP socket and closes it when the scope ends, also when an exception leaves
// udp_exchange(). Copying is deleted because two owners would close the same descriptor twice.
class SocketFd {
 public:
  SocketFd() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw UdpError(os_error_text(errno));
  }
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Takes the first IPv4 result. The lookup gets no service name, so the port is filled in
// afterwards, in network byte order.
sockaddr_in resolve_ipv4(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    // With EAI_SYSTEM the cause is in errno; the other codes have their own texts.
    if (rc == EAI_SYSTEM) throw UdpError(os_error_text(errno));
    throw UdpError(gai_error_text(rc));
  }
  sockaddr_in addr{};
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  ::freeaddrinfo(res);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

using SteadyClock = std::chrono::steady_clock;

// One datagram from `from` within `timeout` seconds; datagrams from anyone else are
// discarded and the wait goes on towards the same deadline. nullopt on time-out.
std::optional<std::string> receive_from(int fd, const sockaddr_in& from, double timeout,
                                        size_t bufsize) {
  const auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(std::max(timeout, 0.0)));
  std::vector<char> buf(std::max<size_t>(bufsize, 1));
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
    // Rounds up to whole milliseconds: 400 us left gives (400 + 999) / 1000 = 1. Rounding down
    // would give 0 and make the loop spin through the last fraction before the deadline.
    int wait_ms = left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw UdpError(os_error_text(errno));
    }
    if (rc == 0) {
      if (SteadyClock::now() >= deadline) return std::nullopt;
      continue;  // poll woke a little early
    }
    sockaddr_in src{};
    socklen_t srclen = sizeof src;
    // MSG_DONTWAIT keeps the deadline: poll can report a datagram that is gone by the time it is
    // read, and a blocking read would then wait without limit. EAGAIN leads back to poll instead.
    ssize_t n = ::recvfrom(fd, buf.data(), bufsize, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&src), &srclen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw UdpError(os_error_text(errno));
    }
    // Compares the address only, so a reply from another port of the same host counts.
    if (src.sin_family != AF_INET || src.sin_addr.s_addr != from.sin_addr.s_addr) continue;
    return std::string(buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> udp_exchange(const UdpExchange& x) {
  sockaddr_in dest = resolve_ipv4(x.host, x.port);
  SocketFd sock;
  while (true) {
    ssize_t n = ::sendto(sock.get(), x.request.data(), x.request.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    throw UdpError(os_error_text(errno));
  }
  // In the single-datagram case is_final and transform_fragment are not called.
  if (x.max_packets <= 1) {
    auto data = receive_from(sock.get(), dest, x.timeout, x.bufsize);
    if (!data) return std::nullopt;
    return decode_utf8(*data);
  }
  std::string joined;
  for (int i = 0; i < x.max_packets; ++i) {
    // Each receive gets the full timeout, so with max_packets 3 and a timeout of 1.0 an exchange
    // can wait up to about 3 seconds.
    auto data = receive_from(sock.get(), dest, x.timeout, x.bufsize);
    if (!data) return std::nullopt;
    std::string fragment = decode_utf8(*data);
    if (x.transform_fragment) fragment = x.transform_fragment(fragment);
    joined += fragment;
    // is_final sees the fragment after the transformation. If it never returns true, the loop ends
    // at max_packets and the joined text still counts as the reply.
    if (x.is_final && x.is_final(fragment)) break;
  }
  return joined;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------

struct ScannerLink::Shared {
  Shared(std::string h, int p) : host(std::move(h)), port(p) {}
  const std::string host;
  const int port;
  Event stop;
  Mutex mu;
  std::condition_variable_any cv;
  // Pending commands; an empty entry is the wake-up that stop() puts in.
  std::deque<std::optional<_PendingCommand>> queue GUARDED_BY(mu);
};

// Shared is built from the members, not from the parameter, which has been moved from by then.
// This relies on _host and _port being declared before _shared.
ScannerLink::ScannerLink(std::string host, int port)
    : _host(std::move(host)), _port(port), _shared(std::make_shared<Shared>(_host, _port)) {}

ScannerLink::~ScannerLink() { stop(0.0); }

void ScannerLink::start() {
  {
    // Held over both the check and the start, so two simultaneous calls cannot start two workers.
    MutexLock lock(_thread_mu);
    if (_thread && _thread->is_alive()) return;
    _shared->stop.clear();
    auto shared = _shared;
    _thread = start_thread("scanner-link", [shared] { _loop(shared); });
  }
  log.info("ScannerLink started  (%s:%s)", _host, _port);
}

void ScannerLink::submit(const Bytes& command, OnResponse on_response, double timeout,
                         size_t bufsize, int max_packets, IsFinal is_final,
                         TransformFragment transform_fragment) {
  bool running;
  {
    MutexLock lock(_thread_mu);
    running = !_shared->stop.is_set() && _thread && _thread->is_alive();
  }
  if (!running) {
    log.debug("ScannerLink: submit() ignored \xE2\x80\x94 not running: %r", command);
    return;
  }
  {
    MutexLock lock(_shared->mu);
    _shared->queue.emplace_back(_PendingCommand{command, std::move(on_response), timeout, bufsize,
                                                max_packets, std::move(is_final),
                                                std::move(transform_fragment)});
  }
  _shared->cv.notify_one();
}

void ScannerLink::stop(double timeout) {
  // The flag comes before the empty entry: the worker sleeps on the queue, not on the flag, and
  // must find the flag set when the entry wakes it.
  _shared->stop.set();
  {
    MutexLock lock(_shared->mu);
    _shared->queue.emplace_back(std::nullopt);
  }
  _shared->cv.notify_all();
  std::shared_ptr<ThreadHandle> thread;
  {
    MutexLock lock(_thread_mu);
    // The handle is copied so that join() runs without the mutex; otherwise submit() would block
    // for as long as the join lasts.
    thread = _thread;
  }
  if (thread && thread->is_alive() && timeout > 0) thread->join(timeout);
}

void ScannerLink::_loop(const std::shared_ptr<Shared>& shared) {
  while (!shared->stop.is_set()) {
    std::optional<_PendingCommand> entry;
    {
      MutexLock lock(shared->mu);
      while (shared->queue.empty()) shared->cv.wait(shared->mu);
      entry = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    // The second test catches a stop() that came while the worker slept: the command just taken
    // out is dropped unsent.
    if (!entry || shared->stop.is_set()) return;
    std::string reply = _send_and_wait(*shared, *entry);
    try {
      // Called with no mutex held, so a callback may itself call submit().
      if (entry->on_response) entry->on_response(reply);
    } catch (...) {
      log.exception("ScannerLink: on_response callback raised for %r", entry->command);
    }
  }
}

std::string ScannerLink::_send_and_wait(const Shared& shared, const _PendingCommand& cmd) {
  try {
    detail::UdpExchange x;
    x.host = shared.host;
    x.port = shared.port;
    x.request = cmd.command.data;
    x.timeout = cmd.timeout;
    x.bufsize = cmd.bufsize;
    x.max_packets = cmd.max_packets;
    x.is_final = cmd.is_final;
    x.transform_fragment = cmd.transform_fragment;
    // A time-out becomes the same empty text as a socket error; the callback cannot tell them
    // apart.
    return detail::udp_exchange(x).value_or(std::string());
  } catch (const detail::UdpError& e) {
    log.debug("ScannerLink: send/recv error for %r: %s", cmd.command, e.what());
  } catch (...) {
    // A sender's fragment hooks failed (or memory ran out): the command still gets its one
    // callback, and the worker serves the next command.
    log.exception("ScannerLink: exchange failed for %r", cmd.command);
  }
  return std::string();
}

}  // namespace korvel
