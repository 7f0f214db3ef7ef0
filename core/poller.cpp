/*
 * Polls a scanner on a background thread and offers one-shot checks: ping, serial query, network
 * scan and TCP port probe. Each polling cycle sends its commands one after another through the
 * link, waits for each reply in a shared slot, builds a snapshot and hands it to the owner's
 * callback on the polling thread. The poller's state is held jointly with that thread, so it lasts
 * as long as the loop runs. Ping runs the system's program as a child under a deadline and tries a
 * TCP connection if there is no such program. The network scan spreads serial queries over worker
 * threads and joins them before it returns.
 */
#include "core/poller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/base/errors.h"
#include "core/logger.h"
#include "core/platform_utils.h"

extern char** environ;

namespace korvel {

// =======================================================================================
// ScannerPoller

struct ScannerPoller::Shared {
  // The settings down to the clock are filled in before a thread exists and not changed
  // afterwards, so the poll thread reads them without a lock. Host and port serve only the log
  // line here; requests go through the link.
  std::string host;
  int port = 0;
  double interval = 0.5;
  OnSnapshot on_snapshot;
  OnError on_error;
  std::shared_ptr<ScannerLink> link;
  IsDisplayActive is_display_active;
  Delays delays;
  std::shared_ptr<Clock> clock;

  // Serves both as the stop flag and as the loop's sleep: waiting on it lets a stop cut any pause
  // short.
  Event stop;

  // Guards which flag objects are watched. Whether a flag is set is read from the object itself,
  // outside this lock.
  Mutex flags_mu;
  std::shared_ptr<const Event> rtsp_handshaking GUARDED_BY(flags_mu);
  std::shared_ptr<const FtpActiveProxy> ftp_active GUARDED_BY(flags_mu);

  // Poll thread only.
  std::optional<ScannerSnapshot> last_snapshot;  // last delivered snapshot not OFFLINE
  int miss_count = 0;                            // silent cycles in a row
};

ScannerPoller::ScannerPoller(std::string host, int port, double interval, OnSnapshot on_snapshot,
                             OnError on_error, std::shared_ptr<ScannerLink> link,
                             IsDisplayActive is_display_active, Delays delays,
                             std::shared_ptr<Clock> clock)
    : _shared(std::make_shared<Shared>()) {
  if (!link) throw std::invalid_argument("ScannerPoller needs a ScannerLink");
  _shared->host = std::move(host);
  _shared->port = port;
  _shared->interval = interval;
  _shared->on_snapshot = std::move(on_snapshot);
  _shared->on_error = std::move(on_error);
  _shared->link = std::move(link);
  // An empty hook becomes one that answers true, so _cycle can call it without a test and the
  // display commands are then sent in every cycle.
  _shared->is_display_active = is_display_active ? std::move(is_display_active) : [] { return true; };
  _shared->delays = delays;
  _shared->clock = clock ? std::move(clock) : system_clock();
}

// Asks the loop to end. The thread's closure has its own reference to the shared state, so the
// loop can finish its current step without the poller object.
ScannerPoller::~ScannerPoller() { _shared->stop.set(); }

void ScannerPoller::start() {
  MutexLock lock(_thread_mu);
  if (_thread && _thread->is_alive()) return;
  // Must come after the check for a live thread, or it would cancel a stop meant for that thread,
  // and before the new thread starts, or the loop could see the earlier stop and end at once.
  _shared->stop.clear();
  auto shared = _shared;
  _thread = start_thread("scanner-poller", [shared] { _loop(shared); });
}

void ScannerPoller::stop(double timeout) {
  _shared->stop.set();
  std::shared_ptr<ThreadHandle> thread;
  {
    // The handle is copied under the lock and joined outside it, so a long join does not block
    // start() or another stop(). A timeout of zero or less only signals the thread.
    MutexLock lock(_thread_mu);
    thread = _thread;
  }
  if (thread && thread->is_alive() && timeout > 0) thread->join(timeout);
}

// The loop reads the flag again before each cycle, so a change takes effect from the next one. A
// null pointer means that this reason to pause does not exist.
void ScannerPoller::set_rtsp_handshaking(std::shared_ptr<const Event> flag) {
  MutexLock lock(_shared->flags_mu);
  _shared->rtsp_handshaking = std::move(flag);
}

void ScannerPoller::set_ftp_active(std::shared_ptr<const FtpActiveProxy> flag) {
  MutexLock lock(_shared->flags_mu);
  _shared->ftp_active = std::move(flag);
}

void ScannerPoller::_loop(const std::shared_ptr<Shared>& s) {
  log.info("UDP poller started  (%s:%s  interval=%.2fs)", s->host, s->port, s->interval);
  while (!s->stop.is_set()) {
    std::optional<std::string> error;
    try {
      // While paused, nothing is sent and neither callback is called; the flags are checked again
      // after each pause_step.
      if (_paused(*s)) {
        s->stop.wait(s->delays.pause_step);
        continue;
      }
      _cycle(*s);
    } catch (const std::system_error& e) {
      // Operating-system errors are an expected part of network work, so they go to on_error
      // without a logged trace.
      error = e.what();
    } catch (const std::exception& e) {
      // Not an operating-system error: a bug or a surprise in a hook, a parser or the
      // owner's callback. Polling must go on all the same; keep the trace for later.
      log.exception("ScannerPoller: poll cycle failed");
      error = e.what();
    } catch (...) {
      log.exception("ScannerPoller: poll cycle failed");
      error = "unknown error";
    }
    // Reported outside the first try block, so that an exception from on_error gets its own
    // handler and cannot end the thread. A failed cycle waits error_pause in place of the usual
    // interval.
    if (error) {
      try {
        if (s->on_error) s->on_error(*error);
      } catch (...) {
        log.exception("ScannerPoller: on_error callback raised");
      }
      s->stop.wait(s->delays.error_pause);
      continue;
    }
    // The interval is the gap between cycles, not their period: with 0.5 s and a cycle that takes
    // 0.3 s, snapshots come about every 0.8 s.
    s->stop.wait(s->interval);
  }
}

bool ScannerPoller::_paused(Shared& s) {
  std::shared_ptr<const Event> handshake;
  std::shared_ptr<const FtpActiveProxy> ftp;
  {
    // Copying the pointers keeps both flags alive after the lock is released, even if a setter
    // replaces them meanwhile.
    MutexLock lock(s.flags_mu);
    handshake = s.rtsp_handshaking;
    ftp = s.ftp_active;
  }
  return (handshake && handshake->is_set()) || (ftp && ftp->is_set());
}

void ScannerPoller::_cycle(Shared& s) {
  std::vector<Bytes> commands = ALWAYS_COMMANDS;
  // Asked once per cycle, so a change of the display state takes effect in the next cycle.
  if (s.is_display_active()) {
    commands.insert(commands.end(), DISPLAY_COMMANDS.begin(), DISPLAY_COMMANDS.end());
  }
  std::map<std::string, std::string> replies;
  for (const Bytes& cmd : commands) {
    // The command without its surrounding whitespace is the key under which _build_snapshot looks
    // up the reply.
    std::string name = strip(cmd.data);
    std::string reply = _submit_and_wait(s, cmd, s.delays.command_timeout);
    // An empty reply is stored as well; it stands for an error or a timeout and counts as silence.
    replies[name] = reply;
    if (reply.empty()) {
      log.debug("UDP cmd %s error or timeout", name);
    } else if (name == "GSI") {
      protocol_log.debug("GSI: %s", reply);
    } else if (name == "STS") {
      protocol_log.debug("STS: %s", reply);
    }
  }
  ScannerSnapshot snap = _build_snapshot(s, replies);
  // Stored before the callback runs, so a throwing callback does not lose it. Offline snapshots
  // are left out because this value bridges short silences.
  if (snap.state != ScannerState::OFFLINE) s.last_snapshot = snap;
  if (s.on_snapshot) s.on_snapshot(snap);
}

std::string ScannerPoller::_submit_and_wait(Shared& s, const Bytes& cmd, double timeout) {
  // The slot is shared with the link's callback: a reply that comes after this wait has
  // given up lands in the abandoned slot and is lost with it.
  struct Slot {
    Event done;
    Mutex mu;
    std::string text GUARDED_BY(mu);
  };
  auto slot = std::make_shared<Slot>();
  s.link->submit(
      cmd,
      [slot](const std::string& reply) {
        {
          MutexLock lock(slot->mu);
          // The text must be in place before done is set, since the waiter reads it as soon as it
          // wakes.
          slot->text = reply;
        }
        slot->done.set();
      },
      timeout, BUFSIZE);
  // Waits a little longer than the link was told to, so the link's own report at its time limit
  // can still arrive. No callback and an empty reply give the same result.
  if (!slot->done.wait(timeout + s.delays.reply_grace)) return std::string();
  MutexLock lock(slot->mu);
  return slot->text;
}

ScannerSnapshot ScannerPoller::_build_snapshot(Shared& s,
                                               const std::map<std::string, std::string>& replies) {
  bool any = std::any_of(replies.begin(), replies.end(),
                         [](const auto& kv) { return !kv.second.empty(); });
  // A cycle is silent only when every reply is empty. The first two silent cycles repeat the last
  // snapshot, with its old timestamp, and the third reports offline. Without an earlier snapshot
  // the first silence is already offline. One non-empty reply resets the count.
  if (!any) {
    ++s.miss_count;
    if (s.miss_count < 3 && s.last_snapshot) return *s.last_snapshot;
    return ScannerSnapshot::offline("No response from scanner");
  }
  s.miss_count = 0;
  // The views point into the replies map, which outlives them. A command that was not sent, such
  // as a display command, reads as empty text, just like one that got no answer.
  auto reply = [&](const char* name) -> std::string_view {
    auto it = replies.find(name);
    return it == replies.end() ? std::string_view() : std::string_view(it->second);
  };
  ScannerSnapshot snap;
  snap.mdl = parse_mdl(reply("MDL"));
  snap.sts = parse_sts(reply("STS"));
  snap.glg = parse_glg(reply("GLG"));
  // A missing or unreadable reply becomes default data, so derive_state has a value to work on.
  snap.gsi = parse_gsi(reply("GSI")).value_or(GSIData{});
  snap.state = derive_state(snap.glg, snap.gsi);
  snap.timestamp = format_local_time(s.clock->time(), "%H:%M:%S");
  return snap;
}

// =======================================================================================
// Shared socket helpers

namespace {

using SteadyClock = std::chrono::steady_clock;

// Negative times count as zero. The steady clock keeps a change of the wall clock from stretching
// or cutting a wait.
SteadyClock::time_point deadline_after(double seconds) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                  std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// Milliseconds left until `deadline` for poll(), rounded up; 0 when it has passed.
int ms_left(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  // With 1 microsecond left this gives 1 ms, and with 1500 it gives 2. Rounding down would give 0
  // just before the deadline and make the callers' loops spin.
  return static_cast<int>(std::min<long long>((left.count() + 999) / 1000, INT_MAX));
}

// Owns one descriptor and closes it on destruction or reset; a negative value means none. It
// cannot be copied, so two objects do not close the same descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Connects to host:port within `timeout` seconds per address tried and closes at once.
// nullopt on success, else the failure's text ("[Errno 111] Connection refused",
// "timed out", "[Errno -2] Name or service not known").
std::optional<std::string> tcp_connect(const std::string& host, int port, double timeout,
                                       int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    // For this one code the real cause is in errno, which must be read before another call changes
    // it.
    if (rc == EAI_SYSTEM) return os_error_text(errno);
    return gai_error_text(rc);
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  // Each failed address overwrites this, so when none connects the caller gets the reason of the
  // last one.
  std::string last_error = "connection failed";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect() returns at once and poll() can enforce the time limit. The
    // descriptor is closed at the end of each round.
    Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last_error = os_error_text(errno);
      continue;
    }
    // Each address gets a fresh deadline: a name with three silent addresses and a timeout of 2 s
    // takes about 6 s.
    auto deadline = deadline_after(timeout);
    int c;
    do {
      c = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    } while (c < 0 && errno == EINTR);
    if (c == 0) return std::nullopt;
    // EINPROGRESS is the normal answer of a non-blocking connect; anything else has already
    // failed.
    if (errno != EINPROGRESS) {
      last_error = os_error_text(errno);
      continue;
    }
    bool timed_out = false;
    while (true) {
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, ms_left(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        last_error = os_error_text(errno);
        break;
      }
      if (n == 0) {
        // An empty poll() result counts as a timeout only once the deadline has really passed.
        if (SteadyClock::now() < deadline) continue;
        timed_out = true;
        break;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // The socket also becomes writable when the connection fails, so the pending socket error
      // decides: 0 means connected.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return std::nullopt;
      last_error = os_error_text(err);
      break;
    }
    if (timed_out) last_error = "timed out";
  }
  return last_error;
}

}  // namespace

// =======================================================================================
// ping_host

namespace detail {

namespace {

// Plain ASCII tests, independent of the locale; bytes of multi-byte characters match neither.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int digits_value(std::string_view digits) {
  auto v = parse_int(digits);
  if (!v) return INT_MAX;  // only overflow can fail on a run of digits
  return static_cast<int>(std::min<long long>(*v, INT_MAX));
}

}  // namespace

// Tries three patterns in order, and the first that matches decides. The unreachable test must
// come first, since its answers would otherwise be counted as received. Text that matches none
// gives 0, which ping_host reports as unreachable.
int parse_ping_received(std::string_view out) {
  // 1. "[Dd]estination (host|net) unreachable": the router answered for the target, and
  //    Windows still counts those answers as received.
  for (size_t pos = out.find("estination "); pos != std::string_view::npos;
       pos = out.find("estination ", pos + 1)) {
    // The search text leaves out the first letter so that one find() serves both "D" and "d"; the
    // letter is checked here. The same is done for "Received" below.
    if (pos == 0 || (out[pos - 1] != 'D' && out[pos - 1] != 'd')) continue;
    // 11 is the length of "estination " with its space.
    std::string_view rest = out.substr(pos + 11);
    if (starts_with(rest, "host unreachable") || starts_with(rest, "net unreachable")) return 0;
  }
  // 2. "[Rr]eceived\s*=\s*(\d+)" (Windows summary).
  for (size_t pos = out.find("eceived"); pos != std::string_view::npos;
       pos = out.find("eceived", pos + 1)) {
    if (pos == 0 || (out[pos - 1] != 'R' && out[pos - 1] != 'r')) continue;
    size_t i = pos + 7;
    while (i < out.size() && is_ws(out[i])) ++i;
    if (i >= out.size() || out[i] != '=') continue;
    ++i;
    while (i < out.size() && is_ws(out[i])) ++i;
    size_t d = i;
    while (i < out.size() && is_digit(out[i])) ++i;
    if (i > d) return digits_value(out.substr(d, i - d));
  }
  // 3. "(\d+)\s+(?:packets\s+)?received" (Unix summaries).
  size_t i = 0;
  // In "4 packets transmitted, 3 received", the run "4" is followed by "packets" but then
  // "transmitted", so the scan goes on and "3" is returned. "3 packets received" matches through
  // the longer form.
  while (i < out.size()) {
    if (!is_digit(out[i])) {
      ++i;
      continue;
    }
    size_t d = i;
    while (i < out.size() && is_digit(out[i])) ++i;
    std::string_view digits = out.substr(d, i - d);
    size_t j = i;
    while (j < out.size() && is_ws(out[j])) ++j;
    // A number with no whitespace after it, as in "25%", is no count. The index is already past
    // the digits, so the loop moves on.
    if (j == i) continue;
    std::string_view rest = out.substr(j);
    if (starts_with(rest, "received")) return digits_value(digits);
    if (starts_with(rest, "packets")) {
      size_t k = j + 7;
      size_t ws = k;
      while (k < out.size() && is_ws(out[k])) ++k;
      if (k > ws && starts_with(out.substr(k), "received")) return digits_value(digits);
    }
  }
  return 0;
}

bool is_valid_ping_host(std::string_view host) {
  if (host.empty() || host.size() > 255 || host.front() == '-') return false;
  for (char c : host) {
    // The colon and percent sign admit IPv6 addresses with a zone, such as "fe80::1%eth0". Spaces,
    // slashes and quotes are refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' ||
              c == '-' || c == '_' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}

}  // namespace detail

namespace {

// The reply time of a ping output, "0.5 ms", from the first "time=" (else "time<") marker.
std::optional<std::string> reply_time(const std::string& out) {
  std::string lower = to_lower(out);  // ASCII only, so byte positions stay the same
  // The second marker is tried only if the first is absent or gives no usable number. "time=0.532
  // ms" yields "0.5 ms"; "time<1ms" yields "1.0 ms".
  for (const char* marker : {"time=", "time<"}) {
    size_t pos = lower.find(marker);
    if (pos == std::string::npos) continue;
    size_t end = pos;
    // Takes up to 16 characters from the marker on, not bytes. The inner loop swallows UTF-8
    // continuation bytes, so the cut does not fall inside a character.
    for (int chars = 0; end < out.size() && chars < 16; ++chars) {
      ++end;
      while (end < out.size() && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) ++end;
    }
    std::vector<std::string> words = split_ws(std::string_view(out).substr(pos, end - pos));
    if (words.empty()) continue;
    std::string w = words[0];
    // Drops the marker, which is part of the first word: "time=0.532" becomes "0.532".
    size_t cut = w.find_last_of("=<");
    if (cut != std::string::npos) w = w.substr(cut + 1);
    // Every "ms" of the word goes in one pass; letters that a deletion brings together
    // stay ("1mmss" leaves "1ms", which is no number).
    std::string kept;
    for (size_t i = 0; i < w.size();) {
      if (w.compare(i, 2, "ms") == 0) {
        i += 2;
      } else {
        kept += w[i++];
      }
    }
    w = std::move(kept);
    w = strip_chars(strip(w), "<>");
    auto v = parse_float(w);
    // parse_float may accept words such as infinity; those are no reply time.
    if (!v || !std::isfinite(*v)) continue;
    return format_fixed(*v, 1) + " ms";
  }
  return std::nullopt;
}

// Both members can be set when an unusable match precedes a runnable one, so the caller must test
// path first.
struct ProgramLookup {
  std::optional<std::string> path;  // an executable found
  bool permission_denied = false;   // something named so exists but cannot be run
};

ProgramLookup find_program(const std::string& name, const std::optional<std::string>& search_path) {
  std::string path_list;
  // A given search path replaces PATH entirely, even when it is empty.
  if (search_path) {
    path_list = *search_path;
  } else if (const char* env = std::getenv("PATH")) {
    path_list = env;
  } else {
    path_list = "/bin:/usr/bin";
  }
  ProgramLookup out;
  for (const std::string& dir : split(path_list, ":")) {
    // An empty entry in the list means the current directory, as in the shell.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    // A directory or other special file of that name is passed over and does not count as a denied
    // program.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) {
      out.path = candidate;
      return out;
    }
    out.permission_denied = true;
  }
  return out;
}

// The environment for the child, with LC_ALL=C: the summary is judged by its English words.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // The inherited value is dropped before the new one is added, because with two entries it
    // would depend on the child which one applies.
    if (std::strncmp(*e, "LC_ALL=", 7) == 0) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// Call it only for a child not yet reaped, since a reaped process id may already belong to another
// process. The group signal relies on run_child having made the child leader of its own group; the
// second signal reaches the child itself even if the first finds no group.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);  // its own process group: a shell wrapper's children go too
  ::kill(pid, SIGKILL);
  // Collects the exit status so that no zombie stays behind; an interrupted wait is repeated.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the child to exit until `deadline`. True when it exited (and was reaped).
bool wait_exit(pid_t pid, SteadyClock::time_point deadline) {
  // Through syscall(): the C library's declaration of pidfd_open lacks C linkage here.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The process descriptor lets poll() sleep until the child exits. Where the system gives none,
  // the loop checks every 5 ms instead.
  while (true) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    // An error other than an interruption means there is no child left to wait for, so it counts
    // as exited. This check comes before the deadline test, so a child that ended just in time is
    // not taken for a timeout.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (SteadyClock::now() >= deadline) return false;
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      int n = ::poll(&p, 1, ms_left(deadline));
      // Without this sleep, a poll() that keeps failing would turn the loop into a busy one.
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Failed is the starting value, so early returns need only fill in error. The exit status is not
// kept; ping_host judges a finished run by its output.
struct ChildRun {
  enum class Outcome { Ran, TimedOut, NotFound, Failed } outcome = Outcome::Failed;
  std::string output;  // standard output, raw bytes
  std::string error;   // for Failed
};

// Starts the program without a shell and reads its output until end of file, then waits for its
// exit. One deadline covers both steps, and a child that exceeds it is killed and reaped before
// the return.
ChildRun run_child(const std::string& program, const std::vector<std::string>& args,
                   double time_limit) {
  constexpr size_t kMaxOutput = 64 * 1024;  // a ping summary is tiny; never hold more
  ChildRun run;
  int pipefd[2];
  // Close-on-exec keeps the pipe out of other child processes; a stray copy of the write end would
  // hold back end of file. The copy made onto descriptor 1 below does not carry that mark, so ping
  // keeps its output.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    run.error = os_error_text(errno);
    return run;
  }
  Fd read_end(pipefd[0]);
  Fd write_end(pipefd[1]);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Group 0 means a new group with the child's own id, which kill_and_reap signals as a whole.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive exec, so the child would otherwise inherit this
  // process's settings for them.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  // The pointer arrays below refer into these strings, so env and args must stay unchanged until
  // the spawn has returned.
  std::vector<std::string> env = child_environment();
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's copy must be closed, or the read loop would not see end of file after the child
  // exits.
  write_end.reset();
  if (rc != 0) {
    // The file may have vanished since the lookup, or a script's interpreter may be missing.
    // Treating this as not found leads ping_host to the TCP check.
    if (rc == ENOENT) {
      run.outcome = ChildRun::Outcome::NotFound;
    } else {
      run.error = format("%s: %r", os_error_text(rc), std::string("ping"));
    }
    return run;
  }

  auto deadline = deadline_after(time_limit);
  char buf[4096];
  bool eof = false;
  // End of file comes once every holder of the write end has closed it, including processes that
  // ping itself started.
  while (!eof) {
    pollfd p{read_end.get(), POLLIN, 0};
    int n = ::poll(&p, 1, ms_left(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // cannot watch the pipe any more; judge what we have
    }
    if (n == 0) {
      if (SteadyClock::now() < deadline) continue;
      kill_and_reap(pid);
      run.outcome = ChildRun::Outcome::TimedOut;
      return run;
    }
    ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) {
      eof = true;
      break;
    }
    // Output beyond the limit is still read but dropped, so the child does not block on a full
    // pipe. With 65000 bytes held, 536 more fit.
    size_t room = kMaxOutput - std::min(kMaxOutput, run.output.size());
    run.output.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  // End of file does not prove that the child has ended, as it may close its output and run on. It
  // gets the time that is left.
  if (!wait_exit(pid, deadline)) {
    kill_and_reap(pid);
    run.outcome = ChildRun::Outcome::TimedOut;
    return run;
  }
  run.outcome = ChildRun::Outcome::Ran;
  return run;
}

}  // namespace

PingResult ping_host(const std::string& host, double timeout, const PingOptions& options) {
  try {
    // A host from outside must never become an option of ping ("-f", "--help") nor smuggle
    // anything else in; such a text names no host anyway.
    if (!detail::is_valid_ping_host(host)) return {false, format("invalid host %r", host)};

    std::vector<std::string> args{"ping"};
    if (is_windows()) {
      // The -w options differ: on Windows it is the wait for each reply in milliseconds, below it
      // is in seconds. The "--" ends the option list there.
      args.insert(args.end(), {"-n", std::to_string(detail::PING_ATTEMPTS), "-w", "2000", host});
    } else {
      args.insert(args.end(),
                  {"-c", std::to_string(detail::PING_ATTEMPTS), "-w", "2", "--", host});
    }
    // This limit guards against a hanging program, so it leaves room beyond ping's own waits. With
    // a timeout of 5 s and two attempts it would be the larger of 8 and 9, so 9 s.
    double limit = options.time_limit.value_or(
        std::max(timeout + 3.0, detail::PING_ATTEMPTS * 3.0 + 3.0));

    ProgramLookup prog = find_program("ping", options.search_path);
    ChildRun run;
    if (prog.path) {
      run = run_child(*prog.path, args, limit);
    } else if (prog.permission_denied) {
      run.outcome = ChildRun::Outcome::Failed;
      run.error = format("%s: %r", os_error_text(EACCES), std::string("ping"));
    } else {
      run.outcome = ChildRun::Outcome::NotFound;
    }

    switch (run.outcome) {
      case ChildRun::Outcome::TimedOut:
        return {false, "Ping timeout"};
      case ChildRun::Outcome::NotFound: {
        // Reached only when no ping program could be found. A connection to the given port then
        // proves that the host is up; a refusal is reported as a failure.
        auto err = tcp_connect(host, options.tcp_port, timeout, AF_UNSPEC);
        if (!err) return {true, "TCP OK"};
        return {false, *err};
      }
      // A program that exists but cannot be run is reported as such, without the TCP check.
      case ChildRun::Outcome::Failed:
        return {false, run.error};
      case ChildRun::Outcome::Ran:
        break;
    }
    std::string out = decode_utf8(run.output);
    // One received reply is enough, whatever the packet loss. A reachable host whose reply time
    // cannot be read still succeeds, with "OK" as its text.
    if (detail::parse_ping_received(out) <= 0) return {false, "Host unreachable"};
    if (auto t = reply_time(out)) return {true, *t};
    return {true, "OK"};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "unknown error"};
  }
}

// =======================================================================================
// query_esn

ESNData query_esn(const std::string& host, int port, double timeout) {
  try {
    detail::UdpExchange x;
    x.host = host;
    x.port = port;
    x.request = "ESN\r";
    x.timeout = timeout;
    x.bufsize = 256;
    // The exchange is complete after one packet; a serial reply is not collected from several.
    x.max_packets = 1;
    auto reply = detail::udp_exchange(x);
    // No reply and an exception give the same default result, so callers cannot tell a silent host
    // from a local error.
    if (!reply) return {};
    return parse_esn(*reply);
  } catch (...) {
    return {};
  }
}

// =======================================================================================
// Discovery

namespace detail {

std::vector<std::string> hosts_to_probe(const std::string& ip, const std::string& netmask) {
  in_addr a{}, m{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) return {};
  if (::inet_pton(AF_INET, netmask.c_str(), &m) != 1) return {};
  uint32_t addr = ntohl(a.s_addr);
  uint32_t mask = ntohl(m.s_addr);
  uint32_t host_bits = ~mask;
  if ((host_bits & (host_bits + 1)) != 0) return {};  // one-bits not contiguous
  int prefix = __builtin_popcount(mask);
  // Signed arithmetic matters here: a single-address network gives 1 - 2 = -1, which as an
  // unsigned number would look huge.
  if (static_cast<long long>(1ULL << (32 - prefix)) - 2 > static_cast<long long>(MAX_SCAN_HOSTS)) {
    prefix = 24;
    mask = 0xFFFFFF00u;
  }
  uint32_t network = addr & mask;
  // 64 bits hold the full count of 2^32 and let the loop below end when the last address is
  // 255.255.255.255.
  uint64_t count = 1ULL << (32 - prefix);
  uint64_t first = network, last = network + count - 1;
  // Leaves out the network and broadcast addresses, so prefix 24 gives 254 hosts. Prefixes 31 and
  // 32 have none to spare and give two and one.
  if (prefix < 31) {
    ++first;
    --last;
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(last - first + 1));
  for (uint64_t h = first; h <= last; ++h) {
    in_addr x{};
    x.s_addr = htonl(static_cast<uint32_t>(h));
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &x, buf, sizeof buf) != nullptr) out.emplace_back(buf);
  }
  return out;
}

}  // namespace detail

std::vector<DiscoveredScanner> scan_network(const std::string& ip, const std::string& netmask,
                                            int port, double timeout, int max_workers,
                                            const ScanProgress& on_progress) {
  std::vector<std::string> hosts = detail::hosts_to_probe(ip, netmask);
  // Checked before max_workers, so an unreadable address or netmask returns an empty list even
  // with a bad worker count.
  if (hosts.empty()) return {};
  if (max_workers < 1) throw std::invalid_argument("max_workers must be at least 1");

  // Shared with the workers, which own it with the caller until they end.
  struct Scan {
    std::vector<std::string> hosts;
    int port = 0;
    double timeout = 0;
    ScanProgress on_progress;
    // Workers claim hosts by raising this index, so each host is probed by one worker only.
    std::atomic<size_t> next{0};
    // Set when the progress callback throws. Workers finish the probe they are in and claim no
    // further host.
    std::atomic<bool> failed{false};
    Mutex mu;
    std::vector<DiscoveredScanner> found GUARDED_BY(mu);
    int done GUARDED_BY(mu) = 0;
    std::exception_ptr error GUARDED_BY(mu);
  };
  auto scan = std::make_shared<Scan>();
  scan->hosts = std::move(hosts);
  scan->port = port;
  scan->timeout = timeout;
  scan->on_progress = on_progress;
  const int total = static_cast<int>(scan->hosts.size());

  auto worker = [scan, total] {
    while (!scan->failed.load()) {
      size_t i = scan->next.fetch_add(1);
      if (i >= scan->hosts.size()) return;
      const std::string& h = scan->hosts[i];
      ESNData esn = query_esn(h, scan->port, scan->timeout);
      // Taken only after the query, so the probes run in parallel. It is held during the callback,
      // which makes progress calls come one at a time with rising counts, but a slow callback
      // delays all workers. Scanners are stored in the order they answer, not by address.
      MutexLock lock(scan->mu);
      if (!esn.esn.empty()) scan->found.push_back({h, esn.esn, esn.firmware});
      ++scan->done;
      if (scan->on_progress) {
        try {
          scan->on_progress(scan->done, total);
        } catch (...) {
          // Only the first exception is kept, since workers already probing may call the callback
          // again and fail too.
          if (!scan->error) scan->error = std::current_exception();
          scan->failed.store(true);
        }
      }
    }
  };

  // Both values are at least 1 here, so at least one worker is started.
  int n_threads = std::min(max_workers, total);
  std::vector<std::shared_ptr<ThreadHandle>> threads;
  for (int k = 0; k < n_threads; ++k) {
    try {
      threads.push_back(start_thread(format("scan-network-%d", k + 1), worker));
    } catch (const std::system_error&) {
      // With no worker running there is nobody to do the scan, so the error goes to the caller.
      if (threads.empty()) throw;
      break;  // fewer workers, same result
    }
  }
  for (auto& t : threads) t->join();

  MutexLock lock(scan->mu);
  // An exception from the callback reaches the caller here, after all workers have ended; the
  // scanners found so far are then not returned.
  if (scan->error) std::rethrow_exception(scan->error);
  return scan->found;
}

bool probe_rtsp_port(const std::string& host, double timeout, int port) {
  try {
    // Only IPv4 is tried. An open port is enough, as no RTSP message is sent, and a failed name
    // lookup also reads as false.
    return !tcp_connect(host, port, timeout, AF_INET).has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace korvel
