// An append-only file for diagnostic blocks (crash reports, stack dumps), capped like the
// rotating logs: before a block that would make a non-empty file reach the cap, name.2 is
// deleted, name.1 becomes name.2, the file becomes name.1 and a new file is started. A
// diagnostic file on a small board must never fill its storage.
//
// Thread safety: every member may be called from any thread; a block is written in one
// write under the object's lock, so blocks of different threads never interleave, and
// nothing is written after close().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/mutex.h"

namespace korvel {

class CappedFile {
 public:
  static constexpr int64_t kMaxBytes = 2097152;
  static constexpr int kBackups = 2;

  explicit CappedFile(std::string path, int64_t max_bytes = kMaxBytes, int backups = kBackups);
  ~CappedFile();
  CappedFile(const CappedFile&) = delete;
  CappedFile& operator=(const CappedFile&) = delete;

  // Opens the file for appending, creating it. With `start_fresh` the existing file is first
  // moved to the backups (name.1), so the new run starts empty and the last run's content
  // survives. Throws std::system_error (text: the OS error with the path) when it cannot open.
  void open(bool start_fresh) EXCLUDES(mu_);
  // Appends `block` in one write, rotating first when needed. `expected_more` bytes that
  // will follow soon count toward the cap, so a block and its continuation stay in one file.
  // `may_rotate` false keeps a continuation in the file of its head. Throws
  // std::system_error when the file is closed or the write fails.
  void write_block(std::string_view block, size_t expected_more = 0, bool may_rotate = true) EXCLUDES(mu_);
  // Closes the file; later writes throw. Idempotent.
  void close() EXCLUDES(mu_);
  bool is_open() const EXCLUDES(mu_);
  const std::string& path() const { return path_; }

 private:
  void rotate_locked() REQUIRES(mu_);
  const std::string path_;
  const int64_t max_bytes_;
  const int backups_;
  mutable Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
};

}  // namespace korvel
