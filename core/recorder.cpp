#include "core/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/base/text.h"
#include "core/base/errors.h"
#include "core/base/fileio.h"
#include "core/base/mutex.h"
#include "core/base/thread.h"
#include "core/logger.h"
#include "core/mp3_encoder.h"
#include "core/recording_files.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kResumeTimeoutDefault = "8";
constexpr const char* kBitrateDefault = "32";

// A failure to record that lasts (a full disk, a read-only folder) is summed up at most this
// often, in monotonic seconds, while it lasts.
constexpr double kFailureSummaryInterval = 60.0;
// Ends the first error line of a failure to record: what it costs the operator.
constexpr const char* kNotRecording = " \u2014 audio is not being recorded";

// The cause in an error text: what follows its last ": " (the system's own text, such as
// "No space left on device", after what was being done and to which file).
std::string cause_of(const std::string& message) {
  const size_t colon = message.rfind(": ");
  return colon == std::string::npos ? message : message.substr(colon + 2);
}

std::string file_name_of(const std::string& path) {
  return fs::path(path).filename().string();
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_regular_file_no_follow(const std::string& root, const std::string& path) {
  struct stat st {};
  std::string error;
  return stat_beneath(root, path, st, error) && S_ISREG(st.st_mode);
}

// The folder the files of `path` are acted on beneath: the recordings folder, or the
// path's own folder for a recording of an earlier recordings folder.
std::string root_for(const ConfigMap& cfg, const std::string& path) {
  return root_to_act_beneath(cfg.get("recording", "folder", ""), path);
}

// Where a failure arose, for the second line of an error record.
std::string trace_text(const std::string& where) {
  return "  in " + where + "\n  " + describe_current_exception();
}

// The recording's names on disk are made where recovery reads them back.
using NameParts = detail::RecordingName;
using detail::join_step;
using detail::numbered_stem;

NameParts split_name(const std::string& path) { return detail::split_recording_name(path); }

std::string with_insert(const NameParts& p, const std::string& insert, const std::string& ext) {
  return detail::name_with_insert(p, insert, ext);
}

// Creates `path` exclusively, beneath `root` (no link followed on the way: another user
// may swap a folder below the root for one at any moment). 1: created; 0: exists already;
// -1: another error (errno set).
int create_exclusive(const std::string& root, const std::string& path) {
  std::string error;
  const int fd = open_beneath(root, path, O_WRONLY | O_CREAT | O_EXCL, 0666, error);
  if (fd >= 0) {
    ::close(fd);
    // The new name is what the database row will point at: it must survive a power cut.
    sync_folder_of_beneath(root, path, error);
    return 1;
  }
  return errno == EEXIST ? 0 : -1;
}

bool name_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Claims a name for a new recording: `path` itself when free (unless `first` is above 1),
// else the next free "stem-N.ext" (N from 2, or from `first`). A name is free when no file
// has it and no row of `db` holds it: a recording removed after its upload still owns its
// name at S3 and FTP. A name asked for beside a numbered recording ("x-2", from `first` 2
// on) is numbered on the original stem ("x-3"). The file is created empty, so no other
// writer can take it. Returns the path claimed, or nullopt when the folder refuses new
// files (errno set; the caller's encoder open then reports why).
std::optional<std::string> claim_free_path(const std::string& path, int first,
                                           DatabaseBackend* db, const std::string& root) {
  NameParts parts = split_name(path);
  // One exact look-up per name tried: its cost depends neither on the number of rows nor
  // on when the row holding a name started, whatever the clock says.
  auto held = [&db](const std::string& name) {
    if (!db) return false;
    try {
      return db->is_file_path_held(name);
    } catch (...) {
      // The transmission is still recorded; the files alone then say which names are free.
      log.error("DB name look-up error: %s", current_exception_message());
      db = nullptr;
      return false;
    }
  };
  if (first >= 2) {
    while (auto n = numbered_stem(parts.stem)) {
      const std::string base = parts.folder + n->first + parts.ext;
      if (!held(base) && !name_exists(base)) break;  // the number is the mask's own
      parts.stem = n->first;
    }
  }
  for (int n = std::max(first, 1); n < 100000; ++n) {
    std::string candidate =
        n == 1 ? parts.folder + parts.stem + parts.ext : with_insert(parts, "-" + std::to_string(n), parts.ext);
    if (held(candidate)) continue;
    int r = create_exclusive(root, candidate);
    if (r == 1) return candidate;
    if (r < 0) return std::nullopt;
  }
  return std::nullopt;
}

// Claims the temporary file of a continuation beside `target`: its name with ".tmp.mp3" in
// place of its extension, or "stem.N.tmp.mp3" when that is taken (a leftover of an earlier
// run holds audio that must not be overwritten).
std::optional<std::string> claim_temp_path(const std::string& root, const std::string& target) {
  for (int n = 1; n < 100000; ++n) {
    std::string candidate = detail::continuation_temp_path(target, n);
    int r = create_exclusive(root, candidate);
    if (r == 1) return candidate;
    if (r < 0) return std::nullopt;
  }
  return std::nullopt;
}

bool is_true(const ConfigMap& cfg, const std::string& section, const std::string& key) {
  auto v = cfg.find(section, key);
  return v && to_lower(*v) == "true";
}

}  // namespace

namespace detail {

std::optional<std::string> claim_recording_path(const std::string& path, int first,
                                                DatabaseBackend* db, const std::string& root) {
  return claim_free_path(path, first, db, root);
}

}  // namespace detail

bool recorder_av_available() { return mp3_encoder_available(); }

// The time of the event the writer is handling: the recorder's work reads the clock as it
// stood when the snapshot or chunk came in, not when a slow disk let the writer reach it.
class AudioRecorder::EventClock : public Clock {
 public:
  explicit EventClock(std::shared_ptr<Clock> source)
      : source_(std::move(source)), mono_(source_->monotonic()), wall_(source_->time()) {}
  double monotonic() const override { return mono_.load(); }
  double time() const override { return wall_.load(); }
  void sleep(double seconds) const override { source_->sleep(seconds); }
  void set(double mono, double wall) {
    mono_.store(mono);
    wall_.store(wall);
  }

 private:
  const std::shared_ptr<Clock> source_;
  std::atomic<double> mono_;
  std::atomic<double> wall_;
};

// The queue between the entry points and the writer thread, shared with that thread.
struct AudioRecorder::Writer {
  // Bytes of PCM the queue holds at most.
  static constexpr size_t kMaxPcmBytes =
      static_cast<size_t>(QUEUE_SECONDS * SAMPLE_RATE) * 2 * static_cast<size_t>(CHANNELS);
  // Audio is handed over in batches of about 0.1 s: a chunk that leaves less queued does
  // not wake the writer (every other event, and a flush, does), which spares the board a
  // thread switch per RTP packet.
  static constexpr size_t kWakeBytes = static_cast<size_t>(0.1 * SAMPLE_RATE) * 2 * static_cast<size_t>(CHANNELS);

  Mutex mu;
  std::condition_variable_any queued;   // a job came, or quit
  std::condition_variable_any handled;  // `done` moved on, or the writer ended
  std::deque<WriterJob> queue GUARDED_BY(mu);
  size_t pcm_bytes GUARDED_BY(mu) = 0;
  uint64_t pushed GUARDED_BY(mu) = 0;  // sequence number of the last job queued
  uint64_t done GUARDED_BY(mu) = 0;    // sequence number of the last job handled
  bool running GUARDED_BY(mu) = false;
  // The running writer reaches the recorder by plain pointer (no shared_ptr owns it): its
  // destructor must wait for the job under way.
  bool unowned GUARDED_BY(mu) = false;
  bool quit GUARDED_BY(mu) = false;
  // Set with `quit`, read between the jobs of a batch.
  std::atomic<bool> dropping{false};
  // An episode of audio dropped because the queue was full.
  bool overflowing GUARDED_BY(mu) = false;
  size_t dropped_bytes GUARDED_BY(mu) = 0;
  double first_drop_mono GUARDED_BY(mu) = 0.0;
  double last_drop_mono GUARDED_BY(mu) = 0.0;
};

namespace {
double pcm_seconds(size_t bytes) {
  return static_cast<double>(bytes) / (2.0 * AudioRecorder::SAMPLE_RATE * AudioRecorder::CHANNELS);
}
}  // namespace

AudioRecorder::AudioRecorder(std::shared_ptr<const ConfigMap> cfg, std::string esn,
                             StatusCallback on_status,
                             std::shared_ptr<RecordingUploader> s3_uploader,
                             std::shared_ptr<RecordingUploader> ftp_uploader,
                             std::shared_ptr<DatabaseBackend> db,
                             std::shared_ptr<RecordedLocallyNotifier> notifier,
                             std::shared_ptr<Clock> clock)
    : _cfg(std::move(cfg)),
      _esn(std::move(esn)),
      _on_status(std::move(on_status)),
      _s3(std::move(s3_uploader)),
      _ftp(std::move(ftp_uploader)),
      _db(std::move(db)),
      _notifier(std::move(notifier)),
      _source_clock(clock ? std::move(clock) : system_clock()),
      _event_clock(std::make_shared<EventClock>(_source_clock)),
      _clock(_event_clock),
      _writer(std::make_shared<Writer>()) {}

AudioRecorder::~AudioRecorder() {
  // Queued jobs are dropped. A writer that holds the recorder by shared_ptr cannot be inside
  // a job now (this would not run), or runs this very destructor; one that reaches it by
  // plain pointer may be, and is waited for.
  MutexLock l(_writer->mu);
  _writer->quit = true;
  _writer->dropping = true;
  _writer->queue.clear();
  _writer->queued.notify_all();
  while (_writer->running && _writer->unowned) _writer->handled.wait(_writer->mu);
}

// ---- entry points: hand the event to the writer ---------------------------------------

void AudioRecorder::notify_snapshot(const ScannerSnapshot& snapshot) {
  WriterJob job;
  job.kind = WriterJob::Kind::Snapshot;
  auto queued = std::make_shared<QueuedSnapshot>();
  queued->snapshot = snapshot;
  if (snapshot.state == ScannerState::PLAYING) {
    queued->key = RecordingMeta::from_snapshot(snapshot, _esn).split_key();
  }
  job.snapshot = std::move(queued);
  _push(std::move(job));
}

void AudioRecorder::feed_pcm(std::string_view pcm) {
  if (!recorder_av_available()) return;
  WriterJob job;
  job.kind = WriterJob::Kind::Pcm;
  job.pcm.assign(pcm.data(), pcm.size());
  _push(std::move(job));
}

bool AudioRecorder::stop(double timeout_s) {
  WriterJob job;
  job.kind = WriterJob::Kind::Stop;
  if (_wait_handled(_push(std::move(job)), timeout_s)) return true;
  log.warning("AudioRecorder stop: the disk has not let the recording close within %.1fs; "
              "it is closed when the disk answers", timeout_s);
  return false;
}

void AudioRecorder::clear_pending() {
  WriterJob job;
  job.kind = WriterJob::Kind::ClearPending;
  _push(std::move(job));
}

bool AudioRecorder::flush(double timeout_s) {
  uint64_t last = 0;
  {
    MutexLock l(_writer->mu);
    last = _writer->pushed;
  }
  _writer->queued.notify_one();  // audio short of a batch is handled now
  return _wait_handled(last, timeout_s);
}

std::string AudioRecorder::current_file() const {
  MutexLock l(_display_lock);
  return _rec_filename;
}

uint64_t AudioRecorder::_push(WriterJob job) {
  job.mono = _source_clock->monotonic();
  job.wall = _source_clock->time();
  Writer& w = *_writer;
  // A writer started now holds the recorder by shared_ptr while it works, when one owns it.
  std::weak_ptr<AudioRecorder> owner;
  AudioRecorder* unowned = nullptr;
  uint64_t seq = 0;
  bool start = false;
  bool wake = job.kind != WriterJob::Kind::Pcm;
  bool overflow_begins = false;
  double queued_seconds = 0.0;
  {
    MutexLock l(w.mu);
    if (job.kind == WriterJob::Kind::Pcm && w.pcm_bytes + job.pcm.size() > Writer::kMaxPcmBytes) {
      // The disk has fallen too far behind: this chunk is lost, not the thread that reads
      // the network held up.
      if (!w.overflowing) {
        w.overflowing = true;
        w.dropped_bytes = 0;
        w.first_drop_mono = job.mono;
        overflow_begins = true;
        queued_seconds = pcm_seconds(w.pcm_bytes);
      }
      w.dropped_bytes += job.pcm.size();
      w.last_drop_mono = job.mono;
    } else if (job.kind == WriterJob::Kind::Snapshot && !w.queue.empty() &&
               w.queue.back().kind == WriterJob::Kind::Snapshot &&
               w.queue.back().snapshot->key == job.snapshot->key) {
      // The same state and channel as the snapshot queued just before, with no audio
      // between: handling it would change nothing. A stalled disk thus never piles up polls.
      seq = w.queue.back().seq;
    } else {
      if (job.kind == WriterJob::Kind::Pcm) {
        w.pcm_bytes += job.pcm.size();
        wake = w.pcm_bytes >= Writer::kWakeBytes;
      }
      seq = job.seq = ++w.pushed;
      w.queue.push_back(std::move(job));
      if (!w.running && !w.quit) {
        owner = weak_from_this();
        if (owner.expired()) unowned = this;
        w.running = true;
        w.unowned = unowned != nullptr;
        start = true;
      }
    }
  }
  if (wake) w.queued.notify_one();
  if (overflow_begins) {
    log.warning("REC audio queue full: %.1fs of audio wait for the disk; newer audio is dropped "
                "until the disk catches up", queued_seconds);
  }
  if (start) {
    std::shared_ptr<Writer> writer = _writer;
    try {
      start_thread("recorder-writer",
                   [writer, owner, unowned] { _writer_loop(writer, owner, unowned); });
    } catch (...) {
      // The jobs stay queued for the writer that the next event starts.
      {
        MutexLock l(w.mu);
        w.running = false;
        w.handled.notify_all();
      }
      log.error("REC writer thread cannot start: %s", current_exception_message());
    }
  }
  return seq;
}

bool AudioRecorder::_wait_handled(uint64_t seq, double timeout_s) {
  Writer& w = *_writer;
  const bool bounded = timeout_s >= 0 && timeout_s <= Event::kUnboundedAbove;
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(bounded ? timeout_s : 0.0));
  MutexLock l(w.mu);
  while (w.done < seq) {
    if (!bounded) {
      w.handled.wait(w.mu);
    } else if (w.handled.wait_until(w.mu, deadline) == std::cv_status::timeout) {
      return w.done >= seq;
    }
  }
  return true;
}

void AudioRecorder::_writer_loop(const std::shared_ptr<Writer>& w,
                                 const std::weak_ptr<AudioRecorder>& owner,
                                 AudioRecorder* unowned) {
  std::deque<WriterJob> batch;
  for (;;) {
    // Everything queued at once: one look at the queue per batch, not per chunk, so the
    // thread that reads the network rarely finds the queue's lock taken.
    {
      MutexLock l(w->mu);
      while (w->queue.empty() && !w->quit) w->queued.wait(w->mu);
      if (w->quit) {
        w->running = false;
        w->handled.notify_all();
        return;
      }
      batch.swap(w->queue);
    }
    // Held while the batch runs: a stop that gave up waiting must not free what it works on.
    std::shared_ptr<AudioRecorder> self = owner.lock();
    AudioRecorder* rec = unowned ? unowned : self.get();
    if (!rec) {
      MutexLock l(w->mu);
      w->running = false;
      w->handled.notify_all();
      return;
    }
    size_t handled_bytes = 0;
    for (const WriterJob& job : batch) {
      if (w->dropping.load()) break;  // the recorder is going: what is queued goes with it
      rec->_handle(job);
      if (job.kind == WriterJob::Kind::Pcm) handled_bytes += job.pcm.size();
    }
    const uint64_t last_seq = batch.back().seq;
    const bool stop_last = batch.back().kind == WriterJob::Kind::Stop;
    batch.clear();
    // Let go before the jobs count as handled: whoever waited for them may drop the
    // recorder at once. When this was the last owner, the recorder ends here, on this thread.
    self.reset();
    rec = nullptr;
    bool finished = false;
    bool overflow_ends = false;
    double dropped = 0.0, over = 0.0;
    {
      MutexLock l(w->mu);
      // Audio counts against the queue's bound until it is handled.
      w->pcm_bytes -= std::min(handled_bytes, w->pcm_bytes);
      // Over once the disk has caught up with half the queue, so that a disk just fast
      // enough does not start a new episode with every chunk.
      if (w->overflowing && w->pcm_bytes <= Writer::kMaxPcmBytes / 2) {
        w->overflowing = false;
        overflow_ends = true;
        dropped = pcm_seconds(w->dropped_bytes);
        over = w->last_drop_mono - w->first_drop_mono;
      }
    }
    // Said before the jobs count as handled, so that it comes before whatever follows them.
    if (overflow_ends) {
      log.info("REC audio queue has room again: %.1fs of audio dropped over %.1fs", dropped, over);
    }
    {
      MutexLock l(w->mu);
      w->done = last_seq;
      if (stop_last && w->queue.empty()) {
        w->running = false;
        finished = true;
      }
      w->handled.notify_all();
    }
    if (finished) return;
  }
}

void AudioRecorder::_handle(const WriterJob& job) {
  _event_clock->set(job.mono, job.wall);
  try {
    switch (job.kind) {
      case WriterJob::Kind::Snapshot:
        _handle_snapshot(job.snapshot->snapshot);
        break;
      case WriterJob::Kind::Pcm:
        _handle_pcm(job.pcm);
        break;
      case WriterJob::Kind::Stop:
        _handle_stop();
        break;
      case WriterJob::Kind::ClearPending:
        _handle_clear_pending();
        break;
    }
  } catch (...) {
    // Nothing the caller could act on any more (a missing `recording.folder` key, an
    // allocation failure): the next event is handled as usual.
    log.exception("REC writer error: %s", current_exception_message());
  }
}

// ---- the events' work, on the writer --------------------------------------------------

void AudioRecorder::_handle_snapshot(const ScannerSnapshot& snapshot) {
  std::optional<ClosedRecording> closed;
  {
    MutexLock l(_lock);
    const bool playing = snapshot.state == ScannerState::PLAYING;
    std::optional<RecordingMeta> meta;
    if (playing) meta = RecordingMeta::from_snapshot(snapshot, _esn);
    if (_lost && (!playing || meta->split_key() != _lost->key)) _report_lost_transmission();
    const RecordingMeta* current =
        _current_meta ? &*_current_meta : (_pending_open ? &*_pending_open : nullptr);
    if (playing && _is_playing) {
      if (!current) {
        // The last open failed and the scanner is still playing: try again with this
        // snapshot's channel, or a change of channel (or the next transmission) before the
        // scanner leaves PLAYING would never be recorded. At most one attempt per snapshot.
        if (_failing.active) {
          // Quietly: the failure is reported already, and each attempt is counted with it.
          _pending_open = *meta;
          _set_display(WAITING_TEXT);
        } else {
          _open_file(*meta);
        }
      } else if (meta->split_key() != current->split_key()) {
        closed = _close_file();
        _open_file(*meta);
      }
    } else if (playing) {
      _is_playing = true;
      _open_file(*meta);
    } else if (_is_playing) {
      _is_playing = false;
      _pending_open.reset();
      _set_display("");
      closed = _close_file();
    }
  }
  _notify_recorded_locally(closed);
}

void AudioRecorder::_handle_pcm(std::string_view pcm) {
  MutexLock l(_lock);
  ++_pcm_count;
  if (_pending_open) {
    RecordingMeta meta = std::move(*_pending_open);
    _pending_open.reset();
    _do_open_file(meta);
    if (_container) {
      _lost.reset();  // recorded after all, from this chunk on
      _sync_failed = false;
    }
  }
  const char* state = _container ? "open" : "NONE";
  if (_pcm_count <= 10 || _pcm_count % 500 == 0) {
    log.debug("PCM chunk #%d: %d bytes  container=%s", _pcm_count, pcm.size(), state);
  }
  if (_pcm_count <= 3) {
    _status("PCM chunk #" + std::to_string(_pcm_count) + ": " + std::to_string(pcm.size()) +
            "b container=" + state);
  }
  if (!_container) return;
  _write_pcm(pcm);
}

void AudioRecorder::_handle_stop() {
  std::optional<ClosedRecording> closed;
  {
    MutexLock l(_lock);
    _is_playing = false;
    _pending_open.reset();
    _pcm_count = 0;
    _encode_count = 0;
    if (_lost) _report_lost_transmission();
    closed = _close_file();
    log.info("AudioRecorder stopped");
  }
  _notify_recorded_locally(closed);
}

void AudioRecorder::_handle_clear_pending() {
  MutexLock l(_lock);
  if (!_pending_open) return;
  log.info("REC pending cleared \u2014 RTSP unavailable");
  _pending_open.reset();
  _set_display("");
}

// ---- scheduling and opening -----------------------------------------------------------

void AudioRecorder::_open_file(const RecordingMeta& meta) {
  if (!recorder_av_available()) return;
  log.debug("REC meta: sys=%r dept=%r ch=%r freq=%r esn=%r", meta.system, meta.dept,
            meta.channel, meta.frequency, meta.esn);
  _status("REC ready: " + repr_text(meta.channel) + " " + repr_text(meta.frequency));
  _pending_open = meta;
  _set_display(WAITING_TEXT);
}

void AudioRecorder::_do_open_file(const RecordingMeta& meta) {
  const double resume_timeout = _resume_timeout();
  const double now_mono = _clock->monotonic();
  const SplitKey key = meta.split_key();

  // 1. Resume the file of this channel closed moments ago, under its own row and start.
  bool continuation_refused = false;
  auto it = _resume_cache.find(key);
  if (it != _resume_cache.end()) {
    ResumeEntry entry = std::move(it->second);
    _resume_cache.erase(it);
    if (now_mono - entry.closed_mono <= resume_timeout && file_exists(entry.path)) {
      _rec_id = entry.rec_id;
      _started_at = entry.started_at;
      _started_mono = entry.started_mono;
      _continued_duration = entry.duration;
      if (!_mark_continuation_open(entry.path)) {
        continuation_refused = true;
      } else if (_open_continuation(entry.path)) {
        // Failed: tried again with the next snapshot, as a new file is. Each try marks and
        // restores the row, so not with every chunk of audio.
        if (!_container) {
          _lost = LostTransmission{key, entry.path, _failing.last_cause};
          return;
        }
        _begin_continuation(meta, entry.path);
        log.info("REC resumed: %s", entry.path);
        _status("REC resumed \u2192 " + file_name_of(entry.path));
        return;
      }
    }
  }

  // 2. Continue a recent recording of this channel found in the database (not when the
  // database has just refused the mark of a continuation: it would refuse it again).
  if (!continuation_refused && _try_append_to_older_recording(meta)) return;

  // 3. A new file and row.
  const double naming_time = _clock->time();
  const std::string mask = _cfg->get("recording", "filename_mask", detail::DEFAULT_MASK);
  const std::string root = _recordings_root();
  auto [built_path, built_name] =
      build_recording_path(root, mask, meta, LocalDateTime::from_epoch_local(naming_time));
  const std::string folder = fs::path(built_path).parent_path().string();
  std::string error;
  // Others may write below the root: a link planted in place of a folder is refused, never
  // followed out of the recordings folder.
  if (!make_folders_below(root, folder, error)) {
    const int err = errno;
    const bool link = err == ELOOP && error.rfind("symbolic link", 0) == 0;
    const std::string cause = link ? "symbolic link, not followed" : std::strerror(err);
    // The ERROR line alone: a status line would repeat its text at INFO.
    if (_note_failure(cause, "mkdir error: " + folder + " | " + error)) {
      log.error("REC mkdir error: %s | %s%s", folder, error, kNotRecording);
    }
    _lost = LostTransmission{meta.split_key(), built_path, cause};
    return;
  }
  // A mask without time tokens names the same file again: never overwrite a recording.
  std::optional<std::string> claimed = claim_free_path(built_path, 1, _db.get(), root);
  std::string path = claimed.value_or(built_path);
  std::string name = path == built_path ? built_name : file_name_of(path);

  log.debug("REC opening: %s", path);
  _encode_count = 0;
  _open_av(path, false, !claimed);
  if (!_container) {
    if (claimed) unlink_beneath(root, path, error);  // ours, and it holds no audio
    _lost = LostTransmission{meta.split_key(), path, _failing.last_cause};
    // The open's own error, logged or counted with its episode, says what failed and why.
    log.debug("REC container is None after open_av");
    return;
  }
  _current_meta = meta;
  _current_path = path;
  _set_display(name);
  _started_at = _clock->time();
  _started_mono = _clock->monotonic();
  _rec_id.reset();
  _continuing = false;
  if (_db) {
    try {
      _rec_id = _db->insert_recording(meta, path, *_started_at, 0.0);
    } catch (...) {
      log.error("DB insert error: %s", current_exception_message());
    }
  }
  log.info("REC started: %s", path);
  _status("REC \u2192 " + name);
}

bool AudioRecorder::_try_append_to_older_recording(const RecordingMeta& meta) {
  if (!_db) return false;
  if (to_lower(_cfg->get("recording", "append_search_enabled", "false")) != "true") {
    return false;
  }
  const std::string window_text = _cfg->get("recording", "append_search_seconds", "300");
  double window = parse_float(window_text).value_or(300.0);
  if (!std::isfinite(window)) {
    _warn_setting_once("append_search_seconds", window_text, "300");
    window = 300.0;
  }
  if (window <= 0) return false;

  std::optional<RecordingRow> row;
  try {
    row = _db->find_appendable_recording(meta.esn, meta.system, meta.dept, meta.channel,
                                         meta.frequency, meta.mod, window);
  } catch (...) {
    // Losing the search must not lose the transmission: go on with a new file.
    log.error("DB append search error: %s", current_exception_message());
    return false;
  }
  if (!row) return false;
  const DbValue* path_value = row->find("file_path");
  if (!path_value || !path_value->is_text()) return false;
  const std::string path = path_value->as_text();
  if (!file_exists(path)) return false;

  const DbValue* id_value = row->find("id");
  _rec_id.reset();
  if (id_value && id_value->is_int()) _rec_id = id_value->as_int();
  double stored = 0.0;
  if (const DbValue* d = row->find("duration_s")) stored = d->as_number().value_or(0.0);
  // The close measures from here: the older audio plus the new, without the pause between.
  _started_at = _clock->time() - stored;
  _started_mono = _clock->monotonic() - stored;
  _continued_duration = stored;
  // Refused, the transmission goes to a new file of its own.
  if (!_mark_continuation_open(path)) return false;
  if (!_open_continuation(path)) return false;  // gone meanwhile: a file of its own
  if (!_container) {  // failed: tried again with the next snapshot
    _lost = LostTransmission{meta.split_key(), path, _failing.last_cause};
    return true;
  }
  _begin_continuation(meta, path);
  log.info("REC appended to older recording (search window %.0fs): %s", window, path);
  _status("REC appended \u2192 " + file_name_of(path));
  return true;
}

bool AudioRecorder::_mark_continuation_open(const std::string& target) {
  _marked_open = false;
  if (!_db || !_rec_id) return true;
  struct stat st {};
  // Gone (or no file of ours): the open that follows finds that, and the transmission goes
  // to a file of its own; the row has nothing to be marked for.
  std::string error;
  if (!stat_beneath(root_for(*_cfg, target), target, st, error) || !S_ISREG(st.st_mode)) return true;
  const int64_t size = static_cast<int64_t>(st.st_size);
  try {
    // Before the part is created: a process that dies from here on leaves a row that
    // recovery takes up, whatever its upload states say, with any part beside it.
    _db->mark_continuation_open(*_rec_id, size);
    _continued_size = size;
  } catch (...) {
    log.error("DB continuation mark error: %s; the transmission goes to a new file",
              current_exception_message());
    return false;
  }
  _marked_open = true;
  return true;
}

bool AudioRecorder::_open_continuation(const std::string& path) {
  const bool opened = _open_av(path, true);
  if (!opened || !_container) {
    // No part holds new audio: the row is as it was before the mark, and the destinations
    // that may have been refused their DONE while it was open get the file again.
    if (_marked_open && _rec_id) _restore_continued_row(*_rec_id, path, _continued_duration);
    _marked_open = false;
  }
  return opened;
}

void AudioRecorder::_restore_continued_row(int64_t rec_id, const std::string& path,
                                           double duration) {
  if (!_db) return;
  const bool s3_on = is_true(*_cfg, "s3", "enabled");
  const bool ftp_on = is_true(*_cfg, "ftp", "enabled");
  bool s3_mark = false;
  bool ftp_mark = false;
  try {
    std::optional<RecordingRow> row = _db->get_by_id(rec_id);
    if (!row) return;
    auto holds_it = [&](const char* column) {
      const DbValue* v = row->find(column);
      return v && v->is_text() && v->as_text() == S3State::DONE;
    };
    // A job that ended while the row was open may have been refused its DONE: every
    // destination that does not hold the file yet gets it again.
    s3_mark = s3_on && !holds_it("s3_state");
    ftp_mark = ftp_on && !holds_it("ftp_state");
    // The size the file had when the continuation began: the file as handed over, even
    // when it is gone by now (removed after its upload).
    _db->update_duration_and_pending(rec_id, duration, s3_mark, ftp_mark, _continued_size);
  } catch (...) {
    log.error("DB duration update error: %s", current_exception_message());
  }
  const std::string root = _cfg->get("recording", "folder", "");
  const std::pair<RecordingUploader*, const char*> destinations[] = {
      {s3_mark ? _s3.get() : nullptr, "s3"}, {ftp_mark ? _ftp.get() : nullptr, "ftp"}};
  for (const auto& [uploader, section] : destinations) {
    if (!uploader) continue;
    try {
      uploader->enqueue(path, root, _db, rec_id);
    } catch (...) {
      log.error("REC upload request error (%s): %s", section, current_exception_message());
    }
  }
}

void AudioRecorder::_begin_continuation(const RecordingMeta& meta, const std::string& path) {
  _current_meta = meta;
  _current_path = path;
  _set_display(file_name_of(path));
  _continuing = true;
  _part_started_at = _clock->time();
  _part_started_mono = _clock->monotonic();
}

// ---- encoding -------------------------------------------------------------------------

bool AudioRecorder::_open_av(const std::string& path, bool append, bool unclaimed) {
  if (append) join_step("open", path);
  const int64_t bit_rate = _mp3_bitrate_kbps() * 1000;
  std::string write_path = path;
  _append_target.reset();
  bool temp_claimed = false;
  const std::string root = root_for(*_cfg, path);
  std::string unlink_error;
  try {
    if (append) {
      // A continuation only ever writes its own temporary file: a continued file that is
      // gone (removed after its upload) must not come back under its name with only the new
      // audio, which its upload would put in place of the old.
      if (!is_regular_file_no_follow(root, path)) return _continued_file_gone(path);
      std::optional<std::string> temp = claim_temp_path(root, path);
      if (!temp) throw std::system_error(errno, std::generic_category(),
                                         "cannot create a file beside " + path);
      write_path = *temp;
      temp_claimed = true;
      // Once more now that the temporary file holds the place: gone between the two looks,
      // the open fails rather than write anything under the continued file's name.
      if (!is_regular_file_no_follow(root, path)) {
        unlink_beneath(root, write_path, unlink_error);
        return _continued_file_gone(path);
      }
      _append_target = path;
    }
    _open_path = write_path;
    _container = std::make_unique<Mp3Encoder>(write_path, bit_rate, _clock, root, unclaimed);
    _pts = 0;
  } catch (...) {
    _container.reset();
    const std::string message = current_exception_message();
    const std::string folder = parent_folder_of(path);
    if (_note_failure(cause_of(message), "open error: " + message + " | folder " + folder)) {
      log.error("REC open error: %s | folder %s%s\n%s", message, folder, kNotRecording,
                trace_text("AudioRecorder._open_av(" + path + ")"));
      _status("REC open error: " + message);
    }
    if (temp_claimed) unlink_beneath(root, write_path, unlink_error);  // holds no audio
  }
  return true;
}

bool AudioRecorder::_continued_file_gone(const std::string& path) {
  _container.reset();
  _open_path.reset();
  log.info("REC continued file is gone, the transmission goes to a file of its own: %s", path);
  return false;
}

void AudioRecorder::_write_pcm(std::string_view pcm) {
  const size_t samples = pcm.size() / 2;
  if (samples == 0) return;  // nothing to make a frame of
  try {
    _pts += static_cast<int64_t>(samples);
    int packets = _container->encode(reinterpret_cast<const uint8_t*>(pcm.data()), samples * 2);
    ++_encode_count;
    if (_encode_count <= 5 || _encode_count % 200 == 0) {
      log.debug("ENCODE #%d: %d pkts", _encode_count, packets);
    }
    if (_encode_count <= 2) {
      _status("ENCODE #" + std::to_string(_encode_count) + ": " + std::to_string(packets) +
              " pkts");
    }
  } catch (const Mp3SyncError& e) {
    // The audio was written and recording goes on; only its arrival on the disk is in
    // doubt until a later sync or the close's succeeds. Once per file: the next syncs
    // likely fail alike.
    if (!_sync_failed) {
      _sync_failed = true;
      log.error("REC sync error: %s \u2014 the audio may not be on the disk yet", e.what());
    }
  } catch (...) {
    const std::string message = current_exception_message();
    _cut_cause = cause_of(message);
    const std::string folder = parent_folder_of(_open_path.value_or(""));
    if (_note_failure(cause_of(message), "encode error: " + message + " | folder " + folder)) {
      log.error("REC encode error: %s | folder %s%s\n%s", message, folder, kNotRecording,
                trace_text("AudioRecorder._write_pcm"));
      _status("REC encode error: " + message);
    }
  }
}

// ---- closing --------------------------------------------------------------------------

std::optional<ClosedRecording> AudioRecorder::_close_file() {
  if (!_container) return std::nullopt;

  const double now_mono = _clock->monotonic();
  double duration = _started_mono ? now_mono - *_started_mono : 0.0;
  const double part_duration = _continuing ? now_mono - _part_started_mono : duration;
  bool discard = false;
  bool finished = false;
  double min_seconds = 3.0;
  try {
    std::unique_ptr<Mp3Encoder> output = std::move(_container);
    output->finish();
    finished = true;
    // The row will say this file holds the audio: its bytes reach the disk before that.
    std::string sync_error;
    if (_open_path && !sync_beneath(root_for(*_cfg, *_open_path), *_open_path, sync_error)) {
      log.error("REC sync error: %s", sync_error);
    }
    const std::string min_text = _cfg->get("recording", "min_audio_seconds", "3");
    auto parsed = parse_float(min_text);
    min_seconds = parsed.value_or(3.0);
    if (!std::isfinite(min_seconds)) {
      // inf would discard every recording with its row; nan would keep every one.
      _warn_setting_once("min_audio_seconds", min_text, "3");
      min_seconds = 3.0;
    }
  } catch (...) {
    const std::string message = current_exception_message();
    if (!finished) _cut_cause = cause_of(message);  // the last frames did not reach the file
    // While recording fails, the close fails for the same cause: counted with the rest.
    if (!_failing.active || _note_failure(cause_of(message), "close error: " + message)) {
      log.error("REC close error: %s", message);
    }
  }

  // What was written is read once: whether it holds audio, and how many seconds.
  const std::string written = _open_path.value_or(_current_path.value_or(""));
  const detail::AudioMeasure written_audio =
      written.empty() ? detail::AudioMeasure{} : detail::measure_mp3_audio(written, root_for(*_cfg, written));
  // The rules judge the audio the recording holds, as its row and tag will state it: a
  // continuation counts the audio of the file it continues. A file that cannot be read
  // back is judged on the wall clock, as nothing better is known.
  const double earlier = _continuing ? _continued_duration : 0.0;
  const double held = written_audio.has_audio() || written_audio.holds_nothing()
                          ? earlier + written_audio.seconds
                          : duration;
  // A file without a single MP3 audio frame (a full or read-only disk took every write) is
  // no recording: it goes with its row, as a recording too short to keep does. A
  // transmission too short to keep anyway is only that.
  std::string no_audio_because;
  if (written_audio.holds_nothing() && !(min_seconds > 0 && duration < min_seconds)) {
    no_audio_because = _failing.active && !_failing.last_cause.empty() ? _failing.last_cause
                                                                       : "nothing was written to it";
  }
  // A recording the disk cut short is judged like any other, on what reached the disk:
  // a kept recording always holds at least the minimum.
  const double judged = held;
  discard = no_audio_because.empty() && min_seconds > 0 && judged < min_seconds;

  std::optional<ClosedRecording> result;
  if (discard || !no_audio_because.empty()) {
    if (_continuing) {
      // Only the new part goes: the file it continues may already be kept and uploaded.
      // Gone for good (its folder synced) before the row leaves its open state: a part that
      // came back after a power cut would be joined to a row that no longer expects it.
      std::string unlink_error;
      if (_open_path && !unlink_beneath(root_for(*_cfg, *_open_path), *_open_path, unlink_error)) {
        if (errno != ENOENT) log.error("REC discard unlink error: %s", unlink_error);
      }
      if (_marked_open && _rec_id && _current_path) {
        _restore_continued_row(*_rec_id, *_current_path, _continued_duration);
      }
    } else {
      // Durably gone before its row: a file that came back after a power cut would be a
      // recording no row lists.
      std::string unlink_error;
      if (_current_path && file_exists(*_current_path) &&
          !unlink_beneath(root_for(*_cfg, *_current_path), *_current_path, unlink_error)) {
        log.error("REC discard unlink error: %s", unlink_error);
      }
      if (_db && _rec_id) {
        try {
          _db->delete_record(*_rec_id);
        } catch (...) {
          log.error("DB delete (short recording) error: %s", current_exception_message());
        }
      }
    }
    // The line after the work: a cut before it leaves what the next start mends, never a
    // line that says a recording went while its file or row is still there.
    if (discard) {
      // With as many decimals as it takes for the two to differ ("2.96s < 3.00s min").
      int decimals = 1;
      while (decimals < 3 && format_fixed(judged, decimals) == format_fixed(min_seconds, decimals)) ++decimals;
      log.info("REC discarded (too short): %s  (%ss < %ss min)", _current_path.value_or(""),
               format_fixed(judged, decimals), format_fixed(min_seconds, decimals));
      if (!_cut_cause.empty()) {
        // Not a short transmission: the disk took only its first seconds.
        log.warning("REC cut short by the disk: %s  (%.1fs of %.1fs reached it, too short to keep: %s)",
                    _current_path.value_or(""), judged, earlier + part_duration, _cut_cause);
      }
    } else {
      log.warning("REC transmission not recorded: no audio reached %s (%s)",
                  _current_path.value_or(""), no_audio_because);
    }
    _append_target.reset();
  } else {
    bool joined = false;
    std::optional<detail::AudioMeasure> joined_audio;
    if (_append_target) {
      if (finished) joined_audio = _join_append_file();
      joined = joined_audio.has_value();
      if (!joined) {
        const bool restore = _marked_open && _rec_id;
        const int64_t continued_id = restore ? *_rec_id : 0;
        const std::string continued_path = *_append_target;
        // The part first, under a name and row of its own; a process that dies before the
        // continued row is restored leaves that row open, which recovery finishes.
        _keep_part_separately(part_duration, duration);
        if (restore) _restore_continued_row(continued_id, continued_path, _continued_duration);
      }
      _append_target.reset();
    }
    // The length is the audio the file holds, measured as recovery measures it: the wall
    // clock would count a pause within a resume, or audio that the disk refused. A joined
    // file is the continued one with the part's audio after it, read once more as a whole
    // by the join (which made its header frame describe it).
    if (joined && _current_path) {
      if (joined_audio->has_audio()) duration = joined_audio->seconds;
    } else if (written_audio.has_audio()) {
      duration = written_audio.seconds;
    }
    bool complete = finished;
    if (finished && _current_meta && _current_path) {
      complete = _tag_recording(*_current_path, *_current_meta,
                                _started_at.value_or(_clock->time()), duration);
    }
    // Recording works again once a whole recording reached the disk, tag included: a full
    // disk may still take the first packets of a file (the room a removed temporary file
    // left) and refuse the rest.
    if (complete && _current_path) _note_recording_works(*_current_path);
    if (_current_meta && _current_path) {
      _resume_cache[_current_meta->split_key()] = ResumeEntry{
          *_current_path, _clock->monotonic(), _rec_id, _started_at, _started_mono, duration};
      log.info("REC closed: %s  (%.1fs)", *_current_path, duration);
      if (!_cut_cause.empty()) {
        // Kept and handed over as it is, but the operator must not take it for whole.
        log.warning("REC cut short by the disk: %s  (%.1fs of %.1fs kept: %s)", *_current_path,
                    written_audio.has_audio() ? written_audio.seconds : 0.0, part_duration, _cut_cause);
      }
      result = ClosedRecording{_current_meta->system, _current_meta->dept,
                               _current_meta->channel, file_name_of(*_current_path)};
    }
    if (_current_path) {
      const std::string root = _cfg->get("recording", "folder", "");
      const bool s3_on = is_true(*_cfg, "s3", "enabled");
      const bool ftp_on = is_true(*_cfg, "ftp", "enabled");
      if (_db && _rec_id && _current_meta) {
        // The length and the upload marks go in together, before any job exists: a process
        // that dies after this finds the row PENDING at its next start, and one that dies
        // before it finds a row that recovery finishes. Two writes would leave a window in
        // which the row is timed (so recovery passes it by) but marked for nobody.
        try {
          _db->update_duration_and_pending(*_rec_id, duration, s3_on, ftp_on);
        } catch (...) {
          log.error("DB duration update error: %s", current_exception_message());
        }
      }
      // S3 first, then FTP.
      struct Destination {
        RecordingUploader* uploader;
        bool enabled;
        const char* section;
      };
      const Destination destinations[] = {{_s3.get(), s3_on, "s3"}, {_ftp.get(), ftp_on, "ftp"}};
      for (const auto& [uploader, enabled, section] : destinations) {
        if (!uploader || !enabled) continue;
        try {
          uploader->enqueue(*_current_path, root, _db, _rec_id);
        } catch (...) {
          log.error("REC upload request error (%s): %s", section, current_exception_message());
        }
      }
    }
  }

  _container.reset();
  _pts = 0;
  _pending_open.reset();
  _set_display("");
  _current_meta.reset();
  _current_path.reset();
  _continuing = false;
  _marked_open = false;
  _cut_cause.clear();
  return result;
}

std::optional<detail::AudioMeasure> AudioRecorder::_join_append_file() {
  const std::string target = *_append_target;
  const std::string temp = _open_path.value_or("");
  detail::AudioMeasure joined;
  try {
    joined = detail::join_continuation_file(target, temp, -1, root_for(*_cfg, target));
  } catch (...) {
    log.error("REC concat error: %s", current_exception_message());
    return std::nullopt;
  }
  // The tag is written only after this: while the temporary file exists, the target is
  // its size before the join plus (part of) the temporary file, which recovery relies on.
  std::string unlink_error;
  if (!unlink_beneath(root_for(*_cfg, temp), temp, unlink_error)) {
    log.warning("REC appended, but the temporary file stays: %s", unlink_error);
  }
  log.info("REC appended to: %s", target);
  return joined;
}

void AudioRecorder::_keep_part_separately(double part_duration, double& duration) {
  const std::string temp = _open_path.value_or("");
  std::string path = temp;
  _started_at = _part_started_at;
  _started_mono = _part_started_mono;
  duration = part_duration;
  _rec_id.reset();
  auto insert_row = [this](const std::string& file) {
    if (!_db || !_current_meta) return;
    try {
      _rec_id = _db->insert_recording(*_current_meta, file, _part_started_at, 0.0);
    } catch (...) {
      log.error("DB insert error: %s", current_exception_message());
    }
  };
  // Never the continued file's own name, not even when that file is gone (removed after its
  // upload): its row and its uploaded copies keep that name, and the part must not replace them.
  const std::string root = root_for(*_cfg, *_append_target);
  std::string error;
  if (std::optional<std::string> own = claim_free_path(*_append_target, 2, _db.get(), root)) {
    // The row first, on the empty name: a process that dies before the part has moved
    // leaves an open row without audio (the next start deletes both) and the part beside
    // the continued row, still open (the next start joins it). Moved first, a cut would
    // leave a recording that no row lists, never uploaded.
    insert_row(*own);
    // Its folder synced before the row's name holds the audio.
    if (rename_beneath(root, temp, *own, error)) {
      path = *own;
    } else {
      unlink_beneath(root, *own, error);
      // An open row whose file is gone and that no destination holds: the next start
      // removes it, should this stop here.
      if (_rec_id) {
        try {
          _db->delete_record(*_rec_id);
        } catch (...) {
          log.error("DB delete error: %s", current_exception_message());
        }
        _rec_id.reset();
      }
      insert_row(temp);
    }
  } else {
    insert_row(temp);
  }
  _current_path = path;
  log.warning("REC continuation kept as a recording of its own: %s", path);
}

void AudioRecorder::_notify_recorded_locally(const std::optional<ClosedRecording>& closed) {
  if (!closed || !_notifier) return;
  try {
    _notifier->send_recorded_locally(*_cfg, closed->system, closed->department, closed->channel,
                                     closed->filename, _esn);
  } catch (...) {
    log.exception("Signal notification (recorded locally) failed");
  }
}

// ---- tags -----------------------------------------------------------------------------

id3::Tag AudioRecorder::_build_id3_tag(const RecordingMeta& meta, double started_at,
                                       double duration_s) {
  const std::string start_date = format_local_time(started_at, "%Y-%m-%d");
  const std::string start_time = format_local_time(started_at, "%Y-%m-%d %H:%M:%S");
  const std::string rssi = std::to_string(meta.rssi);
  const auto length_ms = static_cast<long long>(std::trunc(duration_s * 1000.0));
  id3::Tag t;
  t.add_text("TIT2", meta.channel);
  t.add_text("TPE1", meta.system);
  t.add_text("TALB", meta.dept);
  t.add_text("TCON", "Scanner");
  t.add_text("TDRC", start_date);
  t.add_text("TLEN", std::to_string(length_ms));
  t.add_user_text("Frequency", meta.frequency);
  t.add_user_text("ESN", meta.esn);
  t.add_user_text("Modulation", meta.mod);
  t.add_user_text("Tone", meta.tone);
  t.add_user_text("RSSI", rssi);
  t.add_user_text("System", meta.system);
  t.add_user_text("Department", meta.dept);
  t.add_user_text("Channel", meta.channel);
  t.add_user_text("StartTime", start_time);
  t.add_user_text("Duration", format_fixed(duration_s, 1) + "s");
  t.add_text("TIT3", meta.frequency);
  t.add_comment("eng", "",
                "ESN:" + meta.esn + " FREQ:" + meta.frequency + " CH:" + meta.channel +
                    " SYS:" + meta.system + " MOD:" + meta.mod + " RSSI:" + rssi + " " +
                    start_time);
  return t;
}

bool AudioRecorder::_tag_recording(const std::string& path, const RecordingMeta& meta,
                                   double started_at, double duration_s) {
  try {
    id3::save_tag_beneath(root_for(*_cfg, path), path,
                          _build_id3_tag(meta, started_at, duration_s));
    log.info("ID3 tags written: %s  (dur=%.1fs)", file_name_of(path), duration_s);
    return true;
  } catch (...) {
    // A full disk refuses the tag's copy first, then the audio: one episode, one error.
    const std::string message = current_exception_message();
    if (_note_failure(cause_of(message), "ID3 tag error: " + message)) {
      log.error("ID3 tag error: %s\n%s", message,
                trace_text("AudioRecorder._write_id3_tags(" + path + ")"));
    }
    return false;
  }
}

void AudioRecorder::_write_id3_tags(const std::string& path, const RecordingMeta& meta,
                                    double started_at, double duration_s, const std::string& root) {
  try {
    id3::save_tag_beneath(root, path,
                          _build_id3_tag(meta, started_at, duration_s));
    log.info("ID3 tags written: %s  (dur=%.1fs)", file_name_of(path), duration_s);
  } catch (...) {
    log.error("ID3 tag error: %s\n%s", current_exception_message(),
              trace_text("AudioRecorder._write_id3_tags(" + path + ")"));
  }
}

// ---- settings and small helpers -------------------------------------------------------

double AudioRecorder::_resume_timeout() {
  const std::string text = _cfg->get("recording", "resume_timeout", kResumeTimeoutDefault);
  auto v = parse_float(text);
  if (v && std::isfinite(*v)) return *v;  // nan would turn resuming off without a word
  _warn_setting_once("resume_timeout", text, kResumeTimeoutDefault);
  return std::stod(kResumeTimeoutDefault);
}

int64_t AudioRecorder::_mp3_bitrate_kbps() {
  const std::string text = _cfg->get("recording", "mp3_bitrate", kBitrateDefault);
  auto v = parse_int(text);
  if (v && *v > 0 && *v <= 1000000) return *v;
  _warn_setting_once("mp3_bitrate", text, kBitrateDefault);
  return std::stoll(kBitrateDefault);
}

void AudioRecorder::_warn_setting_once(const std::string& key, const std::string& value,
                                       const std::string& fallback) {
  if (!_warned.insert(key + "=" + value).second) return;
  log.warning("REC setting recording.%s=%r is not usable; using %s", key, value, fallback);
}

bool AudioRecorder::_note_failure(const std::string& cause, const std::string& what) {
  const double now = _clock->monotonic();
  if (!_failing.active) {
    _failing = FailureEpisode{};
    _failing.active = true;
    _failing.started_mono = now;
    _failing.reported_mono = now;
  }
  ++_failing.total;
  _failing.last = what;
  _failing.last_cause = cause;
  _failing.last_logged = _failing.causes.insert(cause).second;
  if (_failing.last_logged) return true;
  ++_failing.unreported;
  if (now - _failing.reported_mono >= kFailureSummaryInterval) {
    log.warning("REC still not recording: %d more errors in the last %.0fs (last: %s)",
                _failing.unreported, now - _failing.reported_mono, what);
    _failing.unreported = 0;
    _failing.reported_mono = now;
  }
  return false;
}

void AudioRecorder::_report_lost_transmission() {
  // As for a transmission whose file the disk refused: one line for each one lost.
  log.warning("REC transmission not recorded: no audio reached %s (%s)", _lost->path, _lost->cause);
  _lost.reset();
}

void AudioRecorder::_note_recording_works(const std::string& path) {
  if (!_failing.active) return;
  log.info("REC recording works again after %d errors in %.0fs: %s", _failing.total,
           _clock->monotonic() - _failing.started_mono, path);
  _failing = FailureEpisode{};
}

void AudioRecorder::_status(const std::string& text) {
  if (!_on_status) return;
  try {
    _on_status(text);
  } catch (...) {
    log.exception("REC status callback failed");
  }
}

void AudioRecorder::_set_display(std::string text) {
  MutexLock l(_display_lock);
  _rec_filename = std::move(text);
}

std::string AudioRecorder::_recordings_root() const {
  std::optional<std::string> root = _cfg->find("recording", "folder");
  if (!root) throw std::runtime_error("setting recording.folder is missing");
  return *root;
}

}  // namespace korvel
