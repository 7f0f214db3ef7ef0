/*
 * Checks how crashes are reported, in two ways. Faults that end or endanger a process run in a
 * separate helper program: a test starts it with a mode word and a fresh folder, waits for it,
 * then reads its exit status and the log files it left there. Reports that can be made without
 * dying run in this process, with crash state that is global to it and so is reset before and
 * after each test. Sending is replaced by a function of the test and time by a fake clock, so no
 * test uploads anything or waits out a cooldown.
 */
#include "core/crash_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "core/base/thread.h"
#include "core/platform/stack_dump.h"
#include "support/log_capture.h"
#include "support/test_support.h"

using korvel::LogLevel;
using testsupport::LogCapture;
using testsupport::TempDir;

namespace {

const char kSkipped[] =
    "Crash report auto-send skipped: set_upload_config() was never called — nothing to resolve "
    "bucket/credentials from";

struct ChildResult {
  // Raw waitpid() status: decode it with WIFEXITED or WIFSIGNALED before reading an exit code or
  // signal number from it.
  int status = 0;
  std::string out;
};

// Runs the crash helper with its log folder in `dir` and waits for it to end.
ChildResult run_helper(const std::string& dir, const std::string& mode) {
  std::string program = std::string(TRELANE_BINARY_DIR) + "/tests/crash_helper";
  std::string out_path = dir + "/helper.stdout";
  // The child must never return into the test runner, or two copies of it would go on; it ends in
  // execl(), or in _exit(127) if the program cannot be started.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    int err = ::open((dir + "/helper.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    ::execl(program.c_str(), program.c_str(), dir.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ChildResult r;
  // A signal arriving here can interrupt the wait with EINTR; without the retry the output would
  // be read while the helper may still be running.
  while (::waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  r.out = testsupport::read_file(out_path);
  return r;
}

// A log that was never written reads as empty text, so its absence shows up as a failed
// expectation on the content.
std::string file_or_empty(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0 ? testsupport::read_file(path) : std::string();
}

// Sanitizer builds catch the fault themselves before any handler of ours sees it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer owns fatal signals"
#else
// GTEST_SKIP() returns from the function it stands in, so the macro belongs directly in a test
// body, ahead of the helper run.
#define SKIP_UNDER_SANITIZER() (void)0
#endif

// With multiline, ^ and $ match at every line break and not only at the ends of the text. The
// pattern itself may contain \n and so cover several lines.
bool has_line(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern, std::regex::multiline));
}

TEST(CrashHandlerProcess, WorkerExceptionIsReportedAndTheProcessGoesOn) {
  TempDir dir;
  auto r = run_helper(dir.path(), "thread-throw");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.out, "bystander alive: yes\n");

  std::string crash = file_or_empty(dir.file("korvel_crash.log"));
  EXPECT_TRUE(has_line(crash, R"(^=== \d{4}-\d\d-\d\d \d\d:\d\d:\d\d  THREAD EXCEPTION \(helper-worker-that-throws\) ===$)"))
      << crash;
  EXPECT_NE(crash.find("boom on worker"), std::string::npos) << crash;
  // rfind() with position 0 can match only at the very start, so this is a starts-with test: the
  // result is 0 or npos.
  EXPECT_EQ(crash.rfind("\n=== ", 0), 0u) << "a block starts with an empty line";

  std::string main_log = file_or_empty(dir.file("korvel.log"));
  EXPECT_NE(main_log.find("ERROR    UNHANDLED THREAD EXCEPTION (helper-worker-that-throws):\n"), std::string::npos)
      << main_log;
  EXPECT_NE(main_log.find(kSkipped), std::string::npos);
  EXPECT_NE(main_log.find("Crash handlers installed ("), std::string::npos);
}

TEST(CrashHandlerProcess, MainThreadExceptionExitsWithStatusOneAfterTheReport) {
  TempDir dir;
  auto r = run_helper(dir.path(), "main-throw");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  std::string crash = file_or_empty(dir.file("korvel_crash.log"));
  EXPECT_TRUE(has_line(crash, R"(^=== [0-9: -]+  MAIN THREAD EXCEPTION ===$)")) << crash;
  // The stack of the throw, the cause first, the exception that ended the thread last.
  size_t stack = crash.find("Stack at the throw");
  size_t cause = crash.find("std::runtime_error: low-level cause");
  size_t last = crash.find(": boom on main\n");
  // These must be asserted before the order is compared: npos is the largest size_t, so a missing
  // last line would still pass as "after the cause".
  ASSERT_NE(stack, std::string::npos) << crash;
  ASSERT_NE(cause, std::string::npos) << crash;
  ASSERT_NE(last, std::string::npos) << crash;
  EXPECT_LT(stack, cause);
  EXPECT_LT(cause, last);
  EXPECT_NE(crash.find("fail_deep"), std::string::npos) << "the throwing function is named";
  EXPECT_NE(file_or_empty(dir.file("korvel.log")).find("UNHANDLED MAIN THREAD EXCEPTION:"), std::string::npos);
}

TEST(CrashHandlerProcess, FatalSignalDumpsEveryThreadThenDiesBySignal) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  auto r = run_helper(dir.path(), "segv");
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  std::string crash = file_or_empty(dir.file("korvel_crash.log"));
  EXPECT_NE(crash.find("=== Fatal signal 11 (SIGSEGV) at "), std::string::npos) << crash;
  // Linux keeps at most 15 characters of a thread name. This one has 27, so finding it whole shows
  // that the dump does not rely on the kernel's copy.
  EXPECT_NE(crash.find("\"helper-faulting-thread-name\" (crashed thread"), std::string::npos) << crash;
  EXPECT_NE(crash.find("\"helper-bystander-with-a-long-name\" (most recent call first)"), std::string::npos) << crash;
  EXPECT_NE(crash.find("\"MainThread\" (most recent call first)"), std::string::npos) << crash;
  EXPECT_NE(crash.find("fault"), std::string::npos) << "the faulting function is named";
  EXPECT_EQ(crash.find("(no answer)"), std::string::npos) << crash;
  // The closing line shows that the dump was finished before the signal ended the process.
  EXPECT_NE(crash.find("=== end of fatal signal dump ==="), std::string::npos);
}

TEST(CrashHandlerProcess, AbortIsDumpedToo) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  auto r = run_helper(dir.path(), "abort");
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGABRT);
  std::string crash = file_or_empty(dir.file("korvel_crash.log"));
  EXPECT_NE(crash.find("=== Fatal signal 6 (SIGABRT)"), std::string::npos) << crash;
  EXPECT_NE(crash.find("\"MainThread\" (crashed thread"), std::string::npos) << crash;
}

TEST(CrashHandlerProcess, AfterTheWatchdogStartsTheFatalDumpGoesToItsFile) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  auto r = run_helper(dir.path(), "segv-watchdog");
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  std::string hang = file_or_empty(dir.file("korvel_hang_watchdog.log"));
  EXPECT_NE(hang.find("=== Fatal signal 11 (SIGSEGV)"), std::string::npos) << hang;
  EXPECT_NE(hang.find("\"hang-watchdog\""), std::string::npos) << hang;
  // Passes both when the crash log has other content and when it does not exist.
  EXPECT_EQ(file_or_empty(dir.file("korvel_crash.log")).find("Fatal signal"), std::string::npos);
}

// Both runs share one folder, so the second would wipe out the first one's block if it truncated
// the file. The opening parenthesis in the first text keeps the main thread's header from matching
// it.
TEST(CrashHandlerProcess, EveryRunAppendsToTheCrashLog) {
  TempDir dir;
  run_helper(dir.path(), "thread-throw");
  run_helper(dir.path(), "main-throw");
  std::string crash = file_or_empty(dir.file("korvel_crash.log"));
  EXPECT_NE(crash.find("THREAD EXCEPTION (helper-worker-that-throws)"), std::string::npos);
  EXPECT_NE(crash.find("MAIN THREAD EXCEPTION"), std::string::npos);
}

// In-process reporting: the hooks installed into this test program.
class CrashHandler : public ::testing::Test {
 protected:
  void SetUp() override { korvel::detail::reset_crash_handler_for_tests(); }
  // Runs before `dir` is destroyed, so the fatal dump no longer targets a file in that folder when
  // it goes.
  void TearDown() override {
    korvel::detail::set_auto_send_for_tests(nullptr, nullptr);
    korvel::detail::reset_crash_handler_for_tests();
    korvel::stack_dump::disable_fatal_dump();
  }
  TempDir dir;
};

TEST_F(CrashHandler, ConcurrentReportsNeverInterleave) {
  korvel::detail::install_crash_handlers_in(dir.path());
  EXPECT_EQ(korvel::stack_dump::fatal_dump_target(), dir.file("korvel_crash.log"));
  std::vector<std::shared_ptr<korvel::ThreadHandle>> threads;
  const std::string body(300, 'x');
  for (int i = 0; i < 8; ++i) {
    threads.push_back(korvel::start_thread("reporter-" + std::to_string(i), [i, body] {
      for (int k = 0; k < 20; ++k) korvel::detail::log_crash("KIND" + std::to_string(i), body + "\n");
    }));
  }
  for (auto& t : threads) ASSERT_TRUE(t->join(30.0));
  std::string crash = testsupport::read_file(dir.file("korvel_crash.log"));
  // One whole block: an empty line, the header, the body of 300 characters with its newline, and
  // an empty line. KIND\d is enough because the reporters are numbered 0 to 7.
  std::regex block(R"(\n=== [0-9: -]+  KIND\d ===\nx{300}\n\n)");
  // Cutting out the whole blocks must leave nothing; two reports mixed together would not match
  // and would remain here. The count below then rules out lost ones: 8 threads times 20 reports is
  // 160.
  std::string rest = std::regex_replace(crash, block, "");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(std::distance(std::sregex_iterator(crash.begin(), crash.end(), block), std::sregex_iterator()), 160);
}

TEST_F(CrashHandler, ThreadExceptionThroughTheLauncherHook) {
  korvel::detail::install_crash_handlers_in(dir.path());
  LogCapture cap;
  auto t = korvel::start_thread("scanner-poller", [] { throw std::runtime_error("poll failed"); });
  ASSERT_TRUE(t->join(10.0));
  // Polled, so that the test does not depend on the line being logged by the time join() returns.
  ASSERT_TRUE(testsupport::wait_until([&] { return cap.contains(kSkipped); }));
  EXPECT_TRUE(cap.has("UNHANDLED THREAD EXCEPTION (scanner-poller):\nstd::runtime_error: poll failed\n", LogLevel::Error));
  std::string crash = testsupport::read_file(dir.file("korvel_crash.log"));
  EXPECT_TRUE(has_line(crash, R"(^=== [0-9: -]+  THREAD EXCEPTION \(scanner-poller\) ===\nstd::runtime_error: poll failed\n\n)"))
      << crash;
}

TEST_F(CrashHandler, UnopenableCrashLogCostsOnlyTheFile) {
  // A regular file used as the folder makes the open fail with ENOTDIR whatever the user's rights,
  // so the test also holds when run as root.
  testsupport::write_file(dir.file("not-a-folder"), "");
  LogCapture cap;
  korvel::detail::install_crash_handlers_in(dir.file("not-a-folder"));
  auto warn = cap.matching("Crash log file unavailable: ", LogLevel::Warning);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("Not a directory"), std::string::npos) << warn[0];
  EXPECT_EQ(cap.matching("Crash handlers installed (", LogLevel::Info).size(), 1u);
  EXPECT_EQ(korvel::stack_dump::fatal_dump_target(), std::nullopt);
  // The report must still reach the ordinary log when there is no crash file to write to.
  korvel::detail::log_crash("KIND", "report\n");
  EXPECT_TRUE(cap.has("UNHANDLED KIND:\nreport\n", LogLevel::Error));
}

TEST_F(CrashHandler, AutoSendIsRateLimitedButNotInTheFirstMinute) {
  // The monotonic clock starts at 10 s: a limiter that took 0 as the time of the last send would
  // see only 10 of 60 seconds gone and refuse the first report.
  auto clock = std::make_shared<korvel::FakeClock>(1767225600.0, /*mono=*/10.0);
  auto sends = std::make_shared<std::atomic<int>>(0);
  korvel::detail::set_auto_send_for_tests(clock, [sends](const korvel::ConfigMap&) {
    ++*sends;
    return korvel::BundleResult{true, "Logs uploaded: s3://b/x.zip", korvel::BundleOutcome::Uploaded};
  });
  // An empty map will do, since the replaced sender ignores it; what matters is that a
  // configuration was set.
  korvel::set_upload_config(std::make_shared<korvel::ConfigMap>());
  LogCapture cap;

  korvel::detail::log_crash("KIND", "r\n");  // 10 s after boot: sent
  ASSERT_TRUE(testsupport::wait_until([&] { return cap.has("Crash report auto-send OK: Logs uploaded: s3://b/x.zip", LogLevel::Info); }));
  // 60 - 15.4 leaves 44.6 s, which the message shows as 45.
  clock->advance(15.4);
  korvel::detail::log_crash("KIND", "r\n");
  EXPECT_TRUE(cap.has("Crash report auto-send skipped (cooldown, 45s remaining)", LogLevel::Info));
  // Brings the time since the first send to exactly 60 s, where sending is allowed again. It also
  // shows that the refused attempt did not restart the cooldown, as only 44.6 s have passed since
  // then.
  clock->advance(60.0 - 15.4);
  korvel::detail::log_crash("KIND", "r\n");
  ASSERT_TRUE(testsupport::wait_until([&] { return sends->load() == 2; }));
  EXPECT_FALSE(cap.contains("set_upload_config() was never called"));
}

TEST_F(CrashHandler, AutoSendWordsTellUploadKeptAndFailedApart) {
  auto clock = std::make_shared<korvel::FakeClock>();
  struct Case {
    korvel::BundleResult result;
    const char* line;
  };
  std::vector<Case> cases = {
      {{true, "No S3 bucket configured — log bundle saved locally: /x", korvel::BundleOutcome::KeptLocally},
       "Crash report auto-send KEPT LOCALLY: No S3 bucket configured — log bundle saved locally: /x"},
      {{false, "Failed to create log zip: e", korvel::BundleOutcome::Failed},
       "Crash report auto-send FAILED: Failed to create log zip: e"},
  };
  korvel::set_upload_config(std::make_shared<korvel::ConfigMap>());
  for (const auto& c : cases) {
    // The clock never advances in this test, so without a reset the second case would fall into
    // the cooldown begun by the first. The configuration and the sender are set again after it.
    korvel::detail::reset_crash_handler_for_tests();
    korvel::set_upload_config(std::make_shared<korvel::ConfigMap>());
    korvel::detail::set_auto_send_for_tests(clock, [c](const korvel::ConfigMap&) { return c.result; });
    LogCapture cap;
    korvel::detail::maybe_auto_send_crash_report();
    // The failed outcome is expected at Info level too, not as an error.
    EXPECT_TRUE(testsupport::wait_until([&] { return cap.has(c.line, LogLevel::Info); })) << c.line;
  }
}

}  // namespace
