// Pieces shared by the recording uploaders (S3 and FTP): the one thread that waits out
// retry delays, the rule for removing a local file once its uploads are done, what a job
// whose file is gone writes to its row, the guard that lets a job mark DONE only the
// version of a recording it sent, and the rows a new uploader takes up again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/database.h"

namespace korvel {

class ThreadHandle;

enum class UploadDestination { S3, Ftp };

// The settings section of a destination: "s3" or "ftp".
const char* destination_section(UploadDestination dest);

// Missing credentials of one uploader, told once per episode: the condition holds for
// every job alike, and the service logs each status line. An episode runs from the first
// attempt that finds no credentials until one finds them again.
//
// Thread safety: both methods may be called from any thread.
class MissingCredentials {
 public:
  explicit MissingCredentials(UploadDestination dest);
  MissingCredentials(const MissingCredentials&) = delete;
  MissingCredentials& operator=(const MissingCredentials&) = delete;

  // An attempt for the file `name` found no credentials. The first of an episode is one
  // WARNING on `uploader_log` -- "<S3|FTP>: no credentials: the credentials file that holds
  // them, <path> cannot be opened: <why> -- uploads wait until it opens" when that file
  // cannot be opened, else "<S3|FTP>: no credentials in keychain" -- and `status` is called
  // with "<S3|FTP>: credentials not set — check Configuration tab". A later one is only the
  // DEBUG "<S3|FTP>: no credentials, left for later: <name>". Exceptions from `status` pass
  // to the caller (the episode has begun all the same).
  void missing(const std::string& name, const std::function<void(const std::string&)>& status);
  // An attempt found credentials: the end of an episode is one INFO line "<S3|FTP>:
  // credentials found again -- uploads go on"; nothing when none is running.
  void found();

 private:
  const char* const _tag;
  std::atomic<bool> _episode{false};
};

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

// Which file an upload sent: device, inode, size and modification time to the nanosecond.
// A continuation joined into the file changes its size and time; a recording whose file
// was replaced (renamed over) has another inode.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` now, or nullopt (errno set) when it cannot be read.
std::optional<FileStamp> stamp_file(const std::string& path);

// What an upload attempt took when it started: the hand-over of the row it sends for and
// the file as it was then.
struct UploadStart {
  std::optional<int64_t> handover_seq;  // nullopt: the job has no row
  FileStamp file;
};

// The start of an attempt: reads the row's hand-over count (DatabaseBackend::
// fetch_handover_seq; when `db` and a non-zero `rec_id` are given and the row exists), then
// stamps the file. Throws std::runtime_error with the system's error text ("[Errno 2] No
// such file or directory: '...'") when the file cannot be read, and what the database
// throws.
UploadStart begin_upload_attempt(DatabaseBackend* db, std::optional<int64_t> rec_id,
                                 const std::string& path);

// Whether a file is at `path` that is not the one `start` stamped (rewritten, extended or
// replaced). A file that is gone has not changed: what was sent is still the last version.
bool file_changed_since(const UploadStart& start, const std::string& path);

// How an upload that the destination confirmed ends for its job.
enum class UploadEnd {
  Done,        // DONE written for the hand-over the job sent (or no row: the file is unchanged)
  Superseded,  // the file changed, or the row was handed over again, is open again or is gone
};

// After the destination confirmed the upload: unless the file changed since the start
// (file_changed_since), writes DONE with `key_or_path` for `dest` through the guarded statement (update_s3_done /
// update_ftp_done) with the hand-over count read at the start. Superseded means the job
// must leave the row and the file to the newer hand-over: no DONE, no delete, no retry.
// Throws what the database throws (the DONE is then not written).
UploadEnd finish_upload_attempt(DatabaseBackend* db, std::optional<int64_t> rec_id,
                                UploadDestination dest, std::string_view key_or_path,
                                const UploadStart& start, const std::string& path);

// The end of an uploader's stop(): waits at most `bound_s` seconds for its worker to end
// (a bound that is not a positive finite number waits not at all). The stop flag lets an
// attempt in flight finish; at a shutdown the database is closed right after the session
// stops its uploaders, so the attempt gets this bound to write its outcome (a confirmed
// upload's DONE above all) while the row can still be written. Returns whether the worker
// has ended; false at once when called on the worker itself or without a worker.
bool wait_for_worker(const std::shared_ptr<ThreadHandle>& worker, double bound_s);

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
