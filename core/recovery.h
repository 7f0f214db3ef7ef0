// Recordings cut short by a crash, a SIGKILL or a power cut.
//
// The recorder writes a row when a recording opens (duration 0) and completes it when the
// recording closes: tag, then duration and PENDING marks in one transaction, then the
// upload requests. A continuation (resume, append) first marks its row open again
// (duration 0, file_size the continued file's size before the join) and writes its audio to
// a part file beside the recording, "<stem>.tmp.mp3" or "<stem>.N.tmp.mp3", which the close
// joins to the recording and removes before the hand-over. A process that dies before the
// hand-over leaves an open row, perhaps a part, perhaps a join cut half-way, perhaps a file
// without its tag. finish_interrupted_recordings, called once at start before the uploaders
// take up their unfinished rows, finishes them after the fact:
//
// - a candidate is every row with a file path and a stored duration of 0 (or less),
//   whatever its upload states. Nothing else can hold a file written half-way: a part is
//   claimed beside its recording after the row is marked open, and a tag is written while
//   the row is open. So only the folders of candidates are listed (one listing per folder,
//   no walk of the tree; none at all after a clean shutdown), and in them a file is a part
//   of a candidate only when its name is that of a part of the candidate's recording and
//   no row holds it as a recording of its own. Any other file named like a part is left as
//   it is, with one warning line; the copy a tag write leaves (".id3tmp-XXXXXX") is
//   removed once it has not changed over the settle interval (a link as the link itself);
// - no symbolic link is followed: every file is looked at with lstat and opened with
//   O_NOFOLLOW (read, appended to, tagged); a recording, a part or a folder below
//   `recording.folder` that is a link is left as it is, with one warning line naming it;
// - the files of a candidate (the recording and its parts) must not change over the settle
//   interval `quiet_seconds`: every file is looked at (size, modification and change times,
//   identity), then once more after one wait of that interval on the monotonic clock, and a
//   candidate of which a file changed meanwhile is left for the next start. The wall clock
//   plays no part: after a power cut on a board without a real-time clock, files may look
//   written in the future;
// - each part is joined to its recording exactly once, in the order they were claimed: a
//   part without MP3 audio is removed; a recording that is gone is replaced by the part,
//   unless its row says a destination holds a copy of it (it was removed after its upload):
//   then the part becomes a recording of its own beside it ("stem-N.ext" from N = 2), with
//   a new row that carries the old row's particulars and starts at the part's modification
//   time less its length, and once the part has moved, the old row (its name, states and
//   size as its copies are) leaves its open state with the length its size gives at the
//   part's byte rate, without a new hand-over; an
//   open row whose file is longer than its stored file_size by a beginning of the part had
//   its join cut, which is done again from that size; a file that already ends with the
//   whole part only misses the part's removal. The row is marked open before the first
//   change and again with the new size after each part, so that dying half-way through
//   this makes the next start go on from there; that write after each part also hands the
//   new version of the file over (PENDING at each enabled destination, as a close's
//   hand-over), so a start cut before the row is closed never leaves a file that gained
//   audio after its upload looking uploaded whole;
// - the recording's duration is then the length of the MP3 audio in the file (the frames
//   as they are on disk; a cut file has no trailer and its header frame may hold no
//   count), its tag the one a closed recording gets (the recorder's own tag writer), then
//   the duration is stored together with the PENDING mark of each destination whose
//   `enabled` setting reads "true", in one transaction, exactly as a close does; then the
//   file is queued with the uploader of each such destination when one is given (S3 first,
//   then FTP), else the PENDING row waits for the next uploader, which takes it up as an
//   unfinished upload when it starts;
// - a readable file without any MP3 audio (empty, or cut before its first frame) is what a
//   process leaves that died right after the open: like a recording too short to keep, the
//   file and its row are deleted, so no later start waits for it again;
// - the close's minimum holds here too: a recording never handed over before whose audio is
//   shorter than `recording.min_audio_seconds` (read as the close reads it) is deleted with
//   its row, with one line; one handed over before (a continuation of it was cut) was kept
//   at that close and stays kept;
// - a row that reads as open although its file is as it was handed over: a destination
//   holds it (DONE), no part went into it and its file (if still there) is the size its row
//   says was handed over. Earlier versions closed rows at 0.00 s (or below 0 after a clock
//   step); a continuation cut before its part was made leaves one too. It is closed once
//   with the audio its file holds, or the least length when the file is gone; a
//   destination that holds it stays DONE; an enabled destination that does not is handed
//   the file (tagged, timed and queued as above) when the file is still there, and is not
//   asked for a file that is gone;
// - a row whose file is gone and that no destination holds is removed, with one line (a
//   discard cut between the removal of its file and of its row leaves one): nothing holds
//   its audio any more. When the file's folder is gone too (a recordings disk that is not
//   mounted), or a destination holds it, the row is left as it is, with one warning line;
//   a file that cannot be read too.
//
// Threads: runs on the caller's thread and starts none. Blocks on the disk, the database
// and, when any candidate has a file, once for `quiet_seconds` (options.clock->sleep).
// Never throws: every failure is logged and the next candidate goes on.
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
  int missing = 0;     // file gone: row left as it is (a destination holds it, or its folder is gone)
  int unreadable = 0;  // file (or part) cannot be read: left as it is
  int busy = 0;        // still being written: left for the next start
  int deleted = 0;     // no MP3 audio in the file: file and row deleted
  int joined = 0;      // leftover parts joined to (or become) their recording
  int links = 0;       // symbolic links in the way (a recording, a part, a folder): left as they are
  int reclosed = 0;    // read as open though uploaded everywhere: closed again, states kept
  int removed = 0;     // file gone and held by no destination: row removed
  int too_short = 0;   // shorter than `recording.min_audio_seconds`, never handed over: file and row deleted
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
// The epoch time of a row's created_at text (local time, YYYY-MM-DDTHH:MM:SS); nullopt when
// it is not such a text.
std::optional<double> parse_local_iso(const std::string& text);
}  // namespace detail

}  // namespace korvel
