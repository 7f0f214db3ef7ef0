// One attempt to connect the service to the scanner, and the objects of that connection.
//
// A ConnectSession is built by the daemon for every connect and reconnect, started at once
// and never restarted after stop(). The attempt runs in stages:
//   1. ping the scanner's address                         (thread "connect-session")
//   2. ask for its ESN, up to 6 times, 2.0 s apart        (thread "connect-session")
//      then, on the main thread: choose the ESN (the address with dots made dashes when
//      the scanner gave none), remember a new one in the configuration, take the
//      per-scanner lock
//   3. build the uploaders and the recorder (none in display-only mode)
//   4. start the UDP link and the poller
//   5. wait (thread "udp-registration-wait") up to 5.0 s for this session's first
//      snapshot built from a scanner's reply (the poller's OFFLINE snapshot is none),
//      1.0 s more, then start the audio client on the main thread; while the scanner's FTP
//      server is in use (DaemonStatus.ftp_active) the start waits on the main loop,
//      looking again every 0.2 s, and finds the stream started by then when the FTP work
//      asked for it at its end.
// An attempt that gets no reply at all says once which address (and port) it tried and
// which settings name them: after the failed ping, or when neither the ESN query nor the
// poller got an answer by the end of the registration wait.
// Every step that changes shared state runs on the main thread through MainLoop; no stage
// makes the main thread wait for the scanner.
//
// The components report back through callbacks bound to the very instance they were given
// to: reports of a replaced poller or audio client, and every report reaching a stopped
// session, are dropped. When the audio client gives up for good, the session reboots the
// scanner by command ("MSM,0300", thread "rtsp-reboot-recovery") until the scanner
// acknowledges, waits for it, pings it and hands over to the daemon's reconnect.
//
// Threads and ownership: always held by std::shared_ptr (create()). The session's own
// threads hold it while they run and end at their next look at the stop flag; component
// callbacks hold it weakly. stop() may be called from any thread, any number of times, at
// any stage; steps posted before it do nothing when they run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/config.h"
#include "core/models.h"
#include "core/poller.h"
#include "core/recorder.h"
#include "core/rtsp.h"
#include "core/scanner_link.h"
#include "core/single_instance.h"

namespace trelane {

struct DaemonStatus;
class Dispatcher;

// The main loop as the session and the recovery jobs see it: the daemon wires it to its
// Dispatcher. post_later must be safe from any thread and return at once; `fn` later runs
// on the main thread, no sooner than `delay_s` seconds from the call (0 or less: as soon as
// possible), callbacks one at a time.
struct MainLoop {
  std::function<void(double delay_s, std::function<void()> fn)> post_later;

  void post(std::function<void()> fn) const { post_later(0.0, std::move(fn)); }
};

// The main loop over the daemon's dispatcher; the loop keeps the dispatcher alive.
MainLoop main_loop_over(std::shared_ptr<Dispatcher> dispatcher);

// An uploader as a session holds it: the queue the recorder hands kept recordings to, and
// its stop (sets the uploader's stop flag and returns at once).
struct SessionUploader {
  std::shared_ptr<korvel::RecordingUploader> queue;
  std::function<void()> stop;
};

// Builds and starts an uploader (its worker thread starts with it). May throw.
using MakeUploader = std::function<SessionUploader()>;
// Builds the recorder for `esn`, queueing kept recordings with this session's uploaders
// (either may be null). May throw.
using MakeRecorder = std::function<std::shared_ptr<korvel::AudioRecorder>(
    const std::string& esn, std::shared_ptr<korvel::RecordingUploader> s3,
    std::shared_ptr<korvel::RecordingUploader> ftp)>;

namespace detail {
inline constexpr int ESN_QUERY_ATTEMPTS = 6;
inline constexpr double ESN_QUERY_RETRY_DELAY_S = 2.0;
inline constexpr double UDP_REGISTRATION_TIMEOUT_S = 5.0;
// An ESN is a key of the lock file, a folder name and an INI value; anything else the
// scanner's datagram says is taken as no answer.
inline constexpr size_t ESN_MAX_LENGTH = 64;
bool is_acceptable_esn(std::string_view esn);
// "rtsp://" host ":554/au:scanner.au"
std::string rtsp_url_for(const std::string& host);
}  // namespace detail

// Waits, ports and probes of a session; the defaults are the service's values. Tests
// shorten the waits and point the components at simulators.
struct SessionTuning {
  int esn_query_attempts = detail::ESN_QUERY_ATTEMPTS;
  double esn_query_retry_delay = detail::ESN_QUERY_RETRY_DELAY_S;
  double esn_query_timeout = 2.0;
  double udp_registration_timeout = detail::UDP_REGISTRATION_TIMEOUT_S;
  double udp_registration_step = 0.05;
  double udp_registration_settle = 1.0;  // extra wait before the audio stage
  // While the scanner's FTP server is in use, how often the connection's own audio stage
  // looks again.
  double ftp_busy_recheck = 0.2;
  double poll_interval = 0.5;
  korvel::PollerDelays poller_delays;
  korvel::RTSPClientOptions rtsp_options;  // its `port` is the audio server's TCP port
  double rtsp_stop_timeout = 8.0;
  double poller_stop_timeout = 3.0;
  double link_stop_timeout = 3.0;
  // Waits of the reboot recovery (what the scanner's reply to "MSM,0300" may take, and the
  // ping after the reboot).
  double reboot_reply_timeout = 2.0;
  double reboot_ping_timeout = 2.0;
  // Null: korvel::ping_host / korvel::query_esn.
  std::function<korvel::PingResult(const std::string& host, double timeout)> ping;
  std::function<korvel::ESNData(const std::string& host, int port, double timeout)> query_esn;
  std::shared_ptr<korvel::Clock> clock;  // null: the system clock
};

// What the daemon hands every session. Shared objects are not owned by the session.
struct SessionEnv {
  std::shared_ptr<korvel::ConfigMap> cfg;
  std::shared_ptr<DaemonStatus> status;
  MainLoop loop;
  // The daemon's one lock object, shared by all its sessions. Sessions take and give it
  // back only under one process-wide mutex of this module, so that a teardown on one
  // thread and a connect on another never use it at the same time.
  std::shared_ptr<korvel::ScannerInstanceLock> scanner_lock;
  // Writes the whole configuration to the INI file (after a newly learned ESN). May throw;
  // the session logs that and goes on.
  std::function<void()> save_config;
  // The daemon's snapshot handler (main thread).
  std::function<void(const korvel::ScannerSnapshot&)> on_snapshot;
  // Progress texts of the attempt (main thread, and the poller thread for "Error: ...").
  std::function<void(const std::string&)> on_status;
  // Null factory: that component is not built.
  MakeRecorder make_recorder;
  MakeUploader make_s3_uploader;
  MakeUploader make_ftp_uploader;
  // A failed attempt (main thread). The daemon schedules a reconnect. Null: nothing.
  std::function<void(const std::string& message)> on_connect_failed;
  // The hand-over of the reboot recovery (thread "rtsp-reboot-recovery"): the reconnect
  // scheduler's schedule(). Null: nothing.
  std::function<void()> on_rtsp_exhausted;
  SessionTuning tuning;
};

class ConnectSession : public std::enable_shared_from_this<ConnectSession> {
 public:
  // Stores the environment; starts nothing, touches neither the network nor the status.
  static std::shared_ptr<ConnectSession> create(SessionEnv env);
  ~ConnectSession();
  ConnectSession(const ConnectSession&) = delete;
  ConnectSession& operator=(const ConnectSession&) = delete;

  // Sets status `connecting`, starts the "connect-session" thread (stages 1 and 2) and
  // returns at once. Main thread, once per session. Throws std::system_error when no thread
  // can be started (nothing else changed then apart from `connecting`).
  void start(const std::string& host, int port);

  // Tears the session down: sets the stop flag (the session's threads end at their next
  // look at it, posting nothing), then stops the audio client (joined up to 8 s), the
  // poller (3 s), the link (3 s), the FTP and S3 uploaders and the recorder (whose writer
  // closes an open recording after the audio queued before; waited for up to 10 s, then
  // left to finish on its own), each in a guard of its own so that one failing stop does not
  // keep the others running, and releases the per-scanner lock when this session holds it.
  // Safe from any thread; a call while another is in progress waits for it, a later call
  // returns at once. Never throws; errors are logged.
  void stop() noexcept;
  bool stopped() const { return _stopped.is_set(); }

  // The audio stage: builds and starts a fresh audio client (or, in display-only mode,
  // marks audio disabled) and stamps `rtsp_session_started_at`. Runs on the caller's
  // thread: the main thread, or the daemon's stream restarts. A client still running (its
  // thread alive, no stop asked for) is kept: no second one is started, one info line says
  // so. A previous client that was stopped or gave up is replaced, not stopped (the caller
  // stops it first). Does nothing on a stopped session.
  void _start_rtsp_stage(const std::string& host);

  // The components of this connection (null when not built). Safe from any thread.
  std::shared_ptr<korvel::ScannerLink> scanner_link() const EXCLUDES(_mu);
  std::shared_ptr<korvel::ScannerPoller> poller() const EXCLUDES(_mu);
  std::shared_ptr<korvel::RTSPClient> rtsp() const EXCLUDES(_mu);
  std::shared_ptr<korvel::AudioRecorder> recorder() const EXCLUDES(_mu);
  std::shared_ptr<korvel::RecordingUploader> s3_uploader() const EXCLUDES(_mu);
  std::shared_ptr<korvel::RecordingUploader> ftp_uploader() const EXCLUDES(_mu);
  // Forgets the current audio client (the favourites apply stops it first); its later
  // reports are dropped. Safe from any thread.
  void clear_rtsp() EXCLUDES(_mu);
  // The scanner address of this attempt, once stage 1 began.
  std::optional<std::string> host() const EXCLUDES(_mu);

  // ---- steps, public for the daemon's wiring and for tests; see the source.
  void _on_ping_failed(const std::string& ping_info);
  void _on_esn_result(const std::string& host, int port, const std::string& ping_info,
                      const korvel::ESNData& esn_data);
  // Callbacks of the components: each carries the id of the instance it was made for.
  void _on_snapshot(const korvel::ScannerSnapshot& snapshot, uint64_t poller_id) EXCLUDES(_mu);
  void _on_pcm(std::string_view pcm, uint64_t rtsp_id) EXCLUDES(_mu);
  void _on_rtsp_error(const std::string& msg, uint64_t rtsp_id) EXCLUDES(_mu);
  void _on_rtsp_failed(uint64_t rtsp_id) EXCLUDES(_mu);
  // Id of the current poller / audio client (0: none).
  uint64_t _current_poller_id() const EXCLUDES(_mu);
  uint64_t _current_rtsp_id() const EXCLUDES(_mu);

  // Settings as the session reads them at use.
  int _rtsp_reconnect_attempts() const;
  double _rtsp_reboot_retry_seconds() const;
  double _rtsp_reboot_ping_wait_seconds() const;

 private:
  explicit ConnectSession(SessionEnv env);

  void _run_orchestrator(const std::string& host, int port);
  void _start_stage3_and_4(const std::string& host, int port);
  void _wait_for_udp_registration_then_start_rtsp(const std::string& host, int port);
  // Stage 5 after the registration wait: the audio stage, put off while the scanner's FTP
  // server is in use (`waited`: it was put off before). Main thread.
  void _start_connection_rtsp_stage(const std::string& host, bool waited);
  // The audio stage. With `wait_for_ftp` it starts nothing while the scanner's FTP server
  // is in use and returns false; otherwise true (also when it kept a running client, found
  // the session stopped or is in display-only mode).
  bool _run_rtsp_stage(const std::string& host, bool wait_for_ftp);
  void _set_rtsp_live();
  void _maybe_auto_reboot_after_rtsp_exhaustion();
  void _send_msm_reboot_then_wait_then_ping();
  void _run_reboot_retry_loop();
  std::string _send_msm_reboot_blocking();
  void _fail_connect(const std::string& message);
  // Posts `step` to the main loop (to run `delay_s` seconds from now, 0: as soon as
  // possible); it does nothing if the session is stopped by then.
  void _post_step(std::function<void(ConnectSession&)> step, double delay_s = 0.0);
  bool _display_only() const;
  double _now() const;
  std::string _status_text(const std::string& text) const;
  void _emit_status(const std::string& text) const;

  const SessionEnv _env;
  const std::shared_ptr<korvel::Clock> _clock;
  korvel::Event _stopped;
  // Set once this session's own poller delivered its first snapshot built from a reply.
  std::atomic<bool> _got_reply_snapshot{false};
  // Set once any ESN query of this session got an answer, usable or not.
  std::atomic<bool> _esn_answered{false};

  // Guards the component fields against the stages, the stream restarts, the callbacks'
  // identity tests and stop, which may all run on different threads. Never held while a
  // component is stopped or a callback of the daemon runs.
  mutable korvel::Mutex _mu;
  std::optional<std::string> _host GUARDED_BY(_mu);
  std::shared_ptr<korvel::ScannerLink> _link GUARDED_BY(_mu);
  std::shared_ptr<korvel::ScannerPoller> _poller GUARDED_BY(_mu);
  uint64_t _poller_id GUARDED_BY(_mu) = 0;
  std::shared_ptr<korvel::RTSPClient> _rtsp GUARDED_BY(_mu);
  uint64_t _rtsp_id GUARDED_BY(_mu) = 0;
  std::shared_ptr<korvel::AudioRecorder> _recorder GUARDED_BY(_mu);
  SessionUploader _s3 GUARDED_BY(_mu);
  SessionUploader _ftp GUARDED_BY(_mu);
  bool _lock_held GUARDED_BY(_mu) = false;
  bool _stop_begun GUARDED_BY(_mu) = false;
  korvel::Event _stop_done;
};

}  // namespace trelane
