/*
 * Checks that lines written to the main logger gain a prefix built from a shared DaemonStatus,
 * while uploader lines stay bare. The tests install the filter with a status, log, and compare
 * what the fixture's capture or the fleet queue received. The installed filter outlives a single
 * test's statements, so a second install replaces the first and the fixture's destructor removes
 * whatever is left.
 */
#include "service/daemon_log_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/logger.h"
#include "support/log_capture.h"

namespace trelane {
namespace {

// Attaches a capture to the main logger and removes the daemon filter at the end, so the
// other tests of this program see the main logger as it was.
class DaemonLogFilterTest : public ::testing::Test {
 protected:
  ~DaemonLogFilterTest() override { remove_daemon_state_filter(); }
  testsupport::LogCapture cap;
  std::shared_ptr<DaemonStatus> status = std::make_shared<DaemonStatus>();
};

// An unset scanner_server_connected adds nothing after the state, true adds |SS_UP and false adds
// |SS_DOWN, so a missing push outcome stays distinct from a failed one.
TEST_F(DaemonLogFilterTest, PrefixFormsFollowTheFleetPushOutcome) {
  struct Case {
    std::optional<bool> ss;
    const char* state;
    const char* expected;
  } cases[] = {
      {std::nullopt, INITIAL_CONN, "[INITIAL_CONN] "},
      {true, NORMAL_MODE, "[NORMAL_MODE|SS_UP] "},
      {false, NET_CONN_LOSTED, "[NET_CONN_LOSTED|SS_DOWN] "},
  };
  for (const auto& c : cases) {
    status->scanner_server_connected = c.ss;
    status->daemon_state = std::string(c.state);
    EXPECT_EQ(DaemonStateLogFilter::prefix(*status), c.expected);
  }
}

TEST_F(DaemonLogFilterTest, MainLoggerLinesCarryThePrefixWithArgumentsFilledIn) {
  korvel::log.info("before the daemon");
  install_daemon_state_filter(status);
  korvel::log.warning("Connect failed: %s", "no route");
  // The status changes after the install: the filter has to read it when a line is logged, so the
  // next prefix becomes [RTSP_LOSTED|SS_DOWN].
  status->daemon_state = std::string(RTSP_LOSTED);
  status->scanner_server_connected = false;
  korvel::log.info("%d%% sure", 100);
  auto msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "before the daemon");
  EXPECT_EQ(msgs[1], "[INITIAL_CONN] Connect failed: no route");
  EXPECT_EQ(msgs[2], "[RTSP_LOSTED|SS_DOWN] 100% sure");
}

TEST_F(DaemonLogFilterTest, UploaderLinesReachTheFleetQueueWithoutPrefix) {
  install_daemon_state_filter(status);
  // Discards entries queued before this point, which would otherwise upset the exact count of two
  // below.
  korvel::scanner_server_log_handler().drain();
  korvel::uploader_log.info("upload x");
  korvel::log.info("upload x");
  auto entries = korvel::scanner_server_log_handler().drain();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "upload x");
  EXPECT_EQ(entries[1].message, "[INITIAL_CONN] upload x");
}

TEST_F(DaemonLogFilterTest, SecondInstallReplacesTheFirstAndRemoveEndsThePrefix) {
  install_daemon_state_filter(status);
  auto newer = std::make_shared<DaemonStatus>();
  newer->daemon_state = std::string(NORMAL_MODE);
  install_daemon_state_filter(newer);
  korvel::log.info("one");
  remove_daemon_state_filter();
  remove_daemon_state_filter();  // harmless twice
  korvel::log.info("two");
  auto msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "[NORMAL_MODE] one");
  EXPECT_EQ(msgs[1], "two");
}

TEST_F(DaemonLogFilterTest, FilterKeepsItsStatusAliveAfterTheOwnerDropsIt) {
  std::weak_ptr<DaemonStatus> weak = status;
  install_daemon_state_filter(status);
  // Drops the fixture's own reference, so the weak pointer stays valid only if the filter holds a
  // shared one.
  status.reset();
  EXPECT_FALSE(weak.expired());
  korvel::log.info("late line");
  EXPECT_EQ(cap.messages().back(), "[INITIAL_CONN] late line");
}

}  // namespace
}  // namespace trelane
