// Standalone simulated scanner (UDP command port, optionally the RTSP audio server and its
// RTP sender), for running the whole service against it.
//
//   scanner_sim ADDRESS PORT [idle|playing|menu] [--rtsp-port N]
//               [--ftp] [--ftp-port N] [--ftp-root DIR] [--ftp-read USER:PASS] [--ftp-write USER:PASS]
//
// Prints "scanner_sim ready udp ADDRESS:PORT" once it answers (PORT 0 picks a free port and
// the line shows the chosen one), with " rtsp ADDRESS:N" added when --rtsp-port is given
// (N 0 picks a free port; the service itself connects to 554, which a simulator on its own
// loopback address such as 127.0.0.2 can bind as root), then runs until SIGINT or SIGTERM.
//
// With --ftp (or any --ftp-* option) it also runs the scanner's FTP server on ADDRESS, port
// 21 unless --ftp-port says otherwise (0 picks a free port), adds " ftp ADDRESS:N" to the
// ready line, and follows the write-mode commands "GFM,KOVALD" and "EFM,KOVALD" that reach
// the UDP port. The favourites folder lives in --ftp-root (a temporary folder by default).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <memory>
#include <vector>

#include "peers/rtsp_sim.h"
#include "peers/scanner_ftp_sim.h"
#include "peers/scanner_sim.h"

namespace {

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
  bool ftp = false;
  testpeers::ScannerFtpSim::Options ftp_options;
  ftp_options.port = 21;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--rtsp-port") {
      if (i + 1 >= argc || (rtsp_port = parse_port(argv[i + 1])) < 0) {
        std::fprintf(stderr, "bad or missing value for --rtsp-port\n");
        return 2;
      }
      ++i;
    } else if (arg == "--ftp") {
      ftp = true;
    } else if (arg == "--ftp-port" || arg == "--ftp-root" || arg == "--ftp-read" || arg == "--ftp-write") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", arg.c_str());
        return 2;
      }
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
      if (!ok) {
        std::fprintf(stderr, "bad value for %s\n", arg.c_str());
        return 2;
      }
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2 || positional.size() > 3) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT [idle|playing|menu] [--rtsp-port N]\n", argv[0]);
    return 2;
  }
  std::string mode = positional.size() == 3 ? positional[2] : "idle";
  if (mode != "idle" && mode != "playing" && mode != "menu") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  long port = parse_port(positional[1].c_str());
  if (port < 0) {
    std::fprintf(stderr, "bad port %s\n", positional[1].c_str());
    return 2;
  }

  // Block the stop signals before any thread starts, so that sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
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
    if (ftp_sim) {
      // The UDP port records what it receives; the write-mode commands among it drive the
      // FTP server's accounts.
      size_t seen = 0;
      timespec tick{0, 50 * 1000 * 1000};
      while (sigtimedwait(&stop_signals, nullptr, &tick) < 0) {
        auto received = sim.received();
        for (; seen < received.size(); ++seen) ftp_sim->handle_command(received[seen].data);
      }
      ftp_sim->stop();
    } else {
      int sig = 0;
      sigwait(&stop_signals, &sig);
    }
    if (rtsp) rtsp->stop();
    sim.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scanner_sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
