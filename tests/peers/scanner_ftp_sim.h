// The scanner's own FTP server and its FTP write mode, as the scanner is said to behave, with
// scripted faults. Runs in-process on loopback (tests) or inside the standalone scanner
// simulator program.
//
// The server speaks plain FTP (no TLS, passive data connections only) and has two
// accounts: the read account may log in in the scanner's normal state and list and fetch;
// the write account may log in only while write mode is on ("GFM,KOVALD" enters it,
// "EFM,KOVALD" leaves it and counts a reboot) and may also delete and store. The login
// directory holds "scanner.inf", "profile.cfg" and the folder "favorites_lists", all backed
// by a real folder (a fresh temporary one unless Options::root names one). Names are taken
// relative to the login directory; a name with a "." or ".." component is refused (550).
// "OPTS utf8 on" is answered 502, as by the scanner.
//
// Every connection is recorded: the client's command lines (the argument of PASS replaced
// by "****"), a transcript of both directions, the account that logged in, when it was
// accepted and the peer address of each data connection.
//
// Threads: start() starts "ftp-sim-accept"; each accepted connection gets "ftp-sim-conn".
// stop() (or the destructor) ends them with a bounded wait. All public methods are safe from
// any thread; fault knobs apply from the next command or connection on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"

namespace testpeers {

struct FtpConnectionRecord {
  int number = 0;                        // 1-based, in accept order
  std::string user;                      // the user name of the last USER ("" when none)
  bool logged_in = false;
  std::vector<std::string> commands;     // client lines without their CR LF
  std::vector<std::string> transcript;   // "> line" from the client, "< line" from the server
  std::vector<std::string> data_peers;   // peer address of every data connection accepted
  double accepted_at = 0;                // monotonic seconds
  bool closed = false;                   // the server side has ended the connection
};

class ScannerFtpSim {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // control and data address (loopback in tests)
    int port = 0;                       // 0: the system chooses (see port())
    std::string root;                   // empty: a fresh temporary folder, removed by stop()
    std::string read_user = "scanread";
    std::string read_password = "read-secret";
    std::string write_user = "scanwrite";
    std::string write_password = "write-secret";
    // NLST answers "favorites_lists/NAME" lines instead of bare names.
    bool qualified_names = false;
  };

  struct Faults {
    bool refuse = false;          // no listener: every connect is refused
    bool reject_login = false;    // every PASS is answered 530
    // A refused login is answered "530 Login incorrect: 'PASS <the password given>'", the
    // way servers that quote the command answer.
    bool echo_password = false;
    std::string fail_file;        // RETR, STOR and DELE of a file of this name get 550
    // STOR of a file of this name: the first part of its data is written, then both the
    // data and the control connection are reset (the scanner dropping the transfer).
    std::string drop_stor;
    // This command word (e.g. "RETR", "PASS") is never answered; the connection stays open
    // until the client gives up.
    std::string stall_on;
    // Address written into PASV replies instead of the server's own (e.g. "127.0.0.9"); the
    // data listener stays on the server's address.
    std::string pasv_address;
    bool nlst_empty_550 = false;  // NLST of an empty folder is answered 550
    // Names added to every listing of "favorites_lists" (they need not exist).
    std::vector<std::string> extra_nlst_names;
    // STOR: the file is taken in at once, its final reply comes this many seconds later (a
    // slow scanner). Keep it below the client's reply time-out; stop() cuts it short.
    double stor_reply_delay_s = 0;
  };

  explicit ScannerFtpSim(Options options);
  ScannerFtpSim() : ScannerFtpSim(Options()) {}
  ~ScannerFtpSim();
  ScannerFtpSim(const ScannerFtpSim&) = delete;
  ScannerFtpSim& operator=(const ScannerFtpSim&) = delete;

  // Creates the login directory's content when missing, binds and listens (unless
  // refusing), and starts accepting. Throws std::system_error when the address cannot be
  // bound. Call once.
  void start();
  // Closes the server; waits a bounded time for its threads; removes a temporary root.
  // Idempotent.
  void stop();

  const std::string& address() const;
  int port() const;              // the bound port (valid after start())
  const std::string& root() const;
  std::string lists_dir() const;  // root()/favorites_lists

  void set_faults(const Faults& faults);
  Faults faults() const;
  void clear_faults() { set_faults(Faults()); }

  // ---- write mode, driven by the scanner commands
  // Takes a command as sent to the scanner's UDP port ("GFM,KOVALD\r", "EFM,KOVALD\r");
  // other commands change nothing. Returns the reply text the simulator gives ("GFM,OK").
  std::string handle_command(const std::string& command);
  bool write_mode() const;
  void set_write_mode(bool on);
  int reboots() const;  // "EFM,KOVALD" received so far

  // ---- files of the favourites folder
  void put_list_file(const std::string& name, const std::string& data);
  std::optional<std::string> list_file(const std::string& name) const;
  // Names in the favourites folder, sorted.
  std::vector<std::string> list_names() const;
  void clear_lists();

  // ---- what was received
  std::vector<FtpConnectionRecord> connections() const;
  // The command lines of every connection, one vector per connection, in accept order.
  std::vector<std::vector<std::string>> command_log() const;
  void clear_connections();
  // Waits until every accepted connection has been ended by the server side.
  bool wait_idle(double timeout_s = 5.0) const;
  // Last error of the simulator's own threads, "" when none.
  std::string last_error() const;

  struct State;

 private:
  // The part of start() after the login folder is chosen.
  void start_serving();

  std::shared_ptr<State> state_;
};

// A clock for tests that drive the simulator: real time plus every pause, which it records
// and skips instead of sleeping, so a pause of 3 s shows on monotonic() without taking 3 s.
// `on_sleep`, when set, runs inside each sleep (a test flips a fault there, as if the
// scanner recovered during a retry pause). Safe from any thread.
class PauseRecordingClock : public korvel::Clock {
 public:
  double monotonic() const override;
  double time() const override;
  void sleep(double seconds) const override;
  std::vector<double> pauses() const;
  void set_on_sleep(std::function<void(double seconds)> hook);

 private:
  mutable std::mutex mu_;
  mutable double skipped_ = 0;
  mutable std::vector<double> pauses_;
  std::function<void(double)> on_sleep_;
};

}  // namespace testpeers
