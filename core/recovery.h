// Recordings cut short by a crash, a SIGKILL or a power cut.
//
// The recorder writes a row when a recording opens (duration 0, no upload state) and
// completes it when the recording closes: tag, then duration and PENDING marks in one
// transaction, then the upload requests. A process that dies before that transaction
// leaves a row that no uploader ever takes up and perhaps a file without its tag. finish_interrupted_recordings, called once at start before the
// uploaders take up their unfinished rows, closes such recordings after the fact:
//
// - a candidate is a row with a file path, a stored duration of 0 (or less) and neither an
//   S3 nor an FTP upload state;
// - its file must exist and must not change over the settle interval `quiet_seconds`:
//   every file is looked at (size, modification and change times, identity), then once
//   more after one wait of that interval on the monotonic clock, and a file that changed
//   meanwhile is left for the next start. The wall clock plays no part: after a power cut
//   on a board without a real-time clock, files may look written in the future;
// - its duration is the length of the MP3 audio in the file (the frames as they are on
//   disk; a cut file has no trailer and its header frame may hold no count), its tag the
//   one a closed recording gets (the recorder's own tag writer), then the duration is
//   stored together with the PENDING mark of each destination whose `enabled` setting
//   reads "true", in one transaction, exactly as a close does; then the file is queued
//   with the uploader of each such destination when one is given (S3 first, then FTP),
//   else the PENDING row waits for the next uploader, which takes it up as an unfinished
//   upload when it starts;
// - a row whose file is gone is left as it is, with one warning line; a file that holds no
//   readable MP3 audio (empty, or cut before its first frame) too.
//
// Threads: runs on the caller's thread and starts none. Blocks on the disk, the database
// and, when any candidate has a file, once for `quiet_seconds` (options.clock->sleep).
// Never throws: every failure is logged and the next row goes on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/config.h"
#include "core/database.h"
#include "core/recorder.h"

namespace korvel {

struct RecoveryOptions {
  // The settle interval: a file that changes within it is still being written by someone.
  double quiet_seconds = 5.0;
  // Measures the settle interval; only its monotonic clock and its sleep are used.
  std::shared_ptr<Clock> clock = system_clock();
};

// What one run did, for the caller's log and for tests.
struct RecoveryResult {
  int finished = 0;    // tagged, timed and queued
  int missing = 0;     // file gone: row left as it is
  int unreadable = 0;  // no MP3 audio in the file: row left as it is
  int busy = 0;        // still being written: left for the next start
  bool operator==(const RecoveryResult&) const = default;
};

// Finishes every interrupted recording of `db` (see above). `cfg` supplies
// `recording.folder` (the root the uploaders name remote objects from) and `s3.enabled` /
// `ftp.enabled`. A null uploader leaves the row PENDING for the next uploader of that
// destination (the service calls this at start, before its sessions build their
// uploaders). Logs one info line per finished recording and a summary when anything was
// found.
RecoveryResult finish_interrupted_recordings(const ConfigMap& cfg,
                                             const std::shared_ptr<DatabaseBackend>& db,
                                             const std::shared_ptr<RecordingUploader>& s3,
                                             const std::shared_ptr<RecordingUploader>& ftp,
                                             const RecoveryOptions& options = {});

namespace detail {
// Seconds of MPEG audio in the file at `path`, counted frame by frame; nullopt when the
// file cannot be opened as MP3 or holds no audio frame. Never throws.
std::optional<double> mp3_audio_seconds(const std::string& path);
// The epoch time of a row's created_at text (local time, YYYY-MM-DDTHH:MM:SS); nullopt when
// it is not such a text.
std::optional<double> parse_local_iso(const std::string& text);
}  // namespace detail

}  // namespace korvel
