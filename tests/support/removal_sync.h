// Watches the folder syncs of the file-I/O seam while it lives: a removal survives a power
// cut only when the folder that held the file is synced after the unlink. Each sync of a
// folder is recorded with the names the folder held at that moment.
#pragma once

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/fileio.h"

namespace testsupport {

class RemovalSyncWatch {
 public:
  RemovalSyncWatch() {
    std::lock_guard<std::mutex> l(mutex());
    current() = this;
    korvel::detail::set_sync_observer(&on_sync);
  }
  ~RemovalSyncWatch() {
    korvel::detail::set_sync_observer(nullptr);
    std::lock_guard<std::mutex> l(mutex());
    current() = nullptr;
  }
  RemovalSyncWatch(const RemovalSyncWatch&) = delete;
  RemovalSyncWatch& operator=(const RemovalSyncWatch&) = delete;

  // Whether the folder of `file` was synced at a moment it no longer held `file`.
  bool synced_after_removal_of(const std::string& file) {
    const std::filesystem::path p(file);
    const std::string folder = p.parent_path().string();
    const std::string name = p.filename().string();
    std::lock_guard<std::mutex> l(mutex());
    return std::any_of(syncs_.begin(), syncs_.end(), [&](const auto& s) {
      return s.first == folder && !s.second.count(name);
    });
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static RemovalSyncWatch*& current() {
    static RemovalSyncWatch* w = nullptr;
    return w;
  }
  static void on_sync(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) return;
    std::set<std::string> names;
    for (auto it = std::filesystem::directory_iterator(path, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      names.insert(it->path().filename().string());
    }
    std::lock_guard<std::mutex> l(mutex());
    if (current()) current()->syncs_.emplace_back(path, std::move(names));
  }

  std::vector<std::pair<std::string, std::set<std::string>>> syncs_;
};

}  // namespace testsupport
