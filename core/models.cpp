/*
 * Turns a scanner's text replies into plain records and derives from them the scanner state and
 * the path of a recording. Comma-separated replies are split into fields by position, while the
 * GSI reply goes through an Expat parse into a three-level element tree, from which attributes are
 * then picked by name. A snapshot holding these records feeds RecordingMeta, which prefers GSI
 * values over GLG ones. build_recording_path then cleans each value, expands the mask and cuts the
 * names to length. The functions share no mutable state, so order matters only where one takes
 * another's result.
 */
#include "core/models.h"

// The library is built with DTD support; its entity-amplification limits are declared only
// under this macro.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/base/text.h"

namespace korvel {

namespace detail {

// Uses localtime_r with a local struct because plain localtime returns shared storage that another
// thread could overwrite. A failed conversion gives midnight, so the result has the same shape
// either way.
std::string local_time_of_day() {
  time_t now = ::time(nullptr);
  struct tm tmv {};
  if (localtime_r(&now, &tmv) == nullptr) return "00:00:00";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

}  // namespace detail

ScannerSnapshot ScannerSnapshot::offline(std::string error) {
  ScannerSnapshot s;
  s.state = ScannerState::OFFLINE;
  s.error = std::move(error);
  return s;
}

std::string derive_state(const GLGData& glg, const GSIData& gsi) {
  // The menu test comes first, so a populated GLG reply with open audio still gives MENU. Empty
  // records for both replies fall through both tests to SCANNING.
  if (gsi.mode_raw == "Menu tree") return ScannerState::MENU;
  if (glg.is_populated && gsi.mute == "Unmute") return ScannerState::PLAYING;
  return ScannerState::SCANNING;
}

// ---------------------------------------------------------------------------------------
// Comma-separated replies.

MDLData parse_mdl(std::string_view raw) {
  std::string text = strip(raw);
  size_t comma = text.find(',');
  // Compares everything before the comma, not just a prefix, so "MDLX,abc" is refused as well as a
  // reply without a comma.
  if (comma == std::string::npos || text.compare(0, comma, "MDL") != 0) return {};
  MDLData d;
  // Takes all text after the first comma, so later commas stay in the model: "MDL,A,B" gives
  // "A,B".
  d.model = strip(std::string_view(text).substr(comma + 1));
  return d;
}

ESNData parse_esn(std::string_view raw) {
  std::vector<std::string> parts = split(strip(raw), ",");
  // The size test must stand before the indexing below, which reads parts[1] and parts[2].
  if (parts.size() < 3 || parts[0] != "ESN") return {};
  ESNData d;
  d.esn = strip(parts[1]);
  d.firmware = strip(parts[2]);
  return d;
}

namespace {

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts
// once. parse_sts needs characters, since each one in the display form announces one text and mode
// pair.
size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

STSData parse_sts(std::string_view raw) {
  std::vector<std::string> parts = split(strip(raw), ",");
  if (parts.size() < 2 || parts[0] != "STS") return {};
  STSData d;
  d.dsp_form = parts[1];
  // A pair is taken only when both its fields exist: the bound stops one short of the last
  // part, so a text without its mode field is dropped.
  size_t n = utf8_length(d.dsp_form);
  // For "STS,01,A,m,B" there are 5 parts and n is 2, so end is min(6, 4) = 4: (A, m) is taken and
  // B is dropped. With a sixth part, end is 5 and both pairs are taken. At least two parts exist
  // here, so the subtraction cannot wrap.
  size_t end = std::min(2 + 2 * n, parts.size() - 1);
  for (size_t i = 2; i < end; i += 2) {
    // The text loses blanks on both sides, but the mode only on the right, so its leading blanks
    // survive.
    d.lines.emplace_back(strip(parts[i]), rstrip(parts[i + 1]));
  }
  return d;
}

GLGData parse_glg(std::string_view raw) {
  std::vector<std::string> parts = split(strip(raw), ",");
  if (parts[0] != "GLG") return {};
  // An index past the end reads as empty text, so a short reply fills what it has: "GLG,462.5,NFM"
  // sets frequency and modulation and leaves the other texts empty.
  auto field = [&](size_t k) { return parts.size() > k ? strip(parts[k]) : std::string(); };
  GLGData d;
  d.frequency = field(1);
  d.modulation = field(2);
  d.attenuation = field(3);
  d.ctcss_dcs = field(4);
  d.name1 = field(5);
  d.name2 = field(6);
  d.name3 = field(7);
  d.squelch = field(8);
  d.mute = field(9);
  d.sys_tag = field(10);
  d.chan_tag = field(11);
  d.rvs = field(12);
  // Tested after stripping, so a frequency field of blanks only counts as unpopulated.
  d.is_populated = !d.frequency.empty();
  return d;
}

// ---------------------------------------------------------------------------------------
// GSI (XML).

namespace {

// The part of the document the GSI mapping reads: the root, its direct children and their
// direct children. Deeper elements are parsed (for well-formedness) but not kept.
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<XmlElement> children;

  // Gives the first child of that name in document order, or null. The pointer refers into
  // `children` and lasts only while that vector is unchanged.
  const XmlElement* child(std::string_view n) const {
    for (const auto& c : children) {
      if (c.name == n) return &c;
    }
    return nullptr;
  }
};

// parse_gsi needs the third level for OverWrite inside ViewDescription.
constexpr int kKeptDepth = 3;  // root, children, grandchildren

struct TreeBuilder {
  XmlElement root;
  // These point into the `children` vectors, which may reallocate when they grow. They stay valid
  // because an element is appended only to the innermost open one, whose earlier children have
  // already been popped.
  std::vector<XmlElement*> open;  // the kept elements from the root down
  int depth = 0;                  // current nesting, deeper elements included
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** atts) {
  auto* b = static_cast<TreeBuilder*>(user);
  ++b->depth;
  // The depth is raised before this test, so skipped elements are counted too and on_end can tell
  // their end tags from those of kept ones.
  if (b->depth > kKeptDepth) return;
  XmlElement* el;
  if (b->depth == 1) {
    el = &b->root;
  } else {
    b->open.back()->children.emplace_back();
    el = &b->open.back()->children.back();
  }
  el->name = name;
  // Expat passes attributes as alternating names and values, ended by a null pointer.
  for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
    el->attrs.emplace_back(atts[i], atts[i + 1]);
  }
  b->open.push_back(el);
}

void XMLCALL on_end(void* user, const XML_Char*) {
  auto* b = static_cast<TreeBuilder*>(user);
  // Tests the depth before lowering it, mirroring on_start: an element at depth 4 was never
  // pushed, so its end pops nothing and only brings the depth back to 3.
  if (b->depth <= kKeptDepth) b->open.pop_back();
  --b->depth;
}

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Parses a whole document. nullopt on any syntax error, junk after the root element
// included. Expat never reads anything itself (no external entity handler is installed),
// and its amplification guard bounds what internal entities may expand to.
std::optional<XmlElement> parse_xml(std::string_view text) {
  // The explicit encoding overrides whatever the document's own XML declaration names.
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return std::nullopt;
  XML_Parser p = parser.get();
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  // The amplification limit applies only once 64 KiB have been processed, direct and expanded
  // input together. A 2,000-byte document may thus reach about 100,000 bytes at factor 50, while a
  // small one that stays below the threshold is not measured.
  XML_SetBillionLaughsAttackProtectionActivationThreshold(p, 64 * 1024);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, 50.0f);
  TreeBuilder b;
  XML_SetUserData(p, &b);
  XML_SetElementHandler(p, on_start, on_end);
  // XML_Parse takes its length as an int, so a larger size would not survive the cast below.
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  // XML_TRUE marks this as the final piece, which makes a document that stops before its closing
  // tag an error and not a request for more input.
  if (XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
    return std::nullopt;
  }
  // Moving the root out is fine only now that parsing is over, because `open` is not used again.
  return std::move(b.root);
}

// The attribute `attr` of `el`, or `def` when `el` is missing or lacks it.
std::string pa(const XmlElement* el, std::string_view attr, std::string_view def = "") {
  if (el != nullptr) {
    // An attribute that is present but empty returns its empty text, not the default.
    for (const auto& [k, v] : el->attrs) {
      if (k == attr) return v;
    }
  }
  return std::string(def);
}

// Decimal integer with optional sign and surrounding white space; anything else (also a
// value outside int) falls back to the default text, which always converts.
int pa_int(const XmlElement* el, std::string_view attr, std::string_view def) {
  auto v = parse_int(pa(el, attr, def));
  // The range is checked before the narrowing cast. For example, Rssi="abc" with default "-999"
  // fails to convert and gives -999, the same as a missing attribute.
  if (!v || *v < INT_MIN || *v > INT_MAX) v = parse_int(def);
  return static_cast<int>(v.value_or(0));
}

}  // namespace

std::optional<GSIData> parse_gsi(std::string_view raw) {
  try {
    // Drops whatever precedes the XML, since Expat rejects an XML declaration that is not at the
    // very start. The declaration is looked for first so that it stays part of the document when
    // there is one.
    size_t start = raw.find("<?xml");
    if (start == std::string_view::npos) start = raw.find("<ScannerInfo");
    if (start == std::string_view::npos) return std::nullopt;
    // Surrounding white space goes first so that trailing commas become the last characters and
    // can be removed. Left in place, they would be junk after the root element and fail the parse.
    std::string text = strip(raw.substr(start));
    while (!text.empty() && text.back() == ',') text.pop_back();

    std::optional<XmlElement> doc = parse_xml(text);
    if (!doc) return std::nullopt;
    const XmlElement& root = *doc;
    const XmlElement* prop = root.child("Property");
    const XmlElement* sys = root.child("System");
    const XmlElement* dept = root.child("Department");
    const XmlElement* site = root.child("Site");
    // The channel element has one of three names. This order of preference decides, not the order
    // in the document, and only one element supplies all channel fields below.
    const XmlElement* chan = root.child("ConvFrequency");
    if (chan == nullptr) chan = root.child("TGIDFrequency");
    if (chan == nullptr) chan = root.child("ChannelInfo");
    const XmlElement* view = root.child("ViewDescription");
    // Any of these pointers may be null. Only `view` needs a test, because it is dereferenced
    // here, while pa and pa_int accept null.
    const XmlElement* over = view != nullptr ? view->child("OverWrite") : nullptr;
    const XmlElement* dual = root.child("DualWatch");
    const XmlElement* mon = root.child("MonitorList");

    GSIData g;
    g.mode_raw = pa(&root, "Mode");
    g.v_screen = pa(&root, "V_Screen");
    g.system_name = pa(sys, "Name");
    g.dept_name = pa(dept, "Name");
    g.chan_name = pa(chan, "Name");
    g.frequency = strip(pa(chan, "Freq"));
    g.modulation = pa(chan, "Mod");
    g.sad = pa(chan, "SAD");
    g.talkgroup = pa(chan, "TGID");
    g.unit_id = pa(prop, "UID");
    g.site_name = pa(site, "Name");
    g.service_type = pa(sys, "Type");
    // The numeric defaults repeat those of GSIData, so an absent attribute looks the same as an
    // untouched record.
    g.sig = pa_int(prop, "Sig", "0");
    g.rssi = pa_int(prop, "Rssi", "-999");
    g.volume = pa_int(prop, "VOL", "0");
    g.squelch = pa_int(prop, "SQL", "0");
    g.mute = pa(prop, "Mute");
    g.rec = pa(prop, "Rec");
    g.p25_status = pa(prop, "P25Status");
    g.overwrite = pa(over, "Text");
    g.func_on = pa(prop, "F") == "On";
    g.attenuation = pa(prop, "Att");
    g.key_lock = pa(prop, "KeyLock");
    g.direction = pa(prop, "Dir");
    g.avoid_system = pa(sys, "Avoid");
    g.avoid_dept = pa(dept, "Avoid");
    g.avoid_channel = pa(chan, "Avoid");
    g.p_ch = pa(chan, "P_Ch");
    g.ifx = pa(chan, "IFX");
    g.lvl = pa(chan, "LVL");
    g.dual_watch_pri = pa(dual, "PRI");
    g.dual_watch_cc = pa(dual, "CC");
    g.dual_watch_wx = pa(dual, "WX");
    g.monitor_list_name = pa(mon, "Name");
    return g;
  } catch (...) {
    // Only allocation can fail here; a reply we cannot hold is a reply we cannot read.
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------
// Recording metadata and file naming.

LocalDateTime LocalDateTime::from_epoch_local(double epoch_seconds) {
  // The cast drops the fraction, so 1.9 becomes second 1.
  time_t t = static_cast<time_t>(epoch_seconds);
  struct tm tmv {};
  LocalDateTime dt;
  // A failed conversion leaves the defaults, 1970-01-01 00:00:00.
  if (localtime_r(&t, &tmv) == nullptr) return dt;
  // tm_year counts from 1900 and tm_mon from 0: June 2026 arrives as 126 and 5 and becomes 2026
  // and 6.
  dt.year = tmv.tm_year + 1900;
  dt.month = tmv.tm_mon + 1;
  dt.day = tmv.tm_mday;
  dt.hour = tmv.tm_hour;
  dt.minute = tmv.tm_min;
  dt.second = tmv.tm_sec;
  return dt;
}

RecordingMeta RecordingMeta::from_snapshot(const ScannerSnapshot& s, const std::string& esn) {
  // Chooses field by field, so one recording may combine a GSI system name with a GLG channel
  // name.
  auto either = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
  RecordingMeta m;
  m.esn = esn;
  m.system = either(s.gsi.system_name, s.glg.name1);
  m.dept = either(s.gsi.dept_name, s.glg.name2);
  m.channel = either(s.gsi.chan_name, s.glg.name3);
  m.frequency = either(s.gsi.frequency, s.glg.frequency);
  m.mod = either(s.gsi.modulation, s.glg.modulation);
  m.tone = either(s.gsi.sad, s.glg.ctcss_dcs);
  m.talkgroup = s.gsi.talkgroup;
  m.site = s.gsi.site_name;
  m.unit_id = s.gsi.unit_id;
  m.rssi = s.gsi.rssi;
  return m;
}

SplitKey RecordingMeta::split_key() const { return SplitKey(system, dept, channel, frequency); }

namespace detail {

std::string san(std::string_view s, std::string_view fallback) {
  if (s.empty()) return std::string(fallback);
  std::string lower = to_lower(s);
  // Must run before the replacement below, which would turn "n/a" into "n-a" and hide the
  // placeholder.
  if (lower == "none" || lower == "null" || lower == "n/a" || lower == "-") {
    return std::string(fallback);
  }
  std::string out(s);
  for (char& c : out) {
    // Without the unsigned cast, bytes of multi-byte UTF-8 characters could be negative where char
    // is signed and would pass as control characters.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
        c == '|' || c == '?' || c == '*') {
      c = '-';
    }
  }
  // Strips after replacing, so hyphens made above go too: "<Fire>: 1." becomes "-Fire-- 1." and
  // then "Fire-- 1". A name such as ".." is emptied and yields the fallback.
  out = strip_chars(out, " .-");
  return out.empty() ? std::string(fallback) : out;
}

std::string cut_utf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[end] is the first byte left out. For "aé" (61 C3 A9) cut to 2 bytes it is A9, a continuation
  // byte, so end moves back to 1 and the result is "a".
  size_t end = max_bytes;
  // Back up over continuation bytes so the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace detail

namespace {

std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

void replace_all(std::string& s, std::string_view what, const std::string& with) {
  // Empty text is found at every position without advancing, so the loop below would never end.
  if (what.empty()) return;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(what, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out += with;
    // Continues behind the replaced text and never looks into the inserted value, so a value that
    // contains its own token does not loop.
    pos = hit + what.size();
  }
  // Every hit moves pos forward by at least one, so zero means that nothing was found and `s`
  // stays as it is.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string expand_mask(std::string_view mask, const RecordingMeta& meta, const LocalDateTime& dt) {
  using detail::san;
  char year[16];
  std::snprintf(year, sizeof year, "%04d", dt.year);
  // Values in FILENAME_TOKENS order.
  const std::array<std::string, 17> values{
      san(meta.esn, "SCANNER"),
      san(meta.system, "NoSystem"),
      san(meta.dept, "NoDept"),
      san(meta.channel, "NoChan"),
      san(meta.frequency, "0"),
      san(meta.mod),
      san(meta.tone),
      meta.rssi == -999 ? std::string("0") : std::to_string(meta.rssi),
      san(meta.talkgroup),
      san(meta.site),
      san(meta.unit_id),
      two(dt.day),
      two(dt.month),
      std::string(year),
      two(dt.hour),
      two(dt.minute),
      two(dt.second),
  };
  // Sorts indices, not the table, so that each token keeps its pairing with the entry of `values`
  // at the same position. Longest first keeps a short token from consuming part of a longer one
  // that contains it.
  std::array<size_t, 17> order{};
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [](size_t a, size_t b) {
    return FILENAME_TOKENS[a].token.size() > FILENAME_TOKENS[b].token.size();
  });
  std::string out(mask);
  for (size_t i : order) replace_all(out, FILENAME_TOKENS[i].token, values[i]);
  // Runs last so that blanks from the mask and from the inserted values are both turned.
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

std::pair<std::string, std::string> build_recording_path(const std::string& base_folder,
                                                         std::string_view mask,
                                                         const RecordingMeta& meta,
                                                         const LocalDateTime& dt) {
  using detail::cut_utf8;
  using detail::san;
  constexpr size_t kMax = MAX_NAME_COMPONENT_BYTES;
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", dt.year, dt.month, dt.day);
  std::filesystem::path folder(base_folder);
  // san replaces "/" in each value, which matters here because appending an absolute path would
  // discard the folders collected so far.
  folder /= cut_utf8(san(meta.esn, "SCANNER"), kMax);
  folder /= date;
  folder /= cut_utf8(san(meta.system, "NoSystem"), kMax);
  folder /= cut_utf8(san(meta.dept, "NoDept"), kMax);
  folder /= cut_utf8(san(meta.channel, "NoChannel"), kMax);
  static constexpr std::string_view kExt = ".mp3";
  // Leaves 4 bytes for the extension: a 300-byte name is cut to at most 251 bytes and ends at no
  // more than 255 with ".mp3".
  std::string name = cut_utf8(expand_mask(mask, meta, dt), kMax - kExt.size());
  name += kExt;
  return {(folder / name).string(), name};
}

std::string preview_mask(std::string_view mask) {
  // Tone, talkgroup, site and unit id stay unset, so their tokens vanish from the preview.
  RecordingMeta sample;
  sample.esn = "00000012345678";
  sample.system = "Sample System";
  sample.dept = "Sample Dept";
  sample.channel = "Sample Channel";
  sample.frequency = "462.825000";
  sample.mod = "NFM";
  sample.rssi = -30;
  // A fixed moment, given as year, month, day, hour, minute and second, makes the preview depend
  // on the mask alone.
  LocalDateTime at{2026, 6, 18, 10, 34, 43};
  return expand_mask(mask, sample, at) + ".mp3";
}

}  // namespace korvel
