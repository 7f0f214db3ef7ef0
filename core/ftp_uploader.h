// Uploads finished recordings to an FTP server in the background, and the readers of the
// FTP login and of the server settings that the INI file leaves blank.
//
// FtpUploader. The recorder hands it each kept file (enqueue); the row is marked PENDING
// and the job queued. One worker thread, "ftp-uploader", takes one job at a time and makes
// one attempt: a fresh connection and login, the remote folder walked and created, the
// file stored under its own name, QUIT. A failed attempt is retried after 5, 15, 60 and 300
// seconds (five attempts in all); the waits run on one thread, "ftp-retry", however many
// jobs wait. Outcomes go to `uploader_log`, to `on_status` (texts for a person, starting
// with "FTP"), to the row's FTP state (PENDING, UPLOADING with the error, DONE with the
// remote path, FAILED with the error) and to the optional callbacks. A job without a login
// leaves its row as it was (PENDING, for the next uploader); missing credentials are told
// once per episode (MissingCredentials), not at every job.
//
// DONE is written only for the version of the recording an attempt sent: the attempt reads
// the row's hand-over count and stamps the file when it starts; a recording continued and
// handed over again meanwhile (or being continued, or whose file changed) gets no DONE from
// it, keeps its file (`after_upload` "delete" included) and is left to the newer job, with
// the info line "FTP: recording changed during its upload, left to the newer hand-over: %s".
//
// Nothing is lost across sessions: a new uploader given the database first queues again
// every row whose FTP state is PENDING or UPLOADING and whose file still exists, oldest
// first. A job whose file has disappeared is marked FAILED "file not found" (a row already
// DONE, whose file an earlier job for the same recording uploaded and removed, stays DONE).
//
// Stopping. stop() sets the stop flag, then waits at most `stop_wait_s` (3 s) for the
// worker to end. The worker finishes an attempt in progress, its row write included, and
// ends; an idle worker ends at once. The session's owner closes the database right after a
// shutdown's stop: an upload the server confirms within the wait is marked DONE, one that
// takes longer keeps its row PENDING or UPLOADING for the next start (its late DONE fails
// on the closed database and is logged). A job already queued when an idle worker wakes
// for the stop is still attempted. Jobs left
// in the queue and waiting retries are dropped, their rows keep PENDING or UPLOADING, and
// the next uploader takes them up. enqueue after stop() still marks the row PENDING.
//
// Threads and ownership. The worker and the retry thread own the uploader's shared state,
// so the owner may drop the object at any time (the destructor sets the stop flag without
// waiting). Callbacks run
// on the worker thread only, one at a time; `on_status` must not throw (an exception from
// it is logged and the job counts as handled); exceptions from `on_upload_done` and
// `on_progress` are swallowed. Lock order: the database's lock (the PENDING mark) is taken
// and released before the queue's.
//
// Secrets. The password is never logged, stored or shown; server replies are stored and
// logged without control characters; a CR or LF in the user name, password or a path
// refuses the command before anything is sent (the attempt fails like any other).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/recorder.h"
#include "core/s3_creds.h"

namespace korvel {

class FtpClient;

namespace detail {
// Keychain names of the FTP login. This system has no keychain.
inline constexpr const char* KEYRING_SERVICE = "korvel_monitor";
inline constexpr const char* KEYRING_USER = "ftp_username";
inline constexpr const char* KEYRING_PASS = "ftp_password";
}  // namespace detail

// (user name, password) from the credentials file's `ftp_username` and `ftp_password`
// (values exactly as stored; the password "" when missing), or ("", "") when the file gives
// no user name. A failure of the file reader, or a bundle that is not a JSON object, is
// logged at DEBUG "s3_creds load error: %s" on `uploader_log`. Never throws.
std::pair<std::string, std::string> get_ftp_credentials();

// Empty when the credentials file gives nothing (missing, undecryptable, empty, or any
// failure, silently); otherwise exactly the keys "server", "port" and "remote_dir" from
// `ftp_server`, `ftp_port` (a JSON integer as its decimal text) and `ftp_remote_dir`, each
// "" when missing or of another JSON type. Never throws.
std::map<std::string, std::string> get_ftp_config_from_enc();

// Keychain writers of the desktop application. Without a keychain set_ftp_credentials
// always throws std::runtime_error (nothing stored or logged) and delete_ftp_credentials
// does nothing.
void set_ftp_credentials(const std::string& username, const std::string& password);
void delete_ftp_credentials();

// One queued upload.
struct UploadJob {
  std::string path;  // the local file, as given
  std::string root;  // the recordings root the remote path is formed against
  int attempt = 0;   // attempts already made
  std::shared_ptr<DatabaseBackend> db;
  std::optional<int64_t> rec_id;
};

// Time bounds of an FtpUploader; tests shorten them.
struct FtpUploaderTuning {
  double timeout_s = 30.0;  // connect, each network wait, each whole reply
  // Wait before the next attempt, by the 0-based number of the attempt that failed (the
  // last entry for later ones). Empty: the standard table.
  std::vector<double> retry_delays{5, 15, 60, 300, 900};
  double take_wait_s = 1.0;  // longest wait for a job before the stop flag is tested again
  double stop_wait_s = 3.0;  // longest wait of stop() for an attempt in flight to end
};

class FtpUploader : public RecordingUploader {
 public:
  static constexpr int MAX_RETRIES = 5;
  static constexpr double RETRY_DELAYS[] = {5, 15, 60, 300, 900};

  using StatusCallback = std::function<void(const std::string&)>;
  using UploadDoneCallback = std::function<void(std::optional<int64_t> rec_id, bool success)>;
  using ProgressCallback = std::function<void()>;

  struct Stats {
    int64_t uploaded = 0;  // successful uploads
    int64_t failed = 0;    // jobs given up, plus jobs whose file was gone
    int64_t pending = 0;   // jobs in the queue now (not the one in progress or waiting a retry)
  };

  using Tuning = FtpUploaderTuning;

  // Starts the worker "ftp-uploader". When `db` is given, first queues again the rows of
  // that database whose FTP upload a previous uploader left unfinished (root: the text of
  // `recording.folder`); a failure of that query is logged and the uploader starts anyway.
  // Throws std::system_error only when no thread can be started.
  FtpUploader(std::shared_ptr<const ConfigMap> cfg, StatusCallback on_status,
              UploadDoneCallback on_upload_done = nullptr, ProgressCallback on_progress = nullptr,
              std::shared_ptr<DatabaseBackend> db = nullptr, Tuning tuning = Tuning());
  // Sets the stop flag as stop() does; never waits for the worker.
  ~FtpUploader() override;
  FtpUploader(const FtpUploader&) = delete;
  FtpUploader& operator=(const FtpUploader&) = delete;

  // Marks the row PENDING (when `db` and a non-zero `rec_id` are given; a failure is logged
  // as "DB ftp state error: %s"), then queues the job and logs "FTP queued: %s". Returns at
  // once, never throws, also after stop().
  void enqueue(const std::string& local_path, const std::string& recordings_root,
               std::shared_ptr<DatabaseBackend> db = nullptr,
               std::optional<int64_t> rec_id = std::nullopt) override;

  // Sets the stop flag, then waits at most `stop_wait_s` for the worker to end (not at all
  // when called on the worker itself). Idempotent.
  void stop();

  Stats stats() const;

  // Whether the worker thread still runs (tests).
  bool worker_alive() const;

  struct Core;

 private:
  std::shared_ptr<Core> _core;
};

namespace detail {
// The remote folder and remote path of `path` below `root` with the treated `remote_dir`
// in front: components compared as written ("//" and "." folded, ".." and links not
// resolved); a path not below `root` contributes only its name.
std::pair<std::string, std::string> ftp_remote_location(const std::string& path,
                                                         const std::string& root,
                                                         const std::string& remote_dir);
}  // namespace detail

}  // namespace korvel
