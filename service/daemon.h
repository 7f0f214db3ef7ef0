// Daemon: the service's orchestrator, one per process, built and run on the main thread.
// It owns every long-lived object (configuration, database, status record, dispatcher,
// the per-scanner lock, the current connect session, the recovery jobs and the
// fleet-server client) and ties them together:
//   - setup(): configuration directory, INI file, log level, database, components;
//   - run_forever(): the periodic jobs, the first-connect decision and the dispatcher loop
//     on the calling thread, until request_shutdown() has run the shutdown step;
//   - connect, teardown, stream restart and snapshot handling for the sessions;
//   - the fleet-server handlers: status report, reboot, power cycle, favourites apply;
//   - the favourites restore at a connection: when a favourites write did not finish and
//     its own restore in write mode failed too, the scanner's lists are written back from
//     the backup on a thread of its own ("fldp-restore") as soon as the scanner is
//     connected again, whether or not a packet is pending. A packet that comes meanwhile
//     is answered busy at once and never holds the fleet link: the fleet client fetches
//     the packet again at a later poll, once the restore is over.
//
// Threads: "fldp-restore", one at a time, for the favourites restore at a connection. Its
// methods run on the main thread (dispatcher callbacks) unless a comment says otherwise;
// the fleet handlers run on the fleet client's "scanner-server-push" thread, teardown also
// on watchdog threads. One daemon mutex
// serialises teardown, connect and stream restart, whatever thread they run on. The
// fleet handlers' long waits end early when a shutdown is requested, and a handler that
// finds a shutdown requested starts nothing.
//
// Shutdown finishes what was started with a peer: it waits (bounded) for a fleet command
// or a favourites restore under way and its acknowledgement, and a scanner put into FTP
// write mode gets the leave command over the link before the link is stopped (no wait for
// it when no link is left to carry it).
//
// Lifetime: in the service the process ends after run_forever() returns, without
// destroying the daemon. Tests may destroy it after run_forever() has returned: the
// destructor stops what still runs, waiting a bounded time for the fleet client's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/base/clock.h"
#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/base/thread.h"
#include "core/config.h"
#include "core/database.h"
#include "core/fldp_apply_client.h"
#include "core/models.h"
#include "core/scanner_ftp.h"
#include "core/scanner_server_client.h"
#include "core/signal_notifier.h"
#include "core/single_instance.h"
#include "core/platform/gpio_line.h"
#include "service/dispatcher.h"
#include "service/reconnect.h"
#include "service/session.h"
#include "service/status.h"
#include "service/watchdogs.h"

namespace trelane {

// What tests and benchmarks change; the defaults are the service's own.
struct DaemonOptions {
  // Waits of the fleet handlers and the relay's off time; null: the system clock.
  std::shared_ptr<korvel::Clock> clock;
  // Waits, ports and probes of every connect session.
  SessionTuning session_tuning;
  // Folder of the per-scanner lock files; empty: the system temporary folder.
  std::string lock_dir;
  // The fleet-server client's options (certificate authority, credentials loader, ...).
  korvel::ScannerServerClientOptions fleet_options;
  korvel::SignalNotifierOptions signal_options;
  // The favourites apply's options (its config_dir and esn are filled in per call).
  korvel::FldpApplyOptions fldp_options;
  // The scanner FTP accounts; null: the credentials file.
  std::function<korvel::FtpAccount()> scanner_ftp_read_credentials;
  std::function<korvel::FtpAccount()> scanner_ftp_write_credentials;
  // The relay line; null: the system's GPIO.
  std::shared_ptr<korvel::GpioChip> gpio;
  // Longest wait of the shutdown step for a fleet command (or the favourites restore) that is
  // still at work, handler and acknowledgement together (twice when a favourites write is
  // waited for in between).
  double fleet_handler_shutdown_wait_s = 10.0;
  // Longest further wait of the shutdown step for a favourites write under way in the
  // scanner's FTP write mode to end and leave write mode; after it the shutdown step sends
  // the leave command itself, cutting the write short. Not waited when no scanner link is
  // left to carry the leave command, nor after the write's own leave command found none.
  double write_mode_shutdown_wait_s = 60.0;
  // Multiplies every delay queued on the dispatcher (reconnect waits, periodic checks).
  double dispatcher_delay_scale = 1.0;
  // Stuck-stream check interval.
  double stuck_check_interval_s = 30.0;
};

class Daemon {
 public:
  explicit Daemon(std::optional<std::string> config_dir = std::nullopt, DaemonOptions options = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Fixes the configuration directory, loads the INI file, sets the log level, opens the
  // database (a failure is logged and the service runs without one) and builds the
  // components; the fleet-server client, built last, starts its thread at once.
  // Throws when the configuration directory cannot be used (the entry point reports it).
  void setup();
  // setup(), then the periodic jobs, the first connect when configured, and the dispatcher
  // loop until the shutdown step stops it. Call once, on the main thread.
  void run_forever();
  // Queues the shutdown step; only the first call has an effect. Any thread, returns at once.
  void request_shutdown();
  bool shutdown_requested() const { return _shutdown.is_set(); }

  // ---- Shared objects (for the entry point and tests).
  const std::shared_ptr<DaemonStatus> status;
  const std::shared_ptr<Dispatcher> dispatcher;
  const std::shared_ptr<korvel::ConfigMap> cfg;
  std::shared_ptr<korvel::DatabaseBackend> db;
  const std::string& ini_path() const { return _ini_path; }
  const std::string& db_file() const { return _db_path; }

  // ---- Services handed to other components.
  // (host without surrounding blanks, port; 50536 when not a valid port). Any thread.
  std::pair<std::string, int> _host_port();
  // Submits `command` on the current session's link; without one, calls on_response("")
  // at once on the calling thread. A link that is being stopped drops the command and
  // never answers, so callers bound their own wait. Any thread.
  void _current_link_submit(const korvel::Bytes& command, std::function<void(const std::string&)> on_response,
                            double timeout = 2.0);
  // Outcome of one status push (push thread): stored on the main thread.
  void _on_scanner_server_connected(bool ok);
  void _do_shutdown();
  // Beside "trelane stopped": the uploads the shutdown step counted as left, if any.
  void _log_uploads_left();

  // ---- Connecting, teardown, stream restart, snapshots (main thread unless noted).
  void _do_connect();
  bool _recording_enabled();
  bool _s3_enabled();
  bool _ftp_enabled();
  void _on_connect_failed(const std::string& message);
  void _do_reconnect();
  // _do_reconnect(), unless a session is up or connecting or a reconnect is queued.
  void _connect_unless_under_way();
  // Stops the current session (waiting for its threads) and marks the daemon
  // disconnected. Main thread, "rtsp-watchdog-reconnect", "scanner-server-push".
  void _do_disconnect_blocking();
  // A fresh audio client for the current session when connected. Main thread and
  // "rtsp-idle-refresh".
  void _restart_rtsp();
  void _on_snapshot(const korvel::ScannerSnapshot& s);
  // The OFFLINE count at which a connected daemon asks for a reconnect.
  int _offline_threshold();

  // ---- Fleet-server handlers ("scanner-server-push" thread).
  korvel::FleetStatusReport _scanner_server_status_snapshot();
  korvel::RemoteCommandResult _reboot_scanner_from_scanner_server();
  korvel::RemoteCommandResult _power_cycle_scanner_from_scanner_server();
  // The packet is read and held against its bounds before the audio stops: a malformed or
  // oversized one is refused, not to be retried, with the stream untouched. A restore of the
  // lists under way is not waited for: the answer is busy at once, which the client does
  // not count as an attempt, and the packet is fetched again at a later poll.
  korvel::FldpApplyResult _apply_fldp_from_scanner_server(const std::string& fldp_json);
  // The apply itself, with the favourites lists claimed: stops the audio, reads, merges and
  // writes in write mode, waits out the reboot and posts the restart of the audio.
  korvel::FldpApplyResult _apply_fldp_in_write_mode(const std::shared_ptr<ConnectSession>& s,
                                                    const std::string& host, const korvel::FtpAccount& rd,
                                                    const korvel::FtpAccount& wr, const std::string& fldp_json,
                                                    const korvel::FldpApplyOptions& o);
  double _rtsp_reboot_ping_wait_seconds();
  double _ftp_write_reboot_wait_seconds();
  int _fldp_ftp_connect_retries();
  double _fldp_ftp_connect_retry_delay_seconds();

  // ---- For tests.
  std::shared_ptr<ConnectSession> current_session() const EXCLUDES(_session_mu);
  int offline_count() const { return _offline_count; }
  ReconnectScheduler* reconnect_scheduler() { return _reconnect_scheduler.get(); }
  korvel::ScannerServerClient* scanner_server_client() { return _scanner_server_client.get(); }

 private:
  class InterruptibleClock;
  struct FleetBusy;
  class WriteMode;
  class FavouritesClaim;

  void _set_session(std::shared_ptr<ConnectSession> s) EXCLUDES(_session_mu);
  void _do_connect_locked() REQUIRES(_mu);
  void _do_disconnect_locked() REQUIRES(_mu);
  std::shared_ptr<korvel::SignalNotifier> _notifier();
  MainLoop _main_loop();
  // Waits `seconds`, ending early at shutdown. Returns false when cut short.
  bool _wait(double seconds);
  // Sends `command` on the current session's link and waits up to about `timeout` s for the
  // reply ("" when none came). nullopt when no link took the command (no session or link,
  // or one being stopped): it did not go out. Any thread.
  std::optional<std::string> _send_over_link(const std::string& command, double timeout);
  // The favourites apply's options, with the configuration directory (for the backups) and
  // the scanner's ESN filled in. Any thread.
  korvel::FldpApplyOptions _fldp_apply_options();
  // The command sender of a favourites write: enter and leave write mode over the current
  // session's link, tracked in _write_mode. Any thread.
  korvel::SendCommand _write_mode_sender();
  // Stops the session's audio client, if any, before the scanner's FTP is used.
  void _stop_rtsp_for_ftp(const std::shared_ptr<ConnectSession>& s);
  // Main thread, when the scanner is connected again and after a favourites apply that
  // failed (the scanner rebooted when write mode was left): starts "fldp-restore" when a
  // favourites write left its mark, none is running, and the restore has not failed
  // kMaxFavouritesRestoreFailures times in this process (a restore that fails in write mode
  // reboots the scanner, which may bring a reconnect and so another restore).
  void _restore_favourites_at_connection();
  // "fldp-restore": with the polls paused and the audio stopped, restore_marked_fldp_backup
  // over the session's link, the reboot wait when write mode was left, then the audio
  // restart. Skipped while a favourites apply runs (it restores from the mark itself).
  void _restore_favourites();
  static constexpr int kMaxFavouritesRestoreFailures = 3;
  // Shutdown step: waits for a fleet command under way (and its acknowledgement), and makes
  // sure a scanner in FTP write mode gets the leave command while the link still runs.
  void _finish_fleet_command_for_shutdown();
  // Waits up to `seconds` for the fleet client's thread to end and for a handler run
  // directly (outside the client) to return. Real time.
  bool _fleet_command_done(double seconds);
  void _leave_write_mode_for_shutdown();
  void _protect_private_file(const std::string& path);
  // Problems that would otherwise show only when they strike (at the first upload, the
  // first transmission) are told once at start: whether the credentials file opens and
  // what it holds (names only), and whether the recordings folder can be written.
  void _check_at_start();
  void _check_credentials_at_start();
  void _check_recordings_folder_at_start();
  // A number setting: `fallback` when missing or unreadable; `fallback` with one warning
  // per key when not finite or outside [lo, hi].
  double _read_float(const std::string& section, const std::string& key, double fallback, double lo,
                     double hi);
  void _warn_once(const std::string& key, const std::string& value, double fallback);
  SessionUploader _make_uploader(bool s3);
  std::shared_ptr<korvel::AudioRecorder> _make_recorder(const std::string& esn,
                                                        std::shared_ptr<korvel::RecordingUploader> s3,
                                                        std::shared_ptr<korvel::RecordingUploader> ftp);

  const std::optional<std::string> _config_dir;
  DaemonOptions _options;
  const std::shared_ptr<korvel::Clock> _clock;
  std::string _ini_path;
  std::string _db_path;
  // Set by setup when the settings file was refused and the defaults took its place: where
  // the operator's settings are now ("" when they could not be moved aside). Main thread.
  std::optional<std::string> _settings_set_aside;
  // Uploads left for the next start, counted by the shutdown step before the database
  // closes (main thread): by destination, S3 then FTP.
  int64_t _left_for_s3 = 0;
  int64_t _left_for_ftp = 0;
  const std::shared_ptr<korvel::ScannerInstanceLock> scanner_lock;

  // Serialises teardown, connect and stream restart (any thread). Held while a session is
  // stopped, so it is never taken by anything a session's stop waits for.
  korvel::Mutex _mu ACQUIRED_BEFORE(_session_mu);
  mutable korvel::Mutex _session_mu;
  std::shared_ptr<ConnectSession> _session GUARDED_BY(_session_mu);
  // The settings-save failures already logged since the last good save: each distinct one
  // is logged once, not at every connect.
  std::set<std::string> _save_errors_logged GUARDED_BY(_mu);

  std::shared_ptr<ReconnectScheduler> _reconnect_scheduler;
  std::shared_ptr<RtspStalenessWatchdog> _rtsp_staleness_wd;
  std::shared_ptr<RtspIdleRefreshWatchdog> _rtsp_idle_wd;
  std::shared_ptr<RtspStuckWatchdog> _rtsp_stuck_wd;
  std::shared_ptr<PeriodicRebootScheduler> _reboot_scheduler;
  std::shared_ptr<RetentionSweep> _retention_sweep;
  std::shared_ptr<korvel::ScannerServerClient> _scanner_server_client;
  std::shared_ptr<korvel::SignalNotifier> _signal_notifier;

  // Main thread only.
  int _offline_count = 0;
  bool _was_reconnecting_episode = false;

  korvel::Event _shutdown;
  std::atomic<bool> _shutdown_posted{false};
  // A fleet handler or the favourites restore is at work.
  std::atomic<int> _fleet_busy{0};
  korvel::Event _fleet_idle;
  // The scanner's FTP write mode as the favourites writes drove it.
  const std::shared_ptr<WriteMode> _write_mode;
  // A favourites apply or restore is using the scanner's FTP: never two at once.
  const std::shared_ptr<FavouritesClaim> _favourites;
  // Main thread only (and the destructor).
  std::shared_ptr<korvel::ThreadHandle> _restore_thread;
  std::atomic<int> _restore_failures{0};
  std::atomic<bool> _restore_given_up{false};

  std::mutex _warned_mu;
  std::set<std::string> _warned;
};

}  // namespace trelane
