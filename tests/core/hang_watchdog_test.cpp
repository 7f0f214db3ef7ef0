/*
 * Runs the hang watchdog for real and checks it from outside: by its log file, by the process's
 * thread list, by its kernel scheduling counters and by the fatal-dump target it registers. The
 * start call takes a folder, the interval printed in the dumps and the real wait in seconds, so a
 * test can print 5s yet dump every 0.05 s, or wait an hour to keep the thread idle. The fixture
 * stops the watchdog after each test, since it belongs to the process and not to the fixture.
 */
#include "core/hang_watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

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

// Returns 0 while no such thread is listed; Linux thread ids are positive, so 0 cannot be mistaken
// for a real one.
pid_t watchdog_tid() {
  for (const auto& t : korvel::list_threads()) {
    if (t.name == "hang-watchdog") return t.tid;
  }
  return 0;
}

// One field of /proc/self/task/<tid>/status ("State", "voluntary_ctxt_switches", ...).
std::string task_status(pid_t tid, const std::string& key) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole key match, and rfind with position 0 accepts it only at the start
    // of the line.
    if (line.rfind(key + ":", 0) == 0) {
      // Searching from key.size() + 1 passes the colon, so "State:\tS (sleeping)" gives "S
      // (sleeping)".
      size_t at = line.find_first_not_of(" \t", key.size() + 1);
      return at == std::string::npos ? "" : line.substr(at);
    }
  }
  return "";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Stopping in TearDown comes before the members are destroyed, so the watchdog is gone before its
// folder is. A test that has already stopped it relies on a second stop doing nothing.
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
  // Locked before the worker starts, so the worker is bound to block in its own lock call.
  mu.lock();
  auto blocked = korvel::start_thread("worker-blocked-on-the-mutex", [&mu] {
    korvel::MutexLock l(mu);
  });
  LogCapture cap;
  korvel::detail::start_hang_watchdog_in(dir.path(), 5, 0.05);
  EXPECT_TRUE(cap.has("Hang watchdog started — dumping timestamped all-thread stacks every 5s to " + file(),
                      LogLevel::Info));
  EXPECT_EQ(korvel::stack_dump::fatal_dump_target(), file());

  // A second header means the first dump has been written in full, and that the dumps repeat.
  ASSERT_TRUE(testsupport::wait_until([&] { return count(testsupport::read_file(file()), "(dumping every 5s) ===") >= 2; }));
  korvel::stop_hang_watchdog();
  // The worker can finish only after this unlock, so it has to come before the join.
  mu.unlock();
  ASSERT_TRUE(blocked->join(10.0));

  std::string text = testsupport::read_file(file());
  EXPECT_EQ(text.rfind("\n=== ", 0), 0u);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n=== \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(dumping every 5s\) ===\nThread \d+ "hang-watchdog" \(current thread)")))
      << text;
  // The blocked thread, by its full name, with the lock call in its stack.
  size_t at = text.find("\"worker-blocked-on-the-mutex\" (most recent call first):\n");
  ASSERT_NE(at, std::string::npos) << text;
  // A blank line ends a thread's section; cutting there keeps other threads' frames out of the two
  // checks below.
  std::string section = text.substr(at, text.find("\n\n", at) - at);
  EXPECT_NE(section.find("lock"), std::string::npos) << section;
  EXPECT_EQ(section.find("(no answer)"), std::string::npos) << section;
}

// Between dumps the watchdog thread sleeps through its whole interval: a board that runs for
// months pays nothing for it while idle. Threads that start meanwhile are still named in
// full by a fatal-signal dump, without the watchdog having to wake up for them.
TEST_F(HangWatchdog, SleepsThroughTheIntervalWhileThreadNamesStayCurrent) {
  korvel::detail::start_hang_watchdog_in(dir.path(), 3600, 3600.0);
  pid_t tid = 0;
  ASSERT_TRUE(testsupport::wait_until([&] { return (tid = watchdog_tid()) != 0; }));
  // Both events are shared with the worker's lambda, so they live as long as either side still
  // uses them.
  auto park = std::make_shared<korvel::Event>();
  auto running = std::make_shared<korvel::Event>();
  auto late = korvel::start_thread("started-while-the-watchdog-sleeps", [park, running] {
    running->set();
    park->wait();
  });
  // Once this event is set the new thread is certainly running, so the dump has to list it.
  ASSERT_TRUE(running->wait(10.0));
  std::string path = dir.file("fatal-dump.txt");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Called directly with the signal number, so the dump is written without a signal ending the
  // test process.
  korvel::stack_dump::detail::write_fatal_dump(fd, SIGABRT);
  ::close(fd);
  park->set();
  ASSERT_TRUE(late->join(10.0));
  std::string dump = testsupport::read_file(path);
  EXPECT_NE(dump.find("\"started-while-the-watchdog-sleeps\" (most recent call first):\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"hang-watchdog\" (most recent call first):\n"), std::string::npos) << dump;

  // The start and that dump's stack request make the thread switch; measure once it has
  // gone back to sleep.
  auto switches = [tid] { return std::stol(task_status(tid, "voluntary_ctxt_switches")); };
  long before = -1;
  // Settled means two equal readings 100 ms apart and a state of "S", sleeping. The last reading
  // becomes the baseline.
  ASSERT_TRUE(testsupport::wait_until([&] {
    long a = switches();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    before = switches();
    return a == before && task_status(tid, "State").rfind("S", 0) == 0;
  }));

  // A window of a few seconds: a thread that woke every second would show two or more.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(switches(), before) << "the watchdog woke up between dumps";
  EXPECT_EQ(testsupport::read_file(file()), "") << "no dump before the interval is over";
}

TEST_F(HangWatchdog, StartKeepsThePreviousRunAsBackupAndBeginsEmpty) {
  testsupport::write_file(file(), "previous run's dump\n");
  korvel::detail::start_hang_watchdog_in(dir.path(), 60, 3600.0);
  // Read straight after the start without polling, so the old file must have been moved aside
  // before the call returned.
  EXPECT_EQ(testsupport::read_file(file()), "");
  EXPECT_EQ(testsupport::read_file(file() + ".1"), "previous run's dump\n");
  EXPECT_TRUE(testsupport::wait_until(watchdog_thread_alive));
}

TEST_F(HangWatchdog, StopEndsTheWaitAtOnceAndTurnsTheFatalDumpOff) {
  korvel::detail::start_hang_watchdog_in(dir.path(), 60, 3600.0);
  ASSERT_TRUE(testsupport::wait_until(watchdog_thread_alive));
  korvel::stop_hang_watchdog();
  // Checked once, without polling: the thread must be gone by the time stop returns, although its
  // wait was 3600 s.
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
  // The different printed interval, 7 instead of 5, tells the two watchdogs' dumps apart in the
  // same file.
  korvel::detail::start_hang_watchdog_in(dir.path(), 7, 0.05);
  ASSERT_TRUE(testsupport::wait_until([&] { return count(testsupport::read_file(file()), "(dumping every 7s)") >= 2; }));
  korvel::stop_hang_watchdog();
  std::string text = testsupport::read_file(file());
  EXPECT_EQ(count(text, "(dumping every 5s)"), 0u) << "only one watchdog writes";
  int watchdogs = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& t : korvel::list_threads()) watchdogs += t.name == "hang-watchdog";
  EXPECT_EQ(watchdogs, 0);
}

TEST_F(HangWatchdog, UnwritableFolderIsAWarningAndNoThread) {
  // A plain file stands where the folder should be, so opening a path below it fails with ENOTDIR,
  // error 20 on Linux.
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
