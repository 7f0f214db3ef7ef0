// A settable flag that threads can wait on, with a timeout. Safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace korvel {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes every waiter. A waiter that sees the flag may destroy the Event
  // at once: this call no longer touches it by then.
  void set();
  // Clears the flag; later waits block again.
  void clear();
  bool is_set() const;
  // Waits until the flag is set or `timeout_s` seconds have passed on the monotonic
  // clock; a negative timeout, or one above kUnboundedAbove (infinity included), waits
  // without bound; NaN does not wait. Returns the flag's value at return.
  bool wait(double timeout_s = -1.0) const;

  // About 31 years: longer time-outs are treated as no bound at all.
  static constexpr double kUnboundedAbove = 1e9;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace korvel
