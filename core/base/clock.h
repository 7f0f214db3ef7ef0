// Clocks that tests can replace. Ages and durations are measured on `monotonic`; the wall
// clock (`time`) only stamps names, rows and log lines.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace korvel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a clock that never steps backwards (CLOCK_MONOTONIC for the real one).
  virtual double monotonic() const = 0;
  // Seconds since the Unix epoch, wall clock.
  virtual double time() const = 0;
  // Blocks the caller for `seconds` (fake clocks advance instead of sleeping).
  virtual void sleep(double seconds) const = 0;
};

// The process-wide real clock. Never null, lives for the whole process.
std::shared_ptr<Clock> system_clock();

// A clock for tests: starts at the given instants and only moves when told to. `sleep`
// advances both clocks at once and returns immediately. Safe from any thread.
class FakeClock : public Clock {
 public:
  explicit FakeClock(double wall = 1767225600.0 /* 2026-01-01T00:00:00Z */,
                     double mono = 1000.0);
  double monotonic() const override;
  double time() const override;
  void sleep(double seconds) const override;

  void advance(double seconds);           // both clocks
  void set_time(double wall);             // steps the wall clock only
  void set_monotonic(double mono);

 private:
  mutable std::atomic<double> wall_;
  mutable std::atomic<double> mono_;
};

// Local wall-clock text of an epoch time with strftime's `fmt` ("%Y-%m-%d %H:%M:%S").
std::string format_local_time(double epoch_seconds, const char* fmt = "%Y-%m-%d %H:%M:%S");
// UTC text of an epoch time with strftime's `fmt`.
std::string format_utc_time(double epoch_seconds, const char* fmt);

}  // namespace korvel
