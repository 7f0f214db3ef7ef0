// The status poller, and the network probes used before and besides a connection.
//
// ScannerPoller: its thread ("scanner-poller") runs poll cycles. Each cycle sends MDL, GLG,
// GSI (and STS while the display-active hook answers true) one after another over the
// shared ScannerLink, waits for each reply (at most TIMEOUT + 0.5 s) before the next
// command, builds one ScannerSnapshot and hands it to `on_snapshot`, then pauses for the
// interval. A snapshot is delivered for every completed cycle: a fresh one when anything
// answered; the last good one again after one or two silent cycles; OFFLINE with the error
// "No response from scanner" from the third silent cycle in a row on (at once when no good
// snapshot exists yet). While the audio client's RTSP handshake flag or the FTP-active
// flag is set at the start of a cycle, the poller sends nothing and delivers nothing, and
// looks again every 0.2 s. An error of any kind inside a cycle goes to `on_error`, and the
// next cycle starts 2.0 s later; nothing escapes the thread.
//
// Probes (ping_host, query_esn, scan_network, probe_rtsp_port): blocking, stateless, never
// throw (except scan_network, see there) and never log; every outcome is a return value
// and callers write the log lines. Any number may run at once on any threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/base/text.h"
#include "core/base/thread.h"
#include "core/models.h"
#include "core/scanner_link.h"

namespace korvel {

// The FTP-active flag as the poller reads it: the daemon owns the flag (true while it writes
// favourites lists over the scanner's FTP server) and the connection session builds one
// proxy over it. The proxy shares ownership of the flag, so a poll thread that outlives its
// session never reads freed memory. is_set() takes no lock and never fails.
class FtpActiveProxy {
 public:
  explicit FtpActiveProxy(std::shared_ptr<const std::atomic<bool>> flag) : _flag(std::move(flag)) {}
  // The flag's current value; false for a proxy built over no flag.
  bool is_set() const noexcept { return _flag && _flag->load(); }

 private:
  std::shared_ptr<const std::atomic<bool>> _flag;
};

// Waits of the poller; the defaults are the service's values, tests shorten them.
struct PollerDelays {
  double command_timeout = 1.0;  // what the link may wait for each reply (TIMEOUT)
  double reply_grace = 0.5;      // the poller waits command_timeout + this
  double pause_step = 0.2;       // re-check step while a pause flag is set
  double error_pause = 2.0;      // after an error inside a cycle
};

class ScannerPoller {
 public:
  static inline const std::vector<Bytes> ALWAYS_COMMANDS{Bytes("MDL\r"), Bytes("GLG\r"),
                                                         Bytes("GSI\r")};
  static inline const std::vector<Bytes> DISPLAY_COMMANDS{Bytes("STS\r")};
  static constexpr double TIMEOUT = 1.0;
  static constexpr size_t BUFSIZE = 16384;

  using OnSnapshot = std::function<void(const ScannerSnapshot&)>;
  using OnError = std::function<void(const std::string&)>;
  using IsDisplayActive = std::function<bool()>;

  using Delays = PollerDelays;

  // Builds the poller; nothing starts. An empty `is_display_active` always answers true.
  // `link` is shared: the poll thread keeps it alive while it runs. `clock` stamps the
  // snapshots' time of day. The callbacks may still run after stop() has returned (its wait
  // is bounded) or after destruction: they must own, or safely check, what they touch.
  ScannerPoller(std::string host, int port, double interval, OnSnapshot on_snapshot,
                OnError on_error, std::shared_ptr<ScannerLink> link,
                IsDisplayActive is_display_active = {}, Delays delays = {},
                std::shared_ptr<Clock> clock = system_clock());
  // Sets the stop flag without waiting; the thread ends after its current step.
  ~ScannerPoller();
  ScannerPoller(const ScannerPoller&) = delete;
  ScannerPoller& operator=(const ScannerPoller&) = delete;

  // Clears the stop flag and starts the poll thread (which logs "UDP poller started ...").
  // Does nothing while the thread is alive. Throws std::system_error when the system cannot
  // create a thread.
  void start();
  // Sets the stop flag (ending any pause or interval wait at once) and waits at most
  // `timeout` seconds for the thread. A cycle in progress still finishes and delivers its
  // snapshot. Logs nothing.
  void stop(double timeout = 3.0);

  // The pause flags, assigned by the owner before or after start and read afresh at the
  // start of every cycle; null means "no flag". Safe from any thread.
  void set_rtsp_handshaking(std::shared_ptr<const Event> flag);
  void set_ftp_active(std::shared_ptr<const FtpActiveProxy> flag);

 private:
  struct Shared;  // everything the poll thread touches; it keeps its own reference

  static void _loop(const std::shared_ptr<Shared>& s);
  static bool _paused(Shared& s);
  static void _cycle(Shared& s);
  static std::string _submit_and_wait(Shared& s, const Bytes& cmd, double timeout);
  static ScannerSnapshot _build_snapshot(Shared& s, const std::map<std::string, std::string>& replies);

  const std::shared_ptr<Shared> _shared;
  Mutex _thread_mu;
  std::shared_ptr<ThreadHandle> _thread GUARDED_BY(_thread_mu);
};

// ---------------------------------------------------------------------------------------
// Reachability and ESN probes

struct PingResult {
  bool reachable = false;
  // "0.5 ms" (reply time to one decimal), "OK", "Host unreachable", "Ping timeout",
  // "TCP OK", or the text of a failure.
  std::string info;
  bool operator==(const PingResult&) const = default;
};

// Seams for tests; the defaults are the service's behaviour.
struct PingOptions {
  std::optional<std::string> search_path;  // where "ping" is looked up; nullopt: $PATH
  std::optional<double> time_limit;        // child time limit; nullopt: max(timeout+3, 12)
  int tcp_port = 80;                       // the fallback's TCP port when ping is missing
};

namespace detail {
inline constexpr int PING_ATTEMPTS = 3;
// Genuine echo replies a ping output reports; 0 when none or not found. A "[Dd]estination
// host/net unreachable" line anywhere overrides the summary.
int parse_ping_received(std::string_view output);
// Whether `host` may be handed to ping: non-empty, not starting with "-", only letters,
// digits and . - _ : % (host names and IPv4/IPv6 literals).
bool is_valid_ping_host(std::string_view host);
}  // namespace detail

// Whether `host` answers the system ping ("ping -c 3 -w 2 -- host", no shell, LC_ALL=C),
// judged by the printed output alone. The child is killed after its time limit
// (max(timeout + 3, 12) s). Without a ping program, a TCP connection to port 80 with
// `timeout` decides. A host that could be taken for an option or holds characters outside
// host-name and IP-literal syntax is reported unreachable without running anything.
// Blocks for the life of the child. Never throws, never logs.
PingResult ping_host(const std::string& host, double timeout = 2.0,
                     const PingOptions& options = {});

// Sends "ESN\r" to host:port on a socket of its own and parses the one reply datagram from
// that host (at most 256 bytes); datagrams from anyone else are ignored within the same
// time limit. Every failure (no answer, unresolvable host, socket error, another reply)
// gives an empty ESNData. Blocks at most about `timeout` seconds. Never throws, never logs.
ESNData query_esn(const std::string& host, int port, double timeout = 2.0);

// ---------------------------------------------------------------------------------------
// Scanner discovery on the local network

struct DiscoveredScanner {
  std::string host;      // dotted address probed
  std::string esn;       // never empty
  std::string firmware;  // possibly empty
  bool operator==(const DiscoveredScanner&) const = default;
};

namespace detail {
inline constexpr size_t MAX_SCAN_HOSTS = 1024;
// Every usable host of the network of `ip`/`netmask` in ascending order (network and
// broadcast addresses left out; a /31 gives both, a /32 its one address). A network of more
// than MAX_SCAN_HOSTS usable addresses is narrowed to the /24 around `ip`. Unreadable
// address or netmask (non-contiguous netmask included): empty.
std::vector<std::string> hosts_to_probe(const std::string& ip, const std::string& netmask);
}  // namespace detail

using ScanProgress = std::function<void(int done, int total)>;

// Probes every host of the interface's network with query_esn, up to `max_workers` at a
// time on threads of its own, and returns the hosts that answered with an ESN, in the order
// their probes finished. `on_progress` runs on a worker thread under the scan's lock after
// every probe (done = 1..n, total = n); its calls never overlap. Blocks until every probe
// has finished. An exception thrown by `on_progress` stops handing out further probes and
// is rethrown here once the workers have ended; std::invalid_argument for max_workers < 1;
// std::system_error when not a single worker thread can be started.
std::vector<DiscoveredScanner> scan_network(const std::string& ip, const std::string& netmask,
                                            int port, double timeout = 0.4,
                                            int max_workers = 50,
                                            const ScanProgress& on_progress = {});

// Whether a TCP connection to `port` (the RTSP port 554) of `host` succeeds within
// `timeout` seconds; it is closed at once and nothing is sent, because the scanner's RTSP
// server serves one client at a time. Never throws.
bool probe_rtsp_port(const std::string& host, double timeout = 2.0, int port = 554);

}  // namespace korvel
