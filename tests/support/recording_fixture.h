// Drives the real recorder through one whole transmission, for tests of what becomes of a
// recording once it is closed (the uploads). Header-only.
#pragma once

#include <string>

#include "core/base/clock.h"
#include "core/models.h"
#include "core/recorder.h"
#include "support/test_support.h"

namespace testsupport {

// A PLAYING snapshot on `system` / `department` / `channel` (154.4300 FM), `seconds` of a
// 440 Hz tone in 20 ms chunks with `clock` advanced along, then a SCANNING snapshot, which
// ends the transmission.
inline void record_transmission(korvel::AudioRecorder& rec, korvel::FakeClock& clock,
                                const std::string& system, const std::string& department,
                                const std::string& channel, int seconds) {
  korvel::ScannerSnapshot playing;
  playing.state = korvel::ScannerState::PLAYING;
  playing.gsi.system_name = system;
  playing.gsi.dept_name = department;
  playing.gsi.chan_name = channel;
  playing.gsi.frequency = "154.4300";
  playing.gsi.modulation = "FM";
  rec.notify_snapshot(playing);
  for (int k = 0; k < seconds * 50; ++k) {
    rec.feed_pcm(sine_pcm(160, 440.0, k * 160, 7000));
    clock.advance(0.02);
  }
  korvel::ScannerSnapshot idle;
  idle.state = korvel::ScannerState::SCANNING;
  rec.notify_snapshot(idle);
}

}  // namespace testsupport
