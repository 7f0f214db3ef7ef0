#include "core/upload_common.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <stdexcept>

#include "core/base/errors.h"
#include "core/base/mutex.h"
#include "core/base/text.h"
#include "core/base/thread.h"
#include "core/logger.h"
#include "core/s3_creds.h"

namespace korvel {

namespace {
using SteadyClock = std::chrono::steady_clock;

bool enabled(const ConfigMap& cfg, UploadDestination dest) {
  return to_lower(cfg.get(destination_section(dest), "enabled", "false")) == "true";
}

bool asks_deletion(const ConfigMap& cfg, UploadDestination dest) {
  return cfg.get(destination_section(dest), "after_upload", "keep") == "delete";
}

const char* state_column(UploadDestination dest) {
  return dest == UploadDestination::S3 ? "s3_state" : "ftp_state";
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

MissingCredentials::MissingCredentials(UploadDestination dest)
    : _tag(dest == UploadDestination::S3 ? "S3" : "FTP") {}

void MissingCredentials::missing(const std::string& name, const std::function<void(const std::string&)>& status) {
  if (_episode.exchange(true)) {
    uploader_log.debug("%s: no credentials, left for later: %s", _tag, name);
    return;
  }
  // Fields that only the credentials file holds are not "unconfigured" while that file
  // cannot be opened: the operator must learn which file and why.
  if (const auto unread = credentials_not_opened()) {
    uploader_log.warning("%s: no credentials: the credentials file that holds them, %s -- uploads wait until it opens",
                         _tag, *unread);
  } else {
    uploader_log.warning("%s: no credentials in keychain", _tag);
  }
  if (status) status(std::string(_tag) + ": credentials not set \xE2\x80\x94 check Configuration tab");
}

void MissingCredentials::found() {
  if (_episode.exchange(false)) uploader_log.info("%s: credentials found again -- uploads go on", _tag);
}

const char* destination_section(UploadDestination dest) {
  return dest == UploadDestination::S3 ? "s3" : "ftp";
}

// ---------------------------------------------------------------------------------------
// RetryScheduler

struct RetryScheduler::State {
  Mutex mu;
  std::condition_variable_any cv;
  // Due time -> action; a multimap keeps equal due times in the order scheduled.
  std::multimap<SteadyClock::time_point, std::function<void()>> entries GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
};

RetryScheduler::RetryScheduler(std::string thread_name)
    : _thread_name(std::move(thread_name)), _state(std::make_shared<State>()) {}

RetryScheduler::~RetryScheduler() { stop(); }

bool RetryScheduler::schedule(double delay_s, std::function<void()> action) {
  try {
    std::shared_ptr<State> st = _state;
    const auto due = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                              std::chrono::duration<double>(std::max(0.0, delay_s)));
    bool start = false;
    {
      MutexLock l(st->mu);
      if (st->stopped) return false;
      st->entries.emplace(due, std::move(action));
      start = !st->running;
      st->running = true;
    }
    st->cv.notify_all();
    if (!start) return true;
    try {
      start_thread(_thread_name, [st] {
        for (;;) {
          std::function<void()> action;
          {
            MutexLock l(st->mu);
            for (;;) {
              if (st->stopped) {
                st->running = false;
                return;
              }
              if (st->entries.empty()) {
                // Bounded waits only; nothing is lost by waking up now and then.
                st->cv.wait_for(st->mu, std::chrono::seconds(60));
                continue;
              }
              auto it = st->entries.begin();
              if (it->first <= SteadyClock::now()) {
                action = std::move(it->second);
                st->entries.erase(it);
                break;
              }
              // A copy: stop() frees the entry (and its key) while this wait sleeps.
              const SteadyClock::time_point due = it->first;
              st->cv.wait_until(st->mu, due);
            }
          }
          try {
            action();
          } catch (...) {
            uploader_log.error("retry scheduler: action raised: %s", current_exception_message());
          }
        }
      });
    } catch (...) {
      MutexLock l(st->mu);
      st->entries.clear();
      st->running = false;
      uploader_log.error("retry scheduler: cannot start thread: %s", current_exception_message());
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

void RetryScheduler::stop() {
  std::multimap<SteadyClock::time_point, std::function<void()>> dropped;
  {
    MutexLock l(_state->mu);
    _state->stopped = true;
    dropped.swap(_state->entries);
  }
  _state->cv.notify_all();
  // `dropped` (and whatever its actions hold) goes here, outside the lock.
}

size_t RetryScheduler::waiting() const {
  MutexLock l(_state->mu);
  return _state->entries.size();
}

// ---------------------------------------------------------------------------------------
// Local file after an upload

LocalFileAction local_file_action(const ConfigMap& cfg, DatabaseBackend* db,
                                  std::optional<int64_t> rec_id, UploadDestination finished) {
  try {
    const UploadDestination all[] = {UploadDestination::S3, UploadDestination::Ftp};
    bool asked = false;
    bool others_enabled = false;
    for (UploadDestination d : all) {
      bool on = d == finished || enabled(cfg, d);
      if (on && asks_deletion(cfg, d)) asked = true;
      if (d != finished && on) others_enabled = true;
    }
    if (!asked) return LocalFileAction::Keep;
    if (!others_enabled) return LocalFileAction::Delete;
    if (!db || !rec_id || *rec_id == 0) return LocalFileAction::Postpone;
    std::optional<RecordingRow> row = db->get_by_id(*rec_id);
    if (!row) return LocalFileAction::Postpone;
    for (UploadDestination d : all) {
      if (d == finished || !enabled(cfg, d)) continue;
      const DbValue* v = row->find(state_column(d));
      if (!v || !v->is_text() || v->as_text() != "DONE") return LocalFileAction::Postpone;
    }
    return LocalFileAction::Delete;
  } catch (...) {
    uploader_log.warning("upload: local file kept, row state unreadable: %s",
                         current_exception_message());
    return LocalFileAction::Postpone;
  }
}

// ---------------------------------------------------------------------------------------
// A job whose file is gone

bool mark_file_gone(DatabaseBackend& db, int64_t rec_id, UploadDestination dest) {
  // The state write itself leaves a DONE row alone.
  if (dest == UploadDestination::S3) {
    return db.update_s3_state(rec_id, S3State::FAILED, "", "file not found");
  }
  return db.update_ftp_state(rec_id, FtpState::FAILED, "", "file not found");
}

// ---------------------------------------------------------------------------------------
// Which file, which hand-over

std::optional<FileStamp> stamp_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
}

UploadStart begin_upload_attempt(DatabaseBackend* db, std::optional<int64_t> rec_id,
                                 const std::string& path) {
  UploadStart start;
  // The row first, then the file: a hand-over after the read fails the DONE, a change of
  // the file after the stamp fails the comparison, so no order of events lets a job mark
  // a newer file than the one it sent.
  if (db && rec_id && *rec_id != 0) start.handover_seq = db->fetch_handover_seq(*rec_id);
  std::optional<FileStamp> file = stamp_file(path);
  if (!file) throw std::runtime_error(os_error_text(errno, path));
  start.file = *file;
  return start;
}

bool file_changed_since(const UploadStart& start, const std::string& path) {
  std::optional<FileStamp> now = stamp_file(path);
  return now && *now != start.file;
}

UploadEnd finish_upload_attempt(DatabaseBackend* db, std::optional<int64_t> rec_id,
                                UploadDestination dest, std::string_view key_or_path,
                                const UploadStart& start, const std::string& path) {
  if (file_changed_since(start, path)) return UploadEnd::Superseded;
  if (!db || !rec_id || *rec_id == 0) return UploadEnd::Done;
  // The row was gone when the attempt started: nothing to mark, nothing to act on.
  if (!start.handover_seq) return UploadEnd::Superseded;
  const bool written = dest == UploadDestination::S3
                           ? db->update_s3_done(*rec_id, key_or_path, *start.handover_seq)
                           : db->update_ftp_done(*rec_id, key_or_path, *start.handover_seq);
  return written ? UploadEnd::Done : UploadEnd::Superseded;
}

// ---------------------------------------------------------------------------------------
// Stopping

bool wait_for_worker(const std::shared_ptr<ThreadHandle>& worker, double bound_s) {
  if (!worker) return false;
  // Event::wait reads a negative bound as "none at all": never here.
  const double bound = std::isfinite(bound_s) && bound_s > 0.0 ? bound_s : 0.0;
  return worker->join(bound);
}

// ---------------------------------------------------------------------------------------
// Rows to take up again

std::vector<UnfinishedUpload> unfinished_uploads(DatabaseBackend& db, UploadDestination dest) {
  std::vector<RecordingRow> rows =
      dest == UploadDestination::S3 ? db.fetch_unfinished_s3() : db.fetch_unfinished_ftp();
  std::vector<UnfinishedUpload> out;
  for (const auto& row : rows) {
    const DbValue* id = row.find("id");
    const DbValue* path = row.find("file_path");
    if (!id || !id->is_int() || !path || !path->is_text() || path->as_text().empty()) continue;
    if (!file_exists(path->as_text())) {
      // Nobody would ever take it up again: it fails as an attempt that finds it gone.
      uploader_log.warning("%s: file gone, skipping: %s",
                           dest == UploadDestination::S3 ? "S3" : "FTP", path->as_text());
      try {
        mark_file_gone(db, id->as_int(), dest);
      } catch (...) {
        // The others are still taken up; this one is looked at again at the next start.
        uploader_log.error("DB %s state error: %s", destination_section(dest),
                           current_exception_message());
      }
      continue;
    }
    out.push_back({id->as_int(), path->as_text()});
  }
  return out;
}

}  // namespace korvel
