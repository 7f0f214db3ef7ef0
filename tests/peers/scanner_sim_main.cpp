// Standalone simulated scanner (UDP command port, optionally the RTSP audio server and its
// RTP sender, and its FTP server), for running the whole service against it by hand.
//
// Prints "scanner_sim ready udp ADDRESS:PORT" once it answers (PORT 0 picks a free port and
// the line shows the chosen one), with " rtsp ADDRESS:N" added when --rtsp-port is given
// (N 0 picks a free port; the service itself connects to 554, which a simulator on its own
// loopback address such as 127.0.0.2 can bind as root), then runs until SIGINT or SIGTERM.
//
// A transmission ends when the simulator turns idle: after --play-seconds, or at SIGUSR1,
// which switches between playing and idle. With --idle-seconds the transmissions repeat.
// Each switch prints "scanner_sim playing" or "scanner_sim idle".
//
// With --ftp (or any --ftp-* option) it also runs the scanner's FTP server on ADDRESS, port
// 21 unless --ftp-port says otherwise (0 picks a free port), adds " ftp ADDRESS:N" to the
// ready line, and follows the write-mode commands "GFM,KOVALD" and "EFM,KOVALD" that reach
// the UDP port. The favourites folder lives in --ftp-root (a temporary folder by default).
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "peers/rtsp_sim.h"
#include "peers/scanner_ftp_sim.h"
#include "peers/scanner_sim.h"

namespace {

constexpr const char* USAGE =
    "usage: scanner_sim ADDRESS PORT [idle|playing|menu] [--rtsp-port N]\n"
    "                   [--play-seconds S] [--idle-seconds S]\n"
    "                   [--ftp] [--ftp-port N] [--ftp-root DIR] [--ftp-read USER:PASS]\n"
    "                   [--ftp-write USER:PASS]\n";

constexpr const char* HELP =
    "\n"
    "A simulated network scanner on ADDRESS (a loopback address): the UDP command port PORT\n"
    "(the scanner's is 50536; 0 picks a free one), in the given state (default idle).\n"
    "\n"
    "  --rtsp-port N       also serve RTSP audio on port N (the service uses 554: give the\n"
    "                      simulator an address of its own such as 127.0.0.2 and run it as root)\n"
    "  --play-seconds S    end each transmission after S seconds (the recording closes)\n"
    "  --idle-seconds S    with --play-seconds: start the next one after S idle seconds\n"
    "  --ftp               also run the scanner's FTP server on port 21\n"
    "  --ftp-port N        its port (0 picks a free one)\n"
    "  --ftp-root DIR      the folder it serves (default: a temporary folder)\n"
    "  --ftp-read USER:PASS, --ftp-write USER:PASS\n"
    "                      its read and write accounts\n"
    "\n"
    "SIGUSR1 switches between playing and idle; SIGINT or SIGTERM ends the simulator.\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "%sscanner_sim: error: %s\n", USAGE, message.c_str());
  return 2;
}

// Seconds > 0 from text, or -1.
double parse_seconds(const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(v) || v <= 0) return -1;
  return v;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A port number 0..65535 from text, or -1.
long parse_port(const char* text) {
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || port < 0 || port > 65535) return -1;
  return port;
}

// "USER:PASS" into its two parts; false when there is no colon or no user.
bool parse_account(const std::string& text, std::string& user, std::string& password) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  user = text.substr(0, colon);
  password = text.substr(colon + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  long rtsp_port = -1;
  double play_seconds = -1;
  double idle_seconds = -1;
  bool ftp = false;
  testpeers::ScannerFtpSim::Options ftp_options;
  ftp_options.port = 21;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf("%s%s", USAGE, HELP);
      return 0;
    } else if (arg == "--rtsp-port") {
      if (i + 1 >= argc || (rtsp_port = parse_port(argv[i + 1])) < 0) {
        return usage_error("bad or missing value for --rtsp-port");
      }
      ++i;
    } else if (arg == "--play-seconds" || arg == "--idle-seconds") {
      double v = i + 1 < argc ? parse_seconds(argv[i + 1]) : -1;
      if (v < 0) return usage_error("bad or missing value for " + arg + " (seconds above 0)");
      (arg == "--play-seconds" ? play_seconds : idle_seconds) = v;
      ++i;
    } else if (arg == "--ftp") {
      ftp = true;
    } else if (arg == "--ftp-port" || arg == "--ftp-root" || arg == "--ftp-read" || arg == "--ftp-write") {
      if (i + 1 >= argc) return usage_error("missing value for " + arg);
      std::string value = argv[++i];
      ftp = true;
      bool ok = true;
      if (arg == "--ftp-port") {
        long p = parse_port(value.c_str());
        ok = p >= 0;
        ftp_options.port = static_cast<int>(p);
      } else if (arg == "--ftp-root") {
        ftp_options.root = value;
      } else if (arg == "--ftp-read") {
        ok = parse_account(value, ftp_options.read_user, ftp_options.read_password);
      } else {
        ok = parse_account(value, ftp_options.write_user, ftp_options.write_password);
      }
      if (!ok) return usage_error("bad value for " + arg);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2 || positional.size() > 3) return usage_error("ADDRESS and PORT are needed");
  std::string mode = positional.size() == 3 ? positional[2] : "idle";
  if (mode != "idle" && mode != "playing" && mode != "menu") return usage_error("unknown state " + mode);
  long port = parse_port(positional[1].c_str());
  if (port < 0) return usage_error("bad port " + positional[1]);
  if (idle_seconds > 0 && play_seconds < 0) return usage_error("--idle-seconds needs --play-seconds");

  // Block the signals before any thread starts, so that only the loop below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    testpeers::ScannerSim sim(positional[0], static_cast<int>(port));
    if (mode == "playing") sim.set_playing(testpeers::SimChannel{});
    if (mode == "menu") sim.set_menu();
    sim.start();
    std::unique_ptr<testpeers::RtspSimulator> rtsp;
    std::string rtsp_note;
    if (rtsp_port >= 0) {
      testpeers::RtspSimulator::Options o;
      o.address = positional[0];
      o.port = static_cast<int>(rtsp_port);
      rtsp = std::make_unique<testpeers::RtspSimulator>(o);
      rtsp->start();
      rtsp_note = " rtsp " + rtsp->address() + ":" + std::to_string(rtsp->port());
    }
    std::unique_ptr<testpeers::ScannerFtpSim> ftp_sim;
    std::string ftp_note;
    if (ftp) {
      ftp_options.address = positional[0];
      ftp_sim = std::make_unique<testpeers::ScannerFtpSim>(ftp_options);
      ftp_sim->start();
      ftp_note = " ftp " + ftp_sim->address() + ":" + std::to_string(ftp_sim->port());
    }
    std::printf("scanner_sim ready udp %s:%d%s%s\n", sim.address().c_str(), sim.port(),
                rtsp_note.c_str(), ftp_note.c_str());
    std::fflush(stdout);
    // One loop for everything that happens later: the write-mode commands among what the
    // UDP port received drive the FTP server's accounts, and the transmissions start and end.
    bool playing = mode == "playing";
    auto switch_to = [&](bool play) {
      playing = play;
      if (play) sim.set_playing(testpeers::SimChannel{});
      else sim.set_idle();
      std::printf("scanner_sim %s\n", play ? "playing" : "idle");
      std::fflush(stdout);
    };
    double next_switch = -1;
    if (play_seconds > 0 && playing) next_switch = now_s() + play_seconds;
    if (play_seconds > 0 && !playing && idle_seconds > 0) next_switch = now_s() + idle_seconds;
    size_t seen = 0;
    for (;;) {
      timespec tick{0, 50 * 1000 * 1000};
      int sig = sigtimedwait(&stop_signals, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) break;
      // A switch by hand goes on with the timed cycle from there.
      if (sig == SIGUSR1 || (next_switch > 0 && now_s() >= next_switch)) {
        switch_to(!playing);
        const double wait = playing ? play_seconds : idle_seconds;
        next_switch = wait > 0 && play_seconds > 0 ? now_s() + wait : -1;
      }
      if (ftp_sim) {
        auto received = sim.received();
        for (; seen < received.size(); ++seen) ftp_sim->handle_command(received[seen].data);
      }
    }
    if (ftp_sim) ftp_sim->stop();
    if (rtsp) rtsp->stop();
    sim.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scanner_sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
