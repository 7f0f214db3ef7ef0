/*
 * Does file work that must survive a crash or, in folders others can write, must not be led astray
 * by links. Work beneath a root goes through openat2_beneath, which checks the path as text and
 * then lets the kernel resolve it from the root's descriptor; removal and renaming act on single
 * names relative to folders opened that way. make_folders_below instead walks down one descriptor
 * at a time. Changed names are followed by a sync of their folder. Most failures travel in errno,
 * so it is saved before a close or other call that could alter it.
 */
#include "core/base/fileio.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Works on the text alone: "/a/b" gives "/a", but "/a/b/" gives "/a/b", so a caller that means the
// folder above b must strip trailing slashes first.
std::string parent_folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A path ending in a slash gives an empty name.
std::string base_name(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string parent_folder_of(const std::string& path) { return parent_folder(path); }

namespace {
// Atomic because it may be set while other threads sync. Each sync loads it once, so the null test
// and the call see the same pointer.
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
  // Saved here because both the close and the observer may change errno before the caller reads
  // it.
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
    // A relative path ends at "." and an absolute one at "/", neither of which needs making: for
    // "a/b" with nothing there, missing holds "a/b" and then "a".
    if (parent == cur || parent == "." || parent == "/") break;
    cur = parent;
  }
  // Collected deepest first, so the reverse order makes each parent before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      const int err = errno;
      struct stat st {};
      // Another process may have made the folder since the stat, or the path names it twice:
      // "a//b" puts both "a/" and "a" in the list, and the second mkdir finds the first one's
      // folder.
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (failed) *failed = *it;
      errno = err;
      return false;
    }
    // The new entry lives in its parent: that is what must reach the disk.
    sync_parent_folder(*it);
  }
  // An empty list means that something already stood at the path; a file there is reported as
  // mkdir would report it.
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

int sync_descriptor(int fd, const std::string& path) {
  const int rc = fsync_retry(fd);
  if (rc == 0) {
    // The observer may disturb errno, so a successful sync hands back the value from before the
    // call.
    const int err = errno;
    if (detail::SyncObserver observer = g_sync_observer.load()) observer(path);
    errno = err;
  }
  return rc;
}

namespace {

// Opens the folder `name` in the folder `dir_fd` without following a link in its place.
// -1 with errno set and `error` naming `path` (the same folder, as the caller names it).
int open_folder_at(int dir_fd, const std::string& name, const std::string& path, std::string& error) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  int err = errno;
  struct stat entry {};
  // A link opened with O_DIRECTORY can be reported as ENOTDIR, the same as a plain file. This look
  // at the entry itself tells them apart, and ELOOP is then set by hand.
  if (::fstatat(dir_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
    error = "symbolic link, not followed: " + repr_text(path);
    err = ELOOP;
  } else {
    error = os_error_text(err, path);
  }
  errno = err;
  return -1;
}

}  // namespace

bool make_folders_below(const std::string& root, const std::string& folder, std::string& error) {
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The character after the prefix must end a name: with base "/rec", "/rec/a" is below and
  // "/record" is not. The root "/" already ends in its slash and is let through.
  const bool below = !base.empty() && folder.compare(0, base.size(), base) == 0 &&
                     (folder.size() == base.size() || folder[base.size()] == '/' || base == "/");
  std::vector<std::string> parts;
  bool steps_out = false;
  if (below) {
    size_t pos = base.size();
    while (pos < folder.size()) {
      const size_t slash = folder.find('/', pos);
      const size_t end = slash == std::string::npos ? folder.size() : slash;
      std::string part = folder.substr(pos, end - pos);
      // Refused wherever it occurs, even in "/rec/a/../b", which would stay inside by its text:
      // past a link, ".." need not lead back to the folder written before it.
      if (part == "..") steps_out = true;
      if (!part.empty() && part != ".") parts.push_back(std::move(part));
      pos = end + 1;
    }
  }
  if (!below || steps_out) {
    error = "not below the folder " + repr_text(base) + ": " + repr_text(folder);
    errno = EINVAL;
    return false;
  }
  struct stat st {};
  std::string failed;
  // Anything that exists at the root skips the creation; if it is not a folder, the O_DIRECTORY
  // open below reports it.
  if (::stat(base.c_str(), &st) != 0 && !make_folders_durably(base, &failed)) {
    const int err = errno;
    error = os_error_text(err, failed);
    errno = err;
    return false;
  }
  int dir_fd;
  do {
    dir_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir_fd < 0 && errno == EINTR);
  if (dir_fd < 0) {
    const int err = errno;
    // A file in the root's place: named as a mkdir of the first folder in it names it.
    const bool in_the_way = err == ENOTDIR && !parts.empty();
    error = os_error_text(err, in_the_way ? base + (base == "/" ? "" : "/") + parts[0] : base);
    errno = err;
    return false;
  }
  std::string path = base;
  // On each turn dir_fd is the one open folder, the parent of `part`. `path` follows along for
  // messages and the observer and is not used for look-ups.
  for (const std::string& part : parts) {
    const std::string parent = path;
    path += (path == "/" ? "" : "/") + part;
    int next = open_folder_at(dir_fd, part, path, error);
    // Only a missing entry is made. A link or a file in its place has already set `error` and
    // falls through to the failure below.
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(dir_fd, part.c_str(), 0777) == 0) {
        // The new entry lives in its parent: that is what must reach the disk.
        sync_descriptor(dir_fd, parent);
      } else if (errno != EEXIST) {  // made meanwhile by someone else: opened below
        const int err = errno;
        error = os_error_text(err, path);
        ::close(dir_fd);
        errno = err;
        return false;
      }
      // Opened with the same flags as before, so a link that slipped in after the mkdirat is
      // refused as well.
      next = open_folder_at(dir_fd, part, path, error);
    }
    // Holds the reason of a failed open across the close of the parent.
    const int err = errno;
    ::close(dir_fd);
    if (next < 0) {
      errno = err;
      return false;
    }
    // The child becomes the parent of the next part; the old descriptor is closed by now, so just
    // one stays open.
    dir_fd = next;
  }
  ::close(dir_fd);
  return true;
}

namespace {

// A descriptor closed when it goes out of scope.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  // Two owners of one number would close it twice, and the second close could hit a descriptor
  // that another thread has opened since.
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller, who must close it; the -1 left behind keeps the destructor
  // away from it.
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// relative_below expects a base without a trailing slash: with "/rec/" it would find "a" instead
// of "/" after the prefix of "/rec/a" and refuse it. "/" stays whole and an empty root stays
// empty.
std::string trimmed_root(const std::string& root) {
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

// The part of `path` below `root` ("." for the root itself), or nullopt when `path` is not
// below it or steps out of it through "..".
std::optional<std::string> relative_below(const std::string& base, const std::string& path) {
  // A relative path lies below the working folder whether or not it begins with "./".
  const bool in_working_folder = base == "." && !path.empty() && path[0] != '/';
  if (!in_working_folder) {
    if (base.empty() || path.compare(0, base.size(), base) != 0) return std::nullopt;
    // Keeps "/record" from passing as below "/rec". For base "/" the next character is already the
    // first name's, so the test is waived.
    if (path.size() != base.size() && path[base.size()] != '/' && base != "/") return std::nullopt;
  }
  std::string rel;
  size_t pos = in_working_folder ? 0 : base.size();
  while (pos < path.size()) {
    const size_t slash = path.find('/', pos);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string part = path.substr(pos, end - pos);
    if (part == "..") return std::nullopt;
    // Rebuilt without empty and "." parts: base "/rec" and path "/rec/a//./b" give "a/b". The
    // result must not begin with a slash, since RESOLVE_BENEATH rejects absolute paths.
    if (!part.empty() && part != ".") rel += (rel.empty() ? "" : "/") + part;
    pos = end + 1;
  }
  return rel.empty() ? std::string(".") : rel;
}

// The first name below the root that is a link, for the refusal's text only (the look is
// not what keeps anything safe: the open already refused).
std::string first_link_below(int root_fd, const std::string& base, const std::string& rel,
                             const std::string& path) {
  // For "a/b/c" the look goes to "a", "a/b" and "a/b/c" in turn. Shortest first matters, because
  // AT_SYMLINK_NOFOLLOW guards just the last name of each prefix.
  size_t pos = 0;
  while (pos <= rel.size()) {
    const size_t slash = rel.find('/', pos);
    const size_t end = slash == std::string::npos ? rel.size() : slash;
    const std::string prefix = rel.substr(0, end);
    struct stat st {};
    if (::fstatat(root_fd, prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st.st_mode)) return base + (base == "/" ? "" : "/") + prefix;
    if (slash == std::string::npos) break;
    pos = end + 1;
  }
  return path;
}

// openat2 below `root`: no link is followed anywhere below it, and nothing outside it is
// reached. -1 with errno and `error` set.
int openat2_beneath(const std::string& root, const std::string& path, int flags, mode_t mode,
                    std::string& error) {
  const std::string base = trimmed_root(root.empty() ? parent_folder(path) : root);
  const std::optional<std::string> rel = relative_below(base, path);
  if (!rel) {
    error = "not below the folder " + repr_text(base) + ": " + repr_text(path);
    errno = EINVAL;
    return -1;
  }
  int root_fd;
  do {
    // O_PATH is enough for a starting point of look-ups and needs no read permission on the
    // folder. Links in the root's own path are followed here.
    root_fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (root_fd < 0 && errno == EINTR);
  if (root_fd < 0) {
    const int err = errno;
    error = os_error_text(err, base);
    errno = err;
    return -1;
  }
  OwnedFd root_owner(root_fd);
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a non-zero mode unless the flags create a file. O_TMPFILE contains the
  // O_DIRECTORY bit, so it is compared whole; a plain bit test would also match a folder open.
  how.mode = (flags & O_CREAT) == O_CREAT || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  int tries = 0;
  do {
    // Called by number through syscall, which still gives -1 and errno on failure. EINTR is
    // retried without limit, EAGAIN until the hundredth one.
    fd = ::syscall(SYS_openat2, root_fd, rel->c_str(), &how, sizeof how);
    // EAGAIN: a rename elsewhere on the system raced the look-up; it is safe to look again.
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 100)));
  if (fd >= 0) return static_cast<int>(fd);
  int err = errno;
  if (err == ELOOP) {
    // Needs root_fd still open; root_owner closes it on return.
    error = "symbolic link, not followed: " + repr_text(first_link_below(root_fd, base, *rel, path));
  } else if (err == EXDEV) {
    error = "not below the folder " + repr_text(base) + ": " + repr_text(path);
    // The kernel's EXDEV for an escape from the root becomes EINVAL, so callers see the same error
    // as from the check on the text above.
    err = EINVAL;
  } else {
    error = os_error_text(err, path);
  }
  errno = err;
  return -1;
}

}  // namespace

std::string root_to_act_beneath(const std::string& root, const std::string& path) {
  const std::string base = trimmed_root(root);
  const bool below = !base.empty() && path.compare(0, base.size(), base) == 0 &&
                     (path.size() == base.size() || path[base.size()] == '/' || base == "/");
  // "/old/x" with root "/rec" yields "/old". "/rec/../x" still yields "/rec", so that the open
  // refuses it; its parent folder "/rec/.." would have been accepted as a root.
  return below ? root : parent_folder(path);
}

int open_beneath(const std::string& root, const std::string& path, int flags, mode_t mode,
                 std::string& error) {
  return openat2_beneath(root, path, flags, mode, error);
}

int open_regular_beneath(const std::string& root, const std::string& path, int flags, mode_t mode,
                         std::string& error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO whose other end nobody holds.
  OwnedFd fd(openat2_beneath(root, path, flags | O_NONBLOCK, mode, error));
  if (fd.fd < 0) {
    const int err = errno;
    if (err == ENXIO || err == EISDIR) {
      // A FIFO without a reader (ENXIO for a write) or a folder: refused as what it is.
      error = "not a regular file: " + repr_text(path);
      errno = EINVAL;
    }
    return -1;
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) {
    const int err = errno;
    error = os_error_text(err, path);
    errno = err;
    return -1;
  }
  // The kind is read from the open descriptor, not from the name, so a swap of the name after the
  // open cannot change the answer.
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file: " + repr_text(path);
    errno = EINVAL;
    return -1;
  }
  const int fl = ::fcntl(fd.fd, F_GETFL);
  // The flag was needed for the open alone and is dropped again unless the caller asked for it.
  if (fl >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd.release();
}

bool stat_beneath(const std::string& root, const std::string& path, struct stat& st, std::string& error) {
  // O_PATH together with O_NOFOLLOW makes openat2 return a link in the last place as itself
  // instead of failing with ELOOP. It also reaches a FIFO or an unreadable file without opening
  // its content.
  OwnedFd fd(openat2_beneath(root, path, O_PATH | O_NOFOLLOW, 0, error));
  if (fd.fd < 0) return false;
  if (::fstat(fd.fd, &st) != 0) {
    const int err = errno;
    error = os_error_text(err, path);
    errno = err;
    return false;
  }
  return true;
}

int open_folder_beneath(const std::string& root, const std::string& folder, std::string& error) {
  // A real read-only descriptor rather than O_PATH, because callers also fsync it.
  return openat2_beneath(root, folder, O_RDONLY | O_DIRECTORY, 0, error);
}

bool unlink_beneath(const std::string& root, const std::string& path, std::string& error) {
  const std::string folder = parent_folder(path);
  // With an empty root the folder serves as its own root and is opened links and all. Passing the
  // empty root on would make the folder above it the root and refuse a folder that is itself a
  // link.
  OwnedFd dir(open_folder_beneath(root.empty() ? folder : root, folder, error));
  if (dir.fd < 0) return false;
  // The bare name leaves no further folder to resolve, and flag 0 removes files and links but not
  // folders.
  if (::unlinkat(dir.fd, base_name(path).c_str(), 0) != 0) {
    const int err = errno;
    error = os_error_text(err, path);
    errno = err;
    return false;
  }
  sync_descriptor(dir.fd, folder);
  return true;
}

bool rename_beneath(const std::string& root, const std::string& from, const std::string& to,
                    std::string& error) {
  const std::string from_folder = parent_folder(from);
  const std::string to_folder = parent_folder(to);
  OwnedFd from_dir(open_folder_beneath(root.empty() ? from_folder : root, from_folder, error));
  if (from_dir.fd < 0) return false;
  OwnedFd to_dir;
  // Within one folder a single descriptor serves both names and to_dir stays at -1, which the
  // lines below use as the sign of that case.
  if (to_folder != from_folder) {
    to_dir.fd = open_folder_beneath(root.empty() ? to_folder : root, to_folder, error);
    if (to_dir.fd < 0) return false;
  }
  const int to_fd = to_dir.fd >= 0 ? to_dir.fd : from_dir.fd;
  // A file already at `to` is replaced in the same step.
  if (::renameat(from_dir.fd, base_name(from).c_str(), to_fd, base_name(to).c_str()) != 0) {
    const int err = errno;
    error = os_error_text(err, from);
    errno = err;
    return false;
  }
  // Both names live in their folders: that is what must reach the disk.
  sync_descriptor(to_fd, to_folder);
  // The old name vanished from a different folder, which needs its own sync.
  if (to_dir.fd >= 0) sync_descriptor(from_dir.fd, from_folder);
  return true;
}

bool sync_beneath(const std::string& root, const std::string& path, std::string& error) {
  // O_RDONLY opens folders as well as files, and O_NONBLOCK keeps a FIFO from holding up the open
  // before its kind is checked below.
  OwnedFd fd(openat2_beneath(root, path, O_RDONLY | O_NONBLOCK, 0, error));
  if (fd.fd < 0) return false;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    error = "not a regular file: " + repr_text(path);
    errno = EINVAL;
    return false;
  }
  if (sync_descriptor(fd.fd, path) != 0) {
    const int err = errno;
    error = os_error_text(err, path);
    errno = err;
    return false;
  }
  return true;
}

bool sync_folder_of_beneath(const std::string& root, const std::string& path, std::string& error) {
  const std::string folder = parent_folder(path);
  // As in unlink_beneath, an empty root makes the folder its own root.
  return sync_beneath(root.empty() ? folder : root, folder, error);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write moves the view on: after 4 of 10 bytes, the next call starts at the fifth. On
    // failure, earlier bytes may already be in the file.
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
      // What was read before the error is dropped, so a caller does not take a part for the whole.
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

int open_for_reading_nofollow(const std::string& path, std::string& error) {
  return open_regular_nofollow(path, O_RDONLY, 0, error);
}

int open_regular_nofollow(const std::string& path, int flags, mode_t mode, std::string& error) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    struct stat entry {};
    // The entry is looked at after the failure to choose the message; the open has already refused
    // it.
    const bool found = ::lstat(path.c_str(), &entry) == 0;
    // ELOOP can also come from links earlier in the path, so the last name must be a link itself
    // before it is blamed.
    if (err == ELOOP && found && S_ISLNK(entry.st_mode)) {
      error = "symbolic link, not followed: " + repr_text(path);
    } else if (found && !S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) {
      // A FIFO without a reader (ENXIO for a write), a socket, a folder (EISDIR): refused
      // as what it is, not as whichever error its kind of open happens to give.
      error = "not a regular file: " + repr_text(path);
      err = EINVAL;
    } else {
      error = os_error_text(err, path);
    }
    errno = err;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    error = os_error_text(err, path);
    errno = err;
    return -1;
  }
  // The open also succeeds on a FIFO for reading and on many devices, so the descriptor's kind
  // still has to be checked.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "not a regular file: " + repr_text(path);
    errno = EINVAL;
    return -1;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  // Cleared even when `flags` held O_NONBLOCK, unlike in open_regular_beneath.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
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
  // Shared by all threads; together with the process id it gives each attempt its own name.
  static std::atomic<unsigned> counter{0};
  const std::string dir = parent_folder(target);
  // The temporary name must stay a valid name even when the target's is at the limit.
  const std::string tail = ".tmp-" + std::to_string(::getpid()) + "-";
  const std::string base = base_name(target);
  // The 12 covers the leading dot and a counter of up to ten digits. With pid 4242 the tail has 10
  // characters, so a name of 233 is kept (233 + 10 + 12 = 255) and one of 234 is left out.
  const std::string stem =
      dir + "/." + (base.size() + tail.size() + 12 <= 255 ? base : std::string()) + tail;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = stem + std::to_string(counter++);
    // O_EXCL refuses a name that exists, be it a leftover or a link; the next turn then tries the
    // next counter value.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && !((errno == EEXIST && attempt < 100) || errno == EINTR)) throw_errno(errno, what);
  }
  try {
    if (options.keep_existing_mode) {
      struct stat st {};
      // fchmod ignores the umask, so the bits match the old file's exactly. It runs before the
      // rename, so the target does not appear with other permissions first.
      if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    }
    if (!write_all(fd, content)) throw_errno(errno, what);
    // Must come before the rename: otherwise a power cut could leave the new name on disk with
    // content that never got there.
    if (fsync_retry(fd) < 0) throw_errno(errno, what);
    int rc = ::close(fd);
    // Reset before the result is checked, so that the handler below does not close the same number
    // again.
    fd = -1;
    if (rc < 0 && errno != EINTR) throw_errno(errno, what);
    if (options.before_rename) options.before_rename(tmp);
    if (::rename(tmp.c_str(), target.c_str()) < 0) throw_errno(errno, what);
  } catch (...) {
    // Reached by a throwing before_rename too; the target has not been touched at this point.
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Calls fsync_retry directly, so the sync observer does not hear of this sync.
    fsync_retry(dfd);
    ::close(dfd);
  }
}

}  // namespace korvel
