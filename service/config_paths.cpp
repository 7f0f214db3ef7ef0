#include "service/config_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base/errors.h"
#include "core/config.h"
#include "core/logger.h"

namespace trelane::config_paths {

namespace {

// An empty path names the working directory; a message shows it as ".".
std::string shown(const std::string& dir) { return dir.empty() ? "." : dir; }

[[noreturn]] void fail(const std::string& dir, int err, const std::string& path) {
  throw UnusableConfigDir(dir, korvel::os_error_text(err, path));
}

std::optional<long> read_pid(int fd) {
  char buf[32];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(buf, &end, 10);
  if (errno != 0 || end == buf || pid <= 0 || (*end != '\n' && *end != '\0')) return std::nullopt;
  return pid;
}

// The holder writes its id right after it has taken the lock: an empty file means it is
// between the two steps, which takes a moment at most.
std::optional<long> holder_pid(int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (auto pid = read_pid(fd)) return pid;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// mkdir -p with mode 0700 for every directory created here; existing directories keep
// their mode.
void make_dirs(const std::string& dir) {
  if (dir.empty()) return;  // the working directory
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      fail(dir, err == EEXIST ? ENOTDIR : err, part);
    }
    fail(dir, err, part);
  }
}

}  // namespace

UnusableConfigDir::UnusableConfigDir(std::string dir, std::string reason)
    : std::runtime_error("Cannot use configuration directory " + shown(dir) + ": " + reason),
      _dir(std::move(dir)),
      _reason(std::move(reason)) {}

ConfigDirInUse::ConfigDirInUse(std::string dir, std::optional<long> pid)
    : std::runtime_error("Configuration directory " + shown(dir) +
                         " is already in use by another trelane service (pid " +
                         (pid ? std::to_string(*pid) : std::string("unknown")) + ")"),
      _dir(std::move(dir)),
      _pid(pid) {}

DirLock::~DirLock() {
  if (_fd >= 0) ::close(_fd);
}

std::string resolve(const std::optional<std::string>& config_dir) {
  return config_dir ? *config_dir : default_config_dir();
}

DirLock lock(const std::optional<std::string>& config_dir) {
  const std::string dir = resolve(config_dir);
  make_dirs(dir);
  const std::string path = join(dir, LOCK_NAME);
  // The lock file is truncated and written below: a link planted in its place (the
  // directory may be one other users can write) must never send that write to its target.
  // O_NONBLOCK: a FIFO planted there must not hang the start.
  int fd;
  do {
    fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) throw UnusableConfigDir(dir, path + " is a symbolic link; remove it");
    fail(dir, errno, path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fail(dir, err, path);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    // A hard link shares its target's content as much as a symbolic link does.
    ::close(fd);
    throw UnusableConfigDir(dir, path + (S_ISREG(st.st_mode) ? " has other hard links" : " is not a regular file") +
                                     "; remove it");
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {  // a file system without locks
      ::close(fd);
      fail(dir, err, path);
    }
    const std::optional<long> pid = holder_pid(fd);
    ::close(fd);
    throw ConfigDirInUse(dir, pid);
  }
  // Only for a second service's message: a write that fails costs nothing else.
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t n;
    do {
      n = ::pwrite(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
  }
  return DirLock(fd);
}

std::string nearest_existing(const std::string& path, struct stat& st, int& err) {
  std::string at = path.empty() ? "." : path;
  for (;;) {
    if (::stat(at.c_str(), &st) == 0) {
      err = 0;
      return at;
    }
    err = errno;
    if (err != ENOENT) return at;
    // One level up, lexically: "a/b/" -> "a", "a" -> ".", "/a" -> "/".
    std::string up = at;
    while (up.size() > 1 && up.back() == '/') up.pop_back();
    const size_t slash = up.rfind('/');
    if (slash == std::string::npos) {
      up = ".";
    } else {
      up = slash == 0 ? "/" : up.substr(0, slash);
    }
    if (up == at) return at;  // err stays ENOENT
    at = up;
  }
}

namespace {

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string owner_text(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc;
  do {
    rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  } while (rc == EINTR);
  if (rc == 0 && found && found->pw_name && *found->pw_name) return found->pw_name;
  return "uid " + std::to_string(uid);
}

// Why others can change what `st` is, or "" when they cannot. Another owner can do
// anything with it; write permission for the group or everyone lets them add, remove and
// rename entries -- in a folder above ours, rename ours away and put their own in its place,
// which the sticky bit prevents (entries there can be renamed only by their owners).
std::string open_because(const struct stat& st, bool above) {
  std::vector<std::string> why;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) why.push_back("owned by " + owner_text(st.st_uid));
  const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (writable && !(above && (st.st_mode & S_ISVTX) != 0)) why.push_back("mode " + mode_text(st.st_mode));
  std::string text;
  for (size_t i = 0; i < why.size(); ++i) text += (i == 0 ? "" : ", ") + why[i];
  return text;
}

// `path` as an absolute path, lexically: "." and empty components dropped, nothing
// resolved ("" and "." give the working directory).
std::string absolute(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) return "";
      cwd.resize(cwd.size() * 2);
    }
    full = std::string(cwd.data()) + "/" + full;
  }
  std::string out;
  size_t pos = 0;
  while (pos < full.size()) {
    size_t next = full.find('/', pos);
    if (next == std::string::npos) next = full.size();
    const std::string part = full.substr(pos, next - pos);
    if (!part.empty() && part != ".") out += "/" + part;
    pos = next + 1;
  }
  return out.empty() ? "/" : out;
}

// The folders above `abs` (an absolute path), nearest first, "/" last.
std::vector<std::string> folders_above(const std::string& abs) {
  std::vector<std::string> out;
  std::string at = abs;
  while (at != "/") {
    const size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
    out.push_back(at);
  }
  return out;
}

// Every link met on the way to `path`, walked as given, one name at a time as the system
// resolves it: each name is looked at with lstat, and a link's own text is walked in its
// place, so that links inside links are met too. Each comes with its lstat. The walk ends
// at the first name that is missing or cannot be looked at, and after 40 links (the
// system's own limit). A link is named by the path it was met at.
std::vector<std::pair<std::string, struct stat>> links_on_the_way(const std::string& path) {
  std::vector<std::pair<std::string, struct stat>> links;
  std::vector<std::string> todo;  // names still to walk, the next one last
  auto push_names = [&todo](const std::string& text) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t next = text.find('/', pos);
      if (next == std::string::npos) next = text.size();
      if (next > pos) names.push_back(text.substr(pos, next - pos));
      pos = next + 1;
    }
    todo.insert(todo.end(), names.rbegin(), names.rend());
  };
  std::string at = !path.empty() && path[0] == '/' ? "/" : absolute("");
  if (at.empty()) return links;
  push_names(path);
  int followed = 0;
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // `at` holds no link: its parent is the lexical one.
      const size_t slash = at.rfind('/');
      at = slash == 0 ? "/" : at.substr(0, slash);
      continue;
    }
    const std::string next = at == "/" ? "/" + name : at + "/" + name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) break;
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (++followed > 40) break;
    links.emplace_back(next, st);
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size() - 1);
    if (n <= 0) break;
    const std::string text(target.data(), static_cast<size_t>(n));
    if (text[0] == '/') at = "/";
    push_names(text);
  }
  return links;
}

// How one folder may be changed by others, one text for each folder to blame: the folder
// itself ("(mode 1777)", "(owned by bob)") or, when it is not made yet, the folder it
// would be made in ("(to be made in /srv, mode 0777)"), then every folder above that one
// up to "/" that could swap it for another ("(inside /srv, mode 0777)"). Both the path
// as given and the one its links lead to are walked: either can be swapped.
std::vector<std::string> openness(const std::string& folder) {
  std::vector<std::string> found;
  struct stat st {};
  int err = 0;
  const std::string at = nearest_existing(folder, st, err);
  if (err != 0 || !S_ISDIR(st.st_mode)) return found;  // cannot be judged; its users are told when it fails
  if (std::string why = open_because(st, false); !why.empty()) {
    found.push_back(at == (folder.empty() ? "." : folder) ? "(" + why + ")" : "(to be made in " + at + ", " + why + ")");
  }
  // The folders its links lead through first, so that a folder reached both ways is named
  // by its own path rather than by one with ".." or a link in it.
  std::vector<std::string> above;
  char resolved[PATH_MAX];
  if (::realpath(at.c_str(), resolved) != nullptr) above = folders_above(resolved);
  for (const std::string& up : folders_above(absolute(at))) above.push_back(up);
  std::vector<std::pair<dev_t, ino_t>> seen{{st.st_dev, st.st_ino}};
  for (const std::string& up : above) {
    struct stat ust {};
    if (::stat(up.c_str(), &ust) != 0) continue;
    const std::pair<dev_t, ino_t> id{ust.st_dev, ust.st_ino};
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    if (std::string why = open_because(ust, true); !why.empty()) found.push_back("(inside " + up + ", " + why + ")");
  }
  // A link another user owns on the way: the folders it leads to may be ours, but its owner
  // can point it elsewhere whenever they like (in a sticky folder such as /tmp they may
  // remove and remake their own entries). Judged as a link, not as where it leads.
  std::vector<std::string> named;
  for (const auto& [link, lst] : links_on_the_way(folder)) {
    if (lst.st_uid == ::geteuid() || lst.st_uid == 0) continue;
    if (std::find(named.begin(), named.end(), link) != named.end()) continue;
    named.push_back(link);
    const bool itself = link == absolute(folder);
    found.push_back((itself ? "(a link owned by " : "(through the link " + link + ", owned by ") +
                    owner_text(lst.st_uid) + ")");
  }
  return found;
}

}  // namespace

std::string folders_open_to_others(const std::string& config_dir, const std::string& recordings_folder) {
  std::vector<std::string> found;
  for (const std::string& state : openness(config_dir)) found.push_back("the configuration folder " + shown(config_dir) + " " + state);
  for (const std::string& state : openness(recordings_folder)) {
    found.push_back("the recordings folder " + shown(recordings_folder) + " " + state);
  }
  std::string text;
  for (size_t i = 0; i < found.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == found.size() ? " and " : ", ") + found[i];
  }
  return text;
}

void warn_about_folders_open_to_others(const std::string& config_dir, const std::string& recordings_folder) {
  const std::string folders = folders_open_to_others(config_dir, recordings_folder);
  if (folders.empty()) return;
  korvel::log.warning(
      "Other users can write %s -- a link they plant there (as trelane.ini, say) would have the service write "
      "through it to a file of their choice; give the service folders that only its user can write",
      folders);
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string default_config_dir() {
  const char* env = std::getenv("TRELANE_HOME");
  if (env && *env) return env;
  auto home = korvel::detail::home_directory();
  if (!home) throw UnusableConfigDir("~/.config/trelane", "the home directory cannot be found");
  return join(join(*home, ".config"), "trelane");
}

std::string apply(const std::optional<std::string>& config_dir) {
  std::string dir = resolve(config_dir);
  make_dirs(dir);
  return join(dir, INI_NAME);
}

std::string db_path(const std::optional<std::string>& config_dir) {
  std::string dir = resolve(config_dir);
  make_dirs(dir);
  return join(dir, DB_NAME);
}

}  // namespace trelane::config_paths
