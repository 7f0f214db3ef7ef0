#include "core/fldp_apply_client.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/base/errors.h"
#include "core/base/fileio.h"
#include "core/base/text.h"
#include "core/favorites_db.h"
#include "core/fldp.h"
#include "core/logger.h"

namespace fs = std::filesystem;

namespace korvel {

namespace {

const char* const kIndexName = "f_list.cfg";

const Clock& clock_of(const FldpApplyOptions& options) {
  return options.ftp.clock ? *options.ftp.clock : *system_clock();
}

[[noreturn]] void throw_os(int err, const std::string& path) {
  throw std::system_error(err, std::generic_category(), os_error_text(err, path));
}

// A folder made with mkdtemp and removed, with everything in it, when the guard goes.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& parent_dir) {
    std::string parent = parent_dir.empty() ? fs::temp_directory_path().string() : parent_dir;
    std::string tmpl = parent + "/" + detail::FLDP_WORKDIR_PREFIX + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw_os(errno, tmpl);
    path_ = tmpl;
  }
  ~WorkingFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Names of the regular files directly in `folder`, sorted. Throws std::system_error.
std::vector<std::string> regular_files(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw_os(ec.value(), folder);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (fs::is_regular_file(it->path(), sec)) out.push_back(it->path().filename().string());
  }
  if (ec) throw_os(ec.value(), folder);
  std::sort(out.begin(), out.end());
  return out;
}

bool is_regular(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string read_bytes(const std::string& path) {
  auto data = read_whole_file(path);
  if (!data) throw_os(errno, path);
  return std::move(*data);
}

// Writes `data` to `path` (created or truncated); with `sync`, also to the disk.
void write_bytes(const std::string& path, const std::string& data, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw_os(errno, path);
  bool ok = write_all(fd, data) && (!sync || fsync_retry(fd) == 0);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw_os(err, path);
}

void sync_dir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_os(errno, path);
  int rc = fsync_retry(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw_os(err, path);
}

// Creates `path` and any missing parent folder, syncing the parent of every folder made.
void make_dirs_durably(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  if (path.has_parent_path() && path.parent_path() != path) make_dirs_durably(path.parent_path());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_os(errno, path.string());
  sync_dir(path.parent_path().empty() ? "." : path.parent_path().string());
}

std::string read_ascii(const std::string& path) {
  std::string data = read_bytes(path);
  detail::check_ascii_decode(data);
  return data;
}

void write_ascii(const std::string& path, const std::string& text) {
  detail::check_ascii_encode(text);
  write_bytes(path, text, false);
}

std::string safe_esn(const std::string& esn) {
  std::string out;
  for (char ch : esn) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_' || ch == '.';
    out += ok ? ch : '_';
  }
  if (out.empty() || out.size() > 64 || !is_plain_list_filename(out)) return "unknown";
  return out;
}

// Backups are named by the UTC time they were made; only such names are pruned or restored.
bool is_backup_name(const std::string& name) {
  return name.size() >= 16 && name[8] == 'T' && std::isdigit(static_cast<unsigned char>(name[0]));
}

std::vector<std::string> backup_names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code dec;
    if (is_backup_name(name) && fs::is_directory(it->path(), dec)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces the working folder's content with the files of `backup`.
void restore_backup(const std::string& backup, const std::vector<std::string>& files, const std::string& folder) {
  for (const auto& name : regular_files(folder)) {
    std::error_code ec;
    if (!fs::remove(folder + "/" + name, ec) && ec) throw_os(ec.value(), folder + "/" + name);
  }
  for (const auto& name : files) write_bytes(folder + "/" + name, read_bytes(backup + "/" + name), false);
}

std::string write_mark_path(const FldpApplyOptions& options) {
  return detail::fldp_backup_dir(options) + "/" + detail::FLDP_WRITE_MARK;
}

// A system error whose text is exactly the one given (std::system_error would append the
// code's message to it a second time).
class ScrubbedSystemError : public std::system_error {
 public:
  ScrubbedSystemError(std::error_code code, std::string text) : std::system_error(code), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

FldpApplyError write_too_long(double estimate, std::size_t on_scanner, std::size_t to_store) {
  return FldpApplyError(format(
      "packet refused: its write would hold the scanner in FTP write mode for about %.0fs (%d files to replace, %d "
      "to store), more than the %.0fs bound",
      estimate, static_cast<long long>(on_scanner), static_cast<long long>(to_store), FLDP_MAX_WRITE_SECONDS));
}

}  // namespace

namespace detail {

std::exception_ptr scrub_exception(const std::exception_ptr& e, const std::vector<std::string>& secrets) {
  if (!e) return e;
  try {
    std::rethrow_exception(e);
  } catch (const WriteModeRebootTriggered& w) {
    // Its text is its cause's.
    std::exception_ptr cause = scrub_exception(w.cause(), secrets);
    if (cause == w.cause()) return e;
    return std::make_exception_ptr(WriteModeRebootTriggered(cause));
  } catch (const std::exception& x) {
    const std::string text = x.what();
    auto as = [&x](auto* tag) { return dynamic_cast<const std::remove_pointer_t<decltype(tag)>*>(&x); };
    // A reply error's text starts with the reply's code, which stays readable; what follows
    // is the peer's. The errors this service words itself (a refused connection, a refused
    // packet, a reply too long) keep their reason even when a secret is too short to search
    // for: no peer's words are in them. The rest may quote a name the scanner listed.
    const auto* reply = as(static_cast<FtpReplyError*>(nullptr));
    const bool quotes_reply = reply && reply->code() != 0 && text.size() >= 3 &&
                              text.compare(0, 3, std::to_string(reply->code())) == 0;
    const bool own_words = (reply && !quotes_reply) || as(static_cast<FtpConnectionError*>(nullptr)) ||
                           as(static_cast<FtpRefusedCommand*>(nullptr)) || as(static_cast<FtpDecodeError*>(nullptr)) ||
                           as(static_cast<FldpApplyError*>(nullptr));
    std::string clean = quotes_reply ? scrub_reply(text, secrets)
                        : own_words  ? scrub_own_words(text, secrets)
                                     : scrub_secrets(text, secrets);
    if (clean == text) return e;
    if (auto* c = as(static_cast<FtpConnectionError*>(nullptr))) {
      return std::make_exception_ptr(FtpConnectionError(clean, c->err(), c->timed_out()));
    }
    if (auto* r = as(static_cast<FtpReplyError*>(nullptr))) {
      const int code = r->code();
      if (as(static_cast<FtpTransientError*>(nullptr))) return std::make_exception_ptr(FtpTransientError(clean, code));
      if (as(static_cast<FtpPermanentError*>(nullptr))) return std::make_exception_ptr(FtpPermanentError(clean, code));
      if (as(static_cast<FtpUnexpectedReply*>(nullptr))) return std::make_exception_ptr(FtpUnexpectedReply(clean, code));
      if (as(static_cast<FtpProtocolError*>(nullptr))) return std::make_exception_ptr(FtpProtocolError(clean, code));
      return std::make_exception_ptr(FtpReplyError(clean, code));
    }
    if (as(static_cast<FtpRefusedCommand*>(nullptr))) return std::make_exception_ptr(FtpRefusedCommand(clean));
    if (as(static_cast<FtpDecodeError*>(nullptr))) return std::make_exception_ptr(FtpDecodeError(clean));
    if (as(static_cast<FtpError*>(nullptr))) return std::make_exception_ptr(FtpError(clean));
    if (as(static_cast<ScannerFtpError*>(nullptr))) return std::make_exception_ptr(ScannerFtpError(clean));
    if (as(static_cast<FldpApplyError*>(nullptr))) return std::make_exception_ptr(FldpApplyError(clean));
    if (auto* s = as(static_cast<std::system_error*>(nullptr))) {
      return std::make_exception_ptr(ScrubbedSystemError(s->code(), clean));
    }
    return std::make_exception_ptr(std::runtime_error(clean));
  } catch (...) {
    return e;
  }
}

void check_ascii_decode(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x80) {
      char buf[128];
      std::snprintf(buf, sizeof buf,
                    "'ascii' codec can't decode byte 0x%02x in position %zu: ordinal not in range(128)", b, i);
      throw FldpApplyError(buf);
    }
  }
}

void check_ascii_encode(const std::string& text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Decode the one character for the message; the texts are valid UTF-8 by now.
    size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    unsigned cp = len == 4 ? (b & 0x07u) : len == 3 ? (b & 0x0Fu) : len == 2 ? (b & 0x1Fu) : b;
    for (size_t k = 1; k < len && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    char ch[16];
    if (cp <= 0xFF) {
      std::snprintf(ch, sizeof ch, "\\x%02x", cp);
    } else if (cp <= 0xFFFF) {
      std::snprintf(ch, sizeof ch, "\\u%04x", cp);
    } else {
      std::snprintf(ch, sizeof ch, "\\U%08x", cp);
    }
    throw FldpApplyError("'ascii' codec can't encode character '" + std::string(ch) + "' in position " +
                         std::to_string(chars) + ": ordinal not in range(128)");
  }
}

std::string fldp_backup_dir(const FldpApplyOptions& options) {
  return options.config_dir + "/" + FLDP_BACKUP_FOLDER + "/" + safe_esn(options.esn);
}

std::string make_fldp_backup(const std::string& folder, const FldpApplyOptions& options) {
  const std::string dir = fldp_backup_dir(options);
  make_dirs_durably(dir);
  std::string tmpl = dir + "/.tmp-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw_os(errno, tmpl);
  try {
    for (const auto& name : regular_files(folder)) {
      write_bytes(tmpl + "/" + name, read_bytes(folder + "/" + name), true);
    }
    sync_dir(tmpl);
    std::string stamp = format_utc_time(clock_of(options).time(), "%Y%m%dT%H%M%SZ");
    std::string final_path = dir + "/" + stamp;
    for (int n = 2; fs::exists(final_path); ++n) final_path = dir + "/" + stamp + "-" + std::to_string(n);
    if (::rename(tmpl.c_str(), final_path.c_str()) != 0) throw_os(errno, final_path);
    sync_dir(dir);
    // Prune: the newest few stay, and leftovers of an interrupted backup go. The backup an
    // unfinished write will be restored from stays whatever its age; with a mark that cannot
    // be read, nothing is pruned.
    std::optional<std::string> marked;
    bool mark_known = true;
    try {
      marked = marked_fldp_backup(options);
    } catch (const std::exception&) {
      mark_known = false;
    }
    const std::string marked_name = marked ? fs::path(*marked).filename().string() : std::string();
    std::vector<std::string> names = backup_names(dir);
    int keep = std::max(1, options.backups_kept);
    std::error_code ec;
    for (size_t i = 0; mark_known && i + keep < names.size(); ++i) {
      if (names[i] != marked_name) fs::remove_all(dir + "/" + names[i], ec);
    }
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (starts_with(name, ".tmp-")) {
        std::error_code rec;
        fs::remove_all(it->path(), rec);
      }
    }
    return final_path;
  } catch (...) {
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    throw;
  }
}

std::string newest_fldp_backup(const FldpApplyOptions& options) {
  if (options.config_dir.empty()) return "";
  const std::string dir = fldp_backup_dir(options);
  std::vector<std::string> names = backup_names(dir);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::string path = dir + "/" + *it;
    if (is_regular(path + "/" + kIndexName)) return path;
  }
  return "";
}

std::optional<std::string> marked_fldp_backup(const FldpApplyOptions& options) {
  if (options.config_dir.empty()) return std::nullopt;
  const std::string path = write_mark_path(options);
  std::optional<std::string> data = read_whole_file(path);
  if (!data) {
    if (errno == ENOENT) return std::nullopt;
    throw_os(errno, path);
  }
  std::string name = strip(*data);
  if (!is_backup_name(name) || !is_plain_list_filename(name)) return std::string();
  std::string backup = fldp_backup_dir(options) + "/" + name;
  if (!is_regular(backup + "/" + kIndexName)) return std::string();
  return backup;
}

void set_fldp_write_mark(const FldpApplyOptions& options, const std::string& backup) {
  const std::string path = write_mark_path(options);
  replace_file_durably(path, fs::path(backup).filename().string() + "\n", "cannot write " + path);
}

void clear_fldp_write_mark(const FldpApplyOptions& options) {
  const std::string path = write_mark_path(options);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    throw_os(errno, path);
  }
  sync_dir(fldp_backup_dir(options));
}

}  // namespace detail

FLDPFile check_fldp_packet(const std::string& fldp_json, const FldpApplyOptions& options) {
  FLDPFile packet = FLDPFile::from_json(fldp_json);
  std::set<std::string> lists;
  for (const auto& e : packet.entries) lists.insert(e.fl_name);
  lists.insert(packet.empty_fls.begin(), packet.empty_fls.end());
  for (const auto& s : packet.empty_systems) lists.insert(s.first);
  for (const auto& d : packet.empty_depts) lists.insert(std::get<0>(d));
  if (lists.size() > static_cast<std::size_t>(FLDP_MAX_LISTS)) {
    throw FldpApplyError(format("packet refused: it names %d favourites lists, more than the %d one packet may name",
                                static_cast<long long>(lists.size()), FLDP_MAX_LISTS));
  }
  // The scanner's folder as the last apply found it, kept in its backup, stands in for the
  // folder that only a read (with the audio stopped) can tell: all of it is fetched,
  // deleted and stored again, and so is every list of the packet that it lacks. Without a
  // backup: every list the packet names, and the index.
  std::size_t on_scanner = 0;
  std::size_t to_store = lists.size() + 1;
  try {
    const std::string last = detail::newest_fldp_backup(options);
    if (!last.empty()) {
      const std::size_t files = regular_files(last).size();
      std::set<std::string> known;
      for (const auto& row : FListFile::parse(read_bytes(last + "/" + kIndexName)).entries()) known.insert(row->name());
      std::size_t new_lists = 0;
      for (const auto& name : lists) new_lists += known.count(name) == 0;
      on_scanner = files;
      to_store = files + new_lists;
    }
  } catch (...) {
    // An unreadable backup tells nothing: the packet alone decides.
  }
  const double estimate = estimate_fldp_write_seconds(on_scanner, to_store, options.ftp);
  if (estimate > FLDP_MAX_WRITE_SECONDS) throw write_too_long(estimate, on_scanner, to_store);
  return packet;
}

double estimate_fldp_write_seconds(std::size_t files_on_scanner, std::size_t files_to_store,
                                   const ScannerFtpOptions& ftp) {
  const double connections = 3.0 + 2.0 * static_cast<double>(files_on_scanner) + static_cast<double>(files_to_store);
  return std::max(0.0, ftp.write_mode_wait) + connections * std::max(0.0, ftp.settle_seconds);
}

namespace {

// Write mode is on and the write failed after it changed the scanner's folder: the backup
// goes back now, before the leave command reboots the scanner into whatever is left. A
// restore that fails too keeps the mark, for the next connection.
void restore_in_write_mode(const std::string& host, const std::string& username, const std::string& password,
                           const std::string& backup, const FldpApplyOptions& options,
                           const std::vector<std::string>& secrets) {
  try {
    const std::vector<std::string> files = regular_files(backup);
    log.warning(
        "apply_pending_fldp: the write failed after it changed the scanner's favourites folder -- restoring %d "
        "files from backup %s before leaving FTP write mode",
        static_cast<int>(files.size()), backup);
    ScannerFtpOptions ftp = options.ftp;
    // The folder may well be empty now.
    ftp.empty_folder_on_550 = true;
    ftp.before_first_change = nullptr;
    ftp.after_failed_write = nullptr;
    ftp.after_whole_write = [&options] { detail::clear_fldp_write_mark(options); };
    const double end = clock_of(options).monotonic() + std::max(0.0, options.restore_seconds);
    ftp.deadline = ftp.deadline > 0 ? std::min(ftp.deadline, end) : end;
    write_favorites_lists(host, username, password, backup, ftp);
    log.info("apply_pending_fldp: favourites folder restored from backup %s", backup);
  } catch (...) {
    log.error(
        "apply_pending_fldp: restoring the favourites folder from backup %s failed (%s) -- the lists are restored "
        "at the next connection",
        backup, exception_message(detail::scrub_exception(std::current_exception(), secrets)));
  }
}

void apply_once(const std::string& host, const std::string& read_username, const std::string& read_password,
                const std::string& write_username, const std::string& write_password, const std::string& fldp_json,
                const SendCommand& send_command, const FldpApplyOptions& options) {
  FLDPFile packet = check_fldp_packet(fldp_json, options);
  WorkingFolder work(options.temp_dir);
  const std::string& folder = work.path();

  // The mark first: a write cut after its last deletion left the folder empty, and a
  // scanner that answers the listing of an empty folder with 550 would otherwise stop this
  // read (and the write's own listing) before the restore below could run.
  std::optional<std::string> marked = detail::marked_fldp_backup(options);
  ScannerFtpOptions ftp = options.ftp;
  if (marked) ftp.empty_folder_on_550 = true;

  read_favorites_lists(host, read_username, read_password, folder, ftp);
  // What the write will find on the scanner, fetch and delete.
  const std::size_t files_on_scanner = regular_files(folder).size();

  // What the scanner can be put back to should this attempt's write not finish.
  std::string backup;
  const bool index_missing = !is_regular(folder + "/" + kIndexName);
  if (marked || index_missing) {
    // A write that died between its deletions and its last store leaves the folder without
    // its index (stored last), some lists deleted, or a truncated index: whatever the read
    // brought is not the scanner's true state, and the lists exist only in the backup now.
    backup = marked && !marked->empty() ? *marked : detail::newest_fldp_backup(options);
    if (backup.empty()) {
      throw FldpApplyError(index_missing
                               ? "f_list.cfg is missing from the scanner's favorites_lists folder and there is no "
                                 "backup to restore it from"
                               : "the last write to the scanner's favorites_lists folder did not finish and there "
                                 "is no backup to restore it from");
    }
    std::vector<std::string> files = regular_files(backup);
    if (index_missing) {
      log.warning("apply_pending_fldp: f_list.cfg missing on the scanner -- restoring %d files from backup %s",
                  static_cast<int>(files.size()), backup);
    } else {
      log.warning(
          "apply_pending_fldp: the last write to the scanner did not finish -- restoring %d files from backup %s",
          static_cast<int>(files.size()), backup);
    }
    restore_backup(backup, files, folder);
  } else if (!options.config_dir.empty()) {
    backup = detail::make_fldp_backup(folder, options);
  }

  FListFile flist = FListFile::parse(read_ascii(folder + "/" + kIndexName));
  HpdFiles hpd_files;
  for (const auto& row : flist.entries()) {
    std::optional<std::string> name = row->safe_filename();
    if (!name) continue;
    std::string path = folder + "/" + *name;
    if (!is_regular(path)) continue;
    hpd_files.insert_or_assign(*name, FavoritesListFile::parse(read_ascii(path)));
  }

  if (packet.clear_before_apply) clear_all_channels(hpd_files);
  merge_into_flist(flist, hpd_files, packet.entries, packet.empty_fls, packet.empty_systems,
                   packet.empty_depts, regular_files(folder));

  // Everything is checked before anything is written, so a text that cannot be written
  // leaves the folder as fetched (and nothing goes to the scanner).
  std::string index_text = flist.render();
  detail::check_ascii_encode(index_text);
  std::vector<std::pair<std::string, std::string>> rendered;
  for (const auto& [name, list] : hpd_files) {
    if (!is_plain_list_filename(name)) throw FLDPKeyError("unsafe list file name: " + name, name);
    rendered.emplace_back(name, list.render());
    detail::check_ascii_encode(rendered.back().second);
  }
  write_ascii(folder + "/" + kIndexName, index_text);
  for (const auto& [name, text] : rendered) write_ascii(folder + "/" + name, text);

  // The scanner neither monitors nor streams in write mode: a write that would hold it there
  // past the bound is refused before write mode is entered.
  const std::size_t files_to_store = regular_files(folder).size();
  const double estimate = estimate_fldp_write_seconds(files_on_scanner, files_to_store, ftp);
  if (estimate > FLDP_MAX_WRITE_SECONDS) throw write_too_long(estimate, files_on_scanner, files_to_store);

  // The mark goes down durably before the scanner's folder is first changed and is lifted
  // only once the whole set is stored, so an attempt after any cut in between restores.
  bool changed = false;
  if (!backup.empty()) {
    ftp.before_first_change = [&options, &changed, backup, outer = options.ftp.before_first_change] {
      if (outer) outer();
      detail::set_fldp_write_mark(options, backup);
      changed = true;
    };
    ftp.after_whole_write = [&options, outer = options.ftp.after_whole_write] {
      detail::clear_fldp_write_mark(options);
      if (outer) outer();
    };
    ftp.after_failed_write = [&, backup, outer = options.ftp.after_failed_write](const std::exception_ptr& error) {
      if (outer) outer(error);
      if (changed) {
        restore_in_write_mode(host, write_username, write_password, backup, options,
                              {read_password, write_password});
      }
    };
  }
  apply_favorites_write(host, write_username, write_password, folder, send_command, ftp);
}

}  // namespace

void apply_pending_fldp(const std::string& host, const std::string& read_username,
                        const std::string& read_password, const std::string& write_username,
                        const std::string& write_password, const std::string& fldp_json,
                        const SendCommand& send_command, const FldpApplyOptions& options) {
  try {
    apply_once(host, read_username, read_password, write_username, write_password, fldp_json, send_command,
               options);
  } catch (...) {
    // Each FTP connection scrubs its own password from the replies it hands on; the other
    // account's, and names the scanner listed, are scrubbed here, before the retry warning,
    // the daemon's log and its acknowledgement to the fleet server see the error.
    std::rethrow_exception(detail::scrub_exception(std::current_exception(), {read_password, write_password}));
  }
}

bool restore_marked_fldp_backup(const std::string& host, const std::string& write_username,
                                const std::string& write_password, const SendCommand& send_command,
                                const FldpApplyOptions& options) {
  try {
    std::optional<std::string> marked = detail::marked_fldp_backup(options);
    if (!marked) return false;
    const std::string backup = !marked->empty() ? *marked : detail::newest_fldp_backup(options);
    if (backup.empty()) {
      throw FldpApplyError(
          "the last write to the scanner's favorites_lists folder did not finish and there is no backup to restore "
          "it from");
    }
    const std::vector<std::string> files = regular_files(backup);
    log.warning("apply_pending_fldp: the last write to the scanner did not finish -- restoring %d files from backup %s",
                static_cast<int>(files.size()), backup);
    ScannerFtpOptions ftp = options.ftp;
    // A write cut after its last deletion left the folder empty.
    ftp.empty_folder_on_550 = true;
    ftp.after_whole_write = [&options, outer = options.ftp.after_whole_write] {
      detail::clear_fldp_write_mark(options);
      if (outer) outer();
    };
    const double end = clock_of(options).monotonic() + std::max(0.0, ftp.write_mode_wait) +
                       std::max(0.0, options.restore_seconds);
    ftp.deadline = ftp.deadline > 0 ? std::min(ftp.deadline, end) : end;
    apply_favorites_write(host, write_username, write_password, backup, send_command, ftp);
    return true;
  } catch (...) {
    std::rethrow_exception(detail::scrub_exception(std::current_exception(), {write_password}));
  }
}

void apply_pending_fldp_with_retry(const std::string& host, const std::string& read_username,
                                   const std::string& read_password,
                                   const std::string& write_username,
                                   const std::string& write_password, const std::string& fldp_json,
                                   const SendCommand& send_command, int connect_retries,
                                   double connect_retry_delay, const FldpApplyOptions& options) {
  int attempt = 0;
  while (true) {
    try {
      apply_pending_fldp(host, read_username, read_password, write_username, write_password, fldp_json,
                         send_command, options);
      return;
    } catch (const WriteModeRebootTriggered&) {
      // The leave command has gone out and the scanner is rebooting: a retry now would
      // reboot it again before the first reboot ends.
      throw;
    } catch (const std::exception& e) {
      if (!is_connection_failure(e)) throw;
      ++attempt;
      if (attempt > connect_retries) throw;
      log.warning("apply_pending_fldp: connect attempt %d failed (%s) -- retrying in %.0fs", attempt,
                  std::string(e.what()), connect_retry_delay);
      if (std::isfinite(connect_retry_delay) && connect_retry_delay > 0) {
        clock_of(options).sleep(connect_retry_delay);
      }
    }
  }
}

}  // namespace korvel
