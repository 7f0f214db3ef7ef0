#include "core/platform/ini.h"

#include <gtest/gtest.h>

#include <random>

#include <optional>
#include <string>

#include "core/base/text.h"

namespace korvel {
namespace {

struct ReadCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class IniReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReadTest, ValueAsRead) {
  const ReadCase& c = GetParam();
  IniDocument doc = parse_ini(c.text, "t.ini");
  EXPECT_EQ(doc.get(c.section, c.key), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Ini, IniReadTest,
    ::testing::Values(
        ReadCase{"equals", "[s]\nk = v\n", "s", "k", "v"},
        ReadCase{"colon", "[s]\nk: v\n", "s", "k", "v"},
        ReadCase{"first delimiter splits", "[s]\nk = a:b=c\n", "s", "k", "a:b=c"},
        ReadCase{"colon before equals", "[s]\nk:x = y\n", "s", "k", "x = y"},
        ReadCase{"blanks trimmed", "[s]\n  \tk \t=   v w  \n", "s", "k", "v w"},
        ReadCase{"key folded", "[s]\nHoSt = v\n", "s", "host", "v"},
        ReadCase{"lookup any case", "[s]\nhost = v\n", "s", "HOST", "v"},
        ReadCase{"section case-sensitive", "[S]\nk = v\n", "s", "k", std::nullopt},
        ReadCase{"empty value kept", "[s]\nk =\n", "s", "k", ""},
        ReadCase{"percent kept", "[s]\nk = %SY_%C $HOME %%\n", "s", "k", "%SY_%C $HOME %%"},
        ReadCase{"no inline comment", "[s]\nk = v ; not a comment # nor this\n", "s", "k",
                 "v ; not a comment # nor this"},
        ReadCase{"comment lines", "# top\n[s]\n; c\n  # indented comment\nk = v\n", "s", "k",
                 "v"},
        ReadCase{"continuation", "[s]\nk = a\n  b\n\tc\nx = 1\n", "s", "k", "a\nb\nc"},
        ReadCase{"blank line inside value", "[s]\nk = a\n\n  b\n", "s", "k", "a\n\nb"},
        ReadCase{"trailing blank lines dropped", "[s]\nk = a\n  b\n\n\n[t]\n", "s", "k", "a\nb"},
        ReadCase{"comment does not end value", "[s]\nk = a\n# c\n  b\n", "s", "k", "a\nb"},
        ReadCase{"same indent is a new entry", "[s]\n  k = a\n  j = b\n", "s", "k", "a"},
        ReadCase{"deeper indent continues", "[s]\n  k = a\n    j = b\n", "s", "k", "a\nj = b"},
        ReadCase{"continuation keeps header text", "[s]\nk = a\n  [t]\n", "s", "k", "a\n[t]"},
        ReadCase{"header to last bracket", "[a]b] junk\nk = v\n", "a]b", "k", "v"},
        ReadCase{"DEFAULT fills missing key", "[DEFAULT]\nk = d\n[s]\nj = 1\n", "s", "k", "d"},
        ReadCase{"section beats DEFAULT", "[DEFAULT]\nk = d\n[s]\nk = 1\n", "s", "k", "1"},
        ReadCase{"DEFAULT needs the section", "[DEFAULT]\nk = d\n", "s", "k", std::nullopt},
        ReadCase{"CRLF line ends", "[s]\r\nk = v\r\nj = w\r\n", "s", "j", "w"},
        ReadCase{"no final newline", "[s]\nk = v", "s", "k", "v"},
        ReadCase{"utf8 value", "[s]\nk = Zürich Ω\n", "s", "k", "Zürich Ω"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

struct ErrorCase {
  const char* name;
  const char* text;
  IniParseError::Kind kind;  // of the first refused line
  int line;
  const char* summary;  // every refused line, in order
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class IniErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Every refused line is named by its number and what is wrong with it, on one line; none of
// the text is quoted, neither a value nor a key nor a section name: the file is the
// settings file, a refused line may hold a password, and the text reaches the log.
TEST_P(IniErrorTest, RefusedLinesAreNamedNeverQuoted) {
  const ErrorCase& c = GetParam();
  try {
    parse_ini(c.text, "/cfg/t.ini");
    FAIL() << "no error for " << c.name;
  } catch (const IniParseError& e) {
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.line(), c.line);
    EXPECT_EQ(e.summary(), c.summary);
    const std::string what = e.what();
    EXPECT_EQ(what, std::string("Source contains parsing errors: '/cfg/t.ini': ") + c.summary);
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    for (const char* content : {"hunter2", "ftp_password", "radio"}) {
      EXPECT_EQ(what.find(content), std::string::npos) << what;
    }
  }
}

constexpr const char* kNoEntry = "neither a section header, a comment nor a key = value entry";

INSTANTIATE_TEST_SUITE_P(
    Ini, IniErrorTest,
    ::testing::Values(
        ErrorCase{"no delimiter", "[radio]\nk = 1\nftp_password hunter2\n", IniParseError::Kind::Parsing, 3,
                  "line 3: neither a section header, a comment nor a key = value entry"},
        ErrorCase{"entry before header", "\n# c\nftp_password = hunter2\n[radio]\n",
                  IniParseError::Kind::MissingSectionHeader, 3, "line 3: text before the first section header"},
        ErrorCase{"each line before the header", "ftp_password = hunter2\nhunter2\n[radio]\n",
                  IniParseError::Kind::MissingSectionHeader, 1,
                  "line 1: text before the first section header; line 2: text before the first section header"},
        ErrorCase{"empty key", "[radio]\n= hunter2\n", IniParseError::Kind::EmptyKey, 2,
                  "line 2: an entry without a key"},
        // An entry with an empty key is still an entry: it ends the entry above (so the
        // indented line after it is a bad line of its own), and a second one is a key twice,
        // said once, as an empty key.
        ErrorCase{"empty key ends the entry above", "[radio]\nk = 1\n= hunter2\n  more hunter2\n",
                  IniParseError::Kind::EmptyKey, 3, "line 3: an entry without a key; line 4: neither a section "
                  "header, a comment nor a key = value entry"},
        ErrorCase{"empty key twice", "[radio]\n= 1\nk = 2\n: hunter2\n", IniParseError::Kind::EmptyKey, 2,
                  "line 2: an entry without a key; line 4: an entry without a key"},
        ErrorCase{"empty brackets", "[radio]\n[]\n", IniParseError::Kind::BadSectionHeader, 2,
                  "line 2: a section header without a name or its closing ']'"},
        ErrorCase{"header not closed", "[radio]\n[hunter2\n", IniParseError::Kind::BadSectionHeader, 2,
                  "line 2: a section header without a name or its closing ']'"},
        ErrorCase{"duplicate section", "[radio]\nk = 1\n[t]\n[radio]\n", IniParseError::Kind::DuplicateSection,
                  4, "line 4: a section header given twice (first on line 1)"},
        // The block under a header given twice is read on its own: its keys are no
        // repeats of the first block's.
        ErrorCase{"keys under a repeated header", "[radio]\nk = 1\n[radio]\nk = 2\nk = 3\n",
                  IniParseError::Kind::DuplicateSection, 3,
                  "line 3: a section header given twice (first on line 1); line 5: a key given twice in one "
                  "section (first on line 4)"},
        ErrorCase{"duplicate key any case", "[radio]\nftp_password = hunter2\nFTP_PASSWORD = hunter2\n",
                  IniParseError::Kind::DuplicateOption, 3, "line 3: a key given twice in one section (first on "
                  "line 2)"},
        // DEFAULT is no exception: a second header of it is an error of its own.
        ErrorCase{"duplicate DEFAULT header", "[DEFAULT]\nk = 1\n[DEFAULT]\nj = 2\n",
                  IniParseError::Kind::DuplicateSection, 3, "line 3: a section header given twice (first on "
                  "line 1)"},
        ErrorCase{"duplicate key in DEFAULT", "[DEFAULT]\nk = 1\nK = 2\n", IniParseError::Kind::DuplicateOption,
                  3, "line 3: a key given twice in one section (first on line 2)"},
        ErrorCase{"invalid utf8", "[radio]\nk = hunter2\xff\n", IniParseError::Kind::Encoding, 2,
                  "line 2: bytes that are not UTF-8 text"},
        // One reason per line, the first found.
        ErrorCase{"invalid utf8 in a bad line", "[radio]\nhunter2\xff\n", IniParseError::Kind::Encoding, 2,
                  "line 2: bytes that are not UTF-8 text"},
        // The reading goes on to the end: an operator who mends the first line must not
        // restart to find the next.
        ErrorCase{"every kind in one file", "x = hunter2\n[radio]\nk = 1\nK = 2\nhunter2\n[radio]\n[\nj = \xc3\x28\n",
                  IniParseError::Kind::MissingSectionHeader, 1,
                  "line 1: text before the first section header; line 4: a key given twice in one section (first "
                  "on line 3); line 5: neither a section header, a comment nor a key = value entry; line 6: a "
                  "section header given twice (first on line 2); line 7: a section header without a name or its "
                  "closing ']'; line 8: bytes that are not UTF-8 text"},
        ErrorCase{"CRLF and CR line ends count as lines", "[radio]\r\nk = 1\rbad hunter2\r\n",
                  IniParseError::Kind::Parsing, 3, "line 3: neither a section header, a comment nor a key = "
                  "value entry"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) {
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// Ten refused lines are named, then how many more; the text stays one line whatever the
// file's name holds.
TEST(IniErrorSummaryTest, NamesTenLinesThenCountsTheRest) {
  for (int bad : {10, 11, 25}) {
    SCOPED_TRACE(bad);
    std::string text = "[radio]\n";
    for (int i = 0; i < bad; ++i) text += "hunter2 " + std::to_string(i) + "\n";
    try {
      parse_ini(text, "/cfg/odd\nname.ini");
      FAIL();
    } catch (const IniParseError& e) {
      ASSERT_EQ(e.problems().size(), static_cast<size_t>(bad));
      std::string expected;
      for (int line = 2; line <= 11; ++line) {
        if (line > 2) expected += "; ";
        expected += "line " + std::to_string(line) + ": " + kNoEntry;
      }
      if (bad == 11) expected += "; and 1 more line refused";
      if (bad == 25) expected += "; and 15 more lines refused";
      EXPECT_EQ(e.summary(), expected);
      EXPECT_EQ(std::string(e.what()), "Source contains parsing errors: '/cfg/odd\\nname.ini': " + expected);
      EXPECT_EQ(e.problems().back().line, bad + 1);
      EXPECT_EQ(e.summary(2), "line 2: " + std::string(kNoEntry) + "; line 3: " + kNoEntry + "; and " +
                                  std::to_string(bad - 2) + " more lines refused");
    }
  }
}

TEST(IniDocumentTest, KeepsFileOrderAndFoldsKeys) {
  IniDocument doc = parse_ini("[b]\nZ = 1\nA = 2\n[DEFAULT]\nd = 0\n[a]\n", "x");
  ASSERT_EQ(doc.sections.size(), 2u);
  EXPECT_EQ(doc.sections[0].first, "b");
  EXPECT_EQ(doc.sections[0].second, (IniSection{{"z", "1"}, {"a", "2"}}));
  EXPECT_EQ(doc.sections[1].first, "a");
  EXPECT_TRUE(doc.sections[1].second.empty());
  EXPECT_EQ(doc.defaults, (IniSection{{"d", "0"}}));
  EXPECT_TRUE(doc.has_section("a"));
  EXPECT_FALSE(doc.has_section("DEFAULT"));
}

TEST(IniWriteTest, WrittenFormAndRoundTrip) {
  IniSections data{{"app", {{"Name", ""}, {"multi", "one\ntwo"}}}, {"s", {{"k", "%SY v"}}}};
  std::string text = write_ini(data);
  EXPECT_EQ(text, "[app]\nname = \nmulti = one\n\ttwo\n\n[s]\nk = %SY v\n\n");
  IniDocument doc = parse_ini(text, "x");
  EXPECT_EQ(doc.get("app", "multi"), "one\ntwo");
  EXPECT_EQ(doc.get("app", "name"), "");
  EXPECT_EQ(doc.get("s", "k"), "%SY v");
}

TEST(IniWriteTest, KeysFoldingTogetherAreRefused) {
  // Such a file would be rejected as a whole when read back.
  EXPECT_THROW(write_ini({{"s", {{"Host", "a"}, {"host", "b"}}}}), std::invalid_argument);
}

// A value, key or section name that would read back differently is refused before
// anything is written: a lone CR, for one, would split the line and make the whole file
// unreadable on the next start, and every setting would be reset.
TEST(IniWriteTest, TextThatWouldNotReadBackIsRefused) {
  struct Case {
    const char* what;
    IniSections data;
  } cases[] = {
      {"CR in a value", {{"connection", {{"esn", "ABC\r123"}}}}},
      {"CRLF in a value", {{"s", {{"k", "a\r\nb"}}}}},
      {"NUL in a value", {{"s", {{"k", std::string("a\0b", 3)}}}}},
      {"other control in a value", {{"s", {{"k", "a\x1b[0m"}}}}},
      {"separator 0x1c in a value", {{"s", {{"k", "a\x1c"}}}}},
      {"DEL in a value", {{"s", {{"k", "a\x7f"}}}}},
      {"invalid UTF-8 in a value", {{"s", {{"k", "\xff"}}}}},
      {"blank at the end of a value", {{"s", {{"k", "a "}}}}},
      {"blank at the start of a value", {{"s", {{"k", " a"}}}}},
      {"continuation read as a comment", {{"s", {{"k", "a\n# b"}}}}},
      {"indented continuation", {{"s", {{"k", "a\n  b"}}}}},
      {"trailing line feed", {{"s", {{"k", "a\n"}}}}},
      {"CR in a key", {{"s", {{"k\r", "1"}}}}},
      {"line feed in a key", {{"s", {{"a\nb", "1"}}}}},
      {"= in a key", {{"s", {{"a=b", "1"}}}}},
      {"empty key", {{"s", {{"", "1"}}}}},
      {"key starting with #", {{"s", {{"#k", "1"}}}}},
      {"CR in a section name", {{"s\r", {{"k", "1"}}}}},
      {"section named DEFAULT", {{"DEFAULT", {{"k", "1"}}}}},
      {"section given twice", {{"s", {{"k", "1"}}}, {"s", {{"j", "2"}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(write_ini(c.data), std::invalid_argument) << c.what;
  }
  // What reads back exactly is still written: inner blanks and tabs, line feeds, "=", ":",
  // "#", "%", "$" and text beyond ASCII.
  IniSections ok = {{"s", {{"k", "a\tb = c: #d %(x)s $y \u00e9"}, {"multi", "one\ntwo\n\nthree"}}}};
  IniDocument doc = parse_ini(write_ini(ok), "t");
  ASSERT_EQ(doc.sections.size(), 1u);
  EXPECT_EQ(doc.sections[0].second, ok[0].second);
}

// Random records of printable text, line feeds and tabs: whatever the writer accepts
// reads back identically, and whatever it refuses it refuses with invalid_argument.
TEST(IniWriteTest, RandomRecordsReadBackIdentically) {
  std::mt19937 rng(20261217);
  const std::string alphabet =
      "abcXYZ019 _-.=:;#[]%$\t\n\r\x01\x1c\x7f\"'\\/\xc3\xa9\xe2\x80\x94";
  auto random_text = [&](size_t max_len) {
    std::string out;
    size_t n = rng() % (max_len + 1);
    for (size_t i = 0; i < n; ++i) out.push_back(alphabet[rng() % alphabet.size()]);
    return out;
  };
  int written = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    IniSections data;
    int sections = 1 + static_cast<int>(rng() % 3);
    for (int si = 0; si < sections; ++si) {
      IniSection entries;
      int keys = static_cast<int>(rng() % 4);
      for (int ki = 0; ki < keys; ++ki) {
        entries.emplace_back("key" + std::to_string(ki) + (rng() % 8 == 0 ? random_text(3) : ""),
                             random_text(12));
      }
      data.emplace_back("sect" + std::to_string(si) + (rng() % 8 == 0 ? random_text(3) : ""),
                        entries);
    }
    std::string text;
    try {
      text = write_ini(data);
    } catch (const std::invalid_argument&) {
      ++refused;
      continue;
    }
    ++written;
    IniDocument doc;
    ASSERT_NO_THROW(doc = parse_ini(text, "t")) << repr_text(text);
    ASSERT_EQ(doc.sections.size(), data.size()) << repr_text(text);
    for (size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(doc.sections[i].first, data[i].first);
      IniSection folded;
      for (const auto& [k, v] : data[i].second) folded.emplace_back(to_lower(k), v);
      EXPECT_EQ(doc.sections[i].second, folded) << repr_text(text);
    }
    EXPECT_TRUE(doc.defaults.empty());
  }
  // Both roads are taken.
  EXPECT_GT(written, 300);
  EXPECT_GT(refused, 300);
}

}  // namespace
}  // namespace korvel
