// Pieces shared by the recording uploaders (S3 and FTP): the one thread that waits out
// retry delays, the rule for removing a local file once its uploads are done, what a job
// whose file is gone writes to its row, and the rows a new uploader takes up again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/database.h"

namespace korvel {

enum class UploadDestination { S3, Ftp };

// The settings section of a destination: "s3" or "ftp".
const char* destination_section(UploadDestination dest);

// Waits out retry delays for one uploader on a single thread, however many jobs wait: a
// board whose server is down must not pile up one sleeping thread per failed attempt.
//
// Each scheduled action runs on the scheduler's thread once its delay has passed on the
// monotonic clock, in due order (ties in the order scheduled); actions run one at a time and
// should be short (typically: put a job back in a queue). The thread is started by the
// first schedule() and ends at stop(). An exception from an action is logged on
// `uploader_log` and the scheduler goes on.
//
// Thread safety: every method may be called from any thread, an action included. The
// thread owns the shared state, so destroying the scheduler while an action runs is safe.
class RetryScheduler {
 public:
  // `thread_name`: the name of the waiting thread ("ftp-retry", "s3-retry").
  explicit RetryScheduler(std::string thread_name);
  // stop().
  ~RetryScheduler();
  RetryScheduler(const RetryScheduler&) = delete;
  RetryScheduler& operator=(const RetryScheduler&) = delete;

  // Runs `action` once `delay_s` seconds have passed. Returns false, and drops the action,
  // after stop() or when no thread can be started. Never throws.
  bool schedule(double delay_s, std::function<void()> action);
  // Drops every waiting action; the thread ends without running another (one running now
  // completes). Returns at once; idempotent.
  void stop();
  // Actions waiting now.
  size_t waiting() const;

 private:
  struct State;
  const std::string _thread_name;
  std::shared_ptr<State> _state;
};

// What an uploader that has just uploaded a recording does with the local file.
enum class LocalFileAction {
  Keep,      // no enabled destination asks for the deletion
  Postpone,  // deletion asked for, but another enabled destination is not DONE yet
  Delete,    // every enabled destination of the row is DONE
};

// The rule for `after_upload` "delete" when S3 and FTP upload the same file on separate
// queues: the file goes only when every enabled destination (`enabled` reads "true") of
// the row is DONE, and it is removed by whichever uploader finishes last. A destination
// asks for the deletion when its `after_upload` is exactly "delete". `finished` counts as
// enabled and DONE (its own state write may have failed). Without a row (`db` null,
// `rec_id` absent, the row gone or unreadable) only `finished` itself can be judged: Delete
// when it asks and no other destination is enabled, otherwise Postpone or Keep. Never throws.
LocalFileAction local_file_action(const ConfigMap& cfg, DatabaseBackend* db,
                                  std::optional<int64_t> rec_id, UploadDestination finished);

// What an attempt that finds its file gone writes to the row: FAILED "file not found" for
// `dest`, unless the row's state for `dest` is already DONE (the state write itself
// decides, see DatabaseBackend::update_s3_state). A DONE row was uploaded by an
// earlier job for the same file (a recording queued again on a resume, or a row a new
// uploader took up while the old one was still uploading it) that then removed the file:
// the copy is at the destination and the row must keep saying where. Returns whether the
// row was marked FAILED. Throws what the database throws.
bool mark_file_gone(DatabaseBackend& db, int64_t rec_id, UploadDestination dest);

// A row that an earlier uploader left unfinished.
struct UnfinishedUpload {
  int64_t rec_id = 0;
  std::string path;
};

// Rows whose state for `dest` is PENDING or UPLOADING and whose file still exists, oldest
// first. A row whose file is gone is marked as an attempt marks it (mark_file_gone, with
// the attempt's warning "S3: file gone, skipping: %s" or "FTP: ..." on uploader_log), so
// that no row waits for ever for a file that is not coming back; a row without a file
// path is left as it is. Throws what the database throws.
std::vector<UnfinishedUpload> unfinished_uploads(DatabaseBackend& db, UploadDestination dest);

}  // namespace korvel
