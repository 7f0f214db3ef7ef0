#include "core/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/errors.h"
#include "core/base/fileio.h"
#include "core/base/text.h"
#include "core/logger.h"
#include "core/models.h"
#include "core/recording_files.h"

namespace korvel {

namespace detail {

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

// -1 when the file cannot be looked at (errno set). A link is looked at, not followed.
int64_t size_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Whether `length` bytes of `a` from `a_at` equal those of `b` from `b_at`. False when
// either is shorter, cannot be read or is a link.
bool same_bytes(const std::string& a, int64_t a_at, const std::string& b, int64_t b_at,
                int64_t length, const std::string& root) {
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } fa, fb;
  std::string error;
  fa.fd = open_regular_beneath(root_to_act_beneath(root, a), a, O_RDONLY, 0, error);
  fb.fd = open_regular_beneath(root_to_act_beneath(root, b), b, O_RDONLY, 0, error);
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
// file itself when it is replaced (by another file or by a link). Only compared with
// itself, never with a clock: the wall clock of a board without a real-time clock may be
// far behind (or ahead of) the times the files were written at before a power cut.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileState&) const = default;

  double mtime() const { return static_cast<double>(mtime_ns) / 1e9; }
  bool is_link() const { return S_ISLNK(mode); }
};

// The entry itself, a link as a link; nullopt (errno set) when it cannot be looked at.
std::optional<FileState> state_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileState f;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.mode = st.st_mode;
  f.size = st.st_size;
  f.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return f;
}

bool is_true(const ConfigMap& cfg, const char* section) {
  const auto v = cfg.find(section, "enabled");
  return v && to_lower(*v) == "true";
}

// An open row to finish, with the continuation parts found beside its file.
struct Work {
  RecordingRow row;
  int64_t id = 0;
  std::string target;
  std::vector<std::pair<int, std::string>> parts;  // (n, path), in the order they were claimed
  std::vector<std::optional<FileState>> first_look;
  bool left = false;  // a link stands in its way: left as it is
  std::string root;   // the recordings folder: its files are acted on beneath it
};

// The folder part of a path, with its separator ("" for a bare name), and the name.
std::pair<std::string, std::string> split_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The first folder below `root` on the way to `folder` (with its separator) that is a
// symbolic link; nullopt when there is none, or when `folder` is not below `root` (a row
// of an earlier recordings folder: only its own entries are checked then).
std::optional<std::string> link_on_the_way(std::string root, const std::string& folder) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || folder.size() <= root.size() + 1 || folder.compare(0, root.size(), root) != 0 ||
      (root != "/" && folder[root.size()] != '/')) {
    return std::nullopt;
  }
  for (size_t at = root.size() + 1;;) {
    const size_t next = folder.find('/', at);
    const std::string step = folder.substr(0, next == std::string::npos ? folder.size() : next);
    struct stat st {};
    if (::lstat(step.c_str(), &st) != 0) return std::nullopt;  // gone: nothing to follow
    if (S_ISLNK(st.st_mode)) return step;
    if (next == std::string::npos) return std::nullopt;
    at = next + 1;
  }
}

// The names of one folder that may matter to recovery: continuation parts and copies the
// tag writer left. nullopt (errno set) when the folder cannot be listed.
struct FolderEntries {
  std::vector<std::string> parts;
  std::vector<std::string> tag_copies;
};
std::optional<FolderEntries> list_folder(const std::string& prefix, const std::string& root) {
  const std::string folder = prefix.empty() ? "." : prefix;
  std::string error;
  // Listed through the folder found beneath the root: a folder swapped for a link since it
  // was looked at is refused, not listed.
  const int fd = open_folder_beneath(root_to_act_beneath(root, folder), folder, error);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    errno = err;
    return std::nullopt;
  }
  FolderEntries out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (detail::named_like_tag_copy(name)) {
      out.tag_copies.push_back(prefix + name);
    } else if (detail::named_like_part(name)) {
      out.parts.push_back(name);
    }
  }
  ::closedir(d);
  return out;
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
// Returns the new row. Throws on a failure; the old row stays open until the part has
// moved, so that the next start still finds the part beside an open row.
RecordingRow keep_part_of_uploaded(const RecordingRow& old_row, int64_t old_size,
                                   const std::string& target, const std::string& part,
                                   double part_seconds, DatabaseBackend& db, const std::string& root) {
  const std::optional<FileState> part_state = state_of(part);
  if (!part_state) throw std::runtime_error(os_error_text(errno, part));
  errno = 0;
  const std::optional<std::string> own =
      detail::claim_recording_path(target, 2, &db, root_to_act_beneath(root, target));
  std::string error;
  if (!own) throw std::runtime_error(os_error_text(errno ? errno : EEXIST, target));
  // The row first, on the empty name: a process that dies before the part is moved leaves
  // an open row without audio, which the next start deletes; the part is still there,
  // beside its open row.
  int64_t id = 0;
  try {
    id = db.insert_recording(meta_of(old_row), *own, part_state->mtime() - part_seconds, 0.0);
  } catch (...) {
    unlink_beneath(root_to_act_beneath(root, *own), *own, error);
    throw;
  }
  // Its folder synced before anything else points at the new name.
  if (!rename_beneath(root_to_act_beneath(root, part), part, *own, error)) throw std::runtime_error(error);
  // Its file is gone, so its length is only known from its size, at the byte rate of the
  // part that continued it (the same encoder). The duration alone: no new hand-over, and
  // the states and the size stay what its copies are.
  const off_t part_size = part_state->size;
  double seconds = part_size > 0 && old_size > 0
                       ? static_cast<double>(old_size) * part_seconds / static_cast<double>(part_size)
                       : 0.0;
  if (!std::isfinite(seconds) || seconds < 0.01) seconds = 0.01;
  db.update_duration(*id_of(old_row), seconds);
  log.info("Interrupted continuation %s became the recording %s of its own: %s was uploaded and is gone",
           part, *own, target);
  std::optional<RecordingRow> row = db.get_by_id(id);
  if (!row) throw std::runtime_error("the row of " + *own + " is gone");
  return std::move(*row);
}

void remove_durably(const std::string& root, const std::string& path) {
  std::string error;
  if (!unlink_beneath(root_to_act_beneath(root, path), path, error)) throw std::runtime_error(error);
}

// Joins the leftover parts of `w` to its recording, each exactly once, and marks the row
// open with the new size after each, handed over in the same write to each enabled
// destination (`s3_on`, `ftp_on`): from then on the row no longer says a destination holds
// the file, so a start cut before the row is closed leaves one the next start hands over.
// A part without audio is removed. Returns how many parts went into the recording. Throws
// on the first failure (the rest waits for the next start, the row open).
int finish_parts(Work& w, DatabaseBackend& db, bool s3_on, bool ftp_on, RecoveryResult& result) {
  int64_t base = -1;  // the recording's size before the part now being joined
  if (const DbValue* v = w.row.find("file_size"); v && v->is_int()) base = v->as_int();
  int joined = 0;
  for (const auto& [n, part] : w.parts) {
    const detail::AudioMeasure part_audio = detail::measure_mp3_audio(part, root_to_act_beneath(w.root, part));
    if (part_audio.holds_nothing()) {
      remove_durably(w.root, part);
      log.info("Interrupted continuation %s holds no MP3 audio: removed", part);
      continue;
    }
    if (!part_audio.has_audio()) {
      throw std::runtime_error("cannot read " + part + ", left for the next start");
    }
    const std::optional<double> part_seconds = part_audio.seconds;
    const int64_t size = size_of(w.target);
    if (size < 0 && errno != ENOENT) throw std::runtime_error(os_error_text(errno, w.target));
    if (size < 0 && has_a_copy(w.row)) {
      // Removed after its upload: the part must not take the name its copies are under.
      w.row = keep_part_of_uploaded(w.row, base, w.target, part, *part_seconds, db, w.root);
      w.target = text_of(w.row, "file_path");
      w.id = *id_of(w.row);
      ++joined;
      ++result.joined;
      base = std::max<int64_t>(size_of(w.target), 0);
      db.mark_continuation_joined(w.id, base, s3_on, ftp_on);
      continue;
    }
    // Where this part goes, decided from the files and the row as the crash left them.
    // A join appends the part's audio frames; an earlier version appended the part whole.
    const int64_t part_size = size_of(part);
    const std::optional<detail::AudioSpan> audio_span = detail::continuation_audio_span(part, root_to_act_beneath(w.root, part));
    if (!audio_span) throw std::runtime_error("cannot read " + part + ", left for the next start");
    const detail::AudioSpan appended[] = {*audio_span, {0, part_size}};
    int64_t join_base = -1;  // -1: at the end of the recording
    bool done_already = false;
    if (size >= 0) {
      for (const detail::AudioSpan& a : appended) {
        if (base >= 0 && size > base && size - base <= a.length &&
            same_bytes(w.target, base, part, a.offset, size - base, w.root)) {
          // Cut half-way (or finished, with the part not removed yet): done again from its start.
          join_base = base;
          break;
        }
      }
      for (const detail::AudioSpan& a : appended) {
        if (join_base < 0 && !(base >= 0 && size == base) && a.length > 0 && size >= a.length &&
            same_bytes(w.target, size - a.length, part, a.offset, a.length, w.root)) {
          // Joined whole already, only the removal was missed.
          done_already = true;
          break;
        }
      }
    }
    if (size < 0) {
      // The recording is gone: the part becomes it.
      std::string error;
      if (!rename_beneath(root_to_act_beneath(w.root, part), part, w.target, error)) {
        throw std::runtime_error(error);
      }
      log.info("Interrupted continuation %s became the recording %s", part, w.target);
    } else {
      if (!done_already) {
        detail::join_continuation_file(w.target, part, join_base, root_to_act_beneath(w.root, w.target));
      }
      remove_durably(w.root, part);
      log.info("Interrupted continuation %s joined to %s%s", part, w.target,
               join_base >= 0 ? " (its earlier join was cut, done again)" : "");
    }
    ++joined;
    ++result.joined;
    base = std::max<int64_t>(size_of(w.target), 0);
    db.mark_continuation_joined(w.id, base, s3_on, ftp_on);
  }
  return joined;
}

// Finds the parts of the open rows in `works` (all with their file in the folder `prefix`)
// and the copies the tag writer left there. A part is taken up only when its name is that
// of a part of one of these recordings, and no row holds it as a recording of its own;
// every other file named like a part is left as it is, with one line.
void collect_folder(const std::string& prefix, std::vector<Work*>& works,
                    const std::function<const std::set<std::string>*()>& recordings_named_like_parts,
                    std::vector<std::string>& tag_copies, RecoveryResult& result) {
  errno = 0;
  std::optional<FolderEntries> entries = list_folder(prefix, works.empty() ? std::string() : works.front()->root);
  if (!entries) {
    // A folder that is gone has nothing left in it; its rows say so themselves.
    if (errno != ENOENT && errno != ENOTDIR) {
      log.warning("Interrupted recordings: %s", os_error_text(errno, prefix.empty() ? "." : prefix));
    }
    return;
  }
  tag_copies.insert(tag_copies.end(), entries->tag_copies.begin(), entries->tag_copies.end());
  if (entries->parts.empty()) return;
  // Owners by their stem. A part's name may be read more than one way ("x.12.tmp.mp3" is
  // part 1 of "x.12.mp3" and part 12 of "x.mp3"): every reading is looked up, and a part
  // belongs to a recording only when its whole name is one the recorder makes for it.
  std::map<std::string, std::vector<Work*>> by_stem;
  for (Work* w : works) by_stem[detail::split_recording_name(w->target).stem].push_back(w);
  const std::set<std::string>* named = recordings_named_like_parts();
  if (!named) return;  // not knowing which are recordings, none is taken for a part
  for (const std::string& name : entries->parts) {
    const std::string path = prefix + name;
    if (named->count(path)) continue;  // a recording whose own name looks like a part
    Work* owner = nullptr;
    int n = 0;
    // Two open recordings that could both own it: the lower number is the likelier, a
    // recorder reaches part 12 only when eleven names before it were taken.
    auto consider = [&](Work* w) {
      const std::optional<int> number = detail::continuation_part_number(w->target, path);
      if (number && (!owner || *number < n)) {
        owner = w;
        n = *number;
      }
    };
    for (const detail::PartReading& reading : detail::part_name_readings(name)) {
      // A stem cut at the name limit is matched by its beginning.
      for (auto it = by_stem.lower_bound(reading.stem);
           it != by_stem.end() && (it->first == reading.stem || (reading.cut && it->first.rfind(reading.stem, 0) == 0));
           ++it) {
        for (Work* w : it->second) consider(w);
      }
    }
    if (!owner) {
      log.warning("Interrupted continuation %s: no interrupted recording it belongs to, left as it is", path);
      continue;
    }
    if (owner->left) continue;  // left with its recording, which is named already
    const std::optional<FileState> look = state_of(path);
    if (look && look->is_link()) {
      log.warning("Interrupted continuation %s is a symbolic link: not followed, left as it is", path);
      ++result.links;
      continue;
    }
    if (!look || !S_ISREG(look->mode)) continue;  // gone meanwhile, or no file at all
    owner->parts.emplace_back(n, path);
  }
}

// What one run works on: the open rows with the parts found beside their files, and the
// copies the tag writer left in their folders.
struct Candidates {
  std::vector<Work> work;
  std::vector<std::string> tag_copies;
  std::string root;  // the recordings folder: its files are acted on beneath it
};

// Finds what the recorder may have left half-way: every open row (oldest first), with the
// links in its way and the parts beside its file, and the tag writer's copies in the same
// folders. Only open rows can have anything left: a part is claimed beside a recording
// whose row is marked open first, and a tag is written while the row is open. A start after
// a clean shutdown has none and looks at no file. nullopt when the rows cannot be read.
std::optional<Candidates> find_candidates(const std::string& root, DatabaseBackend& db,
                                          RecoveryResult& result) {
  std::vector<RecordingRow> rows;
  try {
    RecordingQuery q;
    q.limit = -1;
    q.filter_dur_max = 0.0;
    rows = db.fetch_recordings(q);
  } catch (...) {
    log.error("Interrupted recordings: database read error: %s", current_exception_message());
    return std::nullopt;
  }
  Candidates c;
  c.root = root;
  std::set<std::string> targets;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const std::optional<int64_t> id = id_of(*it);
    std::string path = text_of(*it, "file_path");
    if (!is_open(*it) || !id || path.empty() || !targets.insert(path).second) continue;
    c.work.push_back(Work{std::move(*it), *id, std::move(path), {}, {}, false, root});
  }
  if (c.work.empty()) return c;

  // Nothing of another owner is followed: a link in place of a recording, or a folder on
  // the way to it that is a link, leaves that recording as it is.
  std::map<std::string, std::vector<Work*>> by_folder;
  std::map<std::string, std::optional<std::string>> folder_link;
  for (auto& w : c.work) {
    const std::string prefix = split_folder(w.target).first;
    auto found = folder_link.find(prefix);
    if (found == folder_link.end()) {
      found = folder_link.emplace(prefix, link_on_the_way(root, prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1))).first;
      if (found->second) {
        log.warning("Interrupted recordings in %s: %s is a symbolic link: not followed, left as they are",
                    prefix, *found->second);
        ++result.links;
      }
    }
    if (found->second) {
      w.left = true;
      continue;
    }
    if (const std::optional<FileState> look = state_of(w.target); look && look->is_link()) {
      log.warning("Interrupted recording id=%d: %s is a symbolic link: not followed, left as it is", w.id,
                  w.target);
      ++result.links;
      w.left = true;  // its parts stay with it
    }
    by_folder[prefix].push_back(&w);
  }

  // Leftover continuation parts beside each open recording, and copies of the tag writer.
  std::optional<std::set<std::string>> named;
  bool named_unknown = false;
  // Asked once, and only when some folder holds a name like a part's.
  auto recordings_named_like_parts = [&]() -> const std::set<std::string>* {
    if (!named && !named_unknown) {
      try {
        std::set<std::string> paths;
        for (auto& p : db.fetch_file_paths_ending_with(detail::kPartSuffix)) paths.insert(std::move(p));
        named = std::move(paths);
      } catch (...) {
        log.error("Interrupted continuations: database read error: %s", current_exception_message());
        named_unknown = true;
      }
    }
    return named ? &*named : nullptr;
  };
  for (auto& [prefix, works] : by_folder) {
    collect_folder(prefix, works, recordings_named_like_parts, c.tag_copies, result);
  }
  for (auto& w : c.work) std::sort(w.parts.begin(), w.parts.end());
  return c;
}

// A file still being written must not be taken for a dead one. Whether it is written is
// seen, not reckoned from its modification time: every file is looked at now (here) and
// again after the settle interval (one wait for all, measured on the monotonic clock), and
// a recording of which any file changed in between is left for the next start. Returns
// the first look at each tag copy.
std::vector<std::optional<FileState>> look_and_settle(Candidates& c, const RecoveryOptions& options) {
  const Clock& clock = *options.clock;
  bool any_file = false;
  for (auto& w : c.work) {
    if (w.left) continue;
    w.first_look.push_back(state_of(w.target));
    for (const auto& [n, part] : w.parts) w.first_look.push_back(state_of(part));
    for (const auto& look : w.first_look) any_file = any_file || look.has_value();
  }
  std::vector<std::optional<FileState>> copies_first_look;
  for (const auto& copy : c.tag_copies) {
    copies_first_look.push_back(state_of(copy));
    any_file = any_file || copies_first_look.back().has_value();
  }
  const double looked_at = clock.monotonic();
  if (any_file && options.quiet_seconds > 0.0) {
    clock.sleep(options.quiet_seconds - (clock.monotonic() - looked_at));
  }
  return copies_first_look;
}

// A tag write cut by the crash leaves a whole copy of the recording beside it, which
// nothing else removes. Removed as it is found, when it has not changed: a link as the
// link itself.
void remove_tag_copies(const Candidates& c, const std::vector<std::optional<FileState>>& first_look) {
  for (size_t i = 0; i < c.tag_copies.size(); ++i) {
    const std::optional<FileState> now = state_of(c.tag_copies[i]);
    if (!now || now != first_look[i] || S_ISDIR(now->mode)) continue;
    std::string error;
    if (!unlink_beneath(root_to_act_beneath(c.root, c.tag_copies[i]), c.tag_copies[i], error)) {
      log.warning("Interrupted tag write: %s", error);
      continue;
    }
    log.info("Interrupted tag write: leftover %s removed", c.tag_copies[i]);
  }
}

// What the steps for each candidate need of the run.
struct Finisher {
  std::string root;
  DatabaseBackend& db;
  const std::shared_ptr<DatabaseBackend>& db_shared;
  RecordingUploader* s3;  // null: that destination is off, or its uploader comes later
  RecordingUploader* ftp;
  bool s3_on = false;
  bool ftp_on = false;
  const ConfigMap& cfg;
};

// Whether the file is as its row says it was handed over: nothing of a part went into it
// in this run, the row says a destination holds a copy, and the file (if still there) is
// the size the row holds. Such rows are left by an earlier version, which closed a
// recording at 0.00 s (or below 0 after a step of the clock), and by a continuation cut
// before any of its audio reached the file: the copies held are whole. (A join makes the
// file longer than that size, and a join done at start marks its destinations PENDING in
// its own write, so a file that gained audio after its upload never reads as this.)
bool as_handed_over(const Work& w, int joined, const std::optional<FileState>& file) {
  if (joined > 0 || !has_a_copy(w.row)) return false;
  if (!file) return true;
  const DbValue* size = w.row.find("file_size");
  return !(size && size->is_int() && size->as_int() != static_cast<int64_t>(file->size));
}

// Whether the row's file was handed over to its uploads before (its hand-over count, or an
// upload state of a version without the count): it was long enough to keep at that close.
bool handed_over_before(const Work& w, DatabaseBackend& db) {
  for (const char* column : {"s3_state", "ftp_state"}) {
    const DbValue* v = w.row.find(column);
    if (v && !v->is_null()) return true;
  }
  const std::optional<int64_t> seq = db.fetch_handover_seq(w.id);
  return seq && *seq > 0;
}

// The close's minimum length, `recording.min_audio_seconds` ("3" when missing; text that is
// no finite number counts as 3). 0 or below: none.
double min_audio_seconds(const ConfigMap& cfg) {
  const std::optional<double> v = parse_float(cfg.get("recording", "min_audio_seconds", "3"));
  return v && std::isfinite(*v) ? *v : 3.0;
}

// Closes a row whose file is as it was handed over (see as_handed_over) and that no enabled
// destination is left to get: with the audio its file holds, or the least length when the
// file is gone; its upload states and its file stay as they are (its copies are whole).
void close_uploaded_row(const Work& w, const std::optional<FileState>& file, double seconds,
                        const Finisher& f, RecoveryResult& result) {
  f.db.update_duration(w.id, seconds);
  log.info("Interrupted recording id=%d: uploaded already and closed at no length, closed again "
           "with its upload states kept: %s  (%.2fs%s)",
           w.id, w.target, seconds, file ? "" : ", file is gone");
  ++result.reclosed;
}

// Tags, times and hands over the recording of `w`, whose parts are joined, to the
// destinations asked for: as a close does.
void hand_over(const Work& w, const FileState& file, double seconds, const Finisher& f, bool s3_ask,
               bool ftp_ask, RecoveryResult& result) {
  const std::string created = text_of(w.row, "created_at");
  const double started_at = detail::parse_local_iso(created).value_or(file.mtime() - seconds);
  AudioRecorder::_write_id3_tags(w.target, meta_of(w.row), started_at, seconds,
                                 root_to_act_beneath(f.root, w.target));
  // As a close hands a recording over: length and upload marks in one transaction, so
  // that dying here leaves either a row this finishes again or one the uploaders take up.
  f.db.update_duration_and_pending(w.id, seconds, s3_ask, ftp_ask);
  log.info("Interrupted recording finished: %s  (%.1fs)", w.target, seconds);
  ++result.finished;
  // S3 first, then FTP, as a close queues them. Without an uploader the PENDING row
  // waits for the next one of that destination.
  const std::pair<RecordingUploader*, const char*> destinations[] = {
      {s3_ask ? f.s3 : nullptr, "s3"}, {ftp_ask ? f.ftp : nullptr, "ftp"}};
  for (const auto& [uploader, section] : destinations) {
    if (!uploader) continue;
    try {
      uploader->enqueue(w.target, f.root, f.db_shared, w.id);
    } catch (...) {
      log.error("REC upload request error (%s): %s", section, current_exception_message());
    }
  }
}

// Whether the folder of `path` is there: a recording's file can only be taken for removed
// when its folder is (a recordings folder on a disk that is not mounted is not).
bool folder_of_is_there(const std::string& path) {
  const std::string folder = split_folder(path).first;
  struct stat st {};
  return ::lstat(folder.empty() ? "." : folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The steps for one candidate: left when a file changed over the settle interval; else its
// parts are joined; a row whose file is as it was handed over is closed as it is (handed
// over only to enabled destinations that do not hold it); a recording without audio or
// too short to keep is deleted with its row; a row whose file is gone is removed when no
// destination holds it, else left; the rest is handed over.
void finish_candidate(Work& w, const Finisher& f, RecoveryResult& result) {
  std::vector<std::optional<FileState>> now;
  now.push_back(state_of(w.target));
  for (const auto& [n, part] : w.parts) now.push_back(state_of(part));
  if (now != w.first_look) {
    log.warning("Interrupted recording id=%d: file is still being written, left for the next start: %s",
                w.id, w.target);
    ++result.busy;
    return;
  }
  const int joined = w.parts.empty() ? 0 : finish_parts(w, f.db, f.s3_on, f.ftp_on, result);
  // The parts may have become a recording of its own, with a row of its own.
  const int64_t id = w.id;
  const std::string& path = w.target;

  errno = 0;
  const std::optional<FileState> file = state_of(path);
  if (!file && errno != ENOENT && errno != ENOTDIR) {
    log.warning("Interrupted recording id=%d: %s", id, os_error_text(errno, path));
    ++result.unreadable;
    return;
  }
  const bool uploaded_as_is = as_handed_over(w, joined, file);
  if (!file) {
    if (uploaded_as_is) {
      close_uploaded_row(w, file, 0.0, f, result);  // stored as the least closed length
    } else if (!has_a_copy(w.row) && folder_of_is_there(path)) {
      // Nothing holds its audio any more (a discard cut before its row went, or a file
      // removed by hand): the row would be warned about at every start and never change.
      f.db.delete_record(id);
      log.info("Interrupted recording id=%d: file is gone and no destination holds it, row removed: %s", id,
               path);
      ++result.removed;
    } else {
      log.warning("Interrupted recording id=%d: file is gone, row left as it is: %s", id, path);
      ++result.missing;
    }
    return;
  }
  // Measured (and later tagged) through a descriptor that never follows a link, so what is
  // queued is this file, not whatever a name may point at. One read tells both whether it
  // holds audio and how long that is; unless the file is as it was handed over (its copies
  // are that file), its header frame is made to describe that audio (a join cut before it
  // did so, or a file cut before its trailer).
  const std::string beneath = root_to_act_beneath(f.root, path);
  const detail::AudioMeasure audio = uploaded_as_is ? detail::measure_mp3_audio(path, beneath)
                                                    : detail::describe_whole_file(path, beneath);
  if (audio.holds_nothing() && !uploaded_as_is) {
    // Nothing of the transmission reached the disk: as a close treats a recording too
    // short to keep, file and row go, and no later start waits for them again.
    remove_durably(f.root, path);
    f.db.delete_record(id);
    log.info("Interrupted recording id=%d: no MP3 audio in the file, file and row deleted: %s", id, path);
    ++result.deleted;
    return;
  }
  if (!audio.has_audio() && !uploaded_as_is) {
    log.warning("Interrupted recording id=%d: the file cannot be read, row left as it is: %s", id, path);
    ++result.unreadable;
    return;
  }
  bool s3_ask = f.s3_on;
  bool ftp_ask = f.ftp_on;
  if (uploaded_as_is) {
    // A destination that holds the file keeps it: only the others are asked.
    const auto holds = [&](const char* column) {
      const DbValue* v = w.row.find(column);
      return v && v->is_text() && v->as_text() == S3State::DONE;
    };
    s3_ask = s3_ask && !holds("s3_state");
    ftp_ask = ftp_ask && !holds("ftp_state");
    if ((!s3_ask && !ftp_ask) || !audio.has_audio()) {
      close_uploaded_row(w, file, audio.seconds, f, result);
      return;
    }
  } else if (const double min_seconds = min_audio_seconds(f.cfg);
             min_seconds > 0 && audio.seconds < min_seconds && !handed_over_before(w, f.db)) {
    // The close's rule, judged on the audio the recording holds. One handed over before
    // (a continuation of it was cut) was kept at that close and stays kept.
    remove_durably(f.root, path);
    f.db.delete_record(id);
    log.info("Interrupted recording id=%d: too short to keep (%.2fs < %.2fs min), file and row deleted: %s", id,
             audio.seconds, min_seconds, path);
    ++result.too_short;
    return;
  }
  hand_over(w, *file, audio.seconds, f, s3_ask, ftp_ask, result);
}

}  // namespace

RecoveryResult finish_interrupted_recordings(const ConfigMap& cfg,
                                             const std::shared_ptr<DatabaseBackend>& db,
                                             const std::shared_ptr<RecordingUploader>& s3,
                                             const std::shared_ptr<RecordingUploader>& ftp,
                                             const RecoveryOptions& options) {
  RecoveryResult result;
  if (!db) return result;
  const std::string root = cfg.get("recording", "folder", "");
  std::optional<Candidates> found = find_candidates(root, *db, result);
  if (!found || found->work.empty()) return result;
  const std::vector<std::optional<FileState>> copies_first_look = look_and_settle(*found, options);
  remove_tag_copies(*found, copies_first_look);

  const Finisher f{root, *db, db, s3.get(), ftp.get(), is_true(cfg, "s3"), is_true(cfg, "ftp"), cfg};
  for (auto& w : found->work) {
    if (w.left) continue;
    const int64_t id = w.id;  // the parts may move to a row of their own
    try {
      finish_candidate(w, f, result);
    } catch (...) {
      log.error("Interrupted recording id=%d: %s", id, current_exception_message());
    }
  }
  // What the older summary had no words for is added only when it happened, so the usual
  // line reads as it always did.
  std::string more;
  if (result.too_short) more += format(", %d too short deleted", result.too_short);
  if (result.removed) more += format(", %d rows without file removed", result.removed);
  if (result.reclosed) more += format(", %d closed again as uploaded", result.reclosed);
  log.info("Interrupted recordings: %d finished, %d without file, %d unreadable, %d still written, "
           "%d without audio deleted, %d continuations joined%s",
           result.finished, result.missing, result.unreadable, result.busy, result.deleted, result.joined, more);
  return result;
}

}  // namespace korvel
