/*
 * Runs recompute over a table of statuses and compares the daemon_state it leaves behind. The rows
 * fix an order of precedence: waiting for a scanner reboot is kept whether or not the scanner is
 * connected, then a lost connection wins, then an RTSP state other than live, and last the
 * snapshot chooses between streaming and normal mode. A second test pins the text of the state
 * constants.
 */
#include "service/daemon_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "service/status.h"

namespace trelane {
namespace {

struct Case {
  const char* start;
  bool connected;
  const char* rtsp;
  const char* snapshot_state;  // nullptr: no snapshot stored yet
  const char* expected;
};

TEST(DaemonStateRecompute, Table) {
  // In the first row connected is false, so NET_CONN_LOSTED wins even though RTSP is live and the
  // snapshot says PLAYING.
  const Case cases[] = {
      {INITIAL_CONN, false, "live", "PLAYING", NET_CONN_LOSTED},
      {NORMAL_MODE, false, "down", nullptr, NET_CONN_LOSTED},
      {WAITING_SCANNER_REBOOT, true, "live", "SCANNING", WAITING_SCANNER_REBOOT},
      {WAITING_SCANNER_REBOOT, false, "down", nullptr, WAITING_SCANNER_REBOOT},
      {INITIAL_CONN, true, "disabled", "SCANNING", RTSP_LOSTED},
      {INITIAL_CONN, true, "down", "PLAYING", RTSP_LOSTED},
      {INITIAL_CONN, true, "connecting", nullptr, RTSP_LOSTED},
      {INITIAL_CONN, true, "reconnecting", nullptr, RTSP_LOSTED},
      {RTSP_LOSTED, true, "live", nullptr, NORMAL_MODE},
      {RTSP_LOSTED, true, "live", "SCANNING", NORMAL_MODE},
      {RTSP_LOSTED, true, "live", "MENU", NORMAL_MODE},
      {RTSP_LOSTED, true, "live", "OFFLINE", NORMAL_MODE},
      {NORMAL_MODE, true, "live", "PLAYING", RTSP_IS_STREAMING},
      {RTSP_IS_STREAMING, true, "live", "PLAYING", RTSP_IS_STREAMING},
  };
  for (const auto& c : cases) {
    DaemonStatus s;
    s.daemon_state = std::string(c.start);
    s.connected = c.connected;
    s.rtsp_state = std::string(c.rtsp);
    // Without a snapshot last_snapshot keeps its default, and a connected scanner with live RTSP
    // must still come out as NORMAL_MODE.
    if (c.snapshot_state) {
      korvel::ScannerSnapshot snap;
      snap.state = c.snapshot_state;
      s.last_snapshot = std::make_shared<const korvel::ScannerSnapshot>(snap);
    }
    recompute(s);
    EXPECT_EQ(s.daemon_state.load(), c.expected)
        << c.start << " connected=" << c.connected << " rtsp=" << c.rtsp << " snap="
        << (c.snapshot_state ? c.snapshot_state : "none");
  }
}

TEST(DaemonStateRecompute, ConstantsAreTheirOwnNames) {
  // EXPECT_STREQ compares the characters, where EXPECT_EQ on two C strings would compare
  // addresses.
  EXPECT_STREQ(INITIAL_CONN, "INITIAL_CONN");
  EXPECT_STREQ(NORMAL_MODE, "NORMAL_MODE");
  EXPECT_STREQ(RTSP_IS_STREAMING, "RTSP_IS_STREAMING");
  EXPECT_STREQ(NET_CONN_LOSTED, "NET_CONN_LOSTED");
  EXPECT_STREQ(RTSP_LOSTED, "RTSP_LOSTED");
  EXPECT_STREQ(WAITING_SCANNER_REBOOT, "WAITING_SCANNER_REBOOT");
}

}  // namespace
}  // namespace trelane
