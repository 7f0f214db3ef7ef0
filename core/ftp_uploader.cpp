/*
 * Sends finished recordings to an FTP server from one background thread that takes jobs off a
 * queue in order. A job enters the queue from enqueue, from the constructor (rows a previous run
 * left unfinished) or from the retry scheduler, and the worker gives each one attempt per turn. An
 * attempt reads the settings, opens a session of its own, walks to the remote folder, stores the
 * file, then records the result and may delete the local file. What the threads share lives in
 * Core, which the worker also holds by shared pointer, so it outlasts the uploader object while a
 * transfer is still running.
 */
#include "core/ftp_uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <stdexcept>

#include "core/base/errors.h"
#include "core/base/fileio.h"
#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/base/text.h"
#include "core/base/thread.h"
#include "core/logger.h"
#include "core/platform/ftp_client.h"
#include "core/s3_creds.h"
#include "core/upload_common.h"

namespace korvel {

// ---------------------------------------------------------------------------------------
// Credentials and settings from the credentials file

std::pair<std::string, std::string> get_ftp_credentials() {
  // A pair with an empty user name means "no credentials", whatever the reason: no bundle, a blank
  // name or a failed load. The password alone may be empty and is passed on as such.
  try {
    std::shared_ptr<const CredentialBundle> bundle = load_encrypted_credentials();
    if (bundle && !bundle->empty()) {
      if (!bundle->is_object()) throw std::runtime_error("credentials bundle is not a JSON object");
      std::string user = bundle_text(bundle, "ftp_username").value_or("");
      if (!user.empty()) return {user, bundle_text(bundle, "ftp_password").value_or("")};
    }
  } catch (...) {
    // The description names the failure's kind only: it never holds decrypted text.
    uploader_log.debug("s3_creds load error: %s", current_exception_message());
  }
  // No keychain on this system.
  return {"", ""};
}

// Returns either an empty map or one with all three keys, where a blank value means the file does
// not set it. The port stays text here; _upload parses it, so a bad one fails the attempt and not
// this call.
std::map<std::string, std::string> get_ftp_config_from_enc() {
  try {
    std::shared_ptr<const CredentialBundle> bundle = load_encrypted_credentials();
    if (!bundle || bundle->empty() || !bundle->is_object()) return {};
    return {{"server", bundle_text(bundle, "ftp_server").value_or("")},
            {"port", bundle_text(bundle, "ftp_port").value_or("")},
            {"remote_dir", bundle_text(bundle, "ftp_remote_dir").value_or("")}};
  } catch (...) {
    // Silent here: get_ftp_credentials loads the same bundle and logs the failure's kind.
    return {};
  }
}

void set_ftp_credentials(const std::string&, const std::string&) {
  throw std::runtime_error(
      "no keychain is available on this system: FTP credentials come from the encrypted "
      "credentials file (s3_creds.enc) only");
}

void delete_ftp_credentials() {}

// ---------------------------------------------------------------------------------------
// Remote paths

namespace {

// Path components as written, with "//" and "." folded; an absolute path starts with "/".
std::vector<std::string> path_parts(const std::string& p) {
  // The leading "/" is a component of its own, so "/rec//a/./b.wav" gives "/", "rec", "a",
  // "b.wav", and a relative path never matches an absolute root. ".." is kept as written, not
  // resolved.
  std::vector<std::string> out;
  if (!p.empty() && p[0] == '/') out.push_back("/");
  for (auto& part : split(p, "/")) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// Empty for "" and "/"; a trailing slash is ignored, so "a/b/" gives "b".
std::string last_component(const std::string& path) {
  auto parts = path_parts(path);
  return parts.empty() || parts.back() == "/" ? std::string() : parts.back();
}

// Dropping the blanks keeps an unset remote_dir from putting a stray slash in front of the path.
std::string join_non_empty(const std::vector<std::string>& parts) {
  std::vector<std::string> kept;
  for (const auto& p : parts) {
    if (!p.empty()) kept.push_back(p);
  }
  return join(kept, "/");
}

// Blanks are stripped before slashes, since a slash behind a blank would otherwise stay. The
// result is relative to the folder the FTP login starts in.
std::string treat_dir(const std::string& text) { return strip_chars(strip(text), "/"); }

}  // namespace

namespace detail {

// Returns the remote folder and the full remote path, keeping the subfolders below the root. With
// root "/rec" and remote_dir "up", "/rec/day/a.wav" gives "up/day" and "up/day/a.wav".
std::pair<std::string, std::string> ftp_remote_location(const std::string& path,
                                                         const std::string& root,
                                                         const std::string& remote_dir) {
  std::vector<std::string> p = path_parts(path);
  std::vector<std::string> r = path_parts(root);
  std::vector<std::string> rel;
  // Whole components are compared, so "/rec2/a.wav" does not count as being under "/rec". The size
  // test is strict because a path equal to the root would leave rel empty, and rel.end() - 1 below
  // needs at least one element.
  if (r.size() < p.size() && std::equal(r.begin(), r.end(), p.begin())) {
    rel.assign(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
  } else {
    // A file outside the root goes straight into remote_dir under its bare name; its local folders
    // are not copied to the server.
    rel.push_back(last_component(path));
  }
  std::vector<std::string> folder{remote_dir};
  folder.insert(folder.end(), rel.begin(), rel.end() - 1);
  std::vector<std::string> full{remote_dir};
  full.insert(full.end(), rel.begin(), rel.end());
  return {join_non_empty(folder), join_non_empty(full)};
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// The uploader

struct FtpUploader::Core : std::enable_shared_from_this<FtpUploader::Core> {
  Core(std::shared_ptr<const ConfigMap> cfg_in, StatusCallback status, UploadDoneCallback done,
       ProgressCallback progress, Tuning tuning_in)
      : cfg(std::move(cfg_in)),
        on_status(std::move(status)),
        on_upload_done(std::move(done)),
        on_progress(std::move(progress)),
        tuning(std::move(tuning_in)) {
    // _upload indexes this list with size() - 1, so it must not be empty.
    if (tuning.retry_delays.empty()) tuning.retry_delays.assign(std::begin(RETRY_DELAYS), std::end(RETRY_DELAYS));
  }

  const std::shared_ptr<const ConfigMap> cfg;
  const StatusCallback on_status;
  const UploadDoneCallback on_upload_done;
  const ProgressCallback on_progress;
  Tuning tuning;

  // Guards the queue alone; the counters are atomic and the stop flag is an Event.
  mutable Mutex mu;
  std::condition_variable_any cv;
  std::deque<UploadJob> queue GUARDED_BY(mu);
  Event stop_flag;
  std::atomic<int64_t> uploaded{0};
  // Counts jobs given up and files found missing, not single failed attempts.
  std::atomic<int64_t> failed{0};
  // A job waiting out its delay is held here and not in the queue, so stats() does not count it as
  // pending.
  RetryScheduler retry{"ftp-retry"};
  std::shared_ptr<ThreadHandle> thread;
  // Missing credentials hold for every job alike: one warning per episode.
  MissingCredentials no_credentials{UploadDestination::Ftp};

  // The lock is released before the notify, so the woken worker does not run straight into a held
  // mutex.
  void push(UploadJob job) {
    {
      MutexLock l(mu);
      queue.push_back(std::move(job));
    }
    cv.notify_all();
  }

  // Returns nullopt when wait_s passes or a stop comes with nothing queued; the caller then looks
  // at the stop flag again.
  std::optional<UploadJob> take(double wait_s) {
    MutexLock l(mu);
    if (queue.empty()) {
      // A stop ends the wait at once, so that stop() waiting for the worker is not kept
      // waiting by an idle one; a job already queued is still taken.
      cv.wait_for(mu, std::chrono::duration<double>(wait_s), [this]() NO_THREAD_SAFETY_ANALYSIS {
        return !queue.empty() || stop_flag.is_set();
      });
    }
    if (queue.empty()) return std::nullopt;
    UploadJob job = std::move(queue.front());
    queue.pop_front();
    return job;
  }

  void status(const std::string& text) {
    if (on_status) on_status(text);
  }

  // Does not wait for the worker, so both stop() and the destructor can call it. The flag is set
  // first, so a retry that fires during the call sees it and drops its job.
  void request_stop() {
    stop_flag.set();
    retry.stop();
    // Through the queue's lock: a take that has just seen no flag is waiting by now.
    { MutexLock l(mu); }
    cv.notify_all();
  }

  void _worker();
  void _upload(UploadJob& item);
  void _mkdir_p(FtpClient& ftp, const std::string& remote_dir);
  void _requeue(UploadJob item, double delay);
};

namespace {
// A record id of 0 counts as no row: such a job is uploaded like the others but leaves no state in
// the database.
bool has_row(const UploadJob& job) { return job.db && job.rec_id && *job.rec_id != 0; }
}  // namespace

// The flag is checked between jobs only: a transfer under way is finished first, and jobs still
// queued at a stop are left unsent.
void FtpUploader::Core::_worker() {
  for (;;) {
    if (stop_flag.is_set()) return;
    std::optional<UploadJob> job = take(tuning.take_wait_s);
    if (!job) continue;
    try {
      _upload(*job);
    } catch (...) {
      // Only on_status can get here; the worker must go on serving the queue.
      uploader_log.exception("FTP worker error: %s", current_exception_message());
    }
  }
}

// The timer holds only a weak reference, so a long delay does not keep Core alive. The attempt
// number rises when the timer fires, just before the job joins the back of the queue.
void FtpUploader::Core::_requeue(UploadJob item, double delay) {
  std::weak_ptr<Core> weak = weak_from_this();
  retry.schedule(delay, [weak, item = std::move(item)]() mutable {
    std::shared_ptr<Core> core = weak.lock();
    if (!core || core->stop_flag.is_set()) return;
    item.attempt += 1;
    core->push(std::move(item));
  });
}

// Enters the path one component at a time from the current folder, creating what it cannot enter.
// It leaves the session inside the last one, which is why _upload can store under the bare file
// name. cwd_so_far serves the error message only.
void FtpUploader::Core::_mkdir_p(FtpClient& ftp, const std::string& remote_dir) {
  std::string cwd_so_far;
  for (const std::string& part : split(strip_chars(remote_dir, "/"), "/")) {
    if (part.empty()) continue;
    cwd_so_far += "/" + part;
    try {
      // Entering comes before creating because servers commonly refuse MKD for a folder that
      // exists. Only permanent refusals are handled here; other errors go straight to _upload and
      // its retry.
      ftp.cwd(part);
    } catch (const FtpPermanentError& first) {
      const std::string cwd_error = first.what();
      try {
        ftp.mkd(part);
        ftp.cwd(part);
      } catch (const FtpPermanentError& second) {
        uploader_log.error(
            "FTP: cannot enter or create remote dir %r (cwd: %s, mkd: %s) — check the FTP "
            "account has list/cwd/mkdir permission there",
            cwd_so_far, cwd_error, std::string(second.what()));
        throw;
      }
    }
  }
}

// One attempt at one job. A missing file, a blank server or missing credentials end the job
// without a retry; a failure inside the large try block is retried until MAX_RETRIES attempts are
// used up.
void FtpUploader::Core::_upload(UploadJob& item) {
  const std::string path = item.path;
  const std::string root = item.root;
  const int attempt = item.attempt;
  const std::string name = last_component(path);

  struct stat st;
  // Only a missing file or folder counts as gone. Another stat error, such as a denied permission,
  // goes on to the attempt below, where a failure is retried.
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    uploader_log.warning("FTP: file gone, skipping: %s", path);
    failed.fetch_add(1);
    if (has_row(item)) {
      try {
        mark_file_gone(*item.db, *item.rec_id, UploadDestination::Ftp);
      } catch (...) {
        uploader_log.error("DB ftp state error: %s", current_exception_message());
      }
    }
    status("FTP: file not found — " + name);
    return;
  }

  std::string server = strip(cfg->get("ftp", "server", ""));
  std::string port_text = strip(cfg->get("ftp", "port", ""));
  std::string remote_dir = treat_dir(cfg->get("ftp", "remote_dir", ""));
  const std::string after_upload = cfg->get("ftp", "after_upload", "keep");
  std::map<std::string, std::string> enc = get_ftp_config_from_enc();
  // The credentials file fills in field by field only what the configuration leaves blank. With a
  // server set in [ftp], no port there and "2121" in the file, the configured server is used with
  // port 2121; with both ports blank it is 21.
  if (!enc.empty()) {
    if (server.empty()) server = strip(enc["server"]);
    if (port_text.empty()) port_text = strip(enc["port"]);
    if (remote_dir.empty()) remote_dir = treat_dir(enc["remote_dir"]);
  }
  std::optional<long long> port = port_text.empty() ? std::optional<long long>(21) : parse_int(port_text);

  if (server.empty()) {
    if (const auto unread = credentials_not_opened()) {
      uploader_log.warning("FTP: no server: [ftp] server is blank and the credentials file that may hold it, %s "
                           "-- uploads wait until it opens",
                           *unread);
    } else {
      uploader_log.warning("FTP: no server configured");
    }
    // Returns before the try block, so the job is neither counted as failed nor retried, and its
    // row keeps its state.
    return;
  }

  auto [remote_folder, remote_path] = detail::ftp_remote_location(path, root, remote_dir);

  auto [user, password] = get_ftp_credentials();
  if (user.empty()) {
    no_credentials.missing(name, [this](const std::string& text) { status(text); });
    return;
  }
  // Ends the episode, so credentials that go missing again later bring a new warning.
  no_credentials.found();

  // Names the step in progress for the trace in the catch block, so it must be updated before each
  // step that can throw.
  std::string stage = "reading the settings";
  try {
    // An unreadable port is a failed attempt: the schedule retries it (the setting may be
    // mended meanwhile) and the worker goes on with later jobs.
    if (!port) throw std::invalid_argument("invalid FTP port: " + repr_text(port_text));
    stage = "reading the file size";
    // The hand-over this attempt sends for, and the file as it is now: only that version
    // may be marked DONE and removed afterwards.
    const UploadStart start = begin_upload_attempt(has_row(item) ? item.db.get() : nullptr, item.rec_id, path);
    const long long size = static_cast<long long>(start.file.size);
    uploader_log.info("FTP uploading: %s → ftp://%s/%s (%d bytes)", name, server, remote_path, size);
    status("FTP ↑ " + name + "…");

    FtpClient ftp(tuning.timeout_s);
    stage = "connecting";
    // The clamp keeps the cast to int in range without turning a bad port into a valid one: 70000
    // becomes 65536 and -5 becomes -1, both still outside 0 to 65535.
    ftp.connect(server, static_cast<int>(std::clamp(*port, -1LL, 65536LL)));
    stage = "logging in";
    ftp.login(user, password);
    if (!remote_folder.empty()) {
      stage = "entering the remote folder";
      _mkdir_p(ftp, remote_folder);
    }
    stage = "storing the file";
    {
      std::string open_error;
      // Beneath the recordings folder: a folder swapped for a link never sends another file.
      const int fd = open_regular_beneath(root_to_act_beneath(root, path), path, O_RDONLY, 0, open_error);
      if (fd < 0) throw std::runtime_error(open_error);
      try {
        // The descriptor belongs to this block, which closes it on both ways out.
        ftp.stor_fd(name, fd);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
    }
    stage = "ending the session";
    ftp.quit();

    uploader_log.info("FTP uploaded OK: ftp://%s/%s", server, remote_path);
    status("FTP ✔ " + name);
    // A recording continued and handed over again while this transfer ran is a newer file
    // than the one sent: its own job uploads it, marks it and acts on it.
    bool marked = true;
    // Has its own try because the file is already on the server: a database error reaching the
    // outer catch would send it all over again. It clears marked instead, which keeps the local
    // file.
    try {
      if (finish_upload_attempt(has_row(item) ? item.db.get() : nullptr, item.rec_id, UploadDestination::Ftp,
                                remote_path, start, path) == UploadEnd::Superseded) {
        uploader_log.info("FTP: recording changed during its upload, left to the newer hand-over: %s", path);
        // Leaves before the counter, the callback and the deletion, which belong to the newer job.
        return;
      }
    } catch (...) {
      uploader_log.error("DB ftp done error: %s", current_exception_message());
      marked = false;
    }
    uploaded.fetch_add(1);
    if (on_upload_done) {
      // A listener's exception is swallowed, or the outer catch would treat a stored file as a
      // failed upload.
      try {
        on_upload_done(item.rec_id, true);
      } catch (...) {
      }
    }
    // Unmarked, the row is uploaded again later, and needs the file for that.
    if (!marked) return;
    // S3 uploads the same file on its own queue: the file goes only once every enabled
    // destination is done, removed by whichever uploader finishes last.
    const LocalFileAction action =
        local_file_action(*cfg, item.db.get(), item.rec_id, UploadDestination::Ftp);
    // Checked again just before the deletion, since the recording may have been continued after
    // finish_upload_attempt compared it.
    if (action == LocalFileAction::Delete && file_changed_since(start, path)) {
      uploader_log.info("FTP: recording changed during its upload, left to the newer hand-over: %s", path);
    } else if (action == LocalFileAction::Delete) {
      std::string unlink_error;
      if (unlink_beneath(root_to_act_beneath(root, path), path, unlink_error)) {
        uploader_log.info("FTP: local file deleted: %s", path);
      } else {
        uploader_log.warning("FTP: delete failed: %s", unlink_error);
      }
    } else if (action == LocalFileAction::Postpone && after_upload == "delete") {
      uploader_log.info("FTP: local file kept until every enabled upload is done: %s", path);
    }
  } catch (...) {
    // Texts may carry server replies or file names: no control characters in logs or rows.
    const std::string error = strip_control_chars(current_exception_message());
    const std::string trace = "  in FtpUploader._upload, while " + stage + "\n  " +
                              strip_control_chars(describe_current_exception());
    uploader_log.error("FTP upload error (attempt %d): %s\n%s", attempt + 1, error, trace);
    if (has_row(item)) {
      try {
        // The row stays UPLOADING, with the error text, while attempts remain; the last failure
        // overwrites it with FAILED below.
        item.db->update_ftp_state(*item.rec_id, FtpState::UPLOADING, "", error);
      } catch (...) {
      }
    }
    if (on_progress) {
      try {
        on_progress();
      } catch (...) {
      }
    }
    // attempt counts from 0, so with a MAX_RETRIES of 3 the attempts 0 and 1 are followed by a
    // retry and attempt 2 gives up.
    if (attempt < MAX_RETRIES - 1) {
      const auto& delays = tuning.retry_delays;
      // Once the list runs out its last delay repeats: delays of 5 and 60 give 5, 60, 60 and so
      // on.
      const double delay = delays[std::min<size_t>(static_cast<size_t>(attempt), delays.size() - 1)];
      // Whole seconds for the messages only; the scheduler gets the unrounded delay.
      const long long shown = static_cast<long long>(delay);
      uploader_log.info("FTP retry in %ds: %s", shown, name);
      status("FTP ✗ " + name + " — retry in " + std::to_string(shown) + "s");
      _requeue(item, delay);
    } else {
      failed.fetch_add(1);
      uploader_log.error("FTP gave up after %d attempts: %s", attempt + 1, name);
      status("FTP ✗ " + name + " — gave up after " + std::to_string(attempt + 1) + " attempts");
      if (has_row(item)) {
        try {
          item.db->update_ftp_state(*item.rec_id, FtpState::FAILED, "", error);
        } catch (...) {
        }
      }
      if (on_upload_done) {
        try {
          on_upload_done(item.rec_id, false);
        } catch (...) {
        }
      }
    }
  }
}

FtpUploader::FtpUploader(std::shared_ptr<const ConfigMap> cfg, StatusCallback on_status,
                         UploadDoneCallback on_upload_done, ProgressCallback on_progress,
                         std::shared_ptr<DatabaseBackend> db, Tuning tuning)
    : _core(std::make_shared<Core>(std::move(cfg), std::move(on_status), std::move(on_upload_done),
                                   std::move(on_progress), std::move(tuning))) {
  if (db) {
    // Before the worker runs and before anything can be enqueued, so no row is queued twice.
    try {
      // Requeued jobs take today's recordings folder as their root, so their remote subfolders
      // follow the present setting.
      const std::string root = _core->cfg->get("recording", "folder", "");
      std::vector<UnfinishedUpload> rows = unfinished_uploads(*db, UploadDestination::Ftp);
      for (auto& r : rows) {
        UploadJob job;
        job.path = r.path;
        job.root = root;
        job.db = db;
        job.rec_id = r.rec_id;
        _core->push(std::move(job));
      }
      if (!rows.empty()) {
        uploader_log.info("FTP: %d unfinished upload(s) queued again", static_cast<long long>(rows.size()));
      }
    } catch (...) {
      // A database failure here is only logged; the worker still starts and serves new jobs.
      uploader_log.error("DB ftp state error: %s", current_exception_message());
    }
  }
  std::shared_ptr<Core> core = _core;
  // The thread's own reference to Core lets the uploader be destroyed while a transfer is still
  // running.
  _core->thread = start_thread("ftp-uploader", [core] { core->_worker(); });
}

// Whoever drops the last reference must not wait: stop() is the session's bounded wait.
FtpUploader::~FtpUploader() { _core->request_stop(); }

// PENDING is written before the push; afterwards the worker could already have set a later state,
// which this would overwrite. If that write fails the file is queued all the same, and errors are
// logged rather than thrown to the caller.
void FtpUploader::enqueue(const std::string& local_path, const std::string& recordings_root,
                          std::shared_ptr<DatabaseBackend> db, std::optional<int64_t> rec_id) {
  try {
    if (db && rec_id && *rec_id != 0) {
      try {
        db->update_ftp_state(*rec_id, FtpState::PENDING);
      } catch (...) {
        uploader_log.error("DB ftp state error: %s", current_exception_message());
      }
    }
    UploadJob job;
    job.path = local_path;
    job.root = recordings_root;
    job.db = std::move(db);
    job.rec_id = rec_id;
    _core->push(std::move(job));
    uploader_log.info("FTP queued: %s", last_component(local_path));
  } catch (...) {
    uploader_log.error("FTP queue error: %s", current_exception_message());
  }
}

// The wait is bounded by stop_wait_s, so the worker may still be finishing a transfer when this
// returns; worker_alive tells.
void FtpUploader::stop() {
  _core->request_stop();
  wait_for_worker(_core->thread, _core->tuning.stop_wait_s);
}

// The values are read one after another, not as one snapshot. The job being uploaded has already
// left the queue and is not in pending.
FtpUploader::Stats FtpUploader::stats() const {
  Stats s;
  s.uploaded = _core->uploaded.load();
  s.failed = _core->failed.load();
  MutexLock l(_core->mu);
  s.pending = static_cast<int64_t>(_core->queue.size());
  return s;
}

bool FtpUploader::worker_alive() const { return _core->thread && _core->thread->is_alive(); }

}  // namespace korvel
