#include "core/recording_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/crc.h>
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

// ---- MPEG audio, frame by frame --------------------------------------------------------
//
// A recording is what the encoder wrote (an ID3v2 tag, a header frame, the audio frames),
// its tag rewritten by the tag writer, and joined parts after it. Earlier versions joined
// each part whole, so a file may also hold a part's tag and header frame in its middle.
// Only audio frames are audio: tags (ID3v2 anywhere, ID3v1, APE) and header frames (Xing,
// "Info", VBRI: a whole frame that decodes to no sound of the recording) are stepped over
// wherever they stand, and bytes that are neither (a frame cut by a crash) are skipped
// until the next frame.

// One MPEG audio frame header.
struct FrameHeader {
  int version = 0;      // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  int layer = 0;        // 1, 2 or 3
  int sample_rate = 0;  // Hz
  int samples = 0;      // per frame
  int length = 0;       // bytes, header included
  bool crc = false;     // two bytes of CRC after the header
  bool mono = false;
};

std::optional<FrameHeader> frame_header(const uint8_t* b) {
  if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = (b[1] >> 3) & 3;
  const int layer_bits = (b[1] >> 1) & 3;
  const int rate_index = b[2] >> 4;
  const int freq_index = (b[2] >> 2) & 3;
  if (version == 1 || layer_bits == 0 || rate_index == 0 || rate_index == 15 || freq_index == 3 ||
      (b[3] & 3) == 2) {
    return std::nullopt;
  }
  static constexpr int kKbps[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static constexpr int kRates[3] = {44100, 48000, 32000};
  FrameHeader h;
  h.version = version;
  h.layer = 4 - layer_bits;
  h.sample_rate = kRates[freq_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const int bit_rate = kKbps[version == 3 ? 0 : 1][h.layer - 1][rate_index] * 1000;
  const int padding = (b[2] >> 1) & 1;
  if (h.layer == 1) {
    h.samples = 384;
    h.length = (12 * bit_rate / h.sample_rate + padding) * 4;
  } else {
    h.samples = h.layer == 3 && version != 3 ? 576 : 1152;
    h.length = h.samples / 8 * bit_rate / h.sample_rate + padding;
  }
  h.crc = (b[1] & 1) == 0;
  h.mono = (b[3] >> 6) == 3;
  return h;
}

bool same_stream(const FrameHeader& a, const FrameHeader& b) {
  return a.version == b.version && a.layer == b.layer && a.sample_rate == b.sample_rate;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le32(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Where the Xing/"Info" tag of a Layer III frame stands: after the header, its CRC and the
// side information.
size_t xing_offset(const FrameHeader& h) {
  const size_t side = h.version == 3 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
  return 4 + (h.crc ? 2 : 0) + side;
}

// Whether a whole frame (`h.length` bytes at `f`) is a header frame, not audio.
bool is_header_frame(const uint8_t* f, const FrameHeader& h) {
  const auto tag_at = [&](size_t at, const char* tag) {
    return at + 4 <= static_cast<size_t>(h.length) && std::memcmp(f + at, tag, 4) == 0;
  };
  if (h.layer == 3) {
    const size_t x = xing_offset(h);
    if (tag_at(x, "Xing") || tag_at(x, "Info")) return true;
  }
  return tag_at(36, "VBRI");
}

// The length of the ID3v2 tag at `b` (10 bytes available), 0 when there is none.
int64_t id3v2_length(const uint8_t* b) {
  if (b[0] != 'I' || b[1] != 'D' || b[2] != '3' || b[3] < 2 || b[3] > 4 || b[4] == 0xFF ||
      (b[6] | b[7] | b[8] | b[9]) >= 0x80) {
    return 0;
  }
  const int64_t size = (int64_t{b[6]} << 21) | (int64_t{b[7]} << 14) | (int64_t{b[8]} << 7) | b[9];
  return 10 + size + ((b[3] == 4 && (b[5] & 0x10)) ? 10 : 0);
}

// The fields of a header frame that describe the stream after it, found in `f`.
struct HeaderFields {
  size_t frames = 0, bytes = 0, toc = 0;  // offsets in the frame, 0 when absent
  size_t lame = 0;                         // offset of the LAME tag, 0 when absent
};
constexpr size_t kTocSize = 100;
constexpr size_t kLameTagSize = 36;
constexpr size_t kLameDelays = 21;      // 12 bits encoder delay, 12 bits padding
constexpr size_t kLameMusicLength = 28;
constexpr size_t kLameMusicCrc = 32;
constexpr size_t kLameTagCrc = 34;
constexpr size_t kLameCrcSpan = 190;    // the tag's CRC covers the frame's first 190 bytes

std::optional<HeaderFields> xing_fields(const uint8_t* f, const FrameHeader& h) {
  if (h.layer != 3) return std::nullopt;
  const size_t len = static_cast<size_t>(h.length);
  size_t at = xing_offset(h);
  if (at + 8 > len || (std::memcmp(f + at, "Xing", 4) != 0 && std::memcmp(f + at, "Info", 4) != 0)) {
    return std::nullopt;
  }
  const uint32_t flags = be32(f + at + 4);
  at += 8;
  HeaderFields out;
  if (flags & 1) out.frames = at, at += 4;
  if (flags & 2) out.bytes = at, at += 4;
  if (flags & 4) out.toc = at, at += kTocSize;
  if (flags & 8) at += 4;  // quality
  if (at > len) return std::nullopt;
  // A LAME tag names its encoder in its first bytes ("LAME", "Lavc", "Lavf" ...).
  if (at + kLameTagSize <= len && std::isalpha(f[at]) && std::isalnum(f[at + 1]) && std::isalnum(f[at + 2]) &&
      std::isprint(f[at + 3])) {
    out.lame = at;
  }
  return out;
}

// The LAME tag's own CRC as its writer computes it: over the frame's first 190 bytes, the
// field itself taken as zero where it lies among them.
uint16_t lame_tag_crc(const uint8_t* f, const FrameHeader& h, size_t lame) {
  const size_t span = std::min(kLameCrcSpan, static_cast<size_t>(h.length));
  std::vector<uint8_t> copy(f, f + span);
  for (size_t i = lame + kLameTagCrc; i < lame + kLameTagCrc + 2 && i < span; ++i) copy[i] = 0;
  return static_cast<uint16_t>(av_crc(av_crc_get_table(AV_CRC_16_ANSI_LE), 0, copy.data(), span));
}

// Reads a file front to back through a window, by offset.
class Window {
 public:
  explicit Window(int fd) : fd_(fd), buf_(kSize) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error_ = errno;
    } else {
      size_ = st.st_size;
    }
  }
  int64_t size() const { return size_; }
  int error() const { return error_; }
  // Whether `n` bytes from `at` are in the window (read in when not); false past the end
  // or on a read error.
  bool have(int64_t at, size_t n) {
    if (at >= start_ && at + static_cast<int64_t>(n) <= start_ + static_cast<int64_t>(len_)) return true;
    if (error_ != 0 || at + static_cast<int64_t>(n) > size_ || n > buf_.size()) return false;
    start_ = at;
    len_ = 0;
    while (len_ < buf_.size()) {
      const ssize_t r = ::pread(fd_, buf_.data() + len_, buf_.size() - len_, static_cast<off_t>(at) + static_cast<off_t>(len_));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        error_ = errno;
        return false;
      }
      if (r == 0) break;
      len_ += static_cast<size_t>(r);
    }
    return at + static_cast<int64_t>(n) <= start_ + static_cast<int64_t>(len_);
  }
  const uint8_t* at(int64_t at) const { return buf_.data() + (at - start_); }

 private:
  static constexpr size_t kSize = 1 << 16;
  int fd_;
  std::vector<uint8_t> buf_;
  int64_t start_ = 0;
  size_t len_ = 0;
  int64_t size_ = 0;
  int error_ = 0;
};

// What a walk over a file found.
struct Layout {
  int error = 0;              // the first read error (errno), 0 when the file was read whole
  int64_t frames = 0;         // audio frames
  double seconds = 0.0;       // their length
  int64_t first_audio = -1;   // offset of the first audio frame
  int64_t audio_end = -1;     // end of the last whole audio frame
  int64_t header = -1;        // the header frame before the first audio frame, if any
  FrameHeader header_frame;
  int64_t inside = 0;         // tags and header frames after the first audio frame
  // With `describe`: what the header frame states of the stream after it.
  uint16_t music_crc = 0;
  std::vector<int64_t> bags;  // frame ends (from the header frame on) sampled as the encoder samples them
  int64_t bag_pos = 0, bag_want = 1, bag_seen = 0;
};

constexpr int64_t kBags = 400;  // what the encoder keeps for its table of contents

// Walks the whole file once. With `describe`, also gathers what a header frame states;
// with `head_only`, stops at the first audio frame (the header frame is known by then).
Layout walk(int fd, bool describe, bool head_only = false) {
  Window w(fd);
  Layout out;
  const int64_t size = w.size();
  if (describe) out.bags.assign(kBags, 0);
  const AVCRC* crc_table = av_crc_get_table(AV_CRC_16_ANSI_LE);
  // An APE tag at the end (before an ID3v1 tag, if any) may have a footer only: found from
  // its footer, so that the last frame before it is known to end there.
  int64_t ape_start = -1, ape_end = -1;
  for (const int64_t end : {size, size - 128}) {
    if (end < 32 || !w.have(end - 32, 32)) continue;
    if (end != size && !(w.have(end, 3) && std::memcmp(w.at(end), "TAG", 3) == 0)) continue;
    const uint8_t* f = w.at(end - 32);
    if (std::memcmp(f, "APETAGEX", 8) != 0 || (le32(f + 20) & (1u << 29))) continue;
    const int64_t begin = end - le32(f + 12) - ((le32(f + 20) & (1u << 31)) ? 32 : 0);
    if (begin >= 0) {
      ape_start = begin;
      ape_end = end;
    }
    break;
  }
  // Whatever may follow a frame: another frame of the same stream, a tag, or the end.
  auto follows = [&](int64_t at, const FrameHeader& h) {
    if (at + 4 > size || at == ape_start) return true;
    if (!w.have(at, 4)) return false;
    const uint8_t* b = w.at(at);
    if (std::optional<FrameHeader> next = frame_header(b)) return same_stream(*next, h);
    if (std::memcmp(b, "ID3", 3) == 0 || std::memcmp(b, "TAG", 3) == 0) return true;
    return std::memcmp(b, "APET", 4) == 0;
  };
  int64_t p = 0;
  while (p + 4 <= size && w.have(p, 4)) {
    if (p == ape_start) {
      p = ape_end;
      continue;
    }
    const uint8_t* b = w.at(p);
    if (b[0] == 'I' && w.have(p, 10)) {
      const int64_t len = id3v2_length(w.at(p));
      if (len > 0 && p + len <= size) {
        if (out.frames > 0) ++out.inside;
        p += len;
        continue;
      }
    } else if (b[0] == 'T' && b[1] == 'A' && b[2] == 'G' && p + 128 <= size &&
               (p + 128 == size || follows(p + 128, out.header_frame))) {
      p += 128;  // ID3v1, at the end (or left inside by an earlier join)
      continue;
    } else if (b[0] == 'A' && w.have(p, 32) && std::memcmp(w.at(p), "APETAGEX", 8) == 0) {
      const uint8_t* a = w.at(p);
      const int64_t len = le32(a + 12);
      // A header is followed by the items and a footer; a footer ends the tag.
      p += (le32(a + 20) & (1u << 29)) ? 32 + len : 32;
      continue;
    }
    if (!w.have(p, 4)) break;  // the checks above may have moved the window
    b = w.at(p);
    if (std::optional<FrameHeader> h = frame_header(b)) {
      const int64_t end = p + h->length;
      if (end <= size && follows(end, *h) && w.have(p, static_cast<size_t>(h->length))) {
        const uint8_t* f = w.at(p);
        if (is_header_frame(f, *h)) {
          if (out.frames == 0 && out.header < 0) {
            out.header = p;
            out.header_frame = *h;
          } else {
            ++out.inside;
          }
        } else {
          if (out.frames == 0) {
            out.first_audio = p;
            if (out.header < 0) out.header_frame = *h;
          }
          ++out.frames;
          if (head_only) break;
          out.seconds += static_cast<double>(h->samples) / h->sample_rate;
          out.audio_end = end;
          if (describe && out.header >= 0) {
            out.music_crc = static_cast<uint16_t>(av_crc(crc_table, out.music_crc, f, static_cast<size_t>(h->length)));
            // The encoder's sampling of frame ends: one in `want`, the table halved when full.
            if (++out.bag_seen == out.bag_want) {
              out.bags[static_cast<size_t>(out.bag_pos)] = end - out.header;
              if (++out.bag_pos == kBags) {
                for (int64_t i = 1; i < kBags; i += 2) out.bags[static_cast<size_t>(i >> 1)] = out.bags[static_cast<size_t>(i)];
                out.bag_want *= 2;
                out.bag_pos = kBags / 2;
              }
              out.bag_seen = 0;
            }
          }
        }
        p = end;
        continue;
      }
    }
    ++p;  // neither tag nor frame: the next byte may start one
  }
  out.error = w.error();
  return out;
}

// The header frame of `layout` rewritten to describe the stream as walked; empty when it
// has nothing to describe or states it already.
std::vector<uint8_t> described_header(Window& w, const Layout& layout) {
  if (layout.header < 0 || layout.frames == 0) return {};
  const FrameHeader& h = layout.header_frame;
  if (!w.have(layout.header, static_cast<size_t>(h.length))) return {};
  std::vector<uint8_t> f(w.at(layout.header), w.at(layout.header) + h.length);
  const std::optional<HeaderFields> x = xing_fields(f.data(), h);
  if (!x) return {};
  const auto bytes = static_cast<uint32_t>(layout.audio_end - layout.header);
  if (x->frames) put_be32(f.data() + x->frames, static_cast<uint32_t>(layout.frames));
  if (x->bytes) put_be32(f.data() + x->bytes, bytes);
  if (x->toc) {
    // Percent of the length -> position in the stream / 256, from the sampled frame ends.
    uint8_t* toc = f.data() + x->toc;
    toc[0] = 0;
    for (int64_t i = 1; i < static_cast<int64_t>(kTocSize); ++i) {
      const int64_t j = i * layout.bag_pos / static_cast<int64_t>(kTocSize);
      const int64_t point = 256 * layout.bags[static_cast<size_t>(j)] / bytes;
      toc[i] = static_cast<uint8_t>(std::min<int64_t>(point, 255));
    }
  }
  if (x->lame) {
    put_be32(f.data() + x->lame + kLameMusicLength, bytes);
    put_be16(f.data() + x->lame + kLameMusicCrc, layout.music_crc);
    put_be16(f.data() + x->lame + kLameTagCrc, lame_tag_crc(f.data(), h, x->lame));
  }
  if (std::equal(f.begin(), f.end(), w.at(layout.header))) return {};
  return f;
}

AudioMeasure measure_of(const Layout& layout) {
  AudioMeasure out;
  if (layout.frames > 0 && std::isfinite(layout.seconds)) {
    // Audio is audio even when the file's end cannot be read back.
    out.holds = AudioMeasure::Holds::audio;
    out.seconds = layout.seconds;
  } else if (layout.error == 0) {
    // Only a file read whole holds nothing.
    out.holds = AudioMeasure::Holds::nothing;
  }
  return out;
}

// Rewrites the header frame of the open file to describe its whole stream (and syncs it
// with `sync`); returns the measure of the same pass. A header that cannot be written is
// logged: the audio is there.
AudioMeasure describe_open_file(int fd, const std::string& path, bool sync) {
  const Layout layout = walk(fd, true);
  if (layout.error == 0) {
    Window w(fd);
    const std::vector<uint8_t> header = described_header(w, layout);
    if (!header.empty()) {
      const std::string_view bytes(reinterpret_cast<const char*>(header.data()), header.size());
      size_t done = 0;
      bool ok = true;
      while (ok && done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(layout.header) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
      }
      if (!ok || (sync && fsync_retry(fd) != 0)) {
        log.warning("REC header frame of %s not updated, players may show another length: %s", path,
                    os_error_text(errno, path));
      }
    }
  }
  return measure_of(layout);
}

// The part of a continuation that a join appends: from its first audio frame to the end of
// its last whole one. Its tag, its header frame and whatever follows its audio stay out.
struct PartAudio {
  int64_t offset = 0;
  int64_t length = 0;
  std::optional<uint32_t> padding;  // the encoder's padding at its end, from its LAME tag
};

std::optional<uint32_t> lame_delays(Window& w, int64_t header, const FrameHeader& h) {
  if (header < 0 || !w.have(header, static_cast<size_t>(h.length))) return std::nullopt;
  const uint8_t* f = w.at(header);
  const std::optional<HeaderFields> x = xing_fields(f, h);
  if (!x || !x->lame) return std::nullopt;
  const uint8_t* d = f + x->lame + kLameDelays;
  return (uint32_t{d[0]} << 16) | (uint32_t{d[1]} << 8) | d[2];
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
  std::string error;
  Fd file;
  file.fd = open_regular_beneath(root, path, O_RDONLY, 0, error);
  if (file.fd < 0) return AudioMeasure{};
  try {
    return measure_of(walk(file.fd, false));
  } catch (...) {
    return AudioMeasure{};  // out of memory: not measured, so not known to hold nothing
  }
}

AudioMeasure describe_whole_file(const std::string& path, const std::string& root) {
  std::string error;
  Fd file;
  file.fd = open_regular_beneath(root, path, O_RDWR, 0, error);
  if (file.fd < 0) return measure_mp3_audio(path, root);
  try {
    return describe_open_file(file.fd, path, true);
  } catch (...) {
    return AudioMeasure{};
  }
}

std::optional<AudioSpan> continuation_audio_span(const std::string& part,
                                                const std::string& root) {
  std::string error;
  Fd file;
  file.fd = open_regular_beneath(root, part, O_RDONLY, 0, error);
  if (file.fd < 0) return std::nullopt;
  Layout layout;
  try {
    layout = walk(file.fd, false);
  } catch (...) {
    return std::nullopt;
  }
  if (layout.error != 0 || layout.frames == 0) return std::nullopt;
  return AudioSpan{layout.first_audio, layout.audio_end - layout.first_audio};
}

std::optional<double> mp3_audio_seconds(const std::string& path, const std::string& root) {
  const AudioMeasure m = measure_mp3_audio(path, root);
  if (!m.has_audio()) return std::nullopt;
  return m.seconds;
}

bool holds_no_mp3_audio(const std::string& path, const std::string& root) {
  return measure_mp3_audio(path, root).holds_nothing();
}

AudioMeasure join_continuation_file(const std::string& target, const std::string& part,
                                    int64_t base_size, const std::string& root) {
  Fd in, out;
  // Never through a link, nor into a FIFO or device: one planted at either name would
  // append someone else's file to a recording, a recording to someone else's file, or
  // hold the close for ever.
  std::string error;
  in.fd = open_regular_beneath(root, part, O_RDONLY, 0, error);
  if (in.fd < 0) throw std::runtime_error(error);
  out.fd = open_regular_beneath(root, target, O_RDWR, 0, error);
  if (out.fd < 0) throw std::runtime_error(error);
  // Only the part's audio frames join the recording: its tag and its header frame would
  // be taken for audio by players (and by the length measured) and would make the file
  // read as several.
  Window part_file(in.fd);
  const Layout part_layout = walk(in.fd, false);
  if (part_layout.error != 0) throw std::runtime_error(os_error_text(part_layout.error, part));
  const int64_t from = part_layout.frames > 0 ? part_layout.first_audio : 0;
  const int64_t until = part_layout.frames > 0 ? part_layout.audio_end : 0;
  const std::optional<uint32_t> part_delays =
      lame_delays(part_file, part_layout.header, part_layout.header_frame);
  off_t start = -1;
  // The recording's header frame says where the encoder's padding ends its audio: the end
  // is the part's now. Set before the audio goes in, so that a join cut anywhere and done
  // again (or found done) leaves it right; put back when the join fails.
  int64_t delays_at = -1;
  uint8_t old_delays[3] = {0, 0, 0};
  AudioMeasure joined;
  bool described = false;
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
    if (part_delays && until > from) {
      Window target_file(out.fd);
      const Layout head = walk(out.fd, false, true);
      if (head.header >= 0 && target_file.have(head.header, static_cast<size_t>(head.header_frame.length))) {
        const std::optional<HeaderFields> x = xing_fields(target_file.at(head.header), head.header_frame);
        if (x && x->lame) {
          delays_at = head.header + static_cast<int64_t>(x->lame + kLameDelays);
          std::memcpy(old_delays, target_file.at(delays_at), 3);
          const uint32_t delays = ((uint32_t{old_delays[0]} << 16) | (uint32_t{old_delays[1]} << 8) |
                                   old_delays[2]) & 0xFFF000u;
          const uint32_t now = delays | (*part_delays & 0xFFFu);
          const uint8_t bytes[3] = {static_cast<uint8_t>(now >> 16), static_cast<uint8_t>(now >> 8),
                                    static_cast<uint8_t>(now)};
          if (::pwrite(out.fd, bytes, 3, static_cast<off_t>(delays_at)) != 3) {
            delays_at = -1;
            throw std::runtime_error(os_error_text(errno, target));
          }
        }
      }
    }
    off_t at = start;
    std::vector<char> buf(1 << 16);
    for (int64_t pos = from; pos < until;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), until - pos));
      const ssize_t n = ::pread(in.fd, buf.data(), want, static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error(os_error_text(errno, part));
      if (n == 0) throw std::runtime_error("file shrank while joining: '" + part + "'");
      pos += n;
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
    // The header frame describes the file with the part's audio in it; one sync makes both
    // durable, and the caller removes the part only once its audio is safely in the target.
    described = true;
    joined = describe_open_file(out.fd, target, false);
    if (fsync_retry(out.fd) != 0) throw std::runtime_error(os_error_text(errno, target));
  } catch (...) {
    if (start >= 0 && ::ftruncate(out.fd, start) != 0) {
      log.error("REC concat error: %s", os_error_text(errno, target));
    }
    if (delays_at >= 0) (void)!::pwrite(out.fd, old_delays, 3, static_cast<off_t>(delays_at));
    if (described) describe_open_file(out.fd, target, false);
    throw;
  }
  join_step("sync", target);
  return joined;
}

void set_join_observer(JoinObserver observer) { g_join_observer.store(observer); }

void join_step(const char* what, const std::string& target) {
  if (JoinObserver observer = g_join_observer.load()) observer(what, target);
}

}  // namespace korvel::detail
