// Start-up cost of finishing interrupted recordings (finish_interrupted_recordings), which
// runs on the main thread before the service is ready:
// - a clean start: 100000 recordings on disk in 100 folders, every row closed;
// - 50 cut continuations among 100000 rows;
// - N cut continuations in one folder (N open rows, each with its part beside it).
// The settle wait is off (quiet_seconds 0) and INFO lines are silenced, so the numbers show
// the work itself. Each iteration rebuilds what the previous one finished, outside the
// timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/config.h"
#include "core/database.h"
#include "core/logger.h"
#include "core/mp3_encoder.h"
#include "core/recorder.h"
#include "core/recovery.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

namespace fs = std::filesystem;
using korvel::DatabaseBackend;

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (fs::temp_directory_path() / "trelane-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void quiet() {
  korvel::log->set_level(korvel::LogLevel::Warning);
  av_log_set_level(AV_LOG_QUIET);  // FFmpeg's notes on joined files would drown the numbers
}

// The bytes of a finished MP3 file of `seconds` of a tone.
std::string mp3_bytes(const std::string& scratch, double seconds, double hz) {
  {
    korvel::Mp3Encoder enc(scratch, 16000);
    std::string pcm;
    const int samples = static_cast<int>(seconds * 8000);
    for (int i = 0; i < samples; ++i) {
      const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / 8000.0));
      pcm.push_back(static_cast<char>(v & 0xFF));
      pcm.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    enc.encode(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
    enc.finish();
  }
  std::string out(fs::file_size(scratch), '\0');
  FILE* f = fopen(scratch.c_str(), "rb");
  if (!f || fread(out.data(), 1, out.size(), f) != out.size()) throw std::runtime_error("read");
  fclose(f);
  unlink(scratch.c_str());
  return out;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) throw std::runtime_error("write " + path);
  fclose(f);
}

// Rows written in one transaction through a second connection, as many boards hold them
// after months: `closed` uploaded recordings (their files as `closed_file(i)` names them),
// and `open` rows cut by a crash right after their continuation was marked (file_size the
// continued file's size).
class Rows {
 public:
  explicit Rows(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
  }
  ~Rows() { sqlite3_close(db_); }
  void insert(int count, int first, double duration, int64_t size,
              const std::function<std::string(int)>& file_of) {
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO recordings (uid, created_at, duration_s, esn, system, "
                       "department, channel, frequency, modulation, file_path, file_size, "
                       "s3_state) VALUES (?, ?, ?, 'ESN1', 'County', 'Fire', ?, '154.4300', "
                       "'FM', ?, ?, 'DONE')",
                       -1, &st, nullptr);
    for (int i = first; i < first + count; ++i) {
      const std::string uid = "u" + std::to_string(i);
      const std::string created = DatabaseBackend::iso_local(1672531200.0 + i * 300.0);
      const std::string channel = "CH" + std::to_string(i % 50);
      const std::string file = file_of(i);
      sqlite3_bind_text(st, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 2, created.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(st, 3, duration);
      sqlite3_bind_text(st, 4, channel.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, file.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 6, size);
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
};

korvel::RecoveryOptions no_wait() {
  korvel::RecoveryOptions o;
  o.quiet_seconds = 0.0;
  return o;
}

// A start after a clean shutdown: nothing to finish, however large the history.
void BM_RecoveryCleanStart(benchmark::State& state) {
  quiet();
  BenchDir dir;
  const std::string root = dir.file("rec");
  const std::string db_path = dir.file("b.db");
  { DatabaseBackend init(db_path); }
  const int files = 100000;
  auto file_of = [&](int i) { return root + "/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".mp3"; };
  for (int d = 0; d < 100; ++d) fs::create_directories(root + "/d" + std::to_string(d));
  for (int i = 0; i < files; ++i) {
    const int fd = ::open(file_of(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  Rows(db_path).insert(files, 0, 4.5, 0, file_of);
  auto db = std::make_shared<DatabaseBackend>(db_path);
  korvel::ConfigMap cfg;
  cfg.set("recording", "folder", root);
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvel::finish_interrupted_recordings(cfg, db, nullptr, nullptr, no_wait()));
  }
}
BENCHMARK(BM_RecoveryCleanStart)->Unit(benchmark::kMillisecond)->Iterations(5);

// `range(0)` continuations cut in one folder, among `range(1)` closed rows: each open row's
// recording holds 2 s, its part 1 s more.
void BM_RecoveryCutContinuations(benchmark::State& state) {
  quiet();
  const int parts = static_cast<int>(state.range(0));
  const int history = static_cast<int>(state.range(1));
  BenchDir dir;
  const std::string root = dir.file("rec");
  const std::string folder = root + "/County/Fire";
  fs::create_directories(folder);
  const std::string db_path = dir.file("b.db");
  { DatabaseBackend init(db_path); }
  const std::string old_audio = mp3_bytes(dir.file("a.src"), 2.0, 440.0);
  const std::string new_audio = mp3_bytes(dir.file("p.src"), 1.0, 880.0);
  Rows(db_path).insert(history, 0, 4.5, 0, [&](int i) { return root + "/gone/f" + std::to_string(i) + ".mp3"; });
  auto db = std::make_shared<DatabaseBackend>(db_path);
  korvel::ConfigMap cfg;
  cfg.set("recording", "folder", root);
  int next = history;
  for (auto _ : state) {
    state.PauseTiming();
    const int first = next;
    next += parts;
    auto file_of = [&](int i) { return folder + "/r" + std::to_string(i) + ".mp3"; };
    for (int i = first; i < next; ++i) {
      write_bytes(file_of(i), old_audio);
      write_bytes(korvel::detail::continuation_temp_path(file_of(i), 1), new_audio);
    }
    Rows(db_path).insert(parts, first, 0.0, static_cast<int64_t>(old_audio.size()), file_of);
    state.ResumeTiming();
    const korvel::RecoveryResult r = korvel::finish_interrupted_recordings(cfg, db, nullptr, nullptr, no_wait());
    if (r.joined != parts || r.finished != parts) state.SkipWithError("not every continuation was finished");
    state.PauseTiming();
    for (int i = first; i < next; ++i) unlink(file_of(i).c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * parts);
}
BENCHMARK(BM_RecoveryCutContinuations)
    ->Args({50, 100000})
    ->Args({250, 0})
    ->Args({1000, 0})
    ->Args({4000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
