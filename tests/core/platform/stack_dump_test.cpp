#include "core/platform/stack_dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>

#include "core/base/event.h"
#include "core/base/thread.h"
#include "support/test_support.h"

namespace {

// A thread stopped in a system call that a stack request interrupts must carry on as if
// nothing happened: the request signal restarts the call.
TEST(StackDump, InterruptedThreadsCarryOnAndEveryThreadIsNamed) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a signal back until the thread leaves its blocking call, so a
  // blocked thread cannot answer a stack request there.
  GTEST_SKIP() << "signals are deferred under ThreadSanitizer";
#endif
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto got = std::make_shared<std::atomic<int>>(0);
  auto reader = korvel::start_thread("reader-in-a-blocking-read-call", [fds, got] {
    char c = 0;
    ssize_t n = ::read(fds[0], &c, 1);
    got->store(n == 1 && c == 'k' ? 1 : -1);
  });
  auto park = std::make_shared<korvel::Event>();
  auto waiter = korvel::start_thread("waiter-on-an-event-with-long-name", [park] { park->wait(); });
  ASSERT_TRUE(testsupport::wait_until([&] { return reader->tid() != 0 && waiter->tid() != 0; }));

  std::string dump;
  for (int i = 0; i < 5; ++i) dump = korvel::stack_dump::dump_all_threads();
  EXPECT_EQ(dump.rfind("Thread ", 0), 0u);
  EXPECT_NE(dump.find("(current thread, most recent call first):\n"), std::string::npos);
  EXPECT_NE(dump.find("\"reader-in-a-blocking-read-call\" (most recent call first):\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"waiter-on-an-event-with-long-name\" (most recent call first):\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("korvel::Event::wait"), std::string::npos) << "frames are symbolised and demangled";
  EXPECT_EQ(dump.find("(no answer)"), std::string::npos) << dump;

  ASSERT_EQ(::write(fds[1], "k", 1), 1);
  ASSERT_TRUE(reader->join(10.0));
  EXPECT_EQ(got->load(), 1) << "the read was restarted, not failed with EINTR";
  park->set();
  ASSERT_TRUE(waiter->join(10.0));
  ::close(fds[0]);
  ::close(fds[1]);
}

// The fatal-signal handler can take no lock, so it names threads from a copy of the
// launcher's names. That copy must follow every start, rename and end at once: a thread
// that crashes right after it started, or after it took a new name, is named in full.
TEST(StackDump, FatalDumpNamesThreadsStartedRenamedAndEndedSinceItWasEnabled) {
  testsupport::TempDir dir;
  korvel::stack_dump::enable_fatal_dump(dir.file("fatal.log"));
  auto park = std::make_shared<korvel::Event>();
  auto renamed = std::make_shared<korvel::Event>();
  auto running = std::make_shared<korvel::Event>();
  auto started = korvel::start_thread("started-after-the-dump-was-enabled", [park, running] {
    running->set();
    park->wait();
  });
  auto renaming = korvel::start_thread("renaming-thread-old-name", [park, renamed] {
    korvel::set_current_thread_name("renaming-thread-with-its-new-name");
    renamed->set();
    park->wait();
  });
  auto ended = korvel::start_thread("ended-before-the-dump-was-taken", [] {});
  ASSERT_TRUE(ended->join(10.0));
  ASSERT_TRUE(renamed->wait(10.0));
  ASSERT_TRUE(running->wait(10.0));

  std::string path = dir.file("dump.txt");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  korvel::stack_dump::detail::write_fatal_dump(fd, SIGSEGV);
  ::close(fd);
  korvel::stack_dump::disable_fatal_dump();
  park->set();
  ASSERT_TRUE(started->join(10.0));
  ASSERT_TRUE(renaming->join(10.0));

  std::string dump = testsupport::read_file(path);
  EXPECT_EQ(dump.rfind("\n=== Fatal signal 11 (SIGSEGV) at ", 0), 0u) << dump;
  EXPECT_NE(dump.find("\"started-after-the-dump-was-enabled\" (most recent call first):\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"renaming-thread-with-its-new-name\" (most recent call first):\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("renaming-thread-old"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("ended-before-the-dump"), std::string::npos) << dump;
}

TEST(StackDump, FatalTargetIsReplacedAndCleared) {
  korvel::stack_dump::enable_fatal_dump("/tmp/a-target");
  korvel::stack_dump::enable_fatal_dump("/tmp/b-target");
  EXPECT_EQ(korvel::stack_dump::fatal_dump_target(), "/tmp/b-target");
  korvel::stack_dump::disable_fatal_dump();
  EXPECT_EQ(korvel::stack_dump::fatal_dump_target(), std::nullopt);
}

}  // namespace
