#include "core/retention.h"


#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "core/base/errors.h"
#include "core/base/fileio.h"
#include "core/base/text.h"
#include "core/logger.h"

namespace korvel {
namespace {

// 0001-01-01T00:00:00 as naive seconds: the earliest time text the calendar has.
constexpr double kFirstSecond = -62135596800.0;
// 9999-12-31T23:59:59: beyond it the text would no longer have four year digits.
constexpr double kLastSecond = 253402300799.0;

// Rows read per query of a sweep.
constexpr int64_t kSweepPage = 5000;

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}


}  // namespace

std::string retention_cutoff(double now_epoch, double days) {
  if (!std::isfinite(days) || !std::isfinite(now_epoch)) {
    throw std::overflow_error("retention cutoff out of range");
  }
  // Local wall-clock reading of now as naive seconds, then minus the days on that reading:
  // the cutoff is compared with stored local time texts, not with instants.
  double whole = std::floor(now_epoch);
  time_t t = static_cast<time_t>(whole);
  struct tm local {};
  localtime_r(&t, &local);
  double naive_now = static_cast<double>(timegm(&local)) + (now_epoch - whole);
  double cutoff = naive_now - days * 86400.0;
  if (!(cutoff >= kFirstSecond) || cutoff >= kLastSecond + 1) {
    throw std::overflow_error("retention cutoff out of range");
  }
  time_t c = static_cast<time_t>(std::floor(cutoff));
  struct tm out {};
  gmtime_r(&c, &out);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &out);
  std::string text(buf, n);
  // strftime writes years below 1000 without leading zeros; the stored texts have four.
  if (out.tm_year + 1900 < 1000) {
    text = format("%04d", out.tm_year + 1900) + text.substr(text.find('-'));
  }
  return text;
}

int sweep_old_recordings(std::optional<std::string_view> retention_enabled,
                         std::optional<std::string_view> retention_days, DatabaseBackend& db,
                         const Clock& clock, const std::string& recordings_root) {
  if (to_lower(retention_enabled.value_or("false")) != "true") return 0;
  double days = parse_float(retention_days.value_or("30")).value_or(30.0);
  if (days <= 0) return 0;
  std::string cutoff = retention_cutoff(clock.time(), days);

  // Page by page in the order of the whole query, so that memory stays the same whatever
  // the number of rows; the database lock is held only while a page is read, and the files
  // are checked and deleted between pages without it.
  int deleted = 0;
  std::optional<DatabaseBackend::UploadedFile> last;
  while (true) {
    std::vector<DatabaseBackend::UploadedFile> page =
        db.fetch_uploaded_older_than_page(cutoff, last, kSweepPage);
    std::vector<std::string> removed;
    std::set<std::string> folders;
    for (const auto& row : page) {
      const std::string& path = row.file_path;
      if (path.empty()) continue;
      if (!path_exists(path)) continue;  // already gone: an uploader or an earlier run
      // In the folder found beneath the recordings folder: a folder swapped for a link never
      // leads the removal elsewhere.
      const std::string folder = parent_folder_of(path);
      std::string error;
      const int dir = open_folder_beneath(root_to_act_beneath(recordings_root, folder), folder, error);
      if (dir >= 0 && ::unlinkat(dir, path.substr(path.find_last_of('/') + 1).c_str(), 0) == 0) {
        ++deleted;
        removed.push_back(path);
        folders.insert(folder);
      } else {
        if (dir >= 0) error = os_error_text(errno, path);
        log.warning("Retention: failed to delete %s: %s", path, error);
      }
      if (dir >= 0) ::close(dir);
    }
    // A removal survives a power cut only once its folder is synced; a file reported
    // deleted must not come back. One sync per folder and page: recordings of one channel
    // and day share a folder, and a sync costs milliseconds on a real disk.
    for (const std::string& folder : folders) {
      std::string error;
      sync_beneath(root_to_act_beneath(recordings_root, folder), folder, error);
    }
    for (const std::string& path : removed) {
      log.info("Retention: deleted local file (uploaded, older than %.0fd): %s", days,
               std::filesystem::path(path).filename().string());
    }
    if (page.size() < static_cast<size_t>(kSweepPage)) break;
    last = std::move(page.back());
  }
  return deleted;
}

int sweep_old_recordings(const ConfigMap& cfg, DatabaseBackend& db, const Clock& clock) {
  std::optional<std::string> enabled = cfg.find("recording", "retention_enabled");
  std::optional<std::string> days = cfg.find("recording", "retention_days");
  return sweep_old_recordings(enabled ? std::optional<std::string_view>(*enabled) : std::nullopt,
                              days ? std::optional<std::string_view>(*days) : std::nullopt, db,
                              clock, cfg.get("recording", "folder", ""));
}

}  // namespace korvel
