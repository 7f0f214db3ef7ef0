// The hang watchdog: a hung process leaves evidence instead of a guess. The thread
// "hang-watchdog" appends, every interval, a header with the local time and the stack of
// every thread of the process to "korvel_hang_watchdog.log" in the log folder. It waits on
// nothing but its own stop flag, so it keeps dumping while other threads are blocked.
// Starting it also points the fatal-signal dump at that file.
//
// The file holds the current run: at start the previous run's file is moved to ".1" (its
// last dump, maybe of a crash, survives the restart) and a new one is begun. It is capped at
// 2 MiB with two backups.
//
// Thread safety: start and stop may be called from any thread; a second start stops the
// running watchdog first. No thread ever writes into a file that has been closed.
#pragma once

#include <string>

namespace korvel {

// Never throws: a failure is the warning "Hang watchdog could not start: %s".
void start_hang_watchdog(int interval_s = 60);
// Stops the thread (waits at most 2 s), turns the fatal-signal dump off and closes the file.
// Safe without a start and twice in a row.
void stop_hang_watchdog();

namespace detail {
// start_hang_watchdog with the file in `log_dir` and a wait of `wait_s` seconds between
// dumps while the headers still show `interval_s` (tests shorten the wait).
void start_hang_watchdog_in(const std::string& log_dir, int interval_s, double wait_s);
}  // namespace detail

}  // namespace korvel
