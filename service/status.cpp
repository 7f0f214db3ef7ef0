/*
 * Switches the connection fields when contact with the scanner is gained or lost, one field after
 * another.
 */
#include "service/status.h"

namespace trelane {

void DaemonStatus::mark_connected() {
  connected = true;
  connecting = false;
  reconnecting = false;
  offline_since = std::nullopt;
  reconnect_attempt = 0;
}

void DaemonStatus::mark_disconnected(MonoTime offline_at) {
  connected = false;
  connecting = false;
  // Losses at 40 and then 50 leave 40, until mark_connected clears it.
  if (!offline_since.load()) offline_since = offline_at;
}

}  // namespace trelane
