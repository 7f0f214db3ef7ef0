#include "core/base/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/base/errors.h"
#include "core/base/text.h"

namespace korvel {
namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::string parent_folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string parent_folder_of(const std::string& path) { return parent_folder(path); }

namespace {
std::atomic<detail::SyncObserver> g_sync_observer{nullptr};
}  // namespace

void detail::set_sync_observer(SyncObserver observer) { g_sync_observer.store(observer); }

bool sync_path(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  int rc = fsync_retry(fd);
  int err = errno;
  ::close(fd);
  if (rc == 0) {
    if (detail::SyncObserver observer = g_sync_observer.load()) observer(path);
  }
  errno = err;
  return rc == 0;
}

bool sync_parent_folder(const std::string& path) { return sync_path(parent_folder(path)); }

bool unlink_durably(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return false;
  sync_parent_folder(path);
  return true;
}

bool make_folders_durably(const std::string& folder, std::string* failed) {
  if (folder.empty()) return true;
  // Up to the nearest thing that exists (of whatever kind), then down again making each
  // folder: the first mkdir that fails names the error, as the system reports it.
  std::vector<std::string> missing;
  std::string cur = folder;
  while (cur.size() > 1 && cur.back() == '/') cur.pop_back();
  while (true) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) break;
    missing.push_back(cur);
    std::string parent = parent_folder(cur);
    if (parent == cur || parent == "." || parent == "/") break;
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      const int err = errno;
      struct stat st {};
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (failed) *failed = *it;
      errno = err;
      return false;
    }
    // The new entry lives in its parent: that is what must reach the disk.
    sync_parent_folder(*it);
  }
  if (missing.empty()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (failed) *failed = folder;
      errno = EEXIST;
      return false;
    }
  }
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

int open_for_reading_nofollow(const std::string& path, std::string& error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  const int err = errno;
  struct stat entry {};
  if (err == ELOOP && ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
    error = "symbolic link, not followed: " + repr_text(path);
  } else {
    error = os_error_text(err, path);
  }
  errno = err;
  return -1;
}

int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

void replace_file_durably(const std::string& target, std::string_view content, const std::string& what,
                          const ReplaceOptions& options) {
  static std::atomic<unsigned> counter{0};
  const std::string dir = parent_folder(target);
  // The temporary name must stay a valid name even when the target's is at the limit.
  const std::string tail = ".tmp-" + std::to_string(::getpid()) + "-";
  const std::string base = base_name(target);
  const std::string stem =
      dir + "/." + (base.size() + tail.size() + 12 <= 255 ? base : std::string()) + tail;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = stem + std::to_string(counter++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && !((errno == EEXIST && attempt < 100) || errno == EINTR)) throw_errno(errno, what);
  }
  try {
    if (options.keep_existing_mode) {
      struct stat st {};
      if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    }
    if (!write_all(fd, content)) throw_errno(errno, what);
    if (fsync_retry(fd) < 0) throw_errno(errno, what);
    int rc = ::close(fd);
    fd = -1;
    if (rc < 0 && errno != EINTR) throw_errno(errno, what);
    if (options.before_rename) options.before_rename(tmp);
    if (::rename(tmp.c_str(), target.c_str()) < 0) throw_errno(errno, what);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync_retry(dfd);
    ::close(dfd);
  }
}

}  // namespace korvel
