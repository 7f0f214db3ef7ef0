#include "core/mp3_encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/base/fileio.h"
#include "core/base/mutex.h"
#include "core/logger.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace korvel {

namespace {

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

[[noreturn]] void fail(const std::string& what, int err) {
  throw Mp3Error(what + ": " + av_error_text(err));
}

constexpr AVSampleFormat kEncoderFormat = AV_SAMPLE_FMT_S16P;

// FFmpeg's own buffer size for files.
constexpr int kIoBufferSize = 32768;

std::atomic<detail::WriteFault> g_write_fault{nullptr};
std::atomic<detail::SyncFault> g_sync_fault{nullptr};

// The errno that the test seam makes this open or write fail with; 0 for none.
int injected_fault(const std::string& path) {
  detail::WriteFault fault = g_write_fault.load();
  return fault ? fault(path) : 0;
}

// FFmpeg's lines arrive in pieces (a prefix, then the text; a line may take several calls),
// from any thread. Its own line state (whether the next piece starts a line) is kept here,
// as its default callback keeps it, and a line becomes a record once its end arrived.
class AvLogLines {
 public:
  // Adds one piece; returns the lines it completed.
  std::vector<std::string> add(void* avcl, int level, const char* fmt, va_list vl) {
    std::vector<std::string> done;
    MutexLock l(mu_);
    char small[1024];
    const int was_prefix = print_prefix_;
    va_list copy;
    va_copy(copy, vl);
    const int n = av_log_format_line2(avcl, level, fmt, copy, small, sizeof small, &print_prefix_);
    va_end(copy);
    if (n < 0) return done;
    if (static_cast<size_t>(n) < sizeof small) {
      pending_ += small;
    } else {
      std::vector<char> big(static_cast<size_t>(n) + 1);
      print_prefix_ = was_prefix;
      va_copy(copy, vl);
      av_log_format_line2(avcl, level, fmt, copy, big.data(), static_cast<int>(big.size()), &print_prefix_);
      va_end(copy);
      pending_ += big.data();
    }
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      done.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    // A line that never ends must not grow without bound.
    if (pending_.size() > kMaxLine) {
      done.push_back(std::move(pending_));
      pending_.clear();
    }
    return done;
  }

 private:
  static constexpr size_t kMaxLine = 8192;
  Mutex mu_;
  int print_prefix_ GUARDED_BY(mu_) = 1;
  std::string pending_ GUARDED_BY(mu_);
};

void av_log_to_logger(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > av_log_get_level()) return;
  try {
    // Never destroyed: a thread may still log while the process ends.
    static AvLogLines* const lines = new AvLogLines;
    for (std::string& line : lines->add(avcl, level, fmt, vl)) {
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) log.debug("%s", line);
    }
  } catch (...) {
    // Nothing may leave a callback of the library: the line is lost, the process goes on.
  }
}

// Before main: FFmpeg may be used (reading a recording's length at start) before any encoder.
[[maybe_unused]] const bool g_av_log_routed = (route_av_log_to_logger(), true);

}  // namespace

namespace detail {
void set_write_fault(WriteFault fault) { g_write_fault.store(fault); }
void set_sync_fault(SyncFault fault) { g_sync_fault.store(fault); }
}  // namespace detail

void route_av_log_to_logger() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(&av_log_to_logger); });
}

bool mp3_encoder_available() {
  static const bool available = (route_av_log_to_logger(), true) &&
                                av_guess_format("mp3", nullptr, nullptr) != nullptr &&
                                avcodec_find_encoder_by_name("libmp3lame") != nullptr;
  return available;
}

struct Mp3Encoder::Impl {
  std::string path;
  int fd = -1;
  std::shared_ptr<Clock> clock;
  double synced_mono = 0.0;   // monotonic time of the last sync (or of the open)
  bool unsynced = false;      // written since then
  AVIOContext* io = nullptr;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int64_t next_pts = 0;
  bool open = false;

  ~Impl() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    if (fifo) av_audio_fifo_free(fifo);
    avcodec_free_context(&codec);
    if (io) {
      avio_flush(io);  // what was encoded stays in the file, finished or not
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fmt) {
      fmt->pb = nullptr;
      avformat_free_context(fmt);
    }
    if (fd >= 0) ::close(fd);
  }

  // FFmpeg's write callback: all of `buf` reaches the file, or the write's error.
  static int write_cb(void* opaque, uint8_t* buf, int size) {
    auto* m = static_cast<Impl*>(opaque);
    if (int err = injected_fault(m->path)) return AVERROR(err);
    if (!write_all(m->fd, std::string_view(reinterpret_cast<const char*>(buf),
                                           static_cast<size_t>(size)))) {
      return AVERROR(errno);
    }
    m->unsynced = true;
    return size;
  }

  // FFmpeg's seek callback (the muxer goes back to complete its Info frame).
  static int64_t seek_cb(void* opaque, int64_t offset, int whence) {
    auto* m = static_cast<Impl*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      if (::fstat(m->fd, &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    off_t r = ::lseek(m->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<int64_t>(r);
  }

  void open_file(const std::string& file, const std::string& root, bool create_new) {
    path = file;
    int err = injected_fault(path);
    if (err) fail("cannot open " + path, AVERROR(err));
    // The name was claimed in a folder others may write to: a link planted there (at the
    // name, or in place of any folder below the root) must not send the audio (or the truncation) anywhere else, and a FIFO or device must not hold
    // the open (and the recorder's lock with it) for ever.
    std::string error;
    fd = open_regular_beneath(root, path, O_WRONLY | O_CREAT | (create_new ? O_EXCL : O_TRUNC), 0666, error);
    if (fd < 0) {
      for (const char* refusal : {"symbolic link, not followed", "not a regular file"}) {
        if (error.rfind(refusal, 0) == 0) throw Mp3Error("cannot open " + path + ": " + refusal);
      }
      fail("cannot open " + path, AVERROR(errno));
    }
    synced_mono = clock->monotonic();
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!buffer) throw Mp3Error("out of memory");
    io = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &write_cb, &seek_cb);
    if (!io) {
      av_free(buffer);
      throw Mp3Error("out of memory");
    }
    fmt->pb = io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  }

  // Writes what FFmpeg still buffers and closes the file; throws the first error.
  void close_file() {
    avio_flush(io);
    if (io->error < 0) fail("closing the file", io->error);
    int r = ::close(fd);
    fd = -1;
    if (r != 0 && errno != EINTR) fail("closing the file", AVERROR(errno));
  }

  // Syncs what was written once kSyncInterval has passed since the last sync.
  void sync_when_due() {
    const double now = clock->monotonic();
    if (!unsynced || now - synced_mono < kSyncInterval) return;
    synced_mono = now;
    unsynced = false;
    const detail::SyncFault fault = g_sync_fault.load();
    int err = fault ? fault(path) : 0;
    if (err == 0 && sync_descriptor(fd, path) != 0) err = errno;
    if (err != 0) throw Mp3SyncError("cannot sync " + path + ": " + av_error_text(AVERROR(err)));
  }

  // Writes every packet the encoder has ready; returns how many.
  int drain() {
    int count = 0;
    for (;;) {
      int r = avcodec_receive_packet(codec, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return count;
      if (r < 0) fail("encoder", r);
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_interleaved_write_frame(fmt, packet);  // takes the packet's reference
      if (r < 0) fail("writing a packet", r);
      ++count;
    }
  }

  // Hands `n` samples from the FIFO to the encoder as one frame.
  void send_from_fifo(int n) {
    av_frame_unref(frame);
    frame->nb_samples = n;
    frame->format = kEncoderFormat;
    frame->sample_rate = kSampleRate;
    int r = av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    if (r < 0) fail("frame layout", r);
    r = av_frame_get_buffer(frame, 0);
    if (r < 0) fail("frame buffer", r);
    if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), n) != n) {
      throw Mp3Error("reading samples from the FIFO");
    }
    frame->pts = next_pts;
    next_pts += n;
    r = avcodec_send_frame(codec, frame);
    av_frame_unref(frame);
    if (r < 0) fail("encoder", r);
  }
};

Mp3Encoder::Mp3Encoder(const std::string& path, int64_t bit_rate, std::shared_ptr<Clock> clock,
                       const std::string& root, bool create_new)
    : impl_(std::make_unique<Impl>()) {
  route_av_log_to_logger();
  Impl& m = *impl_;
  m.clock = clock ? std::move(clock) : system_clock();
  int r = avformat_alloc_output_context2(&m.fmt, nullptr, "mp3", path.c_str());
  if (r < 0 || !m.fmt) fail("mp3 muxer", r < 0 ? r : AVERROR_MUXER_NOT_FOUND);
  const AVCodec* lame = avcodec_find_encoder_by_name("libmp3lame");
  if (!lame) throw Mp3Error("encoder libmp3lame not found");
  m.stream = avformat_new_stream(m.fmt, nullptr);
  if (!m.stream) throw Mp3Error("cannot add a stream");
  m.codec = avcodec_alloc_context3(lame);
  if (!m.codec) throw Mp3Error("cannot allocate the encoder");
  m.codec->sample_rate = kSampleRate;
  m.codec->bit_rate = bit_rate;
  m.codec->sample_fmt = kEncoderFormat;
  av_channel_layout_default(&m.codec->ch_layout, 1);
  m.codec->time_base = AVRational{1, kSampleRate};
  if (m.fmt->oformat->flags & AVFMT_GLOBALHEADER) m.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  r = avcodec_open2(m.codec, lame, nullptr);
  if (r < 0) fail("opening libmp3lame", r);
  r = avcodec_parameters_from_context(m.stream->codecpar, m.codec);
  if (r < 0) fail("stream parameters", r);
  m.stream->time_base = AVRational{1, kSampleRate};
  m.open_file(path, root, create_new);
  // Each packet goes to the file as it is made: the output buffer would otherwise hold
  // the last 32 KB (minutes of audio at low bit rates), which a killed process loses.
  m.fmt->flush_packets = 1;
  r = avformat_write_header(m.fmt, nullptr);
  if (r < 0) fail("writing the header", r);
  m.fifo = av_audio_fifo_alloc(kEncoderFormat, 1, m.codec->frame_size > 0 ? m.codec->frame_size : 576);
  m.frame = av_frame_alloc();
  m.packet = av_packet_alloc();
  if (!m.fifo || !m.frame || !m.packet) throw Mp3Error("out of memory");
  m.open = true;
}

Mp3Encoder::~Mp3Encoder() = default;

int Mp3Encoder::frame_size() const { return impl_->codec->frame_size; }
int64_t Mp3Encoder::bit_rate() const { return impl_->codec->bit_rate; }

int Mp3Encoder::encode(const uint8_t* pcm, size_t bytes) {
  Impl& m = *impl_;
  if (!m.open) throw Mp3Error("encoder is closed");
  const int n = static_cast<int>(bytes / 2);
  if (n == 0) return 0;
  samples_in_ += n;
  void* planes[1] = {const_cast<uint8_t*>(pcm)};
  if (av_audio_fifo_write(m.fifo, planes, n) != n) throw Mp3Error("FIFO write failed");
  int packets = 0;
  const int fs = m.codec->frame_size;
  while (av_audio_fifo_size(m.fifo) >= fs) {
    m.send_from_fifo(fs);
    packets += m.drain();
  }
  m.sync_when_due();
  return packets;
}

void Mp3Encoder::finish() {
  Impl& m = *impl_;
  if (!m.open) throw Mp3Error("encoder is closed");
  m.open = false;
  int left = av_audio_fifo_size(m.fifo);
  if (left > 0) {
    m.send_from_fifo(left);
    m.drain();
  }
  int r = avcodec_send_frame(m.codec, nullptr);
  if (r < 0) fail("flushing the encoder", r);
  m.drain();
  r = av_write_trailer(m.fmt);
  if (r < 0) fail("writing the trailer", r);
  m.close_file();
}

}  // namespace korvel
