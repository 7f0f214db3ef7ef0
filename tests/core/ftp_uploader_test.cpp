#include "core/ftp_uploader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/base/thread.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/recorder.h"
#include "core/s3_creds.h"
#include "peers/pyftpd.h"
#include "peers/pyftpd_login.h"
#include "support/log_capture.h"
#include "support/recording_fixture.h"
#include "support/removal_sync.h"
#include "support/reply_holding_relay.h"
#include "support/test_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testpeers::PyFtpd;
using testpeers::PyFtpdOptions;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::wait_until;

using CredentialsFile = testpeers::FtpLoginFile;

// ---------------------------------------------------------------------------------------
// Getters

TEST(FtpUploaderCredentials, GettersReadTheCredentialsFileAsStored) {
  CredentialsFile creds;
  LogCapture cap(uploader_log);
  uploader_log->set_level(LogLevel::Debug);

  EXPECT_EQ(get_ftp_credentials(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(get_ftp_config_from_enc().empty());

  creds.write(R"({"ftp_username": "  bob ", "other": 1})");
  EXPECT_EQ(get_ftp_credentials(), (std::pair<std::string, std::string>{"  bob ", ""}));
  // Without any ftp_ settings: three empty texts, not the empty map.
  EXPECT_EQ(get_ftp_config_from_enc(),
            (std::map<std::string, std::string>{{"port", ""}, {"remote_dir", ""}, {"server", ""}}));

  creds.write(R"({"ftp_username": "", "ftp_password": "pw", "ftp_server": "h", "ftp_port": 2121,)"
              R"( "ftp_remote_dir": "/up/"})");
  EXPECT_EQ(get_ftp_credentials(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(get_ftp_config_from_enc(),
            (std::map<std::string, std::string>{{"port", "2121"}, {"remote_dir", "/up/"}, {"server", "h"}}));

  creds.write(R"(["ftp_username", "secret-in-array"])");
  EXPECT_EQ(get_ftp_credentials(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(get_ftp_config_from_enc().empty());
  auto debug = cap.matching("s3_creds load error: ", LogLevel::Debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].find("secret-in-array"), std::string::npos);

  EXPECT_THROW(set_ftp_credentials("u", "p"), std::runtime_error);
  delete_ftp_credentials();
  EXPECT_FALSE(detail::KEYRING_AVAILABLE);
  uploader_log->set_level(LogLevel::Info);
}

TEST(FtpUploaderRemotePath, FolderAndPathBelowTheRoot) {
  struct Case {
    const char* path;
    const char* root;
    const char* remote_dir;
    const char* folder;
    const char* full;
  };
  const std::vector<Case> cases = {
      {"/rec/x/y/z.mp3", "/rec", "scanner", "scanner/x/y", "scanner/x/y/z.mp3"},
      {"/rec/x/y/z.mp3", "/rec/", "", "x/y", "x/y/z.mp3"},
      {"/rec//x/./y/z.mp3", "/rec", "", "x/y", "x/y/z.mp3"},
      {"/elsewhere/z.mp3", "/rec", "scanner", "scanner", "scanner/z.mp3"},
      {"/rec/x/z.mp3", "rec", "scanner", "scanner", "scanner/z.mp3"},  // relative root
      {"/rec/z.mp3", "/rec", "", "", "z.mp3"},
      {"/rec/x/z.mp3", "/rec", "a//b", "a//b/x", "a//b/x/z.mp3"},
      {"/recordings/z.mp3", "/rec", "", "", "z.mp3"},  // a prefix of a name is no folder
  };
  for (const auto& c : cases) {
    auto [folder, full] = detail::ftp_remote_location(c.path, c.root, c.remote_dir);
    EXPECT_EQ(folder, c.folder) << c.path << " " << c.root;
    EXPECT_EQ(full, c.full) << c.path << " " << c.root;
  }
}

// ---------------------------------------------------------------------------------------
// The uploader against pyftpdlib on loopback

struct Events {
  Mutex mu;
  std::vector<std::string> statuses GUARDED_BY(mu);
  std::vector<std::pair<std::optional<int64_t>, bool>> done GUARDED_BY(mu);
  int progress GUARDED_BY(mu) = 0;
  std::vector<std::string> status_list() {
    MutexLock l(mu);
    return statuses;
  }
  std::vector<std::pair<std::optional<int64_t>, bool>> done_list() {
    MutexLock l(mu);
    return done;
  }
  int progress_count() {
    MutexLock l(mu);
    return progress;
  }
};

class FtpUploaderPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testpeers::pyftpd_available()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    cfg_ = std::make_shared<ConfigMap>(build_default_config());
    cfg_->set("recording", "folder", local_.path());
    cfg_->set("s3", "enabled", "false");
    cfg_->set("ftp", "enabled", "true");
    cfg_->set("ftp", "server", "127.0.0.1");
    cfg_->set("ftp", "remote_dir", "/uploads/");
    db_ = std::make_shared<DatabaseBackend>(local_.file("trelane.db"));
    tuning_.timeout_s = 5.0;
    tuning_.retry_delays = {0.05, 0.05, 0.05, 0.05, 0.05};
    tuning_.take_wait_s = 0.1;
  }
  void TearDown() override {
    for (auto& u : uploaders_) u->stop();
    for (auto& u : uploaders_) wait_until([&] { return !u->worker_alive(); }, 10.0);
    uploaders_.clear();
    if (srv_) srv_->stop();
    if (db_) db_->close();
  }

  PyFtpd& start_server(PyFtpdOptions extra = {}) {
    extra.root = remote_.path();
    srv_ = std::make_unique<PyFtpd>(extra);
    srv_->start();
    cfg_->set("ftp", "port", std::to_string(srv_->port()));
    return *srv_;
  }
  void login_file(const std::string& password = "") {
    const auto& o = srv_->options();
    creds_.write_login(o.user, password.empty() ? o.password : password);
  }
  std::shared_ptr<FtpUploader> make_uploader(bool with_db = false) {
    auto ev = events_;
    auto u = std::make_shared<FtpUploader>(
        cfg_,
        [ev](const std::string& s) {
          MutexLock l(ev->mu);
          ev->statuses.push_back(s);
        },
        [ev](std::optional<int64_t> id, bool ok) {
          MutexLock l(ev->mu);
          ev->done.emplace_back(id, ok);
        },
        [this, ev] {
          {
            MutexLock l(ev->mu);
            ++ev->progress;
          }
          if (on_progress_) on_progress_();
        },
        with_db ? db_ : nullptr, tuning_);
    uploaders_.push_back(u);
    return u;
  }
  // A recording file below the local root, with its row.
  std::pair<std::string, int64_t> recording(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(local_.path()) / rel;
    fs::create_directories(p.parent_path());
    testsupport::write_file(p.string(), content);
    RecordingFields f;
    f.esn = "E1";
    int64_t id = db_->insert_recording(f, p.string(), 1767225600.0 + static_cast<double>(++rows_), 4.0);
    return {p.string(), id};
  }
  std::string state(int64_t id, const char* column = "ftp_state") {
    auto row = db_->get_by_id(id);
    const DbValue* v = row ? row->find(column) : nullptr;
    return v && v->is_text() ? v->as_text() : "<null>";
  }
  bool wait_state(int64_t id, const std::string& want, double s = 20.0) {
    return wait_until([&] { return state(id) == want; }, s);
  }
  static std::string binary_content(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    return s;
  }

  TempDir local_;
  TempDir remote_;
  CredentialsFile creds_;
  std::shared_ptr<ConfigMap> cfg_;
  std::shared_ptr<DatabaseBackend> db_;
  FtpUploader::Tuning tuning_;
  std::unique_ptr<PyFtpd> srv_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::function<void()> on_progress_;
  std::vector<std::shared_ptr<FtpUploader>> uploaders_;
  int rows_ = 0;
};

TEST_F(FtpUploaderPeer, RecordingLandsUnderItsFolderWithIdenticalBytes) {
  PyFtpdOptions o;
  o.auth_failed_delay = 0.0;
  start_server(o);
  login_file("an-old-password");
  LogCapture cap(uploader_log);
  const std::string content = binary_content(150000);
  auto [path, id] = recording("E1/2026-01-01/Sys/Dept/Ch/a b.mp3", content);

  // The first attempt is refused (the login in the credentials file is out of date): the
  // row shows UPLOADING with the error while the retry waits; the login is mended and the
  // retry stores the file.
  std::vector<std::string> seen;
  on_progress_ = [&] {
    seen.push_back(state(id) + "|" + state(id, "ftp_error"));
    login_file();
  };
  auto up = make_uploader();
  up->enqueue(path, local_.path(), db_, id);
  EXPECT_EQ(state(id), "PENDING");
  ASSERT_TRUE(wait_state(id, "DONE"));
  ASSERT_TRUE(wait_until([&] { return events_->done_list().size() == 1; }));

  EXPECT_EQ(seen, std::vector<std::string>{"UPLOADING|530 Authentication failed."});
  const std::string remote = "uploads/E1/2026-01-01/Sys/Dept/Ch/a b.mp3";
  EXPECT_EQ(testsupport::read_file(remote_.path() + "/" + remote), content);
  EXPECT_EQ(state(id, "ftp_path"), remote);
  EXPECT_EQ(state(id, "ftp_error"), "<null>");
  EXPECT_NE(state(id, "ftp_uploaded_at"), "<null>");
  EXPECT_TRUE(fs::exists(path));  // after_upload "keep"
  EXPECT_EQ(events_->done_list(), (std::vector<std::pair<std::optional<int64_t>, bool>>{{id, true}}));
  auto st = up->stats();
  EXPECT_EQ(st.uploaded, 1);
  EXPECT_EQ(st.failed, 0);
  EXPECT_EQ(st.pending, 0);
  EXPECT_EQ(events_->status_list(),
            (std::vector<std::string>{"FTP ↑ a b.mp3…", "FTP ✗ a b.mp3 — retry in 0s", "FTP ↑ a b.mp3…",
                                      "FTP ✔ a b.mp3"}));
  EXPECT_TRUE(cap.has("FTP queued: a b.mp3", LogLevel::Info));
  EXPECT_TRUE(cap.has("FTP uploading: a b.mp3 → ftp://127.0.0.1/" + remote + " (150000 bytes)",
                      LogLevel::Info));
  EXPECT_TRUE(cap.has("FTP uploaded OK: ftp://127.0.0.1/" + remote, LogLevel::Info));
  auto errors = cap.matching("FTP upload error (attempt 1): 530 Authentication failed.\n", LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
}

TEST_F(FtpUploaderPeer, FailingJobForARowAnotherUploaderFinishedLeavesItDone) {
  // At a reconnect the ended session's uploader may finish a row (DONE) that the next
  // session's uploader holds too; that one's failures must not undo the upload.
  PyFtpdOptions o;
  o.auth_failed_delay = 0.0;
  start_server(o);
  login_file("Wr0ng-Pa55-Secret");
  auto [path, id] = recording("E1/a.mp3", "mp3 data");
  db_->update_ftp_state(id, FtpState::DONE, "uploads/E1/a.mp3");
  const RecordingRow done = *db_->get_by_id(id);
  auto up = make_uploader();
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(wait_until([&] { return events_->done_list().size() == 1; }));
  EXPECT_EQ(events_->done_list()[0].second, false);
  EXPECT_EQ(*db_->get_by_id(id), done);
}

TEST_F(FtpUploaderPeer, WrongPasswordRunsTheWholeScheduleAndEndsFailed) {
  PyFtpdOptions o;
  o.auth_failed_delay = 0.0;
  start_server(o);
  const std::string wrong = "Wr0ng-Pa55-Secret";
  login_file(wrong);
  LogCapture cap(uploader_log);
  // The last delay is never used: a run that waited it would not finish in time here.
  tuning_.retry_delays = {0.02, 0.03, 0.04, 0.05, 600.0};
  auto [path, id] = recording("E1/d/a.mp3", "mp3 data");
  auto up = make_uploader();
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(wait_state(id, "FAILED"));
  ASSERT_TRUE(wait_until([&] { return events_->done_list().size() == 1; }));

  EXPECT_EQ(events_->done_list(), (std::vector<std::pair<std::optional<int64_t>, bool>>{{id, false}}));
  EXPECT_EQ(state(id, "ftp_error").rfind("530 ", 0), 0u) << state(id, "ftp_error");
  for (int a = 1; a <= 5; ++a) {
    EXPECT_EQ(cap.matching("FTP upload error (attempt " + std::to_string(a) + "): 530 ", LogLevel::Error).size(), 1u)
        << a;
  }
  EXPECT_EQ(cap.matching("FTP retry in 0s: a.mp3", LogLevel::Info).size(), 4u);
  EXPECT_TRUE(cap.has("FTP gave up after 5 attempts: a.mp3", LogLevel::Error));
  auto statuses = events_->status_list();
  EXPECT_EQ(statuses.back(), "FTP ✗ a.mp3 — gave up after 5 attempts");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "FTP ↑ a.mp3…"), 5);
  EXPECT_EQ(up->stats().failed, 1);
  EXPECT_EQ(up->stats().uploaded, 0);
  // The password appears nowhere: not in a log line, a status text or the row.
  for (const auto& m : cap.messages()) EXPECT_EQ(m.find(wrong), std::string::npos) << m;
  for (const auto& s : statuses) EXPECT_EQ(s.find(wrong), std::string::npos) << s;
  EXPECT_EQ(state(id, "ftp_error").find(wrong), std::string::npos);
  EXPECT_FALSE(fs::exists(remote_.path() + "/uploads/E1/d/a.mp3"));
}

TEST_F(FtpUploaderPeer, APasswordTheServerQuotesReachesNoLogRowOrStatus) {
  // The server quotes the PASS argument in its refusal, as some do.
  PyFtpdOptions o;
  o.replies = {{"PASS", "530 Login incorrect: 'PASS {arg}'"}};
  start_server(o);
  const std::string password = "Qu0ted-Pa55-Secret";
  login_file(password);
  LogCapture cap(uploader_log);
  tuning_.retry_delays = {0.02, 600.0};
  auto [path, id] = recording("E1/d/q.mp3", "mp3 data");
  auto up = make_uploader();
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(wait_until([&] { return events_->progress_count() >= 2; }));

  EXPECT_EQ(state(id, "ftp_error"), "530 Login incorrect: 'PASS ***'");
  EXPECT_EQ(cap.matching("FTP upload error (attempt 2): 530 Login incorrect: 'PASS ***'\n", LogLevel::Error).size(),
            1u);
  for (const auto& m : cap.messages()) EXPECT_EQ(m.find(password), std::string::npos) << m;
  for (const auto& s : events_->status_list()) EXPECT_EQ(s.find(password), std::string::npos) << s;
  EXPECT_EQ(state(id, "ftp_error").find(password), std::string::npos);
}

TEST_F(FtpUploaderPeer, RealRetryDelaysAreShownAndAStopDropsTheWaitingRetry) {
  PyFtpdOptions o;
  o.auth_failed_delay = 0.0;
  start_server(o);
  login_file("not-the-password");
  tuning_.retry_delays = {};  // the standard table: 5, 15, 60, 300, 900
  LogCapture cap(uploader_log);
  auto [path, id] = recording("E1/d/a.mp3", "mp3 data");
  auto up = make_uploader();
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(wait_until([&] { return cap.has("FTP retry in 5s: a.mp3", LogLevel::Info); }));
  up->stop();
  ASSERT_TRUE(wait_until([&] { return !up->worker_alive(); }));
  EXPECT_EQ(events_->status_list().back(), "FTP ✗ a.mp3 — retry in 5s");
  EXPECT_EQ(state(id), "UPLOADING");
  EXPECT_TRUE(wait_until([] {
    for (const auto& t : list_threads()) {
      if (t.name == "ftp-retry") return false;
    }
    return true;
  }));
}

TEST_F(FtpUploaderPeer, FolderWithoutWriteRightsFailsOnTheSchedule) {
  PyFtpdOptions o;
  o.read_only_dirs = {"locked"};
  start_server(o);
  login_file();
  LogCapture cap(uploader_log);
  cfg_->set("ftp", "remote_dir", "locked");
  auto [path, id] = recording("E1/a.mp3", "data");  // STOR refused in locked/E1? MKD first
  auto [path2, id2] = recording("b.mp3", "data");   // straight into locked/
  auto up = make_uploader();
  up->enqueue(path, local_.path(), db_, id);
  up->enqueue(path2, local_.path(), db_, id2);
  ASSERT_TRUE(wait_state(id, "FAILED"));
  ASSERT_TRUE(wait_state(id2, "FAILED"));
  EXPECT_EQ(state(id2, "ftp_error").rfind("550 ", 0), 0u) << state(id2, "ftp_error");
  auto cannot = cap.matching("FTP: cannot enter or create remote dir '/locked/E1' (cwd: 550 ", LogLevel::Error);
  EXPECT_EQ(cannot.size(), 5u);
  ASSERT_FALSE(cannot.empty());
  EXPECT_NE(cannot[0].find(", mkd: 550 "), std::string::npos) << cannot[0];
  EXPECT_NE(cannot[0].find(") — check the FTP account has list/cwd/mkdir permission there"),
            std::string::npos);
  EXPECT_EQ(up->stats().failed, 2);
  EXPECT_FALSE(fs::exists(remote_.path() + "/locked/b.mp3"));
}

TEST_F(FtpUploaderPeer, StalledServerTimesOutEveryAttempt) {
  PyFtpd& srv = start_server();
  login_file();
  tuning_.timeout_s = 0.3;
  srv.pause();
  auto [path, id] = recording("a.mp3", "data");
  auto up = make_uploader();
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(wait_state(id, "FAILED", 30.0));
  // The row is written before on_upload_done runs: wait for the callback as well.
  ASSERT_TRUE(wait_until([&] { return events_->done_list().size() == 1; }));
  EXPECT_EQ(state(id, "ftp_error"), "timed out");
  EXPECT_EQ(events_->done_list(), (std::vector<std::pair<std::optional<int64_t>, bool>>{{id, false}}));
  srv.resume();
}

TEST_F(FtpUploaderPeer, StoppedUploaderLeavesRowsPendingForTheNext) {
  start_server();
  login_file();
  auto first = make_uploader();
  first->stop();
  ASSERT_TRUE(wait_until([&] { return !first->worker_alive(); }));
  // Handed over after the stop (the session closes the recorder after the uploaders).
  auto [a, ida] = recording("E1/a.mp3", "aaa");
  auto [b, idb] = recording("E1/b.mp3", "bbb");
  auto [gone, idg] = recording("E1/gone.mp3", "ggg");
  first->enqueue(a, local_.path(), db_, ida);
  first->enqueue(b, local_.path(), db_, idb);
  first->enqueue(gone, local_.path(), db_, idg);
  EXPECT_EQ(first->stats().pending, 3);
  EXPECT_EQ(state(ida), "PENDING");
  EXPECT_EQ(state(idb), "PENDING");
  db_->update_ftp_state(idb, "UPLOADING", "", "timed out");  // as a failed attempt leaves it
  ::unlink(gone.c_str());

  LogCapture cap(uploader_log);
  auto second = make_uploader(/*with_db=*/true);
  ASSERT_TRUE(wait_state(ida, "DONE"));
  ASSERT_TRUE(wait_state(idb, "DONE"));
  EXPECT_EQ(testsupport::read_file(remote_.path() + "/uploads/E1/a.mp3"), "aaa");
  EXPECT_EQ(testsupport::read_file(remote_.path() + "/uploads/E1/b.mp3"), "bbb");
  EXPECT_TRUE(cap.has("FTP: 2 unfinished upload(s) queued again", LogLevel::Info));
  // Oldest first.
  auto ups = cap.matching("FTP uploaded OK: ", LogLevel::Info);
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_NE(ups[0].find("a.mp3"), std::string::npos);
  EXPECT_EQ(state(idg), "FAILED");  // its file is gone: failed, not left waiting
  EXPECT_EQ(state(idg, "ftp_error"), "file not found");
  EXPECT_TRUE(cap.has("FTP: file gone, skipping: " + gone, LogLevel::Warning));
  EXPECT_EQ(first->stats().uploaded, 0);
}

TEST_F(FtpUploaderPeer, MissingFileIsMarkedFailed) {
  start_server();
  login_file();
  LogCapture cap(uploader_log);
  auto up = make_uploader();
  auto [path, id] = recording("x.mp3", "x");
  ::unlink(path.c_str());
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(wait_state(id, "FAILED"));
  EXPECT_EQ(state(id, "ftp_error"), "file not found");
  EXPECT_TRUE(cap.has("FTP: file gone, skipping: " + path, LogLevel::Warning));
  ASSERT_TRUE(wait_until([&] { return !events_->status_list().empty(); }));
  EXPECT_EQ(events_->status_list(), std::vector<std::string>{"FTP: file not found — x.mp3"});
  EXPECT_EQ(up->stats().failed, 1);
  EXPECT_TRUE(events_->done_list().empty());
}

// The recordings folder may be writable by others: a link put in place of a queued
// recording, to someone else's file, fails the attempt with an error of its own, and none
// of that file's bytes reach the server.
TEST_F(FtpUploaderPeer, LinkInPlaceOfTheQueuedRecordingIsNeverFollowed) {
  start_server();
  login_file();
  LogCapture cap(uploader_log);
  TempDir elsewhere;
  const std::string outside = elsewhere.file("outside.txt");
  const std::string secret = "someone else's file";
  testsupport::write_file(outside, secret);
  auto [path, id] = recording("E1/x.mp3", "x");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  auto up = make_uploader();
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(wait_until([&] { return state(id) == "FAILED" || state(id) == "DONE"; }, 20.0));
  EXPECT_EQ(state(id), "FAILED");
  const std::string error = "symbolic link, not followed: '" + path + "'";
  EXPECT_EQ(state(id, "ftp_error"), error);
  EXPECT_EQ(cap.matching("FTP upload error (attempt 1): " + error + "\n", LogLevel::Error).size(), 1u);
  for (const auto& e : fs::recursive_directory_iterator(remote_.path())) {
    if (e.is_regular_file()) {
      EXPECT_NE(testsupport::read_file(e.path().string()), secret) << e.path();
    }
  }
  EXPECT_FALSE(fs::exists(remote_.path() + "/uploads/E1/x.mp3"));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(testsupport::read_file(outside), secret);
}

// The same for a link in place of a folder on the way to the recording: the file is read
// only through the folders found below the recordings folder, never through a link.
TEST_F(FtpUploaderPeer, LinkInPlaceOfTheRecordingsFolderIsNeverFollowed) {
  start_server();
  login_file();
  LogCapture cap(uploader_log);
  TempDir elsewhere;
  const std::string secret = "someone else's file";
  testsupport::write_file(elsewhere.file("x.mp3"), secret);
  auto [path, id] = recording("E1/x.mp3", "x");
  fs::remove_all(local_.path() + "/E1");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (local_.path() + "/E1").c_str()), 0);
  auto up = make_uploader();
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(wait_until([&] { return state(id) == "FAILED" || state(id) == "DONE"; }, 20.0));
  EXPECT_EQ(state(id), "FAILED");
  const std::string error = "symbolic link, not followed: '" + local_.path() + "/E1'";
  EXPECT_EQ(state(id, "ftp_error"), error);
  EXPECT_EQ(cap.matching("FTP upload error (attempt 1): " + error + "\n", LogLevel::Error).size(), 1u);
  for (const auto& e : fs::recursive_directory_iterator(remote_.path())) {
    if (e.is_regular_file()) {
      EXPECT_NE(testsupport::read_file(e.path().string()), secret) << e.path();
    }
  }
  EXPECT_EQ(testsupport::read_file(elsewhere.file("x.mp3")), secret);
}

// A FIFO put in place of a queued recording would hold the worker's open for ever (and
// again at every start, the row still pending): each attempt is refused at once, the row
// ends FAILED after the schedule's attempts, and the next recording goes up as usual.
TEST_F(FtpUploaderPeer, FifoInPlaceOfTheQueuedRecordingIsNeverWaitedOn) {
  start_server();
  login_file();
  LogCapture cap(uploader_log);
  auto [path, id] = recording("E1/x.mp3", "x");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto [next, next_id] = recording("E1/y.mp3", "the next recording");
  auto up = make_uploader();
  up->enqueue(path, local_.path(), db_, id);
  up->enqueue(next, local_.path(), db_, next_id);
  // Between the FIFO's attempts, the worker goes on with the next job.
  ASSERT_TRUE(wait_state(next_id, "DONE", 30.0));
  ASSERT_TRUE(wait_state(id, "FAILED", 30.0)) << state(id);
  const std::string error = "not a regular file: '" + path + "'";
  EXPECT_EQ(state(id, "ftp_error"), error);
  EXPECT_EQ(cap.matching("FTP upload error (attempt 1): " + error + "\n", LogLevel::Error).size(), 1u);
  EXPECT_TRUE(cap.has("FTP gave up after 5 attempts: x.mp3", LogLevel::Error));
  EXPECT_EQ(testsupport::read_file(remote_.path() + "/uploads/E1/y.mp3"), "the next recording");
  EXPECT_FALSE(fs::exists(remote_.path() + "/uploads/E1/x.mp3"));
}

TEST_F(FtpUploaderPeer, AnUploadedAndDeletedFileQueuedTwiceStaysDone) {
  // A recording resumed while its first upload is still under way is queued again under the
  // same row. With "delete" the first job uploads and removes the file; the second then
  // finds it gone, and the row must keep saying where the recording is.
  start_server();
  login_file();
  cfg_->set("ftp", "after_upload", "delete");
  LogCapture cap(uploader_log);
  auto holding = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  auto up = std::make_shared<FtpUploader>(
      cfg_,
      [holding, release](const std::string& s) {
        if (s.rfind("FTP ↑ ", 0) == 0 && !holding->is_set()) {
          holding->set();
          release->wait(20.0);
        }
      },
      nullptr, nullptr, nullptr, tuning_);
  uploaders_.push_back(up);
  auto [path, id] = recording("E1/x.mp3", "whole recording");
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(holding->wait(20.0));  // the first attempt has begun
  up->enqueue(path, local_.path(), db_, id);
  release->set();
  ASSERT_TRUE(wait_until([&] { return up->stats().failed == 1; }, 20.0));
  EXPECT_TRUE(cap.has("FTP: file gone, skipping: " + path, LogLevel::Warning));
  EXPECT_EQ(up->stats().uploaded, 1);
  EXPECT_EQ(state(id), "DONE");
  EXPECT_EQ(state(id, "ftp_path"), "uploads/E1/x.mp3");
  EXPECT_EQ(state(id, "ftp_error"), "<null>");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(testsupport::read_file(remote_.path() + "/uploads/E1/x.mp3"), "whole recording");
}

// A recording continued while the upload of its first part is still under way (a slow
// link): the server stores part one, but its "226" (held by a relay in front of the control
// connection) reaches the uploader only after the continuation was joined into the file and
// the file handed over again. Whatever that first job does then, the server must end with
// the whole file, the row DONE with the whole file's size, and the local file acted on only
// once the whole file is up, whether the same uploader goes on or the process ends right
// after the first job (restart: a new uploader takes the row up). "move" is no action of
// this service: the file must stay where it is.
TEST_F(FtpUploaderPeer, ContinuationHandedOverDuringASlowUploadReachesTheServerWhole) {
  start_server();
  login_file();
  LogCapture cap(uploader_log);
  struct Case {
    const char* after_upload;
    bool restart;
  };
  const Case cases[] = {{"delete", false}, {"delete", true}, {"move", false}, {"move", true}};
  // The process ends while the reply is still held: its stop does not wait for it.
  tuning_.stop_wait_s = 0.0;
  for (const Case& c : cases) {
    const std::string name = std::string(c.after_upload) + (c.restart ? "-restart" : "-same") + ".mp3";
    SCOPED_TRACE(name);
    testsupport::ReplyHoldingRelay relay(srv_->port());
    cfg_->set("ftp", "port", std::to_string(relay.port()));
    cfg_->set("ftp", "after_upload", c.after_upload);
    auto first = make_uploader();
    std::string part1 = binary_content(18766), part2 = binary_content(17037);
    std::reverse(part2.begin(), part2.end());
    // Which version some bytes are (a failure shows that, not the bytes).
    const auto version = [&](const std::string& bytes) -> std::string {
      if (bytes == part1 + part2) return "the whole file";
      if (bytes == part1) return "the first part only";
      return std::to_string(bytes.size()) + " other bytes";
    };
    auto [path, id] = recording("E1/" + name, part1);
    const std::string remote = remote_.path() + "/uploads/E1/" + name;

    // Close: length and marks in one transaction, then the job.
    relay.hold_reply_containing("226 ");
    db_->update_duration_and_pending(id, 2.35, false, true);
    first->enqueue(path, local_.path(), db_, id);
    ASSERT_TRUE(relay.wait_held(20.0));
    ASSERT_EQ(version(testsupport::read_file(remote)), "the first part only");

    // The continuation's close: joined, handed over again, queued again.
    {
      std::ofstream f(path, std::ios::binary | std::ios::app);
      f << part2;
    }
    db_->update_duration_and_pending(id, 4.49, false, true);
    first->enqueue(path, local_.path(), db_, id);
    if (c.restart) first->stop();
    relay.release();

    if (c.restart) {
      ASSERT_TRUE(wait_until([&] { return !first->worker_alive(); }, 20.0));
      // What the first job leaves must make the next start upload the whole file.
      EXPECT_NE(state(id), "DONE");
      EXPECT_EQ(version(testsupport::read_file(path)), "the whole file");
      make_uploader(true);
    }
    ASSERT_TRUE(wait_state(id, "DONE"));
    EXPECT_EQ(version(testsupport::read_file(remote)), "the whole file");
    EXPECT_EQ((*db_->get_by_id(id))["file_size"].repr(), std::to_string(part1.size() + part2.size()));
    EXPECT_EQ(state(id, "ftp_path"), "uploads/E1/" + name);
    EXPECT_TRUE(cap.has("FTP: recording changed during its upload, left to the newer hand-over: " + path,
                        LogLevel::Info));
    if (std::string(c.after_upload) == "delete") {
      // The line follows the unlink.
      EXPECT_TRUE(wait_until([&] { return cap.contains("FTP: local file deleted: " + path); }));
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(cap.matching("FTP: local file deleted: " + path, LogLevel::Info).size(), 1u);
    } else {
      EXPECT_EQ(version(testsupport::read_file(path)), "the whole file");
    }
    EXPECT_TRUE(cap.matching("FTP: file gone", LogLevel::Warning).empty());
    for (auto& u : uploaders_) u->stop();
    for (auto& u : uploaders_) EXPECT_TRUE(wait_until([&] { return !u->worker_alive(); }, 10.0));
  }
}

TEST_F(FtpUploaderPeer, DeleteAfterUploadWaitsForEveryEnabledDestination) {
  start_server();
  login_file();
  LogCapture cap(uploader_log);
  cfg_->set("ftp", "after_upload", "delete");
  auto up = make_uploader();
  testsupport::RemovalSyncWatch watch;

  auto [solo, ids] = recording("solo.mp3", "1");  // FTP is the only destination
  up->enqueue(solo, local_.path(), db_, ids);
  ASSERT_TRUE(wait_state(ids, "DONE"));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(solo); }));
  EXPECT_TRUE(wait_until([&] { return cap.has("FTP: local file deleted: " + solo, LogLevel::Info); }));
  // Durable before it is reported: the folder is synced after the unlink.
  EXPECT_TRUE(watch.synced_after_removal_of(solo));

  cfg_->set("s3", "enabled", "true");
  auto [waiting, idw] = recording("waiting.mp3", "2");
  db_->update_s3_state(idw, "PENDING");
  auto [both, idb] = recording("both.mp3", "3");
  db_->update_s3_state(idb, "DONE", "both.mp3");
  up->enqueue(waiting, local_.path(), db_, idw);
  up->enqueue(both, local_.path(), db_, idb);
  ASSERT_TRUE(wait_state(idb, "DONE"));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(both); }));
  EXPECT_TRUE(fs::exists(waiting));
  EXPECT_TRUE(cap.has("FTP: local file kept until every enabled upload is done: " + waiting, LogLevel::Info));

  // Someone else removed the file after the transfer: a warning, the upload still counts.
  cfg_->set("s3", "enabled", "false");
  auto [raced, idr] = recording("raced.mp3", "4");
  on_progress_ = nullptr;
  auto up2 = std::make_shared<FtpUploader>(
      cfg_, [&](const std::string& s) {
        if (s == "FTP ✔ raced.mp3") ::unlink(raced.c_str());
      },
      nullptr, nullptr, nullptr, tuning_);
  uploaders_.push_back(up2);
  up2->enqueue(raced, local_.path(), db_, idr);
  ASSERT_TRUE(wait_state(idr, "DONE"));
  EXPECT_TRUE(wait_until([&] {
    return cap.has("FTP: delete failed: [Errno 2] No such file or directory: '" + raced + "'",
                   LogLevel::Warning);
  }));
}

TEST_F(FtpUploaderPeer, SettingsComeFromTheCredentialsFileWhenBlank) {
  PyFtpd& srv = start_server();
  cfg_->set("ftp", "server", " ");
  cfg_->set("ftp", "port", "");
  cfg_->set("ftp", "remote_dir", "");
  creds_.write(R"({"ftp_username": ")" + srv.options().user + R"(", "ftp_password": ")" +
               srv.options().password + R"(", "ftp_server": "127.0.0.1", "ftp_port": )" +
               std::to_string(srv.port()) + R"(, "ftp_remote_dir": "/from-file/"})");
  auto [path, id] = recording("E1/z.mp3", "zz");
  auto up = make_uploader();
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(wait_state(id, "DONE"));
  EXPECT_EQ(state(id, "ftp_path"), "from-file/E1/z.mp3");
  EXPECT_EQ(testsupport::read_file(remote_.path() + "/from-file/E1/z.mp3"), "zz");
}

TEST_F(FtpUploaderPeer, NothingToDoWithoutServerOrLogin) {
  LogCapture cap(uploader_log);
  cfg_->set("ftp", "server", "");
  auto up = make_uploader();
  auto [path, id] = recording("a.mp3", "a");
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(wait_until([&] { return cap.has("FTP: no server configured", LogLevel::Warning); }));

  cfg_->set("ftp", "server", "127.0.0.1");
  cfg_->set("ftp", "port", "1");  // never reached: no login is known
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(wait_until([&] { return cap.has("FTP: no credentials in keychain", LogLevel::Warning); }));
  ASSERT_TRUE(wait_until([&] { return !events_->status_list().empty(); }));
  EXPECT_EQ(events_->status_list(),
            std::vector<std::string>{"FTP: credentials not set — check Configuration tab"});
  EXPECT_EQ(state(id), "PENDING");
  EXPECT_EQ(up->stats().failed, 0);
  EXPECT_TRUE(events_->done_list().empty());
}

// Missing credentials hold for every job alike, and the service logs each status line: the
// first attempt of an episode says so at WARNING with the status line, later ones only at
// DEBUG, and one line says when they are found again. A new episode is told again, naming
// the credentials file when it is there but cannot be opened.
TEST_F(FtpUploaderPeer, MissingCredentialsAreToldOncePerEpisode) {
  start_server();
  uploader_log->set_level(LogLevel::Debug);
  LogCapture cap(uploader_log);
  auto up = make_uploader(true);
  const std::string not_set = "FTP: credentials not set \xE2\x80\x94 check Configuration tab";
  std::vector<std::pair<std::string, int64_t>> rows;
  for (const char* name : {"a.mp3", "b.mp3", "c.mp3", "d.mp3"}) rows.push_back(recording(name, name));
  auto send = [&](size_t i) { up->enqueue(rows[i].first, local_.path(), db_, rows[i].second); };

  for (size_t i : {0, 1, 2}) send(i);
  ASSERT_TRUE(wait_until([&] { return cap.has("FTP: no credentials, left for later: c.mp3", LogLevel::Debug); }));
  EXPECT_EQ(cap.matching("FTP: no credentials", LogLevel::Warning),
            std::vector<std::string>{"FTP: no credentials in keychain"});
  EXPECT_TRUE(cap.has("FTP: no credentials, left for later: b.mp3", LogLevel::Debug));
  EXPECT_EQ(events_->status_list(), std::vector<std::string>{not_set});
  EXPECT_EQ(state(rows[2].second), "PENDING");

  // Found again: one line, however many uploads follow.
  login_file();
  send(0);
  send(1);
  ASSERT_TRUE(wait_state(rows[0].second, "DONE"));
  ASSERT_TRUE(wait_state(rows[1].second, "DONE"));
  EXPECT_EQ(cap.matching("FTP: credentials found again", LogLevel::Info),
            std::vector<std::string>{"FTP: credentials found again -- uploads go on"});

  // A second episode: the file is there, sealed for another key than the one beside it.
  const std::string enc = creds_.path() + "/s3_creds.enc";
  testsupport::write_file(enc, testsupport::creds_seal(testsupport::creds_test_key(1),
                                                       R"({"ftp_username": "u", "ftp_password": "p"})"));
  invalidate_cache();
  send(2);
  send(3);
  ASSERT_TRUE(wait_until([&] { return cap.has("FTP: no credentials, left for later: d.mp3", LogLevel::Debug); }));
  const auto warned = cap.matching("FTP: no credentials", LogLevel::Warning);
  ASSERT_EQ(warned.size(), 2u) << testing::PrintToString(cap.lines());
  EXPECT_EQ(warned[1].rfind("FTP: no credentials: the credentials file that holds them, " +
                                fs::weakly_canonical(enc).string() + " cannot be opened: ",
                            0),
            0u)
      << warned[1];
  EXPECT_NE(warned[1].find(" -- uploads wait until it opens"), std::string::npos) << warned[1];
  const auto statuses = events_->status_list();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), not_set), 2) << testing::PrintToString(statuses);
  EXPECT_EQ(cap.matching("FTP: credentials found again", LogLevel::Info).size(), 1u);
  EXPECT_EQ(state(rows[2].second), "PENDING");
  EXPECT_EQ(state(rows[3].second), "PENDING");
  EXPECT_EQ(up->stats().failed, 0);
  uploader_log->set_level(LogLevel::Info);
}

TEST_F(FtpUploaderPeer, RefusedCwdAndFailingQuitAreOrdinaryFailedAttempts) {
  PyFtpdOptions o;
  o.replies = {{"QUIT", "500 no quitting today"}};
  start_server(o);
  login_file();
  cfg_->set("ftp", "remote_dir", "");
  auto [path, id] = recording("q.mp3", "qq");
  auto up = make_uploader();
  up->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(wait_state(id, "FAILED"));
  // Stored (five times over), but the attempt counts as failed.
  EXPECT_EQ(testsupport::read_file(remote_.path() + "/q.mp3"), "qq");
  EXPECT_EQ(state(id, "ftp_error"), "500 no quitting today");
  srv_->stop();

  LogCapture cap(uploader_log);
  PyFtpdOptions busy;
  busy.replies = {{"CWD", "450 try later"}};
  start_server(busy);
  login_file();
  cfg_->set("ftp", "remote_dir", "x");
  auto [p2, id2] = recording("r.mp3", "rr");
  up->enqueue(p2, local_.path(), db_, id2);
  ASSERT_TRUE(wait_state(id2, "FAILED"));
  EXPECT_EQ(state(id2, "ftp_error"), "450 try later");
  EXPECT_FALSE(cap.contains("cannot enter or create"));
}

TEST_F(FtpUploaderPeer, UnreadableOrOutOfRangePortFailsTheJobAndLaterJobsGoOn) {
  PyFtpd& srv = start_server();
  login_file();
  auto up = make_uploader();
  cfg_->set("ftp", "port", "21x");
  auto [a, ida] = recording("a.mp3", "a");
  up->enqueue(a, local_.path(), db_, ida);
  ASSERT_TRUE(wait_state(ida, "FAILED"));
  EXPECT_EQ(state(ida, "ftp_error"), "invalid FTP port: '21x'");

  cfg_->set("ftp", "port", std::to_string(srv.port() + 65536));  // must not wrap round
  auto [b, idb] = recording("b.mp3", "b");
  up->enqueue(b, local_.path(), db_, idb);
  ASSERT_TRUE(wait_state(idb, "FAILED"));
  EXPECT_FALSE(fs::exists(remote_.path() + "/uploads/b.mp3"));

  cfg_->set("ftp", "port", " " + std::to_string(srv.port()) + " ");
  auto [c, idc] = recording("c.mp3", "c");
  up->enqueue(c, local_.path(), db_, idc);
  ASSERT_TRUE(wait_state(idc, "DONE"));
}

TEST_F(FtpUploaderPeer, AFailedJobComesBackBehindTheNextAndALineBreakNeverReachesTheServer) {
  PyFtpdOptions o;
  o.debug = true;
  PyFtpd& srv = start_server(o);
  login_file();
  LogCapture cap(uploader_log);
  cfg_->set("ftp", "remote_dir", "");
  auto [a, ida] = recording("bad\r\nDELE keep.mp3", "a");
  auto [b, idb] = recording("b.mp3", "b");
  testsupport::write_file(remote_.path() + "/keep.mp3", "must stay");
  auto up = make_uploader();
  up->enqueue(a, local_.path(), db_, ida);
  up->enqueue(b, local_.path(), db_, idb);
  ASSERT_TRUE(wait_state(ida, "FAILED"));
  EXPECT_EQ(state(idb), "DONE");
  EXPECT_EQ(state(ida, "ftp_error"), "FTP command refused: an argument holds a line break");
  // B went right after A's first failure; A came back behind it.
  std::vector<std::string> order;
  for (const auto& m : cap.messages()) {
    if (m.rfind("FTP uploaded OK: ", 0) == 0) order.push_back("B ok");
    if (m.rfind("FTP upload error (attempt ", 0) == 0) order.push_back(m.substr(0, 28));
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "FTP upload error (attempt 1)");
  EXPECT_EQ(order[1], "B ok");
  EXPECT_EQ(order[2], "FTP upload error (attempt 2)");
  EXPECT_EQ(testsupport::read_file(remote_.path() + "/keep.mp3"), "must stay");
  EXPECT_FALSE(srv.log_contains("DELE"));
}

TEST_F(FtpUploaderPeer, IdleUploaderStartsEmptyAndStopsPromptly) {
  auto up = make_uploader();
  auto st = up->stats();
  EXPECT_EQ(st.uploaded + st.failed + st.pending, 0);
  EXPECT_TRUE(wait_until([] {
    for (const auto& t : list_threads()) {
      if (t.name == "ftp-uploader") return true;
    }
    return false;
  }));
  up->stop();
  up->stop();
  EXPECT_TRUE(wait_until([&] { return !up->worker_alive(); }, 5.0));
}

// At shutdown the session stops the uploaders and the database is closed right after. An
// upload that the server confirms while stop() waits is marked DONE before the close, so the
// next start does not send it again; an attempt that does not end within the bound of the
// wait never holds the shutdown up, and its row keeps PENDING for the next start.
TEST_F(FtpUploaderPeer, AnUploadEndingWhileTheUploaderStopsIsMarkedDoneBeforeTheDatabaseCloses) {
  start_server();
  login_file();
  LogCapture cap(uploader_log);
  struct Gate {
    Event entered, go;
  };
  // The attempt holds at its first status line until the test lets it go on.
  auto make_gated = [&](double stop_wait_s) {
    auto gate = std::make_shared<Gate>();
    FtpUploader::Tuning t = tuning_;
    t.stop_wait_s = stop_wait_s;
    auto u = std::make_shared<FtpUploader>(
        cfg_,
        [gate](const std::string& s) {
          if (s.rfind("FTP ↑", 0) == 0) {
            gate->entered.set();
            gate->go.wait(60.0);
          }
        },
        nullptr, nullptr, nullptr, t);
    uploaders_.push_back(u);
    return std::make_pair(u, gate);
  };

  // A stuck attempt: stop() returns within its bound while the attempt still runs.
  {
    auto [u, gate] = make_gated(0.05);
    auto [path, id] = recording("E1/stuck.mp3", "stuck audio");
    u->enqueue(path, local_.path(), db_, id);
    ASSERT_TRUE(gate->entered.wait(20.0));
    u->stop();
    EXPECT_TRUE(u->worker_alive());
    EXPECT_EQ(state(id), "PENDING");
    gate->go.set();
    ASSERT_TRUE(wait_until([&] { return !u->worker_alive(); }, 20.0));
  }

  // The upload ends while stop() waits: DONE is written before the database closes.
  auto [u, gate] = make_gated(60.0);
  auto [path, id] = recording("E1/last.mp3", "the last recording of the session");
  u->enqueue(path, local_.path(), db_, id);
  ASSERT_TRUE(gate->entered.wait(20.0));
  gate->go.set();
  u->stop();
  db_->close();

  EXPECT_EQ(testsupport::read_file(remote_.path() + "/uploads/E1/last.mp3"), "the last recording of the session");
  EXPECT_TRUE(cap.has("FTP uploaded OK: ftp://127.0.0.1/uploads/E1/last.mp3", LogLevel::Info));
  EXPECT_TRUE(cap.matching("DB ftp done error", LogLevel::Error).empty());
  DatabaseBackend reopened(local_.file("trelane.db"));
  const RecordingRow r = *reopened.get_by_id(id);
  EXPECT_EQ(r["ftp_state"].text_or_null(), "DONE");
  EXPECT_EQ(r["ftp_path"].text_or_null(), "uploads/E1/last.mp3");
}

// The session stops its uploaders before the recorder, whose last close still queues the
// last recording. A worker that was idle must be gone by then: left waiting in its take,
// it would upload that recording while the database closes, and the next start would send
// it again. The job waits in the stopped queue, its row PENDING, for the next start.
TEST_F(FtpUploaderPeer, TheSessionsLastRecordingQueuedAfterTheStopGoesUpOnceAtTheNextStart) {
  start_server();
  login_file();
  LogCapture cap(uploader_log);
  const FtpUploader::Tuning usual = tuning_;
  tuning_.take_wait_s = 60.0;
  tuning_.stop_wait_s = 60.0;
  auto up = make_uploader();
  up->stop();
  EXPECT_FALSE(up->worker_alive());
  auto [path, id] = recording("E1/closing.mp3", "closed by the session's end");
  up->enqueue(path, local_.path(), db_, id);
  EXPECT_EQ(up->stats().pending, 1);
  db_->close();

  db_ = std::make_shared<DatabaseBackend>(local_.file("trelane.db"));
  EXPECT_EQ(state(id), "PENDING");
  tuning_ = usual;
  make_uploader(/*with_db=*/true);
  ASSERT_TRUE(wait_state(id, "DONE"));
  EXPECT_EQ(testsupport::read_file(remote_.path() + "/uploads/E1/closing.mp3"), "closed by the session's end");
  EXPECT_EQ(cap.matching("FTP uploaded OK: ftp://127.0.0.1/uploads/E1/closing.mp3", LogLevel::Info).size(), 1u);
}

// A recording closed by the real recorder reaches the server.
TEST_F(FtpUploaderPeer, RecordingClosedByTheRecorderReachesTheServer) {
  if (!recorder_av_available()) GTEST_SKIP() << "no MP3 encoder";
  start_server();
  login_file();
  cfg_->set("recording", "min_audio_seconds", "1");
  auto up = make_uploader();
  auto clock = std::make_shared<FakeClock>();
  AudioRecorder rec(cfg_, "E1", [](const std::string&) {}, nullptr, up, db_, nullptr, clock);
  testsupport::record_transmission(rec, *clock, "County", "Fire", "Main", 3);
  rec.stop();

  auto rows = db_->fetch_recordings({});
  ASSERT_EQ(rows.size(), 1u);
  const int64_t id = rows[0]["id"].as_int();
  const std::string local_file = rows[0]["file_path"].as_text();
  ASSERT_TRUE(wait_state(id, "DONE"));
  const std::string remote = state(id, "ftp_path");
  EXPECT_EQ(remote.rfind("uploads/E1/", 0), 0u) << remote;
  EXPECT_NE(remote.find("/County/Fire/Main/"), std::string::npos) << remote;
  EXPECT_EQ(testsupport::read_file(remote_.path() + "/" + remote), testsupport::read_file(local_file));
}

}  // namespace
}  // namespace korvel
