// Standalone simulated scanner (UDP command port), for running the whole service against it.
//
//   scanner_sim ADDRESS PORT [idle|playing|menu]
//
// Prints "scanner_sim ready udp ADDRESS:PORT" once it answers (PORT 0 picks a free port and
// the line shows the chosen one), then runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "peers/scanner_sim.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT [idle|playing|menu]\n", argv[0]);
    return 2;
  }
  std::string mode = argc == 4 ? argv[3] : "idle";
  if (mode != "idle" && mode != "playing" && mode != "menu") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  char* end = nullptr;
  long port = std::strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || port < 0 || port > 65535) {
    std::fprintf(stderr, "bad port %s\n", argv[2]);
    return 2;
  }

  // Block the stop signals before any thread starts, so that sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    testpeers::ScannerSim sim(argv[1], static_cast<int>(port));
    if (mode == "playing") sim.set_playing(testpeers::SimChannel{});
    if (mode == "menu") sim.set_menu();
    sim.start();
    std::printf("scanner_sim ready udp %s:%d\n", sim.address().c_str(), sim.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    sim.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scanner_sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
