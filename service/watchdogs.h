// The recovery jobs that watch the connection from outside a session:
//
//   RtspStalenessWatchdog    a live transmission whose audio went silent -> reconnect
//   RtspIdleRefreshWatchdog  an audio client idle for long -> fresh client, while quiet
//   RtspStuckWatchdog        audio down for long while the scanner answers -> full
//                            disconnect and reconnect (checks every 30 s)
//   PeriodicRebootScheduler  routine "MSM,0300" reboot at a fixed period, when enabled
//   RetentionSweep           the retention sweep at start and then once a day
//
// Each is built once by the daemon and lives as long as the process; sessions come and go
// beneath them. The checks run on the main thread (snapshot handling, or main-loop timers
// that re-arm themselves); blocking work runs on short-lived threads of their own. Posted
// work and threads keep what they use alive, so nothing reaches freed memory whatever
// outlives what.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/config.h"
#include "core/database.h"
#include "core/models.h"
#include "core/rtsp.h"
#include "service/session.h"

namespace trelane {

struct DaemonStatus;

// Silence in a PLAYING transmission longer than connection.rtsp_stream_check_timeout
// (5 s; inf: never; nan: 5 s with one warning) schedules one reconnect per silent stretch. Off in display-only mode, where no
// audio ever flows. on_snapshot: main thread only.
class RtspStalenessWatchdog {
 public:
  RtspStalenessWatchdog(std::shared_ptr<DaemonStatus> status, std::shared_ptr<korvel::ConfigMap> cfg,
                        std::function<void()> schedule_reconnect,
                        std::shared_ptr<korvel::Clock> clock = nullptr);
  void on_snapshot(const korvel::ScannerSnapshot& s);

 private:
  std::shared_ptr<DaemonStatus> _status;
  std::shared_ptr<korvel::ConfigMap> _cfg;
  std::function<void()> _schedule_reconnect;
  std::shared_ptr<korvel::Clock> _clock;
  bool _stale_notified = false;
  bool _was_playing = false;
  std::atomic<bool> _warned_timeout{false};
};

// While connected and quiet (not PLAYING), an audio client that has carried no audio for
// connection.rtsp_idle_refresh_seconds (60 s; 0 or less, or inf: never; nan: 60 s with one
// warning) -- counted from the later of the last audio and the client's start -- is
// stopped and replaced on the thread "rtsp-idle-refresh". One refresh at a time, its
// restart included. on_snapshot: main thread only; never blocks.
class RtspIdleRefreshWatchdog {
 public:
  using StopRtsp = std::function<void(const std::shared_ptr<korvel::RTSPClient>&)>;
  RtspIdleRefreshWatchdog(std::shared_ptr<DaemonStatus> status, std::shared_ptr<korvel::ConfigMap> cfg,
                          StopRtsp stop_rtsp, std::function<void()> restart_rtsp,
                          std::shared_ptr<korvel::Clock> clock = nullptr);
  void on_snapshot(const korvel::ScannerSnapshot& s,
                   const std::shared_ptr<korvel::RTSPClient>& current_rtsp);
  bool refresh_in_progress() const;

 private:
  struct State;
  std::shared_ptr<State> _s;
};

// Every `interval_s` (30 s) on the main thread: when connected, the audio stream "down"
// and down for maintenance.rtsp_stuck_watchdog_seconds (30 s; 0 or less: 30 s; inf: never;
// nan: 30 s with one warning) or more, it clears rtsp_down_since (one action per episode),
// sets reconnecting and, on the thread "rtsp-watchdog-reconnect", tears the session down
// (blocking) and then posts the daemon's reconnect.
class RtspStuckWatchdog {
 public:
  RtspStuckWatchdog(std::shared_ptr<DaemonStatus> status, std::shared_ptr<korvel::ConfigMap> cfg,
                    MainLoop loop, std::function<void()> do_disconnect,
                    std::function<void()> do_reconnect, double interval_s = 30.0,
                    std::shared_ptr<korvel::Clock> clock = nullptr);
  // Arms the first check one interval from now.
  void start();
  double _stuck_threshold_s() const;
  // One check; re-arms itself as its last step.
  void _check();

 private:
  struct State;
  std::shared_ptr<State> _s;
};

// Sends the scanner its soft-reboot command "MSM,0300" every
// maintenance.periodic_reboot_minutes (120) while maintenance.periodic_reboot_enabled is
// "true", through the current session's link, and stamps last_reboot_sent_at (which makes
// the first reconnect after it wait 20 s). Checks run on the main thread and re-arm
// themselves, also after an error.
class PeriodicRebootScheduler {
 public:
  // Queues `command` on the current link; the reply callback gets the reply text ("" after
  // the time-out), on the link's thread, or at once when there is no link.
  using Submit = std::function<void(const korvel::Bytes& command,
                                    std::function<void(const std::string&)> on_reply,
                                    double timeout)>;
  using HostPort = std::function<std::pair<std::string, int>()>;

  static constexpr double DEFAULT_MINUTES = 120.0;
  // Shorter intervals are taken as a mistake: they would reboot the scanner over and over.
  static constexpr long long MIN_INTERVAL_MS = 1000;

  // `scanner_link_submit` null: the command goes out on a UDP socket of its own (thread
  // "scanner-reboot"). `host_port` null: no host, every send is skipped.
  PeriodicRebootScheduler(std::shared_ptr<DaemonStatus> status, std::shared_ptr<korvel::ConfigMap> cfg,
                          MainLoop loop, Submit scanner_link_submit = nullptr,
                          HostPort host_port = nullptr,
                          std::shared_ptr<korvel::Clock> clock = nullptr);
  void start();
  bool _enabled() const;
  // The interval in whole milliseconds; 120 minutes when the setting does not parse, is
  // not a finite number, or gives less than MIN_INTERVAL_MS (with one warning).
  long long _interval_ms() const;
  void _run_check();
  // Sends the command now, enabled or not.
  void send_reboot_command();

 private:
  struct State;
  std::shared_ptr<State> _s;
};

inline constexpr double RETENTION_SWEEP_INTERVAL_S = 86400.0;

// Runs the retention sweep on a "retention-sweep" thread at start() and then every
// `interval_s`, logging "Retention sweep: deleted %d local file(s)" when it deleted any and
// "Retention sweep failed: %s" when it failed. Without a database no sweep runs, but the
// passes go on.
class RetentionSweep {
 public:
  using Sweep = std::function<int(const korvel::ConfigMap&, korvel::DatabaseBackend&)>;
  // `sweep` null: korvel::sweep_old_recordings.
  RetentionSweep(std::shared_ptr<korvel::ConfigMap> cfg, std::shared_ptr<korvel::DatabaseBackend> db,
                 MainLoop loop, double interval_s = RETENTION_SWEEP_INTERVAL_S,
                 Sweep sweep = nullptr);
  // Runs the first pass at once, on the calling thread.
  void start();
  // One pass: starts the worker when a database exists, then queues the next pass.
  void _run();

 private:
  struct State;
  std::shared_ptr<State> _s;
};

}  // namespace trelane
