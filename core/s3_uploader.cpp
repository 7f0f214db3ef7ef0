#include "core/base/fileio.h"
#include "core/s3_uploader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <utility>

#include "core/base/errors.h"
#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/base/text.h"
#include "core/base/thread.h"
#include "core/logger.h"
#include "core/platform/s3_put.h"
#include "core/s3_creds.h"

namespace korvel {

// --- Where uploads go -------------------------------------------------------------------

namespace {

std::atomic<bool> g_client_missing_for_tests{false};

std::string clean_prefix(std::string_view raw) { return strip_chars(strip(raw), "/"); }

// Components of a path as text: "" and "." dropped, ".." kept; a leading "/" is its own
// first component, so an absolute path never matches a relative root.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  for (auto& part : split(path, "/")) {
    if (part.empty() || part == ".") continue;
    out.push_back(std::move(part));
  }
  return out;
}

}  // namespace

S3Target resolve_s3_config(const ConfigMap& cfg) {
  S3Target t;
  t.bucket = strip(cfg.get("s3", "bucket", ""));
  t.region = strip(cfg.get("s3", "region", ""));
  t.prefix = clean_prefix(cfg.get("s3", "prefix", ""));
  std::shared_ptr<const CredentialBundle> bundle;
  try {
    bundle = load_encrypted_credentials();
  } catch (...) {
    bundle = nullptr;  // the reader logged what it could; settings then come from the INI only
  }
  if (bundle && bundle->is_object() && !bundle->empty()) {
    if (t.bucket.empty()) t.bucket = strip(bundle_text(bundle, "bucket").value_or(""));
    if (t.region.empty()) t.region = strip(bundle_text(bundle, "region").value_or(""));
    if (t.prefix.empty()) t.prefix = clean_prefix(bundle_text(bundle, "prefix").value_or(""));
  }
  if (t.region.empty()) t.region = "us-east-1";
  return t;
}

AwsCredentials get_aws_credentials() {
  try {
    auto bundle = load_encrypted_credentials();
    auto key_id = bundle_text(bundle, "aws_access_key_id");
    if (key_id && !key_id->empty()) {
      auto secret = bundle_text(bundle, "aws_secret_access_key");
      // The entry's name only: never its value.
      if (!secret) throw std::runtime_error("'aws_secret_access_key'");
      return AwsCredentials{*key_id, *secret};
    }
  } catch (...) {
    uploader_log.debug("s3_creds load error: %s", current_exception_message());
  }
  // The keychain would be the second source; this system has none.
  static_assert(!detail::KEYRING_AVAILABLE);
  return {};
}

std::map<std::string, std::string> get_s3_config_from_enc() {
  try {
    auto bundle = load_encrypted_credentials();
    if (!bundle || !bundle->is_object() || bundle->empty()) return {};
    std::map<std::string, std::string> out;
    for (const char* name : {"bucket", "region", "prefix"}) {
      out[name] = bundle_text(bundle, name).value_or("");
    }
    return out;
  } catch (...) {
    return {};
  }
}

void set_aws_credentials(const std::string& /*key_id*/, const std::string& /*secret*/) {
  if (!detail::KEYRING_AVAILABLE) throw std::runtime_error("the keychain is not available on this system");
}

void delete_aws_credentials() {}

bool s3_client_available() { return !g_client_missing_for_tests.load(); }

namespace detail {

void set_s3_client_missing_for_tests(bool missing) { g_client_missing_for_tests.store(missing); }

std::string s3_object_key(const std::string& path, const std::string& root, const std::string& prefix) {
  std::vector<std::string> p = components(path);
  std::vector<std::string> r = components(root);
  std::vector<std::string> rel;
  const bool p_absolute = !p.empty() && p.front() == "/";
  const bool r_absolute = !r.empty() && r.front() == "/";
  if (p_absolute == r_absolute && p.size() > r.size() && std::equal(r.begin(), r.end(), p.begin())) {
    rel.assign(p.begin() + static_cast<ptrdiff_t>(r.size()), p.end());
  } else if (!p.empty() && p.back() != "/") {
    rel.push_back(p.back());
  }
  if (!prefix.empty()) rel.insert(rel.begin(), prefix);
  return join(rel, "/");
}

}  // namespace detail

// --- The upload queue -------------------------------------------------------------------

namespace {

struct Job {
  std::string path;
  std::string root;
  int attempt = 0;
  std::shared_ptr<DatabaseBackend> db;
  std::optional<int64_t> rec_id;

  bool has_row() const { return db && rec_id && *rec_id != 0; }
};

std::string file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A failed attempt: the error's own text and a description of where it arose.
struct AttemptError {
  std::string text;
  std::string trace;
};

// A PUT that S3 or the network refused.
class PutFailure : public std::runtime_error {
 public:
  PutFailure(const std::string& text, std::string trace) : std::runtime_error(text), trace_(std::move(trace)) {}
  const std::string& trace() const { return trace_; }

 private:
  std::string trace_;
};

// The endpoint as a log line may show it: a login in it (refused by the PUT layer, but
// still in the environment) is masked.
std::string endpoint_for_log(const std::string& endpoint) {
  if (endpoint.empty()) return "regional";
  size_t start = endpoint.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = endpoint.find('/', start);
  size_t at = endpoint.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return endpoint;
  return endpoint.substr(0, start) + "***" + endpoint.substr(at);
}

AttemptError error_being_handled() {
  try {
    throw;
  } catch (const PutFailure& e) {
    return AttemptError{e.what(), e.trace()};
  } catch (...) {
    return AttemptError{current_exception_message(),
                        "Traceback (most recent call last):\n" + describe_current_exception()};
  }
}

}  // namespace

struct S3Uploader::Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<const ConfigMap> c, StatusCallback s, UploadDoneCallback d, ProgressCallback p,
       Tuning t)
      : cfg(std::move(c)),
        on_status(std::move(s)),
        on_upload_done(std::move(d)),
        on_progress(std::move(p)),
        opt(std::move(t)) {
    if (opt.retry_delays.empty()) opt.retry_delays.assign(std::begin(RETRY_DELAYS), std::end(RETRY_DELAYS));
  }

  const std::shared_ptr<const ConfigMap> cfg;
  const StatusCallback on_status;
  const UploadDoneCallback on_upload_done;
  const ProgressCallback on_progress;
  Tuning opt;

  Event stop;
  Event worker_done;

  Mutex mu;
  std::condition_variable_any cv;
  std::deque<Job> queue GUARDED_BY(mu);

  // Waits out the retry delays of every failed job of this uploader on one thread.
  RetryScheduler retry{"s3-retry"};
  std::shared_ptr<ThreadHandle> thread;

  std::atomic<int64_t> uploaded{0};
  std::atomic<int64_t> failed{0};
  // One warning per uploader for a missing bucket, however many jobs wait: the condition
  // holds for all of them. Missing credentials: one warning per episode.
  std::atomic<bool> warned_no_bucket{false};
  MissingCredentials no_credentials{UploadDestination::S3};
  std::atomic<bool> warned_bad_settings{false};

  void push(Job job) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      queue.push_back(std::move(job));
    }
    cv.notify_one();
  }

  std::optional<Job> take(double timeout_s) EXCLUDES(mu) {
    MutexLock lock(mu);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (queue.empty()) {
      // A stop ends an idle wait at once (stop() waits for the worker); a queued job is
      // still taken.
      if (stop.is_set()) return std::nullopt;
      if (cv.wait_until(mu, deadline) == std::cv_status::timeout && queue.empty()) return std::nullopt;
    }
    Job job = std::move(queue.front());
    queue.pop_front();
    return job;
  }

  int64_t pending() EXCLUDES(mu) {
    MutexLock lock(mu);
    return static_cast<int64_t>(queue.size());
  }

  void status(const std::string& text) const {
    if (on_status) on_status(text);
  }

  // The status line of the failure handling: a callback that throws there must not make
  // the same failure handled twice.
  void status_noexcept(const std::string& text) const {
    try {
      status(text);
    } catch (...) {
      uploader_log.error("S3 status callback error: %s", current_exception_message());
    }
  }

  void progress() const {
    if (!on_progress) return;
    try {
      on_progress();
    } catch (...) {
    }
  }

  void done(const Job& job, bool ok) const {
    if (!on_upload_done) return;
    try {
      on_upload_done(job.rec_id, ok);
    } catch (...) {
    }
  }

  double delay_after(int attempt) const {
    size_t i = std::min(static_cast<size_t>(std::max(attempt, 0)), opt.retry_delays.size() - 1);
    return opt.retry_delays[i];
  }

  // After the delay the job goes to the back of the queue, unless the uploader was stopped
  // meanwhile: then it is dropped and its row keeps UPLOADING for the next uploader.
  void schedule_retry(Job job, double delay_s) {
    const std::string job_path = job.path;
    std::weak_ptr<Core> weak = weak_from_this();
    bool scheduled = retry.schedule(delay_s, [weak, job = std::move(job)]() mutable {
      std::shared_ptr<Core> core = weak.lock();
      if (!core || core->stop.is_set()) return;
      job.attempt += 1;
      core->push(std::move(job));
    });
    if (!scheduled && !stop.is_set()) {
      // No thread for the wait: the row keeps UPLOADING and the next uploader takes it up.
      uploader_log.error("S3: retry could not be scheduled, left for the next start: %s", file_name_of(job_path));
    }
  }

  void request_stop() EXCLUDES(mu) {
    stop.set();
    retry.stop();
    // Through the queue's lock: a take that has just seen no flag is waiting by now.
    { MutexLock lock(mu); }
    cv.notify_all();
  }

  static void worker_loop(const std::shared_ptr<Core>& core);
  void attempt(Job& job);
  void upload(Job& job, const std::string& after_upload, const S3Target& target, const std::string& key,
              const AwsCredentials& creds);
  void fail(Job& job, const AttemptError& error);
  void take_up_unfinished(DatabaseBackend& db, const std::shared_ptr<DatabaseBackend>& owner);
};

void S3Uploader::Core::worker_loop(const std::shared_ptr<Core>& core) {
  while (!core->stop.is_set()) {
    std::optional<Job> job = core->take(core->opt.take_wait_s);
    if (!job) continue;
    try {
      core->attempt(*job);
    } catch (...) {
      // Whatever escaped the attempt (a status callback that threw before the upload proper)
      // costs this attempt, not the worker.
      AttemptError e = error_being_handled();
      try {
        core->fail(*job, e);
      } catch (...) {
        uploader_log.exception("S3 upload error handling failed: %s", current_exception_message());
      }
    }
  }
  core->worker_done.set();
}

void S3Uploader::Core::take_up_unfinished(DatabaseBackend& db, const std::shared_ptr<DatabaseBackend>& owner) {
  try {
    const std::string root = cfg->get("recording", "folder", "");
    std::vector<UnfinishedUpload> rows = unfinished_uploads(db, UploadDestination::S3);
    for (auto& r : rows) push(Job{r.path, root, 0, owner, r.rec_id});
    if (!rows.empty()) {
      uploader_log.info("S3: %d unfinished upload(s) queued again", static_cast<long long>(rows.size()));
    }
  } catch (...) {
    uploader_log.error("DB s3 state error: %s", current_exception_message());
  }
}

void S3Uploader::Core::attempt(Job& job) {
  const std::string name = file_name_of(job.path);

  if (!file_exists(job.path)) {
    uploader_log.warning("S3: file gone, skipping: %s", job.path);
    failed.fetch_add(1);
    if (job.has_row()) {
      try {
        mark_file_gone(*job.db, *job.rec_id, UploadDestination::S3);
      } catch (...) {
        uploader_log.error("DB s3 state error: %s", current_exception_message());
      }
    }
    status("S3: file not found \xE2\x80\x94 " + name);
    return;
  }

  const std::string after_upload = cfg->get("s3", "after_upload", "keep");
  const S3Target target = resolve_s3_config(*cfg);
  if (target.bucket.empty()) {
    // The row stays as it was (PENDING): the next uploader, with a bucket set, takes it up.
    if (!warned_no_bucket.exchange(true)) {
      if (const auto unread = credentials_not_opened()) {
        uploader_log.warning("S3: no bucket: [s3] bucket is blank and the credentials file that may hold it, %s "
                             "-- uploads wait until it opens",
                             *unread);
      } else {
        uploader_log.warning("S3: no bucket configured");
      }
    } else {
      uploader_log.debug("S3: no bucket configured, left for later: %s", name);
    }
    return;
  }
  const std::string key = detail::s3_object_key(job.path, job.root, target.prefix);
  const AwsCredentials creds = get_aws_credentials();
  if (creds.access_key_id.empty() || creds.secret_access_key.empty()) {
    // The row stays as it was (PENDING): the next uploader, with credentials, takes it up.
    no_credentials.missing(name, [this](const std::string& text) { status(text); });
    return;
  }
  no_credentials.found();
  // A value no request can carry (a pasted line end in the key pair, a bucket that is no
  // name) fails every attempt alike: like missing credentials, the row stays as it was
  // for the next uploader, after the settings are mended and the service restarted.
  const std::string problem = s3_settings_problem(target.bucket, target.region, creds.access_key_id,
                                                  creds.secret_access_key, target.prefix);
  if (!problem.empty()) {
    if (!warned_bad_settings.exchange(true)) {
      uploader_log.warning("S3: %s", problem);
      status("S3: " + problem);
    }
    uploader_log.debug("S3: unusable settings, left for later: %s", name);
    return;
  }

  try {
    upload(job, after_upload, target, key, creds);
  } catch (...) {
    fail(job, error_being_handled());
  }
}

void S3Uploader::Core::upload(Job& job, const std::string& after_upload, const S3Target& target,
                              const std::string& key, const AwsCredentials& creds) {
  const std::string name = file_name_of(job.path);
  // The hand-over this attempt sends for, and the file as it is now: only that version may
  // be marked DONE and removed afterwards.
  const UploadStart start = begin_upload_attempt(job.has_row() ? job.db.get() : nullptr, job.rec_id, job.path);
  uploader_log.info("S3 uploading: %s \xE2\x86\x92 s3://%s/%s (%d bytes)", name, target.bucket, key,
                    static_cast<long long>(start.file.size));
  status("S3 \xE2\x86\x91 " + name + "\xE2\x80\xA6");

  S3PutRequest req;
  req.bucket = target.bucket;
  req.key = key;
  req.local_path = job.path;
  req.local_root = job.root;
  req.region = target.region;
  req.access_key_id = creds.access_key_id;
  req.secret_access_key = creds.secret_access_key;
  req.server_side_encryption = "AES256";
  req.connect_timeout_s = opt.connect_timeout_s;
  req.deadline_s = opt.deadline_s;
  S3PutResult result = s3_put_object(req);
  if (!result.ok) {
    throw PutFailure(result.error,
                     format("  PUT s3://%s/%s from %s\n  region %s, endpoint %s, HTTP status %d",
                            target.bucket, key, job.path, target.region,
                            endpoint_for_log(detail::s3_endpoint_from_env()), result.http_status));
  }

  uploader_log.info("S3 uploaded OK: s3://%s/%s", target.bucket, key);
  status("S3 \xE2\x9C\x94 " + name);
  // A recording continued and handed over again while this PUT ran is a newer file than
  // the one sent: its own job uploads it, marks it and acts on it.
  bool marked = true;
  try {
    if (finish_upload_attempt(job.has_row() ? job.db.get() : nullptr, job.rec_id, UploadDestination::S3, key,
                              start, job.path) == UploadEnd::Superseded) {
      uploader_log.info("S3: recording changed during its upload, left to the newer hand-over: %s", job.path);
      return;
    }
  } catch (...) {
    uploader_log.error("DB s3 done error: %s", current_exception_message());
    marked = false;
  }
  uploaded.fetch_add(1);
  done(job, true);
  // Unmarked, the row is uploaded again later, and needs the file for that.
  if (!marked) return;

  // The local copy goes only when no enabled destination still needs it.
  LocalFileAction action = local_file_action(*cfg, job.db.get(), job.rec_id, UploadDestination::S3);
  if (action == LocalFileAction::Postpone && after_upload == "delete") {
    uploader_log.info("S3: local file kept until every enabled upload is done: %s", job.path);
  }
  if (action != LocalFileAction::Delete) return;
  if (file_changed_since(start, job.path)) {
    uploader_log.info("S3: recording changed during its upload, left to the newer hand-over: %s", job.path);
    return;
  }
  std::string unlink_error;
  if (!unlink_beneath(root_to_act_beneath(job.root, job.path), job.path, unlink_error)) {
    uploader_log.warning("S3: delete failed: %s", unlink_error);
    return;
  }
  uploader_log.info("S3: local file deleted: %s", job.path);
}

void S3Uploader::Core::fail(Job& job, const AttemptError& error) {
  const std::string name = file_name_of(job.path);
  const int n = job.attempt;
  uploader_log.error("S3 upload error (attempt %d): %s\n%s", n + 1, error.text, error.trace);
  if (job.has_row()) {
    try {
      job.db->update_s3_state(*job.rec_id, S3State::UPLOADING, "", error.text);
    } catch (...) {
    }
  }
  progress();
  if (n < MAX_RETRIES - 1) {
    double d = delay_after(n);
    std::string shown = format_fixed(d, 0);
    if (d != static_cast<double>(static_cast<long long>(d))) shown = float_repr(d);
    uploader_log.info("S3 retry in %ss: %s", shown, name);
    status_noexcept("S3 \xE2\x9C\x97 " + name + " \xE2\x80\x94 retry in " + shown + "s");
    schedule_retry(job, d);
    return;
  }
  failed.fetch_add(1);
  uploader_log.error("S3 gave up after %d attempts: %s", n + 1, name);
  status_noexcept("S3 \xE2\x9C\x97 " + name + " \xE2\x80\x94 gave up after " + std::to_string(n + 1) + " attempts");
  if (job.has_row()) {
    try {
      job.db->update_s3_state(*job.rec_id, S3State::FAILED, "", error.text);
    } catch (...) {
    }
  }
  done(job, false);
}

S3Uploader::S3Uploader(std::shared_ptr<const ConfigMap> cfg, StatusCallback on_status,
                       UploadDoneCallback on_upload_done, ProgressCallback on_progress,
                       std::shared_ptr<DatabaseBackend> db, Tuning tuning)
    : _core(std::make_shared<Core>(std::move(cfg), std::move(on_status), std::move(on_upload_done),
                                   std::move(on_progress), std::move(tuning))) {
  // Before the worker runs and before anything can be enqueued, so no row is queued twice.
  if (db) _core->take_up_unfinished(*db, db);
  auto core = _core;
  _core->thread = start_thread("s3-uploader", [core] { Core::worker_loop(core); });
}

// Whoever drops the last reference must not wait: stop() is the session's bounded wait.
S3Uploader::~S3Uploader() { _core->request_stop(); }

void S3Uploader::enqueue(const std::string& local_path, const std::string& recordings_root,
                         std::shared_ptr<DatabaseBackend> db, std::optional<int64_t> rec_id) {
  try {
    if (!s3_client_available()) {
      uploader_log.warning("S3: the S3 client library is not installed \xE2\x80\x94 upload skipped");
      return;
    }
    Job job{local_path, recordings_root, 0, std::move(db), rec_id};
    // The mark is committed before the worker can see the job, so it never lands after a
    // state the worker wrote.
    if (job.has_row()) {
      try {
        job.db->update_s3_state(*job.rec_id, S3State::PENDING);
      } catch (...) {
        uploader_log.error("DB s3 state error: %s", current_exception_message());
      }
    }
    _core->push(std::move(job));
    uploader_log.info("S3 queued: %s", file_name_of(local_path));
  } catch (...) {
    uploader_log.error("S3 enqueue error: %s", current_exception_message());
  }
}

void S3Uploader::stop() {
  _core->request_stop();
  wait_for_worker(_core->thread, _core->opt.stop_wait_s);
}

S3Uploader::Stats S3Uploader::stats() const {
  Stats s;
  s.uploaded = _core->uploaded.load();
  s.failed = _core->failed.load();
  s.pending = _core->pending();
  return s;
}

bool S3Uploader::worker_alive() const { return !_core->worker_done.is_set(); }

}  // namespace korvel
