/*
 * Supplies the real clock, one object shared by the whole process, the fake one for tests, and the
 * text forms of an epoch time. The fake keeps its two instants in atomics, and its sleep moves
 * them instead of blocking. Both formatters meet in format_time and differ in the zone alone.
 */
#include "core/base/clock.h"

#include <time.h>

#include <cerrno>
#include <cmath>

namespace korvel {
namespace {

class RealClock : public Clock {
 public:
  double monotonic() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
  }
  double time() const override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
  }
  void sleep(double seconds) const override {
    // Written as a negation so that NaN returns here too instead of reaching the integer casts.
    if (!(seconds > 0)) return;
    timespec req{};
    req.tv_sec = static_cast<time_t>(seconds);
    // 2.25 seconds give tv_sec 2 and tv_nsec 250000000.
    req.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    // Stack dumps signal every thread: resume the sleep where it was interrupted.
    while (nanosleep(&req, &req) == -1 && errno == EINTR) {
    }
  }
};

std::string format_time(double epoch_seconds, const char* fmt, bool local) {
  // Floor, not truncation, keeps times before 1970 in their own second: -0.5 becomes -1, not 0.
  time_t t = static_cast<time_t>(std::floor(epoch_seconds));
  struct tm tm_buf{};
  if (local) {
    localtime_r(&t, &tm_buf);
  } else {
    gmtime_r(&t, &tm_buf);
  }
  char buf[128];
  size_t n = strftime(buf, sizeof buf, fmt, &tm_buf);
  // A text too long for buf makes strftime return 0, so the result is then empty.
  return std::string(buf, n);
}

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

FakeClock::FakeClock(double wall, double mono) : wall_(wall), mono_(mono) {}
double FakeClock::monotonic() const { return mono_.load(); }
double FakeClock::time() const { return wall_.load(); }
void FakeClock::sleep(double seconds) const {
  if (seconds > 0) {
    wall_.fetch_add(seconds);
    mono_.fetch_add(seconds);
  }
}
void FakeClock::advance(double seconds) {
  wall_.fetch_add(seconds);
  mono_.fetch_add(seconds);
}
void FakeClock::set_time(double wall) { wall_.store(wall); }
void FakeClock::set_monotonic(double mono) { mono_.store(mono); }

std::string format_local_time(double epoch_seconds, const char* fmt) {
  return format_time(epoch_seconds, fmt, true);
}
std::string format_utc_time(double epoch_seconds, const char* fmt) {
  return format_time(epoch_seconds, fmt, false);
}

}  // namespace korvel
