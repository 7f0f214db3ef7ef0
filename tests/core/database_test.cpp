#include "core/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/logger.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace korvel {

void PrintTo(const DbValue& v, std::ostream* os) { *os << v.repr(); }

namespace {

using testsupport::LogCapture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Local time is UTC in these tests unless a test says otherwise, so "local" texts can be
// written down; one test checks that another zone moves them.
void use_zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Canonical lower-case version-4 UUID text: 8-4-4-4-12 hex digits, version 4, variant 10xx.
bool is_uuid4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])) ||
                                 std::isupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

RecordingQuery query(const std::function<void(RecordingQuery&)>& set) {
  RecordingQuery q;
  set(q);
  return q;
}

using testsupport::epoch_of;

// Log lines with the seconds a step took ("in 0.3 s") shown as "in _ s", so that they can be
// compared whole on any machine.
std::vector<std::string> without_times(std::vector<std::string> lines) {
  static const std::regex seconds(" in [0-9]+\\.[0-9] s$");
  for (auto& l : lines) l = std::regex_replace(l, seconds, " in _ s");
  return lines;
}

// What the first start of a file without the look-up indexes says around their build.
const char* const kIndexesAnnounced =
    "INFO DB migration: building indexes idx_rec_file_path, idx_rec_open (recordings: %d) -- this runs once "
    "and may take a while";
const char* const kIndexesBuilt = "INFO DB migration: built indexes idx_rec_file_path, idx_rec_open in _ s";
std::string indexes_announced(int rows) { return format(kIndexesAnnounced, rows); }

using testsupport::run_in_child;

// A second, independent connection for setting up and inspecting the file the way another
// program would see it.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg + " in " + sql);
    }
  }
  // Every row's columns as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        r.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(r);
    }
    sqlite3_finalize(st);
    return out;
  }
  std::vector<std::string> column(const std::string& sql, size_t index = 0) {
    std::vector<std::string> out;
    for (auto& r : rows(sql)) out.push_back(r.at(index));
    return out;
  }
  std::string one(const std::string& sql) { return rows(sql).at(0).at(0); }

 private:
  sqlite3* db_ = nullptr;
};

struct Meta {
  std::string esn = "ESN1";
  std::string system = "SYS";
  std::string dept = "DEPT";
  std::string channel = "CH";
  std::string frequency = "155.0000";
  std::string mod = "FM";
  std::string tone = "T1";
  std::string talkgroup = "TG";
  std::string site = "SITE";
  std::string unit_id = "U7";
  int rssi = -999;
};

// A meta type without the optional fields: they are stored as empty text.
struct BareMeta {
  std::string esn = "E", system = "S", dept = "D", channel = "C", frequency = "F", mod = "M";
};

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_zone("UTC0");
    clock_ = std::make_shared<FakeClock>(epoch_of("2024-05-01T10:00:00"));
    path_ = dir_.file("trelane.db");
    db_ = std::make_unique<DatabaseBackend>(path_, clock_);
  }

  // Inserts a row that started at `created` (a time text) and returns its id.
  int64_t add(const std::string& created, Meta m = {}, std::string file = "/r/a.mp3",
              double duration = 0.0) {
    clock_->set_time(epoch_of(created));
    return db_->insert_recording(m, file, clock_->time(), duration);
  }
  std::vector<int64_t> ids(const std::vector<RecordingRow>& rows) {
    std::vector<int64_t> out;
    for (auto& r : rows) out.push_back(r["id"].as_int());
    return out;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<FakeClock> clock_;
  std::string path_;
  std::unique_ptr<DatabaseBackend> db_;
};

// ---------------------------------------------------------------------------------------
// Schema, migrations, life cycle

TEST(DatabaseSchemaTest, NewFileHasExactlyTheTablesColumnsIndexesAndJournalMode) {
  testsupport::TempDir dir;
  LogCapture cap;
  std::string path = dir.file("new.db");
  DatabaseBackend db(path);
  RawDb raw(path);

  auto info = [&](const std::string& table) {
    std::vector<std::string> out;
    for (auto& r : raw.rows("PRAGMA table_info(" + table + ")")) {
      // name type notnull default pk
      out.push_back(r[1] + " " + r[2] + " " + r[3] + " " + r[4] + " " + r[5]);
    }
    return out;
  };
  EXPECT_THAT(info("recordings"),
              ElementsAre("id INTEGER 0 NULL 1", "uid TEXT 1 NULL 0", "created_at TEXT 1 NULL 0",
                          "duration_s REAL 0 0 0", "esn TEXT 0 NULL 0", "system TEXT 0 NULL 0",
                          "department TEXT 0 NULL 0", "channel TEXT 0 NULL 0",
                          "frequency TEXT 0 NULL 0", "modulation TEXT 0 NULL 0",
                          "tone TEXT 0 NULL 0", "rssi TEXT 0 NULL 0", "talkgroup TEXT 0 NULL 0",
                          "site TEXT 0 NULL 0", "file_path TEXT 0 NULL 0",
                          "file_size INTEGER 0 0 0", "s3_state TEXT 0 NULL 0",
                          "s3_key TEXT 0 NULL 0", "s3_uploaded_at TEXT 0 NULL 0",
                          "s3_error TEXT 0 NULL 0", "ftp_state TEXT 0 NULL 0",
                          "ftp_path TEXT 0 NULL 0", "ftp_uploaded_at TEXT 0 NULL 0",
                          "ftp_error TEXT 0 NULL 0", "is_glued INTEGER 0 0 0"));
  EXPECT_THAT(info("recording_handovers"),
              ElementsAre("rec_id INTEGER 0 NULL 1", "seq INTEGER 1 0 0"));
  EXPECT_THAT(info("connection_history"),
              ElementsAre("id INTEGER 0 NULL 1", "host TEXT 1 NULL 0",
                          "last_used_at TEXT 1 NULL 0", "last_used_seq INTEGER 1 0 0",
                          "port TEXT 0 '' 0"));
  std::vector<std::string> theme_cols = raw.column("PRAGMA table_info(look_and_feel_themes)", 1);
  std::vector<std::string> expected_theme = {"id", "name", "created_at", "updated_at"};
  for (auto f : LOOK_AND_FEEL_FIELDS) expected_theme.emplace_back(f);
  EXPECT_EQ(theme_cols, expected_theme);
  for (auto& r : raw.rows("PRAGMA table_info(look_and_feel_themes)")) {
    if (r[5] == "0") {
      EXPECT_EQ(r[2] + " " + r[3], "TEXT 1") << r[1];
    }
  }
  // Increasing ids that are never reused need AUTOINCREMENT, which shows as sqlite_sequence.
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              ElementsAre("connection_history", "look_and_feel_themes", "recording_handovers",
                          "recordings", "sqlite_sequence"));
  EXPECT_THAT(raw.column("SELECT sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                         "ORDER BY name"),
              ElementsAre("CREATE INDEX idx_rec_created ON recordings(created_at DESC)",
                          "CREATE INDEX idx_rec_esn ON recordings(esn)",
                          "CREATE INDEX idx_rec_file_path ON recordings(file_path)",
                          "CREATE INDEX idx_rec_open ON recordings(created_at DESC)\n"
                          "WHERE duration_s <= 0"));
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");

  EXPECT_THAT(cap.lines(),
              ElementsAre("INFO DB connected: " + path, "INFO DB migration: added column ftp_state",
                          "INFO DB migration: added column ftp_path",
                          "INFO DB migration: added column ftp_uploaded_at",
                          "INFO DB migration: added column ftp_error",
                          "INFO DB migration: added column is_glued",
                          "INFO DB migration: added column port (connection_history)",
                          "INFO DB schema OK"));
}

TEST(DatabaseSchemaTest, OpeningAgainAddsNothingAndKeepsRows) {
  testsupport::TempDir dir;
  std::string path = dir.file("again.db");
  int64_t id;
  {
    DatabaseBackend db(path);
    id = db.insert_recording(Meta{}, "/r/x.mp3", 1714557600.0, 1.5);
    db.close();
  }
  LogCapture cap;
  DatabaseBackend db(path);
  EXPECT_THAT(cap.lines(), ElementsAre("INFO DB connected: " + path, "INFO DB schema OK"));
  ASSERT_TRUE(db.get_by_id(id));
  EXPECT_EQ((*db.get_by_id(id))["duration_s"], DbValue(1.5));
}

// The file, or the whole configuration folder, removed while the service runs: SQLite
// writes on into the removed file, which the next start no longer finds. The next write
// says so, once, naming what went.
TEST(DatabaseRemovalTest, RemovedWhileOpenIsReportedOnceAtTheNextWrite) {
  for (const bool whole_folder : {false, true}) {
    SCOPED_TRACE(whole_folder ? "folder removed" : "file removed");
    testsupport::TempDir dir;
    const std::string folder = dir.file("conf");
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/trelane.db";
    DatabaseBackend db(path);
    LogCapture cap;
    const int64_t id = db.insert_recording(Meta{}, "/r/a.mp3", 1714557600.0, 0.0);
    auto errors = [&] {
      std::vector<std::string> out;
      for (auto& l : cap.lines()) {
        if (l.rfind("ERROR ", 0) == 0) out.push_back(l);
      }
      return out;
    };
    EXPECT_THAT(errors(), IsEmpty());
    if (whole_folder) {
      std::filesystem::remove_all(folder);
    } else {
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    }
    EXPECT_TRUE(db.get_by_id(id));  // a read says nothing
    EXPECT_THAT(errors(), IsEmpty());
    db.update_duration_and_pending(id, 3.0, true, false, 100);
    db.update_s3_state(id, S3State::UPLOADING, "", "timeout");
    db.insert_recording(Meta{}, "/r/b.mp3", 1714557700.0, 0.0);
    db.record_host("10.0.0.2");
    const auto said = errors();
    ASSERT_EQ(said.size(), 1u);
    const std::string& e = said[0];
    EXPECT_EQ(e.rfind("ERROR DB file removed while running: " + path, 0), 0u) << e;
    EXPECT_EQ(e.find("(its folder " + folder + " is gone too)") != std::string::npos, whole_folder) << e;
    EXPECT_NE(e.find("lost at the next start"), std::string::npos) << e;
    EXPECT_NE(e.find("back from a backup"), std::string::npos) << e;
    // The service goes on with the open connection.
    EXPECT_EQ((*db.get_by_id(id))["s3_state"], DbValue("UPLOADING"));
  }
}

// Older files: each case builds tables the way an earlier version left them.
struct LegacyCase {
  const char* name;
  std::string setup;
  std::vector<std::string> expected_migration_lines;
};

TEST(DatabaseSchemaTest, OlderTablesGainOnlyTheMissingColumnsAndKeepTheirRows) {
  const std::string rec20 =
      "CREATE TABLE recordings (id INTEGER PRIMARY KEY AUTOINCREMENT, uid TEXT NOT NULL UNIQUE,"
      " created_at TEXT NOT NULL, duration_s REAL DEFAULT 0, esn TEXT, system TEXT,"
      " department TEXT, channel TEXT, frequency TEXT, modulation TEXT, tone TEXT, rssi TEXT,"
      " talkgroup TEXT, site TEXT, file_path TEXT, file_size INTEGER DEFAULT 0,"
      " s3_state TEXT DEFAULT NULL, s3_key TEXT, s3_uploaded_at TEXT, s3_error TEXT";
  const std::string row =
      "INSERT INTO recordings (uid, created_at, duration_s, system, file_path, s3_state) "
      "VALUES ('u1', '2023-01-02T03:04:05', 7.25, 'SYS', '/old/a.mp3', 'DONE');";
  const std::vector<LegacyCase> cases = {
      {"twenty columns",
       rec20 + ");" + row +
           "CREATE TABLE connection_history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
           " host TEXT NOT NULL UNIQUE, last_used_at TEXT NOT NULL,"
           " last_used_seq INTEGER NOT NULL DEFAULT 0);"
           "INSERT INTO connection_history (host, last_used_at, last_used_seq)"
           " VALUES ('10.0.0.5', '2023-01-01T00:00:00', 1);",
       {"INFO DB migration: added column ftp_state", "INFO DB migration: added column ftp_path",
        "INFO DB migration: added column ftp_uploaded_at",
        "INFO DB migration: added column ftp_error", "INFO DB migration: added column is_glued",
        "INFO DB migration: added column port (connection_history)", indexes_announced(1), kIndexesBuilt}},
      {"only is_glued missing",
       rec20 + ", ftp_state TEXT DEFAULT NULL, ftp_path TEXT, ftp_uploaded_at TEXT,"
               " ftp_error TEXT);" +
           row +
           "UPDATE recordings SET ftp_state='FAILED', ftp_error='boom';",
       {"INFO DB migration: added column is_glued",
        "INFO DB migration: added column port (connection_history)", indexes_announced(1), kIndexesBuilt}},
      // A file of the version before hand-overs were counted: nothing to add.
      {"all twenty-five columns",
       rec20 + ", ftp_state TEXT DEFAULT NULL, ftp_path TEXT, ftp_uploaded_at TEXT,"
               " ftp_error TEXT, is_glued INTEGER DEFAULT 0);" +
           row +
           "UPDATE recordings SET ftp_state='PENDING';"
           "CREATE TABLE connection_history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
           " host TEXT NOT NULL UNIQUE, last_used_at TEXT NOT NULL,"
           " last_used_seq INTEGER NOT NULL DEFAULT 0, port TEXT DEFAULT '');",
       {indexes_announced(1), kIndexesBuilt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::string path = dir.file("old.db");
    {
      RawDb raw(path);
      raw.exec(c.setup);
    }
    LogCapture cap;
    DatabaseBackend db(path);
    std::vector<std::string> lines = without_times(cap.lines());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1),
              c.expected_migration_lines);

    // The indexes of a new file are added; the table keeps its 25 columns.
    EXPECT_THAT(RawDb(path).column("SELECT name FROM sqlite_master WHERE type='index' AND "
                                   "tbl_name='recordings' AND sql IS NOT NULL ORDER BY name"),
                ElementsAre("idx_rec_created", "idx_rec_esn", "idx_rec_file_path", "idx_rec_open"));
    auto rows = db.fetch_recordings();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].keys(), std::vector<std::string>(RECORDING_COLUMNS.begin(), RECORDING_COLUMNS.end()));
    EXPECT_EQ(rows[0]["uid"], DbValue("u1"));
    EXPECT_EQ(rows[0]["created_at"], DbValue("2023-01-02T03:04:05"));
    EXPECT_EQ(rows[0]["duration_s"], DbValue(7.25));
    EXPECT_EQ(rows[0]["s3_state"], DbValue("DONE"));
    EXPECT_EQ(rows[0]["is_glued"], DbValue(0));
    if (std::string(c.name) == "twenty columns") {
      EXPECT_TRUE(rows[0]["ftp_state"].is_null());
      EXPECT_EQ(db.fetch_host_history(), std::vector<std::string>{"10.0.0.5"});
      EXPECT_EQ(db.fetch_port_for_host("10.0.0.5"), "");
      RawDb raw(path);
      EXPECT_EQ(raw.one("SELECT port FROM connection_history"), "");
    } else if (std::string(c.name) == "only is_glued missing") {
      EXPECT_EQ(rows[0]["ftp_state"], DbValue("FAILED"));
      EXPECT_EQ(rows[0]["ftp_error"], DbValue("boom"));
    } else {
      // A row an older version left PENDING is still marked DONE by its upload.
      const int64_t id = rows[0]["id"].as_int();
      EXPECT_EQ(db.fetch_handover_seq(id), 0);
      EXPECT_TRUE(db.update_ftp_done(id, "up/a.mp3", 0));
      EXPECT_EQ((*db.get_by_id(id))["ftp_state"], DbValue("DONE"));
    }
    // New ids continue after the old ones.
    EXPECT_GT(db.insert_recording(Meta{}, "/r/n.mp3", 0.0, 0.0), rows[0]["id"].as_int());
  }
}

// The version before this one counted hand-overs in a 26th column of `recordings`. Other
// programs read that table as its 25 columns: the counts move to their own table, the
// column goes, and every job's guard still sees the count it read.
class DatabaseHandoverMigration : public ::testing::Test {
 protected:
  static constexpr const char* kTable26 =
      "CREATE TABLE recordings (id INTEGER PRIMARY KEY AUTOINCREMENT, uid TEXT NOT NULL UNIQUE,"
      " created_at TEXT NOT NULL, duration_s REAL DEFAULT 0, esn TEXT, system TEXT,"
      " department TEXT, channel TEXT, frequency TEXT, modulation TEXT, tone TEXT, rssi TEXT,"
      " talkgroup TEXT, site TEXT, file_path TEXT, file_size INTEGER DEFAULT 0,"
      " s3_state TEXT DEFAULT NULL, s3_key TEXT, s3_uploaded_at TEXT, s3_error TEXT,"
      " ftp_state TEXT DEFAULT NULL, ftp_path TEXT, ftp_uploaded_at TEXT, ftp_error TEXT,"
      " is_glued INTEGER DEFAULT 0, handover_seq INTEGER DEFAULT 0);"
      "CREATE INDEX idx_rec_created ON recordings(created_at DESC);"
      "CREATE INDEX idx_rec_esn ON recordings(esn);"
      "CREATE TABLE connection_history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " host TEXT NOT NULL UNIQUE, last_used_at TEXT NOT NULL,"
      " last_used_seq INTEGER NOT NULL DEFAULT 0, port TEXT DEFAULT '');"
      // id 1: handed over three times, its upload still pending; id 2: never handed over;
      // id 3: a null count; id 4: handed over once and uploaded.
      "INSERT INTO recordings (uid, created_at, duration_s, file_path, file_size, s3_state,"
      " ftp_state, handover_seq) VALUES"
      " ('u1', '2024-04-01T10:00:00', 7.25, '/r/1.mp3', 4000, 'PENDING', 'UPLOADING', 3),"
      " ('u2', '2024-04-01T10:01:00', 0, '/r/2.mp3', 418, NULL, NULL, 0),"
      " ('u3', '2024-04-01T10:02:00', 2.5, '/r/3.mp3', 900, 'FAILED', NULL, NULL),"
      " ('u4', '2024-04-01T10:03:00', 1.0, '/r/4.mp3', 500, 'DONE', 'DONE', 1);";

  std::vector<std::vector<std::string>> recordings_as_text(const std::string& path) {
    RawDb raw(path);
    std::vector<std::string> cols(RECORDING_COLUMNS.begin(), RECORDING_COLUMNS.end());
    return raw.rows("SELECT " + join(cols, ", ") + " FROM recordings ORDER BY id");
  }

  testsupport::TempDir dir_;
  std::string path_ = dir_.file("v26.db");
};

TEST_F(DatabaseHandoverMigration, TheCountsMoveToTheirOwnTableAndTheColumnGoes) {
  {
    RawDb raw(path_);
    raw.exec(kTable26);
  }
  const auto before = recordings_as_text(path_);
  LogCapture cap;
  auto db = std::make_unique<DatabaseBackend>(path_);
  EXPECT_THAT(without_times(cap.lines()),
              ElementsAre("INFO DB connected: " + path_,
                          "INFO DB migration: moved column handover_seq to table recording_handovers",
                          indexes_announced(4), kIndexesBuilt, "INFO DB schema OK"));
  {
    RawDb raw(path_);
    EXPECT_EQ(raw.column("PRAGMA table_info(recordings)", 1),
              std::vector<std::string>(RECORDING_COLUMNS.begin(), RECORDING_COLUMNS.end()));
    EXPECT_THAT(raw.rows("SELECT rec_id, seq FROM recording_handovers ORDER BY rec_id"),
                ElementsAre(ElementsAre("1", "3"), ElementsAre("4", "1")));
  }
  // Every other value of every row is as it was.
  EXPECT_EQ(recordings_as_text(path_), before);
  EXPECT_EQ(db->fetch_recordings().front().size(), 25u);

  const std::vector<std::pair<int64_t, int64_t>> counts = {{1, 3}, {2, 0}, {3, 0}, {4, 1}};
  for (auto [id, seq] : counts) EXPECT_EQ(db->fetch_handover_seq(id), seq) << id;
  // A job that read an older count is still refused; one that read the kept count is not.
  EXPECT_FALSE(db->update_s3_done(1, "k", 2));
  EXPECT_EQ((*db->get_by_id(1))["s3_state"], DbValue("PENDING"));
  EXPECT_TRUE(db->update_s3_done(1, "k", 3));
  EXPECT_TRUE(db->update_ftp_done(3, "p", 0));
  // Counting goes on from the kept value.
  db->update_duration_and_pending(4, 1.5, true, true);
  EXPECT_EQ(db->fetch_handover_seq(4), 2);
  db->close();
  db.reset();

  // A second start finds nothing to move.
  LogCapture again;
  DatabaseBackend reopened(path_);
  EXPECT_THAT(again.lines(), ElementsAre("INFO DB connected: " + path_, "INFO DB schema OK"));
  EXPECT_EQ(reopened.fetch_handover_seq(1), 3);
  EXPECT_EQ(reopened.fetch_handover_seq(4), 2);
}

TEST_F(DatabaseHandoverMigration, AMoveThatCannotDropTheColumnLeavesTheFileAsItWas) {
  {
    RawDb raw(path_);
    raw.exec(kTable26);
    // Something of another program that the drop would break.
    raw.exec("CREATE VIEW handed_over AS SELECT id, handover_seq FROM recordings");
  }
  const auto before = recordings_as_text(path_);
  EXPECT_THROW(DatabaseBackend db(path_), DatabaseError);
  {
    RawDb raw(path_);
    EXPECT_EQ(raw.column("PRAGMA table_info(recordings)", 1).back(), "handover_seq");
    EXPECT_EQ(raw.column("SELECT handover_seq FROM recordings ORDER BY id"),
              (std::vector<std::string>{"3", "0", "NULL", "1"}));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM recording_handovers"), "0");
    raw.exec("DROP VIEW handed_over");
  }
  EXPECT_EQ(recordings_as_text(path_), before);
  // Once the obstacle is gone, the next start moves the counts.
  DatabaseBackend db(path_);
  EXPECT_EQ(db.fetch_handover_seq(1), 3);
  EXPECT_EQ(db.fetch_handover_seq(4), 1);
}

TEST(DatabaseSchemaTest, ExistingThemesTableWithOtherColumnsIsLeftAlone) {
  testsupport::TempDir dir;
  std::string path = dir.file("themes.db");
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE look_and_feel_themes (id INTEGER PRIMARY KEY, name TEXT UNIQUE,"
             " colour TEXT)");
  }
  DatabaseBackend db(path);
  RawDb raw(path);
  EXPECT_THAT(raw.column("PRAGMA table_info(look_and_feel_themes)", 1),
              ElementsAre("id", "name", "colour"));
  // Saving into it fails with the database's own error and stores nothing.
  EXPECT_THROW(db.save_theme("x", {}), DatabaseError);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM look_and_feel_themes"), "0");
}

TEST(DatabaseSchemaTest, OpeningFailuresRaiseAndLeaveNothingBehind) {
  testsupport::TempDir dir;
  std::string missing_dir_path = dir.file("nope/trelane.db");
  EXPECT_THROW(DatabaseBackend{missing_dir_path}, DatabaseError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("nope")));

  std::string junk = dir.file("junk.db");
  testsupport::write_file(junk, std::string(4096, 'x'));
  try {
    DatabaseBackend db(junk);
    FAIL() << "a file that is not a database opened";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "file is not a database");
  }
  EXPECT_EQ(testsupport::read_file(junk), std::string(4096, 'x'));
}

// This SQLite reads names that begin with "file:" as URIs even without the URI flag: a
// folder named that way must still hold the database, not the file the URI would name.
TEST(DatabaseSchemaTest, PathThatLooksLikeAUriIsAPlainFileName) {
  testsupport::TempDir dir;
  struct InDir {
    std::filesystem::path before = std::filesystem::current_path();
    explicit InDir(const std::string& d) { std::filesystem::current_path(d); }
    ~InDir() { std::filesystem::current_path(before); }
  };
  auto in_dir = std::make_unique<InDir>(dir.path());
  std::filesystem::create_directory("file:cfg");
  std::filesystem::create_directory("cfg");
  {
    DatabaseBackend db("file:cfg/trelane.db");
    EXPECT_EQ(db.path(), "file:cfg/trelane.db");
    db.insert_recording(Meta{}, "/r/a.mp3", 0.0, 0.0);
  }
  {
    // A query part is part of the name, not an option such as read-only.
    DatabaseBackend db("file:q.db?mode=ro");
    db.insert_recording(Meta{}, "/r/a.mp3", 0.0, 0.0);
  }
  in_dir.reset();
  EXPECT_TRUE(std::filesystem::exists(dir.file("file:cfg/trelane.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("cfg/trelane.db")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("file:q.db?mode=ro")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("q.db")));
}

TEST(DatabaseSchemaTest, DefaultPathIsBesideTheExecutable) {
  EXPECT_EQ(DatabaseBackend::DB_PATH(), get_app_dir() + "/korvel_recordings.db");
}

TEST_F(DatabaseTest, AfterCloseEveryOperationFailsWithClosedError) {
  int64_t id = add("2024-05-01T09:00:00");
  db_->close();
  EXPECT_FALSE(db_->is_open());
  EXPECT_NO_THROW(db_->close());  // the second close does nothing

  std::vector<std::pair<const char*, std::function<void()>>> ops = {
      {"insert_recording", [&] { db_->insert_recording(Meta{}, "/r/b.mp3", 0.0, 0.0); }},
      {"update_s3_state", [&] { db_->update_s3_state(id, S3State::DONE, "k"); }},
      {"update_ftp_state", [&] { db_->update_ftp_state(id, FtpState::PENDING); }},
      {"update_duration", [&] { db_->update_duration(id, 3.0); }},
      {"delete_record", [&] { db_->delete_record(id); }},
      {"update_duration_and_pending", [&] { db_->update_duration_and_pending(id, 3.0, true, true); }},
      {"fetch_handover_seq", [&] { db_->fetch_handover_seq(id); }},
      {"update_s3_done", [&] { db_->update_s3_done(id, "k", 0); }},
      {"update_ftp_done", [&] { db_->update_ftp_done(id, "p", 0); }},
      {"record_host", [&] { db_->record_host("h"); }},
      {"fetch_host_history", [&] { db_->fetch_host_history(); }},
      {"fetch_port_for_host", [&] { db_->fetch_port_for_host("h"); }},
      {"save_theme", [&] { db_->save_theme("t", {}); }},
      {"fetch_theme_names", [&] { db_->fetch_theme_names(); }},
      {"fetch_theme", [&] { db_->fetch_theme("t"); }},
      {"delete_theme", [&] { db_->delete_theme("t"); }},
      {"fetch_recordings", [&] { db_->fetch_recordings(); }},
      {"fetch_distinct", [&] { db_->fetch_distinct("channel"); }},
      {"get_by_id", [&] { db_->get_by_id(id); }},
      {"find_appendable_recording",
       [&] { db_->find_appendable_recording("ESN1", "SYS", "DEPT", "CH", "155.0000", "FM", 300); }},
      {"fetch_pending_s3", [&] { db_->fetch_pending_s3(); }},
      {"fetch_pending_ftp", [&] { db_->fetch_pending_ftp(); }},
      {"fetch_channel_activity", [&] { db_->fetch_channel_activity(); }},
      {"fetch_uploaded_older_than", [&] { db_->fetch_uploaded_older_than("2030"); }},
  };
  for (auto& [name, op] : ops) {
    try {
      op();
      ADD_FAILURE() << name << " worked on a closed database";
    } catch (const DatabaseError& e) {
      EXPECT_STREQ(e.what(), "database is closed") << name;
    }
  }
  // Nothing was changed by any of them.
  DatabaseBackend again(path_, clock_);
  auto row = again.get_by_id(id);
  ASSERT_TRUE(row);
  EXPECT_TRUE((*row)["s3_state"].is_null());
  EXPECT_EQ(again.fetch_recordings().size(), 1u);
}

TEST_F(DatabaseTest, CloseWhileOtherThreadsWriteNeverUsesAReleasedConnection) {
  std::atomic<bool> go{true};
  std::atomic<int> ok{0}, closed{0}, other{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (go) {
        try {
          int64_t id = db_->insert_recording(Meta{}, "/r/c.mp3", 0.0, 0.0);
          db_->update_s3_state(id, S3State::PENDING);
          ++ok;
        } catch (const DatabaseError& e) {
          (std::string(e.what()) == "database is closed" ? closed : other)++;
          return;
        }
      }
    });
  }
  testsupport::wait_until([&] { return ok.load() >= 20; });
  db_->close();
  go = false;
  for (auto& w : writers) w.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(ok.load(), 20);
}

TEST_F(DatabaseTest, IdsOnlyGrowAndTimeColumnsStayText) {
  int64_t a = add("2024-05-01T09:00:00");
  int64_t b = add("2024-05-01T09:00:01");
  db_->delete_record(b);
  int64_t c = add("2024-05-01T09:00:02");
  EXPECT_LT(a, b);
  EXPECT_GT(c, b);
  db_->update_s3_state(c, S3State::DONE, "key");
  auto row = *db_->get_by_id(c);
  EXPECT_TRUE(row["created_at"].is_text());
  EXPECT_TRUE(row["s3_uploaded_at"].is_text());
}

// ---------------------------------------------------------------------------------------
// Recording rows

TEST_F(DatabaseTest, InsertStoresEveryColumnAndLogsTheFileName) {
  std::string file = dir_.file("ESN1-SYS.mp3");
  testsupport::write_file(file, std::string(1234, 'a'));
  LogCapture cap;
  clock_->set_time(epoch_of("2024-05-01T14:03:07.999"));
  int64_t id = db_->insert_recording(Meta{}, file, clock_->time(), 0.0);

  RecordingRow r = *db_->get_by_id(id);
  EXPECT_EQ(r.keys(), std::vector<std::string>(RECORDING_COLUMNS.begin(), RECORDING_COLUMNS.end()));
  EXPECT_TRUE(is_uuid4(r["uid"].as_text())) << r["uid"].as_text();
  const std::vector<std::pair<std::string, DbValue>> expected = {
      {"created_at", "2024-05-01T14:03:07"}, {"duration_s", 0.0},
      {"esn", "ESN1"},       {"system", "SYS"},        {"department", "DEPT"},
      {"channel", "CH"},     {"frequency", "155.0000"}, {"modulation", "FM"},
      {"tone", "T1"},        {"rssi", "-999"},         {"talkgroup", "TG"},
      {"site", "SITE"},      {"file_path", file},      {"file_size", 1234},
      {"s3_state", nullptr}, {"s3_key", nullptr},      {"s3_uploaded_at", nullptr},
      {"s3_error", nullptr}, {"ftp_state", nullptr},   {"ftp_path", nullptr},
      {"ftp_uploaded_at", nullptr}, {"ftp_error", nullptr}, {"is_glued", 0}};
  for (auto& [col, v] : expected) EXPECT_EQ(r[col], v) << col;
  EXPECT_THAT(cap.lines(),
              ElementsAre("INFO DB inserted recording id=" + std::to_string(id) + "  ESN1-SYS.mp3"));

  // A missing file, a meta without the optional fields, and the glued flag.
  int64_t id2 = db_->insert_recording(BareMeta{}, "/no/such/dir/x.mp3", 0.0, 0.0, true);
  RecordingRow r2 = *db_->get_by_id(id2);
  EXPECT_EQ(r2["file_size"], DbValue(0));
  for (const char* col : {"tone", "rssi", "talkgroup", "site"}) EXPECT_EQ(r2[col], DbValue("")) << col;
  EXPECT_EQ(r2["is_glued"], DbValue(1));
  EXPECT_EQ(r2["created_at"], DbValue("1970-01-01T00:00:00"));
  EXPECT_NE(r2["uid"], r["uid"]);
  EXPECT_GT(id2, id);
}

TEST_F(DatabaseTest, TimeTextsAreLocalWallClockTime) {
  use_zone("XXX-02");  // two hours east of UTC, no daylight saving
  int64_t id = db_->insert_recording(Meta{}, "/r/a.mp3", epoch_of("2024-05-01T23:30:00"), 0.0);
  clock_->set_time(epoch_of("2024-05-01T23:45:10"));
  db_->update_s3_state(id, S3State::DONE, "k");
  auto r = *db_->get_by_id(id);
  EXPECT_EQ(r["created_at"], DbValue("2024-05-02T01:30:00"));
  EXPECT_EQ(r["s3_uploaded_at"], DbValue("2024-05-02T01:45:10"));
  // The append window compares local readings too: the row ended 910 s before now.
  EXPECT_TRUE(db_->find_appendable_recording("ESN1", "SYS", "DEPT", "CH", "155.0000", "FM", 910));
  EXPECT_FALSE(db_->find_appendable_recording("ESN1", "SYS", "DEPT", "CH", "155.0000", "FM", 909));
  use_zone("UTC0");
}

TEST_F(DatabaseTest, DurationsAreRoundedToTwoDecimalsOnInsertAndUpdate) {
  // in, stored at insert, stored by a close (never below 0.01: 0 means open).
  const std::vector<std::tuple<double, double, double>> cases = {
      {0.125, 0.12, 0.12}, {0.375, 0.38, 0.38},  {3.14159, 3.14, 3.14}, {2.675, 2.67, 2.67},
      {-1.005, -1.0, 0.01}, {12.0, 12.0, 12.0},  {0.0, 0.0, 0.01},      {59.999, 60.0, 60.0}};
  for (auto [in, inserted, closed] : cases) {
    SCOPED_TRACE(in);
    int64_t id = db_->insert_recording(Meta{}, "/r/a.mp3", 0.0, in);
    EXPECT_EQ((*db_->get_by_id(id))["duration_s"], DbValue(inserted));
    db_->update_duration(id, 99.0);
    db_->update_duration(id, in);
    EXPECT_EQ((*db_->get_by_id(id))["duration_s"], DbValue(closed));
  }
}

// A row is open while its duration is 0. A recording kept at 0.00 s (the close came within
// 5 ms of the first audio) must still read closed: its upload ends DONE, and the next start
// does not take it for an interrupted recording.
TEST_F(DatabaseTest, AClosedRowNeverStoresAZeroDuration) {
  struct Close {
    const char* name;
    std::function<void(int64_t id, double seconds)> close;
  };
  const std::vector<Close> closes = {
      {"update_duration", [&](int64_t id, double d) { db_->update_duration(id, d); }},
      {"update_duration_and_pending",
       [&](int64_t id, double d) { db_->update_duration_and_pending(id, d, true, true); }},
  };
  const std::vector<std::pair<double, double>> lengths = {
      {0.0, 0.01},   {0.004, 0.01}, {0.005, 0.01}, {-2.5, 0.01},
      {std::nan(""), 0.01},         {0.016, 0.02}, {3.14159, 3.14}};
  for (const auto& c : closes) {
    for (auto [in, stored] : lengths) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(in));
      const int64_t id = add("2024-05-01T10:00:00");
      EXPECT_EQ((*db_->get_by_id(id))["duration_s"], DbValue(0.0));  // open
      c.close(id, in);
      EXPECT_EQ((*db_->get_by_id(id))["duration_s"], DbValue(stored));
    }
  }

  // The whole road of a 0.00 s recording: closed and handed over, both uploads confirmed.
  const int64_t id = add("2024-05-01T10:00:00");
  db_->update_duration_and_pending(id, 0.0, true, true);
  const int64_t seq = *db_->fetch_handover_seq(id);
  EXPECT_TRUE(db_->update_s3_done(id, "k", seq));
  EXPECT_TRUE(db_->update_ftp_done(id, "p", seq));
  const RecordingRow r = *db_->get_by_id(id);
  EXPECT_EQ(r["s3_state"], DbValue("DONE"));
  EXPECT_EQ(r["ftp_state"], DbValue("DONE"));
  RecordingQuery open_rows;
  open_rows.filter_dur_max = 0.0;
  EXPECT_TRUE(db_->fetch_recordings(open_rows).empty());
  // Opening it again for a continuation still reads open.
  db_->mark_continuation_open(id, 10);
  EXPECT_EQ(ids(db_->fetch_recordings(open_rows)), std::vector<int64_t>{id});
}

// The two destinations are twins: the same table runs against each.
struct Destination {
  const char* name;
  std::function<void(DatabaseBackend&, int64_t, std::optional<std::string_view>,
                     std::string_view, std::string_view)>
      update;
  const char* state;
  const char* key;
  const char* at;
  const char* error;
  const char* other_state;
};

std::vector<Destination> both_destinations() {
  return {
      {"s3",
       [](DatabaseBackend& db, int64_t id, auto st, auto key, auto err) {
         db.update_s3_state(id, st, key, err);
       },
       "s3_state", "s3_key", "s3_uploaded_at", "s3_error", "ftp_state"},
      {"ftp",
       [](DatabaseBackend& db, int64_t id, auto st, auto key, auto err) {
         db.update_ftp_state(id, st, key, err);
       },
       "ftp_state", "ftp_path", "ftp_uploaded_at", "ftp_error", "s3_state"},
  };
}

TEST_F(DatabaseTest, UploadStateWritesOverwriteAllFourColumnsOfOneDestination) {
  const std::vector<Destination> dests = both_destinations();
  struct Step {
    std::optional<std::string_view> state;
    std::string key, error;
    DbValue want_state, want_key, want_at, want_error;
  };
  const std::vector<Step> steps = {
      {S3State::PENDING, "", "", "PENDING", nullptr, nullptr, nullptr},
      {S3State::UPLOADING, "", "timed out", "UPLOADING", nullptr, nullptr, "timed out"},
      {S3State::FAILED, "", "gave up", "FAILED", nullptr, nullptr, "gave up"},
      {std::string_view("weird"), "k", "e", "weird", "k", nullptr, "e"},
      {S3State::NONE, "", "", nullptr, nullptr, nullptr, nullptr},
      {S3State::UPLOADING, "", "again", "UPLOADING", nullptr, nullptr, "again"},
      // DONE last: no other state replaces it (see the test below).
      {S3State::DONE, "ESN1/2024-05-01/a.mp3", "", "DONE", "ESN1/2024-05-01/a.mp3",
       "2024-05-01T12:00:00", nullptr},
  };
  for (const auto& d : dests) {
    SCOPED_TRACE(d.name);
    int64_t id = add("2024-05-01T10:00:00");
    clock_->set_time(epoch_of("2024-05-01T12:00:00.75"));
    for (const auto& s : steps) {
      SCOPED_TRACE(s.want_state.repr());
      d.update(*db_, id, s.state, s.key, s.error);
      auto r = *db_->get_by_id(id);
      EXPECT_EQ(r[d.state], s.want_state);
      EXPECT_EQ(r[d.key], s.want_key);
      EXPECT_EQ(r[d.at], s.want_at);
      EXPECT_EQ(r[d.error], s.want_error);
      EXPECT_TRUE(r[d.other_state].is_null());
    }
  }
}

TEST_F(DatabaseTest, NoStateButDoneReplacesADoneRow) {
  // An uploader of an ended session may still finish (DONE) while the next session's
  // uploader has taken the same row up; that one's failure must not undo the upload.
  const std::vector<Destination> dests = both_destinations();
  struct Write {
    std::optional<std::string_view> state;
    const char* key;
    const char* error;
  };
  const std::vector<Write> writes = {{S3State::PENDING, "", ""},
                                     {S3State::UPLOADING, "", "timed out"},
                                     {S3State::FAILED, "", "gave up"},
                                     {S3State::FAILED, "", "file not found"},
                                     {S3State::NONE, "", ""},
                                     {std::string_view("weird"), "k", "e"}};
  for (const auto& d : dests) {
    for (const auto& w : writes) {
      SCOPED_TRACE(std::string(d.name) + " " + std::string(w.state.value_or("NONE")) + " " + w.error);
      int64_t id = add("2024-05-01T10:00:00");
      clock_->set_time(epoch_of("2024-05-01T12:00:00"));
      d.update(*db_, id, S3State::DONE, "E1/a.mp3", "");
      // The other destination's columns are its own: they take any write.
      (std::string(d.name) == "s3" ? db_->update_ftp_state(id, FtpState::UPLOADING, "", "x")
                                   : db_->update_s3_state(id, S3State::UPLOADING, "", "x"));
      const RecordingRow done = *db_->get_by_id(id);
      clock_->set_time(epoch_of("2024-05-01T12:05:00"));
      d.update(*db_, id, w.state, w.key, w.error);
      EXPECT_EQ(*db_->get_by_id(id), done);
      // The same write on a row that is not DONE goes through.
      RawDb raw(path_);
      raw.exec("UPDATE recordings SET " + std::string(d.state) + "='UPLOADING' WHERE id=" +
               std::to_string(id));
      d.update(*db_, id, w.state, w.key, w.error);
      EXPECT_EQ((*db_->get_by_id(id))[d.state], w.state ? DbValue(*w.state) : DbValue());
    }
    // A second upload of the same row (a continued recording) replaces the first.
    int64_t id = add("2024-05-01T10:00:00");
    clock_->set_time(epoch_of("2024-05-01T12:00:00"));
    d.update(*db_, id, S3State::DONE, "first", "");
    clock_->set_time(epoch_of("2024-05-01T13:00:00"));
    d.update(*db_, id, S3State::DONE, "second", "");
    const RecordingRow r = *db_->get_by_id(id);
    EXPECT_EQ(r[d.key], DbValue("second"));
    EXPECT_EQ(r[d.at], DbValue("2024-05-01T13:00:00"));
  }
  // Whether a write went through is told to the caller.
  int64_t id = add("2024-05-01T10:00:00");
  EXPECT_TRUE(db_->update_s3_state(id, S3State::PENDING));
  EXPECT_TRUE(db_->update_s3_state(id, S3State::DONE, "k"));
  EXPECT_FALSE(db_->update_s3_state(id, S3State::FAILED, "", "e"));
  EXPECT_FALSE(db_->update_ftp_state(id + 100, FtpState::PENDING));
}

TEST_F(DatabaseTest, ClosedRecordingIsTimedAndMarkedPendingInOneTransaction) {
  struct Case {
    bool s3, ftp;
    std::optional<std::string> s3_before, ftp_before;  // states before the hand-over
    DbValue s3_after, ftp_after;
  };
  const std::vector<Case> cases = {
      {true, true, std::nullopt, std::nullopt, "PENDING", "PENDING"},
      {true, false, std::nullopt, std::nullopt, "PENDING", nullptr},
      {false, true, std::nullopt, "FAILED", nullptr, "PENDING"},
      {false, false, std::nullopt, std::nullopt, nullptr, nullptr},
      // A recording continued after its upload holds new audio: it is uploaded again.
      {true, true, "DONE", "DONE", "PENDING", "PENDING"},
      // A destination turned off since keeps what it had.
      {false, true, "DONE", "UPLOADING", "DONE", "PENDING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.s3) + std::to_string(c.ftp) + " " + c.s3_before.value_or("-") + " " +
                 c.ftp_before.value_or("-"));
    int64_t id = add("2024-05-01T10:00:00");
    if (c.s3_before) db_->update_s3_state(id, *c.s3_before, *c.s3_before == "DONE" ? "k" : "", "");
    if (c.ftp_before) db_->update_ftp_state(id, *c.ftp_before, *c.ftp_before == "DONE" ? "p" : "", "e");
    db_->update_duration_and_pending(id, 12.345, c.s3, c.ftp);
    const RecordingRow r = *db_->get_by_id(id);
    EXPECT_EQ(r["duration_s"], DbValue(12.35));
    EXPECT_EQ(r["s3_state"], c.s3_after);
    EXPECT_EQ(r["ftp_state"], c.ftp_after);
    if (c.s3) {
      EXPECT_EQ(r["s3_key"], DbValue());
      EXPECT_EQ(r["s3_uploaded_at"], DbValue());
    }
    if (c.ftp) {
      EXPECT_EQ(r["ftp_path"], DbValue());
      EXPECT_EQ(r["ftp_error"], DbValue());
    }
  }

  // A part that fails undoes the whole: the row stays as recovery finds an interrupted one.
  int64_t id = add("2024-05-01T10:00:00");
  const RecordingRow before = *db_->get_by_id(id);
  {
    RawDb raw(path_);
    raw.exec(
        "CREATE TRIGGER refuse_ftp BEFORE UPDATE OF ftp_state ON recordings "
        "BEGIN SELECT RAISE(ABORT, 'ftp mark refused'); END");
  }
  try {
    db_->update_duration_and_pending(id, 9.0, true, true);
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "ftp mark refused");
  }
  EXPECT_EQ(*db_->get_by_id(id), before);
  // The connection is usable afterwards: no transaction was left open.
  {
    RawDb raw(path_);
    raw.exec("DROP TRIGGER refuse_ftp");
  }
  db_->update_duration_and_pending(id, 9.0, true, true);
  EXPECT_EQ((*db_->get_by_id(id))["ftp_state"], DbValue("PENDING"));
  EXPECT_NO_THROW(db_->update_duration_and_pending(id + 100, 1.0, true, true));
}

TEST_F(DatabaseTest, HandOverStoresTheSizeOfTheFileAsHandedOver) {
  // The row is inserted when the file is opened (a header, no audio yet); what counts is
  // the file a close, a join or the recovery hands over.
  const std::string file = dir_.file("rec.mp3");
  testsupport::write_file(file, std::string(333, 'h'));
  int64_t id = add("2024-05-01T10:00:00", Meta{}, file);
  EXPECT_EQ((*db_->get_by_id(id))["file_size"], DbValue(333));
  EXPECT_EQ(db_->fetch_handover_seq(id), 0);

  struct Step {
    const char* what;
    size_t grow_to;                       // the file's size before the hand-over
    std::optional<int64_t> given;         // the size the caller passes, if any
    int64_t want;
  };
  const std::vector<Step> steps = {
      {"close", 274018, std::nullopt, 274018},
      {"join of a continuation", 301555, std::nullopt, 301555},
      {"recovery of a continuation cut short", 310000, std::nullopt, 310000},
      {"size given by the caller", 320000, 319999, 319999},
  };
  int64_t seq = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    testsupport::write_file(file, std::string(st.grow_to, 'a'));
    db_->update_duration_and_pending(id, 12.0, true, false, st.given);
    const RecordingRow r = *db_->get_by_id(id);
    EXPECT_EQ(r["file_size"], DbValue(st.want));
    EXPECT_EQ(db_->fetch_handover_seq(id), ++seq);
    EXPECT_EQ(r["s3_state"], DbValue("PENDING"));
  }
  // A file that cannot be read counts 0 bytes, as at insert.
  std::filesystem::remove(file);
  db_->update_duration_and_pending(id, 12.0, true, false);
  EXPECT_EQ((*db_->get_by_id(id))["file_size"], DbValue(0));
  EXPECT_EQ(db_->fetch_handover_seq(id), seq + 1);
  EXPECT_EQ(db_->fetch_handover_seq(id + 100), std::nullopt);
}

TEST_F(DatabaseTest, UploadDoneCountsOnlyForTheHandOverTheJobSent) {
  struct Dest {
    const char* name;
    std::function<bool(DatabaseBackend&, int64_t, std::string_view, int64_t)> done;
    const char *state, *key, *at, *error;
  };
  const std::vector<Dest> dests = {
      {"s3", [](DatabaseBackend& db, int64_t id, std::string_view k, int64_t seq) {
         return db.update_s3_done(id, k, seq);
       }, "s3_state", "s3_key", "s3_uploaded_at", "s3_error"},
      {"ftp", [](DatabaseBackend& db, int64_t id, std::string_view k, int64_t seq) {
         return db.update_ftp_done(id, k, seq);
       }, "ftp_state", "ftp_path", "ftp_uploaded_at", "ftp_error"},
  };
  for (const auto& d : dests) {
    SCOPED_TRACE(d.name);
    int64_t id = add("2024-05-01T10:00:00");
    clock_->set_time(epoch_of("2024-05-01T12:00:00"));
    db_->update_duration_and_pending(id, 5.0, true, true);
    // Job 1 read hand-over 1 when it started; the recording is continued and handed over
    // again before job 1's upload ends.
    db_->update_duration_and_pending(id, 9.0, true, true);
    const RecordingRow pending = *db_->get_by_id(id);
    EXPECT_FALSE(d.done(*db_, id, "first part", 1));
    EXPECT_EQ(*db_->get_by_id(id), pending);
    // Job 2 sent the joined file.
    EXPECT_TRUE(d.done(*db_, id, "whole", 2));
    RecordingRow r = *db_->get_by_id(id);
    EXPECT_EQ(r[d.state], DbValue("DONE"));
    EXPECT_EQ(r[d.key], DbValue("whole"));
    EXPECT_EQ(r[d.at], DbValue("2024-05-01T12:00:00"));
    EXPECT_EQ(r[d.error], DbValue());
    // A continuation being written into the row (open again: duration 0) refuses even the
    // current hand-over's DONE: the file is about to hold more than was sent.
    db_->update_duration_and_pending(id, 9.0, true, true);
    db_->mark_continuation_open(id, 0);
    const RecordingRow open = *db_->get_by_id(id);
    EXPECT_FALSE(d.done(*db_, id, "whole", 3));
    EXPECT_EQ(*db_->get_by_id(id), open);
    EXPECT_FALSE(d.done(*db_, id + 100, "k", 0));
  }
  // A row an older version handed over (count 0, timed) is marked by its job.
  int64_t legacy = add("2024-05-01T10:00:00", Meta{}, "/r/a.mp3", 4.0);
  db_->update_s3_state(legacy, S3State::PENDING);
  EXPECT_TRUE(db_->update_s3_done(legacy, "k", 0));
  EXPECT_EQ((*db_->get_by_id(legacy))["s3_state"], DbValue("DONE"));
}

TEST_F(DatabaseTest, WritesForAnUnknownIdChangeNothing) {
  int64_t id = add("2024-05-01T10:00:00", Meta{}, "/r/a.mp3", 5.0);
  RecordingRow before = *db_->get_by_id(id);
  EXPECT_NO_THROW(db_->update_s3_state(id + 100, S3State::DONE, "k"));
  EXPECT_NO_THROW(db_->update_ftp_state(id + 100, FtpState::FAILED, "", "e"));
  EXPECT_NO_THROW(db_->update_duration(id + 100, 1.0));
  EXPECT_NO_THROW(db_->delete_record(id + 100));
  EXPECT_EQ(*db_->get_by_id(id), before);
  db_->delete_record(id);
  EXPECT_FALSE(db_->get_by_id(id));
}

// A continuation opens its row again before writing: duration 0 and the size the join
// starts from, in one statement; nothing else of the row changes until the hand-over.
TEST_F(DatabaseTest, ContinuationMarkOpensTheRowWithItsSizeAndKeepsTheRest) {
  const int64_t id = add("2024-05-01T10:00:00", Meta{}, "/r/a.mp3", 5.0);
  db_->update_s3_state(id, S3State::DONE, "k");
  db_->update_ftp_state(id, FtpState::FAILED, "", "550");
  const RecordingRow before = *db_->get_by_id(id);
  db_->mark_continuation_open(id, 40213);
  const RecordingRow open = *db_->get_by_id(id);
  for (const auto& [column, value] : open.columns()) {
    if (column == "duration_s") {
      EXPECT_EQ(value.as_number(), 0.0);
    } else if (column == "file_size") {
      EXPECT_EQ(value, DbValue(40213));
    } else {
      EXPECT_EQ(value, before[column]) << column;
    }
  }
  // What recovery asks for: every row still open.
  RecordingQuery q;
  q.filter_dur_max = 0.0;
  EXPECT_EQ(ids(db_->fetch_recordings(q)), std::vector<int64_t>{id});
  // The hand-over ends it.
  db_->update_duration_and_pending(id, 8.0, true, true);
  EXPECT_EQ((*db_->get_by_id(id))["duration_s"], DbValue(8.0));
  EXPECT_TRUE(db_->fetch_recordings(q).empty());

  const RecordingRow handed_over = *db_->get_by_id(id);
  EXPECT_NO_THROW(db_->mark_continuation_open(id + 100, 1));
  EXPECT_EQ(*db_->get_by_id(id), handed_over);
  db_->close();
  try {
    db_->mark_continuation_open(id, 1);
    ADD_FAILURE() << "worked on a closed database";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "database is closed");
  }
}

// The write after a join done at start: the row stays open with the file's new size, and
// the new file is handed over in the same transaction (count + 1, PENDING where asked), so
// no asked destination reads DONE for a file that gained audio; the others keep theirs.
TEST_F(DatabaseTest, JoinMarkKeepsTheRowOpenAndHandsTheNewFileOver) {
  const int64_t id = add("2024-05-01T10:00:00", Meta{}, "/r/a.mp3", 5.0);
  db_->update_duration_and_pending(id, 5.0, true, true);
  ASSERT_TRUE(db_->update_s3_done(id, "k", 1));
  ASSERT_TRUE(db_->update_ftp_done(id, "p", 1));
  db_->mark_continuation_open(id, 1000);
  const RecordingRow before = *db_->get_by_id(id);
  db_->mark_continuation_joined(id, 2500, true, false);
  const RecordingRow joined = *db_->get_by_id(id);
  for (const auto& [column, value] : joined.columns()) {
    if (column == "duration_s") {
      EXPECT_EQ(value.as_number(), 0.0);
    } else if (column == "file_size") {
      EXPECT_EQ(value, DbValue(2500));
    } else if (column == "s3_state") {
      EXPECT_EQ(value, DbValue("PENDING"));
    } else if (column == "s3_key" || column == "s3_uploaded_at" || column == "s3_error") {
      EXPECT_EQ(value, DbValue()) << column;
    } else {
      EXPECT_EQ(value, before[column]) << column;  // FTP was not asked: DONE stays
    }
  }
  EXPECT_EQ(db_->fetch_handover_seq(id), 2);
  EXPECT_FALSE(db_->update_s3_done(id, "k", 1)) << "a job of the first hand-over";
  EXPECT_FALSE(db_->update_s3_done(id, "k", 2)) << "still open";
  RecordingQuery q;
  q.filter_dur_max = 0.0;
  EXPECT_EQ(ids(db_->fetch_recordings(q)), std::vector<int64_t>{id});

  EXPECT_NO_THROW(db_->mark_continuation_joined(id + 100, 1, true, true));
  EXPECT_EQ(*db_->get_by_id(id), joined);
  EXPECT_EQ(db_->fetch_handover_seq(id + 100), std::nullopt);
}

// The recorder asks for each name it is about to give a new recording: only a row holding
// that very path counts, byte for byte, whenever the row started.
TEST_F(DatabaseTest, NameHeldOnlyByARowWithExactlyThatPath) {
  add("2024-05-01T09:00:00", Meta{}, "/r/E/2024-05-01/a.mp3");
  add("2019-01-01T00:00:00", Meta{}, "/r/E/2024-05-01/old.mp3");  // the clock was behind
  add("2024-05-01T10:00:00", Meta{}, "/r/E/2024-05-01/%_.mp3");
  const std::pair<const char*, bool> cases[] = {
      {"/r/E/2024-05-01/a.mp3", true},   {"/r/E/2024-05-01/old.mp3", true},
      {"/r/E/2024-05-01/%_.mp3", true},  {"/r/E/2024-05-01/A.mp3", false},
      {"/r/E/2024-05-01/a.mp", false},   {"/r/E/2024-05-01/a.mp3 ", false},
      {"/r/E/2024-05-01/ab.mp3", false}, {"/r/E/2024-05-01/%.mp3", false},
  };
  for (const auto& [path, held] : cases) EXPECT_EQ(db_->is_file_path_held(path), held) << path;
  db_->close();
  EXPECT_THROW(db_->is_file_path_held("/r/E/2024-05-01/a.mp3"), DatabaseError);
}

// What every start asks (the open rows) is read from the index of open rows alone, so it
// costs the same beside a million closed rows; the values are bound as the operation binds
// them, since SQLite picks a partial index by the bound value.
TEST_F(DatabaseTest, OpenRowsAtStartComeFromTheirOwnIndex) {
  RecordingQuery open_rows;
  open_rows.limit = -1;
  open_rows.filter_dur_max = 0.0;
  const SqlQuery q = DatabaseBackend::build_recordings_query(open_rows);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, ("EXPLAIN QUERY PLAN " + q.sql).c_str(), -1, &st, nullptr), SQLITE_OK);
  for (size_t i = 0; i < q.params.size(); ++i) {
    const DbValue& v = q.params[i];
    const int at = static_cast<int>(i + 1);
    if (v.is_int()) sqlite3_bind_int64(st, at, v.as_int());
    if (v.is_real()) sqlite3_bind_double(st, at, v.as_real());
  }
  std::string plan;
  while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("\n");
  sqlite3_finalize(st);
  sqlite3_close(raw);
  EXPECT_NE(plan.find("USING INDEX idx_rec_open"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;

  // And the index holds what the query asks: every open row, newest first, and no other.
  const int64_t closed = add("2024-05-01T08:00:00", Meta{}, "/r/c.mp3", 4.0);
  const int64_t older = add("2024-05-01T09:00:00", Meta{}, "/r/o1.mp3");
  const int64_t newer = add("2024-05-01T10:00:00", Meta{}, "/r/o2.mp3");
  EXPECT_EQ(ids(db_->fetch_recordings(open_rows)), (std::vector<int64_t>{newer, older}));
  db_->update_duration(newer, 2.0);
  db_->mark_continuation_open(closed, 100);
  EXPECT_EQ(ids(db_->fetch_recordings(open_rows)), (std::vector<int64_t>{older, closed}));
}

TEST_F(DatabaseTest, RowsByFilePathMatchTheWholePathExactly) {
  const int64_t older = add("2024-05-01T09:00:00", Meta{}, "/r/a.mp3");
  const int64_t newer = add("2024-05-01T10:00:00", Meta{}, "/r/a.mp3");
  add("2024-05-01T10:00:00", Meta{}, "/r/a.mp3.old");
  add("2024-05-01T10:00:00", Meta{}, "/R/A.mp3");
  const int64_t percent = add("2024-05-01T10:00:00", Meta{}, "/r/%.mp3");
  EXPECT_EQ(ids(db_->fetch_recordings_by_file_path("/r/a.mp3")), (std::vector<int64_t>{newer, older}));
  EXPECT_EQ(ids(db_->fetch_recordings_by_file_path("/r/%.mp3")), std::vector<int64_t>{percent});
  EXPECT_TRUE(db_->fetch_recordings_by_file_path("/r/b.mp3").empty());
  EXPECT_TRUE(db_->fetch_recordings_by_file_path("").empty());
}

TEST_F(DatabaseTest, AppendableRecordingWindow) {
  // Rows: created 10:00:00 lasting 20 s.
  int64_t id = add("2024-05-01T10:00:00", Meta{}, "/r/a.mp3", 20.0);
  auto find_at = [&](const std::string& now, double within) {
    clock_->set_time(epoch_of(now));
    return db_->find_appendable_recording("ESN1", "SYS", "DEPT", "CH", "155.0000", "FM", within);
  };
  struct Case {
    const char* now;
    double within;
    bool found;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:05:20", 300, true},     // exactly at the window's edge
      {"2024-05-01T10:05:20.5", 300, false},  // half a second past it
      {"2024-05-01T10:00:10", 300, true},     // end later than now
      {"2024-05-01T09:00:00", 0, true},       // clock set back: end after now
      {"2024-05-01T10:00:20", 0, true},
      {"2024-05-01T10:00:21", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto r = find_at(c.now, c.within);
    EXPECT_EQ(r.has_value(), c.found);
    if (r) {
      EXPECT_EQ((*r)["id"].as_int(), id);
    }
  }

  // Identity must match exactly in all six texts; tone and the rest play no part.
  clock_->set_time(epoch_of("2024-05-01T10:01:00"));
  EXPECT_TRUE(db_->find_appendable_recording("ESN1", "SYS", "DEPT", "CH", "155.0000", "FM", 300));
  EXPECT_FALSE(db_->find_appendable_recording("ESN1", "SYS", "DEPT", "CH", "155.0000", "AM", 300));
  EXPECT_FALSE(db_->find_appendable_recording("ESN1", "sys", "DEPT", "CH", "155.0000", "FM", 300));
  EXPECT_FALSE(db_->find_appendable_recording("ESN1", "SYS", "DEPT", "CH ", "155.0000", "FM", 300));
}

TEST_F(DatabaseTest, AppendableSkipsUnreadableRowsAndLooksAtFiveNewestOnly) {
  RawDb raw(path_);
  // Newest first: a malformed stamp (skipped), then a row with a null duration.
  int64_t null_dur = add("2024-05-01T10:00:00");
  int64_t bad = add("2024-05-01T10:00:30");
  raw.exec("UPDATE recordings SET created_at='2024-05-01T10:00:31 junk' WHERE id=" +
           std::to_string(bad));
  raw.exec("UPDATE recordings SET duration_s=NULL WHERE id=" + std::to_string(null_dur));
  // A row without a file path is never returned, however recent.
  int64_t nofile = add("2024-05-01T10:00:40");
  raw.exec("UPDATE recordings SET file_path=NULL WHERE id=" + std::to_string(nofile));

  clock_->set_time(epoch_of("2024-05-01T10:01:00"));
  auto r = db_->find_appendable_recording("ESN1", "SYS", "DEPT", "CH", "155.0000", "FM", 60);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"].as_int(), null_dur);
  EXPECT_FALSE(db_->find_appendable_recording("ESN1", "SYS", "DEPT", "CH", "155.0000", "FM", 59));

  // Six matching rows where only the oldest (a long one) ends inside the window: not found.
  Meta m;
  m.channel = "LONG";
  add("2024-05-01T08:00:00", m, "/r/long.mp3", 7200.0);  // ends 10:00:00
  for (int i = 0; i < 5; ++i) {
    add("2024-05-01T08:1" + std::to_string(i) + ":00", m, "/r/s.mp3", 1.0);
  }
  clock_->set_time(epoch_of("2024-05-01T10:00:30"));
  EXPECT_FALSE(db_->find_appendable_recording("ESN1", "SYS", "DEPT", "LONG", "155.0000", "FM", 60));
}

TEST_F(DatabaseTest, UploadedOlderThanSelectsConfirmedRowsBeforeTheCutoff) {
  RawDb raw(path_);
  auto with = [&](const char* created, const char* s3, const char* ftp, bool file = true) {
    int64_t id = add(created, Meta{}, file ? "/r/f.mp3" : "/r/g.mp3");
    if (s3) db_->update_s3_state(id, std::string_view(s3));
    if (ftp) db_->update_ftp_state(id, std::string_view(ftp));
    if (!file) raw.exec("UPDATE recordings SET file_path=NULL WHERE id=" + std::to_string(id));
    return id;
  };
  int64_t s3done_ftpfailed = with("2024-04-02T00:00:00", "DONE", "FAILED");
  int64_t ftp_done = with("2024-04-01T00:00:00", nullptr, "DONE");
  with("2024-04-01T01:00:00", nullptr, nullptr);
  with("2024-04-01T02:00:00", "PENDING", "UPLOADING");
  with("2024-04-01T03:00:00", "FAILED", "FAILED");
  with("2024-04-01T04:00:00", "DONE", nullptr, false);  // no file path
  with("2024-04-10T00:00:00", "DONE", "DONE");          // exactly at the cutoff
  with("2024-04-11T00:00:00", "DONE", "DONE");          // after it

  EXPECT_THAT(ids(db_->fetch_uploaded_older_than("2024-04-10T00:00:00")),
              ElementsAre(ftp_done, s3done_ftpfailed));
  EXPECT_THAT(db_->fetch_uploaded_older_than("2024-04-01T00:00:00"), IsEmpty());
}

// Walking the pages, however small, yields exactly the rows of the one big query, each
// once, in the same order: rows of the same second are not lost at a page border.
TEST_F(DatabaseTest, UploadedOlderThanPagesWalkTheSameRowsOnce) {
  RawDb raw(path_);
  raw.exec("BEGIN");
  for (int i = 0; i < 40; ++i) {
    // Seven rows per second, and every third one not uploaded.
    std::string created = "2024-04-01T00:00:0" + std::to_string(i / 7);
    raw.exec("INSERT INTO recordings (uid, created_at, esn, file_path, s3_state, ftp_state) VALUES ('u" +
             std::to_string(i) + "', '" + created + "', 'E', '/r/" + std::to_string(i) + ".mp3', " +
             (i % 3 == 0 ? "'PENDING', NULL" : (i % 2 ? "'DONE', NULL" : "NULL, 'DONE'")) + ")");
  }
  raw.exec("COMMIT");
  const std::vector<RecordingRow> all = db_->fetch_uploaded_older_than("2024-05-01");
  ASSERT_EQ(all.size(), 26u);
  for (int64_t limit : {1, 2, 3, 7, 100}) {
    SCOPED_TRACE(limit);
    std::vector<int64_t> walked;
    std::vector<std::string> paths;
    std::optional<DatabaseBackend::UploadedFile> after;
    for (int guard = 0; guard < 100; ++guard) {
      auto page = db_->fetch_uploaded_older_than_page("2024-05-01", after, limit);
      for (const auto& f : page) {
        walked.push_back(f.id);
        paths.push_back(f.file_path);
      }
      if (static_cast<int64_t>(page.size()) < limit) break;
      after = page.back();
    }
    ASSERT_EQ(walked.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(walked[i], all[i]["id"].as_int());
      EXPECT_EQ(paths[i], all[i]["file_path"].as_text());
    }
  }
}

// The appendable search runs on the audio thread at every open: the created_at index
// drives it (the esn index made SQLite gather every row of the scanner and sort them).
TEST_F(DatabaseTest, AppendableSearchIsDrivenByTheCreatedAtIndex) {
  RawDb raw(path_);
  auto plan = raw.rows(
      "EXPLAIN QUERY PLAN SELECT * FROM recordings\n"
      "WHERE +esn='E' AND system='S' AND department='D' AND channel='C'\n"
      "AND frequency='F' AND modulation='FM'\n"
      "AND file_path IS NOT NULL\n"
      "AND created_at >= '2024-01-01'\n"
      "ORDER BY created_at DESC\nLIMIT 5");
  std::string text;
  for (auto& r : plan) text += r.back() + "\n";
  EXPECT_NE(text.find("USING INDEX idx_rec_created"), std::string::npos) << text;
  EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;

  // Rows created longer ago than the window plus a day are out of its reach, even when
  // they lasted long enough to end inside the window.
  add("2024-04-29T09:00:00", Meta{}, "/r/marathon.mp3", 2 * 86400.0);
  clock_->set_time(epoch_of("2024-05-01T10:00:00"));
  EXPECT_FALSE(db_->find_appendable_recording("ESN1", "SYS", "DEPT", "CH", "155.0000", "FM", 300));
  add("2024-04-30T10:00:00", Meta{}, "/r/long.mp3", 86400.0);
  clock_->set_time(epoch_of("2024-05-01T10:01:00"));
  EXPECT_TRUE(db_->find_appendable_recording("ESN1", "SYS", "DEPT", "CH", "155.0000", "FM", 300));
}

TEST_F(DatabaseTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8, kPerThread = 40;
  std::vector<std::thread> threads;
  std::vector<std::vector<int64_t>> got(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Meta m;
        m.channel = "T" + std::to_string(t);
        int64_t id = db_->insert_recording(m, "/r/" + std::to_string(t) + "-" +
                                                  std::to_string(i) + ".mp3",
                                           0.0, 0.0);
        db_->update_duration(id, i + 1);
        db_->update_s3_state(id, S3State::PENDING);
        db_->update_ftp_state(id, FtpState::DONE, "p" + std::to_string(id));
        got[t].push_back(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      int64_t id = got[t][i];
      all.insert(id);
      auto r = db_->get_by_id(id);
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)["channel"], DbValue("T" + std::to_string(t)));
      EXPECT_EQ((*r)["duration_s"], DbValue(static_cast<double>(i + 1)));
      EXPECT_EQ((*r)["s3_state"], DbValue("PENDING"));
      EXPECT_EQ((*r)["ftp_path"], DbValue("p" + std::to_string(id)));
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(db_->fetch_recordings(query([](RecordingQuery& q) { q.limit = -1; })).size(), all.size());
}

// An uploader marks the row PENDING and only then hands the job to its worker: the mark is
// committed when the call returns, so the worker's later state is always the one that stays.
TEST_F(DatabaseTest, PendingMarkBeforeQueueingNeverOverwritesTheWorkersState) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int64_t> queue;
  bool stop = false;
  std::thread worker([&] {
    while (true) {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      int64_t id = queue.front();
      queue.pop_front();
      l.unlock();
      db_->update_s3_state(id, S3State::DONE, "k" + std::to_string(id));
    }
  });
  std::vector<int64_t> rows;
  for (int i = 0; i < 100; ++i) {
    int64_t id = db_->insert_recording(Meta{}, "/r/q.mp3", 0.0, 0.0);
    rows.push_back(id);
    db_->update_s3_state(id, S3State::PENDING);
    {
      std::lock_guard<std::mutex> l(mu);
      queue.push_back(id);
    }
    cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> l(mu);
    stop = true;
  }
  cv.notify_one();
  worker.join();
  for (int64_t id : rows) EXPECT_EQ((*db_->get_by_id(id))["s3_state"], DbValue("DONE")) << id;
}

// ---------------------------------------------------------------------------------------
// Recording queries

TEST(DatabaseQueryBuildTest, StatementsAndParametersForEachArgument) {
  auto where_of = [](const SqlQuery& q) {
    // The second line is the WHERE text (empty without conditions).
    auto lines = q.sql;
    size_t a = lines.find('\n');
    size_t b = lines.rfind("\nORDER BY");
    return lines.substr(a + 1, b - a - 1);
  };
  const std::string search_cond =
      "(system LIKE ? OR department LIKE ? OR channel LIKE ?\n"
      "OR frequency LIKE ? OR esn LIKE ? OR file_path LIKE ?)";
  struct Case {
    const char* name;
    RecordingQuery q;
    std::string where;
    std::vector<DbValue> params;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, "", {500}},
      {"channel and dept", query([](auto& q) {
         q.filter_dept = "DEPT_A";
         q.filter_channel = {"CH1", "CH2"};
       }),
       "WHERE department IN (?) AND channel IN (?,?)", {"DEPT_A", "CH1", "CH2", 500}},
      {"empty filters filter nothing", query([](auto& q) {
         q.filter_system = "";
         q.filter_dept = std::vector<std::string>{};
         q.filter_date = {"", nullptr};
         q.since_iso = "";
       }),
       "", {500}},
      {"zero duration bound counts", query([](auto& q) { q.filter_dur_min = 0.0; }),
       "WHERE duration_s >= ?", {0.0, 500}},
      {"two dates", query([](auto& q) { q.filter_date = {"2024-05-01", "2024-06"}; }),
       "WHERE (created_at LIKE ? OR created_at LIKE ?)", {"2024-05-01%", "2024-06%", 500}},
      {"search is not trimmed", query([](auto& q) { q.search = " a"; }), "WHERE " + search_cond,
       {"% a%", "% a%", "% a%", "% a%", "% a%", "% a%", 500}},
      {"every argument", query([](auto& q) {
         q.search = "x";
         q.limit = 7;
         q.filter_system = "S";
         q.filter_dept = "D";
         q.filter_date = "2024";
         q.filter_freq = "F";
         q.filter_channel = "C";
         q.filter_tone = "T";
         q.since_iso = "2024-01-01";
         q.filter_dur_min = 1.5;
         q.filter_dur_max = 9.0;
       }),
       "WHERE created_at >= ? AND duration_s >= ? AND duration_s <= ? AND " + search_cond +
           " AND system IN (?) AND department IN (?) AND frequency IN (?) AND channel IN (?)"
           " AND tone IN (?) AND (created_at LIKE ?)",
       {"2024-01-01", 1.5, 9.0, "%x%", "%x%", "%x%", "%x%", "%x%", "%x%", "S", "D", "F", "C",
        "T", "2024%", 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqlQuery q = DatabaseBackend::build_recordings_query(c.q);
    EXPECT_EQ(where_of(q), c.where);
    EXPECT_TRUE(q.sql.starts_with("SELECT * FROM recordings\n")) << q.sql;
    EXPECT_TRUE(q.sql.ends_with("\nORDER BY created_at DESC\nLIMIT ?")) << q.sql;
    EXPECT_EQ(q.params, c.params);
  }

  SqlQuery act = DatabaseBackend::build_channel_activity_query(std::nullopt, 50);
  EXPECT_EQ(act.sql,
            "SELECT system, department, channel, frequency,\nCOUNT(*) AS hits,\n"
            "SUM(duration_s) AS total_duration\nFROM recordings\n\n"
            "GROUP BY system, department, channel, frequency\nORDER BY hits DESC\nLIMIT ?");
  EXPECT_EQ(act.params, std::vector<DbValue>{50});
  act = DatabaseBackend::build_channel_activity_query("2024-05-01", 3);
  EXPECT_NE(act.sql.find("FROM recordings\nWHERE created_at >= ?\nGROUP BY"), std::string::npos);
  EXPECT_EQ(act.params, (std::vector<DbValue>{"2024-05-01", 3}));

  EXPECT_EQ(DatabaseBackend::_as_list({}), std::vector<std::string>{});
  EXPECT_EQ(DatabaseBackend::_as_list("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(DatabaseBackend::_as_list({"b", "", nullptr, " "}),
            (std::vector<std::string>{"b", " "}));
}

class DatabaseQueryTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    auto meta = [](const char* sys, const char* dept, const char* ch, const char* freq,
                   const char* tone) {
      Meta m;
      m.system = sys;
      m.dept = dept;
      m.channel = ch;
      m.frequency = freq;
      m.tone = tone;
      return m;
    };
    a_ = add("2024-05-01T08:00:00", meta("ABC", "DEPT_A", "CH1", "151.0", "T1"), "/r/a.mp3", 5);
    b_ = add("2024-05-01T09:00:00", meta("ABC", "DEPT_A", "CH2", "152.0", "T2"), "/r/b.mp3", 10);
    c_ = add("2024-05-02T10:00:00", meta("XYZ", "DEPT_A", "CH3", "153.0", "zzz"), "/r/c.mp3", 15);
    d_ = add("2024-06-01T11:00:00", meta("XYZ", "DEPT_B", "CH1", "151.0", "T1"), "/r/d.mp3", 20);
  }
  int64_t a_, b_, c_, d_;
};

TEST_F(DatabaseQueryTest, FetchRecordingsFiltersAndOrders) {
  struct Case {
    const char* name;
    RecordingQuery q;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"all, newest first", {}, {d_, c_, b_, a_}},
      {"limit", query([](auto& q) { q.limit = 2; }), {d_, c_}},
      {"negative limit is no limit", query([](auto& q) { q.limit = -1; }), {d_, c_, b_, a_}},
      {"dept and channels", query([](auto& q) {
         q.filter_dept = "DEPT_A";
         q.filter_channel = {"CH1", "CH2"};
       }),
       {b_, a_}},
      {"search ignores ASCII case", query([](auto& q) { q.search = "abc"; }), {b_, a_}},
      {"search looks at file_path", query([](auto& q) { q.search = "c.mp3"; }), {c_}},
      {"underscore is a wildcard", query([](auto& q) { q.search = "_"; }), {d_, c_, b_, a_}},
      {"tone is not searched", query([](auto& q) { q.search = "zzz"; }), {}},
      {"tone filter", query([](auto& q) { q.filter_tone = {"zzz"}; }), {c_}},
      {"day prefix", query([](auto& q) { q.filter_date = "2024-05-01"; }), {b_, a_}},
      {"month prefix or day", query([](auto& q) { q.filter_date = {"2024-06", "2024-05-02"}; }),
       {d_, c_}},
      {"since", query([](auto& q) { q.since_iso = "2024-05-02"; }), {d_, c_}},
      {"inclusive duration bounds", query([](auto& q) {
         q.filter_dur_min = 10;
         q.filter_dur_max = 15;
       }),
       {c_, b_}},
      {"quote in search stays a value",
       query([](auto& q) { q.search = "'; DROP TABLE recordings; --"; }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(db_->fetch_recordings(c.q)), c.want);
  }
  EXPECT_EQ(db_->fetch_recordings().size(), 4u);
}

TEST_F(DatabaseQueryTest, ChannelActivityGroupsByTheFourColumns) {
  add("2024-06-02T00:00:00", [] { Meta m; m.system = "XYZ"; m.dept = "DEPT_B"; m.channel = "CH1";
                                   m.frequency = "151.0"; return m; }(), "/r/e.mp3", 1.25);
  auto rows = db_->fetch_channel_activity();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].keys(), (std::vector<std::string>{"system", "department", "channel",
                                                       "frequency", "hits", "total_duration"}));
  EXPECT_EQ(rows[0]["system"], DbValue("XYZ"));
  EXPECT_EQ(rows[0]["department"], DbValue("DEPT_B"));
  EXPECT_EQ(rows[0]["hits"], DbValue(2));
  EXPECT_EQ(rows[0]["total_duration"], DbValue(21.25));
  EXPECT_EQ(db_->fetch_channel_activity(std::nullopt, 1).size(), 1u);
  EXPECT_EQ(db_->fetch_channel_activity("2024-06-01").size(), 1u);
}

TEST_F(DatabaseQueryTest, DistinctValuesAndColumnCheck) {
  RawDb raw(path_);
  Meta m;
  for (const char* ch : {"B", "a", "", "N", "B"}) {
    m.channel = ch;
    int64_t id = add("2024-07-01T00:00:00", m);
    if (std::string(ch) == "N") {
      raw.exec("UPDATE recordings SET channel=NULL WHERE id=" + std::to_string(id));
    }
  }
  raw.exec("DELETE FROM recordings WHERE channel LIKE 'CH%'");
  EXPECT_EQ(db_->fetch_distinct("channel"), (std::vector<DbValue>{"B", "a"}));
  EXPECT_EQ(db_->fetch_distinct("file_size"), (std::vector<DbValue>{0}));
  for (const char* bad : {"nope", "CHANNEL", "channel; DROP TABLE recordings", "", "*"}) {
    EXPECT_THROW(db_->fetch_distinct(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM recordings"), "5");
}

TEST_F(DatabaseQueryTest, ByIdAndPendingUploads) {
  EXPECT_FALSE(db_->get_by_id(9999));
  EXPECT_EQ((*db_->get_by_id(b_))["file_path"], DbValue("/r/b.mp3"));
  int64_t e = add("2024-04-01T00:00:00");  // oldest of all
  db_->update_ftp_state(a_, FtpState::PENDING);
  db_->update_ftp_state(b_, FtpState::UPLOADING, "", "x");
  db_->update_ftp_state(c_, FtpState::FAILED, "", "y");
  db_->update_ftp_state(d_, FtpState::DONE, "p");
  db_->update_ftp_state(e, FtpState::FAILED, "", "z");
  db_->update_s3_state(d_, S3State::PENDING);
  EXPECT_THAT(ids(db_->fetch_pending_ftp()), ElementsAre(e, a_, c_));
  EXPECT_THAT(ids(db_->fetch_pending_s3()), ElementsAre(d_));
}

// ---------------------------------------------------------------------------------------
// Connection history and themes

TEST_F(DatabaseTest, HostHistoryRemembersMostRecentFirst) {
  RawDb raw(path_);
  EXPECT_THAT(db_->fetch_host_history(), IsEmpty());
  db_->record_host("   ");
  db_->record_host("");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM connection_history"), "0");

  db_->record_host(" 10.0.0.5 ", " 50536 ");
  EXPECT_EQ(db_->fetch_port_for_host("10.0.0.5"), "50536");
  EXPECT_EQ(db_->fetch_port_for_host(" 10.0.0.5"), "");
  EXPECT_EQ(raw.one("SELECT last_used_at FROM connection_history"), "2024-05-01T10:00:00");
  db_->record_host("10.0.0.5");  // the same host again: one row, counter grows, port emptied
  EXPECT_EQ(raw.one("SELECT COUNT(*) || ' ' || MAX(last_used_seq) FROM connection_history"),
            "1 2");
  EXPECT_EQ(db_->fetch_port_for_host("10.0.0.5"), "");

  raw.exec("DELETE FROM connection_history");
  db_->record_host("A");
  db_->record_host("B");
  clock_->advance(61);
  db_->record_host("A");
  EXPECT_THAT(db_->fetch_host_history(), ElementsAre("A", "B"));
  EXPECT_THAT(raw.rows("SELECT host, last_used_seq, last_used_at FROM connection_history "
                       "ORDER BY host"),
              ElementsAre(ElementsAre("A", "3", "2024-05-01T10:01:01"),
                          ElementsAre("B", "2", "2024-05-01T10:00:00")));
  db_->record_host("HOST-A");
  db_->record_host("host-a");
  EXPECT_EQ(db_->fetch_host_history().size(), 4u);
  EXPECT_EQ(db_->fetch_port_for_host("never"), "");
}

TEST_F(DatabaseTest, ThemesSaveOverwriteFetchAndDelete) {
  std::map<std::string, std::string> values;
  for (auto f : LOOK_AND_FEEL_FIELDS) values[std::string(f)] = "v_" + std::string(f);
  values.erase("color_scan_hl_dept");
  values["not_a_field"] = "ignored";

  db_->save_theme("  Night  ", values);
  db_->save_theme("   ", values);
  EXPECT_THAT(db_->fetch_theme_names(), ElementsAre("Night"));
  EXPECT_FALSE(db_->fetch_theme("  Night  "));
  db_->delete_theme("  Night  ");
  auto t = db_->fetch_theme("Night");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 21u);
  EXPECT_EQ((*t)["color_scan_hl_dept"], DbValue(""));
  EXPECT_EQ((*t)["color_bg"], DbValue("v_color_bg"));
  EXPECT_EQ((*t)["created_at"], DbValue("2024-05-01T10:00:00"));
  EXPECT_FALSE(t->contains("not_a_field"));
  int64_t first_id = (*t)["id"].as_int();

  clock_->advance(3600);
  db_->save_theme("Night", {{"color_bg", "#111318"}});
  t = db_->fetch_theme("Night");
  EXPECT_EQ((*t)["id"].as_int(), first_id);
  EXPECT_EQ((*t)["created_at"], DbValue("2024-05-01T10:00:00"));
  EXPECT_EQ((*t)["updated_at"], DbValue("2024-05-01T11:00:00"));
  EXPECT_EQ((*t)["color_bg"], DbValue("#111318"));
  EXPECT_EQ((*t)["font_family"], DbValue(""));

  db_->save_theme("apple", {});
  db_->save_theme("Zebra", {});
  EXPECT_THAT(db_->fetch_theme_names(), ElementsAre("Night", "Zebra", "apple"));
  db_->delete_theme("unknown");
  db_->delete_theme("Night");
  EXPECT_FALSE(db_->fetch_theme("Night"));
  db_->save_theme("Night", {});
  EXPECT_GT((*db_->fetch_theme("Night"))["id"].as_int(), first_id);
}


// The configuration folder may be one other users can write: a link planted at the
// database's name or at one of the names SQLite opens beside it (write-ahead log, shared
// memory index, rollback journal) must never be followed, so no file elsewhere -- another
// program's database least of all -- is made or written through it.
TEST(DatabaseSchemaTest, LinksPlantedAtTheDatabaseOrItsCompanionNamesAreNotFollowed) {
  enum class Target { Nothing, OtherDatabase, OtherFile };
  struct Case {
    const char* suffix;
    bool existing;  // our database was made and closed before the link was planted
    Target target;
  };
  const Case cases[] = {
      {"", false, Target::Nothing},          {"", false, Target::OtherDatabase},
      {"", true, Target::OtherDatabase},     {"", false, Target::OtherFile},
      {"-wal", false, Target::OtherFile},    {"-shm", false, Target::OtherFile},
      {"-journal", false, Target::OtherFile}, {"-wal", true, Target::OtherFile},
      {"-shm", true, Target::OtherFile},     {"-journal", true, Target::OtherFile},
  };
  for (const Case& c : cases) {
    const char* kinds[] = {"nothing", "another database", "another file"};
    SCOPED_TRACE(std::string("link at trelane.db") + c.suffix + (c.existing ? ", existing database" : ", new database") +
                 ", pointing at " + kinds[static_cast<int>(c.target)]);
    testsupport::TempDir dir;
    const std::string db_path = dir.file("trelane.db");
    const std::string target = dir.file("elsewhere");
    if (c.target == Target::OtherDatabase) {
      RawDb other(target);
      other.exec("CREATE TABLE theirs (x TEXT)");
    } else if (c.target == Target::OtherFile) {
      testsupport::write_file(target, "someone else's file\n");
    }
    const std::string before = c.target == Target::Nothing ? "" : testsupport::read_file(target);
    if (c.existing) {
      DatabaseBackend db(db_path);
      db.insert_recording(Meta{}, "/r/a.mp3", 0.0, 0.0);
    }
    // Whatever a clean close left beside the database goes, so that the name is free.
    std::filesystem::remove(db_path + c.suffix);
    std::filesystem::create_symlink(target, db_path + c.suffix);
    bool refused = false;
    std::string why;
    try {
      DatabaseBackend db(db_path);
      db.insert_recording(Meta{}, "/r/b.mp3", 0.0, 0.0);
      db.close();
    } catch (const DatabaseError& e) {
      refused = true;
      why = e.what();
    }
    if (refused) {
      // The operator is told which name to look at, not only SQLite's own words.
      EXPECT_NE(why.find("symbolic link, not followed: '"), std::string::npos) << why;
      EXPECT_NE(why.find("trelane.db" + std::string(c.suffix) + "'"), std::string::npos) << why;
    }
    if (c.target == Target::Nothing) {
      EXPECT_FALSE(std::filesystem::exists(target)) << "a database was made through the link";
    } else {
      EXPECT_TRUE(testsupport::read_file(target) == before) << "the file behind the link was written";
    }
    // The database behind a link is refused outright, whatever the link points at.
    if (std::string(c.suffix).empty()) {
      EXPECT_TRUE(refused);
    }
  }
  // A folder reached through a link is the operator's choice, and is used as it is.
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("linked"));
  {
    DatabaseBackend db(dir.file("linked/trelane.db"));
    EXPECT_EQ(db.path(), dir.file("linked/trelane.db"));
    db.insert_recording(Meta{}, "/r/a.mp3", 0.0, 0.0);
  }
  RawDb raw(dir.file("real/trelane.db"));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM recordings"), "1");
}

// The folder may be one other users can write. What they plant at the database's name or
// beside it (a link, dangling or not, a FIFO) is refused by name before SQLite opens
// anything: no file is made where a link points, and no open waits on a FIFO (SQLite's
// look for a left-over journal opens it to read, which waits for a writer that never comes).
TEST(DatabaseFileTest, NothingButARegularFileAtItsNameOrBesideItIsOpenedOrWaitedOn) {
  enum class Planted { DanglingLink, Fifo };
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    for (const Planted planted : {Planted::DanglingLink, Planted::Fifo}) {
      for (const bool existing : {false, true}) {
        const bool link = planted == Planted::DanglingLink;
        SCOPED_TRACE(std::string(link ? "dangling link" : "FIFO") + " at trelane.db" + suffix +
                     (existing ? ", database with rows" : ", no database yet"));
        testsupport::TempDir dir;
        const std::string db_path = dir.file("trelane.db");
        const std::string name = db_path + suffix;
        const std::string target = dir.file("nologin");
        if (existing) {
          DatabaseBackend db(db_path);
          db.insert_recording(Meta{}, "/r/a.mp3", 0.0, 1.0);
        }
        std::filesystem::remove(name);
        if (link) {
          std::filesystem::create_symlink(target, name);
        } else {
          ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
        }
        const auto said = run_in_child([&] {
          DatabaseBackend db(db_path);
          db.insert_recording(Meta{}, "/r/b.mp3", 0.0, 1.0);
          return std::string("opened");
        });
        if (!said) {
          ADD_FAILURE() << "the open waited";
          continue;
        }
        EXPECT_EQ(*said, "threw: unable to open database file (" +
                             std::string(link ? "symbolic link, not followed: '" : "FIFO, not a regular file: '") +
                             name + "')");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)))
            << "a file was made where the link points";
        if (existing && *suffix) {
          std::filesystem::remove(name);
          DatabaseBackend db(db_path);
          EXPECT_EQ(db.fetch_recordings().size(), 1u) << "the refusal changed the database";
        }
      }
    }
  }
}

// The service makes the file itself before SQLite opens it, so that it is private from its
// first byte (SQLite gives the journal files the database file's mode).
TEST(DatabaseFileTest, PrivateCreationFollowsNoLinkWaitsOnNoFifoAndTruncatesNothing) {
  testsupport::TempDir dir;
  const std::string path = dir.file("trelane.db");
  const std::string target = dir.file("nologin");
  struct stat st {};

  // Missing: made empty, owner only.
  DatabaseBackend::create_private_file(path);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Existing and open to others: made private through its descriptor, its bytes kept.
  testsupport::write_file(path, "our rows");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  DatabaseBackend::create_private_file(path);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::read_file(path), "our rows");

  // A dangling link, a link to a file open to others, a FIFO, a device (a copy of
  // /dev/null, where the test may make one), a folder: refused by name.
  for (const char* planted : {"dangling link", "link to a file", "FIFO", "character device", "folder"}) {
    SCOPED_TRACE(planted);
    std::filesystem::remove(path);
    std::filesystem::remove(target);
    const std::string p(planted);
    if (p == "link to a file") {
      testsupport::write_file(target, "someone else's\n");
      ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    }
    if (p.starts_with("link") || p.starts_with("dangling")) std::filesystem::create_symlink(target, path);
    if (p == "FIFO") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (p == "folder") std::filesystem::create_directory(path);
    if (p == "character device" && ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) continue;
    const auto said = run_in_child([&] {
      DatabaseBackend::create_private_file(path);
      return std::string("made");
    });
    ASSERT_TRUE(said.has_value()) << "the creation waited";
    const std::string kind = p == "FIFO"               ? "FIFO, not a regular file: '"
                             : p == "folder"           ? "folder, not a regular file: '"
                             : p == "character device" ? "character device, not a regular file: '"
                                                       : "symbolic link, not followed: '";
    EXPECT_EQ(*said, "threw: unable to open database file (" + kind + path + "')");
    if (p == "dangling link") {
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
    }
    if (p == "link to a file") {
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << "the mode of the file behind the link was changed";
      EXPECT_EQ(testsupport::read_file(target), "someone else's\n");
    }
    std::filesystem::remove(path);
  }
}

// The look-up indexes came after the first release. A file of the version before them gains
// them at its first start, which says so first; when the build fails (a nearly full disk,
// here a file-size limit), the database opens with its rows all the same, says so once, and
// the next start builds them.
TEST(DatabaseSchemaTest, IndexBuildThatFailsIsRolledBackAndTriedAgainAtTheNextStart) {
  testsupport::TempDir dir;
  const std::string path = dir.file("trelane.db");
  constexpr int kRows = 20000;
  {
    DatabaseBackend db(path);
    db.close();
    RawDb raw(path);
    // Long names, as a recordings tree gives them, and one open row in a hundred.
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
        ")\n"
        "INSERT INTO recordings (uid, created_at, duration_s, esn, file_path)\n"
        "SELECT 'u' || i, '2024-05-01T10:00:00', CASE WHEN i % 100 = 0 THEN 0 ELSE 4.5 END, 'ESN1',\n"
        "       '/var/lib/trelane/recordings/2024-05-01/Some County Fire/Dispatch Channel/' || printf('%08d', i) ||\n"
        "       '_Some County Fire_Dispatch Channel_154.4300.mp3'\n"
        "FROM n");
    raw.exec("DROP INDEX idx_rec_file_path; DROP INDEX idx_rec_open");
  }
  const std::string held =
      "/var/lib/trelane/recordings/2024-05-01/Some County Fire/Dispatch Channel/00012345_Some County Fire_Dispatch "
      "Channel_154.4300.mp3";
  const auto indexes = [&] {
    return join(RawDb(path).column("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                                   "ORDER BY name"),
                " ");
  };
  ASSERT_EQ(indexes(), "idx_rec_created idx_rec_esn");

  constexpr rlim_t kLimit = 512 * 1024;  // the index alone needs several times this
  const auto said = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{kLimit, kLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    LogCapture cap;
    DatabaseBackend db(path);
    RecordingQuery all_rows;
    all_rows.limit = -1;
    RecordingQuery open_rows = all_rows;
    open_rows.filter_dur_max = 0.0;
    struct stat wal {};
    ::stat((path + "-wal").c_str(), &wal);
    std::string out;
    for (const auto& l : without_times(cap.lines())) {
      // SQLite's words for the failed write vary with how the limit meets it.
      out += (l.starts_with("WARNING ") ? std::regex_replace(l, std::regex(R"(idx_rec_open \(.*\) --)"),
                                                             "idx_rec_open (...) --")
                                        : l) +
             "\n";
    }
    out += "rows " + std::to_string(db.fetch_recordings(all_rows).size()) + ", open rows " +
           std::to_string(db.fetch_recordings(open_rows).size()) + ", name held " +
           (db.is_file_path_held(held) ? "yes" : "no") + ", indexes " + indexes() +
           ", WAL given back " + (wal.st_size < static_cast<off_t>(kLimit) / 2 ? "yes" : "no");
    return out;
  });
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(*said,
            "INFO DB connected: " + path + "\n" + indexes_announced(kRows) +
                "\n"
                "WARNING DB migration: could not build indexes idx_rec_file_path, idx_rec_open (...) -- the database "
                "opens all the same: finding whether a recording's name is taken and the unfinished recordings at "
                "start read the whole table until the build succeeds; it is tried again at the next start\n"
                "INFO DB schema OK\n"
                "rows 20000, open rows 200, name held yes, indexes idx_rec_created idx_rec_esn, WAL given back yes");

  LogCapture cap;
  DatabaseBackend db(path);
  EXPECT_THAT(without_times(cap.lines()), ElementsAre("INFO DB connected: " + path, indexes_announced(kRows),
                                                      kIndexesBuilt, "INFO DB schema OK"));
  EXPECT_EQ(indexes(), "idx_rec_created idx_rec_esn idx_rec_file_path idx_rec_open");
  EXPECT_TRUE(db.is_file_path_held(held));
  RecordingQuery all_rows;
  all_rows.limit = -1;
  EXPECT_EQ(db.fetch_recordings(all_rows).size(), static_cast<size_t>(kRows));
}

}  // namespace
}  // namespace korvel
