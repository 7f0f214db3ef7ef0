/*
 * Exercises a packet of scanner channels from its JSON text to the list files it changes. The
 * packet is written with a fixed clock and read back, saved and loaded through temporary folders,
 * edited by renames and deletions, and merged into parsed copies of fixture files. A small fake
 * tree then stands in for the favourites view when entries are collected from a selection. The
 * merge tests rest on the Lists helper, which holds the index and the files it names, and on row
 * builders that spell out the expected text byte by byte. Merging never clears anything by itself,
 * so a test that replaces contents has to clear first.
 */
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

// A fixed instant makes the written text predictable, since the "created" member is taken from the
// clock passed to to_json.
const FakeClock kClock(1767225600.0);  // 2026-01-01T00:00:00Z

// The stamp is in local time and carries no zone, so the expected line is computed here. A literal
// would match only on machines set to one time zone.
std::string created_line() {
  return "  \"created\": \"" + format_local_time(kClock.time(), "%Y-%m-%dT%H:%M:%S") + "\",\n";
}

// ---------------------------------------------------------------------------------------
// Document text

TEST(FldpFormat, EmptyPacketText) {
  // Empty arrays stay on one line as [], every member is written even at its default, and no line
  // end follows the closing brace.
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
  // Only five values are given here. The "NFM" and false in the expected text come from the
  // defaults of the entry type.
  p.entries.push_back({"Police", "City", "Dispatch", "Main", 155340000});
  // The explicit empty modulation must be written as "" and not turned into the default, and the
  // negative frequency shows that writing applies no range check.
  p.entries.push_back({"Pölice", "Say \"hi\"", "a\\b", "tab\there\x01", -5, "", true});
  // The order is by byte value: 'Z' is 0x5A, 'a' is 0x61 and the first byte of "é" is 0xC3, so the
  // result is Zulu, alpha, été.
  p.empty_fls = {"alpha", "Zulu", "\xC3\xA9t\xC3\xA9"};  // "été" sorts after every ASCII name
  // Pairs compare by their first item and then by their second, so A/Z is written before B/A
  // although it is given last.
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
  // The length of 9 must be given because the text begins with a NUL byte, where a constructor
  // taking only the pointer would stop. The nine bytes are seven control characters below 0x20,
  // then 0x7f and a slash.
  p.empty_fls = {std::string("\x00\x08\x0c\x0a\x0d\x09\x1f\x7f/", 9)};
  std::string text = p.to_json(kClock);
  EXPECT_NE(text.find("\"\\u0000\\b\\f\\n\\r\\t\\u001f\x7f/\""), std::string::npos) << text;
}

TEST(FldpFormat, TextThatIsNotUtf8CannotBeWritten) {
  FLDPFile p;
  // The byte 0xFF occurs in no valid UTF-8 sequence. The writer must report it instead of dropping
  // or replacing it, as the reader would then get a different name.
  p.entries.push_back({"L", "S", "D", "bad \xFF", 1});
  EXPECT_THROW(p.to_json(kClock), FLDPValueError);
}

TEST(FldpFormat, RoundTripKeepsEveryValue) {
  FLDPFile p;
  p.entries.push_back({"\xE6\x97\xA5\xE6\x9C\xAC", "Syst\xC3\xA8me", "D", "Kan\xC3\xA4l", 851012500,
                       "AUTO", true});
  // This is the largest signed 64-bit value. A path through double would round it to
  // 9223372036854775808, so the comparison below also proves that the number is handled as an
  // integer throughout.
  p.entries.push_back({"L", "S", "D", "C", 9223372036854775807LL});
  p.entries.push_back({"L", "S", "D", "C", 9223372036854775807LL});  // duplicates stay
  // An empty name is a legal declaration and differs from having no declaration, so it has to
  // survive the round trip.
  p.empty_fls = {"", "Empty"};
  p.empty_systems = {{"L", "Only system"}};
  p.empty_depts = {{"L", "S", "Only dept"}, {"M", "S", "D"}};
  p.clear_before_apply = true;

  std::string first = p.to_json(kClock);
  EXPECT_NE(first.find("Kan\xC3\xA4l"), std::string::npos);  // written as itself
  EXPECT_EQ(FLDPFile::from_json(first), p);

  // A second writing differs only in "created".
  FakeClock later(kClock.time() + 3661.5);
  // The later clock is ahead by one hour, one minute and 1.5 seconds. The stamp has whole seconds,
  // so a shift below one second might have left both texts equal.
  std::string second = p.to_json(later);
  EXPECT_NE(first, second);
  // Cuts the "created" line up to its line end, which stays behind as an empty line in both texts.
  // The string is taken by value, so the originals remain intact. If the member were absent, find
  // would return npos and erase would throw, failing the test.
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
  // A default packet is also what a document without any known member must produce.
  const FLDPFile empty;
  struct Case {
    const char* text;
    FLDPFile expected;
  };
  // The "format" and "version" values are not checked: "other" and 2 still give an empty packet.
  // Unknown members are skipped at the top level, whereas an unknown member inside an entry is an
  // error in the wrong-shape test below. Members of an entry may come in any order, and leaving
  // out modulation or avoid gives "NFM" and false.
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
  // These texts fail before their shape matters, so they raise FLDPParseError, while valid JSON
  // with wrong contents raises FLDPValueError. In the last one 0xC3 announces a two-byte
  // character, but 0x28 is no continuation byte.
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
    // Some of these texts are not valid UTF-8, so the trace shows their bytes in a printable form.
    SCOPED_TRACE(repr_bytes(t));
    EXPECT_THROW(FLDPFile::from_json(t), FLDPParseError);
  }
}

TEST(FldpFormat, RejectsDocumentsOfTheWrongShape) {
  // Holds the four required texts but no frequency, so that each case can add its own. Anything
  // passed as extra must therefore start with a comma, and the empty string gives a well-formed
  // entry that lacks one required member.
  const char* entry = R"("fl_name": "L", "system": "S", "dept": "D", "channel": "C")";
  auto with_entry = [&](const std::string& extra) {
    return std::string("{\"entries\": [{") + entry + extra + "}]}";
  };
  // The number rules concern how a value is written as well as its size: 1e3 is refused although
  // it equals 1000, and 9223372036854775808 is one above the largest accepted value. Types are
  // never converted, so 1 does not pass for true and null does not stand for a default or an empty
  // list.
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
  // The string with the NUL needs its length of 3 to keep the part after it. "\xC2\x85" is the
  // UTF-8 form of the control character U+0085, so looking for single bytes below 0x20 is not
  // enough to find them all.
  const std::string names[] = {"A\tB", "A\rB", "A\nB", std::string("A\0B", 3), "A\x1b", "A\x7f",
                               "A\xC2\x85"};
  for (const auto& bad : names) {
    SCOPED_TRACE(repr_bytes(bad));
    FLDPFile p;
    p.entries.push_back({"L", "S", "D", bad, 1});
    std::string text = p.to_json(kClock);  // the document itself can carry it
    // Reading applies the same rule as check_texts, so such a name is stopped at the document and
    // also in a packet built in memory.
    EXPECT_THROW(FLDPFile::from_json(text), FLDPValueError);
    EXPECT_THROW(p.check_texts(), FLDPValueError);

    FLDPFile q;
    // The sixth value is the modulation, which goes into the list files as text too and so falls
    // under the same check as the names.
    q.entries.push_back({"L", "S", "D", "C", 1, bad});
    EXPECT_THROW(FLDPFile::from_json(q.to_json(kClock)), FLDPValueError);
    FLDPFile r;
    r.empty_depts = {{"L", "S", bad}};
    EXPECT_THROW(FLDPFile::from_json(r.to_json(kClock)), FLDPValueError);
  }
  FLDPFile fine;
  // Accented letters, blanks, hyphens and slashes are allowed. "N F M" passes because the check
  // looks for characters that cannot be held, not for known modulation names.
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
  // The file must hold exactly the text of to_json, without an added final line end.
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
  // The old content is much longer than an empty packet, so any part of it left after the new text
  // would show up in the comparison.
  write_file(path, std::string(10000, 'x'));
  // With the common umask of 022 a newly created file gets 0644. Choosing 0640 lets the test tell
  // permissions carried over from the old file from default ones.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  FLDPFile{}.save(path, kClock);
  EXPECT_EQ(read_file(path), FLDPFile{}.to_json(kClock));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions along with the
  // set-user, set-group and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FldpFiles, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("p.fldp.json");
  write_file(path, "old");
  FLDPFile bad;
  // This packet fails while its text is being built, as 0xFF is not UTF-8, and the old file must
  // still have its content afterwards.
  bad.empty_fls = {"\xFF"};
  EXPECT_THROW(bad.save(path, kClock), FLDPValueError);
  EXPECT_EQ(read_file(path), "old");

  // save does not create missing parent folders. Problems of the file system arrive as
  // std::system_error, apart from the value errors of the packet itself.
  EXPECT_THROW(FLDPFile{}.save(dir.file("missing/p.fldp.json"), kClock), std::system_error);
  // The target is a folder: the rename fails and the temporary file goes away.
  std::filesystem::create_directory(dir.file("folder"));
  std::filesystem::create_directory(dir.file("folder/inner"));
  EXPECT_THROW(FLDPFile{}.save(dir.file("folder"), kClock), std::system_error);
  // The two items are p.fldp.json and folder. The iterator does not descend, so inner is not
  // counted, and a temporary file left by either failed save into this folder would make three.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
}

TEST(FldpFiles, LoadFailures) {
  TempDir dir;
  // A file that cannot be opened is a system error, while one that opens but holds no JSON
  // document is a parse error, as in the cases below.
  EXPECT_THROW(FLDPFile::load(dir.file("absent.fldp.json")), std::system_error);

  const std::string bom = dir.file("bom.fldp.json");
  // Everything after the three bytes of the mark is a valid document, so only the mark can cause
  // the failure.
  write_file(bom, "\xEF\xBB\xBF" + FLDPFile{}.to_json(kClock));
  EXPECT_THROW(FLDPFile::load(bom), FLDPParseError);

  const std::string latin1 = dir.file("latin1.fldp.json");
  // 0xF6 is "ö" in Latin-1. The loader must refuse it instead of guessing another encoding.
  write_file(latin1, "{\"empty_fls\": [\"P\xF6lice\"]}");
  EXPECT_THROW(FLDPFile::load(latin1), FLDPParseError);

  const std::string empty = dir.file("empty.fldp.json");
  write_file(empty, "");
  EXPECT_THROW(FLDPFile::load(empty), FLDPParseError);
}

// ---------------------------------------------------------------------------------------
// Editing

// A packet with two lists holding entries, declarations at every level and a list (C)
// that exists only through declarations.
FLDPFile editing_packet() {
  FLDPFile p;
  // The editing cases address entries by index: list A owns 0, 2 and 3, list B owns 1 and 4.
  // Changing this order means changing those cases too. Entries 1 and 4 share all four names and
  // differ only in frequency, so they also show that duplicates are kept.
  p.entries = {
      {"A", "S1", "D1", "c1", 1},
      {"B", "S1", "D1", "c2", 2},
      {"A", "S2", "D1", "c3", 3},
      {"A", "S1", "D2", "c4", 4},
      {"B", "S1", "D1", "c2", 5},
  };
  p.empty_fls = {"A", "B", "C"};
  // S1 stands under both A and B, which exposes an edit that compares the system name without its
  // list. A/S2 has an entry but no declaration, and C/S9 has a declaration but no entry.
  p.empty_systems = {{"A", "S1"}, {"B", "S1"}, {"C", "S9"}};
  // D9 is declared without holding an entry, so its changes can be seen only in this set.
  p.empty_depts = {{"A", "S1", "D1"}, {"A", "S1", "D9"}, {"B", "S1", "D1"}};
  return p;
}

TEST(FldpEditing, RenamesAndDeletes) {
  // Each case edits one fresh packet through the tested method and builds the expected one by
  // direct assignment on a second packet. Comparing whole packets also catches changes the case
  // does not mention.
  struct Case {
    const char* name;
    std::function<void(FLDPFile&)> edit;
    std::function<void(FLDPFile&)> expect;  // applied to a fresh editing_packet()
  };
  // Names are compared exactly, so renaming "a" finds nothing although a list "A" exists. An edit
  // that matches nothing leaves the packet as it was and raises no error.
  const Case cases[] = {
      {"rename_fl onto an existing list collapses the declarations",
       [](FLDPFile& p) { p.rename_fl("A", "B"); },
       [](FLDPFile& p) {
         // These are the entries of list A. Those of B already carry the name, and all of them
         // keep their positions.
         for (int i : {0, 2, 3}) p.entries[i].fl_name = "B";
         p.empty_fls = {"B", "C"};
         p.empty_systems = {{"B", "S1"}, {"C", "S9"}};
         // A/S1/D1 turns into B/S1/D1, which is already declared, so the set holds it once.
         // A/S1/D9 has no counterpart and simply moves over.
         p.empty_depts = {{"B", "S1", "D1"}, {"B", "S1", "D9"}};
       }},
      {"rename_fl of a declaration-only list", [](FLDPFile& p) { p.rename_fl("C", "X"); },
       [](FLDPFile& p) {
         p.empty_fls = {"A", "B", "X"};
         p.empty_systems = {{"A", "S1"}, {"B", "S1"}, {"X", "S9"}};
       }},
      {"rename_fl of nothing", [](FLDPFile& p) { p.rename_fl("a", "Y"); }, [](FLDPFile&) {}},
      {"rename_fl to itself", [](FLDPFile& p) { p.rename_fl("A", "A"); }, [](FLDPFile&) {}},
      {"rename_system touches only the given list",
       [](FLDPFile& p) { p.rename_system("A", "S1", "S2"); },
       [](FLDPFile& p) {
         // Entries 0 and 3 are the ones in A/S1. Entry 2 was in S2 from the start, so the two
         // systems now share a name and count as one, while B keeps its own S1.
         p.entries[0].system = "S2";
         p.entries[3].system = "S2";
         p.empty_systems = {{"A", "S2"}, {"B", "S1"}, {"C", "S9"}};
         // Declared departments carry the names of their list and system, so renaming the system
         // has to rewrite them as well, including D9 which has no entry.
         p.empty_depts = {{"A", "S2", "D1"}, {"A", "S2", "D9"}, {"B", "S1", "D1"}};
       }},
      {"rename_system of an undeclared system declares nothing",
       [](FLDPFile& p) { p.rename_system("A", "S2", "S3"); },
       [](FLDPFile& p) { p.entries[2].system = "S3"; }},
      {"rename_dept touches only the given list and system",
       [](FLDPFile& p) { p.rename_dept("A", "S1", "D1", "DX"); },
       [](FLDPFile& p) {
         // Only entry 0 lies in A/S1/D1. Entries 1 and 4 have the same system and department names
         // but belong to list B.
         p.entries[0].dept = "DX";
         p.empty_depts = {{"A", "S1", "DX"}, {"A", "S1", "D9"}, {"B", "S1", "D1"}};
       }},
      {"rename_dept of nothing", [](FLDPFile& p) { p.rename_dept("A", "S2", "D9", "DX"); },
       [](FLDPFile&) {}},
      {"delete_fl", [](FLDPFile& p) { p.delete_fl("A"); },
       [](FLDPFile& p) {
         // The braces copy both entries into a temporary list before the assignment replaces the
         // vector, so reading p.entries on the right side works.
         p.entries = {p.entries[1], p.entries[4]};
         p.empty_fls = {"B", "C"};
         p.empty_systems = {{"B", "S1"}, {"C", "S9"}};
         p.empty_depts = {{"B", "S1", "D1"}};
       }},
      {"delete_system keeps the list's declaration", [](FLDPFile& p) { p.delete_system("A", "S1"); },
       [](FLDPFile& p) {
         // Entry 2 stays because it is in A/S2. Both declared departments of A/S1 go with their
         // system, but the name A remains in empty_fls.
         p.entries = {p.entries[1], p.entries[2], p.entries[4]};
         p.empty_systems = {{"B", "S1"}, {"C", "S9"}};
         p.empty_depts = {{"B", "S1", "D1"}};
       }},
      {"delete_dept", [](FLDPFile& p) { p.delete_dept("A", "S1", "D1"); },
       [](FLDPFile& p) {
         p.entries.erase(p.entries.begin());
         p.empty_depts = {{"A", "S1", "D9"}, {"B", "S1", "D1"}};
       }},
      {"delete of nothing", [](FLDPFile& p) { p.delete_system("B", "S2"); }, [](FLDPFile&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FLDPFile actual = editing_packet();
    // True is not the default, so an edit that rebuilt the packet and lost this flag would fail
    // the comparison.
    actual.clear_before_apply = true;
    c.edit(actual);
    FLDPFile expected = editing_packet();
    expected.clear_before_apply = true;  // never touched
    c.expect(expected);
    EXPECT_EQ(actual, expected);
  }
}

// The view as text: "list/system/dept:channel=freq,..." per department, in view order.
std::vector<std::string> describe(const FLDPGroupedView& view) {
  std::vector<std::string> out;
  for (const auto& [fl, systems] : view) {
    // A list or system with nothing below it gets a line of its own, such as "C/S9". Otherwise it
    // shows only as part of the lines of its children, so an empty container is never lost from
    // the text.
    if (systems.empty()) out.push_back(fl);
    for (const auto& [sys, depts] : systems) {
      if (depts.empty()) out.push_back(fl + "/" + sys);
      for (const auto& [dept, entries] : depts) {
        // The colon marks a department even when it has no entries, so "A/S1/D9:" cannot be taken
        // for an empty system.
        std::string line = fl + "/" + sys + "/" + dept + ":";
        for (const FLDPEntry* e : entries) {
          line += e->channel + "=" + std::to_string(e->frequency_hz) + ",";
        }
        out.push_back(line);
      }
    }
  }
  return out;
}

TEST(FldpEditing, GroupedView) {
  EXPECT_TRUE(FLDPFile{}.grouped().empty());

  // In A/S1 the declarations supply D1 and D9 first, and D2 is known only from an entry. That is
  // why D9 comes before D2 in the expected view, although sorting would put it last.
  FLDPFile p = editing_packet();
  using V = std::vector<std::string>;
  // Declared containers first (in set order), then those named only by entries.
  EXPECT_EQ(describe(p.grouped()), (V{"A/S1/D1:c1=1,", "A/S1/D9:", "A/S1/D2:c4=4,",
                                      "A/S2/D1:c3=3,", "B/S1/D1:c2=2,c2=5,", "C/S9"}));

  // The view refers to the packet's own entries.
  FLDPGroupedView view = p.grouped();
  // Writing through the view changes the packet, as the view holds pointers to the entries. Adding
  // or removing entries can move or destroy them, so a view must not be used after such a change.
  view.at("A").at("S1").at("D1").front()->frequency_hz = 77;
  EXPECT_EQ(p.entries[0].frequency_hz, 77);
  // at does not create what is missing but reports the key with the project's own error type.
  EXPECT_THROW(view.at("Z"), FLDPKeyError);

  // A department declared under an undeclared list and system brings both in.
  FLDPFile q;
  q.empty_depts = {{"L", "S", "D2"}};
  q.entries = {{"L", "S", "D1", "c", 1}};
  EXPECT_EQ(describe(q.grouped()), (V{"L/S/D2:", "L/S/D1:c=1,"}));
  // Its only department deleted, an undeclared list leaves the view...
  q.empty_depts.clear();
  // The declaration of L/S/D2 had to be cleared first, because it alone would keep the list and
  // system in the view.
  q.delete_dept("L", "S", "D1");
  EXPECT_TRUE(q.grouped().empty());
  // Deleting the last department adds no declaration for the system or list above it, so the
  // packet is again equal to a new one.
  EXPECT_EQ(q, FLDPFile{});
  // ...a declared one stays as an empty map.
  FLDPFile r;
  r.empty_fls = {"L"};
  r.entries = {{"L", "S", "D", "c", 1}};
  // This removes the entry and with it the system. Since L is named in empty_fls, the list itself
  // stays visible.
  r.delete_system("L", "S");
  EXPECT_EQ(describe(r.grouped()), (V{"L"}));

  // Renaming A onto B with entries in both merges their systems in one list; duplicates stay.
  FLDPFile s;
  s.entries = {{"A", "S", "D", "c", 1}, {"B", "T", "D", "c", 2}, {"B", "S", "D", "c", 3}};
  // All entries of B now belong to A and keep their order. System S therefore shows c=1 and then
  // c=3 from two former lists, and T follows as the second system met.
  s.rename_fl("B", "A");
  EXPECT_EQ(describe(s.grouped()), (V{"A/S/D:c=1,c=3,", "A/T/D:c=2,"}));
}

// ---------------------------------------------------------------------------------------
// Merge

const std::string kData = std::string(TRELANE_SOURCE_DIR) + "/tests/core/data/fldp/";

std::string fixture(const std::string& name) { return read_file(kData + name); }

std::string tabs(const std::vector<std::string>& fields) { return join(fields, "\t"); }

// Lines joined by CR LF, each ending with CR LF.
std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// These two rows open every list file the merge creates, so a list without systems renders to
// exactly this text.
const std::string kHeaders = "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00\r\n";

std::string new_system(const std::string& name) {
  // The fields are written out in full so that a change to the built-in row fails here. The name
  // stands in the fourth field, after two empty ones.
  return tabs({"Conventional", "", "", name, "Off", "", "Conventional", "Off", "Off", "0", "Off",
               "Off", "400", "Auto", "8"});
}
std::string new_status() {
  std::vector<std::string> f{"DQKs_Status", ""};
  // The two given fields stay and 100 fields of "Off" are added, making 102 in total.
  f.resize(102, "Off");
  return tabs(f);
}
std::string new_group(const std::string& name) {
  return tabs({"C-Group", "", "", name, "Off", "0.000000", "0.000000", "0.0", "Circle", "Off",
               "Global"});
}
std::string fallback_channel(const std::string& name, const std::string& avoid,
                             const std::string& freq, const std::string& mod) {
  return tabs({"C-Freq", "", "", name, avoid, freq, mod, "", "208", "Off", "2", "0", "Off", "Auto",
               "Off", "On", "Off", "Off"});
}
// A channel row as the fixtures write them (the fallback's columns, another tone code
// where given): new channels cloned from a fixture channel look the same.
std::string fixture_channel(const std::string& name, const std::string& avoid,
                            const std::string& freq, const std::string& mod,
                            const std::string& tone = "208") {
  return tabs({"C-Freq", "", "", name, avoid, freq, mod, "", tone, "Off", "2", "0", "Off", "Auto",
               "Off", "On", "Off", "Off"});
}

// The favourites folder of the fixtures, parsed as the apply does it.
struct Lists {
  // The index and the files must stay in step: hpd is keyed by the file names that the rows of
  // flist carry. A merge changes both in place, so a test needs a new Lists for each independent
  // run.
  FListFile flist;
  HpdFiles hpd;

  Lists() : flist(FListFile::parse(fixture("f_list.cfg"))) {
    for (const auto& row : flist.entries()) {
      // Each row of the index needs a fixture file of the same name, which is read and parsed
      // here. The insertion follows the order of the index, and a test below relies on that
      // through keys().
      hpd.insert_or_assign(row->filename(), FavoritesListFile::parse(fixture(row->filename())));
    }
  }
  // Only the entries and the three sets are handed on. The clear_before_apply flag has no effect
  // here, so a caller that wants old contents gone must run clear_all_channels before. The folder
  // names matter only for numbering new files.
  void merge(const FLDPFile& p, const std::vector<std::string>& folder = {}) {
    merge_into_flist(flist, hpd, p.entries, p.empty_fls, p.empty_systems, p.empty_depts, folder);
  }
  std::string render(const std::string& name) { return hpd.at(name).render(); }
  // Every file rendered, keyed by name, the index under "f_list.cfg".
  std::map<std::string, std::string> all() {
    std::map<std::string, std::string> out{{"f_list.cfg", flist.render()}};
    for (const auto& [name, file] : hpd) out[name] = file.render();
    return out;
  }
};

// Must name the same files as the fixture index. Since whole maps are compared, a file added or
// lost by a merge fails the test just as a changed byte does.
std::map<std::string, std::string> fixture_files() {
  return {{"f_list.cfg", fixture("f_list.cfg")},
          {"f_000001.hpd", fixture("f_000001.hpd")},
          {"f_000004.hpd", fixture("f_000004.hpd")},
          {"custom.hpd", fixture("custom.hpd")}};
}

// `text` with the one line `old_line` replaced (it must be there once), or with
// `new_lines` inserted after it when `insert` is true.
std::string edit_line(const std::string& text, const std::string& old_line,
                      const std::string& new_lines, bool insert = false) {
  auto at = text.find(old_line + "\r\n");
  // These checks record a failure but do not leave the function, so the missing line is handled
  // again below before its position is used.
  EXPECT_NE(at, std::string::npos) << old_line;
  EXPECT_EQ(text.find(old_line + "\r\n", at + 1), std::string::npos) << old_line;
  if (at == std::string::npos) return text;
  std::string out = text;
  // The 2 covers the CR LF of the old line, so the insertion starts at the next line. In both
  // modes new_lines must bring its own line ends, which is why callers pass the result of crlf.
  if (insert) return out.insert(at + old_line.size() + 2, new_lines);
  return out.replace(at, old_line.size() + 2, new_lines);
}

// These rows have to equal lines of f_000001.hpd character by character and occur there once each.
// If the fixture changes, edit_line reports the row that no longer fits.
const std::string kMain = fixture_channel("Main", "Off", "155340000", "NFM");
const std::string kTac1 = fixture_channel("Tac", "Off", "155400000", "FM");
// This row ends the channels of Police/City/Dispatch, so a channel new to that department is
// expected right after it.
const std::string kTac2 = fixture_channel("Tac", "On", "155500000", "AM");
const std::string kCommon = fixture_channel("Common", "Off", "460100000", "NFM");
// This row ends the whole City system, so a new department of City is expected after it. Its tone
// field "67" differs from the default used by the other rows.
const std::string kCar1 = fixture_channel("Car 1", "Off", "154100000", "AUTO", "67");

TEST(FldpMerge, EmptyPacketAndExistingDeclarationsChangeNothing) {
  Lists lists;
  EXPECT_EQ(lists.all(), fixture_files());  // the fixtures themselves render back unchanged
  lists.merge(FLDPFile{});
  EXPECT_EQ(lists.all(), fixture_files());

  FLDPFile declared;
  declared.empty_fls = {"Police", "Custom"};
  declared.empty_systems = {{"Police", "City"}, {"Police", "County"}};
  // Talk already holds the channel Common. Declaring it as empty must neither remove that channel
  // nor add a second Talk.
  declared.empty_depts = {{"Police", "County", "Talk"}, {"Fire", "Fire Dispatch", "Ops"}};
  lists.merge(declared);
  EXPECT_EQ(lists.all(), fixture_files());
}

TEST(FldpMerge, NewListsTakeTheNextNumbers) {
  Lists lists;
  FLDPFile p;
  // New A appears twice with New B between. Both of its entries must end up in one file, with the
  // channels in the order of the packet.
  p.entries = {{"New A", "Sys", "Dept", "Ch 1", 151000000, "FM", true},
               {"New B", "Sys", "Dept", "Ch 1", 152000000},
               {"New A", "Sys", "Dept", "Ch 2", 153000000, "AM"}};
  p.empty_fls = {"Declared only"};
  lists.merge(p);

  // The highest number in the index is 4, so the new files get 5, 6 and 7. Lists named by entries
  // come first in order of appearance, and the one that is only declared follows.
  EXPECT_EQ(lists.flist.render(),
            fixture("f_list.cfg") + crlf({tabs({"F-List", "New A", "f_000005.hpd", "Off", "On", "Off"}),
                                          tabs({"F-List", "New B", "f_000006.hpd", "Off", "On", "Off"}),
                                          tabs({"F-List", "Declared only", "f_000007.hpd", "Off",
                                                "On", "Off"})}));
  // keys() gives the files in the order they were inserted, the fixture's own first and the new
  // ones after them.
  EXPECT_EQ(lists.hpd.keys(), (std::vector<std::string>{"f_000001.hpd", "f_000004.hpd", "custom.hpd",
                                                        "f_000005.hpd", "f_000006.hpd",
                                                        "f_000007.hpd"}));
  // The first channel of a new file comes from the fallback template, the second is cloned
  // from it and placed after it.
  EXPECT_EQ(lists.render("f_000005.hpd"),
            kHeaders + crlf({new_system("Sys"), new_status(), new_group("Dept"),
                             fallback_channel("Ch 1", "On", "151000000", "FM"),
                             fallback_channel("Ch 2", "Off", "153000000", "AM")}));
  EXPECT_EQ(lists.render("f_000006.hpd"),
            kHeaders + crlf({new_system("Sys"), new_status(), new_group("Dept"),
                             fallback_channel("Ch 1", "Off", "152000000", "NFM")}));
  EXPECT_EQ(lists.render("f_000007.hpd"), kHeaders);
  // Untouched files render unchanged.
  EXPECT_EQ(lists.render("f_000001.hpd"), fixture("f_000001.hpd"));
  EXPECT_EQ(lists.render("custom.hpd"), fixture("custom.hpd"));
}

TEST(FldpMerge, NewListsSkipFilesInTheFolderWithoutAnIndexRow) {
  Lists lists;
  FLDPFile p;
  p.empty_fls = {"New"};
  // Only names with the exact lower-case pattern count. The highest match is f_000009.hpd, and
  // f_000010.HPD is passed over because of its extension, so the new list gets number 10.
  lists.merge(p, {"f_list.cfg", "f_000001.hpd", "f_000009.hpd", "f_000010.HPD", "notes.txt"});
  EXPECT_TRUE(lists.hpd.contains("f_000010.hpd"));
  EXPECT_EQ(lists.flist.entries().back()->filename(), "f_000010.hpd");

  // A list file the caller holds without an index row counts the same way.
  Lists held;
  // No folder names are passed in this merge, so the 13 can come only from the held file with
  // number 12.
  held.hpd.insert_or_assign("f_000012.hpd", FavoritesListFile());
  held.merge(p);
  EXPECT_EQ(held.flist.entries().back()->filename(), "f_000013.hpd");
}

TEST(FldpMerge, IndexWithoutListsUsesTheFallbackEntry) {
  // The index has its header rows but no list, so there is no number to continue from and the
  // first file is f_000001.hpd.
  FListFile flist = FListFile::parse(kHeaders);
  HpdFiles hpd;
  merge_into_flist(flist, hpd, {}, {"Only"}, {}, {});
  EXPECT_EQ(flist.render(), kHeaders + crlf({tabs({"F-List", "Only", "f_000001.hpd", "Off", "On", "Off"})}));
  EXPECT_EQ(hpd.at("f_000001.hpd").render(), kHeaders);
}

TEST(FldpMerge, ChannelsAreUpdatedOrAddedInPlace) {
  const std::string police = fixture("f_000001.hpd");
  const std::string fire = fixture("f_000004.hpd");
  // Only the named file is compared with the expected text, and the index must come out as it was,
  // since each case adds to lists that exist already.
  struct Case {
    const char* name;
    std::vector<FLDPEntry> entries;
    std::string file;
    std::string expected;
  };
  // Positions carry most of the meaning here. A new channel goes after the last channel of its
  // department, a new department ends its system's block, and a new system ends the file. In the
  // case of inexact names, "city" becomes a system at the end, "Dispatch " a department after Car
  // 1, and "main" a channel after the second Tac. An update of a channel leaves its row where it
  // is.
  const Case cases[] = {
      {"existing channel: only avoid, frequency and modulation change",
       {{"Police", "City", "Dispatch", "Main", 155999000, "AM", true}}, "f_000001.hpd",
       edit_line(police, kMain, crlf({fixture_channel("Main", "On", "155999000", "AM")}))},
      {"two channels of one name: only the first is updated",
       {{"Police", "City", "Dispatch", "Tac", 1, "NFM"}}, "f_000001.hpd",
       edit_line(police, kTac1, crlf({fixture_channel("Tac", "Off", "1", "NFM")}))},
      {"two entries for one channel: the later values stand",
       {{"Police", "City", "Dispatch", "New", 1, "AM", true},
        {"Police", "City", "Dispatch", "New", 2, "FM", false}},
       "f_000001.hpd",
       // cloned from the department's first channel, after the department's run
       edit_line(police, kTac2, crlf({fixture_channel("New", "Off", "2", "FM")}), true)},
      {"a new avoided channel", {{"Police", "County", "Talk", "New", 3, "NFM", true}}, "f_000001.hpd",
       edit_line(police, kCommon, crlf({fixture_channel("New", "On", "3", "NFM")}), true)},
      {"a department of another system's name is created under the entry's system",
       {{"Police", "State", "Dispatch", "X", 4}}, "f_000001.hpd",
       police + crlf({new_group("Dispatch"), fixture_channel("X", "Off", "4", "NFM")})},
      {"a new department of a trunked system ends its block",
       {{"Police", "County", "Fresh", "Y", 5}}, "f_000001.hpd",
       edit_line(police, kCommon,
                 crlf({new_group("Fresh"), fixture_channel("Y", "Off", "5", "NFM")}), true)},
      {"names match exactly: other case and trailing blanks make new nodes",
       {{"Police", "city", "Dispatch", "Main", 6}, {"Police", "City", "Dispatch ", "Main", 7},
        {"Police", "City", "Dispatch", "main", 8}},
       "f_000001.hpd",
       edit_line(edit_line(police, kTac2, crlf({fixture_channel("main", "Off", "8", "NFM")}), true),
                 kCar1, crlf({new_group("Dispatch "), fixture_channel("Main", "Off", "7", "NFM")}),
                 true) +
           crlf({new_system("city"), new_status(), new_group("Dispatch"),
                 fixture_channel("Main", "Off", "6", "NFM")})},
      {"a new system goes after the rows of other kinds that end the file",
       {{"Fire", "Standby", "Ops", "Z", 9}}, "f_000004.hpd",
       fire + crlf({new_system("Standby"), new_status(), new_group("Ops"),
                    fixture_channel("Z", "Off", "9", "NFM")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lists lists;
    FLDPFile p;
    p.entries = c.entries;
    lists.merge(p);
    EXPECT_EQ(lists.render(c.file), c.expected);
    EXPECT_EQ(lists.flist.render(), fixture("f_list.cfg"));
  }
}

TEST(FldpMerge, DeclarationsCreateEmptyContainers) {
  Lists lists;
  FLDPFile p;
  p.empty_systems = {{"Fire", "Standby"}};
  // Naming a department is enough to create the system above it: custom.hpd has no S, so both the
  // system rows and the group row are expected.
  p.empty_depts = {{"Custom", "S", "D"}, {"Police", "County", "New dept"}};
  lists.merge(p);
  // A new system always takes two rows, its own and the status row after it, even if no department
  // follows.
  EXPECT_EQ(lists.render("f_000004.hpd"),
            fixture("f_000004.hpd") + crlf({new_system("Standby"), new_status()}));
  EXPECT_EQ(lists.render("custom.hpd"), kHeaders + crlf({new_system("S"), new_status(), new_group("D")}));
  EXPECT_EQ(lists.render("f_000001.hpd"),
            edit_line(fixture("f_000001.hpd"), kCommon, crlf({new_group("New dept")}), true));
}

TEST(FldpMerge, ListWithoutUsableFileEndsTheMerge) {
  Lists lists;
  lists.hpd = HpdFiles();
  // The index still lists Fire with f_000004.hpd, but only the Police file is held, so the second
  // entry finds no file to change.
  lists.hpd.insert_or_assign("f_000001.hpd", FavoritesListFile::parse(fixture("f_000001.hpd")));
  FLDPFile p;
  p.entries = {{"Police", "City", "Dispatch", "Main", 1}, {"Fire", "S", "D", "C", 2}};
  try {
    lists.merge(p);
    FAIL() << "merge went through";
  } catch (const FLDPKeyError& e) {
    // The error carries the name of the missing file, not the name of the list, so the caller can
    // tell which file was needed.
    EXPECT_EQ(e.key(), "f_000004.hpd");
  }
  // The merge undoes nothing: the first entry's change stays for the caller to drop.
  EXPECT_NE(lists.render("f_000001.hpd"), fixture("f_000001.hpd"));

  // An index row whose file name is not a plain name has no file, even if one is held.
  FListFile flist = FListFile::parse(crlf({tabs({"F-List", "Evil", "../evil.hpd", "Off", "On", "Off"})}));
  HpdFiles hpd;
  // The file is held under exactly the name in the row. The failure below therefore comes from the
  // form of the name, not from a missing key.
  hpd.insert_or_assign("../evil.hpd", FavoritesListFile());
  EXPECT_THROW(merge_into_flist(flist, hpd, {{"Evil", "S", "D", "C", 1}}, {}, {}, {}), FLDPKeyError);
  // The held file must not have received any rows before the error.
  EXPECT_TRUE(hpd.at("../evil.hpd").rows.empty());
}

TEST(FldpMerge, ControlCharactersRejectTheWholePacketFirst) {
  const std::string bad[] = {"A\tB", "A\r\nB", std::string("A\0", 2), "\x1f"};
  for (const auto& text : bad) {
    SCOPED_TRACE(repr_bytes(text));
    // One packet for each place a text can come from: channel name, modulation, list name, system
    // of a pair, and list of a declared department.
    std::vector<FLDPFile> packets(5);
    // A valid entry first: the check must come before any change.
    for (auto& p : packets) p.entries = {{"Police", "City", "Dispatch", "Main", 1}, {"New", "S", "D", "C", 2}};
    packets[0].entries.push_back({"Police", "City", "Dispatch", text, 3});
    packets[1].entries.push_back({"Police", "City", "Dispatch", "C", 3, text});
    packets[2].empty_fls = {text};
    packets[3].empty_systems = {{"Police", text}};
    packets[4].empty_depts = {{text, "S", "D"}};
    for (const auto& p : packets) {
      Lists lists;
      EXPECT_THROW(lists.merge(p), FLDPValueError);
      // Applied on its own, the first entry would change the frequency of Main and the second
      // would add a list. Identical files prove that all the texts are checked before any of this
      // starts.
      EXPECT_EQ(lists.all(), fixture_files());
    }
  }
}

TEST(FldpMerge, ClearAllChannels) {
  Lists lists;
  clear_all_channels(lists.hpd);
  // Clearing starts at the first system row, so the headers and any row before that system stay.
  EXPECT_EQ(lists.render("f_000001.hpd"), kHeaders + crlf({"Comment\tkept before the first system"}));
  EXPECT_EQ(lists.render("f_000004.hpd"), kHeaders);  // the trailing plain row was in the block
  EXPECT_EQ(lists.render("custom.hpd"), fixture("custom.hpd"));
  // clear_all_channels gets only the files, so the lists keep their names and rows in the index.
  EXPECT_EQ(lists.flist.render(), fixture("f_list.cfg"));

  // The text has no line end after its last row, and the row that goes is that last one.
  FavoritesListFile no_final = FavoritesListFile::parse("TargetModel\tBCDx36HP\r\n" + new_system("S"));
  HpdFiles one;
  one.insert_or_assign("f_000001.hpd", std::move(no_final));
  clear_all_channels(one);
  // The missing final line end belongs to the file and not to the removed row, so the header row
  // that is now last is written without CR LF.
  EXPECT_EQ(one.at("f_000001.hpd").render(), "TargetModel\tBCDx36HP");
}

TEST(FldpMerge, ClearThenMergeReplacesTheListsContents) {
  Lists lists;
  FLDPFile p;
  p.clear_before_apply = true;
  p.entries = {{"Police", "County", "Talk", "Common", 460100000}, {"Brand new", "S", "D", "C", 1}};
  // The clearing has to come first. In the other order it would also remove the systems the packet
  // has just added.
  clear_all_channels(lists.hpd);
  lists.merge(p);
  // The template of the first channel now comes from the fallback: the file has no channel.
  EXPECT_EQ(lists.render("f_000001.hpd"),
            kHeaders + crlf({"Comment\tkept before the first system", new_system("County"),
                             new_status(), new_group("Talk"),
                             fallback_channel("Common", "Off", "460100000", "NFM")}));
  EXPECT_EQ(lists.render("f_000004.hpd"), kHeaders);
  EXPECT_EQ(lists.render("custom.hpd"), kHeaders);
  // The number goes on from 4 although every list was cleared, since the index still names the old
  // files.
  EXPECT_EQ(lists.render("f_000005.hpd"),
            kHeaders + crlf({new_system("S"), new_status(), new_group("D"),
                             fallback_channel("C", "Off", "1", "NFM")}));
  EXPECT_EQ(lists.flist.render(),
            fixture("f_list.cfg") + crlf({tabs({"F-List", "Brand new", "f_000005.hpd", "Off", "On", "Off"})}));
}

TEST(FldpMerge, NextHpdFilename) {
  struct Case {
    std::vector<std::string> indexed;
    std::vector<std::string> others;
    const char* expected;
  };
  // The result is one above the highest number found in the index and the other names together: 2,
  // 10 and 3 give 11. Gaps are not filled, so 1 and 4 give 5. Names that miss the exact form, by a
  // capital letter, five digits, a sign or extra characters, count for nothing, and a set made up
  // only of those starts at 1.
  const Case cases[] = {
      {{}, {}, "f_000001.hpd"},
      {{"f_000001.hpd", "f_000004.hpd", "custom.hpd"}, {}, "f_000005.hpd"},
      {{"F_000009.hpd", "f_00009.hpd", "f_000009.HPD", "f_000009.hpd.bak", "xf_000009.hpd",
        "f_0000a9.hpd", "f_+00009.hpd"},
       {},
       "f_000001.hpd"},
      {{"f_000002.hpd"}, {"f_000010.hpd", "f_000003.hpd", "f_000099.txt"}, "f_000011.hpd"},
      {{"f_999998.hpd"}, {}, "f_999999.hpd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    FListFile flist;
    for (const auto& name : c.indexed) flist.add_entry("L " + name, name);
    EXPECT_EQ(next_hpd_filename(flist, c.others), c.expected);
  }
  FListFile full;
  full.add_entry("Last", "f_999999.hpd");
  // 999999 is the last number with six digits. The search then fails instead of using a seventh
  // digit or going back to the free lower numbers.
  EXPECT_THROW(next_hpd_filename(full), FLDPError);
  HpdFiles hpd;
  EXPECT_THROW(merge_into_flist(full, hpd, {}, {"Next"}, {}, {}), FLDPError);
  // The number is needed before the list can be added, so the failed merge must not leave an index
  // row behind.
  EXPECT_EQ(full.entries().size(), 1u);
  EXPECT_EQ(hpd_file_number("f_000042.hpd"), 42);
  EXPECT_EQ(hpd_file_number("f_00042.hpd"), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Entries from a tree selection

class FakeTree : public FavoritesTreeView {
 public:
  // Nodes without a parent are added under the empty id. The order of the calls is the order in
  // which children are returned, and a parent may be named without being added itself.
  void add(const std::string& parent, const std::string& iid) {
    children_[parent].push_back(iid);
    parents_[iid] = parent;
  }
  std::vector<std::string> get_children(const std::string& iid) const override {
    auto it = children_.find(iid);
    // An unknown id gives no children instead of an error, which lets a test select an id that
    // does not exist.
    return it == children_.end() ? std::vector<std::string>{} : it->second;
  }
  std::string parent(const std::string& iid) const override {
    auto it = parents_.find(iid);
    // The empty string marks both a top node and an unknown id, so a walk upwards ends in either
    // case.
    return it == parents_.end() ? std::string() : it->second;
  }

 private:
  // The two maps hold the same links in opposite directions, and add is the one place that writes
  // them.
  std::map<std::string, std::vector<std::string>> children_;
  std::map<std::string, std::string> parents_;
};

RowPtr channel_row(const std::string& name, const std::string& avoid, const std::string& freq,
                   const std::string& mod) {
  // Nine fields are enough here, as name, avoid, frequency and modulation stand in the fourth to
  // seventh.
  return std::make_shared<ChannelRow>(
      std::vector<std::string>{"C-Freq", "", "", name, avoid, freq, mod, "", "208"});
}

struct Favourites {
  FakeTree tree;
  TreeNodeObjects nodes;

  void node(const std::string& parent, const std::string& iid, RowPtr row) {
    tree.add(parent, iid);
    // A null row leaves the id in the tree without an object behind it, which is a state the
    // selection code has to cope with.
    if (row) nodes[iid] = std::move(row);
  }

  Favourites() {
    node("", "L1", std::make_shared<FListEntryRow>(std::vector<std::string>{"F-List", "Police", "f_000001.hpd"}));
    node("L1", "S1", std::make_shared<SystemRow>(std::vector<std::string>{"Conventional", "", "", "City"}));
    node("S1", "D1", std::make_shared<GroupRow>(std::vector<std::string>{"C-Group", "", "", "Dispatch"}));
    node("D1", "C1", channel_row("Main", "Off", "155340000", "NFM"));
    node("D1", "C2", channel_row("Tac", "On", "155400000", "FM"));
    node("D1", "N1", nullptr);                                                       // no row
    node("D1", "P1", std::make_shared<Row>(std::vector<std::string>{"Comment", "x"}));  // other kind
    node("S1", "D2", std::make_shared<GroupRow>(std::vector<std::string>{"C-Group", "", "", "Patrol"}));
    node("S1", "D4", std::make_shared<GroupRow>(std::vector<std::string>{"C-Group", "", "", "Dup"}));
    node("D4", "C5", channel_row("Same", "Off", "1", "NFM"));
    // C5 and C6 carry the same name in the same department but differ in all other values, so the
    // result shows which one's values are kept.
    node("D4", "C6", channel_row("Same", "On", "2", ""));
    node("S1", "CX", channel_row("Loose", "Off", "3", "NFM"));  // a channel right below a system
    node("L1", "S2", std::make_shared<SystemRow>(std::vector<std::string>{"Trunk", "", "", "County"}));
    node("S2", "D3", std::make_shared<GroupRow>(std::vector<std::string>{"C-Group", "", "", "Talk"}));
    // The avoid text is "on" in lower case, so the expected entry for this channel has avoid set
    // to false.
    node("D3", "C4", channel_row("Common", "on", "460100000", "AUTO"));
    node("", "L2", std::make_shared<FListEntryRow>(std::vector<std::string>{"F-List", "Fire", "f_000004.hpd"}));
    // A channel whose list node has no row.
    node("LX", "SX", std::make_shared<SystemRow>(std::vector<std::string>{"Conventional", "", "", "Orphan"}));
    node("SX", "DX", std::make_shared<GroupRow>(std::vector<std::string>{"C-Group", "", "", "Orphan"}));
    // Going up from this channel leads through DX and SX to LX. That id was never added as a node
    // of its own and has no row to take a list name from.
    node("DX", "CX2", channel_row("Orphan", "Off", "4", "NFM"));
  }

  std::vector<FLDPEntry> select(const std::vector<std::string>& ids) {
    return entries_from_tree_selection(tree, nodes, ids);
  }
};

TEST(FldpSelection, EntriesFromSelectedNodes) {
  const FLDPEntry main{"Police", "City", "Dispatch", "Main", 155340000, "NFM", false};
  const FLDPEntry tac{"Police", "City", "Dispatch", "Tac", 155400000, "FM", true};
  const FLDPEntry same{"Police", "City", "Dup", "Same", 2, "", true};  // the second one's values
  const FLDPEntry common{"Police", "County", "Talk", "Common", 460100000, "AUTO", false};
  struct Case {
    std::vector<std::string> selected;
    std::vector<FLDPEntry> expected;
  };
  // Nodes are taken in the order of the selection and each is walked downwards. A channel met
  // again keeps its first place: C4, L1, C1 gives Common, then Main, Tac and Same, with no
  // repeats. Two rows of the same name become one entry with the values of the later row, so D4
  // yields frequency 2 and not 1. Ids without a usable row are passed over.
  const Case cases[] = {
      {{}, {}},
      {{"C2"}, {tac}},
      {{"D1", "C2"}, {main, tac}},
      {{"C2", "D1"}, {tac, main}},
      {{"D4"}, {same}},
      {{"S2"}, {common}},
      {{"L1"}, {main, tac, same, common}},  // depth first; the loose channel is not visited
      {{"C4", "L1", "C1"}, {common, main, tac, same}},
      {{"L2", "D2", "N1", "P1", "nowhere"}, {}},
  };
  Favourites fav;
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.selected, ","));
    EXPECT_EQ(fav.select(c.selected), c.expected);
  }
}

TEST(FldpSelection, FailuresPassThrough) {
  Favourites fav;
  try {
    // C1 is good and comes first, yet the call must fail as a whole instead of returning the
    // entries collected so far.
    fav.select({"C1", "CX2"});
    FAIL() << "no error";
  } catch (const FLDPKeyError& e) {
    EXPECT_EQ(e.key(), "LX");
  }
  // A frequency with a fraction is no whole number. The error must reach the caller even though
  // the department was selected and not the channel itself.
  fav.nodes["C1"] = channel_row("Main", "Off", "155.34", "NFM");
  EXPECT_THROW(fav.select({"D1"}), RowValueError);
  // This row ends with its name, so the avoid, frequency and modulation fields do not exist. That
  // is an index error, apart from the value error for a field that cannot be read.
  fav.nodes["C1"] = std::make_shared<ChannelRow>(std::vector<std::string>{"C-Freq", "", "", "Short"});
  EXPECT_THROW(fav.select({"C1"}), RowIndexError);
}

TEST(FldpSelection, EntryFromChannelTakesTheRowAsItIs) {
  struct Case {
    const char* avoid;
    const char* mod;
    bool expected_avoid;
  };
  // Only the exact text "On" sets avoid. Lower case, a trailing blank or an empty field all give
  // false, and the modulation is passed on unchanged, even when empty.
  const Case cases[] = {{"On", "AUTO", true}, {"Off", "NFM", false}, {"", "", false},
                        {"on", "FM", false},  {"On ", "AM", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.avoid);
    // channel_row returns the general row pointer but creates a ChannelRow, so the cast holds. The
    // frequency text " +42 " must be read as 42, with the blanks and the plus sign accepted.
    auto row = std::static_pointer_cast<ChannelRow>(channel_row("Ch", c.avoid, " +42 ", c.mod));
    EXPECT_EQ(detail::entry_from_channel("L", "S", "D", *row),
              (FLDPEntry{"L", "S", "D", "Ch", 42, c.mod, c.expected_avoid}));
  }
}

}  // namespace
}  // namespace korvel
