// Throughput of the recordings database on this machine: row inserts and upload-state
// writes (each one a committed, synced transaction, as in the service), the append search
// the recorder runs on the audio thread, one retention sweep over 100000 rows, and the two
// look-ups whose cost must not grow with the table: the name check of each new recording
// and the start's look-up of open rows, each beside the query it replaced.
//
// The INFO lines of inserts are silenced (log level WARNING) so the numbers show the
// database alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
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

// One row as the fills below write it.
struct FillRow {
  std::string created;
  double duration_s = 4.5;
  std::string file;
};

// Fills `rows` recordings, uploaded to S3, in one transaction through a second connection;
// `row_of(i)` gives each one's start, length and file.
template <typename RowOf>
void fill_rows(const std::string& path, int rows, RowOf row_of) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO recordings (uid, created_at, duration_s, esn, system, "
                     "department, channel, frequency, modulation, file_path, s3_state) "
                     "VALUES (?, ?, ?, 'ESN1', 'County', 'Fire', ?, '154.4300', 'FM', ?, "
                     "'DONE')",
                     -1, &st, nullptr);
  for (int i = 0; i < rows; ++i) {
    const FillRow r = row_of(i);
    const std::string uid = "u" + std::to_string(i);
    const std::string channel = "CH" + std::to_string(i % 50);
    sqlite3_bind_text(st, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, r.created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 3, r.duration_s);
    sqlite3_bind_text(st, 4, channel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, r.file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Old rows whose files are absent (the steady state of a long-running board: earlier
// sweeps or the uploaders removed them), spread over a year before 2024-01-01.
void bulk_fill(const std::string& path, int rows, const std::string& file_prefix) {
  fill_rows(path, rows, [&](int i) {
    return FillRow{DatabaseBackend::iso_local(1672531200.0 + i * 300.0), 4.5,
                   file_prefix + std::to_string(i) + ".mp3"};
  });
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

// ---- the name check of a new recording and the open rows at start -------------------------

// A table of `rows` closed, uploaded recordings, 1000 a day from 2024-01-01, each in its
// date folder as the recorder names them, plus three open rows. Built once per size and
// shared by the benchmarks that read it.
const std::string& dated_table(int rows) {
  static std::map<int, std::unique_ptr<BenchDir>> dirs;
  auto& dir = dirs[rows];
  if (!dir) {
    dir = std::make_unique<BenchDir>();
    const std::string path = dir->file("b.db");
    { DatabaseBackend init(path); }
    fill_rows(path, rows, [rows](int i) {
      const std::string created = DatabaseBackend::iso_local(1704067200.0 + i * 86.4);
      return FillRow{created, i % (rows / 3 + 1) == 7 ? 0.0 : 4.5,
                     "/rec/ESN1/" + created.substr(0, 10) + "/County/Fire/CH" +
                         std::to_string(i % 50) + "/f" + std::to_string(i) + ".mp3"};
    });
  }
  static std::map<int, std::string> paths;
  return paths[rows] = dir->file("b.db");
}

// A board without a real-time clock after a power cut: the clock, and with it the new
// recording's date folder, lies before every stored row.
constexpr const char* kBehindFolder = "/rec/ESN1/2023-06-01/County/Fire/CH7/";
constexpr const char* kBehindName = "/rec/ESN1/2023-06-01/County/Fire/CH7/County_Fire_CH7.mp3";
constexpr double kBehindFolderDate = 1685577600.0;  // 2023-06-01

// The check it replaced: every name stored under the folder by a row started since the day
// before the folder's date, gathered into a set, on every new recording.
std::set<std::string> old_names_under(sqlite3* db, const std::string& folder, double since_epoch) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT file_path FROM recordings\nWHERE instr(file_path, ?) = 1 AND created_at >= ?",
                     -1, &st, nullptr);
  const std::string since = DatabaseBackend::iso_local(since_epoch);
  sqlite3_bind_text(st, 1, folder.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, since.c_str(), -1, SQLITE_TRANSIENT);
  std::set<std::string> held;
  while (sqlite3_step(st) == SQLITE_ROW) {
    held.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  return held;
}

void BM_NameCheckOld(benchmark::State& state) {
  quiet();
  const std::string& path = dated_table(static_cast<int>(state.range(0)));
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  for (auto _ : state) {
    auto held = old_names_under(db, kBehindFolder, kBehindFolderDate - 86400.0);
    benchmark::DoNotOptimize(held.count(kBehindName));
  }
  sqlite3_close(db);
}
BENCHMARK(BM_NameCheckOld)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_NameCheckNew(benchmark::State& state) {
  quiet();
  const std::string& path = dated_table(static_cast<int>(state.range(0)));
  auto clock = std::make_shared<korvel::FakeClock>(kBehindFolderDate + 3600.0);
  DatabaseBackend db(path, clock);
  for (auto _ : state) benchmark::DoNotOptimize(db.is_file_path_held(kBehindName));
}
BENCHMARK(BM_NameCheckNew)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

korvel::RecordingQuery open_rows_query() {
  korvel::RecordingQuery q;
  q.limit = -1;
  q.filter_dur_max = 0.0;
  return q;
}

// The start's look-up of open rows on the file as it was: the same statement, without the
// index of open rows (a copy with that index dropped).
void BM_OpenRowsAtStartOld(benchmark::State& state) {
  quiet();
  const std::string& path = dated_table(static_cast<int>(state.range(0)));
  BenchDir dir;
  const std::string copy = dir.file("old.db");
  std::filesystem::copy_file(path, copy);
  sqlite3* db = nullptr;
  sqlite3_open(copy.c_str(), &db);
  sqlite3_exec(db, "DROP INDEX idx_rec_open", nullptr, nullptr, nullptr);
  const korvel::SqlQuery q = DatabaseBackend::build_recordings_query(open_rows_query());
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, q.sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_double(st, 1, q.params[0].as_real());
    sqlite3_bind_int64(st, 2, q.params[1].as_int());
    int n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++n;
    sqlite3_finalize(st);
    if (n != 3) state.SkipWithError("not the three open rows");
  }
  sqlite3_close(db);
}
BENCHMARK(BM_OpenRowsAtStartOld)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_OpenRowsAtStartNew(benchmark::State& state) {
  quiet();
  const std::string& path = dated_table(static_cast<int>(state.range(0)));
  DatabaseBackend db(path);
  const korvel::RecordingQuery q = open_rows_query();
  for (auto _ : state) {
    if (db.fetch_recordings(q).size() != 3) state.SkipWithError("not the three open rows");
  }
}
BENCHMARK(BM_OpenRowsAtStartNew)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// What the two indexes add to the file at 1000000 rows: the file as built against a
// compacted copy without them (counters in MB).
void BM_IndexGrowth1M(benchmark::State& state) {
  quiet();
  const std::string& path = dated_table(1000000);
  BenchDir dir;
  const std::string with = dir.file("with.db"), without = dir.file("without.db");
  for (auto _ : state) {
    std::filesystem::remove(with);
    std::filesystem::remove(without);
    for (const auto& [copy, drop] : {std::pair{with, false}, std::pair{without, true}}) {
      std::filesystem::copy_file(path, copy);
      sqlite3* db = nullptr;
      sqlite3_open(copy.c_str(), &db);
      if (drop) sqlite3_exec(db, "DROP INDEX idx_rec_file_path; DROP INDEX idx_rec_open", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
  }
  const double mb = 1024.0 * 1024.0;
  state.counters["with_MB"] = static_cast<double>(std::filesystem::file_size(with)) / mb;
  state.counters["without_MB"] = static_cast<double>(std::filesystem::file_size(without)) / mb;
}
BENCHMARK(BM_IndexGrowth1M)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first start of a file written before the two look-up indexes: the open that builds
// them, and what the write-ahead log holds on disk once it has returned (counters in MB).
void BM_FirstStartOfAnOlderFile1M(benchmark::State& state) {
  quiet();
  const std::string& path = dated_table(1000000);
  BenchDir dir;
  const std::string older = dir.file("older.db");
  double wal_mb = 0.0, file_mb = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(older);
    std::filesystem::copy_file(path, older);
    sqlite3* raw = nullptr;
    sqlite3_open(older.c_str(), &raw);
    sqlite3_exec(raw, "DROP INDEX idx_rec_file_path; DROP INDEX idx_rec_open; VACUUM", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    state.ResumeTiming();
    DatabaseBackend db(older);
    state.PauseTiming();
    std::error_code ec;
    const auto wal = std::filesystem::file_size(older + "-wal", ec);
    wal_mb = ec ? 0.0 : static_cast<double>(wal) / (1024.0 * 1024.0);
    file_mb = static_cast<double>(std::filesystem::file_size(older)) / (1024.0 * 1024.0);
    db.close();
    state.ResumeTiming();
  }
  state.counters["wal_after_open_MB"] = wal_mb;
  state.counters["file_MB"] = file_mb;
}
BENCHMARK(BM_FirstStartOfAnOlderFile1M)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
