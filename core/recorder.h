// The audio recorder: turns the scanner's status snapshots and its decoded PCM audio into
// tagged MP3 files, database rows, upload requests and one "recorded locally" notice per
// kept recording.
//
// Life of a transmission. A PLAYING snapshot schedules an open; the next PCM chunk performs
// it: the file of the same channel closed at most `recording.resume_timeout` seconds ago is
// continued (resume), or, when enabled, a recent database row of the same channel is
// continued (append), or a new file and row are made. Every chunk is encoded into the open
// file. A snapshot that is not PLAYING, or a change of system, department, channel or
// frequency, closes the file: it is finished, a continuation is joined to the file it
// continues, and then either discarded as too short or tagged, timed in the database,
// queued with the enabled uploaders and announced.
//
// Continuations and crashes. Before the temporary file of a continuation is created, its
// row is marked open again (duration 0, file size the continued file's size before the
// join), and only the hand-over of the close ends that mark (or, when that file cannot be
// opened, the row's earlier state put back). A process that dies in between leaves an
// open row and perhaps the temporary file "<stem>.tmp.mp3" (or "<stem>.N.tmp.mp3"), half
// joined or not: recovery (core/recovery.h) finishes both at the next start. A continuation
// that is dropped (too short, or kept as a recording of its own when the join fails) hands
// its continued file over again as it was, for the destinations that do not hold it yet.
//
// Threads. notify_snapshot comes from the poller thread, feed_pcm from the audio-client
// thread, stop from the thread that stops the session. None of them touches the disk or
// the database: each hands its event (the snapshot, a copy of the chunk, the stop) to a
// bounded queue and returns. The recorder's own thread "recorder-writer" takes the events
// in the order they came and does all the work (the open with its folders and syncs, the
// encoding and its periodic sync, the close with its measure, tag, database writes and
// upload requests) under one mutex, so a slow or stalled disk delays the file but never the
// thread that reads the network or the poller. The writer is started with the first event
// and ends after a stop has been handled; a later event starts it again. Each event carries
// the time it came in (audio wakes the writer in batches of about 0.1 s, every other event
// at once): the recorder's clock reads that time while the event is handled, so
// names, start stamps, the resume window and the sync pace are those of the audio, however
// late the disk lets the writer handle it.
// The queue holds at most QUEUE_SECONDS of audio. Audio that finds it full is dropped,
// with one WARNING for the episode and one line when the queue has room again; a kill or
// a power cut loses at most what the queue held plus the audio since the file's last sync.
// The notice is sent on the writer after the mutex has been released.
// current_file, flush and clear_pending may be called from any thread; current_file never
// waits for the recorder's mutex.
//
// Ownership. When the recorder is owned by a std::shared_ptr (as the session owns it), the
// writer holds it while it handles an event, so the recorder outlives a stop that gave up
// waiting for a stalled disk and finishes its recording when the disk answers; its
// destructor never waits. A recorder owned otherwise (tests) waits in its destructor for the
// event under way; events still queued then are dropped.
//
// Lock order: the recorder's mutex first; the configuration's, the database's and the
// upload queues' locks are taken inside it, one at a time, never the other way round.
//
// Clocks. Durations and the resume window are measured on the monotonic clock of the given
// Clock; its wall clock only stamps file names, rows and tags, so a step of the system clock
// neither discards nor mis-times a recording.
//
// Blocking. Only the writer blocks on the disk and the database: the open (folder creation,
// encoder set-up, database insert) when the first chunk of a transmission is handled, the
// close (flush, join, tag rewrite, database update) when the snapshot that ends it is.
// stop waits for the writer at most its time-out.
//
// Errors. File, encoder and database failures are logged (and reported through
// on_status where a person should see them) and absorbed: a recording is never lost to
// them. A failure to record that lasts (a full disk, a read-only recordings folder) is one
// error naming the folder, the cause and that audio is not being recorded; its repeats are
// counted, not logged, with one summary a minute at most, and one line says when a whole
// recording reaches the disk again. A failed periodic sync is one error of its own per
// file ("REC sync error: ... the audio may not be on the disk yet"): writing goes on. What
// else escapes the work of an event (a missing `recording.folder` key, an allocation
// failure) is logged on the writer as "REC writer error: %s" with its trace, and the next
// event is handled as usual.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/mutex.h"
#include "core/base/thread_annotations.h"
#include "core/config.h"
#include "core/database.h"
#include "core/models.h"
#include "core/platform/id3.h"
#include "core/recording_files.h"

namespace korvel {

class Mp3Encoder;

// Where a kept recording is queued for upload (one per destination: S3, FTP).
class RecordingUploader {
 public:
  virtual ~RecordingUploader() = default;
  // Queues the file at `local_path` for upload; its remote name is its path relative to
  // `recordings_root`. When both `db` and `rec_id` are given, the row is marked PENDING
  // first (a row whose upload is DONE keeps DONE; the recorder's close has usually marked
  // it already, together with its length). Returns at once (the upload runs on the
  // uploader's own thread) and never throws.
  virtual void enqueue(const std::string& local_path, const std::string& recordings_root,
                       std::shared_ptr<DatabaseBackend> db = nullptr,
                       std::optional<int64_t> rec_id = std::nullopt) = 0;
};

namespace detail {
// Claims the name of a new recording beside `path`: `path` itself when free and `first` is
// 1, else the first free "stem-N.ext" from N = max(first, 2). A name is free when no file
// has it (not even a link) and no row of `db` holds it: a recording removed after its
// upload still owns its name at the destinations. Asked from `first` 2 on beside a
// numbered recording ("x-2.mp3", when "x.mp3" is taken), the number goes on the original
// stem ("x-3.mp3"), never a second one ("x-2-2.mp3"). The file is created empty and its
// folder synced, so no other writer can take the name and a row may point at it.
// Returns the path claimed, or nullopt when the folder refuses new files (errno set).
// Without `db` only the files are looked at: every caller that has the recordings
// database passes it. A failing look-up is logged as "DB name look-up error: %s" and the
// files alone decide. Cost: one look-up in the database's file_path index and one lstat
// per name tried.
// With `root` (the recordings folder) each name is created beneath it with no link
// followed on the way (see open_beneath): a link in the way fails the claim (ELOOP).
std::optional<std::string> claim_recording_path(const std::string& path, int first = 1,
                                                DatabaseBackend* db = nullptr,
                                                const std::string& root = "");

}  // namespace detail

// A kept recording as the notice describes it.
struct ClosedRecording {
  std::string system;
  std::string department;
  std::string channel;
  std::string filename;  // the file name with its ".mp3", no folder
  bool operator==(const ClosedRecording&) const = default;
};

// The "recorded locally" notice.
class RecordedLocallyNotifier {
 public:
  virtual ~RecordedLocallyNotifier() = default;
  // Announces one kept recording. The implementation decides by its own settings in `cfg`
  // (notifications enabled, notify_recorded_locally) whether anything is sent, adds the
  // scanner's identity from `cfg`, sends on a thread of its own and returns at once. The
  // recorder calls it without holding its mutex; an exception is logged and forgotten.
  virtual void send_recorded_locally(const ConfigMap& cfg, const std::string& system,
                                     const std::string& department, const std::string& channel,
                                     const std::string& filename, const std::string& esn) = 0;
};

// Whether this process can record at all (the MP3 encoder is available); found out once.
// Without it feed_pcm and the scheduling of an open do nothing.
bool recorder_av_available();

class AudioRecorder : public std::enable_shared_from_this<AudioRecorder> {
 public:
  static constexpr int SAMPLE_RATE = 8000;
  static constexpr int CHANNELS = 1;
  static constexpr const char* SAMPLE_FMT = "s16";

  // Audio the writer's queue holds at most, in seconds; a chunk that finds it full is
  // dropped. Short, because a kill or a power cut loses what it holds.
  static constexpr double QUEUE_SECONDS = 30.0;
  // How long stop waits for the writer to close the recording, in seconds.
  static constexpr double STOP_TIMEOUT_S = 10.0;

  // What current_file shows while an open waits for the first chunk.
  static constexpr const char* WAITING_TEXT = "\u23f3 waiting for audio stream\u2026";

  using StatusCallback = std::function<void(const std::string&)>;

  // Builds an idle recorder. Opens nothing, starts no thread (the writer starts with the
  // first event), reads no setting.
  //   cfg           the configuration, read at each use, never written
  //   esn           the scanner's serial number, copied into every recording
  //   on_status     short texts for a person ("REC → name.mp3"); called on the writer
  //                 with the recorder's mutex held, so it must not call back into the
  //                 recorder; an exception from it is logged and ignored
  //   s3_uploader, ftp_uploader   where kept recordings are queued (null: that upload is
  //                 off); each is asked only while its `enabled` setting reads "true"
  //   db            the recordings database, or null (no rows)
  //   notifier      the "recorded locally" notice, or null (none)
  //   clock         monotonic for durations, wall for names, rows and tags; read on the
  //                 caller's thread when an event comes in
  AudioRecorder(std::shared_ptr<const ConfigMap> cfg, std::string esn, StatusCallback on_status,
                std::shared_ptr<RecordingUploader> s3_uploader = nullptr,
                std::shared_ptr<RecordingUploader> ftp_uploader = nullptr,
                std::shared_ptr<DatabaseBackend> db = nullptr,
                std::shared_ptr<RecordedLocallyNotifier> notifier = nullptr,
                std::shared_ptr<Clock> clock = system_clock());
  // Drops an open file without finishing it, and the events still queued (call stop first
  // to keep it). Waits for the event under way only when no shared_ptr owns the recorder.
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // One poll result (poller thread). Queued for the writer; returns at once. PLAYING
  // schedules an open (or, on another channel, closes the open file and schedules the new
  // channel's; after a failed open, schedules it again); any other state ends the
  // transmission and closes the file. The notice of a closed recording is sent after the
  // mutex is released. A snapshot that would change nothing after the one queued just
  // before it (the same state and channel, no audio between) is not queued again.
  void notify_snapshot(const ScannerSnapshot& snapshot) EXCLUDES(_lock);
  // One chunk of s16le mono 8 kHz PCM, any length (audio-client thread). Queued (copied)
  // for the writer; returns at once, never waiting for the disk. The writer performs a
  // scheduled open first, then encodes the chunk when a file is open, else drops it. A
  // chunk that finds QUEUE_SECONDS of audio queued is dropped (see Threads above).
  void feed_pcm(std::string_view pcm) EXCLUDES(_lock);
  // Ends the session's recording: after what was queued before it, closes (and keeps or
  // discards) an open file, drops a scheduled open, restarts the chunk count. Waits for
  // that at most `timeout_s` seconds (negative: no bound) and returns whether it was done;
  // when not, the writer still does it once the disk answers, and a warning says so. May
  // be called more than once. The resume cache is kept.
  bool stop(double timeout_s = STOP_TIMEOUT_S) EXCLUDES(_lock);
  // Drops a scheduled open that still waits for audio (queued like the events above).
  void clear_pending() EXCLUDES(_lock);
  // Waits until every event handed in before the call has been handled, at most
  // `timeout_s` seconds (negative: no bound). Returns whether it was.
  bool flush(double timeout_s = -1.0);
  // "⏳ waiting for audio stream…" while an open waits, the file name while recording,
  // else empty, as far as the writer has come. Never waits for the recorder's mutex.
  std::string current_file() const EXCLUDES(_display_lock);

  // The tag of a kept recording, frames in their fixed order; frames with empty text are
  // left out when written. `started_at` is wall-clock epoch seconds (shown as local time).
  static id3::Tag _build_id3_tag(const RecordingMeta& meta, double started_at,
                                 double duration_s);
  // Writes that tag into the file (ID3v2.3, replacing the file's own). Never throws: a
  // failure is logged as "ID3 tag error: %s\n%s" and the file is left as the writer left it.
  // With `root` (the recordings folder) the tag writer acts beneath it (save_tag_beneath).
  static void _write_id3_tags(const std::string& path, const RecordingMeta& meta,
                              double started_at, double duration_s,
                              const std::string& root = "");

 private:
  // A snapshot as queued, with the channel it plays (none when not PLAYING).
  struct QueuedSnapshot {
    ScannerSnapshot snapshot;
    std::optional<SplitKey> key;
  };
  // What the entry points hand the writer, with the time it came in.
  struct WriterJob {
    enum class Kind { Snapshot, Pcm, Stop, ClearPending };
    Kind kind = Kind::Pcm;
    std::shared_ptr<const QueuedSnapshot> snapshot;
    std::string pcm;
    double mono = 0.0;
    double wall = 0.0;
    uint64_t seq = 0;  // handed-in order, from 1
  };
  struct Writer;
  class EventClock;

  // Hands `job` to the writer (starting it when none runs); returns its sequence number
  // (a snapshot merged into the one queued before it: that one's), or 0 when it was dropped.
  uint64_t _push(WriterJob job) EXCLUDES(_lock);
  bool _wait_handled(uint64_t seq, double timeout_s);
  // The writer's loop: takes the queued jobs in order, all that are queued at a time, until
  // a stop was handled and nothing more is queued, or the recorder is gone.
  static void _writer_loop(const std::shared_ptr<Writer>& w, const std::weak_ptr<AudioRecorder>& owner,
                           AudioRecorder* unowned);
  void _handle(const WriterJob& job) EXCLUDES(_lock);
  // The work of each entry point, on the writer.
  void _handle_snapshot(const ScannerSnapshot& snapshot) EXCLUDES(_lock);
  void _handle_pcm(std::string_view pcm) EXCLUDES(_lock);
  void _handle_stop() EXCLUDES(_lock);
  void _handle_clear_pending() EXCLUDES(_lock);

  // A recording closed moments ago that an open of the same channel may continue, with the
  // row id and start stamps it was closed with.
  struct ResumeEntry {
    std::string path;
    double closed_mono = 0.0;
    std::optional<int64_t> rec_id;
    std::optional<double> started_at;    // wall
    std::optional<double> started_mono;  // monotonic
    double duration = 0.0;  // stored at that close; restored when a continuation is dropped
  };

  void _open_file(const RecordingMeta& meta) REQUIRES(_lock);
  void _do_open_file(const RecordingMeta& meta) REQUIRES(_lock);
  bool _try_append_to_older_recording(const RecordingMeta& meta) REQUIRES(_lock);
  // Opens the encoder on `path`, or in append mode on a temporary file beside it. False
  // (nothing open, nothing to report) only when the continued file is not there, or no
  // longer a regular file of its own: the caller then records into a new file.
  // `unclaimed`: `path` is a name the claim could not take (the folder refused it); the
  // file is then made only if no file has that name, never truncated.
  bool _open_av(const std::string& path, bool append, bool unclaimed = false) REQUIRES(_lock);
  bool _continued_file_gone(const std::string& path) REQUIRES(_lock);
  void _write_pcm(std::string_view pcm) REQUIRES(_lock);
  std::optional<ClosedRecording> _close_file() REQUIRES(_lock);
  // Joins the continuation `_open_path` to `_append_target` and returns what the joined
  // file holds; nullopt when it could not be joined (the target is then as it was before).
  std::optional<detail::AudioMeasure> _join_append_file() REQUIRES(_lock);
  // Makes the unjoined continuation a recording of its own (file and row), under a name that
  // is never the continued file's.
  void _keep_part_separately(double part_duration, double& duration) REQUIRES(_lock);
  // Marks the row `_rec_id` of a continuation of `target` open again, before its part is
  // created; false when that write failed (the continuation must then not go on). True
  // without a row, or when `target` is no regular file any more (not marked then).
  bool _mark_continuation_open(const std::string& target) REQUIRES(_lock);
  // Opens the part of a continuation of `path` (`_open_av`), after the mark. When no part
  // could be opened, the marked row is restored (`_restore_continued_row`). Returns as
  // `_open_av` does.
  bool _open_continuation(const std::string& path) REQUIRES(_lock);
  // Ends the open mark of a continued row whose file stays as it was: its `duration` and the
  // size the file had at the mark again, and a new hand-over to each enabled destination
  // that does not hold the file yet.
  void _restore_continued_row(int64_t rec_id, const std::string& path, double duration)
      REQUIRES(_lock);
  void _notify_recorded_locally(const std::optional<ClosedRecording>& closed) EXCLUDES(_lock);
  // _write_id3_tags for the recorder's own close: a failure is one of the episode's
  // failures to record (logged in full when its cause is new, else counted).
  // Returns whether the tag was written.
  bool _tag_recording(const std::string& path, const RecordingMeta& meta, double started_at,
                      double duration_s) REQUIRES(_lock);

  // The continuation of a file that was just opened by a resume or an append.
  void _begin_continuation(const RecordingMeta& meta, const std::string& path) REQUIRES(_lock);
  double _resume_timeout() REQUIRES(_lock);
  int64_t _mp3_bitrate_kbps() REQUIRES(_lock);
  void _warn_setting_once(const std::string& key, const std::string& value,
                          const std::string& fallback) REQUIRES(_lock);
  // A failure to record into the recordings folder (folder, open, encoding, close), by its
  // cause (the system's text, "No space left on device"). The first failure of a cause in
  // an episode returns true: the caller logs it in full. Repeats return false and are only
  // counted, with at most one summary line a minute while the episode lasts.
  bool _note_failure(const std::string& cause, const std::string& what) REQUIRES(_lock);
  // A whole recording reached the disk at `path`: ends an episode of failures with one line.
  void _note_recording_works(const std::string& path) REQUIRES(_lock);
  void _status(const std::string& text);
  void _set_display(std::string text) EXCLUDES(_display_lock);
  std::string _recordings_root() const;

  const std::shared_ptr<const ConfigMap> _cfg;
  const std::string _esn;
  const StatusCallback _on_status;
  const std::shared_ptr<RecordingUploader> _s3;
  const std::shared_ptr<RecordingUploader> _ftp;
  const std::shared_ptr<DatabaseBackend> _db;
  const std::shared_ptr<RecordedLocallyNotifier> _notifier;
  // The caller's clock, read when an event comes in.
  const std::shared_ptr<Clock> _source_clock;
  // The time of the event being handled; what the writer's work reads as `_clock`.
  const std::shared_ptr<EventClock> _event_clock;
  const std::shared_ptr<Clock> _clock;
  // The queue and the writer thread; shared with that thread.
  const std::shared_ptr<Writer> _writer;

  mutable Mutex _lock ACQUIRED_BEFORE(_display_lock);
  bool _is_playing GUARDED_BY(_lock) = false;
  std::optional<RecordingMeta> _current_meta GUARDED_BY(_lock);
  std::optional<std::string> _current_path GUARDED_BY(_lock);
  std::map<SplitKey, ResumeEntry> _resume_cache GUARDED_BY(_lock);
  // The open MP3 output (muxer, encoder and sample FIFO); null while no file is open.
  std::unique_ptr<Mp3Encoder> _container GUARDED_BY(_lock);
  int64_t _pts GUARDED_BY(_lock) = 0;
  std::optional<RecordingMeta> _pending_open GUARDED_BY(_lock);
  std::optional<std::string> _append_target GUARDED_BY(_lock);
  std::optional<std::string> _open_path GUARDED_BY(_lock);
  std::optional<double> _started_at GUARDED_BY(_lock);    // wall, epoch seconds
  std::optional<double> _started_mono GUARDED_BY(_lock);  // monotonic, for the duration
  std::optional<int64_t> _rec_id GUARDED_BY(_lock);
  int64_t _pcm_count GUARDED_BY(_lock) = 0;
  int64_t _encode_count GUARDED_BY(_lock) = 0;
  // Set while the open file continues an earlier one (resume or append): the start of the
  // new part, for keeping it on its own when it cannot be joined.
  bool _continuing GUARDED_BY(_lock) = false;
  double _part_started_at GUARDED_BY(_lock) = 0.0;
  double _part_started_mono GUARDED_BY(_lock) = 0.0;
  // Set while the continued row is marked open in the database, with the duration it had.
  bool _marked_open GUARDED_BY(_lock) = false;
  double _continued_duration GUARDED_BY(_lock) = 0.0;
  int64_t _continued_size GUARDED_BY(_lock) = 0;  // the continued file's size at the mark
  // A periodic sync of the open file failed: logged once per opened file.
  bool _sync_failed GUARDED_BY(_lock) = false;
  // Why the disk refused part of the open recording's audio (the system's text), or empty.
  std::string _cut_cause GUARDED_BY(_lock);
  // Unreadable setting values already warned about ("key=value").
  std::set<std::string> _warned GUARDED_BY(_lock);
  // An episode of failures to record: from the first failure until audio reaches a file.
  struct FailureEpisode {
    bool active = false;
    double started_mono = 0.0;
    double reported_mono = 0.0;  // the first error or the last summary
    int64_t total = 0;           // failures, the first included
    int64_t unreported = 0;      // failures since the last line
    std::string last;            // the latest failure, for the summary
    std::string last_cause;      // its cause ("No space left on device")
    bool last_logged = false;    // whether the latest failure was logged in full
    std::set<std::string> causes;  // causes already logged in full
  };
  FailureEpisode _failing GUARDED_BY(_lock);
  // A transmission that no file could be opened for (its folder or its file refused): the
  // channel, the file it was to go to and why, until it ends with one warning.
  struct LostTransmission {
    SplitKey key;
    std::string path;
    std::string cause;
  };
  std::optional<LostTransmission> _lost GUARDED_BY(_lock);
  void _report_lost_transmission() REQUIRES(_lock);

  mutable Mutex _display_lock;
  std::string _rec_filename GUARDED_BY(_display_lock);
};

}  // namespace korvel
