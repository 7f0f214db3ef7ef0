/*
 * Converts favourites packets between memory and a fixed JSON layout, edits them, and merges them
 * into the scanner's index and list files. Text read by from_json is checked for shape and then
 * for control characters before a packet is returned. merge_into_flist repeats the text check and
 * then walks list, system, department and channel, reusing the first row of a matching name and
 * creating what is absent. The rows it edits are the shared objects held by the list files, so the
 * changes appear at their next render. In the other direction, entries_from_tree_selection turns
 * selected tree nodes back into packet entries.
 */
#include "core/fldp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/fileio.h"
#include "core/base/text.h"

namespace korvel {

namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Writing the document. Written by hand because the readers of these files (the desktop
// editor, the fleet server's composer) compare and diff the text: the layout is fixed to
// the byte, which a general serialiser does not promise.

void append_json_string(std::string& out, std::string_view text, std::string_view where) {
  // Validity is checked before anything is appended, which lets the default branch below copy
  // bytes above 0x1F unchanged without splitting or corrupting a multi-byte character.
  if (!is_valid_utf8(text)) {
    throw FLDPValueError(std::string(where) + " is not valid UTF-8: " + repr_bytes(text));
  }
  static const char* const hex = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 0xF]);
        } else {
          out.push_back(c);  // everything else, non-ASCII included, as itself
        }
    }
  }
  out.push_back('"');
}

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// Writes `items` as an array at `level` (the opening bracket already placed by the caller
// after the key); `write_item` writes one element starting at the current position.
template <typename Range, typename WriteItem>
void append_array(std::string& out, const Range& items, int level, WriteItem write_item) {
  // An empty array stays on one line as "[]". Going through the general path would leave a blank
  // line between the brackets and change the fixed layout.
  if (items.begin() == items.end()) {
    out += "[]";
    return;
  }
  out += "[\n";
  bool first = true;
  for (const auto& item : items) {
    // The separator goes before each element except the first, so no comma follows the last one,
    // which JSON would reject.
    if (!first) out += ",\n";
    first = false;
    indent(out, level + 1);
    write_item(item, level + 1);
  }
  out += "\n";
  indent(out, level);
  out += "]";
}

// Each element is reported under the same `where`, without its index, when it is not valid UTF-8.
void append_string_array(std::string& out, const std::vector<std::string>& items, int level,
                         std::string_view where) {
  append_array(out, items, level, [&](const std::string& s, int) {
    append_json_string(out, s, where);
  });
}

// ---------------------------------------------------------------------------------------
// Reading the document

const json* member(const json& object, const char* name) {
  // The pointer refers into `object`, so it is usable only while that document lives and is not
  // changed. A JSON null counts as present and is left for the type checks to refuse.
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const char* json_type(const json& v) { return v.type_name(); }

std::string take_string(const json& v, const std::string& where) {
  if (!v.is_string()) {
    throw FLDPValueError(where + " must be a string, not " + json_type(v));
  }
  return v.get<std::string>();
}

std::int64_t take_integer(const json& v, const std::string& where) {
  // The unsigned test must come first, because the library's is_number_integer() is also true for
  // unsigned values. Without it 9223372036854775808, one above the int64 maximum, would be
  // converted to a negative number instead of being refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw FLDPValueError(where + " is out of range");
    }
    return static_cast<std::int64_t>(u);
  }
  // Negative integers arrive here. Numbers written with a fraction or exponent, such as 12.5 or
  // 1e3, are floating point to the library and fall through to the error even when their value is
  // whole.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  throw FLDPValueError(where + " must be an integer, not " + json_type(v));
}

bool take_bool(const json& v, const std::string& where) {
  if (!v.is_boolean()) {
    throw FLDPValueError(where + " must be true or false, not " + json_type(v));
  }
  return v.get<bool>();
}

// The array under `name`, or nullptr when absent; anything but an array is rejected.
const json* optional_array(const json& doc, const char* name) {
  const json* v = member(doc, name);
  if (v && !v->is_array()) {
    throw FLDPValueError(std::string("\"") + name + "\" must be an array, not " + json_type(*v));
  }
  return v;
}

// The names of one declaration: an array of exactly `count` strings.
std::vector<std::string> take_names(const json& v, std::size_t count, const std::string& where) {
  if (!v.is_array()) {
    throw FLDPValueError(where + " must be an array of " + std::to_string(count) +
                         " names, not " + json_type(v));
  }
  // The exact count is what allows callers to index names[0] up to names[count - 1] without a
  // check of their own.
  if (v.size() != count) {
    throw FLDPValueError(where + " must hold " + std::to_string(count) + " names, not " +
                         std::to_string(v.size()));
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(take_string(v[i], where + "[" + std::to_string(i) + "]"));
  }
  return names;
}

// Builds one entry from its JSON object. Five members are required, while "modulation" and "avoid"
// may be absent and then keep the defaults of FLDPEntry. `where`, for example "entries[3]",
// prefixes every message so that the faulty element can be found.
FLDPEntry entry_from_object(const json& v, const std::string& where) {
  if (!v.is_object()) throw FLDPValueError(where + " must be an object, not " + json_type(v));
  static const char* const known[] = {"fl_name",      "system",     "dept", "channel",
                                      "frequency_hz", "modulation", "avoid"};
  // Unknown members are refused rather than skipped: a misspelt "avoid" would otherwise leave the
  // default in place without any notice. A new member of the format must therefore be added to
  // `known` as well as read below.
  for (const auto& item : v.items()) {
    if (std::find(std::begin(known), std::end(known), item.key()) == std::end(known)) {
      throw FLDPValueError(where + " has an unknown member " + repr_text(item.key()));
    }
  }
  // The returned reference points into `v`, so nothing is copied until the take_ functions extract
  // the value.
  auto required = [&](const char* name) -> const json& {
    const json* m = member(v, name);
    if (!m) throw FLDPValueError(where + " lacks \"" + name + "\"");
    return *m;
  };
  auto field = [&](const char* name) { return where + "." + name; };
  FLDPEntry e;
  e.fl_name = take_string(required("fl_name"), field("fl_name"));
  e.system = take_string(required("system"), field("system"));
  e.dept = take_string(required("dept"), field("dept"));
  e.channel = take_string(required("channel"), field("channel"));
  e.frequency_hz = take_integer(required("frequency_hz"), field("frequency_hz"));
  if (const json* m = member(v, "modulation")) e.modulation = take_string(*m, field("modulation"));
  if (const json* m = member(v, "avoid")) e.avoid = take_bool(*m, field("avoid"));
  return e;
}

// ---------------------------------------------------------------------------------------
// Files

std::system_error file_error(int err, const std::string& what, const std::string& path) {
  return std::system_error(err, std::generic_category(), what + " " + repr_text(path));
}

// A text of a packet that would break the TAB/CR LF lines of the favourites files.
void check_text(std::string_view text, const std::string& where) {
  // The row setters would refuse the same text with a RowValueError. Checking here reports it as a
  // packet error that names the member it came from.
  if (has_control_characters(text)) {
    throw FLDPValueError(where + " holds a control character: " + repr_text(text));
  }
}

std::string quoted(const std::string& s) { return repr_text(s); }

}  // namespace

// ---------------------------------------------------------------------------------------
// FLDPFile: document

std::string FLDPFile::to_json() const { return to_json(*system_clock()); }

// Produces the whole document in memory, without a line end after the closing brace. The three
// empty_ collections are sets and come out in sorted order, so two packets with equal content
// differ only in "created". The clock is a parameter so that this field can be fixed too.
std::string FLDPFile::to_json(const Clock& clock) const {
  std::string out;
  // The figure is only a size estimate that saves reallocations; longer texts still fit because
  // the string grows.
  out.reserve(256 + entries.size() * 256);
  out += "{\n";
  out += "  \"format\": ";
  append_json_string(out, FORMAT, "format");
  out += ",\n  \"version\": " + std::to_string(VERSION) + ",\n";
  out += "  \"created\": ";
  // Local time is written without a zone offset, so the text alone does not identify an instant
  // across time zones.
  append_json_string(out, format_local_time(clock.time(), "%Y-%m-%dT%H:%M:%S"), "created");
  out += ",\n  \"entries\": ";
  std::size_t index = 0;
  append_array(out, entries, 1, [&](const FLDPEntry& e, int level) {
    // The counter relies on append_array calling this function once per element, in order; it
    // serves only the error messages.
    std::string where = "entries[" + std::to_string(index++) + "]";
    out += "{\n";
    // Entries are elements of a level 1 array, so `level` is 2 here: keys are indented by six
    // spaces and the closing brace by four.
    auto key = [&](const char* name) {
      indent(out, level + 1);
      out += "\"";
      out += name;
      out += "\": ";
    };
    key("fl_name");
    append_json_string(out, e.fl_name, where + ".fl_name");
    out += ",\n";
    key("system");
    append_json_string(out, e.system, where + ".system");
    out += ",\n";
    key("dept");
    append_json_string(out, e.dept, where + ".dept");
    out += ",\n";
    key("channel");
    append_json_string(out, e.channel, where + ".channel");
    out += ",\n";
    key("frequency_hz");
    out += std::to_string(e.frequency_hz);
    out += ",\n";
    key("modulation");
    append_json_string(out, e.modulation, where + ".modulation");
    out += ",\n";
    key("avoid");
    out += e.avoid ? "true" : "false";
    out += "\n";
    indent(out, level);
    out += "}";
  });
  out += ",\n  \"empty_fls\": ";
  // The set is copied into a vector because append_string_array takes one; the sorted order is
  // kept.
  append_string_array(out, std::vector<std::string>(empty_fls.begin(), empty_fls.end()), 1,
                      "empty_fls");
  out += ",\n  \"empty_systems\": ";
  append_array(out, empty_systems, 1, [&](const FLDPSystemKey& k, int level) {
    // Each pair is written as an inner array of two strings, list name first. take_names reads it
    // back by position, so the order of the names is part of the format.
    append_string_array(out, {k.first, k.second}, level, "empty_systems");
  });
  out += ",\n  \"empty_depts\": ";
  append_array(out, empty_depts, 1, [&](const FLDPDeptKey& k, int level) {
    append_string_array(out, {std::get<0>(k), std::get<1>(k), std::get<2>(k)}, level,
                        "empty_depts");
  });
  out += ",\n  \"clear_before_apply\": ";
  out += clear_before_apply ? "true" : "false";
  out += "\n}";
  return out;
}

// Text that is not acceptable JSON gives FLDPParseError, while JSON of the wrong shape or with
// forbidden characters gives FLDPValueError. The packet is a local object until the end, so a
// failure hands nothing partial to the caller.
FLDPFile FLDPFile::from_json(std::string_view text) {
  // The JSON library skips a byte-order mark silently; the document must not carry one.
  if (starts_with(text, "\xEF\xBB\xBF")) {
    throw FLDPParseError("packet text begins with a byte-order mark");
  }
  // The JSON library also takes a NUL byte for the end of the input and would accept
  // whatever follows it; no JSON text holds a raw NUL, so refuse it outright.
  if (text.find('\0') != std::string_view::npos) {
    throw FLDPParseError("packet text holds a NUL byte");
  }
  json doc;
  try {
    // The parser requires the whole range to be one JSON value, so further text after the document
    // is an error as well.
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    throw FLDPParseError(std::string("packet text is not JSON: ") + e.what());
  }
  if (!doc.is_object()) {
    throw FLDPValueError(std::string("packet document must be an object, not ") +
                         json_type(doc));
  }

  FLDPFile packet;
  // A missing array means an empty collection, both here and for the three below; a present one
  // must be an array, even when it would be empty.
  if (const json* list = optional_array(doc, "entries")) {
    packet.entries.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      packet.entries.push_back(
          entry_from_object((*list)[i], "entries[" + std::to_string(i) + "]"));
    }
  }
  if (const json* list = optional_array(doc, "empty_fls")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      // Inserting into a set folds repeated names into one without an error. The same holds for
      // the pairs and triples below.
      packet.empty_fls.insert(take_string((*list)[i], "empty_fls[" + std::to_string(i) + "]"));
    }
  }
  if (const json* list = optional_array(doc, "empty_systems")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto names = take_names((*list)[i], 2, "empty_systems[" + std::to_string(i) + "]");
      packet.empty_systems.emplace(std::move(names[0]), std::move(names[1]));
    }
  }
  if (const json* list = optional_array(doc, "empty_depts")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto names = take_names((*list)[i], 3, "empty_depts[" + std::to_string(i) + "]");
      packet.empty_depts.emplace(std::move(names[0]), std::move(names[1]), std::move(names[2]));
    }
  }
  // A true value wipes every list on the scanner: only a real JSON true may mean that.
  if (const json* flag = member(doc, "clear_before_apply")) {
    packet.clear_before_apply = take_bool(*flag, "\"clear_before_apply\"");
  }
  // Runs once everything is in place, so a packet that loads can later be written into list rows
  // without a setter refusing its text. JSON escapes such as "\t" are already decoded here, which
  // is why the raw text could not be tested instead.
  packet.check_texts();
  return packet;
}

void FLDPFile::check_texts() const {
  detail::check_packet_texts(entries, empty_fls, empty_systems, empty_depts);
}

// ---------------------------------------------------------------------------------------
// FLDPFile: files

void FLDPFile::save(const std::string& path) const { save(path, *system_clock()); }

void FLDPFile::save(const std::string& path, const Clock& clock) const {
  // The text is built before the file is touched, so a packet that cannot be serialised leaves an
  // existing file as it was.
  const std::string text = to_json(clock);

  ReplaceOptions options;
  options.mode = 0666;
  options.keep_existing_mode = true;
  replace_file_durably(path, text, "cannot save " + repr_text(path), options);
}

FLDPFile FLDPFile::load(const std::string& path) {
  std::optional<std::string> read = read_whole_file(path);
  // A failed read surfaces as std::system_error carrying errno, which keeps it apart from the FLDP
  // errors raised for bad content.
  if (!read) throw file_error(errno, "cannot read", path);
  const std::string& data = *read;
  // Checked ahead of the JSON parser so that the message can name the file.
  if (!is_valid_utf8(data)) {
    throw FLDPParseError("packet file " + repr_text(path) + " is not UTF-8 text");
  }
  return from_json(data);
}

// ---------------------------------------------------------------------------------------
// FLDPFile: editing

FLDPGroupedView FLDPFile::grouped() {
  FLDPGroupedView view;
  // Empty names go in first, level by level, so that they have a node even when no entry mentions
  // them. A name that also has entries shares the node, because get_or_insert is used for both.
  for (const auto& fl : empty_fls) view.get_or_insert(fl);
  for (const auto& [fl, sys] : empty_systems) view.get_or_insert(fl).get_or_insert(sys);
  for (const auto& [fl, sys, dept] : empty_depts) {
    view.get_or_insert(fl).get_or_insert(sys).get_or_insert(dept);
  }
  for (FLDPEntry& e : entries) {
    view.get_or_insert(e.fl_name).get_or_insert(e.system).get_or_insert(e.dept).push_back(&e);
  }
  return view;
}

// Renames the list in the entries and in all three empty_ sets. If `new_name` is already in use
// the two lists become one: equal set keys collapse, while entries are kept as they are,
// duplicates included.
void FLDPFile::rename_fl(const std::string& old_name, const std::string& new_name) {
  for (FLDPEntry& e : entries) {
    if (e.fl_name == old_name) e.fl_name = new_name;
  }
  // The new name is added only when the old one was present; otherwise the rename would mark a
  // list as empty that was not marked before.
  if (empty_fls.erase(old_name) != 0) empty_fls.insert(new_name);
  // Keys of a set cannot be changed in place, so a new set is built. Renaming A to B turns {A, X}
  // and {B, X} into the single key {B, X}.
  std::set<FLDPSystemKey> systems;
  for (const auto& [fl, sys] : empty_systems) systems.emplace(fl == old_name ? new_name : fl, sys);
  empty_systems = std::move(systems);
  std::set<FLDPDeptKey> depts;
  for (const auto& [fl, sys, dept] : empty_depts) {
    depts.emplace(fl == old_name ? new_name : fl, sys, dept);
  }
  empty_depts = std::move(depts);
}

// The list name is part of every comparison, so a system of the same name in another list keeps
// its name.
void FLDPFile::rename_system(const std::string& fl_name, const std::string& old_system,
                             const std::string& new_system) {
  for (FLDPEntry& e : entries) {
    if (e.fl_name == fl_name && e.system == old_system) e.system = new_system;
  }
  // A pair names one system exactly, so one erase and insert is enough. Departments need the full
  // rebuild below, because several triples can share the system.
  if (empty_systems.erase({fl_name, old_system}) != 0) empty_systems.emplace(fl_name, new_system);
  std::set<FLDPDeptKey> depts;
  for (const auto& [fl, sys, dept] : empty_depts) {
    depts.emplace(fl, (fl == fl_name && sys == old_system) ? new_system : sys, dept);
  }
  empty_depts = std::move(depts);
}

void FLDPFile::rename_dept(const std::string& fl_name, const std::string& system,
                           const std::string& old_dept, const std::string& new_dept) {
  for (FLDPEntry& e : entries) {
    if (e.fl_name == fl_name && e.system == system && e.dept == old_dept) e.dept = new_dept;
  }
  // All three parts of the key are known, so at most one element is affected and no rebuild is
  // needed.
  if (empty_depts.erase({fl_name, system, old_dept}) != 0) {
    empty_depts.emplace(fl_name, system, new_dept);
  }
}

// Deletion cascades downwards: everything filed under the list goes, in the entries as well as in
// each set. Leaving a deeper key behind would make the list reappear in grouped() and in a merge.
void FLDPFile::delete_fl(const std::string& fl_name) {
  std::erase_if(entries, [&](const FLDPEntry& e) { return e.fl_name == fl_name; });
  empty_fls.erase(fl_name);
  std::erase_if(empty_systems, [&](const FLDPSystemKey& k) { return k.first == fl_name; });
  std::erase_if(empty_depts, [&](const FLDPDeptKey& k) { return std::get<0>(k) == fl_name; });
}

// The parent list is not recorded in `empty_fls`, so removing its last system can leave the packet
// without any mention of the list.
void FLDPFile::delete_system(const std::string& fl_name, const std::string& system) {
  std::erase_if(entries, [&](const FLDPEntry& e) {
    return e.fl_name == fl_name && e.system == system;
  });
  empty_systems.erase({fl_name, system});
  std::erase_if(empty_depts, [&](const FLDPDeptKey& k) {
    return std::get<0>(k) == fl_name && std::get<1>(k) == system;
  });
}

// As with delete_system, no key is added for the parent system when its last department goes.
void FLDPFile::delete_dept(const std::string& fl_name, const std::string& system,
                           const std::string& dept) {
  std::erase_if(entries, [&](const FLDPEntry& e) {
    return e.fl_name == fl_name && e.system == system && e.dept == dept;
  });
  empty_depts.erase({fl_name, system, dept});
}

// ---------------------------------------------------------------------------------------
// List file names

std::optional<int> hpd_file_number(std::string_view filename) {
  // The length of 12 is the prefix (2), six digits and the suffix (4). It is tested first, which
  // keeps the digit positions 2 to 7 inside the text.
  if (filename.size() != 12 || !starts_with(filename, "f_") || !ends_with(filename, ".hpd")) {
    return std::nullopt;
  }
  int n = 0;
  for (std::size_t i = 2; i < 8; ++i) {
    char c = filename[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Six digits give at most 999999, so the sum cannot overflow an int. For "f_000012.hpd" the
    // result is 12.
    n = n * 10 + (c - '0');
  }
  return n;
}

// Takes one more than the highest number found in the index or in `other_filenames`. Gaps are not
// reused: numbers 3 and 7 give f_000008.hpd, and no numbered name at all gives f_000001.hpd. Names
// of another form are ignored.
std::string next_hpd_filename(const FListFile& flist,
                              const std::vector<std::string>& other_filenames) {
  int highest = 0;
  for (const auto& row : flist.entries()) {
    if (auto n = hpd_file_number(row->filename())) highest = std::max(highest, *n);
  }
  for (const auto& name : other_filenames) {
    if (auto n = hpd_file_number(name)) highest = std::max(highest, *n);
  }
  // A further number would need seven digits, and hpd_file_number would no longer recognise the
  // resulting name.
  if (highest >= 999999) {
    throw FLDPError("no favourites-list file number is left above f_999999.hpd");
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "f_%06d.hpd", highest + 1);
  return buf;
}

// ---------------------------------------------------------------------------------------
// Merge

namespace detail {

// Throws at the first offending text and changes nothing. Entries are reported with index and
// member; set elements have no position, so their message names only the collection.
void check_packet_texts(const std::vector<FLDPEntry>& entries,
                        const std::set<std::string>& empty_fls,
                        const std::set<FLDPSystemKey>& empty_systems,
                        const std::set<FLDPDeptKey>& empty_depts) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const FLDPEntry& e = entries[i];
    std::string where = "entries[" + std::to_string(i) + "].";
    check_text(e.fl_name, where + "fl_name");
    check_text(e.system, where + "system");
    check_text(e.dept, where + "dept");
    check_text(e.channel, where + "channel");
    // The modulation is checked along with the names because it is also written into a column of
    // the channel row.
    check_text(e.modulation, where + "modulation");
  }
  for (const auto& fl : empty_fls) check_text(fl, "a name of empty_fls");
  for (const auto& [fl, sys] : empty_systems) {
    check_text(fl, "a name of empty_systems");
    check_text(sys, "a name of empty_systems");
  }
  for (const auto& [fl, sys, dept] : empty_depts) {
    check_text(fl, "a name of empty_depts");
    check_text(sys, "a name of empty_depts");
    check_text(dept, "a name of empty_depts");
  }
}

// Returns the data file of the list called `fl_name`, adding an index row and a file with the two
// header rows when the index has no such name. A later call with the same name finds that row, so
// many entries for one new list share a single file.
FavoritesListFile& find_or_create_hpd(FListFile& flist, HpdFiles& hpd_files,
                                      const std::string& fl_name,
                                      const std::vector<std::string>& taken_filenames) {
  for (const auto& row : flist.entries()) {
    if (row->name() != fl_name) continue;
    // The first row of that name decides, even when its file is missing.
    const std::string filename = row->filename();
    // An entry with an unusable or missing file is an error rather than a reason to create a new
    // file: a second index row of the same name would be hidden behind the first.
    if (!is_plain_list_filename(filename)) {
      throw FLDPKeyError("favourites list " + quoted(fl_name) +
                             " names no usable list file: " + quoted(filename),
                         filename);
    }
    if (FavoritesListFile* hpd = hpd_files.find(filename)) return *hpd;
    throw FLDPKeyError("list file " + quoted(filename) + " of favourites list " +
                           quoted(fl_name) + " is missing",
                       filename);
  }
  // File names can be in use without an index row, so the folder's names and the keys of
  // `hpd_files` count too. With f_000002.hpd in the index and f_000005.hpd in the folder, the new
  // file is f_000006.hpd.
  std::vector<std::string> taken = taken_filenames;
  for (const auto& kv : hpd_files) taken.push_back(kv.first);
  const std::string filename = next_hpd_filename(flist, taken);
  flist.add_entry(fl_name, filename);
  std::vector<RowPtr> header;
  header.push_back(std::make_shared<Row>(std::vector<std::string>{"TargetModel", "BCDx36HP"}));
  header.push_back(std::make_shared<Row>(std::vector<std::string>{"FormatVersion", "1.00"}));
  return hpd_files.insert_or_assign(filename, FavoritesListFile(std::move(header), true));
}

// The first system of that name is used whatever its type, so a "Trunk" system matches as well. A
// new one is added as "Conventional", the default of add_system.
std::shared_ptr<SystemRow> find_or_create_system(FavoritesListFile& hpd,
                                                 const std::string& name) {
  for (const SystemView& view : hpd.systems()) {
    if (view.row->name() == name) return view.row;
  }
  return hpd.add_system(name);
}

std::shared_ptr<GroupRow> find_or_create_group(FavoritesListFile& hpd,
                                               const std::shared_ptr<SystemRow>& system_row,
                                               const std::string& name) {
  for (const SystemView& view : hpd.systems()) {
    // Systems are compared by object identity, so a department of the same name in another system,
    // even one with an equal name, is not picked up.
    if (view.row != system_row) continue;
    for (const GroupView& group : view.groups) {
      if (group.row->name() == name) return group.row;
    }
    break;
  }
  // Reached when the system has no such department. A system row that is not in this file also
  // ends here, and add_group then throws RowNotFoundError.
  return hpd.add_group(system_row, name);
}

// Updates the first channel of that name in the department, or adds one. An update writes
// frequency, modulation and avoid and leaves the other columns alone, so settings made on the
// scanner survive the merge.
void apply_entry_to_channel(FavoritesListFile& hpd, const std::shared_ptr<GroupRow>& group_row,
                            const FLDPEntry& entry) {
  for (const SystemView& view : hpd.systems()) {
    for (const GroupView& group : view.groups) {
      if (group.row != group_row) continue;
      for (const auto& channel : group.channels) {
        if (channel->name() == entry.channel) {
          channel->set_frequency_hz(entry.frequency_hz);
          channel->set_modulation(entry.modulation);
          channel->set_avoid(entry.avoid);
          return;
        }
      }
      auto channel = hpd.add_channel(group_row, entry.channel, entry.frequency_hz,
                                     entry.modulation);
      // add_channel writes avoid as "Off", so the entry's own value has to be set afterwards.
      channel->set_avoid(entry.avoid);
      // The tree being walked was built before the insertion and does not show the new row, so the
      // loop must end here.
      return;
    }
  }
  // find_or_create_group only hands out placed departments.
  throw FLDPError("department row is not placed in its list file");
}

}  // namespace detail

void merge_into_flist(FListFile& flist, HpdFiles& hpd_files,
                      const std::vector<FLDPEntry>& entries,
                      const std::set<std::string>& empty_fls,
                      const std::set<FLDPSystemKey>& empty_systems,
                      const std::set<FLDPDeptKey>& empty_depts,
                      const std::vector<std::string>& folder_filenames) {
  // Packet texts end up in TAB-separated CR LF lines: refuse the whole packet before the
  // first row changes rather than half-way through.
  detail::check_packet_texts(entries, empty_fls, empty_systems, empty_depts);

  // Each entry looks its place up afresh, so rows created for one entry are found by the next.
  // Applying the same packet twice therefore updates the same rows instead of adding more, as long
  // as the names stay unchanged.
  for (const FLDPEntry& entry : entries) {
    FavoritesListFile& hpd =
        detail::find_or_create_hpd(flist, hpd_files, entry.fl_name, folder_filenames);
    auto system = detail::find_or_create_system(hpd, entry.system);
    auto group = detail::find_or_create_group(hpd, system, entry.dept);
    detail::apply_entry_to_channel(hpd, group, entry);
  }
  // The empty names follow the entries. Where a list, system or department already exists the call
  // finds it and changes nothing, so "empty" does not remove channels that are there.
  for (const auto& fl : empty_fls) {
    detail::find_or_create_hpd(flist, hpd_files, fl, folder_filenames);
  }
  for (const auto& [fl, sys] : empty_systems) {
    FavoritesListFile& hpd = detail::find_or_create_hpd(flist, hpd_files, fl, folder_filenames);
    detail::find_or_create_system(hpd, sys);
  }
  for (const auto& [fl, sys, dept] : empty_depts) {
    FavoritesListFile& hpd = detail::find_or_create_hpd(flist, hpd_files, fl, folder_filenames);
    auto system = detail::find_or_create_system(hpd, sys);
    detail::find_or_create_group(hpd, system, dept);
  }
}

// Removes every system block, with its departments and channels. Rows ahead of the first system,
// such as the two header rows, stay, and so do the files themselves and their index entries.
void clear_all_channels(HpdFiles& hpd_files) {
  for (auto& [filename, hpd] : hpd_files) {
    // systems() returns its own list, which holds shared pointers to the rows, so deleting from
    // the file during the loop neither disturbs the iteration nor frees a row still to be visited.
    for (const SystemView& view : hpd.systems()) hpd.delete_system(view.row);
  }
}

// ---------------------------------------------------------------------------------------
// Entries from a tree selection

namespace {

// The name of the row at an ancestor position, whatever its kind: every row kind with a
// name column serves, as the tree may place any of them there.
std::string row_name(const RowPtr& row, const std::string& iid) {
  if (auto r = std::dynamic_pointer_cast<SystemRow>(row)) return r->name();
  if (auto r = std::dynamic_pointer_cast<GroupRow>(row)) return r->name();
  if (auto r = std::dynamic_pointer_cast<ChannelRow>(row)) return r->name();
  if (auto r = std::dynamic_pointer_cast<FListEntryRow>(row)) return r->name();
  throw FLDPValueError("the row of tree node " + quoted(iid) + " (" + row->class_name() +
                       ") has no name");
}

// The name of the row at `iid`, looked up strictly.
std::string strict_name(const TreeNodeObjects& node_objects, const std::string& iid) {
  auto it = node_objects.find(iid);
  // A null row is treated like an unknown node. Ancestors must resolve, because an entry without
  // its list, system or department name could not be placed.
  if (it == node_objects.end() || !it->second) {
    throw FLDPKeyError("tree node " + quoted(iid) + " has no row", iid);
  }
  return row_name(it->second, iid);
}

// Entries keyed by (list, system, department, channel): a key met again keeps its first
// place and takes the new entry.
class SeenEntries {
 public:
  void store(FLDPEntry entry) {
    // The key copies the four names before the entry is moved from below.
    auto key = std::make_tuple(entry.fl_name, entry.system, entry.dept, entry.channel);
    auto it = index_.find(key);
    if (it != index_.end()) {
      // The position stays valid because elements are only appended. Storing A, B and then A with
      // another frequency gives the new A followed by B.
      entries_[it->second] = std::move(entry);
    } else {
      index_.emplace(std::move(key), entries_.size());
      entries_.push_back(std::move(entry));
    }
  }
  // Moves the entries out while the index keeps its old positions, so this must be the last call
  // on the object.
  std::vector<FLDPEntry> take() { return std::move(entries_); }

 private:
  std::vector<FLDPEntry> entries_;
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::size_t> index_;
};

}  // namespace

namespace detail {

// The three parent names come from the caller, since a channel row does not know where it is
// placed. A frequency column that is not an integer throws RowValueError, which ends the whole
// selection rather than dropping one channel.
FLDPEntry entry_from_channel(const std::string& fl_name, const std::string& system,
                             const std::string& dept, const ChannelRow& channel) {
  FLDPEntry e;
  e.fl_name = fl_name;
  e.system = system;
  e.dept = dept;
  e.channel = channel.name();
  e.frequency_hz = channel.frequency_hz();
  e.modulation = channel.modulation();
  e.avoid = channel.avoid();
  return e;
}

}  // namespace detail

// Expands each selected node downwards to its channels and takes the names above it from its
// ancestors. Output follows the order of selection, and a channel reached twice, for example
// directly and through its department, yields one entry.
std::vector<FLDPEntry> entries_from_tree_selection(const FavoritesTreeView& tree,
                                                   const TreeNodeObjects& node_objects,
                                                   const std::vector<std::string>& selected_iids) {
  SeenEntries seen;
  auto channels_of = [&](const std::string& fl, const std::string& sys, const std::string& dept,
                         const std::string& dept_iid) {
    for (const auto& [iid, channel] :
         detail::typed_children<ChannelRow>(tree, node_objects, dept_iid)) {
      seen.store(detail::entry_from_channel(fl, sys, dept, *channel));
    }
  };
  auto depts_of = [&](const std::string& fl, const std::string& sys, const std::string& sys_iid) {
    for (const auto& [iid, group] : detail::typed_children<GroupRow>(tree, node_objects, sys_iid)) {
      channels_of(fl, sys, group->name(), iid);
    }
  };

  for (const std::string& iid : selected_iids) {
    auto it = node_objects.find(iid);
    // A selected node without a row is skipped, unlike a missing ancestor, which strict_name
    // reports. A row that is none of the four kinds below contributes nothing either.
    if (it == node_objects.end() || !it->second) continue;
    const RowPtr& row = it->second;
    if (auto channel = std::dynamic_pointer_cast<ChannelRow>(row)) {
      // The parents are taken as department, system and list by their distance from the channel
      // alone. Their row kinds are not compared with those roles, since row_name accepts any row
      // with a name.
      std::string dept_iid = tree.parent(iid);
      std::string sys_iid = tree.parent(dept_iid);
      std::string fl_iid = tree.parent(sys_iid);
      std::string fl = strict_name(node_objects, fl_iid);
      std::string sys = strict_name(node_objects, sys_iid);
      std::string dept = strict_name(node_objects, dept_iid);
      seen.store(detail::entry_from_channel(fl, sys, dept, *channel));
    } else if (auto group = std::dynamic_pointer_cast<GroupRow>(row)) {
      std::string sys_iid = tree.parent(iid);
      std::string fl = strict_name(node_objects, tree.parent(sys_iid));
      std::string sys = strict_name(node_objects, sys_iid);
      channels_of(fl, sys, group->name(), iid);
    } else if (auto system = std::dynamic_pointer_cast<SystemRow>(row)) {
      std::string fl = strict_name(node_objects, tree.parent(iid));
      // Departments without channels add nothing to the result, so a selected system that is empty
      // leaves no trace in the entries.
      depts_of(fl, system->name(), iid);
    } else if (auto list = std::dynamic_pointer_cast<FListEntryRow>(row)) {
      std::string fl = list->name();
      for (const auto& [sys_iid, sys_row] :
           detail::typed_children<SystemRow>(tree, node_objects, iid)) {
        depts_of(fl, sys_row->name(), sys_iid);
      }
    }
  }
  return seen.take();
}

}  // namespace korvel
