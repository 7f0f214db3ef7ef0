// Drives the real recorder through one whole transmission, for tests of what becomes of a
// recording once it is closed (the uploads). Header-only.
#pragma once

#include <string>

#include "core/base/clock.h"
#include "core/models.h"
#include "core/recorder.h"
#include "support/test_support.h"

namespace testsupport {

// A PLAYING snapshot on `system` / `department` / `channel` (154.4300 FM), then `seconds`
// of a tone of `hz` in 20 ms chunks with `clock` advanced along; the transmission goes on
// (no snapshot ends it). Returns once the recorder's writer has handled all of it.
inline void start_transmission(korvel::AudioRecorder& rec, korvel::FakeClock& clock,
                               const std::string& system, const std::string& department,
                               const std::string& channel, int seconds, double hz = 440.0) {
  korvel::ScannerSnapshot playing;
  playing.state = korvel::ScannerState::PLAYING;
  playing.gsi.system_name = system;
  playing.gsi.dept_name = department;
  playing.gsi.chan_name = channel;
  playing.gsi.frequency = "154.4300";
  playing.gsi.modulation = "FM";
  rec.notify_snapshot(playing);
  for (int k = 0; k < seconds * 50; ++k) {
    rec.feed_pcm(sine_pcm(160, hz, k * 160, 7000));
    clock.advance(0.02);
  }
  rec.flush(60.0);
}

// A SCANNING snapshot: ends the transmission. Returns once the recording is closed.
inline void end_transmission(korvel::AudioRecorder& rec) {
  korvel::ScannerSnapshot idle;
  idle.state = korvel::ScannerState::SCANNING;
  rec.notify_snapshot(idle);
  rec.flush(60.0);
}

// The bytes of an MP3 file after its leading ID3v2 tags: what a tag rewrite leaves as it was.
inline std::string audio_after_tags(const std::string& bytes) {
  size_t at = 0;
  while (bytes.size() >= at + 10 && bytes.compare(at, 3, "ID3") == 0) {
    const auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(bytes[at + i])); };
    size_t len = 10 + ((b(6) << 21) | (b(7) << 14) | (b(8) << 7) | b(9));
    if (b(5) & 0x10) len += 10;  // footer
    at += len;
  }
  return at >= bytes.size() ? std::string() : bytes.substr(at);
}

// The shape of an MP3 file as the recorder's encoder writes it (MPEG-2.5 Layer III, mono,
// 8000 Hz, no CRC), read with nothing of the code under test: its leading ID3v2 tags, the
// header frame after them, then frames up to the end. `clean` when every byte after the
// header frame belongs to an audio frame (no tag, no second header frame, nothing cut).
struct Mp3Shape {
  size_t tags = 0;             // bytes of the leading ID3v2 tags
  size_t header_length = 0;    // bytes of the header frame, 0 when there is none
  std::string header;          // the header frame's bytes
  int64_t frames = 0;          // audio frames after the header frame
  bool clean = false;
  // What the header frame states (Xing/"Info" with all four fields, then the LAME tag).
  int64_t stated_frames = -1, stated_bytes = -1, stated_music_length = -1;
  int encoder_delay = -1, encoder_padding = -1;
  std::string audio;           // the bytes after the header frame
};
inline Mp3Shape mp3_shape(const std::string& bytes) {
  Mp3Shape s;
  const std::string after = audio_after_tags(bytes);
  s.tags = bytes.size() - after.size();
  const auto u = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto be32 = [&](size_t i) {
    return (int64_t{u(i)} << 24) | (int64_t{u(i + 1)} << 16) | (int64_t{u(i + 2)} << 8) | u(i + 3);
  };
  // 72 * bit rate / 8000 bytes (+1 with padding) for MPEG-2.5 Layer III at 8000 Hz.
  static const int kKbps[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  const auto frame_at = [&](size_t at) -> size_t {
    if (at + 4 > bytes.size() || u(at) != 0xFF || u(at + 1) != 0xE3 || (u(at + 2) & 0x0C) != 0x08) return 0;
    const int kbps = kKbps[u(at + 2) >> 4];
    return kbps ? static_cast<size_t>(9 * kbps + ((u(at + 2) >> 1) & 1)) : 0;
  };
  size_t at = s.tags;
  const size_t first = frame_at(at);
  if (first && at + 17 <= bytes.size() &&
      (bytes.compare(at + 13, 4, "Info") == 0 || bytes.compare(at + 13, 4, "Xing") == 0)) {
    s.header_length = first;
    s.header = bytes.substr(at, first);
    if (be32(at + 17) == 0x0F) {
      s.stated_frames = be32(at + 21);
      s.stated_bytes = be32(at + 25);
      const size_t lame = at + 13 + 120;
      s.encoder_delay = static_cast<int>((u(lame + 21) << 4) | (u(lame + 22) >> 4));
      s.encoder_padding = static_cast<int>(((u(lame + 22) & 0x0F) << 8) | u(lame + 23));
      s.stated_music_length = be32(lame + 28);
    }
    at += first;
  }
  s.audio = bytes.substr(at);
  s.clean = true;
  while (at < bytes.size()) {
    const size_t len = frame_at(at);
    if (!len || at + len > bytes.size() || bytes.compare(at + 13, 4, "Info") == 0 ||
        bytes.compare(at + 13, 4, "Xing") == 0) {
      s.clean = false;
      break;
    }
    ++s.frames;
    at += len;
  }
  return s;
}

// A PLAYING snapshot on `system` / `department` / `channel` (154.4300 FM), `seconds` of a
// 440 Hz tone in 20 ms chunks with `clock` advanced along, then a SCANNING snapshot, which
// ends the transmission.
inline void record_transmission(korvel::AudioRecorder& rec, korvel::FakeClock& clock,
                                const std::string& system, const std::string& department,
                                const std::string& channel, int seconds) {
  start_transmission(rec, clock, system, department, channel, seconds);
  end_transmission(rec);
}

}  // namespace testsupport
