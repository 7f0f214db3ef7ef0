// Reader and writer of the INI text the configuration record lives in.
//
// Reading rules (the ones the configuration file has always been read by, which no INI
// library here follows exactly):
//   - lines end in "\n", "\r\n" or "\r"; the text must be valid UTF-8;
//   - "[name]" starts a section; the name runs to the LAST "]" of the line and is compared
//     case-sensitively; text after that "]" is ignored;
//   - "key = value" or "key: value": the first "=" or ":" splits the line; blanks around
//     key and value are removed; keys are folded to lower case (ASCII);
//   - a line whose first non-blank character is "#" or ";" is a comment; there are no
//     comments after a value;
//   - a line indented further than the entry line above it continues that entry's value
//     (pieces joined with "\n"); blank lines inside a value are kept as empty pieces, and
//     trailing blanks of the joined value are removed; comment lines do not end a value;
//   - the section "DEFAULT" supplies values for keys another section of the file lacks;
//   - no interpolation: "%" and "$" are ordinary characters.
// Blanks are ASCII white space plus the separators 0x1C-0x1F; other Unicode spaces are
// ordinary characters.
//
// Parse errors make the whole text unreadable: an entry (or any text) before the first
// section header, a line that is neither blank, comment, header, continuation nor entry, a
// header without a name or closing "]", an entry whose key is empty (it still ends the entry
// above it and counts as a key), a section header seen twice (DEFAULT included), a key seen
// twice in one section, and bytes that are not UTF-8. The whole text is read to its end so
// that every refused line is known at once, not only the first.
//
// The texts of parse errors name lines by number and say what is wrong with them; they
// never quote a line, a key or a section name (a refused line may hold a password), and
// they are one line each, whatever the file holds.
//
// Everything here is pure and thread-safe.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

// Ordered keys and values of one section, and ordered sections.
using IniSection = std::vector<std::pair<std::string, std::string>>;
using IniSections = std::vector<std::pair<std::string, IniSection>>;

class IniParseError : public std::runtime_error {
 public:
  enum class Kind {
    MissingSectionHeader,  // an entry (or any non-blank line) before the first header
    Parsing,               // a line that is neither header, comment, continuation nor entry
    BadSectionHeader,      // a line opened by "[" without a closing "]" or a name
    EmptyKey,              // an entry whose key is empty
    DuplicateSection,      // a section header that occurs twice
    DuplicateOption,       // a key that occurs twice within one section
    Encoding,              // bytes that are not UTF-8 text
  };
  // One refused line. A line is refused for one reason: the first found.
  struct Problem {
    Kind kind;
    int line;            // 1-based
    int first_line = 0;  // DuplicateSection/DuplicateOption: where the name was first given
  };

  // `problems` in line order, at least one.
  IniParseError(const std::string& source, std::vector<Problem> problems);
  // Kind and line of the first refused line.
  Kind kind() const { return problems_.front().kind; }
  int line() const { return problems_.front().line; }
  const std::vector<Problem>& problems() const { return problems_; }

  // "line 3: <what is wrong>; line 7: <what is wrong>", the first `max` refused lines, then
  // "; and N more lines refused" for the rest. One line; nothing of the file is quoted.
  std::string summary(size_t max = kSummaryLines) const { return summarize(problems_, max); }
  // What is wrong with one line, without its number: "a key given twice in one section
  // (first on line 4)".
  static std::string describe(const Problem& p);

  static constexpr size_t kSummaryLines = 10;

 private:
  static std::string summarize(const std::vector<Problem>& problems, size_t max = kSummaryLines);
  std::vector<Problem> problems_;
};

// What a text holds after a successful read.
struct IniDocument {
  IniSections sections;  // in file order, keys lower case, without DEFAULT
  IniSection defaults;   // the DEFAULT section, empty when the file has none

  bool has_section(std::string_view name) const;
  // The value of `key` (any case) in `section`, else the DEFAULT value of `key`; nullopt
  // when the file has no such section, or neither the section nor DEFAULT has the key.
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
};

// Reads `text`. `source` names the text in error messages (usually the file's path).
// Throws IniParseError, whose what() is "Source contains parsing errors: '<source>': " and
// the summary of every refused line; never anything else apart from std::bad_alloc.
IniDocument parse_ini(std::string_view text, const std::string& source);

// The written form: for each section "[name]\n", then "key = value\n" per key (keys lower
// case, each "\n" of a value followed by a tab), then "\n". Nothing else.
// Writes only what parse_ini reads back exactly: throws std::invalid_argument (and returns
// nothing) when two keys of one section fold to the same lower-case name, when a section
// name, key or value holds a carriage return, NUL or any other control character (the
// line feed of a value excepted, and the tab), or is not UTF-8, or when anything else would
// read back differently (blanks around a value, a continuation line starting with "#" or
// ";", a key holding "=" or ":", a section named DEFAULT or given twice).
std::string write_ini(const IniSections& sections);

}  // namespace korvel
