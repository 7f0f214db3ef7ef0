// The one way to start a thread. Every thread gets:
// - its full name in a registry (Linux cuts thread names at 15 bytes; logs and stack dumps
//   need the whole name), and the first 15 bytes as the kernel's name;
// - an alternate signal stack, so a crash or a stack-dump signal can be handled even when
//   the thread's own stack is exhausted;
// - a catch-all: no exception leaves a thread body. An escaped exception is handed, with
//   the thread's full name, to the uncaught-exception hook when one is installed (the
//   crash handler's), else to the reporter (the logger installs one that logs it on the
//   main log; without one it goes to standard error). A hook that throws falls back to
//   the reporter.
// A thread is always detached; `ThreadHandle::join` waits for it with a bound, and the
// thread may outlive that call safely because the handle's state is shared with it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/event.h"

namespace korvel {

class ThreadHandle {
 public:
  // The full name given at start.
  const std::string& name() const { return name_; }
  // Waits until the body has returned, at most `timeout_s` seconds (negative: no bound).
  // Returns true when the thread has finished. Safe from any thread, any number of times;
  // a thread joining itself returns false at once.
  bool join(double timeout_s = -1.0) const;
  bool is_alive() const { return !done_.is_set(); }
  // Kernel thread id once the thread runs (0 before).
  pid_t tid() const { return tid_.load(); }

 private:
  friend std::shared_ptr<ThreadHandle> start_thread(std::string, std::function<void()>);
  explicit ThreadHandle(std::string name) : name_(std::move(name)) {}
  std::string name_;
  Event done_;
  std::atomic<pid_t> tid_{0};
  std::atomic<std::thread::id> id_{};
};

// Starts `body` on a new, detached thread named `name`. Never returns null; throws
// std::system_error when the system cannot create a thread.
std::shared_ptr<ThreadHandle> start_thread(std::string name, std::function<void()> body);

// Hook called (on the failing thread) with the thread's full name and the error's text
// after an exception escaped a thread body. The crash handler installs it; null removes it.
using UncaughtExceptionHook = std::function<void(const std::string& thread_name, const std::string& error)>;
void set_uncaught_exception_hook(UncaughtExceptionHook hook);

// Reports an escaped exception when no hook is installed; installed by the logger when it is
// set up, so that this layer needs nothing above it. Null: standard error. Thread-safe; an
// exception from the reporter is swallowed. Returns the reporter it replaces.
using UncaughtExceptionReporter = void (*)(const std::string& thread_name, const std::string& error);
UncaughtExceptionReporter set_uncaught_exception_reporter(UncaughtExceptionReporter reporter);

// Full name of the calling thread: the registered name, "MainThread" for the main thread,
// or "Thread-<tid>" for a thread not started through start_thread.
std::string current_thread_name();
// Registers the calling thread's full name (for threads not started here, e.g. main).
void set_current_thread_name(const std::string& name);

struct ThreadInfo {
  pid_t tid = 0;
  std::string name;
};
// Every live thread started through start_thread, plus registered ones, in start order.
std::vector<ThreadInfo> list_threads();

// Called after every change of the names above (a thread started, ended or renamed), on
// the thread that made it, outside this module's locks. The stack dumper installs one to keep
// the copy of names that its fatal-signal handler reads (it can take no lock) current without
// polling. One listener at a time; null removes it. An exception from it is swallowed.
using ThreadNamesListener = void (*)();
void set_thread_names_listener(ThreadNamesListener listener);

// Gives the calling thread an alternate signal stack (start_thread does this itself).
void install_alt_signal_stack();

// Text of the exception being handled: "<type>: <what>". Must be called inside a catch.
std::string describe_current_exception();

}  // namespace korvel
