#include "service/dispatcher.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "core/logger.h"

namespace trelane {

Dispatcher::Dispatcher(std::shared_ptr<korvel::Clock> clock, double delay_scale)
    : _clock(clock ? std::move(clock) : korvel::system_clock()),
      _delay_scale(std::isfinite(delay_scale) && delay_scale >= 0 ? delay_scale : 1.0) {}

void Dispatcher::post(Callback fn) { post_later(0.0, std::move(fn)); }

void Dispatcher::post_later(double delay_s, Callback fn) {
  {
    korvel::MutexLock l(_lock);
    // The due time and the sequence number are taken in one step so that equal due times
    // keep the posting order across threads.
    _heap.push(Entry{_clock->monotonic() + delay_s * _delay_scale, _seq++, std::move(fn)});
  }
  _wake.set();
}

void Dispatcher::run() {
  while (!_stop.is_set()) {
    std::optional<double> earliest;
    {
      korvel::MutexLock l(_lock);
      if (!_heap.empty()) earliest = _heap.top().due;
    }
    double timeout = -1.0;  // no bound while the queue is empty
    if (earliest) timeout = std::max(0.0, *earliest - _clock->monotonic());
    _wake.wait(timeout);
    // Cleared before the due entries are taken, and "now" read after the clear: a post
    // that races with this pass either lands in this batch or sets the flag again.
    _wake.clear();
    if (_stop.is_set()) return;

    const double now = _clock->monotonic();
    std::vector<Entry> batch;
    {
      korvel::MutexLock l(_lock);
      while (!_heap.empty() && _heap.top().due <= now) {
        // priority_queue::top is const; the entry is copied out before the pop.
        batch.push_back(_heap.top());
        _heap.pop();
      }
    }
    for (auto& e : batch) {
      try {
        if (e.fn) e.fn();
      } catch (...) {
        korvel::log.exception("dispatcher: callback raised");
      }
    }
  }
}

void Dispatcher::stop() {
  _stop.set();
  _wake.set();
}

size_t Dispatcher::pending_count() const {
  korvel::MutexLock l(_lock);
  return _heap.size();
}

}  // namespace trelane
