#include "service/config_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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

// How one folder may be written by others: "" when only its owner can, else "(mode 1777)"
// or, for a folder not made yet, "(to be made in <parent>, mode 0777)".
std::string openness(const std::string& folder) {
  struct stat st {};
  int err = 0;
  const std::string at = nearest_existing(folder, st, err);
  if (err != 0) return "";  // cannot be judged; its users are told when it fails
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (at == (folder.empty() ? "." : folder)) return std::string("(mode ") + mode + ")";
  return "(to be made in " + at + ", mode " + mode + ")";
}

}  // namespace

std::string folders_open_to_others(const std::string& config_dir, const std::string& recordings_folder) {
  std::vector<std::string> found;
  const std::string config_state = openness(config_dir);
  if (!config_state.empty()) found.push_back("the configuration folder " + shown(config_dir) + " " + config_state);
  const std::string recordings_state = openness(recordings_folder);
  if (!recordings_state.empty())
    found.push_back("the recordings folder " + shown(recordings_folder) + " " + recordings_state);
  std::string text;
  for (size_t i = 0; i < found.size(); ++i) text += (i == 0 ? "" : " and ") + found[i];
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
