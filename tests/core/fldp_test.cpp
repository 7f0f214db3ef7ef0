#include "core/fldp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include "core/base/clock.h"
#include "core/base/text.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

const FakeClock kClock(1767225600.0);  // 2026-01-01T00:00:00Z

std::string created_line() {
  return "  \"created\": \"" + format_local_time(kClock.time(), "%Y-%m-%dT%H:%M:%S") + "\",\n";
}

// ---------------------------------------------------------------------------------------
// Document text

TEST(FldpFormat, EmptyPacketText) {
  EXPECT_EQ(FLDPFile{}.to_json(kClock),
            "{\n"
            "  \"format\": \"korvel_fldp\",\n"
            "  \"version\": 1,\n" +
                created_line() +
                "  \"entries\": [],\n"
                "  \"empty_fls\": [],\n"
                "  \"empty_systems\": [],\n"
                "  \"empty_depts\": [],\n"
                "  \"clear_before_apply\": false\n"
                "}");
}

TEST(FldpFormat, FullPacketTextWithSortedSetsAndEscapes) {
  FLDPFile p;
  p.entries.push_back({"Police", "City", "Dispatch", "Main", 155340000});
  p.entries.push_back({"Pölice", "Say \"hi\"", "a\\b", "tab\there\x01", -5, "", true});
  p.empty_fls = {"alpha", "Zulu", "\xC3\xA9t\xC3\xA9"};  // "été" sorts after every ASCII name
  p.empty_systems = {{"B", "A"}, {"A", "Z"}};
  p.empty_depts = {{"L", "S", "D"}};
  p.clear_before_apply = true;
  EXPECT_EQ(p.to_json(kClock),
            "{\n"
            "  \"format\": \"korvel_fldp\",\n"
            "  \"version\": 1,\n" +
                created_line() +
                "  \"entries\": [\n"
                "    {\n"
                "      \"fl_name\": \"Police\",\n"
                "      \"system\": \"City\",\n"
                "      \"dept\": \"Dispatch\",\n"
                "      \"channel\": \"Main\",\n"
                "      \"frequency_hz\": 155340000,\n"
                "      \"modulation\": \"NFM\",\n"
                "      \"avoid\": false\n"
                "    },\n"
                "    {\n"
                "      \"fl_name\": \"P\xC3\xB6lice\",\n"
                "      \"system\": \"Say \\\"hi\\\"\",\n"
                "      \"dept\": \"a\\\\b\",\n"
                "      \"channel\": \"tab\\there\\u0001\",\n"
                "      \"frequency_hz\": -5,\n"
                "      \"modulation\": \"\",\n"
                "      \"avoid\": true\n"
                "    }\n"
                "  ],\n"
                "  \"empty_fls\": [\n"
                "    \"Zulu\",\n"
                "    \"alpha\",\n"
                "    \"\xC3\xA9t\xC3\xA9\"\n"
                "  ],\n"
                "  \"empty_systems\": [\n"
                "    [\n"
                "      \"A\",\n"
                "      \"Z\"\n"
                "    ],\n"
                "    [\n"
                "      \"B\",\n"
                "      \"A\"\n"
                "    ]\n"
                "  ],\n"
                "  \"empty_depts\": [\n"
                "    [\n"
                "      \"L\",\n"
                "      \"S\",\n"
                "      \"D\"\n"
                "    ]\n"
                "  ],\n"
                "  \"clear_before_apply\": true\n"
                "}");
}

TEST(FldpFormat, EscapesEveryControlCharacterAndNothingElse) {
  FLDPFile p;
  p.empty_fls = {std::string("\x00\x08\x0c\x0a\x0d\x09\x1f\x7f/", 9)};
  std::string text = p.to_json(kClock);
  EXPECT_NE(text.find("\"\\u0000\\b\\f\\n\\r\\t\\u001f\x7f/\""), std::string::npos) << text;
}

TEST(FldpFormat, TextThatIsNotUtf8CannotBeWritten) {
  FLDPFile p;
  p.entries.push_back({"L", "S", "D", "bad \xFF", 1});
  EXPECT_THROW(p.to_json(kClock), FLDPValueError);
}

TEST(FldpFormat, RoundTripKeepsEveryValue) {
  FLDPFile p;
  p.entries.push_back({"\xE6\x97\xA5\xE6\x9C\xAC", "Syst\xC3\xA8me", "D", "Kan\xC3\xA4l", 851012500,
                       "AUTO", true});
  p.entries.push_back({"L", "S", "D", "C", 9223372036854775807LL});
  p.entries.push_back({"L", "S", "D", "C", 9223372036854775807LL});  // duplicates stay
  p.empty_fls = {"", "Empty"};
  p.empty_systems = {{"L", "Only system"}};
  p.empty_depts = {{"L", "S", "Only dept"}, {"M", "S", "D"}};
  p.clear_before_apply = true;

  std::string first = p.to_json(kClock);
  EXPECT_NE(first.find("Kan\xC3\xA4l"), std::string::npos);  // written as itself
  EXPECT_EQ(FLDPFile::from_json(first), p);

  // A second writing differs only in "created".
  FakeClock later(kClock.time() + 3661.5);
  std::string second = p.to_json(later);
  EXPECT_NE(first, second);
  auto drop_created = [](std::string s) {
    auto at = s.find("  \"created\"");
    return s.erase(at, s.find('\n', at) - at);
  };
  EXPECT_EQ(drop_created(first), drop_created(second));
  EXPECT_EQ(FLDPFile::from_json(second), p);
}

// ---------------------------------------------------------------------------------------
// Reading

TEST(FldpFormat, ReadsLenientlyWhereTheFormatAllows) {
  const FLDPFile empty;
  struct Case {
    const char* text;
    FLDPFile expected;
  };
  const Case cases[] = {
      {"{}", empty},
      {R"({"format": "korvel_fldp", "version": 1, "created": "2026-01-01T00:00:00"})", empty},
      {R"({"format": "other", "version": 2, "extra": [1, {"x": null}]})", empty},
      {R"({"entries": [{"fl_name": "L", "system": "S", "dept": "D", "channel": "C",
                        "frequency_hz": 155000000}]})",
       FLDPFile{{{"L", "S", "D", "C", 155000000, "NFM", false}}}},
      {R"({"entries": [{"avoid": true, "modulation": "AM", "frequency_hz": -1, "channel": "C",
                        "dept": "D", "system": "S", "fl_name": "L"}]})",
       FLDPFile{{{"L", "S", "D", "C", -1, "AM", true}}}},
      // a repeated member keeps its last value
      {R"({"entries": [{"fl_name": "L", "system": "S", "dept": "D", "channel": "first",
                        "channel": "second", "frequency_hz": 1}]})",
       FLDPFile{{{"L", "S", "D", "second", 1}}}},
      {R"({"clear_before_apply": false, "clear_before_apply": true})",
       FLDPFile{{}, {}, {}, {}, true}},
      // duplicated entries stay in document order; duplicated declarations collapse
      {R"({"entries": [{"fl_name": "L", "system": "S", "dept": "D", "channel": "C", "frequency_hz": 2},
                       {"fl_name": "L", "system": "S", "dept": "D", "channel": "C", "frequency_hz": 1}],
           "empty_fls": ["b", "a", "b"],
           "empty_systems": [["B", "A"], ["A", "Z"], ["B", "A"]],
           "empty_depts": [["L", "S", "D"], ["L", "S", "D"]]})",
       FLDPFile{{{"L", "S", "D", "C", 2}, {"L", "S", "D", "C", 1}},
                {"a", "b"},
                {{"A", "Z"}, {"B", "A"}},
                {{"L", "S", "D"}}}},
      {"  {\"empty_fls\": [\"\xC3\xA9t\xC3\xA9\"]}\n", FLDPFile{{}, {"\xC3\xA9t\xC3\xA9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FLDPFile::from_json(c.text), c.expected);
  }
}

TEST(FldpFormat, RejectsWhatIsNotAJsonDocument) {
  const char* texts[] = {
      "",
      "   ",
      "{",
      "{} {}",
      "{'entries': []}",
      "\xEF\xBB\xBF{}",  // a byte-order mark
      "{\"empty_fls\": [\"\xC3\x28\"]}",  // invalid UTF-8 inside a string
  };
  for (const char* t : texts) {
    SCOPED_TRACE(repr_bytes(t));
    EXPECT_THROW(FLDPFile::from_json(t), FLDPParseError);
  }
}

TEST(FldpFormat, RejectsDocumentsOfTheWrongShape) {
  const char* entry = R"("fl_name": "L", "system": "S", "dept": "D", "channel": "C")";
  auto with_entry = [&](const std::string& extra) {
    return std::string("{\"entries\": [{") + entry + extra + "}]}";
  };
  const std::string texts[] = {
      "[]",
      "\"text\"",
      "null",
      R"({"entries": null})",
      R"({"entries": 3})",
      R"({"entries": true})",
      R"({"entries": "abc"})",
      R"({"entries": {}})",
      R"({"entries": [[]]})",
      R"({"entries": ["x"]})",
      with_entry(""),                                          // no frequency_hz
      with_entry(R"(, "frequency_hz": 1, "note": "x")"),       // an unknown member
      with_entry(R"(, "frequency_hz": "155000000")"),          // a frequency as text
      with_entry(R"(, "frequency_hz": 155000000.5)"),          // with a fraction
      with_entry(R"(, "frequency_hz": 1e3)"),
      with_entry(R"(, "frequency_hz": 9223372036854775808)"),  // beyond 64 bits
      with_entry(R"(, "frequency_hz": 1, "avoid": 1)"),
      with_entry(R"(, "frequency_hz": 1, "avoid": "true")"),
      with_entry(R"(, "frequency_hz": 1, "modulation": null)"),
      R"({"entries": [{"fl_name": 1, "system": "S", "dept": "D", "channel": "C", "frequency_hz": 1}]})",
      R"({"empty_fls": null})",
      R"({"empty_fls": 1})",
      R"({"empty_fls": "abc"})",
      R"({"empty_fls": [["a"]]})",
      R"({"empty_fls": [{}]})",
      R"({"empty_fls": [1]})",
      R"({"empty_systems": false})",
      R"({"empty_systems": [null]})",
      R"({"empty_systems": [["L"]]})",
      R"({"empty_systems": [["L", "S", "D"]]})",  // three items where a pair belongs
      R"({"empty_systems": [["L", ["S"]]]})",
      R"({"empty_systems": ["LS"]})",
      R"({"empty_depts": [["L", "S"]]})",
      R"({"empty_depts": [["L", "S", {}]]})",
      R"({"empty_depts": 0})",
      // only a real true may ask for every list to be wiped
      R"({"clear_before_apply": "true"})",
      R"({"clear_before_apply": 1})",
      R"({"clear_before_apply": null})",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_THROW(FLDPFile::from_json(t), FLDPValueError);
  }
}

TEST(FldpFormat, RejectsTextsTheListFilesCannotHold) {
  const std::string names[] = {"A\tB", "A\rB", "A\nB", std::string("A\0B", 3), "A\x1b", "A\x7f",
                               "A\xC2\x85"};
  for (const auto& bad : names) {
    SCOPED_TRACE(repr_bytes(bad));
    FLDPFile p;
    p.entries.push_back({"L", "S", "D", bad, 1});
    std::string text = p.to_json(kClock);  // the document itself can carry it
    EXPECT_THROW(FLDPFile::from_json(text), FLDPValueError);
    EXPECT_THROW(p.check_texts(), FLDPValueError);

    FLDPFile q;
    q.entries.push_back({"L", "S", "D", "C", 1, bad});
    EXPECT_THROW(FLDPFile::from_json(q.to_json(kClock)), FLDPValueError);
    FLDPFile r;
    r.empty_depts = {{"L", "S", bad}};
    EXPECT_THROW(FLDPFile::from_json(r.to_json(kClock)), FLDPValueError);
  }
  FLDPFile fine;
  fine.entries.push_back({"L\xC3\xA9", "S S", "D-1", "C/2", 1, "N F M"});
  EXPECT_NO_THROW(fine.check_texts());
}

// ---------------------------------------------------------------------------------------
// Files

TEST(FldpFiles, SaveWritesTheDocumentAndLoadReadsItBack) {
  TempDir dir;
  FLDPFile p;
  p.entries.push_back({"Pölice", "S", "D", "C", 155340000, "FM", true});
  p.empty_fls = {"Empty"};
  const std::string path = dir.file("packet.fldp.json");
  p.save(path, kClock);
  EXPECT_EQ(read_file(path), p.to_json(kClock));
  EXPECT_EQ(FLDPFile::load(path), p);
  // Only the packet is left in the folder: the temporary file was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(FldpFiles, SaveReplacesAnOldFileAndKeepsItsPermissions) {
  TempDir dir;
  const std::string path = dir.file("p.fldp.json");
  write_file(path, std::string(10000, 'x'));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  FLDPFile{}.save(path, kClock);
  EXPECT_EQ(read_file(path), FLDPFile{}.to_json(kClock));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FldpFiles, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("p.fldp.json");
  write_file(path, "old");
  FLDPFile bad;
  bad.empty_fls = {"\xFF"};
  EXPECT_THROW(bad.save(path, kClock), FLDPValueError);
  EXPECT_EQ(read_file(path), "old");

  EXPECT_THROW(FLDPFile{}.save(dir.file("missing/p.fldp.json"), kClock), std::system_error);
  // The target is a folder: the rename fails and the temporary file goes away.
  std::filesystem::create_directory(dir.file("folder"));
  std::filesystem::create_directory(dir.file("folder/inner"));
  EXPECT_THROW(FLDPFile{}.save(dir.file("folder"), kClock), std::system_error);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
}

TEST(FldpFiles, LoadFailures) {
  TempDir dir;
  EXPECT_THROW(FLDPFile::load(dir.file("absent.fldp.json")), std::system_error);

  const std::string bom = dir.file("bom.fldp.json");
  write_file(bom, "\xEF\xBB\xBF" + FLDPFile{}.to_json(kClock));
  EXPECT_THROW(FLDPFile::load(bom), FLDPParseError);

  const std::string latin1 = dir.file("latin1.fldp.json");
  write_file(latin1, "{\"empty_fls\": [\"P\xF6lice\"]}");
  EXPECT_THROW(FLDPFile::load(latin1), FLDPParseError);

  const std::string empty = dir.file("empty.fldp.json");
  write_file(empty, "");
  EXPECT_THROW(FLDPFile::load(empty), FLDPParseError);
}

}  // namespace
}  // namespace korvel
