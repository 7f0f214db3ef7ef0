// Throughput of the recordings database on this machine: row inserts and upload-state
// writes (each one a committed, synced transaction, as in the service), the append search
// the recorder runs on the audio thread, and one retention sweep over 100000 rows.
//
// The INFO lines of inserts are silenced (log level WARNING) so the numbers show the
// database alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/base/clock.h"
#include "core/database.h"
#include "core/logger.h"
#include "core/retention.h"

namespace {

using korvel::DatabaseBackend;

struct Meta {
  std::string esn = "ESN1", system = "County", dept = "Fire", channel = "Dispatch",
              frequency = "154.4300", mod = "FM", tone = "", talkgroup = "", site = "";
  int rssi = -60;
};

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "trelane-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void quiet() { korvel::log->set_level(korvel::LogLevel::Warning); }

// Fills `rows` recordings in one transaction through a second connection: old, uploaded to
// S3, files absent (the steady state of a long-running board: earlier sweeps or the
// uploaders removed them).
void bulk_fill(const std::string& path, int rows, const std::string& file_prefix) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO recordings (uid, created_at, duration_s, esn, system, "
                     "department, channel, frequency, modulation, file_path, s3_state) "
                     "VALUES (?, ?, 4.5, 'ESN1', 'County', 'Fire', ?, '154.4300', 'FM', ?, "
                     "'DONE')",
                     -1, &st, nullptr);
  for (int i = 0; i < rows; ++i) {
    std::string uid = "u" + std::to_string(i);
    // Spread over a year before 2024-01-01, oldest first.
    std::string created = korvel::DatabaseBackend::iso_local(1672531200.0 + i * 300.0);
    std::string channel = "CH" + std::to_string(i % 50);
    std::string file = file_prefix + std::to_string(i) + ".mp3";
    sqlite3_bind_text(st, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, channel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_InsertRecording(benchmark::State& state) {
  quiet();
  BenchDir dir;
  DatabaseBackend db(dir.file("b.db"));
  Meta m;
  double t = 1717200000.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.insert_recording(m, "/rec/ESN1/x.mp3", t, 0.0));
    t += 1.0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertRecording)->Unit(benchmark::kMicrosecond);

void BM_UpdateUploadState(benchmark::State& state) {
  quiet();
  BenchDir dir;
  DatabaseBackend db(dir.file("b.db"));
  int64_t id = db.insert_recording(Meta{}, "/rec/ESN1/x.mp3", 1717200000.0, 0.0);
  int i = 0;
  for (auto _ : state) {
    switch (i++ % 3) {
      case 0: db.update_s3_state(id, korvel::S3State::PENDING); break;
      case 1: db.update_s3_state(id, korvel::S3State::UPLOADING, {}, "connection reset"); break;
      default: db.update_s3_state(id, korvel::S3State::DONE, "ESN1/2024-06-01/x.mp3");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateUploadState)->Unit(benchmark::kMicrosecond);

// The append search over a table of `range(0)` rows of one scanner (runs under the
// recorder's mutex on the audio thread).
void BM_FindAppendable(benchmark::State& state) {
  quiet();
  BenchDir dir;
  std::string path = dir.file("b.db");
  { DatabaseBackend init(path); }
  bulk_fill(path, static_cast<int>(state.range(0)), "/gone/f");
  auto clock = std::make_shared<korvel::FakeClock>(1704067200.0);
  DatabaseBackend db(path, clock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.find_appendable_recording("ESN1", "County", "Fire", "CH7",
                                                          "154.4300", "FM", 300.0));
  }
}
BENCHMARK(BM_FindAppendable)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// One sweep over 100000 qualifying rows whose files are gone: the query plus one existence
// check per row, which every daily run pays again as the history grows.
void BM_RetentionSweep100k(benchmark::State& state) {
  quiet();
  BenchDir dir;
  std::string path = dir.file("b.db");
  { DatabaseBackend init(path); }
  bulk_fill(path, 100000, dir.file("gone-"));
  auto clock = std::make_shared<korvel::FakeClock>(1735689600.0);  // 2025-01-01
  DatabaseBackend db(path, clock);
  for (auto _ : state) {
    int n = korvel::sweep_old_recordings("true", "30", db, *clock);
    if (n != 0) state.SkipWithError("deleted files that do not exist");
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_RetentionSweep100k)->Unit(benchmark::kMillisecond);

// The same sweep when 1000 of the 100000 files still exist and are deleted.
void BM_RetentionSweep100kDeleting1000(benchmark::State& state) {
  quiet();
  BenchDir dir;
  std::string path = dir.file("b.db");
  { DatabaseBackend init(path); }
  std::string prefix = dir.file("f-");
  bulk_fill(path, 100000, prefix);
  auto clock = std::make_shared<korvel::FakeClock>(1735689600.0);
  DatabaseBackend db(path, clock);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 100000; i += 100) {
      std::string f = prefix + std::to_string(i) + ".mp3";
      FILE* fp = fopen(f.c_str(), "w");
      if (fp) fclose(fp);
    }
    state.ResumeTiming();
    int n = korvel::sweep_old_recordings("true", "30", db, *clock);
    if (n != 1000) state.SkipWithError("unexpected deletion count");
  }
}
BENCHMARK(BM_RetentionSweep100kDeleting1000)->Unit(benchmark::kMillisecond);

}  // namespace
