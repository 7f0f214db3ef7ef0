/*
 * Checks the settings store from its in-memory map to its INI file on disk. A typical file test
 * writes text to a temporary INI file, lets load_config lay it over the built-in defaults, then
 * compares the resulting map, the captured log and the bytes left on disk. The parameterised
 * suites share one fixture, which gives each test its own folder and clears the prompt and the
 * before-rename hook afterwards. Saving is tested by reading back, by comparing with a golden
 * file, and by cutting the save off just before the rename. The default table is computed once per
 * process, so the test that changes HOME has to read the table first.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/base/text.h"
#include "core/logger.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace korvel {
namespace {

using testsupport::read_file;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::write_file;

// The recordings folder depends on the home directory of whoever runs the tests, so the stored
// file carries a marker in its place. The marker is swapped for the folder the default table
// really holds, which lets callers compare the whole text byte for byte.
std::string golden_defaults() {
  std::string text = read_file(std::string(TRELANE_SOURCE_DIR) + "/tests/core/data/trelane_defaults.ini");
  std::string folder = CFG_DEFAULTS().get("recording", "folder");
  const std::string marker = "@HOME@/KORVEL_Recordings";
  size_t at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), folder);
  return text;
}

// Keys whose value differs from the defaults, as "section.key".
std::set<std::string> changed_keys(const ConfigMap& cfg) {
  // The walk goes over the defaults, so a key found only in cfg is not listed here; tests catch
  // that through key_count. A default key that cfg lacks reads as "<missing>" and counts as
  // changed.
  std::set<std::string> out;
  for (const auto& [section, entries] : CFG_DEFAULTS().snapshot())
    for (const auto& [key, value] : entries)
      if (cfg.get(section, key, "<missing>") != value) out.insert(section + "." + key);
  return out;
}

// ---------------------------------------------------------------------------------------

TEST(ConfigDefaultsTest, SectionsKeysAndOrder) {
  const ConfigMap& d = CFG_DEFAULTS();
  // Vectors compare element by element, so this fixes the order of the sections as well as their
  // names.
  EXPECT_EQ(d.sections(), (std::vector<std::string>{"app", "connection", "window", "maintenance",
                                                     "notifications", "recording", "s3", "ftp",
                                                     "scanner_server", "power_cycle",
                                                     "credentials", "colors", "theme"}));
  EXPECT_EQ(d.key_count(), 106u);
  EXPECT_EQ(d.keys("recording").front(), "enabled");
  EXPECT_EQ(d.keys("connection").back(), "esn");
  EXPECT_EQ(d.get("connection", "host"), "192.168.1.100");
  EXPECT_EQ(d.get("scanner_server", "host"), "");
  EXPECT_EQ(d.get("recording", "filename_mask"),
            "%ESN-%SY-%DE-%C-%F-%MOD-%TN-%RSSI-%DD-%MM-%YY %HH-%NN-%SS");
  // Only recording and s3 are on by default.
  for (const auto& section : d.sections()) {
    // Sections without an enabled switch have nothing to check and are passed over.
    if (!d.has(section, "enabled")) continue;
    bool on = section == "recording" || section == "s3";
    EXPECT_EQ(d.get(section, "enabled"), on ? "true" : "false") << section;
  }
  EXPECT_EQ(config::FILENAME_TOKENS.size(), 17u);
  EXPECT_STREQ(config::VERSION, "0.4.1.99");
}

// Writes to one built map must reach neither a second one nor the shared table; otherwise a single
// changed setting would alter what counts as a default for the rest of the process.
TEST(ConfigDefaultsTest, CopiesShareNothing) {
  ConfigMap a = build_default_config();
  ConfigMap b = build_default_config();
  a.set("connection", "host", "10.0.0.5");
  EXPECT_EQ(b.get("connection", "host"), "192.168.1.100");
  EXPECT_EQ(CFG_DEFAULTS().get("connection", "host"), "192.168.1.100");
}

TEST(ConfigDefaultsTest, RecordingsFolderFollowsHome) {
  const char* old = std::getenv("HOME");
  // The text is copied because the pointer from getenv may no longer be valid once setenv has run.
  // The optional keeps an unset HOME apart from an empty one, so the end of the test can restore
  // either state.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // The table was computed from the home directory at its first use.
  EXPECT_EQ(CFG_DEFAULTS().get("recording", "folder"),
            detail::recordings_folder_for(detail::home_directory()));

  // HOME changes only after the check above has used the default table. Were this the first use,
  // the table would be built from /home/user and keep that folder for the whole run.
  setenv("HOME", "/home/user", 1);
  EXPECT_EQ(detail::home_directory(), "/home/user");
  EXPECT_EQ(detail::recordings_folder_for(detail::home_directory()),
            "/home/user/KORVEL_Recordings");
  // A trailing slash on the home directory must not lead to a doubled one in the result.
  EXPECT_EQ(detail::recordings_folder_for(std::string("/home/user/")),
            "/home/user/KORVEL_Recordings");
  // An empty HOME counts as none: the password database answers.
  setenv("HOME", "", 1);
  std::optional<std::string> from_passwd = detail::home_directory();
  // The account running the tests may have no usable password entry, so having no value is
  // accepted; a value that is there must not be empty.
  if (from_passwd) {
    EXPECT_FALSE(from_passwd->empty());
  }
  // Without any home directory the folder beside the program stands in.
  EXPECT_EQ(detail::recordings_folder_for(std::nullopt),
            (fs::path(get_app_dir()) / "KORVEL_Recordings").string());
  // A later change of HOME does not move the table's default.
  EXPECT_NE(CFG_DEFAULTS().get("recording", "folder"), "/home/user/KORVEL_Recordings");

  if (saved) {
    setenv("HOME", saved->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

// ---------------------------------------------------------------------------------------

TEST(ConfigMapTest, OrderedSetGetHas) {
  ConfigMap m;
  m.set("b", "z", "1");
  m.set("b", "a", "2");
  m.set("a", "k", "");
  m.set("b", "z", "3");  // keeps its place
  // Order is part of the comparison. Section b comes before a because it was set first, and z
  // stays ahead of a inside b although its value was replaced later.
  EXPECT_EQ(m.snapshot(), (ConfigMap::Snapshot{{"b", {{"z", "3"}, {"a", "2"}}}, {"a", {{"k", ""}}}}));
  EXPECT_EQ(m.get("a", "k", "fb"), "");  // an empty value is a value
  EXPECT_EQ(m.get("a", "missing", "fb"), "fb");
  EXPECT_EQ(m.get("nosuch", "k", "fb"), "fb");
  EXPECT_TRUE(m.has("b", "a"));
  // The map itself tells upper from lower case. Folding key names to lower case is something
  // loading a file does, as the load cases show.
  EXPECT_FALSE(m.has("b", "A"));
  EXPECT_TRUE(m.has_section("a"));
  EXPECT_EQ(m.find("a", "missing"), std::nullopt);
}

// Without a fallback argument the getters give an optional, which is empty when the text cannot be
// read; with one they give a plain value. Spaces around a number and underscores inside it are
// accepted, so " 15 " reads as 15 and "1_000" as 1000. "32.0" is no whole number and gives the
// fallback 7, and the comma in "4,0" makes it unreadable as a float.
TEST(ConfigMapTest, ConversionsFallBackOnEmptyOrUnreadable) {
  ConfigMap m(ConfigMap::Snapshot{{"s",
                                   {{"t", "TRUE"},
                                    {"f", "False"},
                                    {"yes", "yes"},
                                    {"empty", ""},
                                    {"n", " 15 "},
                                    {"under", "1_000"},
                                    {"frac", "32.0"},
                                    {"g", "4.0"},
                                    {"bad", "4,0"}}}});
  EXPECT_EQ(m.get_bool("s", "t"), true);
  EXPECT_EQ(m.get_bool("s", "f"), false);
  EXPECT_EQ(m.get_bool("s", "yes"), std::nullopt);
  // An empty switch takes the caller's fallback here, just as a key that does not exist does on
  // the next line.
  EXPECT_TRUE(m.get_bool("s", "empty", true));
  EXPECT_FALSE(m.get_bool("s", "missing", false));
  EXPECT_EQ(m.get_int("s", "n"), 15);
  EXPECT_EQ(m.get_int("s", "under"), 1000);
  EXPECT_EQ(m.get_int("s", "frac", 7), 7);
  EXPECT_EQ(m.get_int("s", "empty", 7), 7);
  EXPECT_DOUBLE_EQ(m.get_float("s", "g", 0.0), 4.0);
  EXPECT_DOUBLE_EQ(m.get_float("s", "n", 0.0), 15.0);
  EXPECT_DOUBLE_EQ(m.get_float("s", "bad", 1.5), 1.5);
  EXPECT_EQ(m.get_float("s", "missing"), std::nullopt);
}

TEST(ConfigMapTest, SingleValuesNeverTearAcrossThreads) {
  ConfigMap cfg = build_default_config();
  // The two values differ in both letter and length, so a mix of old content with new size, or the
  // reverse, equals neither of them.
  const std::string a(200, 'a'), b(300, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string v = cfg.get("connection", "esn");
        // Empty is accepted because a reader may run before the first write and still see the
        // default.
        if (!v.empty() && v != a && v != b) ++torn;
        ConfigMap::Snapshot s = cfg.snapshot();
        // The writer changes a value and never a section, so each snapshot must hold the 13
        // default sections.
        if (s.size() != 13) ++torn;
      }
    });
  }
  // Even passes write b and odd passes write a, so the value changes on each of the 20000 writes
  // while the readers run.
  for (int i = 0; i < 20000; ++i) cfg.set("connection", "esn", i % 2 ? a : b);
  stop = true;
  // Readers are joined before torn is judged, so no late increment can be missed, and before cfg
  // and the strings they refer to go away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(cfg.key_count(), 106u);
}

// ---------------------------------------------------------------------------------------

class ConfigFileTest : public ::testing::Test {
 protected:
  // Both the prompt and the hook are set for the whole process, and the ones installed by tests
  // may refer to locals of the test body. Clearing them here also covers a test that stops early
  // at a failed ASSERT.
  void TearDown() override {
    set_corrupt_ini_prompt(nullptr);
    detail::set_before_rename_hook(nullptr);
  }
  // Must stay declared before ini_, whose initialiser calls dir_.file(); members are built in the
  // order of their declaration.
  TempDir dir_;
  std::string ini_ = dir_.file("trelane.ini");
};

// Loading alone must not leave a file behind. Defaults are written to disk by a reset or a save,
// and a file that is not there causes neither.
TEST_F(ConfigFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
  ConfigMap cfg = load_config(ini_, false);
  EXPECT_EQ(cfg, CFG_DEFAULTS());
  EXPECT_FALSE(fs::exists(ini_));
  EXPECT_FALSE(fs::exists(dir_.file("trelane.ini.bak")));
}

// Something that exists but cannot be read holds the user's settings all the same: it is
// moved aside before the defaults are written, never overwritten. (As root no permission
// bit stops a read; a folder in the file's place fails the read just as well.)
TEST_F(ConfigFileTest, UnreadableFileIsMovedAsideBeforeTheDefaults) {
  fs::create_directory(ini_);  // a folder where the file should be
  // The inner file shows later that the folder was moved as a whole: it has to turn up under
  // trelane.ini.bak with its content.
  write_file(ini_ + "/inside", "kept");
  LogCapture logs;
  EXPECT_EQ(load_config(ini_, false), CFG_DEFAULTS());
  EXPECT_EQ(read_file(dir_.file("trelane.ini.bak/inside")), "kept");
  EXPECT_EQ(read_file(ini_), golden_defaults());
  ASSERT_EQ(logs.messages().size(), 2u);
  // 21 is EISDIR on Linux, the error from reading a folder as a file. The message must carry the
  // system's reason and the path.
  EXPECT_NE(logs.messages()[0].find("[Errno 21] Is a directory: '" + ini_ + "'"), std::string::npos)
      << logs.messages()[0];
  EXPECT_EQ(logs.messages()[1], "The unreadable settings file was moved to " + dir_.file("trelane.ini.bak"));

  // A missing folder on the way is a missing file: defaults, nothing created.
  EXPECT_EQ(load_config(dir_.file("trelane.ini/sub/x.ini"), false), CFG_DEFAULTS());
  // The check above uses a path that runs through trelane.ini, by now a regular file; this one
  // runs through a folder that does not exist. The system reports these differently, yet both
  // count as having no settings file.
  EXPECT_EQ(load_config(dir_.file("none/x.ini"), false), CFG_DEFAULTS());
  EXPECT_FALSE(fs::exists(dir_.file("none")));
}

// The interactive road asks about an unreadable file as about a corrupt one.
TEST_F(ConfigFileTest, UnreadableFileTakesThePromptRoad) {
  fs::create_directory(ini_);
  std::string body;
  // Returning true agrees to the reset. The text is kept so the test can see that the question
  // names the system's error.
  set_corrupt_ini_prompt([&](const std::string&, const std::string& text) {
    body = text;
    return true;
  });
  EXPECT_EQ(load_config(ini_, true), CFG_DEFAULTS());
  EXPECT_NE(body.find("Is a directory"), std::string::npos) << body;
  EXPECT_TRUE(fs::is_directory(dir_.file("trelane.ini.bak")));
}

// One file text and what loading it must give. The changed set is exact, so a setting that moves
// without being listed fails the case. A value of "<missing>" means the key must not be in the
// record at all.
struct LoadCase {
  const char* name;
  const char* text;
  std::set<std::string> changed;  // keys that differ from the defaults
  const char* section;
  const char* key;
  const char* value;
  std::vector<std::string> warnings = {};  // "@INI@" stands for the file's path
};

// The expected messages with "@INI@" replaced by `ini`.
std::vector<std::string> with_path(std::vector<std::string> lines, const std::string& ini) {
  // The list is taken by value and edited in place. Each search resumes behind the inserted path,
  // so the loop would end even if the path itself contained the marker. 5 is the length of
  // "@INI@".
  for (std::string& l : lines) {
    for (size_t at = l.find("@INI@"); at != std::string::npos; at = l.find("@INI@", at + ini.size()))
      l.replace(at, 5, ini);
  }
  return lines;
}

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// LoadCase. It makes a failing case show its name instead of a dump of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ConfigLoadCaseTest : public ConfigFileTest, public ::testing::WithParamInterface<LoadCase> {};

// Whatever the file holds, the record keeps exactly the default sections and 106 keys: known keys
// are overlaid, unknown ones are dropped with a warning. The log must match in full, so an extra
// warning fails as well.
TEST_P(ConfigLoadCaseTest, RecordHoldsFileValuesOverDefaults) {
  const LoadCase& c = GetParam();
  write_file(ini_, c.text);
  LogCapture logs;
  ConfigMap cfg = load_config(ini_, false);
  EXPECT_EQ(cfg.sections(), CFG_DEFAULTS().sections());
  EXPECT_EQ(cfg.key_count(), 106u);
  EXPECT_EQ(changed_keys(cfg), c.changed);
  EXPECT_EQ(cfg.get(c.section, c.key, "<missing>"), c.value);
  EXPECT_EQ(logs.messages(), with_path(c.warnings, ini_));
  EXPECT_EQ(read_file(ini_), c.text);  // loading never rewrites the file
}

// Key names are folded before they are looked up, which is why Foo is reported as 'foo', while
// section names are taken as written. A DEFAULT entry reaches just the sections the file contains:
// port = 9999 with [ftp] present changes ftp.port, but leaves the ports of connection and
// scanner_server alone, since those sections are not in the file. An empty value replaces the
// default instead of falling back to it.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigLoadCaseTest,
    ::testing::Values(
        LoadCase{"known key kept, unknown dropped", "[connection]\nhost = 10.0.0.5\nFoo = 1\n",
                 {"connection.host"}, "connection", "foo", "<missing>",
                 {"Settings file @INI@: unknown key 'foo' in section 'connection' ignored -- it is "
                  "dropped at the next save"}},
        LoadCase{"key in any case", "[connection]\nHOST = 10.0.0.5\n", {"connection.host"},
                 "connection", "host", "10.0.0.5"},
        LoadCase{"section name is case-sensitive", "[Connection]\nhost = 10.0.0.5\n", {},
                 "connection", "host", "192.168.1.100",
                 {"Settings file @INI@: unknown section 'Connection' ignored -- it is dropped at the "
                  "next save"}},
        LoadCase{"empty value stays empty", "[connection]\nhost =\n", {"connection.host"},
                 "connection", "host", ""},
        LoadCase{"percent kept", "[recording]\nfilename_mask = %SY_%C\n",
                 {"recording.filename_mask"}, "recording", "filename_mask", "%SY_%C"},
        LoadCase{"colon delimiter", "[s3]\nbucket: my-bucket\n", {"s3.bucket"}, "s3", "bucket",
                 "my-bucket"},
        LoadCase{"continuation line", "[app]\nauthor = first\n  second\n", {"app.author"}, "app",
                 "author", "first\nsecond"},
        LoadCase{"DEFAULT fills a present section", "[DEFAULT]\nport = 9999\n[ftp]\nserver = x\n",
                 {"ftp.port", "ftp.server"}, "ftp", "port", "9999"},
        LoadCase{"DEFAULT ignored for an absent section", "[DEFAULT]\nhost = 1.2.3.4\n[ftp]\n",
                 {}, "connection", "host", "192.168.1.100"},
        LoadCase{"unknown section dropped", "[extra]\nhost = 1\n", {}, "extra", "host",
                 "<missing>",
                 {"Settings file @INI@: unknown section 'extra' ignored -- it is dropped at the next "
                  "save"}},
        LoadCase{"comments and blank lines", "# hi\n\n[window]\n; lvl\nlog_level = DEBUG\n\n",
                 {"window.log_level"}, "window", "log_level", "DEBUG"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) {
      // Test names may hold just letters, digits and underscores, so "key in any case" becomes
      // key_in_any_case. The cast matters because isalnum is undefined for negative char values.
      // Case names must stay distinct after this step.
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST_F(ConfigFileTest, SaveNormalisesAndDropsUnknownKeys) {
  write_file(ini_, "[connection]\nHost : 10.0.0.5\nFoo = 1\n[extra]\nx = 1\n");
  ConfigMap cfg = load_config(ini_, false);
  save_config(cfg, ini_);
  std::string text = read_file(ini_);
  // The colon and the capital H are gone after the save, and port follows host although the file
  // never gave it: the whole record is written, in default order.
  EXPECT_NE(text.find("[connection]\nhost = 10.0.0.5\nport = 50536\n"), std::string::npos);
  // Searched in lower case because that is how loading folds the key Foo; it would show up in this
  // form had it been kept.
  EXPECT_EQ(text.find("foo"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(load_config(ini_, false), cfg);
}

// The file does not exist at first, so the record is pure defaults. The golden file then pins the
// exact layout that a save writes.
TEST_F(ConfigFileTest, SavedDefaultsEqualGoldenFile) {
  save_config(load_config(ini_, false), ini_);
  EXPECT_EQ(read_file(ini_), golden_defaults());
}

// A file of nothing but the defaults is free of typos: every default reads as what its
// readers take.
TEST_F(ConfigFileTest, DefaultsLoadWithoutWarnings) {
  write_file(ini_, golden_defaults());
  LogCapture logs;
  EXPECT_EQ(load_config(ini_, false), CFG_DEFAULTS());
  // The streamed text is evaluated only when the check fails, so element 0 is never asked of an
  // empty list.
  EXPECT_TRUE(logs.messages().empty()) << logs.messages()[0];
}

// Unlike LoadCase, the warnings here start with the log level, because they are compared with
// LogCapture's lines() and not with its messages().
struct TypoCase {
  const char* name;
  const char* text;
  std::vector<std::string> warnings;  // "@INI@" stands for the file's path
};

void PrintTo(const TypoCase& c, std::ostream* os) { *os << c.name; }

class ConfigTypoTest : public ConfigFileTest, public ::testing::WithParamInterface<TypoCase> {};

// The record stays as the file says (readers apply their own fallbacks); the operator is
// told once at load about every name that is dropped and every value that will not read.
TEST_P(ConfigTypoTest, WarnsOnceForEachTypoAndKeepsTheRecord) {
  const TypoCase& c = GetParam();
  write_file(ini_, c.text);
  LogCapture logs;
  ConfigMap cfg = load_config(ini_, false);
  EXPECT_EQ(logs.lines(), with_path(c.warnings, ini_));
  // A value that cannot be read still stays in the record as written; the warning names what its
  // reader will use instead.
  EXPECT_EQ(cfg.key_count(), 106u);
  EXPECT_EQ(read_file(ini_), c.text);
  // A typo is no corruption, so nothing may be moved aside or reset.
  EXPECT_FALSE(fs::exists(dir_.file("trelane.ini.bak")));
}

// Names that are dropped are reported first, in file order; values that will not read follow in
// the order of the defaults. That is why notify_offline is named before the recording switch
// although the file has them the other way round. In the DEFAULT case, enabled = on reaches ftp
// and is reported there, while s3 has its own true and stays quiet; surprise is named once, for
// DEFAULT itself. What counts as readable depends on the key: 2.5 will do for reconnect_delay but
// not for rtsp_reconnect_attempts.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigTypoTest,
    ::testing::Values(
        TypoCase{"misspelt section", "[conection]\nhost = 10.0.0.5\nport = 1\n",
                 {"WARNING Settings file @INI@: unknown section 'conection' ignored -- it is dropped at "
                  "the next save"}},
        TypoCase{"unknown keys in file order",
                 "[connection]\nhots = 10.0.0.5\n[s3]\nbucket = b\nbukcet = b\n",
                 {"WARNING Settings file @INI@: unknown key 'hots' in section 'connection' ignored -- it "
                  "is dropped at the next save",
                  "WARNING Settings file @INI@: unknown key 'bukcet' in section 's3' ignored -- it is "
                  "dropped at the next save"}},
        TypoCase{"switch misspelt", "[connection]\nautoconnect = ture\nauto_reconnect = flase\n",
                 {"WARNING Settings file @INI@: [connection] autoconnect = 'ture' is not true or false -- "
                  "using false",
                  "WARNING Settings file @INI@: [connection] auto_reconnect = 'flase' is not true or "
                  "false -- using false"}},
        TypoCase{"switch in any case", "[connection]\nautoconnect = TRUE\nauto_reconnect = False\n", {}},
        TypoCase{"switch as a word or number",
                 "[recording]\nenabled = yes\n[notifications]\nnotify_offline = 1\n",
                 {"WARNING Settings file @INI@: [notifications] notify_offline = '1' is not true or false "
                  "-- using false",
                  "WARNING Settings file @INI@: [recording] enabled = 'yes' is not true or false -- using "
                  "false"}},
        TypoCase{"letter in a port", "[connection]\nport = 5O536\n",
                 {"WARNING Settings file @INI@: [connection] port = '5O536' is not a whole number -- using "
                  "50536"}},
        TypoCase{"fraction where a count is read",
                 "[connection]\nport = 50536.0\nrtsp_reconnect_attempts = 2.5\n",
                 {"WARNING Settings file @INI@: [connection] port = '50536.0' is not a whole number -- "
                  "using 50536",
                  "WARNING Settings file @INI@: [connection] rtsp_reconnect_attempts = '2.5' is not a "
                  "whole number -- using 5"}},
        TypoCase{"numbers as their readers take them",
                 "[connection]\nport =  50_536 \nreconnect_delay = 2.5\nrtsp_stream_check_timeout = "
                 "inf\n[recording]\ngain = -1e1\n",
                 {}},
        TypoCase{"words where seconds are read",
                 "[connection]\nreconnect_delay = soon\n[recording]\ngain = 4,0\n[power_cycle]\n"
                 "off_seconds = 5s\n",
                 {"WARNING Settings file @INI@: [connection] reconnect_delay = 'soon' is not a number -- "
                  "using 20",
                  "WARNING Settings file @INI@: [recording] gain = '4,0' is not a number -- using 4.0",
                  "WARNING Settings file @INI@: [power_cycle] off_seconds = '5s' is not a number -- using "
                  "5"}},
        TypoCase{"settings nothing stands in for",
                 "[ftp]\nport = 2l\n[power_cycle]\ngpio_line = PA2\n",
                 {"WARNING Settings file @INI@: [ftp] port = '2l' is not a whole number -- it is refused "
                  "where it is used (the default is 21)",
                  "WARNING Settings file @INI@: [power_cycle] gpio_line = 'PA2' is not a whole number -- "
                  "it is refused where it is used (the default is 226)"}},
        TypoCase{"keep or delete", "[s3]\nafter_upload = delet\n[ftp]\nafter_upload = Delete\n",
                 {"WARNING Settings file @INI@: [s3] after_upload = 'delet' is not keep or delete -- using "
                  "keep",
                  "WARNING Settings file @INI@: [ftp] after_upload = 'Delete' is not keep or delete -- "
                  "using keep"}},
        TypoCase{"empty values ask the readers' fallbacks",
                 "[connection]\nport =\n[ftp]\nport =\nafter_upload =\n", {}},
        // Their readers take an empty switch as false: recording or uploads would stop
        // without a word.
        TypoCase{"empty switches",
                 "[connection]\nautoconnect =\n[recording]\nenabled =\n[s3]\nenabled =\n",
                 {"WARNING Settings file @INI@: [connection] autoconnect = '' is not true or false -- "
                  "using false",
                  "WARNING Settings file @INI@: [recording] enabled = '' is not true or false -- using false",
                  "WARNING Settings file @INI@: [s3] enabled = '' is not true or false -- using false"}},
        // Their readers say so themselves when they use them.
        TypoCase{"readers that warn themselves",
                 "[connection]\nnetwork_ping_timeout = x\n[scanner_server]\npush_interval_seconds = x\n",
                 {}},
        // The recorder reads these only at the first recording: too late to be told.
        TypoCase{"recording settings told at load",
                 "[recording]\nresume_timeout = 8s\nmp3_bitrate = fast\n",
                 {"WARNING Settings file @INI@: [recording] resume_timeout = '8s' is not a number -- "
                  "using 8",
                  "WARNING Settings file @INI@: [recording] mp3_bitrate = 'fast' is not a whole number -- "
                  "using 32"}},
        TypoCase{"free texts are never judged",
                 "[connection]\nhost = not really a host\n"
                 "[notifications]\nsignal_api_url = https://user:Pw-Secret@gw/\n[colors]\n"
                 "row_last = red\n",
                 {}},
        TypoCase{"DEFAULT section",
                 "[DEFAULT]\nenabled = on\nport = 8443\nsurprise = 1\n[ftp]\n[s3]\nenabled = true\n",
                 {"WARNING Settings file @INI@: unknown key 'surprise' in section 'DEFAULT' ignored -- it "
                  "is dropped at the next save",
                  "WARNING Settings file @INI@: [ftp] enabled = 'on' is not true or false -- using false"}},
        // An unknown key is named, its value never: it may be a credential put in the wrong place.
        TypoCase{"secret under an unknown key", "[s3]\naws_secret_access_key = Pw-Secret-7731\n",
                 {"WARNING Settings file @INI@: unknown key 'aws_secret_access_key' in section 's3' "
                  "ignored -- it is dropped at the next save"}}),
    [](const ::testing::TestParamInfo<TypoCase>& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// A single setting and the warning it should cause. There is no name field; the test name is put
// together from section, key and value.
struct RangeCase {
  const char* section;
  const char* key;
  const char* value;
  const char* warning;  // after "[section] key = 'value' is not "; empty: none
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.section << "." << c.key << "=" << c.value; }

class ConfigRangeTest : public ConfigFileTest, public ::testing::WithParamInterface<RangeCase> {};

// A value of the right type that its reader cannot use as it is gets the same warning as a
// typo, naming the value the reader uses; the file keeps what it says.
TEST_P(ConfigRangeTest, WarnsAtLoadWithTheValueTheReaderUses) {
  const RangeCase& c = GetParam();
  const std::string text = std::string("[") + c.section + "]\n" + c.key + " = " + c.value + "\n";
  write_file(ini_, text);
  LogCapture logs;
  ConfigMap cfg = load_config(ini_, false);
  std::vector<std::string> want;
  // Looks at the first character: an empty warning means the value is fine, so the list stays
  // empty and the log must be empty too.
  if (*c.warning) {
    want.push_back(std::string("WARNING Settings file @INI@: [") + c.section + "] " + c.key + " = '" + c.value +
                   "' is not " + c.warning);
  }
  EXPECT_EQ(logs.lines(), with_path(want, ini_));
  // The record keeps the value from the file even where the warning names another one; the
  // replacement is left to the reader of the setting.
  EXPECT_EQ(cfg.get(c.section, c.key, ""), c.value);
  EXPECT_EQ(read_file(ini_), text);
}

// Most pairs sit on either side of a limit, as with port 65535, which passes, and 70000, which
// does not. The value named is not always the default: min_audio_seconds = -2 becomes 0, while inf
// goes back to 3. For mp3_bitrate, 63 goes to 64, 60 lies 4 from both 56 and 64 and takes 56, and
// 100 is held at 64. 0 and 1000001 are not rounded at all but give 32.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigRangeTest,
    ::testing::Values(
        // The scanner's UDP port: the daemon connects to 50536 instead.
        RangeCase{"connection", "port", "70000", "a port (1 to 65535) -- using 50536"},
        RangeCase{"connection", "port", "0", "a port (1 to 65535) -- using 50536"},
        RangeCase{"connection", "port", "65535", ""},
        RangeCase{"ftp", "port", "-21", "a port (1 to 65535) -- it is refused where it is used (the default is 21)"},
        RangeCase{"scanner_server", "port", "84430",
                  "a port (1 to 65535) -- it is refused where it is used (the default is 8443)"},
        // The reconnect scheduler.
        RangeCase{"connection", "reconnect_delay", "-5", "0 or more seconds -- using 20"},
        RangeCase{"connection", "reconnect_delay", "inf", "a finite number -- using 20"},
        RangeCase{"connection", "reconnect_delay", "0", ""},
        // The daemon's log level: another name is INFO (the start line still names it).
        RangeCase{"window", "log_level", "verbose", "DEBUG, INFO, WARNING, ERROR or CRITICAL -- using INFO"},
        RangeCase{"window", "log_level", "debug", ""},
        RangeCase{"window", "log_level", "Warn", ""},
        RangeCase{"window", "log_level", "FATAL", ""},
        RangeCase{"maintenance", "periodic_reboot_minutes", "0", "more than 0 minutes -- using 120"},
        RangeCase{"maintenance", "periodic_reboot_minutes", "nan", "more than 0 minutes -- using 120"},
        RangeCase{"maintenance", "periodic_reboot_minutes", "0.5", ""},
        RangeCase{"recording", "resume_timeout", "nan", "a finite number -- using 8"},
        RangeCase{"recording", "resume_timeout", "0", ""},
        // The MP3 encoder takes the nearest rate it has at 8 kHz, the lower of two as near.
        RangeCase{"recording", "mp3_bitrate", "100", "8 to 64 in steps of 8 -- using 64"},
        RangeCase{"recording", "mp3_bitrate", "63", "8 to 64 in steps of 8 -- using 64"},
        RangeCase{"recording", "mp3_bitrate", "60", "8 to 64 in steps of 8 -- using 56"},
        RangeCase{"recording", "mp3_bitrate", "12", "8 to 64 in steps of 8 -- using 8"},
        RangeCase{"recording", "mp3_bitrate", "1", "8 to 64 in steps of 8 -- using 8"},
        RangeCase{"recording", "mp3_bitrate", "0", "8 to 64 in steps of 8 -- using 32"},
        RangeCase{"recording", "mp3_bitrate", "1000001", "8 to 64 in steps of 8 -- using 32"},
        RangeCase{"recording", "mp3_bitrate", "48", ""},
        RangeCase{"recording", "mp3_bitrate", "64", ""},
        RangeCase{"recording", "min_audio_seconds", "-2", "0 or more seconds -- using 0 (every recording is kept)"},
        RangeCase{"recording", "min_audio_seconds", "inf", "a finite number -- using 3"},
        RangeCase{"recording", "min_audio_seconds", "0", ""},
        RangeCase{"scanner_server", "fldp_ftp_connect_retries", "1001", "0 to 1000 -- using 3"},
        RangeCase{"scanner_server", "fldp_ftp_connect_retries", "0", ""},
        RangeCase{"scanner_server", "fldp_ftp_connect_retry_delay_seconds", "-1", "0 to 3600 seconds -- using 5"},
        RangeCase{"power_cycle", "off_seconds", "61", "0 to 60 seconds -- using 5"},
        RangeCase{"power_cycle", "off_seconds", "60", ""},
        RangeCase{"power_cycle", "gpio_line", "70000",
                  "a line number (0 to 65535) -- it is refused where it is used (the default is 226)"}),
    [](const ::testing::TestParamInfo<RangeCase>& info) {
      // Folding can make different values look alike, as -5 and .5 would, so the index is added at
      // the end to keep each test name unique.
      std::string n = std::string(info.param.section) + "_" + info.param.key + "_" + info.param.value;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n + "_" + std::to_string(info.index);
    });

// A file text that cannot be parsed and the error expected for it. "@INI@" stands for the path
// here too, but the test puts it in quotes when it fills it in.
struct CorruptCase {
  const char* name;
  const char* text;
  const char* error;
};

void PrintTo(const CorruptCase& c, std::ostream* os) { *os << c.name; }

class ConfigCorruptTest : public ConfigFileTest, public ::testing::WithParamInterface<CorruptCase> {};

// Follows a reset from start to end without a prompt: defaults are returned, the old text is moved
// to the backup unchanged, and a fresh default file takes its place.
TEST_P(ConfigCorruptTest, WarnsBacksUpAndResets) {
  const CorruptCase& c = GetParam();
  write_file(ini_, c.text);
  LogCapture logs;
  ConfigMap cfg = load_config(ini_, false);
  EXPECT_EQ(cfg, CFG_DEFAULTS());
  std::string error = c.error;
  size_t at = error.find("@INI@");
  if (at != std::string::npos) error.replace(at, 5, "'" + ini_ + "'");
  const std::string bak = dir_.file("trelane.ini.bak");
  // Exactly two messages in this order: first why the file was refused, then where it went. The
  // path appears bare in the brackets and quoted inside the parser's own error.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"Corrupt INI file (" + ini_ + "): " + error +
                                          " \xe2\x80\x94 resetting to defaults non-interactively "
                                          "(headless mode)",
                                      "The unreadable settings file was moved to " + bak}));
  EXPECT_EQ(read_file(bak), c.text);
  EXPECT_EQ(read_file(ini_), golden_defaults());
}

// The caller learns that the file was set aside, where it went and every refused line (the
// first ten, then how many more) by number and kind, on one line; lines the reader refused
// are described, never quoted.
TEST_F(ConfigFileTest, RefusedFileTellsTheCallerEveryRefusedLineAndWhereItWent) {
  const std::string no_entry = "neither a section header, a comment nor a key = value entry";
  std::string many = "[s3]\n";
  for (int i = 0; i < 12; ++i) many += "SECRETVALUE\n";
  std::string many_reason;
  for (int line = 2; line <= 11; ++line) many_reason += "line " + std::to_string(line) + ": " + no_entry + "; ";
  many_reason += "and 2 more lines refused";
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"key given twice", "[connection]\nhost = a\n\nHost = b\n",
       "line 4: a key given twice in one section (first on line 2)"},
      {"section given twice", "[s3]\n[ftp]\n[s3]\n", "line 3: a section header given twice (first on line 1)"},
      {"entry before any section", "token = SECRETVALUE\n[s3]\n", "line 1: text before the first section header"},
      {"lines that are no entry, each named", "[s3]\nbucket = b\nSECRETVALUE\nmore SECRETVALUE\n",
       "line 3: " + no_entry + "; line 4: " + no_entry},
      {"bytes that are not UTF-8", "[s3]\nbucket = b\nprefix = SECRETVALUE\xff\n", "line 3: bytes that are not UTF-8 text"},
      {"refused lines of several kinds", "[ftp]\npassword SECRETVALUE\nhost = h\n[s3]\nHOST = x\nhost = y\n",
       "line 2: " + no_entry + "; line 6: a key given twice in one section (first on line 5)"},
      {"more than ten", many, many_reason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(ini_, c.text);
    // Fresh for each pass, so a result left over from the case before cannot satisfy the checks.
    ConfigReset reset;
    LogCapture logs;
    EXPECT_EQ(load_config(ini_, false, &reset), CFG_DEFAULTS());
    EXPECT_TRUE(reset.happened);
    EXPECT_EQ(reset.reason, c.reason);
    for (const std::string& m : logs.messages()) {
      // The marker word sits in the text of the refused lines and would appear in the log if one
      // of them were quoted. The next check holds each message to a single line, even when ten
      // refusals are listed.
      EXPECT_EQ(m.find("SECRETVALUE"), std::string::npos) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    }
    EXPECT_EQ(reset.backup, dir_.file("trelane.ini.bak"));
    EXPECT_EQ(read_file(reset.backup), c.text);
  }
  // A file that exists but cannot be read: the system's error.
  std::filesystem::remove(ini_);
  // The last pass left a default file and a backup; both go so that a folder can take the settings
  // file's place and be moved to a free name.
  std::filesystem::remove(dir_.file("trelane.ini.bak"));
  std::filesystem::create_directory(ini_);
  ConfigReset reset;
  load_config(ini_, false, &reset);
  EXPECT_TRUE(reset.happened);
  EXPECT_EQ(reset.reason, "[Errno 21] Is a directory: '" + ini_ + "'");
  EXPECT_TRUE(std::filesystem::is_directory(reset.backup));
  // remove() deletes a folder only if it is empty, which this one is. The settings path holds a
  // regular default file again by now.
  std::filesystem::remove(reset.backup);
  // A good file and a missing one reset nothing.
  for (bool present : {true, false}) {
    // The file that is present is tried first and removed on the second pass. In both the reset
    // record must stay untouched, since callers go by happened to tell whether settings were lost.
    SCOPED_TRACE(present);
    if (present) write_file(ini_, "[s3]\nbucket = b\n");
    else std::filesystem::remove(ini_);
    ConfigReset none;
    load_config(ini_, false, &none);
    EXPECT_FALSE(none.happened);
    EXPECT_TRUE(none.reason.empty());
  }
}

// The file set aside holds what the settings file held (credentials, addresses): it is
// kept private like the file it was, whatever mode that file had.
TEST_F(ConfigFileTest, FileSetAsideIsOwnerOnly) {
  // Two modes that others can read and one that is private already; the backup must end up as 0600
  // in each case.
  for (mode_t before : {0644, 0666, 0600}) {
    write_file(ini_, "junk\n");
    // Sets the mode outright, because the mode a new file gets depends on the umask of whoever
    // runs the tests.
    ASSERT_EQ(::chmod(ini_.c_str(), before), 0);
    load_config(ini_, false);
    struct stat st {};
    ASSERT_EQ(::stat(dir_.file("trelane.ini.bak").c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits, so none of those may be left on the
    // backup either.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << before;
  }
  // A rename that finds nothing to move names no backup.
  LogCapture logs;
  fs::remove(dir_.file("trelane.ini.bak"));
  // other.ini was never written, so there is nothing to set aside. The reset must then neither
  // claim a backup in the log nor leave one on disk.
  detail::backup_and_reset_defaults(dir_.file("other.ini"));
  EXPECT_TRUE(logs.messages().empty()) << logs.messages()[0];
  EXPECT_FALSE(fs::exists(dir_.file("other.ini.bak")));
}

INSTANTIATE_TEST_SUITE_P(
    Config, ConfigCorruptTest,
    ::testing::Values(
        CorruptCase{"entry before any header", "ftp_password = hunter2\n[connection]\n",
                    "Source contains parsing errors: @INI@: line 1: text before the first section header"},
        CorruptCase{"line without delimiter", "[connection]\nhost = 10.0.0.5\nftp_password hunter2\n",
                    "Source contains parsing errors: @INI@: line 3: neither a section header, a comment nor a "
                    "key = value entry"},
        CorruptCase{"section twice", "[connection]\nhost = 1\n[connection]\nport = 2\n",
                    "Source contains parsing errors: @INI@: line 3: a section header given twice (first on line 1)"},
        CorruptCase{"key twice", "[ftp]\npassword = hunter2\nport = 2\nPassword = hunter2\n",
                    "Source contains parsing errors: @INI@: line 4: a key given twice in one section (first on "
                    "line 2)"},
        CorruptCase{"not utf8", "[connection]\nhost = \xc3\x28\n",
                    "Source contains parsing errors: @INI@: line 2: bytes that are not UTF-8 text"}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// There is one backup name and no numbering, so a second reset loses the file kept by the first.
TEST_F(ConfigFileTest, SecondResetReplacesTheBackup) {
  write_file(ini_, "junk one\n");
  load_config(ini_, false);
  write_file(ini_, "junk two\n");
  load_config(ini_, false);
  EXPECT_EQ(read_file(dir_.file("trelane.ini.bak")), "junk two\n");
  // The extension is replaced, not extended: x.cfg gives x.ini.bak, and a name without an
  // extension simply has .ini.bak added.
  EXPECT_EQ(detail::backup_path_for("/a/x.cfg"), "/a/x.ini.bak");
  EXPECT_EQ(detail::backup_path_for("/a/config"), "/a/config.ini.bak");
}

TEST_F(ConfigFileTest, ResetThatCannotWriteRaises) {
  // The defaults cannot be written into a folder that does not exist: the error passes up.
  std::string ini = dir_.file("gone/trelane.ini");
  EXPECT_EQ(load_config(ini, false), CFG_DEFAULTS());  // missing: no reset, no error
  // Called directly because load_config takes an absent file as a case for plain defaults and
  // would not get as far as a reset.
  EXPECT_THROW(detail::backup_and_reset_defaults(ini), std::system_error);
}

TEST_F(ConfigFileTest, InstalledPromptDecidesInteractively) {
  std::string title, text;
  // Stands in for a dialog: it records what it was shown and agrees to the reset. title and text
  // are captured by reference, so the later part of the test can tell whether it was asked again.
  set_corrupt_ini_prompt([&](const std::string& t, const std::string& b) {
    title = t;
    text = b;
    return true;
  });
  write_file(ini_, "junk\n");
  LogCapture logs;
  EXPECT_EQ(load_config(ini_, true), CFG_DEFAULTS());
  EXPECT_EQ(title, "Corrupt INI file");
  EXPECT_EQ(text, "The configuration file is corrupt and cannot be read:\n\n" + ini_ +
                      "\n\nError: Source contains parsing errors: '" + ini_ +
                      "': line 1: text before the first section header\n\nDo you want to reset it to default values?\n"
                      "(Your old file will be saved as korvel_monitor.ini.bak)");
  // The prompt replaces the warning; where the old file went is said all the same.
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"The unreadable settings file was moved to " + dir_.file("trelane.ini.bak")});
  EXPECT_EQ(read_file(dir_.file("trelane.ini.bak")), "junk\n");

  // The service's non-interactive load never asks.
  title.clear();
  // The prompt is still installed and title has just been emptied, so a title that stays empty
  // shows that the false flag alone kept the question from being asked.
  write_file(ini_, "junk\n");
  load_config(ini_, false);
  EXPECT_TRUE(title.empty());
}

// Asking for an interactive load is not enough: with no prompt installed there is no one to ask,
// so the load warns and resets as the headless one does.
TEST_F(ConfigFileTest, WithoutPromptInteractiveLoadActsHeadless) {
  write_file(ini_, "junk\n");
  LogCapture logs;
  EXPECT_EQ(load_config(ini_, true), CFG_DEFAULTS());
  ASSERT_EQ(logs.messages().size(), 2u);
  EXPECT_EQ(logs.messages()[0].rfind("Corrupt INI file (", 0), 0u);
}

// A plain TEST with its own folder, not the fixture. Answering no must end the process with code 1
// before anything is moved or written, so the user keeps the broken file for repair.
TEST(ConfigFileDeathTest, PromptAnsweredNoEndsTheProcess) {
  // Forked, not re-executed: a re-executed child would make a folder of its own and end
  // through _Exit without removing it. This way the one folder is the parent's.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  std::string ini = dir.file("trelane.ini");
  write_file(ini, "junk\n");
  // The statement runs in a forked child, so the prompt set there never reaches this process and
  // needs no clearing. The empty pattern accepts whatever the child writes to stderr.
  EXPECT_EXIT(
      {
        set_corrupt_ini_prompt([](const std::string&, const std::string&) { return false; });
        load_config(ini, true);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(read_file(ini), "junk\n");  // nothing touched
}

// ---------------------------------------------------------------------------------------

TEST_F(ConfigFileTest, SaveCreatesOwnerOnlyFileAndReplacesWhole) {
  // The old content is far longer than the new, so writing over it in place without cutting it
  // would leave a tail of x. The mode 0644 set next shows that the old file's mode is not carried
  // over.
  write_file(ini_, std::string(20000, 'x'));
  chmod(ini_.c_str(), 0644);
  ConfigMap cfg;
  cfg.set("app", "author", "me");
  save_config(cfg, ini_);
  EXPECT_EQ(read_file(ini_), "[app]\nauthor = me\n\n");
  struct stat st {};
  ASSERT_EQ(stat(ini_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counts the entries in the folder: one means the temporary file used by the save was not left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// Saving does not create folders on the way. The error goes up to the caller, who would otherwise
// believe the settings were stored.
TEST_F(ConfigFileTest, SaveIntoMissingFolderRaisesAndWritesNothing) {
  std::string ini = dir_.file("nosuch/trelane.ini");
  EXPECT_THROW(save_config(CFG_DEFAULTS(), ini), std::system_error);
  EXPECT_FALSE(fs::exists(dir_.file("nosuch")));
}

TEST_F(ConfigFileTest, SaveFailingBeforeRenameLeavesOldFileWhole) {
  ConfigMap old_cfg = build_default_config();
  // The old file must differ from the defaults saved next, or an overwritten file would look the
  // same as one left alone.
  old_cfg.set("connection", "autoconnect", "true");
  save_config(old_cfg, ini_);
  const std::string before = read_file(ini_);

  // The hook runs once the new content is written and just before it takes the old file's place,
  // so throwing here stops the save at its last step.
  detail::set_before_rename_hook([](const std::string&) { throw std::runtime_error("cut"); });
  EXPECT_THROW(save_config(build_default_config(), ini_), std::runtime_error);
  EXPECT_EQ(read_file(ini_), before);
  // The temporary file is gone again.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, ProcessDyingBeforeRenameLeavesOldFileWhole) {
  ConfigMap old_cfg = build_default_config();
  old_cfg.set("scanner_server", "enabled", "true");
  save_config(old_cfg, ini_);
  const std::string before = read_file(ini_);

  // A real child process is needed because a thrown error still runs cleanup code, while a process
  // that dies does not.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A power cut after the new content is on disk but before it replaced the old file.
    detail::set_before_rename_hook([](const std::string&) { _exit(0); });
    save_config(build_default_config(), ini_);
    // Reached only if the save finished without calling the hook. Code 3 then tells the parent
    // that the cut never happened, so the checks on the old file would prove nothing. _exit also
    // skips destructors, which keeps the child from removing the parent's temporary folder.
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(ini_), before);
  // Beyond equal bytes, the old file must still load, with the setting that sets it apart from the
  // defaults.
  EXPECT_EQ(load_config(ini_, false).get("scanner_server", "enabled"), "true");
}

TEST_F(ConfigFileTest, SaveThroughSymlinkReplacesTarget) {
  fs::create_directory(dir_.file("real"));
  std::string target = dir_.file("real/trelane.ini");
  write_file(target, "[app]\n");
  // A relative link target is resolved from the folder that holds the link, so this points to the
  // real/trelane.ini written above.
  fs::create_symlink("real/trelane.ini", ini_);
  save_config(CFG_DEFAULTS(), ini_);
  // Renaming a new file onto the link's own path would have turned it into a regular file and left
  // the target stale; the save has to follow the link first.
  EXPECT_TRUE(fs::is_symlink(ini_));
  EXPECT_EQ(read_file(target), golden_defaults());
}

// Outside bytes (a serial number from the scanner, a value from the fleet server) that
// would not read back are refused whole and the file stays as it was; before, a lone CR
// was written as it is and the next start reset every setting.
TEST_F(ConfigFileTest, SaveRefusesValuesThatWouldNotReadBack) {
  ConfigMap good = build_default_config();
  good.set("s3", "bucket", "my-bucket");
  save_config(good, ini_);
  const std::string before = read_file(ini_);
  using namespace std::string_literals;
  // The s suffix builds each string with its full length. A plain literal would be cut at the zero
  // byte, and "A\0B" would arrive as a harmless "A".
  for (const std::string& bad : {"ABC\r123"s, "ABC\r"s, "A\0B"s, "A\x1b"s}) {
    ConfigMap cfg = build_default_config();
    cfg.set("connection", "esn", bad);
    EXPECT_THROW(save_config(cfg, ini_), std::invalid_argument) << repr_text(bad);
    EXPECT_EQ(read_file(ini_), before);
    // Still one entry: a refused save leaves no temporary file either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(load_config(ini_, false).get("s3", "bucket"), "my-bucket");
}

// The map keeps Key and key apart, but loading folds both to key. Written out, they would be a key
// given twice in one section, and the next load would refuse the file and reset it, so the save is
// refused and the old file kept.
TEST_F(ConfigFileTest, SaveRefusesKeysThatFoldTogether) {
  save_config(CFG_DEFAULTS(), ini_);
  ConfigMap bad;
  bad.set("s", "Key", "1");
  bad.set("s", "key", "2");
  EXPECT_THROW(save_config(bad, ini_), std::invalid_argument);
  EXPECT_EQ(read_file(ini_), golden_defaults());
}

}  // namespace
}  // namespace korvel
