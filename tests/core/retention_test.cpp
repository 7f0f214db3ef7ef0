/*
 * Runs the retention sweep on a real SQLite database and a temporary folder tree, with a fake
 * clock fixing "now". The fixture's row helper writes a file, inserts its recording and sets its
 * upload states; a sweep then decides from state and age which files go. Results are checked in
 * three places: the returned count, the files left on disk and the captured log lines. The cutoff
 * calculation is also tested by itself, in more than one time zone. Time zone and log capture
 * reach beyond a single call, so the tests set the zone themselves and compare log lines against
 * what was there before.
 */
#include "core/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <sqlite3.h>

#include <filesystem>
#include <unistd.h>
#include <set>
#include <stdexcept>

#include "core/base/clock.h"
#include "core/config.h"
#include "core/database.h"
#include "core/logger.h"
#include "support/log_capture.h"
#include "support/removal_sync.h"
#include "support/test_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// TZ belongs to the whole process and stays set after a test ends, so a test that needs another
// zone has to put UTC back. The tzset call makes the C library take up the changed variable.
void use_zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

using testsupport::epoch_of;

// Default metadata for inserted rows. The sweep outcomes checked here turn on file path, creation
// time and upload states, so these values stay the same for every row.
struct Meta {
  std::string esn = "ESN1", system = "SYS", dept = "DEPT", channel = "CH", frequency = "F",
              mod = "FM";
};

// A recordings tree with one file per row; "now" is 2024-05-31T12:00:00 local (UTC here), so
// with the default 30 days the cutoff is 2024-05-01T12:00:00.
class RetentionTest : public ::testing::Test {
 protected:
  // With UTC as the local zone, the wall-clock times written in the tests can be compared directly
  // with the cutoff. The extra 600 ms on the clock must not move the cutoff past a row created at
  // exactly 12:00:00. The capture starts last, after the database has been opened.
  void SetUp() override {
    use_zone("UTC0");
    clock_ = std::make_shared<FakeClock>(epoch_of("2024-05-31T12:00:00.600"));
    db_ = std::make_unique<DatabaseBackend>(dir_.file("trelane.db"), clock_);
    cap_ = std::make_unique<testsupport::LogCapture>();
  }
  // Ends the capture while the database, clock and folder still exist; they are destroyed only
  // after this method.
  void TearDown() override { cap_.reset(); }

  // A row created at `created` whose file exists (unless `make_file` is false), with the
  // given upload states (nullptr: never queued).
  std::string row(const std::string& name, const std::string& created, const char* s3,
                  const char* ftp, bool make_file = true) {
    // The first ten characters of the creation time are the date, so "2024-04-01T00:10:00" lands
    // in the folder 2024-04-01. Rows of one day therefore share a folder, which the folder sync
    // test relies on.
    std::string folder = dir_.path() + "/rec/ESN1/" + created.substr(0, 10);
    fs::create_directories(folder);
    std::string path = folder + "/" + name;
    if (make_file) testsupport::write_file(path, "ID3 audio");
    int64_t id = db_->insert_recording(Meta{}, path, epoch_of(created), 3.0);
    // A null state skips the update altogether, so the row keeps what the insert gave it. That is
    // a different case from "PENDING" or "FAILED".
    if (s3) db_->update_s3_state(id, std::string_view(s3), "key");
    if (ftp) db_->update_ftp_state(id, std::string_view(ftp), "path");
    return path;
  }
  // Uses the form without a recordings root. The linked-folder test calls the function directly
  // because it has to pass one.
  int sweep(std::optional<std::string_view> enabled, std::optional<std::string_view> days) {
    return sweep_old_recordings(enabled, days, *db_, *clock_);
  }
  // The capture grows over the whole test, so a later call also returns the lines of earlier
  // sweeps.
  std::vector<std::string> lines() { return cap_->lines(); }
  // Lines other than the database's own.
  std::vector<std::string> retention_lines() {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find("Retention") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Members are destroyed in reverse order of declaration, so the database object is gone before
  // the temporary folder's destructor runs. Keep this one first.
  testsupport::TempDir dir_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<DatabaseBackend> db_;
  std::unique_ptr<testsupport::LogCapture> cap_;
};

// One finished upload is enough, even if the other failed, and the creation time must lie strictly
// before the cutoff. Row d is created exactly at 2024-05-01T12:00:00 and stays; row e is one
// second older and goes. With a and b that makes three deletions.
TEST_F(RetentionTest, DeletesExactlyTheFilesOfOldConfirmedRecordingsAndKeepsEveryRow) {
  std::string s3_done_ftp_failed = row("a.mp3", "2024-04-01T00:00:00", "DONE", "FAILED");
  std::string ftp_done = row("b.mp3", "2024-04-02T00:00:00", nullptr, "DONE");
  std::string both_done_recent = row("c.mp3", "2024-05-20T00:00:00", "DONE", "DONE");
  std::string at_cutoff = row("d.mp3", "2024-05-01T12:00:00", "DONE", "DONE");
  std::string just_before = row("e.mp3", "2024-05-01T11:59:59", "DONE", nullptr);
  // All of these are far older than the cutoff, but none has a finished upload, so age alone must
  // not remove them.
  std::vector<std::string> kept_old = {
      row("f.mp3", "2024-03-01T00:00:00", "PENDING", "PENDING"),
      row("g.mp3", "2024-03-01T00:00:01", "UPLOADING", "UPLOADING"),
      row("h.mp3", "2024-03-01T00:00:02", "FAILED", "FAILED"),
      row("i.mp3", "2020-01-01T00:00:00", nullptr, nullptr),
  };
  RecordingQuery all;
  all.limit = -1;
  // Taken before the sweep, so that the later comparison shows a change in any row, not just a
  // missing one.
  auto before = db_->fetch_recordings(all);

  EXPECT_EQ(sweep("true", "30"), 3);
  for (auto& p : {s3_done_ftp_failed, ftp_done, just_before}) EXPECT_FALSE(fs::exists(p)) << p;
  for (auto& p : {both_done_recent, at_cutoff}) EXPECT_TRUE(fs::exists(p)) << p;
  for (auto& p : kept_old) EXPECT_TRUE(fs::exists(p)) << p;
  // Folders stay, rows stay exactly as they were (file_path included).
  EXPECT_TRUE(fs::is_directory(fs::path(ftp_done).parent_path()));
  EXPECT_EQ(db_->fetch_recordings(all), before);
  EXPECT_THAT(retention_lines(),
              ElementsAre("INFO Retention: deleted local file (uploaded, older than 30d): a.mp3",
                          "INFO Retention: deleted local file (uploaded, older than 30d): b.mp3",
                          "INFO Retention: deleted local file (uploaded, older than 30d): e.mp3"));

  // The files are gone now: a second run finds nothing to do and says nothing.
  EXPECT_EQ(sweep("true", "30"), 0);
  // Rows a, b and e still qualify by state and age, but their files are missing. The result counts
  // files really removed, and the three lines are those of the first run.
  EXPECT_EQ(retention_lines().size(), 3u);
}

// A file reported deleted must not come back after a power cut: the folder that held it is
// synced after the unlink, for every folder of a sweep.
TEST_F(RetentionTest, EveryDeletionReachesTheDiskWithItsFolderSynced) {
  // Two files share a folder, so a sync done after the first removal only would not cover the
  // second. The third file sits in a folder of its own, which needs its own sync.
  const std::vector<std::string> deleted = {
      row("a.mp3", "2024-04-01T00:00:00", "DONE", nullptr),
      row("b.mp3", "2024-04-01T00:10:00", nullptr, "DONE"),  // same folder as a.mp3
      row("c.mp3", "2024-04-02T00:00:00", "DONE", "DONE"),
  };
  const std::string kept = row("d.mp3", "2024-04-03T00:00:00", "PENDING", nullptr);
  testsupport::RemovalSyncWatch watch;
  EXPECT_EQ(sweep("true", "30"), 3);
  for (const auto& p : deleted) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(watch.synced_after_removal_of(p)) << p;
  }
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(retention_lines().size(), 3u);
}

// Below the recordings folder, a folder swapped for a link since the row was written leads
// the removal nowhere: the file where it points stays, with one line for the row.
TEST_F(RetentionTest, NeverRemovesThroughALinkedFolderBelowTheRecordingsFolder) {
  const std::string path = row("a.mp3", "2024-04-01T00:00:00", "DONE", "DONE");
  const std::string root = dir_.path() + "/rec";
  const std::string outside = dir_.path() + "/outside";
  // Moving the folder away and linking to it from the old place keeps the path in the row usable:
  // it still leads to a.mp3, now under outside. A plain removal by path would delete that file.
  fs::rename(root + "/ESN1", outside);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/ESN1").c_str()), 0);
  // The root marks where checking starts. The expected warning names the link root/ESN1 as the
  // obstacle, not the audio file behind it.
  EXPECT_EQ(sweep_old_recordings("true", "30", *db_, *clock_, root), 0);
  EXPECT_TRUE(fs::exists(outside + "/2024-04-01/a.mp3"));
  EXPECT_THAT(retention_lines(),
              ElementsAre("WARNING Retention: failed to delete " + path +
                          ": symbolic link, not followed: '" + root + "/ESN1'"));
}

TEST_F(RetentionTest, SwitchAndDaysSettings) {
  struct Case {
    const char* name;
    std::optional<std::string_view> enabled, days;
    int deleted;  // -1: the database must not be read at all
    const char* days_text;
  };
  // The switch accepts "true" in any letter case and nothing else. Text that is no number falls
  // back to 30 days, while zero and negative numbers turn the sweep off. Half a day puts the
  // cutoff at 2024-05-31T00:00:00, so both files go, and the log shows the 0.5 rounded to "0".
  const std::vector<Case> cases = {
      {"upper case", "TRUE", "30", 1, "30"},
      {"mixed case", "True", std::nullopt, 1, "30"},
      {"yes is off", "yes", "30", -1, ""},
      {"1 is off", "1", "30", -1, ""},
      {"empty is off", "", "30", -1, ""},
      {"missing is off", std::nullopt, "30", -1, ""},
      {"not a number counts as 30", "true", "abc", 1, "30"},
      {"zero days", "true", "0", -1, ""},
      {"negative days", "true", "-5", -1, ""},
      {"blanks around the number", "true", " 30 ", 1, "30"},
      {"half a day", "true", "0.5", 2, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    std::string old_file = tmp.file("old.mp3"), young_file = tmp.file("young.mp3");
    DatabaseBackend db(tmp.file("t.db"), clock_);
    testsupport::write_file(old_file, "x");
    testsupport::write_file(young_file, "x");
    db.update_s3_state(db.insert_recording(Meta{}, old_file, epoch_of("2024-04-01T00:00:00"), 0),
                       S3State::DONE);
    // Thirteen hours old: only the half-day setting reaches it.
    db.update_s3_state(db.insert_recording(Meta{}, young_file, epoch_of("2024-05-30T23:00:00"), 0),
                       S3State::DONE);
    // With the database closed, a return value of 0 can only come from a sweep that stopped before
    // its first query.
    if (c.deleted < 0) db.close();  // any read would now throw
    // All cases share the fixture's log capture, so each one looks only at lines added after this
    // point.
    size_t before = retention_lines().size();
    EXPECT_EQ(sweep_old_recordings(c.enabled, c.days, db, *clock_), std::max(c.deleted, 0));
    auto after = retention_lines();
    if (c.deleted > 0) {
      // The older file is handled first, so the first new line names old.mp3 even when both files
      // are deleted.
      EXPECT_EQ(after.at(before),
                std::string("INFO Retention: deleted local file (uploaded, older than ") +
                    c.days_text + "d): old.mp3");
    } else {
      EXPECT_EQ(after.size(), before);
    }
  }
}

// The same ConfigMap is changed between calls, so a value remembered from an earlier run would
// show. With 90 days the cutoff is 2 March 12:00 and the file of 1 April stays. With 59.5 days it
// is 2 April 00:00 and the file goes, logged as "60d".
TEST_F(RetentionTest, ReadsItsSettingsFromTheConfigurationAtEachRun) {
  std::string file = row("a.mp3", "2024-04-01T00:00:00", "DONE", nullptr);
  ConfigMap cfg = build_default_config();
  EXPECT_EQ(sweep_old_recordings(cfg, *db_, *clock_), 0);  // off by default
  EXPECT_EQ(sweep_old_recordings(ConfigMap{}, *db_, *clock_), 0);  // no section at all
  EXPECT_TRUE(fs::exists(file));
  cfg.set("recording", "retention_enabled", "true");
  cfg.set("recording", "retention_days", "90");
  EXPECT_EQ(sweep_old_recordings(cfg, *db_, *clock_), 0);  // 60 days old: not yet
  cfg.set("recording", "retention_days", "59.5");
  EXPECT_EQ(sweep_old_recordings(cfg, *db_, *clock_), 1);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_THAT(retention_lines(),
              ElementsAre("INFO Retention: deleted local file (uploaded, older than 60d): a.mp3"));
}

TEST_F(RetentionTest, AnUndeletablePathIsReportedOnceAndTheRunGoesOn) {
  // No file is made for this row; a folder with content takes its place, which an unlink refuses
  // with errno 21. The second row has no file at all and passes without a line. Only the third
  // counts, which shows that neither of the first two stops the run.
  std::string folder = row("looks-like-a-file.mp3", "2024-04-01T00:00:00", "DONE", nullptr,
                           false);
  fs::create_directories(folder);
  fs::create_directories(folder + "/inside");
  std::string gone = row("gone.mp3", "2024-04-01T00:00:01", "DONE", nullptr, false);
  std::string next = row("next.mp3", "2024-04-01T00:00:02", nullptr, "DONE");

  EXPECT_EQ(sweep("true", "30"), 1);
  EXPECT_TRUE(fs::is_directory(folder + "/inside"));
  EXPECT_FALSE(fs::exists(next));
  EXPECT_THAT(retention_lines(),
              ElementsAre("WARNING Retention: failed to delete " + folder +
                              ": [Errno 21] Is a directory: '" + folder + "'",
                          "INFO Retention: deleted local file (uploaded, older than 30d): "
                          "next.mp3"));
}

TEST_F(RetentionTest, ErrorsReachTheCallerBeforeAnythingIsDeleted) {
  std::string file = row("a.mp3", "2024-04-01T00:00:00", "DONE", nullptr);
  // Days that read as numbers but give no cutoff fail before the database is read (the
  // closed database would throw a DatabaseError otherwise).
  db_->close();
  // 800000 days are about 2190 years, which from 2024 leads to before year 1, where no date can be
  // given. NaN and infinity fail in the same way.
  for (const char* days : {"nan", "inf", "1e12", "800000"}) {
    EXPECT_THROW(sweep("true", days), std::overflow_error) << days;
  }
  // A valid number of days gets past the cutoff calculation and reaches the closed database, so
  // the error type changes.
  EXPECT_THROW(sweep("true", "30"), DatabaseError);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_THAT(retention_lines(), IsEmpty());
}

TEST(RetentionCutoffTest, LocalWallClockMinusTheDaysWithoutFraction) {
  struct Case {
    const char* zone;
    const char* now;
    double days;
    const char* cutoff;
  };
  // Fractions are cut off, not rounded: half a second before 12:00:00 gives 11:59:59. "XXX-02" is
  // two hours ahead of UTC, since the sign in TZ is reversed, so 23:30 UTC is 01:30 on 1 June
  // there, and one day less is 01:30 on 31 May. The last case lands exactly on the earliest date
  // allowed.
  const std::vector<Case> cases = {
      {"UTC0", "2024-05-31T12:00:00.999", 30, "2024-05-01T12:00:00"},
      {"UTC0", "2024-05-31T12:00:00.250", 0.5, "2024-05-31T00:00:00"},
      {"UTC0", "2024-03-01T00:00:00", 1, "2024-02-29T00:00:00"},
      {"UTC0", "2024-05-31T12:00:00", 1.0 / 86400 / 2, "2024-05-31T11:59:59"},
      {"XXX-02", "2024-05-31T23:30:00", 1, "2024-05-31T01:30:00"},
      {"UTC0", "2024-05-31T12:00:00", 739036.5, "0001-01-01T00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    use_zone(c.zone);
    EXPECT_EQ(retention_cutoff(epoch_of(c.now), c.days), c.cutoff);
  }
  use_zone("UTC0");
  // Half a day more than the last case above falls before 0001-01-01, so it throws.
  EXPECT_THROW(retention_cutoff(epoch_of("2024-05-31T12:00:00"), 739037), std::overflow_error);
}

// Many more rows than one page, many of the same second: every qualifying file is deleted
// once, oldest first, whatever page it falls in.
TEST_F(RetentionTest, SweepOverManyPagesDeletesEveryQualifyingFileOnce) {
  const std::string folder = dir_.path() + "/rec";
  fs::create_directories(folder);
  sqlite3* raw = nullptr;
  // A second connection inserts all rows in one transaction, which is far quicker than 11000
  // separate inserts. The busy timeout lets it wait up to five seconds if the fixture's own
  // connection holds a lock.
  ASSERT_EQ(sqlite3_open(dir_.file("trelane.db").c_str(), &raw), SQLITE_OK);
  sqlite3_busy_timeout(raw, 5000);
  std::string sql = "BEGIN;";
  std::vector<std::string> expected;
  const int kRows = 11000;  // pages are 5000 rows
  for (int i = 0; i < kRows; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2024-04-01T%02d:%02d:%02d", i / 3600 % 24, i / 60 % 60,
                  i / 4 % 60);  // four rows per second
    std::string path = folder + "/" + std::to_string(i) + ".mp3";
    sql += "INSERT INTO recordings (uid, created_at, esn, file_path, s3_state) VALUES ('u" +
           std::to_string(i) + "', '" + created + "', 'E', '" + path + "', 'DONE');";
    // Files exist for every 97th row, for the three rows on either side of each page border, such
    // as 4997 to 5002, and for the last row. A row skipped or read twice at a border would show
    // here. The other rows have no file and must not be counted.
    if (i % 97 == 0 || (i % 5000 >= 4997 || i % 5000 <= 2) || i == kRows - 1) {
      testsupport::write_file(path, "x");
      expected.push_back(std::to_string(i) + ".mp3");
    }
  }
  sql += "COMMIT;";
  ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  EXPECT_EQ(sweep("true", "30"), static_cast<int>(expected.size()));
  std::vector<std::string> deleted;
  for (const auto& l : retention_lines()) {
    // The file name is what follows the last space of the line.
    deleted.push_back(l.substr(l.rfind(' ') + 1));
  }
  // The size check catches a file reported twice, which the comparison of sets below would hide.
  EXPECT_EQ(deleted.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.end()),
            std::set<std::string>(expected.begin(), expected.end()));
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace korvel
