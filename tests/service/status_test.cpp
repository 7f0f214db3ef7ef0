/*
 * Checks a DaemonStatus record on its own, on a single thread: first the values it starts with,
 * then which fields mark_connected() and mark_disconnected() change and which they leave as they
 * were.
 */
#include "service/status.h"

#include <gtest/gtest.h>

#include <memory>

namespace trelane {
namespace {

TEST(DaemonStatusRecord, StartValues) {
  DaemonStatus s;
  EXPECT_EQ(s.daemon_state.load(), "INITIAL_CONN");
  EXPECT_FALSE(s.scanner_server_connected.load().has_value());
  EXPECT_EQ(s.rtsp_state.load(), "down");
  EXPECT_EQ(s.esn.load(), "");
  EXPECT_EQ(s.reconnect_attempt.load(), 0);
  EXPECT_FALSE(s.connected || s.connecting || s.reconnecting || s.esn_is_real || s.ftp_active->load());
  EXPECT_FALSE(s.offline_since.load() || s.rtsp_down_since.load() || s.rtsp_session_started_at.load() ||
               s.last_pcm_time.load() || s.last_reboot_sent_at.load());
  EXPECT_EQ(s.last_snapshot.load(), nullptr);
}

TEST(DaemonStatusRecord, MarkConnectedClearsTheOutageAndNothingElse) {
  DaemonStatus s;
  auto snap = std::make_shared<const korvel::ScannerSnapshot>(korvel::ScannerSnapshot::offline("x"));
  // The fields are moved off their start values first, so a missing reset and an unwanted one
  // would both show. The snapshot is compared as a pointer: it must be the very same object
  // afterwards.
  s.reconnect_attempt = 5;
  s.reconnecting = true;
  s.connecting = true;
  s.offline_since = 12.0;
  s.rtsp_state = std::string("connecting");
  s.daemon_state = std::string("NET_CONN_LOSTED");
  s.last_snapshot = snap;
  s.mark_connected();
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.connecting);
  EXPECT_FALSE(s.reconnecting);
  EXPECT_FALSE(s.offline_since.load());
  EXPECT_EQ(s.reconnect_attempt.load(), 0);
  EXPECT_EQ(s.rtsp_state.load(), "connecting");
  EXPECT_EQ(s.daemon_state.load(), "NET_CONN_LOSTED");
  EXPECT_EQ(s.last_snapshot.load(), snap);
}

TEST(DaemonStatusRecord, MarkDisconnectedKeepsTheFirstStampAndTheReconnectFields) {
  DaemonStatus s;
  s.connected = true;
  s.reconnecting = true;
  s.reconnect_attempt = 3;
  // A call without a stamp leaves offline_since empty, so the 100.0 of the next call still counts
  // as the first. The later 200.0 finds a value and is dropped, which keeps the outage measured
  // from its beginning.
  s.mark_disconnected();
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.offline_since.load());  // no stamp given, none stored
  s.mark_disconnected(100.0);
  EXPECT_EQ(s.offline_since.load(), 100.0);
  s.mark_disconnected(200.0);
  EXPECT_EQ(s.offline_since.load(), 100.0);
  EXPECT_TRUE(s.reconnecting);
  EXPECT_EQ(s.reconnect_attempt.load(), 3);
}

}  // namespace
}  // namespace trelane
