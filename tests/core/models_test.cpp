/*
 * Feeds raw scanner replies to the parsers and follows the results up to the path of a recording.
 * Comma-separated replies and the GSI XML document become records, a snapshot bundles them,
 * RecordingMeta::from_snapshot picks the values for a recording, and the mask functions turn those
 * into folder and file names. Unusable comma-separated replies give empty records, while an
 * unusable GSI document gives no record at all. Most tests are tables of input and expected
 * result, and they need no set-up or order among themselves.
 */
#include "core/models.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/config.h"

namespace korvel {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------
// Records and states

TEST(ModelsRecordsTest, EmptyRecordsHoldTheirDefaults) {
  GSIData g;
  // Also the value left when a reply has no readable Rssi, as the property table further down
  // shows.
  EXPECT_EQ(g.rssi, -999);
  EXPECT_EQ(g.sig, 0);
  EXPECT_EQ(g.volume, 0);
  EXPECT_EQ(g.squelch, 0);
  EXPECT_FALSE(g.func_on);
  EXPECT_TRUE(g.mode_raw.empty() && g.mute.empty() && g.monitor_list_name.empty());

  ScannerSnapshot s;
  EXPECT_EQ(s.state, "OFFLINE");
  // Even an empty snapshot carries a time of day, so code that shows it need not handle a missing
  // one.
  EXPECT_TRUE(std::regex_match(s.timestamp, std::regex(R"(\d\d:\d\d:\d\d)"))) << s.timestamp;

  STSData a, b;
  a.lines.emplace_back("x", "y");
  // Each record owns its list; a line added to one must not turn up in another.
  EXPECT_TRUE(b.lines.empty());
  EXPECT_TRUE(STSData{}.lines.empty());
}

TEST(ModelsRecordsTest, OfflineFactory) {
  ScannerSnapshot s = ScannerSnapshot::offline();
  // The same state is compared as plain text in the test above, so constant and text have to stay
  // equal.
  EXPECT_EQ(s.state, ScannerState::OFFLINE);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.mdl, MDLData{});
  EXPECT_EQ(s.sts, STSData{});
  EXPECT_EQ(s.glg, GLGData{});
  EXPECT_EQ(s.gsi, GSIData{});
  EXPECT_TRUE(std::regex_match(s.timestamp, std::regex(R"(\d\d:\d\d:\d\d)")));
  EXPECT_EQ(ScannerSnapshot::offline("No response from scanner").error, "No response from scanner");
}

// A mode of exactly "Menu tree" wins over everything else. Otherwise PLAYING needs both a
// populated GLG record and a mute value of exactly "Unmute"; the rest is SCANNING. Letter case
// counts: "menu tree" is no menu, and "unmute" does not play.
TEST(ModelsRecordsTest, DeriveStateTable) {
  struct Case {
    bool populated;
    const char* mute;
    const char* mode;
    const char* want;
  };
  const Case cases[] = {
      {false, "", "", "SCANNING"},
      {true, "Unmute", "Menu tree", "MENU"},
      {false, "", "Menu tree", "MENU"},
      {true, "Unmute", "menu tree", "PLAYING"},
      {true, "Unmute", "Scan Mode", "PLAYING"},
      {true, "Mute", "", "SCANNING"},
      {true, "", "", "SCANNING"},
      {true, "unmute", "", "SCANNING"},
      {false, "Unmute", "", "SCANNING"},
  };
  for (const auto& c : cases) {
    GLGData glg;
    glg.is_populated = c.populated;
    GSIData gsi;
    gsi.mute = c.mute;
    gsi.mode_raw = c.mode;
    EXPECT_EQ(derive_state(glg, gsi), c.want)
        << "populated=" << c.populated << " mute=" << c.mute << " mode=" << c.mode;
  }
}

// ---------------------------------------------------------------------------------------
// Comma-separated replies

TEST(ModelsParsersTest, MdlTable) {
  // The model is all the text after the first comma, with outer white space removed, so "A,B"
  // keeps its comma. A different or lower-case command word gives an empty model.
  const std::pair<const char*, const char*> cases[] = {
      {"MDL,XYZ\r", "XYZ"},
      {"MDL,A,B", "A,B"},
      {"  MDL, SDS200 \r\n", "SDS200"},
      {"MDL", ""},
      {"MDL,", ""},
      {"", ""},
      {"ERR\r", ""},
      {"NG", ""},
      {"GLG,MDL", ""},
      {"mdl,XYZ", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(parse_mdl(raw).model, want) << raw;
}

TEST(ModelsParsersTest, EsnTable) {
  struct Case {
    const char* raw;
    const char* esn;
    const char* fw;
  };
  // Serial number and firmware are taken together or not at all: "ESN,123" has too few fields, so
  // even the 123 is not used. Fields behind the firmware are ignored.
  const Case cases[] = {
      {"ESN,00000012345678,075,1", "00000012345678", "075"},
      {"ESN,00000012345678,075,1\r", "00000012345678", "075"},
      {"ESN, 123 , 1.02 ", "123", "1.02"},
      {"ESN,,,", "", ""},
      {"ESN,123", "", ""},
      {"ESN", "", ""},
      {"MDL,123,075", "", ""},
      {"", "", ""},
      {"ERR", "", ""},
  };
  for (const auto& c : cases) {
    ESNData d = parse_esn(c.raw);
    EXPECT_EQ(d.esn, c.esn) << c.raw;
    EXPECT_EQ(d.firmware, c.fw) << c.raw;
  }
}

TEST(ModelsParsersTest, StsTable) {
  struct Case {
    const char* raw;
    const char* form;
    Lines lines;
  };
  // The length of the display form sets how many pairs of text and mode are read: "11" means two,
  // and "111" stops after three although more text follows. A text without its mode is dropped.
  // The text is trimmed on both sides, but the mode keeps its leading blanks, so "  mode  "
  // becomes "  mode".
  const Case cases[] = {
      {"STS,11,Line A,M1,Line B,M2,rest\r", "11", {{"Line A", "M1"}, {"Line B", "M2"}}},
      {"STS,11,Line A,M1,Line B,M2", "11", {{"Line A", "M1"}, {"Line B", "M2"}}},
      {"STS,11,Line A,M1,Line B", "11", {{"Line A", "M1"}}},
      {"STS,1,  padded  ,  mode  ,x", "1", {{"padded", "  mode"}}},
      {"STS,111,a,1,b,2,c,3,d,4,e", "111", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"STS,,a,b,c", "", {}},
      {"STS,11", "11", {}},
      {"STS", "", {}},
      {"", "", {}},
      {"GLG,11,a,b", "", {}},
  };
  for (const auto& c : cases) {
    STSData d = parse_sts(c.raw);
    EXPECT_EQ(d.dsp_form, c.form) << c.raw;
    EXPECT_EQ(d.lines, c.lines) << c.raw;
  }
}

TEST(ModelsParsersTest, StsCountsDisplayFormInCharacters) {
  // A two-character form written with a two-byte character still means two lines.
  STSData d = parse_sts("STS,\xC3\xA9x,a,1,b,2,c,3");
  // The form is three bytes long and three pairs follow it, so counting bytes would give 3 here.
  EXPECT_EQ(d.lines.size(), 2u);
}

TEST(ModelsParsersTest, GlgTable) {
  // Fields are assigned by position; the thirteenth value, "extra", has no place in the record and
  // is ignored.
  GLGData full = parse_glg(
      "GLG,0154.4300,FM,0,136.5,Fire,Dispatch,Main,1,Unmute,12,34,rv,extra\r");
  EXPECT_TRUE(full.is_populated);
  EXPECT_EQ(full.frequency, "0154.4300");
  EXPECT_EQ(full.modulation, "FM");
  EXPECT_EQ(full.attenuation, "0");
  EXPECT_EQ(full.ctcss_dcs, "136.5");
  EXPECT_EQ(full.name1, "Fire");
  EXPECT_EQ(full.name2, "Dispatch");
  EXPECT_EQ(full.name3, "Main");
  EXPECT_EQ(full.squelch, "1");
  EXPECT_EQ(full.mute, "Unmute");
  EXPECT_EQ(full.sys_tag, "12");
  EXPECT_EQ(full.chan_tag, "34");
  EXPECT_EQ(full.rvs, "rv");

  // A short reply is still usable: the fields it lacks stay empty.
  GLGData shortr = parse_glg("GLG,460.1250,FM");
  EXPECT_TRUE(shortr.is_populated);
  EXPECT_EQ(shortr.frequency, "460.1250");
  EXPECT_EQ(shortr.modulation, "FM");
  EXPECT_EQ(shortr.name1, "");
  EXPECT_EQ(shortr.rvs, "");

  // The frequency decides whether the record counts as populated. In "GLG,   ,FM" it is blank, so
  // the record is empty in spite of its modulation.
  for (const char* empty : {"GLG", "GLG,,,,,,,,,,,,", "GLG,   ,FM", "", "ERR", "MDL,1,2"}) {
    GLGData d = parse_glg(empty);
    EXPECT_FALSE(d.is_populated) << empty;
    EXPECT_EQ(d.frequency, "") << empty;
  }
  EXPECT_EQ(parse_glg("STS,1,2"), GLGData{});
}

// ---------------------------------------------------------------------------------------
// GSI

const char kGsiFull[] =
    "GSI,<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<ScannerInfo Mode=\"Trunk Scan\" V_Screen=\"trunk_scan\">\r\n"
    "<MonitorList Name=\"Full Database\" Index=\"4294967295\" />\r\n"
    "<System Name=\"County &amp; City\" Index=\"1\" Avoid=\"Off\" SystemType=\"x\" Type=\"P25 Trunk\" />\r\n"
    "<Department Name=\"Fire Dispatch\" Index=\"2\" Avoid=\"T-Avoid\" />\r\n"
    "<TGIDFrequency Name=\"Main\" Index=\"3\" Avoid=\"Off\" TGID=\"1234\" SetSlot=\"Any\" "
    "RecSlot=\"\" Freq=\" 154.4300MHz \" Mod=\"NFM\" SAD=\"C136.5\" P_Ch=\"On\" IFX=\"Off\" LVL=\"0\" />\r\n"
    "<Site Name=\"North Tower\" Index=\"5\" Avoid=\"Off\" Mod=\"AUTO\" />\r\n"
    "<ConvFrequency Name=\"Ignored\" Freq=\"1\" />\r\n"
    "<Property F=\"On\" VOL=\"15\" SQL=\"3\" Sig=\"4\" Att=\"Off\" Rec=\"Off\" KeyLock=\"Off\" "
    "P25Status=\"Data\" Mute=\"Unmute\" Backlight=\"100\" A_Led=\"Off\" Dir=\"Up\" "
    "Rssi=\" -75 \" UID=\"998877\" />\r\n"
    "<ViewDescription><InfoArea1 Text=\"F0:---------\" /><OverWrite Text=\"Hold\" /></ViewDescription>\r\n"
    "<DualWatch PRI=\"Off\" CC=\"On\" WX=\"Priority\" />\r\n"
    "</ScannerInfo>\r\n,\r";

TEST(ModelsGsiTest, FullReplyMapsEveryField) {
  // The sample ends with a line break, a comma and a carriage return behind the root element; the
  // parser has to take these off before it reads the XML.
  auto g = parse_gsi(kGsiFull);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->mode_raw, "Trunk Scan");
  EXPECT_EQ(g->v_screen, "trunk_scan");
  // The reply holds "&amp;amp;", which the XML reader turns into a plain "&".
  EXPECT_EQ(g->system_name, "County & City");
  EXPECT_EQ(g->dept_name, "Fire Dispatch");
  // ConvFrequency is listed first among the channel elements, so it wins even when it
  // comes later in the document.
  EXPECT_EQ(g->chan_name, "Ignored");
  EXPECT_EQ(g->frequency, "1");
  EXPECT_EQ(g->unit_id, "998877");
  EXPECT_EQ(g->site_name, "North Tower");
  // Comes from the system's Type attribute, not from SystemType, which holds "x" in the sample.
  EXPECT_EQ(g->service_type, "P25 Trunk");
  EXPECT_EQ(g->sig, 4);
  // The sample has blanks around the number, and they must not make it unreadable.
  EXPECT_EQ(g->rssi, -75);
  EXPECT_EQ(g->volume, 15);
  EXPECT_EQ(g->squelch, 3);
  EXPECT_EQ(g->mute, "Unmute");
  EXPECT_EQ(g->rec, "Off");
  EXPECT_EQ(g->p25_status, "Data");
  EXPECT_EQ(g->overwrite, "Hold");
  EXPECT_TRUE(g->func_on);
  EXPECT_EQ(g->attenuation, "Off");
  EXPECT_EQ(g->key_lock, "Off");
  EXPECT_EQ(g->direction, "Up");
  EXPECT_EQ(g->avoid_system, "Off");
  EXPECT_EQ(g->avoid_dept, "T-Avoid");
  EXPECT_EQ(g->dual_watch_pri, "Off");
  EXPECT_EQ(g->dual_watch_cc, "On");
  EXPECT_EQ(g->dual_watch_wx, "Priority");
  EXPECT_EQ(g->monitor_list_name, "Full Database");
}

// Wraps child elements in a declaration and a root element, followed by the trailing comma the
// parser strips. root_attrs is joined straight to the element name, so it must begin with a blank,
// as in " Mode=...".
std::string doc(const std::string& children, const std::string& root_attrs = "") {
  return "GSI,<?xml version=\"1.0\" encoding=\"utf-8\"?><ScannerInfo" + root_attrs + ">" +
         children + "</ScannerInfo>,";
}

TEST(ModelsGsiTest, ChannelElementIsTheFirstPresentOfThree) {
  const char* kTg =
      "<TGIDFrequency Name=\"TG\" Freq=\" 851.0125 \" Mod=\"P25\" SAD=\"NAC 293\" TGID=\"100\" "
      "Avoid=\"Off\" P_Ch=\"a\" IFX=\"b\" LVL=\"c\"/>";
  const char* kInfo = "<ChannelInfo Name=\"Info\" Freq=\"460.0\"/>";
  const char* kConv = "<ConvFrequency Name=\"Conv\" Freq=\"154.0\"/>";
  struct Case {
    std::string children;
    const char* name;
    const char* freq;
  };
  // The order of preference is ConvFrequency, TGIDFrequency, ChannelInfo. The first two rows put
  // the less preferred element first, to show that the position in the document does not matter.
  // The Wrapper row shows that only direct children of the root count.
  const Case cases[] = {
      {std::string(kInfo) + kConv, "Conv", "154.0"},
      {std::string(kInfo) + kTg, "TG", "851.0125"},
      {kInfo, "Info", "460.0"},
      {"<Property Mute=\"Mute\"/>", "", ""},
      {"<Wrapper>" + std::string(kConv) + "</Wrapper>", "", ""},
  };
  for (const auto& c : cases) {
    auto g = parse_gsi(doc(c.children));
    ASSERT_TRUE(g) << c.children;
    EXPECT_EQ(g->chan_name, c.name) << c.children;
    // The TGIDFrequency sample holds " 851.0125 " with blanks, so this also checks the trimming.
    EXPECT_EQ(g->frequency, c.freq) << c.children;
  }
  auto g = parse_gsi(doc(kTg));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->modulation, "P25");
  EXPECT_EQ(g->sad, "NAC 293");
  EXPECT_EQ(g->talkgroup, "100");
  EXPECT_EQ(g->avoid_channel, "Off");
  EXPECT_EQ(g->p_ch, "a");
  EXPECT_EQ(g->ifx, "b");
  EXPECT_EQ(g->lvl, "c");
}

TEST(ModelsGsiTest, MenuTreeAndPropertyRules) {
  auto menu = parse_gsi(doc("<Property Mute=\"Unmute\"/>", " Mode=\"Menu tree\" V_Screen=\"menu\""));
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->mode_raw, "Menu tree");
  GLGData glg;
  glg.is_populated = true;
  // A populated record with "Unmute" would be PLAYING without the menu mode, so this shows that
  // the menu wins for parsed data too.
  EXPECT_EQ(derive_state(glg, *menu), "MENU");

  struct Case {
    std::string children;
    bool func_on;
    int sig, rssi, vol, sql;
  };
  // Each row lists func_on, sig, rssi, volume and squelch. A plus sign and outer blanks are
  // accepted, so "+3" gives 3 and " 7 " gives 7. A number too large for an int falls back to its
  // default instead of wrapping round, as the last row shows.
  const Case cases[] = {
      {"<Property F=\"On\"/>", true, 0, -999, 0, 0},
      {"<Property F=\"on\"/>", false, 0, -999, 0, 0},
      {"<Property/>", false, 0, -999, 0, 0},
      {"", false, 0, -999, 0, 0},
      // Not a direct child of the root: not the Property element.
      {"<X><Property F=\"On\" Sig=\"5\"/></X>", false, 0, -999, 0, 0},
      // Only the first Property counts.
      {"<Property Sig=\"1\"/><Property Sig=\"2\"/>", false, 1, -999, 0, 0},
      {"<Property Sig=\"+3\" Rssi=\"-75\" VOL=\" 7 \" SQL=\"0\"/>", false, 3, -75, 7, 0},
      // Numbers that are no decimal integers fall back to the defaults.
      {"<Property Sig=\"\" Rssi=\"-7.5\" VOL=\"loud\" SQL=\"0x10\"/>", false, 0, -999, 0, 0},
      {"<Property Sig=\"99999999999\" Rssi=\"-99999999999999999999999\"/>", false, 0, -999, 0, 0},
  };
  for (const auto& c : cases) {
    auto g = parse_gsi(doc(c.children));
    ASSERT_TRUE(g) << c.children;
    EXPECT_EQ(g->func_on, c.func_on) << c.children;
    EXPECT_EQ(g->sig, c.sig) << c.children;
    EXPECT_EQ(g->rssi, c.rssi) << c.children;
    EXPECT_EQ(g->volume, c.vol) << c.children;
    EXPECT_EQ(g->squelch, c.sql) << c.children;
  }
  // OverWrite only counts inside ViewDescription.
  auto ow = parse_gsi(doc("<OverWrite Text=\"bare\"/>"));
  ASSERT_TRUE(ow);
  // Without the enclosing ViewDescription the text is ignored, but the reply still gives a record.
  EXPECT_EQ(ow->overwrite, "");
}

// "No record" differs from an empty one: a well-formed root without children gives a record full
// of defaults, while these replies give nothing. A caller can therefore tell a damaged reply from
// a scanner with nothing to report, and never gets half of a cut-off document.
TEST(ModelsGsiTest, MalformedAndTruncatedRepliesGiveNoRecord) {
  std::string full = kGsiFull;
  const std::string cases[] = {
      "",
      "GSI,",
      "GSI,NG\r",
      "ERR\r",
      "GSI,<Scanner/>",
      full.substr(0, full.size() / 2),                      // cut off mid-document
      full.substr(0, full.find("</ScannerInfo>")),           // no closing root tag
      doc("<Property>"),                                      // unbalanced
      doc("") + "<Extra/>",                                   // junk after the root element
      doc("") + " trailing text",
      "GSI,<ScannerInfo Mode=\"a\" Mode=\"b\"/>",            // duplicate attribute
      "GSI,<ScannerInfo><1bad/></ScannerInfo>",               // not a name
  };
  for (const auto& raw : cases) EXPECT_FALSE(parse_gsi(raw).has_value()) << raw;
}

TEST(ModelsGsiTest, LenientFramingAroundTheDocument) {
  // Bare root element without a declaration; white space, then trailing commas.
  auto a = parse_gsi("GSI,<ScannerInfo Mode=\"Scan\"/> \r\n,,");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->mode_raw, "Scan");
  // Only the trailing run of commas goes: a comma behind white space is junk.
  EXPECT_FALSE(parse_gsi("GSI,<ScannerInfo Mode=\"Scan\"/> , ,,"));
  // The declaration is preferred even when a root element comes first: here the text from
  // the declaration on is an empty document, so no record.
  EXPECT_FALSE(parse_gsi("<ScannerInfo/><?xml version=\"1.0\"?>"));
  // Any root element name once the declaration starts the text.
  auto c = parse_gsi("<?xml version=\"1.0\"?><Other Mode=\"M\"/>");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mode_raw, "M");
  // Invalid bytes already replaced by U+FFFD inside attribute values are kept.
  auto d = parse_gsi(doc("<System Name=\"A\xEF\xBF\xBD" "B\"/>"));
  ASSERT_TRUE(d);
  // The literal is split in two because "B" is also a hexadecimal digit and would otherwise be
  // read as part of the escape before it.
  EXPECT_EQ(d->system_name, "A\xEF\xBF\xBD" "B");
}

TEST(ModelsGsiTest, EntitiesAreBoundedAndNeverExternal) {
  // Exponential entity expansion is refused instead of eating the board's memory.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE ScannerInfo [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaa\">";
  char prev = 'a';
  // Each entity refers ten times to the one before it, so b stands for 10 copies of a, c for 100,
  // and k, ten steps on, for 10^10.
  for (char e = 'b'; e <= 'k'; ++e) {
    laughs += std::string("<!ENTITY ") + e + " \"";
    for (int i = 0; i < 10; ++i) laughs += std::string("&") + prev + ";";
    laughs += "\">";
    prev = e;
  }
  // The declarations alone cost little; it is this reference in the attribute that asks for the
  // expansion.
  laughs += "]><ScannerInfo Mode=\"&k;\"/>";
  EXPECT_FALSE(parse_gsi(laughs));

  // An external entity is never fetched: its reference in an attribute is an error.
  EXPECT_FALSE(parse_gsi(
      "<?xml version=\"1.0\"?><!DOCTYPE ScannerInfo [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<ScannerInfo Mode=\"&x;\"/>"));
  // A small internal entity still resolves.
  auto ok = parse_gsi(
      "<?xml version=\"1.0\"?><!DOCTYPE ScannerInfo [<!ENTITY n \"North\">]>"
      "<ScannerInfo><Site Name=\"&n; Hill\"/></ScannerInfo>");
  ASSERT_TRUE(ok);
  // Together with the refusals above, this shows that the limit does not switch off entities as
  // such.
  EXPECT_EQ(ok->site_name, "North Hill");
}

// ---------------------------------------------------------------------------------------
// Recording metadata and naming

ScannerSnapshot snapshot_with(const GSIData& gsi, const GLGData& glg) {
  // Only the two records matter to from_snapshot in these tests; the other parts keep their
  // defaults.
  ScannerSnapshot s;
  s.gsi = gsi;
  s.glg = glg;
  return s;
}

TEST(ModelsNamingTest, FromSnapshotPrefersGsiAndFallsBackToGlg) {
  GLGData glg = parse_glg("GLG,460.1250,FM,0,67.0,County,Police,Car 1,,Unmute,,,");
  GSIData gsi;
  gsi.dept_name = "Sheriff";
  gsi.frequency = "460.12500";
  gsi.talkgroup = "77";
  gsi.site_name = "Site 3";
  gsi.unit_id = "42";
  gsi.rssi = -61;
  // The choice is made field by field. GSI names the department, so "Sheriff" wins over "Police",
  // but it has no system, channel or modulation, so "County", "Car 1" and "FM" come from GLG, as
  // does the tone.
  RecordingMeta m = RecordingMeta::from_snapshot(snapshot_with(gsi, glg), "ESN1");
  EXPECT_EQ(m.esn, "ESN1");
  EXPECT_EQ(m.system, "County");
  EXPECT_EQ(m.dept, "Sheriff");
  EXPECT_EQ(m.channel, "Car 1");
  EXPECT_EQ(m.frequency, "460.12500");
  EXPECT_EQ(m.mod, "FM");
  EXPECT_EQ(m.tone, "67.0");
  EXPECT_EQ(m.talkgroup, "77");
  EXPECT_EQ(m.site, "Site 3");
  EXPECT_EQ(m.unit_id, "42");
  EXPECT_EQ(m.rssi, -61);

  RecordingMeta empty = RecordingMeta::from_snapshot(ScannerSnapshot{}, "");
  // A snapshot without data gives the same record as a default one, although its gsi.rssi is -999.
  EXPECT_EQ(empty, RecordingMeta{});
  auto [path, name] = build_recording_path("/r", "%SY", empty, LocalDateTime{2026, 1, 2});
  EXPECT_EQ(path, "/r/SCANNER/2026-01-02/NoSystem/NoDept/NoChannel/NoSystem.mp3");
}

TEST(ModelsNamingTest, SplitKeyIsSystemDeptChannelFrequency) {
  // Values go in declaration order: esn, system, dept, channel, frequency, mod, tone, talkgroup,
  // site, unit_id, rssi.
  RecordingMeta a{"E", "S", "D", "C", "1.0", "FM", "T", "TG", "Site", "U", -80};
  RecordingMeta b = a;
  b.talkgroup = "other";
  b.rssi = -20;
  b.mod = "AM";
  b.tone = "x";
  b.site = "y";
  b.unit_id = "z";
  // Changes in signal, tone, talkgroup, site or unit leave the key alone, so code that compares
  // keys sees the same channel; the full records still differ.
  EXPECT_EQ(a.split_key(), b.split_key());
  EXPECT_NE(a, b);
  b.frequency = "2.0";
  EXPECT_NE(a.split_key(), b.split_key());
  // The serial number "E" is not part of the key either.
  EXPECT_EQ(a.split_key(), SplitKey("S", "D", "C", "1.0"));
}

TEST(ModelsNamingTest, WorkedExample) {
  RecordingMeta m;
  m.esn = "1234";
  m.system = "Fire";
  m.dept = "Dispatch";
  m.channel = "Main";
  m.frequency = "154.4300";
  m.mod = "FM";
  m.rssi = -85;
  LocalDateTime dt{2026, 6, 18, 10, 34, 43};
  auto [path, name] = build_recording_path("root", detail::DEFAULT_MASK, m, dt);
  // The third dash in a row is the minus sign of -85; the two before it come from the mask. The
  // date in the name starts with the day, while the date folder starts with the year.
  EXPECT_EQ(name, "1234-Fire-Dispatch-Main-154.4300-FM---85-18-06-2026_10-34-43.mp3");
  EXPECT_EQ(path,
            "root/1234/2026-06-18/Fire/Dispatch/Main/"
            "1234-Fire-Dispatch-Main-154.4300-FM---85-18-06-2026_10-34-43.mp3");
}

TEST(ModelsNamingTest, SanTable) {
  struct Case {
    const char* in;
    const char* fallback;
    const char* want;
  };
  // Unusable characters become "-", then blanks, dots and dashes are trimmed from both ends: "A/B:
  // C?" turns into "A-B- C-" and then "A-B- C". If nothing is left, the fallback is used. Words
  // such as "none" are compared before trimming, so " none " with blanks is not taken for one and
  // stays as "none".
  const Case cases[] = {
      {"", "FB", "FB"},
      {"none", "FB", "FB"},
      {"NULL", "FB", "FB"},
      {"N/a", "FB", "FB"},
      {"nOnE", "FB", "FB"},
      {"-", "FB", "FB"},
      {"...", "FB", "FB"},
      {" - . ", "FB", "FB"},
      {" none ", "FB", "none"},
      {"A/B: C?", "FB", "A-B- C"},
      {"<a>|\"b\"*\\", "", "a---b"},
      {"tab\there\x01", "", "tab-here"},
      {"Fire Dispatch", "", "Fire Dispatch"},
      {"#1 & 50% \xC3\xA9t\xC3\xA9", "", "#1 & 50% \xC3\xA9t\xC3\xA9"},
      {"..hidden..", "", "hidden"},
      {"/", "X", "X"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::san(c.in, c.fallback), c.want) << c.in;
}

TEST(ModelsNamingTest, TokensAndFallbacks) {
  RecordingMeta m;
  m.esn = "E";
  m.talkgroup = "TG1";
  m.site = "North Hill";
  m.unit_id = "U/7";
  m.tone = "C136.5";
  LocalDateTime dt{2026, 3, 4, 5, 6, 7};
  struct Case {
    const char* mask;
    const char* want;
  };
  const Case cases[] = {
      {"%C|%SY|%DE|%F", "NoChan|NoSystem|NoDept|0"},
      {"%YY-%MM-%DD %HH:%NN:%SS", "2026-03-04_05:06:07"},
      {"%RSSI", "0"},
      {"%TG_%SI_%UN_%TN_%MOD", "TG1_North_Hill_U-7_C136.5_"},
      {"plain name", "plain_name"},
      {"100%% %X %", "100%%_%X_%"},
      {"%ESN%ESN", "EE"},
      {"%c %sy", "%c_%sy"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_mask(c.mask, m, dt), c.want) << c.mask;

  m.rssi = 0;
  // Zero and the untouched default above both give "0".
  EXPECT_EQ(expand_mask("%RSSI", m, dt), "0");
  m.rssi = -87;
  EXPECT_EQ(expand_mask("%RSSI", m, dt), "-87");
  // A value holding token text is rewritten by a later token.
  m.system = "Sys%C";
  m.channel = "Ch";
  // Tokens are replaced one after another over the whole text: %SY puts in "Sys%C", and the later
  // step for %C turns that into "SysCh". The order of the steps is therefore part of the result.
  EXPECT_EQ(expand_mask("%SY", m, dt), "SysCh");
  // ...but not by an earlier one.
  m.system = "Sys%RSSI";
  // %RSSI has already had its turn when %SY is replaced, so the text stays.
  EXPECT_EQ(expand_mask("%SY", m, dt), "Sys%RSSI");
  // Channel folder "NoChannel" against the %C value "NoChan".
  m = RecordingMeta{};
  auto [path, name] = build_recording_path("b", "%C", m, dt);
  EXPECT_EQ(path, "b/SCANNER/2026-03-04/NoSystem/NoDept/NoChannel/NoChan.mp3");
}

TEST(ModelsNamingTest, FoldersKeepBlanksAndFileNamesDoNot) {
  RecordingMeta m;
  m.esn = "E1";
  m.system = " County : North ";
  m.dept = "Fire Dispatch";
  m.channel = "A/B: C?";
  LocalDateTime dt{2026, 12, 31, 23, 59, 59};
  auto [path, name] = build_recording_path("/rec/", "%SY %DE %C", m, dt);
  // Both forms start from the cleaned value "County - North"; only the file name then changes its
  // blanks to "_".
  EXPECT_EQ(name, "County_-_North_Fire_Dispatch_A-B-_C.mp3");
  // The base folder ends in a slash, and the path must not get a second one.
  EXPECT_EQ(path, "/rec/E1/2026-12-31/County - North/Fire Dispatch/A-B- C/" + name);
}

TEST(ModelsNamingTest, LongNamesAreCutAtCharacterBoundaries) {
  RecordingMeta m;
  m.esn = "E";
  m.system = std::string(300, 'S');
  // 'é' is two bytes; an odd limit would split one without the boundary rule.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
  m.dept = accents;
  m.channel = "C";
  LocalDateTime dt{2026, 6, 18, 10, 34, 43};
  auto [path, name] = build_recording_path("/r", "x%DE", m, dt);
  // 255 bytes is the limit for a single name, suffix included. With ".mp3" taken off, 251 bytes
  // remain: the "x" and 125 two-byte characters fill them exactly.
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.size() >= 254u);
  EXPECT_EQ(name.substr(name.size() - 4), ".mp3");
  EXPECT_EQ(name.substr(0, 3), "x\xC3\xA9");
  // Only whole characters before the suffix.
  std::string stem = name.substr(1, name.size() - 5);
  // stem leaves out the leading "x" and the four bytes of the suffix, so an odd length would mean
  // half a character was kept.
  EXPECT_EQ(stem.size() % 2, 0u);
  for (size_t i = 0; i < stem.size(); i += 2) ASSERT_EQ(stem.substr(i, 2), "\xC3\xA9");

  std::string expected_dept = accents.substr(0, 254);  // 127 characters, 254 bytes
  // The limit holds for each folder by itself: the 300 letters are cut to 255, while the accents
  // stop at 254 because byte 255 would be the first half of the next character.
  EXPECT_EQ(path, "/r/E/2026-06-18/" + std::string(255, 'S') + "/" + expected_dept + "/C/" + name);
  // A short name is untouched.
  EXPECT_EQ(detail::cut_utf8("abc", 255), "abc");
  // The limit of 2 falls inside the two-byte character, so that character goes as a whole.
  EXPECT_EQ(detail::cut_utf8("a\xC3\xA9", 2), "a");
}

TEST(ModelsNamingTest, PreviewMask) {
  // The preview needs no recording: it fills the mask from a fixed sample record and a fixed time.
  EXPECT_EQ(preview_mask("%ESN_%F_%MOD_%RSSI_%YY%MM%DD_%HH%NN%SS"),
            "00000012345678_462.825000_NFM_-30_20260618_103443.mp3");
  EXPECT_EQ(preview_mask("%TG%SI%UN%TN"), ".mp3");
}

}  // namespace
}  // namespace korvel
