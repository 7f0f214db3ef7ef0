// DaemonStatus: the service's one mutable record of its live view of the scanner
// connection. Made once by the Daemon (held in a shared_ptr, so components and log filters
// that may outlive a bounded join keep it alive) and shared with the log filter, the
// connect session, the reconnect scheduler and the watchdogs.
//
// Thread safety: most writes happen on the dispatcher thread, but single fields are also
// assigned on worker threads (poller, audio client, fleet push, watchdogs, reboot
// recovery). Every field is therefore read and written whole: plain flags and counters are
// std::atomic, texts, optional times and the snapshot reference are Synced<T> (a value
// behind a lock of its own, taken for one load or one store). No group of fields changes as
// one unit: mark_connected and mark_disconnected are series of single-field assignments.
//
// Times are seconds of the monotonic clock (korvel::Clock::monotonic); absent = nullopt.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/mutex.h"
#include "core/models.h"
#include "service/daemon_state.h"

namespace trelane {

// A value read and written whole from any thread. load() returns a copy.
template <typename T>
class Synced {
 public:
  Synced() = default;
  explicit Synced(T v) : _value(std::move(v)) {}
  Synced(const Synced&) = delete;
  Synced& operator=(const Synced&) = delete;

  T load() const EXCLUDES(_mu) {
    korvel::MutexLock l(_mu);
    return _value;
  }
  void store(T v) EXCLUDES(_mu) {
    korvel::MutexLock l(_mu);
    // The old value is released after the lock: destroying a snapshot must not happen
    // under it.
    std::swap(_value, v);
  }
  Synced& operator=(T v) {
    store(std::move(v));
    return *this;
  }
  operator T() const { return load(); }

 private:
  mutable korvel::Mutex _mu;
  T _value GUARDED_BY(_mu){};
};

using MonoTime = std::optional<double>;
using SnapshotPtr = std::shared_ptr<const korvel::ScannerSnapshot>;

struct DaemonStatus {
  // Health state shown in front of every main-log line (daemon_state.h).
  Synced<std::string> daemon_state{std::string(INITIAL_CONN)};
  // Outcome of the last fleet-server status push: true ok, false failed, absent none yet.
  Synced<std::optional<bool>> scanner_server_connected;
  // The scanner answers polls.
  std::atomic<bool> connected{false};
  // A connect attempt is between its start and its audio stage.
  std::atomic<bool> connecting{false};
  // A reconnect is under way or asked for and no good snapshot has come since.
  std::atomic<bool> reconnecting{false};
  // When the current loss of contact was first noticed.
  Synced<MonoTime> offline_since;
  // Reconnects scheduled since the last good connection.
  std::atomic<int> reconnect_attempt{0};
  // The ESN the service works under (the scanner's, or a stand-in made from the host).
  Synced<std::string> esn;
  // `esn` came from the scanner itself.
  std::atomic<bool> esn_is_real{false};
  // Audio stream: "down", "connecting", "live", "reconnecting" or "disabled".
  Synced<std::string> rtsp_state{std::string("down")};
  // When the audio client last gave up.
  Synced<MonoTime> rtsp_down_since;
  // When the current audio client was started.
  Synced<MonoTime> rtsp_session_started_at;
  // When audio data last arrived.
  Synced<MonoTime> last_pcm_time;
  // The most recent snapshot of the current poller, OFFLINE ones included; never cleared.
  Synced<SnapshotPtr> last_snapshot;
  // When the periodic maintenance reboot last sent its reboot command.
  Synced<MonoTime> last_reboot_sent_at;
  // A favourites apply works over the scanner's FTP server; polling pauses meanwhile.
  // Shared so that the poller's pause hook (korvel::FtpActiveProxy) can hold it.
  const std::shared_ptr<std::atomic<bool>> ftp_active = std::make_shared<std::atomic<bool>>(false);

  DaemonStatus() = default;
  DaemonStatus(const DaemonStatus&) = delete;
  DaemonStatus& operator=(const DaemonStatus&) = delete;

  // connected true, connecting false, reconnecting false, offline_since absent,
  // reconnect_attempt 0 — in that order; nothing else changes.
  void mark_connected();
  // connected false, connecting false; offline_since := offline_at only when it is absent.
  void mark_disconnected(MonoTime offline_at = std::nullopt);
};

}  // namespace trelane
