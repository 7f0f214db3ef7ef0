/*
 * Exercises thread launching as its callers see it: names, timed joins, and what happens to an
 * exception that leaves a thread body. The usual path is to start a named thread, hold it at an
 * event where its live state matters, join it with a time limit, and only then read what it wrote.
 * The uncaught-exception hook, the reporter and the log handler outlive a single test, so tests
 * that change the hook or reporter put it back after the join. One test reads source text instead
 * and checks which headers the base folder includes.
 */
#include "core/base/thread.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <signal.h>

#include <fstream>

#include "core/logger.h"
#include "support/test_support.h"

namespace korvel {
namespace {

// Linux shows a thread's short name in its comm file under /proc. getline drops the trailing
// newline, and if the thread has already ended the open fails and the result is an empty string.
std::string kernel_name(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// The name has 23 bytes. Linux keeps 16 bytes for a thread name, terminator included, so 15 remain
// and the kernel copy stops after "rtsp-watchdog-r". The body waits on the event so that the
// thread is still alive while its tid, list entry and comm file are read.
TEST(ThreadTest, FullNameIsKeptAndTheKernelGetsTheFirst15Bytes) {
  Event release;
  std::string seen;
  auto h = start_thread("rtsp-watchdog-reconnect", [&] {
    seen = current_thread_name();
    release.wait(5.0);
  });
  // The tid may still be 0 just after the launch, so the checks below wait until the thread has
  // made itself known.
  ASSERT_TRUE(testsupport::wait_until([&] { return h->tid() != 0 && !list_threads().empty(); }));
  bool listed = false;
  for (auto& t : list_threads()) listed |= (t.tid == h->tid() && t.name == "rtsp-watchdog-reconnect");
  EXPECT_TRUE(listed);
  EXPECT_EQ(kernel_name(h->tid()), "rtsp-watchdog-r");
  release.set();
  // seen is a plain string written by the other thread; the join is what makes reading it here
  // well ordered.
  ASSERT_TRUE(h->join(5.0));
  EXPECT_EQ(seen, "rtsp-watchdog-reconnect");
  EXPECT_EQ(h->name(), "rtsp-watchdog-reconnect");
  for (auto& t : list_threads()) EXPECT_NE(t.name, "rtsp-watchdog-reconnect");
}

TEST(ThreadTest, TimedJoinLetsTheThreadOutliveTheCaller) {
  auto gate = std::make_shared<Event>();
  auto result = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ThreadHandle> h;
  {
    // The body owns what it touches: nothing on this scope's stack.
    h = start_thread("slow-worker", [gate, result] {
      gate->wait(5.0);
      result->store(42);
    });
    // The gate is still closed, so 0.05 seconds run out and join reports false while the thread
    // carries on.
    EXPECT_FALSE(h->join(0.05));
    EXPECT_TRUE(h->is_alive());
  }
  gate->set();
  EXPECT_TRUE(h->join(5.0));
  EXPECT_FALSE(h->is_alive());
  EXPECT_EQ(result->load(), 42);
  EXPECT_TRUE(h->join(0.0));  // joining again is harmless
}

TEST(ThreadTest, ThreadJoiningItselfDoesNotDeadlock) {
  // The body needs its own handle, which exists only once start_thread has returned. The shared
  // holder gives it a place to look, and the ready event keeps it from looking before the
  // assignment is done.
  auto holder = std::make_shared<std::shared_ptr<ThreadHandle>>();
  auto ready = std::make_shared<Event>();
  // -1 means the body never got to the join, so it cannot be mistaken for the 0 of a join that
  // returned false.
  auto joined = std::make_shared<std::atomic<int>>(-1);
  *holder = start_thread("self-joiner", [holder, ready, joined] {
    ready->wait(5.0);
    joined->store((*holder)->join(1.0) ? 1 : 0);
  });
  ready->set();
  ASSERT_TRUE((*holder)->join(5.0));
  EXPECT_EQ(joined->load(), 0);
  // The body captured holder and holder owns the handle; emptying it keeps the two from holding
  // each other alive.
  holder->reset();
}

TEST(ThreadTest, AnEscapedExceptionIsReportedWithTheFullNameAndTheProcessGoesOn) {
  init_logging();
  // Draining first throws away entries left by earlier work, so each later count covers just the
  // thread started before it.
  scanner_server_log_handler().drain();
  // Counts exact matches: level, full thread name, exception type and text must all agree for an
  // entry to add 1.
  auto unhandled_lines = [](const std::vector<LogEntry>& entries, const std::string& name) {
    int n = 0;
    for (auto& e : entries) {
      n += e.level == "ERROR" && e.message == "Unhandled exception in thread " + name + ": std::runtime_error: boom";
    }
    return n;
  };

  // With a hook installed (the crash handler's), the hook alone reports: it writes its own
  // error line, so the launcher's line would be a second report of the same failure.
  std::mutex mu;
  std::string hook_name, hook_error;
  set_uncaught_exception_hook([&](const std::string& name, const std::string& error) {
    std::lock_guard<std::mutex> lk(mu);
    hook_name = name;
    hook_error = error;
  });
  auto h = start_thread("fleet-push-throwing-thread", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(h->join(5.0));
  // The hook refers to locals of this test, so it is taken out before they go, and after the join,
  // when the thread can no longer call it.
  set_uncaught_exception_hook(nullptr);
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(hook_name, "fleet-push-throwing-thread");
    EXPECT_EQ(hook_error, "std::runtime_error: boom");
  }
  EXPECT_EQ(unhandled_lines(scanner_server_log_handler().drain(), "fleet-push-throwing-thread"), 0);

  // Without a hook the logger's reporter logs the failure once, with the full name.
  auto h1 = start_thread("fleet-push-throwing-thread-2", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(h1->join(5.0));
  EXPECT_EQ(unhandled_lines(scanner_server_log_handler().drain(), "fleet-push-throwing-thread-2"), 1);

  // A hook that throws still leaves the failure reported.
  set_uncaught_exception_hook([](const std::string&, const std::string&) { throw std::runtime_error("hook"); });
  auto h3 = start_thread("thrower-with-bad-hook", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(h3->join(5.0));
  set_uncaught_exception_hook(nullptr);
  EXPECT_EQ(unhandled_lines(scanner_server_log_handler().drain(), "thrower-with-bad-hook"), 1);

  // A non-standard exception is caught as well.
  auto h2 = start_thread("odd-thrower", [] { throw 17; });
  // An int carries no what() text, so the check is simply that the thread ends and can be joined.
  EXPECT_TRUE(h2->join(5.0));
}

// The launcher reports through whatever reporter is installed (the logger installs its
// own), so the ground layer needs nothing above it.
std::mutex g_reported_mu;
// The reporter is passed as a plain function, which cannot capture a local; its result therefore
// lands here, under g_reported_mu.
std::string g_reported;
void record_report(const std::string& name, const std::string& error) {
  std::lock_guard<std::mutex> lk(g_reported_mu);
  g_reported = name + " | " + error;
}

TEST(ThreadTest, EscapedExceptionGoesToTheInstalledReporter) {
  // The setter hands back the reporter it replaces, which is put back after the join so that later
  // tests report as before.
  UncaughtExceptionReporter before = set_uncaught_exception_reporter(&record_report);
  auto h = start_thread("reporter-check", [] { throw std::logic_error("odd"); });
  ASSERT_TRUE(h->join(5.0));
  set_uncaught_exception_reporter(before);
  std::lock_guard<std::mutex> lk(g_reported_mu);
  EXPECT_EQ(g_reported, "reporter-check | std::logic_error: odd");
}

TEST(ThreadTest, TheBaseLayerIncludesNothingAboveIt) {
  const std::filesystem::path base = std::filesystem::path(TRELANE_SOURCE_DIR) / "core/base";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(base)) {
    std::ifstream in(entry.path());
    std::string line;
    ++files;
    while (std::getline(in, line)) {
      // rfind with position 0 tests for a prefix. Just quoted includes are judged; system headers
      // in angle brackets pass.
      if (line.rfind("#include \"", 0) != 0) continue;
      EXPECT_EQ(line.rfind("#include \"core/base/", 0), 0u) << entry.path() << ": " << line;
    }
  }
  // Without a minimum count, a folder with hardly any files would let the loop pass having checked
  // nothing.
  EXPECT_GT(files, 10);
}

TEST(ThreadTest, EveryThreadHasAnAlternateSignalStack) {
  std::atomic<int> has_stack{-1};
  auto h = start_thread("altstack-check", [&] {
    stack_t ss{};
    // A null first argument makes sigaltstack a pure query. The setting belongs to the calling
    // thread, so the question has to be asked inside the body.
    sigaltstack(nullptr, &ss);
    has_stack = (ss.ss_flags & SS_DISABLE) ? 0 : 1;
  });
  ASSERT_TRUE(h->join(5.0));
  EXPECT_EQ(has_stack.load(), 1);
}

}  // namespace
}  // namespace korvel
