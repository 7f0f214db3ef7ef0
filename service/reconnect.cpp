/*
 * Turns a request to reconnect into one delayed entry on the main loop. schedule() counts the
 * attempt in the shared status record, derives the delay from that count and posts the entry; when
 * it comes due, do_reconnect() clears the pending flag and calls the daemon's callback. The flag,
 * guarded by mu, links the two sides: cancel() merely clears it, and an entry that finds it clear
 * returns without acting.
 */
#include "service/reconnect.h"

#include <cmath>

#include "core/base/text.h"
#include "core/logger.h"
#include "service/session_status.h"

namespace trelane {

using korvel::log;

namespace {
constexpr double FIRST_ATTEMPT_DELAY_S = 10.0;
constexpr double FALLBACK_DELAY_S = 20.0;
}  // namespace

double compute_reconnect_delay(const DaemonStatus& status, const korvel::Clock& clock) {
  if (st::reconnect_attempt(status) != 1) return POST_REBOOT_RECONNECT_DELAY_SECONDS;
  auto sent = st::last_reboot_sent_at(status);
  // The comparison is strict: a reboot sent 19 s ago gives 20 s, one sent exactly 20 s ago gives
  // 10 s.
  bool recent = sent && clock.monotonic() - *sent < POST_REBOOT_RECONNECT_DELAY_SECONDS;
  return recent ? POST_REBOOT_RECONNECT_DELAY_SECONDS : FIRST_ATTEMPT_DELAY_S;
}

double compute_reconnect_delay_from_cfg(const DaemonStatus& status, const korvel::ConfigMap& cfg,
                                        const korvel::Clock& clock) {
  if (st::reconnect_attempt(status) == 1) return compute_reconnect_delay(status, clock);
  std::string text = cfg.get("connection", "reconnect_delay", "20");
  auto value = korvel::parse_float(korvel::strip(text));
  // Text that does not parse falls back without a log line, unlike the unusable numbers below.
  if (!value) return FALLBACK_DELAY_S;
  // A queue entry that is never due, or due before its own posting, is no retry pace.
  if (!std::isfinite(*value) || *value < 0.0) {
    log.warning("connection.reconnect_delay %r is not a usable delay -- using %ds", text,
                static_cast<int>(FALLBACK_DELAY_S));
    return FALLBACK_DELAY_S;
  }
  return *value;
}

// Held by shared_ptr so that a queued entry can refer to it weakly and do nothing once the
// scheduler is gone.
struct ReconnectScheduler::State {
  std::shared_ptr<DaemonStatus> status;
  std::shared_ptr<korvel::ConfigMap> cfg;
  MainLoop loop;
  std::function<void()> do_reconnect_cb;
  std::function<bool()> auto_reconnect_enabled;
  std::shared_ptr<korvel::Clock> clock;
  // Held from the test of `scheduled` to the post, so that two callers on two threads
  // cannot both queue an attempt.
  mutable korvel::Mutex mu;
  bool scheduled GUARDED_BY(mu) = false;

  void do_reconnect() {
    {
      korvel::MutexLock l(mu);
      if (!scheduled) return;
      // Cleared before the callback runs, and the lock dropped too, so that the callback can
      // itself call schedule() for the next attempt.
      scheduled = false;
    }
    log.info("Auto-reconnecting...");
    if (do_reconnect_cb) do_reconnect_cb();
  }
};

ReconnectScheduler::ReconnectScheduler(std::shared_ptr<DaemonStatus> status,
                                       std::shared_ptr<korvel::ConfigMap> cfg, MainLoop loop,
                                       std::function<void()> do_reconnect,
                                       std::function<bool()> auto_reconnect_enabled,
                                       std::shared_ptr<korvel::Clock> clock)
    : _s(std::make_shared<State>()) {
  _s->status = std::move(status);
  _s->cfg = std::move(cfg);
  _s->loop = std::move(loop);
  _s->do_reconnect_cb = std::move(do_reconnect);
  _s->auto_reconnect_enabled = std::move(auto_reconnect_enabled);
  _s->clock = clock ? std::move(clock) : korvel::system_clock();
}

void ReconnectScheduler::schedule() {
  if (_s->auto_reconnect_enabled && !_s->auto_reconnect_enabled()) return;
  auto& status = *_s->status;
  korvel::MutexLock l(_s->mu);
  if (_s->scheduled) return;
  if (!st::connected(status) && !st::offline_since(status))
    st::set_offline_since(status, _s->clock->monotonic());
  // Counted before the delay is computed, because the delay depends on it: 0 becomes 1 and takes
  // the first-attempt rule, 1 becomes 2 and takes the setting.
  int attempt = st::reconnect_attempt(status) + 1;
  st::set_reconnect_attempt(status, attempt);
  double delay = compute_reconnect_delay_from_cfg(status, *_s->cfg, *_s->clock);
  _s->scheduled = true;
  // Only the logged figure is truncated: a delay of 2.7 reads as 2s but is posted as 2.7.
  log.info("Auto-reconnect scheduled in %ds (attempt %d)",
           static_cast<long long>(std::trunc(delay)), attempt);
  std::weak_ptr<State> weak = _s;
  _s->loop.post_later(delay, [weak] {
    if (auto s = weak.lock()) s->do_reconnect();
  });
}

void ReconnectScheduler::cancel() {
  korvel::MutexLock l(_s->mu);
  _s->scheduled = false;
}

void ReconnectScheduler::_do_reconnect() { _s->do_reconnect(); }

bool ReconnectScheduler::scheduled() const {
  korvel::MutexLock l(_s->mu);
  return _s->scheduled;
}

}  // namespace trelane
