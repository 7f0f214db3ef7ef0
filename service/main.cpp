// The trelane executable: command line, diagnostics, the configuration directory's lock,
// the daemon on the main thread, and SIGTERM/SIGINT/SIGHUP turned into an orderly shutdown.
//
// The signals are blocked before any thread starts (every thread inherits the mask) and
// taken by one thread, "signal-wait", which does the ordinary-context work: the log line
// and request_shutdown(). No work runs inside an asynchronous signal handler. SIGHUP counts
// as a request to stop like the others: it comes when the terminal or ssh session that
// started the service ends, and its default action would cut the recording under way.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "core/base/thread.h"
#include "core/crash_handler.h"
#include "core/hang_watchdog.h"
#include "core/logger.h"
#include "service/config_paths.h"
#include "service/daemon.h"

namespace {

constexpr const char* USAGE = "usage: trelane [-h] [--config-dir CONFIG_DIR]\n";
constexpr const char* HELP =
    "usage: trelane [-h] [--config-dir CONFIG_DIR]\n"
    "\n"
    "Headless KORVEL scanner monitor daemon (no GUI). It reuses the shared core's scanner,\n"
    "recording and upload logic: it polls the scanner, records every transmission as an MP3,\n"
    "uploads the recordings and reports to the fleet server, until SIGTERM, SIGINT or SIGHUP\n"
    "(an orderly shutdown).\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --config-dir CONFIG_DIR\n"
    "                        Directory holding trelane.ini and the recordings database\n"
    "                        (default: $TRELANE_HOME, or ~/.config/trelane)\n"
    "\n"
    "environment:\n"
    "  TRELANE_HOME          the configuration directory when --config-dir is not given\n"
    "  KORVEL_LOG_FILENAME   file name of the main log in the folder \"log\" beside the\n"
    "                        executable (default: trelane.log)\n"
    "  HOME                  the home directory: ~/.config/trelane and the default\n"
    "                        recordings folder ~/KORVEL_Recordings\n"
    "  TMPDIR, TEMP, TMP     folder of the per-scanner lock files (default: /tmp)\n"
    "  AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL\n"
    "                        an S3-compatible endpoint for uploads instead of the AWS\n"
    "                        regional one, e.g. http://127.0.0.1:9000\n"
    "  CURL_CA_BUNDLE, SSL_CERT_FILE\n"
    "                        PEM file of the certificate authorities trusted for the\n"
    "                        fleet server and the Signal gateway\n"
    "  https_proxy, HTTPS_PROXY, http_proxy, all_proxy, ALL_PROXY, no_proxy, NO_PROXY\n"
    "                        proxy for S3 uploads (loopback addresses never use one)\n"
    "  PATH                  where the ping command is found\n"
    "\n"
    "exit status: 0 after an orderly shutdown or -h, 1 when the service cannot start,\n"
    "2 after a usage error.\n";

struct Args {
  std::optional<std::string> config_dir;
  bool help = false;
  std::string error;  // a usage error, empty when none
};

// "--x" matches a long option when x is a non-empty prefix of its name.
bool is_prefix_of(const std::string& given, const std::string& option) {
  return given.size() > 2 && option.compare(0, given.size(), given) == 0;
}

Args parse_args(const std::vector<std::string>& argv) {
  Args a;
  std::vector<std::string> unknown;
  bool options_done = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      unknown.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h") {
      a.help = true;
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    if (name.rfind("--", 0) == 0 && is_prefix_of(name, "--config-dir")) {
      if (eq != std::string::npos) {
        a.config_dir = arg.substr(eq + 1);
      } else if (i + 1 < argv.size() && !(argv[i + 1].size() > 1 && argv[i + 1][0] == '-')) {
        a.config_dir = argv[++i];
      } else {
        a.error = "argument --config-dir: expected one argument";
        return a;
      }
      continue;
    }
    if (eq == std::string::npos && name.rfind("--", 0) == 0 && is_prefix_of(name, "--help")) {
      a.help = true;
      continue;
    }
    unknown.push_back(arg);
  }
  if (!unknown.empty() && !a.help) {
    std::string list;
    for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
    a.error = "unrecognized arguments: " + list;
  } else if (a.config_dir && a.config_dir->empty() && !a.help) {
    // Mostly an unset shell variable ("--config-dir $DIR"): taking it for the working
    // directory would put the settings and the database wherever the service was started.
    a.error = "argument --config-dir: expected a directory, got an empty text (use . for the working directory)";
  }
  return a;
}

// The signals that stop the service.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Takes the stop signals (blocked in every thread) and asks the daemon to shut down.
void start_signal_thread(trelane::Daemon* daemon) {
  korvel::start_thread("signal-wait", [daemon] {
    const sigset_t set = stop_signals();
    for (;;) {
      int sig = sigwaitinfo(&set, nullptr);
      if (sig < 0) continue;  // EINTR: stack dumps signal every thread
      korvel::log.info("Received signal %d -- shutting down", sig);
      daemon->request_shutdown();
    }
  });
}

// Flushes the logs and ends the process without running static destructors, which
// threads abandoned after a bounded join could still run into.
bool g_logging_started = false;

[[noreturn]] void finish(int status) {
  if (g_logging_started) korvel::flush_all_logs();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int run_main(const std::vector<std::string>& argv) {
  Args args = parse_args(argv);
  if (args.help) {
    std::fputs(HELP, stdout);
    return 0;
  }
  if (!args.error.empty()) {
    std::fputs(USAGE, stderr);
    std::fprintf(stderr, "trelane: error: %s\n", args.error.c_str());
    return 2;
  }

  // Blocked before the first thread starts, so that only the signal thread takes them.
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  korvel::set_current_thread_name("MainThread");
  g_logging_started = true;
  korvel::log.info("trelane starting");
  korvel::install_crash_handlers();

  try {
    // Before anything in the directory is read or written, and before the hang watchdog
    // starts a new file: a second service on the same directory ends here and disturbs
    // nothing of the first. Held until the process ends.
    static trelane::config_paths::DirLock* dir_lock =
        new trelane::config_paths::DirLock(trelane::config_paths::lock(args.config_dir));
    (void)dir_lock;
    korvel::start_hang_watchdog();
    static trelane::Daemon* daemon = new trelane::Daemon(args.config_dir);
    start_signal_thread(daemon);
    daemon->run_forever();
  } catch (const trelane::config_paths::ConfigDirInUse& e) {
    korvel::log.error("%s -- exiting; a second service needs a directory of its own (--config-dir or "
                      "TRELANE_HOME)",
                      std::string(e.what()));
    return 1;
  } catch (const trelane::config_paths::UnusableConfigDir& e) {
    // The operator's to mend, not a crash: no report, no crash-log entry.
    korvel::log.error("%s -- choose another one with --config-dir or TRELANE_HOME", std::string(e.what()));
    return 1;
  } catch (...) {
    // The ERROR line "UNHANDLED MAIN THREAD EXCEPTION:" with the report (also on standard
    // error) and the crash-log block.
    std::string report;
    try {
      report = korvel::detail::current_exception_report();
    } catch (...) {
      report = korvel::current_exception_message() + "\n";
    }
    korvel::detail::log_crash("MAIN THREAD EXCEPTION", report);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything of the shared core starts logging: its main log file takes this name.
  if (std::getenv("KORVEL_LOG_FILENAME") == nullptr) ::setenv("KORVEL_LOG_FILENAME", "trelane.log", 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  finish(run_main(args));
}
