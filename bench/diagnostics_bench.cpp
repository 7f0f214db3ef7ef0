// What the diagnostics cost a running service: one periodic all-thread dump (the hang
// watchdog pays it every 60 s, and every thread is interrupted once for it), one crash
// report block, and building the log bundle from full-size logs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/event.h"
#include "core/base/thread.h"
#include "core/log_bundle.h"
#include "core/platform/capped_file.h"
#include "core/platform/stack_dump.h"

namespace {

std::string make_temp_dir() {
  char tmpl[] = "/tmp/trelane-bench-XXXXXX";
  return mkdtemp(tmpl);
}

// Dump of every thread with N parked threads besides the benchmark's own.
void BM_AllThreadDump(benchmark::State& state) {
  auto park = std::make_shared<korvel::Event>();
  std::vector<std::shared_ptr<korvel::ThreadHandle>> threads;
  for (int i = 0; i < state.range(0); ++i) {
    threads.push_back(korvel::start_thread("parked-" + std::to_string(i), [park] { park->wait(); }));
  }
  while (korvel::list_threads().size() < threads.size()) {
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string dump = korvel::stack_dump::dump_all_threads();
    bytes = dump.size();
    benchmark::DoNotOptimize(dump);
  }
  state.counters["dump_bytes"] = static_cast<double>(bytes);
  park->set();
  for (auto& t : threads) t->join(5.0);
}
BENCHMARK(BM_AllThreadDump)->Arg(4)->Arg(16)->Arg(32)->Unit(benchmark::kMicrosecond);

void BM_CrashBlockWrite(benchmark::State& state) {
  std::string dir = make_temp_dir();
  korvel::CappedFile f(dir + "/korvel_crash.log");
  f.open(false);
  std::string block = "\n=== 2026-01-01 00:00:00  THREAD EXCEPTION (scanner-poller) ===\n" +
                      std::string(400, 'x') + "\n\n";
  for (auto _ : state) f.write_block(block);
  f.close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CrashBlockWrite)->Unit(benchmark::kMicrosecond);

// The bundle of a log folder with every log at its cap: five logs and their two backups of
// 2 MiB of log-like text each (about 30 MiB).
void BM_BuildLogZip(benchmark::State& state) {
  std::string logs = make_temp_dir();
  std::string tmp = make_temp_dir();
  std::string line = "2026-01-01 12:00:00  INFO     [CONNECTED] REC open: /data/rec/SCANNER/a.mp3\n";
  std::string body;
  while (body.size() < 2097152) body += line;
  for (const char* name : {"korvel_monitor.log", "korvel_uploader.log", "korvel_scanner_xml.log",
                           "korvel_crash.log", "korvel_hang_watchdog.log"}) {
    for (const char* suffix : {"", ".1", ".2"}) {
      FILE* f = fopen((logs + "/" + name + suffix).c_str(), "wb");
      fwrite(body.data(), 1, body.size(), f);
      fclose(f);
    }
  }
  korvel::detail::set_log_bundle_paths_for_tests(logs, tmp);
  for (auto _ : state) {
    std::string path = korvel::build_log_zip();
    state.counters["zip_bytes"] = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove(path);
  }
  korvel::detail::set_log_bundle_paths_for_tests("", "");
  std::filesystem::remove_all(logs);
  std::filesystem::remove_all(tmp);
}
BENCHMARK(BM_BuildLogZip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
