// Crash evidence: every exception that nobody caught, on any thread, and every fatal signal
// leaves a report in the log folder, not only on a console nobody reads.
//
// install_crash_handlers() (once, at start, before the hang watchdog) opens the crash log
// "korvel_crash.log" in the log folder and installs:
// - the thread hook of the thread launcher: an exception escaping a thread started through
//   korvel::start_thread is reported with the kind "THREAD EXCEPTION (<full name>)"; only
//   that thread ends;
// - a std::terminate handler: an exception escaping main() (or any noexcept border of the
//   main thread) is reported as "MAIN THREAD EXCEPTION" with the stack at the throw, the
//   logs are flushed and the process exits with status 1. On any other thread it is
//   reported as a thread exception and the process then aborts (SIGABRT, with a dump);
// - the all-thread stack dump on SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT into the crash
//   log (the hang watchdog later takes that dump over).
// Each report is an ERROR line "UNHANDLED <kind>:\n<report>" on `log` and a block
// "\n=== <local time>  <kind> ===\n<report>\n" appended to the crash log in one write. The
// crash log grows across runs and is capped at 2 MiB with two backups.
//
// Thread safety: every function may be called from any thread; reports from several threads
// at once never interleave in the file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/config.h"
#include "core/log_bundle.h"

namespace korvel {

// Never throws. A crash log that cannot be opened costs the file (a warning "Crash log
// file unavailable: %s") and the fatal-signal dump, not the hooks.
void install_crash_handlers();

// Desktop front end only: the live configuration from which a crash bundle is sent. The
// service never calls it, so a crash there only logs that the auto-send was skipped.
void set_upload_config(std::shared_ptr<ConfigMap> cfg);

namespace detail {
// install_crash_handlers with the crash log in `log_dir` instead of get_log_dir().
void install_crash_handlers_in(const std::string& log_dir);
// Reports one exception (the ERROR line, the crash-log block, the auto-send step).
// `report` is the exception report, each line ending with a line feed.
void log_crash(const std::string& kind, const std::string& report);
// Starts at most one crash-bundle send per 60 s on the thread "crash-report-autosend".
void maybe_auto_send_crash_report();
// The exception report of the exception being handled: earlier (nested) exceptions first,
// last the line "<type>: <what>". Call it inside a catch block or a terminate handler.
std::string current_exception_report();
// For tests: the clock of the cooldown and the function that sends the bundle.
using CrashBundleSender = std::function<BundleResult(const ConfigMap&)>;
void set_auto_send_for_tests(std::shared_ptr<Clock> clock, CrashBundleSender sender);
// For tests: forget the last auto-send, the registered configuration and the crash log.
void reset_crash_handler_for_tests();
}  // namespace detail

}  // namespace korvel
