#include "core/platform/stack_dump.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/thread.h"

namespace korvel::stack_dump {
namespace {

constexpr int kMaxFrames = 64;
// Frames of the answering handler and of the kernel's signal trampoline.
constexpr int kHandlerFrames = 2;

enum SlotState : int { kIdle = 0, kRequested, kWriting, kDone, kAbandoned };

// One stack request at a time. The answering thread claims the slot (Requested ->
// Writing) only when it is the target, so an answer that arrives after the requester gave
// up (Abandoned) writes nothing.
struct Slot {
  std::atomic<pid_t> target{0};
  std::atomic<int> state{kIdle};
  void* frames[kMaxFrames];
  int count = 0;
};
Slot g_slot;

int g_pipe[2] = {-1, -1};
std::atomic<int> g_request_signal{0};
std::once_flag g_prime_once;

// Serialises on-demand dumps and the fatal-handler installation.
std::mutex& dump_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}

// The fatal-dump target: an immutable C string, replaced by pointer and never freed, so a
// handler that loaded it can always read it.
std::atomic<const char*> g_fatal_path{nullptr};
std::atomic<bool> g_fatal_in_progress{false};
bool g_fatal_installed = false;  // guarded by dump_mu()

// Names for the fatal handler, which can take no lock: a seqlock-protected copy.
constexpr int kMaxNames = 256;
constexpr int kNameBytes = 64;
struct NameEntry {
  pid_t tid;
  char name[kNameBytes];
};
NameEntry g_names[kMaxNames];
std::atomic<int> g_names_count{0};
std::atomic<unsigned> g_names_seq{0};

pid_t my_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
int send_to_thread(pid_t tid, int sig) { return static_cast<int>(::syscall(SYS_tgkill, ::getpid(), tid, sig)); }

double mono_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void drain_pipe() {
  char buf[64];
  while (::read(g_pipe[0], buf, sizeof buf) > 0) {
  }
}

void on_stack_request(int, siginfo_t* info, void*) {
  int saved = errno;
  if (info && info->si_code == SI_TKILL && info->si_pid == ::getpid()) {
    pid_t me = my_tid();
    if (g_slot.target.load() == me) {
      int expected = kRequested;
      if (g_slot.state.compare_exchange_strong(expected, kWriting)) {
        g_slot.count = backtrace(g_slot.frames, kMaxFrames);
        g_slot.state.store(kDone, std::memory_order_release);
        char c = 1;
        ssize_t rc = ::write(g_pipe[1], &c, 1);
        (void)rc;
      }
    }
  }
  errno = saved;
}

// Asks thread `tid` for its stack. Returns the number of frames copied into `out`, or -1
// when the thread is gone or did not answer in time. Async-signal-safe.
int request_stack(pid_t tid, void** out, double timeout_s) {
  int sig = g_request_signal.load();
  if (sig == 0) return -1;
  // A late answer to an earlier request is still being written: wait for it briefly.
  double deadline = mono_now() + timeout_s;
  while (true) {
    int st = g_slot.state.load();
    if (st != kRequested && st != kWriting) break;
    if (mono_now() >= deadline) return -1;
    pollfd p{g_pipe[0], POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  drain_pipe();
  g_slot.count = 0;
  g_slot.target.store(tid);
  g_slot.state.store(kRequested);
  if (send_to_thread(tid, sig) != 0) {
    g_slot.state.store(kIdle);
    return -1;
  }
  deadline = mono_now() + timeout_s;
  bool extended = false;
  while (true) {
    int st = g_slot.state.load(std::memory_order_acquire);
    if (st == kDone && g_slot.target.load() == tid) {
      int n = g_slot.count;
      if (n < 0) n = 0;
      std::memcpy(out, g_slot.frames, sizeof(void*) * static_cast<size_t>(n));
      g_slot.state.store(kIdle);
      return n;
    }
    double now = mono_now();
    if (now >= deadline) {
      int expected = kRequested;
      if (g_slot.state.compare_exchange_strong(expected, kAbandoned)) return -1;
      // The thread is inside backtrace(): give it one more second, once.
      if (extended) return -1;
      extended = true;
      deadline = now + 1.0;
    }
    // Short slices: another requester (a fatal dump) may consume a wake-up byte.
    pollfd p{g_pipe[0], POLLIN, 0};
    ::poll(&p, 1, 20);
    drain_pipe();
  }
}

// ---- async-signal-safe output -------------------------------------------------------

struct Out {
  int fd;
  void str(const char* s) { bytes(s, std::strlen(s)); }
  void bytes(const char* s, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, s, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;
      }
      s += w;
      n -= static_cast<size_t>(w);
    }
  }
  void num(long long v, int width = 0) {
    char buf[32];
    int i = sizeof buf;
    bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      buf[--i] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && i > 1);
    while (static_cast<int>(sizeof buf) - i < width && i > 1) buf[--i] = '0';
    if (neg) buf[--i] = '-';
    bytes(buf + i, sizeof buf - static_cast<size_t>(i));
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// UTC date and time of the epoch seconds, without any library call that may lock.
void write_utc(Out& o, long long t) {
  long long days = t / 86400, rem = t % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  o.num(y, 4);
  o.str("-");
  o.num(m, 2);
  o.str("-");
  o.num(d, 2);
  o.str(" ");
  o.num(rem / 3600, 2);
  o.str(":");
  o.num(rem / 60 % 60, 2);
  o.str(":");
  o.num(rem % 60, 2);
  o.str(" UTC");
}

// Full name from the table, else the kernel's name; "MainThread" for the main thread.
// The table is read without a lock while a thread may be rewriting it; the sequence count
// tells a torn copy, which is then read again. ThreadSanitizer cannot see that protocol, so
// this reader is left out of its instrumentation.
__attribute__((no_sanitize("thread"))) void lookup_name(pid_t tid, char* out, size_t cap) {
  out[0] = '\0';
  for (int attempt = 0; attempt < 1000 && out[0] == '\0'; ++attempt) {
    unsigned seq = g_names_seq.load(std::memory_order_acquire);
    if (seq & 1u) {
      sched_yield();  // a refresh is being written; it takes microseconds
      continue;
    }
    int n = g_names_count.load(std::memory_order_acquire);
    for (int i = 0; i < n && i < kMaxNames; ++i) {
      if (g_names[i].tid == tid) {
        size_t k = 0;
        for (; k + 1 < cap && k + 1 < kNameBytes && g_names[i].name[k]; ++k) out[k] = g_names[i].name[k];
        out[k] = '\0';
        break;
      }
    }
    if (g_names_seq.load(std::memory_order_acquire) != seq) out[0] = '\0';
    else break;
  }
  if (out[0]) return;
  if (tid == ::getpid()) {
    std::strncpy(out, "MainThread", cap - 1);
    out[cap - 1] = '\0';
    return;
  }
  char path[64] = "/proc/self/task/";
  {
    char num[16];
    int i = sizeof num;
    num[--i] = '\0';
    unsigned long v = static_cast<unsigned long>(tid);
    do {
      num[--i] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && i > 0);
    std::strcat(path, num + i);
    std::strcat(path, "/comm");
  }
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = ::read(fd, out, cap - 1);
  ::close(fd);
  if (n <= 0) {
    out[0] = '\0';
    return;
  }
  out[n] = '\0';
  if (n > 0 && out[n - 1] == '\n') out[n - 1] = '\0';
}

// Thread ids of the process, read with raw system calls.
int list_task_ids(pid_t* out, int cap) {
  int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int count = 0;
  alignas(8) char buf[4096];
  while (count < cap) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n && count < cap;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      const char* nm = d->d_name;
      if (nm[0] >= '0' && nm[0] <= '9') {
        long v = 0;
        for (const char* p = nm; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (*p - '0');
        out[count++] = static_cast<pid_t>(v);
      }
      off += d->d_reclen;
    }
  }
  ::close(fd);
  return count;
}

void write_frames_raw(Out& o, void** frames, int n, int skip) {
  for (int i = skip, k = 0; i < n; ++i, ++k) {
    o.str("  #");
    o.num(k);
    o.str(" ");
    backtrace_symbols_fd(&frames[i], 1, o.fd);
  }
}

void write_fatal_dump(int fd, int sig) {
  Out o{fd};
  pid_t me = my_tid();
  char name[kNameBytes];
  lookup_name(me, name, sizeof name);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  o.str("\n=== Fatal signal ");
  o.num(sig);
  o.str(" (");
  o.str(signal_name(sig));
  o.str(") at ");
  write_utc(o, ts.tv_sec);
  o.str(" ===\n");
  o.str("Thread ");
  o.num(me);
  o.str(" \"");
  o.str(name);
  o.str("\" (crashed thread, most recent call first):\n");
  static void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  write_frames_raw(o, frames, n, 0);

  static pid_t tids[1024];
  int count = list_task_ids(tids, 1024);
  for (int i = 0; i < count; ++i) {
    if (tids[i] == me) continue;
    lookup_name(tids[i], name, sizeof name);
    o.str("\nThread ");
    o.num(tids[i]);
    o.str(" \"");
    o.str(name);
    o.str("\" (most recent call first):\n");
    int got = request_stack(tids[i], frames, 0.5);
    if (got < 0) {
      o.str("  (no answer)\n");
      continue;
    }
    write_frames_raw(o, frames, got, got > kHandlerFrames ? kHandlerFrames : 0);
  }
  o.str("=== end of fatal signal dump ===\n");
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  int saved = errno;
  if (g_fatal_in_progress.exchange(true)) {
    // Another thread is writing the dump and will ask this one for its stack; the
    // process ends when it is done.
    for (;;) ::pause();
  }
  const char* path = g_fatal_path.load();
  if (path) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_fatal_dump(fd, sig);
      ::close(fd);
    }
  }
  // The default action ends the process: a raised signal is delivered again when the
  // handler returns; a fault repeats at the faulting instruction.
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  send_to_thread(my_tid(), sig);
  errno = saved;
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

void format_frames(std::string& out, void* const* frames, int n, int skip) {
  char buf[64];
  for (int i = skip, k = 0; i < n; ++i, ++k) {
    void* addr = frames[i];
    // A return address points after the call; look up the call itself.
    void* lookup = (i > skip && addr) ? static_cast<char*>(addr) - 1 : addr;
    std::snprintf(buf, sizeof buf, "  #%d 0x%016llx", k,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr)));
    out += buf;
    Dl_info info{};
    if (dladdr(lookup, &info) != 0) {
      if (info.dli_sname) {
        out += " in ";
        out += demangle(info.dli_sname);
        std::snprintf(buf, sizeof buf, "+0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr) -
                                                      reinterpret_cast<uintptr_t>(info.dli_saddr)));
        out += buf;
      }
      if (info.dli_fname) {
        out += " (";
        out += std::filesystem::path(info.dli_fname).filename().string();
        std::snprintf(buf, sizeof buf, "+0x%llx)",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(addr) -
                                                      reinterpret_cast<uintptr_t>(info.dli_fbase)));
        out += buf;
      }
    }
    out += "\n";
  }
}

std::string kernel_name(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

void prime() {
  std::call_once(g_prime_once, [] {
    void* frames[4];
    backtrace(frames, 4);
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
    // A real-time signal above the ones glibc keeps for itself; chosen from the top so
    // that it stays clear of the low ones that applications tend to use.
    int sig = SIGRTMAX - 3;
    struct sigaction sa{};
    sa.sa_sigaction = on_stack_request;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) == 0) g_request_signal.store(sig);
    set_thread_names_listener(&refresh_thread_names);
    refresh_thread_names();
  });
}

void refresh_thread_names() {
  // Writers take turns; the fatal handler reads through the sequence count. The names are
  // read under the same lock: of two refreshes racing after two changes, the one that
  // writes last has read last, so the table never goes back to an older state.
  static std::mutex* mu = new std::mutex;
  std::lock_guard<std::mutex> lk(*mu);
  auto threads = list_threads();
  g_names_seq.fetch_add(1, std::memory_order_acq_rel);
  int n = 0;
  for (const auto& t : threads) {
    if (n >= kMaxNames) break;
    g_names[n].tid = t.tid;
    std::strncpy(g_names[n].name, t.name.c_str(), kNameBytes - 1);
    g_names[n].name[kNameBytes - 1] = '\0';
    ++n;
  }
  g_names_count.store(n, std::memory_order_release);
  g_names_seq.fetch_add(1, std::memory_order_acq_rel);
}

std::string dump_all_threads(double per_thread_timeout_s) {
  prime();
  std::lock_guard<std::mutex> lk(dump_mu());
  refresh_thread_names();
  pid_t me = my_tid();
  pid_t main_tid = ::getpid();

  std::map<pid_t, std::string> registered;
  std::vector<pid_t> order;
  for (const auto& t : list_threads()) {
    registered[t.tid] = t.name;
    order.push_back(t.tid);
  }
  std::vector<pid_t> tasks;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    try {
      tasks.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    } catch (...) {
    }
  }
  auto alive = [&tasks](pid_t tid) {
    for (pid_t t : tasks)
      if (t == tid) return true;
    return false;
  };
  auto name_of = [&](pid_t tid) -> std::string {
    auto it = registered.find(tid);
    if (it != registered.end()) return it->second;
    if (tid == main_tid) return "MainThread";
    return kernel_name(tid);
  };

  std::string out;
  void* frames[kMaxFrames];
  {
    int n = backtrace(frames, kMaxFrames);
    out += "Thread " + std::to_string(me) + " \"" + name_of(me) + "\" (current thread, most recent call first):\n";
    format_frames(out, frames, n, 1);
  }
  std::vector<pid_t> interrupt;
  if (main_tid != me && alive(main_tid) && !registered.count(main_tid)) interrupt.push_back(main_tid);
  for (pid_t tid : order) {
    if (tid != me && alive(tid)) interrupt.push_back(tid);
  }
  for (pid_t tid : interrupt) {
    out += "\nThread " + std::to_string(tid) + " \"" + name_of(tid) + "\" (most recent call first):\n";
    int n = request_stack(tid, frames, per_thread_timeout_s);
    if (n < 0) {
      out += "  (no answer)\n";
      continue;
    }
    format_frames(out, frames, n, n > kHandlerFrames ? kHandlerFrames : 0);
  }
  for (pid_t tid : tasks) {
    if (tid == me || tid == main_tid || registered.count(tid)) continue;
    out += "\nThread " + std::to_string(tid) + " \"" + kernel_name(tid) +
           "\" (not started through the thread launcher; stack not taken)\n";
  }
  return out;
}

void enable_fatal_dump(const std::string& path) {
  prime();
  refresh_thread_names();
  std::lock_guard<std::mutex> lk(dump_mu());
  // Never freed: a handler may hold an earlier pointer. Kept reachable, and a path used
  // before is used again, so repeated starts do not grow the list.
  static auto* targets = new std::vector<std::unique_ptr<char[]>>;
  const char* chosen = nullptr;
  for (const auto& t : *targets) {
    if (path == t.get()) chosen = t.get();
  }
  if (!chosen) {
    auto copy = std::make_unique<char[]>(path.size() + 1);
    std::memcpy(copy.get(), path.c_str(), path.size() + 1);
    chosen = copy.get();
    targets->push_back(std::move(copy));
  }
  g_fatal_path.store(chosen);
  if (!g_fatal_installed) {
    struct sigaction sa{};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
    g_fatal_installed = true;
  }
}

void disable_fatal_dump() {
  std::lock_guard<std::mutex> lk(dump_mu());
  g_fatal_path.store(nullptr);
}

std::optional<std::string> fatal_dump_target() {
  const char* p = g_fatal_path.load();
  if (!p) return std::nullopt;
  return std::string(p);
}

namespace detail {

void write_fatal_dump(int fd, int sig) {
  prime();
  stack_dump::write_fatal_dump(fd, sig);
}

}  // namespace detail

}  // namespace korvel::stack_dump
