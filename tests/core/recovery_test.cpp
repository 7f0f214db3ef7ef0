#include "core/recovery.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/ftp_uploader.h"
#include "core/mp3_encoder.h"
#include "core/s3_uploader.h"
#include "peers/pyftpd.h"
#include "peers/s3_peer.h"
#include "support/creds_fixture.h"
#include "support/log_capture.h"
#include "support/recording_fixture.h"
#include "support/test_support.h"

extern char** environ;

namespace korvel {

void PrintTo(const DbValue& v, std::ostream* os) { *os << v.repr(); }

namespace {

using testsupport::audio_after_tags;
using testsupport::LogCapture;
using testsupport::read_file;
using testsupport::run_command;
namespace fs = std::filesystem;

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

void write_finished_mp3(const std::string& path, double seconds, double hz = 440.0) {
  Mp3Encoder enc(path, 16000);
  const std::string pcm = testsupport::sine_pcm(static_cast<int>(seconds * 8000), hz);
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

// The audio frames of an MP3 file: what follows its tags and its header frame.
std::string frames_of(const std::string& bytes) { return testsupport::mp3_shape(bytes).audio; }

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

TEST_F(RecoveryTest, ClosedRowsAreLeftAloneAndEveryOpenOneIsTakenUpWhateverItsStates) {
  // Closed normally: a duration and an upload state.
  write_finished_mp3(dir.file("closed.mp3"), 4.0);
  set_age(dir.file("closed.mp3"), clock->time(), 3600);
  const int64_t closed = db->insert_recording(fields("closed"), dir.file("closed.mp3"), clock->time() - 4000, 4.0);
  db->update_s3_state(closed, S3State::DONE);
  // Timed, upload off everywhere.
  const int64_t timed = db->insert_recording(fields("timed"), dir.file("closed.mp3"), clock->time() - 4000, 4.0);
  // Open, with states a job wrote meanwhile (a continuation whose hand-over never came, or
  // a job of an earlier hand-over): no duration means nobody has handed this file over.
  const int64_t queued = interrupted("queued.mp3", 4.0);
  db->update_ftp_state(queued, FtpState::FAILED, "", "550");
  const int64_t uploaded = interrupted("uploaded.mp3", 4.0);
  db->update_s3_state(uploaded, S3State::DONE, "k");
  db->update_ftp_state(uploaded, FtpState::DONE, "p");
  // Marked open by a continuation whose part was joined before the crash: the file is
  // longer than what was handed over.
  db->mark_continuation_open(uploaded, static_cast<int64_t>(fs::file_size(dir.file("uploaded.mp3")) / 2));

  EXPECT_EQ(run(), (RecoveryResult{2, 0, 0, 0}));
  EXPECT_EQ(db->get_by_id(closed)->find("duration_s")->as_real(), 4.0);
  EXPECT_EQ((*db->get_by_id(timed))["s3_state"], DbValue());
  EXPECT_EQ(tags_of(dir.file("closed.mp3")).find("StartTime"), std::string::npos);
  ASSERT_EQ(calls.size(), 4u);
  for (int64_t id : {queued, uploaded}) {
    const auto row = *db->get_by_id(id);
    EXPECT_GT(row["duration_s"].as_real(), 3.0) << id;
    EXPECT_EQ(row["s3_state"], DbValue("PENDING")) << id;
    EXPECT_EQ(row["ftp_state"], DbValue("PENDING")) << id;
  }
  EXPECT_NE(tags_of(dir.file("queued.mp3")).find("StartTime"), std::string::npos);
}

// Rows that an earlier version closed at 0.00 s, or below 0 after a step of the clock, read
// as open. One that a destination holds (DONE), its file as it was handed over, is closed
// once with the audio its file holds (the least length when the file is gone): a
// destination that holds it stays DONE, an enabled one that does not gets the file when it
// is still there and is not asked for a file that is gone; never warned about at every start.
TEST_F(RecoveryTest, RowsUploadedEverywhereAndReadAsOpenAreClosedOnceAsTheyAre) {
  const int64_t zero = interrupted("zero.mp3", 4.0);
  const std::string zero_bytes = read_file(dir.file("zero.mp3"));
  write_cut_mp3(dir.file("stepped.mp3"), 3.0);
  const int64_t stepped = db->insert_recording(fields("stepped"), dir.file("stepped.mp3"), clock->time() - 4000, -2.5);
  const int64_t gone = interrupted("gone.mp3", 4.0);
  ASSERT_EQ(::unlink(dir.file("gone.mp3").c_str()), 0);
  // Uploaded to S3 at a time when FTP was off.
  const int64_t half = interrupted("half.mp3", 4.0);
  const std::string half_bytes = read_file(dir.file("half.mp3"));
  const int64_t half_gone = interrupted("half_gone.mp3", 4.0);
  ASSERT_EQ(::unlink(dir.file("half_gone.mp3").c_str()), 0);  // removed after its upload
  for (int64_t id : {zero, stepped, gone, half, half_gone}) db->update_s3_state(id, S3State::DONE, "k");
  for (int64_t id : {zero, stepped, gone}) db->update_ftp_state(id, FtpState::DONE, "p");

  LogCapture capture;
  RecoveryResult expected{1, 0, 0, 0};
  expected.reclosed = 4;
  EXPECT_EQ(run(), expected);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uploader, "ftp") << "S3 holds it already";
  EXPECT_EQ(calls[0].path, dir.file("half.mp3"));
  EXPECT_EQ(read_file(dir.file("zero.mp3")), zero_bytes) << "its copies are what it is";
  EXPECT_EQ(audio_after_tags(read_file(dir.file("half.mp3"))), audio_after_tags(half_bytes));
  struct Want {
    int64_t id;
    double seconds;
    DbValue ftp;
  };
  for (const Want& w : {Want{zero, *detail::mp3_audio_seconds(dir.file("zero.mp3")), DbValue("DONE")},
                        Want{stepped, *detail::mp3_audio_seconds(dir.file("stepped.mp3")), DbValue("DONE")},
                        Want{gone, 0.01, DbValue("DONE")},
                        Want{half, *detail::mp3_audio_seconds(dir.file("half.mp3")), DbValue("PENDING")},
                        Want{half_gone, 0.01, DbValue()}}) {
    const RecordingRow row = *db->get_by_id(w.id);
    EXPECT_NEAR(row["duration_s"].as_real(), w.seconds, 0.0051) << w.id;
    EXPECT_EQ(row["s3_state"], DbValue("DONE")) << w.id;
    EXPECT_EQ(row["s3_key"], DbValue("k")) << w.id;
    EXPECT_EQ(row["ftp_state"], w.ftp) << w.id;
  }

  calls.clear();
  EXPECT_EQ(run(), RecoveryResult{}) << "closed once";
  EXPECT_TRUE(calls.empty());
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("file is gone, row left"), std::string::npos) << line;
}

// A row whose file is gone and that no destination holds describes nothing any more (a
// discard cut between the removal of its file and of its row): it is removed once, with one
// line. One whose folder is gone too (a recordings disk not mounted) is left, with one line.
TEST_F(RecoveryTest, RowWithoutItsFileIsRemovedOnceUnlessItsFolderIsGone) {
  const int64_t gone = interrupted("gone.mp3", 4.0);
  ASSERT_EQ(::unlink(dir.file("gone.mp3").c_str()), 0);
  // Its whole folder gone too.
  fs::create_directory(dir.file("lost"));
  const int64_t lost = interrupted("lost/gone.mp3", 4.0);
  fs::remove_all(dir.file("lost"));
  const int64_t kept = interrupted("kept.mp3", 4.0);
  const auto before = db->get_by_id(lost);
  LogCapture capture;
  RecoveryResult expected{1, 1, 0, 0};
  expected.removed = 1;
  EXPECT_EQ(run(), expected);
  EXPECT_FALSE(db->get_by_id(gone));
  EXPECT_EQ(db->get_by_id(lost), before);
  std::vector<std::string> lines;
  for (const auto& l : capture.lines()) {
    if (l.find("gone.mp3") != std::string::npos || l.find("lost") != std::string::npos) lines.push_back(l);
  }
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {
      "INFO Interrupted recording id=" + std::to_string(gone) +
          ": file is gone and no destination holds it, row removed: " + dir.file("gone.mp3"),
      "WARNING Interrupted recording id=" + std::to_string(lost) + ": file is gone, row left as it is: " +
          dir.file("lost/gone.mp3")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rec_id, kept);

  calls.clear();
  expected = RecoveryResult{};
  expected.missing = 1;
  EXPECT_EQ(run(), expected) << "removed once";
}

// The close's minimum holds at start too, judged on the audio the file holds: a recording
// never handed over that is shorter goes with its row and is never uploaded. One handed over
// before (a continuation of it was cut) was kept at that close and stays kept.
TEST_F(RecoveryTest, RecordingShorterThanTheMinimumIsDeletedUnlessHandedOverBefore) {
  struct Case {
    const char* name;
    const char* min;  // recording.min_audio_seconds; nullptr: not set (3)
    double seconds;
    bool handed_over;
    bool kept;
  };
  const Case cases[] = {
      {"two_frames", nullptr, 0.15, false, false}, {"short", "3", 2.0, false, false},
      {"long", "3", 4.0, false, true},             {"min_eight", "8", 4.7, false, false},
      {"no_min", "0", 1.0, false, true},           {"not_a_number", "x", 2.0, false, false},
      {"uploaded_before", "8", 4.7, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.min) cfg.set("recording", "min_audio_seconds", c.min);
    calls.clear();
    const std::string name = std::string(c.name) + std::to_string(n++) + ".mp3";
    // Finished, as a process leaves it that died between the encoder's close and the row's.
    write_finished_mp3(dir.file(name), c.seconds);
    set_age(dir.file(name), clock->time(), 3600);
    const int64_t id = db->insert_recording(fields(name), dir.file(name), clock->time() - 3600, 0.0);
    if (c.handed_over) {
      db->update_duration_and_pending(id, 4.0, true, true);
      db->update_s3_state(id, S3State::DONE, "k");
      db->mark_continuation_open(id, 1);  // a continuation joined before the cut
    }
    const double held = *detail::mp3_audio_seconds(dir.file(name));
    LogCapture capture;
    const RecoveryResult result = run();
    EXPECT_EQ(result.finished, c.kept ? 1 : 0);
    EXPECT_EQ(result.too_short, c.kept ? 0 : 1);
    EXPECT_EQ(fs::exists(dir.file(name)), c.kept);
    EXPECT_EQ(db->get_by_id(id).has_value(), c.kept);
    EXPECT_EQ(calls.size(), c.kept ? 2u : 0u);
    if (!c.kept) {
      char want[200];
      std::snprintf(want, sizeof want, "(%.2fs < %.2fs min)", held, c.min && std::isdigit(static_cast<unsigned char>(*c.min)) ? std::atof(c.min) : 3.0);
      EXPECT_TRUE(capture.has("Interrupted recording id=" + std::to_string(id) + ": too short to keep " +
                                  want + ", file and row deleted: " + dir.file(name), LogLevel::Info));
    }
    cfg.set("recording", "min_audio_seconds", "3");
  }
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

// A process ended right after "REC started" leaves a file without a single frame: it goes
// with its row, as a recording too short to keep does, so that only one start waits for it.
TEST_F(RecoveryTest, FileWithoutAudioGoesWithItsRowAndNoLaterStartWaitsForIt) {
  auto hook = std::make_shared<HookClock>(clock->time(), 500.0);
  options.clock = hook;
  struct Case {
    const char* name;
    std::string bytes;
    bool with_states;
  };
  const Case cases[] = {{"empty.mp3", "", false},
                        {"text.mp3", std::string(4000, 'x'), false},
                        {"header_only.mp3", "", false},
                        {"header_only_continued.mp3", "", true}};
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    if (std::string(c.name).rfind("header_only", 0) == 0) {
      Mp3Encoder enc(dir.file(c.name), 16000);  // killed before the first frame
    } else {
      testsupport::write_file(dir.file(c.name), c.bytes);
    }
    set_age(dir.file(c.name), clock->time(), 3600);
    ids.push_back(db->insert_recording(fields(c.name), dir.file(c.name), clock->time() - 3600, 0.0));
    if (c.with_states) db->update_s3_state(ids.back(), S3State::FAILED, "", "timeout");
  }
  // Not known to be without audio: a folder where the file should be stays, with its row.
  std::filesystem::create_directory(dir.file("folder.mp3"));
  const int64_t folder = db->insert_recording(fields("folder"), dir.file("folder.mp3"), clock->time() - 3600, 0.0);
  const int64_t with_audio = interrupted("with_audio.mp3", 4.0);

  LogCapture capture;
  RecoveryResult expected{1, 0, 1, 0};
  expected.deleted = 4;
  EXPECT_EQ(run(), expected);
  EXPECT_EQ(hook->sleeps.size(), 1u);
  const auto lines = capture.lines();
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_FALSE(std::filesystem::exists(dir.file(cases[i].name))) << cases[i].name;
    EXPECT_FALSE(db->get_by_id(ids[i])) << cases[i].name;
    // One line each, and it says what became of file and row.
    std::vector<std::string> about;
    for (const auto& l : lines) {
      if (l.find("/" + std::string(cases[i].name)) != std::string::npos) about.push_back(l);
    }
    EXPECT_EQ(about, std::vector<std::string>{"INFO Interrupted recording id=" + std::to_string(ids[i]) +
                                              ": no MP3 audio in the file, file and row deleted: " +
                                              dir.file(cases[i].name)});
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder.mp3")));
  EXPECT_TRUE(db->get_by_id(folder));
  EXPECT_GT((*db->get_by_id(with_audio))["duration_s"].as_real(), 3.0);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rec_id, with_audio);

  // The next start has nothing to wait for.
  db->delete_record(folder);
  hook->sleeps.clear();
  EXPECT_EQ(run(), RecoveryResult{});
  EXPECT_TRUE(hook->sleeps.empty());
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
  RecoveryResult expected;
  expected.removed = 1;
  EXPECT_EQ(run(), expected);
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

// ---------------------------------------------------------------------------------------
// Continuations cut by a crash

std::vector<std::string> parts_under(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".tmp.mp3") == 0) out.push_back(e.path().string());
  }
  return out;
}

RecordingRow row_of_channel(DatabaseBackend& db, const std::string& channel) {
  RecordingQuery q;
  q.filter_channel = channel;
  auto rows = db.fetch_recordings(q);
  EXPECT_EQ(rows.size(), 1u) << channel;
  return rows.empty() ? RecordingRow{} : rows[0];
}

// A discard removes the file, then the row. Cut in between (here the row's removal is
// refused), it leaves an open row without its file that no destination holds: the next
// start removes it once, with one line, and no later start warns about it again.
TEST_F(RecoveryTest, DiscardCutBeforeItsRowWentIsMendedOnceByTheNextStart) {
  auto rcfg = std::make_shared<ConfigMap>(build_default_config());
  rcfg->set("recording", "folder", dir.file("rec"));
  rcfg->set("recording", "min_audio_seconds", "3");
  auto rec = std::make_unique<AudioRecorder>(rcfg, "E1", nullptr, s3, ftp, db, nullptr, clock);
  testsupport::start_transmission(*rec, *clock, "County", "Fire", "Short", 1);
  const RecordingRow open = row_of_channel(*db, "Short");
  const int64_t id = open["id"].as_int();
  const std::string path = open["file_path"].as_text();
  db->close();
  testsupport::end_transmission(*rec);
  rec.reset();
  EXPECT_FALSE(fs::exists(path));
  db = std::make_shared<DatabaseBackend>(dir.file("rec.db"), clock);
  ASSERT_TRUE(db->get_by_id(id)) << "the cut left the row";

  LogCapture capture;
  RecoveryResult expected;
  expected.removed = 1;
  EXPECT_EQ(run(), expected);
  EXPECT_FALSE(db->get_by_id(id));
  EXPECT_EQ(capture.lines(), std::vector<std::string>(
                                 {"INFO Interrupted recording id=" + std::to_string(id) +
                                      ": file is gone and no destination holds it, row removed: " + path,
                                  "INFO Interrupted recordings: 0 finished, 0 without file, 0 unreadable, 0 still "
                                  "written, 0 without audio deleted, 0 continuations joined, 1 rows without file "
                                  "removed"}));
  EXPECT_EQ(run(), RecoveryResult{});
  EXPECT_TRUE(calls.empty());
}

// The real recorder, ended in the middle of a continuation as a SIGKILL ends it: the row
// must already say "open", and the next start joins the new audio once and hands it over.
TEST_F(RecoveryTest, ContinuationCutByACrashIsJoinedOnceAndHandedOver) {
  for (const std::string mode : {"resume", "append"}) {
    SCOPED_TRACE(mode);
    auto rcfg = std::make_shared<ConfigMap>(build_default_config());
    rcfg->set("recording", "folder", dir.file(mode));
    rcfg->set("recording", "append_search_enabled", "true");
    auto recorder = [&] {
      return std::make_unique<AudioRecorder>(rcfg, "E1", nullptr, nullptr, nullptr, db, nullptr, clock);
    };
    auto rec = recorder();
    testsupport::record_transmission(*rec, *clock, "County", "Fire", mode, 4);
    const RecordingRow closed = row_of_channel(*db, mode);
    const int64_t id = closed["id"].as_int();
    const std::string path = closed["file_path"].as_text();
    db->update_s3_state(id, S3State::DONE, "k");
    db->update_ftp_state(id, FtpState::DONE, "p");
    const std::string first = read_file(path);
    if (mode == "append") {
      rec->stop();
      rec = recorder();  // a new session: found by the append search
      clock->advance(30.0);
    } else {
      clock->advance(2.0);
    }
    testsupport::start_transmission(*rec, *clock, "County", "Fire", mode, 3, 880.0);
    const std::string part = detail::continuation_temp_path(path, 1);
    ASSERT_TRUE(fs::exists(part));
    rec.reset();  // the process ends here: no close, no join, no hand-over

    const RecordingRow open = *db->get_by_id(id);
    EXPECT_EQ(open["duration_s"].as_real(), 0.0) << "marked open before any new audio";
    EXPECT_EQ(open["file_size"], DbValue(static_cast<int64_t>(first.size())));
    EXPECT_EQ(open["s3_state"], DbValue("DONE")) << "the states are left to the hand-over";

    calls.clear();
    RecoveryResult expected{1, 0, 0, 0};
    expected.joined = 1;
    EXPECT_EQ(run(), expected);
    EXPECT_TRUE(parts_under(dir.file(mode)).empty());
    const std::string joined = read_file(path);
    EXPECT_EQ(frames_of(joined).rfind(frames_of(first), 0), 0u) << "the old audio first";
    EXPECT_TRUE(testsupport::mp3_shape(joined).clean) << "one MP3: the part's tag and header frame left out";
    const auto seconds = detail::mp3_audio_seconds(path);
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, 7.0, 0.3) << "old and new audio, each once";
    const RecordingRow row = *db->get_by_id(id);
    EXPECT_NEAR(row["duration_s"].as_real(), *seconds, 0.01);
    EXPECT_EQ(row["s3_state"], DbValue("PENDING"));
    EXPECT_EQ(row["ftp_state"], DbValue("PENDING"));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, path);
    EXPECT_EQ(calls[0].rec_id, id);
    EXPECT_NE(tags_of(path).find("TAG:Duration=" + format_fixed(*seconds, 1) + "s"), std::string::npos);

    calls.clear();
    EXPECT_EQ(run(), RecoveryResult{}) << "finished once";
    EXPECT_EQ(read_file(path), joined);
  }
}

// A recording's name that ends in "." and digits (the frequency, or times written with dots)
// gives its part a name that also reads as a numbered part of a shorter name
// ("Main_154.4300.tmp.mp3", part 4300 of "Main_154.mp3"). The real recorder records,
// resumes and is dropped without its close: the next start still joins that part, and the
// stored length is the audio of both.
TEST_F(RecoveryTest, ContinuationIsFoundWhateverTheMaskEndsIn) {
  int round = 0;
  for (const std::string mask : {"%C", "%C_%F", "%C_%NN.%SS"}) {
    SCOPED_TRACE(mask);
    const std::string folder = dir.file("mask" + std::to_string(++round));
    auto rcfg = std::make_shared<ConfigMap>(build_default_config());
    rcfg->set("recording", "folder", folder);
    rcfg->set("recording", "filename_mask", mask);
    auto rec = std::make_unique<AudioRecorder>(rcfg, "E1", nullptr, nullptr, nullptr, db, nullptr, clock);
    testsupport::record_transmission(*rec, *clock, "County", "Fire", "Main", 4);
    const RecordingRow closed = row_of_channel(*db, "Main");
    const int64_t id = closed["id"].as_int();
    const std::string path = closed["file_path"].as_text();
    clock->advance(2.0);
    testsupport::start_transmission(*rec, *clock, "County", "Fire", "Main", 8, 880.0);
    ASSERT_TRUE(fs::exists(detail::continuation_temp_path(path, 1)));
    rec.reset();  // the process ends here: no close, no join, no hand-over

    calls.clear();
    LogCapture capture;
    RecoveryResult expected{1, 0, 0, 0};
    expected.joined = 1;
    EXPECT_EQ(run(), expected);
    EXPECT_TRUE(parts_under(folder).empty()) << "no audio is left behind in a part";
    const auto seconds = detail::mp3_audio_seconds(path);
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, 12.0, 0.4) << "the first audio and the continuation's";
    EXPECT_NEAR((*db->get_by_id(id))["duration_s"].as_real(), *seconds, 0.01);
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("left as it is"), std::string::npos) << line;
    db->delete_record(id);  // the next mask starts a recording of its own
  }
}

// The join of a continuation may be cut anywhere: before it began, half-way, after it but
// before the part was removed, or after the continued file was lost; also a join of an
// earlier version, which appended the part whole. Every time the file ends with the old
// audio followed by the part's audio frames, once, and is one clean MP3. A part beside a closed row is
// no continuation cut by a crash (its row would be open): it is not looked at.
TEST_F(RecoveryTest, ContinuationCutAnywhereInItsJoinEndsWithItsAudioExactlyOnce) {
  const std::string old_audio = dir.file("old.src");
  const std::string new_audio = dir.file("new.src");
  write_finished_mp3(old_audio, 4.0);
  write_finished_mp3(new_audio, 3.0, 880.0);
  const std::string a = read_file(old_audio);
  const std::string p = read_file(new_audio);
  const std::string pa = frames_of(p);  // what a join appends of the part
  struct Case {
    const char* name;
    bool open;           // the row carries the continuation's mark
    std::string target;  // what the continued file holds when the process ended
    bool gone;           // the continued file is gone
  };
  const Case cases[] = {
      {"not_begun", true, a, false},
      {"half", true, a + pa.substr(0, pa.size() / 2), false},
      {"one_byte", true, a + pa.substr(0, 1), false},
      {"whole", true, a + pa, false},
      {"half_whole_part", true, a + p.substr(0, p.size() / 2), false},  // an earlier version's join
      {"whole_part", true, a + p, false},
      {"file_gone", true, "", true},
      {"older_version", false, a, false},        // a leftover of a version without the mark
      {"older_version_whole", false, a + p, false},  // its part was never removed
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    const std::string target = dir.file(std::string(c.name) + ".mp3");
    if (!c.gone) testsupport::write_file(target, c.target);
    testsupport::write_file(detail::continuation_temp_path(target, 1), p);
    const int64_t id = db->insert_recording(fields(c.name), target, clock->time() - 3600, c.open ? 0.0 : 4.0);
    if (c.open) {
      db->mark_continuation_open(id, static_cast<int64_t>(a.size()));
    } else {
      db->update_s3_state(id, S3State::DONE, "k");
      db->update_ftp_state(id, FtpState::DONE, "p");
    }
    ids.push_back(id);
  }
  std::vector<RecordingRow> before;
  for (int64_t id : ids) before.push_back(*db->get_by_id(id));
  LogCapture capture;
  RecoveryResult expected{7, 0, 0, 0};
  expected.joined = 7;
  EXPECT_EQ(run(), expected);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string target = dir.file(std::string(c.name) + ".mp3");
    if (!c.open) {
      EXPECT_TRUE(read_file(detail::continuation_temp_path(target, 1)) == p);
      EXPECT_TRUE(read_file(target) == c.target);
      EXPECT_EQ(db->get_by_id(ids[i]), before[i]);
      continue;
    }
    EXPECT_FALSE(fs::exists(detail::continuation_temp_path(target, 1)));
    const std::string want = c.gone ? pa : frames_of(a) + pa;
    const testsupport::Mp3Shape shape = testsupport::mp3_shape(read_file(target));
    EXPECT_TRUE(shape.audio == want) << "old audio, then the new once";
    EXPECT_TRUE(shape.clean);
    EXPECT_EQ(shape.stated_frames, shape.frames) << "the header frame describes the whole file";
    const RecordingRow row = *db->get_by_id(ids[i]);
    EXPECT_GT(row["duration_s"].as_real(), c.gone ? 2.5 : 6.5);
    EXPECT_EQ(row["s3_state"], DbValue("PENDING"));
    EXPECT_EQ(row["ftp_state"], DbValue("PENDING"));
  }
  const auto lines = capture.lines();
  for (const std::string name : {"half", "half_whole_part"}) {
    const std::string half_part = detail::continuation_temp_path(dir.file(name + ".mp3"), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO Interrupted continuation " + half_part + " joined to " + dir.file(name + ".mp3") +
                            " (its earlier join was cut, done again)"),
              lines.end())
        << name;
  }
  const std::string gone_part = detail::continuation_temp_path(dir.file("file_gone.mp3"), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO Interrupted continuation " + gone_part + " became the recording " +
                          dir.file("file_gone.mp3")),
            lines.end());
  calls.clear();
  EXPECT_EQ(run(), RecoveryResult{});
  EXPECT_TRUE(calls.empty());
}

// A continuation cut by a crash whose recording was removed after its upload (after_upload
// = delete, or the retention sweep): the destinations hold the old audio under the old name,
// so the part must not take that name (its upload would replace the old audio there). It
// becomes a recording of its own beside it, and the old row leaves its open state as its
// copies are, without a new hand-over. With nothing uploaded the part becomes the recording.
TEST_F(RecoveryTest, PartOfARecordingRemovedAfterItsUploadBecomesARecordingOfItsOwn) {
  const std::string old_src = dir.file("old.src");
  const std::string new_src = dir.file("new.src");
  write_finished_mp3(old_src, 4.0);
  write_finished_mp3(new_src, 3.0, 880.0);
  const std::string a = read_file(old_src);
  const std::string p = read_file(new_src);
  struct Case {
    const char* name;
    bool open;      // the row carries the continuation's mark
    bool s3_done;   // the old file reached the bucket
    bool ftp_done;  // the old file reached the FTP server
  };
  const Case cases[] = {
      {"both_uploaded", true, true, true},
      {"s3_uploaded", true, true, false},
      {"ftp_uploaded", true, false, true},
      {"closed", false, true, true},  // no continuation was cut: not looked at
  };
  std::vector<RecordingRow> before;
  for (const auto& c : cases) {
    const std::string target = dir.file(std::string(c.name) + ".mp3");
    testsupport::write_file(target, a);
    const int64_t id = db->insert_recording(fields(c.name), target, clock->time() - 3600, 0.0);
    db->update_duration_and_pending(id, 4.1, true, true);
    if (c.s3_done) db->update_s3_state(id, S3State::DONE, std::string("k/") + c.name);
    if (c.ftp_done) db->update_ftp_state(id, FtpState::DONE, std::string("p/") + c.name);
    if (c.open) db->mark_continuation_open(id, static_cast<int64_t>(a.size()));
    ASSERT_EQ(::unlink(target.c_str()), 0);  // removed after its upload
    testsupport::write_file(detail::continuation_temp_path(target, 1), p);
    before.push_back(*db->get_by_id(id));
  }
  LogCapture capture;
  RecoveryResult expected{3, 0, 0, 0};
  expected.joined = 3;
  EXPECT_EQ(run(), expected);
  EXPECT_EQ(parts_under(dir.path()), std::vector<std::string>{detail::continuation_temp_path(dir.file("closed.mp3"), 1)});
  const auto lines = capture.lines();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string target = dir.file(std::string(c.name) + ".mp3");
    const std::string own = dir.file(std::string(c.name) + "-2.mp3");
    if (!c.open) {
      EXPECT_FALSE(fs::exists(own));
      EXPECT_EQ(db->get_by_id(before[i]["id"].as_int()), before[i]);
      continue;
    }
    EXPECT_FALSE(fs::exists(target)) << "the uploaded name stays free";
    ASSERT_TRUE(fs::exists(own));
    EXPECT_TRUE(audio_after_tags(read_file(own)) == audio_after_tags(p)) << "the new audio alone";

    // The old row: its name, its copies' states and size, out of the open state, not
    // handed over again.
    const int64_t old_id = before[i]["id"].as_int();
    const RecordingRow old_row = *db->get_by_id(old_id);
    EXPECT_GT(old_row["duration_s"].as_real(), 3.0);
    EXPECT_LT(old_row["duration_s"].as_real(), 5.5);
    for (const auto& [column, value] : before[i].columns()) {
      if (column != "duration_s") {
        EXPECT_EQ(old_row[column], value) << column << " of the old row";
      }
    }
    EXPECT_EQ(before[i]["file_size"], DbValue(static_cast<int64_t>(a.size())));

    // The new row: the old one's particulars, timed from its audio, handed over.
    const auto rows = db->fetch_recordings_by_file_path(own);
    ASSERT_EQ(rows.size(), 1u);
    const RecordingRow& row = rows[0];
    const int64_t id = row["id"].as_int();
    EXPECT_NE(id, old_id);
    for (const char* column : {"esn", "system", "department", "channel", "frequency", "modulation", "tone", "rssi"}) {
      EXPECT_EQ(row[column], before[i][column]) << column;
    }
    EXPECT_GT(row["duration_s"].as_real(), 2.9);
    EXPECT_LT(row["duration_s"].as_real(), 3.3);
    EXPECT_EQ(row["file_size"], DbValue(static_cast<int64_t>(fs::file_size(own))));
    EXPECT_EQ(row["s3_state"], DbValue("PENDING"));
    EXPECT_EQ(row["ftp_state"], DbValue("PENDING"));
    EXPECT_NE(tags_of(own).find("TAG:title=" + std::string(c.name)), std::string::npos) << "tagged";
    std::vector<std::string> sent;
    for (const auto& call : calls) {
      if (call.rec_id == old_id) ADD_FAILURE() << "the old row was handed over again";
      if (call.rec_id == id) sent.push_back(call.uploader + " " + call.path);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"s3 " + own, "ftp " + own}));
    const std::string part = detail::continuation_temp_path(target, 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO Interrupted continuation " + part + " became the recording " + own +
                            " of its own: " + target + " was uploaded and is gone"),
              lines.end());
  }
  calls.clear();
  EXPECT_EQ(run(), RecoveryResult{}) << "nothing is taken up again";
  EXPECT_TRUE(calls.empty());
}

// The part's own name must not be one a row still holds: "x-2.mp3" was uploaded and removed
// as well, so its copies are under that name. The next number on the original stem is
// taken, beside a flat folder and in the dated tree the recorder makes alike.
TEST_F(RecoveryTest, PartOfAnUploadedRecordingSkipsANameARowStillHolds) {
  const std::string old_src = dir.file("old.src");
  const std::string new_src = dir.file("new.src");
  write_finished_mp3(old_src, 4.0);
  write_finished_mp3(new_src, 3.0, 880.0);
  const std::string a = read_file(old_src);
  const std::string p = read_file(new_src);
  char date[16];
  const time_t now = static_cast<time_t>(clock->time());
  struct tm local {};
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  for (const std::string& folder : {dir.file("flat"), dir.file(std::string("E1/") + date + "/County/Fire/ch")}) {
    SCOPED_TRACE(folder);
    fs::create_directories(folder);
    const std::string target = folder + "/x.mp3";
    const std::string held = folder + "/x-2.mp3";
    for (const std::string& path : {target, held}) {
      testsupport::write_file(path, a);
      const int64_t id = db->insert_recording(fields("x"), path, clock->time() - 3600, 0.0);
      db->update_duration_and_pending(id, 4.1, true, true);
      db->update_s3_state(id, S3State::DONE, "k/" + path);
      db->update_ftp_state(id, FtpState::DONE, "p/" + path);
      if (path == target) db->mark_continuation_open(id, static_cast<int64_t>(a.size()));
      ASSERT_EQ(::unlink(path.c_str()), 0);  // removed after its upload
    }
    const RecordingRow held_before = db->fetch_recordings_by_file_path(held).at(0);
    testsupport::write_file(detail::continuation_temp_path(target, 1), p);
    calls.clear();

    run();

    const std::string own = folder + "/x-3.mp3";
    EXPECT_FALSE(fs::exists(held)) << "the part took a name a row still holds";
    EXPECT_FALSE(fs::exists(folder + "/x-2-2.mp3")) << "a second number on a numbered name";
    ASSERT_TRUE(fs::exists(own));
    EXPECT_TRUE(audio_after_tags(read_file(own)) == audio_after_tags(p));
    EXPECT_TRUE(parts_under(folder).empty());
    const auto rows = db->fetch_recordings_by_file_path(own);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(db->fetch_recordings_by_file_path(held), std::vector<RecordingRow>{held_before})
        << "the row holding the name is as it was";
    std::vector<std::string> sent;
    for (const auto& call : calls) sent.push_back(call.uploader + " " + call.path);
    EXPECT_EQ(sent, (std::vector<std::string>{"s3 " + own, "ftp " + own}));
  }
}

// Several parts beside one recording (each crash claimed the next name, and the first was
// still being written at the start between them), one without audio, and one beside a file
// that no row names: only the parts of open rows are taken up, in the order they were claimed.
TEST_F(RecoveryTest, EveryLeftoverPartIsJoinedInTheOrderItWasWritten) {
  const std::string a_src = dir.file("a.src");
  write_finished_mp3(a_src, 4.0);
  const std::string a = read_file(a_src);
  std::string p[2];
  for (int i = 0; i < 2; ++i) {
    const std::string src = dir.file("p" + std::to_string(i) + ".src");
    write_finished_mp3(src, 2.0, 660.0 + 220 * i);
    p[i] = read_file(src);
  }
  fs::create_directories(dir.file("2026-01-05/County"));
  const std::string several = dir.file("2026-01-05/County/several.mp3");
  const std::string silent = dir.file("2026-01-05/County/silent.mp3");
  const std::string rowless = dir.file("2026-01-05/County/rowless.mp3");
  for (const auto& t : {several, silent, rowless}) testsupport::write_file(t, a);
  testsupport::write_file(detail::continuation_temp_path(several, 1), p[0]);
  testsupport::write_file(detail::continuation_temp_path(several, 2), p[1]);
  { Mp3Encoder header_only(detail::continuation_temp_path(silent, 1), 16000); }
  testsupport::write_file(detail::continuation_temp_path(rowless, 1), p[0]);
  std::vector<int64_t> ids;
  for (const auto& t : {several, silent}) {
    ids.push_back(db->insert_recording(fields(fs::path(t).stem().string()), t, clock->time() - 3600, 4.0));
    db->update_s3_state(ids.back(), S3State::DONE, "k");
    db->update_ftp_state(ids.back(), FtpState::DONE, "p");
    db->mark_continuation_open(ids.back(), static_cast<int64_t>(a.size()));
  }

  LogCapture capture;
  RecoveryResult expected{1, 0, 0, 0};
  expected.joined = 2;
  expected.reclosed = 1;  // "silent": nothing went into it, its copies are whole
  EXPECT_EQ(run(), expected);
  EXPECT_EQ(parts_under(dir.path()), std::vector<std::string>{detail::continuation_temp_path(rowless, 1)});
  EXPECT_TRUE(frames_of(read_file(several)) == frames_of(a) + frames_of(p[0]) + frames_of(p[1]));
  EXPECT_TRUE(testsupport::mp3_shape(read_file(several)).clean);
  EXPECT_EQ((*db->get_by_id(ids[0]))["s3_state"], DbValue("PENDING"));
  EXPECT_TRUE(audio_after_tags(read_file(silent)) == audio_after_tags(a)) << "a part without audio adds nothing";
  EXPECT_GT((*db->get_by_id(ids[1]))["duration_s"].as_real(), 3.5);
  EXPECT_EQ((*db->get_by_id(ids[1]))["s3_state"], DbValue("DONE"));
  EXPECT_TRUE(read_file(rowless) == a) << "no row waits for it";
  EXPECT_TRUE(read_file(detail::continuation_temp_path(rowless, 1)) == p[0]);
  const auto lines = capture.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARNING Interrupted continuation " + detail::continuation_temp_path(rowless, 1) +
                           ": no interrupted recording it belongs to, left as it is"),
            1);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.rec_id, ids[0]);
}

// ---------------------------------------------------------------------------------------
// Files that are not ours: links, parts of no open row, copies of a cut tag write

// Others can write in a shared recordings folder: links planted at a recording's name, at a
// part's name or on the way to a folder must never send a read, write or upload outside it.
TEST_F(RecoveryTest, LinksAreNeverFollowedOutOfTheRecordingsFolder) {
  testsupport::TempDir outside_dir;
  const std::string small = outside_dir.file("notes.txt");  // 20 bytes someone owns
  const std::string song = outside_dir.file("song.mp3");    // someone's MP3
  testsupport::write_file(small, std::string(20, 'n'));
  write_finished_mp3(song, 3.0, 330.0);
  fs::create_directory(outside_dir.file("elsewhere"));
  const std::string hidden = outside_dir.file("elsewhere/x.mp3");
  write_finished_mp3(hidden, 3.0, 550.0);
  const std::string small_before = read_file(small);
  const std::string song_before = read_file(song);
  const std::string hidden_before = read_file(hidden);
  const std::string new_src = dir.file("new.src");
  write_finished_mp3(new_src, 2.0, 880.0);
  const std::string p = read_file(new_src);

  // The recording's name is a link: its part must not be appended to what it points at.
  const std::string appended = dir.file("appended.mp3");
  fs::create_symlink(small, appended);
  testsupport::write_file(detail::continuation_temp_path(appended, 1), p);
  const int64_t appended_id = db->insert_recording(fields("appended"), appended, clock->time() - 3600, 0.0);
  db->mark_continuation_open(appended_id, 20);
  // The recording's name is a link to an MP3: neither tagged nor queued.
  const std::string tagged = dir.file("tagged.mp3");
  fs::create_symlink(song, tagged);
  const int64_t tagged_id = db->insert_recording(fields("tagged"), tagged, clock->time() - 3600, 0.0);
  // The part's name is a link to an MP3: its audio does not go into our recording.
  const int64_t ours_id = interrupted("ours.mp3", 4.0);
  const std::string ours_before = read_file(dir.file("ours.mp3"));
  const std::string ours_part = detail::continuation_temp_path(dir.file("ours.mp3"), 1);
  fs::create_symlink(song, ours_part);
  db->mark_continuation_open(ours_id, static_cast<int64_t>(ours_before.size()));
  // A folder on the way is a link.
  fs::create_directory_symlink(outside_dir.file("elsewhere"), dir.file("County"));
  const int64_t hidden_id =
      db->insert_recording(fields("hidden"), dir.file("County/x.mp3"), clock->time() - 3600, 0.0);

  LogCapture capture;
  RecoveryResult expected{1, 0, 0, 0};
  expected.links = 4;
  EXPECT_EQ(run(), expected);

  EXPECT_TRUE(read_file(small) == small_before) << "appended to outside the folder";
  EXPECT_TRUE(read_file(song) == song_before) << "tagged outside the folder";
  EXPECT_TRUE(read_file(hidden) == hidden_before) << "tagged outside the folder";
  for (const auto& link : {appended, tagged, ours_part, dir.file("County")}) {
    EXPECT_TRUE(fs::is_symlink(link)) << link << " left where it is";
  }
  EXPECT_TRUE(read_file(detail::continuation_temp_path(appended, 1)) == p) << "the part stays with its row";
  for (int64_t id : {appended_id, tagged_id, hidden_id}) {
    EXPECT_EQ((*db->get_by_id(id))["duration_s"].as_real(), 0.0) << "row left as it is";
  }
  // Our own recording is finished with its own audio alone, and it is all that is queued.
  const auto seconds = detail::mp3_audio_seconds(dir.file("ours.mp3"));
  ASSERT_TRUE(seconds);
  EXPECT_LT(*seconds, 4.1) << "outside audio joined in";
  std::vector<std::string> queued;
  for (const auto& call : calls) queued.push_back(call.path);
  EXPECT_EQ(queued, (std::vector<std::string>{dir.file("ours.mp3"), dir.file("ours.mp3")}));

  // One warning naming each link.
  const std::vector<std::string> warnings = {
      "WARNING Interrupted recording id=" + std::to_string(appended_id) + ": " + appended +
          " is a symbolic link: not followed, left as it is",
      "WARNING Interrupted recording id=" + std::to_string(tagged_id) + ": " + tagged +
          " is a symbolic link: not followed, left as it is",
      "WARNING Interrupted continuation " + ours_part + " is a symbolic link: not followed, left as it is",
      "WARNING Interrupted recordings in " + dir.file("County/") + ": " + dir.file("County") +
          " is a symbolic link: not followed, left as they are"};
  const auto lines = capture.lines();
  for (const auto& w : warnings) EXPECT_EQ(std::count(lines.begin(), lines.end(), w), 1) << w;
  size_t warned = 0;
  for (const auto& l : lines) warned += l.rfind("WARNING", 0) == 0;
  EXPECT_EQ(warned, warnings.size()) << "a part left with its recording needs no line of its own";
}

// Recovery takes up only the parts of recordings whose rows are open, and looks only beside
// them: a part of a closed recording, one beside a file no row names, a recording whose own
// name looks like a part, and anything in a folder without an open row stay as they are.
TEST_F(RecoveryTest, OnlyPartsOfOpenRecordingsAreTakenUpOthersAreLeftWithOneLine) {
  const std::string a_src = dir.file("a.src");
  write_finished_mp3(a_src, 3.0);
  const std::string a = read_file(a_src);
  const std::string p_src = dir.file("p.src");
  write_finished_mp3(p_src, 2.0, 880.0);
  const std::string p = read_file(p_src);
  fs::create_directories(dir.file("busy"));
  fs::create_directories(dir.file("quiet"));
  auto at = [&](const std::string& name) { return dir.file(name); };
  auto part_of = [&](const std::string& name) { return detail::continuation_temp_path(at(name), 1); };

  // busy/open.mp3: cut by a crash; its part is taken up.
  testsupport::write_file(at("busy/open.mp3"), a);
  testsupport::write_file(part_of("busy/open.mp3"), p);
  const int64_t open_id = db->insert_recording(fields("open"), at("busy/open.mp3"), clock->time() - 3600, 4.0);
  db->mark_continuation_open(open_id, static_cast<int64_t>(a.size()));
  // busy/closed.mp3: closed; a file named like its part is not a continuation cut by a crash.
  testsupport::write_file(at("busy/closed.mp3"), a);
  testsupport::write_file(part_of("busy/closed.mp3"), p);
  const int64_t closed_id = db->insert_recording(fields("closed"), at("busy/closed.mp3"), clock->time() - 3600, 3.0);
  // busy/foreign.mp3: no row at all (another program's, or another instance's).
  testsupport::write_file(at("busy/foreign.mp3"), a);
  testsupport::write_file(part_of("busy/foreign.mp3"), p);
  testsupport::write_file(at("busy/loose.tmp.mp3"), p);  // beside nothing
  // busy/named.mp3 is open, and busy/named.tmp.mp3 is a closed recording of its own.
  testsupport::write_file(at("busy/named.mp3"), a);
  const int64_t named_id = db->insert_recording(fields("named"), at("busy/named.mp3"), clock->time() - 3600, 4.0);
  db->mark_continuation_open(named_id, static_cast<int64_t>(a.size()));
  testsupport::write_file(part_of("busy/named.mp3"), p);
  db->insert_recording(fields("named.tmp"), part_of("busy/named.mp3"), clock->time() - 3500, 2.0);
  // quiet/: no open row, so never looked at, whatever lies there.
  testsupport::write_file(at("quiet/gone.mp3"), a);
  testsupport::write_file(part_of("quiet/gone.mp3"), p);

  LogCapture capture;
  RecoveryResult expected{2, 0, 0, 0};
  expected.joined = 1;
  EXPECT_EQ(run(), expected);

  EXPECT_TRUE(frames_of(read_file(at("busy/open.mp3"))) == frames_of(a) + frames_of(p));
  EXPECT_FALSE(fs::exists(part_of("busy/open.mp3")));
  EXPECT_TRUE(audio_after_tags(read_file(at("busy/named.mp3"))) == audio_after_tags(a)) << "a recording joined as a part";
  for (const std::string name : {"busy/closed.mp3", "busy/foreign.mp3", "quiet/gone.mp3"}) {
    EXPECT_TRUE(read_file(at(name)) == a) << name;
  }
  for (const std::string& part : {part_of("busy/closed.mp3"), part_of("busy/foreign.mp3"), at("busy/loose.tmp.mp3"),
                                 part_of("busy/named.mp3"), part_of("quiet/gone.mp3")}) {
    EXPECT_TRUE(read_file(part) == p) << part;
  }
  EXPECT_EQ((*db->get_by_id(closed_id))["duration_s"].as_real(), 3.0);
  EXPECT_EQ(db->fetch_recordings_by_file_path(at("quiet/gone.mp3")).size(), 0u) << "no row made up";

  // One line for each file named like a part that is left where an open row's parts can be.
  const auto lines = capture.lines();
  for (const std::string& part : {part_of("busy/closed.mp3"), part_of("busy/foreign.mp3"), at("busy/loose.tmp.mp3")}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "WARNING Interrupted continuation " + part +
                             ": no interrupted recording it belongs to, left as it is"),
              1)
        << part;
  }
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(part_of("busy/named.mp3")), std::string::npos) << l;
    EXPECT_EQ(l.find(at("quiet/")), std::string::npos) << l;
  }
}

// A tag write that did not fit in place leaves a whole copy of the recording when the
// process dies during it. Removed at the next start (a link as the link itself), unless it
// is still being written; nothing else is touched.
TEST_F(RecoveryTest, CopiesLeftByACutTagWriteAreRemoved) {
  auto hook = std::make_shared<HookClock>(clock->time(), 500.0);
  options.clock = hook;
  testsupport::TempDir outside_dir;
  const std::string outside = outside_dir.file("keep.mp3");
  write_finished_mp3(outside, 1.0);
  const std::string outside_before = read_file(outside);
  const int64_t id = interrupted("cut.mp3", 4.0);
  const std::string copy = dir.file(".id3tmp-Ab12Cd");
  testsupport::write_file(copy, read_file(dir.file("cut.mp3")));
  const std::string link = dir.file(".id3tmp-Zz99Yy");
  fs::create_symlink(outside, link);
  const std::string growing = dir.file(".id3tmp-Gr0w1n");
  testsupport::write_file(growing, "ID3");
  const std::string other = dir.file("id3tmp-not-ours.mp3");
  testsupport::write_file(other, "x");
  hook->during_sleep = [&](double) { append(growing, std::string(100, 'g')); };

  LogCapture capture;
  EXPECT_EQ(run(), (RecoveryResult{1, 0, 0, 0}));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(read_file(outside) == outside_before) << "removed through the link";
  EXPECT_TRUE(fs::exists(growing)) << "still being written by someone";
  EXPECT_TRUE(fs::exists(other));
  EXPECT_GT((*db->get_by_id(id))["duration_s"].as_real(), 3.0);
  const auto lines = capture.lines();
  for (const auto& removed : {copy, link}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Interrupted tag write: leftover " + removed + " removed"), 1)
        << removed;
  }
  // No open row, nothing looked at: a copy beside closed recordings stays for good.
  testsupport::write_file(copy, "ID3");
  EXPECT_EQ(run(), RecoveryResult{});
  EXPECT_TRUE(fs::exists(copy));
}

// A part that becomes a recording of its own takes several writes (a new row, the move, the
// old row's end). Dying after any of them, the next start still ends with the part's audio
// in one finished recording and the old row closed.
int g_fail_commits_left = 0;
const char* g_fail_after = nullptr;
void fail_after_commit(const char* operation) {
  if (g_fail_after && std::strcmp(operation, g_fail_after) == 0 && --g_fail_commits_left == 0) {
    throw std::runtime_error(std::string("process ended after ") + operation);
  }
}

TEST_F(RecoveryTest, PartBecomingARecordingOfItsOwnSurvivesEndingAfterEachWrite) {
  const std::string old_src = dir.file("old.src");
  const std::string new_src = dir.file("new.src");
  write_finished_mp3(old_src, 4.0);
  write_finished_mp3(new_src, 3.0, 880.0);
  const std::string a = read_file(old_src);
  const std::string p = read_file(new_src);
  // "claimed": the new row and its empty file are written, the part not moved yet.
  const char* steps[] = {"claimed", "update_duration", "mark_continuation_joined"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    const std::string name = std::string("cut_after_") + step;
    const std::string target = dir.file(name + ".mp3");
    testsupport::write_file(target, a);
    const int64_t id = db->insert_recording(fields(name), target, clock->time() - 3600, 0.0);
    db->update_duration_and_pending(id, 4.1, true, true);
    db->update_s3_state(id, S3State::DONE, "k/" + name);
    db->update_ftp_state(id, FtpState::DONE, "p/" + name);
    db->mark_continuation_open(id, static_cast<int64_t>(a.size()));
    ASSERT_EQ(::unlink(target.c_str()), 0);  // removed after its upload
    testsupport::write_file(detail::continuation_temp_path(target, 1), p);

    if (std::strcmp(step, "claimed") == 0) {
      testsupport::write_file(dir.file(name + "-2.mp3"), "");
      db->insert_recording(fields(name), dir.file(name + "-2.mp3"), clock->time() - 60, 0.0);
    } else {
      g_fail_after = step;
      g_fail_commits_left = 1;
      detail::set_commit_observer(&fail_after_commit);
      run();
      detail::set_commit_observer(nullptr);
      g_fail_after = nullptr;
    }
    run();

    // The part's audio is in exactly one recording, finished and handed over.
    std::vector<std::string> holding;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string f = e.path().string();
      if (f.find(name) == std::string::npos) continue;
      EXPECT_EQ(f.find(".tmp.mp3"), std::string::npos) << "part left: " << f;
      if (audio_after_tags(read_file(f)) == audio_after_tags(p)) holding.push_back(f);
    }
    ASSERT_EQ(holding.size(), 1u);
    const auto rows = db->fetch_recordings_by_file_path(holding[0]);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_GT(rows[0]["duration_s"].as_real(), 2.9);
    EXPECT_EQ(rows[0]["s3_state"], DbValue("PENDING"));
    EXPECT_FALSE(fs::exists(target)) << "the uploaded name stays free";
    const RecordingRow old_row = *db->get_by_id(id);
    EXPECT_GT(old_row["duration_s"].as_real(), 3.0) << "the old row left its open state";
    EXPECT_EQ(old_row["s3_state"], DbValue("DONE"));
  }
}

// Ends the run at the first commit made once `g_joined_part` is gone: right after the write
// that follows the join of that part.
std::string g_joined_part;
void fail_after_join(const char* operation) {
  if (!g_joined_part.empty() && !fs::exists(g_joined_part)) {
    g_joined_part.clear();
    throw std::runtime_error(std::string("process ended after ") + operation);
  }
}

// A start that joins a continuation and ends before its hand-over (a kill, a power cut, a
// refused write) must not leave a file that gained audio after its upload looking uploaded
// whole: the next start hands the row over, and the uploads carry the joined file.
TEST_F(RecoveryTest, ContinuationJoinedByAStartCutBeforeItsHandOverIsHandedOverAtTheNextStart) {
  auto rcfg = std::make_shared<ConfigMap>(build_default_config());
  rcfg->set("recording", "folder", dir.file("rec"));
  rcfg->set("s3", "enabled", "true");
  rcfg->set("ftp", "enabled", "true");
  auto rec = std::make_unique<AudioRecorder>(rcfg, "E1", nullptr, s3, ftp, db, nullptr, clock);
  testsupport::record_transmission(*rec, *clock, "County", "Fire", "Dispatch", 4);
  const RecordingRow closed = row_of_channel(*db, "Dispatch");
  const int64_t id = closed["id"].as_int();
  const std::string path = closed["file_path"].as_text();
  ASSERT_EQ(calls.size(), 2u);
  // Both uploads of that hand-over end.
  const int64_t seq = db->fetch_handover_seq(id).value_or(-1);
  ASSERT_TRUE(db->update_s3_done(id, "k", seq));
  ASSERT_TRUE(db->update_ftp_done(id, "p", seq));
  const std::string first = read_file(path);
  clock->advance(2.0);
  testsupport::start_transmission(*rec, *clock, "County", "Fire", "Dispatch", 8, 880.0);
  const std::string part = detail::continuation_temp_path(path, 1);
  ASSERT_TRUE(fs::exists(part));
  rec.reset();  // the process ends here: no close, no join, no hand-over

  calls.clear();
  g_joined_part = part;
  detail::set_commit_observer(&fail_after_join);
  run();  // joins the part, commits, and ends there
  detail::set_commit_observer(nullptr);
  ASSERT_TRUE(g_joined_part.empty()) << "the run never joined the part";
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ((*db->get_by_id(id))["duration_s"].as_real(), 0.0) << "still open";
  EXPECT_TRUE(calls.empty());

  LogCapture capture;
  const RecoveryResult next = run();
  EXPECT_EQ(next.finished, 1);
  EXPECT_EQ(next.reclosed, 0);
  const auto seconds = detail::mp3_audio_seconds(path);
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 12.0, 0.4) << "the first audio and the continuation's";
  EXPECT_EQ(frames_of(read_file(path)).rfind(frames_of(first), 0), 0u) << "the old audio first";
  const RecordingRow row = *db->get_by_id(id);
  EXPECT_NEAR(row["duration_s"].as_real(), *seconds, 0.01);
  EXPECT_EQ(row["s3_state"], DbValue("PENDING"));
  EXPECT_EQ(row["ftp_state"], DbValue("PENDING"));
  EXPECT_EQ(row["file_size"], DbValue(static_cast<int64_t>(fs::file_size(path))));
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.path, path);
    EXPECT_EQ(c.rec_id, id);
  }
  // An upload of the joined file ends DONE; the hand-over before it can no longer.
  const int64_t now_seq = db->fetch_handover_seq(id).value_or(-1);
  EXPECT_GT(now_seq, seq);
  EXPECT_FALSE(db->update_s3_done(id, "k", seq));
  EXPECT_TRUE(db->update_s3_done(id, "k", now_seq));

  calls.clear();
  EXPECT_EQ(run(), RecoveryResult{}) << "finished once";
}

// A continuation whose hand-over could not be written (the database refused it) leaves its
// row open: the next start takes it up, though its states say DONE.
TEST_F(RecoveryTest, ContinuationWhoseHandOverFailedIsTakenUpAtTheNextStart) {
  auto rcfg = std::make_shared<ConfigMap>(build_default_config());
  rcfg->set("recording", "folder", dir.file("rec"));
  auto rec = std::make_unique<AudioRecorder>(rcfg, "E1", nullptr, nullptr, nullptr, db, nullptr, clock);
  testsupport::record_transmission(*rec, *clock, "County", "Fire", "Dispatch", 4);
  const RecordingRow closed = row_of_channel(*db, "Dispatch");
  const int64_t id = closed["id"].as_int();
  const std::string path = closed["file_path"].as_text();
  db->update_s3_state(id, S3State::DONE, "k");
  db->update_ftp_state(id, FtpState::DONE, "p");
  clock->advance(2.0);
  testsupport::start_transmission(*rec, *clock, "County", "Fire", "Dispatch", 3, 880.0);
  db->close();
  {
    LogCapture capture;
    testsupport::end_transmission(*rec);
    const auto lines = capture.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR DB duration update error: database is closed"),
              lines.end());
  }
  rec.reset();
  db = std::make_shared<DatabaseBackend>(dir.file("rec.db"), clock);
  EXPECT_EQ((*db->get_by_id(id))["duration_s"].as_real(), 0.0) << "still open";

  EXPECT_EQ(run(), (RecoveryResult{1, 0, 0, 0}));
  const RecordingRow row = *db->get_by_id(id);
  // Both parts were finished: each carries the encoder's delay and padding.
  EXPECT_GT(row["duration_s"].as_real(), 6.9);
  EXPECT_LT(row["duration_s"].as_real(), 7.6);
  EXPECT_EQ(row["s3_state"], DbValue("PENDING"));
  EXPECT_EQ(row["ftp_state"], DbValue("PENDING"));
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE(parts_under(dir.file("rec")).empty());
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

// ---------------------------------------------------------------------------------------
// A recording's process ended at each of its durable steps, then the service started again

// What one run of the drill program left: its exit status and the steps it printed.
struct DrillRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::vector<std::string> steps;  // "sync /path", "commit insert_recording", ...
  long total = -1;  // the step count a run to the end printed
  long continuation_at = -1;  // the steps made before a continuation began

  bool has_step(const std::string& prefix, const std::string& suffix) const {
    for (const auto& s : steps) {
      if (s.rfind(prefix, 0) == 0 && s.size() >= prefix.size() + suffix.size() &&
          s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return true;
      }
    }
    return false;
  }
};

class RecoveryPeerDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testpeers::pyftpd_available()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    s3_peer.start();
    testpeers::PyFtpdOptions o;
    o.root = remote.path();
    ftp_server = std::make_unique<testpeers::PyFtpd>(o);
    ftp_server->start();
    creds.write(nlohmann::json{{"aws_access_key_id", s3_peer.options().access_key},
                               {"aws_secret_access_key", s3_peer.options().secret_key},
                               {"ftp_username", o.user},
                               {"ftp_password", o.password}}
                    .dump());
    env = std::make_unique<testpeers::ScopedEnv>("AWS_ENDPOINT_URL_S3", s3_peer.endpoint());
  }

  void TearDown() override {
    env.reset();
    if (ftp_server) ftp_server->stop();
    s3_peer.stop();
  }

  // The settings of run `n`: its own recordings folder, bucket prefix and FTP folder.
  std::vector<std::pair<std::string, std::string>> settings(int n) const {
    const std::string run = "run-" + std::to_string(n);
    return {{"recording.folder", tmp.file(run + "/rec")},
            {"s3.enabled", "true"},
            {"s3.bucket", s3_peer.options().bucket},
            {"s3.prefix", run},
            {"ftp.enabled", "true"},
            {"ftp.server", "127.0.0.1"},
            {"ftp.port", std::to_string(ftp_server->port())},
            {"ftp.remote_dir", "/" + run}};
  }

  std::string db_path(int n) const { return tmp.file("run-" + std::to_string(n) + "/trelane.db"); }

  // The recording of run `n` as it was before its continuation began.
  std::string first_part_path(int n) const { return tmp.file("run-" + std::to_string(n) + "/first-part.mp3"); }

  // Runs the drill program for run `n`, ending it at step `kill_at` (0: never); with a
  // `continuation` ("resume", "append") the recording is continued once it is uploaded.
  DrillRun drill(int n, long kill_at, const std::string& continuation = "") {
    const std::string run_dir = tmp.file("run-" + std::to_string(n));
    std::filesystem::create_directories(run_dir + "/rec");
    std::filesystem::create_directories(run_dir + "/log");
    std::vector<std::string> args = {std::string(TRELANE_BINARY_DIR) + "/tests/recording_drill"};
    if (!continuation.empty()) {
      args.push_back("--continue=" + continuation);
      args.push_back("--first-part=" + first_part_path(n));
    }
    for (std::string a : {std::to_string(kill_at), db_path(n), creds.path(), run_dir + "/log"}) {
      args.push_back(a);
    }
    for (const auto& [k, v] : settings(n)) args.push_back(k + "=" + v);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    DrillRun result;
    if (rc != 0) {
      ::close(out[0]);
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      return result;
    }
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buf, static_cast<size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    for (const auto& line : split_lines(text)) {
      if (line.rfind("step ", 0) == 0) {
        result.steps.push_back(line.substr(line.find(' ', 5) + 1));
      } else if (line.rfind("steps ", 0) == 0) {
        result.total = std::atol(line.c_str() + 6);
      } else if (line.rfind("continuation ", 0) == 0) {
        result.continuation_at = std::atol(line.c_str() + 13);
      }
    }
    return result;
  }

  static std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // Starts again as the service does: the interrupted recordings are finished at setup,
  // then the session's uploaders take up the unfinished rows; runs until none is left.
  void restart(int n) {
    ConfigMap cfg = build_default_config();
    for (const auto& [k, v] : settings(n)) {
      const size_t dot = k.find('.');
      cfg.set(k.substr(0, dot), k.substr(dot + 1), v);
    }
    auto shared_cfg = std::make_shared<const ConfigMap>(cfg);
    auto db = std::make_shared<DatabaseBackend>(db_path(n));
    RecoveryOptions options;
    // Every file of the drill was written moments ago: a clock an hour ahead finds them quiet.
    options.clock = std::make_shared<FakeClock>(static_cast<double>(::time(nullptr)) + 3600.0);
    finish_interrupted_recordings(cfg, db, nullptr, nullptr, options);

    S3Uploader::Tuning s3_tuning;
    s3_tuning.retry_delays = {0.05};
    s3_tuning.take_wait_s = 0.05;
    s3_tuning.connect_timeout_s = 5;
    s3_tuning.deadline_s = 20;
    FtpUploader::Tuning ftp_tuning;
    ftp_tuning.timeout_s = 5;
    ftp_tuning.retry_delays = {0.05};
    ftp_tuning.take_wait_s = 0.05;
    auto quiet = [](const std::string&) {};
    auto s3 = std::make_shared<S3Uploader>(shared_cfg, quiet, nullptr, nullptr, db, s3_tuning);
    auto ftp = std::make_shared<FtpUploader>(shared_cfg, quiet, nullptr, nullptr, db, ftp_tuning);
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return db->fetch_unfinished_s3().empty() && db->fetch_unfinished_ftp().empty(); }, 30.0))
        << "rows left unfinished";
    s3->stop();
    ftp->stop();
    EXPECT_TRUE(testsupport::wait_until([&] { return !s3->worker_alive() && !ftp->worker_alive(); }, 10.0));
    db->close();
  }

  // What run `n` must have come to after the restart. `audio_durable`: the process ended
  // after the recording's audio had reached the disk.
  void expect_outcome(int n, bool audio_durable, const std::string& where) {
    SCOPED_TRACE("ended after: " + where);
    DatabaseBackend db(db_path(n));
    const auto rows = db.fetch_recordings({});
    EXPECT_TRUE(db.fetch_unfinished_s3().empty());
    EXPECT_TRUE(db.fetch_unfinished_ftp().empty());
    const std::string run = "run-" + std::to_string(n);
    const std::string root = tmp.file(run + "/rec");
    if (!audio_durable) {
      // Nothing of the transmission reached the disk: nothing to keep, nothing uploaded.
      for (const auto& row : rows) {
        EXPECT_EQ(row["duration_s"].as_number(), 0.0);
        EXPECT_EQ(row["s3_state"], DbValue());
        EXPECT_EQ(row["ftp_state"], DbValue());
      }
      for (const auto& r : s3_peer.requests()) {
        EXPECT_NE(r.path.rfind("/" + s3_peer.options().bucket + "/" + run + "/", 0), 0u) << r.path;
      }
      EXPECT_FALSE(std::filesystem::exists(remote.file(run)));
      db.close();
      return;
    }
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    const std::string path = row["file_path"].as_text();
    ASSERT_EQ(path.rfind(root + "/", 0), 0u) << path;
    const std::string rel = path.substr(root.size() + 1);
    const std::string bytes = testsupport::read_file(path);
    EXPECT_GT(row["duration_s"].as_number().value_or(0.0), 3.0) << "registered with its length";
    EXPECT_NE(tags_of(path).find("TAG:title=Dispatch"), std::string::npos) << "tagged";
    EXPECT_EQ(row["s3_state"], DbValue("DONE"));
    EXPECT_EQ(row["s3_key"], DbValue(run + "/" + rel));
    EXPECT_EQ(s3_peer.get_object(run + "/" + rel), bytes) << "the tagged file in the bucket";
    EXPECT_EQ(row["ftp_state"], DbValue("DONE"));
    EXPECT_EQ(row["ftp_path"], DbValue(run + "/" + rel));
    const std::string remote_file = remote.file(run + "/" + rel);
    EXPECT_TRUE(std::filesystem::exists(remote_file));
    if (std::filesystem::exists(remote_file)) {
      EXPECT_EQ(testsupport::read_file(remote_file), bytes) << "the tagged file on the server";
    }
    db.close();
  }

  // What run `n` of a continued recording must have come to after the restart: one row,
  // DONE at both destinations, which hold byte for byte the file on disk; that file holds
  // the first part's audio followed, when `run` had made the new audio durable, by the new
  // audio exactly once; no part file is left.
  void expect_continued_outcome(int n, const DrillRun& run, const std::string& where) {
    SCOPED_TRACE("ended after: " + where);
    // The new part's audio reaches the disk 5 s at a time while it is written (each sync of
    // its part file), and whole with the close's sync of it.
    const double new_audio = std::min(20.0, 5.0 * static_cast<double>(std::count_if(
        run.steps.begin(), run.steps.end(), [](const std::string& s) {
          return s.rfind("sync ", 0) == 0 && s.size() > 8 && s.compare(s.size() - 8, 8, ".tmp.mp3") == 0;
        })));
    DatabaseBackend db(db_path(n));
    const auto rows = db.fetch_recordings({});
    EXPECT_TRUE(db.fetch_unfinished_s3().empty());
    EXPECT_TRUE(db.fetch_unfinished_ftp().empty());
    db.close();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    const std::string prefix = "run-" + std::to_string(n);
    const std::string root = tmp.file(prefix + "/rec");
    const std::string path = row["file_path"].as_text();
    ASSERT_EQ(path.rfind(root + "/", 0), 0u) << path;
    const std::string rel = path.substr(root.size() + 1);
    const std::string bytes = testsupport::read_file(path);

    // The row is marked open before its part is created, so the start finds every part.
    EXPECT_EQ(parts_under(root), std::vector<std::string>{}) << "a part file is left";
    const std::string first = frames_of(testsupport::read_file(first_part_path(n)));
    ASSERT_FALSE(first.empty());
    const testsupport::Mp3Shape shape = testsupport::mp3_shape(bytes);
    EXPECT_EQ(shape.audio.compare(0, first.size(), first), 0) << "the old audio first";
    EXPECT_TRUE(shape.clean) << "one MP3: no tag or header frame of a part inside";
    EXPECT_EQ(shape.stated_frames, shape.frames) << "the header frame describes the whole file";
    const auto seconds = detail::mp3_audio_seconds(path);
    ASSERT_TRUE(seconds);
    // 4 s, then what of the 20 s more was durable; never any of it twice.
    const double want = 4.0 + new_audio;
    EXPECT_GT(*seconds, want - 0.5);
    EXPECT_LT(*seconds, (new_audio > 0 ? 24.0 : want) + 0.6);
    EXPECT_NE(tags_of(path).find("TAG:title=Dispatch"), std::string::npos) << "tagged";

    const double duration = row["duration_s"].as_number().value_or(0.0);
    EXPECT_GT(duration, want - 1.0) << "registered with its length";
    EXPECT_LT(duration, want + 3.0);
    // Needs the hand-over to store the size of the file it hands over.
    EXPECT_EQ(row["file_size"], DbValue(static_cast<int64_t>(bytes.size()))) << "registered with its size";
    EXPECT_EQ(row["s3_state"], DbValue("DONE"));
    EXPECT_EQ(row["s3_key"], DbValue(prefix + "/" + rel));
    EXPECT_TRUE(s3_peer.get_object(prefix + "/" + rel) == bytes) << "the whole file in the bucket";
    EXPECT_EQ(row["ftp_state"], DbValue("DONE"));
    EXPECT_EQ(row["ftp_path"], DbValue(prefix + "/" + rel));
    const std::string remote_file = remote.file(prefix + "/" + rel);
    EXPECT_TRUE(std::filesystem::exists(remote_file) && testsupport::read_file(remote_file) == bytes)
        << "the whole file on the FTP server";
  }

  testsupport::TempDir tmp;
  testsupport::TempDir remote;
  testpeers::S3Peer s3_peer;
  std::unique_ptr<testpeers::PyFtpd> ftp_server;
  testsupport::CredsFolder creds;
  std::unique_ptr<testpeers::ScopedEnv> env;
};

// The index (from 1) of the step at which the recording's audio is on disk: the sync of the
// recording file itself when it is closed.
long audio_sync_step(const DrillRun& run) {
  for (size_t i = 0; i < run.steps.size(); ++i) {
    const std::string& s = run.steps[i];
    if (s.rfind("sync ", 0) == 0 && s.size() > 4 && s.compare(s.size() - 4, 4, ".mp3") == 0) {
      return static_cast<long>(i + 1);
    }
  }
  return -1;
}

TEST_F(RecoveryPeerDrill, AProcessEndedRightAfterTheHandOverStillUploadsToBothDestinations) {
  // A run to the end shows the steps: the hand-over of the closed recording is the first
  // database write after the row was inserted.
  const DrillRun full = drill(0, 0);
  ASSERT_EQ(full.status, 0);
  long insert = -1;
  for (size_t i = 0; i < full.steps.size(); ++i) {
    if (full.steps[i] == "commit insert_recording") insert = static_cast<long>(i + 1);
  }
  ASSERT_GT(insert, 0);
  long hand_over = -1;
  for (size_t i = static_cast<size_t>(insert); i < full.steps.size(); ++i) {
    if (full.steps[i].rfind("commit ", 0) == 0) {
      hand_over = static_cast<long>(i + 1);
      break;
    }
  }
  ASSERT_GT(hand_over, audio_sync_step(full));

  const DrillRun cut = drill(1, hand_over);
  ASSERT_EQ(cut.status, 77);
  ASSERT_FALSE(cut.steps.empty());
  restart(1);
  expect_outcome(1, true, cut.steps.back());
}

TEST_F(RecoveryPeerDrill, EveryDurableStepOfARecordingSurvivesTheProcessEndingThere) {
  const DrillRun full = drill(0, 0);
  ASSERT_EQ(full.status, 0);
  ASSERT_EQ(full.total, static_cast<long>(full.steps.size()));
  const long audio = audio_sync_step(full);
  ASSERT_GT(audio, 0);
  // Folders, name, row, audio, tag, hand-over, two uploads: at least one step each.
  ASSERT_GE(full.total, 8);
  // The two uploads run on threads of their own, so the steps after the hand-over may come
  // in another order (or, after a failed attempt, be more): every run is ended at its own
  // n-th step until a run makes fewer steps than that and ends on its own.
  long n = 1;
  for (; n <= 3 * full.total; ++n) {
    const DrillRun cut = drill(static_cast<int>(n), n);
    if (cut.status == 0) {
      EXPECT_GT(n, full.total) << "a run ended on its own before the step count of a whole run:\n"
                               << join(cut.steps, "\n");
      break;
    }
    ASSERT_EQ(cut.status, 77) << "step " << n;
    ASSERT_EQ(static_cast<long>(cut.steps.size()), n);
    restart(static_cast<int>(n));
    expect_outcome(static_cast<int>(n), n >= audio, "step " + std::to_string(n) + " " + cut.steps.back());
  }
  EXPECT_LE(n, 3 * full.total) << "every run was ended: the steps never end";
}

// A continued recording (resumed within the session, or found by the append search in a new
// one) ended at each durable step of its continuation: row marked open, part claimed, new
// audio synced, each write of the join, join synced, part removed, tag, hand-over, each
// upload state. Every restart ends with the whole file at both destinations, exactly once.
TEST_F(RecoveryPeerDrill, EveryDurableStepOfAContinuationSurvivesTheProcessEndingThere) {
  int run_no = 0;
  for (const std::string mode : {"resume", "append"}) {
    SCOPED_TRACE(mode);
    const DrillRun full = drill(++run_no, 0, mode);
    ASSERT_EQ(full.status, 0);
    ASSERT_GT(full.continuation_at, 0);
    ASSERT_EQ(full.total, static_cast<long>(full.steps.size()));
    expect_continued_outcome(run_no, full, "no step");
    size_t join_writes = 0;
    for (const auto& s : full.steps) join_writes += s.rfind("join write ", 0) == 0;
    ASSERT_GE(join_writes, 2u) << "a join cut between two of its writes is part of the drill";
    ASSERT_TRUE(full.has_step("commit mark_continuation_open", ""));
    ASSERT_TRUE(full.has_step("join sync ", ".mp3"));
    long n = full.continuation_at + 1;
    for (; n <= 3 * full.total; ++n) {
      const DrillRun cut = drill(++run_no, n, mode);
      if (cut.status == 0) {
        EXPECT_GT(n, full.total) << "a run ended on its own before the step count of a whole run:\n"
                                 << join(cut.steps, "\n");
        break;
      }
      ASSERT_EQ(cut.status, 77) << "step " << n;
      ASSERT_EQ(static_cast<long>(cut.steps.size()), n);
      restart(run_no);
      const std::string where = "step " + std::to_string(n) + " " + cut.steps.back();
      if (cut.continuation_at < 0) {
        // This run's first part took more steps than the whole run's (an upload attempt
        // retried): it ended before its continuation began, as a plain recording does.
        expect_outcome(run_no, true, where);
        continue;
      }
      expect_continued_outcome(run_no, cut, where);
    }
    EXPECT_LE(n, 3 * full.total) << "every run was ended: the steps never end";
  }
}

}  // namespace
}  // namespace korvel
