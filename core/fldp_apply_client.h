// Applies one favourites-list data packet to the scanner: read the scanner's favourites
// folder over FTP with the read account, merge the packet in memory, write the folder back
// with the write account inside write mode (which always ends in a scanner reboot).
//
// Each attempt works in a fresh folder "korvel_fldp_apply_XXXXXX" (mkdtemp) in the
// temporary directory, removed on every path. The favourites files are handled as strict
// ASCII bytes with their CR LF line ends kept byte for byte.
//
// The scanner's write deletes every old file before it stores the new ones, so a write that
// dies half-way leaves the scanner's lists short or empty. Therefore, before anything is
// written, the fetched folder is copied into a backup folder per scanner (ESN) under the
// configuration directory, the newest few kept; when an attempt finds the scanner's folder
// without its index f_list.cfg, it restores the newest backup into the working folder and
// goes on from there, so the write puts the whole set back. Without a backup such a
// folder is an FldpApplyError, not worth retrying.
//
// A write can also be cut after some deletions while the index is still there, or while
// the index itself (stored last) is being stored, leaving a truncated one. So right before
// the write first changes the scanner's folder, a mark naming the backup it can be put back
// from is written durably beside the backups ("write-in-progress"); it is removed only once
// the whole set is stored. An attempt that finds the mark restores from the backup it names
// (the newest complete one when that is unusable) before anything else, whatever the read
// brought; the backup a mark names is never pruned. The mark is looked at before the read:
// a write cut after its last deletion leaves the folder empty, and a scanner that answers
// the listing of an empty folder with 550 must not stop the read and the write that put the
// lists back, so with a mark such a 550 counts as an empty folder.
//
// The scanner is never to be left without the lists it had: a write that fails after it
// changed the folder writes the backup back at once, in the same write mode, before the
// leave command reboots the scanner, within FldpApplyOptions::restore_seconds. When that
// fails too, the mark stays, and the caller puts the lists back at its next connection to
// the scanner with restore_marked_fldp_backup, whether or not a packet is pending then.
//
// Size: every file costs the write its own connection and settle pause, and the scanner is
// in write mode (neither monitoring nor streaming) for the whole write. So a packet is
// refused, as a failure no retry can mend, when it names more than FLDP_MAX_LISTS lists or
// when its write would hold write mode longer than FLDP_MAX_WRITE_SECONDS
// (estimate_fldp_write_seconds). check_fldp_packet tells from the packet and the scanner's
// last backup, before the caller stops anything; the apply checks again once it has read
// the scanner's folder, before write mode is entered.
//
// Secrets: what the scanner sends back (replies, listed names) may quote a password, of the
// connection's account or of the other one. Every error that leaves apply_pending_fldp has
// both passwords scrubbed from its message, so neither reaches the log or the fleet server.
//
// Threads: runs on the caller's thread and blocks it for the whole transfer (in the
// service, the fleet push thread, one packet at a time). No lock, no thread, no shared
// state; each attempt has a folder of its own.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fldp.h"
#include "core/scanner_ftp.h"

namespace korvel {

// The most favourites lists one packet may name. The scanners this serves hold at most 256
// favourites lists, so a packet naming more cannot fit any of them; everyday packets name
// a handful. Not a setting: it is the scanner's limit, not a preference.
inline constexpr int FLDP_MAX_LISTS = 256;
// The longest a packet's write may hold the scanner in FTP write mode, as estimated by
// estimate_fldp_write_seconds: 15 minutes. Rewriting a scanner that holds all 256 lists
// takes about 6.5 minutes by that estimate (3 + 2 x 257 + 257 connections, 0.5 s each);
// everyday packets take well under a minute.
inline constexpr double FLDP_MAX_WRITE_SECONDS = 900.0;

// A failure of the apply itself that no retry can mend: the scanner's folder has no index
// and there is no backup to restore, a favourites file (as read, or as merged) holds a
// character outside ASCII, or the packet is over one of the bounds above.
class FldpApplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FldpApplyOptions {
  // The configuration directory; backups go to CONFIG_DIR/fldp_backups/ESN/STAMP/.
  // Empty: no backups are made and none can be restored.
  std::string config_dir;
  // The scanner's serial number; characters other than letters, digits, "-", "_" and "."
  // become "_"; an empty or unusable one is "unknown".
  std::string esn;
  int backups_kept = 3;
  // Parent of the working folders; empty: the system's temporary directory.
  std::string temp_dir;
  // Longest time a restore from the backup may take, in write mode after a failed write
  // (and for restore_marked_fldp_backup, after the write-mode pause): no connection is
  // opened after it.
  double restore_seconds = FLDP_MAX_WRITE_SECONDS;
  // Port, time-outs, pauses, size limit and clock of the FTP work; the clock also sleeps
  // the retry pauses and stamps the backups.
  ScannerFtpOptions ftp;
};

// The packet read from `fldp_json` and held against the bounds, before anything touches
// the scanner: FLDPFile::from_json's errors for a malformed one; FldpApplyError, whose
// message names the bound, when it names more than FLDP_MAX_LISTS favourites lists (the
// lists of its entries and of its three declarations, each name counted once), or when its
// write would hold write mode longer than FLDP_MAX_WRITE_SECONDS with the pauses of
// options.ftp. The write is sized on the scanner's folder as the newest backup of the
// scanner (options.config_dir, options.esn) shows it: every file of it, plus each list of
// the packet that its index lacks; without a usable backup, on the lists the packet names
// and the index alone (the least the write can take).
FLDPFile check_fldp_packet(const std::string& fldp_json, const FldpApplyOptions& options = {});

// Seconds a write holds the scanner in write mode, estimated from its connections: the
// write-mode pause, then one settle pause per connection: scanner.inf, profile.cfg, the
// listing, one fetch and one deletion per file found, one store per file stored.
double estimate_fldp_write_seconds(std::size_t files_on_scanner, std::size_t files_to_store,
                                   const ScannerFtpOptions& ftp);

// One read, merge and write:
//  1. check_fldp_packet(fldp_json) (its errors before anything else happens);
//  2. the working folder;
//  3. read_favorites_lists with the read account;
//  4. restore of the marked backup when an earlier write did not finish, else restore of
//     the newest backup when f_list.cfg is missing (FldpApplyError when there is none),
//     else backup of the fetched folder;
//  5. parse f_list.cfg and every list file its rows name (a row whose file is missing or
//     whose name is not one plain component is skipped);
//  6. clear_all_channels when the packet asks; merge_into_flist with the folder's file
//     names as folder_filenames;
//  7. render the index and the list files into the folder; FldpApplyError when the write
//     of that folder would hold write mode longer than FLDP_MAX_WRITE_SECONDS;
//  8. apply_favorites_write with the write account and `send_command`; the write mark is
//     set before its first change to the scanner's folder and cleared after its last store.
//     When the write fails after that first change, the backup is written back before the
//     leave command (WARNING "apply_pending_fldp: the write failed after it changed the
//     scanner's favourites folder -- restoring %d files from backup %s before leaving FTP
//     write mode"; then INFO "apply_pending_fldp: favourites folder restored from backup %s",
//     which clears the mark, or ERROR "apply_pending_fldp: restoring the favourites folder
//     from backup %s failed (%s) -- the lists are restored at the next connection", the
//     mark kept); the write's own failure is thrown all the same.
// Every failure reaches the caller in its class: FLDP errors, FTP errors of both classes,
// std::system_error for local files, FldpApplyError, favourites-file errors, and
// WriteModeRebootTriggered when step 8 failed after write mode was entered; its message
// (and a cause's) never holds either password (detail::scrub_exception), otherwise it is
// the failure itself, unchanged. The write mark is read before step 3; when there is one,
// a 550 to the listing of the favourites folder is an empty folder (in steps 3 and 8).
void apply_pending_fldp(const std::string& host, const std::string& read_username,
                        const std::string& read_password, const std::string& write_username,
                        const std::string& write_password, const std::string& fldp_json,
                        const SendCommand& send_command, const FldpApplyOptions& options = {});

// apply_pending_fldp, with up to `connect_retries` more attempts after a connection failure
// (is_connection_failure), each after WARNING "apply_pending_fldp: connect attempt %d failed
// (%s) -- retrying in %.0fs" and a pause of `connect_retry_delay` seconds (none when
// negative). WriteModeRebootTriggered and every other error are rethrown at once, as is
// the connection failure of the last allowed attempt.
void apply_pending_fldp_with_retry(const std::string& host, const std::string& read_username,
                                   const std::string& read_password,
                                   const std::string& write_username,
                                   const std::string& write_password, const std::string& fldp_json,
                                   const SendCommand& send_command, int connect_retries = 0,
                                   double connect_retry_delay = 0.0,
                                   const FldpApplyOptions& options = {});

// For the caller's next connection to the scanner after a write that did not finish: when
// the write mark is set, writes the backup it names (the newest complete one when that is
// unusable) back into the scanner's favourites folder inside write mode
// (apply_favorites_write with the write account and `send_command`; the leave command
// reboots the scanner), clears the mark and returns true, after WARNING
// "apply_pending_fldp: the last write to the scanner did not finish -- restoring %d files
// from backup %s". Without a mark returns false and sends nothing. Throws FldpApplyError
// when the mark names no usable backup and none is left (nothing sent), and
// WriteModeRebootTriggered when the write failed (the mark stays); no error holds the
// password. No connection is opened later than options.restore_seconds after the
// write-mode pause.
bool restore_marked_fldp_backup(const std::string& host, const std::string& write_username,
                                const std::string& write_password, const SendCommand& send_command,
                                const FldpApplyOptions& options);

namespace detail {
inline constexpr const char* FLDP_WORKDIR_PREFIX = "korvel_fldp_apply_";
inline constexpr const char* FLDP_BACKUP_FOLDER = "fldp_backups";
// The mark of a write to the scanner that has begun and not finished, in the backup folder
// of the scanner; it holds the name of the backup to restore from.
inline constexpr const char* FLDP_WRITE_MARK = "write-in-progress";

// The backup folder of one scanner: CONFIG_DIR/fldp_backups/<safe esn>.
std::string fldp_backup_dir(const FldpApplyOptions& options);
// Copies the regular files of `folder` into a new backup (written to a temporary folder,
// synced, then renamed into place) and prunes all but the newest options.backups_kept,
// never the one the write mark names (nothing at all when the mark cannot be read).
// Returns the backup's path. Throws std::system_error.
std::string make_fldp_backup(const std::string& folder, const FldpApplyOptions& options);
// The newest complete backup (one holding f_list.cfg), or "" when there is none.
std::string newest_fldp_backup(const FldpApplyOptions& options);
// nullopt when there is no write mark (always without a configuration directory); else the
// path of the complete backup it names, or "" when it names none. Throws std::system_error
// when the mark exists but cannot be read.
std::optional<std::string> marked_fldp_backup(const FldpApplyOptions& options);
// Writes the mark naming `backup` (a path in the scanner's backup folder) durably: synced,
// renamed into place, folder synced. Throws std::system_error.
void set_fldp_write_mark(const FldpApplyOptions& options, const std::string& backup);
// Removes the mark and syncs the folder; no mark is no error. Throws std::system_error.
void clear_fldp_write_mark(const FldpApplyOptions& options);

// `e` with every one of `secrets` scrubbed from its message: a reply's text after its code
// with scrub_reply; the errors this service words itself (FtpConnectionError,
// FtpRefusedCommand, FtpDecodeError, FldpApplyError, a reply error that quotes no reply)
// with scrub_own_words, so that a short secret never hides their reason; any other with
// scrub_secrets. `e` itself when its message holds none (null and non-std exceptions
// too), else a new error of the
// class callers tell apart: WriteModeRebootTriggered (around a scrubbed cause), each FTP
// error class with its code or errno, ScannerFtpError, FldpApplyError, std::system_error
// with its code (its what() exactly the scrubbed text); any other std::exception becomes a
// std::runtime_error.
std::exception_ptr scrub_exception(const std::exception_ptr& e, const std::vector<std::string>& secrets);

// `bytes` as ASCII text; FldpApplyError naming the first byte outside ASCII.
void check_ascii_decode(const std::string& bytes);
// FldpApplyError naming the first character outside ASCII of the UTF-8 `text`.
void check_ascii_encode(const std::string& text);
}  // namespace detail

}  // namespace korvel
