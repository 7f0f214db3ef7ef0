// The scanner's UDP command link.
//
// The scanner's command protocol carries no request identifier, so the only thing that ties
// a reply to its request is that one command at a time is in flight. ScannerLink serializes
// every command sent while a connection is up: one worker thread ("scanner-link") takes
// commands from a FIFO queue and performs one exchange at a time, each on a fresh UDP socket
// that is closed when the exchange ends, so a reply that comes after its command timed out
// reaches a closed socket and is never taken for the reply to a later command.
//
// Framing: a request is one datagram carrying the caller's bytes unchanged (callers put the
// carriage return in: MDL is "MDL\r"); a reply is one datagram (or up to `max_packets`),
// read on the socket that sent the request, cut to `bufsize` bytes and decoded as UTF-8
// with each invalid sequence replaced by U+FFFD. Only a datagram from the address the
// request was sent to counts; any other is discarded and the wait goes on within the same
// deadline.
//
// Threads: start() starts the worker; every on_response runs on it. Nothing here blocks the
// caller except stop(), which waits at most its timeout. submit() may be called from any
// thread. No method throws except start(), when the system cannot create a thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/base/mutex.h"
#include "core/base/text.h"
#include "core/base/thread.h"

namespace korvel {

namespace detail {

// An operating-system failure of a UDP exchange, with its text in the system's form
// ("[Errno 101] Network is unreachable", "[Errno -2] Name or service not known").
class UdpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UdpExchange {
  std::string host;  // IPv4 address or host name (resolved to IPv4 for every exchange)
  int port = 0;
  std::string request;
  double timeout = 1.0;      // seconds each receive may wait; <= 0: no wait at all
  size_t bufsize = 16384;    // most bytes kept of one datagram
  int max_packets = 1;       // <= 1: one datagram
  std::function<bool(const std::string&)> is_final;                   // may be empty
  std::function<std::string(const std::string&)> transform_fragment;  // may be empty
};

// Performs one exchange on a fresh socket that is closed on every path. Returns the reply
// text, or nullopt when a receive timed out (fragments received before are dropped).
// Throws UdpError on an operating-system error (resolution, socket, send, receive); lets
// whatever `is_final` or `transform_fragment` throw pass through.
std::optional<std::string> udp_exchange(const UdpExchange& x);

}  // namespace detail

class ScannerLink {
 public:
  static constexpr double DEFAULT_TIMEOUT = 1.0;
  static constexpr size_t BUFSIZE = 16384;

  using OnResponse = std::function<void(const std::string& reply)>;
  using IsFinal = std::function<bool(const std::string& fragment)>;
  using TransformFragment = std::function<std::string(const std::string& fragment)>;

  // Stores the scanner's address and UDP command port. Starts nothing, opens nothing.
  ScannerLink(std::string host, int port);
  // Stops the worker without waiting for it (it ends after the exchange in progress, and
  // owns what it uses). Commands still queued are never sent.
  ~ScannerLink();
  ScannerLink(const ScannerLink&) = delete;
  ScannerLink& operator=(const ScannerLink&) = delete;

  // Clears the stop flag, starts the worker and logs "ScannerLink started  (host:port)".
  // A link whose worker is still alive is left as it is. A stopped link is not meant to be
  // restarted: every connection attempt builds a new one.
  void start();

  // Queues `command` and returns at once. `on_response` is called exactly once, on the
  // worker thread, for every command the worker sends: with the reply text, or with empty
  // text when no reply came in time or a socket error occurred. When the link is not
  // running (before start, after stop, worker ended) the command is dropped with a debug
  // line and `on_response` is never called: every sender bounds its own wait. A callback
  // may run after stop() has returned (its wait is bounded) or after the link is destroyed,
  // so it must own what it touches.
  void submit(const Bytes& command, OnResponse on_response, double timeout = DEFAULT_TIMEOUT,
              size_t bufsize = BUFSIZE, int max_packets = 1, IsFinal is_final = {},
              TransformFragment transform_fragment = {});

  // Sets the stop flag, wakes the worker and waits at most `timeout` seconds for it to end.
  // The exchange in progress still completes and calls its on_response; queued commands
  // are dropped without callback. Logs nothing.
  void stop(double timeout = 3.0);

  const std::string& host() const { return _host; }
  int port() const { return _port; }

 private:
  struct _PendingCommand {
    Bytes command;
    OnResponse on_response;
    double timeout;
    size_t bufsize;
    int max_packets;
    IsFinal is_final;
    TransformFragment transform_fragment;
  };
  struct Shared;  // what the worker shares with the owner; the worker keeps it alive

  static void _loop(const std::shared_ptr<Shared>& shared);
  static std::string _send_and_wait(const Shared& shared, const _PendingCommand& cmd);

  const std::string _host;
  const int _port;
  const std::shared_ptr<Shared> _shared;
  mutable Mutex _thread_mu;
  std::shared_ptr<ThreadHandle> _thread GUARDED_BY(_thread_mu);
};

}  // namespace korvel
