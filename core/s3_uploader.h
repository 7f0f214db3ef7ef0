// The S3 upload queue for finished recordings, and where its uploads go: bucket, region and
// prefix from the configuration (blanks filled from the credentials file), the AWS key pair
// from the credentials file (this system has no operating-system keychain).
//
// Every recording handed to `enqueue` becomes one job in an unbounded FIFO queue. One
// worker thread, "s3-uploader", takes one job at a time and PUTs the file (server-side
// encryption AES256) under a key that mirrors its place below the recordings root, below
// the prefix. A failed attempt is tried again after 5, 15, 60 and 300 seconds, five
// attempts in all; the waits run on the uploader's one retry thread, "s3-retry", so other
// jobs move on meanwhile. Settings, credentials and the endpoint are resolved afresh
// at every attempt.
//
// Row states (DatabaseBackend::update_s3_state), when a job has a database and a row id
// other than 0: PENDING before the job is queued (so the mark can never land after a state
// the worker wrote); UPLOADING with the error after each failed attempt; DONE with the key
// after the upload; FAILED with the error after the fifth failure, and FAILED "file not
// found" when the file is gone at an attempt (a row already DONE, whose file an earlier job
// for the same recording uploaded and removed, stays DONE). A job dropped because no bucket or no
// credentials are configured, or because one of the settings or credentials cannot go into a
// request (s3_settings_problem: a control character, a bucket or region that is no name;
// logged once per uploader as a warning naming the field, never the value), leaves its row
// as it was (PENDING): an uploader given the
// database at construction queues again every row left PENDING or UPLOADING whose file
// still exists, so neither a stop nor a restart loses an upload. DONE is written only for
// the version of the recording the attempt sent: the attempt reads the row's hand-over
// count and stamps the file when it starts, and a recording that was continued and handed
// over again meanwhile (or is being continued, or whose file changed) gets no DONE from it,
// keeps its file, and is left to the newer job, with the info line "S3: recording changed
// during its upload, left to the newer hand-over: %s" (finish_upload_attempt in
// core/upload_common.h). After an upload, an `after_upload` of "delete" removes the local
// file only once every enabled destination of the row is DONE (see local_file_action), only
// after this job's own DONE, and only while the file is still the one sent.
//
// Threads and blocking. The constructor returns once the unfinished rows are queued (one
// database read) and the worker runs. `enqueue` and `stats` return at once and never
// throw; `stop` waits at most `stop_wait_s` for an attempt in flight; enqueue takes only the queue's short lock and the
// database's lock, so the recorder may call it while holding its own lock. Every callback
// runs on the worker thread. The worker checks the stop flag before each take (waiting at
// most `idle_wait_s` for a job) and carries a job it holds through its whole attempt; a PUT
// is bounded by its connect time-out and deadline. The threads own the state they touch:
// the object may be destroyed while they still run (destruction sets the stop flag first,
// without waiting).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/recorder.h"
#include "core/s3_creds.h"
#include "core/upload_common.h"

namespace korvel {

// --- Where uploads go -------------------------------------------------------------------

// The bucket, region and prefix of uploads. `region` is never empty; `prefix` has no "/" at
// either end; `bucket` and `prefix` may be empty.
struct S3Target {
  std::string bucket;
  std::string region;
  std::string prefix;
  bool operator==(const S3Target&) const = default;
};

// The `s3` settings bucket, region and prefix, each trimmed (the prefix then loses its
// leading and trailing slashes); each one left blank is filled, the same way, from the
// credentials file's entry of the same name; a region still blank becomes "us-east-1". The
// credentials file is asked at every call; an error reading it counts as no file. Logs
// nothing, never throws.
S3Target resolve_s3_config(const ConfigMap& cfg);

// The AWS key pair, both texts from the same source and exactly as stored.
struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  bool operator==(const AwsCredentials&) const = default;
};

// The key pair of the credentials file when it has a non-empty `aws_access_key_id` (the
// secret as stored, possibly empty); a file with the key id but no secret entry counts as a
// failed read. A failed read is logged at debug level on uploader_log as
// "s3_creds load error: %s". Otherwise the keychain, which this system lacks: two empty
// texts. Never throws.
AwsCredentials get_aws_credentials();

// `bucket`, `region` and `prefix` of the credentials file exactly as stored (a missing entry
// as ""), or an empty map without a non-empty file. Logs nothing, never throws.
std::map<std::string, std::string> get_s3_config_from_enc();

// Stores the key pair in the keychain. There is none here: throws std::runtime_error saying
// that the keychain is not available, and stores nothing.
void set_aws_credentials(const std::string& key_id, const std::string& secret);
// Removes the key pair from the keychain. There is none here: does nothing.
void delete_aws_credentials();

// Whether this build can upload to S3 at all (the PUT layer is always built in).
bool s3_client_available();

namespace detail {
// The object key of `path`: the prefix (when not empty) and the components of `path`
// relative to `root`, joined by "/". Components are compared as text (no links, ".."
// resolved; "." and empty components ignored); a path not below `root` gives its name alone.
std::string s3_object_key(const std::string& path, const std::string& root, const std::string& prefix);

// For tests: pretends the S3 client is missing (true) or present (false, the default).
void set_s3_client_missing_for_tests(bool missing);
}  // namespace detail

// --- The upload queue -------------------------------------------------------------------

// Time bounds of an S3Uploader; tests shorten them.
struct S3UploaderTuning {
  // Wait after the failure of attempt n (from 0): retry_delays[min(n, size - 1)]. Empty:
  // the standard table.
  std::vector<double> retry_delays{5, 15, 60, 300, 900};
  // Longest wait of the idle worker for a job before it looks at the stop flag again.
  double take_wait_s = 1.0;
  // Longest wait of stop() for an attempt in flight to end, its row write included.
  double stop_wait_s = 3.0;
  // Bounds of one PUT.
  double connect_timeout_s = 10.0;
  double deadline_s = 300.0;
};

class S3Uploader : public RecordingUploader {
 public:
  static constexpr int MAX_RETRIES = 5;
  static constexpr double RETRY_DELAYS[] = {5, 15, 60, 300, 900};

  struct Stats {
    int64_t uploaded = 0;  // uploads done
    int64_t failed = 0;    // jobs given up: file gone at its attempt, or fifth attempt failed
    int64_t pending = 0;   // jobs waiting in the queue (not the one being tried, not retries)
  };

  using Tuning = S3UploaderTuning;

  using StatusCallback = std::function<void(const std::string&)>;
  using UploadDoneCallback = std::function<void(std::optional<int64_t> rec_id, bool ok)>;
  using ProgressCallback = std::function<void()>;

  // Queues again the rows of `db` whose S3 upload a previous uploader left unfinished
  // (root: the `recording` setting `folder`; a failing query is logged and the uploader
  // starts anyway), then starts the worker "s3-uploader". The retry thread "s3-retry"
  // starts with the first retry.
  //   cfg             read at every attempt, never written
  //   on_status       one line for a person per event ("S3 ✔ x.mp3"); must not throw
  //   on_upload_done  once per job that ends in an upload (true) or in giving up (false),
  //                   with the job's row id; optional; an exception from it is ignored
  //   on_progress     after every failed attempt; optional; an exception is ignored
  //   db              the recordings database to take unfinished uploads from, or null
  // Throws std::system_error only when no thread can be started.
  S3Uploader(std::shared_ptr<const ConfigMap> cfg, StatusCallback on_status,
             UploadDoneCallback on_upload_done = nullptr, ProgressCallback on_progress = nullptr,
             std::shared_ptr<DatabaseBackend> db = nullptr, Tuning tuning = Tuning());
  // Sets the stop flag as stop() does, without waiting for the threads.
  ~S3Uploader() override;
  S3Uploader(const S3Uploader&) = delete;
  S3Uploader& operator=(const S3Uploader&) = delete;

  // Marks the row PENDING (when `db` and a non-zero `rec_id` are given; a failed write is
  // logged as "DB s3 state error: %s"), then queues the file and logs "S3 queued: %s". Also
  // after stop: the job then waits for the next uploader, which finds the row PENDING.
  // Returns at once; never throws.
  void enqueue(const std::string& local_path, const std::string& recordings_root,
               std::shared_ptr<DatabaseBackend> db = nullptr,
               std::optional<int64_t> rec_id = std::nullopt) override;

  // Sets the stop flag, then waits at most `stop_wait_s` (3 s) for the worker to end (not
  // at all when called on the worker itself): an idle worker ends at once, one busy with an
  // attempt ends after it, row write included. The session's owner closes the database
  // right after a shutdown's stop, so an upload the bucket confirms within the wait is
  // marked DONE; one that takes longer keeps its row PENDING or UPLOADING for the next
  // start. Retries still waiting are dropped (their rows stay UPLOADING). Idempotent.
  void stop();

  // The counters now; safe from any thread.
  Stats stats() const;

  // Whether the worker thread still runs (tests).
  bool worker_alive() const;

  struct Core;

 private:
  std::shared_ptr<Core> _core;
};

}  // namespace korvel
