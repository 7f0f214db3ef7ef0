#include "core/upload_common.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/thread.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using testsupport::TempDir;
using testsupport::wait_until;

// ---------------------------------------------------------------------------------------
// RetryScheduler

struct Recorder {
  Mutex mu;
  std::vector<int> order GUARDED_BY(mu);
  void add(int v) {
    MutexLock l(mu);
    order.push_back(v);
  }
  std::vector<int> get() {
    MutexLock l(mu);
    return order;
  }
};

int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& t : list_threads()) n += t.name == name;
  return n;
}

TEST(UploadCommonRetryScheduler, RunsInDueOrderOnOneThread) {
  auto rec = std::make_shared<Recorder>();
  RetryScheduler sched("test-retry-a");
  // Scheduled out of order; equal delays keep the order they were scheduled in.
  EXPECT_TRUE(sched.schedule(0.20, [rec] { rec->add(3); }));
  EXPECT_TRUE(sched.schedule(0.05, [rec] { rec->add(1); }));
  EXPECT_TRUE(sched.schedule(0.10, [rec] { rec->add(2); }));
  EXPECT_TRUE(sched.schedule(0.20, [rec] { rec->add(4); }));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(sched.schedule(30.0, [rec] { rec->add(99); }));
  ASSERT_TRUE(wait_until([&] { return rec->get().size() == 4; }));
  EXPECT_EQ(threads_named("test-retry-a"), 1);
  EXPECT_EQ(rec->get(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(sched.waiting(), 40u);
}

TEST(UploadCommonRetryScheduler, StopDropsWaitingActionsAndEndsTheThread) {
  auto rec = std::make_shared<Recorder>();
  auto held = std::make_shared<int>(7);
  {
    RetryScheduler sched("test-retry-b");
    sched.schedule(30.0, [rec, held] { rec->add(1); });
    // An action that raises does not end the scheduler.
    sched.schedule(0.0, [] { throw std::runtime_error("boom"); });
    sched.schedule(0.01, [rec] { rec->add(2); });
    ASSERT_TRUE(wait_until([&] { return rec->get().size() == 1; }));
    sched.stop();
    sched.stop();
    EXPECT_EQ(sched.waiting(), 0u);
    EXPECT_FALSE(sched.schedule(0.0, [rec] { rec->add(3); }));
    EXPECT_EQ(held.use_count(), 1);  // the dropped action let go of what it held
  }
  EXPECT_TRUE(wait_until([] { return threads_named("test-retry-b") == 0; }));
  EXPECT_EQ(rec->get(), std::vector<int>{2});
}

// ---------------------------------------------------------------------------------------
// The local file after an upload

class UploadCommonDb : public ::testing::Test {
 protected:
  void SetUp() override { db_ = std::make_shared<DatabaseBackend>(dir_.file("t.db")); }
  void TearDown() override { db_->close(); }
  int64_t add_row(const std::string& path, double started_at = 1767225600.0) {
    RecordingFields f;
    f.esn = "ESN";
    f.system = "Sys";
    return db_->insert_recording(f, path, started_at, 4.0);
  }
  TempDir dir_;
  std::shared_ptr<DatabaseBackend> db_;
};

ConfigMap upload_cfg(const std::string& s3_enabled, const std::string& s3_after,
                     const std::string& ftp_enabled, const std::string& ftp_after) {
  ConfigMap cfg;
  cfg.set("s3", "enabled", s3_enabled);
  cfg.set("s3", "after_upload", s3_after);
  cfg.set("ftp", "enabled", ftp_enabled);
  cfg.set("ftp", "after_upload", ftp_after);
  return cfg;
}

TEST_F(UploadCommonDb, LocalFileGoesOnlyWhenEveryEnabledDestinationIsDone) {
  struct Case {
    const char* name;
    ConfigMap cfg;
    std::optional<std::string> s3_state;  // the other destination's state in the row
    LocalFileAction expected;
  };
  using A = LocalFileAction;
  const std::vector<Case> cases = {
      {"ftp only, delete", upload_cfg("false", "keep", "true", "delete"), std::nullopt, A::Delete},
      {"ftp only, keep", upload_cfg("false", "delete", "true", "keep"), std::nullopt, A::Keep},
      {"case matters", upload_cfg("false", "keep", "true", "Delete"), std::nullopt, A::Keep},
      {"s3 pending", upload_cfg("true", "keep", "true", "delete"), "PENDING", A::Postpone},
      {"s3 failed", upload_cfg("TRUE", "keep", "true", "delete"), "FAILED", A::Postpone},
      {"s3 never queued", upload_cfg("true", "keep", "true", "delete"), std::nullopt, A::Postpone},
      {"s3 done", upload_cfg("true", "keep", "true", "delete"), "DONE", A::Delete},
      // The deletion FTP asked for is carried out by whichever finishes last.
      {"s3 asks, ftp last", upload_cfg("true", "delete", "true", "keep"), "DONE", A::Delete},
      {"s3 disabled, its state ignored", upload_cfg("false", "keep", "true", "delete"), "FAILED",
       A::Delete},
      {"ftp counts as enabled when it finished", upload_cfg("false", "keep", "false", "delete"),
       std::nullopt, A::Delete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = add_row(dir_.file("a.mp3"));
    if (c.s3_state) db_->update_s3_state(id, *c.s3_state);
    db_->update_ftp_state(id, "DONE", "x/a.mp3");
    EXPECT_EQ(local_file_action(c.cfg, db_.get(), id, UploadDestination::Ftp), c.expected);
  }
}

// A job stamps its row's hand-over and its file when the attempt starts; once the
// destination has confirmed, it marks DONE (and may act on the file) only when neither the
// row nor the file has moved on meanwhile.
TEST_F(UploadCommonDb, AnUploadIsMarkedDoneOnlyForTheVersionItSent) {
  struct Case {
    const char* name;
    std::function<void(int64_t id, const std::string& path)> meanwhile;
    UploadEnd expected;
    bool with_row = true;
  };
  auto append = [](const std::string& path) {
    testsupport::write_file(path, testsupport::read_file(path) + "more audio");
  };
  const std::vector<Case> cases = {
      {"nothing happened", [](int64_t, const std::string&) {}, UploadEnd::Done},
      {"continued and handed over again",
       [&](int64_t id, const std::string& path) {
         append(path);
         db_->update_duration_and_pending(id, 9.0, true, true);
       },
       UploadEnd::Superseded},
      {"handed over again, file untouched",
       [&](int64_t id, const std::string&) { db_->update_duration_and_pending(id, 4.0, true, true); },
       UploadEnd::Superseded},
      {"a continuation is being written into the row",
       [&](int64_t id, const std::string& path) {
         db_->mark_continuation_open(id, static_cast<int64_t>(testsupport::read_file(path).size()));
       },
       UploadEnd::Superseded},
      {"joined, not yet handed over", [&](int64_t, const std::string& path) { append(path); },
       UploadEnd::Superseded},
      {"replaced by another file of the same size",
       [](int64_t, const std::string& path) {
         testsupport::write_file(path + ".new", std::string(testsupport::read_file(path).size(), 'x'));
         std::filesystem::rename(path + ".new", path);
       },
       UploadEnd::Superseded},
      // What was sent is still the last version: the row may say so.
      {"removed by someone else", [](int64_t, const std::string& path) { ::unlink(path.c_str()); },
       UploadEnd::Done},
      {"row deleted", [&](int64_t id, const std::string&) { db_->delete_record(id); }, UploadEnd::Superseded},
      {"no row, file untouched", [](int64_t, const std::string&) {}, UploadEnd::Done, false},
      {"no row, file extended", [&](int64_t, const std::string& path) { append(path); }, UploadEnd::Superseded,
       false},
  };
  int n = 0;
  for (UploadDestination dest : {UploadDestination::S3, UploadDestination::Ftp}) {
    const char* state = dest == UploadDestination::S3 ? "s3_state" : "ftp_state";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(destination_section(dest)) + ": " + c.name);
      const std::string path = dir_.file("r" + std::to_string(++n) + ".mp3");
      testsupport::write_file(path, "ID3 and the audio of a recording");
      int64_t id = add_row(path);
      db_->update_duration_and_pending(id, 4.0, true, true);
      DatabaseBackend* db = c.with_row ? db_.get() : nullptr;
      const UploadStart start = begin_upload_attempt(db, id, path);
      EXPECT_EQ(start.handover_seq, c.with_row ? std::optional<int64_t>(1) : std::nullopt);
      EXPECT_EQ(start.file.size, 32);
      c.meanwhile(id, path);
      EXPECT_EQ(finish_upload_attempt(db, id, dest, "key", start, path), c.expected);
      auto row = db_->get_by_id(id);
      if (!row) continue;
      const bool marked = (*row)[state] == DbValue("DONE");
      EXPECT_EQ(marked, c.with_row && c.expected == UploadEnd::Done);
    }
  }
  // A file that cannot be read fails the attempt's start with the system's error text.
  try {
    begin_upload_attempt(db_.get(), 1, dir_.file("none.mp3"));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + dir_.file("none.mp3") + "'");
  }
}

TEST_F(UploadCommonDb, AFileFoundGoneFailsTheRowUnlessThatDestinationIsDone) {
  struct Case {
    UploadDestination dest;
    std::optional<std::string> own_state;  // before the job finds its file gone
    bool other_done;                       // the other destination's state is DONE
    bool marked;
  };
  using D = UploadDestination;
  const std::vector<Case> cases = {
      {D::Ftp, std::nullopt, false, true}, {D::Ftp, "PENDING", true, true},
      {D::Ftp, "UPLOADING", false, true},  {D::Ftp, "FAILED", false, true},
      {D::Ftp, "DONE", false, false},      {D::S3, "PENDING", true, true},
      {D::S3, "UPLOADING", false, true},   {D::S3, "DONE", false, false},
  };
  auto text = [&](int64_t id, const char* column) -> std::optional<std::string> {
    auto row = db_->get_by_id(id);
    const DbValue* v = row ? row->find(column) : nullptr;
    if (v && v->is_text()) return v->as_text();
    return std::nullopt;
  };
  for (const auto& c : cases) {
    const bool s3 = c.dest == D::S3;
    SCOPED_TRACE(std::string(s3 ? "s3 " : "ftp ") + c.own_state.value_or("null"));
    int64_t id = add_row(dir_.file("a.mp3"));
    auto set_own = [&](const std::string& st, const std::string& where) {
      if (s3) db_->update_s3_state(id, st, where);
      else db_->update_ftp_state(id, st, where);
    };
    auto set_other = [&](const std::string& st, const std::string& where) {
      if (s3) db_->update_ftp_state(id, st, where);
      else db_->update_s3_state(id, st, where);
    };
    if (c.own_state) set_own(*c.own_state, *c.own_state == "DONE" ? "x/a.mp3" : "");
    if (c.other_done) set_other("DONE", "y/a.mp3");
    EXPECT_EQ(mark_file_gone(*db_, id, c.dest), c.marked);
    const char* state_col = s3 ? "s3_state" : "ftp_state";
    const char* where_col = s3 ? "s3_key" : "ftp_path";
    const char* error_col = s3 ? "s3_error" : "ftp_error";
    if (c.marked) {
      EXPECT_EQ(text(id, state_col), "FAILED");
      EXPECT_EQ(text(id, error_col), "file not found");
    } else {
      EXPECT_EQ(text(id, state_col), "DONE");
      EXPECT_EQ(text(id, where_col), "x/a.mp3");
      EXPECT_EQ(text(id, error_col), std::nullopt);
    }
    // The other destination's state is its own.
    EXPECT_EQ(text(id, s3 ? "ftp_state" : "s3_state"),
              c.other_done ? std::optional<std::string>("DONE") : std::nullopt);
  }
}

TEST_F(UploadCommonDb, WithoutARowOnlyASoleDestinationDeletes) {
  ConfigMap both = upload_cfg("true", "keep", "true", "delete");
  ConfigMap ftp_only = upload_cfg("false", "keep", "true", "delete");
  EXPECT_EQ(local_file_action(both, nullptr, std::nullopt, UploadDestination::Ftp),
            LocalFileAction::Postpone);
  EXPECT_EQ(local_file_action(both, db_.get(), 12345, UploadDestination::Ftp),
            LocalFileAction::Postpone);
  EXPECT_EQ(local_file_action(ftp_only, nullptr, std::nullopt, UploadDestination::Ftp),
            LocalFileAction::Delete);
  // An unreadable row keeps the file.
  db_->close();
  EXPECT_EQ(local_file_action(both, db_.get(), 1, UploadDestination::Ftp), LocalFileAction::Postpone);
  db_ = std::make_shared<DatabaseBackend>(dir_.file("t.db"));
}

TEST_F(UploadCommonDb, UnfinishedUploadsAreOldestFirstWithTheirFiles) {
  auto file = [&](const std::string& name) {
    testsupport::write_file(dir_.file(name), "mp3");
    return dir_.file(name);
  };
  int64_t newer = add_row(file("newer.mp3"), 1767225700.0);
  int64_t older = add_row(file("older.mp3"), 1767225600.0);
  int64_t gone = add_row(dir_.file("gone.mp3"), 1767225500.0);
  int64_t done = add_row(file("done.mp3"), 1767225400.0);
  int64_t failed = add_row(file("failed.mp3"), 1767225400.0);
  int64_t none = add_row(file("none.mp3"), 1767225400.0);
  db_->update_ftp_state(newer, "PENDING");
  db_->update_ftp_state(older, "UPLOADING", "", "timed out");
  db_->update_ftp_state(gone, "PENDING");
  db_->update_ftp_state(done, "DONE", "done.mp3");
  db_->update_ftp_state(failed, "FAILED", "", "550 no");
  db_->update_s3_state(none, "PENDING");
  (void)none;

  auto ftp = unfinished_uploads(*db_, UploadDestination::Ftp);
  ASSERT_EQ(ftp.size(), 2u);
  EXPECT_EQ(ftp[0].rec_id, older);
  EXPECT_EQ(ftp[0].path, dir_.file("older.mp3"));
  EXPECT_EQ(ftp[1].rec_id, newer);
  auto s3 = unfinished_uploads(*db_, UploadDestination::S3);
  ASSERT_EQ(s3.size(), 1u);
  EXPECT_EQ(s3[0].rec_id, none);
  // The row whose file is gone fails as an attempt would fail it, instead of waiting for
  // a file that never comes back; the other destination's state is its own.
  const RecordingRow g = *db_->get_by_id(gone);
  EXPECT_EQ(g["ftp_state"].as_text(), "FAILED");
  EXPECT_EQ(g["ftp_error"].as_text(), "file not found");
  EXPECT_TRUE(g["s3_state"].is_null());
  EXPECT_TRUE(unfinished_uploads(*db_, UploadDestination::Ftp).size() == 2u);
  EXPECT_TRUE(db_->fetch_unfinished_ftp().size() == 2u) << "nothing is left unfinished for ever";
}

}  // namespace
}  // namespace korvel
