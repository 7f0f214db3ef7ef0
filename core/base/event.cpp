#include "core/base/event.h"

#include <chrono>
#include <cmath>

namespace korvel {

void Event::set() {
  // Woken under the lock: a waiter that sees the flag may destroy the Event at once, and
  // must never find this call still inside the condition variable.
  std::lock_guard<std::mutex> lk(mu_);
  flag_ = true;
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard<std::mutex> lk(mu_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> lk(mu_);
  return flag_;
}

bool Event::wait(double timeout_s) const {
  std::unique_lock<std::mutex> lk(mu_);
  // NaN waits not at all. A time-out too large for the clock's range (beyond any
  // deadline that matters here, infinity included) waits without bound, as a negative one
  // does: converting it to clock ticks would overflow.
  if (std::isnan(timeout_s)) return flag_;
  if (timeout_s < 0 || timeout_s > kUnboundedAbove) {
    cv_.wait(lk, [this] { return flag_; });
    return true;
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeout_s));
  cv_.wait_until(lk, deadline, [this] { return flag_; });
  return flag_;
}

}  // namespace korvel
