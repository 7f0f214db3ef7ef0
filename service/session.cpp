#include "service/session.h"

#include <cmath>
#include <exception>
#include <utility>

#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/base/thread.h"
#include "core/logger.h"
#include "core/scanner_ftp.h"
#include "service/dispatcher.h"
#include "service/session_status.h"

namespace trelane {

using korvel::log;
using korvel::MutexLock;

MainLoop main_loop_over(std::shared_ptr<Dispatcher> dispatcher) {
  return MainLoop{[dispatcher](double delay_s, std::function<void()> fn) {
    dispatcher->post_later(delay_s, std::move(fn));
  }};
}

namespace detail {

bool is_acceptable_esn(std::string_view esn) {
  if (esn.empty() || esn.size() > ESN_MAX_LENGTH) return false;
  for (char c : esn) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

std::string rtsp_url_for(const std::string& host) { return "rtsp://" + host + ":554/au:scanner.au"; }

}  // namespace detail

namespace {

const char* const REBOOT_COMMAND = "MSM,0300\r";

// Every poller and audio client gets an id of its own when it is made; its callbacks carry
// it, so a report can always be traced to the very instance that sent it.
std::atomic<uint64_t> g_next_component_id{1};
uint64_t next_component_id() { return g_next_component_id.fetch_add(1); }

// The daemon's lock object is shared by all its sessions and has no lock of its own.
korvel::Mutex& scanner_lock_mutex() {
  static korvel::Mutex mu;
  return mu;
}

double parse_seconds(const korvel::ConfigMap& cfg, const char* key, const char* missing,
                     double fallback) {
  auto v = korvel::parse_float(korvel::strip(cfg.get("connection", key, missing)));
  if (!v || !std::isfinite(*v)) return fallback;
  return *v;
}

}  // namespace

std::shared_ptr<ConnectSession> ConnectSession::create(SessionEnv env) {
  return std::shared_ptr<ConnectSession>(new ConnectSession(std::move(env)));
}

ConnectSession::ConnectSession(SessionEnv env)
    : _env(std::move(env)),
      _clock(_env.tuning.clock ? _env.tuning.clock : korvel::system_clock()) {}

ConnectSession::~ConnectSession() = default;

double ConnectSession::_now() const { return _clock->monotonic(); }

bool ConnectSession::_display_only() const {
  return korvel::to_lower(_env.cfg->get("connection", "display_only_mode", "false")) == "true";
}

void ConnectSession::_emit_status(const std::string& text) const {
  if (_env.on_status) _env.on_status(text);
}

void ConnectSession::_post_step(std::function<void(ConnectSession&)> step, double delay_s) {
  auto self = shared_from_this();
  _env.loop.post_later(delay_s, [self, step = std::move(step)] {
    if (self->stopped()) return;
    step(*self);
  });
}

// ---------------------------------------------------------------------------------------
// Stages 1 and 2

void ConnectSession::start(const std::string& host, int port) {
  st::set_connecting(*_env.status, true);
  auto self = shared_from_this();
  korvel::start_thread("connect-session", [self, host, port] { self->_run_orchestrator(host, port); });
}

void ConnectSession::_run_orchestrator(const std::string& host, int port) {
  {
    MutexLock l(_mu);
    _host = host;
  }
  std::string timeout_text = _env.cfg->get("connection", "network_ping_timeout", "10");
  auto timeout = korvel::parse_float(korvel::strip(timeout_text));
  if (!timeout || !std::isfinite(*timeout)) {
    log.warning("connection.network_ping_timeout %r is not a number -- using 10s", timeout_text);
    timeout = 10.0;
  }
  const auto& tuning = _env.tuning;
  korvel::PingResult ping = tuning.ping ? tuning.ping(host, *timeout) : korvel::ping_host(host, *timeout);
  if (stopped()) return;
  if (!ping.reachable) {
    log.warning("Connection aborted -- host unreachable");
    log.warning("No reply to ping from %s -- the scanner's address is [connection] host in the settings file",
                host);
    std::string info = ping.info;
    _post_step([info](ConnectSession& s) { s._on_ping_failed(info); });
    return;
  }
  log.info("Ping %s -> OK  (%s)", host, ping.info);

  korvel::ESNData esn;
  const int attempts = tuning.esn_query_attempts;
  for (int n = 1; n <= attempts; ++n) {
    if (stopped()) return;
    esn = tuning.query_esn ? tuning.query_esn(host, port, tuning.esn_query_timeout)
                           : korvel::query_esn(host, port, tuning.esn_query_timeout);
    if (!esn.esn.empty()) _esn_answered.store(true);
    if (!esn.esn.empty() && !detail::is_acceptable_esn(esn.esn)) {
      log.warning("ESN reply ignored -- not 1 to 64 letters and digits: %r", esn.esn);
      esn = {};
    }
    if (!esn.esn.empty()) break;
    if (n < attempts) {
      std::string text = "Ping " + ping.info + " - waiting for scanner... (" + std::to_string(n) +
                         "/" + std::to_string(attempts) + ")";
      _post_step([text](ConnectSession& s) { s._emit_status(text); });
      _stopped.wait(tuning.esn_query_retry_delay);
    }
  }
  if (stopped()) return;
  std::string info = ping.info;
  _post_step([host, port, info, esn](ConnectSession& s) { s._on_esn_result(host, port, info, esn); });
}

void ConnectSession::_on_ping_failed(const std::string& ping_info) {
  if (stopped()) return;
  auto& status = *_env.status;
  st::set_connecting(status, false);
  st::set_connected(status, false);
  st::recompute(status);
  if (_env.on_connect_failed) _env.on_connect_failed("Host unreachable: " + ping_info);
}

void ConnectSession::_fail_connect(const std::string& message) {
  auto& status = *_env.status;
  st::set_connected(status, false);
  st::set_connecting(status, false);
  if (_env.on_connect_failed) _env.on_connect_failed(message);
}

void ConnectSession::_on_esn_result(const std::string& host, int port, const std::string& ping_info,
                                   const korvel::ESNData& esn_data) {
  if (stopped()) return;
  auto& status = *_env.status;
  const bool real = !esn_data.esn.empty();
  std::string esn = esn_data.esn;
  if (!real) {
    esn = host;
    for (char& c : esn)
      if (c == '.') c = '-';
  }
  st::set_esn(status, esn);
  st::set_esn_is_real(status, real);

  if (real && esn != _env.cfg->get("connection", "esn", "")) {
    _env.cfg->set("connection", "esn", esn);
    try {
      if (_env.save_config) _env.save_config();
      log.info("ESN changed -- saved to ini: %s", esn);
    } catch (...) {
      // The ESN is known for this run all the same; the next connect tries to save again.
      log.warning("ESN changed -- could not save it to the ini file: %s",
                  korvel::current_exception_message());
    }
  }
  if (real) {
    log.info("ESN %s  FW %s", esn, esn_data.firmware);
    _emit_status("Ping " + ping_info + " - ESN " + esn + " - FW " + esn_data.firmware);
  } else {
    log.warning("ESN query failed after retries -- continuing anyway");
    _emit_status("Ping " + ping_info + " - ESN unavailable, continuing...");
  }

  bool acquired = false;
  std::string lock_error;
  {
    MutexLock l(_mu);
    // A stop that came meanwhile must not be followed by a lock that nobody releases.
    if (_stopped.is_set()) return;
    try {
      MutexLock g(scanner_lock_mutex());
      acquired = _env.scanner_lock->acquire(esn);
    } catch (...) {
      lock_error = korvel::current_exception_message();
    }
    _lock_held = acquired;
  }
  if (!lock_error.empty()) {
    log.warning("Connection aborted -- the lock for scanner ESN %s could not be taken: %s", esn,
                lock_error);
    _fail_connect("Scanner lock for ESN " + esn + " could not be taken: " + lock_error);
    return;
  }
  if (!acquired) {
    log.warning("Connection aborted -- scanner ESN %s is already in use by another instance", esn);
    st::set_connected(status, false);
    st::set_connecting(status, false);
    if (_env.on_snapshot) _env.on_snapshot(korvel::ScannerSnapshot::offline());
    if (_env.on_connect_failed)
      _env.on_connect_failed("Scanner ESN " + esn + " is already in use by another instance");
    return;
  }
  try {
    _start_stage3_and_4(host, port);
  } catch (...) {
    std::string err = korvel::current_exception_message();
    log.exception("Connect failed while starting the connection");
    // Whatever was built is stopped and the lock given back; the daemon starts afresh.
    stop();
    _fail_connect("Could not start the connection: " + err);
  }
}

// ---------------------------------------------------------------------------------------
// Stages 3 to 5

void ConnectSession::_start_stage3_and_4(const std::string& host, int port) {
  // Each component is stored under _mu only while the session is not stopped; one built
  // after a stop is stopped here instead, so a stop racing this stage leaves nothing
  // running.
  if (!_display_only()) {
    auto adopt = [this](SessionUploader u, bool s3) -> bool {
      {
        MutexLock l(_mu);
        if (!_stopped.is_set()) {
          (s3 ? _s3 : _ftp) = std::move(u);
          return true;
        }
      }
      if (u.stop) u.stop();
      return false;
    };
    if (_env.make_s3_uploader && !adopt(_env.make_s3_uploader(), true)) return;
    if (_env.make_ftp_uploader && !adopt(_env.make_ftp_uploader(), false)) return;
    if (_env.make_recorder) {
      std::shared_ptr<korvel::RecordingUploader> s3q, ftpq;
      {
        MutexLock l(_mu);
        s3q = _s3.queue;
        ftpq = _ftp.queue;
      }
      auto rec = _env.make_recorder(st::esn(*_env.status), s3q, ftpq);
      bool kept = false;
      {
        MutexLock l(_mu);
        if (!_stopped.is_set()) {
          _recorder = rec;
          kept = true;
        }
      }
      if (!kept) {
        if (rec) rec->stop();
        return;
      }
    }
  }

  auto link = std::make_shared<korvel::ScannerLink>(host, port);
  std::weak_ptr<ConnectSession> weak = weak_from_this();
  const uint64_t poller_id = next_component_id();
  auto poller = std::make_shared<korvel::ScannerPoller>(
      host, port, _env.tuning.poll_interval,
      [weak, poller_id](const korvel::ScannerSnapshot& s) {
        if (auto self = weak.lock()) self->_on_snapshot(s, poller_id);
      },
      [weak](const std::string& message) {
        auto self = weak.lock();
        if (self && !self->stopped()) self->_emit_status("Error: " + message);
      },
      link, nullptr, _env.tuning.poller_delays);
  poller->set_ftp_active(st::ftp_active_proxy(_env.status));
  {
    // Starting only spawns the threads; doing it under _mu keeps a concurrent stop from
    // stopping a component that has not been started yet.
    MutexLock l(_mu);
    if (_stopped.is_set()) return;
    _link = link;
    _poller = poller;
    _poller_id = poller_id;
    link->start();
    poller->start();
  }
  _emit_status("Registering with scanner via UDP...");
  auto self = shared_from_this();
  korvel::start_thread("udp-registration-wait",
                       [self, host, port] { self->_wait_for_udp_registration_then_start_rtsp(host, port); });
}

void ConnectSession::_wait_for_udp_registration_then_start_rtsp(const std::string& host, int port) {
  const auto& tuning = _env.tuning;
  auto real = korvel::system_clock();
  const double deadline = real->monotonic() + tuning.udp_registration_timeout;
  while (!stopped()) {
    // Only a snapshot that this session's own poller built from a reply counts: the status
    // record keeps the last snapshot of earlier sessions too, and a silent scanner yields
    // OFFLINE snapshots all the same.
    if (_got_reply_snapshot.load()) {
      log.info("UDP registration: OK");
      break;
    }
    if (real->monotonic() >= deadline) {
      log.info("UDP registration: no response yet -- continuing");
      // Neither the ESN query nor a poll got an answer: most likely the address or the port
      // is wrong, and nothing else in the log would name them.
      if (!_esn_answered.load())
        log.warning(
            "No reply from %s UDP port %d -- the scanner's address and port are [connection] host and "
            "[connection] port in the settings file",
            host, port);
      break;
    }
    _stopped.wait(tuning.udp_registration_step);
  }
  if (stopped()) return;
  if (tuning.udp_registration_settle > 0 && _stopped.wait(tuning.udp_registration_settle)) return;
  _post_step([host](ConnectSession& s) { s._start_connection_rtsp_stage(host, false); });
}

void ConnectSession::_start_connection_rtsp_stage(const std::string& host, bool waited) {
  if (_run_rtsp_stage(host, true)) return;
  // A favourites write (or a restore of the lists) began before this connection started
  // its audio: it found no stream to stop and is working on the scanner's FTP server now,
  // then waits out the reboot that leaving write mode causes. Audio started now would run
  // through the write; the write asks for the stream again when it is over, and this stage
  // follows it.
  if (!waited) log.info("RTSP start waits for the scanner's FTP transfer to end");
  _post_step([host](ConnectSession& s) { s._start_connection_rtsp_stage(host, true); },
             _env.tuning.ftp_busy_recheck);
}

int ConnectSession::_rtsp_reconnect_attempts() const {
  auto v = korvel::parse_int(korvel::strip(_env.cfg->get("connection", "rtsp_reconnect_attempts", "5")));
  if (!v || *v > 1000000 || *v < -1000000) return 5;
  return static_cast<int>(*v);
}

void ConnectSession::_start_rtsp_stage(const std::string& host) { _run_rtsp_stage(host, false); }

bool ConnectSession::_run_rtsp_stage(const std::string& host, bool wait_for_ftp) {
  if (stopped()) return true;
  auto& status = *_env.status;
  if (_display_only()) {
    {
      MutexLock l(_mu);
      if (_stopped.is_set()) return true;
      st::set_rtsp_state(status, "disabled");
    }
    _emit_status("Connected - Display Only mode (RTSP/audio skipped).");
    st::set_connecting(status, false);
    return true;
  }
  std::weak_ptr<ConnectSession> weak = weak_from_this();
  const uint64_t id = next_component_id();
  auto client = std::make_shared<korvel::RTSPClient>(
      host, detail::rtsp_url_for(host),
      [weak, id](std::string_view pcm) {
        if (auto self = weak.lock()) self->_on_pcm(pcm, id);
      },
      [weak, id](const std::string& message) {
        if (auto self = weak.lock())
          self->_post_step([message, id](ConnectSession& s) { s._on_rtsp_error(message, id); });
      },
      _rtsp_reconnect_attempts(), _env.tuning.rtsp_options);
  client->_on_rtsp_dead = [weak, id] {
    if (auto self = weak.lock()) self->_post_step([id](ConnectSession& s) { s._on_rtsp_failed(id); });
  };
  const auto ftp_busy = st::ftp_active_proxy(_env.status);
  bool kept = false;
  {
    MutexLock l(_mu);
    if (_stopped.is_set()) return true;
    // A client that runs and was not told to stop keeps the stream: the scanner serves one
    // RTSP session at a time, and a replaced client would never be stopped. The restarts
    // after a favourites write and at an idle refresh stop theirs first; one that finds a
    // client started meanwhile (the connection's own stage ran in between) has nothing to
    // do. A stopped client, or one that gave up, is replaced.
    if (_rtsp && _rtsp->is_alive() && !_rtsp->stop_requested()) {
      kept = true;
    } else if (wait_for_ftp && ftp_busy->is_set()) {
      // Tested under _mu: the favourites handler sets the flag before it looks for a client
      // to stop (under _mu too), so either it finds this one or this stage waits.
      return false;
    } else {
      _rtsp = client;
      _rtsp_id = id;
      st::set_rtsp_session_started_at(status, _now());
      if (_poller) _poller->set_rtsp_handshaking(client->handshaking());
      client->start();
      // Still under _mu: a stop on another thread comes either before this stage (which then
      // does nothing) or after these writes, so a teardown's "down" is never overwritten by a
      // stage of the session it stopped.
      st::set_rtsp_state(status, "connecting");
    }
    st::set_connecting(status, false);
  }
  if (kept) log.info("RTSP stream already running -- no second client started");
  return true;
}

// ---------------------------------------------------------------------------------------
// Stream callbacks

uint64_t ConnectSession::_current_poller_id() const {
  MutexLock l(_mu);
  return _poller_id;
}

uint64_t ConnectSession::_current_rtsp_id() const {
  MutexLock l(_mu);
  return _rtsp ? _rtsp_id : 0;
}

void ConnectSession::_on_snapshot(const korvel::ScannerSnapshot& snapshot, uint64_t poller_id) {
  if (stopped()) return;
  std::shared_ptr<korvel::AudioRecorder> rec;
  {
    MutexLock l(_mu);
    if (poller_id != _poller_id || !_poller) return;
    rec = _recorder;
  }
  st::set_last_snapshot(*_env.status, snapshot);
  // The poller's OFFLINE snapshot stands for silence; every other state comes from a reply.
  if (snapshot.state != korvel::ScannerState::OFFLINE) _got_reply_snapshot.store(true);
  // The recorder acts on the snapshot before the daemon's handler is queued; an error of
  // the recorder ends the poll cycle (the poller reports it) and queues nothing.
  if (rec) rec->notify_snapshot(snapshot);
  _post_step([snapshot](ConnectSession& s) {
    if (s._env.on_snapshot) s._env.on_snapshot(snapshot);
  });
}

void ConnectSession::_on_pcm(std::string_view pcm, uint64_t rtsp_id) {
  if (stopped()) return;
  auto& status = *_env.status;
  st::set_last_pcm_time(status, _now());
  std::shared_ptr<korvel::AudioRecorder> rec;
  {
    MutexLock l(_mu);
    if (!_rtsp || rtsp_id != _rtsp_id) return;
    rec = _recorder;
  }
  if (rec) rec->feed_pcm(pcm);
  if (st::rtsp_state(status) != "live") _post_step([](ConnectSession& s) { s._set_rtsp_live(); });
}

void ConnectSession::_set_rtsp_live() {
  {
    // A teardown on another thread may have stopped the session since this step was
    // posted; its "down" must stand.
    MutexLock l(_mu);
    if (_stopped.is_set()) return;
    st::set_rtsp_state(*_env.status, "live");
  }
  st::recompute(*_env.status);
}

void ConnectSession::_on_rtsp_error(const std::string& msg, uint64_t rtsp_id) {
  if (stopped() || rtsp_id != _current_rtsp_id()) return;
  auto& status = *_env.status;
  _emit_status("RTSP error: " + msg);
  if (st::rtsp_state(status) == "live") st::set_rtsp_state(status, "reconnecting");
  st::recompute(status);
}

void ConnectSession::_on_rtsp_failed(uint64_t rtsp_id) {
  if (stopped() || rtsp_id != _current_rtsp_id()) return;
  auto& status = *_env.status;
  st::set_rtsp_state(status, "down");
  if (!st::rtsp_down_since(status)) st::set_rtsp_down_since(status, _now());
  _maybe_auto_reboot_after_rtsp_exhaustion();
}

// ---------------------------------------------------------------------------------------
// Reboot recovery

double ConnectSession::_rtsp_reboot_retry_seconds() const {
  return parse_seconds(*_env.cfg, "rtsp_reboot_retry_seconds", "30", 30.0);
}

double ConnectSession::_rtsp_reboot_ping_wait_seconds() const {
  return parse_seconds(*_env.cfg, "rtsp_reboot_ping_wait_seconds", "20", 20.0);
}

void ConnectSession::_maybe_auto_reboot_after_rtsp_exhaustion() {
  auto& status = *_env.status;
  if (st::daemon_state(status) == st::WAITING_SCANNER_REBOOT) return;
  if (!scanner_link()) return;
  st::set_daemon_state(status, st::WAITING_SCANNER_REBOOT);
  auto self = shared_from_this();
  korvel::start_thread("rtsp-reboot-recovery", [self] { self->_send_msm_reboot_then_wait_then_ping(); });
}

void ConnectSession::_send_msm_reboot_then_wait_then_ping() {
  struct Leave {
    DaemonStatus& status;
    ~Leave() {
      if (st::daemon_state(status) == st::WAITING_SCANNER_REBOOT)
        st::set_daemon_state(status, st::RTSP_LOSTED);
    }
  } leave{*_env.status};
  _run_reboot_retry_loop();
}

namespace {
// Waits on the stop flag; a wait of 0 or less only looks at it. True when stopped.
bool wait_stop(const korvel::Event& stopped, double seconds) {
  if (seconds <= 0) return stopped.is_set();
  return stopped.wait(seconds);
}
}  // namespace

void ConnectSession::_run_reboot_retry_loop() {
  int attempt = 0;
  while (!stopped()) {
    ++attempt;
    log.warning("RTSP exhausted its retries -- sending an automated MSM,0300 scanner reboot (attempt %d)",
                attempt);
    std::string reply = _send_msm_reboot_blocking();
    if (!korvel::starts_with(korvel::to_upper(korvel::strip(reply)), "MSM,OK")) {
      log.warning("Automated RTSP-recovery reboot (MSM,0300) -> %s -- NOT acknowledged; the scanner may "
                  "now be fully stuck rather than fixed. Retrying in %.0fs",
                  reply.empty() ? std::string("(no response)") : reply, _rtsp_reboot_retry_seconds());
      if (wait_stop(_stopped, _rtsp_reboot_retry_seconds())) return;
      continue;
    }
    log.info("Automated RTSP-recovery reboot (MSM,0300) -> %s -- acknowledged, equivalent to a real power "
             "cycle. Waiting %.0fs before checking if it's back",
             reply, _rtsp_reboot_ping_wait_seconds());
    if (wait_stop(_stopped, _rtsp_reboot_ping_wait_seconds())) return;
    auto h = host();
    if (!h) return;
    const auto& tuning = _env.tuning;
    korvel::PingResult ping = tuning.ping ? tuning.ping(*h, tuning.reboot_ping_timeout)
                                          : korvel::ping_host(*h, tuning.reboot_ping_timeout);
    if (stopped()) return;
    if (ping.reachable) {
      log.info("Post-reboot ping %s -> OK (%s) -- reconnecting", *h, ping.info);
      st::set_daemon_state(*_env.status, st::RTSP_LOSTED);
      if (_env.on_rtsp_exhausted) _env.on_rtsp_exhausted();
      return;
    }
    log.warning("Post-reboot ping %s -> still unreachable (%s) -- scanner acknowledged MSM but isn't back "
                "yet; retrying in %.0fs",
                *h, ping.info, _rtsp_reboot_retry_seconds());
    if (wait_stop(_stopped, _rtsp_reboot_retry_seconds())) return;
  }
}

std::string ConnectSession::_send_msm_reboot_blocking() {
  // The link's thread may answer after this wait gave up (or after the session is gone);
  // make_send_command gives the reply its own slot for that.
  auto link = scanner_link();
  korvel::SendCommand send = korvel::make_send_command(
      [link](const std::string& command, std::function<void(const std::string&)> on_reply, double timeout) {
        if (link) link->submit(korvel::Bytes(command), std::move(on_reply), timeout);
      },
      _env.tuning.reboot_reply_timeout);
  return send(REBOOT_COMMAND);
}

// ---------------------------------------------------------------------------------------
// Teardown and access

void ConnectSession::stop() noexcept {
  std::shared_ptr<korvel::RTSPClient> rtsp;
  std::shared_ptr<korvel::ScannerPoller> poller;
  std::shared_ptr<korvel::ScannerLink> link;
  std::shared_ptr<korvel::AudioRecorder> rec;
  SessionUploader s3, ftp;
  bool release_lock = false;
  // Only the first caller tears down; a caller that comes while it runs waits for it, so
  // that every caller returns to a finished teardown and nothing is released twice.
  bool first = false;
  {
    MutexLock l(_mu);
    _stopped.set();
    if (!_stop_begun) {
      _stop_begun = true;
      first = true;
      rtsp = _rtsp;
      poller = _poller;
      link = _link;
      rec = _recorder;
      s3 = _s3;
      ftp = _ftp;
      release_lock = _lock_held;
      _lock_held = false;
    }
  }
  if (!first) {
    _stop_done.wait(60.0);
    return;
  }
  const auto& tuning = _env.tuning;
  auto guarded = [](const char* what, const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      log.exception("Session teardown: stopping the %s failed", what);
    }
  };
  if (rtsp) guarded("audio client", [&] { rtsp->stop(tuning.rtsp_stop_timeout); });
  if (poller) guarded("poller", [&] { poller->stop(tuning.poller_stop_timeout); });
  if (link) guarded("scanner link", [&] { link->stop(tuning.link_stop_timeout); });
  if (ftp.stop) guarded("FTP uploader", ftp.stop);
  if (s3.stop) guarded("S3 uploader", s3.stop);
  if (rec) guarded("recorder", [&] { rec->stop(); });
  if (release_lock) {
    guarded("scanner lock", [&] {
      MutexLock g(scanner_lock_mutex());
      _env.scanner_lock->release();
    });
  }
  _stop_done.set();
}

std::shared_ptr<korvel::ScannerLink> ConnectSession::scanner_link() const {
  MutexLock l(_mu);
  return _link;
}
std::shared_ptr<korvel::ScannerPoller> ConnectSession::poller() const {
  MutexLock l(_mu);
  return _poller;
}
std::shared_ptr<korvel::RTSPClient> ConnectSession::rtsp() const {
  MutexLock l(_mu);
  return _rtsp;
}
std::shared_ptr<korvel::AudioRecorder> ConnectSession::recorder() const {
  MutexLock l(_mu);
  return _recorder;
}
std::shared_ptr<korvel::RecordingUploader> ConnectSession::s3_uploader() const {
  MutexLock l(_mu);
  return _s3.queue;
}
std::shared_ptr<korvel::RecordingUploader> ConnectSession::ftp_uploader() const {
  MutexLock l(_mu);
  return _ftp.queue;
}
void ConnectSession::clear_rtsp() {
  MutexLock l(_mu);
  _rtsp.reset();
}
std::optional<std::string> ConnectSession::host() const {
  MutexLock l(_mu);
  return _host;
}

}  // namespace trelane
