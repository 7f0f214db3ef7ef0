// The service's main loop: a thread-safe timer queue of callbacks that only the thread
// inside run() executes, one at a time, earliest due first and, for equal due times, in
// posting order. The daemon's own fields rely on this serialisation instead of locks:
// other threads change them by posting here.
//
// Threads: none of its own. post/post_later/stop/pending_count are safe from any thread,
// including from a callback on the loop's thread. run() blocks its caller. No call throws
// (a callback's exception is caught, logged as "dispatcher: callback raised" and the loop
// goes on). The internal lock is a leaf lock, never held while a callback runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <vector>

#include "core/base/clock.h"
#include "core/base/event.h"
#include "core/base/mutex.h"

namespace trelane {

class Dispatcher {
 public:
  using Callback = std::function<void()>;

  // `delay_scale` multiplies every delay given to post_later (tests shorten the service's
  // timers with it; the service uses 1.0).
  explicit Dispatcher(std::shared_ptr<korvel::Clock> clock = korvel::system_clock(), double delay_scale = 1.0);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Runs fn on the loop's thread as soon as the loop next wakes (post_later with 0.0).
  void post(Callback fn) EXCLUDES(_lock);
  // Runs fn on the loop's thread no sooner than delay_s seconds (monotonic clock) from now.
  // Any delay is accepted; zero or negative is due at once, ordered by its due time.
  // After stop() the entry is accepted and never run.
  void post_later(double delay_s, Callback fn) EXCLUDES(_lock);
  // Runs due callbacks until stop(); returns at once when already stopped. Call once.
  void run() EXCLUDES(_lock);
  // Makes run() return: at once when it waits, after the current batch when it runs one.
  // Idempotent.
  void stop();
  bool stopped() const { return _stop.is_set(); }
  // Entries in the queue, due or not (diagnostics only).
  size_t pending_count() const EXCLUDES(_lock);

 private:
  struct Entry {
    double due = 0.0;
    uint64_t seq = 0;
    Callback fn;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  std::shared_ptr<korvel::Clock> _clock;
  const double _delay_scale;
  mutable korvel::Mutex _lock;
  std::priority_queue<Entry, std::vector<Entry>, Later> _heap GUARDED_BY(_lock);
  uint64_t _seq GUARDED_BY(_lock) = 0;
  korvel::Event _wake;
  korvel::Event _stop;
};

}  // namespace trelane
