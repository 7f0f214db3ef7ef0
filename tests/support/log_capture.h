// Captures what a logger emits while the capture lives, so tests can assert on the system's
// own log lines. The output is shared with the logger: a worker thread that logs after the
// test body returned never touches freed memory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"

namespace testsupport {

struct CapturedLine {
  korvel::LogLevel level;
  std::string message;   // filled message
  std::string exc_text;  // exception text, empty when none
};

class CapturedOutput : public korvel::LogHandler {
 public:
  CapturedOutput() : LogHandler(korvel::LogLevel::Debug) {}
  std::vector<CapturedLine> records() {
    korvel::MutexLock l(mu_);
    return lines_;
  }

 protected:
  void emit(const korvel::LogRecord& rec) override REQUIRES(lock_) {
    korvel::MutexLock l(mu_);
    lines_.push_back({rec.level, rec.message, rec.exc_text});
  }

 private:
  korvel::Mutex mu_;
  std::vector<CapturedLine> lines_ GUARDED_BY(mu_);
};

class LogCapture {
 public:
  // Attaches to `logger` (the main logger when none is given) until destroyed.
  LogCapture() : LogCapture(korvel::log.get()) {}
  explicit LogCapture(korvel::Logger& logger) : logger_(logger), out_(std::make_shared<CapturedOutput>()) {
    logger_.add_handler(out_);
  }
  ~LogCapture() { logger_.remove_handler(out_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> records() { return out_->records(); }
  // Messages, each followed by "\n" and its exception text when it carries one.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(r.exc_text.empty() ? r.message : r.message + "\n" + r.exc_text);
    return out;
  }
  // "LEVEL message" per record.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& r : records()) out.push_back(std::string(korvel::level_name(r.level)) + " " + r.message);
    return out;
  }
  // Whether any message holds `text`.
  bool contains(const std::string& text) {
    for (const auto& m : messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Whether a record of `level` has exactly `message`.
  bool has(const std::string& message, korvel::LogLevel level) {
    for (const auto& r : records()) {
      if (r.level == level && r.message == message) return true;
    }
    return false;
  }
  // Messages of `level` that begin with `prefix`.
  std::vector<std::string> matching(const std::string& prefix, korvel::LogLevel level) {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level && r.message.rfind(prefix, 0) == 0) out.push_back(r.message);
    }
    return out;
  }

 private:
  korvel::Logger& logger_;
  std::shared_ptr<CapturedOutput> out_;
};

}  // namespace testsupport
