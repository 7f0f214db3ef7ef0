// What an S3 upload costs, against the loopback S3 peer (which checks every signature):
// uploads per second of 100 KB files (one signed PUT each, and through the whole queue with
// its database writes and logging), and the time from enqueue to a row marked DONE.
//
// The peer (node, s3rver behind a SigV4-verifying front) takes its share of the CPU on the
// same machine, so the numbers bound the client's cost from above.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/base/event.h"
#include "core/config.h"
#include "core/database.h"
#include "core/logger.h"
#include "core/platform/s3_put.h"
#include "core/s3_creds.h"
#include "core/s3_uploader.h"
#include "peers/s3_peer.h"
#include "support/test_support.h"

namespace {

using namespace korvel;

constexpr size_t kFileBytes = 100 * 1024;

// One peer, credentials file and folder for the whole program.
struct Setup {
  testpeers::S3Peer peer;
  testsupport::TempDir dir;
  std::unique_ptr<testpeers::ScopedEnv> env;
  std::string root;
  std::string file;

  Setup() {
    peer.start();
    env = std::make_unique<testpeers::ScopedEnv>("AWS_ENDPOINT_URL_S3", peer.endpoint());
    testpeers::write_credentials_files(dir.path(), R"({"aws_access_key_id": "AKIDTEST", "aws_secret_access_key": "secret/TEST+key"})");
    detail::set_search_root_for_tests(dir.path());
    invalidate_cache();
    root = dir.file("rec");
    std::filesystem::create_directories(root + "/E1/2026-01-01/Sys/Dept");
    std::string bytes(kFileBytes, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    file = root + "/E1/2026-01-01/Sys/Dept/x.mp3";
    testsupport::write_file(file, bytes);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::shared_ptr<ConfigMap> bench_config() {
  auto cfg = std::make_shared<ConfigMap>(build_default_config());
  cfg->set("recording", "folder", setup().root);
  cfg->set("s3", "bucket", "test-bucket");
  cfg->set("s3", "prefix", "bench");
  cfg->set("ftp", "enabled", "false");
  return cfg;
}

// One signed PUT of a 100 KB file, nothing else.
void BM_S3Put100KB(benchmark::State& state) {
  Setup& s = setup();
  S3PutRequest req;
  req.bucket = "test-bucket";
  req.key = "bench/put/x.mp3";
  req.local_path = s.file;
  req.region = "us-east-1";
  req.access_key_id = "AKIDTEST";
  req.secret_access_key = "secret/TEST+key";
  for (auto _ : state) {
    S3PutResult r = s3_put_object(req);
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_S3Put100KB)->Unit(benchmark::kMillisecond)->UseRealTime();

// enqueue -> row DONE for one recording at a time: the latency a listener of the bucket
// sees after a transmission ends (settings, credentials, PUT, DONE write).
void BM_S3UploaderEnqueueToDone(benchmark::State& state) {
  Setup& s = setup();
  auto db = std::make_shared<DatabaseBackend>(s.dir.file("bench.db"));
  auto done = std::make_shared<Event>();
  auto uploader = std::make_shared<S3Uploader>(
      bench_config(), [](const std::string&) {},
      [done](std::optional<int64_t>, bool) { done->set(); });
  RecordingFields f;
  f.esn = "E1";
  for (auto _ : state) {
    state.PauseTiming();
    int64_t id = db->insert_recording(f, s.file, 1767225600.0, 3.0);
    done->clear();
    state.ResumeTiming();
    uploader->enqueue(s.file, s.root, db, id);
    if (!done->wait(30.0)) {
      state.SkipWithError("upload did not finish");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  uploader->stop();
  std::filesystem::remove(s.dir.file("bench.db"));
}
BENCHMARK(BM_S3UploaderEnqueueToDone)->Unit(benchmark::kMillisecond)->UseRealTime();

// A backlog of 50 recordings drained by the queue (one upload at a time, as on the board).
void BM_S3UploaderBacklogOf50(benchmark::State& state) {
  Setup& s = setup();
  auto db = std::make_shared<DatabaseBackend>(s.dir.file("backlog.db"));
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto all_done = std::make_shared<Event>();
  constexpr int kJobs = 50;
  auto uploader = std::make_shared<S3Uploader>(
      bench_config(), [](const std::string&) {},
      [finished, all_done](std::optional<int64_t>, bool) {
        if (finished->fetch_add(1) + 1 == kJobs) all_done->set();
      });
  RecordingFields f;
  f.esn = "E1";
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<int64_t> ids;
    for (int i = 0; i < kJobs; ++i) ids.push_back(db->insert_recording(f, s.file, 1767225600.0, 3.0));
    finished->store(0);
    all_done->clear();
    state.ResumeTiming();
    for (int64_t id : ids) uploader->enqueue(s.file, s.root, db, id);
    if (!all_done->wait(120.0)) {
      state.SkipWithError("backlog did not drain");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
  uploader->stop();
  std::filesystem::remove(s.dir.file("backlog.db"));
}
BENCHMARK(BM_S3UploaderBacklogOf50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
