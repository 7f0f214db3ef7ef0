// Starter for a real FTP server in tests: Debian's pyftpdlib on 127.0.0.1 with a free port.
//
// The plain server is exactly `/usr/bin/python3 -m pyftpdlib -i 127.0.0.1 -p 0 -w -d ROOT
// -u USER -P PASS` (Debian's python3, not one found on PATH). Folders without write rights
// and scripted replies need a few lines of pyftpdlib set-up, so those run
// tests/peers/pyftpd_server.py with the same Python and the same ready line.
//
// start() returns once the server has printed its ready line (">>> starting FTP server on
// 127.0.0.1:PORT") and so listens; it never sleeps a fixed time. stop() (also run by the
// destructor) ends the process by its id: SIGTERM, then SIGKILL if it has not ended within
// a few seconds, and reaps it. The child also dies with the test process (PR_SET_PDEATHSIG).
// Everything the server writes on standard error is kept (log_lines()); with `debug` that
// includes every command and reply of every session.
//
// Threads: one reader thread per running server drains its standard error (so the server
// never blocks on a full pipe). The methods are not meant for concurrent calls, except
// log_lines()/log_contains(), which are safe from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testpeers {

struct PyFtpdOptions {
  std::string root;  // the folder served; must exist
  std::string user = "uploader";
  std::string password = "s3cret-pass";
  // Address the server names in its PASV replies (a loopback address other than 127.0.0.1
  // shows whether a client follows it). Empty: the listening address.
  std::string masquerade_address;
  // Folders below `root` (created when missing) where the account may only list and enter.
  std::vector<std::string> read_only_dirs;
  // Commands answered with a fixed reply instead of being carried out: {"QUIT", "500 no"}.
  // "{arg}" in the reply stands for the command's argument as received (an echo).
  std::vector<std::pair<std::string, std::string>> replies;
  // Seconds before a failed login is answered; negative: pyftpdlib's own 3 s.
  double auth_failed_delay = -1.0;
  // Log every command and reply (pyftpdlib's DEBUG level).
  bool debug = false;
};

class PyFtpd {
 public:
  explicit PyFtpd(PyFtpdOptions options);
  ~PyFtpd();
  PyFtpd(const PyFtpd&) = delete;
  PyFtpd& operator=(const PyFtpd&) = delete;

  // Starts the server and waits (at most `ready_timeout_s`) for its ready line. Throws
  // std::runtime_error with what the server wrote when it does not come up.
  void start(double ready_timeout_s = 30.0);
  // Ends the server by its process id and reaps it. Idempotent.
  void stop();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const PyFtpdOptions& options() const { return options_; }

  // SIGSTOP: the kernel still accepts connections, but the server answers nothing (a
  // stalled server). resume() sends SIGCONT.
  void pause();
  void resume();

  std::vector<std::string> log_lines() const;
  bool log_contains(const std::string& text) const;
  // The server logs from its own process: a line about a command just answered may come a
  // moment later. Waits at most `timeout_s` for a line holding `text`.
  bool wait_for_log(const std::string& text, double timeout_s = 10.0) const;

 private:
  struct Shared;
  PyFtpdOptions options_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
  std::shared_ptr<Shared> shared_;
};

// Whether Debian's python3 with pyftpdlib is installed here.
bool pyftpd_available();

}  // namespace testpeers
