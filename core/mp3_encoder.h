// MP3 output of one recording file: FFmpeg's "mp3" muxer with the LAME encoder
// ("libmp3lame"), mono, 8000 Hz, constant bit rate.
//
// Input is signed 16-bit little-endian mono PCM in chunks of any length. LAME takes frames
// of exactly 576 samples at 8000 Hz (MPEG-2.5 Layer III) and planar s16, which for one
// channel is the input's own byte layout, so samples go through a FIFO into whole frames
// without any conversion. Each frame's presentation time is the index of its first sample
// since the file was opened (time base 1/8000 s).
//
// The muxer is used with no options: it writes its own small ID3v2 tag and an Info frame at
// the start, and completes the Info frame when the file is finished. The recorder replaces
// that tag afterwards.
//
// The file is written through the encoder's own descriptor, so a write the kernel refuses
// (a full disk, a file system turned read-only) comes back as that write's error. FFmpeg
// then keeps the output failed: every later packet of the same file fails with the same
// error, and only a new Mp3Encoder writes again.
//
// What is written is made durable as it comes: at most every kSyncInterval seconds (on the
// given clock) of an open file, the file is synced, so a power cut loses only the last few
// seconds of a transmission under way, not all of it; never on every packet.
//
// FFmpeg's own lines (a demuxer's complaint about a cut file, LAME's frames left at an
// unfinished close) go to the service's log at DEBUG, one record per line, never to the
// terminal: the route is installed once per process, before main and at the first use of
// this module, whichever comes first.
//
// Thread safety: an Mp3Encoder is not thread-safe; its owner serialises every call. It
// starts no thread. Calls block on file writes and, every few seconds, on a sync of the
// file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/clock.h"

namespace korvel {

// A failure of the encoder or of the file it writes; what() holds FFmpeg's own text.
class Mp3Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A periodic sync of the file failed: everything encoded so far was written, but may not
// be on the disk yet. The encoder goes on.
class Mp3SyncError : public Mp3Error {
 public:
  using Mp3Error::Mp3Error;
};

// Whether the process can encode MP3: the "mp3" muxer and the "libmp3lame" encoder are
// both present in the linked FFmpeg libraries. Found out once, at the first call.
bool mp3_encoder_available();

// Sends FFmpeg's log lines (those at or above FFmpeg's own level, INFO unless changed) to the
// logger `log` at DEBUG, a record per line, instead of standard error. Idempotent and safe
// from any thread; this module calls it itself, so others need to only when they use FFmpeg
// without it.
void route_av_log_to_logger();

class Mp3Encoder {
 public:
  static constexpr int kSampleRate = 8000;
  // Longest time, in monotonic seconds, that written audio waits for its sync.
  static constexpr double kSyncInterval = 5.0;

  // Creates (or truncates) the file at `path`, opens the encoder at `bit_rate` bit/s and
  // writes the file's header. Only a regular file is written: a symbolic link, FIFO,
  // device or socket at `path` makes the open fail at once ("cannot open PATH: symbolic
  // link, not followed", "... not a regular file"), never followed or waited on. LAME
  // accepts 8000..64000 bit/s in steps of 8000 at this sample rate and rounds other values
  // down. `clock` paces the syncs (the real clock when null). `root`, when given, is the
  // folder (others may write below it) that `path` lies below: the file is opened beneath it
  // with no link followed anywhere on the way (see open_regular_beneath), a link in the way
  // failing as a link at `path` does. With `create_new` the file is made and must not exist
  // yet (a name nobody claimed may be an existing recording, never to be emptied). Throws
  // Mp3Error when anything fails; a file may then have been created.
  Mp3Encoder(const std::string& path, int64_t bit_rate, std::shared_ptr<Clock> clock = nullptr,
             const std::string& root = "", bool create_new = false);
  // Releases everything. When finish() was not called (or failed), the file keeps what was
  // written so far, without its trailer.
  ~Mp3Encoder();
  Mp3Encoder(const Mp3Encoder&) = delete;
  Mp3Encoder& operator=(const Mp3Encoder&) = delete;

  // Encodes `bytes` bytes of s16le mono PCM (an odd last byte is ignored) and writes every
  // packet that the encoder has ready afterwards; returns the number of packets written in
  // this step (often 0: the encoder holds samples back until it has whole frames and keeps
  // a delay). When kSyncInterval has passed since the last sync (or the open) and something
  // was written since, the file is synced. Throws Mp3Error for a refused write, and
  // Mp3SyncError ("cannot sync PATH: ...") when only that sync failed; the encoder stays
  // usable and the next call goes on.
  int encode(const uint8_t* pcm, size_t bytes);

  // Encodes the samples still held (a shorter last frame), drains the encoder, writes the
  // trailer and closes the file. Throws Mp3Error; the object is closed either way and
  // further calls throw.
  void finish();

  // Samples handed to encode() since the open.
  int64_t samples_in() const { return samples_in_; }
  // The encoder's frame size in samples (576 at 8000 Hz).
  int frame_size() const;
  // The bit rate the encoder was opened with.
  int64_t bit_rate() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int64_t samples_in_ = 0;
};

namespace detail {
// Test seam: asked with the file's path before an encoder opens its file and before every
// write to it; a non-zero errno makes that open or write fail with it, as if the kernel had
// refused it (ENOSPC for a full disk). Null: none. Thread-safe to set.
using WriteFault = int (*)(const std::string& path);
void set_write_fault(WriteFault fault);
// Test seam: asked with the file's path before every periodic sync of an open file; a
// non-zero errno makes that sync fail with it (EIO for a failing card). Null: none.
// Thread-safe to set.
using SyncFault = int (*)(const std::string& path);
void set_sync_fault(SyncFault fault);
}  // namespace detail

}  // namespace korvel
