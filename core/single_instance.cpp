#include "core/single_instance.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/platform_utils.h"

namespace fs = std::filesystem;

namespace korvel {
namespace {

// Unicode letter/digit classification independent of the process locale. Without a
// UTF-8 locale only ASCII letters and digits count.
locale_t utf8_ctype() {
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decodes one UTF-8 sequence at s[i]; returns its length (0 for an invalid byte).
size_t decode_one(const std::string& s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return 0;
  return n;
}

bool usable_dir(const std::string& dir) {
  struct stat st {};
  return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

namespace detail {

const std::string& system_temp_dir() {
  static const std::string* dir = [] {
    std::vector<std::string> candidates;
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
      const char* v = std::getenv(var);
      if (v && *v) candidates.emplace_back(v);
    }
    candidates.insert(candidates.end(), {"/tmp", "/var/tmp", "/usr/tmp"});
    std::error_code ec;
    for (const auto& c : candidates) {
      if (!usable_dir(c)) continue;
      fs::path abs = fs::absolute(c, ec);
      return new std::string(ec ? c : abs.lexically_normal().string());
    }
    fs::path cwd = fs::current_path(ec);
    return new std::string(ec ? "." : cwd.string());
  }();
  return *dir;
}

}  // namespace detail

ScannerInstanceLock::ScannerInstanceLock(std::string lock_dir) : lock_dir_(std::move(lock_dir)) {}

ScannerInstanceLock::~ScannerInstanceLock() {
  try {
    release();
  } catch (...) {
    // the descriptor is closed all the same; nothing more to do on the way out
  }
}

std::string ScannerInstanceLock::_sanitize(const std::string& esn) {
  if (esn.empty()) return "unknown";
  std::string out;
  out.reserve(esn.size());
  locale_t loc = utf8_ctype();
  size_t i = 0;
  while (i < esn.size()) {
    char32_t cp = 0;
    size_t n = decode_one(esn, i, cp);
    if (n == 0) {  // an undecodable byte counts as one character that is not alphanumeric
      out.push_back('_');
      ++i;
      continue;
    }
    bool alnum = n == 1 ? is_ascii_alnum(static_cast<unsigned char>(esn[i]))
                        : (loc != static_cast<locale_t>(0) &&
                           ::iswalnum_l(static_cast<wint_t>(cp), loc));
    if (alnum) {
      out.append(esn, i, n);
    } else {
      out.push_back('_');
    }
    i += n;
  }
  return out;
}

std::string ScannerInstanceLock::lock_file_path(const std::string& dir, const std::string& key) {
  return (fs::path(dir) / ("vizoruvuziraz_" + key + ".lock")).string();
}

std::optional<std::string> ScannerInstanceLock::held_esn() const {
  if (_fd) return _esn;
  return std::nullopt;
}

bool ScannerInstanceLock::acquire(const std::string& scanner_esn) {
  // Re-acquiring our own lock: a second opening of the file could never take the lock
  // this object already holds through the first one.
  if (_esn && *_esn == scanner_esn && _fd) return true;
  release();
  std::string key = _sanitize(scanner_esn);
  bool ok = is_windows() ? _acquire_windows(key) : _acquire_posix(key);
  if (ok) _esn = scanner_esn;
  return ok;
}

bool ScannerInstanceLock::_acquire_posix(const std::string& name) {
  const std::string dir = lock_dir_.empty() ? detail::system_temp_dir() : lock_dir_;
  const std::string path = lock_file_path(dir, name);
  // The folder is world-writable and the name predictable: never follow a link planted
  // there, and accept nothing but a regular file.
  int fd;
  do {
    fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open lock file " + path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "cannot open lock file " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::system_error(EINVAL, std::generic_category(),
                            "lock file is not a regular file: " + path);
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return false;
  }
  _fd = fd;
  _lock_path = path;
  return true;
}

bool ScannerInstanceLock::_acquire_windows(const std::string& /*name*/) {
  // A named kernel mutex does not exist on this platform; is_windows() is never true here.
  throw std::logic_error("ScannerInstanceLock: the Windows variant is not built");
}

void ScannerInstanceLock::release() {
  if (is_windows()) {
    _release_windows();
  } else {
    _release_posix();
  }
  _esn.reset();
}

void ScannerInstanceLock::_release_posix() {
  if (!_fd) return;
  int fd = *_fd;
  (void)::flock(fd, LOCK_UN);
  // Linux frees the descriptor even when close reports an error, so the fields are
  // cleared first: keeping the number would later close a descriptor reused elsewhere.
  _fd.reset();
  _lock_path.reset();
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    _esn.reset();
    throw std::system_error(err, std::generic_category(), "cannot close lock file");
  }
}

void ScannerInstanceLock::_release_windows() {}

}  // namespace korvel
