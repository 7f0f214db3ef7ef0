/*
 * Keeps one append-only file open and writes diagnostic blocks to it, shifting the file through
 * numbered backups when it grows too far. A caller runs open first; write_block then measures,
 * rotates if needed and appends under a single hold of the lock. The descriptor is the shared
 * state, with -1 meaning closed, and failures to open or write leave as FileError.
 */
#include "core/platform/capped_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/base/errors.h"
#include "core/base/fileio.h"

namespace korvel {

namespace {
// what() is the OS error text alone ("[Errno 13] Permission denied: '/x'"), as log lines
// quote it, without std::system_error's appended category message.
class FileError : public std::system_error {
 public:
  FileError(int err, const std::string& path)
      : std::system_error(err, std::generic_category()), text_(os_error_text(err, path)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

[[noreturn]] void throw_os(int err, const std::string& path) { throw FileError(err, path); }
}  // namespace

CappedFile::CappedFile(std::string path, int64_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {}

CappedFile::~CappedFile() { close(); }

void CappedFile::rotate_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (backups_ > 0) {
    ::unlink((path_ + "." + std::to_string(backups_)).c_str());
    // Counts down so that each rename lands on a name already vacated; counting up would overwrite
    // name.2 before it had moved to name.3.
    for (int i = backups_ - 1; i >= 1; --i) {
      ::rename((path_ + "." + std::to_string(i)).c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
    }
    ::rename(path_.c_str(), (path_ + ".1").c_str());
  } else {
    ::unlink(path_.c_str());
  }
}

void CappedFile::open(bool start_fresh) {
  MutexLock l(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (start_fresh) {
    struct stat st {};
    // An empty file is removed instead of rotated, so a run that wrote nothing does not push an
    // older report out of the backups.
    if (::stat(path_.c_str(), &st) == 0 && st.st_size > 0) rotate_locked();
    else ::unlink(path_.c_str());
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw_os(errno, path_);
  fd_ = fd;
}

void CappedFile::write_block(std::string_view block, size_t expected_more, bool may_rotate) {
  MutexLock l(mu_);
  if (fd_ < 0) throw_os(EBADF, path_);
  struct stat st {};
  // Reaching the cap exactly rotates too: with a cap of 100 and 60 bytes on file, a 30-byte block
  // expecting 10 more starts a new file, while one expecting 9 stays. An empty file is not
  // rotated, so a block above the cap is still written.
  if (may_rotate && ::fstat(fd_, &st) == 0 && st.st_size > 0 &&
      st.st_size + static_cast<int64_t>(block.size() + expected_more) >= max_bytes_) {
    rotate_locked();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw_os(errno, path_);
  }
  if (!write_all(fd_, block)) throw_os(errno, path_);
}

void CappedFile::close() {
  MutexLock l(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool CappedFile::is_open() const {
  MutexLock l(mu_);
  return fd_ >= 0;
}

}  // namespace korvel
