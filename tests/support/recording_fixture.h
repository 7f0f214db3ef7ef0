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
