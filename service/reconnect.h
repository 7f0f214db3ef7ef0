// When the next automatic reconnect runs.
//
// The first attempt of an outage waits 10 s, or 20 s when the periodic maintenance reboot
// sent its command less than 20 s before (reconnecting while the scanner still reboots
// leaves its audio server refusing connections for good); every later attempt waits the
// setting connection.reconnect_delay. The delay never grows and attempts never stop while
// automatic reconnection is on. The attempts of one outage are counted in DaemonStatus
// (reconnect_attempt, offline_since), which the daemon resets on the next good snapshot.
//
// The scheduler has no thread or timer: the attempt is an entry of the main loop, and at
// most one attempt that will act is pending at a time. schedule() may be called from any
// thread (its test-and-set is atomic); cancel() and the attempt itself run on the main
// thread. Nothing here throws except what the daemon's reconnect throws.
#pragma once

#include <functional>
#include <memory>

#include "core/base/clock.h"
#include "core/base/mutex.h"
#include "core/config.h"
#include "service/session.h"

namespace trelane {

struct DaemonStatus;

inline constexpr double POST_REBOOT_RECONNECT_DELAY_SECONDS = 20.0;

// The built-in rule: attempt 1 waits 10 s, or 20 s when status.last_reboot_sent_at lies
// less than 20 s back; every other attempt 20 s. Expects reconnect_attempt already counted.
double compute_reconnect_delay(const DaemonStatus& status,
                               const korvel::Clock& clock = *korvel::system_clock());
// The rule schedule() uses: attempt 1 as above, later ones connection.reconnect_delay
// ("20" when missing; 20 when it does not parse). A value that is not a finite number of 0
// or more also gives 20, with a warning.
double compute_reconnect_delay_from_cfg(const DaemonStatus& status, const korvel::ConfigMap& cfg,
                                        const korvel::Clock& clock = *korvel::system_clock());

class ReconnectScheduler {
 public:
  // `do_reconnect`: the daemon's teardown and new connect (main thread).
  // `auto_reconnect_enabled`: asked at every schedule().
  ReconnectScheduler(std::shared_ptr<DaemonStatus> status, std::shared_ptr<korvel::ConfigMap> cfg,
                     MainLoop loop, std::function<void()> do_reconnect,
                     std::function<bool()> auto_reconnect_enabled,
                     std::shared_ptr<korvel::Clock> clock = nullptr);

  // Queues one attempt unless automatic reconnection is off or one is already pending:
  // stamps offline_since when disconnected and not yet stamped, counts the attempt, logs
  // "Auto-reconnect scheduled in %ds (attempt %d)" and posts the attempt after the delay.
  void schedule();
  // The pending attempt, when due, does nothing.
  void cancel();
  // The queued attempt: unless cancelled, logs "Auto-reconnecting..." and calls the
  // daemon's reconnect. Main thread.
  void _do_reconnect();
  bool scheduled() const;

 private:
  struct State;
  std::shared_ptr<State> _s;
};

}  // namespace trelane
