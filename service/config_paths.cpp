#include "service/config_paths.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "core/base/errors.h"
#include "core/config.h"

namespace trelane::config_paths {

namespace {

[[noreturn]] void fail(const std::string& dir, int err, const std::string& path) {
  throw std::runtime_error("Cannot use configuration directory " + dir + ": " +
                           korvel::os_error_text(err, path));
}

// mkdir -p with mode 0700 for every directory created here; existing directories keep
// their mode.
void make_dirs(const std::string& dir) {
  if (dir.empty()) return;  // the working directory
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      fail(dir, err == EEXIST ? ENOTDIR : err, part);
    }
    fail(dir, err, part);
  }
}

std::string resolve(const std::optional<std::string>& config_dir) {
  return config_dir ? *config_dir : default_config_dir();
}

}  // namespace

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string default_config_dir() {
  const char* env = std::getenv("TRELANE_HOME");
  if (env && *env) return env;
  auto home = korvel::detail::home_directory();
  if (!home) throw std::runtime_error("Cannot find the home directory for ~/.config/trelane; give --config-dir or set TRELANE_HOME");
  return join(join(*home, ".config"), "trelane");
}

std::string apply(const std::optional<std::string>& config_dir) {
  std::string dir = resolve(config_dir);
  make_dirs(dir);
  return join(dir, INI_NAME);
}

std::string db_path(const std::optional<std::string>& config_dir) {
  std::string dir = resolve(config_dir);
  make_dirs(dir);
  return join(dir, DB_NAME);
}

}  // namespace trelane::config_paths
