/*
 * Drives the loggers with real records and checks what arrives in the log files, on captured
 * standard error and in the two in-memory buffers. The fixture points the main, protocol and
 * uploader loggers at fresh files before each of its tests and sets their levels back afterwards,
 * because get_logger hands out the same loggers to the whole program. Records left in the shared
 * buffers outlive a test, so tests that count entries empty the queue first. Rotation and filter
 * removal are tried on a handler and a logger of their own, which leaves the shared ones alone.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "core/base/thread.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Count of lines in a text.
size_t line_count(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

class LoggerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = dir_.file("trelane.log");
    proto_ = dir_.file("korvel_scanner_xml.log");
    upl_ = dir_.file("korvel_uploader.log");
    ::testing::internal::CaptureStderr();
    // The capture around this call keeps the start-up output off the console and out of what a
    // test captures later.
    _reset_logging_for_tests(main_, proto_, upl_);
    setup_err_ = ::testing::internal::GetCapturedStderr();
  }
  void TearDown() override {
    // LevelsDropRecordsAndProtocolIsSilentUntilDebug changes these levels on shared loggers.
    // Without this step a later test could lose its debug lines, or find protocol replies it does
    // not expect.
    get_logger("korvel").set_level(LogLevel::Debug);
    get_logger("korvel.protocol").set_level(LogLevel::Warning);
    get_logger("korvel.uploader").set_level(LogLevel::Info);
  }

  TempDir dir_;
  std::string main_, proto_, upl_, setup_err_;
};

// Matches date and time down to whole seconds, such as "2026-03-01 14:03:07". The patterns built
// on it go on with the two blanks that follow the stamp.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";

TEST_F(LoggerFileTest, EachLoggerWritesItsOwnLineForm) {
  ::testing::internal::CaptureStderr();
  log.info("hello %s", "world");
  log.critical("bad %d", 3);
  log.warning("w");
  // %r writes the bytes as a quoted literal, so the carriage return comes out as a backslash and
  // an "r" and cannot break the line.
  protocol_log.warning("raw %r", Bytes("STS,011\r"));
  uploader_log.warning("upload failed: %s", "timeout");
  uploader_log.info("queued");
  std::string err = ::testing::internal::GetCapturedStderr();

  std::string m = read_file(main_);
  // The three escaped bytes are one UTF-8 dash. The level is padded to seven characters and
  // followed by two blanks, so INFO has five blanks behind it, WARNING two, and CRITICAL, with
  // eight letters, also two.
  EXPECT_TRUE(std::regex_search(m, std::regex(kStamp + "  INFO     Logger started \xE2\x80\x94 writing to .*trelane\\.log\n")));
  EXPECT_TRUE(std::regex_search(m, std::regex(kStamp + "  INFO     hello world\n")));
  EXPECT_TRUE(std::regex_search(m, std::regex(kStamp + "  CRITICAL  bad 3\n")));
  EXPECT_TRUE(std::regex_search(m, std::regex(kStamp + "  WARNING  w\n")));
  EXPECT_EQ(m.find("upload"), std::string::npos);  // uploader records never reach the main log
  EXPECT_EQ(m.find("raw"), std::string::npos);

  std::string p = read_file(proto_);
  // regex_match must cover the whole file, so this also proves that the protocol log has no start
  // line and shows no level name. The four backslashes become two in the pattern, which stand for
  // one in the file.
  EXPECT_TRUE(std::regex_match(p, std::regex(kStamp + "  raw b'STS,011\\\\r'\n"))) << p;

  std::string u = read_file(upl_);
  EXPECT_TRUE(std::regex_search(u, std::regex(kStamp + "  INFO     Uploader logger started")));
  EXPECT_TRUE(std::regex_search(u, std::regex(kStamp + "  WARNING  upload failed: timeout\n")));
  EXPECT_TRUE(std::regex_search(u, std::regex(kStamp + "  INFO     queued\n")));
  // The prefix tells uploader lines apart on the shared standard error; in the uploader's own file
  // it would add nothing.
  EXPECT_EQ(u.find("[uploader]"), std::string::npos);

  // Standard error: main lines at every level, uploader WARNING+ only and prefixed.
  EXPECT_TRUE(std::regex_search(err, std::regex(kStamp + "  INFO     hello world\n")));
  EXPECT_TRUE(std::regex_search(err, std::regex(kStamp + "  WARNING  \\[uploader\\] upload failed: timeout\n")));
  // The same record was found in the uploader file above, so it is the standard error output that
  // drops it, not the logger.
  EXPECT_EQ(err.find("queued"), std::string::npos);
  EXPECT_EQ(err.find("raw"), std::string::npos);
}

TEST_F(LoggerFileTest, LevelsDropRecordsAndProtocolIsSilentUntilDebug) {
  log.debug("debug before setup");
  protocol_log.debug("reply 1");
  // A level acts on records logged after the change; "debug before setup" is already in the file
  // and stays there.
  get_logger("korvel").set_level(LogLevel::Info);
  get_logger("korvel.protocol").set_level(LogLevel::Info);
  log.debug("debug after setup");
  protocol_log.debug("reply 2");
  // The protocol logger starts at Warning, and Info is still too high for a debug record, so only
  // "reply 3" gets through.
  get_logger("korvel.protocol").set_level(LogLevel::Debug);
  protocol_log.debug("reply 3");
  std::string m = read_file(main_);
  EXPECT_NE(m.find("debug before setup"), std::string::npos);
  EXPECT_EQ(m.find("debug after setup"), std::string::npos);
  std::string p = read_file(proto_);
  EXPECT_EQ(p.find("reply 1"), std::string::npos);
  EXPECT_EQ(p.find("reply 2"), std::string::npos);
  EXPECT_NE(p.find("reply 3"), std::string::npos);
}

TEST_F(LoggerFileTest, SecondSetupChangesNothing) {
  auto before = get_logger("korvel").handlers().size();
  // A repeated setup must hand back the existing logger and ignore the new path. If it added
  // handlers again, each record would be written twice.
  Logger& again = setup_logger(dir_.file("other.log"));
  EXPECT_EQ(&again, &get_logger("korvel"));
  EXPECT_EQ(again.handlers().size(), before);
  EXPECT_EQ(setup_uploader_logger().handlers().size(), get_logger("korvel.uploader").handlers().size());
  log.info("once");
  EXPECT_EQ(read_file(dir_.file("other.log")), "");
}

TEST_F(LoggerFileTest, FilterRewritesTheMessageBeforeEveryOutput) {
  // The filter changes msg, which still holds the "%s"; the outputs below show the prefix in front
  // of the finished text "state ok".
  int id = get_logger("korvel").add_filter([](LogRecord& r) { r.msg = "[NORMAL_MODE|SS_UP] " + r.msg; });
  // Empties the queue of set-up records so that the exact count of three below holds.
  scanner_server_log_handler().drain();
  ::testing::internal::CaptureStderr();
  log.info("state %s", "ok");
  // Filters belong to one logger: this record goes into the same queue as the main ones but does
  // not pass the main logger's filter.
  uploader_log.warning("not prefixed");
  std::string err = ::testing::internal::GetCapturedStderr();
  get_logger("korvel").remove_filter(id);
  log.info("after removal");

  EXPECT_NE(read_file(main_).find("  INFO     [NORMAL_MODE|SS_UP] state ok\n"), std::string::npos);
  EXPECT_NE(err.find("  INFO     [NORMAL_MODE|SS_UP] state ok\n"), std::string::npos);
  auto entries = scanner_server_log_handler().drain();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "[NORMAL_MODE|SS_UP] state ok");
  EXPECT_EQ(entries[1].message, "not prefixed");
  EXPECT_EQ(entries[2].message, "after removal");
  auto ui = ui_log_handler().lines();
  ASSERT_GE(ui.size(), 1u);
  // The display buffer may hold older lines, so the line is counted from the end: of the last
  // three, the filtered one is the first. The display shows the time without the date.
  EXPECT_TRUE(std::regex_match(ui[ui.size() - 3], std::regex(R"(\d{2}:\d{2}:\d{2}  INFO     \[NORMAL_MODE\|SS_UP\] state ok)")));
}

TEST_F(LoggerFileTest, ExceptionTextFollowsTheMessageEverywhere) {
  scanner_server_log_handler().drain();
  try {
    throw std::runtime_error("disk gone");
  } catch (...) {
    // The call passes only the file name, so "disk gone" has to come from the exception being
    // handled. That is why it stands inside the catch block.
    log.exception("close failed for %s", "a.mp3");
  }
  std::string m = read_file(main_);
  // A dot does not match a line break, so the type and text must share one line, while ".*" allows
  // a namespace in front of runtime_error.
  EXPECT_TRUE(std::regex_search(m, std::regex(kStamp + "  ERROR    close failed for a\\.mp3\nTraceback[^\n]*\n.*runtime_error: disk gone\n")));
  auto entries = scanner_server_log_handler().drain();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "ERROR");
  // The queue entry carries the same text as the file but without the final line break, which
  // belongs to the file output.
  EXPECT_TRUE(std::regex_match(entries[0].message, std::regex("close failed for a\\.mp3\nTraceback[^\n]*\n.*runtime_error: disk gone")));
}

TEST_F(LoggerFileTest, BadArgumentsNeverLoseTheLine) {
  // Two conversions meet one argument. The unformatted text is written with a note behind it, so a
  // wrong call costs neither the record nor the caller.
  log.info("two %s %s", "only-one");
  EXPECT_NE(read_file(main_).find("two %s %s [bad log arguments"), std::string::npos);
}

TEST(LoggerSetupTest, UnusableFolderLeavesStandardErrorWithTheWarnings) {
  TempDir dir;
  // No file can be created beneath a path that is itself a regular file, so opening fails whatever
  // rights the test runs with.
  write_file(dir.file("blocker"), "a file where a folder should be");
  std::string base = dir.file("blocker") + "/";
  ::testing::internal::CaptureStderr();
  _reset_logging_for_tests(base + "main.log", base + "proto.log", base + "upl.log");
  uploader_log.warning("still visible");
  // The protocol logger has no standard error output to fall back on, so without its file the
  // record goes nowhere.
  protocol_log.warning("vanishes");
  std::string err = ::testing::internal::GetCapturedStderr();
  size_t a = err.find("Log file unavailable (");
  size_t b = err.find("Protocol XML log file unavailable (");
  size_t c = err.find("Uploader log file unavailable (");
  ASSERT_NE(a, std::string::npos) << err;
  ASSERT_NE(b, std::string::npos) << err;
  ASSERT_NE(c, std::string::npos) << err;
  // The notices come in the order main, protocol, uploader.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(err.find(") \xE2\x80\x94 stderr only\n"), std::string::npos);
  EXPECT_NE(err.find("  WARNING  [uploader] still visible\n"), std::string::npos);
  EXPECT_EQ(err.find("vanishes"), std::string::npos);
  EXPECT_EQ(get_logger("korvel").handlers().size(), 3u);  // stderr + the two buffers
  // Leave working loggers for later tests in this program.
  TempDir ok;
  _reset_logging_for_tests(ok.file("m.log"), ok.file("p.log"), ok.file("u.log"));
}

TEST(LoggerRotationTest, KeepsTwoBackupsAndDropsTheOldest) {
  TempDir dir;
  std::string path = dir.file("r.log");
  auto h = std::make_shared<RotatingFileHandler>(path, LogLevel::Debug, LineFormat::Protocol, 100, 2);
  LogRecord rec;
  rec.level = LogLevel::Info;
  // Each line is 22 (stamp + 2 blanks) + 17 + 1 = 40 bytes: two lines per file.
  for (int i = 0; i < 8; ++i) {
    rec.message = "line-" + std::to_string(i) + "-xxxxxxxxxxx";
    // The handler is called directly, without a logger, so the test fills in the finished message
    // itself.
    h->handle(rec);
  }
  std::string cur = read_file(path), one = read_file(path + ".1"), two = read_file(path + ".2");
  EXPECT_EQ(line_count(cur), 2u);
  EXPECT_NE(cur.find("line-6-"), std::string::npos);
  EXPECT_NE(cur.find("line-7-"), std::string::npos);
  EXPECT_NE(one.find("line-4-"), std::string::npos);
  EXPECT_NE(one.find("line-5-"), std::string::npos);
  EXPECT_NE(two.find("line-2-"), std::string::npos);
  EXPECT_NE(two.find("line-3-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));

  // A line longer than the limit goes whole into a file, never split, never rotated empty.
  std::string p2 = dir.file("big.log");
  auto h2 = std::make_shared<RotatingFileHandler>(p2, LogLevel::Debug, LineFormat::Protocol, 50, 2);
  rec.message = std::string(200, 'z');
  h2->handle(rec);
  EXPECT_FALSE(std::filesystem::exists(p2 + ".1"));
  EXPECT_EQ(line_count(read_file(p2)), 1u);
}

// Removal waits for a call already running on another thread: after remove_filter
// returns, nothing the filter reads may be touched again (the daemon's filter reads its
// status record, which it frees after removing the filter).
TEST(LoggerFilterTest, RemovalWaitsForCallsInProgress) {
  Logger lg("filter-test");
  // The filter holds copies of these pointers, so the events and the state live as long as the
  // filter does, whichever thread lets go last.
  auto entered = std::make_shared<Event>();
  auto finish = std::make_shared<Event>();
  auto state = std::make_shared<std::atomic<int>>(0);  // 1 running, 2 finished
  int id = lg.add_filter([=](LogRecord&) {
    if (state->load() != 0) return;
    state->store(1);
    entered->set();
    // The wait has a limit so that a failing run ends instead of hanging.
    finish->wait(10.0);
    state->store(2);
  });
  std::thread logger([&] { lg.info("from another thread"); });
  ASSERT_TRUE(entered->wait(10.0));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    lg.remove_filter(id);
    removed.store(true);
  });
  // Still inside the filter: removal must not have returned.
  EXPECT_FALSE(testsupport::wait_until([&] { return removed.load(); }, 0.2));
  // Released only after the check above; setting it earlier would let the removal return for the
  // wrong reason.
  finish->set();
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(state->load(), 2);  // the call ended before removal returned
  logger.join();

  // A filter that removes itself (or whose call logs and removes) does not wait for itself.
  std::atomic<int> calls{0};
  int self_id = 0;
  // Captures self_id by reference because the id is known only once add_filter has returned; the
  // first record is logged after that. Waiting for its own call to end would block for ever.
  self_id = lg.add_filter([&](LogRecord&) {
    ++calls;
    lg.remove_filter(self_id);
  });
  lg.info("one");
  lg.info("two");
  // "one" runs the filter, which removes itself, so "two" no longer reaches it.
  EXPECT_EQ(calls.load(), 1);
  lg.remove_filter(12345);  // unknown: ignored
}

TEST(LoggerRecreateTest, FlagReadingAndOldFileDeletion) {
  TempDir dir;
  // Pairs of file text and expected answer. The key matches in any letter case, and of the values
  // here only "true", also in any case, switches the flag on; "yes" does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[window]\nrecreate_log_at_startup = TRUE\n", true},
      {"[window]\nRecreate_Log_At_Startup: true\n", true},
      {"[window]\nrecreate_log_at_startup = yes\n", false},
      {"[window]\nrecreate_log_at_startup =\n", false},
      {"[other]\nrecreate_log_at_startup = true\n", false},
      {"recreate_log_at_startup = true\n", false},  // no section: malformed
      {"[window\nrecreate_log_at_startup = true\n", false},
      // Read as the configuration file is read: a key or section given twice, or a stray
      // line, makes the file malformed (false) ...
      {"[window]\nrecreate_log_at_startup = true\nrecreate_log_at_startup = true\n", false},
      {"[window]\nrecreate_log_at_startup = true\n[window]\nlanguage = en\n", false},
      {"[window]\nrecreate_log_at_startup = true\nstray line\n", false},
      {"[DEFAULT]\nx = 1\n[DEFAULT]\n[window]\nrecreate_log_at_startup = true\n", false},
      {"[window]\nrecreate_log_at_startup = true\n\xff\n", false},
      // ... DEFAULT supplies the value for a window section that lacks it ...
      {"[DEFAULT]\nrecreate_log_at_startup = true\n[window]\nlanguage = en\n", true},
      {"[DEFAULT]\nrecreate_log_at_startup = true\n", false},  // but no window section
      {"[DEFAULT]\nrecreate_log_at_startup = true\n[window]\nrecreate_log_at_startup = no\n",
       false},
      // ... text after the header's last "]" is ignored, and a value may go on a second line.
      {"[window] # display\nrecreate_log_at_startup = true\n", true},
      {"[window]\nrecreate_log_at_startup = true\n  more\n", false},
      {"[window]\r\nrecreate_log_at_startup = True\r\n", true},
  };
  for (const auto& [text, expected] : cases) {
    write_file(dir.file("korvel_monitor.ini"), text);
    EXPECT_EQ(_recreate_log_requested_at(dir.file("korvel_monitor.ini")), expected) << text;
  }
  EXPECT_FALSE(_recreate_log_requested_at(dir.file("missing.ini")));

  // The log itself and names that go on with a dot after "trelane.log" are deleted. "trelane.logx"
  // has no dot there and must survive.
  for (auto n : {"trelane.log", "trelane.log.1", "trelane.log.2", "trelane.log.old", "trelane.logx", "other.log"}) {
    write_file(dir.file(n), "x");
  }
  // A folder whose name matches is reported through the callback, and it must not keep the real
  // log files from being deleted.
  std::filesystem::create_directory(dir.file("trelane.log.dir"));
  std::vector<std::string> errors;
  _delete_old_logs(dir.file("trelane.log"), [&](const std::string& p, const std::string&) { errors.push_back(p); });
  for (auto n : {"trelane.log", "trelane.log.1", "trelane.log.2", "trelane.log.old"}) {
    EXPECT_FALSE(std::filesystem::exists(dir.file(n))) << n;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("trelane.logx")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("other.log")));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], dir.file("trelane.log.dir"));
}

// The input counts microseconds since 1970 in UTC. A fraction is written with six digits, so 1
// gives ".000001" and 250000 keeps its zeros, but a zero fraction is left out together with its
// point.
TEST(LogBufferTest, LoggedAtForms) {
  EXPECT_EQ(format_logged_at(1772373787250000LL), "2026-03-01T14:03:07.250000Z");
  EXPECT_EQ(format_logged_at(1772373787000000LL), "2026-03-01T14:03:07Z");
  EXPECT_EQ(format_logged_at(1772373787000001LL), "2026-03-01T14:03:07.000001Z");
}

// Takes over the fixture unchanged, to group the buffer tests under a name of their own.
class LogBufferFileTest : public LoggerFileTest {};

TEST_F(LogBufferFileTest, WhatReachesTheBuffers) {
  scanner_server_log_handler().drain();
  ui_log_handler().clear();
  // With the logger itself open to debug records, it must be the buffers that turn the debug line
  // away.
  get_logger("korvel").set_level(LogLevel::Debug);
  log.debug("debug never arrives");
  protocol_log.warning("protocol never arrives");
  uploader_log.info("uploader info arrives");
  log.warning("main warning arrives");
  auto entries = scanner_server_log_handler().drain();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "INFO");
  EXPECT_EQ(entries[0].message, "uploader info arrives");
  EXPECT_TRUE(std::regex_match(entries[0].logged_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z)")));
  EXPECT_EQ(entries[1].level, "WARNING");
  // drain hands the entries over and empties the queue, so a second call finds nothing.
  EXPECT_TRUE(scanner_server_log_handler().drain().empty());
  EXPECT_EQ(ui_log_handler().lines().size(), 2u);

  // The display keeps the newest 500 lines.
  for (int i = 1; i <= 501; ++i) log.info("n%d", i);
  auto lines = ui_log_handler().lines();
  // The two earlier lines and 501 new ones make 503, so the oldest three go: both earlier lines
  // and "n1". That leaves "n2" in front.
  ASSERT_EQ(lines.size(), UILogHandler::MAX_LINES);
  EXPECT_TRUE(ends_with(lines.front(), "  n2"));
  EXPECT_TRUE(ends_with(lines.back(), "  n501"));
}

TEST_F(LogBufferFileTest, FleetQueueKeepsOnlyTheNewestEntries) {
  scanner_server_log_handler().drain();
  get_logger("korvel").reset();  // no files, no stderr: only the queue
  // The queue handler is a shared object that this pointer does not own. The empty deleter keeps
  // the logger from destroying it when the handler is released.
  get_logger("korvel").add_handler(std::shared_ptr<ScannerServerLogHandler>(
      &scanner_server_log_handler(), [](ScannerServerLogHandler*) {}));
  const size_t total = ScannerServerLogHandler::MAX_ENTRIES + 5;
  for (size_t i = 0; i < total; ++i) log.info("e%d", i);
  auto entries = scanner_server_log_handler().drain();
  // Five entries too many push out e0 to e4, so the first one left is e5.
  ASSERT_EQ(entries.size(), ScannerServerLogHandler::MAX_ENTRIES);
  EXPECT_EQ(entries.front().message, "e5");
  EXPECT_EQ(entries.back().message, "e" + std::to_string(total - 1));
}

TEST_F(LogBufferFileTest, ConcurrentLoggingAndDrainingLosesNothing) {
  get_logger("korvel").reset();
  get_logger("korvel").add_handler(std::shared_ptr<ScannerServerLogHandler>(
      &scanner_server_log_handler(), [](ScannerServerLogHandler*) {}));
  scanner_server_log_handler().drain();
  constexpr int kThreads = 4, kPerThread = 2000;
  std::atomic<bool> done{false};
  std::vector<LogEntry> seen;
  // Only this thread touches seen until it is joined, so the vector needs no lock.
  std::thread drainer([&] {
    while (!done.load()) {
      auto part = scanner_server_log_handler().drain();
      seen.insert(seen.end(), part.begin(), part.end());
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) log.info("t%d-%d", t, i);
    });
  }
  for (auto& w : writers) w.join();
  // Set after the writers have ended, so draining goes on during the whole of the writing.
  done = true;
  drainer.join();
  // Picks up records that arrived after the drainer's last pass.
  auto rest = scanner_server_log_handler().drain();
  seen.insert(seen.end(), rest.begin(), rest.end());
  std::set<std::string> unique;
  for (auto& e : seen) unique.insert(e.message);
  // Four threads with 2000 records each make 8000. The total shows a loss and the set shows a
  // repeat: one record lost and another delivered twice would still give 8000 here, but 7999
  // below.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace korvel
