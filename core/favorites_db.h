// The scanner's favourites-list files, read and written without loss.
//
// The scanner keeps its favourites lists in the folder "favorites_lists": the index
// f_list.cfg (one "F-List" row per list) and one data file f_NNNNNN.hpd per list (systems,
// departments, channels). Both are ASCII text: lines ended by CR LF, fields separated by
// TAB, no quoting. A lone CR or LF is an ordinary character of a field. Field 0 of every
// line is the row keyword, matched exactly and case-sensitively.
//
// Every line becomes a Row that keeps its raw fields; only a few columns have named
// accessors, everything else passes through untouched, so a parsed file rendered back is
// byte for byte the text that was read, except where a row was edited, added or removed.
//
// Rows are shared objects with identity (RowPtr = shared_ptr<Row>): a file's `rows`, the
// tree views of FavoritesListFile::systems() and every caller hold the very same objects,
// so a property written through any of them is part of the next render(), and every
// look-up of a row's position compares object identity, never content. Rows cannot be
// copied. A row's class is fixed when it is made; a later change of its tokens does not
// change it. Test a row's kind with std::dynamic_pointer_cast (the four row classes derive
// directly from Row, none from another).
//
// Errors (all derive from FavoritesError; nothing here logs or catches):
//   RowIndexError     a named column at or beyond the row's token count (read or write);
//   RowValueError     a frequency token that is not a decimal integer (or does not fit
//                     64 bits), or a text holding a control character given to a setter
//                     or an add operation (see has_control_characters);
//   RowNotFoundError  a row argument that is not (by identity) in the file's `rows`.
// Every failing operation leaves the rows and tokens exactly as they were.
//
// Thread safety: none. A file object, its rows and its views are used by one thread at a
// time (in the service: the fleet push thread, within one favourites apply). Nothing here
// blocks, starts a thread or touches the file system: callers read and write the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

// ---------------------------------------------------------------------------------------
// Errors

class FavoritesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Out-of-range: a named column at or beyond the row's token count.
class RowIndexError : public FavoritesError {
 public:
  using FavoritesError::FavoritesError;
};

// Invalid value: a frequency text that is not an integer, or a text that the file format
// cannot hold (control characters).
class RowValueError : public FavoritesError {
 public:
  using FavoritesError::FavoritesError;
};

// Not found: the row given to an operation is not in this file's rows.
class RowNotFoundError : public FavoritesError {
 public:
  using FavoritesError::FavoritesError;
};

// ---------------------------------------------------------------------------------------
// Text checks shared with the packet code

// True when `text` holds a control character: any byte 0x00-0x1F (TAB, CR, LF and NUL
// among them), DEL (0x7F), or a C1 control U+0080-U+009F in its UTF-8 form (C2 80..C2 9F).
// Such a character would break the TAB/CR LF structure of the files or hide in a field the
// scanner shows. Nothing else is looked at (non-ASCII letters pass).
bool has_control_characters(std::string_view text);

// Throws RowValueError naming `what` (for example "name") when `text` holds a control
// character; returns normally otherwise. Used by every row setter and add operation.
void check_field_text(std::string_view what, std::string_view text);

// The one check applied wherever a list-file name read from f_list.cfg (it comes from the
// scanner) is about to become a local or remote path: true only for a single plain path
// component, i.e. a non-empty name without "/", "\" or NUL that is neither "." nor "..".
// A name that fails it must be treated as if the index row named no file at all.
bool is_plain_list_filename(std::string_view name);

// ---------------------------------------------------------------------------------------
// Rows

// One line of a favourites-list file. The base class also serves every keyword without
// named columns (the header rows, "DQKs_Status", the site and talk-group rows of trunked
// systems, anything unknown): such rows are passed through verbatim.
class Row {
 public:
  // Takes over `tokens` (the line's fields, keyword first). Nothing is validated.
  explicit Row(std::vector<std::string> tokens) : tokens(std::move(tokens)) {}
  virtual ~Row() = default;
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  // The fields of the line, keyword first. Public on purpose: the raw model. Writing here
  // bypasses the checks of the setters.
  std::vector<std::string> tokens;

  // The first token, or "" for a row without tokens.
  std::string row_type() const;
  // The tokens joined with TAB, without a line end.
  std::string render() const;
  // Debug text: ClassName(['tok0', 'tok1', ...]).
  std::string repr() const;
  virtual const char* class_name() const { return "Row"; }

 protected:
  // Token `idx`, or RowIndexError when the row is too short.
  const std::string& _get(std::size_t idx) const;
  // Stores `value` at `idx` after check_field_text(what, value); RowIndexError when the
  // row is too short. On any error the row is unchanged.
  void _set_text(std::size_t idx, std::string_view what, std::string value);
  // "On" reads true, any other text false.
  bool _get_flag(std::size_t idx) const;
  void _set_flag(std::size_t idx, bool value);
};

using RowPtr = std::shared_ptr<Row>;

// "Conventional" or "Trunk": one system of a data file.
class SystemRow : public Row {
 public:
  using Row::Row;
  static constexpr std::size_t NAME_IDX = 3;
  static constexpr std::size_t AVOID_IDX = 4;
  static constexpr std::size_t SYSTEM_TYPE_IDX = 6;

  std::string name() const;
  void set_name(std::string value);  // RowValueError on control characters
  bool avoid() const;
  void set_avoid(bool value);
  std::string system_type() const;  // read only
  const char* class_name() const override { return "SystemRow"; }
};

// "C-Group": one department of a data file.
class GroupRow : public Row {
 public:
  using Row::Row;
  static constexpr std::size_t NAME_IDX = 3;
  static constexpr std::size_t AVOID_IDX = 4;

  std::string name() const;
  void set_name(std::string value);
  bool avoid() const;
  void set_avoid(bool value);
  const char* class_name() const override { return "GroupRow"; }
};

// "C-Freq": one channel of a data file.
class ChannelRow : public Row {
 public:
  using Row::Row;
  static constexpr std::size_t NAME_IDX = 3;
  static constexpr std::size_t AVOID_IDX = 4;
  static constexpr std::size_t FREQUENCY_HZ_IDX = 5;
  static constexpr std::size_t MODULATION_IDX = 6;

  std::string name() const;
  void set_name(std::string value);
  bool avoid() const;
  void set_avoid(bool value);
  // Column 5 as a base-10 integer: optional ASCII white space around it, an optional "+"
  // or "-", then decimal digits. Anything else (empty, "12.5", "1_000", letters, a value
  // beyond 64 bits) throws RowValueError.
  int64_t frequency_hz() const;
  // Stores the decimal text ("0", "-5", no leading zeros).
  void set_frequency_hz(int64_t value);
  std::string modulation() const;
  void set_modulation(std::string value);
  const char* class_name() const override { return "ChannelRow"; }
};

// "F-List": one list entry of the index f_list.cfg.
class FListEntryRow : public Row {
 public:
  using Row::Row;
  static constexpr std::size_t NAME_IDX = 1;
  static constexpr std::size_t FILENAME_IDX = 2;

  std::string name() const;
  void set_name(std::string value);
  // The data file's name exactly as stored (read only: rendering must keep it).
  std::string filename() const;
  // The data file's name when is_plain_list_filename() accepts it, else nullopt: the row
  // then has no file. Use this, never filename(), to build a local or remote path.
  // RowIndexError when the row has fewer than 3 tokens (like filename()).
  std::optional<std::string> safe_filename() const;
  const char* class_name() const override { return "FListEntryRow"; }
};

namespace detail {
// Row of the right class for the keyword tokens[0]: "Conventional"/"Trunk" -> SystemRow,
// "C-Group" -> GroupRow, "C-Freq" -> ChannelRow, "F-List" -> FListEntryRow, anything else
// (also no tokens) -> Row. Takes over `tokens`.
RowPtr make_row(std::vector<std::string> tokens);
// Splits at every CR LF; the flag is true when the text ends with CR LF or is empty, and
// that last empty piece is then dropped. Every remaining piece (empty ones too) is split at
// every TAB into one row. Never fails.
std::pair<std::vector<RowPtr>, bool> parse_lines(std::string_view text);
// Rows joined by CR LF, plus one CR LF when `trailing_newline`. Never fails.
std::string render_rows(const std::vector<RowPtr>& rows, bool trailing_newline);
}  // namespace detail

// ---------------------------------------------------------------------------------------
// The index f_list.cfg

class FListFile {
 public:
  // Used by add_entry when the index has no entry yet:
  // "F-List", "", "", "Off", "On", "Off". Never changed; every use copies it.
  static const std::vector<std::string>& FALLBACK_ENTRY_TEMPLATE();

  // Keeps `rows` as given; nothing in it is looked at.
  explicit FListFile(std::vector<RowPtr> rows = {}, bool trailing_newline = true)
      : rows(std::move(rows)), trailing_newline(trailing_newline) {}

  std::vector<RowPtr> rows;  // one per line, in file order
  bool trailing_newline;     // the text ended with CR LF

  // Never fails; parse(t).render() == t for every t but "" (which renders as CR LF).
  static FListFile parse(std::string_view text);
  std::string render() const;

  // A new list of this index's own FListEntryRow objects, in file order; other rows skipped.
  std::vector<std::shared_ptr<FListEntryRow>> entries() const;

  // Appends a new "F-List" row at the very end of `rows` (after any rows of other kinds)
  // and returns it. Its tokens are a copy of the first entry's (so its flag columns, however
  // many) or of FALLBACK_ENTRY_TEMPLATE when there is no entry; column 1 becomes `name`,
  // column 2 `filename`. Names are not compared with existing entries and the file name's
  // form is not verified (use is_plain_list_filename where it becomes a path).
  // Throws RowValueError when either text holds a control character, RowIndexError when
  // the first entry has fewer than 3 tokens; `rows` is then unchanged.
  std::shared_ptr<FListEntryRow> add_entry(const std::string& name, const std::string& filename);
};

// ---------------------------------------------------------------------------------------
// A list data file f_NNNNNN.hpd and its tree view

// A department placed in a system: its row and the channel rows that follow it up to the
// next department or system row (rows of other kinds in between are skipped, not ends).
struct GroupView {
  std::shared_ptr<GroupRow> row;
  std::vector<std::shared_ptr<ChannelRow>> channels;
};

// A system: its row, its "DQKs_Status" row (null when its block has none; the last one
// wins) and the departments of its block in file order.
struct SystemView {
  std::shared_ptr<SystemRow> row;
  RowPtr dqks_status;
  std::vector<GroupView> groups;
};

class FavoritesListFile {
 public:
  // Template of a new channel when the file holds no channel row at all (18 columns):
  // "C-Freq", "", "", "", "Off", "0", "AUTO", "", "208", "Off", "2", "0", "Off", "Auto",
  // "Off", "On", "Off", "Off". Never changed; every use copies it.
  static const std::vector<std::string>& FALLBACK_CHANNEL_TEMPLATE();

  // Keeps `rows` as given; nothing in it is looked at. A new list is built from its two
  // header rows: Row{"TargetModel","BCDx36HP"}, Row{"FormatVersion","1.00"}.
  explicit FavoritesListFile(std::vector<RowPtr> rows = {}, bool trailing_newline = true)
      : rows(std::move(rows)), trailing_newline(trailing_newline) {}

  std::vector<RowPtr> rows;  // one per line, in file order
  bool trailing_newline;     // the text ended with CR LF

  // Never fails; parse(t).render() == t for every t but "" (which renders as CR LF).
  static FavoritesListFile parse(std::string_view text);
  std::string render() const;

  // The tree, derived afresh from `rows` at every call. One SystemView per system row
  // (Conventional and Trunk), in file order. Not placed in any view (but kept in `rows`):
  // rows before the first system row, channel rows of a system before its first
  // department, rows of any other keyword. The views hold the file's own row objects;
  // their lists are new and do not follow later adds or deletes.
  std::vector<SystemView> systems() const;

  // Appends a 15-column system row (keyword and column 6 = `system_type`, column 3 =
  // `name`, avoid "Off") and a 102-column "DQKs_Status" row after every existing row;
  // returns the system row. Nothing is checked for duplicates.
  // RowValueError (nothing appended) when `name` or `system_type` holds a control character.
  std::shared_ptr<SystemRow> add_system(const std::string& name,
                                        const std::string& system_type = "Conventional");

  // Inserts an 11-column "C-Group" row named `name` at the end of `system`'s block (just
  // before the next system row, or at the end of the file); returns it.
  // RowNotFoundError when `system` is not in `rows`; RowValueError on control characters.
  std::shared_ptr<GroupRow> add_group(const std::shared_ptr<SystemRow>& system,
                                      const std::string& name);

  // Inserts a new channel right after the unbroken run of channel rows that directly
  // follows `group` (right after `group` when none does) and returns it. Its tokens are a
  // copy of a template: the channel right after `group`, else the first channel row of the
  // file, else FALLBACK_CHANNEL_TEMPLATE; then name (3), frequency (5), modulation (6) and
  // avoid (4, "Off") are written and every other column stays as copied.
  // RowNotFoundError when `group` is not in `rows`; RowValueError on control characters;
  // RowIndexError when the template has fewer than 7 columns. Nothing is inserted on error.
  std::shared_ptr<ChannelRow> add_channel(const std::shared_ptr<GroupRow>& group,
                                          const std::string& name, int64_t frequency_hz,
                                          const std::string& modulation = "NFM");

  // Removes exactly that row object (a department's channels or a system's block stay).
  // RowNotFoundError when it is not in `rows`.
  void delete_row(const RowPtr& row);
  // Removes the department row and its channel run (channels after an interrupting row of
  // another kind stay). RowNotFoundError when it is not in `rows`.
  void delete_group(const std::shared_ptr<GroupRow>& group);
  // Removes the whole system block: the system row and every row up to, not including, the
  // next system row or the end. RowNotFoundError when it is not in `rows`.
  void delete_system(const std::shared_ptr<SystemRow>& system_row);

 private:
  // Position of `row` in `rows` by identity; RowNotFoundError when absent.
  std::size_t _index_of(const Row* row) const;
  // The token list to copy for a new channel of `group` (see add_channel).
  const std::vector<std::string>& _find_channel_template(const Row* group) const;
  // The position right after the channel run of `group`.
  std::size_t _end_of_group_index(const Row* group) const;
  // The position of the next system row after `system`, or rows.size().
  std::size_t _end_of_system_index(const Row* system) const;
};

}  // namespace korvel
