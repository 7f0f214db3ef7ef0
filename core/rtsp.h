// The scanner's audio stream: an RTSP session on TCP and G.711 mu-law audio over RTP/UDP,
// handed on as 16-bit linear PCM.
//
// One RTSPClient serves one start of the audio stream: the owner builds it (always inside a
// std::shared_ptr, see start()), assigns `_on_rtsp_dead`, hands `handshaking()` to the
// status poller and calls start(); later it calls stop(). The client talks to the scanner
// on its own thread, "rtsp-client", makes a connection attempt after another with waits in
// between, and after `reconnect_attempts` failed attempts reports the stream unavailable
// through `on_error` and `_on_rtsp_dead` and ends.
//
// Every attempt sends the same fixed conversation (OPTIONS, DESCRIBE, SETUP, PLAY and, at
// the end, TEARDOWN), byte for byte; the scanner's replies are not judged, only the session
// id is taken from the SETUP reply. While audio streams, the control connection stays open
// and idle, and the receive loop wakes about ten times a second: it takes every datagram
// queued since its last look at once, so `on_pcm_chunk` sees the chunks in bursts (each
// one, in arrival order) up to RTP_BATCH_WAIT after they arrived.
//
// Threads: start() starts one thread, "rtsp-client". `on_pcm_chunk`, `on_error` and
// `_on_rtsp_dead` all run on it, one at a time; an exception from `on_pcm_chunk` ends the
// attempt (counted as a failure); one from `on_error` or `_on_rtsp_dead` ends the thread and
// goes to the process-wide handler of uncaught thread errors.
//
// Thread safety: start() and stop() may be called from any thread; `is_reconnecting` and
// the handshake flag may be read from any thread. `_on_rtsp_dead` must be assigned before
// start(). Everything else is used by the client's own thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/base/thread.h"

namespace korvel {

// Length of the RTP fixed header.
inline constexpr int RTP_HEADER_SIZE_ = 12;
// User-Agent of every RTSP request.
inline constexpr const char* RTSP_USER_AGENT_ = "DivAzer 24.9";
// Session id before SETUP is answered, and the mark that the scanner gave none.
inline constexpr const char* RTSP_SESSION_ID_ = "0";

// An RTSP protocol failure (the scanner closed the connection mid-handshake, a reply
// header block past the size cap, an error status in the general request builder).
class RTSPError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace rtsp_net {

// A socket operation failed with an operating-system error number. what() reads
// "[Errno 111] Connection refused"; code() carries the number, so a refused connection is
// told apart by ECONNREFUSED.
class SocketError : public std::system_error {
 public:
  explicit SocketError(int err);
  SocketError(int err, std::string text);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// A connect, send or read that waited longer than its time-out. what() reads "timed out".
class SocketTimeout : public SocketError {
 public:
  SocketTimeout();
};

// The host name could not be resolved. what() reads "[Errno -2] Name or service not known".
class ResolveError : public std::runtime_error {
 public:
  explicit ResolveError(int gai_error);
};

}  // namespace rtsp_net

// Seams of an RTSPClient for tests; the defaults are the service's values (the constants
// of RTSPClient). The stream URL keeps its ":554" whatever `port` is: the scanner's path
// names carry it.
struct RTSPClientOptions {
  int port = 554;                  // TCP port of the control connection
  double tcp_timeout = 5.0;        // connect, each send, each read of the control connection
  double rtp_read_timeout = 2.0;   // how often the receive loop looks at the stop flag
  double reconnect_delay = 5.0;    // wait before a retry
  double drop_initial_wait = 10.0; // wait after a first attempt that streamed
  // Length of one wait step. The number of steps stays the whole part of (wait x 10), so a
  // test can shorten the waits without changing what is logged.
  double retry_wait_step = 0.1;
  // While audio flows the receive loop sleeps this long after each batch and then takes
  // every datagram queued meanwhile at once: about 10 wake-ups per second instead of one
  // per 20 ms datagram. At most 0.1 s (more would delay the audio further).
  double rtp_batch_wait = 0.1;
};

class RTSPClient : public std::enable_shared_from_this<RTSPClient> {
 public:
  static constexpr int RTSP_PORT = 554;
  static constexpr size_t RTP_BUFSIZE = 4096;
  static constexpr double TCP_TIMEOUT = 5.0;
  static constexpr int RTSP_RECONNECT_ATTEMPTS = 5;
  static constexpr double RTSP_RECONNECT_DELAY = 5.0;
  static constexpr double RTSP_DROP_INITIAL_WAIT = 10.0;
  // Read time-out of the RTP socket while streaming: how often the stop flag is looked at.
  static constexpr double RTP_READ_TIMEOUT = 2.0;
  // One step of the wait between attempts; the stop flag is looked at before each.
  static constexpr double RETRY_WAIT_STEP = 0.1;
  // Sleep between two batches of datagrams while audio flows (see RTSPClientOptions).
  static constexpr double RTP_BATCH_WAIT = 0.1;
  // Datagrams taken per receive call, and the receive buffer asked for: room for well over
  // 2 s of audio in 20 ms datagrams, so a late batch never loses any.
  static constexpr int RTP_BATCH = 64;
  static constexpr int RTP_RCVBUF = 256 * 1024;
  // Largest reply header block accepted; a scanner (or anything else on port 554) that
  // never sends the empty line must not make the reader grow without bound.
  static constexpr size_t MAX_REPLY_HEADER = 65536;
  // Bytes asked for per read of the control connection.
  static constexpr size_t TCP_READ_SIZE = 4096;

  // Seams for tests (see RTSPClientOptions).
  using Options = RTSPClientOptions;

  // Receives the PCM of one RTP datagram: signed 16-bit little-endian mono samples at
  // 8000 Hz, two bytes per sample, never empty. The view is valid during the call only (the
  // client decodes every datagram into the same buffer).
  using PcmChunkCallback = std::function<void(std::string_view pcm)>;
  // Receives a message text for the user (UTF-8).
  using ErrorCallback = std::function<void(const std::string& message)>;

  // Sets the fields; opens nothing, starts nothing. `host` is the scanner's IPv4 address
  // or host name; `rtsp_url` is only logged. `reconnect_attempts` below 1 gives up after
  // the first failure. Null callbacks are treated as doing nothing.
  RTSPClient(std::string host, std::string rtsp_url, PcmChunkCallback on_pcm_chunk,
             ErrorCallback on_error, int reconnect_attempts = RTSP_RECONNECT_ATTEMPTS,
             Options options = Options());
  RTSPClient(const RTSPClient&) = delete;
  RTSPClient& operator=(const RTSPClient&) = delete;

  // Resets the per-run fields (stop flag, packet count, play flag, is_reconnecting) and
  // starts the "rtsp-client" thread, which keeps the client alive while it runs. The client
  // must be owned by a std::shared_ptr (throws std::bad_weak_ptr otherwise) and is meant to
  // be started once; a start while the thread still runs is ignored with a warning. Throws
  // std::system_error when no thread can be created.
  void start();

  // Asks the thread to end and waits for it at most `timeout` seconds (zero, negative or
  // NaN: not at all); logs a warning when it is still running then, and returns all the
  // same (the thread ends by itself later). A thread that is streaming ends within the RTP
  // read time-out plus the TEARDOWN exchange; one in the middle of a handshake within
  // STOP_CHECK_INTERVAL (or a connect's time-out) plus the TEARDOWN exchange, which the
  // TCP time-out bounds. Safe from any thread, before start() and more than once; called on
  // the client's own thread it only sets the flag. Never throws.
  void stop(double timeout = 8.0);

  // The handshake flag, set from the moment the control connection stands until PLAY has
  // been answered, and cleared on every way out of an attempt. The status poller pauses
  // while it is set. The same object for the client's whole life.
  std::shared_ptr<Event> handshaking() const { return _handshaking; }

  // Whether the client's thread is running.
  bool is_alive() const;
  // Whether stop() has been called since the last start().
  bool stop_requested() const { return _stop.is_set(); }

  // Datagrams that yielded PCM since start(), over all attempts.
  long long rtp_count() const { return _rtp_count.load(); }
  // Whether an attempt of this run had its PLAY answered.
  bool play_succeeded() const { return _play_succeeded.load(); }

  // True from the first failed attempt until an attempt has its PLAY answered; stays true
  // after the client gave up. Read by the owner from any thread.
  std::atomic<bool> is_reconnecting{false};

  // Called once, on the client's thread, when the client gives up. Assign before start().
  std::function<void()> _on_rtsp_dead = [] {};

  // Turns one RTP datagram into 16-bit PCM: payload type 0 (PCMU) only, CSRC entries
  // skipped, each payload byte expanded by G.711 mu-law to a sample of +-32124 full scale,
  // little-endian. Returns nullopt for a datagram shorter than the fixed header, of another
  // payload type, or without payload. Pure; never throws except std::bad_alloc.
  static std::optional<std::string> _decode_rtp_pcmu(std::string_view pkt);
  // The same decoding into `out` (resized, its capacity reused: no allocation once it has
  // grown to the largest datagram). Returns false, `out` unspecified, where the above
  // returns nullopt.
  static bool _decode_rtp_pcmu_into(std::string_view pkt, std::string& out);

  // Reads one reply from the connected socket `tcp` up to and including its empty line,
  // and whatever arrived in the same reads; returns it as UTF-8 (invalid bytes replaced).
  // With `timeout` >= 0 the whole reply must arrive within that many seconds (a peer that
  // trickles a byte at a time cannot keep it alive), else each read waits up to the
  // socket's own time-out. With `stop`, the flag is looked at between reads and at least
  // every STOP_CHECK_INTERVAL while waiting; once set, RTSPError is thrown. Throws
  // RTSPError when the peer closes the connection or the header block exceeds
  // MAX_REPLY_HEADER, SocketTimeout when the reply or a read takes too long, SocketError
  // on other errors.
  static std::string _recv_response(int tcp, double timeout = -1.0, const Event* stop = nullptr);

  // How often a wait for a reply looks at the stop flag.
  static constexpr double STOP_CHECK_INTERVAL = 0.1;

  // Sends `request` verbatim on `tcp` (all of it); reads nothing. Throws SocketError or
  // SocketTimeout.
  static void _send_exact(int tcp, const std::string& request);

  // General request builder with a status check: headers CSeq (from `_cseq`, which then
  // goes up by one) and User-Agent, then `extra_headers` (an existing name takes the new
  // value in its place, a new one is appended). Returns the reply when it starts with
  // "RTSP/1.0 2", else throws RTSPError "<method> failed: <first line>". The service does
  // not use it.
  std::string _send_request(int tcp, const std::string& method, const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>&
                                extra_headers = {});

 private:
  // Body of the "rtsp-client" thread: attempts, waits, giving up.
  void _run();
  // One attempt, from the TCP connect to the end of TEARDOWN. Returns normally only when
  // the stop flag ended streaming; otherwise the error that ended it propagates.
  void _connect_and_stream();
  // The receive loop while streaming: batches of datagrams from `peer_addr` (network
  // order), each decoded and handed on in arrival order, until the stop flag is set.
  void _receive_rtp(int rtp, uint32_t peer_addr);
  // Sends TEARDOWN and waits for its reply; never throws.
  void _teardown(int tcp, const std::string& play_url, const std::string& session_id);

  const std::string _host;
  const std::string _url;
  const PcmChunkCallback _on_pcm_chunk;
  const ErrorCallback _on_error;
  Event _stop;
  const std::shared_ptr<Event> _handshaking;
  mutable Mutex _thread_mu;
  std::shared_ptr<ThreadHandle> _thread GUARDED_BY(_thread_mu);
  std::atomic<std::thread::id> _thread_id{};
  int _cseq = 2;  // client thread only (the general request builder)
  const int _reconnect_attempts;
  std::atomic<long long> _rtp_count{0};
  std::atomic<bool> _play_succeeded{false};
  const Options _options;
  // Where the running attempt is, for the error trace; client thread only.
  std::string _stage;
};

}  // namespace korvel
