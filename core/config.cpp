#include "core/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/base/errors.h"
#include "core/base/fileio.h"
#include "core/base/text.h"
#include "core/logger.h"

namespace fs = std::filesystem;

namespace korvel {

// ---------------------------------------------------------------------------------------
// ConfigMap

namespace {

const std::string* lookup(const ConfigMap::Snapshot& data, const std::string& section,
                          const std::string& key) {
  for (const auto& s : data) {
    if (s.first != section) continue;
    for (const auto& kv : s.second)
      if (kv.first == key) return &kv.second;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

ConfigMap::ConfigMap(const ConfigMap& other) : data_(other.snapshot()) {}

ConfigMap& ConfigMap::operator=(const ConfigMap& other) {
  if (this == &other) return *this;
  Snapshot copy = other.snapshot();
  MutexLock l(mu_);
  data_ = std::move(copy);
  return *this;
}

ConfigMap::ConfigMap(ConfigMap&& other) noexcept {
  MutexLock l(other.mu_);
  data_ = std::move(other.data_);
}

ConfigMap& ConfigMap::operator=(ConfigMap&& other) noexcept {
  if (this == &other) return *this;
  Snapshot taken;
  {
    MutexLock l(other.mu_);
    taken = std::move(other.data_);
  }
  MutexLock l(mu_);
  data_ = std::move(taken);
  return *this;
}

std::string ConfigMap::get(const std::string& section, const std::string& key,
                           const std::string& fallback) const {
  MutexLock l(mu_);
  const std::string* v = lookup(data_, section, key);
  return v ? *v : fallback;
}

std::optional<std::string> ConfigMap::find(const std::string& section,
                                           const std::string& key) const {
  MutexLock l(mu_);
  const std::string* v = lookup(data_, section, key);
  if (!v) return std::nullopt;
  return *v;
}

void ConfigMap::set(const std::string& section, const std::string& key,
                    const std::string& value) {
  MutexLock l(mu_);
  for (auto& s : data_) {
    if (s.first != section) continue;
    for (auto& kv : s.second) {
      if (kv.first == key) {
        kv.second = value;
        return;
      }
    }
    s.second.emplace_back(key, value);
    return;
  }
  data_.emplace_back(section, Section{{key, value}});
}

bool ConfigMap::has(const std::string& section, const std::string& key) const {
  MutexLock l(mu_);
  return lookup(data_, section, key) != nullptr;
}

bool ConfigMap::has_section(const std::string& section) const {
  MutexLock l(mu_);
  for (const auto& s : data_)
    if (s.first == section) return true;
  return false;
}

std::optional<bool> ConfigMap::get_bool(const std::string& section,
                                        const std::string& key) const {
  std::optional<std::string> v = find(section, key);
  if (!v) return std::nullopt;
  std::string low = to_lower(*v);
  if (low == "true") return true;
  if (low == "false") return false;
  return std::nullopt;
}

bool ConfigMap::get_bool(const std::string& section, const std::string& key,
                         bool fallback) const {
  return get_bool(section, key).value_or(fallback);
}

std::optional<long long> ConfigMap::get_int(const std::string& section,
                                            const std::string& key) const {
  std::optional<std::string> v = find(section, key);
  if (!v) return std::nullopt;
  return parse_int(*v);
}

long long ConfigMap::get_int(const std::string& section, const std::string& key,
                             long long fallback) const {
  return get_int(section, key).value_or(fallback);
}

std::optional<double> ConfigMap::get_float(const std::string& section,
                                           const std::string& key) const {
  std::optional<std::string> v = find(section, key);
  if (!v) return std::nullopt;
  return parse_float(*v);
}

double ConfigMap::get_float(const std::string& section, const std::string& key,
                            double fallback) const {
  return get_float(section, key).value_or(fallback);
}

ConfigMap::Snapshot ConfigMap::snapshot() const {
  MutexLock l(mu_);
  return data_;
}

std::vector<std::string> ConfigMap::sections() const {
  MutexLock l(mu_);
  std::vector<std::string> out;
  out.reserve(data_.size());
  for (const auto& s : data_) out.push_back(s.first);
  return out;
}

std::vector<std::string> ConfigMap::keys(const std::string& section) const {
  MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& s : data_) {
    if (s.first != section) continue;
    for (const auto& kv : s.second) out.push_back(kv.first);
    break;
  }
  return out;
}

size_t ConfigMap::key_count() const {
  MutexLock l(mu_);
  size_t n = 0;
  for (const auto& s : data_) n += s.second.size();
  return n;
}

bool ConfigMap::operator==(const ConfigMap& other) const {
  if (this == &other) return true;
  return snapshot() == other.snapshot();
}

// ---------------------------------------------------------------------------------------
// Constants and the table of defaults

namespace config {

std::string default_ini_path() { return (fs::path(get_app_dir()) / "korvel_monitor.ini").string(); }

}  // namespace config

namespace detail {

std::optional<std::string> home_directory() {
  const char* env = std::getenv("HOME");
  if (env && *env) return std::string(env);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::string recordings_folder_for(const std::optional<std::string>& home) {
  // Without any home directory the recordings go beside the program, like its logs.
  fs::path base = home ? fs::path(*home) : fs::path(get_app_dir());
  return (base / "KORVEL_Recordings").string();
}

}  // namespace detail

namespace {

ConfigMap::Snapshot make_defaults_table() {
  using S = ConfigMap::Section;
  ConfigMap::Snapshot t;
  t.emplace_back("app", S{{"scanner_name", ""}, {"scanner_number", ""}, {"author", ""}});
  t.emplace_back("connection", S{
                                   {"host", "192.168.1.100"},
                                   {"port", "50536"},
                                   {"autoconnect", "false"},
                                   {"auto_reconnect", "true"},
                                   {"reconnect_delay", "15"},
                                   {"network_ping_timeout", "10"},
                                   {"rtsp_stream_check_timeout", "5"},
                                   {"rtsp_idle_refresh_seconds", "60"},
                                   {"rtsp_reconnect_attempts", "5"},
                                   {"rtsp_reboot_ping_wait_seconds", "20"},
                                   {"rtsp_reboot_retry_seconds", "30"},
                                   {"scanner_reboot_timeout", "120"},
                                   {"auto_reboot_scanner", "false"},
                                   {"ftp_write_reboot_wait_seconds", "90"},
                                   {"display_only_mode", "false"},
                                   {"esn", ""},
                               });
  t.emplace_back("window",
                 S{{"language", "en"}, {"log_level", "INFO"}, {"recreate_log_at_startup", "false"}});
  t.emplace_back("maintenance", S{
                                    {"periodic_reboot_enabled", "false"},
                                    {"periodic_reboot_minutes", "120"},
                                    {"rtsp_stuck_watchdog_seconds", "30"},
                                    {"menu_nav_debounce_ms", "400"},
                                });
  t.emplace_back("notifications", S{
                                      {"enabled", "false"},
                                      {"signal_api_url", ""},
                                      {"signal_sender", ""},
                                      {"signal_recipient", ""},
                                      {"notify_reconnected", "false"},
                                      {"notify_disconnected", "false"},
                                      {"notify_offline", "false"},
                                      {"notify_reboot", "false"},
                                      {"notify_reboot_ineffective", "false"},
                                      {"notify_rtsp_lost", "false"},
                                      {"notify_rtsp_reconnected", "false"},
                                      {"notify_recorded_locally", "false"},
                                      {"notify_s3_upload", "false"},
                                      {"notify_upload_failed", "false"},
                                      {"notify_app_started", "false"},
                                      {"notify_app_shutdown", "false"},
                                  });
  t.emplace_back("recording", S{
                                  {"enabled", "true"},
                                  {"folder", detail::recordings_folder_for(detail::home_directory())},
                                  {"filename_mask", config::DEFAULT_MASK},
                                  {"resume_timeout", "8"},
                                  {"mp3_bitrate", "32"},
                                  {"gain", "4.0"},
                                  {"min_audio_seconds", "3"},
                                  {"retention_enabled", "false"},
                                  {"retention_days", "30"},
                                  {"append_search_enabled", "false"},
                                  {"append_search_seconds", "300"},
                              });
  t.emplace_back("s3", S{
                           {"enabled", "true"},
                           {"bucket", ""},
                           {"region", "us-east-1"},
                           {"prefix", ""},
                           {"after_upload", "keep"},
                       });
  t.emplace_back("ftp", S{
                            {"enabled", "false"},
                            {"server", ""},
                            {"port", "21"},
                            {"remote_dir", ""},
                            {"after_upload", "keep"},
                        });
  t.emplace_back("scanner_server", S{
                                       {"enabled", "false"},
                                       {"host", ""},
                                       {"port", "8443"},
                                       {"push_interval_seconds", "30"},
                                       {"push_logs", "false"},
                                       {"apply_fldp", "false"},
                                       {"allow_reboot", "false"},
                                       {"allow_power_cycle", "false"},
                                       {"fldp_ftp_connect_retries", "3"},
                                       {"fldp_ftp_connect_retry_delay_seconds", "5"},
                                       {"fldp_apply_max_attempts", "5"},
                                   });
  t.emplace_back("power_cycle", S{
                                    {"enabled", "false"},
                                    {"gpio_chip", "/dev/gpiochip1"},
                                    {"gpio_line", "226"},
                                    {"off_seconds", "5"},
                                    {"ping_wait_seconds", "60"},
                                });
  t.emplace_back("credentials", S{{"enc_file", ""}, {"key_file", ""}});
  t.emplace_back("colors", S{
                               {"row_recording", "#ff4c4c"},
                               {"row_last", "#ffcccc"},
                               {"row_playing", "#006400"},
                               {"row_missing", "#3a3f52"},
                               {"row_upload_done", "#1a3a2a"},
                               {"row_upload_failed", "#7a3a00"},
                               {"row_glued", "#3a2f6b"},
                               {"row_glued_text", "#ffffff"},
                               {"log_bg_rtsp", "#1a2f3f"},
                               {"log_bg_fldp", "#3f2f1a"},
                           });
  t.emplace_back("theme", S{
                              {"font_family", "Courier New"},
                              {"font_size", "10"},
                              {"color_bg", "#111318"},
                              {"color_panel", "#1a1d24"},
                              {"color_text", "#c8cdd8"},
                              {"color_accent", "#ffb347"},
                              {"color_border", "#2a2d38"},
                              {"color_green", "#39d353"},
                              {"color_red", "#ff4c4c"},
                              {"color_blue", "#4fc3f7"},
                              {"color_muted", "#5a5f72"},
                              {"color_text_records", "#c8cdd8"},
                              {"color_text_monitor", "#c8cdd8"},
                              {"color_text_config", "#c8cdd8"},
                              {"last_theme_name", ""},
                          });
  return t;
}

}  // namespace

const ConfigMap& CFG_DEFAULTS() {
  static const ConfigMap* table = new ConfigMap(make_defaults_table());  // never destroyed:
  return *table;  // threads that outlive main may still read it
}

ConfigMap build_default_config() { return ConfigMap(CFG_DEFAULTS().snapshot()); }

// ---------------------------------------------------------------------------------------
// Loading and saving

namespace {

Mutex g_hooks_mu;
CorruptIniPrompt g_prompt GUARDED_BY(g_hooks_mu);
std::function<void(const std::string&)> g_before_rename GUARDED_BY(g_hooks_mu);

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The file a save must replace: a symbolic link is followed to its target, so a
// configuration kept elsewhere through a link stays there.
fs::path resolve_target(const std::string& ini_path) {
  fs::path p(ini_path);
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) return p;
    fs::path t = fs::read_symlink(p, ec);
    if (ec) return p;
    p = t.is_absolute() ? t : p.parent_path() / t;
  }
  throw_errno(ELOOP, "cannot write " + ini_path);
}

// How the readers of a setting take its text, as far as a typo can be told from the text
// alone. Derived from the table's default: "true"/"false" is a switch, a default that reads
// as a number is a number; the few settings below refine that.
enum class Form { Free, Switch, Number, WholeNumber, KeepOrDelete };

struct SettingName {
  std::string_view section;
  std::string_view key;
};

template <size_t N>
bool listed(const SettingName (&names)[N], std::string_view section, std::string_view key) {
  for (const SettingName& n : names)
    if (n.section == section && n.key == key) return true;
  return false;
}

// Read as whole numbers: a fraction is refused like a word.
constexpr SettingName kWholeNumbers[] = {
    {"connection", "port"},
    {"connection", "rtsp_reconnect_attempts"},
    {"recording", "mp3_bitrate"},
    {"ftp", "port"},
    {"scanner_server", "port"},
    {"scanner_server", "fldp_ftp_connect_retries"},
    {"scanner_server", "fldp_apply_max_attempts"},
    {"power_cycle", "gpio_line"},
};
// Anything but "delete" keeps the file.
constexpr SettingName kKeepOrDelete[] = {{"s3", "after_upload"}, {"ftp", "after_upload"}};
// Their readers already warn about a text they cannot read, when they come to use it: a
// second warning at load would only say it twice.
constexpr SettingName kWarnedByTheirReaders[] = {
    {"connection", "network_ping_timeout"},
    {"scanner_server", "push_interval_seconds"},
};
// Nothing stands in for these when their text cannot be read: what needs them fails
// (an upload, a fleet report, a power cycle) until the text is mended.
constexpr SettingName kWithoutFallback[] = {
    {"ftp", "port"},
    {"scanner_server", "port"},
    {"power_cycle", "gpio_line"},
};

Form form_of(std::string_view section, std::string_view key, std::string_view default_value) {
  if (listed(kWarnedByTheirReaders, section, key)) return Form::Free;
  if (default_value == "true" || default_value == "false") return Form::Switch;
  if (listed(kKeepOrDelete, section, key)) return Form::KeepOrDelete;
  if (listed(kWholeNumbers, section, key)) return Form::WholeNumber;
  if (!default_value.empty() && parse_float(default_value)) return Form::Number;
  return Form::Free;
}

// What the readers use in place of a text they cannot read.
std::string stand_in(std::string_view section, std::string_view key, Form form,
                     const std::string& default_value) {
  if (form == Form::Switch) return "using false";  // readers test for "true" alone
  if (form == Form::KeepOrDelete) return "using keep";
  if (listed(kWithoutFallback, section, key)) {
    return "it is refused where it is used (the default is " + default_value + ")";
  }
  // The reconnect scheduler's own fallback, which is not the table's default.
  if (section == "connection" && key == "reconnect_delay") return "using 20";
  return "using " + default_value;
}

// A value that reads as its setting's type but that its reader cannot take as it is: what
// the value should be, and what the reader uses instead (empty for the setting's stand_in).
struct OutOfRange {
  std::string expected;
  std::string used;
};
using RangeCheck = std::optional<OutOfRange> (*)(const std::string& value);

std::optional<double> finite_number(const std::string& value) {
  std::optional<double> v = parse_float(value);
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<OutOfRange> port_range(const std::string& value) {
  std::optional<long long> v = parse_int(value);
  if (v && (*v < 1 || *v > 65535)) return OutOfRange{"a port (1 to 65535)", ""};
  return std::nullopt;
}

// The reconnect scheduler: a delay below 0, inf or nan is no retry pace.
std::optional<OutOfRange> reconnect_delay_range(const std::string& value) {
  if (parse_float(value) && !finite_number(value)) return OutOfRange{"a finite number", "using 20"};
  if (std::optional<double> v = finite_number(value); v && *v < 0) return OutOfRange{"0 or more seconds", "using 20"};
  return std::nullopt;
}

// The recorder passes whole numbers from 1 to 1000000 to the MP3 encoder (32 for any other),
// which at the scanner's 8 kHz takes the nearest of 8 to 64 in steps of 8, the lower one
// of two as near.
std::optional<OutOfRange> mp3_bitrate_range(const std::string& value) {
  std::optional<long long> v = parse_int(value);
  if (!v) return std::nullopt;
  const char* expected = "8 to 64 in steps of 8";
  if (*v < 1 || *v > 1000000) return OutOfRange{expected, "using 32"};
  long long used = 8;
  for (long long rate = 16; rate <= 64; rate += 8) {
    if (std::llabs(rate - *v) < std::llabs(used - *v)) used = rate;
  }
  if (used == *v) return std::nullopt;
  return OutOfRange{expected, "using " + std::to_string(used)};
}

// The recorder resumes within that many seconds; inf or nan gives 8.
std::optional<OutOfRange> resume_timeout_range(const std::string& value) {
  if (parse_float(value) && !finite_number(value)) return OutOfRange{"a finite number", "using 8"};
  return std::nullopt;
}

// The recorder: a minimum of 0 or below keeps every recording; inf or nan gives 3.
std::optional<OutOfRange> min_audio_seconds_range(const std::string& value) {
  if (parse_float(value) && !finite_number(value)) return OutOfRange{"a finite number", "using 3"};
  if (std::optional<double> v = finite_number(value); v && *v < 0) {
    return OutOfRange{"0 or more seconds", "using 0 (every recording is kept)"};
  }
  return std::nullopt;
}

// The daemon upper-cases the name; any other name gives INFO.
std::optional<OutOfRange> log_level_range(const std::string& value) {
  if (value.empty()) return std::nullopt;
  const std::string upper = to_upper(value);
  for (const char* name : {"DEBUG", "INFO", "WARNING", "WARN", "ERROR", "CRITICAL", "FATAL", "NOTSET"}) {
    if (upper == name) return std::nullopt;
  }
  return OutOfRange{"DEBUG, INFO, WARNING, ERROR or CRITICAL", "using INFO"};
}

// The periodic reboot: 0 minutes or below, inf or nan, gives 120.
std::optional<OutOfRange> periodic_reboot_minutes_range(const std::string& value) {
  std::optional<double> v = parse_float(value);
  if (v && !(std::isfinite(*v) && *v > 0)) return OutOfRange{"more than 0 minutes", "using 120"};
  return std::nullopt;
}

// The favourites apply's FTP connection: 0 to 1000 retries (else 3), 0 to 3600 seconds
// apart (else 5).
std::optional<OutOfRange> fldp_retries_range(const std::string& value) {
  std::optional<long long> v = parse_int(value);
  if (v && (*v < 0 || *v > 1000)) return OutOfRange{"0 to 1000", "using 3"};
  return std::nullopt;
}
std::optional<OutOfRange> fldp_retry_delay_range(const std::string& value) {
  std::optional<double> v = parse_float(value);
  if (v && !(*v >= 0 && *v <= 3600)) return OutOfRange{"0 to 3600 seconds", "using 5"};
  return std::nullopt;
}

// The relay: the power stays off 0 to 60 seconds (else 5), on a line 0 to 65535 (else the
// power cycle is refused).
std::optional<OutOfRange> off_seconds_range(const std::string& value) {
  std::optional<double> v = parse_float(value);
  if (v && !(*v >= 0 && *v <= 60)) return OutOfRange{"0 to 60 seconds", "using 5"};
  return std::nullopt;
}
std::optional<OutOfRange> gpio_line_range(const std::string& value) {
  std::optional<long long> v = parse_int(value);
  if (v && (*v < 0 || *v > 65535)) return OutOfRange{"a line number (0 to 65535)", ""};
  return std::nullopt;
}

// Retention deletes nothing with 0 days or fewer, nor with days that are no time at all.
std::optional<OutOfRange> retention_days_range(const std::string& value) {
  std::optional<double> v = parse_float(value);
  if (v && !(std::isfinite(*v) && *v > 0)) return OutOfRange{"more than 0 days", "no local file is deleted"};
  return std::nullopt;
}

struct SettingRange {
  std::string_view section;
  std::string_view key;
  RangeCheck check;
};

// What each reader takes of a value of the right type (its code holds the same bounds).
constexpr SettingRange kRanges[] = {
    {"connection", "port", port_range},
    {"connection", "reconnect_delay", reconnect_delay_range},
    {"window", "log_level", log_level_range},
    {"maintenance", "periodic_reboot_minutes", periodic_reboot_minutes_range},
    {"recording", "resume_timeout", resume_timeout_range},
    {"recording", "mp3_bitrate", mp3_bitrate_range},
    {"recording", "min_audio_seconds", min_audio_seconds_range},
    {"recording", "retention_days", retention_days_range},
    {"ftp", "port", port_range},
    {"scanner_server", "port", port_range},
    {"scanner_server", "fldp_ftp_connect_retries", fldp_retries_range},
    {"scanner_server", "fldp_ftp_connect_retry_delay_seconds", fldp_retry_delay_range},
    {"power_cycle", "gpio_line", gpio_line_range},
    {"power_cycle", "off_seconds", off_seconds_range},
};

std::optional<OutOfRange> out_of_range(std::string_view section, std::string_view key, const std::string& value,
                                       const ConfigMap& record) {
  // The days matter only while retention is on.
  if (section == "recording" && key == "retention_days" &&
      to_lower(record.get("recording", "retention_enabled", "false")) != "true")
    return std::nullopt;
  for (const SettingRange& r : kRanges) {
    if (r.section == section && r.key == key) return r.check(value);
  }
  return std::nullopt;
}

// Why `value` does not read as a setting of `form`; empty when it does. An empty value is
// the way to ask a reader for its own fallback, never a typo, except for a switch: its
// readers take it as false, which would silently turn recording or uploads off.
std::string unreadable_as(Form form, const std::string& value) {
  if (value.empty()) return form == Form::Switch ? "true or false" : "";
  switch (form) {
    case Form::Free:
      return {};
    case Form::Switch: {
      const std::string low = to_lower(value);
      return low == "true" || low == "false" ? "" : "true or false";
    }
    case Form::Number:
      return parse_float(value) ? "" : "a number";
    case Form::WholeNumber:
      return parse_int(value) ? "" : "a whole number";
    case Form::KeepOrDelete:
      return value == "keep" || value == "delete" ? "" : "keep or delete";
  }
  return {};
}

bool known_anywhere(const ConfigMap::Snapshot& table, const std::string& key) {
  for (const auto& [section, entries] : table)
    for (const auto& kv : entries)
      if (kv.first == key) return true;
  return false;
}

// Settings that name a local folder.
constexpr SettingName kFolders[] = {{"recording", "folder"}};

// A folder is used exactly as written, as daemons do: a relative one lies below whatever
// folder the service was started in, and "~" or "$HOME" is a folder of that name. Nothing
// is expanded; one warning says which absolute folder is used.
void warn_about_folders(const ConfigMap& record, const std::string& ini_path) {
  for (const SettingName& f : kFolders) {
    const std::string section(f.section), key(f.key);
    const std::string value = record.get(section, key, "");
    if (value.empty()) continue;
    const fs::path path(value);
    std::string looks_expanded;
    for (const fs::path& part : path) {
      const std::string text = part.string();
      if (!text.empty() && (text[0] == '~' || text[0] == '$')) {
        looks_expanded = text;
        break;
      }
    }
    if (path.is_absolute() && looks_expanded.empty()) continue;
    std::error_code ec;
    const fs::path used = fs::absolute(path, ec).lexically_normal();
    if (ec) continue;  // no working folder to name: nothing sure to say
    const std::string why = path.is_absolute() ? "holds " + repr_text(looks_expanded) + ", which is not expanded"
                                               : "is a relative path, taken below the working folder and not "
                                                 "expanded";
    log.warning("Settings file %s: [%s] %s = %r %s -- the folder used is %s", ini_path, section, key, value, why,
                used.string());
  }
}

// One warning for each section and key of the file that the table does not know (they are
// dropped), and one for each value its readers cannot take: one that does not read as its
// type, or one that does but lies outside what its reader uses (kRanges), naming what the
// reader uses instead. Only values of switches, numbers, keep/delete and the log level are
// ever quoted: the free texts are where a token or an address
// with credentials could stand, and the names of unknown keys are quoted without values.
void warn_about_typos(const IniDocument& doc, const ConfigMap& record, const std::string& ini_path) {
  const ConfigMap::Snapshot table = CFG_DEFAULTS().snapshot();
  for (const auto& [section, entries] : doc.sections) {
    if (!CFG_DEFAULTS().has_section(section)) {
      log.warning("Settings file %s: unknown section %r ignored -- it is dropped at the next save", ini_path,
                  section);
      continue;
    }
    for (const auto& kv : entries) {
      if (CFG_DEFAULTS().has(section, kv.first)) continue;
      log.warning("Settings file %s: unknown key %r in section %r ignored -- it is dropped at the next save",
                  ini_path, kv.first, section);
    }
  }
  for (const auto& kv : doc.defaults) {
    if (known_anywhere(table, kv.first)) continue;
    log.warning("Settings file %s: unknown key %r in section %r ignored -- it is dropped at the next save",
                ini_path, kv.first, std::string("DEFAULT"));
  }
  for (const auto& [section, entries] : table) {
    for (const auto& [key, default_value] : entries) {
      const Form form = form_of(section, key, default_value);
      const std::string value = record.get(section, key, default_value);
      std::string expected = unreadable_as(form, value);
      std::string used;
      if (expected.empty()) {
        std::optional<OutOfRange> range = out_of_range(section, key, value, record);
        if (!range) continue;
        expected = std::move(range->expected);
        used = std::move(range->used);
      }
      if (used.empty()) used = stand_in(section, key, form, default_value);
      log.warning("Settings file %s: [%s] %s = %r is not %s -- %s", ini_path, section, key, value, expected, used);
    }
  }
  warn_about_folders(record, ini_path);
}

ConfigMap from_document(const IniDocument& doc) {
  ConfigMap::Snapshot out = CFG_DEFAULTS().snapshot();
  for (auto& [section, entries] : out) {
    if (!doc.has_section(section)) continue;
    for (auto& [key, value] : entries) {
      if (std::optional<std::string> v = doc.get(section, key)) value = std::move(*v);
    }
  }
  return ConfigMap(std::move(out));
}

}  // namespace

void set_corrupt_ini_prompt(CorruptIniPrompt prompt) {
  MutexLock l(g_hooks_mu);
  g_prompt = std::move(prompt);
}

namespace detail {

void set_before_rename_hook(std::function<void(const std::string& tmp_path)> hook) {
  MutexLock l(g_hooks_mu);
  g_before_rename = std::move(hook);
}

std::string backup_path_for(const std::string& ini_path) {
  return fs::path(ini_path).replace_extension(".ini.bak").string();
}

ConfigMap backup_and_reset_defaults(const std::string& ini_path) { return reset_to_defaults(ini_path, nullptr); }

ConfigMap reset_to_defaults(const std::string& ini_path, bool* moved) {
  // A failing rename (the file is gone, say) is of no consequence: the defaults are
  // written over whatever is there.
  const std::string backup = backup_path_for(ini_path);
  if (moved) *moved = false;
  if (::rename(ini_path.c_str(), backup.c_str()) == 0) {
    if (moved) *moved = true;
    // The old file may hold what the settings file holds: it gets that file's mode. A
    // link moved aside stays as it was, and so does its target, also when a link takes the
    // backup's place between the two calls.
    struct stat st {};
    if (::lstat(backup.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      (void)::fchmodat(AT_FDCWD, backup.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
    log.warning("The unreadable settings file was moved to %s", backup);
  }
  ConfigMap fresh = build_default_config();
  save_config(fresh, ini_path);
  return fresh;
}

}  // namespace detail

ConfigMap load_config(const std::string& ini_path, bool interactive, ConfigReset* reset) {
  std::string error;
  std::string refused;
  std::optional<std::string> text = read_whole_file(ini_path);
  if (!text) {
    // Only a missing file means "no settings yet". A file that exists but cannot be read
    // holds the user's settings all the same: saving defaults over it would lose them, so
    // it takes the corrupt-file road and is moved aside first (a rename needs no read
    // right on the file).
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return build_default_config();
    error = os_error_text(err, ini_path);
    refused = error;
  } else {
    std::optional<IniDocument> doc;
    try {
      doc = parse_ini(*text, ini_path);
    } catch (const IniParseError& e) {
      // Both name the refused lines by number and kind, never by content: one may
      // hold a password, and both texts reach the terminal and the log.
      error = e.what();
      refused = e.summary();
    }
    if (doc) {
      ConfigMap record = from_document(*doc);
      warn_about_typos(*doc, record, ini_path);
      return record;
    }
  }
  {
    CorruptIniPrompt prompt;
    if (interactive) {
      MutexLock l(g_hooks_mu);
      prompt = g_prompt;
    }
    if (prompt) {
      std::string body = "The configuration file is corrupt and cannot be read:\n\n" + ini_path +
                         "\n\nError: " + error +
                         "\n\nDo you want to reset it to default values?\n(Your old file will "
                         "be saved as korvel_monitor.ini.bak)";
      if (!prompt("Corrupt INI file", body)) {
        flush_all_logs();
        std::_Exit(1);
      }
    } else {
      log.warning(
          "Corrupt INI file (%s): %s \xe2\x80\x94 resetting to defaults non-interactively "
          "(headless mode)",
          ini_path, error);
    }
  }
  bool moved = false;
  ConfigMap fresh = detail::reset_to_defaults(ini_path, &moved);
  if (reset) {
    reset->happened = true;
    reset->reason = refused;
    reset->backup = moved ? detail::backup_path_for(ini_path) : std::string();
  }
  return fresh;
}

void save_config(const ConfigMap& data, const std::string& ini_path) {
  std::string content = write_ini(data.snapshot());
  ReplaceOptions options;
  options.mode = 0600;  // the file may hold upload credentials
  {
    MutexLock l(g_hooks_mu);
    options.before_rename = g_before_rename;
  }
  replace_file_durably(resolve_target(ini_path).string(), content, "cannot write " + ini_path, options);
}

}  // namespace korvel
