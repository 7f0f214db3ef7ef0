// One GPIO output line, behind a small interface so that the relay logic can be tested on
// machines without GPIO hardware.
//
// GpioChip::request_output asks the kernel (through libgpiod) for exclusive use of one line
// of a chip as an output and drives it to its initial value at once; the returned GpioLine
// holds that request until it is released or destroyed. The kernel refuses a second request
// of a line that is held (by this process or another), which is what keeps two users of the
// relay apart.
//
// libgpiod 1.6 is what Debian 12 ships; the 2.x line-request interface is used instead when
// the headers found at build time are version 2. Both give the same behaviour here.
//
// FakeGpioChip stands in for a chip in tests: it records every request, value and release
// with the time of its clock, and can be told to fail at any step.
//
// Threads: a GpioLine is used by one thread at a time; FakeGpioChip and its records are
// safe from any thread. Nothing here starts a thread or logs.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/mutex.h"

namespace korvel {

// A failed GPIO operation. what() is the system's error text ("[Errno 2] No such file or
// directory: '/dev/gpiochip1'", "[Errno 16] Device or resource busy").
class GpioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A requested output line. Destruction releases the request without throwing.
class GpioLine {
 public:
  virtual ~GpioLine() = default;
  // Drives the line active (true) or inactive (false). Throws GpioError.
  virtual void set_value(bool active) = 0;
  // Gives the line back to the kernel. Safe to call more than once; never throws.
  virtual void release() noexcept = 0;
};

class GpioChip {
 public:
  virtual ~GpioChip() = default;
  // Requests line `offset` of the chip at `chip_path` as an output (active high) under the
  // consumer label `consumer`, driven to `initial_active` from the moment of the request.
  // Throws GpioError when the chip cannot be opened, the offset is out of range or the line
  // is held by someone else; nothing is held then.
  virtual std::unique_ptr<GpioLine> request_output(const std::string& chip_path,
                                                   unsigned offset,
                                                   const std::string& consumer,
                                                   bool initial_active) = 0;
};

// Whether this build can drive real GPIO lines (it was built against libgpiod).
bool gpiod_available();
// The libgpiod-backed chip access; never null. Stateless, safe from any thread.
std::shared_ptr<GpioChip> system_gpio();

// ---------------------------------------------------------------------------------------
// A chip for tests.

struct GpioEvent {
  enum class Kind { Request, Set, Release };
  Kind kind = Kind::Set;
  std::string chip;
  unsigned offset = 0;
  bool active = false;  // the value after the event (Release: the last value driven)
  double at = 0.0;      // the clock's monotonic reading
  std::string consumer; // Request only
  bool operator==(const GpioEvent&) const = default;
};

class FakeGpioChip : public GpioChip {
 public:
  // `clock` stamps the events (a FakeClock makes the timeline exact). The chip must
  // outlive the lines it hands out.
  explicit FakeGpioChip(std::shared_ptr<Clock> clock = system_clock());

  std::unique_ptr<GpioLine> request_output(const std::string& chip_path, unsigned offset,
                                           const std::string& consumer,
                                           bool initial_active) override;

  // ---- faults: each makes the matching step throw GpioError with `error`.
  void fail_request(std::optional<std::string> error);
  // The next set_value to this value fails (once per call of this method).
  void fail_set(bool active, std::optional<std::string> error);
  // Lines a chip has: requests for offsets at or above this fail with EINVAL.
  void set_line_count(unsigned n);

  std::vector<GpioEvent> events() const;
  // Whether the line is requested right now.
  bool held(const std::string& chip, unsigned offset) const;
  // The last value driven on the line (nullopt: never requested).
  std::optional<bool> value(const std::string& chip, unsigned offset) const;

 private:
  class Line;
  friend class Line;
  void _record(GpioEvent e);

  const std::shared_ptr<Clock> _clock;
  mutable Mutex _mu;
  std::vector<GpioEvent> _events GUARDED_BY(_mu);
  std::set<std::pair<std::string, unsigned>> _held GUARDED_BY(_mu);
  std::vector<std::pair<std::pair<std::string, unsigned>, bool>> _values GUARDED_BY(_mu);
  std::optional<std::string> _fail_request GUARDED_BY(_mu);
  std::optional<std::string> _fail_active GUARDED_BY(_mu);
  std::optional<std::string> _fail_inactive GUARDED_BY(_mu);
  unsigned _line_count GUARDED_BY(_mu) = 1024;
};

}  // namespace korvel
