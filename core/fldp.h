// Favourites-list data packets (FLDP): a portable selection of favourites-list channels and
// of lists, systems and departments declared without channels, with its JSON document
// ("korvel_fldp", version 1), saving and loading, and the editing operations the desktop
// packet editor uses.
//
// Contract of the whole module:
//  - Nothing here starts a thread, takes a lock, logs or catches: every call runs on the
//    caller's thread and every failure reaches the caller as an exception.
//  - Packets are plain values. One packet must not be used from two threads at once.
//  - Errors: FLDPParseError (not JSON, a byte-order mark, not UTF-8), FLDPValueError (a
//    document of the wrong shape or types, a text the favourites files cannot hold),
//    FLDPKeyError (something looked up by name or id is missing). All derive from
//    FLDPError. File-system failures of save/load are std::system_error.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/favorites_db.h"

namespace korvel {

// Base of every error this module raises itself.
class FLDPError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text is not a JSON document: invalid JSON, empty text, a leading byte-order mark,
// or a file that is not UTF-8.
class FLDPParseError : public FLDPError {
 public:
  using FLDPError::FLDPError;
};

// The document or packet holds a value it may not hold: a wrong member type, a missing
// or unknown entry member, or a name/modulation with a control character (the favourites
// files are TAB-separated CR LF lines and cannot carry them).
class FLDPValueError : public FLDPError {
 public:
  using FLDPError::FLDPError;
};

// A lookup by key found nothing: a list file the index names but the caller did not
// supply, or a tree node id without a row. `key()` is the missing key.
class FLDPKeyError : public FLDPError {
 public:
  FLDPKeyError(const std::string& what, std::string key)
      : FLDPError(what), key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// One channel, fully qualified by the names of its list, system and department. Stored as
// given: nothing is validated on construction.
//   FLDPEntry{"List", "System", "Dept", "Channel", 155340000}            NFM, not avoided
//   FLDPEntry{"List", "System", "Dept", "Channel", 155340000, "AM", true}
struct FLDPEntry {
  std::string fl_name;
  std::string system;
  std::string dept;
  std::string channel;
  std::int64_t frequency_hz = 0;
  std::string modulation = "NFM";
  bool avoid = false;

  bool operator==(const FLDPEntry&) const = default;
};

// A declared system: (list name, system name).
using FLDPSystemKey = std::pair<std::string, std::string>;
// A declared department: (list name, system name, department name).
using FLDPDeptKey = std::tuple<std::string, std::string, std::string>;

// A map from text to V that keeps its keys in the order of their first insertion (the
// packet editor's tree, the list files of one apply). Lookups are hashed; iteration follows
// insertion order; references to values stay valid when keys are added.
template <typename V>
class InsertionOrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::deque<value_type>::iterator;
  using const_iterator = typename std::deque<value_type>::const_iterator;

  // The value under `key`, inserted default-constructed at the end when missing.
  V& get_or_insert(const std::string& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return items_[it->second].second;
    index_.emplace(key, items_.size());
    items_.emplace_back(key, V{});
    return items_.back().second;
  }
  // Stores `value` under `key`: replaces the value in place when the key exists (it keeps
  // its position), else appends it.
  V& insert_or_assign(const std::string& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      items_[it->second].second = std::move(value);
      return items_[it->second].second;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(key, std::move(value));
    return items_.back().second;
  }
  // The value under `key`, or nullptr.
  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  // The value under `key`; FLDPKeyError when missing.
  V& at(const std::string& key) {
    V* v = find(key);
    if (!v) throw FLDPKeyError("no such key: " + key, key);
    return *v;
  }
  const V& at(const std::string& key) const {
    const V* v = find(key);
    if (!v) throw FLDPKeyError("no such key: " + key, key);
    return *v;
  }
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    out.reserve(items_.size());
    for (const auto& kv : items_) out.push_back(kv.first);
    return out;
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::deque<value_type> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The packet as a tree: list name -> system name -> department name -> the packet's own
// entries (pointers into FLDPFile::entries, in entry order). Valid until the packet's
// entries change.
using FLDPDeptEntries = std::vector<FLDPEntry*>;
using FLDPDeptMap = InsertionOrderedMap<FLDPDeptEntries>;
using FLDPSystemMap = InsertionOrderedMap<FLDPDeptMap>;
using FLDPGroupedView = InsertionOrderedMap<FLDPSystemMap>;

// One packet. An aggregate: FLDPFile{entries, empty_fls, empty_systems, empty_depts,
// clear_before_apply}, every member optional. Equal when all five members are equal.
struct FLDPFile {
  static constexpr const char* FORMAT = "korvel_fldp";
  static constexpr int VERSION = 1;

  std::vector<FLDPEntry> entries{};
  std::set<std::string> empty_fls{};
  std::set<FLDPSystemKey> empty_systems{};
  std::set<FLDPDeptKey> empty_depts{};
  // Asks the applying side to remove every system of every list before the merge.
  bool clear_before_apply = false;

  bool operator==(const FLDPFile&) const = default;

  // --- Document -------------------------------------------------------------------------

  // The packet's JSON document: members in fixed order, two-space indent, one member or
  // element per line, the three sets sorted (byte order of their UTF-8 text), characters
  // outside ASCII written as themselves, no final line end. "created" is the local time
  // of `clock` (the system clock by default), cut to the second.
  // Throws FLDPValueError when a text is not valid UTF-8 (it could not be written as JSON).
  std::string to_json() const;
  std::string to_json(const Clock& clock) const;

  // Reads a document. The top level must be an object; "format", "version", "created" and
  // unknown top-level members are ignored; a repeated member name keeps its last value.
  // Absent "entries", "empty_fls", "empty_systems", "empty_depts" read as empty, an absent
  // "clear_before_apply" as false. Stricter than a dynamically typed reader: texts must be
  // JSON strings, "frequency_hz" a JSON integer, "avoid" and "clear_before_apply" JSON
  // booleans, the four collections arrays, declared systems exactly two strings and
  // declared departments exactly three. An entry must hold "fl_name", "system", "dept",
  // "channel" and "frequency_hz" and nothing but those and "modulation" ("NFM" when
  // absent) and "avoid" (false when absent). Every text of the packet is checked with
  // check_texts().
  // Throws FLDPParseError (not JSON, empty, leading byte-order mark) or FLDPValueError.
  static FLDPFile from_json(std::string_view text);

  // Writes to_json(clock) to `path`, UTF-8 without a byte-order mark: the text goes to a
  // temporary file beside `path` that is synced and then renamed over it, so a failure
  // leaves the old file intact. An existing file's permission bits are kept.
  // Throws std::system_error on any file-system failure (the temporary file is removed),
  // FLDPValueError as to_json.
  void save(const std::string& path) const;
  void save(const std::string& path, const Clock& clock) const;

  // Reads the whole file at `path` and returns from_json of its text.
  // Throws std::system_error when the file cannot be read, FLDPParseError when its bytes
  // are not UTF-8, and whatever from_json throws.
  static FLDPFile load(const std::string& path);

  // Throws FLDPValueError when any text of the packet (the four names and the modulation
  // of every entry, every name of the three declaration sets) holds a control character
  // (U+0000..U+001F, U+007F, U+0080..U+009F): such a text would break the TAB-separated
  // CR LF lines of the favourites files. Changes nothing.
  void check_texts() const;

  // --- Editing (desktop packet editor) ----------------------------------------------------
  // Names are compared exactly (case-sensitive, untrimmed). Nothing is validated; a name
  // that matches nothing changes nothing. Entries keep their relative order.
  // Declarations above the container's own level are never touched, none is ever added
  // by a delete.

  // The packet as a tree. Keys are inserted in four passes: declared lists, declared
  // systems, declared departments (each in ascending order), then the entries in order,
  // so under one parent declared containers come before containers named only by
  // entries. A declared container without entries maps to an empty map or sequence.
  // The pointers refer to this packet's own entries and stay valid until `entries`
  // changes (any edit below may replace it).
  FLDPGroupedView grouped();

  // Renames list `old_name` in every entry and declaration. The list's own declaration
  // is replaced only when it exists.
  void rename_fl(const std::string& old_name, const std::string& new_name);
  // Renames the system (fl_name, old_system) in entries and declarations.
  void rename_system(const std::string& fl_name, const std::string& old_system,
                     const std::string& new_system);
  // Renames the department (fl_name, system, old_dept) in entries and its declaration.
  void rename_dept(const std::string& fl_name, const std::string& system,
                   const std::string& old_dept, const std::string& new_dept);
  // Removes the list's entries and every declaration of it and below it.
  void delete_fl(const std::string& fl_name);
  // Removes the system's entries, its declaration and its departments' declarations.
  void delete_system(const std::string& fl_name, const std::string& system);
  // Removes the department's entries and its declaration.
  void delete_dept(const std::string& fl_name, const std::string& system,
                   const std::string& dept);
};

// The list number of a favourites-list file name of the form f_NNNNNN.hpd (lower-case
// "f_" and ".hpd", exactly six decimal digits), or nullopt for any other name.
std::optional<int> hpd_file_number(std::string_view filename);

// ---------------------------------------------------------------------------------------
// Merging a packet into favourites lists held in memory
//
// Lists, systems, departments and channels are found by exact name (case-sensitive,
// untrimmed; first match in file order) or created; an existing channel gets only its
// frequency, modulation and avoid columns overwritten. Rows are only inserted or
// overwritten, never removed or reordered. Nothing is read or written on disk: the caller
// renders the index and every list file afterwards.

// The parsed list files of one favourites folder, keyed by the file name exactly as the
// index row writes it, in the order they were added (index order, then new lists).
using HpdFiles = InsertionOrderedMap<FavoritesListFile>;

// Merges the packet's entries (in order), then the declared lists, systems and departments
// (each set in ascending order) into `flist` and `hpd_files`. A list the index does not
// name gets a new "F-List" row appended to `flist` and a new list file (the two header
// rows) in `hpd_files`, named by next_hpd_filename; lists are numbered in the order they
// are created. `folder_filenames` are the names of the files present in the favourites
// folder: their f_NNNNNN.hpd numbers, like those of the keys of `hpd_files`, are never
// given to a new list, indexed or not.
//
// Before anything is changed, every text of the packet is checked as by
// FLDPFile::check_texts (FLDPValueError, models untouched). Later failures end the merge
// and leave the changes made so far in the models (the caller then writes nothing back):
//   FLDPKeyError   the first index row of an entry's list names a file that `hpd_files`
//                  lacks, or a file name that is not a plain file name (is_plain_list_filename);
//                  key() is the file name;
//   FLDPError      no six-digit list number is left (next_hpd_filename);
//   FavoritesError from the rows (a row too short for a named column, a frequency column
//                  that is not an integer).
void merge_into_flist(FListFile& flist, HpdFiles& hpd_files,
                      const std::vector<FLDPEntry>& entries,
                      const std::set<std::string>& empty_fls,
                      const std::set<FLDPSystemKey>& empty_systems,
                      const std::set<FLDPDeptKey>& empty_depts,
                      const std::vector<std::string>& folder_filenames = {});

// Removes every system block (system row, status row, departments, channels and any other
// rows up to the next system) from every list file of `hpd_files`; rows before the first
// system row (normally the two header rows) and `trailing_newline` stay. The index is
// untouched, so every list keeps its name and file. Never fails.
void clear_all_channels(HpdFiles& hpd_files);

// The file name of a new list: "f_" + (highest number + 1, six digits) + ".hpd", where the
// highest number is taken over the index's "F-List" rows and `other_filenames` (files in
// the folder without an index row, or list files the caller holds) whose names have the
// form f_NNNNNN.hpd; other names are ignored, gaps are never reused. f_000001.hpd when
// none matches. Throws FLDPError when the number would exceed 999999.
std::string next_hpd_filename(const FListFile& flist,
                              const std::vector<std::string>& other_filenames = {});

namespace detail {

// Throws FLDPValueError when any text of these packet parts holds a control character.
void check_packet_texts(const std::vector<FLDPEntry>& entries,
                        const std::set<std::string>& empty_fls,
                        const std::set<FLDPSystemKey>& empty_systems,
                        const std::set<FLDPDeptKey>& empty_depts);

// The steps of the merge. `taken_filenames` as `other_filenames` of next_hpd_filename.
// The list file of list `fl_name`: the first index row of that name decides; a new list
// is created when none has it. The reference stays valid while `hpd_files` lives.
FavoritesListFile& find_or_create_hpd(FListFile& flist, HpdFiles& hpd_files,
                                      const std::string& fl_name,
                                      const std::vector<std::string>& taken_filenames = {});
// The first system of that name, or a new Conventional system appended at the end.
std::shared_ptr<SystemRow> find_or_create_system(FavoritesListFile& hpd,
                                                 const std::string& name);
// The first department of that name in the system whose row is `system_row` (by
// identity), or a new one at the end of its block.
std::shared_ptr<GroupRow> find_or_create_group(FavoritesListFile& hpd,
                                               const std::shared_ptr<SystemRow>& system_row,
                                               const std::string& name);
// Updates the first channel of the entry's name in the department whose row is
// `group_row` (frequency, modulation, avoid, in that order) or creates it.
void apply_entry_to_channel(FavoritesListFile& hpd, const std::shared_ptr<GroupRow>& group_row,
                            const FLDPEntry& entry);

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Packet entries from a favourites tree selection (desktop front end)

// What the selection code needs of the front end's four-level tree (list, system,
// department, channel). Node ids are opaque texts.
class FavoritesTreeView {
 public:
  virtual ~FavoritesTreeView() = default;
  // The ids of the node's children, in the tree's order.
  virtual std::vector<std::string> get_children(const std::string& iid) const = 0;
  // The id of the node's parent (for a top-level node, any id without a row).
  virtual std::string parent(const std::string& iid) const = 0;
};

// The row shown at each node id; a node may have none.
using TreeNodeObjects = std::map<std::string, RowPtr>;

// One entry per channel that the selection reaches: a selected channel row gives its own
// entry, a selected department, system or list row one entry per channel row below it
// (only children of the next level's kind are followed). The list, system and department
// names of a selected node's ancestors come from the rows at its parent positions, whatever
// their kind. A channel reached twice (same four names) keeps its first place and the
// values of its last visit. Selected ids without a row, or with a row of another kind,
// contribute nothing. Order: the selection's, then the tree's, depth first.
// Throws FLDPKeyError when an ancestor id has no row (key() is the id), FLDPValueError
// when an ancestor's row is of a kind without a name (a plain Row), the rows' own errors
// (RowIndexError, RowValueError), and whatever the tree throws. Nothing is changed.
std::vector<FLDPEntry> entries_from_tree_selection(const FavoritesTreeView& tree,
                                                   const TreeNodeObjects& node_objects,
                                                   const std::vector<std::string>& selected_iids);

namespace detail {

// The (child id, row) pairs of `parent_iid`'s children, in the tree's order, whose row
// exists and is a T; other children are skipped.
template <typename T>
std::vector<std::pair<std::string, std::shared_ptr<T>>> typed_children(
    const FavoritesTreeView& tree, const TreeNodeObjects& node_objects,
    const std::string& parent_iid) {
  std::vector<std::pair<std::string, std::shared_ptr<T>>> out;
  for (const std::string& child : tree.get_children(parent_iid)) {
    auto it = node_objects.find(child);
    if (it == node_objects.end()) continue;
    if (auto typed = std::dynamic_pointer_cast<T>(it->second)) out.emplace_back(child, typed);
  }
  return out;
}

// The entry of `channel` under the given names: its name, frequency, modulation (as
// stored, empty included) and avoid flag. Row errors pass through.
FLDPEntry entry_from_channel(const std::string& fl_name, const std::string& system,
                             const std::string& dept, const ChannelRow& channel);

}  // namespace detail

}  // namespace korvel
