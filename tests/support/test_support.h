// Small helpers shared by the tests.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls `pred` every few milliseconds until it holds or `timeout_s` passes; returns its
// last value. For waiting on another thread's effect without a fixed sleep.
bool wait_until(const std::function<bool()>& pred, double timeout_s = 5.0);

// Standard output of a shell command (tests pass only their own temporary paths).
std::string run_command(const std::string& cmd);

// Seconds since the epoch of a UTC time text "YYYY-MM-DDTHH:MM:SS[.fraction]".
double epoch_of(const std::string& iso);

// A sine tone as 16-bit little-endian mono PCM at 8 kHz, starting at sample `offset`.
std::string sine_pcm(int samples, double hz, int offset = 0, double amplitude = 8000.0);

// Runs `body` in a forked child and returns the text it returned (or "threw: WHAT"), or
// nullopt when the child had not finished within `bound_s` and was killed: a step that
// waits for ever (an open on a FIFO) fails the test instead of hanging it. The child ends
// with _exit, so it removes nothing of the parent's.
std::optional<std::string> run_in_child(const std::function<std::string()>& body, double bound_s = 30.0);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

}  // namespace testsupport
