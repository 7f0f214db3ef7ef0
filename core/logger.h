// The three shared loggers and their outputs.
//
//   log           logger "korvel"           main log: stderr + main file + the two buffers
//   protocol_log  logger "korvel.protocol"  raw scanner replies: protocol file only
//   uploader_log  logger "korvel.uploader"  uploads: stderr (WARNING+, "[uploader] ") +
//                                            uploader file + the two buffers
//
// Set up lazily on first use (the service sets KORVEL_LOG_FILENAME before that). Any thread
// may log through any logger at any time; each output formats and writes one record under
// its own lock and flushes every line. Logging never throws to the caller except when a
// template does not fit its arguments AND the fleet-server queue is the output (see
// ScannerServerLogHandler): even then the logger catches it, so a logging call never throws.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/mutex.h"
#include "core/base/text.h"

namespace korvel {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* level_name(LogLevel level);
// Level from its name in any case ("info" -> Info); nullopt for anything else.
std::optional<LogLevel> parse_level(std::string_view name);

struct LogRecord {
  std::string logger_name;
  LogLevel level = LogLevel::Info;
  std::string msg;                // the template; filters may rewrite it
  std::vector<FormatArg> args;
  int64_t created_us = 0;         // creation time, microseconds since the Unix epoch
  std::string exc_text;           // exception text made once per record, empty when none
  std::string thread_name;
  std::string message;            // msg filled with args, set after the filters ran

  double created() const { return static_cast<double>(created_us) / 1e6; }
};

// Line formats of the outputs. Each line ends with a newline; the exception text, when
// present, follows the message on the next lines.
enum class LineFormat {
  Main,            // "2026-03-01 14:03:07  INFO     message"
  Protocol,        // "2026-03-01 14:03:07  message"
  UploaderStderr,  // "2026-03-01 14:03:07  WARNING  [uploader] message"
  UiTime,          // "14:03:07  INFO     message"
};
std::string format_record(const LogRecord& rec, LineFormat fmt);

// "2026-03-01T14:03:07.250000Z", or "2026-03-01T14:03:07Z" at a whole second (UTC).
std::string format_logged_at(int64_t epoch_us);

// An output: a level threshold and a lock of its own, held while one record is written.
class LogHandler {
 public:
  explicit LogHandler(LogLevel threshold) : threshold_(threshold) {}
  virtual ~LogHandler() = default;
  LogHandler(const LogHandler&) = delete;
  LogHandler& operator=(const LogHandler&) = delete;

  LogLevel threshold() const { return threshold_.load(); }
  void set_threshold(LogLevel level) { threshold_.store(level); }
  // Skips records below the threshold; emits the rest under the output's lock.
  void handle(const LogRecord& rec) EXCLUDES(lock_);
  virtual void flush() {}

 protected:
  virtual void emit(const LogRecord& rec) REQUIRES(lock_) = 0;
  Mutex lock_;

 private:
  std::atomic<LogLevel> threshold_;
};

// Writes to a file descriptor (standard error by default), one write per line.
class StreamHandler : public LogHandler {
 public:
  StreamHandler(LogLevel threshold, LineFormat fmt, int fd = 2);

 protected:
  void emit(const LogRecord& rec) override REQUIRES(lock_);

 private:
  LineFormat fmt_;
  int fd_;
};

// Appends to a file and rotates it by size: before a line that would make a non-empty
// file reach `max_bytes`, name.2 is deleted, name.1 becomes name.2, the file becomes
// name.1 and a new file is started. A write error is reported on standard error and the
// line is lost from this output only.
class RotatingFileHandler : public LogHandler {
 public:
  static constexpr int64_t kMaxBytes = 2097152;
  static constexpr int kBackups = 2;
  // Opens (creates) the file for appending; throws std::system_error when it cannot.
  RotatingFileHandler(std::string path, LogLevel threshold, LineFormat fmt,
                      int64_t max_bytes = kMaxBytes, int backups = kBackups);
  ~RotatingFileHandler() override;
  const std::string& path() const { return path_; }
  void flush() override;

 protected:
  void emit(const LogRecord& rec) override REQUIRES(lock_);

 private:
  void rotate() REQUIRES(lock_);
  std::string path_;
  LineFormat fmt_;
  int64_t max_bytes_;
  int backups_;
  int fd_ GUARDED_BY(lock_) = -1;
};

// Keeps the last MAX_LINES formatted lines ("%H:%M:%S  LEVEL    message") for a display.
class UILogHandler : public LogHandler {
 public:
  static constexpr size_t MAX_LINES = 500;
  UILogHandler();
  // A copy of the buffered lines, oldest first.
  std::vector<std::string> lines() EXCLUDES(lock_);
  void clear() EXCLUDES(lock_);

 protected:
  void emit(const LogRecord& rec) override REQUIRES(lock_);

 private:
  std::deque<std::string> buffer_ GUARDED_BY(lock_);
};

// One log line queued for the fleet server.
struct LogEntry {
  std::string level;      // INFO, WARNING, ERROR or CRITICAL
  std::string message;    // filled message, then "\n" and the exception text if any
  std::string logged_at;  // format_logged_at of the creation time
  bool operator==(const LogEntry&) const = default;
};

// Queues INFO-and-above lines for the fleet-server client, which takes them with drain().
// Keeps at most MAX_ENTRIES, dropping the oldest: the client sends only the newest few per
// push, and a queue without bound would exhaust a small board's memory while the fleet
// link is blocked.
class ScannerServerLogHandler : public LogHandler {
 public:
  static constexpr size_t MAX_ENTRIES = 10000;
  ScannerServerLogHandler();
  // Every entry queued since the previous drain, oldest first; the queue is then empty.
  // Each entry is returned by exactly one drain. Safe from any thread.
  std::vector<LogEntry> drain() EXCLUDES(_lock);

 protected:
  void emit(const LogRecord& rec) override REQUIRES(lock_);

 private:
  Mutex _lock ACQUIRED_AFTER(lock_);
  std::deque<LogEntry> _buffer GUARDED_BY(_lock);
};

class Logger {
 public:
  // Rewrites a record (typically its `msg` template) before any output sees it.
  using Filter = std::function<void(LogRecord&)>;

  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  void set_level(LogLevel level) { level_.store(level); }
  LogLevel level() const { return level_.load(); }
  bool enabled_for(LogLevel level) const {
    return static_cast<int>(level) >= static_cast<int>(level_.load());
  }
  // Whether records also reach the outputs of the ancestor loggers ("a.b" -> "a").
  void set_propagate(bool on) { propagate_.store(on); }
  bool propagate() const { return propagate_.load(); }

  template <typename... A>
  void debug(std::string_view tmpl, A&&... a) { emit_if(LogLevel::Debug, tmpl, std::forward<A>(a)...); }
  template <typename... A>
  void info(std::string_view tmpl, A&&... a) { emit_if(LogLevel::Info, tmpl, std::forward<A>(a)...); }
  template <typename... A>
  void warning(std::string_view tmpl, A&&... a) { emit_if(LogLevel::Warning, tmpl, std::forward<A>(a)...); }
  template <typename... A>
  void error(std::string_view tmpl, A&&... a) { emit_if(LogLevel::Error, tmpl, std::forward<A>(a)...); }
  template <typename... A>
  void critical(std::string_view tmpl, A&&... a) { emit_if(LogLevel::Critical, tmpl, std::forward<A>(a)...); }
  // ERROR with the text of the exception being handled (call it inside a catch block).
  template <typename... A>
  void exception(std::string_view tmpl, A&&... a) {
    if (!enabled_for(LogLevel::Error)) return;
    log(LogLevel::Error, tmpl, std::vector<FormatArg>{FormatArg(std::forward<A>(a))...},
        current_exception_text());
  }

  // The general form. Never throws.
  void log(LogLevel level, std::string_view tmpl, std::vector<FormatArg> args,
           std::string exc_text = {}) noexcept;

  // Filters run in the order added, on the logging thread, outside every lock of the
  // logger; the id removes one again.
  int add_filter(Filter f) EXCLUDES(mu_);
  // Removes a filter and WAITS until no other thread is still running it: once this
  // returns, the filter is never called again and whatever it refers to may be destroyed.
  // A filter that removes itself (or a logging call made from inside it) does not wait for
  // its own call. Do not call it while holding a lock that the filter takes: the wait would
  // never end. An unknown id is ignored.
  void remove_filter(int id) EXCLUDES(mu_);
  void add_handler(std::shared_ptr<LogHandler> h) EXCLUDES(mu_);
  void remove_handler(const std::shared_ptr<LogHandler>& h) EXCLUDES(mu_);
  std::vector<std::shared_ptr<LogHandler>> handlers() const EXCLUDES(mu_);
  bool has_handlers() const EXCLUDES(mu_);
  // Flushes every output of this logger.
  void flush() const EXCLUDES(mu_);
  // Back to a bare logger (no outputs, no filters, level Debug, propagating). For tests.
  void reset() EXCLUDES(mu_);

 private:
  template <typename... A>
  void emit_if(LogLevel level, std::string_view tmpl, A&&... a) {
    if (!enabled_for(level)) return;
    log(level, tmpl, std::vector<FormatArg>{FormatArg(std::forward<A>(a))...});
  }
  static std::string current_exception_text();

  std::string name_;
  std::atomic<LogLevel> level_{LogLevel::Debug};
  std::atomic<bool> propagate_{true};
  // One installed filter and the calls of it in progress.
  struct FilterSlot {
    int id = 0;
    Filter fn;
    int calls = 0;         // guarded by the logger's mu_
    bool removed = false;  // guarded by the logger's mu_
  };
  // Runs the filters on `rec`, counting each call so that removal can wait for it.
  void run_filters(LogRecord& rec) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::condition_variable_any filters_idle_;  // a filter call ended
  std::vector<std::shared_ptr<FilterSlot>> filters_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<LogHandler>> handlers_ GUARDED_BY(mu_);
  int next_filter_id_ GUARDED_BY(mu_) = 1;
};

// The logger of a name; the same object for the same name, for the whole process.
Logger& get_logger(const std::string& name);

// A module-level logger variable: sets the logging module up on first use, then forwards.
class LoggerRef {
 public:
  constexpr explicit LoggerRef(int which) : which_(which) {}
  Logger& get() const;
  Logger* operator->() const { return &get(); }
  operator Logger&() const { return get(); }

  template <typename... A>
  void debug(std::string_view t, A&&... a) const { get().debug(t, std::forward<A>(a)...); }
  template <typename... A>
  void info(std::string_view t, A&&... a) const { get().info(t, std::forward<A>(a)...); }
  template <typename... A>
  void warning(std::string_view t, A&&... a) const { get().warning(t, std::forward<A>(a)...); }
  template <typename... A>
  void error(std::string_view t, A&&... a) const { get().error(t, std::forward<A>(a)...); }
  template <typename... A>
  void critical(std::string_view t, A&&... a) const { get().critical(t, std::forward<A>(a)...); }
  template <typename... A>
  void exception(std::string_view t, A&&... a) const { get().exception(t, std::forward<A>(a)...); }

 private:
  int which_;
};

inline constexpr LoggerRef log{0};           // "korvel"
inline constexpr LoggerRef protocol_log{1};  // "korvel.protocol"
inline constexpr LoggerRef uploader_log{2};  // "korvel.uploader"

// The two in-memory outputs, attached to `log` and `uploader_log` (never to protocol_log).
UILogHandler& ui_log_handler();
ScannerServerLogHandler& scanner_server_log_handler();

// Runs the module initialisation once (idempotent, thread-safe). Any use of the three
// logger variables or the two handlers calls it.
void init_logging();

// Folder of the running executable.
std::string get_app_dir();
// get_app_dir()/log, created (with parents) when missing; errors ignored, path returned.
std::string get_log_dir();
// Whether "korvel_monitor.ini" beside the executable has [window] recreate_log_at_startup
// equal to "true" in any case. Missing, unreadable or malformed file: false.
bool _recreate_log_requested();
// The same reading of a given INI file.
bool _recreate_log_requested_at(const std::string& ini_path);
// Deletes a log file and every sibling named "<file>.<anything>" (its backups), the file
// first. A missing file is skipped; any other failure goes to `on_error(path, error)`.
void _delete_old_logs(const std::string& path,
                      const std::function<void(const std::string&, const std::string&)>& on_error);

// Set up the three loggers. A logger that already has an output is returned unchanged.
// Never throw: a failure costs the logger an output and is reported as a warning.
Logger& setup_logger(std::optional<std::string> log_path = std::nullopt);
Logger& setup_protocol_logger(std::optional<std::string> log_path = std::nullopt);
Logger& setup_uploader_logger(std::optional<std::string> log_path = std::nullopt);

// Flushes every output of the three loggers.
void flush_all_logs();

// For tests: strips the three loggers of their outputs and filters, sets them up again on
// the given files as at start (the buffers attached last), and empties both buffers.
void _reset_logging_for_tests(const std::string& main_path, const std::string& protocol_path,
                              const std::string& uploader_path);

}  // namespace korvel
