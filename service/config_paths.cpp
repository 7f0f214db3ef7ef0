#include "service/config_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/base/errors.h"
#include "core/config.h"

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
  int fd;
  do {
    fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(dir, errno, path);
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
