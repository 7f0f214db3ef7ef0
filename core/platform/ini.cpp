#include "core/platform/ini.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "core/base/text.h"

namespace korvel {
namespace {

constexpr std::string_view kDefaultSection = "DEFAULT";

bool is_blank(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (u >= 0x1c && u <= 0x1f);
}

std::string_view strip_blanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view rstrip_blanks(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && is_blank(s[e - 1])) --e;
  return s.substr(0, e);
}

size_t indent_of(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

// Lines with their endings, every ending turned into "\n" (as a text-mode read does).
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      cur.push_back('\n');
      lines.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

// Index of the first invalid UTF-8 byte, or npos.
size_t first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + n >= s.size()) return i;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10ffff)))
      return i;
    i += n + 1;
  }
  return std::string_view::npos;
}

// A value under construction: its pieces, joined at the end.
struct PendingSection {
  std::string name;
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;

  std::vector<std::string>* find(const std::string& key) {
    for (auto& e : entries)
      if (e.first == key) return &e.second;
    return nullptr;
  }
};

IniSection join_values(const PendingSection& s) {
  IniSection out;
  out.reserve(s.entries.size());
  for (const auto& [key, pieces] : s.entries) {
    std::string v;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i) v.push_back('\n');
      v += pieces[i];
    }
    out.emplace_back(key, std::string(rstrip_blanks(v)));
  }
  return out;
}

}  // namespace

bool IniDocument::has_section(std::string_view name) const {
  for (const auto& s : sections)
    if (s.first == name) return true;
  return false;
}

std::optional<std::string> IniDocument::get(std::string_view section,
                                            std::string_view key) const {
  const std::string wanted = to_lower(key);
  for (const auto& s : sections) {
    if (s.first != section) continue;
    for (const auto& kv : s.second)
      if (kv.first == wanted) return kv.second;
    for (const auto& kv : defaults)
      if (kv.first == wanted) return kv.second;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string IniParseError::describe(const Problem& p) {
  switch (p.kind) {
    case Kind::MissingSectionHeader:
      return "text before the first section header";
    case Kind::Parsing:
      return "neither a section header, a comment nor a key = value entry";
    case Kind::BadSectionHeader:
      return "a section header without a name or its closing ']'";
    case Kind::EmptyKey:
      return "an entry without a key";
    case Kind::DuplicateSection:
      return "a section header given twice (first on line " + std::to_string(p.first_line) + ")";
    case Kind::DuplicateOption:
      return "a key given twice in one section (first on line " + std::to_string(p.first_line) + ")";
    case Kind::Encoding:
      return "bytes that are not UTF-8 text";
  }
  return "unreadable";
}

std::string IniParseError::summarize(const std::vector<Problem>& problems, size_t max) {
  std::string out;
  size_t shown = 0;
  for (const Problem& p : problems) {
    if (shown == max) break;
    if (shown++) out += "; ";
    out += "line " + std::to_string(p.line) + ": " + describe(p);
  }
  if (const size_t rest = problems.size() - shown; rest > 0) {
    out += "; and " + std::to_string(rest) + (rest == 1 ? " more line refused" : " more lines refused");
  }
  return out;
}

IniParseError::IniParseError(const std::string& source, std::vector<Problem> problems)
    : std::runtime_error("Source contains parsing errors: " + repr_text(source) + ": " + summarize(problems)),
      problems_(std::move(problems)) {}

IniDocument parse_ini(std::string_view text, const std::string& source) {
  std::vector<std::string> lines = split_lines(text);

  std::deque<PendingSection> sections;  // a deque keeps `cursect` valid as it grows
  PendingSection defaults{std::string(kDefaultSection), {}};
  PendingSection scratch;               // what follows a header given twice: read, never kept
  PendingSection* cursect = nullptr;
  int section_id = 0;   // each header opens a new id, so a header given twice is no reopening
  std::string optname;  // empty: no entry to continue
  size_t indent_level = 0;
  std::map<std::string, int> sections_added;                   // name -> line of its header
  std::map<std::pair<int, std::string>, int> options_added;   // (section id, key) -> line
  std::vector<IniParseError::Problem> problems;
  // One reason per line: the first found.
  auto refuse = [&problems](IniParseError::Kind kind, int lineno, int first_line = 0) {
    if (!problems.empty() && problems.back().line == lineno) return;
    problems.push_back({kind, lineno, first_line});
  };

  // The whole text is read even after an error, so that every refused line can be named;
  // nothing read from a refused text is returned.
  int lineno = 0;
  for (const std::string& line : lines) {
    ++lineno;
    // A multi-byte sequence never holds a line end, so each line can be judged alone. Its
    // layout is still read, so that the lines after it are judged as they stand.
    if (first_invalid_utf8(line) != std::string_view::npos) refuse(IniParseError::Kind::Encoding, lineno);
    std::string_view stripped = strip_blanks(line);
    bool comment = !stripped.empty() && (stripped[0] == '#' || stripped[0] == ';');
    if (stripped.empty() || comment) {
      // A blank line belongs to the value being read (kept as an empty piece, dropped
      // again when it trails); a comment line is skipped without ending the value.
      if (!comment && cursect && !optname.empty()) cursect->find(optname)->push_back("");
      continue;
    }
    size_t cur_indent = indent_of(line);
    if (cursect && !optname.empty() && cur_indent > indent_level) {
      cursect->find(optname)->push_back(std::string(stripped));
      continue;
    }
    indent_level = cur_indent;

    // "[name]" with the name running to the last "]"; text after it is ignored.
    size_t close = stripped.rfind(']');
    if (stripped[0] == '[' && close != std::string_view::npos && close >= 2) {
      std::string name(stripped.substr(1, close - 1));
      ++section_id;
      optname.clear();
      // A second header of any name, DEFAULT included, is an error: reopening a section
      // would let a later block silently override an earlier one.
      if (auto seen = sections_added.find(name); seen != sections_added.end()) {
        refuse(IniParseError::Kind::DuplicateSection, lineno, seen->second);
        scratch = PendingSection{name, {}};
        cursect = &scratch;
        continue;
      }
      sections_added.emplace(name, lineno);
      if (name == kDefaultSection) {
        cursect = &defaults;
      } else {
        sections.push_back(PendingSection{name, {}});
        cursect = &sections.back();
      }
      continue;
    }
    if (!cursect) {
      refuse(IniParseError::Kind::MissingSectionHeader, lineno);
      continue;
    }
    size_t delim = stripped.find_first_of("=:");
    if (delim == std::string_view::npos) {
      refuse(stripped[0] == '[' ? IniParseError::Kind::BadSectionHeader : IniParseError::Kind::Parsing, lineno);
      // the entry above stays open: a deeper-indented line after this one continues it
      continue;
    }
    std::string key = to_lower(rstrip_blanks(stripped.substr(0, delim)));
    // An empty key still counts as an entry with that key: it ends the entry above, and a
    // second one in the same section is a key seen twice.
    if (key.empty()) refuse(IniParseError::Kind::EmptyKey, lineno);
    if (auto seen = options_added.find({section_id, key}); seen != options_added.end()) {
      refuse(IniParseError::Kind::DuplicateOption, lineno, seen->second);
    } else {
      options_added.emplace(std::make_pair(section_id, key), lineno);
    }
    std::string value(strip_blanks(stripped.substr(delim + 1)));
    if (auto* pieces = cursect->find(key)) {
      *pieces = {value};
    } else {
      cursect->entries.push_back({key, {value}});
    }
    optname = key;
  }

  if (!problems.empty()) throw IniParseError(source, std::move(problems));

  IniDocument doc;
  doc.sections.reserve(sections.size());
  for (const auto& s : sections) doc.sections.emplace_back(s.name, join_values(s));
  doc.defaults = join_values(defaults);
  return doc;
}

namespace {

// Why `text` (a key, a value or a section name) could not be written so that it reads back
// as it is; empty when it can. Only the characters are judged here: the layout of the
// written file is checked as a whole afterwards.
std::string unwritable_characters(std::string_view text, bool allow_newline) {
  if (first_invalid_utf8(text) != std::string_view::npos) return "it is not valid UTF-8 text";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n' && allow_newline) continue;
    if (c == '\t') continue;
    if (u < 0x20 || u == 0x7f) {
      return format("it holds the control character %s", repr_text(std::string(1, c)));
    }
  }
  return {};
}

[[noreturn]] void refuse(const std::string& what, const std::string& why) {
  throw std::invalid_argument(what + " cannot be written: " + why);
}

}  // namespace

std::string write_ini(const IniSections& sections) {
  std::string out;
  std::set<std::string> names;
  for (const auto& [name, entries] : sections) {
    if (std::string why = unwritable_characters(name, false); !why.empty()) {
      refuse("section " + repr_text(name), why);
    }
    if (!names.insert(name).second) refuse("section " + repr_text(name), "it is given twice");
    std::set<std::string> seen;
    out += "[" + name + "]\n";
    for (const auto& [key, value] : entries) {
      std::string k = to_lower(key);
      if (!seen.insert(k).second) {
        throw std::invalid_argument("option " + repr_text(k) + " in section " +
                                    repr_text(name) + " given twice");
      }
      if (std::string why = unwritable_characters(k, false); !why.empty()) {
        refuse("option " + repr_text(k) + " in section " + repr_text(name), why);
      }
      if (std::string why = unwritable_characters(value, true); !why.empty()) {
        refuse("the value of option " + repr_text(k) + " in section " + repr_text(name), why);
      }
      out += k;
      out += " = ";
      for (char c : value) {
        out.push_back(c);
        if (c == '\n') out.push_back('\t');
      }
      out.push_back('\n');
    }
    out.push_back('\n');
  }

  // What the reader makes of the text must be exactly what was given; anything else (blanks
  // around a value, a continuation line that reads as a comment, a key holding "=", a
  // section named DEFAULT) would change the settings on the next start, or make the whole
  // file unreadable.
  IniDocument back;
  try {
    back = parse_ini(out, "<written>");
  } catch (const IniParseError& e) {
    throw std::invalid_argument(std::string("the settings would not read back: ") + e.what());
  }
  size_t i = 0;
  for (const auto& [name, entries] : sections) {
    if (i >= back.sections.size() || back.sections[i].first != name) {
      refuse("section " + repr_text(name), "it would not read back under its own name");
    }
    const IniSection& got = back.sections[i].second;
    size_t j = 0;
    for (const auto& [key, value] : entries) {
      const std::string k = to_lower(key);
      if (j >= got.size() || got[j].first != k || got[j].second != value) {
        refuse("option " + repr_text(k) + " in section " + repr_text(name),
               "its value would not read back as it is");
      }
      ++j;
    }
    if (j != got.size()) refuse("section " + repr_text(name), "it would not read back as it is");
    ++i;
  }
  if (i != back.sections.size() || !back.defaults.empty()) {
    throw std::invalid_argument("the settings would not read back as they are");
  }
  return out;
}

}  // namespace korvel
