#include "core/recovery.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/mp3_encoder.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using testsupport::LogCapture;
using testsupport::run_command;

struct UploadCall {
  std::string uploader, path, root;
  bool with_db = false;
  std::optional<int64_t> rec_id;
};

// Marks the row PENDING as the real uploaders do, and remembers the call.
class FakeUploader : public RecordingUploader {
 public:
  FakeUploader(std::string name, std::vector<UploadCall>* calls)
      : name_(std::move(name)), calls_(calls) {}
  void enqueue(const std::string& local_path, const std::string& recordings_root,
               std::shared_ptr<DatabaseBackend> db, std::optional<int64_t> rec_id) override {
    if (db && rec_id) {
      if (name_ == "s3") db->update_s3_state(*rec_id, S3State::PENDING);
      else db->update_ftp_state(*rec_id, FtpState::PENDING);
    }
    calls_->push_back(UploadCall{name_, local_path, recordings_root, db != nullptr, rec_id});
  }

 private:
  std::string name_;
  std::vector<UploadCall>* calls_;
};

// An MP3 file as the recorder leaves it when the process dies mid-recording: encoded audio
// on disk, no final frames, no trailer (the muxer's Info frame still a placeholder).
void write_cut_mp3(const std::string& path, double seconds) {
  Mp3Encoder enc(path, 16000);
  const std::string pcm = testsupport::sine_pcm(static_cast<int>(seconds * 8000), 440.0);
  enc.encode(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
}  // destroyed without finish()

void write_finished_mp3(const std::string& path, double seconds) {
  Mp3Encoder enc(path, 16000);
  const std::string pcm = testsupport::sine_pcm(static_cast<int>(seconds * 8000), 440.0);
  enc.encode(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
  enc.finish();
}

// Sets the file's modification time `age` seconds before `now`.
void set_age(const std::string& path, double now, double age) {
  const double t = now - age;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string tags_of(const std::string& path) {
  return run_command("ffprobe -v error -show_entries format_tags -of default=nw=1 '" + path + "'");
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<FakeClock>(static_cast<double>(::time(nullptr)) + 3600.0);
    db = std::make_shared<DatabaseBackend>(dir.file("rec.db"), clock);
    cfg.set("recording", "folder", dir.path());
    cfg.set("s3", "enabled", "true");
    cfg.set("ftp", "enabled", "true");
    s3 = std::make_shared<FakeUploader>("s3", &calls);
    ftp = std::make_shared<FakeUploader>("ftp", &calls);
    options.clock = clock;
  }

  RecordingFields fields(const std::string& channel) {
    RecordingFields f;
    f.esn = "E1";
    f.system = "County";
    f.dept = "Fire";
    f.channel = channel;
    f.frequency = "154.4300";
    f.mod = "NFM";
    f.tone = "C136.5";
    f.rssi = "-71";
    return f;
  }

  // A row as the recorder writes it at the open; its file cut after `seconds` of audio and
  // last written an hour ago.
  int64_t interrupted(const std::string& name, double seconds) {
    const std::string path = dir.file(name);
    write_cut_mp3(path, seconds);
    set_age(path, clock->time(), 3600);
    return db->insert_recording(fields(name), path, clock->time() - 3600 - seconds, 0.0);
  }

  RecoveryResult run() { return finish_interrupted_recordings(cfg, db, s3, ftp, options); }
  RecoveryResult run_with_nothing_to_do() {
    ConfigMap none;
    auto empty = std::make_shared<DatabaseBackend>(dir.file("empty.db"), clock);
    return finish_interrupted_recordings(none, empty, s3, ftp, options);
  }

  testsupport::TempDir dir;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<DatabaseBackend> db;
  ConfigMap cfg;
  std::vector<UploadCall> calls;
  std::shared_ptr<FakeUploader> s3, ftp;
  RecoveryOptions options;
};

TEST_F(RecoveryTest, CutRecordingIsTimedFromItsAudioTaggedAndQueuedWithBothUploaders) {
  const int64_t id = interrupted("cut.mp3", 6.0);
  const double inserted_at = clock->time();  // the settle wait moves the clock on
  LogCapture capture;
  EXPECT_EQ(run(), (RecoveryResult{1, 0, 0, 0}));

  auto row = db->get_by_id(id);
  ASSERT_TRUE(row);
  const double duration = (*row)["duration_s"].as_real();
  // The encoder holds back a few frames, which a killed process never writes.
  EXPECT_GT(duration, 5.5);
  EXPECT_LE(duration, 6.0);
  EXPECT_EQ((*row)["s3_state"], DbValue("PENDING"));
  EXPECT_EQ((*row)["ftp_state"], DbValue("PENDING"));

  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].uploader, "s3");
  EXPECT_EQ(calls[1].uploader, "ftp");
  for (const auto& c : calls) {
    EXPECT_EQ(c.path, dir.file("cut.mp3"));
    EXPECT_EQ(c.root, dir.path());
    EXPECT_TRUE(c.with_db);
    EXPECT_EQ(c.rec_id, id);
  }

  // The tag of a closed recording, its start time from the row.
  const std::string tags = tags_of(dir.file("cut.mp3"));
  EXPECT_NE(tags.find("TAG:title=cut.mp3"), std::string::npos) << tags;
  EXPECT_NE(tags.find("TAG:Frequency=154.4300"), std::string::npos) << tags;
  EXPECT_NE(tags.find("TAG:RSSI=-71"), std::string::npos) << tags;
  const std::string start = format_local_time(inserted_at - 3606, "%Y-%m-%d %H:%M:%S");
  EXPECT_NE(tags.find("TAG:StartTime=" + start), std::string::npos) << tags;
  EXPECT_NE(tags.find("TAG:Duration=" + format_fixed(duration, 1) + "s"), std::string::npos) << tags;

  // The audio itself is untouched by the tag rewrite.
  auto again = detail::mp3_audio_seconds(dir.file("cut.mp3"));
  ASSERT_TRUE(again);
  EXPECT_NEAR(*again, duration, 0.01);

  // Finished once: a second start finds nothing to do.
  calls.clear();
  EXPECT_EQ(run(), RecoveryResult{});
  EXPECT_TRUE(calls.empty());
}

TEST_F(RecoveryTest, OnlyEnabledUploadersAreAsked) {
  struct Case {
    const char* s3_enabled;
    const char* ftp_enabled;
    std::vector<std::string> asked;
  };
  const Case cases[] = {{"true", "false", {"s3"}},
                        {"False", "TRUE", {"ftp"}},
                        {"no", "", {}}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.s3_enabled) + "/" + c.ftp_enabled);
    cfg.set("s3", "enabled", c.s3_enabled);
    cfg.set("ftp", "enabled", c.ftp_enabled);
    calls.clear();
    const int64_t id = interrupted("r" + std::to_string(n++) + ".mp3", 4.0);
    EXPECT_EQ(run().finished, 1);
    std::vector<std::string> asked;
    for (const auto& call : calls) asked.push_back(call.uploader);
    EXPECT_EQ(asked, c.asked);
    EXPECT_GT((*db->get_by_id(id))["duration_s"].as_real(), 3.0) << "timed even when not queued";
  }
}

TEST_F(RecoveryTest, WithoutUploadersTheRowIsLeftPendingForTheNextOnes) {
  cfg.set("ftp", "enabled", "false");
  const int64_t id = interrupted("later.mp3", 4.0);
  EXPECT_EQ(finish_interrupted_recordings(cfg, db, nullptr, nullptr, options).finished, 1);
  const auto row = *db->get_by_id(id);
  EXPECT_EQ(row["s3_state"], DbValue("PENDING"));
  EXPECT_EQ(row["ftp_state"], DbValue()) << "FTP is off";
  auto unfinished = db->fetch_unfinished_s3();
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_EQ(unfinished[0]["id"], DbValue(id));
}

TEST_F(RecoveryTest, RowsThatAreNotInterruptedAreLeftAlone) {
  // Closed normally: a duration and an upload state.
  write_finished_mp3(dir.file("closed.mp3"), 4.0);
  set_age(dir.file("closed.mp3"), clock->time(), 3600);
  const int64_t closed = db->insert_recording(fields("closed"), dir.file("closed.mp3"), clock->time() - 4000, 4.0);
  db->update_s3_state(closed, S3State::DONE);
  // Queued, but the duration could not be stored: the uploader has it.
  const int64_t queued = interrupted("queued.mp3", 4.0);
  db->update_ftp_state(queued, FtpState::FAILED, "", "550");
  // Timed, upload off everywhere.
  const int64_t timed = db->insert_recording(fields("timed"), dir.file("closed.mp3"), clock->time() - 4000, 4.0);

  EXPECT_EQ(run(), RecoveryResult{});
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ((*db->get_by_id(queued))["duration_s"].as_real(), 0.0);
  EXPECT_EQ((*db->get_by_id(timed))["s3_state"], DbValue());
  EXPECT_EQ(tags_of(dir.file("queued.mp3")).find("StartTime"), std::string::npos);
}

TEST_F(RecoveryTest, RowWithoutItsFileIsLeftAsItIsWithOneLine) {
  const int64_t gone = interrupted("gone.mp3", 4.0);
  ASSERT_EQ(::unlink(dir.file("gone.mp3").c_str()), 0);
  const int64_t kept = interrupted("kept.mp3", 4.0);
  const auto before = db->get_by_id(gone);
  LogCapture capture;
  EXPECT_EQ(run(), (RecoveryResult{1, 1, 0, 0}));
  EXPECT_EQ(db->get_by_id(gone), before);
  size_t lines = 0;
  for (const auto& l : capture.lines()) {
    if (l.find("gone.mp3") != std::string::npos) {
      ++lines;
      EXPECT_EQ(l.rfind("WARNING Interrupted recording id=" + std::to_string(gone) + ": file is gone", 0), 0u) << l;
    }
  }
  EXPECT_EQ(lines, 1u);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rec_id, kept);
}

TEST_F(RecoveryTest, FileWithoutAudioIsLeftAsItIs) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"empty.mp3", ""},
                        {"text.mp3", std::string(4000, 'x')},
                        {"header_only.mp3", ""}};
  for (const auto& c : cases) {
    if (std::string(c.name) == "header_only.mp3") {
      Mp3Encoder enc(dir.file(c.name), 16000);  // killed before the first frame
    } else {
      testsupport::write_file(dir.file(c.name), c.bytes);
    }
    set_age(dir.file(c.name), clock->time(), 3600);
    db->insert_recording(fields(c.name), dir.file(c.name), clock->time() - 3600, 0.0);
  }
  EXPECT_EQ(run(), (RecoveryResult{0, 0, 3, 0}));
  EXPECT_TRUE(calls.empty());
}

// The injected clock of these tests, with a hook run inside each sleep: what happens to
// the files (or to the wall clock) while recovery waits for them to settle.
class HookClock : public FakeClock {
 public:
  using FakeClock::FakeClock;
  std::function<void(double)> during_sleep;
  mutable std::vector<double> sleeps;
  void sleep(double seconds) const override {
    sleeps.push_back(seconds);
    FakeClock::sleep(seconds);
    if (during_sleep) during_sleep(seconds);
  }
};

void append(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST_F(RecoveryTest, FileThatSettlesIsFinishedAndAGrowingOneLeftForTheNextStart) {
  auto hook = std::make_shared<HookClock>(clock->time(), 500.0);
  options.clock = hook;
  options.quiet_seconds = 5.0;
  const int64_t fresh = interrupted("fresh.mp3", 4.0);
  set_age(dir.file("fresh.mp3"), hook->time(), 1.0);
  const int64_t growing = interrupted("growing.mp3", 4.0);
  const std::string growing_path = dir.file("growing.mp3");
  const auto before = db->get_by_id(growing);
  // Someone still writes this one while recovery waits, with the mtime it had (a writer
  // that keeps the time, or a coarse clock): the size alone gives it away.
  hook->during_sleep = [&](double) {
    struct stat st {};
    ASSERT_EQ(::stat(growing_path.c_str(), &st), 0);
    append(growing_path, std::string(417, '\xff'));
    timespec keep[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, growing_path.c_str(), keep, 0), 0);
  };
  const double mono_before = hook->monotonic();
  EXPECT_EQ(run(), (RecoveryResult{1, 0, 0, 1}));
  EXPECT_EQ(hook->sleeps.size(), 1u) << "one settle wait for every file at once";
  EXPECT_NEAR(hook->monotonic() - mono_before, 5.0, 0.01) << "the whole settle interval, monotonic";
  EXPECT_GT((*db->get_by_id(fresh))["duration_s"].as_real(), 3.0);
  EXPECT_EQ(db->get_by_id(growing), before);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rec_id, fresh);
}

// After a power cut on a board without a real-time clock the clock at boot is behind the
// times the files were last written at: a file "from the future" that does not change is
// finished in this run, and the settle wait is not stretched by how far ahead it looks.
TEST_F(RecoveryTest, FileWrittenAheadOfTheClockIsFinishedInThatRun) {
  auto hook = std::make_shared<HookClock>(clock->time(), 500.0);
  options.clock = hook;
  options.quiet_seconds = 5.0;
  const int64_t ahead = interrupted("ahead.mp3", 4.0);
  set_age(dir.file("ahead.mp3"), hook->time(), -86400.0 * 30);
  const int64_t just_ahead = interrupted("just_ahead.mp3", 4.0);
  set_age(dir.file("just_ahead.mp3"), hook->time(), -2.0);
  const double mono_before = hook->monotonic();
  LogCapture capture;
  EXPECT_EQ(run(), (RecoveryResult{2, 0, 0, 0}));
  EXPECT_NEAR(hook->monotonic() - mono_before, 5.0, 0.01);
  for (int64_t id : {ahead, just_ahead}) {
    const auto row = *db->get_by_id(id);
    EXPECT_GT(row["duration_s"].as_real(), 3.0) << id;
    EXPECT_EQ(row["s3_state"], DbValue("PENDING")) << id;
  }
  EXPECT_EQ(calls.size(), 4u);
  for (const auto& l : capture.lines()) EXPECT_EQ(l.find("still being written"), std::string::npos) << l;
}

// The wall clock may be stepped (NTP after boot) while recovery waits: the decision does
// not move with it, either way.
TEST_F(RecoveryTest, WallClockSteppedDuringTheWaitChangesNothing) {
  for (double step : {-7200.0, +7200.0}) {
    SCOPED_TRACE(step);
    auto hook = std::make_shared<HookClock>(clock->time(), 500.0);
    options.clock = hook;
    calls.clear();
    const std::string name = step < 0 ? "back.mp3" : "fwd.mp3";
    const int64_t quiet = interrupted(name, 4.0);
    set_age(dir.file(name), hook->time(), 0.5);
    const std::string busy_name = "busy_" + name;
    const int64_t busy = interrupted(busy_name, 4.0);
    hook->during_sleep = [&](double) {
      hook->set_time(hook->time() + step);
      append(dir.file(busy_name), std::string(100, '\xff'));
    };
    EXPECT_EQ(run(), (RecoveryResult{1, 0, 0, 1}));
    EXPECT_GT((*db->get_by_id(quiet))["duration_s"].as_real(), 3.0);
    EXPECT_EQ((*db->get_by_id(busy))["duration_s"].as_real(), 0.0);
    // Left for later, then finished by the next start once it has settled.
    hook->during_sleep = nullptr;
    calls.clear();
    EXPECT_EQ(run(), (RecoveryResult{1, 0, 0, 0}));
    EXPECT_GT((*db->get_by_id(busy))["duration_s"].as_real(), 3.0);
  }
}

TEST_F(RecoveryTest, NoWaitWhenNoCandidateHasAFile) {
  auto hook = std::make_shared<HookClock>(clock->time(), 500.0);
  options.clock = hook;
  interrupted("gone.mp3", 4.0);
  ASSERT_EQ(::unlink(dir.file("gone.mp3").c_str()), 0);
  EXPECT_EQ(run(), (RecoveryResult{0, 1, 0, 0}));
  EXPECT_TRUE(hook->sleeps.empty());
  EXPECT_EQ(run_with_nothing_to_do(), RecoveryResult{});
  EXPECT_TRUE(hook->sleeps.empty());
}

TEST_F(RecoveryTest, ClosedDatabaseIsLoggedNotThrown) {
  interrupted("a.mp3", 4.0);
  db->close();
  LogCapture capture;
  EXPECT_EQ(run(), RecoveryResult{});
  ASSERT_FALSE(capture.lines().empty());
  EXPECT_EQ(capture.lines()[0], "ERROR Interrupted recordings: database read error: database is closed");
  EXPECT_EQ(finish_interrupted_recordings(cfg, nullptr, s3, ftp, options), RecoveryResult{});
}

TEST(RecoveryAudioTest, LengthOfFinishedAndCutFiles) {
  testsupport::TempDir dir;
  write_finished_mp3(dir.file("done.mp3"), 10.0);
  write_cut_mp3(dir.file("cut.mp3"), 10.0);
  auto done = detail::mp3_audio_seconds(dir.file("done.mp3"));
  auto cut = detail::mp3_audio_seconds(dir.file("cut.mp3"));
  ASSERT_TRUE(done && cut);
  // A finished file carries the encoder's delay and padding: up to three frames more.
  EXPECT_GE(*done, 10.0);
  EXPECT_LE(*done, 10.0 + 3 * 0.072);
  EXPECT_GT(*cut, 9.5);
  EXPECT_LE(*cut, 10.0);
  EXPECT_FALSE(detail::mp3_audio_seconds(dir.file("missing.mp3")));
}

TEST(RecoveryAudioTest, LocalTimeTextOfARow) {
  const double t = 1767600000.0;
  EXPECT_EQ(detail::parse_local_iso(DatabaseBackend::iso_local(t)), t);
  for (const char* bad : {"", "2026-01-05", "2026-01-05T07:08:09.5", "yesterday", "2026-13-45T99:00:00"}) {
    EXPECT_FALSE(detail::parse_local_iso(bad)) << bad;
  }
}

}  // namespace
}  // namespace korvel
