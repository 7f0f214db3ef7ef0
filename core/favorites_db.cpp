/*
 * Turns tab-separated, CRLF-terminated text into row objects and back again. Each line becomes a
 * row whose class follows from its first token; the token vector is its only content, so typed
 * getters and setters read and write columns in place and rendering just joins them. Nesting is
 * not stored: a system owns the rows up to the next system, and a group owns the channels after
 * it. The order of the rows is therefore the structure, and the add and delete methods work by
 * finding positions in it.
 */
#include "core/favorites_db.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/base/text.h"

namespace korvel {

namespace {

// Only the pair ends a line. A lone "\n" does not split the text and stays inside a field.
constexpr std::string_view kLineEnd = "\r\n";
constexpr char kFieldSep = '\t';

// Position and width of the first control character, for the error text.
std::optional<std::pair<std::size_t, unsigned>> find_control_character(std::string_view text) {
  // A bytewise scan is enough for UTF-8, since bytes below 0x80 never occur inside a multi-byte
  // sequence. The second member of the result is the code point.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return std::make_pair(i, static_cast<unsigned>(c));
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      // After a C2 lead byte the second byte equals the code point, so C2 85 is reported as 0x85,
      // at the position of the C2.
      if (d >= 0x80 && d <= 0x9F) return std::make_pair(i, static_cast<unsigned>(d));
    }
  }
  return std::nullopt;
}

std::string token_count_text(const Row& row) {
  return format("%d", static_cast<long long>(row.tokens.size()));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Text checks

bool has_control_characters(std::string_view text) {
  return find_control_character(text).has_value();
}

// Fields are written without escaping, so a tab or line end inside one would become an extra
// column or row at the next parse. Setters and add methods call this before they store caller
// text.
void check_field_text(std::string_view what, std::string_view text) {
  if (const auto found = find_control_character(text)) {
    // The highest code found is 0x9F, so the text is six characters plus the terminator and fits.
    char code[8];
    std::snprintf(code, sizeof code, "U+%04X", found->second);
    throw RowValueError(format("%s holds the control character %s: %s", std::string(what),
                               std::string(code), repr_text(text)));
  }
}

bool is_plain_list_filename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end after the
  // backslash.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// ---------------------------------------------------------------------------------------
// Row

std::string Row::row_type() const { return tokens.empty() ? std::string() : tokens.front(); }

std::string Row::render() const { return join(tokens, std::string_view(&kFieldSep, 1)); }

std::string Row::repr() const {
  std::string out = class_name();
  out += "([";
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ", ";
    out += repr_text(tokens[i]);
  }
  out += "])";
  return out;
}

// The single range check behind the typed accessors. The reference points into tokens, so it holds
// only until that vector or element changes.
const std::string& Row::_get(std::size_t idx) const {
  if (idx >= tokens.size()) {
    throw RowIndexError(format("column %d is out of range for a %s row of %s fields",
                               static_cast<long long>(idx), repr_text(row_type()),
                               token_count_text(*this)));
  }
  return tokens[idx];
}

// Replaces an existing column only; a row that is too short is never padded.
void Row::_set_text(std::size_t idx, std::string_view what, std::string value) {
  _get(idx);  // range first: a failed write leaves the row as it was
  check_field_text(what, value);
  tokens[idx] = std::move(value);
}

// The match is exact: "on", an empty field or any other text reads as false.
bool Row::_get_flag(std::size_t idx) const { return _get(idx) == "On"; }

void Row::_set_flag(std::size_t idx, bool value) {
  _get(idx);
  tokens[idx] = value ? "On" : "Off";
}

// ---------------------------------------------------------------------------------------
// Row classes

std::string SystemRow::name() const { return _get(NAME_IDX); }
void SystemRow::set_name(std::string value) { _set_text(NAME_IDX, "name", std::move(value)); }
bool SystemRow::avoid() const { return _get_flag(AVOID_IDX); }
void SystemRow::set_avoid(bool value) { _set_flag(AVOID_IDX, value); }
std::string SystemRow::system_type() const { return _get(SYSTEM_TYPE_IDX); }

std::string GroupRow::name() const { return _get(NAME_IDX); }
void GroupRow::set_name(std::string value) { _set_text(NAME_IDX, "name", std::move(value)); }
bool GroupRow::avoid() const { return _get_flag(AVOID_IDX); }
void GroupRow::set_avoid(bool value) { _set_flag(AVOID_IDX, value); }

std::string ChannelRow::name() const { return _get(NAME_IDX); }
void ChannelRow::set_name(std::string value) { _set_text(NAME_IDX, "name", std::move(value)); }
bool ChannelRow::avoid() const { return _get_flag(AVOID_IDX); }
void ChannelRow::set_avoid(bool value) { _set_flag(AVOID_IDX, value); }

// Parses the stripped field by hand: one optional sign, then digits only. Errors quote the
// unstripped field.
int64_t ChannelRow::frequency_hz() const {
  const std::string& raw = _get(FREQUENCY_HZ_IDX);
  const std::string text = strip(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Catches an empty field, one of blanks only, and a sign with no digits.
  if (i == text.size()) {
    throw RowValueError(format("frequency_hz is not an integer: %s", repr_text(raw)));
  }
  // Accumulate as a negative number so that INT64_MIN fits too.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      throw RowValueError(format("frequency_hz is not an integer: %s", repr_text(raw)));
    }
    const int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. Division truncates toward
    // zero, so with value -922337203685477580 the digit 8 passes and gives exactly INT64_MIN,
    // while for 9 the limit is -922337203685477579 and the value is rejected.
    if (value < (kMin + digit) / 10) {
      throw RowValueError(format("frequency_hz is out of range: %s", repr_text(raw)));
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart: 9223372036854775807 is accepted, 9223372036854775808
    // is not.
    if (value == kMin) {
      throw RowValueError(format("frequency_hz is out of range: %s", repr_text(raw)));
    }
    value = -value;
  }
  return value;
}

void ChannelRow::set_frequency_hz(int64_t value) {
  // Only the range needs checking, as to_string yields nothing but digits and a minus sign.
  _get(FREQUENCY_HZ_IDX);
  tokens[FREQUENCY_HZ_IDX] = std::to_string(value);
}

std::string ChannelRow::modulation() const { return _get(MODULATION_IDX); }
void ChannelRow::set_modulation(std::string value) {
  _set_text(MODULATION_IDX, "modulation", std::move(value));
}

std::string FListEntryRow::name() const { return _get(NAME_IDX); }
void FListEntryRow::set_name(std::string value) { _set_text(NAME_IDX, "name", std::move(value)); }
std::string FListEntryRow::filename() const { return _get(FILENAME_IDX); }

// An empty optional means the column exists but is not a plain file name; a missing column still
// throws.
std::optional<std::string> FListEntryRow::safe_filename() const {
  const std::string& name = _get(FILENAME_IDX);
  if (!is_plain_list_filename(name)) return std::nullopt;
  return name;
}

// ---------------------------------------------------------------------------------------
// Parsing and rendering

namespace detail {

RowPtr make_row(std::vector<std::string> tokens) {
  // A view into the first token, so it must not be read once tokens has been moved from. Each move
  // below sits in a return statement for that reason.
  const std::string_view keyword = tokens.empty() ? std::string_view() : tokens.front();
  if (keyword == "Conventional" || keyword == "Trunk") {
    return std::make_shared<SystemRow>(std::move(tokens));
  }
  if (keyword == "C-Group") return std::make_shared<GroupRow>(std::move(tokens));
  if (keyword == "C-Freq") return std::make_shared<ChannelRow>(std::move(tokens));
  if (keyword == "F-List") return std::make_shared<FListEntryRow>(std::move(tokens));
  // Unknown keywords and blank lines stay as plain rows, which keeps their fields for rendering.
  return std::make_shared<Row>(std::move(tokens));
}

std::pair<std::vector<RowPtr>, bool> parse_lines(std::string_view text) {
  std::vector<std::string> pieces = split(text, kLineEnd);  // never empty
  // A final line end leaves an empty last piece: "A\tB\r\n" splits into "A\tB" and "". Dropping
  // that piece avoids a spurious blank row, and the flag lets render_rows write the line end
  // again.
  const bool trailing_newline = pieces.back().empty();
  if (trailing_newline) pieces.pop_back();
  std::vector<RowPtr> rows;
  rows.reserve(pieces.size());
  for (const std::string& piece : pieces) {
    rows.push_back(make_row(split(piece, std::string_view(&kFieldSep, 1))));
  }
  return {std::move(rows), trailing_newline};
}

// Line ends go between rows, with one more at the end if the flag is set. The pointers are
// dereferenced unchecked, so rows must not hold null.
std::string render_rows(const std::vector<RowPtr>& rows, bool trailing_newline) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += kLineEnd;
    out += rows[i]->render();
  }
  if (trailing_newline) out += kLineEnd;
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// FListFile

const std::vector<std::string>& FListFile::FALLBACK_ENTRY_TEMPLATE() {
  static const std::vector<std::string> kTemplate{"F-List", "", "", "Off", "On", "Off"};
  return kTemplate;
}

FListFile FListFile::parse(std::string_view text) {
  auto [rows, trailing] = detail::parse_lines(text);
  return FListFile(std::move(rows), trailing);
}

std::string FListFile::render() const { return detail::render_rows(rows, trailing_newline); }

// The vector is a snapshot, but its pointers are shared with the file, so editing an entry edits
// the file's row.
std::vector<std::shared_ptr<FListEntryRow>> FListFile::entries() const {
  std::vector<std::shared_ptr<FListEntryRow>> out;
  for (const RowPtr& row : rows) {
    if (auto entry = std::dynamic_pointer_cast<FListEntryRow>(row)) out.push_back(entry);
  }
  return out;
}

std::shared_ptr<FListEntryRow> FListFile::add_entry(const std::string& name,
                                                    const std::string& filename) {
  check_field_text("list name", name);
  check_field_text("list file name", filename);
  const auto existing = entries();
  // The first entry serves as the template, so the new one takes over its remaining columns, flags
  // included. The fallback is used only when the file has no entry.
  auto row = std::make_shared<FListEntryRow>(existing.empty() ? FALLBACK_ENTRY_TEMPLATE()
                                                              : existing.front()->tokens);
  row->set_name(name);
  // The column is written directly (the name is read only); a too short template row
  // fails here with the out-of-range error, before anything is appended.
  row->filename();
  row->tokens[FListEntryRow::FILENAME_IDX] = filename;
  rows.push_back(row);
  return row;
}

// ---------------------------------------------------------------------------------------
// FavoritesListFile

const std::vector<std::string>& FavoritesListFile::FALLBACK_CHANNEL_TEMPLATE() {
  static const std::vector<std::string> kTemplate{
      "C-Freq", "", "", "", "Off", "0", "AUTO", "", "208",
      "Off", "2", "0", "Off", "Auto", "Off", "On", "Off", "Off"};
  return kTemplate;
}

FavoritesListFile FavoritesListFile::parse(std::string_view text) {
  auto [rows, trailing] = detail::parse_lines(text);
  return FavoritesListFile(std::move(rows), trailing);
}

std::string FavoritesListFile::render() const {
  return detail::render_rows(rows, trailing_newline);
}

// One pass attaches each row to the nearest system or group before it. For system, group, channel,
// system, channel, the last channel is left out because its system has no group yet.
std::vector<SystemView> FavoritesListFile::systems() const {
  // Positions, not pointers: the vectors grow while they are filled.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<SystemView> result;
  std::size_t current_system = kNone;
  std::size_t current_group = kNone;
  for (const RowPtr& row : rows) {
    if (auto system = std::dynamic_pointer_cast<SystemRow>(row)) {
      result.push_back(SystemView{system, nullptr, {}});
      current_system = result.size() - 1;
      // Group positions count within one system, so the old one would be wrong for the new
      // system's empty list.
      current_group = kNone;
    } else if (current_system != kNone && row->row_type() == "DQKs_Status") {
      // This row has no class of its own and is known by its first token. If a system has several,
      // the last one wins.
      result[current_system].dqks_status = row;
    } else if (auto group = std::dynamic_pointer_cast<GroupRow>(row)) {
      if (current_system != kNone) {
        auto& groups = result[current_system].groups;
        groups.push_back(GroupView{group, {}});
        current_group = groups.size() - 1;
      }
    } else if (auto channel = std::dynamic_pointer_cast<ChannelRow>(row)) {
      // A group position is set only while a system is current, so this test covers both indexes.
      if (current_group != kNone) {
        result[current_system].groups[current_group].channels.push_back(channel);
      }
    }
    // Anything else is not placed and leaves the current system and department alone.
  }
  return result;
}

// Compares addresses, not contents, so two rows with equal text stay distinct and a copy of a row
// is not found.
std::size_t FavoritesListFile::_index_of(const Row* row) const {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].get() == row) return i;
  }
  throw RowNotFoundError(row ? format("row not in this list file: %s", row->repr())
                             : std::string("row not in this list file: no row given"));
}

// Prefers the channel directly after the group, then the first channel anywhere in the file, then
// the fallback. Throws if the group is not in this file.
const std::vector<std::string>& FavoritesListFile::_find_channel_template(const Row* group) const {
  const std::size_t p = _index_of(group);
  if (p + 1 < rows.size() && dynamic_cast<const ChannelRow*>(rows[p + 1].get())) {
    return rows[p + 1]->tokens;
  }
  for (const RowPtr& row : rows) {
    if (dynamic_cast<const ChannelRow*>(row.get())) return row->tokens;
  }
  return FALLBACK_CHANNEL_TEMPLATE();
}

// Returns the position just past the run of channels: a group at 3 with channels at 4 and 5 gives
// 6, and one without channels gives 4. Any other kind of row ends the run.
std::size_t FavoritesListFile::_end_of_group_index(const Row* group) const {
  std::size_t i = _index_of(group) + 1;
  while (i < rows.size() && dynamic_cast<const ChannelRow*>(rows[i].get())) ++i;
  return i;
}

// Runs to the next system or the end of the file, so status rows, groups, channels and unknown
// rows in between all count as part of the system.
std::size_t FavoritesListFile::_end_of_system_index(const Row* system) const {
  std::size_t i = _index_of(system) + 1;
  while (i < rows.size() && !dynamic_cast<const SystemRow*>(rows[i].get())) ++i;
  return i;
}

// The type is stored in two columns, and the first is the keyword make_row tests: only
// "Conventional" or "Trunk" is read back as a system. Appending at the end keeps existing systems
// undivided.
std::shared_ptr<SystemRow> FavoritesListFile::add_system(const std::string& name,
                                                         const std::string& system_type) {
  check_field_text("system name", name);
  check_field_text("system type", system_type);
  auto system = std::make_shared<SystemRow>(std::vector<std::string>{
      system_type, "", "", name, "Off", "", system_type, "Off", "Off", "0", "Off", "Off",
      "400", "Auto", "8"});
  std::vector<std::string> status_tokens{"DQKs_Status", ""};
  // Two leading tokens plus 100 times "Off".
  status_tokens.resize(102, "Off");
  auto status = std::make_shared<Row>(std::move(status_tokens));
  rows.reserve(rows.size() + 2);  // both rows or neither
  rows.push_back(system);
  rows.push_back(std::move(status));
  return system;
}

std::shared_ptr<GroupRow> FavoritesListFile::add_group(const std::shared_ptr<SystemRow>& system,
                                                       const std::string& name) {
  check_field_text("department name", name);
  // Inserting just before the next system makes this the system's last group. A system from
  // another file, or null, throws here with the list unchanged.
  const std::size_t pos = _end_of_system_index(system.get());
  auto group = std::make_shared<GroupRow>(std::vector<std::string>{
      "C-Group", "", "", name, "Off", "0.000000", "0.000000", "0.0", "Circle", "Off",
      "Global"});
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(pos), group);
  return group;
}

std::shared_ptr<ChannelRow> FavoritesListFile::add_channel(const std::shared_ptr<GroupRow>& group,
                                                           const std::string& name,
                                                           int64_t frequency_hz,
                                                           const std::string& modulation) {
  check_field_text("channel name", name);
  check_field_text("modulation", modulation);
  // A copy: neither the template row nor the fallback constant may change.
  auto channel = std::make_shared<ChannelRow>(_find_channel_template(group.get()));
  // The setters work on a row not yet in the list, so a template with too few columns throws
  // without leaving a half-filled channel behind.
  channel->set_name(name);
  channel->set_frequency_hz(frequency_hz);
  channel->set_modulation(modulation);
  // The template's flag may be "On" and must not carry over.
  channel->set_avoid(false);
  const std::size_t pos = _end_of_group_index(group.get());
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(pos), channel);
  return channel;
}

// Removes this one row only. Rows below a deleted system or group remain and then fall to
// whichever system or group precedes them.
void FavoritesListFile::delete_row(const RowPtr& row) {
  const std::size_t pos = _index_of(row.get());
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(pos));
}

void FavoritesListFile::delete_group(const std::shared_ptr<GroupRow>& group) {
  // Both positions are taken before erasing, since the group must still be in the list to be
  // found. The caller's pointer stays valid afterwards, but passing it again throws.
  const std::size_t start = _index_of(group.get());
  const std::size_t end = _end_of_group_index(group.get());
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(start),
             rows.begin() + static_cast<std::ptrdiff_t>(end));
}

// The erased range is half open, so the next system's row, at position end, is kept.
void FavoritesListFile::delete_system(const std::shared_ptr<SystemRow>& system_row) {
  const std::size_t start = _index_of(system_row.get());
  const std::size_t end = _end_of_system_index(system_row.get());
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(start),
             rows.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace korvel
