// The configuration record, its table of defaults, and the INI file behind it.
//
// The record is 13 sections of string settings (106 keys), always complete after a load:
// readers take a value at the moment of use and convert it themselves, with a fallback of
// their own for an empty or unreadable value (never for a missing key).
//
// Thread safety: a ConfigMap may be shared between threads (the daemon stores a newly
// learned ESN while worker threads read settings): every member function takes the map's
// own lock, so single reads and writes never tear; snapshot() gives a consistent copy of
// the whole record. Nothing here blocks apart from that lock and, in load_config and
// save_config, file I/O.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/mutex.h"
#include "core/platform/ini.h"

namespace korvel {

class ConfigMap {
 public:
  using Section = IniSection;    // ordered (key, value) pairs
  using Snapshot = IniSections;  // ordered (section, Section) pairs

  ConfigMap() = default;
  explicit ConfigMap(Snapshot data) : data_(std::move(data)) {}
  // Copies and moves take the other map's lock: the copy is a consistent snapshot.
  ConfigMap(const ConfigMap& other);
  ConfigMap& operator=(const ConfigMap& other);
  ConfigMap(ConfigMap&& other) noexcept;
  ConfigMap& operator=(ConfigMap&& other) noexcept;

  // The stored value (an empty value stays empty); `fallback` only when the section or
  // the key is missing. Sections and keys are matched exactly (keys are lower case).
  std::string get(const std::string& section, const std::string& key,
                  const std::string& fallback = "") const EXCLUDES(mu_);
  // The stored value, or nullopt when the section or the key is missing.
  std::optional<std::string> find(const std::string& section, const std::string& key) const
      EXCLUDES(mu_);
  // Stores a value; a new section goes after the last one, a new key after the last key
  // of its section, an existing key keeps its place.
  void set(const std::string& section, const std::string& key, const std::string& value)
      EXCLUDES(mu_);
  bool has(const std::string& section, const std::string& key) const EXCLUDES(mu_);
  bool has_section(const std::string& section) const EXCLUDES(mu_);

  // "true"/"false" in any case; nullopt for a missing key or any other text.
  std::optional<bool> get_bool(const std::string& section, const std::string& key) const;
  bool get_bool(const std::string& section, const std::string& key, bool fallback) const;
  // parse_int of the value; nullopt for a missing key, an empty or unreadable value.
  std::optional<long long> get_int(const std::string& section, const std::string& key) const;
  long long get_int(const std::string& section, const std::string& key,
                    long long fallback) const;
  // parse_float of the value; nullopt as get_int. "inf" and "nan" are returned as such:
  // callers that need a finite number check it.
  std::optional<double> get_float(const std::string& section, const std::string& key) const;
  double get_float(const std::string& section, const std::string& key, double fallback) const;

  // The whole record, in order, as one consistent copy.
  Snapshot snapshot() const EXCLUDES(mu_);
  std::vector<std::string> sections() const EXCLUDES(mu_);
  // Keys of one section in order; empty for a missing section.
  std::vector<std::string> keys(const std::string& section) const EXCLUDES(mu_);
  // Number of keys over all sections.
  size_t key_count() const EXCLUDES(mu_);

  bool operator==(const ConfigMap& other) const;

 private:
  mutable Mutex mu_;
  Snapshot data_ GUARDED_BY(mu_);
};

// Constants of the configuration module.
namespace config {
inline constexpr const char* VERSION = "0.4.1.99";
// The default file-name mask of recordings (the models module names files with it).
inline constexpr char DEFAULT_MASK[] = "%ESN-%SY-%DE-%C-%F-%MOD-%TN-%RSSI-%DD-%MM-%YY %HH-%NN-%SS";

struct FilenameToken {
  std::string_view token;  // case-sensitive, e.g. "%SY"
  std::string_view label;  // what a settings editor shows
};

// The 17 file-name mask tokens in their documented order, with their labels.
inline constexpr std::array<FilenameToken, 17> FILENAME_TOKENS{{
    {"%ESN", "Scanner serial number"},
    {"%SY", "System name"},
    {"%DE", "Department / group name"},
    {"%C", "Channel name (alpha tag)"},
    {"%F", "Frequency"},
    {"%MOD", "Modulation"},
    {"%TN", "Tone (CTCSS/DCS)"},
    {"%RSSI", "RSSI (signal level, dBm)"},
    {"%TG", "Talkgroup ID"},
    {"%SI", "Site name"},
    {"%UN", "Unit ID / Radio ID"},
    {"%DD", "Day (01-31)"},
    {"%MM", "Month (01-12)"},
    {"%YY", "Year (4-digit)"},
    {"%HH", "Hour (00-23)"},
    {"%NN", "Minute (00-59)"},
    {"%SS", "Second (00-59)"},
}};
// Keychain names for components that use a keychain; this module never reads one.
inline constexpr const char* KEYRING_SERVICE = "korvel_monitor";
inline constexpr const char* KEYRING_KEY_ID = "aws_access_key_id";
inline constexpr const char* KEYRING_SECRET = "aws_secret_access_key";
// Where the file lives when nobody says otherwise: "korvel_monitor.ini" in the folder of
// the running executable. The service passes its own "trelane.ini" to every call below.
std::string default_ini_path();
}  // namespace config

// The table of defaults: 13 sections, 106 keys, in write order. Built once, on first use,
// and never changed afterwards; safe from any thread.
const ConfigMap& CFG_DEFAULTS();

// A fresh copy of the defaults that the caller may change freely.
ConfigMap build_default_config();

// Asks the user whether an unreadable file may be reset to the defaults (true = yes).
// Installed by an application with a user interface; the service installs none.
using CorruptIniPrompt = std::function<bool(const std::string& title, const std::string& text)>;
// Installs (or, with an empty function, removes) the prompt. Thread-safe.
void set_corrupt_ini_prompt(CorruptIniPrompt prompt);

// Loads the file at `ini_path` into a complete record: all 106 keys of the defaults in
// their order, each taken from the file when the file has its section (the key in any
// case, else the file's DEFAULT section), else the default. Keys and sections the table
// does not know are dropped. Values are kept exactly (an empty value stays empty).
// Typos are told, not mended: one warning for each section and each key the table does not
// know (named, its value never shown), and one for each value that does not read as what
// its readers take (a switch that is not true or false, a number that is none, a count with
// a fraction, an after_upload other than keep or delete), naming the key, the value and
// what is used instead. Free texts are never judged, an empty value never warns, and
// settings whose readers warn about their own texts are left to them. A folder setting
// that is relative, or that holds a "~" or "$" part, is used as written (nothing is
// expanded): one warning names the absolute folder used. The retention days are judged
// only while retention is on.
//
// A missing file gives the defaults; nothing is created.
// A file that cannot be parsed, or that exists but cannot be read (no read right, an I/O
// error; the log line and prompt then carry the error's text): when `interactive` and a prompt is installed, the prompt
// is asked; "no" ends the process with exit status 1. Otherwise (the service passes
// interactive = false) a warning is logged and the result of
// detail::backup_and_reset_defaults is returned. Nothing of such a file is used.
// Throws std::system_error only when the reset cannot write the defaults.
//
// `reset`, when given, tells the caller that the file was set aside and the defaults took
// its place (`happened`), so that it can say so where the operator looks.
struct ConfigReset {
  bool happened = false;
  // Every refused line of the file by number and kind, on one line ("line 4: neither a
  // section header, a comment nor a key = value entry; line 7: a key given twice in one
  // section (first on line 2)"; the first ten, then how many more), or the error that kept
  // the file from being read. Never anything the file holds: a refused line may hold a
  // secret, and so may a key or section name mistyped into one.
  std::string reason;
  // Where the operator's file now is; empty when it could not be moved aside.
  std::string backup;
};
ConfigMap load_config(const std::string& ini_path, bool interactive = true, ConfigReset* reset = nullptr);

// Replaces the file at `ini_path` with `data` in the written form (see write_ini), keys
// folded to lower case. The replacement is atomic and durable: a temporary file (mode
// 0600, it may hold credentials) in the same folder is written and synced, renamed over
// the file and the folder synced, so a crash leaves either the old or the new file whole.
// A symbolic link at `ini_path` is followed: its target is replaced.
// Throws std::system_error when the file cannot be written (nothing is changed then),
// std::invalid_argument when two keys of one section fold to the same name. Logs nothing.
void save_config(const ConfigMap& data, const std::string& ini_path);

namespace detail {
// Moves an unreadable file aside (its last extension replaced by ".ini.bak", replacing an
// older backup; a failing rename is ignored silently), writes the defaults in its place and
// returns them. A file moved aside is made owner-only (0600) and one warning names it.
// Throws what save_config throws.
ConfigMap backup_and_reset_defaults(const std::string& ini_path);

// backup_and_reset_defaults; `moved` (when given) tells whether the file was moved aside.
ConfigMap reset_to_defaults(const std::string& ini_path, bool* moved);

// The backup name: "a/trelane.ini" -> "a/trelane.ini.bak", "a/x.cfg" -> "a/x.ini.bak".
std::string backup_path_for(const std::string& ini_path);

// The home directory of the user running the program: HOME when set and not empty, else
// the password database; nullopt when neither gives one.
std::optional<std::string> home_directory();

// The default recordings folder for a home directory ("/home/user" ->
// "/home/user/KORVEL_Recordings"). Without a home directory the folder beside the
// executable stands in for it.
std::string recordings_folder_for(const std::optional<std::string>& home);

// Test seam: called by save_config after the temporary file is written and synced and
// before it is renamed over the file; receives the temporary file's path. Empty: none.
void set_before_rename_hook(std::function<void(const std::string& tmp_path)> hook);
}  // namespace detail

}  // namespace korvel
