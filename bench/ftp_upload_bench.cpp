// FTP upload throughput and latency against Debian's pyftpdlib on loopback:
// - uploads per second of 100 KB recordings through a whole FtpUploader (PENDING mark, queue,
//   one fresh connection and login per file, folder walk, STOR, QUIT, DONE write);
// - the time from enqueue to the DONE row for a single recording on an idle uploader.
// Each upload is a full session, as the service makes it; the server runs in its own
// process on the same machine, so the numbers include its share of the CPU.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/base/event.h"
#include "core/config.h"
#include "core/database.h"
#include "core/ftp_uploader.h"
#include "core/logger.h"
#include "peers/pyftpd.h"
#include "peers/pyftpd_login.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

struct Rig {
  testsupport::TempDir local;
  testsupport::TempDir remote;
  testpeers::FtpLoginFile login;
  std::unique_ptr<testpeers::PyFtpd> srv;
  std::shared_ptr<korvel::ConfigMap> cfg;
  std::shared_ptr<korvel::DatabaseBackend> db;
  std::shared_ptr<korvel::FtpUploader> up;
  std::atomic<int64_t> done{0};
  korvel::Event changed;
  std::string content = std::string(100 * 1024, '\x5a');
  int files = 0;

  Rig() {
    korvel::uploader_log->set_level(korvel::LogLevel::Warning);
    korvel::log->set_level(korvel::LogLevel::Warning);
    testpeers::PyFtpdOptions o;
    o.root = remote.path();
    srv = std::make_unique<testpeers::PyFtpd>(o);
    srv->start();
    login.write_login(o.user, o.password);
    cfg = std::make_shared<korvel::ConfigMap>(korvel::build_default_config());
    cfg->set("recording", "folder", local.path());
    cfg->set("ftp", "enabled", "true");
    cfg->set("ftp", "server", "127.0.0.1");
    cfg->set("ftp", "port", std::to_string(srv->port()));
    cfg->set("ftp", "remote_dir", "bench");
    cfg->set("s3", "enabled", "false");
    db = std::make_shared<korvel::DatabaseBackend>(local.file("trelane.db"));
    korvel::FtpUploader::Tuning t;
    t.take_wait_s = 0.2;
    up = std::make_shared<korvel::FtpUploader>(
        cfg, [](const std::string&) {},
        [this](std::optional<int64_t>, bool) {
          done.fetch_add(1);
          changed.set();
        },
        nullptr, nullptr, t);
  }
  ~Rig() {
    up->stop();
    up.reset();
    db->close();
    srv->stop();
  }
  // A new recording file with its row.
  std::pair<std::string, int64_t> recording() {
    fs::path p = fs::path(local.path()) / "E1" / "2026-01-01" / "Sys" / ("r" + std::to_string(files++) + ".mp3");
    fs::create_directories(p.parent_path());
    testsupport::write_file(p.string(), content);
    korvel::RecordingFields f;
    f.esn = "E1";
    return {p.string(), db->insert_recording(f, p.string(), 1767225600.0, 6.0)};
  }
  void wait_done(int64_t target) {
    while (done.load() < target) {
      changed.wait(1.0);
      changed.clear();
    }
  }
};

void BM_FtpUploadsPerSecond100KB(benchmark::State& state) {
  Rig rig;
  const int batch = static_cast<int>(state.range(0));
  int64_t target = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::pair<std::string, int64_t>> recs;
    for (int i = 0; i < batch; ++i) recs.push_back(rig.recording());
    state.ResumeTiming();
    for (auto& [path, id] : recs) rig.up->enqueue(path, rig.local.path(), rig.db, id);
    target += batch;
    rig.wait_done(target);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(rig.content.size()));
  if (rig.up->stats().failed != 0) state.SkipWithError("uploads failed");
}
BENCHMARK(BM_FtpUploadsPerSecond100KB)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FtpEnqueueToDone100KB(benchmark::State& state) {
  Rig rig;
  int64_t target = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [path, id] = rig.recording();
    state.ResumeTiming();
    rig.up->enqueue(path, rig.local.path(), rig.db, id);
    rig.wait_done(++target);
  }
  if (rig.up->stats().failed != 0) state.SkipWithError("uploads failed");
}
BENCHMARK(BM_FtpEnqueueToDone100KB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
