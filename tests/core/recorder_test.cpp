#include "core/recorder.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "core/base/event.h"
#include "core/base/text.h"
#include "core/base/fileio.h"
#include "core/logger.h"
#include "core/mp3_encoder.h"
#include "core/recovery.h"
#include "core/s3_uploader.h"
#include "peers/s3_peer.h"
#include "support/creds_fixture.h"
#include "support/log_capture.h"
#include "support/recording_fixture.h"
#include "support/removal_sync.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using testsupport::LogCapture;

namespace fs = std::filesystem;

// ---- tools ------------------------------------------------------------------------------

using testsupport::run_command;

// Samples the ffmpeg tool decodes from a file (s16le mono).
size_t decoded_samples(const std::string& path) {
  return run_command("ffmpeg -v error -i '" + path + "' -f s16le -ac 1 -ar 8000 -").size() / 2;
}

std::string probe(const std::string& path, const std::string& entries) {
  return run_command("ffprobe -v error -show_entries " + entries + " -of default=nw=1 '" + path + "'");
}

// The audio a file holds, as recovery measures it: its MP3 frames on disk. -1 for none.
double audio_of(const std::string& path) { return detail::mp3_audio_seconds(path).value_or(-1.0); }

// A kept recording's stored length is the audio its file holds (stored with two decimals):
// a little more than the audio fed in, by LAME's delay and padding and, at each joint, the
// second part's own start.
void expect_timed_by_its_audio(const RecordingRow& row, double fed_seconds, int joints = 0) {
  const std::string path = row["file_path"].as_text();
  const double stored = row["duration_s"].as_real();
  EXPECT_NEAR(stored, audio_of(path), 0.0051) << path;
  EXPECT_GE(stored, fed_seconds - 0.01) << path;
  EXPECT_LE(stored, fed_seconds + 0.25 + joints * 0.3) << path;
}

// Local midnight of a date, as epoch seconds.
double local_epoch_of(int y, int mo, int d) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_isdst = -1;
  return static_cast<double>(mktime(&t));
}

// The tag's duration text of a kept recording.
std::string duration_tag_of(const std::string& path) {
  return "Duration=" + format_fixed(audio_of(path), 1) + "s";
}

// A joined file decodes every sample of its parts; at each joint the second part's own
// start (the muxer's tag and Info frame, LAME's delay and padding) adds up to a few frames.
void expect_joined_audio(const std::string& path, double seconds, int joints) {
  const double got = static_cast<double>(decoded_samples(path));
  EXPECT_GE(got, seconds * 8000 - 576) << path;
  EXPECT_LE(got, seconds * 8000 + 576 + joints * 4 * 576) << path;
}

std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& needle) {
  return std::any_of(v.begin(), v.end(),
                     [&](const std::string& s) { return s.find(needle) != std::string::npos; });
}

size_t count_of(const std::vector<std::string>& v, const std::string& needle) {
  return static_cast<size_t>(std::count_if(
      v.begin(), v.end(), [&](const std::string& s) { return s.find(needle) != std::string::npos; }));
}

struct UploadCall {
  std::string uploader, path, root;
  bool with_db = false;
  std::optional<int64_t> rec_id;
  std::optional<RecordingRow> row;  // the row as the queue found it
};

class FakeUploader : public RecordingUploader {
 public:
  FakeUploader(std::string name, std::shared_ptr<std::vector<UploadCall>> calls,
               std::shared_ptr<Mutex> mu)
      : name_(std::move(name)), calls_(std::move(calls)), mu_(std::move(mu)) {}
  void enqueue(const std::string& local_path, const std::string& recordings_root,
               std::shared_ptr<DatabaseBackend> db, std::optional<int64_t> rec_id) override {
    std::optional<RecordingRow> row;
    if (db && rec_id) row = db->get_by_id(*rec_id);
    if (db && rec_id) {
      if (name_ == "s3") db->update_s3_state(*rec_id, S3State::PENDING);
      else db->update_ftp_state(*rec_id, FtpState::PENDING);
    }
    MutexLock l(*mu_);
    calls_->push_back(UploadCall{name_, local_path, recordings_root, db != nullptr, rec_id, row});
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<UploadCall>> calls_;
  std::shared_ptr<Mutex> mu_;
};

struct Notice {
  std::string system, department, channel, filename, esn;
};

class FakeNotifier : public RecordedLocallyNotifier {
 public:
  void send_recorded_locally(const ConfigMap&, const std::string& system,
                             const std::string& department, const std::string& channel,
                             const std::string& filename, const std::string& esn) override {
    {
      MutexLock l(mu_);
      notices_.push_back(Notice{system, department, channel, filename, esn});
    }
    if (block) {
      entered.set();
      release.wait(10.0);
    }
    if (fail) throw std::runtime_error("gateway down");
  }
  std::vector<Notice> notices() {
    MutexLock l(mu_);
    return notices_;
  }
  std::atomic<bool> block{false};
  std::atomic<bool> fail{false};
  Event entered, release;

 private:
  Mutex mu_;
  std::vector<Notice> notices_ GUARDED_BY(mu_);
};

ScannerSnapshot playing(const std::string& sys, const std::string& dept, const std::string& ch,
                        const std::string& freq, const std::string& mod = "FM", int rssi = -62,
                        const std::string& tone = "") {
  ScannerSnapshot s;
  s.state = ScannerState::PLAYING;
  s.gsi.system_name = sys;
  s.gsi.dept_name = dept;
  s.gsi.chan_name = ch;
  s.gsi.frequency = freq;
  s.gsi.modulation = mod;
  s.gsi.rssi = rssi;
  s.gsi.sad = tone;
  return s;
}

ScannerSnapshot not_playing(const char* state = ScannerState::SCANNING) {
  ScannerSnapshot s;
  s.state = state;
  return s;
}

std::string tone_chunk(int samples, int offset, double hz = 440.0) {
  return testsupport::sine_pcm(samples, hz, offset, 7000);
}

// ---- fixture ----------------------------------------------------------------------------

// The recorder as most tests here drive it: a call made through -> returns once the
// writer thread has handled it, so the test then reads the files, rows and lines the call
// led to. get() calls without waiting, as the session's threads do.
class DrainedRecorder {
 public:
  class Call {
   public:
    explicit Call(AudioRecorder* r) : r_(r) {}
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
      if (r_) {
        EXPECT_TRUE(r_->flush(60.0)) << "the writer did not catch up";
      }
    }
    AudioRecorder* operator->() const { return r_; }

   private:
    AudioRecorder* r_;
  };
  DrainedRecorder& operator=(std::shared_ptr<AudioRecorder> r) {
    r_ = std::move(r);
    return *this;
  }
  Call operator->() const { return Call(r_.get()); }
  explicit operator bool() const { return r_ != nullptr; }
  AudioRecorder* get() const { return r_.get(); }
  void reset() { r_.reset(); }

 private:
  std::shared_ptr<AudioRecorder> r_;
};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(recorder_av_available());
    root = tmp.file("rec");
    cfg = std::make_shared<ConfigMap>(build_default_config());
    cfg->set("recording", "folder", root);
    cfg->set("s3", "enabled", "true");
    cfg->set("ftp", "enabled", "true");
    db = std::make_shared<DatabaseBackend>(tmp.file("trelane.db"), clock);
    capture = std::make_shared<LogCapture>();
    log->set_level(LogLevel::Debug);
    make_recorder();
  }
  void TearDown() override {
    if (rec) rec->stop();
    capture.reset();
  }

  void make_recorder() {
    rec = std::make_shared<AudioRecorder>(
        cfg, "E1",
        [this](const std::string& s) {
          MutexLock l(status_mu);
          statuses.push_back(s);
        },
        s3, ftp, db, notifier, clock);
  }

  // `seconds` of a tone in 20 ms chunks (160 samples), the clocks moving with the audio.
  void talk(double seconds, double hz = 440.0) {
    const double mono0 = clock->monotonic(), wall0 = clock->time();
    const int chunks = static_cast<int>(std::lround(seconds / 0.02));
    for (int k = 0; k < chunks; ++k) {
      rec->feed_pcm(tone_chunk(160, k * 160, hz));
      clock->set_monotonic(mono0 + (k + 1) * 0.02);
      clock->set_time(wall0 + (k + 1) * 0.02);
    }
    clock->set_monotonic(mono0 + seconds);
    clock->set_time(wall0 + seconds);
  }

  std::vector<UploadCall> uploads() {
    MutexLock l(*upload_mu);
    return *upload_calls;
  }
  std::vector<std::string> status_lines() {
    MutexLock l(status_mu);
    return statuses;
  }
  std::vector<RecordingRow> rows() { return db->fetch_recordings({}); }
  // The folder a recording of `meta` opened now goes into, under the default mask.
  std::string folder_of(const RecordingMeta& meta) {
    return fs::path(build_recording_path(root, detail::DEFAULT_MASK, meta,
                                         LocalDateTime::from_epoch_local(clock->time()))
                        .first)
        .parent_path()
        .string();
  }
  std::vector<std::string> mp3s() { return files_under(root); }

  testsupport::TempDir tmp;
  std::string root;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ConfigMap> cfg;
  std::shared_ptr<DatabaseBackend> db;
  std::shared_ptr<Mutex> upload_mu = std::make_shared<Mutex>();
  std::shared_ptr<std::vector<UploadCall>> upload_calls = std::make_shared<std::vector<UploadCall>>();
  std::shared_ptr<FakeUploader> s3 = std::make_shared<FakeUploader>("s3", upload_calls, upload_mu);
  std::shared_ptr<FakeUploader> ftp = std::make_shared<FakeUploader>("ftp", upload_calls, upload_mu);
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<LogCapture> capture;
  Mutex status_mu;
  std::vector<std::string> statuses GUARDED_BY(status_mu);
  DrainedRecorder rec;
};

// ---- one transmission, end to end -------------------------------------------------------

TEST_F(RecorderTest, ToneBecomesOneTaggedTimedQueuedAndAnnouncedFile) {
  cfg->set("recording", "mp3_bitrate", "48");
  const double wall_at_open = clock->time();
  rec->notify_snapshot(playing("SYS1", "DEP1", "CH1", "154.4300"));
  EXPECT_EQ(rec->current_file(), AudioRecorder::WAITING_TEXT);
  EXPECT_TRUE(mp3s().empty()) << "the open waits for audio";
  talk(3.2);
  rec->notify_snapshot(playing("SYS1", "DEP1", "CH1", "154.4300", "FM", -40));  // same key
  rec->notify_snapshot(not_playing());
  EXPECT_EQ(rec->current_file(), "");

  RecordingMeta meta = RecordingMeta::from_snapshot(playing("SYS1", "DEP1", "CH1", "154.4300"), "E1");
  auto [expected_path, expected_name] =
      build_recording_path(root, detail::DEFAULT_MASK, meta, LocalDateTime::from_epoch_local(wall_at_open));
  ASSERT_EQ(mp3s(), std::vector<std::string>{expected_path});

  std::string info = probe(expected_path, "stream=codec_name,sample_rate,channels,bit_rate");
  EXPECT_NE(info.find("codec_name=mp3"), std::string::npos) << info;
  EXPECT_NE(info.find("sample_rate=8000"), std::string::npos) << info;
  EXPECT_NE(info.find("channels=1"), std::string::npos) << info;
  EXPECT_NE(info.find("bit_rate=48000"), std::string::npos) << info;
  EXPECT_NEAR(static_cast<double>(decoded_samples(expected_path)), 3.2 * 8000, 576);

  std::string head = testsupport::read_file(expected_path).substr(0, 5);
  EXPECT_EQ(head, std::string("ID3\x03\x00", 5));
  std::string tags = probe(expected_path, "format_tags");
  for (const std::string& want : std::vector<std::string>{"title=CH1", "artist=SYS1", "album=DEP1", "genre=Scanner",
                           "TLEN=" + std::to_string(static_cast<long long>(audio_of(expected_path) * 1000)),
                           duration_tag_of(expected_path), "ESN=E1", "RSSI=-62"}) {
    EXPECT_NE(tags.find(want), std::string::npos) << want << "\n" << tags;
  }

  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["file_path"].as_text(), expected_path);
  expect_timed_by_its_audio(r[0], 3.2);
  EXPECT_EQ(r[0]["s3_state"].as_text(), "PENDING");
  const int64_t id = r[0]["id"].as_int();

  auto up = uploads();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].uploader, "s3");
  EXPECT_EQ(up[1].uploader, "ftp");
  for (const auto& u : up) {
    EXPECT_EQ(u.path, expected_path);
    EXPECT_EQ(u.root, root);
    EXPECT_TRUE(u.with_db);
    EXPECT_EQ(u.rec_id, id);
  }

  auto n = notifier->notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].system, "SYS1");
  EXPECT_EQ(n[0].department, "DEP1");
  EXPECT_EQ(n[0].channel, "CH1");
  EXPECT_EQ(n[0].filename, expected_name);
  EXPECT_EQ(n[0].esn, "E1");

  auto st = status_lines();
  EXPECT_TRUE(contains(st, "REC ready: 'CH1' '154.4300'"));
  EXPECT_TRUE(contains(st, "PCM chunk #1: 320b container=open"));
  EXPECT_TRUE(contains(st, "REC \u2192 " + expected_name));
  EXPECT_EQ(count_of(st, "PCM chunk #"), 3u);
  EXPECT_EQ(count_of(st, "ENCODE #"), 2u);
  auto lines = capture->lines();
  EXPECT_TRUE(contains(lines, "INFO REC started: " + expected_path));
  const std::string seconds = format_fixed(audio_of(expected_path), 1);
  EXPECT_TRUE(contains(lines, "INFO REC closed: " + expected_path + "  (" + seconds + "s)"));
  EXPECT_TRUE(contains(lines, "INFO ID3 tags written: " + expected_name + "  (dur=" + seconds + "s)"));
}

TEST_F(RecorderTest, UploadsFollowTheirEnabledSettings) {
  struct Case {
    const char* s3;
    const char* ftp;
    std::vector<std::string> expected;
  };
  const Case cases[] = {{"true", "false", {"s3"}},
                        {"TRUE", "True", {"s3", "ftp"}},
                        {"yes", "false", {}}};
  for (const auto& c : cases) {
    upload_calls->clear();
    cfg->set("s3", "enabled", c.s3);
    cfg->set("ftp", "enabled", c.ftp);
    rec->notify_snapshot(playing("S", "D", c.s3, "1"));
    talk(3.0);
    rec->notify_snapshot(not_playing());
    std::vector<std::string> got;
    for (const auto& u : uploads()) got.push_back(u.uploader);
    EXPECT_EQ(got, c.expected) << c.s3 << "/" << c.ftp;
  }
  // Without uploaders or database the recording is still kept and announced.
  rec = std::make_unique<AudioRecorder>(cfg, "E1", nullptr, nullptr, nullptr, nullptr, notifier, clock);
  rec->notify_snapshot(playing("S", "D", "solo", "1"));
  talk(3.0);
  rec->notify_snapshot(not_playing());
  EXPECT_EQ(notifier->notices().size(), 4u);
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(RecorderTest, LengthAndUploadMarksAreCommittedBeforeAnyJobIsQueued) {
  // A process that dies once a job is queued must find the row marked for every enabled
  // destination, and with its length, at its next start.
  struct Case {
    const char* s3;
    const char* ftp;
    bool with_uploaders;
    DbValue s3_state, ftp_state;
  };
  const Case cases[] = {{"true", "true", true, "PENDING", "PENDING"},
                        {"true", "false", true, "PENDING", nullptr},
                        {"false", "true", true, nullptr, "PENDING"},
                        // No queue of its own now: the row waits for the next one.
                        {"true", "true", false, "PENDING", "PENDING"},
                        {"false", "false", false, nullptr, nullptr}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.s3) + "/" + c.ftp + (c.with_uploaders ? "" : " no uploaders"));
    upload_calls->clear();
    cfg->set("s3", "enabled", c.s3);
    cfg->set("ftp", "enabled", c.ftp);
    if (c.with_uploaders) {
      make_recorder();
    } else {
      rec = std::make_unique<AudioRecorder>(cfg, "E1", nullptr, nullptr, nullptr, db, notifier, clock);
    }
    rec->notify_snapshot(playing("S", "D", "ch" + std::to_string(n++), "1"));
    talk(4.0);
    rec->notify_snapshot(not_playing());
    const auto all = rows();
    ASSERT_FALSE(all.empty());
    const RecordingRow row = all.front();  // newest first
    expect_timed_by_its_audio(row, 4.0);
    EXPECT_EQ(row["s3_state"], c.s3_state);
    EXPECT_EQ(row["ftp_state"], c.ftp_state);
    for (const auto& call : uploads()) {
      SCOPED_TRACE(call.uploader);
      ASSERT_TRUE(call.row);
      EXPECT_EQ((*call.row)["duration_s"], row["duration_s"]);
      EXPECT_EQ((*call.row)["s3_state"], c.s3_state);
      EXPECT_EQ((*call.row)["ftp_state"], c.ftp_state);
    }
  }
}

// ---- the mutex and the notice -----------------------------------------------------------

TEST_F(RecorderTest, NoticeRunsAfterTheMutexIsReleased) {
  notifier->block = true;
  rec->notify_snapshot(playing("S", "D", "C", "1"));
  talk(3.0);
  std::thread poller([&] { rec.get()->notify_snapshot(not_playing()); });
  ASSERT_TRUE(notifier->entered.wait(5.0));
  // While the notifier is busy, the audio thread must get through at once.
  std::atomic<bool> fed{false};
  std::thread audio([&] {
    rec.get()->feed_pcm(tone_chunk(160, 0));
    fed = true;
  });
  EXPECT_TRUE(testsupport::wait_until([&] { return fed.load(); }, 5.0))
      << "feed_pcm waited for the notice";
  notifier->release.set();
  poller.join();
  audio.join();
  EXPECT_EQ(notifier->notices().size(), 1u);
}

TEST_F(RecorderTest, FailingNoticeIsLoggedAndChangesNothing) {
  notifier->fail = true;
  rec->notify_snapshot(playing("S", "D", "C", "1"));
  talk(3.0);
  rec->notify_snapshot(not_playing());
  EXPECT_TRUE(contains(capture->lines(), "ERROR Signal notification (recorded locally) failed"));
  EXPECT_EQ(mp3s().size(), 1u);
  EXPECT_EQ(uploads().size(), 2u);
}

// ---- minimum length ---------------------------------------------------------------------

TEST_F(RecorderTest, TooShortRecordingsAreDiscardedWithTheirRow) {
  struct Case {
    const char* min;
    double seconds;
    bool kept;
  };
  // Judged on the audio the file holds: a little more than the audio fed in (the encoder's
  // delay and padding), so the cases keep clear of the boundary.
  const Case cases[] = {{"3", 2.6, false}, {"3", 3.0, true},   {"0", 0.2, true},
                        {"-1", 0.2, true}, {"1.5", 1.2, false}, {"1.5", 1.5, true},
                        {"abc", 2.6, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.min) + " " + std::to_string(c.seconds));
    cfg->set("recording", "min_audio_seconds", c.min);
    const size_t files = mp3s().size(), rows_before = rows().size(),
                 uploads_before = uploads().size(), notices = notifier->notices().size();
    testsupport::RemovalSyncWatch syncs;
    const auto before = mp3s();
    rec->notify_snapshot(playing("S", "D", "C" + std::to_string(n++), "1"));
    talk(c.seconds);
    std::string path;  // the file open now
    for (const auto& f : mp3s()) {
      if (std::find(before.begin(), before.end(), f) == before.end()) path = f;
    }
    rec->notify_snapshot(not_playing());
    // A discarded file is durably gone before its row: after a power cut it must not come
    // back as a recording that no row lists.
    if (!c.kept) {
      EXPECT_TRUE(syncs.synced_after_removal_of(path)) << path;
    }
    EXPECT_EQ(mp3s().size(), files + (c.kept ? 1 : 0));
    EXPECT_EQ(rows().size(), rows_before + (c.kept ? 1 : 0));
    EXPECT_EQ(uploads().size(), uploads_before + (c.kept ? 2 : 0));
    EXPECT_EQ(notifier->notices().size(), notices + (c.kept ? 1 : 0));
  }
  EXPECT_TRUE(contains(capture->lines(), "s < 3.0s min)"));
  EXPECT_TRUE(contains(capture->lines(), "INFO REC discarded (too short): " + root));
}

// The minimum is judged on the audio the file holds, the measure its row and tag state:
// a scanner that says PLAYING for 5 s while 1.5 s of audio came gives a recording of 1.5 s,
// too short for a minimum of 3 s. A resumed recording counts its earlier audio too.
TEST_F(RecorderTest, MinimumIsJudgedOnTheAudioTheRecordingHolds) {
  cfg->set("recording", "min_audio_seconds", "3");
  rec->notify_snapshot(playing("S", "D", "Silent", "1"));
  talk(1.5);
  clock->advance(3.5);  // still PLAYING, no audio
  rec->notify_snapshot(not_playing());
  EXPECT_TRUE(mp3s().empty());
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(notifier->notices().empty());
  EXPECT_TRUE(contains(capture->lines(), "INFO REC discarded (too short): " + root));

  // 2 s kept with a minimum of 1, then resumed for 1.5 s with a minimum of 3: 3.5 s held.
  cfg->set("recording", "min_audio_seconds", "1");
  rec->notify_snapshot(playing("S", "D", "Resumed", "1"));
  talk(2.0);
  rec->notify_snapshot(not_playing());
  cfg->set("recording", "min_audio_seconds", "3");
  clock->advance(1.0);
  rec->notify_snapshot(playing("S", "D", "Resumed", "1"));
  talk(1.5);
  rec->notify_snapshot(not_playing());
  ASSERT_EQ(rows().size(), 1u);
  expect_timed_by_its_audio(rows()[0], 3.5, 1);
}

// Sees, at the moment the discard line is written, whether the file it names and its row
// are still there. The row is looked for through a connection of its own: the recorder's
// database logs while it holds its lock, so a handler must not take that lock.
class DiscardWatch : public LogHandler {
 public:
  explicit DiscardWatch(const std::string& db_path) : LogHandler(LogLevel::Debug) {
    if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~DiscardWatch() override { sqlite3_close(db_); }
  std::atomic<int> seen{0};
  std::atomic<bool> file_there{false}, row_there{true};

 protected:
  void emit(const LogRecord& rec) override REQUIRES(lock_) {
    const std::string head = "REC discarded (too short): ";
    if (rec.message.rfind(head, 0) != 0) return;
    const std::string path = rec.message.substr(head.size(), rec.message.find("  (") - head.size());
    ++seen;
    file_there = fs::exists(path);
    sqlite3_stmt* st = nullptr;
    if (db_ && sqlite3_prepare_v2(db_, "SELECT 1 FROM recordings WHERE file_path = ?", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK) {
      const int r = sqlite3_step(st);
      if (r == SQLITE_DONE) row_there = false;
    }
    sqlite3_finalize(st);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The discard's line comes after its work: file and row are gone when it says so.
TEST_F(RecorderTest, DiscardIsLoggedOnceItsFileAndRowAreGone) {
  cfg->set("recording", "min_audio_seconds", "3");
  auto watch = std::make_shared<DiscardWatch>(tmp.file("trelane.db"));
  log->add_handler(watch);
  rec->notify_snapshot(playing("S", "D", "Short", "1"));
  talk(1.0);
  rec->notify_snapshot(not_playing());
  log->remove_handler(watch);
  EXPECT_EQ(watch->seen.load(), 1);
  EXPECT_FALSE(watch->file_there.load());
  EXPECT_FALSE(watch->row_there.load());
  EXPECT_TRUE(rows().empty());
}

// At the boundary: a recording exactly as long as the minimum is kept; one a hundredth
// shorter is discarded, and the line shows the two lengths apart.
TEST_F(RecorderTest, DiscardLineShowsTheTwoLengthsApart) {
  cfg->set("recording", "min_audio_seconds", "0");
  rec->notify_snapshot(playing("S", "D", "Probe", "1"));
  talk(2.9);
  rec->notify_snapshot(not_playing());
  ASSERT_EQ(rows().size(), 1u);
  const double held = rows()[0]["duration_s"].as_real();  // two decimals
  struct Case {
    double min;
    bool kept;
  };
  const Case cases[] = {{held - 0.005, true}, {held + 0.01, false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string min = format_fixed(c.min, 3);
    SCOPED_TRACE(min);
    cfg->set("recording", "min_audio_seconds", min);
    const size_t before = rows().size();
    rec->notify_snapshot(playing("S", "D", "Edge" + std::to_string(n++), "1"));
    talk(2.9);
    rec->notify_snapshot(not_playing());
    EXPECT_EQ(rows().size(), before + (c.kept ? 1 : 0));
  }
  bool apart = false;
  for (const auto& l : capture->lines()) {
    const size_t at = l.find("REC discarded (too short): ");
    if (at == std::string::npos) continue;
    const size_t open = l.rfind('('), lt = l.find("s < ", open), end = l.find("s min)", lt);
    ASSERT_TRUE(open != std::string::npos && lt != std::string::npos && end != std::string::npos) << l;
    apart = l.substr(open + 1, lt - open - 1) != l.substr(lt + 4, end - lt - 4);
    EXPECT_TRUE(apart) << l;
  }
  EXPECT_TRUE(apart);
}

TEST_F(RecorderTest, WallClockStepsNeitherDiscardNorMistime) {
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(2.0);
  clock->set_time(clock->time() - 3600);  // the board's clock is corrected backwards
  talk(2.0);
  rec->notify_snapshot(not_playing());
  rec->notify_snapshot(playing("S", "D", "B", "1"));
  talk(2.0);
  clock->set_time(clock->time() + 7200);  // and forwards
  talk(2.0);
  rec->notify_snapshot(not_playing());
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& row : r) expect_timed_by_its_audio(row, 4.0);
  EXPECT_EQ(mp3s().size(), 2u);
}

// ---- resume, append and cuts ------------------------------------------------------------

TEST_F(RecorderTest, ResumeWithinTheWindowContinuesTheSameFileAndRow) {
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(4.0);
  rec->notify_snapshot(not_playing());
  ASSERT_EQ(mp3s().size(), 1u);
  const std::string path = mp3s()[0];
  clock->advance(8.0);  // exactly the window still resumes
  rec->notify_snapshot(playing("S", "D", "A", "1", "NFM", -80, "T1"));  // not in the key
  talk(2.0);
  rec->notify_snapshot(not_playing());

  EXPECT_EQ(mp3s(), std::vector<std::string>{path}) << "no second file, no temporary file left";
  expect_joined_audio(path, 6.0, 1);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  expect_timed_by_its_audio(r[0], 6.0, 1);  // the audio: the pause between is not in the file
  auto up = uploads();
  ASSERT_EQ(up.size(), 4u) << "queued again at every close";
  EXPECT_EQ(up[2].path, path);
  EXPECT_EQ(up[2].rec_id, r[0]["id"].as_int());
  auto lines = capture->lines();
  EXPECT_TRUE(contains(lines, "INFO REC resumed: " + path));
  EXPECT_TRUE(contains(lines, "INFO REC appended to: " + path));
  EXPECT_NE(probe(path, "format_tags").find(duration_tag_of(path)), std::string::npos);

  // A moment past the window: a new file.
  clock->advance(8.01);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(3.0);
  rec->notify_snapshot(not_playing());
  EXPECT_EQ(mp3s().size(), 2u);
  EXPECT_EQ(rows().size(), 2u);
}

// A recording resumed three times and continued once more by the append search is one
// MP3: its tag and header frame at the start, then audio frames only. The header frame,
// the stored length, the tag's length and "REC closed" all state those frames, and
// ffprobe reads the file without a word at exactly that length.
TEST_F(RecorderTest, ResumedRecordingIsOneCleanMp3) {
  cfg->set("recording", "append_search_enabled", "true");
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(4.0);
  rec->notify_snapshot(not_playing());
  ASSERT_EQ(mp3s().size(), 1u);
  const std::string path = mp3s()[0];
  for (int k = 0; k < 4; ++k) {
    if (k == 3) {
      rec->stop();
      make_recorder();  // a new session: the append search finds the file
      clock->advance(30.0);
    } else {
      clock->advance(2.0);
    }
    rec->notify_snapshot(playing("S", "D", "A", "1"));
    talk(1.0 + k, 500.0 + 100 * k);
    rec->notify_snapshot(not_playing());
  }
  ASSERT_EQ(mp3s(), std::vector<std::string>{path});
  EXPECT_EQ(count_of(capture->lines(), "INFO REC appended to: " + path), 4u);

  const std::string bytes = testsupport::read_file(path);
  const testsupport::Mp3Shape shape = testsupport::mp3_shape(bytes);
  EXPECT_TRUE(shape.clean) << "no tag, header frame or cut frame inside";
  const double frames_seconds = static_cast<double>(shape.frames) * 0.072;
  EXPECT_NEAR(audio_of(path), frames_seconds, 1e-9);
  EXPECT_EQ(shape.stated_frames, shape.frames);
  EXPECT_EQ(shape.stated_bytes, static_cast<int64_t>(bytes.size() - shape.tags));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NEAR(r[0]["duration_s"].as_real(), frames_seconds, 0.0051);
  expect_timed_by_its_audio(r[0], 4.0 + 1 + 2 + 3 + 4, 4);
  EXPECT_NE(probe(path, "format_tags").find("TLEN=" + std::to_string(static_cast<long long>(frames_seconds * 1000))),
            std::string::npos);
  EXPECT_TRUE(contains(capture->lines(), "INFO REC closed: " + path + "  (" + format_fixed(frames_seconds, 1) + "s)"));
  const std::string probed =
      run_command("ffprobe -v warning -show_entries format=duration -of default=nw=1:nk=1 '" + path + "' 2>&1");
  EXPECT_NEAR(std::stod(probed), frames_seconds, 0.001) << probed;
  EXPECT_EQ(probed.find_first_not_of("0123456789.\n"), std::string::npos) << "no warning: " << probed;
}

TEST_F(RecorderTest, ChannelResumedAfterAnotherKeepsItsOwnRow) {
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(4.0);  // A: 0..4
  rec->notify_snapshot(not_playing());
  clock->advance(1.0);
  rec->notify_snapshot(playing("S", "D", "B", "2"));
  talk(3.0);  // B: 5..8
  rec->notify_snapshot(not_playing());
  clock->advance(2.0);
  rec->notify_snapshot(playing("S", "D", "A", "1"));  // 10: 6 s after A's close
  talk(3.0);
  rec->notify_snapshot(not_playing());  // 13

  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  std::map<std::string, RecordingRow> by_channel;
  for (auto& row : r) by_channel[row["channel"].as_text()] = row;
  expect_timed_by_its_audio(by_channel["A"], 7.0, 1);
  expect_timed_by_its_audio(by_channel["B"], 3.0);
  const std::string a_path = by_channel["A"]["file_path"].as_text();
  std::string tags = probe(a_path, "format_tags");
  EXPECT_NE(tags.find("title=A"), std::string::npos) << tags;
  EXPECT_NE(tags.find(duration_tag_of(a_path)), std::string::npos) << tags;
  auto up = uploads();
  ASSERT_EQ(up.size(), 6u);
  EXPECT_EQ(up[4].path, a_path);
  EXPECT_EQ(up[4].rec_id, by_channel["A"]["id"].as_int());
  EXPECT_EQ(mp3s().size(), 2u);
}

TEST_F(RecorderTest, FrequencyChangeCutsTheFileButOtherFieldsDoNot) {
  rec->notify_snapshot(playing("S", "D", "C", "154.1"));
  talk(3.0);
  rec->notify_snapshot(playing("S", "D", "C", "154.1", "AM", -20, "DCS023"));
  talk(1.0);
  EXPECT_EQ(notifier->notices().size(), 0u);
  rec->notify_snapshot(playing("S", "D", "C", "154.2"));
  EXPECT_EQ(notifier->notices().size(), 1u) << "the cut file is announced at once";
  EXPECT_EQ(rec->current_file(), AudioRecorder::WAITING_TEXT);
  talk(3.0);
  rec->notify_snapshot(not_playing(ScannerState::MENU));
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  std::set<std::string> freqs;
  for (auto& row : r) freqs.insert(row["frequency"].as_text());
  EXPECT_EQ(freqs, (std::set<std::string>{"154.1", "154.2"}));
  EXPECT_EQ(mp3s().size(), 2u);
  EXPECT_EQ(notifier->notices().size(), 2u);
}

TEST_F(RecorderTest, AppendSearchContinuesARecentRowOfTheSameChannel) {
  cfg->set("recording", "append_search_enabled", "True");
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(4.0);
  rec->notify_snapshot(not_playing());
  rec->stop();
  const std::string path = mp3s().at(0);
  const std::string before = testsupport::read_file(path);

  make_recorder();  // a new session: its resume cache is empty
  clock->advance(30.0);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  rec->feed_pcm(tone_chunk(160, 0));
  auto files = mp3s();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(contains(files, ".tmp.mp3")) << "the new part goes to a temporary file";
  talk(2.0);
  rec->notify_snapshot(not_playing());

  EXPECT_EQ(mp3s(), std::vector<std::string>{path});
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  expect_timed_by_its_audio(r[0], 6.0, 1);  // older 4 s + new 2 s, no pause
  const std::string after = testsupport::read_file(path);
  EXPECT_GT(after.size(), before.size());
  expect_joined_audio(path, 6.0, 1);
  EXPECT_TRUE(contains(capture->lines(),
                       "INFO REC appended to older recording (search window 300s): " + path));

  // Another modulation is another identity for the search: a new file.
  rec->stop();
  make_recorder();
  clock->advance(10.0);
  rec->notify_snapshot(playing("S", "D", "A", "1", "AM"));
  talk(3.0);
  rec->notify_snapshot(not_playing());
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(RecorderTest, ANewFileNeverOverwritesAnExistingOne) {
  cfg->set("recording", "filename_mask", "%C");
  for (int i = 0; i < 3; ++i) {
    rec->notify_snapshot(playing("S", "D", "Same", "1"));
    talk(3.0, 300.0 + 200 * i);
    rec->notify_snapshot(not_playing());
    clock->advance(60.0);  // past the resume window
  }
  auto files = mp3s();
  ASSERT_EQ(files.size(), 3u);
  const std::string folder = fs::path(files[0]).parent_path().string();
  EXPECT_EQ(files, (std::vector<std::string>{folder + "/Same-2.mp3", folder + "/Same-3.mp3",
                                             folder + "/Same.mp3"}));
  std::set<std::string> paths;
  for (auto& row : rows()) paths.insert(row["file_path"].as_text());
  EXPECT_EQ(paths.size(), 3u);
  for (const auto& f : files) EXPECT_NEAR(static_cast<double>(decoded_samples(f)), 24000, 576);
}

// A folder that refuses new names (here: made immutable, which even root cannot pass) makes
// the claim fail. The name the mask gives may then be an existing recording: it is never
// opened for writing, so a transmission that cannot be recorded never empties it.
TEST_F(RecorderTest, NameThatCouldNotBeClaimedNeverEmptiesTheRecordingThatHasIt) {
  cfg->set("recording", "filename_mask", "%C");
  rec->notify_snapshot(playing("S", "D", "Same", "1"));
  talk(4.0);
  rec->notify_snapshot(not_playing());
  const std::vector<std::string> files = mp3s();
  ASSERT_EQ(files.size(), 1u);
  const std::string kept = testsupport::read_file(files[0]);
  ASSERT_FALSE(kept.empty());
  const std::string folder = fs::path(files[0]).parent_path().string();

  struct Immutable {
    int fd = -1;
    int old = 0;
    bool set = false;
    explicit Immutable(const std::string& path) {
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &old) != 0) return;
      int flags = old | FS_IMMUTABLE_FL;
      set = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~Immutable() {
      if (set) ::ioctl(fd, FS_IOC_SETFLAGS, &old);
      if (fd >= 0) ::close(fd);
    }
  };
  {
    Immutable frozen(folder);
    if (!frozen.set) GTEST_SKIP() << "this file system cannot make a folder immutable";
    clock->advance(60.0);  // past the resume window: a new file of the same name
    rec->notify_snapshot(playing("S", "D", "Same", "1"));
    talk(4.0, 660.0);
    rec->notify_snapshot(not_playing());
  }
  EXPECT_TRUE(testsupport::read_file(files[0]) == kept) << "the recording the name belongs to was written";
  EXPECT_EQ(mp3s(), files);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(contains(capture->lines(), "ERROR REC open error: cannot open " + files[0]));
}

TEST_F(RecorderTest, DiscardedContinuationDropsOnlyTheNewPart) {
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(4.0);
  rec->notify_snapshot(not_playing());
  const std::string path = mp3s().at(0);
  const std::string kept = testsupport::read_file(path);
  const int64_t id = rows().at(0)["id"].as_int();
  const DbValue stored = rows().at(0)["duration_s"];
  db->update_s3_state(id, S3State::DONE, "key");  // FTP still on its way

  cfg->set("recording", "min_audio_seconds", "60");
  clock->advance(1.0);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(1.0);
  EXPECT_DOUBLE_EQ(rows().at(0)["duration_s"].as_real(), 0.0) << "open while the new part is written";
  rec->notify_snapshot(not_playing());

  EXPECT_EQ(mp3s(), std::vector<std::string>{path});
  EXPECT_EQ(testsupport::read_file(path), kept) << "the continued file is untouched";
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["id"].as_int(), id);
  EXPECT_EQ(r[0]["duration_s"], stored) << "no longer open";
  EXPECT_EQ(r[0]["s3_state"], DbValue("DONE")) << "S3 holds this very file";
  // A job that ended while the row was open may have been refused its DONE: FTP gets the
  // unchanged file again.
  EXPECT_EQ(r[0]["ftp_state"], DbValue("PENDING"));
  auto up = uploads();
  ASSERT_EQ(up.size(), 3u);
  EXPECT_EQ(up[2].uploader, "ftp");
  EXPECT_EQ(up[2].path, path);
  EXPECT_EQ(up[2].rec_id, id);
}

// While a continuation is written its row says "open" (duration 0, the size it continues
// from), so a process that dies before the hand-over leaves a row the next start takes up;
// the hand-over ends it. Upload states are the hand-over's business alone.
TEST_F(RecorderTest, ContinuedRowIsOpenUntilItsHandOver) {
  for (const std::string mode : {"resume", "append"}) {
    SCOPED_TRACE(mode);
    cfg->set("recording", "append_search_enabled", mode == "append" ? "true" : "false");
    rec->notify_snapshot(playing("S", "D", mode, "1"));
    talk(4.0);
    rec->notify_snapshot(not_playing());
    RecordingQuery q;
    q.filter_channel = mode;
    const int64_t id = db->fetch_recordings(q).at(0)["id"].as_int();
    const std::string path = db->fetch_recordings(q).at(0)["file_path"].as_text();
    db->update_s3_state(id, S3State::DONE, "key");
    db->update_ftp_state(id, FtpState::FAILED, "", "550");
    const auto size = static_cast<int64_t>(fs::file_size(path));
    if (mode == "append") {
      rec->stop();
      make_recorder();
      clock->advance(20.0);
    } else {
      clock->advance(2.0);
    }
    rec->notify_snapshot(playing("S", "D", mode, "1"));
    talk(3.0);
    auto open = *db->get_by_id(id);
    EXPECT_DOUBLE_EQ(open["duration_s"].as_real(), 0.0);
    EXPECT_EQ(open["file_size"], DbValue(size));
    EXPECT_EQ(open["s3_state"], DbValue("DONE"));
    EXPECT_EQ(open["ftp_state"], DbValue("FAILED"));
    rec->notify_snapshot(not_playing());
    auto closed = *db->get_by_id(id);
    expect_timed_by_its_audio(closed, 7.0, 1);
    EXPECT_EQ(closed["s3_state"], DbValue("PENDING"));
    EXPECT_EQ(closed["ftp_state"], DbValue("PENDING"));
    rec->stop();
    make_recorder();
    clock->advance(600.0);
  }
}

// When the database refuses the mark, the continuation does not go on: a crash would leave
// its audio where no start looks for it. The transmission is recorded into a file of its own.
TEST_F(RecorderTest, ContinuationWhoseRowCannotBeMarkedGoesToAFileOfItsOwn) {
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(4.0);
  rec->notify_snapshot(not_playing());
  const std::string path = mp3s().at(0);
  const std::string kept = testsupport::read_file(path);
  db->close();
  clock->advance(1.0);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(3.0);
  rec->notify_snapshot(not_playing());

  EXPECT_TRUE(contains(capture->lines(),
                       "ERROR DB continuation mark error: database is closed; the transmission goes to a new file"));
  EXPECT_EQ(testsupport::read_file(path), kept);
  auto files = mp3s();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_FALSE(contains(files, ".tmp.")) << "no temporary file left";
  const std::string other = files[0] == path ? files[1] : files[0];
  EXPECT_NEAR(static_cast<double>(decoded_samples(other)), 3.0 * 8000, 576);
}

TEST_F(RecorderTest, FailedJoinKeepsTheNewAudioAsItsOwnRecording) {
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(4.0);
  rec->notify_snapshot(not_playing());
  const std::string path = mp3s().at(0);
  const DbValue stored = rows().at(0)["duration_s"];
  db->update_s3_state(rows().at(0)["id"].as_int(), S3State::DONE, "key");
  const std::string moved = tmp.file("moved.mp3");
  clock->advance(1.0);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(3.0);
  // The target cannot be appended to any more: it became a folder.
  fs::rename(path, moved);
  fs::create_directory(path);
  rec->notify_snapshot(not_playing());

  EXPECT_TRUE(contains(capture->lines(),
                       "ERROR REC concat error: not a regular file: '" + path + "'"));
  auto files = mp3s();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].find(".tmp."), std::string::npos) << files[0];
  EXPECT_NEAR(static_cast<double>(decoded_samples(files[0])), 3.0 * 8000, 576);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  std::map<std::string, RecordingRow> by_path;
  for (auto& row : r) by_path[row["file_path"].as_text()] = row;
  ASSERT_TRUE(by_path.count(files[0]));
  expect_timed_by_its_audio(by_path[files[0]], 3.0);
  EXPECT_EQ(by_path[path]["duration_s"], stored) << "the older row is as it was";
  EXPECT_EQ(by_path[path]["s3_state"], DbValue("DONE"));
  auto up = uploads();
  // The older file is handed over again where it was not uploaded yet, then the new part.
  ASSERT_EQ(up.size(), 5u);
  EXPECT_EQ(up[2].uploader, "ftp");
  EXPECT_EQ(up[2].path, path);
  EXPECT_EQ(up[3].path, files[0]);
  EXPECT_EQ(up[3].rec_id, by_path[files[0]]["id"].as_int());
  EXPECT_NE(probe(files[0], "format_tags").find(duration_tag_of(files[0])), std::string::npos);
}

// What the disk holds when the part's row is written (a commit of "insert_recording").
std::string g_part_watched;
std::atomic<int> g_part_inserts{0};
std::atomic<bool> g_part_there_at_insert{false};
void note_part_at_insert(const char* operation) {
  if (std::strcmp(operation, "insert_recording") != 0 || g_part_watched.empty()) return;
  ++g_part_inserts;
  g_part_there_at_insert = fs::exists(g_part_watched);
}

// A part kept as a recording of its own gets its row before its file moves: a cut in
// between leaves the part beside its open continued row (the next start joins it) and an
// empty file with an open row (the next start deletes both), never a recording no row lists.
TEST_F(RecorderTest, PartKeptOnItsOwnHasItsRowBeforeItMoves) {
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(4.0);
  rec->notify_snapshot(not_playing());
  const std::string path = mp3s().at(0);
  clock->advance(1.0);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(3.0);
  const std::string part = detail::continuation_temp_path(path, 1);
  ASSERT_TRUE(fs::exists(part));
  fs::rename(path, tmp.file("moved.mp3"));
  fs::create_directory(path);  // the join fails: the target became a folder
  g_part_watched = part;
  g_part_inserts = 0;
  detail::set_commit_observer(&note_part_at_insert);
  rec->notify_snapshot(not_playing());
  detail::set_commit_observer(nullptr);
  g_part_watched.clear();

  EXPECT_EQ(g_part_inserts.load(), 1);
  EXPECT_TRUE(g_part_there_at_insert.load()) << "the part moved before its row was written";
  EXPECT_FALSE(fs::exists(part));
  std::vector<std::string> kept;
  for (const auto& f : mp3s()) kept.push_back(f);
  ASSERT_EQ(kept.size(), 1u);
  const auto own = db->fetch_recordings_by_file_path(kept[0]);
  ASSERT_EQ(own.size(), 1u);
  expect_timed_by_its_audio(own[0], 3.0);
}

// With `after_upload = delete`, the job that marked the last destination DONE removes the
// file; a resume that began just before that removal finds its file gone at the close. The
// uploaded copies keep the old file's name (the object key and the remote path are made
// from it): the new part must not take that name, or its upload would replace the old
// audio at both destinations, and two rows would name one file.
TEST_F(RecorderTest, ContinuationOfAFileRemovedAfterItsUploadNeverTakesItsName) {
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(4.0);
  rec->notify_snapshot(not_playing());
  const std::string path = mp3s().at(0);
  const int64_t id = rows().at(0)["id"].as_int();
  const DbValue stored = rows().at(0)["duration_s"];
  const auto size = static_cast<int64_t>(fs::file_size(path));
  db->update_s3_state(id, S3State::DONE, "S/D/A/old.mp3");
  db->update_ftp_state(id, FtpState::DONE, "/S/D/A/old.mp3");
  clock->advance(1.0);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(3.0);
  ASSERT_TRUE(fs::remove(path));  // the uploader's delete, decided before the row was marked
  rec->notify_snapshot(not_playing());

  auto files = mp3s();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0], path) << "the new part took the uploaded file's name";
  EXPECT_EQ(files[0].find(".tmp."), std::string::npos) << files[0];
  EXPECT_NEAR(static_cast<double>(decoded_samples(files[0])), 3.0 * 8000, 576);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(r[0]["file_path"].as_text(), r[1]["file_path"].as_text());
  auto old = *db->get_by_id(id);
  EXPECT_EQ(old["file_path"].as_text(), path);
  EXPECT_EQ(old["duration_s"], stored);
  EXPECT_EQ(old["file_size"], DbValue(size)) << "the size of the file its copies hold";
  EXPECT_EQ(old["s3_state"], DbValue("DONE"));
  EXPECT_EQ(old["s3_key"], DbValue("S/D/A/old.mp3"));
  EXPECT_EQ(old["ftp_state"], DbValue("DONE"));
  auto up = uploads();
  ASSERT_EQ(up.size(), 4u) << "the old file is not queued again";
  EXPECT_EQ(up[2].path, files[0]);
  EXPECT_EQ(up[3].path, files[0]);
  EXPECT_NE(up[2].rec_id, id);
}

TEST_F(RecorderTest, LeftoverTemporaryFileIsNeverOverwritten) {
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(4.0);
  rec->notify_snapshot(not_playing());
  const std::string path = mp3s().at(0);
  const std::string leftover = path.substr(0, path.size() - 4) + ".tmp.mp3";
  testsupport::write_file(leftover, "audio of a crashed run");
  clock->advance(1.0);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(3.0);
  rec->notify_snapshot(not_playing());
  EXPECT_EQ(testsupport::read_file(leftover), "audio of a crashed run");
  EXPECT_EQ(mp3s().size(), 2u);
  expect_joined_audio(path, 7.0, 1);
}


// ---- names held by rows -----------------------------------------------------------------

// A mask without seconds names a channel's recordings of one day alike. A name stays taken
// while a row holds it, also once its file is gone (removed after its upload): the copies at
// the destinations carry it. A number goes on the original stem, never on a numbered one.
TEST_F(RecorderTest, ANameARowHoldsIsNeverTakenAgain) {
  cfg->set("recording", "filename_mask", "%SY_%C");
  auto record = [&](double hz) {
    clock->advance(60.0);  // past the resume window
    rec->notify_snapshot(playing("S", "D", "Same", "1"));
    talk(3.0, hz);
    rec->notify_snapshot(not_playing());
  };
  auto held_names = [&] {
    std::vector<std::string> names;
    for (auto& row : rows()) names.push_back(fs::path(row["file_path"].as_text()).filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  record(300);
  const std::string first = rows().at(0)["file_path"].as_text();
  ASSERT_TRUE(fs::remove(first));  // uploaded and removed
  record(500);
  EXPECT_EQ(held_names(), (std::vector<std::string>{"S_Same-2.mp3", "S_Same.mp3"}));
  EXPECT_FALSE(fs::exists(first)) << "the removed recording's name came back";
  for (auto& row : rows()) fs::remove(row["file_path"].as_text());
  record(700);
  EXPECT_EQ(held_names(), (std::vector<std::string>{"S_Same-2.mp3", "S_Same-3.mp3", "S_Same.mp3"}));

  // A continuation of "S_Same-3" kept on its own (its file is gone at the join) is numbered
  // on the original stem.
  const std::string third = fs::path(first).parent_path().string() + "/S_Same-3.mp3";
  clock->advance(1.0);
  rec->notify_snapshot(playing("S", "D", "Same", "1"));
  talk(3.0, 900);
  ASSERT_TRUE(fs::remove(third));
  rec->notify_snapshot(not_playing());
  EXPECT_EQ(held_names(), (std::vector<std::string>{"S_Same-2.mp3", "S_Same-3.mp3", "S_Same-4.mp3",
                                                    "S_Same.mp3"}));
}

TEST(RecorderNamesTest, ClaimSkipsHeldNamesAndNumbersTheOriginalStem) {
  testsupport::TempDir tmp;
  auto db = std::make_shared<DatabaseBackend>(tmp.file("t.db"));
  const std::string folder = tmp.file("E1/2026-03-04/S/D/C");
  fs::create_directories(folder);
  const double day = local_epoch_of(2026, 3, 4);
  RecordingFields f;
  // Held by rows, no file: x.mp3, x-2.mp3; a file without a row: x-3.mp3; a mask's own
  // number: y-7.mp3 (y.mp3 is nobody's).
  db->insert_recording(f, folder + "/x.mp3", day + 10, 3.0);
  db->insert_recording(f, folder + "/x-2.mp3", day + 20, 3.0);
  testsupport::write_file(folder + "/x-3.mp3", "");
  db->insert_recording(f, folder + "/y-7.mp3", day + 30, 3.0);
  struct Case {
    std::string path;
    int first;
    std::string claimed;
  };
  const Case cases[] = {
      {folder + "/x.mp3", 1, folder + "/x-4.mp3"},
      {folder + "/x-2.mp3", 2, folder + "/x-5.mp3"},   // beside a numbered one
      {folder + "/x-4.mp3", 2, folder + "/x-6.mp3"},   // never x-4-2
      {folder + "/y-7.mp3", 2, folder + "/y-7-2.mp3"}, // the number is the mask's
      {folder + "/z.mp3", 1, folder + "/z.mp3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::claim_recording_path(c.path, c.first, db.get()), c.claimed) << c.path;
  }
  // A row started the day before the folder's date still counts (a time zone change).
  db->insert_recording(f, folder + "/w.mp3", day - 3600, 3.0);
  EXPECT_EQ(detail::claim_recording_path(folder + "/w.mp3", 1, db.get()), folder + "/w-2.mp3");
  // So does a row started days before or after it: a part kept as its own recording after
  // the clock was set back, or forward.
  db->insert_recording(f, folder + "/v.mp3", day - 3 * 86400, 3.0);
  db->insert_recording(f, folder + "/u.mp3", day + 5 * 86400, 3.0);
  EXPECT_EQ(detail::claim_recording_path(folder + "/v.mp3", 1, db.get()), folder + "/v-2.mp3");
  EXPECT_EQ(detail::claim_recording_path(folder + "/u.mp3", 1, db.get()), folder + "/u-2.mp3");
}

// ---- settings ---------------------------------------------------------------------------

TEST_F(RecorderTest, UnreadableSettingsFallBackWithOneWarning) {
  cfg->set("recording", "mp3_bitrate", "32.5");
  cfg->set("recording", "resume_timeout", "soon");
  for (int i = 0; i < 2; ++i) {
    rec->notify_snapshot(playing("S", "D", "A", "1"));
    talk(3.0);
    rec->notify_snapshot(not_playing());
    clock->advance(8.0);  // the default window: still resumes
  }
  auto lines = capture->lines();
  EXPECT_EQ(count_of(lines, "WARNING REC setting recording.mp3_bitrate='32.5' is not usable; using 32"), 1u);
  EXPECT_EQ(count_of(lines, "WARNING REC setting recording.resume_timeout='soon' is not usable; using 8"), 1u);
  ASSERT_EQ(mp3s().size(), 1u);
  EXPECT_NE(probe(mp3s()[0], "stream=bit_rate").find("bit_rate=32000"), std::string::npos);
  EXPECT_EQ(rows().size(), 1u);
}

// inf, -inf and nan parse as numbers but are no usable setting: they take the same
// fallback with one warning. (min_audio_seconds = inf used to discard every recording with
// its row; resume_timeout = nan turned resuming off without a word.)
TEST_F(RecorderTest, NonFiniteSettingsFallBackWithOneWarning) {
  struct Case {
    const char* key;
    const char* value;
    const char* fallback;
  } cases[] = {
      {"min_audio_seconds", "inf", "3"},   {"min_audio_seconds", "nan", "3"},
      {"min_audio_seconds", "-inf", "3"},  {"resume_timeout", "nan", "8"},
      {"resume_timeout", "inf", "8"},      {"append_search_seconds", "nan", "300"},
  };
  int channel = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    cfg->set("recording", "append_search_enabled", "true");
    cfg->set("recording", c.key, c.value);
    const std::string ch = "N" + std::to_string(++channel);
    const size_t files = mp3s().size();
    for (int i = 0; i < 2; ++i) {
      rec->notify_snapshot(playing("S", "D", ch, "1"));
      talk(i == 0 ? 3.0 : 1.0);  // the second one alone is too short to keep
      rec->notify_snapshot(not_playing());
      clock->advance(i == 0 ? 8.0 : 100.0);  // 8 s: the default window still resumes
    }
    // One file: kept (not discarded as shorter than "inf"), and resumed.
    EXPECT_EQ(mp3s().size(), files + 1);
    const std::string warning = std::string("WARNING REC setting recording.") + c.key + "='" +
                                c.value + "' is not usable; using " + c.fallback;
    EXPECT_EQ(count_of(capture->lines(), warning), 1u);
    cfg->set("recording", c.key, CFG_DEFAULTS().get("recording", c.key));
  }
  // Resumed: timed by the audio of both parts.
  for (const auto& r : rows()) expect_timed_by_its_audio(r, 4.0, 1);
}

// Deleting a too-short recording that cannot be deleted: the error's own text.
TEST_F(RecorderTest, DiscardUnlinkErrorCarriesTheSystemsText) {
  cfg->set("recording", "min_audio_seconds", "10");
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(1.0);
  const std::string path = mp3s().at(0);
  fs::remove(path);
  fs::create_directories(path + "/inside");  // no longer a file that unlink can remove
  rec->notify_snapshot(not_playing());
  EXPECT_TRUE(contains(capture->lines(),
                       "ERROR REC discard unlink error: [Errno 21] Is a directory: '" + path + "'"));
  EXPECT_TRUE(rows().empty()) << "the row still goes";
  fs::remove_all(path);
}

// A file name at the length limit still gets its tag: the tag writer's temporary file has a
// short name of its own (it used to append 14 bytes to a name of up to 255).
TEST_F(RecorderTest, LongestFileNamesAreTaggedToo) {
  const std::string channel(300, 'c');
  rec->notify_snapshot(playing("S", "D", channel, "1"));
  talk(3.0);
  rec->notify_snapshot(not_playing());
  ASSERT_EQ(mp3s().size(), 1u);
  const std::string path = mp3s()[0];
  const std::string name = fs::path(path).filename().string();
  EXPECT_EQ(name.size(), 255u);
  EXPECT_FALSE(contains(capture->lines(), "ERROR ID3 tag error"));
  EXPECT_TRUE(contains(capture->lines(), "INFO ID3 tags written: " + name));
  EXPECT_EQ(testsupport::read_file(path).substr(0, 4), std::string("ID3\x03", 4));
  const std::string tags = probe(path, "format_tags");
  EXPECT_NE(tags.find(duration_tag_of(path)), std::string::npos) << tags;
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()),
                          fs::directory_iterator()),
            1);
}

// What a row points at reaches the disk before the row says so: the new folders' parents
// and the new file's folder before the insert, the finished file before its duration, the
// folder again after the tag replaced the file.
void record_sync(const std::string& path) {
  log.debug("synced %s", path);
}

TEST_F(RecorderTest, RecordingIsDurableBeforeItsRowIsWritten) {
  detail::set_sync_observer(&record_sync);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(3.0);
  rec->notify_snapshot(not_playing());
  detail::set_sync_observer(nullptr);
  ASSERT_EQ(mp3s().size(), 1u);
  const std::string path = mp3s()[0];
  const std::string folder = fs::path(path).parent_path().string();
  const auto lines = capture->lines();
  auto index_of = [&](const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? std::string::npos : static_cast<size_t>(it - lines.begin());
  };
  const size_t root_made = index_of("DEBUG synced " + tmp.path());
  const size_t folder_made = index_of("DEBUG synced " + fs::path(folder).parent_path().string());
  const size_t file_named = index_of("DEBUG synced " + folder);
  const size_t started = index_of("INFO REC started: " + path);
  const size_t file_synced = index_of("DEBUG synced " + path);
  const size_t closed = index_of("INFO REC closed: " + path + "  (" + format_fixed(audio_of(path), 1) + "s)");
  ASSERT_NE(started, std::string::npos);
  ASSERT_NE(closed, std::string::npos);
  EXPECT_LT(root_made, started);
  EXPECT_LT(folder_made, started);
  EXPECT_LT(file_named, started);
  EXPECT_LT(file_synced, closed);
  EXPECT_GT(file_synced, started);
  // The tag's new file is renamed over the recording: its folder is synced once more.
  size_t folder_syncs = 0;
  for (const auto& l : lines) folder_syncs += l == "DEBUG synced " + folder;
  EXPECT_GE(folder_syncs, 2u);
}

// ---- life cycle edges -------------------------------------------------------------------

TEST_F(RecorderTest, LifeCycleEdges) {
  // A chunk before any snapshot is counted and dropped.
  rec->feed_pcm(tone_chunk(160, 0));
  EXPECT_TRUE(contains(status_lines(), "PCM chunk #1: 320b container=NONE"));

  // PLAYING then SCANNING without audio: nothing at all.
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  rec->notify_snapshot(not_playing(ScannerState::OFFLINE));
  EXPECT_EQ(rec->current_file(), "");
  rec->feed_pcm(tone_chunk(160, 0));
  EXPECT_TRUE(mp3s().empty());
  EXPECT_TRUE(rows().empty());

  // A pending open replaced by another channel: only the second one gets a file.
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  rec->notify_snapshot(playing("S", "D", "B", "1"));
  EXPECT_TRUE(contains(status_lines(), "REC ready: 'B' '1'"));
  talk(3.0);
  EXPECT_NE(rec->current_file().find("-B-"), std::string::npos) << rec->current_file();
  rec->stop();
  rec->stop();
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["channel"].as_text(), "B");
  EXPECT_EQ(notifier->notices().size(), 1u);
  EXPECT_EQ(count_of(capture->lines(), "INFO AudioRecorder stopped"), 2u);

  // After stop the chunk count restarts; a stop with an open pending makes no file.
  const size_t before = count_of(status_lines(), "PCM chunk #1: ");
  rec->feed_pcm(tone_chunk(160, 0));
  EXPECT_EQ(count_of(status_lines(), "PCM chunk #1: "), before + 1);
  rec->notify_snapshot(playing("S", "D", "C", "1"));
  rec->clear_pending();
  EXPECT_TRUE(contains(capture->lines(), "INFO REC pending cleared \u2014 RTSP unavailable"));
  EXPECT_EQ(rec->current_file(), "");
  rec->feed_pcm(tone_chunk(160, 0));
  rec->stop();
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(notifier->notices().size(), 1u);
}

TEST_F(RecorderTest, FailuresLeaveTheRecorderWorking) {
  // The recordings folder cannot be made: no file, chunks dropped until the next episode.
  testsupport::write_file(root, "a file where the folder should be");
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(1.0);
  rec->notify_snapshot(not_playing());
  EXPECT_TRUE(contains(capture->lines(), "ERROR REC mkdir error: " + root + "/E1/"));
  // The error's own text, in the form log readers know, naming the folder that failed.
  EXPECT_TRUE(contains(capture->lines(), " | [Errno 20] Not a directory: '" + root + "/E1'"));
  EXPECT_FALSE(contains(status_lines(), "REC mkdir error: ")) << "the ERROR line is enough";
  EXPECT_TRUE(rows().empty());
  fs::remove(root);

  // The database is gone: the recording is kept without a row and still queued.
  db->close();
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(3.0);
  rec->notify_snapshot(not_playing());
  EXPECT_TRUE(contains(capture->lines(), "ERROR DB insert error: database is closed"));
  EXPECT_EQ(mp3s().size(), 1u);
  auto up = uploads();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_FALSE(up[0].rec_id.has_value());
  EXPECT_EQ(notifier->notices().size(), 1u);
}

TEST_F(RecorderTest, FailedOpenIsRetriedByTheNextPlayingSnapshot) {
  // The scanner never leaves PLAYING between the failed open and the next transmission,
  // whether that comes on the same channel or on another one: it must still be recorded.
  const std::string blocked = tmp.file("blocked");
  testsupport::write_file(blocked, "a file where the folder should be");
  auto rows_of = [&](const std::string& ch) {
    size_t n = 0;
    for (auto& r : rows()) n += r["channel"].as_text() == ch;
    return n;
  };
  for (const char* next : {"A", "B"}) {
    SCOPED_TRACE(next);
    clock->set_monotonic(clock->monotonic() + 60);  // no resume of the previous round's file
    const size_t files = mp3s().size(), kept = rows_of(next);
    cfg->set("recording", "folder", blocked);
    const size_t errors0 = count_of(capture->lines(), "ERROR REC mkdir error: ");
    const size_t summaries0 = count_of(capture->lines(), "WARNING REC still not recording: ");
    rec->notify_snapshot(playing("S", "D", "A", "1"));
    talk(1.0);
    // One attempt per snapshot, not one per chunk, while the folder stays unusable: the
    // first is logged, the others are counted and summed up a minute later.
    EXPECT_EQ(count_of(capture->lines(), "ERROR REC mkdir error: "), errors0 + 1);
    rec->notify_snapshot(playing("S", "D", "A", "1"));
    talk(1.0);
    clock->advance(60);
    rec->notify_snapshot(playing("S", "D", "A", "1"));
    talk(1.0);
    EXPECT_EQ(count_of(capture->lines(), "ERROR REC mkdir error: "), errors0 + 1);
    EXPECT_EQ(count_of(capture->lines(), "WARNING REC still not recording: "), summaries0 + 1);
    EXPECT_TRUE(contains(capture->lines(),
                         "WARNING REC still not recording: 2 more errors in the last 62s"));
    EXPECT_EQ(mp3s().size(), files);

    cfg->set("recording", "folder", root);
    rec->notify_snapshot(playing("S", "D", next, "1"));
    talk(3.0);
    EXPECT_NE(rec->current_file().find(std::string("-") + next + "-"), std::string::npos)
        << rec->current_file();
    rec->notify_snapshot(not_playing());
    EXPECT_EQ(mp3s().size(), files + 1);
    EXPECT_EQ(rows_of(next), kept + 1);
  }
  EXPECT_EQ(notifier->notices().size(), 2u);
  EXPECT_EQ(uploads().size(), 4u);
}

TEST_F(RecorderTest, FailedAppendSearchStillRecordsTheTransmission) {
  cfg->set("recording", "append_search_enabled", "true");
  db->close();  // every query now fails
  struct Case {
    const char* window;
    bool searched;
  };
  const Case cases[] = {{"0", false}, {"-5", false}, {"300", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    cfg->set("recording", "append_search_seconds", c.window);
    const size_t errors = count_of(capture->lines(), "ERROR DB append search error: ");
    const size_t files = mp3s().size();
    rec->notify_snapshot(playing("S", "D", std::string("W") + c.window, "1"));
    talk(3.0);
    rec->notify_snapshot(not_playing());
    EXPECT_EQ(count_of(capture->lines(), "ERROR DB append search error: database is closed"),
              errors + (c.searched ? 1 : 0));
    EXPECT_EQ(mp3s().size(), files + 1) << "the transmission is recorded into a new file";
  }
  EXPECT_EQ(notifier->notices().size(), 3u);
}


// Writes refused from the first byte on (a full disk): the file holds no audio frame, so it
// is no recording. It goes with its row, nothing is uploaded or announced, and one line says
// that the transmission was not recorded and why.
std::atomic<int> g_calls_allowed{0};
int refuse_after_the_open(const std::string&) {
  return g_calls_allowed.fetch_sub(1) > 0 ? 0 : ENOSPC;
}

TEST_F(RecorderTest, FileWithoutAudioIsNoRecording) {
  detail::set_write_fault(&refuse_after_the_open);
  g_calls_allowed = 1;  // the open itself; every write after it fails
  rec->notify_snapshot(playing("S", "D", "Full", "1"));
  talk(6.0);
  const std::string path = root + "/E1/" + fs::path(rec->current_file()).string();
  rec->notify_snapshot(not_playing());
  detail::set_write_fault(nullptr);

  EXPECT_TRUE(mp3s().empty()) << testing::PrintToString(mp3s());
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(notifier->notices().empty());
  const auto lines = capture->lines();
  EXPECT_EQ(count_of(lines, "WARNING REC transmission not recorded: no audio reached "), 1u);
  EXPECT_TRUE(contains(lines, "-Full-1-FM---62-01-01-2026_00-00-00.mp3 (No space left on device)"));
  EXPECT_FALSE(contains(lines, "INFO REC closed: "));

  // A continuation whose part holds no audio leaves the continued recording as it was.
  clock->advance(60.0);
  rec->notify_snapshot(playing("S", "D", "Some", "1"));
  talk(4.0);
  rec->notify_snapshot(not_playing());
  const RecordingRow kept = rows().at(0);
  const std::string kept_bytes = testsupport::read_file(kept["file_path"].as_text());
  detail::set_write_fault(&refuse_after_the_open);
  g_calls_allowed = 1;
  clock->advance(1.0);
  rec->notify_snapshot(playing("S", "D", "Some", "1"));
  talk(3.0);
  rec->notify_snapshot(not_playing());
  detail::set_write_fault(nullptr);
  EXPECT_EQ(mp3s(), std::vector<std::string>{kept["file_path"].as_text()});
  EXPECT_EQ(testsupport::read_file(kept["file_path"].as_text()), kept_bytes);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows().at(0)["duration_s"], kept["duration_s"]) << "no longer open";
  EXPECT_EQ(count_of(capture->lines(), "WARNING REC transmission not recorded: no audio reached "), 2u);
}

// A full disk first refuses the tag's copy of a recording, then, seconds later, the next
// transmission's audio after its first packets (the room the removed copy left): one
// episode, one ERROR, the rest counted. (A file size limit makes the kernel refuse the
// tag's copy, as a full disk does; the next file's writes are refused with the same error.)
std::atomic<int64_t> g_limit_at_sync_of{-1};
std::string g_limit_path;
void limit_file_size_at_sync(const std::string& path) {
  if (path != g_limit_path || g_limit_at_sync_of.load() < 0) return;
  struct rlimit rl {};
  getrlimit(RLIMIT_FSIZE, &rl);
  rl.rlim_cur = static_cast<rlim_t>(fs::file_size(path));
  setrlimit(RLIMIT_FSIZE, &rl);
  g_limit_at_sync_of = -1;
}
int refuse_as_too_large_after_the_open(const std::string&) {
  return g_calls_allowed.fetch_sub(1) > 0 ? 0 : EFBIG;
}

TEST_F(RecorderTest, TagAndAudioRefusedByOneFullDiskAreOneEpisode) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(60.0);  // a file larger than the database's journal, which the limit must spare
  g_limit_path = mp3s().at(0);
  g_limit_at_sync_of = 0;
  detail::set_sync_observer(&limit_file_size_at_sync);
  const size_t lines0 = capture->records().size();
  rec->notify_snapshot(not_playing());  // the file is full size: its tag does not fit
  detail::set_sync_observer(nullptr);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  clock->advance(7.0);
  detail::set_write_fault(&refuse_as_too_large_after_the_open);
  g_calls_allowed = 4;  // the open and three packets
  rec->notify_snapshot(playing("S", "D", "B", "1"));
  talk(6.0);
  rec->notify_snapshot(not_playing());
  detail::set_write_fault(nullptr);

  std::vector<std::string> errors;
  const auto all = capture->records();
  for (size_t i = lines0; i < all.size(); ++i) {
    if (all[i].level >= LogLevel::Error) errors.push_back(all[i].message.substr(0, all[i].message.find('\n')));
  }
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind("ID3 tag error: cannot write ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("File too large"), std::string::npos) << errors[0];
  EXPECT_FALSE(contains(capture->lines(), "REC recording works again"));
  // The first holds all its audio, untagged: kept, timed by what it holds. Of the second
  // only the first packets reached the disk: too short to keep, and named as cut short.
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  expect_timed_by_its_audio(r[0], 60.0);
  EXPECT_EQ(count_of(capture->lines(), "WARNING REC cut short by the disk: "), 1u);
  EXPECT_EQ(count_of(capture->lines(), "too short to keep: File too large)"), 1u);
  EXPECT_EQ(count_of(capture->lines(), "INFO REC discarded (too short): "), 1u);

  // Room again: the next recording works, and one line says so.
  rec->notify_snapshot(playing("S", "D", "C", "1"));
  talk(3.0);
  rec->notify_snapshot(not_playing());
  EXPECT_EQ(count_of(capture->lines(), "INFO REC recording works again after "), 1u);
}

// The continued file vanishes after the recorder looked for it and before the encoder opens:
// nothing may be written under its name (its upload would replace the old audio), and the
// transmission goes to a file of its own.
std::string g_vanishing;
void remove_at_open(const char* what, const std::string& target) {
  if (std::string(what) == "open" && target == g_vanishing) fs::remove(target);
}

TEST_F(RecorderTest, ContinuedFileGoneAtTheOpenGetsAFileOfItsOwn) {
  for (const std::string mode : {"resume", "append"}) {
    SCOPED_TRACE(mode);
    cfg->set("recording", "append_search_enabled", mode == "append" ? "true" : "false");
    const std::string channel = "V" + mode;
    rec->notify_snapshot(playing("S", "D", channel, "1"));
    talk(4.0);
    rec->notify_snapshot(not_playing());
    RecordingQuery q;
    q.filter_channel = channel;
    const RecordingRow old = db->fetch_recordings(q).at(0);
    const std::string path = old["file_path"].as_text();
    if (mode == "append") {
      rec->stop();
      make_recorder();
    }
    clock->advance(2.0);
    g_vanishing = path;
    detail::set_join_observer(&remove_at_open);
    rec->notify_snapshot(playing("S", "D", channel, "1"));
    talk(3.0);
    rec->notify_snapshot(not_playing());
    detail::set_join_observer(nullptr);

    EXPECT_FALSE(fs::exists(path)) << "written afresh under the continued file's name";
    const auto now = db->fetch_recordings(q);
    ASSERT_EQ(now.size(), 2u);
    const RecordingRow& fresh = now[0]["id"] == old["id"] ? now[1] : now[0];
    EXPECT_NE(fresh["file_path"].as_text(), path);
    expect_timed_by_its_audio(fresh, 3.0);
    EXPECT_EQ((*db->get_by_id(old["id"].as_int()))["duration_s"], old["duration_s"]);
    EXPECT_TRUE(contains(capture->lines(),
                         "INFO REC continued file is gone, the transmission goes to a file of its own: " + path));
    rec->stop();
    make_recorder();
    clock->advance(600.0);
  }
}

// ---- a recordings folder that cannot be written -----------------------------------------

// What the kernel answers every open and write of an MP3 file while a test says so.
std::atomic<int> g_refused_with{0};
int refuse_writes(const std::string&) { return g_refused_with.load(); }

struct RefusedWrites {
  RefusedWrites() {
    g_refused_with = 0;
    detail::set_write_fault(&refuse_writes);
  }
  ~RefusedWrites() {
    detail::set_write_fault(nullptr);
    g_refused_with = 0;
  }
};

// A continued row is marked open before its part is created; a part that then cannot be
// opened leaves no file, and the row closed as it was, handed over again only where a
// destination may have been refused its DONE while it was open. The next try waits for the
// next snapshot, not for the next chunk of audio: each try marks and restores the row.
TEST_F(RecorderTest, ContinuationWhosePartCannotBeOpenedLeavesItsRowAsItWas) {
  for (const std::string mode : {"resume", "append"}) {
    SCOPED_TRACE(mode);
    cfg->set("recording", "append_search_enabled", mode == "append" ? "true" : "false");
    const std::string channel = "R" + mode;
    rec->notify_snapshot(playing("S", "D", channel, "1"));
    talk(4.0);
    rec->notify_snapshot(not_playing());
    RecordingQuery q;
    q.filter_channel = channel;
    const int64_t id = db->fetch_recordings(q).at(0)["id"].as_int();
    db->update_s3_state(id, S3State::DONE, "key");
    const RecordingRow before = *db->get_by_id(id);
    const std::string path = before["file_path"].as_text();
    if (mode == "append") {
      rec->stop();
      make_recorder();
      clock->advance(20.0);
    } else {
      clock->advance(2.0);
    }
    const size_t uploads0 = uploads().size();
    testsupport::RemovalSyncWatch syncs;
    {
      RefusedWrites refused;
      g_refused_with = EROFS;
      rec->notify_snapshot(playing("S", "D", channel, "1"));
      talk(1.0);
    }
    EXPECT_TRUE(contains(capture->lines(), "ERROR REC open error: "));
    EXPECT_FALSE(contains(mp3s(), ".tmp.")) << "a part file is left";
    // Nor does it come back after a power cut: its removal reached the disk.
    EXPECT_TRUE(syncs.synced_after_removal_of(detail::continuation_temp_path(path, 1)));
    const RecordingRow after = *db->get_by_id(id);
    EXPECT_EQ(after["duration_s"], before["duration_s"]) << "the row is closed again";
    EXPECT_EQ(after["file_size"], before["file_size"]);
    EXPECT_EQ(after["s3_state"], DbValue("DONE"));
    EXPECT_EQ(after["ftp_state"], DbValue("PENDING"));
    const auto up = uploads();
    ASSERT_EQ(up.size(), uploads0 + 1);
    EXPECT_EQ(up.back().uploader, "ftp");
    EXPECT_EQ(up.back().path, path);
    rec->notify_snapshot(not_playing());
    rec->stop();
    make_recorder();
    clock->advance(600.0);
  }
}

TEST_F(RecorderTest, UnwritableFolderIsOneErrorThenCountedThenOneLineWhenItClears) {
  RefusedWrites refused;
  const std::string blocked = tmp.file("blocked");
  testsupport::write_file(blocked, "a file where the folder should be");
  struct Case {
    const char* name;
    int fails_at_chunk;  // 20 ms chunks into the transmission
    std::function<void()> fail, mend;
    std::string folder;               // the folder the first error names
    std::vector<std::string> errors;  // the first failure's ERROR lines, by their start
    std::string cause;
    bool part_on_disk;  // audio written before the failure makes a kept recording
  };
  const Case cases[] = {
      {"disk fills while recording", 250, [] { g_refused_with = ENOSPC; },
       [] { g_refused_with = 0; }, root + "/E1/",
       {"REC encode error: writing a packet: No space left on device | folder " + root + "/E1/"},
       "No space left on device", true},
      {"a file where the folder must be", 0,
       [&] { cfg->set("recording", "folder", blocked); },
       [&] { cfg->set("recording", "folder", root); }, blocked + "/E1/",
       {"REC mkdir error: " + blocked + "/E1/"}, "Not a directory", false},
      {"read-only file system", 0, [] { g_refused_with = EROFS; }, [] { g_refused_with = 0; },
       root + "/E1/", {"REC open error: cannot open " + root + "/E1/"},
       "Read-only file system", false},
  };
  const std::regex summary("REC still not recording: (\\d+) more errors in the last (\\d+)s \\(last: .*" +
                           std::string("\\)"));
  const std::regex works_again("REC recording works again after (\\d+) errors in (\\d+)s: (.*)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock->advance(60);  // the previous case's file is not resumed
    const size_t lines0 = capture->records().size(), status0 = status_lines().size();
    const size_t files0 = mp3s().size(), rows0 = rows().size(), uploads0 = uploads().size();
    const size_t notices0 = notifier->notices().size();

    // 150 s of one transmission: a PLAYING snapshot every 0.5 s, the audio between them.
    for (int k = 0; k < 150 * 50; ++k) {
      if (k == c.fails_at_chunk) c.fail();
      if (k % 25 == 0) rec->notify_snapshot(playing("S", "D", "A", "1"));
      rec->feed_pcm(tone_chunk(160, k * 160));
      clock->advance(0.02);
    }
    rec->notify_snapshot(not_playing());

    auto all = capture->records();
    std::vector<testsupport::CapturedLine> during(all.begin() + static_cast<long>(lines0), all.end());
    std::vector<std::string> errors, warnings, cut_short;
    size_t lines = 0;
    for (const auto& r : during) {
      if (r.level >= LogLevel::Info) ++lines;
      if (r.level == LogLevel::Error) errors.push_back(r.message);
      if (r.level != LogLevel::Warning) continue;
      if (r.message.rfind("REC cut short by the disk: ", 0) == 0) cut_short.push_back(r.message);
      if (r.message.rfind("REC still not recording: ", 0) == 0) warnings.push_back(r.message);
    }
    // The first failure: one ERROR naming the folder and the cause, and the consequence.
    ASSERT_EQ(errors.size(), c.errors.size()) << testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
    }
    const std::string first = errors[0].substr(0, errors[0].find('\n'));
    EXPECT_NE(first.find(c.folder), std::string::npos) << first;
    EXPECT_NE(first.find(c.cause), std::string::npos) << first;
    EXPECT_EQ(first.substr(first.size() - std::strlen("audio is not being recorded")),
              "audio is not being recorded") << first;
    // Then counted: a summary once a minute, naming the cause again; nothing per packet.
    ASSERT_EQ(warnings.size(), 2u) << testing::PrintToString(warnings);
    for (const auto& w : warnings) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(w, m, summary)) << w;
      EXPECT_GT(std::stoi(m[1]), c.part_on_disk ? 500 : 100) << w;
      EXPECT_GE(std::stoi(m[2]), 60) << w;
      EXPECT_LE(std::stoi(m[2]), 61) << w;
      EXPECT_NE(w.find(c.cause), std::string::npos) << w;
    }
    EXPECT_LT(lines, 20u);
    // The status line for a person, too, comes once; so does the channel's "REC ready".
    std::vector<std::string> st = status_lines();
    st.erase(st.begin(), st.begin() + static_cast<long>(status0));
    // (The folder's error has its ERROR line alone.)
    const bool by_status = c.errors[0].rfind("REC mkdir error: ", 0) != 0;
    EXPECT_EQ(count_of(st, c.errors[0].substr(0, c.errors[0].find(':') + 2)), by_status ? 1u : 0u)
        << testing::PrintToString(st);
    EXPECT_EQ(count_of(st, "REC ready: "), 1u);

    // A recording kept with what reached the disk is named as cut short, once: the seconds
    // it holds of the seconds transmitted, and the cause.
    ASSERT_EQ(cut_short.size(), c.part_on_disk ? 1u : 0u) << testing::PrintToString(cut_short);
    if (c.part_on_disk) {
      EXPECT_TRUE(std::regex_search(cut_short[0], std::regex("  \\(\\d+\\.\\ds of 150\\.0s kept: " + c.cause + "\\)$")))
          << cut_short[0];
    }
    // Nothing already written is lost: the part on disk is kept, timed and handed over.
    if (c.part_on_disk) {
      ASSERT_EQ(mp3s().size(), files0 + 1);
      auto r = rows();
      ASSERT_EQ(r.size(), rows0 + 1);
      // Timed by the audio that reached the disk, not by the 150 s the scanner played.
      const std::string path = r.back()["file_path"].as_text();
      EXPECT_NEAR(r.back()["duration_s"].as_real(), audio_of(path), 0.0051);
      EXPECT_NEAR(r.back()["duration_s"].as_real(), 5.0, 0.3);
      EXPECT_GE(decoded_samples(r.back()["file_path"].as_text()), 5u * 8000u - 4u * 576u);
      EXPECT_EQ(uploads().size(), uploads0 + 2);
      EXPECT_EQ(notifier->notices().size(), notices0 + 1);
    } else {
      EXPECT_EQ(mp3s().size(), files0);
      EXPECT_EQ(rows().size(), rows0);
    }

    // Mended: the next transmission is recorded, and one line says so.
    c.mend();
    const size_t lines1 = capture->records().size();
    rec->notify_snapshot(playing("S", "D", "B", "1"));
    talk(3.0);
    const std::string recording = rec->current_file();
    rec->notify_snapshot(not_playing());
    all = capture->records();
    std::vector<std::string> again;
    for (size_t i = lines1; i < all.size(); ++i) {
      EXPECT_LT(all[i].level, LogLevel::Warning) << all[i].message;
      if (all[i].message.rfind("REC recording works again", 0) == 0) {
        EXPECT_EQ(all[i].level, LogLevel::Info);
        again.push_back(all[i].message);
      }
    }
    ASSERT_EQ(again.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(again[0], m, works_again)) << again[0];
    EXPECT_GT(std::stoi(m[1]), c.part_on_disk ? 1500 : 299) << again[0];
    // At the close of the first whole recording (chunks are 20 ms: 50 a second).
    EXPECT_GE(std::stoi(m[2]), 151 - c.fails_at_chunk / 50) << again[0];
    EXPECT_LE(std::stoi(m[2]), 154 - c.fails_at_chunk / 50) << again[0];
    EXPECT_NE(m[3].str().find(recording), std::string::npos) << again[0];
    EXPECT_EQ(mp3s().size(), files0 + (c.part_on_disk ? 2 : 1));
  }
}


// ---- against the S3 peer ----------------------------------------------------------------

// With a mask without seconds and `after_upload = delete`, the second recording of a channel
// on one day used to take the first one's name once its file was removed, and its upload
// replaced the first recording's object.
TEST_F(RecorderTest, PeerSecondRecordingNeverReplacesTheFirstsObject) {
  testpeers::S3Peer peer;
  peer.start();
  testsupport::CredsFolder creds;
  creds.write(R"({"aws_access_key_id": "AKIDTEST", "aws_secret_access_key": "secret/TEST+key"})");
  testpeers::ScopedEnv endpoint("AWS_ENDPOINT_URL_S3", peer.endpoint());
  cfg->set("recording", "filename_mask", "%SY_%C");
  cfg->set("s3", "bucket", "test-bucket");
  cfg->set("s3", "prefix", "");
  cfg->set("s3", "after_upload", "delete");
  cfg->set("ftp", "enabled", "false");
  S3Uploader::Tuning tuning;
  tuning.take_wait_s = 0.05;
  tuning.retry_delays = {0.05, 0.1, 0.15, 0.2, 0.25};
  auto uploader = std::make_shared<S3Uploader>(cfg, nullptr, nullptr, nullptr, nullptr, tuning);
  rec = std::make_unique<AudioRecorder>(cfg, "E1", nullptr, uploader, nullptr, db, notifier, clock);

  std::vector<int64_t> recorded;
  for (double hz : {300.0, 800.0}) {
    clock->advance(60.0);
    rec->notify_snapshot(playing("S", "D", "Same", "1"));
    talk(hz == 300.0 ? 4.0 : 3.0, hz);
    const std::string path = mp3s().at(0);
    rec->notify_snapshot(not_playing());
    const int64_t id = rows().at(0)["id"].as_int();
    // Uploaded, and removed after its upload.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return (*db->get_by_id(id))["s3_state"] == DbValue("DONE") && !fs::exists(path); }, 30));
    recorded.push_back(id);
  }
  rec->stop();
  uploader->stop();
  EXPECT_TRUE(testsupport::wait_until([&] { return !uploader->worker_alive(); }, 10));
  const RecordingRow first = *db->get_by_id(recorded[0]);
  const RecordingRow second = *db->get_by_id(recorded[1]);
  EXPECT_NE(first["s3_key"], second["s3_key"]);
  EXPECT_EQ(second["s3_key"].as_text(), "E1/2026-01-01/S/D/Same/S_Same-2.mp3");
  const auto first_object = peer.get_object(first["s3_key"].as_text());
  const auto second_object = peer.get_object(second["s3_key"].as_text());
  ASSERT_TRUE(first_object && second_object);
  EXPECT_EQ(static_cast<int64_t>(first_object->size()), first["file_size"].as_int())
      << "the first recording's object was replaced";
  EXPECT_EQ(static_cast<int64_t>(second_object->size()), second["file_size"].as_int());
}

// ---- tags -------------------------------------------------------------------------------

double local_epoch(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return static_cast<double>(mktime(&t));
}

TEST(RecorderTagsTest, FramesOfTheExampleRecording) {
  RecordingMeta m;
  m.esn = "E1";
  m.system = "SYS1";
  m.dept = "DEP1";
  m.channel = "CH1";
  m.frequency = "F1";
  m.mod = "FM";
  m.rssi = -62;
  id3::Tag t = AudioRecorder::_build_id3_tag(m, local_epoch(2026, 1, 5, 7, 8, 9), 12.34);
  std::vector<std::string> got;
  for (const auto& f : t.frames()) {
    if (f.text.empty()) continue;
    got.push_back(f.id + (f.description.empty() ? "" : "[" + f.description + "]") +
                  (f.language.empty() ? "" : "(" + f.language + ")") + "=" + f.text);
  }
  std::vector<std::string> want = {
      "TIT2=CH1", "TPE1=SYS1", "TALB=DEP1", "TCON=Scanner", "TDRC=2026-01-05", "TLEN=12340",
      "TXXX[Frequency]=F1", "TXXX[ESN]=E1", "TXXX[Modulation]=FM", "TXXX[RSSI]=-62",
      "TXXX[System]=SYS1", "TXXX[Department]=DEP1", "TXXX[Channel]=CH1",
      "TXXX[StartTime]=2026-01-05 07:08:09", "TXXX[Duration]=12.3s", "TIT3=F1",
      "COMM(eng)=ESN:E1 FREQ:F1 CH:CH1 SYS:SYS1 MOD:FM RSSI:-62 2026-01-05 07:08:09"};
  EXPECT_EQ(got, want);
}

TEST(RecorderTagsTest, DurationTextsAndEmptyFields) {
  struct Case {
    double seconds;
    const char* tlen;
    const char* text;
  };
  const Case cases[] = {{0.04, "40", "0.0s"}, {1.005, "1004", "1.0s"}, {3.05, "3050", "3.0s"},
                        {2.25, "2250", "2.2s"}, {5.0, "5000", "5.0s"}};
  RecordingMeta m;  // empty fields, rssi -999
  for (const auto& c : cases) {
    id3::Tag t = AudioRecorder::_build_id3_tag(m, 0.0, c.seconds);
    std::map<std::string, std::string> f;
    for (const auto& fr : t.frames()) f[fr.id + fr.description] = fr.text;
    EXPECT_EQ(f["TLEN"], c.tlen) << c.seconds;
    EXPECT_EQ(f["TXXXDuration"], c.text) << c.seconds;
    EXPECT_EQ(f["TXXXRSSI"], "-999");
    EXPECT_EQ(f["TIT2"], "") << "left out when written";
    EXPECT_EQ(f["TXXXChannel"], "");
    EXPECT_EQ(f["COMM"].substr(0, 37), "ESN: FREQ: CH: SYS: MOD: RSSI:-999 19");
  }
}

TEST(RecorderTagsTest, TagErrorIsLoggedAndSwallowed) {
  auto capture = std::make_shared<LogCapture>();
  testsupport::TempDir dir;
  AudioRecorder::_write_id3_tags(dir.file("missing.mp3"), RecordingMeta{}, 0.0, 1.0);
  auto lines = capture->lines();
  ASSERT_EQ(count_of(lines, "ERROR ID3 tag error: cannot open "), 1u);
  EXPECT_NE(lines.back().find("\n"), std::string::npos) << "the trace follows on a new line";
}

// ---- what others may plant in the recordings tree, and a power cut ---------------------

// Others may write below the recordings folder: a link in place of the ESN, date, system,
// department or channel folder must never lead a recording out of it. Nothing is made where
// it points; one ERROR names the link (its text at INFO again would say nothing new), and
// each transmission lost to it is told.
TEST_F(RecorderTest, LinkInPlaceOfAFolderIsNeverFollowed) {
  const std::string outside = tmp.file("outside");
  fs::create_directory(outside);
  const RecordingMeta meta = RecordingMeta::from_snapshot(playing("S", "D", "A", "1"), "E1");
  const std::string folder = folder_of(meta);
  std::vector<std::string> levels;  // ESN, date, system, department, channel
  for (fs::path p = folder; p.string() != root; p = p.parent_path()) levels.insert(levels.begin(), p.string());
  ASSERT_EQ(levels.size(), 5u);
  for (const std::string& link : levels) {
    SCOPED_TRACE(link);
    fs::remove_all(root);
    fs::create_directories(fs::path(link).parent_path());
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    const size_t lines0 = capture->records().size();
    for (int k = 0; k < 2; ++k) {  // two transmissions, one episode
      rec->notify_snapshot(playing("S", "D", "A", "1"));
      talk(2.0);
      rec->notify_snapshot(not_playing());
      clock->advance(1.0);
    }
    EXPECT_TRUE(fs::is_empty(outside)) << "made through the link";
    EXPECT_TRUE(mp3s().empty());
    EXPECT_TRUE(rows().empty());
    const auto all = capture->records();
    std::vector<std::string> errors, lost;
    for (size_t i = lines0; i < all.size(); ++i) {
      if (all[i].level >= LogLevel::Error) errors.push_back(all[i].message);
      if (all[i].level == LogLevel::Warning &&
          all[i].message.rfind("REC transmission not recorded: no audio reached ", 0) == 0) {
        lost.push_back(all[i].message);
      }
    }
    EXPECT_EQ(errors, std::vector<std::string>{"REC mkdir error: " + folder +
                                               " | symbolic link, not followed: '" + link +
                                               "' \u2014 audio is not being recorded"});
    ASSERT_EQ(lost.size(), 2u) << testing::PrintToString(lost);
    for (const auto& l : lost) {
      EXPECT_NE(l.find(folder + "/"), std::string::npos) << l;
      const std::string cause = "(symbolic link, not followed)";
      EXPECT_EQ(l.substr(l.size() - cause.size()), cause) << l;
    }
    EXPECT_FALSE(contains(status_lines(), "REC mkdir error")) << "the ERROR line is enough";
    fs::remove(link);
    rec->stop();
    make_recorder();  // a new episode for the next link
  }
  // Nothing planted: recorded where it belongs.
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(4.0);
  rec->notify_snapshot(not_playing());
  ASSERT_EQ(mp3s().size(), 1u);
  EXPECT_EQ(fs::path(mp3s()[0]).parent_path().string(), folder);
}

// Another local user who can write the recordings folder swaps the ESN folder with a link
// of their own, over and over, while transmissions are recorded (new files and
// continuations, with their parts, joins and tags). Whatever the timing, nothing is made,
// written or read through the link: the folder it points at (a copy of the real tree, so
// that a path through it leads somewhere) stays as it was, every kept recording lies in the
// recordings folder, and each refusal is a line about the link, not a crash or a hang.
TEST_F(RecorderTest, AFolderSwappedForALinkInALoopNeverLeadsOutOfTheRecordingsFolder) {
  const RecordingMeta meta = RecordingMeta::from_snapshot(playing("S", "D", "A0", "1"), "E1");
  const std::string folder = folder_of(meta);
  const std::string esn = root + "/E1";
  const std::string below = folder.substr(esn.size());  // "/date/system/department/channel"
  const std::string outside = tmp.file("outside");
  fs::create_directories(esn + below);
  fs::create_directories(outside + below);
  // Every channel's folder exists outside too: a path through the link always leads to one.
  for (int k = 0; k < 5; ++k) {
    fs::create_directories(fs::path(outside + below).parent_path() / ("A" + std::to_string(k)));
  }
  auto tree_of = [](const std::string& top) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(top)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> outside_before = tree_of(outside);
  const std::string decoy = root + "/decoy";
  ASSERT_EQ(::symlink(outside.c_str(), decoy.c_str()), 0);

  struct Swapper {
    pid_t pid = -1;
    ~Swapper() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } swapper;
  swapper.pid = ::fork();
  ASSERT_GE(swapper.pid, 0);
  if (swapper.pid == 0) {
    // Only system calls in the child: the test process has other threads.
    for (;;) ::renameat2(AT_FDCWD, esn.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
  }

  const size_t lines0 = capture->records().size();
  for (int k = 0; k < 10; ++k) {
    // Pairs on one channel: a new file, then a continuation of it (within the resume time).
    rec->notify_snapshot(playing("S", "D", "A" + std::to_string(k / 2), "1"));
    talk(3.5);
    rec->notify_snapshot(not_playing());
    clock->advance(k % 2 == 0 ? 1.0 : 30.0);
  }
  rec->stop();
  ::kill(swapper.pid, SIGKILL);
  ::waitpid(swapper.pid, nullptr, 0);
  swapper.pid = -1;
  // The real folder back at its name, whichever way the last swap left it.
  if (fs::is_symlink(esn)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, esn.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
  }
  ASSERT_TRUE(fs::is_symlink(decoy));

  EXPECT_EQ(tree_of(outside), outside_before) << "made or changed through the link";
  for (const RecordingRow& row : rows()) {
    const std::string path = row["file_path"].as_text();
    EXPECT_EQ(path.rfind(esn + "/", 0), 0u) << path;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
  }
  const auto all = capture->records();
  for (size_t i = lines0; i < all.size(); ++i) {
    if (all[i].level < LogLevel::Error) continue;
    const std::string& m = all[i].message;
    const std::string first = m.substr(0, m.find('\n'));
    // The link may be swapped away again before the refusal is worded: then the folder's
    // walk found no folder at the ESN's name.
    EXPECT_TRUE(first.find("symbolic link") != std::string::npos ||
                first.find("Too many levels of symbolic links") != std::string::npos ||
                first.find("Not a directory: '" + esn + "'") != std::string::npos)
        << m;
  }
}

// The syncs of a file as the file-I/O seam sees them, with the fake clock's reading then.
Mutex g_paced_mu;
std::vector<std::pair<std::string, double>> g_paced GUARDED_BY(g_paced_mu);
FakeClock* g_paced_clock = nullptr;
void note_paced_sync(const std::string& path) {
  MutexLock l(g_paced_mu);
  g_paced.emplace_back(path, g_paced_clock->monotonic());
}
// The sync times of files whose path ends with `tail`, after `from`.
std::vector<double> paced_syncs(const std::string& tail, double from) {
  MutexLock l(g_paced_mu);
  std::vector<double> out;
  for (const auto& [path, at] : g_paced) {
    if (at >= from && path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
      out.push_back(at - from);
    }
  }
  return out;
}

// A power cut loses at most the last few seconds of a transmission under way, not all of
// it: the open file (a continuation's part too) is synced every few seconds of audio,
// never on every packet.
TEST_F(RecorderTest, AudioOfAnOpenRecordingIsSyncedEveryFewSeconds) {
  g_paced_clock = clock.get();
  detail::set_sync_observer(&note_paced_sync);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  const double opened = clock->monotonic();
  talk(12.0);
  const std::vector<double> open_file = paced_syncs(".mp3", opened);
  rec->notify_snapshot(not_playing());
  clock->advance(1.0);  // within the resume window: the next audio goes to a part
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  const double resumed = clock->monotonic();
  talk(7.0);
  const std::vector<double> part = paced_syncs(".tmp.mp3", resumed);
  rec->notify_snapshot(not_playing());
  detail::set_sync_observer(nullptr);

  ASSERT_EQ(open_file.size(), 2u) << testing::PrintToString(open_file);
  EXPECT_NEAR(open_file[0], 5.0, 0.05);
  EXPECT_NEAR(open_file[1], 10.0, 0.05);
  ASSERT_EQ(part.size(), 1u) << testing::PrintToString(part);
  EXPECT_NEAR(part[0], 5.0, 0.05);
  ASSERT_EQ(rows().size(), 1u);
  expect_timed_by_its_audio(rows()[0], 19.0, 1);
}

// Each transmission lost to a recordings folder that cannot be made or written has a
// WARNING of its own, as one lost to a full disk has; one that is recorded after all once
// the folder is mended has none.
TEST_F(RecorderTest, EachTransmissionLostToAnUnusableFolderHasItsWarning) {
  RefusedWrites refused;
  const std::string blocked = tmp.file("blocked");
  testsupport::write_file(blocked, "a file where the folder should be");
  struct Case {
    const char* name;
    std::function<void()> fail, mend;
    std::string cause;
  };
  const Case cases[] = {
      {"folder cannot be made", [&] { cfg->set("recording", "folder", blocked); },
       [&] { cfg->set("recording", "folder", root); }, "Not a directory"},
      {"file cannot be opened", [] { g_refused_with = EROFS; }, [] { g_refused_with = 0; },
       "Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock->advance(60);
    const size_t lines0 = capture->records().size();
    const size_t files0 = mp3s().size();
    c.fail();
    // A, A again after a pause, then B straight after A (the scanner never stops playing).
    rec->notify_snapshot(playing("S", "D", "A", "1"));
    talk(1.0);
    rec->notify_snapshot(playing("S", "D", "A", "1"));
    talk(1.0);
    rec->notify_snapshot(not_playing());
    clock->advance(2.0);
    rec->notify_snapshot(playing("S", "D", "A", "1"));
    talk(1.0);
    rec->notify_snapshot(playing("S", "D", "B", "1"));
    talk(1.0);
    rec->notify_snapshot(not_playing());
    // Mended while C is under way: its file opens with the next snapshot.
    clock->advance(2.0);
    rec->notify_snapshot(playing("S", "D", "C", "1"));
    talk(1.0);
    c.mend();
    rec->notify_snapshot(playing("S", "D", "C", "1"));
    talk(4.0);
    rec->notify_snapshot(not_playing());

    const auto all = capture->records();
    std::vector<std::string> lost;
    size_t errors = 0;
    for (size_t i = lines0; i < all.size(); ++i) {
      errors += all[i].level >= LogLevel::Error;
      if (all[i].level == LogLevel::Warning &&
          all[i].message.rfind("REC transmission not recorded: no audio reached ", 0) == 0) {
        lost.push_back(all[i].message);
      }
    }
    EXPECT_EQ(errors, 1u);
    ASSERT_EQ(lost.size(), 3u) << testing::PrintToString(lost);
    const char* channels[] = {"/S/D/A/", "/S/D/A/", "/S/D/B/"};
    for (size_t k = 0; k < lost.size(); ++k) {
      EXPECT_NE(lost[k].find(channels[k]), std::string::npos) << lost[k];
      EXPECT_EQ(lost[k].substr(lost[k].size() - c.cause.size() - 2), "(" + c.cause + ")") << lost[k];
    }
    EXPECT_EQ(mp3s().size(), files0 + 1) << "C";
    rec->stop();
    make_recorder();
  }
}

// ---- a slow disk never holds the callers --------------------------------------------------

// Every sync of the process (files and folders) takes this long once it is done, as on a
// board's SD card; a sync of a file ending ".mp3" may also be held at a gate.
std::atomic<double> g_sync_delay{0.0};
std::atomic<int> g_syncs{0};
std::atomic<bool> g_gate_closed{false};
Event g_gate_entered;
Event g_gate_open;
void slow_sync(const std::string& path) {
  ++g_syncs;
  if (g_sync_delay.load() > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(g_sync_delay.load()));
  }
  if (g_gate_closed.load() && path.size() > 4 && path.compare(path.size() - 4, 4, ".mp3") == 0) {
    g_gate_entered.set();
    g_gate_open.wait(60.0);
  }
}
struct SlowSyncs {
  explicit SlowSyncs(double delay) {
    g_sync_delay = delay;
    g_syncs = 0;
    g_gate_closed = false;
    g_gate_entered.clear();
    g_gate_open.clear();
    detail::set_sync_observer(&slow_sync);
  }
  // Holds the next sync of an MP3 file until open_gate(); returns once the writer is held.
  bool close_gate() {
    g_gate_entered.clear();
    g_gate_open.clear();
    g_gate_closed = true;
    return true;
  }
  void open_gate() {
    g_gate_closed = false;
    g_gate_open.set();
  }
  ~SlowSyncs() {
    open_gate();
    detail::set_sync_observer(nullptr);
    g_sync_delay = 0.0;
  }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The board's case: every sync 2 s slow, the first recording of a new date folder (eight
// syncs in a row before its first audio), a minute of audio at real time with its
// periodic syncs. The audio thread and the poller only hand their events on; the writer
// catches up and the file holds the whole minute. Real time: about 70 s.
TEST_F(RecorderTest, SlowDiskAtRealTimeNeitherHoldsTheCallersNorLosesAudio) {
  rec = std::make_shared<AudioRecorder>(cfg, "E1", nullptr, s3, ftp, db, notifier, system_clock());
  ASSERT_FALSE(fs::exists(root)) << "a new folder tree";
  SlowSyncs slow(2.0);
  std::atomic<bool> talking{true};
  std::atomic<double> longest_snapshot{0.0};
  // The poller: a PLAYING snapshot every half second for the whole transmission.
  std::thread poller([&] {
    while (talking) {
      const auto t = std::chrono::steady_clock::now();
      rec.get()->notify_snapshot(playing("S", "D", "A", "1"));
      longest_snapshot = std::max(longest_snapshot.load(), seconds_since(t));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first snapshot first
  double longest_feed = 0.0;
  const int chunks = 60 * 50;
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < chunks; ++k) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * k));
    const auto t = std::chrono::steady_clock::now();
    rec.get()->feed_pcm(tone_chunk(160, k * 160));
    longest_feed = std::max(longest_feed, seconds_since(t));
  }
  talking = false;
  poller.join();
  const auto t = std::chrono::steady_clock::now();
  rec.get()->notify_snapshot(not_playing());
  longest_snapshot = std::max(longest_snapshot.load(), seconds_since(t));
  const int syncs_while_talking = g_syncs.load();
  ASSERT_TRUE(rec.get()->flush(120.0));

  EXPECT_LT(longest_feed, 0.1) << "feed_pcm waited for the disk";
  EXPECT_LT(longest_snapshot.load(), 0.1) << "notify_snapshot waited for the disk";
  EXPECT_GE(syncs_while_talking, 12) << "the folders, the claim and periodic syncs, each 2 s";
  EXPECT_TRUE(capture->matching("REC audio queue full", LogLevel::Warning).empty());
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  expect_timed_by_its_audio(r[0], 60.0);
  ASSERT_EQ(mp3s().size(), 1u);
  EXPECT_NEAR(static_cast<double>(decoded_samples(mp3s()[0])), 60.0 * 8000, 2 * 576);
}

// A disk that falls further behind than the queue holds: the audio beyond it is dropped,
// with one WARNING for each episode, and one line saying how much once the queue has room.
TEST_F(RecorderTest, FullQueueDropsAudioWithOneWarningPerEpisode) {
  SlowSyncs slow(0.0);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  int k = 0;
  auto feed = [&](double seconds) {  // at once, the clock moving with the audio
    for (int n = 0; n < static_cast<int>(std::lround(seconds / 0.02)); ++n, ++k) {
      rec.get()->feed_pcm(tone_chunk(160, k * 160));
      clock->advance(0.02);
    }
  };
  double fed = 0.0, dropped = 0.0;
  for (int episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    slow.close_gate();
    feed(6.0);  // a periodic sync comes within it and holds the writer at the gate
    fed += 6.0;
    ASSERT_TRUE(g_gate_entered.wait(10.0));
    // At least 2 s more than the queue holds, at most that plus what came after the sync.
    feed(AudioRecorder::QUEUE_SECONDS + 2.0);
    fed += AudioRecorder::QUEUE_SECONDS + 2.0;
    const auto full = capture->matching("REC audio queue full: ", LogLevel::Warning);
    ASSERT_EQ(full.size(), static_cast<size_t>(episode)) << testing::PrintToString(full);
    slow.open_gate();
    ASSERT_TRUE(rec.get()->flush(30.0));
    const auto room = capture->matching("REC audio queue has room again: ", LogLevel::Info);
    ASSERT_EQ(room.size(), static_cast<size_t>(episode));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(room.back(), m, std::regex(R"(: ([0-9.]+)s of audio dropped over)")))
        << room.back();
    EXPECT_GE(std::stod(m[1]), 2.0) << room.back();
    EXPECT_LE(std::stod(m[1]), 8.1) << room.back();
    dropped += std::stod(m[1]);
  }
  rec->notify_snapshot(not_playing());
  ASSERT_EQ(mp3s().size(), 1u);
  EXPECT_NEAR(audio_of(mp3s()[0]), fed - dropped, 0.3) << "all but what was dropped";
}

// A disk that stops answering while the session ends: stop returns within its bound and
// the writer, which owns the recorder by then, closes the recording once the disk answers,
// also when nobody holds the recorder any more.
TEST_F(RecorderTest, StopWithAStalledDiskReturnsWithinItsBound) {
  SlowSyncs slow(0.0);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(4.0);
  slow.close_gate();  // the close's sync of the file stalls
  const auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(rec.get()->stop(0.3));
  const double took = seconds_since(t);
  EXPECT_GE(took, 0.3);
  EXPECT_LT(took, 2.0);
  EXPECT_TRUE(g_gate_entered.wait(10.0)) << "the close waits for its sync";
  EXPECT_EQ(capture->matching("AudioRecorder stop: the disk has not let the recording close within 0.3s",
                              LogLevel::Warning).size(), 1u);
  // Events keep returning at once while the writer is held.
  const auto t2 = std::chrono::steady_clock::now();
  rec.get()->feed_pcm(tone_chunk(160, 0));
  rec.get()->notify_snapshot(not_playing());
  EXPECT_LT(seconds_since(t2), 0.1);
  std::weak_ptr<AudioRecorder> alive;
  {
    std::shared_ptr<AudioRecorder> held(rec.get()->shared_from_this());
    alive = held;
  }
  rec.reset();  // the session lets go of its recorder
  EXPECT_FALSE(alive.expired()) << "the writer holds it";
  EXPECT_EQ(rows()[0]["duration_s"].as_real(), 0.0) << "not closed yet";
  slow.open_gate();
  ASSERT_TRUE(testsupport::wait_until([&] { return rows()[0]["duration_s"].as_real() > 0.0; }, 10.0));
  expect_timed_by_its_audio(rows()[0], 4.0);
  EXPECT_TRUE(testsupport::wait_until([&] { return alive.expired(); }, 10.0))
      << "the writer lets go once it is done";
  EXPECT_TRUE(capture->has("AudioRecorder stopped", LogLevel::Info));
}

// A periodic sync that fails does not stop the writing: its own line says the audio may not
// be on the disk yet (once per file), and the close neither says the disk cut the
// recording short nor drops any of it.
std::atomic<int> g_sync_fails_with{0};
int failing_sync(const std::string&) { return g_sync_fails_with.load(); }

TEST_F(RecorderTest, FailedPeriodicSyncHasALineOfItsOwn) {
  g_sync_fails_with = EIO;
  detail::set_sync_fault(&failing_sync);
  rec->notify_snapshot(playing("S", "D", "A", "1"));
  talk(12.0);  // two periodic syncs, both failing
  rec->notify_snapshot(not_playing());
  detail::set_sync_fault(nullptr);
  g_sync_fails_with = 0;

  ASSERT_EQ(mp3s().size(), 1u);
  const std::string path = mp3s()[0];
  const auto errors = capture->matching("", LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
  EXPECT_EQ(errors[0], "REC sync error: cannot sync " + path +
                           ": Input/output error \u2014 the audio may not be on the disk yet");
  for (const auto& line : capture->lines()) {
    EXPECT_EQ(line.find("audio is not being recorded"), std::string::npos) << line;
    EXPECT_EQ(line.find("cut short"), std::string::npos) << line;
  }
  EXPECT_TRUE(capture->has("REC closed: " + path + "  (" + format_fixed(audio_of(path), 1) + "s)", LogLevel::Info));
  expect_timed_by_its_audio(rows()[0], 12.0);
}

}  // namespace
}  // namespace korvel
