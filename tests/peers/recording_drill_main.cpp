// A recording's whole life in a process of its own, for tests that end that process at one
// of its durable steps and then start again the way the service does.
//
//   recording_drill [--continue=resume|append --first-part=PATH] STEP DB_PATH CREDS_DIR LOG_DIR
//                   [section.key=value ...]
//
// Builds the configuration from the defaults and the given settings, opens the database at
// DB_PATH, starts the S3 and FTP uploaders on it (credentials from CREDS_DIR; the S3
// endpoint from the environment, as the service reads it) and plays one transmission of a
// few seconds through the real recorder, then waits until every enabled destination of the
// row is DONE.
//
// With --continue, a second transmission on the same channel then continues that
// recording: two seconds later within the same session (resume), or half a minute later in
// a new session that finds it by the append search (append). Before it starts, the drill
// copies the recording as it is to PATH and prints "continuation N", N being the steps made
// so far (the DONE writes of the first part included); then it waits again until every
// destination is DONE. The continuation is long
// enough for its join to take more than one write.
//
// Every durable step (a file or folder synced, a database write committed) prints one line
// "step N <what>" on standard output. At step STEP the process ends at once with _exit(77),
// as a SIGKILL or a power cut would end it there. With STEP 0 it runs to the end and
// prints "steps N" with the number of steps it made; exit status 0, or 3 when the uploads
// did not finish in time, 2 on a usage error or an exception.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/clock.h"
#include "core/base/fileio.h"
#include "core/base/text.h"
#include "core/config.h"
#include "core/database.h"
#include "core/ftp_uploader.h"
#include "core/logger.h"
#include "core/recorder.h"
#include "core/s3_creds.h"
#include "core/s3_uploader.h"
#include "support/recording_fixture.h"

namespace {

std::atomic<long> g_steps{0};
long g_kill_at = 0;

std::mutex g_step_mu;
// The DONE writes counted so far: the database reports a write to the observer only after
// others can see it, so a row read as DONE may still owe its step.
long g_done_steps = 0;  // guarded by g_step_mu

void step(const std::string& what) {
  // One at a time: the uploaders' threads report at once, and the process must end at
  // exactly its n-th step, with no other thread's step counted beside it.
  std::lock_guard<std::mutex> lock(g_step_mu);
  const long n = g_steps.fetch_add(1) + 1;
  const std::string line = "step " + std::to_string(n) + " " + what + "\n";
  // Straight to the descriptor: nothing may wait in a buffer when the process ends here.
  (void)korvel::write_all(STDOUT_FILENO, line);
  if (what == "commit update_s3_done" || what == "commit update_ftp_done") ++g_done_steps;
  if (n == g_kill_at) ::_exit(77);
}

void on_sync(const std::string& path) { step("sync " + path); }
void on_commit(const char* operation) { step(std::string("commit ") + operation); }
// A write of the join is durable only for a process that ends (the page cache keeps it),
// which is what the drill plays.
void on_join(const char* what, const std::string& target) { step(std::string("join ") + what + " " + target); }

bool destination_done(korvel::DatabaseBackend& db, const korvel::ConfigMap& cfg, const char* section) {
  if (korvel::to_lower(cfg.get(section, "enabled", "false")) != "true") return true;
  for (const auto& row : db.fetch_recordings({})) {
    const korvel::DbValue* v = row.find(std::string(section) + "_state");
    if (!v || !v->is_text() || v->as_text() != "DONE") return false;
  }
  return true;
}

bool wait_for_uploads(korvel::DatabaseBackend& db, const korvel::ConfigMap& cfg,
                      std::chrono::steady_clock::time_point deadline) {
  while (!(destination_done(db, cfg, "s3") && destination_done(db, cfg, "ftp"))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

long enabled_destinations(const korvel::ConfigMap& cfg) {
  long n = 0;
  for (const char* section : {"s3", "ftp"}) {
    n += korvel::to_lower(cfg.get(section, "enabled", "false")) == "true";
  }
  return n;
}

// Waits until the steps of `want` DONE writes have been counted, then prints
// "continuation N" with the steps made so far, so that a run ended at step N + 1 ends in
// the continuation and never on a late step of the first part.
bool print_continuation_line(long want, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_step_mu);
      if (g_done_steps >= want) {
        const std::string line = "continuation " + std::to_string(g_steps.load()) + "\n";
        (void)korvel::write_all(STDOUT_FILENO, line);
        return true;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int run(int argc, char** argv) {
  std::string mode;
  std::string first_part;
  while (argc > 1 && std::string(argv[1]).rfind("--", 0) == 0) {
    const std::string flag = argv[1];
    if (flag.rfind("--continue=", 0) == 0) {
      mode = flag.substr(11);
    } else if (flag.rfind("--first-part=", 0) == 0) {
      first_part = flag.substr(13);
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
    --argc;
    ++argv;
  }
  if (argc < 5 || (!mode.empty() && mode != "resume" && mode != "append") ||
      (!mode.empty() && first_part.empty())) {
    std::fprintf(stderr,
                 "usage: recording_drill [--continue=resume|append --first-part=PATH] STEP DB_PATH "
                 "CREDS_DIR LOG_DIR [section.key=value ...]\n");
    return 2;
  }
  g_kill_at = std::atol(argv[1]);
  const std::string db_path = argv[2];
  const std::string log_dir = argv[4];
  korvel::_reset_logging_for_tests(log_dir + "/korvel.log", log_dir + "/korvel_scanner_xml.log",
                                   log_dir + "/korvel_uploader.log");
  korvel::detail::set_search_root_for_tests(argv[3]);

  auto cfg = std::make_shared<korvel::ConfigMap>(korvel::build_default_config());
  for (int i = 5; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t dot = arg.find('.');
    const size_t eq = arg.find('=');
    if (dot == std::string::npos || eq == std::string::npos || eq < dot) {
      std::fprintf(stderr, "bad setting %s\n", arg.c_str());
      return 2;
    }
    cfg->set(arg.substr(0, dot), arg.substr(dot + 1, eq - dot - 1), arg.substr(eq + 1));
  }
  if (mode == "append") cfg->set("recording", "append_search_enabled", "true");

  auto db = std::make_shared<korvel::DatabaseBackend>(db_path);
  korvel::S3Uploader::Tuning s3_tuning;
  s3_tuning.retry_delays = {0.05};
  s3_tuning.take_wait_s = 0.05;
  s3_tuning.connect_timeout_s = 5;
  s3_tuning.deadline_s = 20;
  korvel::FtpUploader::Tuning ftp_tuning;
  ftp_tuning.timeout_s = 5;
  ftp_tuning.retry_delays = {0.05};
  ftp_tuning.take_wait_s = 0.05;
  auto quiet = [](const std::string&) {};
  auto s3 = std::make_shared<korvel::S3Uploader>(cfg, quiet, nullptr, nullptr, db, s3_tuning);
  auto ftp = std::make_shared<korvel::FtpUploader>(cfg, quiet, nullptr, nullptr, db, ftp_tuning);

  korvel::detail::set_sync_observer(on_sync);
  korvel::detail::set_commit_observer(on_commit);
  korvel::detail::set_join_observer(on_join);

  auto clock = std::make_shared<korvel::FakeClock>(static_cast<double>(::time(nullptr)));
  auto rec = std::make_unique<korvel::AudioRecorder>(cfg, "E1", quiet, s3, ftp, db, nullptr, clock);
  testsupport::record_transmission(*rec, *clock, "County", "Fire", "Dispatch", 4);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  if (!wait_for_uploads(*db, *cfg, deadline)) return 3;
  if (!mode.empty()) {
    const auto rows = db->fetch_recordings({});
    if (rows.size() != 1) return 3;
    testsupport::write_file(first_part, testsupport::read_file(rows[0]["file_path"].as_text()));
    if (!print_continuation_line(enabled_destinations(*cfg), deadline)) return 3;
    if (mode == "append") {
      rec->stop();
      rec = std::make_unique<korvel::AudioRecorder>(cfg, "E1", quiet, s3, ftp, db, nullptr, clock);
      clock->advance(30.0);
    } else {
      clock->advance(2.0);
    }
    testsupport::start_transmission(*rec, *clock, "County", "Fire", "Dispatch", 20, 880.0);
    testsupport::end_transmission(*rec);
    if (!wait_for_uploads(*db, *cfg, deadline)) return 3;
  }
  // A worker reports its last step just after the write others can already see: the
  // count is taken once both have left their loops.
  s3->stop();
  ftp->stop();
  while (s3->worker_alive() || ftp->worker_alive()) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string line = "steps " + std::to_string(g_steps.load()) + "\n";
  (void)korvel::write_all(STDOUT_FILENO, line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = 2;
  try {
    rc = run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recording_drill: %s\n", e.what());
  }
  korvel::flush_all_logs();
  // The uploaders' threads may still run: end without static destructors.
  std::fflush(nullptr);
  ::_exit(rc);
}
