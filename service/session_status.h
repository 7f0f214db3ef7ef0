// How the session and the recovery jobs read and write the daemon's status record: one
// place that knows the record's field types, so the rest of these modules reads as the
// decisions it makes. Every access is one whole-field read or write, safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/models.h"
#include "core/poller.h"
#include "service/daemon_state.h"
#include "service/status.h"

namespace trelane::st {

// Free functions that read and write the fields of a DaemonStatus, hiding whether a field is a
// std::atomic or a Synced value. Getters hand back copies, so a result does not follow later
// writes. Each call stands alone: a caller that reads connected and then rtsp_state may see two
// different moments and must tolerate that. Two helpers go further than one field access:
// recompute hands the whole record on, and ftp_active_proxy passes out a live flag.
inline bool connected(const DaemonStatus& s) { return s.connected.load(); }
inline void set_connected(DaemonStatus& s, bool v) { s.connected.store(v); }
inline bool connecting(const DaemonStatus& s) { return s.connecting.load(); }
inline void set_connecting(DaemonStatus& s, bool v) { s.connecting.store(v); }
inline bool reconnecting(const DaemonStatus& s) { return s.reconnecting.load(); }
inline void set_reconnecting(DaemonStatus& s, bool v) { s.reconnecting.store(v); }
inline std::optional<double> offline_since(const DaemonStatus& s) { return s.offline_since.load(); }
// Overwrites whatever time is there, unlike mark_disconnected, which keeps an existing one.
inline void set_offline_since(DaemonStatus& s, std::optional<double> v) { s.offline_since.store(v); }
inline int reconnect_attempt(const DaemonStatus& s) { return s.reconnect_attempt.load(); }
// A plain store: reading the count and storing one more are two steps, so counting up relies on
// one thread doing it at a time.
inline void set_reconnect_attempt(DaemonStatus& s, int v) { s.reconnect_attempt.store(v); }
inline std::string esn(const DaemonStatus& s) { return s.esn.load(); }
inline void set_esn(DaemonStatus& s, const std::string& v) { s.esn.store(v); }
inline bool esn_is_real(const DaemonStatus& s) { return s.esn_is_real.load(); }
inline void set_esn_is_real(DaemonStatus& s, bool v) { s.esn_is_real.store(v); }
inline std::string rtsp_state(const DaemonStatus& s) { return s.rtsp_state.load(); }
inline void set_rtsp_state(DaemonStatus& s, const std::string& v) { s.rtsp_state.store(v); }
inline std::optional<double> rtsp_down_since(const DaemonStatus& s) { return s.rtsp_down_since.load(); }
inline void set_rtsp_down_since(DaemonStatus& s, std::optional<double> v) { s.rtsp_down_since.store(v); }
inline std::optional<double> rtsp_session_started_at(const DaemonStatus& s) {
  return s.rtsp_session_started_at.load();
}
inline void set_rtsp_session_started_at(DaemonStatus& s, std::optional<double> v) {
  s.rtsp_session_started_at.store(v);
}
inline std::optional<double> last_pcm_time(const DaemonStatus& s) { return s.last_pcm_time.load(); }
inline void set_last_pcm_time(DaemonStatus& s, std::optional<double> v) { s.last_pcm_time.store(v); }
// Null until the first set_last_snapshot. A holder keeps its snapshot alive and unchanged even
// after a newer one replaces it here.
inline SnapshotPtr last_snapshot(const DaemonStatus& s) { return s.last_snapshot.load(); }
// Copies the snapshot into a new const object, so the caller may go on changing its own. The copy
// is made before store() takes the field's lock.
inline void set_last_snapshot(DaemonStatus& s, const korvel::ScannerSnapshot& v) {
  s.last_snapshot.store(std::make_shared<const korvel::ScannerSnapshot>(v));
}
inline std::optional<double> last_reboot_sent_at(const DaemonStatus& s) { return s.last_reboot_sent_at.load(); }
inline void set_last_reboot_sent_at(DaemonStatus& s, std::optional<double> v) { s.last_reboot_sent_at.store(v); }
inline std::string daemon_state(const DaemonStatus& s) { return s.daemon_state.load(); }
inline void set_daemon_state(DaemonStatus& s, const std::string& v) { s.daemon_state.store(v); }
// The qualified name matters: an unqualified call would find this wrapper as well.
inline void recompute(DaemonStatus& s) { trelane::recompute(s); }
using trelane::RTSP_LOSTED;
using trelane::WAITING_SCANNER_REBOOT;

// The poller's pause flag over the status record's ftp_active; it shares the flag.
inline std::shared_ptr<const korvel::FtpActiveProxy> ftp_active_proxy(const std::shared_ptr<DaemonStatus>& s) {
  // `s` must not be null. The pointer to the flag is handed on, not one to the record, so the
  // proxy need not keep the whole DaemonStatus alive.
  return std::make_shared<korvel::FtpActiveProxy>(s->ftp_active);
}

}  // namespace trelane::st
