// Time and peak memory of one retention sweep over 100 000 and 1 000 000 qualifying rows,
// each sweep in a fresh child process so that its peak resident memory is its own:
//
//   paged     the sweep as it runs in the service (pages of rows, only the columns needed)
//   one read  every qualifying row with all its columns read at once, then the same checks
//             (how the sweep used to read them), for comparison
//   open only the database opened and closed, the floor under both
//
// Rows are spread over a year, uploaded, their files gone except one in a thousand (the
// steady state of a board that has run for a long time). Everything lives in a temporary
// folder removed at the end.
//
//   retention_sweep_bench [rows ...]      (default: 100000 1000000)
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench/bench_process.h"
#include "core/base/clock.h"
#include "core/database.h"
#include "core/logger.h"
#include "core/retention.h"

namespace fs = std::filesystem;

namespace {

constexpr double kNow = 1735689600.0;  // 2025-01-01: every row is older than 30 days

void bulk_fill(const std::string& path, int rows, const std::string& file_prefix) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO recordings (uid, created_at, duration_s, esn, system, "
                     "department, channel, frequency, modulation, tone, rssi, file_path, "
                     "file_size, s3_state, s3_key, s3_uploaded_at) "
                     "VALUES (?, ?, 4.5, 'ESN1', 'County Public Safety', 'Fire Dispatch', ?, "
                     "'154.4300', 'FM', 'CTCSS 123.0', -62, ?, 18000, 'DONE', ?, ?)",
                     -1, &st, nullptr);
  for (int i = 0; i < rows; ++i) {
    std::string uid = "0b5c7c1e-uuid-" + std::to_string(i);
    std::string created = korvel::DatabaseBackend::iso_local(1672531200.0 + i * (31536000.0 / rows));
    std::string channel = "Channel " + std::to_string(i % 50);
    std::string file = file_prefix + std::to_string(i) + ".mp3";
    std::string key = "recordings/ESN1/" + created.substr(0, 10) + "/" + std::to_string(i) + ".mp3";
    sqlite3_bind_text(st, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, channel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

int child(const std::string& mode, const std::string& db_path) {
  korvel::log->set_level(korvel::LogLevel::Warning);  // no line per deleted file
  auto clock = std::make_shared<korvel::FakeClock>(kNow);
  auto t0 = std::chrono::steady_clock::now();
  int deleted = 0;
  {
    korvel::DatabaseBackend db(db_path, clock);
    if (mode == "paged") {
      deleted = korvel::sweep_old_recordings("true", "30", db, *clock);
    } else if (mode == "oneread") {
      for (const auto& row : db.fetch_uploaded_older_than(korvel::retention_cutoff(kNow, 30))) {
        const korvel::DbValue* fp = row.find("file_path");
        if (!fp || !fp->is_text()) continue;
        struct stat st {};
        if (::stat(fp->as_text().c_str(), &st) == 0 && ::unlink(fp->as_text().c_str()) == 0) ++deleted;
      }
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f %d\n", s, deleted);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100000, 1000000};

  std::string tmp = (fs::temp_directory_path() / "trelane-bench-XXXXXX").string();
  if (!mkdtemp(tmp.data())) return 1;
  korvel::_reset_logging_for_tests(tmp + "/bench.log", tmp + "/p.log", tmp + "/u.log");
  korvel::log->set_level(korvel::LogLevel::Warning);
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  std::printf("| rows | sweep | time s | peak MB | above open-only MB | files deleted |\n");
  std::printf("|------|-------|--------|---------|--------------------|---------------|\n");
  for (int rows : sizes) {
    const std::string db = tmp + "/r" + std::to_string(rows) + ".db";
    const std::string prefix = tmp + "/f" + std::to_string(rows) + "-";
    { korvel::DatabaseBackend init(db); }
    bulk_fill(db, rows, prefix);
    long floor_kb = 0;
    for (const char* mode : {"open", "paged", "oneread"}) {
      for (int i = 0; i < rows; i += 1000) std::ofstream(prefix + std::to_string(i) + ".mp3") << "x";
      auto c = benchproc::spawn({self, "--child", mode, db}, tmp + "/stderr");
      std::string line = benchproc::read_line(c);
      benchproc::Usage u = benchproc::wait_for(c.pid);
      benchproc::close_child(c);
      if (std::string(mode) == "open") floor_kb = u.max_rss_kb;
      double secs = std::atof(line.c_str());
      int deleted = std::atoi(line.substr(line.find(' ') + 1).c_str());
      std::printf("| %d | %s | %.3f | %.1f | %.1f | %d |\n", rows,
                  std::string(mode) == "open" ? "open only" : std::string(mode) == "paged" ? "paged" : "one read",
                  secs, u.max_rss_kb / 1024.0, (u.max_rss_kb - floor_kb) / 1024.0, deleted);
      std::fflush(stdout);
    }
    fs::remove(db);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
