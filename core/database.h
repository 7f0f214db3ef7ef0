// The recordings database: one SQLite file holding one row per recording (channel identity,
// duration, S3 and FTP upload states), the hosts a desktop user connected to, and named
// look-and-feel themes.
//
// Threads and locks. One `DatabaseBackend` serves the whole process through one SQLite
// connection guarded by one mutex, `_lock`. Every public operation may be called from any
// thread; each holds `_lock` from its first statement to its last row read (or its commit)
// and releases it on every exit, errors included. `_lock` is the innermost lock of the
// system: while it is held nothing is called but SQLite and the logger, so callers may hold
// their own locks (the recorder holds its own, the uploaders take it before their queue).
// The object starts no thread.
//
// Blocking. An operation waits for `_lock` (other operations are short) and for the disk:
// every write is committed (and synced) before it returns. When another process holds a
// lock on the file, a statement waits at most kBusyTimeoutMs and then fails.
//
// Errors. The layer catches nothing: a failure of SQLite (constraint, full disk, locked or
// damaged file) is thrown as DatabaseError whose what() is SQLite's own message (for example
// "UNIQUE constraint failed: recordings.uid"); a statement that failed changed nothing. After
// close() every operation throws DatabaseError("database is closed") and touches nothing.
// fetch_distinct throws std::invalid_argument for a name that is not a column.
//
// Time texts. Every time stamp written (created_at, s3_uploaded_at, ftp_uploaded_at,
// last_used_at, theme stamps) is local wall-clock time to the second, YYYY-MM-DDTHH:MM:SS,
// fraction cut off; stamps are compared and sorted as text. "Now" comes from the Clock given
// to the constructor.
//
// Values come back exactly in SQLite's storage class (null, 64-bit integer, double, text);
// nothing is converted by its declared type, so time stamps stay text.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/clock.h"
#include "core/base/mutex.h"
#include "core/base/thread_annotations.h"

struct sqlite3;

namespace korvel {

// A failure of the database. what() is SQLite's message, or "database is closed".
class DatabaseError : public std::runtime_error {
 public:
  // `code` is SQLite's extended result code (SQLITE_MISUSE for a closed database).
  DatabaseError(const std::string& message, int code)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One value as SQLite holds it. A BLOB (never written by this system) reads as its bytes
// in a text value.
class DbValue {
 public:
  using Storage = std::variant<std::monostate, int64_t, double, std::string>;

  DbValue() = default;  // null
  DbValue(std::nullptr_t) {}
  DbValue(std::nullopt_t) {}
  template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
  DbValue(T v) : v_(static_cast<int64_t>(v)) {}
  DbValue(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}
  DbValue(double v) : v_(v) {}
  DbValue(std::string v) : v_(std::move(v)) {}
  DbValue(std::string_view v) : v_(std::string(v)) {}
  DbValue(const char* v) {
    if (v) v_ = std::string(v);
  }

  bool is_null() const { return v_.index() == 0; }
  bool is_int() const { return v_.index() == 1; }
  bool is_real() const { return v_.index() == 2; }
  bool is_text() const { return v_.index() == 3; }

  // The value of that exact kind; std::bad_variant_access for any other kind.
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_real() const { return std::get<double>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  // An integer or a double as a double; nullopt for null and text.
  std::optional<double> as_number() const;
  // The text, or nullopt for any other kind.
  std::optional<std::string> text_or_null() const;

  const Storage& storage() const { return v_; }
  // For test output: None, 42, 0.5, 'text'.
  std::string repr() const;

  bool operator==(const DbValue&) const = default;

 private:
  Storage v_;
};

// One result row: every selected column in statement order, keyed by column name. A copy:
// changing it changes nothing in the database.
class DbRow {
 public:
  DbRow() = default;
  explicit DbRow(std::vector<std::pair<std::string, DbValue>> columns)
      : columns_(std::move(columns)) {}

  // The value of a column; std::out_of_range when the row has no such column.
  const DbValue& operator[](std::string_view name) const;
  // The value of a column, or nullptr.
  const DbValue* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  size_t size() const { return columns_.size(); }
  std::vector<std::string> keys() const;
  const std::vector<std::pair<std::string, DbValue>>& columns() const { return columns_; }

  bool operator==(const DbRow&) const = default;

 private:
  std::vector<std::pair<std::string, DbValue>> columns_;
};

// One row of `recordings`: all 25 columns in table order.
using RecordingRow = DbRow;

// The upload-state vocabulary stored in `s3_state` / `ftp_state`. NONE is stored as null
// (never queued). The update operations take any text: the state is not checked.
struct S3State {
  static constexpr std::nullopt_t NONE = std::nullopt;
  static constexpr std::string_view PENDING = "PENDING";
  static constexpr std::string_view UPLOADING = "UPLOADING";
  static constexpr std::string_view DONE = "DONE";
  static constexpr std::string_view FAILED = "FAILED";
};
using FtpState = S3State;

// The 17 theme fields, in the order of the theme table's columns 5 to 21.
inline constexpr std::array<std::string_view, 17> LOOK_AND_FEEL_FIELDS = {
    "font_family",          "font_size",          "color_bg",
    "color_panel",          "color_text",         "color_accent",
    "color_border",         "color_green",        "color_red",
    "color_blue",           "color_muted",        "color_text_records",
    "color_text_monitor",   "color_text_config",  "color_scan_hl_system",
    "color_scan_hl_dept",   "color_scan_hl_channel"};

// The 25 columns of `recordings`, in table order: other programs read the file, so the
// table holds these and no others. The only names fetch_distinct accepts.
inline constexpr std::array<std::string_view, 25> RECORDING_COLUMNS = {
    "id",          "uid",          "created_at",     "duration_s",  "esn",
    "system",      "department",   "channel",        "frequency",   "modulation",
    "tone",        "rssi",         "talkgroup",      "site",        "file_path",
    "file_size",   "s3_state",     "s3_key",         "s3_uploaded_at", "s3_error",
    "ftp_state",   "ftp_path",     "ftp_uploaded_at", "ftp_error",  "is_glued"};

// The table that counts the hand-overs of each recording's file to its uploads (see
// update_duration_and_pending), keyed by the recording's id: `rec_id`, `seq`. A recording
// without an entry there has been handed over 0 times (rows of older files included).
inline constexpr std::string_view HANDOVER_TABLE = "recording_handovers";

// Open and closed rows. A row is open (its file is being written, or was being written when
// the process died) while its stored duration_s is 0; every statement that closes a row
// stores at least CLOSED_MIN_DURATION_S, so a recording kept at 0.00 s still reads closed.
inline constexpr double CLOSED_MIN_DURATION_S = 0.01;

// The channel identity columns a new row stores, as text. Built from a recording meta by
// recording_fields_of; `rssi` holds the decimal text of the meta's integer.
struct RecordingFields {
  std::string esn;
  std::string system;
  std::string dept;
  std::string channel;
  std::string frequency;
  std::string mod;
  std::string tone;
  std::string rssi;
  std::string talkgroup;
  std::string site;
};

// Reads the identity of any recording meta with the text fields esn, system, dept, channel,
// frequency and mod; tone, rssi, talkgroup and site are optional (empty text when the type
// lacks them), and an arithmetic rssi is stored as its decimal text (-999 -> "-999").
template <typename Meta>
  requires requires(const Meta& m) {
    m.esn; m.system; m.dept; m.channel; m.frequency; m.mod;
  }
RecordingFields recording_fields_of(const Meta& m) {
  auto text = [](const auto& v) -> std::string {
    if constexpr (std::is_arithmetic_v<std::remove_cvref_t<decltype(v)>>) {
      return std::to_string(v);
    } else {
      return std::string(v);
    }
  };
  RecordingFields f;
  f.esn = text(m.esn);
  f.system = text(m.system);
  f.dept = text(m.dept);
  f.channel = text(m.channel);
  f.frequency = text(m.frequency);
  f.mod = text(m.mod);
  if constexpr (requires { m.tone; }) f.tone = text(m.tone);
  if constexpr (requires { m.rssi; }) f.rssi = text(m.rssi);
  if constexpr (requires { m.talkgroup; }) f.talkgroup = text(m.talkgroup);
  if constexpr (requires { m.site; }) f.site = text(m.site);
  return f;
}

// A multi-value filter of fetch_recordings: null, one text or a list of texts. Several
// values are alternatives; null, "" and lists of only null/empty entries filter nothing.
class MultiValueFilter {
 public:
  MultiValueFilter() = default;  // null
  MultiValueFilter(std::nullopt_t) {}
  MultiValueFilter(const char* one) {
    if (one) values_.emplace_back(std::string(one));
  }
  MultiValueFilter(std::string one) { values_.emplace_back(std::move(one)); }
  MultiValueFilter(std::vector<std::string> many) {
    for (auto& v : many) values_.emplace_back(std::move(v));
  }
  MultiValueFilter(std::vector<std::optional<std::string>> many) : values_(std::move(many)) {}
  MultiValueFilter(std::initializer_list<const char*> many) {
    for (const char* v : many) {
      values_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  // The entries as given, null entries included.
  const std::vector<std::optional<std::string>>& raw() const { return values_; }

 private:
  std::vector<std::optional<std::string>> values_;
};

// The arguments of fetch_recordings, with their defaults; set the ones you need by name:
//   RecordingQuery q;  q.search = "abc";  q.filter_channel = {"CH1", "CH2"};
struct RecordingQuery {
  std::string search;  // matched with LIKE %search% on six columns; not trimmed
  int64_t limit = 500;  // negative: no limit
  MultiValueFilter filter_system;
  MultiValueFilter filter_dept;
  MultiValueFilter filter_date;  // prefixes of created_at (a day, a month, ...)
  MultiValueFilter filter_freq;
  MultiValueFilter filter_channel;
  MultiValueFilter filter_tone;
  std::optional<std::string> since_iso;  // created_at >= since_iso; "" means none
  std::optional<double> filter_dur_min;  // inclusive
  std::optional<double> filter_dur_max;  // inclusive
};

// A statement text and its bound parameters, in order.
struct SqlQuery {
  std::string sql;
  std::vector<DbValue> params;
};

namespace detail {
// Test seam: called after every committed write of a recording row (the lock already
// released) with the name of the operation that wrote it ("insert_recording",
// "update_s3_state", ...). Null: none. Thread-safe to set.
using CommitObserver = void (*)(const char* operation);
void set_commit_observer(CommitObserver observer);
}  // namespace detail

class DatabaseBackend {
 public:
  // How long a statement waits for a lock held by another process on the file.
  static constexpr int kBusyTimeoutMs = 5000;

  // The default database file: "korvel_recordings.db" beside the running executable.
  // Computed once.
  static const std::string& DB_PATH();
  static std::string _db_path();

  // Makes the database file at `path` private before it is opened: creates it empty with
  // mode 0600 when missing, or takes group and other rights from an existing one (through
  // its descriptor; a failure is one WARNING "Could not make %s private: %s"). The file is
  // never truncated. A link at `path` (dangling or not) is never followed and nothing is
  // made at its target; a link, FIFO, device, socket or folder there is refused, never
  // waited on: throws DatabaseError "unable to open database file (symbolic link, not
  // followed: '<path>')" or "... (FIFO, not a regular file: '<path>')" and the like. Other
  // failures (a missing folder, no right to write) are left to the constructor to report.
  static void create_private_file(const std::string& path);

  // Opens (creating when missing; the folder must exist) the database at `path`, switches
  // it to WAL journal mode, turns foreign keys on, then creates whatever of the schema is
  // missing and adds the columns that older files lack (rows keep their values). The
  // indexes of `recordings`: created_at (descending), esn, file_path, and the open rows
  // alone (duration_s <= 0, by created_at): the name check of each new recording and the
  // start's look-up of open rows cost the same whatever the table's size. An older file
  // gains the missing ones at its first start (built once, after every other schema step;
  // the table's columns stay): when the table holds rows, one INFO "DB migration: building
  // indexes ... -- this runs once and may take a while" comes before the build and one
  // "DB migration: built ... in %.1f s" after it. A build that fails (a nearly full disk)
  // is rolled back, logged as one WARNING "DB migration: could not build ...", and tried
  // again at the next start; the database opens all the same (those two look-ups then read
  // the whole table). Either way the write-ahead log the build grew is given back. A file
  // whose `recordings` holds the hand-over column `handover_seq` of an earlier version has
  // its values moved to HANDOVER_TABLE and the column dropped, in one transaction. Logs
  // "DB connected: %s", one "DB migration: ..." line per added or moved column and
  // "DB schema OK".
  // Before SQLite opens anything, the database's name and the names beside it (-journal,
  // -wal, -shm) are looked at without following links: anything there but a regular file
  // (a link, FIFO, device, socket, folder) is refused, never waited on, with DatabaseError
  // "unable to open database file (symbolic link, not followed: '<name>')" or "... (FIFO,
  // not a regular file: '<name>')" and the like, naming the first such name.
  // Throws DatabaseError when opening or any schema step fails; steps already done stay
  // done and the connection is closed again. `clock` supplies "now" for the time texts.
  explicit DatabaseBackend(std::string path = DB_PATH(),
                           std::shared_ptr<Clock> clock = system_clock());
  // Removal. The file, or its folder, removed while the connection is open: the next write
  // (any operation that writes) logs one ERROR, "DB file removed while running: ...",
  // naming the file (and the folder when it is gone too), what is lost and what to do.
  // Closes the connection when still open; never throws.
  ~DatabaseBackend();
  DatabaseBackend(const DatabaseBackend&) = delete;
  DatabaseBackend& operator=(const DatabaseBackend&) = delete;

  const std::string& path() const { return _path; }

  // Closes the connection. Waits for an operation in flight on another thread; afterwards
  // every operation throws DatabaseError("database is closed"). A second call does nothing.
  // Throws DatabaseError when SQLite refuses to close (the handle is then released anyway).
  void close() EXCLUDES(_lock);
  // Whether close() has not been called yet (and construction succeeded).
  bool is_open() const EXCLUDES(_lock);

  // --- Recording rows -------------------------------------------------------------------

  // Inserts a new row and returns the id SQLite assigned (ids only grow). `started_at` is
  // the recording's start as epoch seconds (stored as its local time text); `duration_s`
  // is stored rounded to two decimals (ties to even on the binary value). `file_size` is
  // the size of `file_path` now, 0 when it cannot be read. The uid is a new random UUID v4.
  // Logs "DB inserted recording id=%d  %s" with the file name.
  int64_t insert_recording(const RecordingFields& fields, const std::string& file_path,
                           double started_at, double duration_s, bool is_glued = false)
      EXCLUDES(_lock);
  template <typename Meta>
    requires(!std::same_as<std::remove_cvref_t<Meta>, RecordingFields> &&
             requires(const Meta& m) { recording_fields_of(m); })
  int64_t insert_recording(const Meta& meta, const std::string& file_path, double started_at,
                           double duration_s, bool is_glued = false) EXCLUDES(_lock) {
    return insert_recording(recording_fields_of(meta), file_path, started_at, duration_s,
                            is_glued);
  }

  // Overwrites the four upload columns of one destination (the other's stay as they are):
  // the state text (nullopt/S3State::NONE stores null; not checked), the key or remote path
  // and the error text (each empty -> null), and the upload time: the local time of this
  // call when the state is "DONE", else null. An unknown id changes nothing, no error.
  // An upload that is DONE stays DONE: a write of any other state leaves a row whose state
  // for that destination is "DONE" as it is, decided by the statement itself, so that a
  // late failure of a second job for the same row (an uploader of an ended session and the
  // next one's both holding it) never undoes the upload. Returns whether the row was
  // written. The write is committed when the call returns, so an uploader that marks a row
  // PENDING and only then queues the job can never have its mark land after a state the
  // worker wrote for that job.
  bool update_s3_state(int64_t rec_id, std::optional<std::string_view> state,
                       std::string_view s3_key = {}, std::string_view error = {})
      EXCLUDES(_lock);
  bool update_ftp_state(int64_t rec_id, std::optional<std::string_view> state,
                        std::string_view ftp_path = {}, std::string_view error = {})
      EXCLUDES(_lock);

  // Closes the row with its final length: `duration_s` rounded to two decimals, and never
  // below CLOSED_MIN_DURATION_S (0, a negative or a NaN length stores 0.01). An unknown id
  // changes nothing.
  void update_duration(int64_t rec_id, double duration_s) EXCLUDES(_lock);

  // Hands a closed recording over to its uploads: stores `duration_s` (rounded to two
  // decimals, never below CLOSED_MIN_DURATION_S, as update_duration) and the file's size,
  // counts the hand-over (its `seq` in HANDOVER_TABLE + 1) and marks
  // PENDING (key or path, upload time and error null) each destination asked for, in one
  // transaction. The size is `file_size` when given, else the size of the row's file_path
  // now (0 when it cannot be read; the file is looked at before `_lock` is taken). A
  // process that dies at any moment thus leaves either the row as the open left it
  // (duration 0: finished by the recovery at the next start) or a row that the next
  // uploaders take up; never a timed row that nobody uploads. Unlike the uploaders' writes
  // this mark replaces DONE: a recording continued after its upload holds new audio and
  // goes up again; and an upload job still running for an earlier hand-over can no longer
  // write its DONE (see update_s3_done). A destination not asked for keeps its columns. On
  // failure nothing is written and the error is thrown. An unknown id changes nothing.
  void update_duration_and_pending(int64_t rec_id, double duration_s, bool s3_pending,
                                   bool ftp_pending,
                                   std::optional<int64_t> file_size = std::nullopt)
      EXCLUDES(_lock);
  // Deletes the row and its hand-over count, in one transaction (never the file). An
  // unknown id changes nothing.
  void delete_record(int64_t rec_id) EXCLUDES(_lock);

  // The row's hand-over count (its `seq` in HANDOVER_TABLE; none or null counts as 0), or
  // nullopt when there is no such row. An upload job reads it when its attempt starts.
  std::optional<int64_t> fetch_handover_seq(int64_t rec_id) EXCLUDES(_lock);

  // The end of an upload job: writes the destination's four columns as
  // update_s3_state(rec_id, DONE, key) does, but only while the row is still the hand-over
  // the job read at its start (its count equals `handover_seq`) and is not open again
  // (duration_s > 0; see CLOSED_MIN_DURATION_S), decided by the statement itself: a job
  // that ends after the recording was continued and handed over again, or while a
  // continuation is being written into it, never marks the newer file as uploaded. Returns whether the row was written; false
  // also for an unknown id.
  bool update_s3_done(int64_t rec_id, std::string_view s3_key, int64_t handover_seq)
      EXCLUDES(_lock);
  bool update_ftp_done(int64_t rec_id, std::string_view ftp_path, int64_t handover_seq)
      EXCLUDES(_lock);

  // Marks a closed recording open again because a continuation is about to extend its file,
  // in one statement: duration_s 0 and file_size `target_size`, the size of the file before
  // anything of the new part is joined to it. The upload states stay as they are; the next
  // update_duration_and_pending ends the mark. A process that dies before that hand-over
  // leaves a row that recovery takes up at the next start, and the size tells it where the
  // new part begins when the join itself was cut. An unknown id changes nothing. Errors are
  // thrown and leave the row as it was.
  void mark_continuation_open(int64_t rec_id, int64_t target_size) EXCLUDES(_lock);

  // The write that follows each join of a continuation's part done at start (recovery),
  // in one transaction: the row stays open (duration_s 0) with `file_size` the file's size
  // after the join, and the new version of the file is handed over as a close hands it
  // (the hand-over count + 1, each destination asked for PENDING with its key or path,
  // upload time and error null). From this commit on the row no longer says that any
  // asked destination holds the file: a process that dies before the row is closed
  // leaves a row the next start hands over, never one that looks uploaded whole. A
  // destination not asked for keeps its columns. An unknown id changes nothing. Errors are
  // thrown and leave the row as it was.
  void mark_continuation_joined(int64_t rec_id, int64_t file_size, bool s3_pending,
                                bool ftp_pending) EXCLUDES(_lock);

  // --- Connection history (desktop application only) -------------------------------------

  // Remembers a host (trimmed; blank -> nothing at all) with its trimmed port, stamping it
  // as the most recently used. One row per host (exact, case-sensitive).
  void record_host(std::string_view host, std::string_view port = {}) EXCLUDES(_lock);
  // Every remembered host, most recently remembered first.
  std::vector<std::string> fetch_host_history() EXCLUDES(_lock);
  // The port last remembered for `host` (not trimmed), or "" when none.
  std::string fetch_port_for_host(std::string_view host) EXCLUDES(_lock);

  // --- Look-and-feel themes (desktop application only) -----------------------------------

  // Creates or overwrites the theme `name` (trimmed; blank -> nothing at all). Fields that
  // `values` lacks store ""; other keys are ignored. An overwrite keeps id and created_at.
  void save_theme(std::string_view name, const std::map<std::string, std::string>& values)
      EXCLUDES(_lock);
  // Every theme name in byte order.
  std::vector<std::string> fetch_theme_names() EXCLUDES(_lock);
  // All 21 columns of the theme named exactly `name`, or nullopt.
  std::optional<DbRow> fetch_theme(std::string_view name) EXCLUDES(_lock);
  // Deletes the theme named exactly `name`; nothing happens when there is none.
  void delete_theme(std::string_view name) EXCLUDES(_lock);

  // --- Recording queries (desktop application only; no writes) ---------------------------

  // A filter as a list: null -> {}, "" -> {}, a list without its null and empty entries.
  static std::vector<std::string> _as_list(const MultiValueFilter& values);
  // The statement and parameters fetch_recordings runs. Column names come from a fixed list;
  // every value, search text included, is a bound parameter.
  static SqlQuery build_recordings_query(const RecordingQuery& q);
  // The statement and parameters fetch_channel_activity runs.
  static SqlQuery build_channel_activity_query(const std::optional<std::string>& since_iso,
                                               int64_t limit);

  // Matching rows, newest first, at most q.limit. The open rows (filter_dur_max 0, no
  // other filter) are read from their own index, whatever the number of closed rows.
  std::vector<RecordingRow> fetch_recordings(const RecordingQuery& q = {}) EXCLUDES(_lock);
  // Distinct values of one column (one of RECORDING_COLUMNS, else std::invalid_argument
  // before anything is sent), without null and "", ascending.
  std::vector<DbValue> fetch_distinct(std::string_view column) EXCLUDES(_lock);
  // The row, or nullopt.
  std::optional<RecordingRow> get_by_id(int64_t rec_id) EXCLUDES(_lock);

  // The most recent row (of the five newest) with exactly this identity and a file path
  // whose end (created_at + duration_s) lies at most `within_seconds` before now; an end
  // after now qualifies too. Rows whose created_at cannot be read are skipped. nullopt when
  // none qualifies. The window is tested after `_lock` is released.
  // Cost: it runs on the audio thread, so the created_at index drives it, newest first,
  // and only rows created within the window plus APPEND_SEARCH_MARGIN are looked at (a
  // recording that had gone on for longer than that margin is not continued).
  std::optional<RecordingRow> find_appendable_recording(
      std::string_view esn, std::string_view system, std::string_view department,
      std::string_view channel, std::string_view frequency, std::string_view modulation,
      double within_seconds) EXCLUDES(_lock);

  // Rows whose s3_state (ftp_state) is PENDING or FAILED, oldest first.
  std::vector<RecordingRow> fetch_pending_s3() EXCLUDES(_lock);
  std::vector<RecordingRow> fetch_pending_ftp() EXCLUDES(_lock);
  // Rows whose s3_state (ftp_state) is PENDING or UPLOADING, oldest first (created_at, then
  // id): uploads that an ended session left unfinished, for the next uploader to queue.
  std::vector<RecordingRow> fetch_unfinished_s3() EXCLUDES(_lock);
  std::vector<RecordingRow> fetch_unfinished_ftp() EXCLUDES(_lock);
  // Per (system, department, channel, frequency): hits and total_duration, busiest first.
  std::vector<DbRow> fetch_channel_activity(const std::optional<std::string>& since_iso = {},
                                            int64_t limit = 50) EXCLUDES(_lock);
  // Rows created strictly before `cutoff_iso` (text comparison), with a file path and at
  // least one destination "DONE", oldest first (rows of the same time: highest id first,
  // as the created_at index holds them); no limit.
  std::vector<RecordingRow> fetch_uploaded_older_than(std::string_view cutoff_iso)
      EXCLUDES(_lock);

  static constexpr double APPEND_SEARCH_MARGIN = 86400.0;

  // What a retention sweep needs of one such row.
  struct UploadedFile {
    int64_t id = 0;
    std::string created_at;
    std::string file_path;
  };
  // One page of the rows fetch_uploaded_older_than selects, in its order: those after
  // `after` (none: from the start), at most `limit`. Reading a whole table page
  // by page holds `_lock` only while a page is read, and memory for one page only.
  std::vector<UploadedFile> fetch_uploaded_older_than_page(std::string_view cutoff_iso,
                                                           const std::optional<UploadedFile>& after,
                                                           int64_t limit) EXCLUDES(_lock);

  // Rows whose file_path is exactly `file_path`, newest first (created_at, then id).
  // Found through the file_path index.
  std::vector<RecordingRow> fetch_recordings_by_file_path(std::string_view file_path)
      EXCLUDES(_lock);

  // The time text of an epoch time: local YYYY-MM-DDTHH:MM:SS, fraction cut off.
  static std::string iso_local(double epoch_seconds);

 private:
  void _connect();
  void _migrate() EXCLUDES(_lock);
  // The open connection; throws DatabaseError("database is closed") when there is none.
  sqlite3* _open_conn() REQUIRES(_lock);
  bool _update_state(const char* operation, const char* state_column, const char* sql,
                     int64_t rec_id, std::optional<std::string_view> state,
                     std::string_view key, std::string_view error) EXCLUDES(_lock);
  bool _update_done(const char* operation, const char* sql, int64_t rec_id,
                    std::string_view key, int64_t handover_seq) EXCLUDES(_lock);
  // Runs one writing statement and reports it to the commit observer as `operation`;
  // returns whether it changed a row.
  bool _write_row(const char* operation, const std::string& sql, const std::vector<DbValue>& params)
      EXCLUDES(_lock);
  std::vector<DbRow> _query(const std::string& sql, const std::vector<DbValue>& params)
      EXCLUDES(_lock);

  // Logs one ERROR, the first time a write finds the file gone from its folder (its link
  // count 0): SQLite writes on into the removed file, and all of it is lost at the next
  // start.
  void _notice_removal() REQUIRES(_lock);
  void _close_watch() REQUIRES(_lock);

  const std::string _path;
  const std::shared_ptr<Clock> _clock;
  mutable Mutex _lock;
  sqlite3* _conn GUARDED_BY(_lock) = nullptr;
  // The file SQLite opened, held for its link count only (no read, no write); -1: none.
  int _watch_fd GUARDED_BY(_lock) = -1;
  bool _removal_reported GUARDED_BY(_lock) = false;

 public:
  // --- Names held by rows ----------------------------------------------------------------

  // Whether a row holds exactly `file_path` (byte for byte, case included). A name that a
  // row holds is taken even when no file has it any more: its uploads were made under that
  // name. Cost: one look-up in the file_path index, whatever the number of rows, their
  // times or the clock.
  bool is_file_path_held(std::string_view file_path) EXCLUDES(_lock);

  // --- Start-up recovery ------------------------------------------------------------------

  // The file_path of every row whose file_path ends with the bytes `tail` (compared byte
  // for byte, case included), in no particular order. One pass over the table whatever the
  // number of rows it returns: recovery asks once for all the names that look like
  // continuation parts, never once per part.
  std::vector<std::string> fetch_file_paths_ending_with(std::string_view tail) EXCLUDES(_lock);

  // --- Uploads left for the next start ---------------------------------------------------

  // The number of rows with a file whose s3_state (ftp_state) is PENDING or UPLOADING: what
  // the uploaders of the next start take up again. One count; no row is read out.
  int64_t count_unfinished_s3() EXCLUDES(_lock);
  int64_t count_unfinished_ftp() EXCLUDES(_lock);
};

}  // namespace korvel
