// The fleet-server fake as a program, for running the service against it by hand:
//   fleet_fake [--fldp FILE] [--reboot] [--power-cycle]
// prints its address and the CA file to trust (CURL_CA_BUNDLE), then one line per request
// it receives, and serves until its standard input closes or it gets SIGINT/SIGTERM.
// Scripted commands are pending once each.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "peers/fleet_fake.h"
#include "peers/test_tls.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  testpeers::FleetFake fake;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fldp" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      fake.push_reply("GET", "/api/v1/fldp/pending", testpeers::ScriptedReply::with(200, ss.str()));
    } else if (a == "--reboot") {
      fake.push_reply("GET", "/api/v1/reboot/pending", testpeers::ScriptedReply::with(200));
    } else if (a == "--power-cycle") {
      fake.push_reply("GET", "/api/v1/power_cycle/pending", testpeers::ScriptedReply::with(200));
    } else {
      std::fprintf(stderr, "usage: fleet_fake [--fldp FILE] [--reboot] [--power-cycle]\n");
      return 2;
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("fleet_fake listening on %s ca=%s\n", fake.address().c_str(),
              testpeers::test_tls().ca_file.c_str());
  std::fflush(stdout);
  size_t shown = 0;
  while (!g_stop) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    const auto reqs = fake.requests();
    for (; shown < reqs.size(); ++shown) {
      const auto& r = reqs[shown];
      std::printf("%s %s %s\n", r.method.c_str(), r.target.c_str(), r.body.c_str());
    }
    std::fflush(stdout);
  }
  fake.stop();
  return 0;
}
