/*
 * Runs a scanner's FTP conversation with one operation per connection, and builds from it the read
 * and the replacement of the favourites folder. The transfers hand a lambda to detail::ftp_once,
 * and results leave it through captured locals because the connection is gone once ftp_once
 * returns. Local file errors are thrown as std::system_error, which puts them in the same
 * retryable class as FtpConnectionError. apply_favorites_write brackets write_favorites_lists
 * between the enter and leave commands, and holds back a failure until the leave command is out.
 * The account functions share one mutex-guarded pair, a keychain and a credentials loader,
 * consulted afresh at each lookup.
 */
#include "core/scanner_ftp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/base/errors.h"
#include "core/base/event.h"
#include "core/base/fileio.h"
#include "core/base/mutex.h"
#include "core/favorites_db.h"
#include "core/logger.h"

namespace fs = std::filesystem;

namespace korvel {

namespace {

const char* const kScannerInf = "scanner.inf";
const char* const kProfileCfg = "profile.cfg";

// The reference may point at the clock owned by `options`, so it must not outlive them; the
// callers here use it at once.
const Clock& clock_of(const ScannerFtpOptions& options) {
  return options.clock ? *options.clock : *system_clock();
}

// Joins without checking, so a name goes through require_plain_name first: "a.hpd" gives
// "favorites_lists/a.hpd".
std::string remote_list_path(const std::string& name) {
  return std::string(FAVORITES_LISTS_REMOTE_DIR) + "/" + name;
}

// A listed or local name becomes a path component only when it is one plain component.
void require_plain_name(const std::string& name) {
  if (!is_plain_list_filename(name)) {
    throw ScannerFtpError("refusing unsafe favourites file name " + repr_text(name));
  }
}

// Writes `data` to `path` (created or truncated). Throws std::system_error.
void write_local_file(const std::string& path, const std::string& data) {
  // O_TRUNC empties an existing file of that name before the new bytes arrive, so a failed write
  // leaves it short, not as it was. O_CLOEXEC keeps the descriptor out of programs the process
  // starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first, since building the message could itself change errno.
    int err = errno;
    throw std::system_error(err, std::generic_category(), os_error_text(err, path));
  }
  bool ok = write_all(fd, data);
  // Taken before close(), which may overwrite errno; the value means something only when `ok` is
  // false.
  int err = errno;
  // Some file systems report a delayed write error only at close, so a failed close fails the
  // write too. When write_all has already failed, its error is the one kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw std::system_error(err, std::generic_category(), os_error_text(err, path));
}

std::string read_local_file(const std::string& path) {
  auto data = read_whole_file(path);
  if (!data) {
    // Relies on read_whole_file leaving errno set when it returns no data.
    int err = errno;
    throw std::system_error(err, std::generic_category(), os_error_text(err, path));
  }
  // Moves the string out of the optional; a plain `*data` would copy the whole file.
  return std::move(*data);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

namespace {
// An exception_ptr can be inspected only by rethrowing it. The text is returned as a std::string
// because what() points into the exception object.
std::string message_of(const std::exception_ptr& e) {
  if (!e) return "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}
}  // namespace

// The base class is initialised before cause_, so message_of reads the pointer before the move
// empties it.
WriteModeRebootTriggered::WriteModeRebootTriggered(std::exception_ptr cause)
    : std::runtime_error(message_of(cause)), cause_(std::move(cause)) {}

// The pointer form of dynamic_cast yields null on a mismatch and also matches derived classes.
// ScannerFtpError and WriteModeRebootTriggered derive from std::runtime_error alone and therefore
// give false.
bool is_connection_failure(const std::exception& e) {
  return dynamic_cast<const FtpConnectionError*>(&e) != nullptr ||
         dynamic_cast<const std::system_error*>(&e) != nullptr;
}

// Catches by reference to keep the dynamic type; a copy would be sliced to std::exception and the
// casts in the other overload would fail.
bool is_connection_failure(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return is_connection_failure(ex);
  } catch (...) {
    return false;
  }
}

std::string exception_message(const std::exception_ptr& e) { return message_of(e); }

// ---------------------------------------------------------------------------------------
// The conversation

namespace detail {

std::unique_ptr<FtpClient> connect_and_login(const std::string& host, const std::string& username,
                                             const std::string& password,
                                             const ScannerFtpOptions& options) {
  // The FTP client would turn an empty name into an anonymous login; the scanner's
  // accounts are never anonymous, and a missing account must not be papered over.
  if (username.empty()) throw ScannerFtpError("scanner FTP user name is empty");
  auto ftp = std::make_unique<FtpClient>(options.timeout, options.limits);
  try {
    ftp->connect(host, options.port);
    ftp->login(username, password);
    // The scanner answers 502; whatever happens here must not end the preamble.
    try {
      // Only these two error classes are dropped; anything else reaches the outer handler, which
      // closes the connection. The preamble then goes on to pwd(), whose own failure does count.
      ftp->sendcmd("OPTS utf8 on");
    } catch (const FtpReplyError&) {
    } catch (const FtpConnectionError&) {
    }
    ftp->pwd();
    // Image type moves the bytes unchanged, whereas FTP's ASCII type may convert line ends.
    ftp->type_image();
  } catch (...) {
    ftp->close();
    throw;
  }
  return ftp;
}

void ftp_once(const std::string& host, const std::string& username, const std::string& password,
              const std::function<void(FtpClient&)>& operation, const ScannerFtpOptions& options) {
  // Checked only here, before connecting, so an operation begun in time may finish late. With a
  // deadline of 100, a clock at 99.9 still connects and one at 100 is refused.
  if (options.deadline > 0 && clock_of(options).monotonic() >= options.deadline) {
    throw ScannerFtpError("the time allowed for this transfer has run out");
  }
  std::unique_ptr<FtpClient> ftp = connect_and_login(host, username, password, options);
  // Parks the operation's error so that QUIT, close and the pause run on both outcomes before it
  // is rethrown.
  std::exception_ptr failure;
  try {
    operation(*ftp);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    ftp->quit();
  } catch (...) {
    // A failed QUIT never replaces the operation's outcome.
  }
  ftp->close();
  // Destroyed before the pause, so that the settle time counts from a connection already released
  // on this side.
  ftp.reset();
  // The scanner resets a connection that arrives before it has released the previous one.
  clock_of(options).sleep(options.settle_seconds);
  if (failure) std::rethrow_exception(failure);
}

// The limit is tested before each append, so `out` cannot grow past max_bytes. With a limit of 10
// and 8 bytes held, a block of 2 is accepted and a block of 3 throws.
std::string retr_bytes(FtpClient& ftp, const std::string& remote_name, std::size_t max_bytes) {
  std::string out;
  ftp.retr(remote_name, [&](std::string_view block) {
    if (out.size() + block.size() > max_bytes) {
      throw ScannerFtpError(remote_name + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(block);
  });
  return out;
}

void stor_bytes(FtpClient& ftp, const std::string& remote_name, const std::string& data) {
  ftp.stor_bytes(remote_name, data);
}

// For "favorites_lists" or "favorites_lists/" the prefix is the 16 characters "favorites_lists/".
// The line "favorites_lists/a.hpd" becomes "a.hpd", a bare "a.hpd" stays, and the folder's own
// "favorites_lists/" becomes empty and is dropped.
std::vector<std::string> strip_listing_prefix(const std::vector<std::string>& lines,
                                              const std::string& remote_dir) {
  std::string prefix = remote_dir;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += "/";
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // A line shorter than the prefix compares unequal and is kept whole; compare() from position 0
    // cannot go out of range.
    std::string name = line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line;
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> nlst_names(FtpClient& ftp, const std::string& remote_dir) {
  return strip_listing_prefix(ftp.nlst(remote_dir), remote_dir);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Transfers

namespace {

// Only the bytes are dropped: the size limit still applies and a failure is thrown, so a file that
// cannot be fetched stops the read or write that asked for it.
void fetch_and_drop(const std::string& host, const std::string& username,
                    const std::string& password, const std::string& remote_name,
                    const ScannerFtpOptions& options) {
  detail::ftp_once(
      host, username, password,
      [&](FtpClient& ftp) { detail::retr_bytes(ftp, remote_name, options.max_file_bytes); }, options);
}

std::vector<std::string> list_remote(const std::string& host, const std::string& username,
                                     const std::string& password, const ScannerFtpOptions& options) {
  std::vector<std::string> names;
  detail::ftp_once(
      host, username, password,
      [&](FtpClient& ftp) {
        // Caught inside the operation, so ftp_once sees a success and the caller gets an empty
        // list. Other codes, and a 550 with the option off, go on as errors.
        try {
          names = detail::nlst_names(ftp, FAVORITES_LISTS_REMOTE_DIR);
        } catch (const FtpPermanentError& e) {
          // After a write that was cut between its deletions and its stores the folder may be
          // empty, and a server that answers an empty folder with 550 would otherwise stop the
          // very read and write that put the lists back.
          if (!options.empty_folder_on_550 || e.code() != 550) throw;
          names.clear();
        }
      },
      options);
  return names;
}

}  // namespace

// Takes two connections plus one per listed file. Ten files make 12 connections, which is 6 s of
// settle pauses at the default 0.5 s.
void read_favorites_lists(const std::string& host, const std::string& username,
                          const std::string& password, const std::string& dest_dir,
                          const ScannerFtpOptions& options) {
  fetch_and_drop(host, username, password, kScannerInf, options);
  std::vector<std::string> names = list_remote(host, username, password, options);
  for (const auto& name : names) {
    // Checked name by name, unlike in the write, because a read changes nothing on the scanner;
    // files listed before a refused name are already saved.
    require_plain_name(name);
    std::string data;
    detail::ftp_once(
        host, username, password,
        [&](FtpClient& ftp) { data = detail::retr_bytes(ftp, remote_list_path(name), options.max_file_bytes); },
        options);
    // Written after ftp_once has returned, so no connection stays open during disk work. A name
    // listed twice is fetched twice and the later copy overwrites the earlier.
    write_local_file(dest_dir + "/" + name, data);
  }
}

// Uses three connections, then two per old file (RETR and DELE) and one per new file. Four old and
// five new files make 3 + 8 + 5 = 16 connections, or 8 s of settle pauses at the default.
void write_favorites_lists(const std::string& host, const std::string& username,
                           const std::string& password, const std::string& src_dir,
                           const ScannerFtpOptions& options) {
  fetch_and_drop(host, username, password, kScannerInf, options);
  fetch_and_drop(host, username, password, kProfileCfg, options);
  std::vector<std::string> existing = list_remote(host, username, password, options);
  // Every name is checked before the first deletion: an unsafe one stops the write while
  // the scanner's folder is still whole.
  for (const auto& name : existing) require_plain_name(name);
  // A separate pass ahead of the deletions: an old file that cannot be fetched, or is over the
  // size limit, stops the write while nothing has been deleted.
  for (const auto& name : existing) fetch_and_drop(host, username, password, remote_list_path(name), options);
  if (options.before_first_change) options.before_first_change();
  for (const auto& name : existing) {
    detail::ftp_once(
        host, username, password, [&](FtpClient& ftp) { ftp.dele(remote_list_path(name)); }, options);
  }

  std::vector<std::pair<std::string, std::string>> files;  // (name, path), sorted by name
  {
    std::error_code ec;
    fs::directory_iterator it(src_dir, ec);
    if (ec) throw std::system_error(ec.value(), std::generic_category(), os_error_text(ec.value(), src_dir));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // Kept apart from `ec` so that an entry whose status cannot be read, such as a dangling
      // link, is skipped and not taken for a failure of the walk.
      std::error_code sec;
      if (!fs::is_regular_file(it->path(), sec)) continue;  // follows links
      files.emplace_back(it->path().filename().string(), it->path().string());
    }
    // A failed increment also turns the iterator into the end iterator, so leaving the loop does
    // not prove that the folder was read to its end; `ec` tells the two apart.
    if (ec) throw std::system_error(ec.value(), std::generic_category(), os_error_text(ec.value(), src_dir));
  }
  // Directory iteration has no defined order, and sorting makes the STOR order repeatable.
  // Comparison is by bytes: "B" comes before "a", and "f_10" before "f_2".
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string& name = file.first;
    require_plain_name(name);
    // Read before the connection opens, so a local read error costs no login and the server does
    // not wait on the disk.
    std::string data = read_local_file(file.second);
    detail::ftp_once(
        host, username, password, [&](FtpClient& ftp) { detail::stor_bytes(ftp, remote_list_path(name), data); },
        options);
  }
  // A throw here reaches apply_favorites_write like any failed transfer, although each file has
  // been stored by then.
  if (options.after_whole_write) options.after_whole_write();
}

// ---------------------------------------------------------------------------------------
// Write mode

void apply_favorites_write(const std::string& host, const std::string& username,
                           const std::string& password, const std::string& working_dir,
                           const SendCommand& send_command, const ScannerFtpOptions& options) {
  log.debug("Scanner FTP write: sending GFM,KOVALD (enter FTP WRITE mode)");
  send_command(ENTER_WRITE_MODE_COMMAND);
  clock_of(options).sleep(options.write_mode_wait);

  // Holds the error instead of letting it leave the function, since the leave command below must
  // still be sent.
  std::exception_ptr failure;
  try {
    write_favorites_lists(host, username, password, working_dir, options);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && options.after_failed_write) {
    // Still in write mode: the last chance to mend the folder before the reboot.
    try {
      options.after_failed_write(failure);
    } catch (...) {
    }
  }
  // Leaving write mode is what ends it, successful or not; the scanner then reboots.
  log.debug("Scanner FTP write: sending EFM,KOVALD (leave FTP WRITE mode)");
  send_command(LEAVE_WRITE_MODE_COMMAND);
  // The wrapper is no connection failure even when its cause is one, so is_connection_failure
  // gives false and a retry loop built on it stops. The original error stays reachable through
  // cause().
  if (failure) throw WriteModeRebootTriggered(failure);
}

std::optional<std::string> submit_and_wait(const SubmitCommand& submit, const std::string& command,
                                           double timeout, double wait) {
  // The callback may run after we gave up waiting: it owns its slot.
  struct Slot {
    Mutex mu;
    std::string reply GUARDED_BY(mu);
    Event done;
  };
  // Owned jointly by this call and by the callback, which captures the pointer by value. A reply
  // that comes after the wait has ended is stored in a slot nobody reads, and the slot is freed
  // with its last owner.
  auto slot = std::make_shared<Slot>();
  submit(
      command,
      [slot](const std::string& reply) {
        {
          // The inner scope releases the mutex before the event is set, so the woken waiter does
          // not run into a lock still held here.
          MutexLock l(slot->mu);
          slot->reply = reply;
        }
        slot->done.set();
      },
      timeout);
  if (!slot->done.wait(wait)) return std::nullopt;
  MutexLock l(slot->mu);
  return slot->reply;
}

// `submit` is moved into the returned function and lives as long as it does. An empty reply and a
// missing one both come out as "", so a caller cannot tell them apart.
SendCommand make_send_command(SubmitCommand submit, double timeout) {
  return [submit = std::move(submit), timeout](const std::string& command) -> std::string {
    return submit_and_wait(submit, command, timeout, timeout).value_or("");
  };
}

// ---------------------------------------------------------------------------------------
// Accounts

namespace {

// The mutex guards the two members, not the calls made through them: lookups copy a member under
// the lock and use the copy after releasing it.
struct AccountSources {
  Mutex mu;
  std::shared_ptr<Keychain> keychain GUARDED_BY(mu);
  std::function<std::shared_ptr<const CredentialBundle>()> loader GUARDED_BY(mu);
};

AccountSources& sources() {
  static AccountSources* s = new AccountSources();  // never destroyed: used at exit too
  return *s;
}

// Returns an owning copy, so a keychain replaced in the meantime stays alive until the caller has
// finished with it.
std::shared_ptr<Keychain> current_keychain() {
  MutexLock l(sources().mu);
  return sources().keychain;
}

// The loader runs outside the lock, so a slow load does not hold up other lookups, and a loader
// that calls back into this holder does not deadlock.
std::shared_ptr<const CredentialBundle> load_bundle() {
  std::function<std::shared_ptr<const CredentialBundle>()> loader;
  {
    MutexLock l(sources().mu);
    loader = sources().loader;
  }
  return loader ? loader() : load_encrypted_credentials();
}

// Each string serves both as a key in the credentials file and as a keychain entry name, so
// changing one loses sight of the values already stored under it.
const char* const kReadUserKey = "scanner_ftp_read_username";
const char* const kReadPassKey = "scanner_ftp_read_password";
const char* const kWriteUserKey = "scanner_ftp_write_username";
const char* const kWritePassKey = "scanner_ftp_write_password";

}  // namespace

namespace detail {

// The previous keychain is released with the mutex held, so if this was its last owner its
// destructor must not call back into these functions.
void set_keychain(std::shared_ptr<Keychain> keychain) {
  MutexLock l(sources().mu);
  sources().keychain = std::move(keychain);
}

void set_credentials_loader(std::function<std::shared_ptr<const CredentialBundle>()> loader) {
  MutexLock l(sources().mu);
  sources().loader = std::move(loader);
}

// The user name alone picks the source. A file with user "u" and no password gives ("u", "")
// without asking the keychain, so a pair is not mixed from both. A failed load or an empty user
// name falls through to the keychain.
FtpAccount get_credentials(const std::string& bundle_user_key, const std::string& bundle_pass_key,
                           const std::string& keychain_user_entry,
                           const std::string& keychain_pass_entry) {
  try {
    auto bundle = load_bundle();
    auto user = bundle_text(bundle, bundle_user_key);
    if (user && !user->empty()) {
      return {*user, bundle_text(bundle, bundle_pass_key).value_or("")};
    }
  } catch (...) {
    log.debug("s3_creds load error: %s", current_exception_message());
  }
  auto keychain = current_keychain();
  if (!keychain) return {"", ""};
  try {
    // Both reads share one try block: if the password read throws, the user name already read is
    // dropped too and the account counts as not set.
    std::string user = keychain->get_password(KEYCHAIN_SERVICE, keychain_user_entry);
    std::string pass = keychain->get_password(KEYCHAIN_SERVICE, keychain_pass_entry);
    return {user, pass};
  } catch (...) {
    log.warning("keyring get error: %s", current_exception_message());
    return {"", ""};
  }
}

// Writes to the keychain only. get_credentials asks the credentials file first, so a pair saved
// here takes effect only while that file gives no user name.
void set_credentials(const std::string& username, const std::string& password,
                     const std::string& keychain_user_entry, const std::string& keychain_pass_entry) {
  auto keychain = current_keychain();
  if (!keychain) throw std::runtime_error("keyring support is not installed");
  keychain->set_password(KEYCHAIN_SERVICE, keychain_user_entry, username);
  keychain->set_password(KEYCHAIN_SERVICE, keychain_pass_entry, password);
}

// Leaves the credentials file alone, so a later lookup can still return an account from there.
void delete_credentials(const std::string& keychain_user_entry, const std::string& keychain_pass_entry) {
  auto keychain = current_keychain();
  if (!keychain) return;
  try {
    keychain->delete_password(KEYCHAIN_SERVICE, keychain_user_entry);
    keychain->delete_password(KEYCHAIN_SERVICE, keychain_pass_entry);
  } catch (...) {
    // Nothing stored under that entry, or the keychain refused: nothing to undo.
  }
}

}  // namespace detail

// The two keys are passed twice, first as credentials-file keys and then as keychain entry names.
FtpAccount get_scanner_ftp_read_credentials() {
  return detail::get_credentials(kReadUserKey, kReadPassKey, kReadUserKey, kReadPassKey);
}

FtpAccount get_scanner_ftp_write_credentials() {
  return detail::get_credentials(kWriteUserKey, kWritePassKey, kWriteUserKey, kWritePassKey);
}

void set_scanner_ftp_read_credentials(const std::string& username, const std::string& password) {
  detail::set_credentials(username, password, kReadUserKey, kReadPassKey);
  // Reached only when set_credentials did not throw, so the message does not appear for a failed
  // save.
  log.info("Scanner FTP READ credentials saved to keychain");
}

void set_scanner_ftp_write_credentials(const std::string& username, const std::string& password) {
  detail::set_credentials(username, password, kWriteUserKey, kWritePassKey);
  log.info("Scanner FTP WRITE credentials saved to keychain");
}

void delete_scanner_ftp_read_credentials() {
  detail::delete_credentials(kReadUserKey, kReadPassKey);
  // Logged even if nothing was stored or the keychain refused, because delete_credentials gives no
  // result; the line does not prove that an entry was removed.
  log.info("Scanner FTP READ credentials deleted from keychain");
}

void delete_scanner_ftp_write_credentials() {
  detail::delete_credentials(kWriteUserKey, kWritePassKey);
  log.info("Scanner FTP WRITE credentials deleted from keychain");
}

}  // namespace korvel
