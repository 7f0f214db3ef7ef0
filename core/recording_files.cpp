#include "core/recording_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/base/errors.h"
#include "core/base/fileio.h"
#include "core/logger.h"
#include "core/models.h"

namespace korvel::detail {

namespace {

std::atomic<JoinObserver> g_join_observer{nullptr};

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The number in a part's name: from 2 to kMaxPartNumber, without a leading zero.
std::optional<int> part_number_text(std::string_view digits) {
  if (!all_digits(digits) || digits.size() > 5 || digits[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  if (n < 2 || n > kMaxPartNumber) return std::nullopt;
  return n;
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What the demuxer's reads saw of the file.
struct Reader {
  int fd = -1;
  int error = 0;  // the first read error (errno), 0 when none
};

// Reads the file through a descriptor of our own, so that what is measured is the file that
// was opened without following a link, whatever the name points at meanwhile.
int read_fd(void* opaque, uint8_t* buf, int size) {
  auto* r = static_cast<Reader*>(opaque);
  for (;;) {
    const ssize_t n = ::read(r->fd, buf, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (r->error == 0) r->error = errno;
      return AVERROR(errno);
    }
    if (n == 0) return AVERROR_EOF;
    return static_cast<int>(n);
  }
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
  const int fd = static_cast<Reader*>(opaque)->fd;
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// Reads what the demuxer left unread, to the end: a file the disk cannot give back whole is
// not known to hold nothing. False on a read error.
bool read_to_end(int fd) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
  }
}

}  // namespace

RecordingName split_recording_name(const std::string& path) {
  RecordingName p;
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  p.folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const size_t first_real = name.find_first_not_of('.');
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || first_real == std::string::npos || dot < first_real) {
    p.stem = name;
  } else {
    p.stem = name.substr(0, dot);
    p.ext = name.substr(dot);
  }
  return p;
}

std::string name_with_insert(const RecordingName& name, const std::string& insert,
                             const std::string& ext) {
  const size_t room = kMaxFileNameBytes > insert.size() + ext.size()
                          ? kMaxFileNameBytes - insert.size() - ext.size()
                          : 0;
  return name.folder + cut_utf8(name.stem, room) + insert + ext;
}

std::string numbered_recording_path(const RecordingName& name, int n) {
  if (n <= 1) return name.folder + name.stem + name.ext;
  return name_with_insert(name, "-" + std::to_string(n), name.ext);
}

std::optional<std::pair<std::string, int>> numbered_stem(const std::string& stem) {
  const size_t dash = stem.rfind('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= stem.size()) return std::nullopt;
  const std::string digits = stem.substr(dash + 1);
  if (digits.size() > 6 || digits[0] == '0' || !all_digits(digits)) return std::nullopt;
  const int n = std::stoi(digits);
  if (n < 2) return std::nullopt;
  return std::make_pair(stem.substr(0, dash), n);
}

std::string continuation_temp_path(const std::string& target, int n) {
  const std::string insert = n <= 1 ? "" : "." + std::to_string(n);
  return name_with_insert(split_recording_name(target), insert, std::string(kPartSuffix));
}

std::optional<int> continuation_part_number(const std::string& target, const std::string& part) {
  const RecordingName t = split_recording_name(target);
  const RecordingName p = split_recording_name(part);
  if (p.folder != t.folder) return std::nullopt;
  const std::string name = p.stem + p.ext;
  // Each reading proposes a number; only the name the recorder would make for it counts.
  for (const PartReading& r : part_name_readings(name)) {
    if (continuation_temp_path(target, r.number) == part) return r.number;
  }
  return std::nullopt;
}

bool named_like_part(std::string_view name) {
  return name.size() > kPartSuffix.size() && name.substr(name.size() - kPartSuffix.size()) == kPartSuffix;
}

std::vector<PartReading> part_name_readings(std::string_view name) {
  std::vector<PartReading> out;
  if (!named_like_part(name)) return out;
  const std::string_view rest = name.substr(0, name.size() - kPartSuffix.size());
  // A name at the limit may carry only the beginning of its recording's stem.
  const bool at_limit = name.size() + 3 >= kMaxFileNameBytes;
  out.push_back(PartReading{std::string(rest), 1, at_limit});
  const size_t dot = rest.rfind('.');
  if (dot != std::string_view::npos) {
    if (const std::optional<int> n = part_number_text(rest.substr(dot + 1))) {
      out.push_back(PartReading{std::string(rest.substr(0, dot)), *n, at_limit});
    }
  }
  return out;
}

std::string tag_copy_template(const std::string& path) {
  return parent_folder_of(path) + "/" + std::string(kTagCopyPrefix) + "XXXXXX";
}

bool named_like_tag_copy(std::string_view name) { return name.substr(0, kTagCopyPrefix.size()) == kTagCopyPrefix; }

AudioMeasure measure_mp3_audio(const std::string& path, const std::string& root) {
  AudioMeasure out;
  const AVInputFormat* mp3 = av_find_input_format("mp3");
  if (!mp3) return out;
  std::string error;
  Reader reader;
  reader.fd = open_regular_beneath(root, path, O_RDONLY, 0, error);
  if (reader.fd < 0) return out;
  Fd owner{reader.fd};
  constexpr int kBuffer = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  AVIOContext* io =
      buffer ? avio_alloc_context(buffer, kBuffer, 0, &reader, read_fd, nullptr, seek_fd) : nullptr;
  if (!io) {
    av_free(buffer);
    return out;
  }
  auto release_io = [&] {
    av_freep(&io->buffer);
    avio_context_free(&io);
  };
  AVFormatContext* ctx = avformat_alloc_context();
  if (!ctx) {
    release_io();
    return out;
  }
  ctx->pb = io;
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  double seconds = 0.0;
  int64_t frames = 0;
  if (avformat_open_input(&ctx, nullptr, mp3, nullptr) >= 0) {  // on failure frees ctx, not io
    int audio = -1;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        audio = static_cast<int>(i);
        break;
      }
    }
    AVPacket* pkt = av_packet_alloc();
    if (audio >= 0 && pkt) {
      const AVStream* st = ctx->streams[audio];
      const AVCodecParameters* par = st->codecpar;
      // The header frame of a file cut before its trailer still holds the muxer's
      // placeholder counts, so the length comes from the frames actually on disk.
      while (av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == audio) {
          ++frames;
          if (pkt->duration > 0) {
            seconds += static_cast<double>(pkt->duration) * av_q2d(st->time_base);
          } else if (par->frame_size > 0 && par->sample_rate > 0) {
            seconds += static_cast<double>(par->frame_size) / par->sample_rate;
          }
        }
        av_packet_unref(pkt);
      }
    } else if (!pkt) {
      reader.error = ENOMEM;  // not measured: not known to hold nothing
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
  }
  release_io();
  if (frames > 0 && std::isfinite(seconds)) {
    // Audio is audio even when the file's end cannot be read back.
    out.holds = AudioMeasure::Holds::audio;
    out.seconds = seconds;
    return out;
  }
  // The same pass goes on to the end: only a file read whole holds nothing.
  if (reader.error == 0 && read_to_end(reader.fd)) out.holds = AudioMeasure::Holds::nothing;
  return out;
}

std::optional<double> mp3_audio_seconds(const std::string& path, const std::string& root) {
  const AudioMeasure m = measure_mp3_audio(path, root);
  if (!m.has_audio()) return std::nullopt;
  return m.seconds;
}

bool holds_no_mp3_audio(const std::string& path, const std::string& root) {
  return measure_mp3_audio(path, root).holds_nothing();
}

void join_continuation_file(const std::string& target, const std::string& part,
                            int64_t base_size, const std::string& root) {
  Fd in, out;
  // Never through a link, nor into a FIFO or device: one planted at either name would
  // append someone else's file to a recording, a recording to someone else's file, or
  // hold the close for ever.
  std::string error;
  in.fd = open_regular_beneath(root, part, O_RDONLY, 0, error);
  if (in.fd < 0) throw std::runtime_error(error);
  out.fd = open_regular_beneath(root, target, O_WRONLY, 0, error);
  if (out.fd < 0) throw std::runtime_error(error);
  off_t start = -1;
  try {
    struct stat st {};
    if (::fstat(out.fd, &st) != 0) throw std::runtime_error(os_error_text(errno, target));
    start = st.st_size;
    if (base_size >= 0 && base_size != start) {
      if (::ftruncate(out.fd, static_cast<off_t>(base_size)) != 0) {
        throw std::runtime_error(os_error_text(errno, target));
      }
      start = static_cast<off_t>(base_size);
    }
    off_t at = start;
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(os_error_text(errno, part));
      if (n == 0) break;
      // At an explicit offset: after a cut the end is where the part begins.
      size_t done = 0;
      while (done < static_cast<size_t>(n)) {
        const ssize_t w = ::pwrite(out.fd, buf.data() + done, static_cast<size_t>(n) - done, at);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw std::runtime_error(os_error_text(errno, target));
        done += static_cast<size_t>(w);
        at += w;
      }
      join_step("write", target);
    }
    // The caller removes the part only once its audio is safely in the target.
    if (fsync_retry(out.fd) != 0) throw std::runtime_error(os_error_text(errno, target));
  } catch (...) {
    if (start >= 0 && ::ftruncate(out.fd, start) != 0) {
      log.error("REC concat error: %s", os_error_text(errno, target));
    }
    throw;
  }
  join_step("sync", target);
}

void set_join_observer(JoinObserver observer) { g_join_observer.store(observer); }

void join_step(const char* what, const std::string& target) {
  if (JoinObserver observer = g_join_observer.load()) observer(what, target);
}

}  // namespace korvel::detail
