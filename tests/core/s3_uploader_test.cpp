#include "core/s3_uploader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/event.h"
#include "core/base/mutex.h"
#include "core/logger.h"
#include "core/models.h"
#include "core/recorder.h"
#include "core/s3_creds.h"
#include "peers/s3_peer.h"
#include "support/creds_fixture.h"
#include "support/log_capture.h"
#include "support/recording_fixture.h"
#include "support/removal_sync.h"
#include "support/reply_holding_relay.h"
#include "support/test_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testpeers::S3Peer;
using testpeers::ScopedEnv;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::wait_until;

const char kGoodCreds[] = R"({"aws_access_key_id": "AKIDTEST", "aws_secret_access_key": "secret/TEST+key"})";
const char kWrongCreds[] = R"({"aws_access_key_id": "AKIDTEST", "aws_secret_access_key": "wrong/SECRET+key"})";

using CredsDir = testsupport::CredsFolder;

// --- Settings and credentials -----------------------------------------------------------

struct TargetCase {
  const char* name;
  const char* bucket;
  const char* region;
  const char* prefix;
  const char* bundle;  // nullptr: no credentials file
  S3Target expected;
};

TEST(S3UploaderSettings, ResolveTargetFillsBlanksFromTheCredentialsFile) {
  const TargetCase cases[] = {
      {"config only", " b ", " eu-west-1 ", " /a/b/ ", nullptr, {"b", "eu-west-1", "a/b"}},
      {"bundle prefix", "cfg-b", "us-east-1", "", R"({"bucket":"enc-b","prefix":"scanner/","region":"eu-west-2"})",
       {"cfg-b", "us-east-1", "scanner"}},
      {"default region not blank", "", "us-east-1", "", R"({"bucket":"enc-b","region":"eu-west-2"})",
       {"enc-b", "us-east-1", ""}},
      {"blank region from bundle", "b", "", "", R"({"region":" eu-north-1 "})", {"b", "eu-north-1", ""}},
      {"blank region no bundle", "b", "", "", nullptr, {"b", "us-east-1", ""}},
      {"bundle region blanks", "b", " ", "", R"({"region":"   "})", {"b", "us-east-1", ""}},
      {"slash blank x slash blank", "b", "r", " / x / ", nullptr, {"b", "r", " x "}},
      {"blank slash x slash blank", "b", "r", " /x/ ", nullptr, {"b", "r", "x"}},
      {"no bucket anywhere", "", "r", "", R"({"prefix":"p"})", {"", "r", "p"}},
      {"empty bundle", "", "", "", R"({})", {"", "us-east-1", ""}},
  };
  for (const auto& c : cases) {
    CredsDir creds;
    if (c.bundle) creds.write(c.bundle);
    ConfigMap cfg = build_default_config();
    cfg.set("s3", "bucket", c.bucket);
    cfg.set("s3", "region", c.region);
    cfg.set("s3", "prefix", c.prefix);
    EXPECT_EQ(resolve_s3_config(cfg), c.expected) << c.name;
  }
  // A record without an s3 section reads as blanks.
  CredsDir creds;
  EXPECT_EQ(resolve_s3_config(ConfigMap{}), (S3Target{"", "us-east-1", ""}));
}

TEST(S3UploaderSettings, CredentialsComeFromTheFileOrNowhere) {
  struct Case {
    const char* name;
    const char* bundle;
    AwsCredentials expected;
    bool debug_line;
  } cases[] = {
      {"pair", R"({"aws_access_key_id":" AK ","aws_secret_access_key":" s/k+ "})", {" AK ", " s/k+ "}, false},
      {"empty key id skipped", R"({"aws_access_key_id":"","aws_secret_access_key":"s"})", {"", ""}, false},
      {"empty secret kept", R"({"aws_access_key_id":"AK","aws_secret_access_key":""})", {"AK", ""}, false},
      {"no secret entry", R"({"aws_access_key_id":"AK"})", {"", ""}, true},
      {"no file", nullptr, {"", ""}, false},
  };
  for (const auto& c : cases) {
    CredsDir creds;
    if (c.bundle) creds.write(c.bundle);
    LogCapture capture(uploader_log.get());
    uploader_log->set_level(LogLevel::Debug);
    EXPECT_EQ(get_aws_credentials(), c.expected) << c.name;
    EXPECT_EQ(capture.has("s3_creds load error: 'aws_secret_access_key'", LogLevel::Debug), c.debug_line) << c.name;
  }
}

TEST(S3UploaderSettings, ConfigFromFileAndKeychainOperations) {
  {
    CredsDir creds;
    EXPECT_TRUE(get_s3_config_from_enc().empty());
    creds.write(R"({"bucket":" b ","prefix":"/p/"})");
    std::map<std::string, std::string> want{{"bucket", " b "}, {"region", ""}, {"prefix", "/p/"}};
    EXPECT_EQ(get_s3_config_from_enc(), want);
  }
  EXPECT_THROW(set_aws_credentials("AK", "SK"), std::runtime_error);
  try {
    set_aws_credentials("AK", "SK");
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("keychain is not available"), std::string::npos);
  }
  EXPECT_NO_THROW(delete_aws_credentials());
}

TEST(S3UploaderKey, MirrorsThePathBelowTheRoot) {
  struct Case {
    const char* path;
    const char* root;
    const char* prefix;
    const char* key;
  } cases[] = {
      {"/r/A/B/x.mp3", "/r", "scanner", "scanner/A/B/x.mp3"},
      {"/r/A/B/x.mp3", "/r/", "", "A/B/x.mp3"},
      {"/r/A/B/x.mp3", "/r", "a/b", "a/b/A/B/x.mp3"},
      {"/elsewhere/x.mp3", "/r", "scanner", "scanner/x.mp3"},
      {"/elsewhere/x.mp3", "/r", "", "x.mp3"},
      {"/rr/x.mp3", "/r", "", "x.mp3"},
      {"/r//A/./x.mp3", "/r", "", "A/x.mp3"},
      {"/r/../r/x.mp3", "/r", "", "../r/x.mp3"},
      {"/r/x.mp3", "", "", "x.mp3"},
      {"rel/A/x.mp3", "rel", "p", "p/A/x.mp3"},
      {"/r/a b/\xc3\xbc+(1)!'.mp3", "/r", "", "a b/\xc3\xbc+(1)!'.mp3"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::s3_object_key(c.path, c.root, c.prefix), c.key) << c.path;
}

// --- The queue --------------------------------------------------------------------------

class S3UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.file("rec");
    fs::create_directories(root);
    cfg = std::make_shared<ConfigMap>(build_default_config());
    cfg->set("recording", "folder", root);
    cfg->set("s3", "bucket", "test-bucket");
    cfg->set("s3", "prefix", "scanner");
    cfg->set("ftp", "enabled", "false");
    db = std::make_shared<DatabaseBackend>(tmp.file("t.db"));
    // Nothing listens on port 1: no request of these tests can leave loopback.
    env = std::make_unique<ScopedEnv>("AWS_ENDPOINT_URL_S3", endpoint());
    capture = std::make_unique<LogCapture>(uploader_log.get());
    uploader_log->set_level(LogLevel::Debug);
  }

  void TearDown() override {
    for (auto& u : made) u->stop();
    for (auto& u : made) EXPECT_TRUE(wait_until([&] { return !u->worker_alive(); }, 10.0));
    made.clear();
    env.reset();
  }

  virtual std::string endpoint() { return "http://127.0.0.1:1"; }

  S3Uploader::Tuning fast() {
    S3Uploader::Tuning o;
    o.retry_delays = {0.05, 0.1, 0.15, 0.2, 0.25};
    o.take_wait_s = 0.05;
    o.connect_timeout_s = 5;
    o.deadline_s = 30;
    return o;
  }

  std::shared_ptr<S3Uploader> make(S3Uploader::Tuning o, std::shared_ptr<DatabaseBackend> take_up_from = nullptr) {
    auto u = std::make_shared<S3Uploader>(
        cfg,
        [this](const std::string& s) {
          MutexLock l(mu);
          statuses.push_back(s);
        },
        [this](std::optional<int64_t> id, bool ok) {
          MutexLock l(mu);
          dones.emplace_back(id, ok);
        },
        [this] { progress_calls.fetch_add(1); }, std::move(take_up_from), std::move(o));
    made.push_back(u);
    return u;
  }

  std::string make_file(const std::string& rel, const std::string& bytes = "ID3 bytes of a recording") {
    std::string path = root + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    testsupport::write_file(path, bytes);
    return path;
  }

  int64_t add_row(const std::string& path) {
    RecordingFields f;
    f.esn = "E1";
    return db->insert_recording(f, path, 1767225600.0, 3.0);
  }

  RecordingRow row(int64_t id) { return *db->get_by_id(id); }
  std::optional<std::string> text(int64_t id, const char* col) { return row(id)[col].text_or_null(); }

  std::vector<std::string> status_lines() {
    MutexLock l(mu);
    return statuses;
  }
  std::vector<std::pair<std::optional<int64_t>, bool>> done_calls() {
    MutexLock l(mu);
    return dones;
  }

  TempDir tmp;
  CredsDir creds;
  std::string root;
  std::shared_ptr<ConfigMap> cfg;
  std::shared_ptr<DatabaseBackend> db;
  std::unique_ptr<ScopedEnv> env;
  std::unique_ptr<LogCapture> capture;
  std::vector<std::shared_ptr<S3Uploader>> made;
  Mutex mu;
  std::vector<std::string> statuses GUARDED_BY(mu);
  std::vector<std::pair<std::optional<int64_t>, bool>> dones GUARDED_BY(mu);
  std::atomic<int> progress_calls{0};
};

TEST_F(S3UploaderTest, EveryAttemptFailsThenTheRowIsFailed) {
  creds.write(kGoodCreds);
  auto u = make(fast());
  std::string path = make_file("A/B/x.mp3");
  int64_t id = add_row(path);
  u->enqueue(path, root, db, id);
  ASSERT_TRUE(wait_until([&] { return done_calls().size() == 1; }, 20));

  auto errors = capture->matching("S3 upload error (attempt ", LogLevel::Error);
  ASSERT_EQ(errors.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(errors[i].rfind("S3 upload error (attempt " + std::to_string(i + 1) + "): ", 0), 0u) << errors[i];
    EXPECT_NE(errors[i].find("\n  PUT s3://test-bucket/scanner/A/B/x.mp3 from " + path), std::string::npos);
  }
  auto retries = capture->matching("S3 retry in ", LogLevel::Info);
  EXPECT_EQ(retries, (std::vector<std::string>{"S3 retry in 0.05s: x.mp3", "S3 retry in 0.1s: x.mp3",
                                               "S3 retry in 0.15s: x.mp3", "S3 retry in 0.2s: x.mp3"}));
  EXPECT_TRUE(capture->has("S3 gave up after 5 attempts: x.mp3", LogLevel::Error));
  EXPECT_EQ(text(id, "s3_state"), "FAILED");
  EXPECT_NE(text(id, "s3_error").value_or("").find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(text(id, "s3_key"), std::nullopt);
  EXPECT_EQ(progress_calls.load(), 5);
  EXPECT_EQ(done_calls(), (std::vector<std::pair<std::optional<int64_t>, bool>>{{id, false}}));
  EXPECT_EQ(u->stats().failed, 1);
  EXPECT_EQ(u->stats().uploaded, 0);
  ASSERT_FALSE(status_lines().empty());
  EXPECT_EQ(status_lines().back(), "S3 \xE2\x9C\x97 x.mp3 \xE2\x80\x94 gave up after 5 attempts");
  EXPECT_EQ(status_lines()[1], "S3 \xE2\x9C\x97 x.mp3 \xE2\x80\x94 retry in 0.05s");
}

TEST_F(S3UploaderTest, MissingFileIsFailedFileNotFound) {
  creds.write(kGoodCreds);
  auto u = make(fast());
  std::string path = root + "/gone.mp3";
  int64_t id = add_row(path);
  u->enqueue(path, root, db, id);
  ASSERT_TRUE(wait_until([&] { return u->stats().failed == 1; }));
  ASSERT_TRUE(wait_until([&] { return text(id, "s3_state") == "FAILED"; }));
  EXPECT_EQ(text(id, "s3_error"), "file not found");
  EXPECT_TRUE(capture->has("S3: file gone, skipping: " + path, LogLevel::Warning));
  EXPECT_TRUE(wait_until([&] { return !status_lines().empty(); }));
  EXPECT_EQ(status_lines(), std::vector<std::string>{"S3: file not found \xE2\x80\x94 gone.mp3"});
  EXPECT_TRUE(done_calls().empty());
}

TEST_F(S3UploaderTest, NoBucketOrNoCredentialsLeavesRowsPendingWithOneWarning) {
  std::string a = make_file("a.mp3"), b = make_file("b.mp3");
  int64_t ia = add_row(a), ib = add_row(b);
  {
    // Credentials exist, the bucket does not.
    creds.write(kGoodCreds);
    cfg->set("s3", "bucket", "");
    auto u = make(fast());
    u->enqueue(a, root, db, ia);
    u->enqueue(b, root, db, ib);
    ASSERT_TRUE(wait_until([&] { return capture->contains("no bucket configured, left for later: b.mp3"); }));
    EXPECT_EQ(capture->matching("S3: no bucket configured", LogLevel::Warning).size(), 1u);
  }
  {
    creds.remove();
    cfg->set("s3", "bucket", "test-bucket");
    auto u = make(fast());
    u->enqueue(a, root, db, ia);
    u->enqueue(b, root, db, ib);
    ASSERT_TRUE(wait_until([&] { return capture->contains("no credentials, left for later: b.mp3"); }));
    EXPECT_EQ(capture->matching("S3: no credentials in keychain", LogLevel::Warning).size(), 1u);
    EXPECT_EQ(status_lines(),
              std::vector<std::string>{"S3: credentials not set \xE2\x80\x94 check Configuration tab"});
    EXPECT_EQ(u->stats().failed, 0);
    EXPECT_EQ(u->stats().uploaded, 0);
    u->stop();
    ASSERT_TRUE(wait_until([&] { return !u->worker_alive(); }));
  }
  EXPECT_EQ(text(ia, "s3_state"), "PENDING");
  EXPECT_EQ(text(ib, "s3_state"), "PENDING");
  EXPECT_EQ(progress_calls.load(), 0);
}

// A bucket or key pair that only the credentials file holds is not "unconfigured" while that
// file cannot be opened: the one warning names the file and why, and the rows wait.
TEST_F(S3UploaderTest, FieldsMissingOnlyBecauseTheCredentialsFileCannotBeOpenedAreToldSo) {
  std::string a = make_file("a.mp3"), b = make_file("b.mp3");
  int64_t ia = add_row(a), ib = add_row(b);
  const std::string enc = creds.path() + "/s3_creds.enc";
  // Sealed for another key than the one beside it.
  testsupport::write_file(enc, testsupport::creds_seal(testsupport::creds_test_key(1),
                                                       R"({"bucket": "enc-bucket", "aws_access_key_id": "AKIDTEST",)"
                                                       R"( "aws_secret_access_key": "secret/TEST+key"})"));
  testsupport::write_file(creds.path() + "/master_private.pem",
                          testsupport::creds_private_pem(testsupport::creds_test_key(0)));
  invalidate_cache();
  const std::string enc_path = fs::weakly_canonical(enc).string();
  struct Case {
    const char* bucket;
    std::string warning;
    const char* later;
  } cases[] = {
      {"", "S3: no bucket: [s3] bucket is blank and the credentials file that may hold it, " + enc_path +
               " cannot be opened: ",
       "no bucket configured, left for later: b.mp3"},
      {"test-bucket", "S3: no credentials: the credentials file that holds them, " + enc_path + " cannot be opened: ",
       "no credentials, left for later: b.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    cfg->set("s3", "bucket", c.bucket);
    auto u = make(fast());
    u->enqueue(a, root, db, ia);
    u->enqueue(b, root, db, ib);
    ASSERT_TRUE(wait_until([&] { return capture->contains(c.later); }));
    const auto warned = capture->matching(c.warning, LogLevel::Warning);
    ASSERT_EQ(warned.size(), 1u) << testing::PrintToString(capture->lines());
    EXPECT_NE(warned[0].find(" -- uploads wait until it opens"), std::string::npos) << warned[0];
    u->stop();
    ASSERT_TRUE(wait_until([&] { return !u->worker_alive(); }));
  }
  EXPECT_TRUE(capture->matching("S3: no bucket configured", LogLevel::Warning).empty());
  EXPECT_TRUE(capture->matching("S3: no credentials in keychain", LogLevel::Warning).empty());
  EXPECT_EQ(text(ia, "s3_state"), "PENDING");
  EXPECT_EQ(text(ib, "s3_state"), "PENDING");
}

TEST_F(S3UploaderTest, PendingMarkAlsoAfterStopAndRetriesDroppedByStop) {
  creds.write(kGoodCreds);
  // The uploader is stopped while its first failure is handled, before the retry waits.
  auto self = std::make_shared<std::shared_ptr<S3Uploader>>();
  auto u = std::make_shared<S3Uploader>(
      cfg, [](const std::string&) {}, nullptr, [self] { (*self)->stop(); }, nullptr, fast());
  *self = u;
  made.push_back(u);
  std::string a = make_file("a.mp3"), b = make_file("b.mp3");
  int64_t ia = add_row(a), ib = add_row(b);
  u->enqueue(a, root, db, ia);
  ASSERT_TRUE(wait_until([&] { return !u->worker_alive(); }));
  EXPECT_EQ(text(ia, "s3_state"), "UPLOADING");
  u->enqueue(b, root, db, ib);
  EXPECT_EQ(text(ib, "s3_state"), "PENDING");
  EXPECT_EQ(u->stats().pending, 1);
  EXPECT_TRUE(capture->has("S3 queued: b.mp3", LogLevel::Info));
  // Well past the retry delay: the first job was dropped, its row keeps the last error.
  EXPECT_FALSE(wait_until([&] { return capture->matching("S3 upload error", LogLevel::Error).size() > 1; }, 0.5));
  EXPECT_EQ(text(ia, "s3_state"), "UPLOADING");
  EXPECT_NE(text(ia, "s3_error").value_or("").find("127.0.0.1"), std::string::npos);
  *self = nullptr;
}

TEST_F(S3UploaderTest, MissingClientQueuesNothing) {
  auto u = make(fast());
  std::string a = make_file("a.mp3");
  int64_t ia = add_row(a);
  detail::set_s3_client_missing_for_tests(true);
  u->enqueue(a, root, db, ia);
  detail::set_s3_client_missing_for_tests(false);
  EXPECT_EQ(capture->matching("S3: the S3 client library is not installed", LogLevel::Warning).size(), 1u);
  EXPECT_EQ(text(ia, "s3_state"), std::nullopt);
  EXPECT_EQ(u->stats().pending, 0);
  EXPECT_TRUE(u->worker_alive());
}

TEST_F(S3UploaderTest, StatsCountQueuedJobs) {
  S3Uploader::Tuning o = fast();
  auto u = make(o);
  u->stop();
  ASSERT_TRUE(wait_until([&] { return !u->worker_alive(); }));
  for (const char* n : {"a.mp3", "b.mp3", "c.mp3"}) u->enqueue(make_file(n), root);
  EXPECT_EQ(u->stats().pending, 3);
}

TEST_F(S3UploaderTest, AnErrorEscapingTheAttemptCountsAsAFailedAttempt) {
  // No credentials: the status callback is called outside the upload proper, and throws.
  auto u = std::make_shared<S3Uploader>(
      cfg, [](const std::string&) { throw std::runtime_error("status sink broken"); }, nullptr, nullptr,
      nullptr, fast());
  made.push_back(u);
  std::string a = make_file("a.mp3");
  int64_t ia = add_row(a);
  u->enqueue(a, root, db, ia);
  ASSERT_TRUE(wait_until([&] { return text(ia, "s3_state") == "UPLOADING"; }));
  EXPECT_EQ(text(ia, "s3_error"), "status sink broken");
  EXPECT_EQ(capture->matching("S3 upload error (attempt 1): status sink broken\nTraceback", LogLevel::Error).size(),
            1u);
  // The worker lives on: the retry finds no credentials again, quietly, and leaves the row.
  ASSERT_TRUE(wait_until([&] { return capture->contains("no credentials, left for later: a.mp3"); }));
  EXPECT_TRUE(u->worker_alive());
}

TEST_F(S3UploaderTest, EndpointLoginNeverReachesTheLog) {
  // An endpoint variable holding a login is refused by the PUT layer; the error lines that
  // describe the attempt must not show that login either.
  env.reset();
  env = std::make_unique<ScopedEnv>("AWS_ENDPOINT_URL_S3", "http://operator:hunter2@127.0.0.1:1");
  creds.write(kGoodCreds);
  auto u = make(fast());
  std::string path = make_file("x.mp3");
  int64_t id = add_row(path);
  u->enqueue(path, root, db, id);
  ASSERT_TRUE(wait_until([&] { return done_calls().size() == 1; }, 20));
  EXPECT_EQ(capture->matching("S3 upload error (attempt ", LogLevel::Error).size(), 5u);
  for (const auto& line : capture->messages()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_TRUE(capture->contains("endpoint http://***@127.0.0.1:1, HTTP status 0"));
  EXPECT_EQ(text(id, "s3_error").value_or("").find("hunter2"), std::string::npos);
}

// --- Against the S3 peer ------------------------------------------------------------------

class S3UploaderPeer : public S3UploaderTest {
 protected:
  void SetUp() override {
    peer.start();
    S3UploaderTest::SetUp();
  }
  std::string endpoint() override { return peer.endpoint(); }
  S3Peer peer;
};

TEST_F(S3UploaderPeer, RecordingLandsUnderItsMirroredKeyEncrypted) {
  creds.write(kGoodCreds);
  auto u = make(fast());
  std::string bytes(4096, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  std::string path = make_file("E1/2026-01-01/Sys/Dept/x.mp3", bytes);
  int64_t id = add_row(path);
  u->enqueue(path, root, db, id);
  ASSERT_TRUE(wait_until([&] { return text(id, "s3_state") == "DONE"; }, 20));
  const std::string key = "scanner/E1/2026-01-01/Sys/Dept/x.mp3";
  EXPECT_EQ(text(id, "s3_key"), key);
  EXPECT_EQ(text(id, "s3_error"), std::nullopt);
  EXPECT_TRUE(text(id, "s3_uploaded_at").has_value());
  EXPECT_EQ(peer.get_object(key), bytes);
  auto reqs = peer.requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/test-bucket/" + key);
  EXPECT_EQ(reqs[0].sse, "AES256");
  EXPECT_EQ(reqs[0].status, 200);
  ASSERT_TRUE(wait_until([&] { return done_calls().size() == 1; }));
  EXPECT_EQ(done_calls()[0], std::make_pair(std::optional<int64_t>(id), true));
  EXPECT_EQ(u->stats().uploaded, 1);
  EXPECT_TRUE(capture->has("S3 uploading: x.mp3 \xE2\x86\x92 s3://test-bucket/" + key + " (4096 bytes)", LogLevel::Info));
  EXPECT_TRUE(capture->has("S3 uploaded OK: s3://test-bucket/" + key, LogLevel::Info));
  EXPECT_EQ(status_lines(), (std::vector<std::string>{"S3 \xE2\x86\x91 x.mp3\xE2\x80\xA6", "S3 \xE2\x9C\x94 x.mp3"}));
  EXPECT_TRUE(fs::exists(path)) << "after_upload keep";
}

TEST_F(S3UploaderPeer, AwkwardNamesSurvive) {
  creds.write(kGoodCreds);
  cfg->set("s3", "prefix", "");
  auto u = make(fast());
  const std::string rels[] = {
      "Fire Dept/Station 1/call 12 34.mp3",
      "Z\xc3\xbcrich/\xc3\x84rzte \xc3\x96" "ffentlich/\xe6\x95\x91\xe6\x80\xa5.mp3",
      "plus+minus/(paren)/bang!/it's.mp3",
  };
  std::vector<int64_t> ids;
  for (const auto& rel : rels) {
    std::string path = make_file(rel, "bytes of " + rel);
    ids.push_back(add_row(path));
    u->enqueue(path, root, db, ids.back());
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(wait_until([&] { return text(ids[i], "s3_state") == "DONE"; }, 20)) << rels[i];
    EXPECT_EQ(text(ids[i], "s3_key"), rels[i]);
    EXPECT_EQ(peer.get_object(rels[i]), "bytes of " + rels[i]);
  }
}

TEST_F(S3UploaderPeer, WrongSecretFailsEveryAttemptWithoutShowingIt) {
  creds.write(kWrongCreds);
  auto u = make(fast());
  std::string path = make_file("x.mp3");
  int64_t id = add_row(path);
  u->enqueue(path, root, db, id);
  ASSERT_TRUE(wait_until([&] { return text(id, "s3_state") == "FAILED"; }, 20));
  const std::string sig_error =
      "An error occurred (SignatureDoesNotMatch) when calling the PutObject operation: The request signature "
      "we calculated does not match the signature you provided.";
  EXPECT_EQ(text(id, "s3_error"), sig_error);
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) EXPECT_EQ(r.error, "SignatureDoesNotMatch");
  EXPECT_EQ(capture->matching("S3 upload error (attempt ", LogLevel::Error).size(), 5u);
  for (const auto& line : capture->messages()) {
    EXPECT_EQ(line.find("wrong/SECRET+key"), std::string::npos) << line;
    EXPECT_EQ(line.find("Signature="), std::string::npos) << line;
    EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
  }
  EXPECT_EQ(u->stats().failed, 1);
}

// A value of the credentials file that cannot go into a request (a pasted line end, a
// control character, a bucket or region that is no name at all) is refused by the name of
// its field before the peer hears anything; the value is never shown, and the row stays
// PENDING for the next uploader, as with missing credentials: no retry can mend it.
TEST_F(S3UploaderPeer, UnusableCredentialsFileValueIsNamedAndNothingIsSent) {
  struct Case {
    const char* field;
    const char* bundle;  // JSON; the INI leaves bucket, region and prefix blank
    const char* why;
  } cases[] = {
      {"aws_access_key_id", R"({"aws_access_key_id":"AKIDTEST\n","aws_secret_access_key":"secret/TEST+key"})",
       "holds a line break"},
      {"aws_access_key_id",
       R"({"aws_access_key_id":"AKIDTEST\r\nX-Injected: yes","aws_secret_access_key":"secret/TEST+key"})",
       "holds a line break"},
      {"aws_access_key_id", R"({"aws_access_key_id":"AKID\u0000TEST","aws_secret_access_key":"secret/TEST+key"})",
       "holds a control character"},
      {"aws_secret_access_key", R"({"aws_access_key_id":"AKIDTEST","aws_secret_access_key":"secret/TEST+key\r\n"})",
       "holds a line break"},
      {"aws_secret_access_key", R"({"aws_access_key_id":"AKIDTEST","aws_secret_access_key":"secret\u0000/TEST+key"})",
       "holds a control character"},
      {"bucket", R"({"bucket":"test-bucket\r\nX-Injected: yes"})", "holds a line break"},
      {"bucket", R"({"bucket":"test\u0007bucket"})", "holds a control character"},
      {"bucket", R"({"bucket":"test-bucket/../other"})", "is not an S3 bucket name"},
      {"region", R"({"region":"us-east-1/x"})", "is not a region name"},
      {"region", R"({"region":"us-east\n1"})", "holds a line break"},
      {"prefix", R"({"prefix":"scans\nX-Injected: yes"})", "holds a line break"},
      {"prefix", R"({"prefix":"scans\u001b[2J"})", "holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    // The pair and the settings the case leaves alone are good ones.
    nlohmann::json bundle = nlohmann::json::parse(c.bundle);
    if (!bundle.contains("aws_access_key_id")) {
      bundle["aws_access_key_id"] = "AKIDTEST";
      bundle["aws_secret_access_key"] = "secret/TEST+key";
    }
    creds.write(bundle.dump());
    cfg->set("s3", "bucket", bundle.contains("bucket") ? "" : "test-bucket");
    cfg->set("s3", "region", bundle.contains("region") ? "" : "us-east-1");
    cfg->set("s3", "prefix", bundle.contains("prefix") ? "" : "scanner");
    capture = std::make_unique<LogCapture>(uploader_log.get());
    {
      MutexLock l(mu);
      statuses.clear();
    }
    auto u = make(fast());
    std::string a = make_file("a.mp3"), b = make_file("b.mp3");
    int64_t ia = add_row(a), ib = add_row(b);
    u->enqueue(a, root, db, ia);
    u->enqueue(b, root, db, ib);
    ASSERT_TRUE(wait_until([&] { return capture->contains("left for later: b.mp3"); }, 20));
    const std::string problem = std::string("invalid ") + c.field + ": " + c.why;
    EXPECT_EQ(capture->matching("S3: invalid ", LogLevel::Warning), std::vector<std::string>{"S3: " + problem});
    EXPECT_EQ(status_lines(), std::vector<std::string>{"S3: " + problem});
    EXPECT_TRUE(capture->matching("S3 upload error", LogLevel::Error).empty());
    for (const auto& line : capture->messages()) EXPECT_EQ(line.find("X-Injected"), std::string::npos) << line;
    EXPECT_EQ(text(ia, "s3_state"), "PENDING");
    EXPECT_EQ(text(ib, "s3_state"), "PENDING");
    EXPECT_EQ(u->stats().failed, 0);
    EXPECT_EQ(progress_calls.load(), 0);
    u->stop();
    ASSERT_TRUE(wait_until([&] { return !u->worker_alive(); }));
  }
  EXPECT_TRUE(peer.requests().empty());
}

// What S3 takes must still go: a secret with "/" and "+", a prefix from the credentials
// file with inner "/" and blanks.
TEST_F(S3UploaderPeer, SlashesPlusAndBlanksInTheCredentialsFileStillUpload) {
  creds.write(R"({"aws_access_key_id":"AKIDTEST","aws_secret_access_key":"secret/TEST+key",)"
              R"("bucket":"test-bucket","region":"eu-west-1","prefix":"/my scans/site 2/"})");
  cfg->set("s3", "bucket", "");
  cfg->set("s3", "region", "");
  cfg->set("s3", "prefix", "");
  auto u = make(fast());
  std::string path = make_file("Dept A/x y.mp3", "audio");
  int64_t id = add_row(path);
  u->enqueue(path, root, db, id);
  ASSERT_TRUE(wait_until([&] { return text(id, "s3_state") == "DONE"; }, 20));
  EXPECT_EQ(text(id, "s3_key"), "my scans/site 2/Dept A/x y.mp3");
  EXPECT_EQ(peer.get_object("my scans/site 2/Dept A/x y.mp3"), "audio");
}

TEST_F(S3UploaderPeer, FailingJobForARowAnotherUploaderFinishedLeavesItDone) {
  // At a reconnect the ended session's uploader may finish a row (DONE) that the next
  // session's uploader holds too; that one's failures must not undo the upload.
  creds.write(kWrongCreds);
  auto u = make(fast());
  std::string path = make_file("x.mp3");
  int64_t id = add_row(path);
  db->update_s3_state(id, S3State::DONE, "scanner/x.mp3");
  const RecordingRow done = *db->get_by_id(id);
  u->enqueue(path, root, db, id);
  ASSERT_TRUE(wait_until([&] { return done_calls().size() == 1; }, 20));
  EXPECT_EQ(done_calls()[0].second, false);
  EXPECT_EQ(peer.requests().size(), 5u);
  EXPECT_EQ(*db->get_by_id(id), done);
}

// The recordings folder may be writable by others: a link put in place of a queued
// recording, to someone else's file, fails the attempt with an error of its own, and none
// of that file's bytes reach the bucket.
TEST_F(S3UploaderPeer, LinkInPlaceOfTheQueuedRecordingIsNeverFollowed) {
  creds.write(kGoodCreds);
  const std::string outside = tmp.file("outside.txt");
  testsupport::write_file(outside, "someone else's file");
  const std::string path = make_file("A/x.mp3");
  const int64_t id = add_row(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  auto u = make(fast());
  u->enqueue(path, root, db, id);
  ASSERT_TRUE(wait_until([&] { return text(id, "s3_state") == "FAILED" || text(id, "s3_state") == "DONE"; }, 20));
  EXPECT_EQ(text(id, "s3_state"), "FAILED");
  const std::string error = "symbolic link, not followed: '" + path + "'";
  EXPECT_EQ(text(id, "s3_error"), error);
  EXPECT_EQ(capture->matching("S3 upload error (attempt 1): " + error + "\n", LogLevel::Error).size(), 1u);
  EXPECT_TRUE(peer.requests().empty()) << "nothing was sent";
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(testsupport::read_file(outside), "someone else's file");
}

// The same for a link in place of a folder on the way to the recording: the file is read
// only through the folders found below the recordings folder, never through a link.
TEST_F(S3UploaderPeer, LinkInPlaceOfTheRecordingsFolderIsNeverFollowed) {
  creds.write(kGoodCreds);
  const std::string outside = tmp.file("outside");
  fs::create_directories(outside);
  testsupport::write_file(outside + "/x.mp3", "someone else's file");
  const std::string path = make_file("A/x.mp3");
  const int64_t id = add_row(path);
  fs::remove_all(root + "/A");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/A").c_str()), 0);
  auto u = make(fast());
  u->enqueue(path, root, db, id);
  ASSERT_TRUE(wait_until([&] { return text(id, "s3_state") == "FAILED" || text(id, "s3_state") == "DONE"; }, 20));
  EXPECT_EQ(text(id, "s3_state"), "FAILED");
  const std::string error = "symbolic link, not followed: '" + root + "/A'";
  EXPECT_EQ(text(id, "s3_error"), error);
  EXPECT_EQ(capture->matching("S3 upload error (attempt 1): " + error + "\n", LogLevel::Error).size(), 1u);
  EXPECT_TRUE(peer.requests().empty()) << "nothing was sent";
  EXPECT_EQ(testsupport::read_file(outside + "/x.mp3"), "someone else's file");
}

// A FIFO put in place of a queued recording would hold the worker's open for ever (and
// again at every start, the row still pending): each attempt is refused at once, the row
// ends FAILED after the schedule's attempts, and the next recording goes up as usual.
TEST_F(S3UploaderPeer, FifoInPlaceOfTheQueuedRecordingIsNeverWaitedOn) {
  creds.write(kGoodCreds);
  const std::string path = make_file("A/x.mp3");
  const int64_t id = add_row(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const std::string next = make_file("A/y.mp3", "the next recording");
  const int64_t next_id = add_row(next);
  auto u = make(fast());
  u->enqueue(path, root, db, id);
  u->enqueue(next, root, db, next_id);
  // Between the FIFO's attempts, the worker goes on with the next job.
  ASSERT_TRUE(wait_until([&] { return text(next_id, "s3_state") == "DONE"; }, 20));
  ASSERT_TRUE(wait_until([&] { return text(id, "s3_state") == "FAILED"; }, 20)) << text(id, "s3_state").value_or("");
  const std::string error = "not a regular file: '" + path + "'";
  EXPECT_EQ(text(id, "s3_error"), error);
  EXPECT_EQ(capture->matching("S3 upload error (attempt 1): " + error + "\n", LogLevel::Error).size(), 1u);
  EXPECT_TRUE(capture->has("S3 gave up after 5 attempts: x.mp3", LogLevel::Error));
  EXPECT_EQ(peer.get_object("scanner/A/y.mp3"), "the next recording");
  for (const auto& r : peer.requests()) EXPECT_EQ(r.path.find("x.mp3"), std::string::npos) << r.method << " " << r.path;
}

TEST_F(S3UploaderPeer, FailureThenSuccess) {
  creds.write(kWrongCreds);
  S3Uploader::Tuning o = fast();
  o.retry_delays = {0.0};
  // The right secret is in place before the retry is even scheduled (the progress callback
  // runs on the worker right after the failed attempt), however slow the machine.
  auto u = std::make_shared<S3Uploader>(
      cfg, [](const std::string&) {},
      [this](std::optional<int64_t> id, bool ok) {
        MutexLock l(mu);
        dones.emplace_back(id, ok);
      },
      [this] {
        if (progress_calls.fetch_add(1) == 0) creds.write(kGoodCreds);
      },
      nullptr, o);
  made.push_back(u);
  std::string path = make_file("x.mp3");
  int64_t id = add_row(path);
  u->enqueue(path, root, db, id);
  ASSERT_TRUE(wait_until([&] { return text(id, "s3_state") == "DONE"; }, 20));
  EXPECT_EQ(text(id, "s3_error"), std::nullopt);
  EXPECT_EQ(text(id, "s3_key"), "scanner/x.mp3");
  // The count goes up after the row's DONE, before the done callback.
  ASSERT_TRUE(wait_until([&] { return done_calls().size() == 1; }));
  EXPECT_EQ(done_calls()[0], std::make_pair(std::optional<int64_t>(id), true));
  EXPECT_EQ(u->stats().uploaded, 1);
  EXPECT_EQ(u->stats().failed, 0);
  EXPECT_EQ(progress_calls.load(), 1);
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].error, "SignatureDoesNotMatch");
  EXPECT_EQ(reqs[1].status, 200);
  EXPECT_EQ(capture->matching("S3 upload error (attempt 1): An error occurred (SignatureDoesNotMatch)",
                              LogLevel::Error).size(),
            1u);
}

TEST_F(S3UploaderPeer, DeleteAfterUploadOnlyAsSaidAndWhenEveryDestinationIsDone) {
  creds.write(kGoodCreds);
  struct Case {
    const char* after_upload;
    const char* ftp_enabled;
    const char* ftp_state;
    bool with_row;
    bool deleted;
  } cases[] = {
      {"delete", "false", nullptr, true, true},
      {"Delete", "false", nullptr, true, false},
      {"delete ", "false", nullptr, true, false},
      {"keep", "false", nullptr, true, false},
      {"delete", "true", nullptr, true, false},
      {"delete", "true", "UPLOADING", true, false},
      {"delete", "true", "DONE", true, true},
      {"delete", "false", nullptr, false, true},
      {"delete", "true", nullptr, false, false},
  };
  // A deletion is durable before it is reported: the folder is synced after the unlink.
  testsupport::RemovalSyncWatch watch;
  int n = 0;
  for (const auto& c : cases) {
    cfg->set("s3", "after_upload", c.after_upload);
    cfg->set("ftp", "enabled", c.ftp_enabled);
    auto u = make(fast());
    std::string name = "f" + std::to_string(n++) + ".mp3";
    std::string path = make_file(name);
    if (c.with_row) {
      int64_t id = add_row(path);
      if (c.ftp_state) db->update_ftp_state(id, c.ftp_state);
      u->enqueue(path, root, db, id);
      ASSERT_TRUE(wait_until([&] { return text(id, "s3_state") == "DONE"; }, 20)) << name;
    } else {
      u->enqueue(path, root);
    }
    ASSERT_TRUE(wait_until([&] { return u->stats().uploaded == 1; }, 20)) << name;
    u->stop();
    ASSERT_TRUE(wait_until([&] { return !u->worker_alive(); }));
    EXPECT_EQ(!fs::exists(path), c.deleted) << c.after_upload << " ftp " << c.ftp_enabled << " " << n;
    if (c.deleted) {
      EXPECT_TRUE(capture->has("S3: local file deleted: " + path, LogLevel::Info));
      EXPECT_TRUE(watch.synced_after_removal_of(path)) << name;
    }
  }
}

TEST_F(S3UploaderPeer, AnUploadedAndDeletedFileQueuedTwiceStaysDone) {
  // A recording resumed while its first upload still waits in the queue is queued again
  // under the same row. With "delete" the first job uploads and removes the file; the second
  // then finds it gone, and the row must keep saying where the recording is.
  creds.write(kGoodCreds);
  cfg->set("s3", "after_upload", "delete");
  auto holding = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  auto u = std::make_shared<S3Uploader>(
      cfg,
      [holding, release](const std::string& s) {
        if (s.rfind("S3 \xE2\x86\x91 ", 0) == 0 && !holding->is_set()) {
          holding->set();
          release->wait(20.0);
        }
      },
      nullptr, nullptr, nullptr, fast());
  made.push_back(u);
  std::string path = make_file("x.mp3", "whole recording");
  int64_t id = add_row(path);
  u->enqueue(path, root, db, id);
  ASSERT_TRUE(holding->wait(20.0));  // the first attempt has begun
  u->enqueue(path, root, db, id);
  release->set();
  ASSERT_TRUE(wait_until([&] { return u->stats().failed == 1; }, 20));
  EXPECT_TRUE(capture->has("S3: file gone, skipping: " + path, LogLevel::Warning));
  EXPECT_EQ(u->stats().uploaded, 1);
  EXPECT_EQ(text(id, "s3_state"), "DONE");
  EXPECT_EQ(text(id, "s3_key"), "scanner/x.mp3");
  EXPECT_EQ(text(id, "s3_error"), std::nullopt);
  EXPECT_EQ(peer.get_object("scanner/x.mp3"), "whole recording");
}

// Audio-like bytes of one part of a recording.
std::string part_bytes(size_t n, int seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 37 + static_cast<size_t>(seed) * 101) & 0xff);
  return out;
}

void append_to(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << bytes;
}

// A recording continued while the upload of its first part is still under way (a slow
// link): the peer stores part one, but its answer (held by a relay) reaches the uploader
// only after the continuation was joined into the file and the file handed over again.
// Whatever that first job does then, the bucket must end with the whole file, the row DONE
// with the whole file's size, and the local file acted on only once the whole file is up,
// whether the same uploader goes on or the process ends right after the first job
// (restart: a new uploader takes the row up). "move" is no action of this service: the
// file must stay where it is.
TEST_F(S3UploaderPeer, ContinuationHandedOverDuringASlowUploadReachesTheBucketWhole) {
  creds.write(kGoodCreds);
  struct Case {
    const char* after_upload;
    bool restart;
  };
  const Case cases[] = {{"delete", false}, {"delete", true}, {"move", false}, {"move", true}};
  for (const Case& c : cases) {
    const std::string name = std::string(c.after_upload) + (c.restart ? "-restart" : "-same") + ".mp3";
    SCOPED_TRACE(name);
    testsupport::ReplyHoldingRelay relay(peer.port());
    ScopedEnv via_relay("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:" + std::to_string(relay.port()));
    cfg->set("s3", "after_upload", c.after_upload);
    S3Uploader::Tuning o = fast();
    // The process ends while the reply is still held: its stop does not wait for it.
    o.stop_wait_s = 0.0;
    auto first = make(o);
    const std::string part1 = part_bytes(18766, 1), part2 = part_bytes(17037, 2);
    const std::string key = "scanner/" + name;
    // Which version some bytes are (a failure shows that, not the bytes).
    const auto version = [&](const std::optional<std::string>& bytes) -> std::string {
      if (!bytes) return "nothing";
      if (*bytes == part1 + part2) return "the whole file";
      if (*bytes == part1) return "the first part only";
      return std::to_string(bytes->size()) + " other bytes";
    };
    std::string path = make_file(name, part1);
    int64_t id = add_row(path);

    // Close: length and marks in one transaction, then the job.
    relay.hold_reply_containing("HTTP/1.1 200");
    db->update_duration_and_pending(id, 2.35, true, false);
    first->enqueue(path, root, db, id);
    ASSERT_TRUE(relay.wait_held(20));
    ASSERT_EQ(version(peer.get_object(key)), "the first part only");

    // The continuation's close: joined, handed over again, queued again.
    append_to(path, part2);
    db->update_duration_and_pending(id, 4.49, true, false);
    first->enqueue(path, root, db, id);
    if (c.restart) first->stop();
    relay.release();

    if (c.restart) {
      ASSERT_TRUE(wait_until([&] { return !first->worker_alive(); }, 20));
      // What the first job leaves must make the next start upload the whole file.
      EXPECT_NE(text(id, "s3_state"), "DONE");
      EXPECT_EQ(version(testsupport::read_file(path)), "the whole file");
      make(fast(), db);
    }
    ASSERT_TRUE(wait_until([&] { return text(id, "s3_state") == "DONE"; }, 20));
    EXPECT_EQ(version(peer.get_object(key)), "the whole file");
    EXPECT_EQ(row(id)["file_size"].repr(), std::to_string(part1.size() + part2.size()));
    EXPECT_EQ(text(id, "s3_key"), key);
    EXPECT_TRUE(capture->has("S3: recording changed during its upload, left to the newer hand-over: " + path,
                             LogLevel::Info));
    if (std::string(c.after_upload) == "delete") {
      // The line follows the unlink.
      EXPECT_TRUE(wait_until([&] { return capture->contains("S3: local file deleted: " + path); }));
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(capture->matching("S3: local file deleted: " + path, LogLevel::Info).size(), 1u);
    } else {
      EXPECT_EQ(version(testsupport::read_file(path)), "the whole file");
    }
    EXPECT_TRUE(capture->matching("S3: file gone", LogLevel::Warning).empty());
    for (auto& u : made) u->stop();
  }
}

// Through the recorder: a transmission, then one on the same channel within the resume
// window, which continues the same file. Each close stores the size of the file it hands
// over, and the bucket ends with the whole file.
TEST_F(S3UploaderPeer, ContinuedRecordingIsHandedOverWithItsSizeAndReachesTheBucketWhole) {
  ASSERT_TRUE(recorder_av_available());
  creds.write(kGoodCreds);
  auto u = make(fast());
  auto clock = std::make_shared<FakeClock>();
  AudioRecorder rec(cfg, "E1", [](const std::string&) {}, u, nullptr, db, nullptr, clock);
  testsupport::record_transmission(rec, *clock, "County Fire", "Dispatch", "Ops 1", 4);
  auto rows = db->fetch_recordings({});
  ASSERT_EQ(rows.size(), 1u);
  const int64_t id = rows[0]["id"].as_int();
  const std::string path = rows[0]["file_path"].as_text();
  const auto size_on_disk = [&] { return std::to_string(fs::file_size(path)); };
  EXPECT_EQ(row(id)["file_size"].repr(), size_on_disk());
  const auto first_size = fs::file_size(path);

  testsupport::record_transmission(rec, *clock, "County Fire", "Dispatch", "Ops 1", 4);
  ASSERT_EQ(db->fetch_recordings({}).size(), 1u) << "the second transmission continues the first file";
  ASSERT_GT(fs::file_size(path), first_size);
  EXPECT_EQ(row(id)["file_size"].repr(), size_on_disk());
  const std::string key = "scanner/" + path.substr(root.size() + 1);
  ASSERT_TRUE(wait_until([&] { return text(id, "s3_state") == "DONE" && peer.get_object(key) == testsupport::read_file(path); }, 20));
}

TEST_F(S3UploaderPeer, NextUploaderTakesUpWhatTheLastLeftUnfinished) {
  // Rows in every state; only PENDING and UPLOADING rows with a file are taken up.
  std::string p = make_file("p.mp3", "p"), u1 = make_file("u.mp3", "u"), f = make_file("f.mp3", "f"),
              d = make_file("d.mp3", "d"), gone = root + "/gone.mp3";
  int64_t ip = add_row(p), iu = add_row(u1), i_f = add_row(f), id = add_row(d), ig = add_row(gone);
  db->update_s3_state(iu, S3State::UPLOADING, "", "earlier error");
  db->update_s3_state(i_f, S3State::FAILED, "", "gave up");
  db->update_s3_state(id, S3State::DONE, "scanner/d.mp3");
  db->update_s3_state(ig, S3State::PENDING);
  {
    // A recording handed over while the connection ends: the stopped uploader marks it.
    auto old = make(fast(), db);
    old->stop();
    ASSERT_TRUE(wait_until([&] { return !old->worker_alive(); }));
    old->enqueue(p, root, db, ip);
  }
  EXPECT_EQ(text(ip, "s3_state"), "PENDING");

  creds.write(kGoodCreds);
  auto next = make(fast(), db);
  ASSERT_TRUE(wait_until([&] { return text(ip, "s3_state") == "DONE" && text(iu, "s3_state") == "DONE"; }, 20));
  EXPECT_EQ(peer.get_object("scanner/p.mp3"), "p");
  EXPECT_EQ(peer.get_object("scanner/u.mp3"), "u");
  EXPECT_EQ(text(i_f, "s3_state"), "FAILED");
  EXPECT_EQ(text(id, "s3_state"), "DONE");
  EXPECT_EQ(text(ig, "s3_state"), "FAILED");  // its file is gone: failed, not left waiting
  EXPECT_EQ(text(ig, "s3_error"), "file not found");
  // Each upload is counted after its row's DONE.
  EXPECT_TRUE(wait_until([&] { return next->stats().uploaded == 2; }));
  EXPECT_EQ(next->stats().failed, 0);
}

// At shutdown the session stops the uploaders and the database is closed right after. An
// upload that the bucket confirms while stop() waits is marked DONE before the close, so the
// next start does not send it again; an attempt that does not end within the bound of the
// wait never holds the shutdown up, and its row keeps PENDING for the next start.
TEST_F(S3UploaderPeer, AnUploadEndingWhileTheUploaderStopsIsMarkedDoneBeforeTheDatabaseCloses) {
  creds.write(kGoodCreds);
  struct Gate {
    Event entered, go;
  };
  // The attempt holds at its first status line until the test lets it go on.
  auto make_gated = [&](double stop_wait_s) {
    auto gate = std::make_shared<Gate>();
    S3Uploader::Tuning o = fast();
    o.stop_wait_s = stop_wait_s;
    auto u = std::make_shared<S3Uploader>(
        cfg,
        [gate](const std::string& s) {
          if (s.rfind("S3 \xE2\x86\x91", 0) == 0) {
            gate->entered.set();
            gate->go.wait(60.0);
          }
        },
        nullptr, nullptr, nullptr, o);
    made.push_back(u);
    return std::make_pair(u, gate);
  };

  // A stuck attempt: stop() returns within its bound while the attempt still runs.
  {
    auto [u, gate] = make_gated(0.05);
    const std::string path = make_file("E1/stuck.mp3", "stuck audio");
    const int64_t id = add_row(path);
    u->enqueue(path, root, db, id);
    ASSERT_TRUE(gate->entered.wait(20.0));
    u->stop();
    EXPECT_TRUE(u->worker_alive());
    EXPECT_EQ(text(id, "s3_state"), "PENDING");
    gate->go.set();
    ASSERT_TRUE(wait_until([&] { return !u->worker_alive(); }, 20.0));
  }

  // The upload ends while stop() waits: DONE is written before the database closes.
  auto [u, gate] = make_gated(60.0);
  const std::string path = make_file("E1/last.mp3", "the last recording of the session");
  const int64_t id = add_row(path);
  u->enqueue(path, root, db, id);
  ASSERT_TRUE(gate->entered.wait(20.0));
  gate->go.set();
  u->stop();
  db->close();

  EXPECT_EQ(peer.get_object("scanner/E1/last.mp3"), "the last recording of the session");
  EXPECT_TRUE(capture->has("S3 uploaded OK: s3://test-bucket/scanner/E1/last.mp3", LogLevel::Info));
  EXPECT_TRUE(capture->matching("DB s3 done error", LogLevel::Error).empty());
  DatabaseBackend reopened(tmp.file("t.db"));
  const RecordingRow r = *reopened.get_by_id(id);
  EXPECT_EQ(r["s3_state"].text_or_null(), "DONE");
  EXPECT_EQ(r["s3_key"].text_or_null(), "scanner/E1/last.mp3");
}

// The session stops its uploaders before the recorder, whose last close still queues the
// last recording. A worker that was idle must be gone by then: left waiting in its take,
// it would upload that recording while the database closes, and the next start would send
// it again. The job waits in the stopped queue, its row PENDING, for the next start.
TEST_F(S3UploaderPeer, TheSessionsLastRecordingQueuedAfterTheStopGoesUpOnceAtTheNextStart) {
  creds.write(kGoodCreds);
  S3Uploader::Tuning o = fast();
  o.take_wait_s = 60.0;
  o.stop_wait_s = 60.0;
  auto u = make(o);
  u->stop();
  EXPECT_FALSE(u->worker_alive());
  const std::string path = make_file("E1/closing.mp3", "closed by the session's end");
  const int64_t id = add_row(path);
  u->enqueue(path, root, db, id);
  EXPECT_EQ(u->stats().pending, 1);
  db->close();

  auto next_db = std::make_shared<DatabaseBackend>(tmp.file("t.db"));
  EXPECT_EQ(next_db->get_by_id(id)->find("s3_state")->text_or_null(), "PENDING");
  make(fast(), next_db);
  ASSERT_TRUE(wait_until([&] { return (*next_db->get_by_id(id))["s3_state"].text_or_null() == "DONE"; }, 20));
  EXPECT_EQ(peer.get_object("scanner/E1/closing.mp3"), "closed by the session's end");
  int puts = 0;
  for (const auto& r : peer.requests()) puts += r.method == "PUT" && r.path == "/test-bucket/scanner/E1/closing.mp3";
  EXPECT_EQ(puts, 1);
  next_db->close();
}

TEST_F(S3UploaderPeer, RecordingClosedByTheRecorderReachesTheBucket) {
  ASSERT_TRUE(recorder_av_available());
  creds.write(kGoodCreds);
  auto u = make(fast());
  auto clock = std::make_shared<FakeClock>();
  AudioRecorder rec(cfg, "E1", [](const std::string&) {}, u, nullptr, db, nullptr, clock);
  testsupport::record_transmission(rec, *clock, "County Fire", "Dispatch (Main)", "Ops 1+2", 4);

  auto rows = db->fetch_recordings({});
  ASSERT_EQ(rows.size(), 1u);
  const int64_t id = rows[0]["id"].as_int();
  const std::string path = rows[0]["file_path"].as_text();
  ASSERT_TRUE(wait_until([&] { return text(id, "s3_state") == "DONE"; }, 20));
  std::string rel = path.substr(root.size() + 1);
  EXPECT_EQ(text(id, "s3_key"), "scanner/" + rel);
  EXPECT_EQ(peer.get_object("scanner/" + rel), testsupport::read_file(path));
  EXPECT_NE(rel.find("County Fire"), std::string::npos) << rel;
}

}  // namespace
}  // namespace korvel
