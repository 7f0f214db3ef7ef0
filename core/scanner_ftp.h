// The scanner's own FTP server: its conversation, the transfers of the favourites folder,
// the write mode around a write, and the two accounts.
//
// The scanner's server resets a new connection that arrives before the teardown of the
// previous one has finished, and it is known to misbehave when one connection carries more
// than one transfer. So every single RETR, STOR, DELE and NLST here gets a fresh connection
// with the full login preamble, is ended with QUIT and is followed by a settle pause:
//
//   greeting, USER, PASS, "OPTS utf8 on" (answer ignored), PWD, "TYPE I",
//   then the one operation, QUIT, and 0.5 s of silence.
//
// Failure classes (callers retry only the first):
//  - connection failure: FtpConnectionError (refused, reset, unreachable, name not
//    resolved, the time-out, broken pipe) and std::system_error (local file-system errors
//    of the transfers); is_connection_failure() tells;
//  - FTP reply error: FtpReplyError and its subclasses (a 4xx/5xx or unexpected reply, a
//    malformed or over-long reply, the server closing the control connection);
//  - neither: ScannerFtpError (an unsafe remote name, an empty user name, an oversized
//    file), FtpRefusedCommand, FtpDecodeError.
//
// Safety: remote names from a listing become local path components only when they are one
// plain component (is_plain_list_filename); no anonymous login is made; data connections go
// only to the control connection's peer; no error text here holds the password of its
// connection, even when the scanner quotes it (the FTP client scrubs it from its replies).
//
// Threads: everything runs on the caller's thread and blocks it (up to the time-out per
// network wait, the settle pause per connection, the write-mode pause); nothing starts a
// thread or takes a lock, except make_send_command's reply slot. Nothing here logs except
// apply_favorites_write (two DEBUG lines) and the account lookups.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/platform/ftp_client.h"
#include "core/s3_creds.h"

namespace korvel {

// Control port of the scanner's FTP server (not the recordings upload's ftp.port setting).
inline constexpr int FTP_PORT = 21;
// The favourites folder, relative to the login directory.
inline constexpr const char* FAVORITES_LISTS_REMOTE_DIR = "favorites_lists";
// Commands of the scanner's UDP link that enter and leave its FTP write mode. Leaving write
// mode always reboots the scanner.
inline constexpr const char* ENTER_WRITE_MODE_COMMAND = "GFM,KOVALD\r";
inline constexpr const char* LEAVE_WRITE_MODE_COMMAND = "EFM,KOVALD\r";

// Timing and limits of the conversation; tests shorten the pauses and move the port.
struct ScannerFtpOptions {
  int port = FTP_PORT;
  // Bounds the TCP connect, every reply wait and every read or write of a connection.
  double timeout = 10.0;
  // Pause after every connection that got through the login.
  double settle_seconds = 0.5;
  // Pause between the enter-write-mode command and the first FTP connection.
  double write_mode_wait = 3.0;
  // Largest file a download may bring (the favourites files are a few kilobytes).
  std::size_t max_file_bytes = 16u * 1024u * 1024u;
  // Bounds of one reply and one listing, and the pace a transfer must keep (FtpLimits; by
  // default derived from `timeout`, so a download of max_file_bytes is bound as well).
  FtpLimits limits;
  // An NLST of the favourites folder answered 550 (some servers answer so for an empty
  // folder: "No files found") counts as an empty folder instead of an FtpPermanentError.
  // For a caller that knows a write was cut and the folder may well be empty.
  bool empty_folder_on_550 = false;
  // Every pause sleeps through this clock; null: the system clock.
  std::shared_ptr<const Clock> clock;
  // Called by write_favorites_lists once the old files are fetched, right before its first
  // change to the scanner's folder (the first DELE, or the first STOR when nothing is to be
  // deleted); an exception stops the write with the folder untouched. Sends nothing.
  std::function<void()> before_first_change;
  // Called by write_favorites_lists after its last STOR succeeded; an exception fails the
  // write. Sends nothing.
  std::function<void()> after_whole_write;
  // Called by apply_favorites_write when the write failed, with its error, while write mode
  // is still on: right before the leave command, which reboots the scanner. For a caller
  // that can put the scanner's folder back in that same write mode. Its own failure is
  // dropped: the leave command goes out whatever happens in it.
  std::function<void(const std::exception_ptr& write_error)> after_failed_write;
  // A time of `clock`'s monotonic seconds after which ftp_once opens no new connection and
  // throws ScannerFtpError instead; 0: none. Bounds a whole sequence of connections.
  double deadline = 0;
};

// A refusal of this module that is neither a connection failure nor a reply error: an
// unsafe remote name, an empty user name, a download over the size limit.
class ScannerFtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The write failed after write mode had been entered; the leave command has gone out and
// the scanner reboots, so the caller must wait for the reboot and must not retry at once.
// Deliberately not a connection failure: a quick retry would reboot the scanner again.
// what() is the cause's message.
class WriteModeRebootTriggered : public std::runtime_error {
 public:
  explicit WriteModeRebootTriggered(std::exception_ptr cause);
  // The error of the write, as it was thrown.
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// True for the retryable class: FtpConnectionError or std::system_error (which includes
// std::filesystem::filesystem_error).
bool is_connection_failure(const std::exception& e);
// The same for a caught exception; false for null and for non-std exceptions.
bool is_connection_failure(const std::exception_ptr& e);

// The message of a caught exception (what(), or "unknown error").
std::string exception_message(const std::exception_ptr& e);

// ---------------------------------------------------------------------------------------
// The conversation

namespace detail {

// Opens a connection to host:options.port and runs the login preamble. Throws
// ScannerFtpError for an empty user name (before connecting) and every failure of the
// preamble unchanged (the connection is then closed without QUIT); failures of "OPTS utf8
// on" are ignored. The caller owns the returned connection.
std::unique_ptr<FtpClient> connect_and_login(const std::string& host, const std::string& username,
                                             const std::string& password,
                                             const ScannerFtpOptions& options = {});

// One operation on its own connection: login, `operation`, QUIT (its failure dropped),
// close, settle pause. A preamble failure is thrown at once without QUIT or pause; a
// failure of `operation` is rethrown unchanged after QUIT and the pause. Past
// options.deadline it throws ScannerFtpError without connecting.
void ftp_once(const std::string& host, const std::string& username, const std::string& password,
              const std::function<void(FtpClient&)>& operation,
              const ScannerFtpOptions& options = {});

// The whole remote file. Throws ScannerFtpError when it exceeds options.max_file_bytes.
std::string retr_bytes(FtpClient& ftp, const std::string& remote_name,
                       std::size_t max_bytes = ScannerFtpOptions().max_file_bytes);
void stor_bytes(FtpClient& ftp, const std::string& remote_name, const std::string& data);
// The names in `remote_dir`, in the server's order: a leading "remote_dir/" is removed,
// empty names are dropped; nothing else is changed.
std::vector<std::string> nlst_names(FtpClient& ftp, const std::string& remote_dir);
// Names of `remote_dir` with any trailing "/" taken off and one "/" added, removed from the
// front of each line; empty results dropped.
std::vector<std::string> strip_listing_prefix(const std::vector<std::string>& lines,
                                              const std::string& remote_dir);

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Transfers of the favourites folder

// Copies every file of the scanner's favourites folder into the existing local folder
// `dest_dir`: RETR "scanner.inf" (dropped), NLST of the folder (a 550 is an empty folder
// with options.empty_folder_on_550, else an FtpPermanentError), then one RETR per listed
// name, each written to dest_dir/NAME before the next is fetched. A listed name that is not
// one plain component stops the read with ScannerFtpError before it is fetched. Throws the
// first failure; files written so far stay.
void read_favorites_lists(const std::string& host, const std::string& username,
                          const std::string& password, const std::string& dest_dir,
                          const ScannerFtpOptions& options = {});

// Replaces the content of the scanner's favourites folder with the regular files of
// `src_dir` (links followed, other entries skipped): RETR "scanner.inf" and "profile.cfg"
// (dropped), NLST (a 550 read as options.empty_folder_on_550 says, as for the read), RETR
// of every old file (dropped), DELE of every old file, then STOR of
// every local file in byte order of the names, each read whole before its STOR. Only works
// in write mode with the write account. Names that are not one plain component are refused
// with ScannerFtpError (a listed one before anything is deleted). options.before_first_change
// runs right before the first DELE (or STOR), options.after_whole_write after the last STOR.
// Throws the first failure; there is no rollback (the caller keeps a backup).
void write_favorites_lists(const std::string& host, const std::string& username,
                           const std::string& password, const std::string& src_dir,
                           const ScannerFtpOptions& options = {});

// ---------------------------------------------------------------------------------------
// Write mode

// Sends one command to the scanner and returns its reply, "" when none came. Blocks for
// its own bounded time.
using SendCommand = std::function<std::string(const std::string& command)>;

// Enter write mode, write, leave write mode:
//  1. DEBUG "Scanner FTP write: sending GFM,KOVALD (enter FTP WRITE mode)", send
//     "GFM,KOVALD\r" (reply ignored), pause options.write_mode_wait;
//  2. write_favorites_lists(host, username, password, working_dir);
//  3. when step 2 failed: options.after_failed_write with its error (its failure dropped);
//  4. always: DEBUG "Scanner FTP write: sending EFM,KOVALD (leave FTP WRITE mode)", send
//     "EFM,KOVALD\r" (reply ignored).
// Throws WriteModeRebootTriggered when step 2 failed in any way. A failure of step 1 is
// thrown unchanged and nothing else happens; a failure of step 4 replaces the outcome.
void apply_favorites_write(const std::string& host, const std::string& username,
                           const std::string& password, const std::string& working_dir,
                           const SendCommand& send_command, const ScannerFtpOptions& options = {});

// What ScannerLink::submit offers: command bytes, a reply callback, a time-out.
using SubmitCommand =
    std::function<void(const std::string& command, std::function<void(const std::string&)> on_reply,
                       double timeout)>;

// Submits `command` with `timeout` and waits at most `wait` seconds for the callback;
// returns its text, or nullopt when none came (also when `submit` drops the command). The
// callback may run later, on any thread: it owns its slot. Never throws unless `submit`
// throws.
std::optional<std::string> submit_and_wait(const SubmitCommand& submit, const std::string& command,
                                           double timeout, double wait);

// A SendCommand over `submit`: submit_and_wait with `timeout` for both, "" when no reply
// came.
SendCommand make_send_command(SubmitCommand submit, double timeout = 5.0);

// ---------------------------------------------------------------------------------------
// The two accounts

// (user name, password); "" stands for "not set".
using FtpAccount = std::pair<std::string, std::string>;

// Each account comes from the credentials file first (keys scanner_ftp_read_username /
// _password, scanner_ftp_write_username / _password) when its user name is there and not
// empty, else from the keychain (service "korvel_monitor", entry names = the keys) when one
// is available, else ("", ""). Never throw. A failing credentials load is logged at DEBUG
// ("s3_creds load error: %s"), a failing keychain read at WARNING ("keyring get error: %s").
FtpAccount get_scanner_ftp_read_credentials();
FtpAccount get_scanner_ftp_write_credentials();

// Store the pair in the keychain and log INFO "Scanner FTP READ|WRITE credentials saved to
// keychain". Throw std::runtime_error when no keychain is available, or the keychain's own
// error (nothing logged then).
void set_scanner_ftp_read_credentials(const std::string& username, const std::string& password);
void set_scanner_ftp_write_credentials(const std::string& username, const std::string& password);
// Remove the pair from the keychain (errors ignored) and log INFO "Scanner FTP READ|WRITE
// credentials deleted from keychain", also without a keychain. Never throw.
void delete_scanner_ftp_read_credentials();
void delete_scanner_ftp_write_credentials();

// The operating-system keychain's three operations. None exists on this system, so by
// default keychain support is off; tests (and a desktop build) install one.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The secret under (service, entry), "" when there is none. May throw.
  virtual std::string get_password(const std::string& service, const std::string& entry) = 0;
  virtual void set_password(const std::string& service, const std::string& entry,
                            const std::string& secret) = 0;
  virtual void delete_password(const std::string& service, const std::string& entry) = 0;
};

namespace detail {
inline constexpr const char* KEYCHAIN_SERVICE = "korvel_monitor";

FtpAccount get_credentials(const std::string& bundle_user_key, const std::string& bundle_pass_key,
                           const std::string& keychain_user_entry,
                           const std::string& keychain_pass_entry);
void set_credentials(const std::string& username, const std::string& password,
                     const std::string& keychain_user_entry, const std::string& keychain_pass_entry);
void delete_credentials(const std::string& keychain_user_entry, const std::string& keychain_pass_entry);

// Replaces the keychain (null: none, support off). Not thread-safe against lookups in
// progress; set it before use.
void set_keychain(std::shared_ptr<Keychain> keychain);
// Replaces load_encrypted_credentials for the lookups (null: the real one). For tests.
void set_credentials_loader(std::function<std::shared_ptr<const CredentialBundle>()> loader);
}  // namespace detail

}  // namespace korvel
