/*
 * Checks the favorites list model from text to tree and back: a text is parsed into rows of
 * TAB-separated tokens, typed rows give access to single fields, and rendering joins the rows
 * again. The views from systems() and entries() hold shared pointers to the file's own rows, so a
 * change made through a view shows up in the next render(). Editing calls find their target by row
 * identity, and most edits are judged by comparing the whole rendered text or the compact tree
 * string. Failure cases compare the state before and after, because a refused edit must leave the
 * rows as they were.
 */
#include "core/favorites_db.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace korvel {
namespace {

using Tokens = std::vector<std::string>;

// The path is built from the TRELANE_SOURCE_DIR macro, so the fixtures are read from the source
// tree and the working directory of the test run does not matter.
std::string fixture(const std::string& name) {
  return testsupport::read_file(std::string(TRELANE_SOURCE_DIR) +
                                "/tests/core/data/favorites/" + name);
}

// Lines joined by CR LF, each ended by one.
std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Gives an empty pointer when the row is of another class, so callers can test the result. On
// success it shares ownership with the list instead of copying the row.
template <typename T>
std::shared_ptr<T> as(const RowPtr& row) {
  return std::dynamic_pointer_cast<T>(row);
}

// Ends with CR LF, so a test can append crlf({...}) directly. It takes up rows 0 and 1, which is
// why the first system or entry in these texts sits at index 2.
const std::string kHeaders = crlf({"TargetModel\tBCDx36HP", "FormatVersion\t1.00"});

// One department line of 11 fields without a line end, which crlf() adds. The name is field 3 and
// the avoid flag field 4, the same places as in system and channel rows.
std::string grp(const std::string& name) {
  return "C-Group\t\t\t" + name + "\tOff\t0.000000\t0.000000\t0.0\tCircle\tOff\tGlobal";
}
// One channel line of 18 fields: name in 3, avoid in 4, frequency in 5, modulation in 6 and tone
// in 8. The empty field 7 must stay, or the tone would move to another index.
std::string chan(const std::string& name, const std::string& tone = "208") {
  return "C-Freq\t\t\t" + name + "\tOff\t100\tNFM\t\t" + tone + "\tOff\t2\t0\tOff\tAuto\tOff\tOn\tOff\tOff";
}
// The keyword is written twice, as the row type in field 0 and as the system type in field 6. This
// gives the same 15 fields that add_system() is expected to produce.
std::string sys(const std::string& name, const std::string& keyword = "Conventional") {
  return keyword + "\t\t\t" + name + "\tOff\t\t" + keyword + "\tOff\tOff\t0\tOff\tOff\t400\tAuto\t8";
}
// Only four fields long, while add_system() writes 102. Parsing and tree building must accept the
// short form too.
const std::string kStatus = "DQKs_Status\t\tOff\tOff";

// Names of the tree: "System[Dept(ch,ch)Dept()]" per system, for compact comparisons.
std::string tree(const FavoritesListFile& f) {
  std::string out;
  for (const auto& s : f.systems()) {
    // A system without a status row is marked, so a lost or misplaced status row changes the
    // string. Rows that no system or department holds do not appear here; check f.rows for those.
    out += s.row->name() + (s.dqks_status ? "" : "!nostatus") + "[";
    for (const auto& g : s.groups) {
      out += g.row->name() + "(";
      for (std::size_t i = 0; i < g.channels.size(); ++i) {
        out += (i ? "," : "") + g.channels[i]->name();
      }
      out += ")";
    }
    out += "]";
  }
  return out;
}

std::vector<std::string> row_names(const FavoritesListFile& f) {
  std::vector<std::string> out;
  for (const auto& r : f.rows) {
    // A status row shows its keyword alone, since its field 3 is a flag and not a name. Rows of
    // three or fewer fields, such as the headers, have no field 3 to show.
    out.push_back(r->tokens.size() > 3 && r->row_type() != "DQKs_Status" ? r->row_type() + ":" + r->tokens[3]
                                                                          : r->row_type());
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Lossless text form

TEST(FavoritesDbTextTest, FixtureFilesRoundTripByteForByte) {
  for (const char* name : {"f_list.cfg", "f_000001.hpd", "no_final_line_end.hpd", "lf_only.hpd",
                           "trailing_empty_lines.hpd", "lone_cr_lf.hpd"}) {
    SCOPED_TRACE(name);
    const std::string text = fixture(name);
    // An empty fixture would make the comparison fail for another reason: an empty text renders as
    // one CR LF.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(FavoritesListFile::parse(text).render(), text);
    // Index and list files share the same text form, so either parser must give back either kind
    // of file, whatever keywords it contains.
    EXPECT_EQ(FListFile::parse(text).render(), text);
  }
}

// The text is cut at each CR LF and an empty last piece becomes trailing_newline instead of a row.
// So "a\r\n" is one row with the flag set, while "a\r\n\r\n" is two rows. A lone CR or LF is field
// content: "a\r\r\nb" gives the rows "a\r" and "b".
TEST(FavoritesDbTextTest, ParseSplitsOnCrLfOnly) {
  struct Case {
    std::string text;
    std::size_t rows;
    bool trailing;
    std::string rendered;
  };
  const std::vector<Case> cases = {
      {"", 0, true, "\r\n"},  // the one text that does not come back as it was
      {"TargetModel\tBCDx36HP", 1, false, "TargetModel\tBCDx36HP"},
      {"a\r\n", 1, true, "a\r\n"},
      {"a\r\n\r\n", 2, true, "a\r\n\r\n"},  // last row: one empty token
      {"\r\n", 1, true, "\r\n"},
      {"a\nb\n", 1, false, "a\nb\n"},
      {"a\rb\r\n", 1, true, "a\rb\r\n"},
      {"a\r\r\nb", 2, false, "a\r\r\nb"},
      {"\t\t\r\n", 1, true, "\t\t\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto f = FavoritesListFile::parse(c.text);
    EXPECT_EQ(f.rows.size(), c.rows);
    EXPECT_EQ(f.trailing_newline, c.trailing);
    EXPECT_EQ(f.render(), c.rendered);
  }
  const auto two_empty = FavoritesListFile::parse("a\r\n\r\n");
  EXPECT_EQ(two_empty.rows[1]->tokens, Tokens{""});
  // Two TABs separate three fields, so empty fields at the end must be kept or the line would come
  // back shorter.
  EXPECT_EQ(FavoritesListFile::parse("\t\t\r\n").rows[0]->tokens, (Tokens{"", "", ""}));
}

TEST(FavoritesDbTextTest, LfOnlyFileIsOneOpaqueRow) {
  const auto f = FavoritesListFile::parse(fixture("lf_only.hpd"));
  ASSERT_EQ(f.rows.size(), 1u);
  EXPECT_EQ(f.rows[0]->class_name(), std::string("Row"));
  EXPECT_FALSE(f.trailing_newline);
  // Only a TAB ends a field, so the second field runs from the first TAB past the LF into what
  // looks like the next line.
  EXPECT_NE(f.rows[0]->tokens[1].find('\n'), std::string::npos);
  EXPECT_TRUE(f.systems().empty());
  EXPECT_TRUE(FListFile::parse(fixture("lf_only.hpd")).entries().empty());
}

// The match is exact in case and length: "c-freq" and "C-Freq " with a blank both become plain
// rows. An unknown or empty keyword is no error, which lets such lines pass through unchanged.
TEST(FavoritesDbTextTest, RowClassFollowsExactKeyword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Conventional", "SystemRow"}, {"Trunk", "SystemRow"},     {"C-Group", "GroupRow"},
      {"C-Freq", "ChannelRow"},      {"F-List", "FListEntryRow"}, {"c-freq", "Row"},
      {"C-Freq ", "Row"},            {"TargetModel", "Row"},     {"FormatVersion", "Row"},
      {"DQKs_Status", "Row"},        {"TGID", "Row"},            {"", "Row"},
  };
  for (const auto& [keyword, cls] : cases) {
    SCOPED_TRACE(keyword);
    const auto f = FavoritesListFile::parse(keyword + "\tx\r\n");
    EXPECT_EQ(f.rows[0]->class_name(), cls);
    EXPECT_EQ(f.rows[0]->row_type(), keyword);
  }
  // A row without any token must report an empty type instead of reading token 0. Parsing does not
  // give such a row, as even an empty line has one empty token.
  EXPECT_EQ(detail::make_row({})->row_type(), "");
  EXPECT_EQ(detail::make_row({})->render(), "");
  // The class is fixed at creation: renaming the keyword does not turn a row into another.
  auto row = detail::make_row({"C-Freq", "", "", "n"});
  row->tokens[0] = "C-Group";
  EXPECT_TRUE(as<ChannelRow>(row));
}

TEST(FavoritesDbTextTest, OneEditChangesOneField) {
  const std::string text = fixture("f_000001.hpd");
  auto f = FavoritesListFile::parse(text);
  // This pointer is the file's own row, so the new name reaches f.render() without any step to
  // write it back.
  auto channel = f.systems()[0].groups[0].channels[1];
  ASSERT_EQ(channel->name(), "Fireground 1");
  channel->set_name("Fireground 9");
  std::string expected = text;
  // The old name is 12 characters long, and so is the new one. Everything around it must match the
  // fixture byte for byte.
  expected.replace(expected.find("Fireground 1"), 12, "Fireground 9");
  EXPECT_EQ(f.render(), expected);
}

TEST(FavoritesDbTextTest, ReprListsClassAndQuotedTokens) {
  const auto row = detail::make_row({"C-Freq", "", "it's", "a\tb"});
  // Quotes are single unless the token holds an apostrophe, which switches that token to double
  // quotes. A TAB inside a token is shown as a backslash and a t.
  EXPECT_EQ(row->repr(), "ChannelRow(['C-Freq', '', \"it's\", 'a\\tb'])");
  EXPECT_EQ(detail::make_row({})->repr(), "Row([])");
}

// ---------------------------------------------------------------------------------------
// Accessors

TEST(FavoritesDbAccessorTest, AvoidReadsOnlyExactOn) {
  // Reading is strict: other case, blanks or an empty field count as not avoided. Writing puts
  // exactly "On" or "Off" in field 4, whatever text was there before.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"On", true}, {"Off", false}, {"on", false}, {"ON", false}, {"", false}, {" On", false}};
  for (const auto& [token, expected] : cases) {
    SCOPED_TRACE(token);
    ChannelRow c({"C-Freq", "", "", "n", token});
    SystemRow s({"Conventional", "", "", "n", token});
    GroupRow g({"C-Group", "", "", "n", token});
    EXPECT_EQ(c.avoid(), expected);
    EXPECT_EQ(s.avoid(), expected);
    EXPECT_EQ(g.avoid(), expected);
  }
  ChannelRow c({"C-Freq", "", "", "n", "whatever"});
  c.set_avoid(true);
  EXPECT_EQ(c.tokens[4], "On");
  c.set_avoid(false);
  EXPECT_EQ(c.tokens[4], "Off");
}

TEST(FavoritesDbAccessorTest, FrequencyText) {
  // Surrounding white space, one sign and leading zeros are accepted, so " 42 " reads as 42 and
  // "007" as 7. The two longest values are the exact limits of int64_t.
  const std::vector<std::pair<std::string, int64_t>> good = {
      {"154430000", 154430000}, {" 42 ", 42}, {"\t7\r", 7}, {"+7", 7}, {"-3", -3}, {"0", 0},
      {"007", 7}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& [token, value] : good) {
    SCOPED_TRACE(token);
    ChannelRow c({"C-Freq", "", "", "n", "Off", token});
    EXPECT_EQ(c.frequency_hz(), value);
  }
  // The whole token must be one decimal number: "12 3" and "12.5" are refused instead of being
  // read as 12. 9223372036854775808 is one above INT64_MAX and must throw, not wrap or clamp.
  for (const std::string token : {"", " ", "+", "-", "12.5", "1_000", "1e6", "abc", "12 3", "+-1",
                                  "0x10", "9223372036854775808", "99999999999999999999"}) {
    SCOPED_TRACE(token);
    ChannelRow c({"C-Freq", "", "", "n", "Off", token});
    EXPECT_THROW(c.frequency_hz(), RowValueError);
  }
  // The old token "x" is no number, so this also shows that the setter does not need to read the
  // old value first. Zero and negative values are stored as given.
  ChannelRow c({"C-Freq", "", "", "n", "Off", "x"});
  for (const auto& [value, text] : std::vector<std::pair<int64_t, std::string>>{
           {0, "0"}, {-5, "-5"}, {851012500, "851012500"}}) {
    c.set_frequency_hz(value);
    EXPECT_EQ(c.tokens[5], text);
    EXPECT_EQ(c.frequency_hz(), value);
  }
}

TEST(FavoritesDbAccessorTest, TextAccessorsKeepTextAsIs) {
  SystemRow s({"Trunk", "", "", " Name ", "Off", "", "P25Standard"});
  EXPECT_EQ(s.name(), " Name ");
  EXPECT_EQ(s.system_type(), "P25Standard");
  s.set_name("  x  ");
  EXPECT_EQ(s.tokens[3], "  x  ");
  ChannelRow c({"C-Freq", "", "", "n", "Off", "1", "auto"});
  EXPECT_EQ(c.modulation(), "auto");
  c.set_modulation("NFM");
  EXPECT_EQ(c.tokens[6], "NFM");
  FListEntryRow e({"F-List", "County", "f_000001.hpd", "Off"});
  EXPECT_EQ(e.name(), "County");
  EXPECT_EQ(e.filename(), "f_000001.hpd");
  e.set_name("Zürich");  // non-ASCII is not this module's concern
  EXPECT_EQ(e.tokens[1], "Zürich");
}

TEST(FavoritesDbAccessorTest, ShortRowFailsAndStaysUnchanged) {
  // A "C-Freq" line of five fields: name and avoid work, the frequency is out of range.
  auto f = FavoritesListFile::parse("C-Freq\t\t\tShort\tOff\r\n");
  auto c = as<ChannelRow>(f.rows[0]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name(), "Short");
  EXPECT_FALSE(c->avoid());
  EXPECT_THROW(c->frequency_hz(), RowIndexError);
  EXPECT_THROW(c->set_frequency_hz(1), RowIndexError);
  EXPECT_THROW(c->modulation(), RowIndexError);
  EXPECT_THROW(c->set_modulation("NFM"), RowIndexError);
  EXPECT_EQ(f.render(), "C-Freq\t\t\tShort\tOff\r\n");

  // With three fields the last index is 2, so name (3) and avoid (4) are both missing. A setter
  // must throw instead of adding fields to the row.
  GroupRow g({"C-Group", "", ""});
  EXPECT_THROW(g.set_name("x"), RowIndexError);
  EXPECT_THROW(g.name(), RowIndexError);
  EXPECT_THROW(g.set_avoid(true), RowIndexError);
  EXPECT_EQ(g.tokens, (Tokens{"C-Group", "", ""}));
  // Five fields reach index 4, but the system type is field 6.
  SystemRow s({"Conventional", "", "", "n", "Off"});
  EXPECT_THROW(s.system_type(), RowIndexError);
  FListEntryRow e({"F-List"});
  EXPECT_THROW(e.name(), RowIndexError);
  EXPECT_THROW(e.filename(), RowIndexError);
  EXPECT_THROW(e.safe_filename(), RowIndexError);
  EXPECT_EQ(e.tokens, Tokens{"F-List"});
}

// Texts that the TAB/CR LF format cannot hold, or that hide control codes in a field.
const std::vector<std::string> kControlTexts = {
    "a\tb", "a\rb", "a\nb", "a\r\nb", std::string("a\0b", 3), "\x01", "\x1f", "x\x7f",
    "nel\xc2\x85", "\xc2\x9f"};
// These sit just beside the refused range. U+0080 to U+009F are encoded as C2 80 to C2 9F, so C2
// A0 is the first code after it. C3 85 ends in the same byte as the control code C2 85, so a check
// of single bytes would wrongly refuse it.
const std::vector<std::string> kPlainTexts = {"", "Fire Dispatch", "Zürich", "nbsp\xc2\xa0",
                                              "\xc3\x85", "~!@#$%^&*()"};

TEST(FavoritesDbAccessorTest, ControlCharactersRecognised) {
  for (const auto& t : kControlTexts) {
    SCOPED_TRACE(testing::PrintToString(t));
    EXPECT_TRUE(has_control_characters(t));
    EXPECT_THROW(check_field_text("name", t), RowValueError);
  }
  for (const auto& t : kPlainTexts) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(has_control_characters(t));
    EXPECT_NO_THROW(check_field_text("name", t));
  }
}

TEST(FavoritesDbAccessorTest, SettersRefuseControlCharactersAndKeepTheRow) {
  for (const auto& t : kControlTexts) {
    SCOPED_TRACE(testing::PrintToString(t));
    // Seven fields, so that field 6 exists and set_modulation() fails because of the text
    // (RowValueError) and not because of a missing field (RowIndexError).
    const Tokens before = {"C-Freq", "", "", "n", "Off", "1", "NFM"};
    ChannelRow c(before);
    SystemRow s({"Conventional", "", "", "n"});
    GroupRow g({"C-Group", "", "", "n"});
    FListEntryRow e({"F-List", "n", "f_000001.hpd"});
    EXPECT_THROW(c.set_name(t), RowValueError);
    EXPECT_THROW(c.set_modulation(t), RowValueError);
    EXPECT_THROW(s.set_name(t), RowValueError);
    EXPECT_THROW(g.set_name(t), RowValueError);
    EXPECT_THROW(e.set_name(t), RowValueError);
    EXPECT_EQ(c.tokens, before);
    EXPECT_EQ(s.name(), "n");
    EXPECT_EQ(g.name(), "n");
    EXPECT_EQ(e.name(), "n");
  }
}

// A name is plain when it is not empty, not "." or "..", and holds no slash, backslash or NUL.
// Dots alone do not disqualify it: "..." and "..hpd" pass. filename() gives the stored text in
// either case, while safe_filename() is empty for a name that fails the check.
TEST(FavoritesDbAccessorTest, ListFileNameCheck) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"f_000001.hpd", true}, {"custom list.hpd", true}, {"..hpd", true}, {"...", true},
      {"", false},  {".", false}, {"..", false}, {"../f_000001.hpd", false},
      {"/etc/passwd", false}, {"sub/f.hpd", false}, {"..\\x.hpd", false}, {"a\\b", false},
      {std::string("f\0.hpd", 6), false},
  };
  for (const auto& [name, ok] : cases) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_EQ(is_plain_list_filename(name), ok);
    FListEntryRow e({"F-List", "L", name});
    EXPECT_EQ(e.filename(), name);  // stored text is never changed
    EXPECT_EQ(e.safe_filename().has_value(), ok);
    if (ok) {
      EXPECT_EQ(*e.safe_filename(), name);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Index file

TEST(FavoritesDbIndexTest, EntriesAreTheIndexOwnRows) {
  const std::string text = fixture("f_list.cfg");
  auto idx = FListFile::parse(text);
  const auto entries = idx.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]->name(), "County");
  EXPECT_EQ(entries[2]->filename(), "custom list.hpd");
  // Rows 0 and 1 are headers, so the second entry is row 3. Comparing pointers shows that
  // entries() hands out the row itself and not a copy.
  EXPECT_EQ(entries[1].get(), idx.rows[3].get());
  entries[1]->set_name("Railroad");
  std::string expected = text;
  // The TAB in the search text ties the match to the end of a field. Only the 4 letters before it
  // are replaced, so the TAB stays.
  expected.replace(expected.find("Rail\t"), 4, "Railroad");
  EXPECT_EQ(idx.render(), expected);
}

TEST(FavoritesDbIndexTest, AddEntryToIndexWithoutEntries) {
  // Without a final CR LF the new line must be joined to the last header by one, and the file must
  // still end without one. Adding a row does not change trailing_newline.
  for (const bool trailing : {true, false}) {
    SCOPED_TRACE(trailing);
    const std::string text = trailing ? kHeaders : "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00";
    auto idx = FListFile::parse(text);
    EXPECT_TRUE(idx.entries().empty());
    auto row = idx.add_entry("New", "f_000001.hpd");
    EXPECT_EQ(row->tokens, (Tokens{"F-List", "New", "f_000001.hpd", "Off", "On", "Off"}));
    EXPECT_EQ(idx.rows.back().get(), row.get());
    EXPECT_EQ(FListFile::FALLBACK_ENTRY_TEMPLATE(),
              (Tokens{"F-List", "", "", "Off", "On", "Off"}));
    const std::string line = "F-List\tNew\tf_000001.hpd\tOff\tOn\tOff";
    EXPECT_EQ(idx.render(), trailing ? text + line + "\r\n" : text + "\r\n" + line);
  }
}

TEST(FavoritesDbIndexTest, AddEntryCopiesFirstEntryFlagsAndGoesLast) {
  auto idx = FListFile::parse(fixture("f_list.cfg") + "Trailer\tx\r\n");
  const Tokens first_before = idx.entries()[0]->tokens;
  auto a = idx.add_entry("Dup", "f_000003.hpd");
  auto b = idx.add_entry("Dup", "f_000004.hpd");
  // Eight fields, where the fallback template has six: the flags from field 3 on come from the
  // first entry, and only name and file name are replaced.
  EXPECT_EQ(a->tokens, (Tokens{"F-List", "Dup", "f_000003.hpd", "Off", "On", "Off", "On", "Off"}));
  EXPECT_EQ(idx.entries()[0]->tokens, first_before);
  // Two headers, three entries and the trailer make 6 rows, and the two new entries make 8.
  ASSERT_EQ(idx.rows.size(), 8u);
  EXPECT_EQ(idx.rows[5]->row_type(), "Trailer");  // a row after the last entry stays put
  EXPECT_EQ(idx.rows[6].get(), a.get());
  EXPECT_EQ(idx.rows[7].get(), b.get());
  const auto entries = idx.entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3].get(), a.get());
  EXPECT_EQ(entries[4].get(), b.get());
}

TEST(FavoritesDbIndexTest, AddEntryFailuresLeaveIndexUnchanged) {
  // A keyword-only first entry is an entry; it has no name and cannot serve as template.
  auto idx = FListFile::parse(kHeaders + crlf({"F-List", "F-List\tB\tf_000002.hpd\tOff"}));
  ASSERT_EQ(idx.entries().size(), 2u);
  EXPECT_THROW(idx.entries()[0]->name(), RowIndexError);
  const std::string before = idx.render();
  EXPECT_THROW(idx.add_entry("N", "f_000003.hpd"), RowIndexError);
  // This entry has a name but no file name field, so it cannot take the new file name. The failure
  // must come before the row is inserted, which the row count of 3 confirms.
  auto two = FListFile::parse(kHeaders + crlf({"F-List\tA"}));
  EXPECT_THROW(two.add_entry("N", "f_000003.hpd"), RowIndexError);
  EXPECT_EQ(two.rows.size(), 3u);
  EXPECT_EQ(idx.render(), before);
  auto ok = FListFile::parse(fixture("f_list.cfg"));
  for (const auto& t : kControlTexts) {
    EXPECT_THROW(ok.add_entry(t, "f_000009.hpd"), RowValueError);
    EXPECT_THROW(ok.add_entry("N", t), RowValueError);
  }
  EXPECT_EQ(ok.render(), fixture("f_list.cfg"));
}

// ---------------------------------------------------------------------------------------
// Tree view

TEST(FavoritesDbTreeTest, FixtureTree) {
  const auto f = FavoritesListFile::parse(fixture("f_000001.hpd"));
  const auto systems = f.systems();
  ASSERT_EQ(systems.size(), 2u);
  // A channel with an empty name prints as nothing, so "Mutual Aid()" does not prove that the
  // department is empty; the channel count has to be checked separately.
  EXPECT_EQ(tree(f), "County Fire[Dispatch(Fire Dispatch,Fireground 1)Mutual Aid()]State P25[]");
  // The trunked system's site and talk-group rows are not placed but stay in the file.
  EXPECT_EQ(systems[1].row->system_type(), "P25Standard");
  EXPECT_EQ(systems[0].dqks_status.get(), f.rows[3].get());
  EXPECT_EQ(systems[0].dqks_status->tokens.size(), 102u);
  EXPECT_EQ(systems[0].groups[0].channels[0].get(), f.rows[5].get());
  EXPECT_EQ(systems[0].groups[0].channels[1]->frequency_hz(), 154280000);
  EXPECT_TRUE(systems[0].groups[0].channels[1]->avoid());
  EXPECT_EQ(systems[0].groups[1].channels.size(), 1u);  // the unnamed channel
  EXPECT_EQ(systems[0].groups[1].channels[0]->name(), "");
}

TEST(FavoritesDbTreeTest, PlacementRules) {
  // "Orphan" and "orphan" come before any system, and "early" comes after a system but before its
  // first department, so none of them is placed. The second "A" starts a system of its own,
  // without the status row of the first.
  const auto f = FavoritesListFile::parse(
      kHeaders + crlf({grp("Orphan"), chan("orphan"), sys("A"), chan("early"), kStatus,
                       grp("D1"), chan("c1"), "Other\tz", chan("c2"), "DQKs_Status\tlater",
                       grp("D2"), sys("T", "Trunk"), "Site\t\t\tX", grp("TD"), chan("t1"),
                       sys("A")}));
  // Every channel up to the next department or system row belongs to the department, also
  // after a row of another kind; a later status row replaces the earlier one.
  EXPECT_EQ(tree(f), "A[D1(c1,c2)D2()]T!nostatus[TD(t1)]A!nostatus[]");
  const auto systems = f.systems();
  EXPECT_EQ(systems[0].dqks_status->tokens[1], "later");
  // The lists are new at each call, the rows are shared.
  EXPECT_NE(&f.systems()[0].groups, &systems[0].groups);
  EXPECT_EQ(f.systems()[0].row.get(), systems[0].row.get());
}

TEST(FavoritesDbTreeTest, HeaderOnlyAndEmptyFiles) {
  EXPECT_TRUE(FavoritesListFile::parse(kHeaders).systems().empty());
  // A default list has no rows but trailing_newline set, which gives the single CR LF. Only with
  // the flag off does an empty list render as an empty text.
  EXPECT_TRUE(FavoritesListFile().systems().empty());
  EXPECT_EQ(FavoritesListFile().render(), "\r\n");  // as a parsed empty text
  EXPECT_EQ(FavoritesListFile({}, false).render(), "");
}

// ---------------------------------------------------------------------------------------
// Editing

TEST(FavoritesDbEditTest, NewListFromHeadersGrowsInFileOrder) {
  FavoritesListFile f({std::make_shared<Row>(Tokens{"TargetModel", "BCDx36HP"}),
                       std::make_shared<Row>(Tokens{"FormatVersion", "1.00"})});
  EXPECT_EQ(f.render(), kHeaders);
  auto s = f.add_system("County");
  ASSERT_EQ(f.rows.size(), 4u);
  EXPECT_EQ(s->tokens, (Tokens{"Conventional", "", "", "County", "Off", "", "Conventional", "Off",
                               "Off", "0", "Off", "Off", "400", "Auto", "8"}));
  const auto& status = f.rows[3]->tokens;
  // The keyword, one empty field and 100 flags make 102 fields. The flags take up indexes 2 to
  // 101, as the loop below checks.
  ASSERT_EQ(status.size(), 102u);
  EXPECT_EQ(status[0], "DQKs_Status");
  EXPECT_EQ(status[1], "");
  for (std::size_t i = 2; i < 102; ++i) EXPECT_EQ(status[i], "Off");
  auto views = f.systems();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].row.get(), s.get());
  EXPECT_EQ(views[0].dqks_status.get(), f.rows[3].get());
  EXPECT_TRUE(views[0].groups.empty());

  auto d1 = f.add_group(s, "D1");
  EXPECT_EQ(d1->tokens, (Tokens{"C-Group", "", "", "D1", "Off", "0.000000", "0.000000", "0.0",
                                "Circle", "Off", "Global"}));
  // No channel anywhere: the fallback template.
  auto c1 = f.add_channel(d1, "Ch 1", 154430000);
  EXPECT_EQ(c1->tokens, (Tokens{"C-Freq", "", "", "Ch 1", "Off", "154430000", "NFM", "", "208",
                                "Off", "2", "0", "Off", "Auto", "Off", "On", "Off", "Off"}));
  EXPECT_EQ(FavoritesListFile::FALLBACK_CHANNEL_TEMPLATE()[3], "");
  auto d2 = f.add_group(s, "D2");  // after D1's channel
  // Added after D2 exists, yet it must land behind "Ch 1" and before D2: the place follows from
  // the department row passed in, not from the order of calls.
  auto c2 = f.add_channel(d1, "Ch 2", 1, "AM");
  auto t = f.add_system("Rail", "Trunk");
  EXPECT_EQ(t->tokens[0], "Trunk");
  EXPECT_EQ(t->system_type(), "Trunk");
  f.add_group(s, "D3");  // still inside the first block
  EXPECT_EQ(row_names(f), (std::vector<std::string>{
                              "TargetModel", "FormatVersion", "Conventional:County", "DQKs_Status",
                              "C-Group:D1", "C-Freq:Ch 1", "C-Freq:Ch 2", "C-Group:D2",
                              "C-Group:D3", "Trunk:Rail", "DQKs_Status"}));
  EXPECT_EQ(c2->modulation(), "AM");
  EXPECT_EQ(FavoritesListFile::parse(f.render()).render(), f.render());
}

TEST(FavoritesDbEditTest, NewChannelClonesAnExistingChannel) {
  // Department with channels: copy of its first channel, inserted after its run.
  auto f = FavoritesListFile::parse(fixture("f_000001.hpd"));
  // The view is a snapshot whose row pointers stay valid. The insert below does not add to
  // dispatch.channels, so the tree has to be built again to see the new channel.
  auto dispatch = f.systems()[0].groups[0];
  const Tokens first = dispatch.channels[0]->tokens;
  auto c = f.add_channel(dispatch.row, "New", 155000000, "FM");
  // Fields 3 to 6 are set for the new channel, with avoid "Off"; the rest, tone included, must
  // equal the template.
  Tokens expected = first;
  expected[3] = "New";
  expected[4] = "Off";
  expected[5] = "155000000";
  expected[6] = "FM";
  EXPECT_EQ(c->tokens, expected);
  // Dispatch is row 4 with channels in rows 5 and 6, so the end of its run is index 7, in front of
  // "Mutual Aid".
  EXPECT_EQ(f.rows[7].get(), c.get());
  EXPECT_EQ(dispatch.channels[0]->tokens, first);  // the template row is untouched
  EXPECT_EQ(tree(f), "County Fire[Dispatch(Fire Dispatch,Fireground 1,New)Mutual Aid()]State P25[]");

  // Department without channels in a file that has some: the file's first channel, not the
  // fallback (its tone column stays a value the scanner loads).
  auto g = f.systems()[1].groups;
  ASSERT_TRUE(g.empty());
  // The new department goes behind the system's site and talk-group rows, at the end of its block.
  // That block is the last one, so the channel added next becomes the last row of the file.
  auto d = f.add_group(f.systems()[1].row, "Empty");
  auto c2 = f.add_channel(d, "X", 5);
  EXPECT_EQ(c2->tokens.size(), first.size());
  EXPECT_EQ(c2->tokens[8], "208");
  EXPECT_EQ(c2->modulation(), "NFM");
  EXPECT_EQ(f.rows.back().get(), c2.get());
  EXPECT_EQ(tree(f).substr(tree(f).find("State P25")), "State P25[Empty(X)]");

  // The first channel of a department decides, even when its tone column is empty.
  auto mutual = f.systems()[0].groups[1];
  auto c3 = f.add_channel(mutual.row, "Y", 6);
  EXPECT_EQ(c3->tokens[8], "");
  EXPECT_EQ(c3->tokens[6], "NFM");
}

// Tree and edits draw the line differently. The tree gives a department every channel up to the
// next department or system, so c2 belongs to D1. add_channel() and delete_group() work on the
// unbroken run of channels right after the department row and stop at "Other".
TEST(FavoritesDbEditTest, InterruptedChannelRun) {
  auto f = FavoritesListFile::parse(kHeaders + crlf({sys("A"), kStatus, grp("D1"), chan("c1"),
                                                     "Other\tz", chan("c2"), grp("D2"), chan("c3"),
                                                     sys("B"), kStatus, grp("E"), chan("e1")}));
  auto d1 = f.systems()[0].groups[0].row;
  auto added = f.add_channel(d1, "c-new", 1);
  EXPECT_EQ(f.rows[6].get(), added.get());  // end of the first run, before "Other"
  EXPECT_EQ(tree(f), "A[D1(c1,c-new,c2)D2(c3)]B[E(e1)]");
  f.delete_group(d1);
  // Only the department and its first run go: c2 now has no department before it in A,
  // so it stays in the file without being placed.
  EXPECT_EQ(row_names(f), (std::vector<std::string>{
                              "TargetModel", "FormatVersion", "Conventional:A", "DQKs_Status",
                              "Other", "C-Freq:c2", "C-Group:D2", "C-Freq:c3", "Conventional:B",
                              "DQKs_Status", "C-Group:E", "C-Freq:e1"}));
  EXPECT_EQ(tree(f), "A[D2(c3)]B[E(e1)]");
}

TEST(FavoritesDbEditTest, DeleteRowLeavesChannelsToThePreviousDepartment) {
  auto f = FavoritesListFile::parse(kHeaders + crlf({sys("A"), kStatus, grp("D1"), chan("c1"),
                                                     grp("D2"), chan("c2"), chan("c3")}));
  auto views = f.systems();
  // delete_row() takes out this one row, unlike delete_group(). Since ownership comes from
  // position alone, c2 and c3 now follow D1's channel and count as D1's.
  f.delete_row(views[0].groups[1].row);
  EXPECT_EQ(tree(f), "A[D1(c1,c2,c3)]");
  f.delete_row(f.systems()[0].groups[0].row);
  EXPECT_EQ(tree(f), "A[]");  // the channels remain in the file, not placed
  EXPECT_EQ(f.rows.size(), 7u);
  // By now the rows are two headers, A, its status and the three channels, so index 5 is c2. A
  // channel that no department holds can still be deleted through f.rows.
  f.delete_row(f.rows[5]);
  EXPECT_EQ(f.rows.size(), 6u);
}

TEST(FavoritesDbEditTest, DeleteSystemRemovesItsWholeBlock) {
  const std::string text = fixture("f_000001.hpd");
  auto f = FavoritesListFile::parse(text);
  auto views = f.systems();
  // A block runs from the system row to the next system row or the end of the file, whatever kinds
  // of row lie between.
  f.delete_system(views[1].row);  // the trunked system with its site and talk-group rows
  EXPECT_EQ(f.rows.size(), 9u);
  EXPECT_EQ(tree(f), "County Fire[Dispatch(Fire Dispatch,Fireground 1)Mutual Aid()]");
  f.delete_system(views[0].row);
  EXPECT_EQ(f.render(), kHeaders);  // the header rows in front of the first system stay

  // Clearing every system of a file, as a packet asking for a fresh start does.
  auto g = FavoritesListFile::parse(kHeaders + crlf({"Misc\tkept", sys("A"), kStatus, "Misc\tgone",
                                                     sys("B"), sys("C"), grp("D")}));
  // systems() builds its list once, before the loop starts, so deleting rows does not disturb the
  // iteration. "Misc gone" lies inside A's block and goes with it, while "Misc kept" comes before
  // the first system and stays.
  for (const auto& v : g.systems()) g.delete_system(v.row);
  EXPECT_EQ(g.render(), kHeaders + crlf({"Misc\tkept"}));
}

TEST(FavoritesDbEditTest, DuplicatesAreNeverMerged) {
  auto f = FavoritesListFile::parse(kHeaders);
  auto a1 = f.add_system("A");
  auto a2 = f.add_system("A");
  auto g1 = f.add_group(a1, "D");
  f.add_group(a1, "D");
  f.add_channel(g1, "c", 1);
  f.add_channel(g1, "c", 2);
  EXPECT_EQ(tree(f), "A[D(c,c)D()]A[]");
  // Identity, not content: the second A's block is the one that grows.
  f.add_group(a2, "D");
  EXPECT_EQ(tree(f), "A[D(c,c)D()]A[D()]");
}

TEST(FavoritesDbEditTest, FailuresLeaveRowsUnchanged) {
  auto f = FavoritesListFile::parse(fixture("f_000001.hpd"));
  const std::string before = f.render();
  const std::size_t count = f.rows.size();
  auto other = FavoritesListFile::parse(fixture("f_000001.hpd"));
  // Rows are looked up by pointer, so a row with the same text from another file must not be
  // found. Matching by content would edit the wrong row wherever a file holds duplicates.
  const auto foreign = other.systems()[0];  // equal content, other objects
  EXPECT_THROW(f.add_group(foreign.row, "x"), RowNotFoundError);
  EXPECT_THROW(f.add_channel(foreign.groups[0].row, "x", 1), RowNotFoundError);
  EXPECT_THROW(f.delete_row(foreign.groups[0].channels[0]), RowNotFoundError);
  EXPECT_THROW(f.delete_group(foreign.groups[0].row), RowNotFoundError);
  EXPECT_THROW(f.delete_system(foreign.row), RowNotFoundError);
  EXPECT_THROW(f.delete_row(nullptr), RowNotFoundError);
  EXPECT_THROW(f.add_group(nullptr, "x"), RowNotFoundError);

  const auto mine = f.systems()[0];
  for (const auto& t : kControlTexts) {
    SCOPED_TRACE(testing::PrintToString(t));
    EXPECT_THROW(f.add_system(t), RowValueError);
    // The second argument becomes the keyword and the system type, so it needs the same check as
    // the name: a TAB or CR LF in it would split the row when the file is parsed again.
    EXPECT_THROW(f.add_system("ok", t), RowValueError);
    EXPECT_THROW(f.add_group(mine.row, t), RowValueError);
    EXPECT_THROW(f.add_channel(mine.groups[0].row, t, 1), RowValueError);
    EXPECT_THROW(f.add_channel(mine.groups[0].row, "ok", 1, t), RowValueError);
  }
  EXPECT_EQ(f.rows.size(), count);
  EXPECT_EQ(f.render(), before);
}

TEST(FavoritesDbEditTest, ShortTemplateChannelIsNotInserted) {
  // The only channel has 6 fields, so name, avoid and frequency (3 to 5) would fit but modulation
  // (6) does not. The copy must be completely filled in before it enters the list, or a half-made
  // row would remain after the throw.
  auto f = FavoritesListFile::parse(kHeaders + crlf({sys("A"), kStatus, grp("D"),
                                                     "C-Freq\t\t\tshort\tOff\t1"}));
  const std::string before = f.render();
  auto d = f.systems()[0].groups[0].row;
  EXPECT_THROW(f.add_channel(d, "x", 1), RowIndexError);
  EXPECT_EQ(f.render(), before);
}

}  // namespace
}  // namespace korvel
