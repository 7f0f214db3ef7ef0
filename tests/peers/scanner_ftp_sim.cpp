/*
 * Serves a local folder over FTP for tests, with faults that can be changed while it runs, and
 * provides a clock that jumps ahead instead of sleeping. One thread accepts control connections
 * and gives each its own thread, which reads a command, takes a fresh copy of the faults and
 * answers, using a passive data socket for transfers. The threads share one State, whose mutex
 * guards the faults, the records and the listening socket. stop() wakes them through a pipe and
 * then joins them. start() has to come before the list files are used, because it creates their
 * folder.
 */
#include "peers/scanner_ftp_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/base/clock.h"
#include "core/base/thread.h"

namespace fs = std::filesystem;

namespace testpeers {

namespace {

constexpr double kDataAcceptTimeout = 10.0;
constexpr const char* kListsDir = "favorites_lists";

// Reads errno when called, so it must run before any close() or other call that could change
// errno. Callers therefore build the exception first and clean up afterwards.
std::system_error sys_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// A TCP socket bound to address:port with SO_REUSEADDR (so a refusing placeholder and a
// new listener can take turns on one port).
int bound_tcp_socket(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw sys_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton() returns 0 for malformed text without setting errno, so EINVAL is given explicitly.
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category(), "bad address " + address);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    auto e = sys_error("bind " + address + ":" + std::to_string(port));
    ::close(fd);
    throw e;
  }
  return fd;
}

// Asks the kernel, which is the only way to learn the port after binding to port 0.
int local_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

std::string peer_address(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Fails when the peer has already gone; the empty string is then what gets recorded.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return buf;
}

// Closes with a reset instead of an orderly end.
void reset_close(int fd) {
  // Lingering switched on with a time of zero makes close() discard unsent data and send a reset.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

// send() may accept only part of the data, so the loop goes on from the offset reached.
// MSG_NOSIGNAL turns a broken connection into a false result instead of a SIGPIPE that would end
// the test process.
bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

double now() { return korvel::system_clock()->monotonic(); }

}  // namespace

// The simulator object, the accept thread and every connection thread hold this by shared pointer.
// A thread that outlives the bounded joins in stop() therefore still has valid memory.
struct ScannerFtpSim::State : std::enable_shared_from_this<State> {
  Options options;
  std::string root;
  // True when start() made the folder itself; only then is it deleted. A folder given in the
  // options stays.
  bool own_root = false;

  mutable std::mutex mu;
  // Signalled when a connection ends and when stop() begins. wait_idle() and the delayed STOR
  // reply wait on it.
  std::condition_variable cv;
  Faults faults;
  bool write_mode = false;
  int reboots = 0;
  // Never returns to false. Once it is set, a second stop() returns at once and set_faults() no
  // longer touches the sockets.
  bool stopping = false;
  bool started = false;
  // The port actually bound. It is kept so that switching between refusing and listening reuses
  // the same number.
  int port = 0;
  int listen_fd = -1;       // the listener, or -1 while refusing
  int placeholder_fd = -1;  // keeps the port bound while refusing
  // stop() writes one byte that nobody reads, so the pipe stays readable and wakes all pollers,
  // however many there are.
  int wake_r = -1, wake_w = -1;
  std::vector<FtpConnectionRecord> records;
  // Not reset by clear_connections(), so a number identifies one connection for the life of the
  // simulator.
  int next_number = 0;
  int open_connections = 0;
  std::string last_error;
  std::shared_ptr<korvel::ThreadHandle> accept_thread;
  std::vector<std::shared_ptr<korvel::ThreadHandle>> conn_threads;

  void set_error(const std::string& e) {
    std::lock_guard<std::mutex> lk(mu);
    last_error = e;
  }
  bool is_stopping() const {
    std::lock_guard<std::mutex> lk(mu);
    return stopping;
  }
  Faults current_faults() const {
    std::lock_guard<std::mutex> lk(mu);
    return faults;
  }

  // Puts the port into the listening or the refusing state. Caller holds `mu`.
  void apply_refuse_locked(bool refuse) {
    // When the port is already in the wanted state neither branch runs, so set_faults() can be
    // repeated for other faults without disturbing the listener. A bound socket that does not
    // listen makes the kernel refuse connects.
    if (refuse && listen_fd >= 0) {
      // A listener and another socket cannot share the port: the listener goes first. The
      // accept thread may be polling it, which keeps it open past close(); shutdown ends its
      // listening at once.
      ::shutdown(listen_fd, SHUT_RDWR);
      ::close(listen_fd);
      listen_fd = -1;
      // The old listener can stay alive until the accept thread's poll returns, and the bind fails
      // with EADDRINUSE until then. With up to 100 pauses of 10 ms the retry lasts about a second,
      // well beyond that thread's 50 ms poll.
      for (int tries = 0;; ++tries) {
        try {
          placeholder_fd = bound_tcp_socket(options.address, port);
          break;
        } catch (const std::system_error& e) {
          if (e.code().value() != EADDRINUSE || tries >= 100) throw;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    } else if (!refuse && listen_fd < 0) {
      // The placeholder stays bound until the new socket listens, so the port is not free for
      // another program in between. If a step fails, the exception leaves the refusing state as it
      // was.
      int fd = bound_tcp_socket(options.address, port);
      if (::listen(fd, 16) != 0) {
        auto e = sys_error("listen");
        ::close(fd);
        throw e;
      }
      listen_fd = fd;
      if (placeholder_fd >= 0) ::close(placeholder_fd);
      placeholder_fd = -1;
    }
  }

  // ---- transcript
  void note(int number, const std::string& line) {
    // The record is looked up by number each time, because the vector may move its elements when
    // another connection is added.
    std::lock_guard<std::mutex> lk(mu);
    for (auto& r : records) {
      if (r.number == number) r.transcript.push_back(line);
    }
  }
  template <typename F>
  void update(int number, F f) {
    // `f` runs with `mu` held, so it must not call note(), set_error() or anything else that locks
    // `mu`: the mutex is not recursive.
    std::lock_guard<std::mutex> lk(mu);
    for (auto& r : records) {
      if (r.number == number) f(r);
    }
  }

  // ---- accept loop
  void accept_loop() {
    while (true) {
      int fd;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (stopping) return;
        fd = listen_fd;
      }
      // While refusing there is nothing to accept: poll only the wake pipe, briefly, and
      // look again (the fd may be replaced by set_faults at any time).
      pollfd p[2] = {{fd >= 0 ? fd : wake_r, POLLIN, 0}, {wake_r, POLLIN, 0}};
      // The 50 ms limit bounds how long a listener newly opened by set_faults() goes unnoticed.
      int rc = ::poll(p, 2, 50);
      if (rc < 0 && errno != EINTR) {
        set_error(std::string("poll: ") + std::strerror(errno));
        return;
      }
      if (p[1].revents) return;
      if (rc <= 0 || fd < 0 || !p[0].revents) continue;
      int conn;
      {
        // The lock is held over both the check and the accept, so set_faults() cannot close or
        // replace the listener between them.
        std::lock_guard<std::mutex> lk(mu);
        if (stopping) return;
        if (listen_fd != fd) continue;  // replaced while we waited
        conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) continue;
      }
      // The connection code expects a blocking socket: send_all() would take EAGAIN from a full
      // send buffer as a failure.
      int flags = ::fcntl(conn, F_GETFL);
      ::fcntl(conn, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int number;
      {
        std::lock_guard<std::mutex> lk(mu);
        // Numbers start at 1. The record is added before the thread starts, so that the thread's
        // first note() finds it.
        number = ++next_number;
        FtpConnectionRecord rec;
        rec.number = number;
        rec.accepted_at = now();
        records.push_back(rec);
        ++open_connections;
      }
      auto self = shared_from_this();
      auto th = korvel::start_thread("ftp-sim-conn", [self, conn, number] {
        // The socket is closed before the record is marked and the count lowered, so when
        // wait_idle() sees zero, the control sockets of the counted connections are already
        // closed.
        self->serve(conn, number);
        ::close(conn);
        std::lock_guard<std::mutex> lk(self->mu);
        for (auto& r : self->records) {
          if (r.number == number) r.closed = true;
        }
        --self->open_connections;
        self->cv.notify_all();
      });
      std::lock_guard<std::mutex> lk(mu);
      conn_threads.push_back(th);
    }
  }

  // ---- one control connection
  struct Conn {
    int fd = -1;
    int number = 0;
    // Bytes received beyond the current line stay here, so a client may send several commands at
    // once.
    std::string buf;
    std::string user;
    enum class Account { None, Read, Write } account = Account::None;
    bool user_given = false;
    int pasv_fd = -1;
  };

  bool reply(Conn& c, const std::string& line) {
    // Noted before sending, so a test that has seen the reply also finds it in the transcript.
    note(c.number, "< " + line);
    return send_all(c.fd, line + "\r\n");
  }

  // Waits until `fd` is readable or `timeout_s` passes; false on stop or time-out.
  bool wait_readable(int fd, double timeout_s) const {
    auto deadline = now() + timeout_s;
    while (true) {
      double left = deadline - now();
      if (left <= 0) return false;
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_r, POLLIN, 0}};
      // The added millisecond rounds up: with 0.4 ms left the product truncates to 0, and poll()
      // would spin without waiting until the deadline.
      int rc = ::poll(p, 2, static_cast<int>(left * 1000) + 1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Stopping takes precedence over data that is ready, so a busy client cannot hold up stop().
      if (p[1].revents) return false;
      // A hang-up or an error counts as readable too; the recv() or accept that follows reports
      // it.
      if (p[0].revents) return true;
    }
  }

  // Reads one command line (CR LF, or a bare LF, ends it); nullopt at the end.
  std::optional<std::string> read_line(Conn& c) {
    while (true) {
      size_t nl = c.buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = c.buf.substr(0, nl);
        c.buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // More than 65536 buffered bytes without a line end finish the connection, which keeps the
      // buffer bounded.
      if (c.buf.size() > 65536) return std::nullopt;
      if (!wait_readable(c.fd, 3600)) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      c.buf.append(chunk, static_cast<size_t>(n));
    }
  }

  void close_pasv(Conn& c) {
    if (c.pasv_fd >= 0) ::close(c.pasv_fd);
    c.pasv_fd = -1;
  }

  // Accepts the data connection of the last PASV; -1 when none comes.
  int accept_data(Conn& c) {
    if (c.pasv_fd < 0) return -1;
    int fd = -1;
    if (wait_readable(c.pasv_fd, kDataAcceptTimeout)) {
      fd = ::accept4(c.pasv_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // The passive socket serves one transfer, whether or not a client came, so each transfer needs
    // its own PASV or EPSV.
    close_pasv(c);
    if (fd >= 0) {
      std::string peer = peer_address(fd);
      update(c.number, [&](FtpConnectionRecord& r) { r.data_peers.push_back(peer); });
    }
    return fd;
  }

  // The local path of a remote name, or nullopt when it leaves the login directory.
  std::optional<fs::path> resolve(const std::string& name) const {
    // Names count from the root with or without a leading slash: "/favorites_lists/a" and
    // "favorites_lists/a" give the same path, and "" or "/" gives the root itself.
    fs::path out = root;
    std::string rest = name;
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    if (rest.empty()) return out;
    std::stringstream ss(rest);
    std::string part;
    while (std::getline(ss, part, '/')) {
      // Rejects "a/../b", "./a" and "a//b" outright instead of normalising them, so no accepted
      // name contains a step upwards.
      if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
        return std::nullopt;
      }
      out /= part;
    }
    // getline() yields no empty last part for "a/", so a trailing slash passes the loop and is
    // caught here.
    if (!rest.empty() && rest.back() == '/') return std::nullopt;
    return out;
  }

  static std::string base_name(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
  }

  // Waits until the client goes away or the simulator stops (a stalled server).
  void stall(Conn& c) {
    // Incoming bytes are read and thrown away. Left unread, they would keep the socket readable
    // and hide the client's close behind them.
    char chunk[4096];
    while (wait_readable(c.fd, 3600)) {
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }

  void serve(int fd, int number) {
    Conn c;
    c.fd = fd;
    c.number = number;
    if (!reply(c, "220 Scanner FTP server ready")) return;
    while (true) {
      auto line = read_line(c);
      if (!line) break;
      // "RETR my file" splits at the first space into "RETR" and "my file". Without a space the
      // verb is the whole line and the argument is "".
      std::string verb = line->substr(0, line->find(' '));
      std::string arg = line->size() > verb.size() ? line->substr(verb.size() + 1) : "";
      std::transform(verb.begin(), verb.end(), verb.begin(), ::toupper);
      // The password is masked before the line reaches the transcript or the command list. Other
      // commands are recorded as typed, since only `verb` is put into upper case.
      std::string shown = verb == "PASS" ? "PASS ****" : *line;
      note(number, "> " + shown);
      update(number, [&](FtpConnectionRecord& r) { r.commands.push_back(shown); });
      // One copy serves the whole command, so a change made during a transfer applies from the
      // next command on.
      Faults f = current_faults();
      if (!f.stall_on.empty() && verb == f.stall_on) {
        stall(c);
        break;
      }
      if (!handle(c, verb, arg, f)) break;
    }
    close_pasv(c);
  }

  // Answers one command; false when the connection is to end.
  bool handle(Conn& c, const std::string& verb, const std::string& arg, const Faults& f) {
    if (verb == "QUIT") {
      reply(c, "221 Goodbye");
      return false;
    }
    if (verb == "USER") {
      // A new USER ends the current login, even if the PASS that follows fails.
      c.user = arg;
      c.user_given = true;
      c.account = Conn::Account::None;
      update(c.number, [&](FtpConnectionRecord& r) { r.user = arg; });
      return reply(c, "331 Password required for " + arg);
    }
    if (verb == "PASS") {
      if (!c.user_given) return reply(c, "503 Login with USER first");
      // Each PASS uses up its USER. After a failed login the client must send USER again, or it
      // gets 503.
      c.user_given = false;
      bool mode;
      {
        // Write mode is looked at only during login. A connection already logged in for writing
        // keeps that right when the mode is switched off later.
        std::lock_guard<std::mutex> lk(mu);
        mode = write_mode;
      }
      Conn::Account acc = Conn::Account::None;
      if (!f.reject_login) {
        if (c.user == options.read_user && arg == options.read_password) {
          acc = Conn::Account::Read;
        } else if (c.user == options.write_user && arg == options.write_password && mode) {
          acc = Conn::Account::Write;
        }
      }
      if (acc == Conn::Account::None) {
        return reply(c, f.echo_password ? "530 Login incorrect: 'PASS " + arg + "'" : "530 Login incorrect");
      }
      c.account = acc;
      update(c.number, [&](FtpConnectionRecord& r) { r.logged_in = true; });
      return reply(c, "230 User logged in");
    }
    // Commands handled below this point need a login; QUIT, USER and PASS are answered above it.
    if (c.account == Conn::Account::None) {
      return reply(c, "530 Please login with USER and PASS");
    }
    if (verb == "OPTS") return reply(c, "502 Command not implemented");
    if (verb == "PWD") return reply(c, "257 \"/\" is the current directory");
    if (verb == "NOOP") return reply(c, "200 NOOP ok");
    if (verb == "TYPE") {
      if (arg == "I" || arg == "A") return reply(c, "200 Type set to " + arg);
      return reply(c, "504 Type not supported");
    }
    if (verb == "PASV" || verb == "EPSV") {
      // A repeated PASV or EPSV replaces the earlier socket, which would otherwise leak.
      close_pasv(c);
      int pfd;
      try {
        pfd = bound_tcp_socket(options.address, 0);
      } catch (const std::exception& e) {
        set_error(e.what());
        return reply(c, "425 Cannot open data connection");
      }
      ::listen(pfd, 1);
      c.pasv_fd = pfd;
      int p = local_port(pfd);
      if (verb == "EPSV") return reply(c, "229 Entering Extended Passive Mode (|||" + std::to_string(p) + "|)");
      // The fault changes only the address that is announced; the socket still listens on the
      // simulator's own address.
      std::string addr = f.pasv_address.empty() ? options.address : f.pasv_address;
      std::replace(addr.begin(), addr.end(), '.', ',');
      // The port goes out as two decimal bytes: 50000 becomes "195,80", since 195 * 256 + 80 =
      // 50000.
      return reply(c, "227 Entering Passive Mode (" + addr + "," + std::to_string(p / 256) + "," +
                          std::to_string(p % 256) + ")");
    }
    if (verb == "NLST") return do_nlst(c, arg, f);
    if (verb == "RETR") return do_retr(c, arg, f);
    if (verb == "STOR") return do_stor(c, arg, f);
    if (verb == "DELE") return do_dele(c, arg, f);
    return reply(c, "502 Command not implemented");
  }

  bool do_nlst(Conn& c, const std::string& arg, const Faults& f) {
    auto path = resolve(arg);
    std::error_code ec;
    // The directory is checked before any data connection, so a bad name gets a single 550 and its
    // passive socket is dropped.
    if (!path || !fs::is_directory(*path, ec)) {
      close_pasv(c);
      return reply(c, "550 No such directory");
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(*path, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    bool is_lists = base_name(arg.back() == '/' ? arg.substr(0, arg.size() - 1) : arg) == kListsDir;
    // The extra names appear only in the lists folder. They are added after sorting, so they keep
    // their given order at the end, and they count as entries for the empty-directory check below.
    if (is_lists) names.insert(names.end(), f.extra_nlst_names.begin(), f.extra_nlst_names.end());
    if (names.empty() && f.nlst_empty_550) {
      close_pasv(c);
      return reply(c, "550 No files found");
    }
    if (c.pasv_fd < 0) return reply(c, "425 Use PASV first");
    // A false result means that the control connection is broken, so the command ends without
    // touching the data socket.
    if (!reply(c, "150 Opening ASCII mode data connection for file list")) return false;
    int dfd = accept_data(c);
    if (dfd < 0) return reply(c, "425 Cannot open data connection");
    std::string body;
    std::string prefix = arg;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // With qualified names, the argument "/favorites_lists/" first loses its trailing slash, and a
    // file "a" is then listed as "/favorites_lists/a".
    for (const auto& n : names) body += (options.qualified_names ? prefix + "/" + n : n) + "\r\n";
    bool ok = send_all(dfd, body);
    ::close(dfd);
    return reply(c, ok ? "226 Transfer complete" : "426 Connection closed; transfer aborted");
  }

  bool do_retr(Conn& c, const std::string& arg, const Faults& f) {
    auto path = resolve(arg);
    std::error_code ec;
    // The failing file is matched by its last path component alone, so it fails in whatever folder
    // it is asked for.
    if (!path || !fs::is_regular_file(*path, ec) || (!f.fail_file.empty() && base_name(arg) == f.fail_file)) {
      close_pasv(c);
      return reply(c, "550 " + arg + ": No such file");
    }
    std::ifstream in(*path, std::ios::binary);
    // The whole file is read before the transfer starts, so a slow client does not mix old and new
    // contents if a test replaces the file meanwhile.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.pasv_fd < 0) return reply(c, "425 Use PASV first");
    if (!reply(c, "150 Opening BINARY mode data connection for " + arg)) return false;
    int dfd = accept_data(c);
    if (dfd < 0) return reply(c, "425 Cannot open data connection");
    bool ok = send_all(dfd, data);
    ::close(dfd);
    return reply(c, ok ? "226 Transfer complete" : "426 Connection closed; transfer aborted");
  }

  bool may_write(Conn& c) { return c.account == Conn::Account::Write; }

  bool do_stor(Conn& c, const std::string& arg, const Faults& f) {
    auto path = resolve(arg);
    // A read login, a bad name and the scripted failure all give the same 550, before any byte is
    // accepted and with the existing file untouched.
    if (!path || !may_write(c) || (!f.fail_file.empty() && base_name(arg) == f.fail_file)) {
      close_pasv(c);
      return reply(c, "550 " + arg + ": Permission denied");
    }
    if (c.pasv_fd < 0) return reply(c, "425 Use PASV first");
    if (!reply(c, "150 Opening BINARY mode data connection for " + arg)) return false;
    int dfd = accept_data(c);
    if (dfd < 0) return reply(c, "425 Cannot open data connection");
    bool drop = !f.drop_stor.empty() && base_name(arg) == f.drop_stor;
    std::string data;
    char chunk[65536];
    while (true) {
      if (!wait_readable(dfd, kDataAcceptTimeout)) break;
      // For a scripted drop at most 8 bytes are taken, and the loop ends after that first read.
      ssize_t n = ::recv(dfd, chunk, drop ? 8 : sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // In FTP's stream mode the client marks the end of the file by closing the data connection,
      // which shows here as 0.
      if (n <= 0) break;
      data.append(chunk, static_cast<size_t>(n));
      if (drop) break;
    }
    {
      // The inner scope closes the file before any reply, so a client that has seen 226 finds the
      // data on disk. A dropped upload also gets here and leaves its first few bytes in place of
      // the old contents.
      std::ofstream out(*path, std::ios::binary | std::ios::trunc);
      out << data;
    }
    if (drop) {
      note(c.number, "< (connection reset)");
      reset_close(dfd);
      // The control socket is closed by the caller; make that a reset too.
      linger lg{1, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      return false;
    }
    ::close(dfd);
    if (f.stor_reply_delay_s > 0) {
      std::unique_lock<std::mutex> lk(mu);
      // By now the file is stored and the data connection closed; only the reply is late. Waiting
      // on the condition variable releases `mu` for the other threads and lets stop() cut the
      // delay short.
      cv.wait_for(lk, std::chrono::duration<double>(f.stor_reply_delay_s), [&] { return stopping; });
    }
    return reply(c, "226 Transfer complete");
  }

  bool do_dele(Conn& c, const std::string& arg, const Faults& f) {
    auto path = resolve(arg);
    std::error_code ec;
    // DELE uses no data connection, so unlike the transfer commands it leaves a waiting passive
    // socket open.
    if (!path || !may_write(c) || !fs::is_regular_file(*path, ec) ||
        (!f.fail_file.empty() && base_name(arg) == f.fail_file)) {
      return reply(c, "550 " + arg + ": Permission denied or no such file");
    }
    fs::remove(*path, ec);
    if (ec) return reply(c, "550 " + arg + ": " + ec.message());
    return reply(c, "250 DELE command successful");
  }
};

ScannerFtpSim::ScannerFtpSim(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

ScannerFtpSim::~ScannerFtpSim() { stop(); }

void ScannerFtpSim::start() {
  auto& s = *state_;
  if (s.options.root.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "scanner-ftp-sim-XXXXXX").string();
    // mkdtemp() replaces the X characters inside the string itself, so `tmpl` holds the real
    // folder name afterwards.
    if (!::mkdtemp(tmpl.data())) throw sys_error("mkdtemp");
    s.root = tmpl;
    s.own_root = true;
  } else {
    s.root = s.options.root;
  }
  try {
    start_serving();
  } catch (...) {
    // stop() does nothing for a server that never started: undo what was made here.
    if (s.wake_r >= 0) ::close(s.wake_r);
    if (s.wake_w >= 0) ::close(s.wake_w);
    s.wake_r = s.wake_w = -1;
    if (s.own_root) {
      std::error_code ec;
      fs::remove_all(s.root, ec);
      s.own_root = false;
    }
    throw;
  }
}

void ScannerFtpSim::start_serving() {
  auto& s = *state_;
  fs::create_directories(fs::path(s.root) / kListsDir);
  auto put_default = [&](const char* name, const char* text) {
    fs::path p = fs::path(s.root) / name;
    // Existing files are kept, so a prepared root can bring its own versions.
    if (!fs::exists(p)) std::ofstream(p, std::ios::binary) << text;
  };
  put_default("scanner.inf", "Model\tSDS200\r\nESN\t000000000000\r\n");
  put_default("profile.cfg", "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00\r\n");

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw sys_error("pipe");
  s.wake_r = pipefd[0];
  s.wake_w = pipefd[1];
  {
    std::lock_guard<std::mutex> lk(s.mu);
    int fd = bound_tcp_socket(s.options.address, s.options.port);
    s.port = local_port(fd);
    // Faults set before start() are honoured here: the socket is bound, which fixes the port, but
    // does not listen.
    if (s.faults.refuse) {
      s.placeholder_fd = fd;
    } else {
      if (::listen(fd, 16) != 0) {
        auto e = sys_error("listen");
        ::close(fd);
        throw e;
      }
      s.listen_fd = fd;
    }
    // Set only after the socket is in place, because stop() and set_faults() act on the sockets
    // once this is true.
    s.started = true;
  }
  // The thread captures the shared state instead of the simulator object, which may be destroyed
  // before a late thread ends.
  auto state = state_;
  s.accept_thread = korvel::start_thread("ftp-sim-accept", [state] { state->accept_loop(); });
}

void ScannerFtpSim::stop() {
  auto& s = *state_;
  std::vector<std::shared_ptr<korvel::ThreadHandle>> threads;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.started || s.stopping) return;
    s.stopping = true;
    threads = s.conn_threads;
  }
  s.cv.notify_all();
  char b = 1;
  (void)!::write(s.wake_w, &b, 1);
  bool all_done = true;
  // The accept thread is joined first because it alone adds to conn_threads; once it has ended,
  // the list read below is complete.
  if (s.accept_thread) all_done = s.accept_thread->join(5.0) && all_done;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    threads = s.conn_threads;
  }
  // join() stands to the left of && so that it runs for each thread even after an earlier one
  // timed out. Each wait is bounded separately, so several stuck connections add 5 s each.
  for (auto& t : threads) all_done = t->join(5.0) && all_done;
  // Taken only after the joins: connection threads need `mu` to finish, and holding it earlier
  // would make them time out.
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.listen_fd >= 0) ::close(s.listen_fd);
  if (s.placeholder_fd >= 0) ::close(s.placeholder_fd);
  s.listen_fd = s.placeholder_fd = -1;
  // A thread that did not end in time may still poll the wake pipe: leave it open then.
  if (all_done) {
    ::close(s.wake_r);
    ::close(s.wake_w);
    s.wake_r = s.wake_w = -1;
  }
  if (s.own_root) {
    std::error_code ec;
    fs::remove_all(s.root, ec);
  }
}

const std::string& ScannerFtpSim::address() const { return state_->options.address; }

int ScannerFtpSim::port() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->port;
}

const std::string& ScannerFtpSim::root() const { return state_->root; }

std::string ScannerFtpSim::lists_dir() const { return state_->root + "/" + kListsDir; }

void ScannerFtpSim::set_faults(const Faults& faults) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->faults = faults;
  // Before start() the faults are only stored. On a running server the port changes state before
  // this call returns, so a test can connect right afterwards and see the effect.
  if (state_->started && !state_->stopping) state_->apply_refuse_locked(faults.refuse);
}

ScannerFtpSim::Faults ScannerFtpSim::faults() const { return state_->current_faults(); }

std::string ScannerFtpSim::handle_command(const std::string& command) {
  std::lock_guard<std::mutex> lk(state_->mu);
  // The match is exact, including the final carriage return, and the replies carry none. Any other
  // text gets "" and changes nothing.
  if (command == "GFM,KOVALD\r") {
    state_->write_mode = true;
    return "GFM,OK";
  }
  if (command == "EFM,KOVALD\r") {
    // Leaving write mode reboots the scanner; the simulator comes back in read mode at once.
    state_->write_mode = false;
    // Only the counter and the mode change; FTP connections that are open stay open.
    ++state_->reboots;
    return "EFM,OK";
  }
  return "";
}

bool ScannerFtpSim::write_mode() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->write_mode;
}

void ScannerFtpSim::set_write_mode(bool on) {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->write_mode = on;
}

int ScannerFtpSim::reboots() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->reboots;
}

void ScannerFtpSim::put_list_file(const std::string& name, const std::string& data) {
  // Writes straight to disk, past the write-mode check and the transcript, so a test can prepare
  // files that the next FTP command will see.
  std::ofstream(fs::path(lists_dir()) / name, std::ios::binary | std::ios::trunc) << data;
}

std::optional<std::string> ScannerFtpSim::list_file(const std::string& name) const {
  std::ifstream in(fs::path(lists_dir()) / name, std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty file gives an empty string.
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> ScannerFtpSim::list_names() const {
  std::vector<std::string> out;
  std::error_code ec;
  // Shows what is really on disk, so names added by the listing fault do not appear. Sorting is
  // needed because directory order is unspecified.
  for (const auto& e : fs::directory_iterator(lists_dir(), ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void ScannerFtpSim::clear_lists() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(lists_dir(), ec)) fs::remove_all(e.path(), ec);
}

std::vector<FtpConnectionRecord> ScannerFtpSim::connections() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->records;
}

std::vector<std::vector<std::string>> ScannerFtpSim::command_log() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : connections()) out.push_back(r.commands);
  return out;
}

void ScannerFtpSim::clear_connections() {
  std::lock_guard<std::mutex> lk(state_->mu);
  // Records of open connections must stay, because their threads still look them up to add
  // commands and transcript lines.
  state_->records.erase(std::remove_if(state_->records.begin(), state_->records.end(),
                                       [](const FtpConnectionRecord& r) { return r.closed; }),
                        state_->records.end());
}

bool ScannerFtpSim::wait_idle(double timeout_s) const {
  std::unique_lock<std::mutex> lk(state_->mu);
  // Returns at once when nothing is open. Only accepted connections count, so one still waiting in
  // the listen queue does not delay the result.
  return state_->cv.wait_for(lk, std::chrono::duration<double>(timeout_s),
                             [&] { return state_->open_connections == 0; });
}

std::string ScannerFtpSim::last_error() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->last_error;
}

double PauseRecordingClock::monotonic() const {
  // The real monotonic time plus the skipped seconds: it keeps running between sleeps, and time()
  // moves ahead by the same amount.
  std::lock_guard<std::mutex> lk(mu_);
  return korvel::system_clock()->monotonic() + skipped_;
}

double PauseRecordingClock::time() const {
  std::lock_guard<std::mutex> lk(mu_);
  return korvel::system_clock()->time() + skipped_;
}

// Does not wait at all: sleeping 5 and then 2.5 seconds puts both clocks 7.5 seconds ahead of real
// time. A zero or negative pause is recorded too, but never moves the clock back.
void PauseRecordingClock::sleep(double seconds) const {
  std::function<void(double)> hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    pauses_.push_back(seconds);
    if (seconds > 0) skipped_ += seconds;
    // The hook is copied under the lock and called after its release, so it may itself use this
    // clock, or replace the hook, without a deadlock.
    hook = on_sleep_;
  }
  if (hook) hook(seconds);
}

std::vector<double> PauseRecordingClock::pauses() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pauses_;
}

void PauseRecordingClock::set_on_sleep(std::function<void(double seconds)> hook) {
  std::lock_guard<std::mutex> lk(mu_);
  on_sleep_ = std::move(hook);
}

}  // namespace testpeers
