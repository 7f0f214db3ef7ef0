/*
 * Notices silent, idle or dead audio streams, reboots the scanner periodically and sweeps old
 * recordings. The two on_snapshot watchdogs are driven by incoming snapshots; the other three run
 * on main-loop timers, where each pass queues the next. Classes that start threads or timers keep
 * their data in a State behind a shared_ptr, which their closures hold. The audio watchdogs meet
 * in DaemonStatus: last_pcm_time, rtsp_down_since and reconnecting decide who acts and who holds
 * back. Settings are read anew at each check rather than stored.
 */
#include "service/watchdogs.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <optional>

#include "core/base/errors.h"
#include "core/base/thread.h"
#include "core/logger.h"
#include "core/retention.h"
#include "core/scanner_link.h"
#include "service/session_status.h"

namespace trelane {

using korvel::log;

namespace {

// A threshold in seconds from the configuration. Infinity is a number: a threshold never
// reached, so the watchdog never acts. NaN is no number of seconds: `fallback`, with one
// warning per `warned` latch. Text that is no number at all gives `fallback` silently.
double threshold_seconds(const korvel::ConfigMap& cfg, const char* section, const char* key,
                         const char* missing, double fallback, std::atomic<bool>& warned) {
  // `missing` is text and takes the same parse as a configured value; `fallback` is the number
  // used when that parse fails or gives NaN.
  const std::string text = korvel::strip(cfg.get(section, key, missing));
  auto v = korvel::parse_float(text);
  if (!v) return fallback;
  if (std::isnan(*v)) {
    // exchange returns the old value, so of several threads arriving together just one logs. The
    // latch is not reset here.
    if (!warned.exchange(true))
      log.warning("Setting %s=%r is not usable -- using %s", std::string(section) + "." + key, text,
                  korvel::float_repr(fallback));
    return fallback;
  }
  return *v;
}

bool display_only(const korvel::ConfigMap& cfg) {
  // Upper or lower case does not matter, but the word must be "true": "1" or "yes" leaves the mode
  // off.
  return korvel::to_lower(cfg.get("connection", "display_only_mode", "false")) == "true";
}

// Lets the constructors accept a null clock, so the checks can call monotonic() without testing
// for one.
std::shared_ptr<korvel::Clock> or_system(std::shared_ptr<korvel::Clock> c) {
  return c ? std::move(c) : korvel::system_clock();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Staleness

RtspStalenessWatchdog::RtspStalenessWatchdog(std::shared_ptr<DaemonStatus> status,
                                             std::shared_ptr<korvel::ConfigMap> cfg,
                                             std::function<void()> schedule_reconnect,
                                             std::shared_ptr<korvel::Clock> clock)
    : _status(std::move(status)),
      _cfg(std::move(cfg)),
      _schedule_reconnect(std::move(schedule_reconnect)),
      _clock(or_system(std::move(clock))) {}

void RtspStalenessWatchdog::on_snapshot(const korvel::ScannerSnapshot& s) {
  auto& status = *_status;
  // In display-only mode no audio client runs, so every transmission would look silent.
  if (!st::connected(status) || s.state != korvel::ScannerState::PLAYING || display_only(*_cfg)) {
    // Clearing both flags makes the next PLAYING snapshot count as a new transmission with a full
    // timeout of its own.
    _stale_notified = false;
    _was_playing = false;
    return;
  }
  const double now = _clock->monotonic();
  if (!_was_playing) {
    // Silence is measured from the start of this transmission, never from earlier audio.
    _was_playing = true;
    // The field is shared: the idle refresh watchdog reads it too, so a transmission's start
    // counts there as audio even if none arrived.
    st::set_last_pcm_time(status, now);
    _stale_notified = false;
    return;
  }
  auto last = st::last_pcm_time(status);
  if (!last) return;
  double timeout =
      threshold_seconds(*_cfg, "connection", "rtsp_stream_check_timeout", "5", 5.0, _warned_timeout);
  double silence = now - *last;
  if (silence <= timeout) {
    _stale_notified = false;
    return;
  }
  if (_stale_notified) return;
  // Set before the callback runs, so the same silent stretch is not reported again even if the
  // callback throws.
  _stale_notified = true;
  log.warning("RTSP stream stale for %.1fs (timeout=%.1fs) -- no PCM received, scheduling reconnect",
              silence, timeout);
  // Written ahead of the callback, so code it calls already finds the stream marked as
  // reconnecting.
  st::set_rtsp_state(status, "reconnecting");
  if (_schedule_reconnect) _schedule_reconnect();
}

// ---------------------------------------------------------------------------------------
// Idle refresh

struct RtspIdleRefreshWatchdog::State {
  std::shared_ptr<DaemonStatus> status;
  std::shared_ptr<korvel::ConfigMap> cfg;
  StopRtsp stop_rtsp;
  std::function<void()> restart_rtsp;
  std::shared_ptr<korvel::Clock> clock;
  // Set on the main thread when a refresh starts; cleared by the refresh thread once the
  // new client has been started, so two refreshes never act on the session's client at once.
  std::atomic<bool> refresh_in_progress{false};
  std::atomic<bool> warned_threshold{false};

  // Runs on the refresh thread. The thread's closure holds a reference to `client`, so the old
  // client stays alive while it is being stopped.
  void do_refresh(const std::shared_ptr<korvel::RTSPClient>& client) {
    // The destructor clears the flag on every way out, also when restart_rtsp throws. A flag left
    // true would block all later refreshes.
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false); }
    } done{refresh_in_progress};
    // A failed stop is logged and the restart still goes ahead.
    try {
      if (stop_rtsp) stop_rtsp(client);
    } catch (...) {
      log.exception("RTSP idle refresh: error stopping old session");
    }
    // Read again here because stopping may take a while: if contact was lost meanwhile, no new
    // client is started.
    if (st::connected(*status) && restart_rtsp) restart_rtsp();
  }
};

RtspIdleRefreshWatchdog::RtspIdleRefreshWatchdog(std::shared_ptr<DaemonStatus> status,
                                                 std::shared_ptr<korvel::ConfigMap> cfg,
                                                 StopRtsp stop_rtsp,
                                                 std::function<void()> restart_rtsp,
                                                 std::shared_ptr<korvel::Clock> clock)
    : _s(std::make_shared<State>()) {
  _s->status = std::move(status);
  _s->cfg = std::move(cfg);
  _s->stop_rtsp = std::move(stop_rtsp);
  _s->restart_rtsp = std::move(restart_rtsp);
  _s->clock = or_system(std::move(clock));
}

bool RtspIdleRefreshWatchdog::refresh_in_progress() const { return _s->refresh_in_progress.load(); }

void RtspIdleRefreshWatchdog::on_snapshot(const korvel::ScannerSnapshot& s,
                                          const std::shared_ptr<korvel::RTSPClient>& current_rtsp) {
  auto& status = *_s->status;
  if (!st::connected(status) || display_only(*_s->cfg) || !current_rtsp) return;
  // Another recovery already owns the client in these cases; a refresh on top of it would compete
  // for the same stream.
  if (st::reconnecting(status) || _s->refresh_in_progress.load()) return;
  if (current_rtsp->is_reconnecting.load()) return;
  if (s.state == korvel::ScannerState::PLAYING) return;
  // Idle counts from the later of the last audio and this client's start: audio of an
  // earlier client must not make every new client look idle at once.
  std::optional<double> ref;
  auto pcm = st::last_pcm_time(status);
  // A time of 0.0 is treated like an absent one.
  if (pcm && *pcm != 0.0) ref = pcm;
  auto started = st::rtsp_session_started_at(status);
  // With audio last at 100 and the client started at 130, idle time counts from 130: at 170 it is
  // 40 s, below a threshold of 60, and the refresh comes with the first quiet snapshot from 190
  // on.
  if (started && (!ref || *started > *ref)) ref = started;
  if (!ref) return;
  double idle = _s->clock->monotonic() - *ref;
  double threshold =
      threshold_seconds(*_s->cfg, "connection", "rtsp_idle_refresh_seconds", "60", 60.0, _s->warned_threshold);
  // Reaching the threshold exactly is enough to refresh. Infinity ends here too, since any finite
  // idle time is below it.
  if (threshold <= 0 || idle < threshold) return;
  // Set before the thread exists, so the next snapshot cannot start a second refresh while this
  // one is still getting under way.
  _s->refresh_in_progress.store(true);
  log.info("RTSP idle for %.0fs (refresh threshold=%.0fs) -- proactively refreshing session while idle",
           idle, threshold);
  auto state = _s;
  try {
    korvel::start_thread("rtsp-idle-refresh", [state, current_rtsp] { state->do_refresh(current_rtsp); });
  } catch (...) {
    // Without a thread do_refresh never runs and its guard cannot clear the flag, so it is cleared
    // here.
    _s->refresh_in_progress.store(false);
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// Stuck stream

struct RtspStuckWatchdog::State : std::enable_shared_from_this<RtspStuckWatchdog::State> {
  std::shared_ptr<DaemonStatus> status;
  std::shared_ptr<korvel::ConfigMap> cfg;
  MainLoop loop;
  std::function<void()> do_disconnect;
  std::function<void()> do_reconnect;
  double interval_s = 30.0;
  std::shared_ptr<korvel::Clock> clock;
  // Mutable because threshold() is const yet must be able to trip the latch.
  mutable std::atomic<bool> warned_threshold{false};

  double threshold() const {
    double v = threshold_seconds(*cfg, "maintenance", "rtsp_stuck_watchdog_seconds", "30", 30.0, warned_threshold);
    // Zero or a negative number does not switch this watchdog off, unlike the idle refresh; it
    // gives 30 s.
    return v > 0 ? v : 30.0;
  }

  // The timer's closure owns a reference to this State, so a waiting check remains valid after the
  // watchdog object is gone. shared_from_this needs the shared_ptr ownership that the constructor
  // sets up.
  void arm() {
    auto self = shared_from_this();
    loop.post_later(interval_s, [self] { self->check(); });
  }

  void check() {
    auto& st_ = *status;
    auto since = st::rtsp_down_since(st_);
    // Action can come up to about one interval after the threshold. With both at 30 s and the
    // stream down since 200, a check at 225 finds 25 s and waits; the one at 255 finds 55 s and
    // acts.
    if (st::connected(st_) && st::rtsp_state(st_) == "down" && since &&
        clock->monotonic() - *since >= threshold()) {
      log.warning("RTSP stuck down for %.0fs while otherwise connected -- forcing a disconnect/reconnect "
                  "(same as the manual button)",
                  clock->monotonic() - *since);
      st::set_rtsp_down_since(st_, std::nullopt);
      // Set before the worker starts, because the idle refresh watchdog stands back while this is
      // true.
      st::set_reconnecting(st_, true);
      auto self = shared_from_this();
      korvel::start_thread("rtsp-watchdog-reconnect", [self] { self->worker(); });
    }
    arm();
  }

  // The blocking disconnect runs on this thread, and the reconnect is posted only after it has
  // returned or failed, so the two keep their order while the main loop stays free.
  void worker() {
    try {
      if (do_disconnect) do_disconnect();
    } catch (...) {
      // The reconnect tears down whatever is left before it connects again.
      log.exception("RTSP stuck watchdog: disconnect failed");
    }
    // The posted closure carries a copy of the callback alone and so does not depend on this
    // State.
    auto reconnect = do_reconnect;
    loop.post([reconnect] {
      if (reconnect) reconnect();
    });
  }
};

RtspStuckWatchdog::RtspStuckWatchdog(std::shared_ptr<DaemonStatus> status,
                                     std::shared_ptr<korvel::ConfigMap> cfg, MainLoop loop,
                                     std::function<void()> do_disconnect,
                                     std::function<void()> do_reconnect, double interval_s,
                                     std::shared_ptr<korvel::Clock> clock)
    : _s(std::make_shared<State>()) {
  _s->status = std::move(status);
  _s->cfg = std::move(cfg);
  _s->loop = std::move(loop);
  _s->do_disconnect = std::move(do_disconnect);
  _s->do_reconnect = std::move(do_reconnect);
  _s->interval_s = interval_s;
  _s->clock = or_system(std::move(clock));
}

// Call once: each call would begin another chain of checks that re-arm themselves.
void RtspStuckWatchdog::start() { _s->arm(); }
double RtspStuckWatchdog::_stuck_threshold_s() const { return _s->threshold(); }
void RtspStuckWatchdog::_check() { _s->check(); }

// ---------------------------------------------------------------------------------------
// Periodic reboot

namespace {
const char* const REBOOT_COMMAND = "MSM,0300\r";
// Used by both ways of sending, the session's link and the separate socket.
constexpr double REBOOT_REPLY_TIMEOUT_S = 2.0;
}  // namespace

struct PeriodicRebootScheduler::State : std::enable_shared_from_this<PeriodicRebootScheduler::State> {
  std::shared_ptr<DaemonStatus> status;
  std::shared_ptr<korvel::ConfigMap> cfg;
  MainLoop loop;
  Submit submit;
  HostPort host_port;
  std::shared_ptr<korvel::Clock> clock;
  mutable std::atomic<bool> warned_interval{false};

  std::string minutes_text() const { return cfg->get("maintenance", "periodic_reboot_minutes", "120"); }

  bool enabled() const {
    return korvel::to_lower(cfg->get("maintenance", "periodic_reboot_enabled", "false")) == "true";
  }

  // "1.5" gives 90000 ms. "0.01" gives 600 ms, below MIN_INTERVAL_MS, so the result is 7200000 ms
  // and a warning.
  long long interval_ms() const {
    const long long fallback = static_cast<long long>(DEFAULT_MINUTES * 60000.0);
    std::string text = minutes_text();
    auto v = korvel::parse_float(korvel::strip(text));
    // Written as a negated comparison so that NaN falls back as well, along with zero and negative
    // numbers. This path logs nothing.
    if (!v || !(*v > 0)) return fallback;
    double ms = *v * 60000.0;
    // The upper bound also keeps the later cast within the range of long long; infinity is caught
    // by isfinite.
    if (!std::isfinite(ms) || ms < static_cast<double>(MIN_INTERVAL_MS) || ms > 1e15) {
      if (!warned_interval.exchange(true))
        log.warning("maintenance.periodic_reboot_minutes %r is not a usable interval -- using %.0f min",
                    text, DEFAULT_MINUTES);
      return fallback;
    }
    return static_cast<long long>(std::trunc(ms));
  }

  // The interval is read when the timer is set, so a changed setting counts from the next arming
  // and does not shorten a wait already running. post_later takes seconds, hence the division.
  void arm() {
    auto self = shared_from_this();
    loop.post_later(static_cast<double>(interval_ms()) / 1000.0, [self] { self->run_check(); });
  }

  // A pass that finds the reboot disabled still re-arms, so switching it on takes effect at the
  // next pass. The catch keeps an error in send() from ending the series.
  void run_check() {
    try {
      if (enabled()) {
        log.info("Periodic maintenance reboot (every %s min)", minutes_text());
        send();
      }
    } catch (...) {
      log.exception("Periodic maintenance reboot check failed");
    }
    arm();
  }

  // Static, so it can be handed out as a plain function and a late reply needs no State.
  static void report(const std::string& reply) {
    log.info("Scanner reboot command sent (MSM,0300) -> %s", reply.empty() ? std::string("(no response)") : reply);
  }

  void send() {
    auto [host, port] = host_port ? host_port() : std::pair<std::string, int>{"", 0};
    // Applies to both ways of sending: even with a link to submit to, an empty host skips the
    // command and leaves last_reboot_sent_at unchanged.
    if (host.empty()) {
      log.warning("Reboot command skipped -- no host configured");
      return;
    }
    // Stamped before the command leaves, so the time is in place when the scanner stops answering.
    // It records the attempt, whether or not a reply follows.
    st::set_last_reboot_sent_at(*status, clock->monotonic());
    if (submit) {
      submit(korvel::Bytes(REBOOT_COMMAND), &State::report, REBOOT_REPLY_TIMEOUT_S);
      return;
    }
    // The init-captures copy host and port, since C++17 does not let a lambda capture structured
    // bindings by name.
    korvel::start_thread("scanner-reboot", [host = host, port = port] {
      std::string reply;
      try {
        korvel::detail::UdpExchange x;
        x.host = host;
        x.port = port;
        x.request = REBOOT_COMMAND;
        x.timeout = REBOOT_REPLY_TIMEOUT_S;
        x.bufsize = 4096;
        // No answer becomes an empty string, which report() logs as "(no response)".
        reply = korvel::strip(korvel::detail::udp_exchange(x).value_or(""));
      } catch (const korvel::detail::UdpError& e) {
        // A socket error goes through the same log line as a reply, marked by its "ERR: " prefix.
        reply = std::string("ERR: ") + e.what();
      }
      report(reply);
    });
  }
};

PeriodicRebootScheduler::PeriodicRebootScheduler(std::shared_ptr<DaemonStatus> status,
                                                 std::shared_ptr<korvel::ConfigMap> cfg, MainLoop loop,
                                                 Submit scanner_link_submit, HostPort host_port,
                                                 std::shared_ptr<korvel::Clock> clock)
    : _s(std::make_shared<State>()) {
  _s->status = std::move(status);
  _s->cfg = std::move(cfg);
  _s->loop = std::move(loop);
  _s->submit = std::move(scanner_link_submit);
  _s->host_port = std::move(host_port);
  _s->clock = or_system(std::move(clock));
}

// The first check comes a full interval after the start, so starting the service does not itself
// reboot the scanner.
void PeriodicRebootScheduler::start() { _s->arm(); }
bool PeriodicRebootScheduler::_enabled() const { return _s->enabled(); }
long long PeriodicRebootScheduler::_interval_ms() const { return _s->interval_ms(); }
void PeriodicRebootScheduler::_run_check() { _s->run_check(); }
// Leaves the periodic timer as it is: the next scheduled check still comes at its old time.
void PeriodicRebootScheduler::send_reboot_command() { _s->send(); }

// ---------------------------------------------------------------------------------------
// Retention

struct RetentionSweep::State : std::enable_shared_from_this<RetentionSweep::State> {
  std::shared_ptr<korvel::ConfigMap> cfg;
  std::shared_ptr<korvel::DatabaseBackend> db;
  MainLoop loop;
  double interval_s = RETENTION_SWEEP_INTERVAL_S;
  Sweep sweep;

  // The next pass is queued without waiting for the worker, so the interval runs from pass to
  // pass, not from the end of a sweep.
  void run() {
    if (db) {
      auto self = shared_from_this();
      korvel::start_thread("retention-sweep", [self] { self->worker(); });
    }
    auto self = shared_from_this();
    loop.post_later(interval_s, [self] { self->run(); });
  }

  void worker() {
    try {
      int n = sweep ? sweep(*cfg, *db) : korvel::sweep_old_recordings(*cfg, *db);
      if (n != 0) log.info("Retention sweep: deleted %d local file(s)", n);
    } catch (...) {
      // A failure costs this sweep alone; run() queues the next pass independently of the worker.
      log.warning("Retention sweep failed: %s", korvel::current_exception_message());
    }
  }
};

RetentionSweep::RetentionSweep(std::shared_ptr<korvel::ConfigMap> cfg,
                               std::shared_ptr<korvel::DatabaseBackend> db, MainLoop loop,
                               double interval_s, Sweep sweep)
    : _s(std::make_shared<State>()) {
  _s->cfg = std::move(cfg);
  _s->db = std::move(db);
  _s->loop = std::move(loop);
  _s->interval_s = interval_s;
  _s->sweep = std::move(sweep);
}

void RetentionSweep::start() { _run(); }
void RetentionSweep::_run() { _s->run(); }

}  // namespace trelane
