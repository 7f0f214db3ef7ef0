/*
 * Runs a pyftpdlib server as a child process and follows its log. start() builds the command line,
 * spawns the child and waits until a reader thread finds the listening port in the child's stderr.
 * That thread stores every line in Shared, which the log queries read under its mutex. stop() ends
 * the child and then waits for the reader, so that the last lines are in.
 */
#include "peers/pyftpd.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <regex>
#include <stdexcept>

#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/base/thread.h"
#include "peers/peer_process.h"

namespace testpeers {

namespace {
constexpr const char* kPython = "/usr/bin/python3";

bool is_loopback(const std::string& addr) { return addr.rfind("127.", 0) == 0; }

}  // namespace

// Owned jointly by the PyFtpd and its reader thread, so the reader can still use it if stop()
// gives up waiting or the object is gone.
struct PyFtpd::Shared {
  korvel::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  int port GUARDED_BY(mu) = 0;
  korvel::Event ready;  // ready line seen, or the stream ended
  korvel::Event ended;  // the reader has finished
};

PyFtpd::PyFtpd(PyFtpdOptions options) : options_(std::move(options)) {}

PyFtpd::~PyFtpd() { stop(); }

void PyFtpd::start(double ready_timeout_s) {
  if (pid_ > 0) return;
  if (!options_.masquerade_address.empty() && !is_loopback(options_.masquerade_address)) {
    throw std::invalid_argument("tests use loopback addresses only");
  }
  // The stock module will do unless read-only directories, scripted replies or a login delay are
  // wanted. A negative delay means unset; 0 already selects the script.
  const bool plain = options_.read_only_dirs.empty() && options_.replies.empty() &&
                     options_.auth_failed_delay < 0;
  std::vector<std::string> args{kPython};
  if (plain) {
    // Port 0 lets the system choose a free port, which is why it has to be read from the log.
    args.insert(args.end(), {"-m", "pyftpdlib", "-i", host_, "-p", "0", "-w", "-d",
                             options_.root, "-u", options_.user, "-P", options_.password});
  } else {
    args.insert(args.end(), {std::string(TRELANE_SOURCE_DIR) + "/tests/peers/pyftpd_server.py",
                             "-i", host_, "-p", "0", "-d", options_.root, "-u", options_.user,
                             "-P", options_.password});
    if (options_.auth_failed_delay >= 0) {
      args.insert(args.end(), {"--auth-failed-delay", std::to_string(options_.auth_failed_delay)});
    }
    for (const auto& d : options_.read_only_dirs) args.insert(args.end(), {"--read-only", d});
    for (const auto& [cmd, text] : options_.replies) {
      args.insert(args.end(), {"--reply", cmd + "=" + text});
    }
  }
  if (!options_.masquerade_address.empty()) {
    args.insert(args.end(), {"-n", options_.masquerade_address});
  }
  if (options_.debug) args.push_back("-D");
  // SIGKILL: the server also dies with the test process.
  PeerCommand cmd;
  cmd.args = std::move(args);
  cmd.piped_fd = 2;
  cmd.other_to_null = true;
  cmd.death_signal = SIGKILL;
  PeerChild child = spawn_peer(cmd);
  pid_ = child.pid;
  // A fresh Shared for each start, so a restarted server does not show the port or lines of its
  // last run.
  shared_ = std::make_shared<Shared>();

  int rfd = child.out_fd;
  std::shared_ptr<Shared> shared = shared_;
  // Reads until the stream ends, not just to the ready line: a full pipe would block the server
  // when it logs. The thread owns rfd and closes it.
  korvel::start_thread("pyftpd-stderr", [shared, rfd] {
    static const std::regex ready_re(R"(starting FTP server on 127\.0\.0\.1:(\d+))");
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // A read can end in the middle of a line. From "ab\ncd" the line "ab" is stored and "cd"
      // waits in `pending` for the next read.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::smatch m;
        korvel::MutexLock l(shared->mu);
        if (shared->port == 0 && std::regex_search(line, m, ready_re)) {
          // The match refers to the characters of `line`, so the port is taken before the line is
          // moved away below.
          shared->port = std::stoi(m[1].str());
          shared->ready.set();
        }
        shared->lines.push_back(std::move(line));
      }
    }
    ::close(rfd);
    {
      korvel::MutexLock l(shared->mu);
      if (!pending.empty()) shared->lines.push_back(pending);
    }
    // Set here too, so that start() does not sit out its whole timeout when the server dies early.
    shared->ready.set();
    shared->ended.set();
  });

  shared_->ready.wait(ready_timeout_s);
  int port = 0;
  {
    korvel::MutexLock l(shared_->mu);
    port = shared_->port;
  }
  // Still 0 both when the wait timed out and when the server ended without its ready line. The log
  // goes into the exception text.
  if (port == 0) {
    std::string text;
    for (const auto& l : log_lines()) text += l + "\n";
    stop();
    throw std::runtime_error("pyftpdlib did not start:\n" + text);
  }
  port_ = port;
}

void PyFtpd::stop() {
  if (pid_ <= 0) return;
  end_peer(pid_, 5.0);  // also resumes a paused server, so that it can act on SIGTERM
  pid_ = -1;
  // shared_ is kept, so the log can still be read after the stop.
  if (shared_) shared_->ended.wait(5.0);
}

void PyFtpd::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PyFtpd::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::vector<std::string> PyFtpd::log_lines() const {
  if (!shared_) return {};
  korvel::MutexLock l(shared_->mu);
  return shared_->lines;
}

bool PyFtpd::log_contains(const std::string& text) const {
  for (const auto& l : log_lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

bool PyFtpd::wait_for_log(const std::string& text, double timeout_s) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  // Looks before checking the deadline, so even a timeout of 0 finds text that is already there.
  while (!log_contains(text)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool pyftpd_available() {
  // Looks only at the system package path; a pyftpdlib installed elsewhere counts as not
  // available.
  return ::access(kPython, X_OK) == 0 &&
         ::access("/usr/lib/python3/dist-packages/pyftpdlib", F_OK) == 0;
}

}  // namespace testpeers
