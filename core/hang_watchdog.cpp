#include "core/hang_watchdog.h"

#include <memory>

#include "core/base/clock.h"
#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/base/thread.h"
#include "core/logger.h"
#include "core/platform/capped_file.h"
#include "core/platform/stack_dump.h"

namespace korvel {
namespace {

struct Watchdog {
  std::shared_ptr<CappedFile> file;
  std::shared_ptr<Event> stop;
  std::shared_ptr<ThreadHandle> thread;
};

Mutex& state_mu() {
  static auto* mu = new Mutex;
  return *mu;
}
Watchdog& state() {
  static auto* w = new Watchdog;
  return *w;
}

// The thread owns the file and the flag it uses, so a stop that gives up waiting can close
// the file safely: the next write then fails and ends the thread.
void run_loop(std::shared_ptr<CappedFile> file, std::shared_ptr<Event> stop, int interval_s, double wait_s) {
  size_t last_dump = 0;
  // One timed wait per interval: nothing wakes the thread in between (the fatal handler's
  // names are kept current by the thread launcher, not by this loop).
  while (!stop->wait(wait_s)) {
    std::string header = "\n=== " + format_local_time(system_clock()->time()) + " (dumping every " +
                         std::to_string(interval_s) + "s) ===\n";
    file->write_block(header, last_dump);
    std::string dump = stack_dump::dump_all_threads();
    file->write_block(dump, 0, /*may_rotate=*/false);
    last_dump = dump.size();
  }
}

}  // namespace

void stop_hang_watchdog() {
  Watchdog w;
  {
    MutexLock l(state_mu());
    w = state();
    state().thread.reset();
    state().file.reset();
  }
  if (w.stop) w.stop->set();
  if (w.thread) w.thread->join(2.0);
  stack_dump::disable_fatal_dump();
  if (w.file) w.file->close();
}

namespace detail {

void start_hang_watchdog_in(const std::string& log_dir, int interval_s, double wait_s) {
  bool running;
  {
    MutexLock l(state_mu());
    running = state().thread != nullptr;
  }
  if (running) stop_hang_watchdog();
  try {
    std::string path = log_dir + "/korvel_hang_watchdog.log";
    auto file = std::make_shared<CappedFile>(path);
    file->open(/*start_fresh=*/true);
    {
      MutexLock l(state_mu());
      state().file = file;
    }
    stack_dump::enable_fatal_dump(path);
    auto stop = std::make_shared<Event>();
    {
      MutexLock l(state_mu());
      state().stop = stop;
    }
    auto thread = start_thread("hang-watchdog", [file, stop, interval_s, wait_s] {
      run_loop(file, stop, interval_s, wait_s);
    });
    {
      MutexLock l(state_mu());
      state().thread = thread;
    }
    log.info("Hang watchdog started — dumping timestamped all-thread stacks every %ds to %s", interval_s, path);
  } catch (const std::exception& e) {
    log.warning("Hang watchdog could not start: %s", std::string(e.what()));
  }
}

}  // namespace detail

void start_hang_watchdog(int interval_s) {
  std::string dir;
  try {
    dir = get_log_dir();
  } catch (const std::exception& e) {
    log.warning("Hang watchdog could not start: %s", std::string(e.what()));
    return;
  }
  detail::start_hang_watchdog_in(dir, interval_s, static_cast<double>(interval_s));
}

}  // namespace korvel
