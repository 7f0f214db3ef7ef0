// Main loops for the tests of the session and the recovery jobs: one driven by hand on a
// virtual clock (exact delays, nothing runs until the test says so), one on a real thread
// (for tests against the simulators).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/clock.h"
#include "core/base/event.h"
#include "core/base/thread.h"
#include "service/session.h"

namespace sessiontest {

class FakeLoop {
 public:
  struct Entry {
    double due;
    long seq;
    double delay;
    std::function<void()> fn;
  };

  trelane::MainLoop loop() {
    auto st = state_;
    return trelane::MainLoop{[st](double delay, std::function<void()> fn) {
      std::lock_guard l(st->mu);
      st->all.push_back(delay);
      st->entries.push_back({st->now + delay, st->seq++, delay, std::move(fn)});
    }};
  }
  // Delays of every post so far, in posting order.
  std::vector<double> delays() const {
    std::lock_guard l(state_->mu);
    std::vector<double> out;
    for (auto& e : state_->all) out.push_back(e);
    return out;
  }
  size_t pending() const {
    std::lock_guard l(state_->mu);
    return state_->entries.size();
  }
  // Moves virtual time on by `dt`, running every entry that falls due, in due order (and
  // entries those post, when due within the window).
  int advance(double dt) {
    double target;
    {
      std::lock_guard l(state_->mu);
      target = state_->now + dt;
    }
    int ran = 0;
    for (;;) {
      Entry e;
      {
        std::lock_guard l(state_->mu);
        auto& v = state_->entries;
        auto it = std::min_element(v.begin(), v.end(), [](const Entry& a, const Entry& b) {
          return a.due < b.due || (a.due == b.due && a.seq < b.seq);
        });
        if (it == v.end() || it->due > target) {
          state_->now = target;
          return ran;
        }
        e = std::move(*it);
        v.erase(it);
        state_->now = std::max(state_->now, e.due);
      }
      e.fn();
      ++ran;
    }
  }
  int run_due() { return advance(0.0); }

 private:
  struct State {
    mutable std::mutex mu;
    double now = 0;
    long seq = 0;
    std::vector<Entry> entries;
    std::vector<double> all;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();

};

// A real main loop on a thread of its own, running callbacks one at a time in due order.
class ThreadLoop {
 public:
  ThreadLoop() : s_(std::make_shared<S>()) {
    auto s = s_;
    thread_ = korvel::start_thread("test-main-loop", [s] { s->run(); });
  }
  ~ThreadLoop() { stop(); }

  trelane::MainLoop loop() {
    auto s = s_;
    return trelane::MainLoop{[s](double delay, std::function<void()> fn) { s->post(delay, std::move(fn)); }};
  }
  // Runs `fn` on the loop's thread and waits for it.
  void run_sync(std::function<void()> fn) {
    auto done = std::make_shared<korvel::Event>();
    s_->post(0.0, [fn, done] {
      fn();
      done->set();
    });
    done->wait(20.0);
  }
  // Waits until every callback posted so far has run.
  void drain() { run_sync([] {}); }
  void stop() {
    {
      std::lock_guard l(s_->mu);
      s_->stop = true;
    }
    s_->cv.notify_all();
    if (thread_) thread_->join(20.0);
  }

 private:
  struct S {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    long seq = 0;
    struct E {
      double due;
      long seq;
      std::function<void()> fn;
    };
    std::vector<E> q;
    void post(double delay, std::function<void()> fn) {
      {
        std::lock_guard l(mu);
        q.push_back({korvel::system_clock()->monotonic() + delay, seq++, std::move(fn)});
      }
      cv.notify_all();
    }
    void run() {
      std::unique_lock l(mu);
      while (!stop) {
        auto it = std::min_element(q.begin(), q.end(), [](const E& a, const E& b) {
          return a.due < b.due || (a.due == b.due && a.seq < b.seq);
        });
        double now = korvel::system_clock()->monotonic();
        if (it == q.end()) {
          cv.wait(l);
          continue;
        }
        if (it->due > now) {
          cv.wait_for(l, std::chrono::duration<double>(it->due - now));
          continue;
        }
        auto fn = std::move(it->fn);
        q.erase(it);
        l.unlock();
        fn();
        l.lock();
      }
      q.clear();
    }
  };
  std::shared_ptr<S> s_;
  std::shared_ptr<korvel::ThreadHandle> thread_;
};

}  // namespace sessiontest
