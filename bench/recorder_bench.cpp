// What recording costs on the board: MP3 encoding speed in seconds of audio per CPU second,
// the recorder's cost per 20 ms audio chunk (handed on by the audio thread, encoded and
// written by the recorder's writer thread; the process's CPU is counted),
// the time from the end of a transmission to a closed, tagged, registered file, and what
// the close of a 60-minute recording spends reading its file back (one pass, against the
// three of the way before it).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/config.h"
#include "core/database.h"
#include "core/logger.h"
#include "core/mp3_encoder.h"
#include "core/models.h"
#include "core/recorder.h"
#include "core/recording_files.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using namespace korvel;

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "recorder-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// 20 ms of a 440 Hz tone: 160 samples, 320 bytes.
std::string chunk(int index) {
  std::string pcm(320, '\0');
  for (int i = 0; i < 160; ++i) {
    auto v = static_cast<int16_t>(7000 * std::sin(2 * M_PI * 440.0 * (index * 160 + i) / 8000.0));
    pcm[2 * i] = static_cast<char>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xFF);
  }
  return pcm;
}

ScannerSnapshot playing() {
  ScannerSnapshot s;
  s.state = ScannerState::PLAYING;
  s.gsi.system_name = "County";
  s.gsi.dept_name = "Fire";
  s.gsi.chan_name = "Dispatch";
  s.gsi.frequency = "154.4300";
  s.gsi.modulation = "FM";
  return s;
}

ScannerSnapshot scanning() {
  ScannerSnapshot s;
  s.state = ScannerState::SCANNING;
  return s;
}

void quiet_logs() { korvel::log->set_level(LogLevel::Warning); }

// Encoding alone: 60 s of audio per iteration, fed as the audio client delivers it.
void BM_Mp3EncodeSpeed(benchmark::State& state) {
  TempFolder dir;
  const int64_t bit_rate = state.range(0) * 1000;
  std::vector<std::string> chunks;
  for (int i = 0; i < 50; ++i) chunks.push_back(chunk(i));
  const int per_iteration = 3000;  // 60 s
  for (auto _ : state) {
    Mp3Encoder enc(dir.path + "/speed.mp3", bit_rate);
    for (int i = 0; i < per_iteration; ++i) {
      const std::string& c = chunks[static_cast<size_t>(i % 50)];
      enc.encode(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    }
    enc.finish();
  }
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mp3EncodeSpeed)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

// The same 60 s of audio with the clock moving 20 ms per chunk, as on the air: the open file
// is synced every 5 s of it (12 syncs per iteration). Beside BM_Mp3EncodeSpeed/32 it shows
// what making the audio durable as it comes costs.
void BM_Mp3EncodeSyncedAsOnTheAir(benchmark::State& state) {
  TempFolder dir;
  std::vector<std::string> chunks;
  for (int i = 0; i < 50; ++i) chunks.push_back(chunk(i));
  const int per_iteration = 3000;  // 60 s
  auto clock = std::make_shared<FakeClock>();
  for (auto _ : state) {
    Mp3Encoder enc(dir.path + "/synced.mp3", 32000, clock);
    for (int i = 0; i < per_iteration; ++i) {
      const std::string& c = chunks[static_cast<size_t>(i % 50)];
      enc.encode(reinterpret_cast<const uint8_t*>(c.data()), c.size());
      clock->advance(0.02);
    }
    enc.finish();
  }
  state.counters["audio_s_per_cpu_s"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mp3EncodeSyncedAsOnTheAir)->Unit(benchmark::kMillisecond)->UseRealTime();

struct RecorderRig {
  TempFolder dir;
  std::shared_ptr<ConfigMap> cfg = std::make_shared<ConfigMap>(build_default_config());
  std::shared_ptr<DatabaseBackend> db;
  std::shared_ptr<AudioRecorder> rec;
  RecorderRig() {
    quiet_logs();
    cfg->set("recording", "folder", dir.path + "/rec");
    db = std::make_shared<DatabaseBackend>(dir.path + "/bench.db");
    rec = std::make_shared<AudioRecorder>(cfg, "BENCH", nullptr, nullptr, nullptr, db);
  }
};

// One chunk through feed_pcm while a file is open: the hand-over to the writer, and there
// the lock, count, encode and write (the writer is let catch up every 20 s of audio, as
// real time would let it, so nothing is dropped).
void BM_RecorderFeedPcmChunk(benchmark::State& state) {
  RecorderRig rig;
  std::vector<std::string> chunks;
  for (int i = 0; i < 50; ++i) chunks.push_back(chunk(i));
  rig.rec->notify_snapshot(playing());
  rig.rec->feed_pcm(chunks[0]);  // performs the open
  rig.rec->flush();
  size_t i = 0;
  for (auto _ : state) {
    rig.rec->feed_pcm(chunks[i++ % 50]);
    if (i % 1000 == 0) rig.rec->flush();
  }
  rig.rec->flush();
  state.SetItemsProcessed(state.iterations());
  state.counters["audio_s_per_cpu_s"] = benchmark::Counter(
      0.02 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  rig.rec->stop();
}
// A fixed count keeps the file to about 17 minutes of audio.
BENCHMARK(BM_RecorderFeedPcmChunk)->Iterations(50000)->MeasureProcessCPUTime();

// From the end of a 30 s transmission to a closed file: flush, tag rewrite, duration
// update (the open and the audio are not timed).
// Times only the close of each transmission of `seconds` (20 ms chunks), each a new file.
void time_closes(benchmark::State& state, int seconds) {
  RecorderRig rig;
  std::vector<std::string> chunks;
  for (int i = 0; i < 50; ++i) chunks.push_back(chunk(i));
  rig.cfg->set("recording", "min_audio_seconds", "0");
  rig.cfg->set("recording", "resume_timeout", "-1");  // every transmission a new file
  rig.cfg->set("s3", "enabled", "false");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScannerSnapshot s = playing();
    s.gsi.chan_name = "Dispatch " + std::to_string(n++);
    rig.rec->notify_snapshot(s);
    for (int i = 0; i < seconds * 50; ++i) {
      rig.rec->feed_pcm(chunks[static_cast<size_t>(i % 50)]);
      if (i % 1000 == 999) rig.rec->flush();
    }
    rig.rec->flush();
    state.ResumeTiming();
    rig.rec->notify_snapshot(scanning());
    rig.rec->flush();  // closed by the writer
  }
}

void BM_RecorderCloseLatency(benchmark::State& state) { time_closes(state, 30); }
BENCHMARK(BM_RecorderCloseLatency)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// ---- the close of a 60-minute recording: reading its file back ------------------------

// A 60-minute recording at the default 32 kbit/s, encoded once for every benchmark below.
const std::string& sixty_minute_file() {
  static TempFolder dir;
  static const std::string path = [] {
    const std::string p = dir.path + "/sixty.mp3";
    Mp3Encoder enc(p, 32000);
    std::vector<std::string> chunks;
    for (int i = 0; i < 50; ++i) chunks.push_back(chunk(i));
    for (int i = 0; i < 60 * 60 * 50; ++i) {
      const std::string& c = chunks[static_cast<size_t>(i % 50)];
      enc.encode(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    }
    enc.finish();
    return p;
  }();
  return path;
}

// The length as it was measured before this change: one demux of the file, frame by frame.
int old_read_fd(void* opaque, uint8_t* buf, int size) {
  for (;;) {
    const ssize_t n = ::read(*static_cast<int*>(opaque), buf, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
  }
}
int64_t old_seek_fd(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}
std::optional<double> old_mp3_audio_seconds(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  auto* buffer = static_cast<unsigned char*>(av_malloc(1 << 16));
  AVIOContext* io = avio_alloc_context(buffer, 1 << 16, 0, &fd, old_read_fd, nullptr, old_seek_fd);
  AVFormatContext* ctx = avformat_alloc_context();
  ctx->pb = io;
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  double seconds = 0.0;
  int64_t frames = 0;
  if (avformat_open_input(&ctx, nullptr, av_find_input_format("mp3"), nullptr) >= 0) {
    AVPacket* pkt = av_packet_alloc();
    const AVStream* st = ctx->streams[0];
    while (av_read_frame(ctx, pkt) >= 0) {
      ++frames;
      seconds += static_cast<double>(pkt->duration) * av_q2d(st->time_base);
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
  }
  av_freep(&io->buffer);
  avio_context_free(&io);
  ::close(fd);
  if (frames == 0) return std::nullopt;
  return seconds;
}

// The single read of the close before the file's emptiness was checked.
void BM_Close60MinReadBackBefore(benchmark::State& state) {
  const std::string& path = sixty_minute_file();
  double seconds = 0;
  for (auto _ : state) {
    seconds = old_mp3_audio_seconds(path).value_or(0.0);
    benchmark::DoNotOptimize(seconds);
  }
  state.counters["audio_s"] = seconds;
}
BENCHMARK(BM_Close60MinReadBackBefore)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The way after it: "holds no audio" read the file whole, then demuxed it; the length
// demuxed it once more.
bool old_holds_no_mp3_audio(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool readable = true;
  static char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readable = false;
    if (n <= 0) break;
  }
  ::close(fd);
  return readable && !old_mp3_audio_seconds(path);
}

void BM_Close60MinReadBackOld(benchmark::State& state) {
  const std::string& path = sixty_minute_file();
  double seconds = 0;
  for (auto _ : state) {
    if (!old_holds_no_mp3_audio(path)) seconds = old_mp3_audio_seconds(path).value_or(0.0);
    benchmark::DoNotOptimize(seconds);
  }
  state.counters["audio_s"] = seconds;
}
BENCHMARK(BM_Close60MinReadBackOld)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Now: one pass tells both.
void BM_Close60MinReadBackOnePass(benchmark::State& state) {
  const std::string& path = sixty_minute_file();
  double seconds = 0;
  for (auto _ : state) {
    const detail::AudioMeasure m = detail::measure_mp3_audio(path);
    seconds = m.seconds;
    benchmark::DoNotOptimize(seconds);
  }
  state.counters["audio_s"] = seconds;
}
BENCHMARK(BM_Close60MinReadBackOnePass)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The whole close of a 60-minute transmission, as the writer does it: flush, the
// read back, the tag rewrite, the row (the open and the hour of audio are not timed).
void BM_RecorderClose60Min(benchmark::State& state) { time_closes(state, 60 * 60); }
BENCHMARK(BM_RecorderClose60Min)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

// The close that makes a resumed recording 60 minutes long: a transmission resumed ten
// times, each part 1/11 of the hour, and only the last close timed (flush, the join of its
// part to the 55 minutes before it, the read back, the tag rewrite, the row). Uses only the
// recorder's entry points, so the same program built from an older version compares the two.
void BM_RecorderClose60MinAfter10Joins(benchmark::State& state) {
  RecorderRig rig;
  std::vector<std::string> chunks;
  for (int i = 0; i < 50; ++i) chunks.push_back(chunk(i));
  rig.cfg->set("recording", "min_audio_seconds", "0");
  rig.cfg->set("recording", "resume_timeout", "3600");
  rig.cfg->set("s3", "enabled", "false");
  constexpr int kParts = 11;
  constexpr int kChunksPerPart = 60 * 60 * 50 / kParts;
  int n = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ScannerSnapshot s = playing();
    s.gsi.chan_name = "Dispatch " + std::to_string(n++);
    for (int part = 0; part < kParts; ++part) {
      rig.rec->notify_snapshot(s);
      for (int i = 0; i < kChunksPerPart; ++i) {
        rig.rec->feed_pcm(chunks[static_cast<size_t>(i % 50)]);
        // Faster than the air: the writer's queue would drop audio if it were never let in.
        if (i % 1000 == 999) rig.rec->flush();
      }
      if (part + 1 < kParts) rig.rec->notify_snapshot(scanning());
    }
    rig.rec->flush();
    state.ResumeTiming();
    rig.rec->notify_snapshot(scanning());
    rig.rec->flush();  // closed by the writer
    state.PauseTiming();
    for (const auto& row : rig.db->fetch_recordings({})) {
      if (row["channel"].as_text() == s.gsi.chan_name) seconds = row["duration_s"].as_real();
    }
    state.ResumeTiming();
  }
  state.counters["stored_s"] = seconds;
}
BENCHMARK(BM_RecorderClose60MinAfter10Joins)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

}  // namespace
