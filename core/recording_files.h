// The files a recording has on disk, in one place: the names they take beside it, what its
// audio measures, and the join of a continuation to it.
//
// Names. A recording is "<folder>/<stem><ext>", the extension being its last ".xxx" (none
// for a name without a dot or with only leading dots). Beside it lie:
// - numbered recordings "<stem>-N<ext>" (N from 2), claimed when its own name is taken;
// - the parts of a continuation, "<stem>.tmp.mp3" (part 1) and "<stem>.N.tmp.mp3" (N from
//   2), written while a resumed or appended transmission goes on and joined at its close;
// - the tag writer's copy ".id3tmp-XXXXXX", renamed over the recording when a tag is saved.
// Every derived name stays within 255 bytes: the stem is cut (never inside a UTF-8
// character) to leave room for what is added. The recorder makes these names and recovery
// reads them back through the same functions, so the two never disagree: a part belongs to
// a recording exactly when continuation_temp_path(recording, n) gives its name for some n.
// A name can be read two ways ("Main_154.4300.tmp.mp3" is part 1 of "Main_154.4300.mp3"
// and part 4300 of "Main_154.mp3"); part_name_readings lists both, and the caller keeps
// the one whose recording exists.
//
// Audio. measure_mp3_audio reads a file once, from its first byte to its last, and tells
// both whether it holds MPEG audio and how many seconds: its audio frames as they are on
// disk, whatever a header frame says (a file cut before its trailer has one whose counts
// mean nothing). Tags (ID3v2, ID3v1, APE) and header frames (the encoder's Xing/"Info"
// frame, which holds no audio) are not audio wherever they stand: at the start, at the end,
// or inside a file that an earlier version joined from whole parts. Bytes that are neither
// (a frame cut by a crash) are stepped over to the next frame.
//
// Joins. A continuation's part is an encoder's whole output; only its audio frames are
// appended to the recording, so a resumed recording is one MP3 stream: one tag and one
// header frame at its start, then audio frames only. The header frame is then rewritten
// to describe the whole file (frame and byte counts, table of contents, the LAME tag's
// music length and CRCs): players and the tag's length agree with the audio. The LAME
// tag's encoder delay stays the first part's (the audio starts with it) and its padding
// becomes the last part's (the audio ends with it); the delay and padding of the joints in
// between are played as the few milliseconds of audio they are.
//
// Every open here refuses anything but a regular file (no link is followed, no FIFO waited
// on). Nothing here keeps state; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::detail {

// The longest file name the recordings' file systems take, in bytes.
inline constexpr size_t kMaxFileNameBytes = 255;
// What a continuation's part name ends with.
inline constexpr std::string_view kPartSuffix = ".tmp.mp3";
// What the tag writer's copy beside a recording is named with (then six random characters).
inline constexpr std::string_view kTagCopyPrefix = ".id3tmp-";

// A recording's path in its three pieces.
struct RecordingName {
  std::string folder;  // with its trailing separator, or empty
  std::string stem;
  std::string ext;     // with its dot, or empty
};
RecordingName split_recording_name(const std::string& path);

// folder + stem + insert + ext, the stem cut so that the name stays within 255 bytes.
std::string name_with_insert(const RecordingName& name, const std::string& insert,
                             const std::string& ext);

// The n-th name of a recording: the recording itself for n <= 1, else "stem-N.ext".
std::string numbered_recording_path(const RecordingName& name, int n);

// "x-3" -> ("x", 3): a stem that a number was put on to make a name free (N from 2, no
// leading zero, at most six digits); nullopt for any other stem.
std::optional<std::pair<std::string, int>> numbered_stem(const std::string& stem);

// The path of the n-th part of a continuation of `target` (n from 1), beside it: its name
// with ".tmp.mp3" in place of its extension, "stem.N.tmp.mp3" from n = 2 on, the stem cut
// so that the name stays within 255 bytes.
std::string continuation_temp_path(const std::string& target, int n);

// The highest part number the recorder tries before it gives up on a continuation.
inline constexpr int kMaxPartNumber = 99999;

// n when `part` is exactly continuation_temp_path(target, n) for an n in 1..kMaxPartNumber;
// nullopt for every other path.
std::optional<int> continuation_part_number(const std::string& target, const std::string& part);

// Whether a file name (no folder) is named like a part of some recording.
bool named_like_part(std::string_view name);

// Every way a part's file name (no folder) can have been made: the stem of the recording
// it was named after, with the part number. A stem at the end of a name cut to the length
// limit may be the beginning of the recording's stem only (`cut`). Empty for a name that
// is not named like a part.
struct PartReading {
  std::string stem;
  int number = 1;
  bool cut = false;
};
std::vector<PartReading> part_name_readings(std::string_view name);

// The mkstemp template of the tag writer's copy of `path`, in the recording's folder.
std::string tag_copy_template(const std::string& path);
// Whether a file name (no folder) is that of a copy the tag writer leaves.
bool named_like_tag_copy(std::string_view name);

// What a file holds of MPEG audio, read in one pass.
struct AudioMeasure {
  enum class Holds {
    unreadable,  // cannot be opened as a regular file, or a read failed part-way
    nothing,     // read whole: not one MPEG audio frame (empty, cut before its first frame)
    audio,       // `seconds` of audio frames
  };
  Holds holds = Holds::unreadable;
  double seconds = 0.0;
  bool has_audio() const { return holds == Holds::audio; }
  bool holds_nothing() const { return holds == Holds::nothing; }
};
// Reads the file at `path` once and measures it, MPEG frame by frame (no decoder needed).
// With `root` (the recordings folder) the file is opened beneath it, no link followed on
// the way (see open_regular_beneath); a file behind a link is unreadable. The same holds
// for every `root` below. Never throws.
AudioMeasure measure_mp3_audio(const std::string& path, const std::string& root = "");

// Measures the file at `path` as measure_mp3_audio does and, in the same pass, rewrites its
// header frame (when it has one at the start of its audio) to describe all the audio
// frames it holds; nothing is written when it says so already. A header that cannot be
// written is logged as a WARNING (the audio is there all the same). Never throws.
AudioMeasure describe_whole_file(const std::string& path, const std::string& root = "");

// The bytes of a continuation's part that a join appends: from its first audio frame to
// the end of its last whole one. nullopt when it holds no audio or cannot be read.
struct AudioSpan {
  int64_t offset = 0;
  int64_t length = 0;
};
std::optional<AudioSpan> continuation_audio_span(const std::string& part,
                                                const std::string& root = "");

// Seconds of MPEG audio in the file; nullopt unless it holds audio. Never throws.
std::optional<double> mp3_audio_seconds(const std::string& path, const std::string& root = "");
// Whether the file reads back whole and holds no MPEG audio frame at all. Never throws.
bool holds_no_mp3_audio(const std::string& path, const std::string& root = "");

// Joins the continuation file `part` to the recording `target`: cuts `target` back to
// `base_size` bytes first when base_size >= 0 (a join that a crash cut half-way is done
// again from its start), puts the part's padding into the target's header frame, appends
// the part's audio frames (continuation_audio_span: not its tag, not its header frame,
// nothing after its last whole frame), makes the target's header frame describe the whole
// file (as describe_whole_file does) and syncs `target` once. Returns the joined file's
// measure, read in that pass. On failure `target` is cut back to the size the join started
// from, its header frame describing what it then holds, and the error is thrown as
// std::runtime_error with the system's text ("[Errno 2] No such file or directory:
// '/path'"), or "not a regular file: '/path'" / "symbolic link, not followed: '/path'" for
// what is refused as no regular file of its own. `part` is left where it is either way.
// With `root` both files are opened beneath it.
AudioMeasure join_continuation_file(const std::string& target, const std::string& part,
                                    int64_t base_size = -1, const std::string& root = "");

// Test seam: called in join_continuation_file after every block appended ("write") and
// after the target was synced ("sync"), and by the recorder when it is about to open the
// encoder for a continuation of the target ("open"), with the target's path. Null: none.
// Thread-safe to set.
using JoinObserver = void (*)(const char* what, const std::string& target);
void set_join_observer(JoinObserver observer);
// Calls the observer, if any, with `what` and `target`.
void join_step(const char* what, const std::string& target);

}  // namespace korvel::detail
