// Where one service instance keeps its files: the configuration directory (--config-dir,
// else TRELANE_HOME when set and not empty, else ~/.config/trelane) holding "trelane.ini"
// and the recordings database "trelane.db". Paths are used as given: no ~ expansion, no
// conversion to an absolute path; an empty path names the working directory.
//
// One service at a time uses a directory: the entry point takes an exclusive lock on
// "trelane.lock" in it before anything there is read or written, and holds it until the
// process ends.
//
// Called on the main thread at start and during setup. Every function here that touches
// the directory throws UnusableConfigDir when it cannot be created, is not a directory or
// cannot be written.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace trelane::config_paths {

inline constexpr const char* INI_NAME = "trelane.ini";
inline constexpr const char* DB_NAME = "trelane.db";
inline constexpr const char* LOCK_NAME = "trelane.lock";

// The directory cannot be used: an operator's error (a file in its place, a parent that
// cannot be created, no write permission, no home directory), not a fault of the service.
// what() is "Cannot use configuration directory <dir>: <reason>".
class UnusableConfigDir : public std::runtime_error {
 public:
  UnusableConfigDir(std::string dir, std::string reason);
  const std::string& dir() const { return _dir; }
  const std::string& reason() const { return _reason; }

 private:
  std::string _dir, _reason;
};

// Another process holds the directory's lock. `pid` is the one it wrote into the lock
// file, absent when it could not be read.
class ConfigDirInUse : public std::runtime_error {
 public:
  ConfigDirInUse(std::string dir, std::optional<long> pid);
  const std::string& dir() const { return _dir; }
  std::optional<long> pid() const { return _pid; }

 private:
  std::string _dir;
  std::optional<long> _pid;
};

// The exclusive lock on a configuration directory, held while the object lives (the
// service never gives it up: the process's end does). Not copyable.
class DirLock {
 public:
  explicit DirLock(int fd) : _fd(fd) {}
  DirLock(DirLock&& other) noexcept : _fd(other._fd) { other._fd = -1; }
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  DirLock& operator=(DirLock&&) = delete;

 private:
  int _fd;
};

// TRELANE_HOME when set and not empty, else <home>/.config/trelane. Creates nothing.
// Throws UnusableConfigDir when no home directory can be found.
std::string default_config_dir();

// The directory in use: `config_dir` when given (also an empty one), else the default.
std::string resolve(const std::optional<std::string>& config_dir = std::nullopt);

// Makes sure the directory exists (as apply does), then takes the exclusive lock on its
// "trelane.lock" (created 0600, close-on-exec) and writes this process's id into it, so
// that a second service can name the first. Never blocks. Throws ConfigDirInUse when
// another process holds the lock, UnusableConfigDir when the directory or the lock file
// cannot be made or opened, or when "trelane.lock" is not a plain file of its own (a
// symbolic link, a file with other hard links, a FIFO): it is never written through.
DirLock lock(const std::optional<std::string>& config_dir = std::nullopt);

// The nearest of `path` and the folders above it (taken lexically; "" is the working
// directory) that exists, with its stat in `st` and `err` 0. When a look-up fails for
// another reason than a missing name, `err` is that errno and the path returned is the one
// that failed. Creates nothing.
std::string nearest_existing(const std::string& path, struct stat& st, int& err);

// The folders other users can write or replace, as one text for a warning, or "" when
// there are none. A folder counts when its mode gives write permission to its group or to
// everyone (a sticky /tmp-like folder too: a link planted there as "trelane.ini" would be
// written through at the next save), or when it is owned by another user than the
// service's own or root. A folder that does not exist yet is judged by the nearest one
// above it that does, where it would be made. Every folder above that one, up to "/",
// counts too when another user owns it or when its group or everyone can write it without
// the sticky bit: they could move ours away and put their own in its place. Those above
// are taken both along the path as given and along the one its links lead to. Paths are
// taken as given ("" is the working directory). A link on the way that another user than
// the service's own or root owns counts too, wherever it leads: its owner can point it
// elsewhere at will (in a sticky folder such as /tmp, too). Links are found by walking the
// path as given, each name with lstat, and the text of every link met. Example: "the
// configuration folder /tmp/t (mode 1777), the configuration folder /srv/c/t (inside
// /srv/c, mode 0777), the configuration folder /tmp/l/c (through the link /tmp/l, owned by
// bob) and the recordings folder /srv/r (to be made in /srv, owned by bob, mode 0775)";
// a folder that is itself such a link is "(a link owned by bob)".
std::string folders_open_to_others(const std::string& config_dir, const std::string& recordings_folder);

// Logs one WARNING naming folders_open_to_others() when it is not empty; nothing otherwise.
void warn_about_folders_open_to_others(const std::string& config_dir, const std::string& recordings_folder);

// Makes sure the directory exists (missing parents too; what it creates gets mode 0700, as
// the directory holds the settings and the database) and returns its "trelane.ini" path.
std::string apply(const std::optional<std::string>& config_dir = std::nullopt);

// The same directory step, then the "trelane.db" path.
std::string db_path(const std::optional<std::string>& config_dir = std::nullopt);

// `dir` joined with `name` ("" -> name; "a/" -> "a/name").
std::string join(const std::string& dir, const std::string& name);

}  // namespace trelane::config_paths
