/*
 * Tests the conditions in a fixed order and stores the state of the first that holds, so later
 * checks can assume the earlier ones passed.
 */
#include "service/daemon_state.h"

#include <string>

#include "service/status.h"

namespace trelane {

void recompute(DaemonStatus& status) {
  if (status.daemon_state.load() == WAITING_SCANNER_REBOOT) return;
  if (!status.connected.load()) {
    status.daemon_state = std::string(NET_CONN_LOSTED);
    return;
  }
  if (status.rtsp_state.load() != "live") {
    status.daemon_state = std::string(RTSP_LOSTED);
    return;
  }
  // Empty until a first snapshot is stored, which falls through to NORMAL_MODE.
  auto snap = status.last_snapshot.load();
  if (snap && snap->state == korvel::ScannerState::PLAYING) {
    status.daemon_state = std::string(RTSP_IS_STREAMING);
    return;
  }
  status.daemon_state = std::string(NORMAL_MODE);
}

}  // namespace trelane
