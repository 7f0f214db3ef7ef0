#include "core/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/base/errors.h"
#include "core/base/fileio.h"
#include "core/base/text.h"
#include "core/logger.h"
#include "core/models.h"

namespace korvel {

namespace detail {

std::optional<double> mp3_audio_seconds(const std::string& path) {
  const AVInputFormat* mp3 = av_find_input_format("mp3");
  if (!mp3) return std::nullopt;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), mp3, nullptr) < 0) return std::nullopt;
  double seconds = 0.0;
  int64_t frames = 0;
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
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  if (frames == 0 || !std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

bool holds_no_mp3_audio(const std::string& path) {
  // Without the MP3 reader every file would look empty of audio.
  if (!av_find_input_format("mp3")) return false;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st {};
  bool readable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Read to the end: a file the disk cannot give back is not known to hold nothing.
  char buf[1 << 16];
  while (readable) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readable = false;
    if (n <= 0) break;
  }
  ::close(fd);
  return readable && !mp3_audio_seconds(path);
}

std::optional<double> parse_local_iso(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || *end != '\0') return std::nullopt;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(t);
}

}  // namespace detail

namespace {

std::string text_of(const RecordingRow& row, const char* column) {
  const DbValue* v = row.find(column);
  if (!v) return {};
  if (v->is_text()) return v->as_text();
  if (v->is_int()) return std::to_string(v->as_int());
  return {};
}

namespace fs = std::filesystem;

constexpr std::string_view kPartSuffix = ".tmp.mp3";

// Open: a new recording not yet closed, or a closed one whose continuation has not been
// handed over yet; whatever its upload states say.
bool is_open(const RecordingRow& row) {
  const DbValue* dur = row.find("duration_s");
  if (!dur) return false;
  const std::optional<double> d = dur->as_number();
  return d && *d <= 0.0;
}

std::optional<int64_t> id_of(const RecordingRow& row) {
  const DbValue* v = row.find("id");
  if (!v || !v->is_int()) return std::nullopt;
  return v->as_int();
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// -1 when the file cannot be looked at (errno set).
int64_t size_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Whether `length` bytes of `a` from `a_at` equal those of `b` from `b_at`. False when
// either is shorter or cannot be read.
bool same_bytes(const std::string& a, int64_t a_at, const std::string& b, int64_t b_at,
                int64_t length) {
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } fa, fb;
  fa.fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  fb.fd = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa.fd < 0 || fb.fd < 0) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  auto read_at = [](int fd, char* buf, size_t n, off_t at) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  for (int64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(x.size())));
    if (!read_at(fa.fd, x.data(), n, static_cast<off_t>(a_at + done)) ||
        !read_at(fb.fd, y.data(), n, static_cast<off_t>(b_at + done)) ||
        std::memcmp(x.data(), y.data(), n) != 0) {
      return false;
    }
    done += static_cast<int64_t>(n);
  }
  return true;
}

RecordingMeta meta_of(const RecordingRow& row) {
  RecordingMeta m;
  m.esn = text_of(row, "esn");
  m.system = text_of(row, "system");
  m.dept = text_of(row, "department");
  m.channel = text_of(row, "channel");
  m.frequency = text_of(row, "frequency");
  m.mod = text_of(row, "modulation");
  m.tone = text_of(row, "tone");
  m.talkgroup = text_of(row, "talkgroup");
  m.site = text_of(row, "site");
  const std::optional<long long> rssi = parse_int(text_of(row, "rssi"));
  if (rssi && *rssi >= INT_MIN && *rssi <= INT_MAX) m.rssi = static_cast<int>(*rssi);
  return m;
}

// What a writer changes in a file: its size and its modification and change times, or the
// file itself when it is replaced. Only compared with itself, never with a clock: the wall
// clock of a board without a real-time clock may be far behind (or ahead of) the times the
// files were written at before a power cut.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileState&) const = default;

  double mtime() const { return static_cast<double>(mtime_ns) / 1e9; }
};

// nullopt (errno set) when the file cannot be looked at.
std::optional<FileState> state_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileState f;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return f;
}

bool is_true(const ConfigMap& cfg, const char* section) {
  const auto v = cfg.find(section, "enabled");
  return v && to_lower(*v) == "true";
}

// A recording to finish: an open row, or a file that leftover continuation parts belong to.
struct Work {
  std::optional<RecordingRow> row;
  std::string target;
  std::vector<std::string> parts;  // in the order they were claimed
  std::vector<std::optional<FileState>> first_look;
};

// The number n of a part's name "stem.tmp.mp3" (1) or "stem.N.tmp.mp3" (N), and the stem.
std::pair<std::string, int> part_stem(const std::string& name) {
  std::string rest = name.substr(0, name.size() - kPartSuffix.size());
  const size_t dot = rest.rfind('.');
  if (dot != std::string::npos && dot + 1 < rest.size() &&
      rest.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
    const std::optional<long long> n = parse_int(rest.substr(dot + 1));
    if (n && *n >= 2 && *n < 100000) return {rest.substr(0, dot), static_cast<int>(*n)};
  }
  return {rest, 1};
}

// Every file named like a continuation part under `root`, and beside each open row's file.
std::set<std::string> find_parts(const std::string& root, const std::vector<RecordingRow>& open_rows) {
  std::set<std::string> parts;
  std::error_code ec;
  if (!root.empty() && fs::is_directory(root, ec)) {
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      if (ends_with(name, kPartSuffix) && it->is_regular_file(type_ec)) parts.insert(it->path().string());
    }
    if (ec) log.warning("Interrupted recordings: cannot look through %s: %s", root, ec.message());
  }
  // Outside the root too (the folder setting may have changed since).
  for (const auto& row : open_rows) {
    const std::string target = text_of(row, "file_path");
    for (int n = 1; n < 100; ++n) {
      const std::string part = detail::continuation_temp_path(target, n);
      std::error_code e;
      if (!fs::is_regular_file(part, e)) break;
      parts.insert(part);
    }
  }
  return parts;
}

// The recording a part belongs to: of the files its name can be the part of (the open rows'
// files first, then the files beside it, then the name it came from when that file is
// gone), the first whose n-th part name it is. nullopt when none.
std::optional<std::pair<std::string, int>> owner_of(const std::string& part,
                                                    const std::vector<std::string>& open_paths) {
  const fs::path p(part);
  const std::string folder = p.parent_path().string();
  std::vector<std::string> candidates;
  for (const auto& path : open_paths) {
    if (fs::path(path).parent_path().string() == folder) candidates.push_back(path);
  }
  std::error_code ec;
  std::vector<std::string> siblings;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (!ends_with(name, kPartSuffix) && it->is_regular_file(type_ec)) siblings.push_back(it->path().string());
  }
  std::sort(siblings.begin(), siblings.end());
  candidates.insert(candidates.end(), siblings.begin(), siblings.end());
  const auto [stem, n] = part_stem(p.filename().string());
  candidates.push_back((fs::path(folder) / (stem + ".mp3")).string());
  if (n > 1) candidates.push_back((fs::path(folder) / (stem + "." + std::to_string(n) + ".mp3")).string());
  for (const auto& c : candidates) {
    if (c == part) continue;
    if (detail::continuation_temp_path(c, 1) == part) return std::make_pair(c, 1);
    if (n > 1 && detail::continuation_temp_path(c, n) == part) return std::make_pair(c, n);
  }
  return std::nullopt;
}

// Whether the row says a destination holds a copy of its file.
bool has_a_copy(const RecordingRow& row) {
  for (const char* column : {"s3_state", "ftp_state"}) {
    const DbValue* v = row.find(column);
    if (v && v->is_text() && v->as_text() == S3State::DONE) return true;
  }
  return false;
}

// A part whose recording was removed after its upload: the destinations hold the old audio
// under the recording's name, which a hand-over of the part alone would replace there. The
// part becomes a recording of its own instead, beside it ("stem-N.ext" from N = 2), with a
// new open row that carries the old row's particulars, started when the part's audio began
// as far as its file tells. The old row then leaves its open state as its copies are.
// Returns the new row. Throws on a failure, before the part is moved.
RecordingRow keep_part_of_uploaded(const RecordingRow& old_row, bool open, int64_t old_size,
                                   const std::string& target, const std::string& part,
                                   double part_seconds, DatabaseBackend& db) {
  const std::optional<FileState> part_state = state_of(part);
  if (!part_state) throw std::runtime_error(os_error_text(errno, part));
  errno = 0;
  const std::optional<std::string> own = detail::claim_recording_path(target, 2);
  if (!own) throw std::runtime_error(os_error_text(errno ? errno : EEXIST, target));
  // The row first, on the empty name: a process that dies before the part is moved leaves
  // an open row without audio, which the next start deletes; the part is still there.
  int64_t id = 0;
  try {
    id = db.insert_recording(meta_of(old_row), *own, part_state->mtime() - part_seconds, 0.0);
  } catch (...) {
    ::unlink(own->c_str());
    throw;
  }
  if (open) {
    // Its file is gone, so its length is only known from its size, at the byte rate of the
    // part that continued it (the same encoder). The duration alone: no new hand-over, and
    // the states and the size stay what its copies are.
    const off_t part_size = part_state->size;
    double seconds = part_size > 0 && old_size > 0
                         ? static_cast<double>(old_size) * part_seconds / static_cast<double>(part_size)
                         : 0.0;
    if (!std::isfinite(seconds) || seconds < 0.01) seconds = 0.01;
    db.update_duration(*id_of(old_row), seconds);
  }
  if (::rename(part.c_str(), own->c_str()) != 0) throw std::runtime_error(os_error_text(errno, part));
  sync_parent_folder(*own);
  log.info("Interrupted continuation %s became the recording %s of its own: %s was uploaded and is gone",
           part, *own, target);
  std::optional<RecordingRow> row = db.get_by_id(id);
  if (!row) throw std::runtime_error("the row of " + *own + " is gone");
  return std::move(*row);
}

void remove_durably(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throw std::runtime_error(os_error_text(errno, path));
  sync_parent_folder(path);
}

// Joins the leftover parts of `w` to its recording, each exactly once, and marks the row
// open with the new size after each; a part without audio is removed. Returns how many
// parts went into the recording. Throws on the first failure (the rest waits for the next
// start, the row open).
int finish_parts(Work& w, DatabaseBackend& db, RecoveryResult& result) {
  const std::optional<int64_t> row_id = w.row ? id_of(*w.row) : std::nullopt;
  const bool has_row = row_id.has_value();
  int64_t id = row_id.value_or(0);
  bool open = w.row && is_open(*w.row);
  int64_t base = -1;  // while open: the recording's size before the part now being joined
  if (open) {
    if (const DbValue* v = w.row->find("file_size"); v && v->is_int()) base = v->as_int();
  }
  int joined = 0;
  for (const auto& part : w.parts) {
    if (detail::holds_no_mp3_audio(part)) {
      remove_durably(part);
      log.info("Interrupted continuation %s holds no MP3 audio: removed", part);
      continue;
    }
    const std::optional<double> part_seconds = detail::mp3_audio_seconds(part);
    if (!part_seconds) {
      throw std::runtime_error("cannot read " + part + ", left for the next start");
    }
    const int64_t size = size_of(w.target);
    if (size < 0 && errno != ENOENT) throw std::runtime_error(os_error_text(errno, w.target));
    if (size < 0 && has_row && has_a_copy(*w.row)) {
      // Removed after its upload: the part must not take the name its copies are under.
      w.row = keep_part_of_uploaded(*w.row, open, base, w.target, part, *part_seconds, db);
      w.target = text_of(*w.row, "file_path");
      id = *id_of(*w.row);
      open = true;
      ++joined;
      ++result.joined;
      base = std::max<int64_t>(size_of(w.target), 0);
      db.mark_continuation_open(id, base);
      continue;
    }
    // Where this part goes, decided from the files and the row as the crash left them.
    const int64_t part_size = size_of(part);
    int64_t join_base = -1;  // -1: at the end of the recording
    bool done_already = false;
    if (size >= 0) {
      if (open && base >= 0 && size > base && size - base <= part_size &&
          same_bytes(w.target, base, part, 0, size - base)) {
        // Cut half-way (or finished, with the part not removed yet): done again from its start.
        join_base = base;
      } else if (!(open && base >= 0 && size == base) && part_size > 0 && size >= part_size &&
                 same_bytes(w.target, size - part_size, part, 0, part_size)) {
        // Joined whole already, only the removal was missed.
        done_already = true;
      }
    }
    if (has_row && !open) {
      // Open before the first change, so that dying half-way through this join makes the
      // next start do it again from here, not join the part a second time.
      base = std::max<int64_t>(size, 0);
      db.mark_continuation_open(id, base);
      open = true;
    }
    if (size < 0) {
      // The recording is gone: the part becomes it.
      if (::rename(part.c_str(), w.target.c_str()) != 0) {
        throw std::runtime_error(os_error_text(errno, part));
      }
      sync_parent_folder(w.target);
      log.info("Interrupted continuation %s became the recording %s", part, w.target);
    } else {
      if (!done_already) detail::join_continuation_file(w.target, part, join_base);
      remove_durably(part);
      log.info("Interrupted continuation %s joined to %s%s", part, w.target,
               join_base >= 0 ? " (its earlier join was cut, done again)" : "");
    }
    ++joined;
    ++result.joined;
    if (has_row) {
      base = std::max<int64_t>(size_of(w.target), 0);
      db.mark_continuation_open(id, base);
    }
  }
  return joined;
}

}  // namespace

RecoveryResult finish_interrupted_recordings(const ConfigMap& cfg,
                                             const std::shared_ptr<DatabaseBackend>& db,
                                             const std::shared_ptr<RecordingUploader>& s3,
                                             const std::shared_ptr<RecordingUploader>& ftp,
                                             const RecoveryOptions& options) {
  RecoveryResult result;
  if (!db) return result;
  const Clock& clock = *options.clock;
  const std::string root = cfg.get("recording", "folder", "");
  std::vector<RecordingRow> rows;
  try {
    RecordingQuery q;
    q.limit = -1;
    q.filter_dur_max = 0.0;
    rows = db->fetch_recordings(q);
  } catch (...) {
    log.error("Interrupted recordings: database read error: %s", current_exception_message());
    return result;
  }
  std::vector<Work> work;
  std::map<std::string, size_t> by_target;
  std::vector<RecordingRow> open_rows;
  // Oldest first, as they were recorded.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (is_open(*it) && id_of(*it) && !text_of(*it, "file_path").empty()) open_rows.push_back(std::move(*it));
  }
  std::vector<std::string> open_paths;
  for (const auto& row : open_rows) {
    const std::string path = text_of(row, "file_path");
    open_paths.push_back(path);
    if (by_target.count(path)) continue;
    by_target[path] = work.size();
    work.push_back(Work{row, path, {}, {}});
  }

  // Leftover continuation parts: each joins the recording it was written for.
  std::map<std::string, std::vector<std::pair<int, std::string>>> parts_of;
  for (const auto& part : find_parts(root, open_rows)) {
    try {
      // A recording whose own name looks like a part is no part.
      if (!db->fetch_recordings_by_file_path(part).empty()) continue;
      const auto owner = owner_of(part, open_paths);
      if (!owner) {
        log.warning("Interrupted continuation %s: no recording it belongs to, left as it is", part);
        continue;
      }
      parts_of[owner->first].emplace_back(owner->second, part);
    } catch (...) {
      log.error("Interrupted continuation %s: %s", part, current_exception_message());
    }
  }
  for (auto& [target, parts] : parts_of) {
    std::sort(parts.begin(), parts.end());
    auto found = by_target.find(target);
    if (found == by_target.end()) {
      std::optional<RecordingRow> row;
      try {
        std::vector<RecordingRow> same = db->fetch_recordings_by_file_path(target);
        if (!same.empty()) row = std::move(same.front());
      } catch (...) {
        log.error("Interrupted continuation of %s: %s", target, current_exception_message());
        continue;
      }
      found = by_target.emplace(target, work.size()).first;
      work.push_back(Work{std::move(row), target, {}, {}});
    }
    for (auto& [n, part] : parts) work[found->second].parts.push_back(part);
  }
  if (work.empty()) return result;

  // A file still being written must not be taken for a dead one. Whether it is written is
  // seen, not reckoned from its modification time: every file is looked at now and again
  // after the settle interval (one wait for all, measured on the monotonic clock), and a
  // recording of which any file changed in between is left for the next start.
  bool any_file = false;
  for (auto& w : work) {
    w.first_look.push_back(state_of(w.target));
    for (const auto& part : w.parts) w.first_look.push_back(state_of(part));
    for (const auto& look : w.first_look) any_file = any_file || look.has_value();
  }
  const double looked_at = clock.monotonic();
  if (any_file && options.quiet_seconds > 0.0) {
    clock.sleep(options.quiet_seconds - (clock.monotonic() - looked_at));
  }

  const bool s3_on = is_true(cfg, "s3");
  const bool ftp_on = is_true(cfg, "ftp");
  for (auto& w : work) {
    const std::string& path = w.target;
    std::optional<int64_t> id = w.row ? id_of(*w.row) : std::nullopt;
    const std::string who = id ? "id=" + std::to_string(*id) : path;
    try {
      std::vector<std::optional<FileState>> now;
      now.push_back(state_of(path));
      for (const auto& part : w.parts) now.push_back(state_of(part));
      if (now != w.first_look) {
        log.warning("Interrupted recording %s: file is still being written, left for the next start: %s",
                    who, path);
        ++result.busy;
        continue;
      }
      const int joined = w.parts.empty() ? 0 : finish_parts(w, *db, result);
      // The parts may have become a recording of their own, with a row of its own.
      id = w.row ? id_of(*w.row) : std::nullopt;
      // A row that was not open and got nothing new stays as it is.
      if (!id || (!is_open(*w.row) && joined == 0)) continue;

      errno = 0;
      const std::optional<FileState> file = state_of(path);
      if (!file) {
        if (errno == ENOENT || errno == ENOTDIR) {
          log.warning("Interrupted recording id=%d: file is gone, row left as it is: %s", *id, path);
          ++result.missing;
        } else {
          log.warning("Interrupted recording id=%d: %s", *id, os_error_text(errno, path));
          ++result.unreadable;
        }
        continue;
      }
      const std::optional<double> seconds = detail::mp3_audio_seconds(path);
      if (!seconds) {
        if (!detail::holds_no_mp3_audio(path)) {
          log.warning("Interrupted recording id=%d: the file cannot be read, row left as it is: %s", *id,
                      path);
          ++result.unreadable;
          continue;
        }
        // Nothing of the transmission reached the disk: as a close treats a recording too
        // short to keep, file and row go, and no later start waits for them again.
        remove_durably(path);
        db->delete_record(*id);
        log.info("Interrupted recording id=%d: no MP3 audio in the file, file and row deleted: %s", *id,
                 path);
        ++result.deleted;
        continue;
      }
      const std::string created = text_of(*w.row, "created_at");
      const double started_at = detail::parse_local_iso(created).value_or(file->mtime() - *seconds);
      AudioRecorder::_write_id3_tags(path, meta_of(*w.row), started_at, *seconds);
      // As a close hands a recording over: length and upload marks in one transaction, so
      // that dying here leaves either a row this finishes again or one the uploaders take up.
      db->update_duration_and_pending(*id, *seconds, s3_on, ftp_on);
      log.info("Interrupted recording finished: %s  (%.1fs)", path, *seconds);
      ++result.finished;
      // S3 first, then FTP, as a close queues them. Without an uploader the PENDING row
      // waits for the next one of that destination.
      const std::pair<RecordingUploader*, const char*> destinations[] = {
          {s3_on ? s3.get() : nullptr, "s3"}, {ftp_on ? ftp.get() : nullptr, "ftp"}};
      for (const auto& [uploader, section] : destinations) {
        if (!uploader) continue;
        try {
          uploader->enqueue(path, root, db, *id);
        } catch (...) {
          log.error("REC upload request error (%s): %s", section, current_exception_message());
        }
      }
    } catch (...) {
      log.error("Interrupted recording %s: %s", who, current_exception_message());
    }
  }
  log.info("Interrupted recordings: %d finished, %d without file, %d unreadable, %d still written, "
           "%d without audio deleted, %d continuations joined",
           result.finished, result.missing, result.unreadable, result.busy, result.deleted, result.joined);
  return result;
}

}  // namespace korvel
