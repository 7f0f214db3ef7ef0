/*
 * Starts detached threads and keeps a process-wide table of their names. A new thread stores its
 * ids, registers its name, installs its signal stack and runs the body under a catch-all; then it
 * drops the body, unregisters and sets the event that join waits on. The name map and its order
 * list share one mutex, the hook has another, and the listener and reporter are atomics. Callbacks
 * run with neither mutex held, so a listener may call list_threads.
 */
#include "core/base/thread.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <typeinfo>


namespace korvel {
namespace {

std::mutex& registry_mu() {
  static auto* mu = new std::mutex;  // never destroyed: threads may outlive exit
  return *mu;
}
std::map<pid_t, std::string>& registry() {
  static auto* r = new std::map<pid_t, std::string>;
  return *r;
}
// Tids by first registration; the map sorts by number and cannot give that order.
std::vector<pid_t>& registry_order() {
  static auto* v = new std::vector<pid_t>;
  return *v;
}
std::mutex& hook_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
UncaughtExceptionHook& hook() {
  static auto* h = new UncaughtExceptionHook;
  return *h;
}

pid_t gettid_now() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::atomic<ThreadNamesListener> g_names_listener{nullptr};

// start_thread calls this outside its try blocks, so an exception let through here would end the
// process.
void names_changed() {
  if (ThreadNamesListener l = g_names_listener.load()) {
    try {
      l();
    } catch (...) {
    }
  }
}

void register_name(pid_t tid, const std::string& name) {
  {
    std::lock_guard<std::mutex> lk(registry_mu());
    auto [it, inserted] = registry().insert_or_assign(tid, name);
    (void)it;
    // A renamed tid keeps its place. Each tid stands here once, so unregister can stop at the
    // first match.
    if (inserted) registry_order().push_back(tid);
  }
  names_changed();
}

void unregister(pid_t tid) {
  {
    std::lock_guard<std::mutex> lk(registry_mu());
    registry().erase(tid);
    auto& order = registry_order();
    for (auto it = order.begin(); it != order.end(); ++it) {
      if (*it == tid) {
        order.erase(it);
        break;
      }
    }
  }
  names_changed();
}

thread_local std::string* tl_name = nullptr;

// The alternate stack lives as long as its thread; freed at thread exit.
struct AltStack {
  void* mem = nullptr;
  ~AltStack() {
    if (mem) {
      stack_t ss{};
      ss.ss_flags = SS_DISABLE;
      // Must precede the free, or the kernel could still run a signal handler on released memory.
      sigaltstack(&ss, nullptr);
      std::free(mem);
    }
  }
};
thread_local AltStack tl_alt_stack;

std::atomic<UncaughtExceptionReporter> g_reporter{nullptr};

void report_uncaught(const std::string& name, const std::string& error) {
  UncaughtExceptionHook h;
  {
    std::lock_guard<std::mutex> lk(hook_mu());
    // Copied so that the hook runs unlocked and a concurrent replacement cannot destroy it during
    // the call.
    h = hook();
  }
  // The crash handler's hook writes its own error line and crash block; reporting the
  // exception here as well would log every thread failure twice.
  if (h) {
    try {
      h(name, error);
      return;
    } catch (...) {
    }
  }
  try {
    if (UncaughtExceptionReporter r = g_reporter.load()) {
      r(name, error);
    } else {
      std::string line = "Unhandled exception in thread " + name + ": " + error + "\n";
      (void)!::write(2, line.data(), line.size());
    }
  } catch (...) {
  }
}

}  // namespace

void install_alt_signal_stack() {
  if (tl_alt_stack.mem) return;
  size_t size = 64 * 1024;
  void* mem = std::malloc(size);
  if (!mem) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) == 0) {
    // Set only on success, so the destructor never disables a stack that was not installed here.
    tl_alt_stack.mem = mem;
  } else {
    std::free(mem);
  }
}

// A std::runtime_error holding "x" gives "std::runtime_error: x"; a thrown int has no what() and
// gives "int".
std::string describe_current_exception() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return "unknown error";
  std::string type_name = "unknown exception";
  if (const std::type_info* ti = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* dem = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
    type_name = (status == 0 && dem) ? dem : ti->name();
    // The demangled name is malloc'ed; on failure this is null, which free accepts.
    std::free(dem);
  }
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return type_name + ": " + e.what();
  } catch (...) {
    return type_name;
  }
}

bool ThreadHandle::join(double timeout_s) const {
  // The event is set only after the body returns, so a self-join without a bound would never end.
  if (std::this_thread::get_id() == id_.load()) return false;
  return done_.wait(timeout_s);
}

std::shared_ptr<ThreadHandle> start_thread(std::string name, std::function<void()> body) {
  std::shared_ptr<ThreadHandle> handle(new ThreadHandle(std::move(name)));
  // The captured handle keeps the shared state alive even if the caller drops its own.
  std::thread t([handle, body = std::move(body)]() mutable {
    pid_t tid = gettid_now();
    handle->id_.store(std::this_thread::get_id());
    handle->tid_.store(tid);
    // Linux refuses a longer name outright instead of cutting it.
    std::string kernel_name = handle->name_.substr(0, 15);
    pthread_setname_np(pthread_self(), kernel_name.c_str());
    tl_name = new std::string(handle->name_);
    register_name(tid, handle->name_);
    install_alt_signal_stack();
    try {
      body();
    } catch (...) {
      report_uncaught(handle->name_, describe_current_exception());
    }
    // Drop the body (and whatever it captured) before reporting the end.
    try {
      // A caller back from join may destroy what the captures refer to, so their destructors must
      // run first.
      body = nullptr;
    } catch (...) {
    }
    // Done before the event is set, so list_threads no longer shows a thread once join has
    // returned true.
    unregister(tid);
    delete tl_name;
    tl_name = nullptr;
    // Thread-local destructors, AltStack's among them, still run after this.
    handle->done_.set();
  });
  t.detach();
  return handle;
}

UncaughtExceptionReporter set_uncaught_exception_reporter(UncaughtExceptionReporter reporter) {
  return g_reporter.exchange(reporter);
}

void set_uncaught_exception_hook(UncaughtExceptionHook h) {
  std::lock_guard<std::mutex> lk(hook_mu());
  hook() = std::move(h);
}

std::string current_thread_name() {
  if (tl_name) return *tl_name;
  pid_t tid = gettid_now();
  {
    std::lock_guard<std::mutex> lk(registry_mu());
    auto it = registry().find(tid);
    if (it != registry().end()) return it->second;
  }
  // On Linux the main thread's tid equals the pid: in process 4200, tid 4200 is main and an
  // unregistered 4203 becomes "Thread-4203".
  if (tid == getpid()) return "MainThread";
  return "Thread-" + std::to_string(tid);
}

void set_current_thread_name(const std::string& name) {
  pid_t tid = gettid_now();
  register_name(tid, name);
  // The main thread's kernel name is also the process name that tools show, so it is left alone.
  if (tid != getpid()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void set_thread_names_listener(ThreadNamesListener listener) { g_names_listener.store(listener); }

// Returns a copy; a listed thread may have ended by the time the caller reads it.
std::vector<ThreadInfo> list_threads() {
  std::lock_guard<std::mutex> lk(registry_mu());
  std::vector<ThreadInfo> out;
  for (pid_t tid : registry_order()) {
    auto it = registry().find(tid);
    if (it != registry().end()) out.push_back({tid, it->second});
  }
  return out;
}

}  // namespace korvel
