#include "core/recovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/base/errors.h"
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

bool is_candidate(const RecordingRow& row) {
  const DbValue* dur = row.find("duration_s");
  const DbValue* s3 = row.find("s3_state");
  const DbValue* ftp = row.find("ftp_state");
  if (!dur || !s3 || !ftp) return false;
  const std::optional<double> d = dur->as_number();
  return d && *d <= 0.0 && s3->is_null() && ftp->is_null() && !text_of(row, "file_path").empty();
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

}  // namespace

RecoveryResult finish_interrupted_recordings(const ConfigMap& cfg,
                                             const std::shared_ptr<DatabaseBackend>& db,
                                             const std::shared_ptr<RecordingUploader>& s3,
                                             const std::shared_ptr<RecordingUploader>& ftp,
                                             const RecoveryOptions& options) {
  RecoveryResult result;
  if (!db) return result;
  const Clock& clock = *options.clock;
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
  std::vector<RecordingRow> candidates;
  // Oldest first, as they were recorded.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (is_candidate(*it)) candidates.push_back(std::move(*it));
  }
  if (candidates.empty()) return result;

  // A file still being written must not be taken for a dead one. Whether it is written is
  // seen, not reckoned from its modification time: every file is looked at now and again
  // after the settle interval (one wait for all, measured on the monotonic clock), and a
  // file that changed in between is left for the next start.
  std::vector<std::optional<FileState>> first_look;
  first_look.reserve(candidates.size());
  bool any_file = false;
  for (const auto& row : candidates) {
    first_look.push_back(state_of(text_of(row, "file_path")));
    any_file = any_file || first_look.back().has_value();
  }
  const double looked_at = clock.monotonic();
  if (any_file && options.quiet_seconds > 0.0) {
    clock.sleep(options.quiet_seconds - (clock.monotonic() - looked_at));
  }

  const std::string root = cfg.get("recording", "folder", "");
  for (size_t i = 0; i < candidates.size(); ++i) {
    const RecordingRow& row = candidates[i];
    const std::string path = text_of(row, "file_path");
    const DbValue* id_value = row.find("id");
    if (!id_value || !id_value->is_int()) continue;
    const int64_t id = id_value->as_int();
    try {
      errno = 0;
      const std::optional<FileState> now = state_of(path);
      if (!now) {
        if (errno == ENOENT || errno == ENOTDIR) {
          log.warning("Interrupted recording id=%d: file is gone, row left as it is: %s", id, path);
          ++result.missing;
        } else {
          log.warning("Interrupted recording id=%d: %s", id, os_error_text(errno, path));
          ++result.unreadable;
        }
        continue;
      }
      if (now != first_look[i]) {
        log.warning("Interrupted recording id=%d: file is still being written, left for the next start: %s",
                    id, path);
        ++result.busy;
        continue;
      }
      const std::optional<double> seconds = detail::mp3_audio_seconds(path);
      if (!seconds) {
        log.warning("Interrupted recording id=%d: no MP3 audio in the file, row left as it is: %s", id,
                    path);
        ++result.unreadable;
        continue;
      }
      const std::string created = text_of(row, "created_at");
      const double started_at = detail::parse_local_iso(created).value_or(now->mtime() - *seconds);
      AudioRecorder::_write_id3_tags(path, meta_of(row), started_at, *seconds);
      const bool s3_on = is_true(cfg, "s3");
      const bool ftp_on = is_true(cfg, "ftp");
      // As a close hands a recording over: length and upload marks in one transaction, so
      // that dying here leaves either a row this finishes again or one the uploaders take up.
      db->update_duration_and_pending(id, *seconds, s3_on, ftp_on);
      log.info("Interrupted recording finished: %s  (%.1fs)", path, *seconds);
      ++result.finished;
      // S3 first, then FTP, as a close queues them. Without an uploader the PENDING row
      // waits for the next one of that destination.
      const std::pair<RecordingUploader*, const char*> destinations[] = {
          {s3_on ? s3.get() : nullptr, "s3"}, {ftp_on ? ftp.get() : nullptr, "ftp"}};
      for (const auto& [uploader, section] : destinations) {
        if (!uploader) continue;
        try {
          uploader->enqueue(path, root, db, id);
        } catch (...) {
          log.error("REC upload request error (%s): %s", section, current_exception_message());
        }
      }
    } catch (...) {
      log.error("Interrupted recording id=%d: %s", id, current_exception_message());
    }
  }
  log.info("Interrupted recordings: %d finished, %d without file, %d unreadable, %d still written",
           result.finished, result.missing, result.unreadable, result.busy);
  return result;
}

}  // namespace korvel
