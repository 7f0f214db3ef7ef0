/*
 * Follows a log bundle from the choice of its name through zipping to its final place. An archive
 * is built in a temporary folder, then either uploaded to S3 or moved into the log folder when the
 * bucket, the credentials or the upload fail; if that move fails as well, it stays where it was
 * built. The fixtures redirect both folders, and for uploads the endpoint, through process-wide
 * test hooks that TearDown resets. Results are judged by the returned outcome and message, the
 * status callbacks, the captured log and what is left in each folder.
 */
#include "core/log_bundle.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <ctime>
#include <filesystem>
#include <map>

#include "core/base/clock.h"
#include "peers/s3_peer.h"
#include "support/creds_fixture.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using korvel::BundleOutcome;
using korvel::LogLevel;
using testsupport::LogCapture;
using testsupport::TempDir;

namespace {

// Name -> bytes of every entry of a ZIP archive, in archive order.
std::vector<std::pair<std::string, std::string>> zip_entries(const std::string& path) {
  int err = 0;
  // ZIP_CHECKCONS adds consistency checks to the open, so each test that reads entries through
  // here also proves the archive is well formed.
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) throw std::runtime_error("not a zip archive: " + path);
  std::vector<std::pair<std::string, std::string>> out;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    // An empty entry has nothing to read, and its string is already the right length.
    if (st.size) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.emplace_back(st.name, data);
  }
  zip_close(za);
  return out;
}

std::string host() {
  // Zero-initialised, so a failed uname leaves an empty node name and takes the same "PC" fallback
  // as an unnamed host.
  struct utsname u {};
  ::uname(&u);
  return u.nodename[0] ? u.nodename : "PC";
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to compare with fixed lists.
  // Subfolders are listed by name but not entered.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LogBundleName, PiecesAndFallbacks) {
  std::tm t{};
  // std::tm counts years from 1900 and months from zero, so 125 and 5 stand for June 2025, the
  // "202506" in the names below.
  t.tm_year = 2025 - 1900;
  t.tm_mon = 5;
  t.tm_mday = 14;
  t.tm_hour = 15;
  t.tm_min = 30;
  t.tm_sec = 12;
  // A negative value lets mktime work out whether daylight saving time applies, so the local hour
  // stays 15 in any time zone.
  t.tm_isdst = -1;
  // The extra 0.75 s shows that the fraction is dropped and not rounded: 12.75 still gives "12" at
  // the end of the name.
  double when = static_cast<double>(std::mktime(&t)) + 0.75;
  EXPECT_EQ(korvel::log_bundle_name("board1", "CRASH", when), "board1_VIZORUVuziraz_CRASH_20250614_153012.zip");
  // An empty tag disappears together with its underscore, and in the next case an empty host
  // becomes "PC".
  EXPECT_EQ(korvel::log_bundle_name("board1", "", when), "board1_VIZORUVuziraz_20250614_153012.zip");
  EXPECT_EQ(korvel::log_bundle_name("", "", when), "PC_VIZORUVuziraz_20250614_153012.zip");
}

// Gives each test its own log and temporary folder. The credentials go to a separate directory, so
// they never show up in the listings of those two.
class LogBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs());
    fs::create_directories(tmp());
    korvel::detail::set_log_bundle_paths_for_tests(logs(), tmp());
  }
  void TearDown() override {
    // The overrides are set through free functions and would outlive the fixture, leaving later
    // tests pointed at deleted folders.
    korvel::detail::set_log_bundle_paths_for_tests("", "");
    korvel::detail::set_log_bundle_endpoint_for_tests("");
  }
  std::string logs() const { return dir.file("log"); }
  std::string tmp() const { return dir.file("tmp"); }
  void put_log(const std::string& name, const std::string& data) { testsupport::write_file(logs() + "/" + name, data); }

  korvel::ConfigMap cfg(const std::string& bucket = "", const std::string& region = "us-east-1") {
    korvel::ConfigMap c;
    c.set("s3", "enabled", "false");      // not consulted
    c.set("s3", "prefix", "recordings");  // not applied
    c.set("s3", "bucket", bucket);
    c.set("s3", "region", region);
    return c;
  }

  TempDir dir;
  TempDir creds_dir;
};

TEST_F(LogBundle, ArchiveHoldsEveryLogAndBackupSortedByName) {
  put_log("korvel_monitor.log", "main\n");
  put_log("korvel_monitor.log.1", "main backup 1\n");
  put_log("korvel_monitor.log.2", "main backup 2\n");
  put_log("korvel_uploader.log", "uploader\n");
  put_log("Z.log", "capital sorts first\n");
  put_log(".hidden.log", "dot file\n");
  put_log("notes.txt", "not a log\n");
  put_log("empty.log", "");
  // A folder whose name matches the pattern; it must be passed over and not archived as an entry.
  fs::create_directories(logs() + "/folder.log");
  put_log("board1_VIZORUVuziraz_20250101_000000.zip", "kept archive");
  fs::create_directories(logs() + "/sub");
  put_log("sub/inner.log", "not collected\n");

  std::string path = korvel::build_log_zip("CRASH");
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(tmp()));
  // The rest of the name is the build time, which the test cannot predict, so only the start is
  // compared.
  EXPECT_EQ(fs::path(path).filename().string().rfind(host() + "_VIZORUVuziraz_CRASH_", 0), 0u) << path;
  auto entries = zip_entries(path);
  // Plain byte order: "." sorts before capitals and capitals before small letters, hence
  // ".hidden.log", "Z.log", "empty.log".
  std::vector<std::pair<std::string, std::string>> want = {
      {".hidden.log", "dot file\n"},
      {"Z.log", "capital sorts first\n"},
      {"empty.log", ""},
      {"korvel_monitor.log", "main\n"},
      {"korvel_monitor.log.1", "main backup 1\n"},
      {"korvel_monitor.log.2", "main backup 2\n"},
      {"korvel_uploader.log", "uploader\n"},
  };
  EXPECT_EQ(entries, want);
  EXPECT_EQ(files_in(tmp()), std::vector<std::string>{fs::path(path).filename().string()})
      << "no temporary file is left beside the archive";
}

TEST_F(LogBundle, EmptyFolderGivesAValidEmptyArchiveAndAVanishedFileIsSkipped) {
  EXPECT_TRUE(zip_entries(korvel::build_log_zip()).empty());
  fs::remove_all(tmp());
  fs::create_directories(tmp());

  put_log("a.log", "a\n");
  // A dangling link is listed by the folder but fails to open with ENOENT, just like a log deleted
  // between listing and adding.
  fs::create_symlink(logs() + "/missing-target", logs() + "/gone.log");
  LogCapture cap(korvel::uploader_log.get());
  auto entries = zip_entries(korvel::build_log_zip());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "a.log");
  std::string gone = logs() + "/gone.log";
  EXPECT_TRUE(cap.has("log_bundle: could not add " + gone + " to zip: [Errno 2] No such file or directory: '" + gone + "'",
                      LogLevel::Warning));
}

TEST_F(LogBundle, NothingLeftToAddStillGivesAValidEmptyArchive) {
  // Names that match but hold nothing to archive: a file gone before it is added and a
  // folder.
  fs::create_symlink(logs() + "/missing-target", logs() + "/gone.log");
  fs::create_directories(logs() + "/folder.log");
  LogCapture cap(korvel::uploader_log.get());
  std::string path = korvel::build_log_zip();
  EXPECT_TRUE(zip_entries(path).empty());
  // One warning for two names: the dangling link is reported, the folder is skipped silently.
  EXPECT_EQ(cap.matching("log_bundle: could not add ", LogLevel::Warning).size(), 1u);
  EXPECT_EQ(files_in(tmp()), std::vector<std::string>{fs::path(path).filename().string()});
}

TEST_F(LogBundle, NoBucketOrNoCredentialsKeepTheArchiveInTheLogFolder) {
  put_log("korvel_monitor.log", "main\n");
  struct Case {
    std::string json;
    std::string bucket;
    std::string reason;
  };
  // Each row lacks one thing. The second has its bucket only in the credentials file and is still
  // stopped by the missing keys, so that bucket counts. An empty key or secret is treated like an
  // absent one.
  std::vector<Case> cases = {
      {R"({"aws_access_key_id": "AK", "aws_secret_access_key": "SK"})", "", "No S3 bucket configured"},
      {R"({"bucket": "b"})", "", "No AWS credentials configured"},
      {R"({"aws_access_key_id": "AK"})", "b", "No AWS credentials configured"},
      {R"({"aws_access_key_id": "", "aws_secret_access_key": "SK"})", "b", "No AWS credentials configured"},
      {R"({"aws_access_key_id": "AK", "aws_secret_access_key": ""})", "b", "No AWS credentials configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    testsupport::CredsFiles creds(creds_dir.path(), c.json);
    std::vector<std::string> statuses;
    auto r = korvel::send_logs_to_developers(cfg(c.bucket), [&](const std::string& s) { statuses.push_back(s); });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.outcome, BundleOutcome::KeptLocally);
    std::string prefix = c.reason + " — log bundle saved locally: " + logs() + "/";
    ASSERT_EQ(r.message.rfind(prefix, 0), 0u) << r.message;
    // The prefix ends with the log folder and a slash, so stepping back by that length plus one
    // lands on the start of the path. With "/t/log", 6 characters, it steps back 7 and yields
    // "/t/log/" plus the archive name.
    std::string kept = r.message.substr(prefix.size() - logs().size() - 1);
    EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_EQ(zip_entries(kept).size(), 1u);
    // The last status is the same text as the returned message, so a caller showing only statuses
    // still sees the result.
    EXPECT_EQ(statuses, (std::vector<std::string>{"Zipping log files…", r.message}));
    EXPECT_TRUE(files_in(tmp()).empty());
    fs::remove(kept);
  }
}

TEST_F(LogBundle, FailedBuildAndFailedLocalMoveAreFailures) {
  put_log("korvel_monitor.log", "main\n");
  {
    // The temporary folder does not exist, so the archive cannot be created and the call fails
    // before any upload or local save.
    korvel::detail::set_log_bundle_paths_for_tests(logs(), dir.file("no-such-tmp"));
    LogCapture cap(korvel::uploader_log.get());
    auto r = korvel::send_logs_to_developers(cfg());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.outcome, BundleOutcome::Failed);
    EXPECT_EQ(r.message.rfind("Failed to create log zip: ", 0), 0u) << r.message;
    EXPECT_EQ(cap.matching("send_logs: zip failed: ", LogLevel::Error).size(), 1u);
    // Back to the real temporary folder, so the second half gets past the build and fails only at
    // the move.
    korvel::detail::set_log_bundle_paths_for_tests(logs(), tmp());
  }
  // Every name the archive may get in the next minute is taken in the log folder by a
  // non-empty folder, so the move there fails and the archive stays where it was built.
  double now = korvel::system_clock()->time();
  // Names have one-second resolution, so 60 steps of one second cover each name a build started
  // within that minute can get.
  for (int s = 0; s < 60; ++s) {
    std::string taken = logs() + "/" + korvel::log_bundle_name(host(), "", now + s);
    fs::create_directories(taken);
    testsupport::write_file(taken + "/x", "");
  }
  // Neither keys nor a bucket are given here, and the message below names the bucket: that check
  // comes first.
  testsupport::CredsFiles creds(creds_dir.path(), R"({})");
  auto r = korvel::send_logs_to_developers(cfg());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.outcome, BundleOutcome::Failed);
  EXPECT_EQ(r.message.rfind("No S3 bucket configured, and failed to save it locally too: ", 0), 0u) << r.message;
  EXPECT_EQ(files_in(tmp()).size(), 1u) << "the archive stays in the temporary folder";
}

// Adds an S3 peer to the folders. The inherited TearDown clears the endpoint before the peer
// member is destroyed.
class LogBundlePeer : public LogBundle {
 protected:
  void SetUp() override {
    LogBundle::SetUp();
    peer.start();
    // The peer has to be started first, since its endpoint is what gets registered here.
    korvel::detail::set_log_bundle_endpoint_for_tests(peer.endpoint());
  }
  testpeers::S3Peer peer;
};

TEST_F(LogBundlePeer, UploadsToTheBucketRootUnderTheArchiveName) {
  put_log("korvel_monitor.log", "main line\n");
  put_log("korvel_crash.log", "crash block\n");
  // The bucket comes from the credentials file because the configuration leaves it blank.
  testsupport::CredsFiles creds(creds_dir.path(), R"({"aws_access_key_id": "AKIDTEST",
      "aws_secret_access_key": "secret/TEST+key", "bucket": "test-bucket", "region": "eu-west-3"})");
  std::vector<std::string> statuses;
  // A bucket of nothing but spaces counts as blank, so the one from the credentials file is used.
  auto r = korvel::send_logs_to_developers(cfg("  "), [&](const std::string& s) { statuses.push_back(s); }, "CRASH");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.outcome, BundleOutcome::Uploaded);
  std::string prefix = "Logs uploaded: s3://test-bucket/" + host() + "_VIZORUVuziraz_CRASH_";
  ASSERT_EQ(r.message.rfind(prefix, 0), 0u) << r.message;
  // Cutting off the fixed part leaves the object name, which the status texts, the request path
  // and the stored object must all share.
  std::string name = r.message.substr(std::string("Logs uploaded: s3://test-bucket/").size());
  EXPECT_EQ(statuses, (std::vector<std::string>{"Zipping log files…", "Uploading " + name + "…", r.message}));

  auto reqs = peer.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "PUT");
  // The bucket is the first part of the path and the archive name follows directly, without the
  // "recordings" prefix set in cfg().
  EXPECT_EQ(reqs.back().path, "/test-bucket/" + name);
  EXPECT_EQ(reqs.back().sse, "AES256");
  EXPECT_EQ(reqs.back().status, 200);
  auto body = peer.get_object(name);
  ASSERT_TRUE(body);
  // Saved beside the log and temporary folders and not inside them, so the listings checked below
  // stay unaffected.
  testsupport::write_file(dir.file("downloaded.zip"), *body);
  auto entries = zip_entries(dir.file("downloaded.zip"));
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"korvel_crash.log", "crash block\n"},
                                                                      {"korvel_monitor.log", "main line\n"}}));
  EXPECT_TRUE(files_in(tmp()).empty()) << "the uploaded archive is removed";
  EXPECT_EQ(files_in(logs()), (std::vector<std::string>{"korvel_crash.log", "korvel_monitor.log"}));
}

TEST_F(LogBundlePeer, RefusedUploadIsKeptLocallyAndSaysWhy) {
  put_log("korvel_monitor.log", "main\n");
  // The keys are present and the configuration names a bucket, so the call gets as far as the
  // upload, which the peer refuses because the signature was made with a different secret.
  testsupport::CredsFiles creds(creds_dir.path(), R"({"aws_access_key_id": "AKIDTEST",
      "aws_secret_access_key": "a-wrong-secret"})");
  LogCapture cap(korvel::uploader_log.get());
  auto r = korvel::send_logs_to_developers(cfg(" test-bucket "));
  // A refused upload still counts as ok, because the archive was saved; only the outcome and the
  // message tell it from a successful upload.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.outcome, BundleOutcome::KeptLocally);
  EXPECT_EQ(r.message.rfind("Upload failed (An error occurred (SignatureDoesNotMatch)", 0), 0u) << r.message;
  EXPECT_NE(r.message.find(") — log bundle saved locally: " + logs() + "/" + host() + "_VIZORUVuziraz_"), std::string::npos);
  EXPECT_EQ(cap.matching("send_logs: upload failed: An error occurred (SignatureDoesNotMatch)", LogLevel::Error).size(), 1u);
  // The secret must not appear in any captured message, including the one that reports the
  // signature error.
  for (const auto& m : cap.messages()) EXPECT_EQ(m.find("a-wrong-secret"), std::string::npos) << m;
  // The original log and the archive kept next to it.
  EXPECT_EQ(files_in(logs()).size(), 2u);
  EXPECT_TRUE(files_in(tmp()).empty());
}

}  // namespace
