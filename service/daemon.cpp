#include "service/daemon.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/base/thread.h"
#include "core/ftp_uploader.h"
#include "core/logger.h"
#include "core/platform_utils.h"
#include "core/recorder.h"
#include "core/recovery.h"
#include "core/s3_creds.h"
#include "core/s3_uploader.h"
#include "service/config_paths.h"
#include "service/daemon_log_filter.h"
#include "service/daemon_state.h"
#include "service/gpio_power_cycle.h"

namespace trelane {

using korvel::log;

namespace {

constexpr int DEFAULT_PORT = 50536;

bool is_true(const korvel::ConfigMap& cfg, const char* section, const char* key, const char* fallback) {
  return korvel::to_lower(cfg.get(section, key, fallback)) == "true";
}

// A readable level name: DEBUG..CRITICAL, WARN, FATAL and NOTSET; anything else is INFO.
struct LevelChoice {
  korvel::LogLevel main = korvel::LogLevel::Info;
  korvel::LogLevel children = korvel::LogLevel::Info;
};
LevelChoice level_for(const std::string& upper) {
  using L = korvel::LogLevel;
  if (upper == "DEBUG") return {L::Debug, L::Debug};
  if (upper == "INFO") return {L::Info, L::Info};
  if (upper == "WARNING" || upper == "WARN") return {L::Warning, L::Warning};
  if (upper == "ERROR") return {L::Error, L::Error};
  if (upper == "CRITICAL" || upper == "FATAL") return {L::Critical, L::Critical};
  // NOTSET: the main logger follows the root's threshold (warnings), the other two follow
  // the main logger.
  if (upper == "NOTSET") return {L::Warning, L::Warning};
  return {L::Info, L::Info};
}

// How long start-up recovery watches the files it is about to finish, before the first
// connection. Nothing of this service can still be writing them: the configuration
// folder's lock keeps every other instance on this database out, and a process that held
// it has ended with all its writes. What the wait still catches is a writer outside that
// lock, such as a second service run on a copy of this database (its recorder writes its
// open file with every audio frame, 72 ms apart) or a program copying into the folder;
// a second tells those apart as well as five, and keeps the first connection from missing
// a transmission that the scanner plays meanwhile.
constexpr double RECOVERY_SETTLE_SECONDS = 1.0;

// The path the operator can act on: absolute, without "." or ".." parts.
std::string full_path(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

}  // namespace

// The fleet handlers' waits and the relay's off time: real time that ends early once a
// shutdown is requested, so the shutdown step's wait for a handler stays short and a relay
// pulse under way ends with the line inactive.
class Daemon::InterruptibleClock : public korvel::Clock {
 public:
  InterruptibleClock(std::shared_ptr<korvel::Clock> base, const korvel::Event* stop)
      : _base(std::move(base)), _stop(stop) {}
  double monotonic() const override { return _base->monotonic(); }
  double time() const override { return _base->time(); }
  void sleep(double seconds) const override {
    if (!(seconds > 0)) return;
    if (dynamic_cast<const korvel::FakeClock*>(_base.get())) {
      _base->sleep(seconds);
      return;
    }
    _stop->wait(seconds);
  }

 private:
  std::shared_ptr<korvel::Clock> _base;
  const korvel::Event* _stop;
};

// The scanner's FTP write mode as this daemon drove it, shared by the favourites writes'
// command sender (push thread, restore thread) and the shutdown step (main thread): on from
// the moment the enter command is handed to the link until the leave command has gone out.
// One sender at a time claims the leave command, so the scanner never gets it twice (each
// one reboots it).
class Daemon::WriteMode {
 public:
  WriteMode() {
    _off.set();
    _settled.set();
  }
  // False once closed: the shutdown has begun, and nothing enters write mode any more.
  bool try_enter() {
    korvel::MutexLock l(_mu);
    if (_closed) return false;
    _state = State::On;
    _off.clear();
    _settled.clear();
    return true;
  }
  void close() {
    korvel::MutexLock l(_mu);
    _closed = true;
  }
  // True when the caller is to send the leave command now; false when write mode is off or
  // another sender has the leave command under way.
  bool claim_leave() {
    korvel::MutexLock l(_mu);
    if (_state != State::On) return false;
    _state = State::Leaving;
    return true;
  }
  void left() {
    korvel::MutexLock l(_mu);
    _state = State::Off;
    _off.set();
    _settled.set();
  }
  // The claimed leave command did not go out (no link took it): write mode is still on,
  // and the sender that tried will not try again.
  void leave_failed() {
    korvel::MutexLock l(_mu);
    if (_state == State::Leaving) _state = State::On;
    _settled.set();
  }
  bool on() const {
    korvel::MutexLock l(_mu);
    return _state != State::Off;
  }
  bool wait_off(double seconds) const { return _off.wait(seconds); }
  // Waits until write mode is off or a leave command under way has failed to go out: in
  // either case waiting longer brings nothing.
  bool wait_settled(double seconds) const { return _settled.wait(seconds); }

 private:
  enum class State { Off, On, Leaving };
  mutable korvel::Mutex _mu;
  State _state GUARDED_BY(_mu) = State::Off;
  bool _closed GUARDED_BY(_mu) = false;
  korvel::Event _off;      // set exactly while the state is Off
  korvel::Event _settled;  // set while Off, and from a failed leave until the next enter
};

// Who uses the scanner's favourites lists: one favourites apply or restore at a time. An
// apply that finds a restore at work answers busy at once, never waits for it.
class Daemon::FavouritesClaim {
 public:
  bool try_claim() {
    korvel::MutexLock l(_mu);
    if (_claimed) return false;
    _claimed = true;
    return true;
  }
  void release() {
    korvel::MutexLock l(_mu);
    _claimed = false;
  }

 private:
  korvel::Mutex _mu;
  bool _claimed GUARDED_BY(_mu) = false;
};

namespace {
// Gives the favourites lists back when the apply or restore that claimed them ends.
struct FavouritesRelease {
  std::function<void()> release;
  ~FavouritesRelease() { release(); }
};

// The favourites apply met the shutdown before it entered write mode.
class StoppedByShutdown : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace

Daemon::Daemon(std::optional<std::string> config_dir, DaemonOptions options)
    : status(std::make_shared<DaemonStatus>()),
      dispatcher(std::make_shared<Dispatcher>(korvel::system_clock(), options.dispatcher_delay_scale)),
      cfg(std::make_shared<korvel::ConfigMap>()),
      _config_dir(std::move(config_dir)),
      _options(std::move(options)),
      _clock(std::make_shared<InterruptibleClock>(
          _options.clock ? _options.clock : korvel::system_clock(), &_shutdown)),
      scanner_lock(std::make_shared<korvel::ScannerInstanceLock>(_options.lock_dir)),
      _write_mode(std::make_shared<WriteMode>()),
      _favourites(std::make_shared<FavouritesClaim>()) {
  // From here on every main-log line carries the health-state prefix; a second daemon in
  // the process takes the prefix over.
  install_daemon_state_filter(status);
  _fleet_idle.set();
}

Daemon::~Daemon() {
  _shutdown.set();
  if (_scanner_server_client) {
    try {
      _scanner_server_client->stop(5.0);
    } catch (...) {
    }
  }
  // Its waits end at once now, its FTP steps within their time-outs.
  if (_restore_thread) _restore_thread->join(30.0);
  std::shared_ptr<ConnectSession> s;
  {
    korvel::MutexLock l(_session_mu);
    s = std::move(_session);
  }
  if (s) s->stop();
}

// ---------------------------------------------------------------------------------------
// Setup, run, shutdown

void Daemon::_protect_private_file(const std::string& path) {
  // The INI file may carry secrets and the database names every recording: neither is for
  // other users. A file that does not exist yet is created private by its writer.
  // A link is left alone: one planted in a folder other users can write would otherwise
  // have its target's mode changed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) == 0) return;
  if (::fchmodat(AT_FDCWD, path.c_str(), st.st_mode & 0700, AT_SYMLINK_NOFOLLOW) != 0)
    log.warning("Could not make %s private: %s", path, korvel::os_error_text(errno));
}

void Daemon::setup() {
  _ini_path = config_paths::apply(_config_dir);
  _db_path = config_paths::db_path(_config_dir);
  log.info("Config: %s", _ini_path);
  log.info("Database: %s", _db_path);

  korvel::ConfigReset reset;
  *cfg = korvel::load_config(_ini_path, /*interactive=*/false, &reset);
  _protect_private_file(_ini_path);
  if (reset.happened) {
    // The service then runs quietly on defaults (no connection, no upload target): the
    // operator must learn that, and where the settings went, from one line.
    _settings_set_aside = reset.backup;
    if (!reset.backup.empty()) {
      log.error("Settings file %s could not be read (%s) -- the service runs on the default settings; your "
                "settings are now in %s: mend that file, move it back to %s and restart the service",
                full_path(_ini_path), reset.reason, full_path(reset.backup), full_path(_ini_path));
    } else {
      log.error("Settings file %s could not be read (%s) and could not be moved aside -- the service runs on the "
                "default settings, written in its place",
                full_path(_ini_path), reset.reason);
    }
  }
  config_paths::warn_about_folders_open_to_others(config_paths::resolve(_config_dir),
                                                  cfg->get("recording", "folder", ""));

  const std::string level_text = korvel::to_upper(cfg->get("window", "log_level", "INFO"));
  const LevelChoice level = level_for(level_text);
  korvel::log->set_level(level.main);
  korvel::protocol_log->set_level(level.children);
  korvel::uploader_log->set_level(level.children);
  log.info("Log level set to %s", level_text);

  try {
    // SQLite gives the journal files the mode of the database file: create it private.
    korvel::DatabaseBackend::create_private_file(_db_path);
    db = std::make_shared<korvel::DatabaseBackend>(_db_path);
  } catch (...) {
    log.exception("Failed to open database -- recordings will not be tracked");
    db.reset();
  }
  // Recordings cut by a crash or a power cut are finished before any uploader starts, so
  // the first session's uploaders take them up with the other unfinished rows.
  if (db) {
    // Whole even when a shutdown is asked for meanwhile: a shorter look could take a file
    // still written for a settled one.
    korvel::finish_interrupted_recordings(*cfg, db, nullptr, nullptr,
                                          {RECOVERY_SETTLE_SECONDS, _options.clock ? _options.clock : korvel::system_clock()});
  }
  _check_at_start();

  status->esn = cfg->get("connection", "esn", "");

  MainLoop loop = _main_loop();
  _reconnect_scheduler = std::make_shared<ReconnectScheduler>(
      status, cfg, loop, [this] { _do_reconnect(); },
      [this] { return is_true(*cfg, "connection", "auto_reconnect", "true"); }, _options.clock);
  auto scheduler = _reconnect_scheduler;
  _rtsp_staleness_wd = std::make_shared<RtspStalenessWatchdog>(
      status, cfg, [scheduler] { scheduler->schedule(); }, _options.clock);
  _rtsp_idle_wd = std::make_shared<RtspIdleRefreshWatchdog>(
      status, cfg,
      [](const std::shared_ptr<korvel::RTSPClient>& c) {
        if (c) c->stop();
      },
      [this] { _restart_rtsp(); }, _options.clock);
  _rtsp_stuck_wd = std::make_shared<RtspStuckWatchdog>(
      status, cfg, loop, [this] { _do_disconnect_blocking(); }, [this] { _do_reconnect(); },
      _options.stuck_check_interval_s, _options.clock);
  _reboot_scheduler = std::make_shared<PeriodicRebootScheduler>(
      status, cfg, loop,
      [this](const korvel::Bytes& command, std::function<void(const std::string&)> on_reply, double timeout) {
        _current_link_submit(command, std::move(on_reply), timeout);
      },
      [this] { return _host_port(); }, _options.clock);
  _retention_sweep = std::make_shared<RetentionSweep>(cfg, db, loop);

  // The push interval is fixed at start. The client itself refuses intervals below 1 s
  // or not finite; a text that is no number at all gets the same fallback here instead of
  // stopping the service.
  double interval = 30.0;
  const std::string interval_text = korvel::strip(cfg->get("scanner_server", "push_interval_seconds", ""));
  if (!interval_text.empty()) {
    auto v = korvel::parse_float(interval_text);
    if (v && std::isfinite(*v) && *v >= 1.0) interval = *v;
    else _warn_once("scanner_server.push_interval_seconds", interval_text, 30.0);
  }
  korvel::ScannerServerClient::Callables calls;
  calls.get_status = [this] { return _scanner_server_status_snapshot(); };
  calls.on_status = [](const std::string& text) { log.info("%s", text); };
  calls.apply_fldp = [this](const std::string& json) { return _apply_fldp_from_scanner_server(json); };
  calls.reboot = [this] { return _reboot_scanner_from_scanner_server(); };
  calls.power_cycle = [this] { return _power_cycle_scanner_from_scanner_server(); };
  calls.on_connected = [this](bool ok) { _on_scanner_server_connected(ok); };
  // A command found pending once the shutdown is requested is left pending on the fleet
  // server rather than started and cut off. A favourites packet left so is not applied
  // after the restart: the next start discards a packet it finds pending.
  korvel::ScannerServerClientOptions fleet_options = _options.fleet_options;
  fleet_options.stop_requested = [this, outer = fleet_options.stop_requested] {
    return _shutdown.is_set() || (outer && outer());
  };
  _scanner_server_client =
      std::make_shared<korvel::ScannerServerClient>(cfg, std::move(calls), interval, std::move(fleet_options));
}

void Daemon::run_forever() {
  setup();
  _rtsp_stuck_wd->start();
  _reboot_scheduler->start();
  _retention_sweep->start();

  const std::string host = korvel::strip(cfg->get("connection", "host", ""));
  const bool autoconnect = is_true(*cfg, "connection", "autoconnect", "false");
  if (!host.empty() && autoconnect) {
    dispatcher->post([this] { _do_connect(); });
  } else {
    // The only external trigger is a fleet-server reboot or power cycle. Without one that
    // can come, a first run would wait for ever: say what to set, and where.
    const bool fleet_can_trigger =
        is_true(*cfg, "scanner_server", "enabled", "false") &&
        (is_true(*cfg, "scanner_server", "allow_reboot", "false") ||
         is_true(*cfg, "scanner_server", "allow_power_cycle", "false"));
    if (fleet_can_trigger) {
      log.info("Not auto-connecting (host=%r, autoconnect=%s) -- waiting for an external trigger", host,
               autoconnect);
    } else if (_settings_set_aside && !_settings_set_aside->empty()) {
      // The file beside us holds only the defaults: the operator's own settings (uploads
      // included) are in the one set aside, which is where the mending belongs.
      log.info("Not auto-connecting (host=%r, autoconnect=%s) -- waiting for an external trigger; no fleet "
               "server is set up to send one: to connect at start, set [connection] host and autoconnect = "
               "true in %s (your settings, set aside as unreadable), mend it, move it back to %s and restart",
               host, autoconnect, full_path(*_settings_set_aside), full_path(_ini_path));
    } else {
      log.info("Not auto-connecting (host=%r, autoconnect=%s) -- waiting for an external trigger; no fleet "
               "server is set up to send one: to connect at start, set [connection] host and autoconnect = "
               "true in %s",
               host, autoconnect, full_path(_ini_path));
    }
  }
  log.info("trelane running -- dispatcher main loop starting");
  dispatcher->run();
  log.info("trelane stopped");
  _log_uploads_left();
  remove_daemon_state_filter();
}

void Daemon::_log_uploads_left() {
  std::vector<std::string> waiting;
  auto count = [](int64_t n) { return std::to_string(n) + (n == 1 ? " recording" : " recordings"); };
  if (_left_for_s3 > 0) waiting.push_back(count(_left_for_s3) + " for S3");
  if (_left_for_ftp > 0) waiting.push_back(count(_left_for_ftp) + " for FTP");
  if (waiting.empty()) return;
  log.warning("Uploads not done at stop: %s -- they go up after the next start, once the scanner is connected",
              korvel::join(waiting, ", "));
}

void Daemon::request_shutdown() {
  if (_shutdown_posted.exchange(true)) return;
  // Set at once (not in the step) so that fleet handlers' waits end now and the step
  // does not wait behind them.
  _shutdown.set();
  dispatcher->post([this] { _do_shutdown(); });
}

void Daemon::_do_shutdown() {
  // Every step in a guard of its own: whatever fails, the database is closed and the
  // dispatcher stops, so the process always ends.
  try {
    log.info("Shutting down...");
  } catch (...) {
  }
  _write_mode->close();
  try {
    if (_scanner_server_client) _scanner_server_client->stop();
  } catch (...) {
    log.exception("Error stopping the fleet-server client during shutdown");
  }
  try {
    if (_reconnect_scheduler) _reconnect_scheduler->cancel();
  } catch (...) {
    log.exception("Error cancelling the reconnect during shutdown");
  }
  try {
    _finish_fleet_command_for_shutdown();
  } catch (...) {
    log.exception("Error waiting for the fleet-server command during shutdown");
  }
  try {
    korvel::MutexLock l(_mu);
    std::shared_ptr<ConnectSession> s = current_session();
    if (s) {
      s->stop();
      korvel::MutexLock sl(_session_mu);
      if (_session == s) _session.reset();
    }
  } catch (...) {
    log.exception("Error stopping the session during shutdown");
  }
  try {
    // Counted once every uploader has stopped, so the count is what the next start finds.
    if (db) {
      _left_for_s3 = _s3_enabled() ? db->count_unfinished_s3() : 0;
      _left_for_ftp = _ftp_enabled() ? db->count_unfinished_ftp() : 0;
    }
  } catch (...) {
    log.exception("Error counting the uploads left for the next start during shutdown");
  }
  try {
    if (db) db->close();
  } catch (...) {
    log.exception("Error closing database during shutdown");
  }
  dispatcher->stop();
}

bool Daemon::_fleet_command_done(double seconds) {
  using SteadyClock = std::chrono::steady_clock;
  const auto end = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                            std::chrono::duration<double>(std::max(0.0, seconds)));
  auto left = [&] { return std::max(0.0, std::chrono::duration<double>(end - SteadyClock::now()).count()); };
  bool done = true;
  // The client's thread ends once the step under way, acknowledgement included, is over.
  if (_scanner_server_client) done = _scanner_server_client->join(left());
  return _fleet_idle.wait(left()) && done;
}

void Daemon::_finish_fleet_command_for_shutdown() {
  // A handler under way may be tearing the session down, driving the relay or writing the
  // favourites; its waits end early at shutdown, so this wait is short in practice and
  // bounded in any case.
  const double bound = _options.fleet_handler_shutdown_wait_s;
  bool done = _fleet_command_done(bound);
  bool waited_for_write = false;
  std::shared_ptr<ConnectSession> s = current_session();
  // The leave command goes out over the session's link, and no new session starts once the
  // shutdown has begun: without a link now, no one can send it, and waiting for it is vain.
  const bool link_left = s && !s->stopped() && s->scanner_link();
  if (!done && _write_mode->on() && link_left) {
    // The write ends within its FTP time-outs and then leaves write mode itself; stopping
    // the link before that would strand the scanner in write mode.
    const double w = _options.write_mode_shutdown_wait_s;
    log.info("Shutdown: a favourites write is in FTP write mode -- waiting up to %.0fs for it to end and send "
             "EFM,KOVALD",
             w);
    // Also ends when the write's own leave command finds no link (the link may go while we
    // wait): it will not try again.
    _write_mode->wait_settled(w);
    waited_for_write = true;
  }
  if (_write_mode->on()) _leave_write_mode_for_shutdown();
  // After the write, the apply's acknowledgement: its reboot wait ends at once.
  if (!done && waited_for_write) done = _fleet_command_done(bound);
  if (!done) log.warning("A fleet-server command is still running -- shutting down without waiting for it");
}

void Daemon::_leave_write_mode_for_shutdown() {
  if (!_write_mode->claim_leave()) {
    // The apply is sending it right now.
    _write_mode->wait_off(6.0);
    return;
  }
  log.warning("Shutdown: the scanner is still in FTP write mode -- sending EFM,KOVALD");
  if (_send_over_link(korvel::LEAVE_WRITE_MODE_COMMAND, 5.0)) {
    _write_mode->left();
    log.warning("Shutdown: EFM,KOVALD sent -- the scanner leaves FTP write mode and reboots");
  } else {
    _write_mode->leave_failed();
    log.error("Shutdown: EFM,KOVALD could not be sent (no active scanner link) -- the scanner may stay in FTP "
              "write mode");
  }
}

std::pair<std::string, int> Daemon::_host_port() {
  std::string host = korvel::strip(cfg->get("connection", "host", ""));
  int port = DEFAULT_PORT;
  auto v = korvel::parse_int(korvel::strip(cfg->get("connection", "port", "")));
  if (v && *v >= 1 && *v <= 65535) port = static_cast<int>(*v);
  return {host, port};
}

void Daemon::_current_link_submit(const korvel::Bytes& command,
                                  std::function<void(const std::string&)> on_response, double timeout) {
  std::shared_ptr<ConnectSession> s = current_session();
  std::shared_ptr<korvel::ScannerLink> link = s ? s->scanner_link() : nullptr;
  if (s && link) {
    link->submit(command, std::move(on_response), timeout);
    return;
  }
  if (on_response) on_response("");
}

std::optional<std::string> Daemon::_send_over_link(const std::string& command, double timeout) {
  std::shared_ptr<ConnectSession> s = current_session();
  std::shared_ptr<korvel::ScannerLink> link = s && !s->stopped() ? s->scanner_link() : nullptr;
  if (!link) return std::nullopt;
  // The callback runs exactly once for a command the link sent, and never for one it
  // dropped. The link calls back right after its own time-out; the extra second keeps that
  // call, so no callback means the command did not go out.
  return korvel::submit_and_wait(
      [link](const std::string& cmd, std::function<void(const std::string&)> on_reply, double t) {
        link->submit(korvel::Bytes(cmd), std::move(on_reply), t);
      },
      command, timeout, timeout + 1.0);
}

void Daemon::_on_scanner_server_connected(bool ok) {
  auto st = status;
  dispatcher->post([st, ok] { st->scanner_server_connected = std::optional<bool>(ok); });
}

// ---------------------------------------------------------------------------------------
// Connecting, teardown, stream restart, snapshots

std::shared_ptr<ConnectSession> Daemon::current_session() const {
  korvel::MutexLock l(_session_mu);
  return _session;
}

void Daemon::_set_session(std::shared_ptr<ConnectSession> s) {
  korvel::MutexLock l(_session_mu);
  _session = std::move(s);
}

MainLoop Daemon::_main_loop() {
  std::weak_ptr<Dispatcher> weak = dispatcher;
  return MainLoop{[weak](double delay_s, std::function<void()> fn) {
    if (auto d = weak.lock()) d->post_later(delay_s, std::move(fn));
  }};
}

std::shared_ptr<korvel::SignalNotifier> Daemon::_notifier() {
  if (!_signal_notifier) _signal_notifier = std::make_shared<korvel::SignalNotifier>(_options.signal_options);
  return _signal_notifier;
}

bool Daemon::_recording_enabled() {
  return is_true(*cfg, "recording", "enabled", "false") && korvel::recorder_av_available();
}
bool Daemon::_s3_enabled() { return is_true(*cfg, "s3", "enabled", "false") && korvel::s3_client_available(); }
bool Daemon::_ftp_enabled() { return is_true(*cfg, "ftp", "enabled", "false"); }

namespace {
// An upload queue of a session on the daemon's configuration and database; its status lines
// go to the main log.
template <typename Uploader>
SessionUploader make_session_uploader(std::shared_ptr<const korvel::ConfigMap> cfg,
                                      std::shared_ptr<korvel::DatabaseBackend> db) {
  auto up = std::make_shared<Uploader>(
      std::move(cfg), [](const std::string& text) { korvel::log.info("%s", text); },
      [](std::optional<int64_t>, bool) {}, [] {}, std::move(db));
  return SessionUploader{up, [up] { up->stop(); }};
}
}  // namespace

SessionUploader Daemon::_make_uploader(bool s3) {
  return s3 ? make_session_uploader<korvel::S3Uploader>(cfg, db)
            : make_session_uploader<korvel::FtpUploader>(cfg, db);
}

std::shared_ptr<korvel::AudioRecorder> Daemon::_make_recorder(const std::string& esn,
                                                              std::shared_ptr<korvel::RecordingUploader> s3,
                                                              std::shared_ptr<korvel::RecordingUploader> ftp) {
  return std::make_shared<korvel::AudioRecorder>(
      cfg, esn, [](const std::string& text) { log.info("%s", text); }, std::move(s3), std::move(ftp), db,
      _notifier());
}

void Daemon::_do_connect() {
  korvel::MutexLock l(_mu);
  _do_connect_locked();
}

void Daemon::_do_connect_locked() {
  // The shutdown step may already have run in this batch of the loop (a first connect or a
  // reconnect queued behind it): a session started now would outlive the teardown and use a
  // closed database.
  if (_shutdown.is_set()) return;
  auto [host, port] = _host_port();
  if (host.empty()) {
    log.warning("Cannot connect -- no host configured");
    return;
  }
  try {
    korvel::save_config(*cfg, _ini_path);
    _save_errors_logged.clear();
  } catch (...) {
    // A file that cannot be written (a read-only or full file system, a folder in the way,
    // a value the file cannot keep) fails every save alike: tearing the session down to
    // try again would only cut the audio, again and again, and never write it. The session
    // goes on with the settings in memory, and the next connect tries the save again.
    const std::string error = korvel::current_exception_message();
    // Kept small: errors whose text keeps changing are logged again rather than hoarded.
    if (_save_errors_logged.size() >= 16) _save_errors_logged.clear();
    if (_save_errors_logged.insert(error).second)
      log.error("Could not save the configuration to %s -- connecting anyway: %s", _ini_path, error);
  }

  SessionEnv env;
  env.cfg = cfg;
  env.status = status;
  env.loop = _main_loop();
  env.scanner_lock = scanner_lock;
  env.save_config = [c = cfg, path = _ini_path] { korvel::save_config(*c, path); };
  env.on_snapshot = [this](const korvel::ScannerSnapshot& s) { _on_snapshot(s); };
  env.on_status = [](const std::string& text) { log.info("%s", text); };
  if (_recording_enabled())
    env.make_recorder = [this](const std::string& esn, std::shared_ptr<korvel::RecordingUploader> s3,
                               std::shared_ptr<korvel::RecordingUploader> ftp) {
      return _make_recorder(esn, std::move(s3), std::move(ftp));
    };
  if (_s3_enabled()) env.make_s3_uploader = [this] { return _make_uploader(true); };
  if (_ftp_enabled()) env.make_ftp_uploader = [this] { return _make_uploader(false); };
  env.on_connect_failed = [this](const std::string& message) { _on_connect_failed(message); };
  auto scheduler = _reconnect_scheduler;
  env.on_rtsp_exhausted = [scheduler] {
    if (scheduler) scheduler->schedule();
  };
  env.tuning = _options.session_tuning;

  auto session = ConnectSession::create(std::move(env));
  _set_session(session);
  session->start(host, port);
}

void Daemon::_on_connect_failed(const std::string& message) {
  log.warning("Connect failed: %s", message);
  status->reconnecting = true;
  if (_reconnect_scheduler) _reconnect_scheduler->schedule();
}

void Daemon::_do_reconnect() {
  // Queued by a fleet command or a watchdog and reached only after the shutdown was asked
  // for: no connection will be tried, so none is announced.
  if (_shutdown.is_set()) return;
  log.info("Reconnecting...");
  _was_reconnecting_episode = true;
  status->reconnecting = true;
  korvel::MutexLock l(_mu);
  _do_disconnect_locked();
  _do_connect_locked();
}

void Daemon::_connect_unless_under_way() {
  if (_shutdown.is_set()) return;
  // A session that is up or still on its way, or a reconnect already queued, brings the
  // scanner back by itself: a second connect would only cut it short.
  std::shared_ptr<ConnectSession> s = current_session();
  if (s && !s->stopped() && (s->scanner_link() || status->connecting.load())) return;
  if (_reconnect_scheduler && _reconnect_scheduler->scheduled()) return;
  _do_reconnect();
}

void Daemon::_do_disconnect_blocking() {
  korvel::MutexLock l(_mu);
  _do_disconnect_locked();
}

void Daemon::_do_disconnect_locked() {
  std::shared_ptr<ConnectSession> s = current_session();
  if (s) {
    s->stop();
    // Cleared only when it is still the session that was stopped.
    korvel::MutexLock sl(_session_mu);
    if (_session == s) _session.reset();
  }
  status->connected = false;
  status->rtsp_state = std::string("down");
  recompute(*status);
}

void Daemon::_restart_rtsp() {
  korvel::MutexLock l(_mu);
  std::shared_ptr<ConnectSession> s = current_session();
  if (!s || !status->connected.load()) return;
  s->_start_rtsp_stage(_host_port().first);
}

int Daemon::_offline_threshold() {
  double t = _read_float("connection", "network_ping_timeout", 10.0, -1e9, 1e9);
  double q = std::trunc(t / 0.5);
  int n = q > 1e6 ? 1000000 : static_cast<int>(q);
  return std::max(6, n);
}

void Daemon::_on_snapshot(const korvel::ScannerSnapshot& s) {
  const bool was_connected = status->connected.load();
  if (s.state == korvel::ScannerState::OFFLINE) {
    ++_offline_count;
    const int threshold = _offline_threshold();
    if (was_connected && _offline_count >= threshold) {
      log.warning("Scanner OFFLINE for %d consecutive polls -- scheduling reconnect", _offline_count);
      status->connected = false;
      status->rtsp_state = std::string("reconnecting");
      recompute(*status);
      if (_reconnect_scheduler) _reconnect_scheduler->schedule();
    }
  } else {
    if ((_offline_count > 0 || !was_connected) && _was_reconnecting_episode) {
      log.info("Scanner reconnected");
      _was_reconnecting_episode = false;
    }
    _offline_count = 0;
    status->mark_connected();
    recompute(*status);
    // A favourites write that did not finish left the scanner short of its lists.
    if (!was_connected) _restore_favourites_at_connection();
  }
  std::shared_ptr<ConnectSession> session = current_session();
  if (_rtsp_staleness_wd) _rtsp_staleness_wd->on_snapshot(s);
  if (_rtsp_idle_wd) _rtsp_idle_wd->on_snapshot(s, session ? session->rtsp() : nullptr);
}

// ---------------------------------------------------------------------------------------
// Settings

void Daemon::_warn_once(const std::string& key, const std::string& value, double fallback) {
  {
    std::lock_guard<std::mutex> l(_warned_mu);
    if (!_warned.insert(key + "=" + value).second) return;
  }
  log.warning("Setting %s=%r is not usable -- using %s", key, value, korvel::float_repr(fallback));
}

double Daemon::_read_float(const std::string& section, const std::string& key, double fallback, double lo,
                           double hi) {
  const std::string text = korvel::strip(cfg->get(section, key, ""));
  auto v = korvel::parse_float(text);
  if (!v) return fallback;
  if (!std::isfinite(*v) || *v < lo || *v > hi) {
    _warn_once(section + "." + key, text, fallback);
    return fallback;
  }
  return *v;
}

double Daemon::_rtsp_reboot_ping_wait_seconds() {
  return _read_float("connection", "rtsp_reboot_ping_wait_seconds", 20.0, 0.0, 86400.0);
}
double Daemon::_ftp_write_reboot_wait_seconds() {
  // Below zero means no wait; only an infinite or absurd value falls back.
  return std::max(0.0, _read_float("connection", "ftp_write_reboot_wait_seconds", 90.0, -1e12, 86400.0));
}
int Daemon::_fldp_ftp_connect_retries() {
  const std::string text = korvel::strip(cfg->get("scanner_server", "fldp_ftp_connect_retries", ""));
  auto v = korvel::parse_int(text);
  if (!v) return 3;
  if (*v < 0 || *v > 1000) {
    _warn_once("scanner_server.fldp_ftp_connect_retries", text, 3);
    return 3;
  }
  return static_cast<int>(*v);
}
double Daemon::_fldp_ftp_connect_retry_delay_seconds() {
  return _read_float("scanner_server", "fldp_ftp_connect_retry_delay_seconds", 5.0, 0.0, 3600.0);
}

bool Daemon::_wait(double seconds) {
  if (!(seconds > 0)) return !_shutdown.is_set();
  _clock->sleep(seconds);
  return !_shutdown.is_set();
}

// ---------------------------------------------------------------------------------------
// Fleet-server handlers

// Marks a fleet handler at work for the shutdown step's bounded wait.
struct Daemon::FleetBusy {
  explicit FleetBusy(Daemon& d) : d(d) {
    ++d._fleet_busy;
    d._fleet_idle.clear();
  }
  ~FleetBusy() {
    if (--d._fleet_busy == 0) d._fleet_idle.set();
  }
  Daemon& d;
};

korvel::FleetStatusReport Daemon::_scanner_server_status_snapshot() {
  SnapshotPtr snap = status->last_snapshot.load();
  std::string system, department, channel, frequency;
  if (snap) {
    const auto& gsi = snap->gsi;
    const auto& glg = snap->glg;
    system = !gsi.system_name.empty() ? gsi.system_name : glg.name1;
    department = !gsi.dept_name.empty() ? gsi.dept_name : glg.name2;
    channel = !gsi.chan_name.empty() ? gsi.chan_name : glg.name3;
    if (!gsi.frequency.empty()) frequency = gsi.frequency;
    else if (!glg.frequency.empty()) frequency = glg.frequency + " MHz";
  }
  const std::string host = _host_port().first;
  korvel::FleetStatusReport r = korvel::FleetStatusReport::object();
  r["esn"] = status->esn.load();
  r["connected"] = status->connected.load();
  r["state"] = snap ? snap->state : std::string();
  r["rtsp_state"] = status->rtsp_state.load();
  r["system"] = system;
  r["department"] = department;
  r["channel"] = channel;
  r["frequency"] = frequency;
  r["host"] = host;
  r["app_version"] = korvel::config::VERSION;
  r["client"] = "trelane";
  auto addrs = nlohmann::ordered_json::array();
  for (const auto& itf : korvel::list_local_interfaces()) addrs.push_back(itf.ip);
  r["client_addresses"] = addrs;
  return r;
}

korvel::RemoteCommandResult Daemon::_reboot_scanner_from_scanner_server() {
  FleetBusy busy(*this);
  if (_shutdown.is_set()) {
    log.warning("scanner_server: reboot skipped -- shutting down");
    return {false, "", "service shutting down"};
  }
  const std::string host = _host_port().first;
  if (host.empty()) {
    log.warning("scanner_server: reboot skipped -- no scanner host configured");
    return {false, "", "no scanner host configured"};
  }
  std::shared_ptr<ConnectSession> s = current_session();
  if (!s || s->stopped() || !s->scanner_link()) {
    // Nothing can carry the command: reporting it as sent would be false. The fleet asked
    // for a working scanner all the same, and without a first connect (autoconnect off)
    // this command is what connects the service: connect now -- no reboot was sent, so
    // there is nothing to wait for.
    log.warning("scanner_server: reboot skipped -- no active scanner link");
    dispatcher->post([this] { _connect_unless_under_way(); });
    return {false, "", "no active scanner link"};
  }
  // The link gives up after 2.0 s; the wait here is a little longer, so a reply that comes
  // just inside the link's time-out is still taken.
  korvel::SendCommand send = korvel::make_send_command(
      [this](const std::string& command, std::function<void(const std::string&)> on_reply, double) {
        _current_link_submit(korvel::Bytes(command), std::move(on_reply), 2.0);
      },
      2.5);
  std::string reply = send("MSM,0300\r");
  const std::string response = reply.empty() ? "(no response)" : reply;
  log.info("scanner_server: reboot command sent (MSM,0300) -> %s", response);
  status->reconnecting = true;
  _do_disconnect_blocking();
  const double wait = _rtsp_reboot_ping_wait_seconds();
  log.info("scanner_server: waiting %.0fs for scanner reboot...", wait);
  _wait(wait);
  dispatcher->post([this] { _do_reconnect(); });
  return {true, response, ""};
}

korvel::RemoteCommandResult Daemon::_power_cycle_scanner_from_scanner_server() {
  FleetBusy busy(*this);
  if (_shutdown.is_set()) {
    log.warning("scanner_server: power cycle skipped -- shutting down");
    return {false, "", "service shutting down"};
  }
  if (korvel::to_lower(cfg->get("power_cycle", "enabled", "false")) != "true") {
    log.warning(
        "scanner_server: power cycle requested but [power_cycle] is not enabled on this instance -- ignoring");
    return {false, "", "power cycle not enabled on this instance"};
  }
  std::string chip = korvel::strip(cfg->get("power_cycle", "gpio_chip", ""));
  if (chip.empty()) chip = "/dev/gpiochip1";
  const std::string line_text = cfg->get("power_cycle", "gpio_line", "");
  auto line = korvel::parse_int(korvel::strip(line_text));
  if (!line || *line < 0 || *line > 0xFFFF)
    return {false, "", "invalid gpio_line configured: " + korvel::repr_text(line_text)};
  // The relay cuts the scanner's power: an off time beyond a minute is taken as a slip.
  const double off = _read_float("power_cycle", "off_seconds", 5.0, 0.0, 60.0);

  log.info("scanner_server: tearing down current session before power cycle");
  status->reconnecting = true;
  _do_disconnect_blocking();
  korvel::RemoteCommandResult result;
  try {
    PowerCycleDeps deps;
    deps.gpio = _options.gpio;
    deps.clock = _clock;
    const double started = _clock->monotonic();
    power_cycle_scanner(chip, static_cast<int>(*line), off, deps);
    if (_shutdown.is_set() && _clock->monotonic() - started < off) {
      // The shutdown released the relay early: the scanner may never have lost power.
      log.warning("scanner_server: power cycle cut short by shutdown");
      result = {false, "", "power cycle cut short by shutdown"};
    } else {
      result = {true, "power cut for " + korvel::format_fixed(off, 0) + "s on " + chip + " line " +
                          std::to_string(*line) + ", then restored",
                ""};
    }
  } catch (...) {
    log.exception("scanner_server: GPIO power cycle failed");
    result = {false, "", korvel::current_exception_message()};
  }
  dispatcher->post([this] { _do_reconnect(); });
  if (result.success) log.info("scanner_server: %s -- reconnecting", result.response);
  return result;
}

korvel::FldpApplyResult Daemon::_apply_fldp_from_scanner_server(const std::string& fldp_json) {
  FleetBusy busy(*this);
  log.debug("scanner_server: _apply_fldp_from_scanner_server entered");
  if (_shutdown.is_set()) {
    // Left pending on the fleet server, untouched; the next start discards it (a packet
    // found pending at start-up is never applied), so it has to be pushed again.
    log.warning("scanner_server: FLDP apply skipped -- shutting down");
    return {false, "service shutting down", true};
  }
  const std::string host = _host_port().first;
  if (host.empty()) {
    log.warning("scanner_server: FLDP apply skipped -- no scanner host configured");
    return {false, "no scanner host configured", false};
  }
  korvel::FtpAccount rd = _options.scanner_ftp_read_credentials ? _options.scanner_ftp_read_credentials()
                                                                : korvel::get_scanner_ftp_read_credentials();
  korvel::FtpAccount wr = _options.scanner_ftp_write_credentials ? _options.scanner_ftp_write_credentials()
                                                                 : korvel::get_scanner_ftp_write_credentials();
  if (rd.first.empty() || wr.first.empty()) {
    log.warning("scanner_server: FLDP apply skipped -- FTP read/write credentials not configured");
    return {false, "scanner FTP read/write credentials not configured", false};
  }
  korvel::FldpApplyOptions o = _fldp_apply_options();
  try {
    // Read and sized while the audio still runs: a packet that cannot be applied must not
    // cut the recording.
    korvel::check_fldp_packet(fldp_json, o);
  } catch (...) {
    log.exception("scanner_server: FLDP apply failed");
    log.info("scanner_server: FLDP packet refused before stopping RTSP -- the audio stream goes on");
    return {false, korvel::current_exception_message(), false};
  }
  korvel::FldpApplyResult result;
  {
    // A restore of the lists is at work -- most often the one this packet's own failed
    // write started as its handler returned. It takes the write and the reboot wait, which
    // may last many minutes: waiting for it here would hold the fleet link (no status
    // pushes, no reboot or power-cycle polls) and would apply this packet even when the
    // fleet has replaced it meanwhile. So the answer is busy at once: not counted as an
    // attempt, and the packet the fleet holds then is fetched again at a later poll.
    if (!_favourites->try_claim()) {
      log.warning("scanner_server: FLDP apply deferred -- the favourites lists are being restored");
      return {false, "the favourites lists are being restored", true, true};
    }
    FavouritesRelease release{[f = _favourites] { f->release(); }};
    std::shared_ptr<ConnectSession> s = current_session();
    if (!s || s->stopped() || !s->scanner_link()) {
      // Write mode is entered and left through the UDP link: without one the scanner could
      // be left in write mode. Retry when a session is up.
      log.warning("scanner_server: FLDP apply deferred -- no active scanner link");
      return {false, "no active scanner link", true};
    }
    result = _apply_fldp_in_write_mode(s, host, rd, wr, fldp_json, o);
  }
  // A write that failed after it changed the scanner's folder, and whose restore in write
  // mode failed too, left the scanner short of its lists. Leaving write mode rebooted the
  // scanner: this is its next connection, and the last attempt of a packet is followed by
  // no other apply that would restore them first.
  if (!result.success && !_shutdown.is_set()) dispatcher->post([this] { _restore_favourites_at_connection(); });
  return result;
}

korvel::FldpApplyResult Daemon::_apply_fldp_in_write_mode(const std::shared_ptr<ConnectSession>& s,
                                                          const std::string& host, const korvel::FtpAccount& rd,
                                                          const korvel::FtpAccount& wr, const std::string& fldp_json,
                                                          const korvel::FldpApplyOptions& o) {
  std::shared_ptr<WriteMode> write_mode = _write_mode;
  korvel::SendCommand send_command = _write_mode_sender();

  log.info("scanner_server: applying pending FLDP to %s over FTP", host);
  *status->ftp_active = true;
  _stop_rtsp_for_ftp(s);
  const double wait = _ftp_write_reboot_wait_seconds();
  log.debug("scanner_server: calling apply_pending_fldp_with_retry (connect_retries=%d, connect_retry_delay=%.0fs)",
            _fldp_ftp_connect_retries(), _fldp_ftp_connect_retry_delay_seconds());

  korvel::FldpApplyResult result;
  try {
    korvel::apply_pending_fldp_with_retry(host, rd.first, rd.second, wr.first, wr.second, fldp_json, send_command,
                                          _fldp_ftp_connect_retries(), _fldp_ftp_connect_retry_delay_seconds(), o);
    log.debug("scanner_server: apply_pending_fldp_with_retry returned successfully");
    if (write_mode->on()) {
      // Written, but without the leave command the scanner neither reboots nor leaves write
      // mode: not a success, and another attempt brings a leave command of its own.
      log.error("scanner_server: FLDP write to %s completed but EFM,KOVALD was not sent -- the scanner may stay in "
                "FTP write mode",
                host);
      result = {false, "EFM,KOVALD could not be sent after the write", true};
    } else {
      result = {true, "", false};
      log.info(
          "scanner_server: FLDP write to %s completed -- scanner will reboot (EFM write always triggers one, same "
          "as the manual FTP Write button) -- waiting %.0fs before resuming RTSP",
          host, wait);
      _wait(wait);
      log.debug("scanner_server: reboot wait done -- resuming RTSP");
    }
  } catch (const korvel::WriteModeRebootTriggered& e) {
    log.exception("scanner_server: FLDP apply failed after entering FTP write mode");
    result = {false, e.what(), true};
    if (write_mode->on()) {
      log.error("scanner_server: FLDP write failed and EFM,KOVALD was not sent -- the scanner may stay in FTP "
                "write mode");
    } else {
      log.info(
          "scanner_server: FLDP write failed but still reached EFM,KOVALD -- scanner will reboot the same as on "
          "success -- waiting %.0fs before resuming RTSP",
          wait);
      _wait(wait);
    }
  } catch (const StoppedByShutdown& e) {
    log.info("scanner_server: FLDP apply stopped before entering FTP write mode -- shutting down");
    result = {false, e.what(), true};
  } catch (const std::exception& e) {
    log.exception("scanner_server: FLDP apply failed");
    const bool retryable = korvel::is_connection_failure(e);
    result = {false, e.what(), retryable};
    log.info("scanner_server: FLDP apply failed before entering FTP write mode -- resuming RTSP immediately, no "
             "reboot wait");
  } catch (...) {
    log.exception("scanner_server: FLDP apply failed");
    result = {false, korvel::current_exception_message(), false};
    log.info("scanner_server: FLDP apply failed before entering FTP write mode -- resuming RTSP immediately, no "
             "reboot wait");
  }
  dispatcher->post([this] { _restart_rtsp(); });
  *status->ftp_active = false;
  return result;
}

korvel::FldpApplyOptions Daemon::_fldp_apply_options() {
  korvel::FldpApplyOptions o = _options.fldp_options;
  if (o.config_dir.empty()) {
    // The configuration directory keeps the favourites backups beside the INI file.
    const size_t slash = _ini_path.rfind('/');
    o.config_dir = slash == std::string::npos ? std::string(".") : _ini_path.substr(0, slash);
  }
  if (o.esn.empty()) o.esn = status->esn.load();
  return o;
}

korvel::SendCommand Daemon::_write_mode_sender() {
  // Write mode is tracked here so that the shutdown knows whether the scanner still waits
  // for its leave command, and so that no line claims a leave command that never went out.
  std::shared_ptr<WriteMode> write_mode = _write_mode;
  return [this, write_mode](const std::string& command) -> std::string {
    if (command == korvel::ENTER_WRITE_MODE_COMMAND) {
      // After a shutdown request nothing enters write mode: the shutdown would have to wait
      // out the whole write, or cut it off.
      if (_shutdown.is_set() || !write_mode->try_enter())
        throw StoppedByShutdown("shutting down -- FTP write mode not entered");
      return _send_over_link(command, 5.0).value_or("");
    }
    if (command == korvel::LEAVE_WRITE_MODE_COMMAND) {
      if (!write_mode->claim_leave()) {
        // The shutdown step sent it (or is sending it): a second one would reboot again.
        write_mode->wait_off(6.0);
        return "";
      }
      if (std::optional<std::string> reply = _send_over_link(command, 5.0)) {
        write_mode->left();
        return *reply;
      }
      write_mode->leave_failed();
      log.error("scanner_server: EFM,KOVALD could not be sent (no active scanner link) -- the scanner may stay in "
                "FTP write mode");
      return "";
    }
    return _send_over_link(command, 5.0).value_or("");
  };
}

void Daemon::_stop_rtsp_for_ftp(const std::shared_ptr<ConnectSession>& s) {
  if (auto rtsp = s->rtsp()) {
    log.debug("scanner_server: stopping RTSP before FTP attempt");
    rtsp->stop();
    s->clear_rtsp();
    log.debug("scanner_server: RTSP stop() returned -- starting FTP attempt");
  } else {
    log.debug("scanner_server: no active RTSP session to stop before FTP attempt");
  }
}

// ---------------------------------------------------------------------------------------
// Favourites restore at a connection

void Daemon::_restore_favourites_at_connection() {
  if (_shutdown.is_set()) return;
  try {
    if (!korvel::detail::marked_fldp_backup(_fldp_apply_options())) return;
  } catch (...) {
    // A mark that cannot be read is still a mark: the restore reports what is wrong with it.
  }
  if (_restore_thread && _restore_thread->is_alive()) return;
  if (_restore_failures.load() >= kMaxFavouritesRestoreFailures) {
    if (!_restore_given_up.exchange(true))
      log.error("Favourites restore: failed %d times -- not tried again at a connection until the service restarts "
                "(a favourites packet from the fleet server restores the lists before it is applied)",
                kMaxFavouritesRestoreFailures);
    return;
  }
  // Counted as busy from now on, so that a shutdown right after this waits for it.
  auto busy = std::make_shared<FleetBusy>(*this);
  _restore_thread = korvel::start_thread("fldp-restore", [this, busy] { _restore_favourites(); });
}

void Daemon::_restore_favourites() {
  if (_shutdown.is_set()) return;
  // A favourites apply under way restores from the mark itself before it writes.
  if (!_favourites->try_claim()) return;
  FavouritesRelease release{[f = _favourites] { f->release(); }};
  const std::string host = _host_port().first;
  if (host.empty()) return;
  korvel::FtpAccount wr = _options.scanner_ftp_write_credentials ? _options.scanner_ftp_write_credentials()
                                                                 : korvel::get_scanner_ftp_write_credentials();
  if (wr.first.empty()) {
    log.warning("Favourites restore: skipped -- FTP write credentials not configured");
    return;
  }
  std::shared_ptr<ConnectSession> s = current_session();
  if (!s || s->stopped() || !s->scanner_link()) return;  // the next connection tries again
  // The connection's own audio stage may not have run yet: it waits while ftp_active is
  // set (set below before any client is looked for), and the restart posted at the end
  // starts the stream.
  log.warning("Favourites restore: the last favourites write to %s did not finish -- writing the lists back from "
              "the backup",
              host);
  std::shared_ptr<WriteMode> write_mode = _write_mode;
  korvel::SendCommand send_command = _write_mode_sender();
  *status->ftp_active = true;
  _stop_rtsp_for_ftp(s);
  const double wait = _ftp_write_reboot_wait_seconds();
  bool left = false;
  try {
    if (korvel::restore_marked_fldp_backup(host, wr.first, wr.second, send_command, _fldp_apply_options())) {
      left = !write_mode->on();
      if (left) {
        _restore_failures = 0;
        log.info("Favourites restore: lists written back to %s -- scanner will reboot -- waiting %.0fs before "
                 "resuming RTSP",
                 host, wait);
      } else {
        ++_restore_failures;
      }
    }
  } catch (const korvel::WriteModeRebootTriggered&) {
    ++_restore_failures;
    left = !write_mode->on();
    log.exception("Favourites restore: failed after entering FTP write mode -- tried again at the next connection");
  } catch (const StoppedByShutdown&) {
    log.info("Favourites restore: stopped before entering FTP write mode -- shutting down");
  } catch (...) {
    ++_restore_failures;
    log.exception("Favourites restore: failed -- tried again at the next connection");
  }
  // Leaving write mode reboots the scanner, whatever the outcome of the write.
  if (left) _wait(wait);
  dispatcher->post([this] { _restart_rtsp(); });
  *status->ftp_active = false;
}

// ---------------------------------------------------------------------------------------
// Checks at start

namespace {
// The name of the user the service runs as, or its number when it has none.
std::string effective_user_name() {
  const uid_t uid = ::geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}
}  // namespace

void Daemon::_check_at_start() {
  try {
    _check_credentials_at_start();
  } catch (...) {
    log.exception("Credentials: the check at start failed");
  }
  try {
    _check_recordings_folder_at_start();
  } catch (...) {
    log.exception("Recordings folder: the check at start failed");
  }
}

void Daemon::_check_credentials_at_start() {
  using Outcome = korvel::CredentialsCheck::Outcome;
  const korvel::CredentialsCheck c = korvel::check_encrypted_credentials();
  switch (c.outcome) {
    case Outcome::Opened: {
      // Names only: the values are secrets.
      std::string fields = c.fields_set.empty() ? std::string("none") : korvel::join(c.fields_set, ", ");
      if (c.other_fields > 0)
        fields += "; " + std::to_string(c.other_fields) + " other key" + (c.other_fields == 1 ? "" : "s") +
                  " not used by this service";
      log.info("Credentials: %s opens with %s -- fields set: %s", c.enc_path, c.key_path, fields);
      return;
    }
    case Outcome::NoCredentialsFile: {
      // What goes without it: the upload logins and the fleet-server key come from it alone.
      std::vector<std::string> needing;
      if (is_true(*cfg, "s3", "enabled", "false")) needing.push_back("S3 uploads ([s3] enabled)");
      if (_ftp_enabled()) needing.push_back("FTP uploads ([ftp] enabled)");
      if (is_true(*cfg, "scanner_server", "enabled", "false"))
        needing.push_back("the fleet server ([scanner_server] enabled)");
      if (needing.empty()) {
        log.info("Credentials: no s3_creds.enc in %s (nor in its private/ or korvel/ folder) -- running without "
                 "stored secrets",
                 c.search_dir);
      } else {
        log.warning("Credentials: no s3_creds.enc in %s (nor in its private/ or korvel/ folder) -- these get no "
                    "login or key without it: %s",
                    c.search_dir, korvel::join(needing, ", "));
      }
      return;
    }
    case Outcome::NoKey:
      log.error("Credentials: %s cannot be opened: %s (master_private.pem looked for in %s and its private/ and "
                "korvel/ folders) -- nothing is read from it",
                c.enc_path, c.reason, c.search_dir);
      return;
    case Outcome::Unusable:
      log.error("Credentials: %s cannot be opened with %s: %s -- nothing is read from it", c.enc_path, c.key_path,
                c.reason);
      return;
  }
}

void Daemon::_check_recordings_folder_at_start() {
  if (!_recording_enabled()) return;
  const std::string folder = cfg->get("recording", "folder", "");
  if (folder.empty()) return;
  // A missing folder is made at the first transmission: what counts now is that the
  // nearest folder above it that exists lets this user create it. Nothing is created here.
  struct stat st {};
  const bool exists = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  int err = 0;
  const std::string at = config_paths::nearest_existing(folder, st, err);
  if (err == 0 && !S_ISDIR(st.st_mode)) err = ENOTDIR;
  if (err == 0) {
    // The one sure test of writing, for root too and on a read-only mount: a file of our
    // own, made exclusively (never through a link) and removed at once.
    std::string probe = at + "/.trelane-write-check-XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
      err = errno;
    } else {
      ::close(fd);
      ::unlink(probe.c_str());
    }
  }
  if (err == 0) return;
  log.error("Recordings folder %s cannot be %s by user %s: %s -- no transmission can be recorded; set [recording] "
            "folder in %s to a folder this user can write",
            folder, exists ? "written" : "created", effective_user_name(), korvel::os_error_text(err, at), _ini_path);
}

}  // namespace trelane
