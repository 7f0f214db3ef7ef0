// Cost of one log line: filtered out by the logger's level, and written to a file output.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/logger.h"

namespace {

// The Bytes argument is built on each pass even though the Info level drops the debug line, so the
// figure covers preparing the arguments as well as the level test.
void BM_LogLineFilteredOut(benchmark::State& state) {
  korvel::Logger lg("bench.filtered");
  lg.set_level(korvel::LogLevel::Info);
  for (auto _ : state) {
    lg.debug("reply %r from %s", korvel::Bytes("STS,011\r"), "127.0.0.1");
  }
}
BENCHMARK(BM_LogLineFilteredOut);

void BM_LogLineWritten(benchmark::State& state) {
  char tmpl[] = "/tmp/trelane-bench-XXXXXX";
  // mkdtemp overwrites the X's in place, hence the writable array.
  std::string dir = mkdtemp(tmpl);
  korvel::Logger lg("bench.written");
  // Without propagation the line stays with this logger's own handler, so the figure is for one
  // file output.
  lg.set_propagate(false);
  lg.add_handler(std::make_shared<korvel::RotatingFileHandler>(dir + "/bench.log", korvel::LogLevel::Debug,
                                                               korvel::LineFormat::Main));
  for (auto _ : state) {
    lg.info("reply %r from %s", korvel::Bytes("STS,011\r"), "127.0.0.1");
  }
  std::string cmd = "rm -rf " + dir;
  (void)std::system(cmd.c_str());
}
BENCHMARK(BM_LogLineWritten);

}  // namespace
