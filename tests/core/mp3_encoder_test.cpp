#include "core/mp3_encoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/fileio.h"
#include "core/base/mutex.h"
#include "core/logger.h"
#include "support/log_capture.h"
#include "support/test_support.h"

extern "C" {
#include <libavutil/log.h>
}

namespace korvel {
namespace {

using testsupport::run_command;

std::string probe(const std::string& path, const std::string& entries) {
  return run_command("ffprobe -v error -select_streams a:0 -show_entries " + entries +
             " -of default=noprint_wrappers=1 '" + path + "'");
}

// Decoded samples of a file as s16le mono 8 kHz, by the ffmpeg tool.
std::vector<int16_t> decode(const std::string& path) {
  std::string raw = run_command("ffmpeg -v error -i '" + path + "' -f s16le -acodec pcm_s16le -");
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

std::string tone(int samples, double hz, int offset = 0) { return testsupport::sine_pcm(samples, hz, offset, 8000); }

int zero_crossings(const std::vector<int16_t>& s, size_t from, size_t to) {
  int n = 0;
  for (size_t i = from + 1; i < to && i < s.size(); ++i) {
    if ((s[i - 1] < 0) != (s[i] < 0)) ++n;
  }
  return n;
}

void feed(Mp3Encoder& enc, const std::string& pcm, size_t chunk) {
  for (size_t i = 0; i < pcm.size(); i += chunk) {
    size_t n = std::min(chunk, pcm.size() - i);
    enc.encode(reinterpret_cast<const uint8_t*>(pcm.data() + i), n);
  }
}

TEST(Mp3EncoderTest, ToneDecodesAsMono8kWithEverySample) {
  testsupport::TempDir dir;
  std::string path = dir.file("tone.mp3");
  const int samples = 3 * 8000;
  {
    Mp3Encoder enc(path, 32000);
    EXPECT_EQ(enc.frame_size(), 576);
    feed(enc, tone(samples, 440.0), 320);  // 20 ms chunks, as RTP delivers them
    EXPECT_EQ(enc.samples_in(), samples);
    enc.finish();
  }
  std::string info = probe(path, "stream=codec_name,sample_rate,channels,bit_rate");
  EXPECT_NE(info.find("codec_name=mp3"), std::string::npos) << info;
  EXPECT_NE(info.find("sample_rate=8000"), std::string::npos) << info;
  EXPECT_NE(info.find("channels=1"), std::string::npos) << info;
  EXPECT_NE(info.find("bit_rate=32000"), std::string::npos) << info;

  std::vector<int16_t> out = decode(path);
  EXPECT_NEAR(static_cast<double>(out.size()), samples, 576) << "decoded sample count";
  // 440 Hz gives 880 zero crossings per second; look at the middle second.
  int zc = zero_crossings(out, 8000, 16000);
  EXPECT_NEAR(zc, 880, 20);
}

TEST(Mp3EncoderTest, BitRatesAsLameTakesThemAt8k) {
  struct Case {
    int64_t asked;
    const char* expected;
  };
  const Case cases[] = {{8000, "bit_rate=8000"},
                        {48000, "bit_rate=48000"},
                        {64000, "bit_rate=64000"},
                        {50000, "bit_rate=48000"}};  // rounded down to a step of 8
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir.file(std::to_string(c.asked) + ".mp3");
    {
      Mp3Encoder enc(path, c.asked);
      feed(enc, tone(8000, 300.0), 1000);
      enc.finish();
    }
    std::string info = probe(path, "stream=bit_rate");
    EXPECT_NE(info.find(c.expected), std::string::npos) << c.asked << ": " << info;
  }
}

TEST(Mp3EncoderTest, ChunksOfAnyLengthKeepEverySample) {
  testsupport::TempDir dir;
  std::string path = dir.file("odd.mp3");
  std::string pcm = tone(8000, 500.0);
  int packets = 0;
  {
    Mp3Encoder enc(path, 32000);
    size_t sizes[] = {2, 1152, 1154, 6, 320, 3};  // 3: an odd last byte is ignored
    size_t pos = 0;
    int k = 0;
    while (pos < pcm.size()) {
      size_t n = std::min(sizes[k++ % 6], pcm.size() - pos);
      packets += enc.encode(reinterpret_cast<const uint8_t*>(pcm.data() + pos), n);
      pos += n;
    }
    EXPECT_GT(packets, 0);
    enc.finish();
  }
  std::vector<int16_t> out = decode(path);
  EXPECT_GT(out.size(), 8000u - 576u);
  EXPECT_LT(out.size(), 8000u + 576u);
}

TEST(Mp3EncoderTest, FailuresAreReportedWithTheirText) {
  testsupport::TempDir dir;
  try {
    Mp3Encoder enc(dir.file("missing/folder/x.mp3"), 32000);
    FAIL() << "no error for a missing folder";
  } catch (const Mp3Error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
        << e.what();
  }

  Mp3Encoder enc(dir.file("y.mp3"), 32000);
  enc.finish();
  uint8_t two[2] = {0, 0};
  EXPECT_THROW(enc.encode(two, 2), Mp3Error);
  EXPECT_THROW(enc.finish(), Mp3Error);
}

TEST(Mp3EncoderTest, UnfinishedFileKeepsTheAudioWritten) {
  testsupport::TempDir dir;
  std::string path = dir.file("cut.mp3");
  {
    Mp3Encoder enc(path, 32000);
    feed(enc, tone(16000, 440.0), 320);
  }  // dropped without finish(): as after a failed close
  std::vector<int16_t> out = decode(path);
  EXPECT_GT(out.size(), 8000u);
}

TEST(Mp3EncoderTest, EncodedAudioIsInTheFileWhileItIsStillOpen) {
  // What a process killed mid-recording leaves: the file as it is on disk now.
  testsupport::TempDir dir;
  std::string path = dir.file("open.mp3");
  Mp3Encoder enc(path, 16000);
  feed(enc, tone(24000, 440.0), 320);
  testsupport::write_file(dir.file("copy.mp3"), testsupport::read_file(path));
  EXPECT_GT(decode(dir.file("copy.mp3")).size(), 16000u) << "at least 2 of the 3 seconds";
}

// The disk fills up: from a moment on, every write of the file is refused with ENOSPC.
std::atomic<bool> g_disk_full{false};
int full_disk(const std::string&) { return g_disk_full ? ENOSPC : 0; }

struct WriteFaultGuard {
  WriteFaultGuard() {
    g_disk_full = false;
    detail::set_write_fault(&full_disk);
  }
  ~WriteFaultGuard() {
    detail::set_write_fault(nullptr);
    g_disk_full = false;
  }
};

TEST(Mp3EncoderTest, RefusedWritesFailWithTheSystemsTextAndKeepWhatWasWritten) {
  WriteFaultGuard guard;
  testsupport::TempDir dir;
  const std::string path = dir.file("full.mp3");
  {
    Mp3Encoder enc(path, 32000);
    feed(enc, tone(16000, 440.0), 320);  // 2 s reach the file
    g_disk_full = true;
    std::string pcm = tone(8000, 440.0, 16000);
    int failures = 0;
    for (size_t i = 0; i < pcm.size(); i += 320) {
      try {
        enc.encode(reinterpret_cast<const uint8_t*>(pcm.data() + i), 320);
      } catch (const Mp3Error& e) {
        ++failures;
        EXPECT_EQ(std::string(e.what()), "writing a packet: No space left on device");
      }
    }
    // FFmpeg keeps a failed output failed: every packet after the first refusal fails too.
    EXPECT_GE(failures, 8000 / 576 - 1);
    g_disk_full = false;
    EXPECT_THROW(enc.encode(reinterpret_cast<const uint8_t*>(pcm.data()), 1152 * 2), Mp3Error);
    EXPECT_THROW(enc.finish(), Mp3Error);
  }
  std::vector<int16_t> out = decode(path);
  // The 2 s written before the disk filled, less what LAME still held back (its delay).
  EXPECT_GE(out.size(), 16000u - 4 * 576u);
  EXPECT_LE(out.size(), 16000u + 576u);

  // An encoder whose file cannot be written from the start fails as early as FFmpeg writes.
  g_disk_full = true;
  try {
    Mp3Encoder enc(dir.file("never.mp3"), 32000);
    FAIL() << "opening a file on a full disk succeeded";
  } catch (const Mp3Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + dir.file("never.mp3") + ": No space left on device");
  }
}

TEST(Mp3EncoderTest, AvailableHere) { EXPECT_TRUE(mp3_encoder_available()); }

// The encoder writes a name claimed in a folder others may write to: a link planted under
// that name must make the open fail, never truncate or fill the file it points at.
TEST(Mp3EncoderTest, NeverWritesThroughASymbolicLink) {
  testsupport::TempDir dir;
  const std::string victim = dir.file("elsewhere.txt");
  testsupport::write_file(victim, "someone else's file");
  for (const std::string& target : {victim, dir.file("not-yet.txt")}) {
    SCOPED_TRACE(target);
    const std::string link = dir.file("x.mp3");
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_THROW(Mp3Encoder(link, 32000), Mp3Error);
  }
  EXPECT_EQ(testsupport::read_file(victim), "someone else's file");
  EXPECT_FALSE(std::filesystem::exists(dir.file("not-yet.txt"))) << "created through a dangling link";
}

// Below the recordings folder, a folder on the way that is a link fails the open as a link at
// the name does, and nothing is made or truncated where it points.
TEST(Mp3EncoderTest, NeverWritesThroughALinkedFolderBelowItsRoot) {
  testsupport::TempDir dir;
  const std::string root = dir.file("rec");
  const std::string outside = dir.file("outside");
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(outside);
  testsupport::write_file(outside + "/old.mp3", "someone else's file");
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/E1").c_str()), 0);
  for (const std::string name : {"old.mp3", "new.mp3"}) {
    const std::string path = root + "/E1/" + name;
    try {
      Mp3Encoder enc(path, 32000, nullptr, root);
      ADD_FAILURE() << "opened through a link: " << path;
    } catch (const Mp3Error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open " + path + ": symbolic link, not followed");
    }
  }
  EXPECT_EQ(testsupport::read_file(outside + "/old.mp3"), "someone else's file");
  EXPECT_FALSE(std::filesystem::exists(outside + "/new.mp3"));
  // The same name in a real folder is recorded.
  ASSERT_EQ(::unlink((root + "/E1").c_str()), 0);
  std::filesystem::create_directories(root + "/E1");
  { Mp3Encoder enc(root + "/E1/new.mp3", 32000, nullptr, root); }
  EXPECT_TRUE(std::filesystem::exists(root + "/E1/new.mp3"));
}

// A FIFO planted at the name would hold the open (and the recorder's lock) for ever without
// a reader, and swallow the audio with one: refused at once either way, never written.
TEST(Mp3EncoderTest, NeverOpensOrWaitsOnAFifo) {
  testsupport::TempDir dir;
  const std::string fifo = dir.file("x.mp3");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With a reader first: an open that does not check what it opened then "succeeds".
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  try {
    Mp3Encoder enc(fifo, 32000);
    FAIL() << "a FIFO was opened as a recording";
  } catch (const Mp3Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + fifo + ": not a regular file");
  }
  char byte = 0;
  EXPECT_EQ(::read(reader, &byte, 1), 0) << "nothing was written into it";
  ::close(reader);
  if (HasFailure()) return;  // without a reader the old open would never return
  try {
    Mp3Encoder enc(fifo, 32000);
    FAIL() << "a FIFO was opened as a recording";
  } catch (const Mp3Error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + fifo + ": not a regular file");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The syncs of an open file, as the file-I/O seam sees them, with the fake clock's reading.
Mutex g_sync_mu;
std::vector<std::pair<std::string, double>> g_syncs GUARDED_BY(g_sync_mu);
FakeClock* g_sync_clock = nullptr;
void note_sync(const std::string& path) {
  MutexLock l(g_sync_mu);
  g_syncs.emplace_back(path, g_sync_clock->monotonic());
}
std::vector<std::pair<std::string, double>> syncs() {
  MutexLock l(g_sync_mu);
  return g_syncs;
}

struct SyncSeam {
  explicit SyncSeam(FakeClock& clock) {
    g_sync_clock = &clock;
    {
      MutexLock l(g_sync_mu);
      g_syncs.clear();
    }
    detail::set_sync_observer(&note_sync);
  }
  ~SyncSeam() { detail::set_sync_observer(nullptr); }
};

// A power cut loses at most the last few seconds of an open file: it is synced at that pace,
// never on every packet, and not at all while nothing new was written.
TEST(Mp3EncoderTest, OpenFileIsSyncedEveryFewSecondsOfAudio) {
  testsupport::TempDir dir;
  const std::string path = dir.file("open.mp3");
  auto clock = std::make_shared<FakeClock>();
  SyncSeam seam(*clock);
  const double opened = clock->monotonic();
  Mp3Encoder enc(path, 32000, clock);
  const std::string pcm = tone(12 * 8000, 440.0);
  for (size_t i = 0; i < pcm.size(); i += 320) {  // 20 ms chunks, the clock moving with them
    enc.encode(reinterpret_cast<const uint8_t*>(pcm.data() + i), 320);
    clock->advance(0.02);
  }
  auto seen = syncs();
  ASSERT_EQ(seen.size(), 2u) << "12 s of audio";
  for (size_t k = 0; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k].first, path);
    EXPECT_NEAR(seen[k].second - opened, 5.0 * static_cast<double>(k + 1), 0.05);
  }

  // No audio for a long while (a pause within a transmission): no new sync until written.
  clock->advance(30.0);
  enc.encode(reinterpret_cast<const uint8_t*>(pcm.data()), 2);
  EXPECT_EQ(syncs().size(), 3u) << "what was written since the last sync";
  clock->advance(30.0);
  enc.encode(reinterpret_cast<const uint8_t*>(pcm.data()), 2);  // held by the encoder
  EXPECT_EQ(syncs().size(), 3u) << "nothing new in the file";
  enc.finish();
}

// FFmpeg's own lines (here LAME's, when an unfinished encoder is dropped) are records of the
// service's log at DEBUG, one per line, and never reach the terminal.
TEST(Mp3EncoderTest, FfmpegLinesGoToTheLogAtDebugNotToTheTerminal) {
  testsupport::TempDir dir;
  testsupport::LogCapture capture;
  const LogLevel level = log->level();
  log->set_level(LogLevel::Debug);
  testing::internal::CaptureStderr();
  {
    Mp3Encoder enc(dir.file("dropped.mp3"), 32000);
    feed(enc, tone(8000, 440.0), 320);
  }  // dropped without finish(): LAME says how many frames it still held
  // A line FFmpeg writes in pieces is one record; a line below FFmpeg's level is none.
  av_log(nullptr, AV_LOG_WARNING, "first piece, ");
  av_log(nullptr, AV_LOG_WARNING, "second piece\n");
  av_log(nullptr, AV_LOG_DEBUG, "too fine to keep\n");
  const std::string terminal = testing::internal::GetCapturedStderr();
  log->set_level(level);
  // The main log's own console output may show the records; FFmpeg itself writes nothing.
  std::istringstream terminal_lines(terminal);
  for (std::string line; std::getline(terminal_lines, line);) {
    EXPECT_NE(line.rfind("[libmp3lame @ ", 0), 0u) << line;
    EXPECT_NE(line.rfind("first piece", 0), 0u) << line;
    EXPECT_EQ(line.find("too fine to keep"), std::string::npos) << line;
  }
  const auto lines = capture.matching("[libmp3lame @ 0x", LogLevel::Debug);
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(capture.lines());
  EXPECT_NE(lines[0].find(" frames left in the queue on closing"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
  EXPECT_TRUE(capture.has("first piece, second piece", LogLevel::Debug)) << testing::PrintToString(capture.lines());
  EXPECT_FALSE(capture.contains("too fine to keep"));
}

}  // namespace
}  // namespace korvel
