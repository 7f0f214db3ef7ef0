#include "core/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

ConfigMap backup_and_reset_defaults(const std::string& ini_path) {
  // A failing rename (the file is gone, say) is of no consequence: the defaults are
  // written over whatever is there.
  (void)::rename(ini_path.c_str(), backup_path_for(ini_path).c_str());
  ConfigMap fresh = build_default_config();
  save_config(fresh, ini_path);
  return fresh;
}

}  // namespace detail

ConfigMap load_config(const std::string& ini_path, bool interactive) {
  std::string error;
  std::optional<std::string> text = read_whole_file(ini_path);
  if (!text) {
    // Only a missing file means "no settings yet". A file that exists but cannot be read
    // holds the user's settings all the same: saving defaults over it would lose them, so
    // it takes the corrupt-file road and is moved aside first (a rename needs no read
    // right on the file).
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return build_default_config();
    error = os_error_text(err, ini_path);
  } else {
    try {
      return from_document(parse_ini(*text, ini_path));
    } catch (const IniParseError& e) {
      error = e.what();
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
  return detail::backup_and_reset_defaults(ini_path);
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
