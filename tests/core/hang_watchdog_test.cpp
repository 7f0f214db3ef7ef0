#include "core/hang_watchdog.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/base/mutex.h"
#include "core/base/thread.h"
#include "core/platform/stack_dump.h"
#include "support/log_capture.h"
#include "support/test_support.h"

using korvel::LogLevel;
using testsupport::LogCapture;
using testsupport::TempDir;

namespace {

bool watchdog_thread_alive() {
  for (const auto& t : korvel::list_threads()) {
    if (t.name == "hang-watchdog") return true;
  }
  return false;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HangWatchdog : public ::testing::Test {
 protected:
  void TearDown() override {
    korvel::stop_hang_watchdog();
    ASSERT_TRUE(testsupport::wait_until([] { return !watchdog_thread_alive(); }));
  }
  std::string file() const { return dir.file("korvel_hang_watchdog.log"); }
  TempDir dir;
};

TEST_F(HangWatchdog, DumpsEveryIntervalShowingABlockedThreadByItsFullName) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a signal back until the thread leaves its blocking call, so a
  // blocked thread cannot answer a stack request there.
  GTEST_SKIP() << "signals are deferred under ThreadSanitizer";
#endif
  korvel::Mutex mu;
  mu.lock();
  auto blocked = korvel::start_thread("worker-blocked-on-the-mutex", [&mu] {
    korvel::MutexLock l(mu);
  });
  LogCapture cap;
  korvel::detail::start_hang_watchdog_in(dir.path(), 5, 0.05);
  EXPECT_TRUE(cap.has("Hang watchdog started — dumping timestamped all-thread stacks every 5s to " + file(),
                      LogLevel::Info));
  EXPECT_EQ(korvel::stack_dump::fatal_dump_target(), file());

  ASSERT_TRUE(testsupport::wait_until([&] { return count(testsupport::read_file(file()), "(dumping every 5s) ===") >= 2; }));
  korvel::stop_hang_watchdog();
  mu.unlock();
  ASSERT_TRUE(blocked->join(10.0));

  std::string text = testsupport::read_file(file());
  EXPECT_EQ(text.rfind("\n=== ", 0), 0u);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n=== \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(dumping every 5s\) ===\nThread \d+ "hang-watchdog" \(current thread)")))
      << text;
  // The blocked thread, by its full name, with the lock call in its stack.
  size_t at = text.find("\"worker-blocked-on-the-mutex\" (most recent call first):\n");
  ASSERT_NE(at, std::string::npos) << text;
  std::string section = text.substr(at, text.find("\n\n", at) - at);
  EXPECT_NE(section.find("lock"), std::string::npos) << section;
  EXPECT_EQ(section.find("(no answer)"), std::string::npos) << section;
}

TEST_F(HangWatchdog, StartKeepsThePreviousRunAsBackupAndBeginsEmpty) {
  testsupport::write_file(file(), "previous run's dump\n");
  korvel::detail::start_hang_watchdog_in(dir.path(), 60, 3600.0);
  EXPECT_EQ(testsupport::read_file(file()), "");
  EXPECT_EQ(testsupport::read_file(file() + ".1"), "previous run's dump\n");
  EXPECT_TRUE(testsupport::wait_until(watchdog_thread_alive));
}

TEST_F(HangWatchdog, StopEndsTheWaitAtOnceAndTurnsTheFatalDumpOff) {
  korvel::detail::start_hang_watchdog_in(dir.path(), 60, 3600.0);
  ASSERT_TRUE(testsupport::wait_until(watchdog_thread_alive));
  korvel::stop_hang_watchdog();
  EXPECT_FALSE(watchdog_thread_alive()) << "stop waits for the thread";
  EXPECT_EQ(korvel::stack_dump::fatal_dump_target(), std::nullopt);
  korvel::stop_hang_watchdog();  // twice: harmless

  // A start after a stop runs like the first one.
  testsupport::write_file(file(), "x");
  korvel::detail::start_hang_watchdog_in(dir.path(), 60, 3600.0);
  EXPECT_EQ(testsupport::read_file(file()), "");
  EXPECT_EQ(korvel::stack_dump::fatal_dump_target(), file());
}

TEST_F(HangWatchdog, SecondStartReplacesTheRunningWatchdog) {
  korvel::detail::start_hang_watchdog_in(dir.path(), 5, 0.05);
  korvel::detail::start_hang_watchdog_in(dir.path(), 7, 0.05);
  ASSERT_TRUE(testsupport::wait_until([&] { return count(testsupport::read_file(file()), "(dumping every 7s)") >= 2; }));
  korvel::stop_hang_watchdog();
  std::string text = testsupport::read_file(file());
  EXPECT_EQ(count(text, "(dumping every 5s)"), 0u) << "only one watchdog writes";
  int watchdogs = 0;
  for (const auto& t : korvel::list_threads()) watchdogs += t.name == "hang-watchdog";
  EXPECT_EQ(watchdogs, 0);
}

TEST_F(HangWatchdog, UnwritableFolderIsAWarningAndNoThread) {
  testsupport::write_file(dir.file("not-a-folder"), "");
  LogCapture cap;
  korvel::detail::start_hang_watchdog_in(dir.file("not-a-folder"), 60, 60.0);
  auto warn = cap.matching("Hang watchdog could not start: ", LogLevel::Warning);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0], "Hang watchdog could not start: [Errno 20] Not a directory: '" + dir.file("not-a-folder") +
                         "/korvel_hang_watchdog.log'");
  EXPECT_FALSE(watchdog_thread_alive());
}

}  // namespace
