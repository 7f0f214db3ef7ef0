// Where one service instance keeps its files: the configuration directory (--config-dir,
// else TRELANE_HOME when set and not empty, else ~/.config/trelane) holding "trelane.ini"
// and the recordings database "trelane.db". Paths are used as given: no ~ expansion, no
// conversion to an absolute path; an empty path names the working directory.
//
// Called on the main thread during setup; apply and db_path throw std::runtime_error with
// a message naming the directory when it cannot be created or is not a directory.
#pragma once

#include <optional>
#include <string>

namespace trelane::config_paths {

inline constexpr const char* INI_NAME = "trelane.ini";
inline constexpr const char* DB_NAME = "trelane.db";

// TRELANE_HOME when set and not empty, else <home>/.config/trelane. Creates nothing.
// Throws std::runtime_error when no home directory can be found.
std::string default_config_dir();

// Makes sure the directory exists (missing parents too; what it creates gets mode 0700, as
// the directory holds the settings and the database) and returns its "trelane.ini" path.
std::string apply(const std::optional<std::string>& config_dir = std::nullopt);

// The same directory step, then the "trelane.db" path.
std::string db_path(const std::optional<std::string>& config_dir = std::nullopt);

// `dir` joined with `name` ("" -> name; "a/" -> "a/name").
std::string join(const std::string& dir, const std::string& name);

}  // namespace trelane::config_paths
