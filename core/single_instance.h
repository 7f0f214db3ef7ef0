// A cross-process guard keeping two processes on one machine from using the same physical
// scanner at once (a second client breaks the first one's audio stream, and both then
// retry for ever). Keyed on the scanner's ESN, which stays the same whatever network path
// reaches the scanner.
//
// On Linux the guard is an exclusive flock() on "<temporary folder>/vizoruvuziraz_<key>.lock"
// (created 0644, never written, never deleted). The lock belongs to the open descriptor, so
// it ends with the process however the process ends. Every program that takes this lock
// (the service, the desktop application) must find the same temporary folder: TMPDIR, TEMP
// or TMP when it names a usable folder, else /tmp, /var/tmp, /usr/tmp, else the current
// folder.
//
// The folder is world-writable and the name predictable, so the file is opened with
// O_NOFOLLOW and anything but a regular file is refused: a planted symbolic link cannot
// redirect the open.
//
// Thread safety: none of its own. acquire and release change several fields and must not
// overlap; the callers keep them apart. acquire never blocks.
#pragma once

#include <optional>
#include <string>

namespace korvel {

class ScannerInstanceLock {
 public:
  // Windows' ERROR_ALREADY_EXISTS, what creating an existing named mutex reports.
  static constexpr int kErrorAlreadyExists = 183;

  // `lock_dir` empty: the system temporary folder (the production setting). Tests pass a
  // folder of their own.
  explicit ScannerInstanceLock(std::string lock_dir = "");
  ~ScannerInstanceLock();
  ScannerInstanceLock(const ScannerInstanceLock&) = delete;
  ScannerInstanceLock& operator=(const ScannerInstanceLock&) = delete;

  // Takes the lock for `scanner_esn`. Re-acquiring the ESN already held returns true at
  // once without a system call. Otherwise whatever is held is released first, then:
  // true when this object now holds the lock; false when another holder (another process
  // or another lock object of this process) has it, nothing held then.
  // Throws std::system_error when the lock file cannot be opened or created, or is not a
  // regular file; nothing is held then.
  bool acquire(const std::string& scanner_esn);

  // Gives back whatever is held and forgets the ESN. Safe when nothing is held. Throws
  // std::system_error when closing the descriptor fails; the descriptor is gone and the
  // object is free all the same.
  void release();

  // The ESN while the lock is held, else nullopt.
  std::optional<std::string> held_esn() const;
  // The path of the held lock file, else nullopt.
  std::optional<std::string> lock_path() const { return _lock_path; }

  // The lock key of an ESN: "" becomes "unknown"; every character that is not a letter or
  // a digit (of any script) becomes "_", one for one.
  static std::string _sanitize(const std::string& esn);
  // The lock file path of a key in a folder.
  static std::string lock_file_path(const std::string& dir, const std::string& key);

 private:
  bool _acquire_posix(const std::string& name);
  // The Windows variant (a named kernel mutex "VIZORUVuziraz_<key>") is not built here:
  // this build never runs on Windows.
  bool _acquire_windows(const std::string& name);
  void _release_posix();
  void _release_windows();

  std::string lock_dir_;
  std::optional<std::string> _esn;
  std::optional<int> _fd;
  std::optional<std::string> _lock_path;
};

namespace detail {
// The system temporary folder by the rule above, found once per process.
const std::string& system_temp_dir();
}  // namespace detail

}  // namespace korvel
