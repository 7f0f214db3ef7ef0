// The trelane executable as a user runs it: command line, start-up lines, signals, exit
// statuses, and the ./run script that builds and starts it. Each test starts its own copy of
// the real program, in a folder of its own (its logs land beside the copy, never among
// those of the service that ./run starts), with a configuration directory of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "support/creds_fixture.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(TRELANE_BINARY_DIR) + "/service/trelane";
// Where the program in the build folder, the one ./run starts, keeps its logs.
const std::string kLogDir = std::string(TRELANE_BINARY_DIR) + "/service/log";

// One run of a copy of the program with its standard output and error captured.
class Proc {
 public:
  Proc(const std::string& program, const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
       const std::vector<std::string>& unset = {}) {
    static std::atomic<int> n{0};
    log_name_ = "trelane-main-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".log";
    if (!env.count("KORVEL_LOG_FILENAME")) env["KORVEL_LOG_FILENAME"] = log_name_;
    else log_name_ = env["KORVEL_LOG_FILENAME"];
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (env.count(key)) continue;
      bool drop = false;
      for (auto& u : unset) drop |= u == key;
      if (!drop) envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Proc() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }

  // Reads output until `text` shows in standard error or `timeout_s` passes.
  bool wait_for(const std::string& text, double timeout_s = 20.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(timeout_s * 1000));
    while (err_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!pump(100)) return err_.find(text) != std::string::npos;
    }
    return true;
  }
  // Exit status once the program has ended (-1 on a time-out or a signal death).
  int wait_exit(double timeout_s = 30.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(timeout_s * 1000));
    while (pump(100)) {
      if (std::chrono::steady_clock::now() > end) return -1;
    }
    int st = 0;
    // Both pipes are closed: the program has ended or is about to.
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    exited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  const std::string& log_name() const { return log_name_; }
  int count(const std::string& text) const {
    int n = 0;
    for (size_t p = err_.find(text); p != std::string::npos; p = err_.find(text, p + 1)) ++n;
    return n;
  }

 private:
  // One poll of both pipes; false once both are at end of file.
  bool pump(int ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open_count = (out_open_ ? 1 : 0) + (err_open_ ? 1 : 0);
    if (open_count == 0) return false;
    if (!out_open_) fds[0].fd = -1;
    if (!err_open_) fds[1].fd = -1;
    if (::poll(fds, 2, ms) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) (i == 0 ? out_ : err_).append(buf, r);
      else (i == 0 ? out_open_ : err_open_) = false;
    }
    return out_open_ || err_open_;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool out_open_ = true, err_open_ = true, exited_ = false;
  std::string out_, err_, log_name_;
};

mode_t mode_of(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The text of a file, or "" when there is none.
std::string text_or_empty(const std::string& p) { return fs::exists(p) ? testsupport::read_file(p) : ""; }

// Each test runs the program as a copy in bin/ of a folder of its own: its main log, crash
// log and hang-watchdog file go to that bin/log/.
class MainE2eProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.file("bin"));
    program = sandbox_.file("bin/trelane");
    fs::copy_file(kProgram, program);
  }
  void TearDown() override {
    // The runs of this test left nothing in the build folder's logs.
    for (const auto& name : log_names_) EXPECT_FALSE(fs::exists(kLogDir + "/" + name)) << kLogDir << "/" << name;
  }

  // A run of the copy; it lives until the end of the test.
  Proc& start(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
              const std::vector<std::string>& unset = {}) {
    procs_.push_back(std::make_unique<Proc>(program, args, std::move(env), unset));
    log_names_.push_back(procs_.back()->log_name());
    return *procs_.back();
  }
  std::string log_dir() const { return sandbox_.file("bin/log"); }
  // A run that reaches its main loop and ends with status 0 at SIGTERM.
  Proc& start_and_stop(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    Proc& p = start(args, std::move(env));
    EXPECT_TRUE(p.wait_for("trelane running -- dispatcher main loop starting")) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    return p;
  }

  std::string program;

 private:
  testsupport::TempDir sandbox_;
  std::vector<std::string> log_names_;
  std::vector<std::unique_ptr<Proc>> procs_;  // ended before the sandbox goes
};

TEST_F(MainE2eProcess, StartsInItsConfigDirectoryAndTwoSignalsGiveOneOrderlyShutdown) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path() + "/cfg/nested";
  Proc& p = start({"--config-dir", dir}, {{"TRELANE_HOME", tmp.path() + "/ignored"}});
  ASSERT_TRUE(p.wait_for("trelane running -- dispatcher main loop starting")) << p.err();
  EXPECT_NE(p.err().find("INFO     trelane starting\n"), std::string::npos) << p.err();
  EXPECT_NE(p.err().find("INFO     [INITIAL_CONN] Config: " + dir + "/trelane.ini\n"), std::string::npos);
  EXPECT_NE(p.err().find("INFO     [INITIAL_CONN] Database: " + dir + "/trelane.db\n"), std::string::npos);
  EXPECT_NE(p.err().find("[INITIAL_CONN] Log level set to INFO\n"), std::string::npos);
  EXPECT_NE(p.err().find("[INITIAL_CONN] Not auto-connecting (host='192.168.1.100', autoconnect=False) -- "
                         "waiting for an external trigger; no fleet server is set up to send one: to connect at "
                         "start, set [connection] host and autoconnect = true in " +
                         dir + "/trelane.ini\n"),
            std::string::npos)
      << p.err();
  // Settings and recordings index are private to the service's user.
  EXPECT_EQ(mode_of(tmp.path() + "/cfg"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/trelane.db"), 0600u);
  EXPECT_NE(::access((tmp.path() + "/ignored").c_str(), F_OK), 0);

  p.signal(SIGTERM);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(p.count("Shutting down..."), 1) << p.err();
  EXPECT_GE(p.count("Received signal "), 1);
  EXPECT_NE(p.err().find("Received signal 15 -- shutting down"), std::string::npos);
  EXPECT_NE(p.err().find("trelane stopped"), std::string::npos);
  // The main log file got the same lines under the name from the environment.
  std::string file = testsupport::read_file(log_dir() + "/" + p.log_name());
  EXPECT_NE(file.find("[INITIAL_CONN] Config: " + dir + "/trelane.ini"), std::string::npos);
}

TEST_F(MainE2eProcess, SecondSigtermDuringShutdownChangesNothing) {
  testsupport::TempDir tmp;
  Proc& p = start({"--config-dir=" + tmp.path()});
  ASSERT_TRUE(p.wait_for("trelane running -- dispatcher main loop starting")) << p.err();
  p.signal(SIGTERM);
  ASSERT_TRUE(p.wait_for("Received signal 15 -- shutting down"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(p.count("Shutting down..."), 1) << p.err();
  EXPECT_EQ(p.count("trelane stopped"), 1);
}

TEST_F(MainE2eProcess, TrelaneHomeAndPrefixOption) {
  testsupport::TempDir tmp;
  {
    Proc& p = start({}, {{"TRELANE_HOME", tmp.path() + "/home"}});
    ASSERT_TRUE(p.wait_for("trelane running")) << p.err();
    EXPECT_NE(p.err().find("Config: " + tmp.path() + "/home/trelane.ini"), std::string::npos) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
  }
  {
    // An unambiguous prefix of the option; the last of two values counts.
    Proc& p = start({"--config", tmp.path() + "/a", "--config-d", tmp.path() + "/b"}, {}, {"TRELANE_HOME"});
    ASSERT_TRUE(p.wait_for("trelane running")) << p.err();
    EXPECT_NE(p.err().find("Config: " + tmp.path() + "/b/trelane.ini"), std::string::npos) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
  }
}

TEST_F(MainE2eProcess, HelpAndUsageErrors) {
  for (const char* h : {"-h", "--help", "--he"}) {
    Proc& p = start({h});
    EXPECT_EQ(p.wait_exit(), 0) << h;
    EXPECT_NE(p.out().find("usage: trelane [-h] [--config-dir CONFIG_DIR]"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("Headless KORVEL scanner monitor daemon (no GUI)"), std::string::npos);
    EXPECT_NE(p.out().find("Directory holding trelane.ini and the recordings database"), std::string::npos);
    EXPECT_EQ(p.err(), "") << "diagnostics started for " << h;
  }
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "trelane: error: unrecognized arguments: --bogus"},
      {{"extra"}, "trelane: error: unrecognized arguments: extra"},
      {{"--config-dir"}, "trelane: error: argument --config-dir: expected one argument"},
      // An empty value (an unset shell variable, mostly) is no directory: it would have put
      // the settings and the database wherever the service happened to be started.
      {{"--config-dir", ""}, "trelane: error: argument --config-dir: expected a directory, got an empty text"},
      {{"--config-dir="}, "trelane: error: argument --config-dir: expected a directory, got an empty text"},
      {{"--config-dir", "/x", "--config-dir", ""}, "trelane: error: argument --config-dir: expected a directory"},
  };
  for (const auto& c : cases) {
    Proc& p = start(c.args);
    EXPECT_EQ(p.wait_exit(), 2) << c.message;
    EXPECT_NE(p.err().find("usage: trelane"), std::string::npos);
    EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("trelane starting"), std::string::npos);
  }
}

// Lines of standard error that hold `text`.
int lines_with(const Proc& p, const std::string& text) {
  int n = 0;
  std::istringstream in(p.err());
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// An operator's mistake, not a crash: one ERROR line with the folder, the reason and the
// way to choose another; exit status 1; no crash report, nothing in the crash log.
TEST_F(MainE2eProcess, UnusableConfigDirectoryIsOneErrorLineAndStatusOne) {
  testsupport::TempDir tmp;
  testsupport::write_file(tmp.file("plain"), "not a folder");
  const std::string no_parent = "/proc/trelane-main-test-" + std::to_string(::getpid());
  struct Case {
    std::string dir, reason;
  } cases[] = {
      // A file where the folder should be, or where one of its parents should be.
      {tmp.file("plain"), "[Errno 20] Not a directory: '" + tmp.file("plain") + "'"},
      {tmp.file("plain") + "/below", "[Errno 20] Not a directory: '" + tmp.file("plain") + "'"},
      // A missing parent that cannot be created.
      {no_parent + "/cfg", "[Errno 2] No such file or directory: '" + no_parent + "'"},
      // A folder that exists but cannot be written, even by root.
      {"/sys", "/sys/trelane.lock'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Proc& p = start({"--config-dir", c.dir});
    EXPECT_EQ(p.wait_exit(), 1) << p.err();
    EXPECT_EQ(lines_with(p, "ERROR"), 1) << p.err();
    const size_t at = p.err().find("ERROR    Cannot use configuration directory " + c.dir + ": [Errno ");
    ASSERT_NE(at, std::string::npos) << p.err();
    const std::string line = p.err().substr(at, p.err().find('\n', at) - at);
    EXPECT_NE(line.find(c.reason + " -- choose another one with --config-dir or TRELANE_HOME"), std::string::npos)
        << line;
    for (const char* crash : {"UNHANDLED", "Traceback", "Crash report auto-send skipped"})
      EXPECT_EQ(p.err().find(crash), std::string::npos) << crash << "\n" << p.err();
    EXPECT_EQ(text_or_empty(log_dir() + "/korvel_crash.log"), "");
    EXPECT_EQ(p.err().find("dispatcher main loop starting"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(no_parent));
}

// Two services on one configuration directory would share its settings file and database.
// The second one ends at once, naming the directory and the first one, and changes nothing
// there; the directory is free again once the first has ended.
TEST_F(MainE2eProcess, SecondServiceOnTheSameDirectoryEndsAtOnceNamingTheFirst) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.file("cfg");
  ::mkdir(dir.c_str(), 0700);
  testsupport::write_file(dir + "/trelane.ini", "[window]\nlog_level = INFO\n");
  Proc& first = start({"--config-dir", dir});
  ASSERT_TRUE(first.wait_for("trelane running -- dispatcher main loop starting")) << first.err();
  const std::string lock_file = dir + "/trelane.lock";
  EXPECT_EQ(testsupport::read_file(lock_file), std::to_string(first.pid()) + "\n");
  EXPECT_EQ(mode_of(lock_file), 0600u);
  const std::string ini = testsupport::read_file(dir + "/trelane.ini");
  struct stat before {};
  ASSERT_EQ(::stat((dir + "/trelane.ini").c_str(), &before), 0);

  // The same directory reached through the environment.
  Proc& second = start({}, {{"TRELANE_HOME", dir}});
  EXPECT_EQ(second.wait_exit(20), 1) << second.err();
  EXPECT_EQ(lines_with(second, "ERROR"), 1) << second.err();
  EXPECT_EQ(lines_with(second, "ERROR    Configuration directory " + dir +
                                   " is already in use by another trelane service (pid " +
                                   std::to_string(first.pid()) + ") -- exiting"),
            1)
      << second.err();
  for (const char* not_reached : {"Config: ", "UNHANDLED", "Crash report auto-send skipped"})
    EXPECT_EQ(lines_with(second, not_reached), 0) << not_reached;
  EXPECT_EQ(text_or_empty(log_dir() + "/korvel_crash.log"), "");
  // The first one's files are as they were.
  struct stat after {};
  ASSERT_EQ(::stat((dir + "/trelane.ini").c_str(), &after), 0);
  EXPECT_EQ(testsupport::read_file(dir + "/trelane.ini"), ini);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(testsupport::read_file(lock_file), std::to_string(first.pid()) + "\n");

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.err();
  Proc& third = start({"--config-dir", dir});
  ASSERT_TRUE(third.wait_for("trelane running -- dispatcher main loop starting")) << third.err();
  EXPECT_EQ(testsupport::read_file(lock_file), std::to_string(third.pid()) + "\n");
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait_exit(), 0) << third.err();
}

// A first run must not be a dead end: unless a fleet server can send the reboot or power
// cycle that starts a connection, the line says what to set and in which file (its full
// path, also for a configuration directory given as a relative or roundabout path).
TEST_F(MainE2eProcess, FirstRunSaysWhatToSetAndWhereUnlessTheFleetServerCanTrigger) {
  const std::string head = "Not auto-connecting (host='192.168.1.100', autoconnect=False) -- waiting for an external "
                           "trigger";
  const std::string hint = "; no fleet server is set up to send one: to connect at start, set [connection] host "
                           "and autoconnect = true in ";
  struct Case {
    const char* name;
    std::string ini;  // "" for no file at all
    bool hint;
  } cases[] = {
      {"no settings file", "", true},
      {"fleet server off", "[scanner_server]\nenabled = false\nallow_reboot = true\n", true},
      {"fleet server on but allowed no command that connects", "[scanner_server]\nenabled = true\n", true},
      {"fleet server may reboot", "[scanner_server]\nenabled = true\nallow_reboot = true\n", false},
      {"fleet server may cycle the power", "[scanner_server]\nenabled = true\nallow_power_cycle = TRUE\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    ::mkdir(tmp.file("cfg").c_str(), 0700);
    if (!c.ini.empty()) testsupport::write_file(tmp.file("cfg/trelane.ini"), c.ini);
    Proc& p = start({"--config-dir", tmp.path() + "/./cfg/"}, {{"HOME", tmp.path()}});
    ASSERT_TRUE(p.wait_for("trelane running -- dispatcher main loop starting")) << p.err();
    const std::string expected =
        "[INITIAL_CONN] " + head + (c.hint ? hint + tmp.file("cfg/trelane.ini") : std::string()) + "\n";
    EXPECT_EQ(lines_with(p, expected.substr(0, expected.size() - 1)), 1) << p.err();
    EXPECT_NE(p.err().find(expected), std::string::npos) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
  }
}

// Whoever else can write the configuration folder (a trial folder under /tmp, say) can plant
// links there. The lock file, which is truncated and given the pid, is never opened through
// one: the start ends with one ERROR instead. A planted settings file or backup link leaves
// its target as it was, content and mode, and the start warns once about the folder.
TEST_F(MainE2eProcess, LinksPlantedInASharedConfigDirectoryAreNeverWrittenThrough) {
  const std::string precious = "[connection]\nhost = 127.0.0.1\n# not the service's\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& victim)> plant;
    std::string refused;  // the reason in the ERROR line; "" when the service starts
  } cases[] = {
      {"lock as a symbolic link",
       [](const std::string& dir, const std::string& victim) { fs::create_symlink(victim, dir + "/trelane.lock"); },
       "trelane.lock is a symbolic link; remove it"},
      {"lock as a hard link",
       [](const std::string& dir, const std::string& victim) { fs::create_hard_link(victim, dir + "/trelane.lock"); },
       "trelane.lock has other hard links; remove it"},
      {"settings file as a symbolic link",
       [](const std::string& dir, const std::string& victim) { fs::create_symlink(victim, dir + "/trelane.ini"); },
       ""},
      {"backup as a symbolic link beside an unreadable settings file",
       [](const std::string& dir, const std::string& victim) {
         testsupport::write_file(dir + "/trelane.ini", "junk\n");
         fs::create_symlink(victim, dir + "/trelane.ini.bak");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const std::string dir = tmp.file("shared");
    const std::string victim = tmp.file("victim");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);  // like /tmp
    testsupport::write_file(victim, precious);
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    c.plant(dir, victim);

    Proc& p = start({"--config-dir", dir}, {{"HOME", tmp.path()}});
    if (!c.refused.empty()) {
      EXPECT_EQ(p.wait_exit(), 1) << p.err();
      EXPECT_EQ(lines_with(p, "ERROR    Cannot use configuration directory " + dir + ": " + dir + "/" + c.refused +
                                  " -- choose another one with --config-dir or TRELANE_HOME"),
                1)
          << p.err();
      EXPECT_EQ(lines_with(p, "ERROR"), 1) << p.err();
    } else {
      ASSERT_TRUE(p.wait_for("trelane running -- dispatcher main loop starting")) << p.err();
      EXPECT_EQ(lines_with(p, "WARNING  [INITIAL_CONN] Other users can write the configuration folder " + dir +
                                  " (mode 1777) -- a link they plant there"),
                1)
          << p.err();
      p.signal(SIGTERM);
      EXPECT_EQ(p.wait_exit(), 0) << p.err();
    }
    EXPECT_EQ(testsupport::read_file(victim), precious);
    EXPECT_EQ(mode_of(victim), 0644u);
  }
}

// The warning is about other users: a folder only the service's user can write gets none,
// and one line names every folder that others can write, the recordings folder too.
TEST_F(MainE2eProcess, OneWarningNamesTheFoldersOtherUsersCanWrite) {
  struct Case {
    const char* name;
    mode_t config_mode, recordings_mode;
    std::string folders;  // what the one warning names; "" for no warning
  } cases[] = {
      {"both private", 0700, 0700, ""},
      {"group may write the recordings", 0700, 0770, "the recordings folder @R@ (mode 0770)"},
      {"everyone may write both", 0777, 01777,
       "the configuration folder @C@ (mode 0777) and the recordings folder @R@ (mode 1777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    const std::string cfg = tmp.file("cfg"), rec = tmp.file("rec");
    ASSERT_EQ(::mkdir(cfg.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(rec.c_str(), 0700), 0);
    testsupport::write_file(cfg + "/trelane.ini", "[recording]\nfolder = " + rec + "\n");
    ASSERT_EQ(::chmod(cfg.c_str(), c.config_mode), 0);
    ASSERT_EQ(::chmod(rec.c_str(), c.recordings_mode), 0);
    std::string folders = c.folders;
    for (auto [mark, value] : {std::pair<std::string, std::string>{"@C@", cfg}, {"@R@", rec}})
      if (size_t at = folders.find(mark); at != std::string::npos) folders.replace(at, mark.size(), value);

    Proc& p = start({"--config-dir", cfg}, {{"HOME", tmp.path()}});
    ASSERT_TRUE(p.wait_for("trelane running -- dispatcher main loop starting")) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_EQ(lines_with(p, "Other users can write"), c.folders.empty() ? 0 : 1) << p.err();
    if (!c.folders.empty()) {
      EXPECT_EQ(lines_with(p, "WARNING  [INITIAL_CONN] Other users can write " + folders +
                                  " -- a link they plant there (as trelane.ini, say) would have the service write "
                                  "through it to a file of their choice; give the service folders that only its "
                                  "user can write"),
                1)
          << p.err();
    }
  }
}

// The operator's own settings file kept elsewhere through a link, in a folder only they can
// write, keeps working: the save at the connect attempt writes the link's target and the link
// stays.
TEST_F(MainE2eProcess, OperatorsOwnSettingsLinkInAPrivateFolderIsSavedThrough) {
  testsupport::TempDir tmp;
  const std::string cfg = tmp.file("cfg");
  ASSERT_EQ(::mkdir(cfg.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.file("tmp").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.file("kept").c_str(), 0700), 0);
  const std::string target = tmp.file("kept/settings.ini");
  testsupport::write_file(target,
                          "[connection]\nHost = 127.31.41.59\nport = 9\nautoconnect = true\nauto_reconnect = false\n"
                          "network_ping_timeout = 1\n[recording]\nenabled = false\n[s3]\nenabled = false\n");
  fs::create_symlink("../kept/settings.ini", cfg + "/trelane.ini");

  Proc& p = start({"--config-dir", cfg}, {{"HOME", tmp.path()}, {"TMPDIR", tmp.file("tmp")}});
  // The save comes before the ping, whose line (OK or not, it does not matter here) is the
  // first to name the scanner's address.
  ASSERT_TRUE(p.wait_for("127.31.41.59")) << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_TRUE(fs::is_symlink(cfg + "/trelane.ini"));
  const std::string saved = testsupport::read_file(target);
  EXPECT_EQ(saved.rfind("[app]\n", 0), 0u) << saved;  // the whole record, in the table's order
  EXPECT_NE(saved.find("\nhost = 127.31.41.59\n"), std::string::npos) << saved;
  EXPECT_EQ(lines_with(p, "Other users can write"), 0) << p.err();
  EXPECT_EQ(lines_with(p, "ERROR"), 0) << p.err();
}

// The end of the terminal or ssh session that started the service: the same orderly
// shutdown as SIGTERM.
TEST_F(MainE2eProcess, SighupShutsDownInOrder) {
  testsupport::TempDir tmp;
  Proc& p = start({"--config-dir", tmp.path()});
  ASSERT_TRUE(p.wait_for("trelane running -- dispatcher main loop starting")) << p.err();
  p.signal(SIGHUP);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_EQ(p.count("Received signal 1 -- shutting down"), 1) << p.err();
  EXPECT_EQ(p.count("Shutting down..."), 1) << p.err();
  EXPECT_EQ(p.count("trelane stopped"), 1) << p.err();
}

// The user the program runs as, by name.
std::string user_name() {
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "uid " + std::to_string(::geteuid());
}

// Until now a credentials file that the key cannot open said nothing at start: the first
// upload found out, three times over. Now the start tells, once, what the file gives (key
// names only) or why it gives nothing; no value from it ever reaches the output.
TEST_F(MainE2eProcess, CredentialsAreToldOnceAtStartByFieldNamesNeverValues) {
  const std::string bin = fs::canonical(fs::path(program).parent_path()).string();
  const std::string enc = bin + "/s3_creds.enc", key = bin + "/master_private.pem";
  const std::string payload =
      R"({"aws_access_key_id": "AKIDSTARTCHECK", "aws_secret_access_key": "s3cret/START+key", "bucket": "b1",)"
      R"( "region": "", "ftp_port": 2121, "notes": "kept-but-unread"})";
  const std::string no_file = "Credentials: no s3_creds.enc in " + bin + " (nor in its private/ or korvel/ folder)";
  struct Case {
    const char* name;
    int sealed_for;  // -1: no credentials file; -2: no key file
    std::string ini;
    const char* level;
    std::string line;
  } cases[] = {
      {"opens", 0, "", "INFO", "Credentials: " + enc + " opens with " + key +
                                   " -- fields set: aws_access_key_id, aws_secret_access_key, bucket, ftp_port; "
                                   "1 other key not used by this service"},
      {"sealed for another key", 1, "", "ERROR",
       "Credentials: " + enc + " cannot be opened with " + key + ": "},
      {"no key beside it", -2, "", "ERROR", "Credentials: " + enc + " cannot be opened: no master_private.pem found"},
      {"none, S3 on by default", -1, "", "WARNING",
       no_file + " -- these get no login or key without it: S3 uploads ([s3] enabled)"},
      {"none, nothing needs it", -1, "[s3]\nenabled = false\n", "INFO", no_file + " -- running without stored secrets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(enc.c_str());
    ::unlink(key.c_str());
    if (c.sealed_for != -1) testsupport::write_file(enc, testsupport::creds_seal(testsupport::creds_test_key(std::max(c.sealed_for, 0)), payload));
    if (c.sealed_for >= 0) testsupport::write_file(key, testsupport::creds_private_pem(testsupport::creds_test_key(0)));
    testsupport::TempDir tmp;
    testsupport::write_file(tmp.file("trelane.ini"), c.ini);
    Proc& p = start({"--config-dir", tmp.path()});
    ASSERT_TRUE(p.wait_for("trelane running -- dispatcher main loop starting")) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_EQ(lines_with(p, "Credentials: "), 1) << p.err();
    const size_t at = p.err().find("Credentials: ");
    ASSERT_NE(at, std::string::npos) << p.err();
    const size_t bol = p.err().rfind('\n', at) + 1;
    const std::string line = p.err().substr(bol, p.err().find('\n', at) - bol);
    EXPECT_NE(line.find(std::string(c.level) + " "), std::string::npos) << line;
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
    for (const char* secret : {"AKIDSTARTCHECK", "s3cret/START+key", "kept-but-unread"})
      EXPECT_EQ(p.err().find(secret), std::string::npos) << secret;
    EXPECT_EQ(lines_with(p, "ERROR"), std::string(c.level) == "ERROR" ? 1 : 0) << p.err();
  }
  ::unlink(enc.c_str());
  ::unlink(key.c_str());
}

// A recordings folder the service cannot write was found out at the first transmission,
// then recording failed at every one. Now the start says so, once, with the folder, the
// user and the setting, and creates nothing to find it out.
TEST_F(MainE2eProcess, RecordingsFolderThatCannotBeWrittenIsOneErrorAtStart) {
  testsupport::TempDir tmp;
  testsupport::write_file(tmp.file("plain"), "not a folder");
  ::mkdir(tmp.file("locked").c_str(), 0500);
  const std::string sys_folder = "/sys/trelane-main-test-" + std::to_string(::getpid());
  struct Case {
    std::string folder;
    std::string verb;    // "created" or "written"; empty: no error at all
    std::string reason;  // the error's text
  } cases[] = {
      {tmp.file("plain"), "created", "[Errno 20] Not a directory: '" + tmp.file("plain") + "'"},
      {tmp.file("plain") + "/rec", "created", "[Errno 20] Not a directory: '" + tmp.file("plain") + "/rec'"},
      // Even root cannot write there.
      {sys_folder + "/rec", "created", "[Errno 13] Permission denied: '/sys'"},
      // Writable, and not made before the first transmission.
      {tmp.file("later/rec"), "", ""},
      {tmp.path(), "", ""},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Modes bind only users other than root.
  if (::geteuid() != 0) all.push_back({tmp.file("locked"), "written", "[Errno 13] Permission denied: '"});
  for (const auto& c : all) {
    SCOPED_TRACE(c.folder);
    testsupport::TempDir cfg;
    testsupport::write_file(cfg.file("trelane.ini"), "[recording]\nfolder = " + c.folder + "\n");
    Proc& p = start({"--config-dir", cfg.path()});
    ASSERT_TRUE(p.wait_for("trelane running -- dispatcher main loop starting")) << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    if (c.verb.empty()) {
      EXPECT_EQ(lines_with(p, "Recordings folder"), 0) << p.err();
      continue;
    }
    EXPECT_EQ(lines_with(p, "ERROR"), 1) << p.err();
    const std::string head = "ERROR    [INITIAL_CONN] Recordings folder " + c.folder + " cannot be " + c.verb +
                             " by user " + user_name() + ": " + c.reason;
    EXPECT_NE(p.err().find(head), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("-- no transmission can be recorded; set [recording] folder in " + cfg.path() +
                           "/trelane.ini to a folder this user can write\n"),
              std::string::npos)
        << p.err();
  }
  EXPECT_FALSE(fs::exists(tmp.file("later")));
  EXPECT_FALSE(fs::exists(sys_folder));
  EXPECT_TRUE(fs::is_regular_file(tmp.file("plain")));
  // The write test leaves nothing behind.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) entries += !e.path().filename().empty();
  EXPECT_EQ(entries, 2u);
}

// A settings file the reader refuses is set aside and the service runs on the defaults: no
// connection, no upload target, and to systemd it looks healthy. One ERROR says so, with the
// file's first error and where the operator's settings went; the first-run guidance then
// points at that file, not at the fresh one of defaults beside it.
TEST_F(MainE2eProcess, RefusedSettingsFileIsOneErrorNamingTheBackupAndTheGuidancePointsThere) {
  struct Case {
    const char* name;
    std::string ini;
    std::string reason;
  } cases[] = {
      {"a key given twice", "[s3]\nbucket = mine\n[connection]\nhost = 127.0.0.1\nHOST = 127.0.0.2\n",
       "line 5: a key given twice in one section (first on line 4)"},
      {"a section given twice", "[s3]\nbucket = mine\n\n[s3]\nprefix = x\n",
       "line 4: a section header given twice (first on line 1)"},
      {"a line that is no entry", "[s3]\nbucket = mine\nsecret_access_key AKIDNOTSHOWN\n",
       "line 3: neither a section header, a comment nor a key = value entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    ::mkdir(tmp.file("cfg").c_str(), 0700);
    const std::string ini = tmp.file("cfg/trelane.ini"), bak = ini + ".bak";
    testsupport::write_file(ini, c.ini);
    Proc& p = start_and_stop({"--config-dir", tmp.path() + "/./cfg"}, {{"HOME", tmp.path()}});
    EXPECT_EQ(lines_with(p, "ERROR"), 1) << p.err();
    EXPECT_NE(p.err().find("ERROR    [INITIAL_CONN] Settings file " + ini + " could not be read (" + c.reason +
                           ") -- the service runs on the default settings; your settings are now in " + bak +
                           ": mend that file, move it back to " + ini + " and restart the service\n"),
              std::string::npos)
        << p.err();
    EXPECT_NE(p.err().find("to connect at start, set [connection] host and autoconnect = true in " + bak +
                           " (your settings, set aside as unreadable), mend it, move it back to " + ini +
                           " and restart\n"),
              std::string::npos)
        << p.err();
    EXPECT_EQ(p.err().find("autoconnect = true in " + ini + "\n"), std::string::npos) << p.err();
    EXPECT_EQ(testsupport::read_file(bak), c.ini);
  }
}

// A settings file refused for lines that hold a password: the password reaches neither the
// terminal (the journal, under systemd) nor any log file. The warning is one line that
// names the refused lines by number and kind, and the ERROR names every one of them, so
// that the operator mends them all in one go.
TEST_F(MainE2eProcess, SettingsFileRefusedForLinesHoldingAPasswordNeverShowsIt) {
  testsupport::TempDir tmp;
  ::mkdir(tmp.file("cfg").c_str(), 0700);
  const std::string ini = tmp.file("cfg/trelane.ini"), bak = ini + ".bak";
  const std::string text =
      "[connection]\n"
      "host = 127.0.0.1\n"
      "ftp_password hunter2-SECRET\n"
      "\n"
      "[ftp]\n"
      "username = op\n"
      "host = 127.0.0.1\n"
      "password: hunter2-SECRET\n"
      "passwd hunter2-SECRET\n";
  testsupport::write_file(ini, text);
  Proc& p = start_and_stop({"--config-dir", tmp.file("cfg")}, {{"HOME", tmp.path()}});

  const std::string refused =
      "line 3: neither a section header, a comment nor a key = value entry; "
      "line 9: neither a section header, a comment nor a key = value entry";
  const std::string warning = "Corrupt INI file (" + ini + "): Source contains parsing errors: '" + ini + "': " +
                              refused + " \xe2\x80\x94 resetting to defaults non-interactively (headless mode)\n";
  const std::string error = "ERROR    [INITIAL_CONN] Settings file " + ini + " could not be read (" + refused +
                            ") -- the service runs on the default settings; your settings are now in " + bak +
                            ": mend that file, move it back to " + ini + " and restart the service\n";
  EXPECT_EQ(p.out().find("hunter2"), std::string::npos) << p.out();
  EXPECT_EQ(p.err().find("hunter2"), std::string::npos) << p.err();
  EXPECT_EQ(lines_with(p, "Corrupt INI file"), 1) << p.err();
  EXPECT_NE(p.err().find("WARNING  [INITIAL_CONN] " + warning), std::string::npos) << p.err();
  EXPECT_NE(p.err().find(error), std::string::npos) << p.err();

  // Every file in the log folder: the main log, the crash log, the hang-watchdog file.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(log_dir())) {
    const std::string content = testsupport::read_file(entry.path().string());
    EXPECT_EQ(content.find("hunter2"), std::string::npos) << entry.path();
    ++files;
  }
  const std::string main_log = testsupport::read_file(log_dir() + "/" + p.log_name());
  EXPECT_NE(main_log.find(warning), std::string::npos) << main_log;
  EXPECT_NE(main_log.find(error.substr(error.find("Settings file"))), std::string::npos) << main_log;
  EXPECT_GE(files, 1u);
  // The operator's file is kept whole, for them to mend.
  EXPECT_EQ(testsupport::read_file(bak), text);
}

// A folder is used as written, as daemons do: "~" and "$HOME" are folder names, and a
// relative path lies below the folder the service was started in. Each such setting gives
// one WARNING at start naming the absolute folder used; nothing is expanded or created.
TEST_F(MainE2eProcess, FolderThatIsNoPlainAbsolutePathIsOneWarningNamingTheFolderUsed) {
  testsupport::TempDir tmp;
  const std::string cwd = fs::current_path().string();
  const std::string relative = "is a relative path, taken below the working folder and not expanded";
  struct Case {
    std::string folder;
    std::string why;   // "": no warning
    std::string used;
  } cases[] = {
      {"rec-relative", relative, cwd + "/rec-relative"},
      {"~/recs", relative, cwd + "/~/recs"},
      {"$HOME/recs", relative, cwd + "/$HOME/recs"},
      {"./a/../recs", relative, cwd + "/recs"},
      {tmp.file("~/recs"), "holds '~', which is not expanded", tmp.file("~/recs")},
      {tmp.file("recs"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    testsupport::TempDir cfg;
    testsupport::write_file(cfg.file("trelane.ini"), "[recording]\nfolder = " + c.folder + "\n");
    Proc& p = start_and_stop({"--config-dir", cfg.path()});
    if (c.why.empty()) {
      EXPECT_EQ(lines_with(p, "[recording] folder ="), 0) << p.err();
      continue;
    }
    EXPECT_EQ(lines_with(p, "[recording] folder ="), 1) << p.err();
    EXPECT_NE(p.err().find("WARNING  [INITIAL_CONN] Settings file " + cfg.path() + "/trelane.ini: [recording] "
                           "folder = '" + c.folder + "' " + c.why + " -- the folder used is " + c.used + "\n"),
              std::string::npos)
        << p.err();
  }
  for (const char* made : {"rec-relative", "~", "$HOME", "recs", "a"}) EXPECT_FALSE(fs::exists(made)) << made;
  EXPECT_FALSE(fs::exists(tmp.file("~")));
}

// With retention on, days that are no positive number delete nothing: said at start like
// every other number its reader cannot take. With retention off the days matter to nothing.
TEST_F(MainE2eProcess, RetentionDaysThatDeleteNothingAreOneWarningWhileRetentionIsOn) {
  struct Case {
    const char* enabled;
    const char* days;
    bool warns;
  } cases[] = {
      {"true", "-3", true}, {"TRUE", "0", true}, {"true", "inf", true},
      {"false", "-3", false}, {"true", "0.5", false}, {"true", "30", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.enabled) + " " + c.days);
    testsupport::TempDir cfg;
    testsupport::write_file(cfg.file("trelane.ini"), std::string("[recording]\nretention_enabled = ") + c.enabled +
                                                         "\nretention_days = " + c.days + "\n");
    Proc& p = start_and_stop({"--config-dir", cfg.path()});
    const std::string line = "WARNING  [INITIAL_CONN] Settings file " + cfg.path() +
                             "/trelane.ini: [recording] retention_days = '" + c.days +
                             "' is not more than 0 days -- no local file is deleted\n";
    EXPECT_EQ(lines_with(p, "retention_days"), c.warns ? 1 : 0) << p.err();
    if (c.warns) {
      EXPECT_NE(p.err().find(line), std::string::npos) << p.err();
    }
  }
}

// A stop that leaves uploads undone says, beside "trelane stopped", how many recordings wait
// for which destination and that the next start takes them up. Destinations that are off
// are not counted: no uploader of the next start takes their rows up.
TEST_F(MainE2eProcess, StopWithUploadsLeftSaysHowManyWaitForWhichDestination) {
  struct Case {
    const char* name;
    std::string ini;
    int s3_rows, ftp_rows;
    std::string line;  // "": none
  } cases[] = {
      {"both on", "[ftp]\nenabled = true\n", 2, 1,
       "Uploads not done at stop: 2 recordings for S3, 1 recording for FTP -- they go up after the next start, "
       "once the scanner is connected\n"},
      {"FTP off", "", 1, 1,
       "Uploads not done at stop: 1 recording for S3 -- they go up after the next start, once the scanner is "
       "connected\n"},
      {"nothing left", "[ftp]\nenabled = true\n", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir cfg;
    testsupport::write_file(cfg.file("trelane.ini"), "[recording]\nfolder = " + cfg.file("rec") + "\n" + c.ini);
    {
      korvel::DatabaseBackend db(cfg.file("trelane.db"));
      korvel::RecordingFields f;
      f.channel = "Main";
      for (int i = 0; i < std::max(c.s3_rows, c.ftp_rows); ++i) {
        const std::string file = cfg.file("rec-" + std::to_string(i) + ".mp3");
        testsupport::write_file(file, std::string(4096, 'x'));
        const int64_t id = db.insert_recording(f, file, 1.7e9 + i, 0.0);
        db.update_duration_and_pending(id, 5.0, i < c.s3_rows, i < c.ftp_rows);
      }
      // A row without a file is nothing to upload.
      db.insert_recording(f, "", 1.7e9, 0.0);
      db.close();
    }
    Proc& p = start_and_stop({"--config-dir", cfg.path()});
    EXPECT_EQ(p.count("trelane stopped\n"), 1) << p.err();
    EXPECT_EQ(lines_with(p, "Uploads not done at stop"), c.line.empty() ? 0 : 1) << p.err();
    if (!c.line.empty()) {
      const size_t stopped = p.err().find("trelane stopped\n");
      const size_t said = p.err().find("WARNING  [INITIAL_CONN] " + c.line);
      EXPECT_NE(said, std::string::npos) << p.err();
      EXPECT_GT(said, stopped) << p.err();
    }
  }
}

// scripts/install-deps as ./run (--service) and scripts/test (--for-tests) call it, with
// stand-ins for npm, apt-get, sudo and, where a case says so, dpkg-query first on the PATH:
// nothing is installed and no registry is asked. Each stand-in notes its call.
class MainInstallDeps : public ::testing::Test {
 protected:
  struct Result {
    int status = -1;
    std::string out, err, calls;
  };

  void SetUp() override {
    ::mkdir(tmp.file("bin").c_str(), 0700);
    const std::string calls = tmp.file("calls");
    stub("npm",
         "if [ \"$1\" = config ]; then echo 'http://someone:secret@127.0.0.1:9/'; exit 0; fi\n"
         "echo \"npm $*\" >>" + calls + "\n"
         "echo 'npm error code ECONNREFUSED' >&2\n"
         "echo 'npm error request to http://someone:secret@127.0.0.1:9/s3rver failed' >&2\n"
         "exit 1\n");
    stub("sudo", "exec \"$@\"\n");
    stub("apt-get",
         "echo \"apt-get $*\" >>" + calls + "\n"
         "if [ \"$1\" = update ] && [ -e " + tmp.file("update-fails") + " ]; then\n"
         "  echo 'E: The repository is not reachable' >&2; exit 100\n"
         "fi\n"
         "if [ \"$1\" = install ]; then echo 'E: Unable to fetch some archives' >&2; exit 100; fi\n"
         "exit 0\n");
  }

  void stub(const std::string& name, const std::string& body) {
    std::string path = tmp.file("bin/" + name);
    testsupport::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
  }

  Result run(const std::string& mode) {
    const std::string script = std::string(TRELANE_SOURCE_DIR) + "/scripts/install-deps";
    std::string cmd = "PATH='" + tmp.file("bin") + "':\"$PATH\" TRELANE_BUILD_DIR='" + tmp.file("build") + "' '" +
                      script + "' " + mode + " >'" + tmp.file("out") + "' 2>'" + tmp.file("err") + "'; echo $?";
    Result r;
    r.status = std::stoi(testsupport::run_command(cmd));
    r.out = testsupport::read_file(tmp.file("out"));
    r.err = testsupport::read_file(tmp.file("err"));
    if (::access(tmp.file("calls").c_str(), F_OK) == 0) r.calls = testsupport::read_file(tmp.file("calls"));
    return r;
  }

  testsupport::TempDir tmp;
};

// The service needs no npm: with the registry out of reach ./run's install step passes
// quietly, and touches neither npm nor apt-get when the service's packages are present.
TEST_F(MainInstallDeps, ServiceModeNeedsNoNpmAndIsSilentWhenAllIsPresent) {
  Result r = run("--service");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.calls, "");
  EXPECT_NE(::access(tmp.file("build/peers").c_str(), F_OK), 0) << "no test peer for the service";
}

// The test peer's install failing is an error that names npm, the S3 peer and the command to
// run again, with npm's own last lines; the address of the registry is shown without its
// credentials. A later run tries again instead of taking the half-done install for done.
TEST_F(MainInstallDeps, TestModeSaysWhatFailedWhenNpmCannotReachItsRegistry) {
  const std::string peer = tmp.file("build") + "/peers/s3";
  for (int attempt = 0; attempt < 2; ++attempt) {
    ::mkdir((peer + "/node_modules").c_str(), 0700);  // left over from a broken install
    Result r = run(attempt == 0 ? "--for-tests" : "");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("npm error request to http://127.0.0.1:9/s3rver failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("install-deps: npm install of the S3 test peer failed (exit status 1"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("npm must reach http://127.0.0.1:9/"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("install-deps: installing the S3 test peer with npm into " + peer), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("run: npm install --no-audit --no-fund --prefix " + peer), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.calls, attempt == 0 ? "npm install --no-audit --no-fund --prefix " + peer + "\n"
                                    : "npm install --no-audit --no-fund --prefix " + peer + "\n" +
                                          "npm install --no-audit --no-fund --prefix " + peer + "\n");
  }
}

// A package that apt-get cannot get is an error naming the step that failed and the command
// that installs what is missing; the service's list holds the toolchain and ping, not the test
// frameworks.
TEST_F(MainInstallDeps, AptFailuresNameTheStepAndTheCommandToRun) {
  stub("dpkg-query", "exit 1\n");  // nothing installed
  struct Case {
    bool update_fails;
    const char* message;
  } cases[] = {
      {true, "install-deps: apt-get update failed"},
      {false, "install-deps: apt-get could not install: build-essential cmake ninja-build"},
  };
  for (const auto& c : cases) {
    if (c.update_fails) testsupport::write_file(tmp.file("update-fails"), "");
    else std::remove(tmp.file("update-fails").c_str());
    Result r = run("--service");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("install-deps: installing build-essential"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("apt-get install --no-install-recommends build-essential cmake"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" iputils-ping"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("googletest"), std::string::npos) << r.err;
    EXPECT_EQ(r.calls.find("npm"), std::string::npos) << r.calls;
    std::remove(tmp.file("calls").c_str());
  }
}

// scripts/test from a copy of it in a folder of its own, with stand-ins for its install step,
// cmake, ctest and clang++ on the PATH: nothing is built and no test runs. cmake and ctest
// fail when the file of their step exists; every stand-in notes its call.
class MainTestScript : public ::testing::Test {
 protected:
  struct Result {
    int status = -1;
    std::string out, err, calls;
  };

  void SetUp() override {
    for (const char* d : {"src/scripts", "bin"}) fs::create_directories(tmp.file(d));
    fs::copy_file(std::string(TRELANE_SOURCE_DIR) + "/scripts/test", tmp.file("src/scripts/test"));
    const std::string calls = tmp.file("calls");
    stub("src/scripts/install-deps", "exit 0\n");
    stub("bin/cmake",
         "echo \"cmake $1\" >>" + calls + "\n"
         "case \"$1\" in\n"
         "  -S) [ -e " + tmp.file("configure-fails") + " ] && exit 1; mkdir -p '" + tmp.file("build") + "' ;;\n"
         "  --build) [ -e " + tmp.file("build-fails") + " ] && exit 1 ;;\n"
         "esac\n"
         "exit 0\n");
    stub("bin/ctest",
         "echo ctest >>" + calls + "\n"
         "[ -e " + tmp.file("ctest-summary") + " ] && cat " + tmp.file("ctest-summary") + "\n"
         "[ -e " + tmp.file("ctest-fails") + " ] && { echo 'Errors while running CTest'; exit 8; }\n"
         "exit 0\n");
    stub("bin/clang++", "echo clang++ >>" + calls + "\nexit 1\n");
  }

  void stub(const std::string& name, const std::string& body) {
    const std::string path = tmp.file(name);
    testsupport::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
  }

  Result run(const std::string& fuzz_seconds = "3") {
    const std::string cmd = "PATH='" + tmp.file("bin") + "':\"$PATH\" TRELANE_BUILD_DIR='" + tmp.file("build") +
                            "' TRELANE_FUZZ_SECONDS=" + fuzz_seconds + " '" + tmp.file("src/scripts/test") +
                            "' </dev/null >'" +
                            tmp.file("out") + "' 2>'" + tmp.file("err") + "'; echo $?";
    Result r;
    r.status = std::stoi(testsupport::run_command(cmd));
    r.out = testsupport::read_file(tmp.file("out"));
    r.err = testsupport::read_file(tmp.file("err"));
    r.calls = testsupport::read_file(tmp.file("calls"));
    std::remove(tmp.file("calls").c_str());
    return r;
  }

  testsupport::TempDir tmp;
};

// A failed suite ends the run with the suite's own status, says that the fuzz runs were
// skipped and how to run them; a failed step stops the steps after it. A green suite goes
// on to the fuzz runs (here: the missing libFuzzer runtime is reported).
TEST_F(MainTestScript, AFailedSuiteSaysTheFuzzRunsWereSkippedAndKeepsItsStatus) {
  const std::string skipped = "fuzz runs skipped (run them alone with: scripts/test --fuzz)\n";
  struct Case {
    const char* name;
    const char* failing_step;  // nullptr: none
    int status;
    const char* calls;
  } cases[] = {
      {"tests fail", "ctest-fails", 8, "cmake -S\ncmake --build\nctest\n"},
      {"build fails", "build-fails", 1, "cmake -S\ncmake --build\n"},
      {"configure fails", "configure-fails", 1, "cmake -S\n"},
      {"all green", nullptr, 0, "cmake -S\ncmake --build\nctest\nclang++\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failing_step) testsupport::write_file(tmp.file(c.failing_step), "");
    Result r = run();
    if (c.failing_step) std::remove(tmp.file(c.failing_step).c_str());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.calls, c.calls);
    if (c.failing_step) {
      EXPECT_NE(r.err.find(skipped), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("fuzz runs skipped"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.err.find("fuzz runs skipped"), std::string::npos) << r.err;
      EXPECT_NE(r.out.find("clang's libFuzzer runtime is not installed; fuzz runs skipped"), std::string::npos)
          << r.out;
    }
  }
}

// The run ends with one verdict line, whatever failed or was skipped: passed or failed with
// the exit status, the tests as ctest counted them, and what became of the fuzz runs. A
// failure goes to standard error; the exit status stays the failed step's.
TEST_F(MainTestScript, EndsWithOneVerdictLineAndKeepsItsStatus) {
  auto last_line = [](const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
  };
  const std::string skipped = "fuzz runs skipped (run them alone with: scripts/test --fuzz)";
  struct Case {
    const char* name;
    const char* failing_step;  // nullptr: none
    const char* summary;       // what ctest ends with
    const char* fuzz_seconds;
    int status;
    std::string verdict;  // on standard output when the status is 0, else on standard error
  } cases[] = {
      {"all green", nullptr, "100% tests passed, 0 tests failed out of 12\n\nTotal Test time (real) =   1.00 sec\n",
       "3", 0,
       "scripts/test: PASSED -- 12 of 12 tests passed, 0 failed; fuzz runs skipped (clang's libFuzzer runtime is not "
       "installed)"},
      {"all green, fuzz runs off", nullptr, "100% tests passed, 0 tests failed out of 1\n", "0", 0,
       "scripts/test: PASSED -- 1 of 1 tests passed, 0 failed; fuzz runs skipped (TRELANE_FUZZ_SECONDS=0)"},
      {"tests fail", "ctest-fails",
       "83% tests passed, 2 tests failed out of 12\n\nThe following tests FAILED:\n\t  3 - A.b (Failed)\n", "3", 8,
       "scripts/test: FAILED (exit status 8) -- 10 of 12 tests passed, 2 failed; " + skipped},
      {"build fails", "build-fails", "", "3", 1,
       "scripts/test: FAILED (exit status 1) -- the build failed, no test ran; " + skipped},
      {"configure fails", "configure-fails", "", "3", 1,
       "scripts/test: FAILED (exit status 1) -- the configure step failed, no test ran; " + skipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failing_step) testsupport::write_file(tmp.file(c.failing_step), "");
    testsupport::write_file(tmp.file("ctest-summary"), c.summary);
    Result r = run(c.fuzz_seconds);
    if (c.failing_step) std::remove(tmp.file(c.failing_step).c_str());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(last_line(r.out), c.verdict) << r.out;
      EXPECT_EQ(r.err.find("scripts/test: "), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(last_line(r.err), c.verdict) << r.err;
      EXPECT_EQ(r.out.find("scripts/test: "), std::string::npos) << r.out;
    }
  }
}

// A machine that cannot reach the npm registry: the install step says what it waits for
// before the wait, npm gives each package one retry instead of minutes of them, and the run
// still ends with its verdict line. The real install-deps and npm, with a scratch build
// folder, npm cache, log folder and settings, no proxy, and the registry at a loopback port
// that refuses; every Debian package counts as installed and nothing is built.
TEST_F(MainTestScript, EndsWithTheVerdictWhenTheRegistryCannotBeReached) {
  if (testsupport::run_command("command -v npm").empty()) GTEST_SKIP() << "npm is not installed";
  const std::string source = TRELANE_SOURCE_DIR;
  fs::copy_file(source + "/scripts/install-deps", tmp.file("src/scripts/install-deps"),
                fs::copy_options::overwrite_existing);
  ::chmod(tmp.file("src/scripts/install-deps").c_str(), 0700);
  fs::create_directories(tmp.file("src/tests/peers/s3"));
  for (const char* f : {"s3-peer.js", "package.json"}) {
    fs::copy_file(source + "/tests/peers/s3/" + f, tmp.file(std::string("src/tests/peers/s3/") + f));
  }
  stub("bin/dpkg-query", "for a; do case $a in -*) ;; *) echo \"$a install ok installed\" ;; esac; done\n");
  for (const char* tool : {"apt-get", "sudo"}) {
    stub(std::string("bin/") + tool, std::string("echo ") + tool + " >>" + tmp.file("calls") + "\nexit 100\n");
  }
  // A port bound and not listening refuses every connection for as long as it is held.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string registry = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  const std::string cmd =
      "unset npm_config_fetch_retries npm_config_fetch_retry_mintimeout npm_config_fetch_retry_maxtimeout "
      "npm_config_fetch_timeout npm_config_proxy npm_config_https_proxy http_proxy https_proxy HTTP_PROXY "
      "HTTPS_PROXY; PATH='" + tmp.file("bin") + "':\"$PATH\" TRELANE_BUILD_DIR='" + tmp.file("build") +
      "' npm_config_registry=" + registry + " npm_config_cache='" + tmp.file("npm-cache") +
      "' npm_config_logs_dir='" + tmp.file("npm-logs") + "' npm_config_userconfig='" + tmp.file("npmrc") +
      "' npm_config_globalconfig='" + tmp.file("npmrc-global") + "' npm_config_update_notifier=false '" +
      tmp.file("src/scripts/test") + "' </dev/null >'" + tmp.file("out") + "' 2>&1; echo $?";
  const int status = std::stoi(testsupport::run_command(cmd));
  ::close(closed);
  const std::string out = testsupport::read_file(tmp.file("out"));
  EXPECT_EQ(status, 1) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "install-deps: installing the S3 test peer with npm into " + tmp.file("build") +
                               "/peers/s3 (may take a few minutes; npm registry at " + registry + ")");
  EXPECT_NE(out.find("install-deps: npm install of the S3 test peer failed"), std::string::npos) << out;
  EXPECT_EQ(lines.back(),
            "scripts/test: FAILED (exit status 1) -- the install step failed (scripts/install-deps --for-tests; "
            "its lines are above), no test ran; no fuzz run done");
  EXPECT_EQ(testsupport::read_file(tmp.file("calls")), "");  // nothing installed, configured or built
  // npm's own record: each request was tried twice, not three times.
  std::string npm_log;
  if (fs::exists(tmp.file("npm-logs"))) {
    for (const auto& e : fs::directory_iterator(tmp.file("npm-logs"))) npm_log += testsupport::read_file(e.path());
  }
  EXPECT_NE(npm_log.find("attempt 2 failed with ECONNREFUSED"), std::string::npos) << npm_log;
  EXPECT_EQ(npm_log.find("attempt 3"), std::string::npos) << npm_log;
}

// ./run as a user starts it, from a copy of the script in a folder of its own: its install
// step is a stand-in, and so are cmake and ninja on the PATH. The stand-ins build nothing:
// ninja's dry run answers from "plan", the build prints "build-output" and fails when
// "build-fails" exists; the service it builds only says how it was started.
class MainRunScript : public ::testing::Test {
 protected:
  struct Result {
    int status = -1;
    std::string out, err, calls;
  };

  void SetUp() override {
    for (const char* d : {"src/scripts", "bin"}) fs::create_directories(tmp.file(d));
    fs::copy_file(std::string(TRELANE_SOURCE_DIR) + "/run", tmp.file("src/run"));
    stub("src/scripts/install-deps", "exit 0\n");
    const std::string calls = tmp.file("calls");
    const std::string service = "#!/bin/sh\necho \"service started: $*\"\n";
    stub("bin/cmake",
         "echo \"cmake $*\" >>" + calls + "\n"
         "case \"$*\" in\n"
         "  -S*) mkdir -p '" + build() + "' && : >'" + build() + "/build.ninja'; echo '-- Configuring done' ;;\n"
         "  *'--target build.ninja'*) echo '[0/2] Re-checking globbed directories...' ;;\n"
         "  *'--target trelane'*)\n"
         "    cat " + tmp.file("build-output") + "\n"
         "    [ -e " + tmp.file("build-fails") + " ] && exit 1\n"
         "    mkdir -p '" + build() + "/service'\n"
         "    printf '%s' '" + service + "' >'" + build() + "/service/trelane'\n"
         "    chmod 0700 '" + build() + "/service/trelane' ;;\n"
         "esac\n");
    stub("bin/ninja", "echo \"ninja $*\" >>" + calls + "\ncat " + tmp.file("plan") + "\n");
    testsupport::write_file(tmp.file("build-output"), kProgress);
  }

  std::string build() const { return tmp.file("build"); }

  void stub(const std::string& name, const std::string& body) {
    const std::string path = tmp.file(name);
    testsupport::write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
  }

  // A tree built before: what the dry run says decides whether anything is built.
  void built_before(const std::string& plan) {
    fs::create_directories(build() + "/service");
    testsupport::write_file(build() + "/build.ninja", "");
    testsupport::write_file(build() + "/service/trelane", "#!/bin/sh\necho \"service started: $*\"\n");
    ::chmod((build() + "/service/trelane").c_str(), 0700);
    testsupport::write_file(tmp.file("plan"), plan);
  }

  Result run() {
    const std::string cmd = "PATH='" + tmp.file("bin") + "':\"$PATH\" TRELANE_BUILD_DIR='" + build() + "' '" +
                            tmp.file("src/run") + "' --config-dir /x </dev/null >'" + tmp.file("out") + "' 2>'" +
                            tmp.file("err") + "'; echo $?";
    Result r;
    r.status = std::stoi(testsupport::run_command(cmd));
    r.out = testsupport::read_file(tmp.file("out"));
    r.err = testsupport::read_file(tmp.file("err"));
    r.calls = text_or_empty(tmp.file("calls"));
    std::remove(tmp.file("calls").c_str());
    return r;
  }

  static constexpr const char* kProgress =
      "[1/2] Building CXX object service/CMakeFiles/trelane.dir/main.cpp.o\n"
      "[2/2] Linking CXX executable service/trelane\n";
  testsupport::TempDir tmp;
};

// A build that is needed is announced, and Ninja's progress shows, so that a first start
// that builds for many minutes does not look hung; the configure step's chatter does not.
TEST_F(MainRunScript, ABuildIsAnnouncedAndShowsItsProgress) {
  const std::string announce =
      "run: building the service in " + build() + " -- this can take several minutes\n";
  {
    SCOPED_TRACE("first start: nothing configured yet");
    Result r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, announce + kProgress + "service started: --config-dir /x\n");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.calls.find("cmake -S "), std::string::npos) << r.calls;
  }
  {
    SCOPED_TRACE("a source changed since the last build");
    built_before("[1/2] Building CXX object service/CMakeFiles/trelane.dir/main.cpp.o\n"
                 "[2/2] Linking CXX executable service/trelane\n");
    Result r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, announce + kProgress + "service started: --config-dir /x\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.calls.find("cmake -S "), std::string::npos) << r.calls;
  }
}

TEST_F(MainRunScript, AnUpToDateTreeStartsSilently) {
  built_before("ninja: no work to do.\n");
  Result r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "service started: --config-dir /x\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(MainRunScript, AFailedBuildShowsWhyAndEndsWithStatusOne) {
  built_before("[1/2] Building CXX object service/CMakeFiles/trelane.dir/main.cpp.o\n");
  testsupport::write_file(tmp.file("build-output"),
                          "[1/2] Building CXX object service/CMakeFiles/trelane.dir/main.cpp.o\n"
                          "FAILED: service/CMakeFiles/trelane.dir/main.cpp.o\n"
                          "main.cpp:1:1: error: expected declaration\n");
  testsupport::write_file(tmp.file("build-fails"), "");
  Result r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("run: building the service in " + build() + " -- this can take several minutes\n", 0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("main.cpp:1:1: error: expected declaration\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("service started"), std::string::npos);
  EXPECT_EQ(r.err, "run: build failed\n");
}

}  // namespace
