// A small program that fails in the ways the crash evidence must cover, for tests that run
// it as a child process and read what it left in its log folder.
//
//   crash_helper LOG_DIR MODE
//     thread-throw   a worker thread throws; the program goes on and exits 0
//     main-throw     an exception (with a nested cause) escapes main; exit status 1
//     segv           a worker thread dereferences a null pointer; death by SIGSEGV,
//                    all-thread dump in the crash log
//     segv-watchdog  as segv, with the hang watchdog started: the dump goes to its file
//     abort          the main thread calls abort(); death by SIGABRT
//
// Its threads have names longer than the kernel's 15 bytes, so the dumps show full names.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/event.h"
#include "core/base/thread.h"
#include "core/crash_handler.h"
#include "core/hang_watchdog.h"
#include "core/logger.h"
#include "core/platform/stack_dump.h"

// Outside any anonymous namespace, so the dumps can name them.
[[noreturn]] __attribute__((noinline)) void fail_deep(const char* what) {
  try {
    throw std::runtime_error("low-level cause");
  } catch (...) {
    std::throw_with_nested(std::runtime_error(what));
  }
}

volatile int* g_null = nullptr;

__attribute__((noinline)) void fault() { *g_null = 42; }

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crash_helper LOG_DIR MODE\n");
    return 2;
  }
  std::string dir = argv[1];
  std::string mode = argv[2];
  korvel::_reset_logging_for_tests(dir + "/korvel.log", dir + "/korvel_scanner_xml.log",
                                   dir + "/korvel_uploader.log");
  korvel::set_current_thread_name("MainThread");
  korvel::detail::install_crash_handlers_in(dir);
  if (mode == "segv-watchdog") korvel::detail::start_hang_watchdog_in(dir, 3600, 3600.0);

  // Bystanders that must keep running (and show up in dumps).
  auto park = std::make_shared<korvel::Event>();
  auto bystander = korvel::start_thread("helper-bystander-with-a-long-name", [park] { park->wait(); });

  if (mode == "thread-throw") {
    auto t = korvel::start_thread("helper-worker-that-throws", [] { fail_deep("boom on worker"); });
    t->join(10.0);
    std::printf("bystander alive: %s\n", bystander->is_alive() ? "yes" : "no");
    std::fflush(stdout);
    park->set();
    bystander->join(10.0);
    korvel::flush_all_logs();
    return 0;
  }
  if (mode == "main-throw") fail_deep("boom on main");
  if (mode == "segv" || mode == "segv-watchdog") {
    // The fatal handler reads names from a table refreshed outside any handler; the
    // faulting thread waits until it is in there.
    auto go = std::make_shared<korvel::Event>();
    auto t = korvel::start_thread("helper-faulting-thread-name", [go] {
      go->wait();
      fault();
    });
    // Threads register their names once they run; wait for all of them.
    std::vector<std::string> names = {"helper-bystander-with-a-long-name", "helper-faulting-thread-name"};
    if (mode == "segv-watchdog") names.push_back("hang-watchdog");
    for (;;) {
      size_t seen = 0;
      for (const auto& info : korvel::list_threads()) {
        for (const auto& n : names) seen += info.name == n;
      }
      if (seen == names.size()) break;
      ::usleep(1000);
    }
    korvel::stack_dump::refresh_thread_names();
    go->set();
    t->join(30.0);
    return 3;  // not reached
  }
  if (mode == "abort") std::abort();
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
