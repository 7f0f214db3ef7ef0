/*
 * Turns a logging call into a timed record, lets the logger's filters rewrite it, fills its
 * template and hands it to the logger's outputs, then to those of its dotted-name ancestors while
 * propagation is on. Loggers live in one process-wide map. The first use of a shared logger runs a
 * one-time set-up that opens the files and attaches two in-memory buffers shared by the main and
 * uploader loggers. A logger's mutex protects only its lists, and each output has its own lock, so
 * filters and writes run without the logger's mutex held.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "core/base/clock.h"
#include "core/base/fileio.h"
#include "core/base/thread.h"
#include "core/platform/ini.h"

namespace fs = std::filesystem;

namespace korvel {
namespace {

const char* kDefaultMainLogName = "korvel_monitor.log";

// Rounds nanoseconds to the nearest microsecond. From 999999500 ns upwards the quotient is
// 1000000, and the addition carries it into the next second.
int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + (ts.tv_nsec + 500) / 1000;
}

// Rounds down to whole seconds even before 1970: -1 us gives (-1 - 999999) / 1000000 = -1, where
// plain division would truncate to 0 and show a time one second late.
std::string asctime_text(const LogRecord& rec, const char* fmt) {
  int64_t secs = rec.created_us >= 0 ? rec.created_us / 1000000 : (rec.created_us - 999999) / 1000000;
  return format_local_time(static_cast<double>(secs), fmt);
}

// Seven is the length of "WARNING", so messages line up in a column. "CRITICAL" has eight letters,
// is not cut, and moves its message one place to the right.
std::string padded_level(LogLevel level) {
  std::string n = level_name(level);
  if (n.size() < 7) n.append(7 - n.size(), ' ');
  return n;
}

// Writes straight to descriptor 2 instead of logging. Outputs call this while their own lock is
// held, and a log call from here could come back to the same output and wait for that lock.
void report_handler_error(const std::string& what) {
  std::string text = "--- Logging error ---\n" + what + "\n";
  write_all(2, text);
}

// Gives an empty string when the link cannot be read; callers test for that and choose their own
// fallback.
std::string exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.string();
}

}  // namespace

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warning:
      return "WARNING";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Critical:
      return "CRITICAL";
  }
  // Reached only by a value cast from a number outside the enumerators; the switch covers all five
  // names.
  return "NOTSET";
}

// Trims before comparing and also takes the short forms, so " warn " gives Warning and "fatal"
// gives Critical. A numeric text such as "30" gives nullopt.
std::optional<LogLevel> parse_level(std::string_view name) {
  std::string n = to_upper(strip(name));
  if (n == "DEBUG") return LogLevel::Debug;
  if (n == "INFO") return LogLevel::Info;
  if (n == "WARNING" || n == "WARN") return LogLevel::Warning;
  if (n == "ERROR") return LogLevel::Error;
  if (n == "CRITICAL" || n == "FATAL") return LogLevel::Critical;
  return std::nullopt;
}

std::string format_record(const LogRecord& rec, LineFormat fmt) {
  std::string line;
  switch (fmt) {
    case LineFormat::Main:
      line = asctime_text(rec, "%Y-%m-%d %H:%M:%S") + "  " + padded_level(rec.level) + "  " + rec.message;
      break;
    case LineFormat::Protocol:
      line = asctime_text(rec, "%Y-%m-%d %H:%M:%S") + "  " + rec.message;
      break;
    case LineFormat::UploaderStderr:
      line = asctime_text(rec, "%Y-%m-%d %H:%M:%S") + "  " + padded_level(rec.level) + "  [uploader] " +
             rec.message;
      break;
    case LineFormat::UiTime:
      line = asctime_text(rec, "%H:%M:%S") + "  " + padded_level(rec.level) + "  " + rec.message;
      break;
  }
  // The exception text starts on its own line. One trailing newline is dropped from it so that the
  // newline added below does not leave an empty line in the log.
  if (!rec.exc_text.empty()) {
    line += "\n";
    line += rec.exc_text;
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  line += "\n";
  return line;
}

// The seconds are rounded down, which keeps the fraction between 0 and 999999 even for negative
// times: -250000 gives secs = -1 and micros = 750000, printed as 23:59:59.750000Z on the last day
// of 1969.
std::string format_logged_at(int64_t epoch_us) {
  int64_t secs = epoch_us >= 0 ? epoch_us / 1000000 : (epoch_us - 999999) / 1000000;
  int64_t micros = epoch_us - secs * 1000000;
  std::string out = format_utc_time(static_cast<double>(secs), "%Y-%m-%dT%H:%M:%S");
  if (micros != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    out += buf;
  }
  out += "Z";
  return out;
}

// ---------------------------------------------------------------------------------------
// Outputs

void LogHandler::handle(const LogRecord& rec) {
  // The threshold is atomic and is read before the lock is taken, so a record that is too low
  // never waits for a slow write in progress.
  if (static_cast<int>(rec.level) < static_cast<int>(threshold())) return;
  MutexLock lk(lock_);
  emit(rec);
}

StreamHandler::StreamHandler(LogLevel threshold, LineFormat fmt, int fd)
    : LogHandler(threshold), fmt_(fmt), fd_(fd) {}

void StreamHandler::emit(const LogRecord& rec) {
  if (!write_all(fd_, format_record(rec, fmt_))) {
    // Nowhere left to report a failing standard error.
  }
}

RotatingFileHandler::RotatingFileHandler(std::string path, LogLevel threshold, LineFormat fmt,
                                         int64_t max_bytes, int backups)
    : LogHandler(threshold), path_(std::move(path)), fmt_(fmt), max_bytes_(max_bytes), backups_(backups) {
  // O_APPEND puts each write at the current end of the file, so existing content is kept across
  // restarts. O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open log file '" + path_ + "'");
  }
  struct stat st{};
  // A device such as /dev/null can be opened for writing but is refused here, since rotation
  // renames and unlinks the path. The descriptor is closed by hand because the destructor does not
  // run when a constructor throws.
  if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::system_error(EISDIR, std::generic_category(),
                            "not a regular file: '" + path_ + "'");
  }
  MutexLock lk(lock_);
  fd_ = fd;
}

RotatingFileHandler::~RotatingFileHandler() {
  MutexLock lk(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingFileHandler::flush() {
  // Every line is written with write(2); nothing is kept in user space.
}

// Shifts the backups from the oldest down, so no file is overwritten before it has moved. With
// three backups: .3 is deleted, .2 becomes .3, .1 becomes .2, then the live file becomes .1. With
// zero backups the live file is simply deleted. Afterwards fd_ is either a fresh descriptor or -1,
// which emit() must check.
void RotatingFileHandler::rotate() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (backups_ > 0) {
    for (int i = backups_ - 1; i >= 1; --i) {
      std::string src = path_ + "." + std::to_string(i);
      std::string dst = path_ + "." + std::to_string(i + 1);
      if (i + 1 == backups_) ::unlink(dst.c_str());
      // A missing backup is normal while the log is still young, so ENOENT is not reported.
      if (::rename(src.c_str(), dst.c_str()) != 0 && errno != ENOENT) {
        report_handler_error("log rotation: cannot rename " + src + ": " + std::strerror(errno));
      }
    }
    // With a single backup the loop above has no pass, so the old .1 is removed here.
    if (backups_ == 1) ::unlink((path_ + ".1").c_str());
    std::string first = path_ + ".1";
    if (::rename(path_.c_str(), first.c_str()) != 0) {
      report_handler_error("log rotation: cannot rename " + path_ + ": " + std::strerror(errno));
    }
  } else {
    ::unlink(path_.c_str());
  }
  // If the live file could not be renamed, this opens the same file again and appends to it. Lines
  // are still kept, but the file stays over its limit and the next line tries to rotate again.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    report_handler_error("cannot reopen log file " + path_ + ": " + std::strerror(errno));
  }
}

void RotatingFileHandler::emit(const LogRecord& rec) {
  std::string line = format_record(rec, fmt_);
  if (fd_ < 0) {
    // A failed reopen after rotation: try again, the folder may be back.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      report_handler_error("log line lost (" + path_ + "): " + std::strerror(errno));
      return;
    }
  }
  struct stat st{};
  // The size is read from the open file before each line. With a limit of 2097152 and a file of
  // 2097000 bytes, a line of 151 bytes still fits and one of 152 rotates first. An empty file is
  // never rotated, so a line longer than the limit is written whole. A limit of zero or less turns
  // rotation off, and a failed fstat only skips it.
  if (max_bytes_ > 0 && fstat(fd_, &st) == 0 && st.st_size > 0 &&
      st.st_size + static_cast<int64_t>(line.size()) >= max_bytes_) {
    rotate();
    if (fd_ < 0) return;
  }
  if (!write_all(fd_, line)) {
    report_handler_error("log line lost (" + path_ + "): " + std::strerror(errno));
  }
}

UILogHandler::UILogHandler() : LogHandler(LogLevel::Info) {}

void UILogHandler::emit(const LogRecord& rec) {
  try {
    std::string line = format_record(rec, LineFormat::UiTime);
    // format_record() ends each line with a newline, so there is a character to remove. Line
    // breaks before an exception text stay, so one buffered entry may span several display lines.
    line.pop_back();  // the display adds its own line breaks
    if (buffer_.size() >= MAX_LINES) buffer_.pop_front();
    buffer_.push_back(std::move(line));
  } catch (...) {
  }
}

void UILogHandler::clear() {
  MutexLock lk(lock_);
  buffer_.clear();
}

std::vector<std::string> UILogHandler::lines() {
  MutexLock lk(lock_);
  return {buffer_.begin(), buffer_.end()};
}

ScannerServerLogHandler::ScannerServerLogHandler() : LogHandler(LogLevel::Info) {}

// Runs with lock_ already held by handle() and takes _lock second; drain() takes only _lock, so
// the two cannot block each other. The entry is built before _lock is taken, which leaves drain()
// waiting for the queue update alone.
void ScannerServerLogHandler::emit(const LogRecord& rec) {
  LogEntry e;
  e.level = level_name(rec.level);
  e.message = rec.message;
  if (!rec.exc_text.empty()) {
    e.message += "\n";
    e.message += rec.exc_text;
    if (e.message.back() == '\n') e.message.pop_back();
  }
  e.logged_at = format_logged_at(rec.created_us);
  MutexLock lk(_lock);
  if (_buffer.size() >= MAX_ENTRIES) _buffer.pop_front();
  _buffer.push_back(std::move(e));
}

std::vector<LogEntry> ScannerServerLogHandler::drain() {
  std::deque<LogEntry> taken;
  {
    MutexLock lk(_lock);
    // Swapping takes the whole queue in one short step. The entries are moved into the result
    // after the lock is released, and lines logged meanwhile go into the now empty queue for the
    // next drain.
    taken.swap(_buffer);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

// ---------------------------------------------------------------------------------------
// Loggers

std::string Logger::current_exception_text() {
  // Outside a catch block there is no current exception and the text is empty, so the record is
  // printed without a traceback.
  if (!std::current_exception()) return {};
  return "Traceback (most recent call last):\n" + describe_current_exception();
}

void Logger::log(LogLevel level, std::string_view tmpl, std::vector<FormatArg> args,
                 std::string exc_text) noexcept {
  try {
    if (!enabled_for(level)) return;
    LogRecord rec;
    rec.logger_name = name_;
    rec.level = level;
    rec.msg = std::string(tmpl);
    rec.args = std::move(args);
    rec.created_us = now_us();
    rec.exc_text = std::move(exc_text);
    rec.thread_name = current_thread_name();

    // Filters must run before the template is filled, because they may change both the template
    // and its arguments.
    run_filters(rec);
    std::vector<std::shared_ptr<LogHandler>> outputs;
    {
      MutexLock lk(mu_);
      // The list is copied so that outputs write without mu_ held. The shared pointers keep an
      // output alive even if another thread removes it before this record reaches it.
      outputs = handlers_;
    }
    try {
      rec.message = format_template(rec.msg, rec.args);
    } catch (const FormatError& e) {
      // Keep the line rather than lose it: the raw template and its arguments.
      std::vector<std::string> parts;
      for (auto& a : rec.args) parts.push_back(a.repr());
      rec.message = rec.msg + " [bad log arguments (" + e.what() + "): " + join(parts, ", ") + "]";
    }
    for (auto& h : outputs) h->handle(rec);
    if (propagate()) {
      // Walks up by cutting the name at its last dot: "korvel.uploader" leads to "korvel", which
      // has no dot and ends the walk. Only the outputs of an ancestor are used, with their own
      // thresholds; its level and filters are not consulted. An ancestor that does not exist yet
      // is created by get_logger() without outputs.
      std::string parent = name_;
      while (true) {
        size_t dot = parent.rfind('.');
        if (dot == std::string::npos) break;
        parent.resize(dot);
        Logger& p = get_logger(parent);
        for (auto& h : p.handlers()) h->handle(rec);
        if (!p.propagate()) break;
      }
    }
  } catch (...) {
    report_handler_error("logging failed in logger " + name_);
  }
}

namespace {
// Filter calls running on this thread (a filter may log, and may remove filters).
thread_local std::vector<const void*> tl_running_filters;

// Counts how often this thread is currently inside the given filter. The count exceeds one when a
// filter logs through its own logger and is entered again.
int running_here(const void* slot) {
  return static_cast<int>(std::count(tl_running_filters.begin(), tl_running_filters.end(), slot));
}
}  // namespace

// Works on a copy of the list, as a filter may add or remove filters while it runs. The call count
// goes up under the same lock that checks `removed`, so remove_filter() either stops a call from
// starting or sees it and waits. An exception from a filter is swallowed, and changes it made to
// the record before throwing remain.
void Logger::run_filters(LogRecord& rec) {
  std::vector<std::shared_ptr<FilterSlot>> slots;
  {
    MutexLock lk(mu_);
    if (filters_.empty()) return;
    slots = filters_;
  }
  for (auto& slot : slots) {
    {
      MutexLock lk(mu_);
      if (slot->removed) continue;  // removed since the copy: its owner may be gone
      ++slot->calls;
    }
    tl_running_filters.push_back(slot.get());
    try {
      slot->fn(rec);
    } catch (...) {
    }
    tl_running_filters.pop_back();
    {
      MutexLock lk(mu_);
      --slot->calls;
    }
    // Wakes remove_filter(), which may be waiting for this count to fall.
    filters_idle_.notify_all();
  }
}

int Logger::add_filter(Filter f) {
  MutexLock lk(mu_);
  int id = next_filter_id_++;
  auto slot = std::make_shared<FilterSlot>();
  slot->id = id;
  slot->fn = std::move(f);
  filters_.push_back(std::move(slot));
  return id;
}

// Erasing the slot hides it from later records, and `removed` stops a thread that copied the list
// earlier but has not started the call.
void Logger::remove_filter(int id) {
  std::shared_ptr<FilterSlot> slot;
  {
    MutexLock lk(mu_);
    for (auto it = filters_.begin(); it != filters_.end(); ++it) {
      if ((*it)->id == id) {
        slot = *it;
        filters_.erase(it);
        break;
      }
    }
    if (!slot) return;
    slot->removed = true;
  }
  // Calls already under way on other threads finish before the owner may free what the
  // filter reads; this thread's own call (a filter removing itself) is not waited for.
  const int own = running_here(slot.get());
  std::unique_lock<Mutex> lk(mu_);
  // Waits until only this thread's own calls are left. For a filter entered twice here and once on
  // another thread, calls is 3 and own is 2, so the wait ends when the other thread leaves.
  // Waiting for zero would hang a filter that removes itself.
  filters_idle_.wait(lk, [&]() NO_THREAD_SAFETY_ANALYSIS { return slot->calls <= own; });
}

void Logger::add_handler(std::shared_ptr<LogHandler> h) {
  MutexLock lk(mu_);
  // Compares pointers, so attaching the same output twice has no effect, while two separate
  // outputs on one path would both be kept.
  for (auto& existing : handlers_) {
    if (existing == h) return;
  }
  handlers_.push_back(std::move(h));
}

void Logger::remove_handler(const std::shared_ptr<LogHandler>& h) {
  MutexLock lk(mu_);
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (*it == h) {
      handlers_.erase(it);
      return;
    }
  }
}

std::vector<std::shared_ptr<LogHandler>> Logger::handlers() const {
  MutexLock lk(mu_);
  return handlers_;
}

bool Logger::has_handlers() const {
  MutexLock lk(mu_);
  return !handlers_.empty();
}

// Iterates over the copy from handlers(), so mu_ is not held during the flushes.
void Logger::flush() const {
  for (auto& h : handlers()) h->flush();
}

// Marking the slots stops filters that a running log call has copied but not started. Unlike
// remove_filter(), this does not wait for calls in progress. The id counter is kept, so an id from
// before the reset cannot match a newer filter.
void Logger::reset() {
  MutexLock lk(mu_);
  for (auto& slot : filters_) slot->removed = true;
  filters_.clear();
  handlers_.clear();
  level_.store(LogLevel::Debug);
  propagate_.store(true);
}

// The map and its mutex are allocated once and never freed, so the returned reference stays valid
// for threads that log during exit. Each logger has its own allocation and does not move when the
// map grows.
Logger& get_logger(const std::string& name) {
  static auto* mu = new std::mutex;
  static auto* loggers = new std::map<std::string, std::unique_ptr<Logger>>;
  std::lock_guard<std::mutex> lk(*mu);
  auto& slot = (*loggers)[name];
  if (!slot) slot = std::make_unique<Logger>(name);
  return *slot;
}

// ---------------------------------------------------------------------------------------
// Module set-up

namespace {

// Handlers shared by the module; never destroyed, as threads may log during exit.
std::shared_ptr<UILogHandler>& ui_handler_ptr() {
  static auto* p = new std::shared_ptr<UILogHandler>(std::make_shared<UILogHandler>());
  return *p;
}
std::shared_ptr<ScannerServerLogHandler>& server_handler_ptr() {
  static auto* p = new std::shared_ptr<ScannerServerLogHandler>(std::make_shared<ScannerServerLogHandler>());
  return *p;
}

// Indexed by the number in LoggerRef: 0 main, 1 protocol, 2 uploader. Filled by do_init(), so
// init_logging() must come before any read.
Logger* g_loggers[3] = {nullptr, nullptr, nullptr};

void report_escaped_exception(const std::string& thread_name, const std::string& error) {
  log.error("Unhandled exception in thread %s: %s", thread_name, error);
}

// Runs inside call_once, so the code called here must reach loggers through get_logger() and not
// through `log` or `uploader_log`: those call init_logging() again and would deadlock on the same
// flag. The buffers are attached after set-up, so the start-up lines reach the files and standard
// error but not the buffers.
void do_init() {
  // An exception that escapes a thread body is reported on the main log from now on.
  set_uncaught_exception_reporter(&report_escaped_exception);
  // 1. the two buffers exist before the loggers
  ui_handler_ptr();
  server_handler_ptr();
  // 2-4. the loggers
  g_loggers[0] = &setup_logger();
  g_loggers[1] = &setup_protocol_logger();
  g_loggers[2] = &setup_uploader_logger();
  // 5. the buffers hang on the main and the uploader logger only
  g_loggers[0]->add_handler(ui_handler_ptr());
  g_loggers[2]->add_handler(ui_handler_ptr());
  g_loggers[0]->add_handler(server_handler_ptr());
  g_loggers[2]->add_handler(server_handler_ptr());
}

std::once_flag& init_flag() {
  static std::once_flag flag;
  return flag;
}

}  // namespace

// Collects all names before deleting, so the directory is not changed while it is being read. For
// "a.log" the prefix is "a.log.", which matches "a.log.1" but not "a.log2". If the folder cannot
// be listed, the main file is still deleted.
void _delete_old_logs(const std::string& path,
                     const std::function<void(const std::string&, const std::string&)>& on_error) {
  std::vector<fs::path> victims;
  fs::path file(path);
  victims.push_back(file);
  std::error_code ec;
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  std::string prefix = file.filename().string() + ".";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0) {
      victims.push_back(it->path());
    }
  }
  for (auto& v : victims) {
    if (::unlink(v.c_str()) != 0 && errno != ENOENT) {
      on_error(v.string(), std::strerror(errno));
    }
  }
}

namespace {

std::string path_join(const std::string& dir, const std::string& name) {
  // An absolute name replaces the folder, so KORVEL_LOG_FILENAME may hold either a bare name,
  // placed in the log folder, or a full path.
  if (!name.empty() && name[0] == '/') return name;
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string error_text(const std::exception& e) { return e.what(); }

}  // namespace

void init_logging() { std::call_once(init_flag(), do_init); }

Logger& LoggerRef::get() const {
  init_logging();
  return *g_loggers[which_];
}

UILogHandler& ui_log_handler() {
  init_logging();
  return *ui_handler_ptr();
}

ScannerServerLogHandler& scanner_server_log_handler() {
  init_logging();
  return *server_handler_ptr();
}

std::string get_app_dir() {
  std::string exe = exe_path();
  // Without a readable executable link, the current working directory stands in for the program's
  // folder.
  if (exe.empty()) return fs::current_path().string();
  return fs::path(exe).parent_path().string();
}

std::string get_log_dir() {
  std::string dir = path_join(get_app_dir(), "log");
  std::error_code ec;
  // A failure here shows up later, when opening the log file throws and the set-up function
  // reports it as a warning.
  fs::create_directories(dir, ec);
  return dir;
}

bool _recreate_log_requested() {
  std::string exe = exe_path();
  if (exe.empty()) return false;
  return _recreate_log_requested_at((fs::path(exe).parent_path() / "korvel_monitor.ini").string());
}

bool _recreate_log_requested_at(const std::string& ini_path) {
  // The same reading as the configuration file itself: a file that the configuration
  // module would call corrupt (a key or section given twice, a stray line) asks nothing.
  std::optional<std::string> text = read_whole_file(ini_path);
  if (!text) return false;
  try {
    IniDocument doc = parse_ini(*text, ini_path);
    std::optional<std::string> value = doc.get("window", "recreate_log_at_startup");
    // Only the word "true" counts; values such as "1" or "yes", and a missing key, leave the old
    // logs in place.
    return value && to_lower(*value) == "true";
  } catch (const IniParseError&) {
    return false;
  }
}

Logger& setup_logger(std::optional<std::string> log_path) {
  Logger& lg = get_logger("korvel");
  if (lg.has_handlers()) return lg;
  lg.set_level(LogLevel::Debug);
  // Standard error is attached first, so the warnings below about old logs or an unavailable file
  // have somewhere to go.
  lg.add_handler(std::make_shared<StreamHandler>(LogLevel::Debug, LineFormat::Main));
  std::string path;
  if (log_path) {
    path = *log_path;
  } else {
    const char* env = std::getenv("KORVEL_LOG_FILENAME");
    path = path_join(get_log_dir(), env ? env : kDefaultMainLogName);
  }
  // Must come before the file is opened. Unlinking it afterwards would leave the output writing to
  // a file that no longer has a name.
  if (_recreate_log_requested()) {
    _delete_old_logs(path, [&](const std::string& p, const std::string& err) {
      lg.warning("Could not remove old log %s: %s", p, err);
    });
  }
  try {
    auto fh = std::make_shared<RotatingFileHandler>(path, LogLevel::Debug, LineFormat::Main);
    lg.add_handler(fh);
    lg.info("Logger started \xE2\x80\x94 writing to %s", path);
  } catch (const std::exception& e) {
    lg.warning("Log file unavailable (%s) \xE2\x80\x94 stderr only", error_text(e));
  }
  return lg;
}

// If the file cannot be opened, this logger has no output at all, and a later call tries again
// because has_handlers() is still false.
Logger& setup_protocol_logger(std::optional<std::string> log_path) {
  Logger& lg = get_logger("korvel.protocol");
  if (lg.has_handlers()) return lg;
  // With propagation on, the protocol records would also go to the main file, standard error and
  // both buffers.
  lg.set_propagate(false);
  // The file output accepts Debug, so this level alone decides what is recorded; lowering it at
  // run time lets Debug and Info records through.
  lg.set_level(LogLevel::Warning);
  std::string path = log_path ? *log_path : path_join(get_log_dir(), "korvel_scanner_xml.log");
  if (_recreate_log_requested()) {
    _delete_old_logs(path, [](const std::string&, const std::string&) {});
  }
  try {
    lg.add_handler(std::make_shared<RotatingFileHandler>(path, LogLevel::Debug, LineFormat::Protocol));
  } catch (const std::exception& e) {
    get_logger("korvel").warning("Protocol XML log file unavailable (%s)", error_text(e));
  }
  return lg;
}

Logger& setup_uploader_logger(std::optional<std::string> log_path) {
  Logger& lg = get_logger("korvel.uploader");
  if (lg.has_handlers()) return lg;
  lg.add_handler(std::make_shared<StreamHandler>(LogLevel::Warning, LineFormat::UploaderStderr));
  // Both buffers hang on this logger and on "korvel", so with propagation each uploader line would
  // be buffered twice, and it would also be written to the main log.
  lg.set_propagate(false);
  lg.set_level(LogLevel::Info);
  std::string path = log_path ? *log_path : path_join(get_log_dir(), "korvel_uploader.log");
  if (_recreate_log_requested()) {
    _delete_old_logs(path, [](const std::string&, const std::string&) {});
  }
  try {
    lg.add_handler(std::make_shared<RotatingFileHandler>(path, LogLevel::Debug, LineFormat::Main));
    lg.info("Uploader logger started \xE2\x80\x94 writing to %s", path);
  } catch (const std::exception& e) {
    get_logger("korvel").warning("Uploader log file unavailable (%s)", error_text(e));
  }
  return lg;
}

void _reset_logging_for_tests(const std::string& main_path, const std::string& protocol_path,
                              const std::string& uploader_path) {
  // Fills g_loggers before the loop uses it. The reset must then precede the set-up calls, which
  // return at once for a logger that still has an output and would ignore the new paths.
  init_logging();
  for (Logger* l : g_loggers) l->reset();
  setup_logger(main_path);
  setup_protocol_logger(protocol_path);
  setup_uploader_logger(uploader_path);
  g_loggers[0]->add_handler(ui_handler_ptr());
  g_loggers[2]->add_handler(ui_handler_ptr());
  g_loggers[0]->add_handler(server_handler_ptr());
  g_loggers[2]->add_handler(server_handler_ptr());
  server_handler_ptr()->drain();
  ui_handler_ptr()->clear();
}

void flush_all_logs() {
  init_logging();
  for (Logger* l : g_loggers) {
    if (l) l->flush();
  }
}

}  // namespace korvel
