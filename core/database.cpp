#include "core/database.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/logger.h"

namespace korvel {
namespace {

// The names SQLite opens beside the database: the rollback journal (looked for at every
// open, to roll back what a crash left), the write-ahead log and its shared-memory index.
constexpr const char* kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

// What stands at a name where a regular file belongs, said so that the operator knows which
// name to look at and what is there.
std::string not_a_regular_file_note(const std::string& path, mode_t mode) {
  if (S_ISLNK(mode)) return " (symbolic link, not followed: " + repr_text(path) + ")";
  const char* kind = S_ISFIFO(mode)   ? "FIFO"
                     : S_ISCHR(mode)  ? "character device"
                     : S_ISBLK(mode)  ? "block device"
                     : S_ISSOCK(mode) ? "socket"
                     : S_ISDIR(mode)  ? "folder"
                                      : "special file";
  return std::string(" (") + kind + ", not a regular file: " + repr_text(path) + ")";
}

[[noreturn]] void refuse_not_a_regular_file(const std::string& path, mode_t mode) {
  throw DatabaseError(std::string(sqlite3_errstr(SQLITE_CANTOPEN)) + not_a_regular_file_note(path, mode),
                      SQLITE_CANTOPEN);
}

// SQLite refuses a link at the database's name or a name beside it with no more than
// "unable to open database file"; the operator needs to know which name to look at.
std::string planted_link_note(const std::string& name) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = name + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return not_a_regular_file_note(path, st.st_mode);
    }
  }
  return {};
}

// SQLite opens these names without O_NONBLOCK: a FIFO at the journal's name holds its look
// for a left-over journal for ever (it opens it to read), and a link or a device there is
// refused, if at all, without a word on which name. Each is looked at before SQLite opens
// anything; nothing there is fine (SQLite creates what it needs).
void refuse_what_is_not_a_regular_file(const std::string& name) {
  std::vector<std::string> paths = {name};
  for (const char* suffix : kCompanionSuffixes) paths.push_back(name + suffix);
  for (const std::string& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // nothing there, or SQLite's open says why
    if (!S_ISREG(st.st_mode)) refuse_not_a_regular_file(path, st.st_mode);
  }
}

constexpr const char* kClosedMessage = "database is closed";

[[noreturn]] void throw_sqlite(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  std::string text = msg ? msg : "unknown database error";
  // A link beside the database is refused only when SQLite first needs that file.
  const char* name = db && (code & 0xff) == SQLITE_CANTOPEN ? sqlite3_db_filename(db, "main") : nullptr;
  if (name && *name) text += planted_link_note(name);
  throw DatabaseError(text, code);
}

// One prepared statement, finalized on every exit so that no read transaction stays open
// and close() never meets a pending statement.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw_sqlite(db, rc);
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const DbValue& v) {
    int rc = SQLITE_OK;
    const auto& s = v.storage();
    switch (s.index()) {
      case 0: rc = sqlite3_bind_null(stmt_, index); break;
      case 1: rc = sqlite3_bind_int64(stmt_, index, std::get<int64_t>(s)); break;
      case 2: rc = sqlite3_bind_double(stmt_, index, std::get<double>(s)); break;
      default: {
        const std::string& t = std::get<std::string>(s);
        rc = sqlite3_bind_text64(stmt_, index, t.data(), t.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
      }
    }
    if (rc != SQLITE_OK) throw_sqlite(db_, rc);
  }
  void bind_all(const std::vector<DbValue>& params) {
    for (size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i + 1), params[i]);
  }

  // True when a row is ready, false when the statement is done.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sqlite(db_, rc);
  }
  void run() {
    while (step()) {
    }
  }

  DbValue column(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_NULL: return DbValue();
      case SQLITE_INTEGER: return DbValue(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
      case SQLITE_FLOAT: return DbValue(sqlite3_column_double(stmt_, i));
      default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt_, i));
        int n = sqlite3_column_bytes(stmt_, i);
        return DbValue(std::string(p ? p : "", p ? static_cast<size_t>(n) : 0));
      }
    }
  }
  DbRow row() const {
    int n = sqlite3_column_count(stmt_);
    std::vector<std::pair<std::string, DbValue>> cols;
    cols.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      cols.emplace_back(name ? name : "", column(i));
    }
    return DbRow(std::move(cols));
  }
  std::vector<DbRow> all_rows() {
    std::vector<DbRow> rows;
    while (step()) rows.push_back(row());
    return rows;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, std::string_view sql, const std::vector<DbValue>& params = {}) {
  Statement st(db, sql);
  st.bind_all(params);
  st.run();
}

std::set<std::string> column_names(sqlite3* db, const char* pragma) {
  Statement st(db, pragma);
  std::set<std::string> names;
  while (st.step()) {
    DbValue v = st.column(1);
    if (v.is_text()) names.insert(v.as_text());
  }
  return names;
}

// Two decimals, ties to even on the binary value: printf's rounding, read back as the
// nearest double.
double round2(double v) {
  std::string t = format_fixed(v, 2);
  return std::strtod(t.c_str(), nullptr);
}

// The length a closed row stores: a stored 0 means "open", so no close may store it.
double closed_duration(double v) {
  const double d = round2(v);
  return d >= CLOSED_MIN_DURATION_S ? d : CLOSED_MIN_DURATION_S;
}

void rollback_if_open(sqlite3* db) {
  // SQLite may have rolled back already (a full disk); otherwise nothing of it stays.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Runs `body` in one write transaction: all of it is committed, or none of it.
template <typename Body>
void in_transaction(sqlite3* db, Body&& body) {
  exec(db, "BEGIN IMMEDIATE");
  try {
    body();
    exec(db, "COMMIT");
  } catch (...) {
    rollback_if_open(db);
    throw;
  }
}

std::atomic<detail::CommitObserver> g_commit_observer{nullptr};

void committed(const char* operation) {
  if (detail::CommitObserver observer = g_commit_observer.load()) observer(operation);
}

DbValue text_or_null(std::string_view s) {
  return s.empty() ? DbValue() : DbValue(s);
}

DbValue state_value(std::optional<std::string_view> state) {
  return state ? DbValue(*state) : DbValue();
}

std::string new_uuid4() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::random_device rd;
      for (auto& c : b) c = static_cast<unsigned char>(rd());
      got = sizeof b;
    }
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

int64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::string base_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Wall-clock seconds of a local date and time taken as if it were UTC: differences of two
// such values are differences of wall-clock readings, the way the stored texts compare.
double naive_seconds(const struct tm& tm_local) {
  struct tm t = tm_local;
  return static_cast<double>(timegm(&t));
}

bool read_digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

// Reads "YYYY-MM-DD", optionally followed by 'T' or ' ' and "HH:MM", ":SS" and a fraction
// of up to six digits, as naive wall-clock seconds. No zone suffix is accepted.
std::optional<double> parse_iso_naive(std::string_view s) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  double frac = 0.0;
  if (!read_digits(s, pos, 4, year)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_digits(s, pos, 2, month)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != '-') return std::nullopt;
  if (!read_digits(s, pos, 2, day)) return std::nullopt;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!read_digits(s, pos, 2, hour)) return std::nullopt;
    if (pos >= s.size() || s[pos++] != ':') return std::nullopt;
    if (!read_digits(s, pos, 2, minute)) return std::nullopt;
    if (pos < s.size()) {
      if (s[pos++] != ':') return std::nullopt;
      if (!read_digits(s, pos, 2, second)) return std::nullopt;
      if (pos < s.size()) {
        if (s[pos++] != '.') return std::nullopt;
        size_t start = pos;
        double scale = 0.1;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 6) {
          frac += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start || pos != s.size()) return std::nullopt;
      }
    }
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int mdays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > mdays || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return naive_seconds(t) + frac;
}

double now_naive(double epoch) {
  double whole = std::floor(epoch);
  time_t t = static_cast<time_t>(whole);
  struct tm tm_buf {};
  localtime_r(&t, &tm_buf);
  return naive_seconds(tm_buf) + (epoch - whole);
}

const char* const kCreateRecordings =
    "CREATE TABLE IF NOT EXISTS recordings (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  uid TEXT NOT NULL UNIQUE,\n"
    "  created_at TEXT NOT NULL,\n"
    "  duration_s REAL DEFAULT 0,\n"
    "  esn TEXT,\n"
    "  system TEXT,\n"
    "  department TEXT,\n"
    "  channel TEXT,\n"
    "  frequency TEXT,\n"
    "  modulation TEXT,\n"
    "  tone TEXT,\n"
    "  rssi TEXT,\n"
    "  talkgroup TEXT,\n"
    "  site TEXT,\n"
    "  file_path TEXT,\n"
    "  file_size INTEGER DEFAULT 0,\n"
    "  s3_state TEXT DEFAULT NULL,\n"
    "  s3_key TEXT,\n"
    "  s3_uploaded_at TEXT,\n"
    "  s3_error TEXT\n"
    ")";

const char* const kRecordingsAddedColumns[] = {
    "ftp_state TEXT DEFAULT NULL", "ftp_path TEXT", "ftp_uploaded_at TEXT", "ftp_error TEXT",
    "is_glued INTEGER DEFAULT 0"};

// The hand-over count lives beside `recordings`, keyed by the recording's id, so that the
// recordings table keeps the columns other programs read.
const char* const kCreateHandovers =
    "CREATE TABLE IF NOT EXISTS recording_handovers (\n"
    "  rec_id INTEGER PRIMARY KEY,\n"
    "  seq INTEGER NOT NULL DEFAULT 0\n"
    ")";

// The column in which an earlier version kept the count, as the 26th of `recordings`.
constexpr const char* kLegacyHandoverColumn = "handover_seq";

const char* const kCreateHistory =
    "CREATE TABLE IF NOT EXISTS connection_history (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  host TEXT NOT NULL UNIQUE,\n"
    "  last_used_at TEXT NOT NULL,\n"
    "  last_used_seq INTEGER NOT NULL DEFAULT 0\n"
    ")";

std::string create_themes_sql() {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS look_and_feel_themes (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  name TEXT NOT NULL UNIQUE,\n"
      "  created_at TEXT NOT NULL,\n"
      "  updated_at TEXT NOT NULL";
  for (auto f : LOOK_AND_FEEL_FIELDS) {
    sql += ",\n  ";
    sql += f;
    sql += " TEXT NOT NULL";
  }
  sql += "\n)";
  return sql;
}

std::string save_theme_sql() {
  std::vector<std::string> cols = {"name", "created_at", "updated_at"};
  std::vector<std::string> marks = {"?", "?", "?"};
  std::vector<std::string> updates;
  for (auto f : LOOK_AND_FEEL_FIELDS) {
    cols.emplace_back(f);
    marks.emplace_back("?");
    updates.push_back(std::string(f) + "=excluded." + std::string(f));
  }
  return "INSERT INTO look_and_feel_themes (" + join(cols, ", ") + ")\nVALUES (" +
         join(marks, ", ") +
         ")\nON CONFLICT(name) DO UPDATE SET updated_at=excluded.updated_at, " +
         join(updates, ", ");
}

// The recorder asks whether a name is held at every new recording, and every start asks
// for the open rows: both must cost the same at a thousand rows and at a million. The open
// rows are few at any time, so their index holds only them.
struct LookupIndex {
  const char* name;
  const char* sql;
};
const LookupIndex kLookupIndexes[] = {
    {"idx_rec_file_path", "CREATE INDEX IF NOT EXISTS idx_rec_file_path ON recordings(file_path)"},
    {"idx_rec_open",
     "CREATE INDEX IF NOT EXISTS idx_rec_open ON recordings(created_at DESC)\n"
     "WHERE duration_s <= 0"},
};

// Gives back the disk a large transaction grew the write-ahead log to; SQLite otherwise
// keeps the file at that size for as long as the connection is open. Only we hold the file
// at this point. A failure changes nothing.
void shrink_wal(sqlite3* db) {
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Builds the look-up indexes a file of an earlier version lacks. At a million rows that
// reads the whole table and writes about 56 MB of index through a WAL of over 100 MB, for
// seconds (many more on a small board): the operator is told before it starts. The indexes
// only make two look-ups faster, which work without them: a build that fails (a nearly full
// disk) is rolled back, told once, and tried again at the next start, and the database opens
// with its rows.
void build_lookup_indexes(sqlite3* db) {
  std::vector<std::string> missing;
  std::vector<const char*> statements;
  for (const LookupIndex& index : kLookupIndexes) {
    Statement st(db, "SELECT 1 FROM sqlite_master WHERE type='index' AND name=?");
    st.bind(1, DbValue(index.name));
    if (st.step()) continue;
    missing.emplace_back(index.name);
    statements.push_back(index.sql);
  }
  if (missing.empty()) return;
  int64_t rows = 0;
  {
    Statement st(db, "SELECT COUNT(*) FROM recordings");
    if (st.step() && st.column(0).is_int()) rows = st.column(0).as_int();
  }
  const std::string names = (missing.size() == 1 ? "index " : "indexes ") + join(missing, ", ");
  // A new file's empty table takes no time: nothing to say then.
  if (rows > 0)
    log.info("DB migration: building %s (recordings: %d) -- this runs once and may take a while", names,
             rows);
  const auto started = std::chrono::steady_clock::now();
  try {
    in_transaction(db, [&] {
      for (const char* sql : statements) exec(db, sql);
    });
  } catch (const DatabaseError& e) {
    shrink_wal(db);
    log.warning(
        "DB migration: could not build %s (%s) -- the database opens all the same: finding whether a "
        "recording's name is taken and the unfinished recordings at start read the whole table until the "
        "build succeeds; it is tried again at the next start",
        names, e.what());
    return;
  }
  shrink_wal(db);
  if (rows > 0) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    log.info("DB migration: built %s in %.1f s", names, seconds);
  }
}

}  // namespace

void detail::set_commit_observer(CommitObserver observer) { g_commit_observer.store(observer); }

// ---------------------------------------------------------------------------------------
// Values and rows

std::optional<double> DbValue::as_number() const {
  if (is_int()) return static_cast<double>(as_int());
  if (is_real()) return as_real();
  return std::nullopt;
}

std::optional<std::string> DbValue::text_or_null() const {
  if (is_text()) return as_text();
  return std::nullopt;
}

std::string DbValue::repr() const {
  if (is_null()) return "None";
  if (is_int()) return std::to_string(as_int());
  if (is_real()) return float_repr(as_real());
  return repr_text(as_text());
}

const DbValue* DbRow::find(std::string_view name) const {
  for (const auto& [k, v] : columns_) {
    if (k == name) return &v;
  }
  return nullptr;
}

const DbValue& DbRow::operator[](std::string_view name) const {
  const DbValue* v = find(name);
  if (!v) throw std::out_of_range("no column " + std::string(name));
  return *v;
}

std::vector<std::string> DbRow::keys() const {
  std::vector<std::string> out;
  out.reserve(columns_.size());
  for (const auto& c : columns_) out.push_back(c.first);
  return out;
}

// ---------------------------------------------------------------------------------------
// Connection, schema, migrations

std::string DatabaseBackend::_db_path() {
  std::string dir = get_app_dir();
  if (dir.empty()) dir = ".";
  return (std::filesystem::path(dir) / "korvel_recordings.db").string();
}

const std::string& DatabaseBackend::DB_PATH() {
  static const std::string path = _db_path();
  return path;
}

void DatabaseBackend::create_private_file(const std::string& path) {
  // The folder may be one other users can write. A link there would have the file made (or
  // its mode changed) wherever it points -- a dangling one makes an empty file at its target
  // -- and an open without O_NONBLOCK waits for ever on a FIFO. A look first spares a device
  // even an open; the check of the descriptor catches a swap made after the look.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse_not_a_regular_file(path, st.st_mode);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse_not_a_regular_file(path, st.st_mode);
    return;  // a missing folder, no right to write: SQLite's own open says so
  }
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse_not_a_regular_file(path, st.st_mode);
  }
  // SQLite gives the journal files the mode of the database file.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
    log.warning("Could not make %s private: %s", path, os_error_text(errno));
  ::close(fd);
}

std::string DatabaseBackend::iso_local(double epoch_seconds) {
  return format_local_time(epoch_seconds, "%Y-%m-%dT%H:%M:%S");
}

DatabaseBackend::DatabaseBackend(std::string path, std::shared_ptr<Clock> clock)
    : _path(std::move(path)), _clock(clock ? std::move(clock) : system_clock()) {
  _connect();
  try {
    _migrate();
  } catch (...) {
    MutexLock l(_lock);
    sqlite3_close(_conn);
    _conn = nullptr;
    _close_watch();
    throw;
  }
}

DatabaseBackend::~DatabaseBackend() {
  MutexLock l(_lock);
  if (_conn) sqlite3_close_v2(_conn);
  _conn = nullptr;
  _close_watch();
}

void DatabaseBackend::_connect() {
  // No other thread can see the object yet; the lock only keeps the analysis honest.
  MutexLock l(_lock);
  sqlite3* db = nullptr;
  // The path is a file name and nothing else. This SQLite is built to read any name that
  // begins with "file:" as a URI (with options such as mode=ro after a '?'), flag or not;
  // "./" in front keeps such a relative name a plain file name. NOMUTEX: every use of the
  // handle is serialized by _lock. NOFOLLOW: the folder may be one other users can write,
  // and a link planted at the database's name or at its -wal, -shm or -journal name would
  // send our writes elsewhere; SQLite refuses all of them with it. It refuses a link in the
  // folders above as well, so the folder is resolved first: it is the operator's choice and
  // may well be reached through a link. (A resolved name is absolute: never read as a URI.)
  std::string name = _path.starts_with("file:") ? "./" + _path : _path;
  {
    const std::filesystem::path given(_path);
    std::error_code ec;
    const std::filesystem::path folder =
        std::filesystem::canonical(given.has_parent_path() ? given.parent_path() : ".", ec);
    if (!ec && given.has_filename()) name = (folder / given.filename()).string();
  }
  refuse_what_is_not_a_regular_file(name);
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close(db);
    throw DatabaseError(msg + planted_link_note(name), code);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  try {
    exec(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA foreign_keys=ON");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  _conn = db;
  // O_PATH: enough for fstat, and it needs no right to read the file.
  do {
    _watch_fd = ::open(name.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
  } while (_watch_fd < 0 && errno == EINTR);
  log.info("DB connected: %s", _path);
}

void DatabaseBackend::_close_watch() {
  if (_watch_fd >= 0) ::close(_watch_fd);
  _watch_fd = -1;
}

void DatabaseBackend::_notice_removal() {
  if (_removal_reported || _watch_fd < 0) return;
  struct stat st {};
  if (::fstat(_watch_fd, &st) != 0 || st.st_nlink > 0) return;
  _removal_reported = true;
  const std::string folder = std::filesystem::path(_path).parent_path().string();
  struct stat folder_st {};
  const bool folder_gone = !folder.empty() && ::stat(folder.c_str(), &folder_st) != 0 && errno == ENOENT;
  log.error(
      "DB file removed while running: %s%s. Every recording row it holds, with its upload "
      "states, and every row written from now on are lost at the next start, which begins "
      "an empty database there. Put the file (and its folder) back from a backup, then "
      "restart the service.",
      _path, folder_gone ? " (its folder " + folder + " is gone too)" : std::string());
}

void DatabaseBackend::_migrate() {
  MutexLock l(_lock);
  sqlite3* db = _open_conn();
  exec(db, kCreateRecordings);
  exec(db, "CREATE INDEX IF NOT EXISTS idx_rec_created ON recordings(created_at DESC)");
  exec(db, "CREATE INDEX IF NOT EXISTS idx_rec_esn ON recordings(esn)");
  std::set<std::string> have = column_names(db, "PRAGMA table_info(recordings)");
  for (const char* def : kRecordingsAddedColumns) {
    std::string name = split_ws(def).front();
    if (have.count(name)) continue;
    exec(db, std::string("ALTER TABLE recordings ADD COLUMN ") + def);
    log.info("DB migration: added column %s", name);
  }
  exec(db, kCreateHandovers);
  if (have.count(kLegacyHandoverColumn)) {
    // The move and the drop together: a start that fails half-way leaves the column with
    // its values, and the next start moves them again.
    in_transaction(db, [&] {
      exec(db,
           "INSERT INTO recording_handovers (rec_id, seq)\n"
           "SELECT id, handover_seq FROM recordings WHERE COALESCE(handover_seq, 0) <> 0\n"
           "ON CONFLICT(rec_id) DO UPDATE SET seq=MAX(seq, excluded.seq)");
      exec(db, "ALTER TABLE recordings DROP COLUMN handover_seq");
    });
    log.info("DB migration: moved column %s to table recording_handovers", kLegacyHandoverColumn);
  }
  exec(db, kCreateHistory);
  if (!column_names(db, "PRAGMA table_info(connection_history)").count("port")) {
    exec(db, "ALTER TABLE connection_history ADD COLUMN port TEXT DEFAULT ''");
    log.info("DB migration: added column port (connection_history)");
  }
  exec(db, create_themes_sql());
  // Last: the one step that may take long or fail on a nearly full disk comes after every
  // step the service needs.
  build_lookup_indexes(db);
  // Every statement above ran in autocommit mode: nothing is left to commit.
  log.info("DB schema OK");
}

sqlite3* DatabaseBackend::_open_conn() {
  if (!_conn) throw DatabaseError(kClosedMessage, SQLITE_MISUSE);
  return _conn;
}

void DatabaseBackend::close() {
  MutexLock l(_lock);
  if (!_conn) return;
  sqlite3* db = _conn;
  _conn = nullptr;
  _close_watch();
  int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    int code = sqlite3_extended_errcode(db);
    // Release the handle anyway: the object never uses it again.
    sqlite3_close_v2(db);
    throw DatabaseError(msg, code);
  }
}

bool DatabaseBackend::is_open() const {
  MutexLock l(_lock);
  return _conn != nullptr;
}

std::vector<DbRow> DatabaseBackend::_query(const std::string& sql,
                                           const std::vector<DbValue>& params) {
  MutexLock l(_lock);
  Statement st(_open_conn(), sql);
  st.bind_all(params);
  return st.all_rows();
}

// ---------------------------------------------------------------------------------------
// Recording rows

int64_t DatabaseBackend::insert_recording(const RecordingFields& f, const std::string& file_path,
                                          double started_at, double duration_s, bool is_glued) {
  std::string uid = new_uuid4();
  int64_t size = file_size_or_zero(file_path);
  std::vector<DbValue> params = {uid,         iso_local(started_at), round2(duration_s),
                                 f.esn,       f.system,              f.dept,
                                 f.channel,   f.frequency,           f.mod,
                                 f.tone,      f.rssi,                f.talkgroup,
                                 f.site,      file_path,             size,
                                 is_glued ? 1 : 0};
  int64_t id = 0;
  {
    MutexLock l(_lock);
    sqlite3* db = _open_conn();
    exec(db,
         "INSERT INTO recordings\n"
         "(uid, created_at, duration_s, esn, system, department,\n"
         " channel, frequency, modulation, tone, rssi,\n"
         " talkgroup, site, file_path, file_size, is_glued)\n"
         "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
         params);
    id = sqlite3_last_insert_rowid(db);
    log.info("DB inserted recording id=%d  %s", id, base_name(file_path));
    _notice_removal();
  }
  committed("insert_recording");
  return id;
}

bool DatabaseBackend::_update_state(const char* operation, const char* state_column,
                                    const char* sql, int64_t rec_id,
                                    std::optional<std::string_view> state, std::string_view key,
                                    std::string_view error) {
  const bool done = state && *state == S3State::DONE;
  DbValue uploaded_at;
  if (done) uploaded_at = iso_local(_clock->time());
  std::vector<DbValue> params = {state_value(state), text_or_null(key), uploaded_at,
                                 text_or_null(error), rec_id};
  std::string statement = sql;
  if (!done) {
    // In the statement, not by a read before it: another thread's DONE may land between.
    statement += std::string("\nAND (") + state_column + " IS NULL OR " + state_column + "<>'DONE')";
  }
  return _write_row(operation, statement, params);
}

bool DatabaseBackend::_write_row(const char* operation, const std::string& sql,
                                 const std::vector<DbValue>& params) {
  bool written = false;
  {
    MutexLock l(_lock);
    sqlite3* db = _open_conn();
    exec(db, sql, params);
    written = sqlite3_changes(db) > 0;
    _notice_removal();
  }
  committed(operation);
  return written;
}

bool DatabaseBackend::update_s3_state(int64_t rec_id, std::optional<std::string_view> state,
                                      std::string_view s3_key, std::string_view error) {
  return _update_state(
      "update_s3_state", "s3_state",
      "UPDATE recordings\n"
      "SET s3_state=?, s3_key=?, s3_uploaded_at=?, s3_error=?\n"
      "WHERE id=?",
      rec_id, state, s3_key, error);
}

bool DatabaseBackend::update_ftp_state(int64_t rec_id, std::optional<std::string_view> state,
                                       std::string_view ftp_path, std::string_view error) {
  return _update_state(
      "update_ftp_state", "ftp_state",
      "UPDATE recordings\n"
      "SET ftp_state=?, ftp_path=?, ftp_uploaded_at=?, ftp_error=?\n"
      "WHERE id=?",
      rec_id, state, ftp_path, error);
}

void DatabaseBackend::update_duration(int64_t rec_id, double duration_s) {
  std::vector<DbValue> params = {closed_duration(duration_s), rec_id};
  {
    MutexLock l(_lock);
    exec(_open_conn(), "UPDATE recordings SET duration_s=? WHERE id=?", params);
    _notice_removal();
  }
  committed("update_duration");
}

namespace {

// The hand-over of a file's version to its uploads, inside the caller's transaction: the
// count + 1 and the PENDING mark of each destination asked for.
void count_handover_and_mark(sqlite3* db, const DbValue& id, bool s3_pending, bool ftp_pending) {
  // Only for a row that exists: an unknown id changes nothing, here either.
  exec(db,
       "INSERT INTO recording_handovers (rec_id, seq)\n"
       "SELECT id, 1 FROM recordings WHERE id=?\n"
       "ON CONFLICT(rec_id) DO UPDATE SET seq=COALESCE(seq, 0) + 1",
       {id});
  if (s3_pending) {
    exec(db,
         "UPDATE recordings\n"
         "SET s3_state='PENDING', s3_key=NULL, s3_uploaded_at=NULL, s3_error=NULL\n"
         "WHERE id=?",
         {id});
  }
  if (ftp_pending) {
    exec(db,
         "UPDATE recordings\n"
         "SET ftp_state='PENDING', ftp_path=NULL, ftp_uploaded_at=NULL, ftp_error=NULL\n"
         "WHERE id=?",
         {id});
  }
}

}  // namespace

void DatabaseBackend::update_duration_and_pending(int64_t rec_id, double duration_s,
                                                  bool s3_pending, bool ftp_pending,
                                                  std::optional<int64_t> file_size) {
  const DbValue id(rec_id);
  if (!file_size) {
    // The path never changes once inserted: read it, then look at the file without _lock.
    std::optional<std::string> path;
    {
      MutexLock l(_lock);
      Statement st(_open_conn(), "SELECT file_path FROM recordings WHERE id=?");
      st.bind(1, id);
      if (st.step()) path = st.column(0).text_or_null();
    }
    file_size = path ? file_size_or_zero(*path) : 0;
  }
  {
    MutexLock l(_lock);
    sqlite3* db = _open_conn();
    in_transaction(db, [&] {
      exec(db, "UPDATE recordings SET duration_s=?, file_size=? WHERE id=?",
           {closed_duration(duration_s), *file_size, id});
      count_handover_and_mark(db, id, s3_pending, ftp_pending);
    });
    _notice_removal();
  }
  committed("update_duration_and_pending");
}

void DatabaseBackend::delete_record(int64_t rec_id) {
  {
    MutexLock l(_lock);
    sqlite3* db = _open_conn();
    in_transaction(db, [&] {
      exec(db, "DELETE FROM recordings WHERE id=?", {DbValue(rec_id)});
      exec(db, "DELETE FROM recording_handovers WHERE rec_id=?", {DbValue(rec_id)});
    });
    _notice_removal();
  }
  committed("delete_record");
}

std::optional<int64_t> DatabaseBackend::fetch_handover_seq(int64_t rec_id) {
  MutexLock l(_lock);
  Statement st(_open_conn(),
               "SELECT COALESCE(h.seq, 0) FROM recordings r\n"
               "LEFT JOIN recording_handovers h ON h.rec_id = r.id\n"
               "WHERE r.id=?");
  st.bind(1, DbValue(rec_id));
  if (!st.step()) return std::nullopt;
  DbValue v = st.column(0);
  return v.is_int() ? v.as_int() : 0;
}

bool DatabaseBackend::_update_done(const char* operation, const char* sql, int64_t rec_id,
                                   std::string_view key, int64_t handover_seq) {
  return _write_row(operation, sql, {text_or_null(key), iso_local(_clock->time()), rec_id, handover_seq});
}

bool DatabaseBackend::update_s3_done(int64_t rec_id, std::string_view s3_key,
                                     int64_t handover_seq) {
  return _update_done(
      "update_s3_done",
      "UPDATE recordings\n"
      "SET s3_state='DONE', s3_key=?, s3_uploaded_at=?, s3_error=NULL\n"
      "WHERE id=? AND duration_s > 0\n"
      "AND COALESCE((SELECT seq FROM recording_handovers WHERE rec_id=recordings.id), 0)=?",
      rec_id, s3_key, handover_seq);
}

bool DatabaseBackend::update_ftp_done(int64_t rec_id, std::string_view ftp_path,
                                      int64_t handover_seq) {
  return _update_done(
      "update_ftp_done",
      "UPDATE recordings\n"
      "SET ftp_state='DONE', ftp_path=?, ftp_uploaded_at=?, ftp_error=NULL\n"
      "WHERE id=? AND duration_s > 0\n"
      "AND COALESCE((SELECT seq FROM recording_handovers WHERE rec_id=recordings.id), 0)=?",
      rec_id, ftp_path, handover_seq);
}

void DatabaseBackend::mark_continuation_open(int64_t rec_id, int64_t target_size) {
  {
    MutexLock l(_lock);
    // One statement: the row is open and carries the size the join starts from, together
    // or not at all.
    exec(_open_conn(), "UPDATE recordings SET duration_s=0, file_size=? WHERE id=?",
         {DbValue(target_size), DbValue(rec_id)});
    _notice_removal();
  }
  committed("mark_continuation_open");
}

void DatabaseBackend::mark_continuation_joined(int64_t rec_id, int64_t file_size, bool s3_pending,
                                               bool ftp_pending) {
  const DbValue id(rec_id);
  {
    MutexLock l(_lock);
    sqlite3* db = _open_conn();
    in_transaction(db, [&] {
      exec(db, "UPDATE recordings SET duration_s=0, file_size=? WHERE id=?", {DbValue(file_size), id});
      count_handover_and_mark(db, id, s3_pending, ftp_pending);
    });
    _notice_removal();
  }
  committed("mark_continuation_joined");
}

// ---------------------------------------------------------------------------------------
// Connection history

void DatabaseBackend::record_host(std::string_view host, std::string_view port) {
  std::string h = strip(host);
  if (h.empty()) return;
  std::vector<DbValue> params = {h, strip(port), DbValue()};
  MutexLock l(_lock);
  sqlite3* db = _open_conn();
  params[2] = iso_local(_clock->time());
  exec(db,
       "INSERT INTO connection_history (host, port, last_used_at, last_used_seq)\n"
       "VALUES (?, ?, ?,\n"
       "  (SELECT COALESCE(MAX(last_used_seq), 0) + 1 FROM connection_history))\n"
       "ON CONFLICT(host) DO UPDATE SET\n"
       "  port=excluded.port,\n"
       "  last_used_at=excluded.last_used_at,\n"
       "  last_used_seq=\n"
       "    (SELECT COALESCE(MAX(last_used_seq), 0) + 1 FROM connection_history)",
       params);
  _notice_removal();
}

std::vector<std::string> DatabaseBackend::fetch_host_history() {
  std::vector<std::string> out;
  for (const auto& r : _query("SELECT host FROM connection_history ORDER BY last_used_seq DESC",
                              {})) {
    const DbValue& v = r.columns().front().second;
    out.push_back(v.is_text() ? v.as_text() : std::string());
  }
  return out;
}

std::string DatabaseBackend::fetch_port_for_host(std::string_view host) {
  MutexLock l(_lock);
  Statement st(_open_conn(), "SELECT port FROM connection_history WHERE host=?");
  st.bind(1, DbValue(host));
  if (!st.step()) return {};
  DbValue v = st.column(0);
  if (v.is_text()) return v.as_text();
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_real()) return float_repr(v.as_real());
  return {};
}

// ---------------------------------------------------------------------------------------
// Themes

void DatabaseBackend::save_theme(std::string_view name,
                                 const std::map<std::string, std::string>& values) {
  std::string n = strip(name);
  if (n.empty()) return;
  std::string now = iso_local(_clock->time());
  std::vector<DbValue> params = {n, now, now};
  for (auto f : LOOK_AND_FEEL_FIELDS) {
    auto it = values.find(std::string(f));
    params.emplace_back(it == values.end() ? std::string() : it->second);
  }
  static const std::string sql = save_theme_sql();
  MutexLock l(_lock);
  exec(_open_conn(), sql, params);
  _notice_removal();
}

std::vector<std::string> DatabaseBackend::fetch_theme_names() {
  std::vector<std::string> out;
  for (const auto& r : _query("SELECT name FROM look_and_feel_themes ORDER BY name", {})) {
    const DbValue& v = r.columns().front().second;
    out.push_back(v.is_text() ? v.as_text() : std::string());
  }
  return out;
}

std::optional<DbRow> DatabaseBackend::fetch_theme(std::string_view name) {
  MutexLock l(_lock);
  Statement st(_open_conn(), "SELECT * FROM look_and_feel_themes WHERE name=?");
  st.bind(1, DbValue(name));
  if (!st.step()) return std::nullopt;
  return st.row();
}

void DatabaseBackend::delete_theme(std::string_view name) {
  MutexLock l(_lock);
  exec(_open_conn(), "DELETE FROM look_and_feel_themes WHERE name=?", {DbValue(name)});
  _notice_removal();
}

// ---------------------------------------------------------------------------------------
// Recording queries

std::vector<std::string> DatabaseBackend::_as_list(const MultiValueFilter& values) {
  std::vector<std::string> out;
  for (const auto& v : values.raw()) {
    if (v && !v->empty()) out.push_back(*v);
  }
  return out;
}

SqlQuery DatabaseBackend::build_recordings_query(const RecordingQuery& q) {
  std::vector<std::string> conditions;
  std::vector<DbValue> params;
  // `column` is always one of the literal names below, never a caller's text.
  auto in_clause = [&](const char* column, const MultiValueFilter& values) {
    std::vector<std::string> list = _as_list(values);
    if (list.empty()) return;
    std::vector<std::string> marks(list.size(), "?");
    conditions.push_back(std::string(column) + " IN (" + join(marks, ",") + ")");
    for (auto& v : list) params.emplace_back(std::move(v));
  };

  if (q.since_iso && !q.since_iso->empty()) {
    conditions.emplace_back("created_at >= ?");
    params.emplace_back(*q.since_iso);
  }
  if (q.filter_dur_min) {
    conditions.emplace_back("duration_s >= ?");
    params.emplace_back(*q.filter_dur_min);
  }
  if (q.filter_dur_max) {
    conditions.emplace_back("duration_s <= ?");
    params.emplace_back(*q.filter_dur_max);
  }
  if (!q.search.empty()) {
    conditions.emplace_back(
        "(system LIKE ? OR department LIKE ? OR channel LIKE ?\n"
        "OR frequency LIKE ? OR esn LIKE ? OR file_path LIKE ?)");
    std::string pattern = "%" + q.search + "%";
    for (int i = 0; i < 6; ++i) params.emplace_back(pattern);
  }
  in_clause("system", q.filter_system);
  in_clause("department", q.filter_dept);
  in_clause("frequency", q.filter_freq);
  in_clause("channel", q.filter_channel);
  in_clause("tone", q.filter_tone);
  std::vector<std::string> dates = _as_list(q.filter_date);
  if (!dates.empty()) {
    std::vector<std::string> likes(dates.size(), "created_at LIKE ?");
    conditions.push_back("(" + join(likes, " OR ") + ")");
    for (auto& d : dates) params.emplace_back(d + "%");
  }

  std::string where = conditions.empty() ? "" : "WHERE " + join(conditions, " AND ");
  params.emplace_back(q.limit);
  return {"SELECT * FROM recordings\n" + where + "\nORDER BY created_at DESC\nLIMIT ?",
          std::move(params)};
}

SqlQuery DatabaseBackend::build_channel_activity_query(const std::optional<std::string>& since_iso,
                                                       int64_t limit) {
  std::vector<DbValue> params;
  std::string where;
  if (since_iso && !since_iso->empty()) {
    where = "WHERE created_at >= ?";
    params.emplace_back(*since_iso);
  }
  params.emplace_back(limit);
  return {"SELECT system, department, channel, frequency,\n"
          "COUNT(*) AS hits,\n"
          "SUM(duration_s) AS total_duration\n"
          "FROM recordings\n" +
              where +
              "\nGROUP BY system, department, channel, frequency\n"
              "ORDER BY hits DESC\n"
              "LIMIT ?",
          std::move(params)};
}

std::vector<RecordingRow> DatabaseBackend::fetch_recordings(const RecordingQuery& q) {
  SqlQuery built = build_recordings_query(q);
  return _query(built.sql, built.params);
}

std::vector<DbValue> DatabaseBackend::fetch_distinct(std::string_view column) {
  bool known = false;
  for (auto c : RECORDING_COLUMNS) known = known || c == column;
  if (!known) {
    throw std::invalid_argument("not a column of recordings: " + repr_text(column));
  }
  // `column` is one of the fixed names above, so it may stand in the statement's text.
  std::string c(column);
  std::string sql = "SELECT DISTINCT " + c + " FROM recordings WHERE " + c +
                    " IS NOT NULL AND " + c + " != '' ORDER BY " + c + " ASC";
  std::vector<DbValue> out;
  for (auto& r : _query(sql, {})) out.push_back(r.columns().front().second);
  return out;
}

std::optional<RecordingRow> DatabaseBackend::get_by_id(int64_t rec_id) {
  MutexLock l(_lock);
  Statement st(_open_conn(), "SELECT * FROM recordings WHERE id=?");
  st.bind(1, DbValue(rec_id));
  if (!st.step()) return std::nullopt;
  return st.row();
}

std::optional<RecordingRow> DatabaseBackend::find_appendable_recording(
    std::string_view esn, std::string_view system, std::string_view department,
    std::string_view channel, std::string_view frequency, std::string_view modulation,
    double within_seconds) {
  // The unary "+" keeps SQLite from choosing the esn index (which would find every row of
  // the scanner and sort them); the created_at index then yields the newest rows first and
  // the lower bound stops the walk after the window.
  std::string sql =
      "SELECT * FROM recordings\n"
      "WHERE +esn=? AND system=? AND department=? AND channel=?\n"
      "AND frequency=? AND modulation=?\n"
      "AND file_path IS NOT NULL\n";
  std::vector<DbValue> params = {esn, system, department, channel, frequency, modulation};
  const double reach = within_seconds + APPEND_SEARCH_MARGIN;
  if (std::isfinite(reach) && reach < 1e9) {
    sql += "AND created_at >= ?\n";
    params.emplace_back(iso_local(_clock->time() - reach));
  }
  sql += "ORDER BY created_at DESC\nLIMIT 5";
  std::vector<RecordingRow> rows = _query(sql, params);
  double now = now_naive(_clock->time());
  for (auto& row : rows) {
    const DbValue* created = row.find("created_at");
    if (!created || !created->is_text()) continue;
    std::optional<double> start = parse_iso_naive(created->as_text());
    if (!start) continue;
    double duration = 0.0;
    if (const DbValue* d = row.find("duration_s")) {
      if (auto n = d->as_number()) duration = *n;
    }
    double end = *start + duration;
    if (now - end <= within_seconds) return std::move(row);
  }
  return std::nullopt;
}

std::vector<RecordingRow> DatabaseBackend::fetch_pending_s3() {
  return _query(
      "SELECT * FROM recordings\n"
      "WHERE s3_state IN ('PENDING','FAILED')\n"
      "ORDER BY created_at ASC",
      {});
}

std::vector<RecordingRow> DatabaseBackend::fetch_pending_ftp() {
  return _query(
      "SELECT * FROM recordings\n"
      "WHERE ftp_state IN ('PENDING','FAILED')\n"
      "ORDER BY created_at ASC",
      {});
}

std::vector<RecordingRow> DatabaseBackend::fetch_unfinished_s3() {
  return _query(
      "SELECT * FROM recordings\n"
      "WHERE s3_state IN ('PENDING','UPLOADING')\n"
      "ORDER BY created_at ASC, id ASC",
      {});
}

std::vector<RecordingRow> DatabaseBackend::fetch_unfinished_ftp() {
  return _query(
      "SELECT * FROM recordings\n"
      "WHERE ftp_state IN ('PENDING','UPLOADING')\n"
      "ORDER BY created_at ASC, id ASC",
      {});
}

std::vector<DbRow> DatabaseBackend::fetch_channel_activity(
    const std::optional<std::string>& since_iso, int64_t limit) {
  SqlQuery built = build_channel_activity_query(since_iso, limit);
  return _query(built.sql, built.params);
}

std::vector<RecordingRow> DatabaseBackend::fetch_uploaded_older_than(std::string_view cutoff_iso) {
  return _query(
      "SELECT * FROM recordings\n"
      "WHERE created_at < ?\n"
      "AND file_path IS NOT NULL\n"
      "AND (s3_state = 'DONE' OR ftp_state = 'DONE')\n"
      "ORDER BY created_at ASC, id DESC",
      {DbValue(cutoff_iso)});
}

std::vector<DatabaseBackend::UploadedFile> DatabaseBackend::fetch_uploaded_older_than_page(
    std::string_view cutoff_iso, const std::optional<UploadedFile>& after, int64_t limit) {
  std::string sql =
      "SELECT id, created_at, file_path FROM recordings\n"
      "WHERE created_at < ?\n"
      "AND file_path IS NOT NULL\n"
      "AND (s3_state = 'DONE' OR ftp_state = 'DONE')\n";
  std::vector<DbValue> params = {DbValue(cutoff_iso)};
  if (after) {
    // Keyset: the index range starts at the last row seen; rows of the same time go on by
    // falling id, the order in which the created_at index holds them.
    sql += "AND created_at >= ? AND (created_at > ? OR id < ?)\n";
    params.emplace_back(after->created_at);
    params.emplace_back(after->created_at);
    params.emplace_back(after->id);
  }
  sql += "ORDER BY created_at ASC, id DESC\nLIMIT ?";
  params.emplace_back(limit);
  std::vector<UploadedFile> out;
  for (DbRow& row : _query(sql, params)) {
    UploadedFile f;
    if (const DbValue* v = row.find("id"); v && v->is_int()) f.id = v->as_int();
    if (const DbValue* v = row.find("created_at"); v && v->is_text()) f.created_at = v->as_text();
    if (const DbValue* v = row.find("file_path"); v && v->is_text()) f.file_path = v->as_text();
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<RecordingRow> DatabaseBackend::fetch_recordings_by_file_path(std::string_view file_path) {
  return _query(
      "SELECT * FROM recordings\n"
      "WHERE file_path = ?\n"
      "ORDER BY created_at DESC, id DESC",
      {DbValue(file_path)});
}

// ---------------------------------------------------------------------------------------
// Names held by rows

bool DatabaseBackend::is_file_path_held(std::string_view file_path) {
  MutexLock l(_lock);
  Statement st(_open_conn(), "SELECT 1 FROM recordings WHERE file_path = ? LIMIT 1");
  st.bind(1, DbValue(file_path));
  return st.step();
}

// ---- start-up recovery ------------------------------------------------------------------

std::vector<std::string> DatabaseBackend::fetch_file_paths_ending_with(std::string_view tail) {
  std::vector<std::string> out;
  if (tail.empty()) return out;
  // As blobs: substr of a text counts characters, and LIKE ignores case.
  for (DbRow& row : _query("SELECT file_path FROM recordings\n"
                           "WHERE length(CAST(file_path AS BLOB)) >= ?\n"
                           "  AND substr(CAST(file_path AS BLOB), -?) = CAST(? AS BLOB)",
                           {DbValue(static_cast<int64_t>(tail.size())),
                            DbValue(static_cast<int64_t>(tail.size())), DbValue(tail)})) {
    if (const DbValue* v = row.find("file_path"); v && v->is_text()) out.push_back(v->as_text());
  }
  return out;
}

namespace {
int64_t count_of(const std::vector<DbRow>& rows) {
  if (rows.empty()) return 0;
  const DbValue* v = rows.front().find("n");
  return v && v->is_int() ? v->as_int() : 0;
}
}  // namespace

int64_t DatabaseBackend::count_unfinished_s3() {
  return count_of(_query("SELECT COUNT(*) AS n FROM recordings\n"
                         "WHERE s3_state IN ('PENDING','UPLOADING') AND file_path IS NOT NULL AND file_path <> ''",
                         {}));
}

int64_t DatabaseBackend::count_unfinished_ftp() {
  return count_of(_query("SELECT COUNT(*) AS n FROM recordings\n"
                         "WHERE ftp_state IN ('PENDING','UPLOADING') AND file_path IS NOT NULL AND file_path <> ''",
                         {}));
}

}  // namespace korvel
