#include "core/crash_handler.h"

#include <cxxabi.h>
#include <atomic>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <typeinfo>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/thread.h"
#include "core/logger.h"
#include "core/platform/capped_file.h"
#include "core/platform/stack_dump.h"

namespace korvel {
namespace {

constexpr double kAutoSendCooldownS = 60.0;

Mutex& state_mu() {
  static auto* mu = new Mutex;  // never destroyed: a late crash may still report
  return *mu;
}
// Shared with the reporters, so a re-install never frees a file that a report is writing.
std::shared_ptr<CappedFile>& crash_file() {
  static auto* f = new std::shared_ptr<CappedFile>;
  return *f;
}
std::shared_ptr<ConfigMap>& upload_cfg() {
  static auto* c = new std::shared_ptr<ConfigMap>;
  return *c;
}

Mutex& auto_send_mu() {
  static auto* mu = new Mutex;
  return *mu;
}
// Unset until the first send: a crash in the first minute of uptime is sent too.
std::optional<double>& last_auto_send() {
  static auto* t = new std::optional<double>;
  return *t;
}
std::shared_ptr<Clock>& auto_send_clock() {
  static auto* c = new std::shared_ptr<Clock>;
  return *c;
}
detail::CrashBundleSender& auto_send_sender() {
  static auto* s = new detail::CrashBundleSender;
  return *s;
}

std::shared_ptr<CappedFile> current_crash_file() {
  MutexLock l(state_mu());
  return crash_file();
}

std::string type_name_of(const std::type_info* ti) {
  if (!ti) return "unknown exception";
  int status = 0;
  char* dem = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && dem) ? dem : ti->name();
  std::free(dem);
  return out;
}

// "<type>: <what>" of one exception, and the exceptions nested in it (the causes),
// innermost first.
void describe_chain(const std::exception_ptr& ep, std::vector<std::string>& out) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    std::string text = type_name_of(abi::__cxa_current_exception_type()) + ": " + e.what();
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
      if (std::exception_ptr inner = nested->nested_ptr()) describe_chain(inner, out);
    }
    out.push_back(std::move(text));
  } catch (...) {
    out.push_back(type_name_of(abi::__cxa_current_exception_type()));
  }
}

std::string chain_report(const std::exception_ptr& ep) {
  std::vector<std::string> chain;
  describe_chain(ep, chain);
  std::string out;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i > 0) out += "\nThe above exception was the direct cause of the following exception:\n\n";
    out += chain[i] + "\n";
  }
  return out;
}

bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

[[noreturn]] void on_terminate() {
  // Report once, even when reporting itself ends in terminate.
  static std::atomic<bool> entered{false};
  if (entered.exchange(true)) std::abort();
  std::exception_ptr ep = std::current_exception();
  bool main_thread = on_main_thread();
  if (ep) {
    try {
      // No handler was found, so nothing was unwound: this is the stack of the throw.
      void* frames[64];
      int n = backtrace(frames, 64);
      char** syms = backtrace_symbols(frames, n);
      std::string report = "Stack at the throw (most recent call last):\n";
      for (int i = n - 1; i >= 0; --i) {
        report += "  ";
        report += syms ? syms[i] : "?";
        report += "\n";
      }
      std::free(syms);
      report += chain_report(ep);
      std::string kind =
          main_thread ? "MAIN THREAD EXCEPTION" : "THREAD EXCEPTION (" + current_thread_name() + ")";
      detail::log_crash(kind, report);
    } catch (...) {
    }
  } else {
    try {
      log.critical("std::terminate called without an active exception");
    } catch (...) {
    }
  }
  try {
    flush_all_logs();
  } catch (...) {
  }
  // The main thread's failure ends the process with status 1, as any uncaught exception
  // there does; static destructors are skipped because other threads may still run. A
  // failure elsewhere is a defect to be looked at: abort, so the fatal dump shows all stacks.
  if (ep && main_thread) ::_exit(1);
  std::abort();
}

void on_thread_exception(const std::string& thread_name, const std::string& error) {
  detail::log_crash("THREAD EXCEPTION (" + thread_name + ")", error + "\n");
}

}  // namespace

namespace detail {

std::string current_exception_report() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return "unknown error\n";
  return chain_report(ep);
}

void log_crash(const std::string& kind, const std::string& report) {
  log.error("UNHANDLED %s:\n%s", kind, report);
  if (auto file = current_crash_file()) {
    try {
      std::string block = "\n=== " + format_local_time(system_clock()->time()) + "  " + kind + " ===\n" +
                          report + "\n";
      file->write_block(block);
    } catch (...) {
      // The ERROR line is in the main log already.
    }
  }
  maybe_auto_send_crash_report();
}

void maybe_auto_send_crash_report() {
  std::shared_ptr<ConfigMap> cfg;
  {
    MutexLock l(state_mu());
    cfg = upload_cfg();
  }
  if (!cfg) {
    log.warning(
        "Crash report auto-send skipped: set_upload_config() was never called — nothing to resolve "
        "bucket/credentials from");
    return;
  }
  CrashBundleSender sender;
  {
    MutexLock l(auto_send_mu());
    std::shared_ptr<Clock> clock = auto_send_clock() ? auto_send_clock() : system_clock();
    double now = clock->monotonic();
    auto& last = last_auto_send();
    if (last && now - *last < kAutoSendCooldownS) {
      log.info("Crash report auto-send skipped (cooldown, %.0fs remaining)", kAutoSendCooldownS - (now - *last));
      return;
    }
    last = now;
    sender = auto_send_sender();
  }
  if (!sender) {
    sender = [](const ConfigMap& c) { return send_logs_to_developers(c, nullptr, "CRASH"); };
  }
  try {
    start_thread("crash-report-autosend", [cfg, sender] {
      BundleResult r = sender(*cfg);
      const char* word = r.outcome == BundleOutcome::Uploaded      ? "OK"
                         : r.outcome == BundleOutcome::KeptLocally ? "KEPT LOCALLY"
                                                                   : "FAILED";
      log.info("Crash report auto-send %s: %s", word, r.message);
    });
  } catch (...) {
    log.warning("Crash report auto-send could not start: %s", describe_current_exception());
  }
}

void install_crash_handlers_in(const std::string& log_dir) {
  std::shared_ptr<CappedFile> old;
  {
    MutexLock l(state_mu());
    old = std::move(crash_file());
    crash_file().reset();
  }
  if (old) old->close();

  std::shared_ptr<CappedFile> file;
  if (!log_dir.empty()) try {
    file = std::make_shared<CappedFile>(log_dir + "/korvel_crash.log");
    file->open(/*start_fresh=*/false);
  } catch (const std::exception& e) {
    file.reset();
    log.warning("Crash log file unavailable: %s", std::string(e.what()));
  }
  {
    MutexLock l(state_mu());
    crash_file() = file;
  }

  // The main thread gets an alternate signal stack too, so a stack overflow there still
  // leaves a dump; backtrace() must be primed outside any signal handler.
  install_alt_signal_stack();
  stack_dump::prime();
  std::set_terminate(on_terminate);
  set_uncaught_exception_hook(on_thread_exception);
  if (file) stack_dump::enable_fatal_dump(file->path());

  log.info(
      "Crash handlers installed (main-thread handler, thread handler, fatal-signal stack dump for native "
      "crashes)");
}

void set_auto_send_for_tests(std::shared_ptr<Clock> clock, CrashBundleSender sender) {
  MutexLock l(auto_send_mu());
  auto_send_clock() = std::move(clock);
  auto_send_sender() = std::move(sender);
}

void reset_crash_handler_for_tests() {
  {
    MutexLock l(auto_send_mu());
    last_auto_send().reset();
  }
  std::shared_ptr<CappedFile> old;
  {
    MutexLock l(state_mu());
    upload_cfg().reset();
    old = std::move(crash_file());
    crash_file().reset();
  }
  if (old) old->close();
}

}  // namespace detail

void install_crash_handlers() {
  std::string dir;
  try {
    dir = get_log_dir();
  } catch (const std::exception& e) {
    log.warning("Crash log file unavailable: %s", std::string(e.what()));
  }
  try {
    detail::install_crash_handlers_in(dir);
  } catch (...) {
    // Never throws: the hooks that are in place stay.
  }
}

void set_upload_config(std::shared_ptr<ConfigMap> cfg) {
  MutexLock l(state_mu());
  upload_cfg() = std::move(cfg);
}

}  // namespace korvel
