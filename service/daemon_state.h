// The daemon's overall health state (a plain text kept in DaemonStatus::daemon_state) and
// recompute(), the one function that derives it. Informational: apart from the log-line
// prefix only recompute() and the reboot recovery read it.
#pragma once

namespace trelane {

struct DaemonStatus;

// Start value only; never produced by recompute().
inline constexpr const char* INITIAL_CONN = "INITIAL_CONN";
// Connected, audio live, scanner not receiving.
inline constexpr const char* NORMAL_MODE = "NORMAL_MODE";
// Connected, audio live, last snapshot PLAYING.
inline constexpr const char* RTSP_IS_STREAMING = "RTSP_IS_STREAMING";
// Not connected; wins over every audio condition.
inline constexpr const char* NET_CONN_LOSTED = "NET_CONN_LOSTED";
// Connected, audio not live.
inline constexpr const char* RTSP_LOSTED = "RTSP_LOSTED";
// The audio client gave up and the reboot-by-command cycle runs; only the reboot
// recovery enters and leaves it.
inline constexpr const char* WAITING_SCANNER_REBOOT = "WAITING_SCANNER_REBOOT";

// Derives the health state from `status` and stores it (always, even unchanged), leaving
// WAITING_SCANNER_REBOOT alone. Reads up to four fields, writes one; no lock, no logging,
// never throws. Any thread.
void recompute(DaemonStatus& status);

}  // namespace trelane
