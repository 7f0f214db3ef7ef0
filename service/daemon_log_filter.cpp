#include "service/daemon_log_filter.h"

#include <map>
#include <mutex>
#include <utility>

namespace trelane {

namespace {
// Which filter id of which logger is ours. Logger filters are plain callables, so the
// module remembers the ids it handed out instead of asking each filter what it is.
std::mutex& registry_mu() {
  static std::mutex mu;
  return mu;
}
std::map<korvel::Logger*, int>& registry() {
  static std::map<korvel::Logger*, int> ids;
  return ids;
}
}  // namespace

DaemonStateLogFilter::DaemonStateLogFilter(std::shared_ptr<const DaemonStatus> status)
    : _status(std::move(status)) {}

std::string DaemonStateLogFilter::prefix(const DaemonStatus& status) {
  const std::optional<bool> ss = status.scanner_server_connected.load();
  const char* suffix = !ss ? "" : (*ss ? "|SS_UP" : "|SS_DOWN");
  return "[" + status.daemon_state.load() + suffix + "] ";
}

bool DaemonStateLogFilter::filter(korvel::LogRecord& record) const {
  if (_status) record.msg = prefix(*_status) + record.msg;
  return true;
}

void install_daemon_state_filter(std::shared_ptr<const DaemonStatus> status, korvel::Logger& logger) {
  auto f = std::make_shared<DaemonStateLogFilter>(std::move(status));
  std::lock_guard<std::mutex> l(registry_mu());
  auto it = registry().find(&logger);
  if (it != registry().end()) {
    logger.remove_filter(it->second);
    registry().erase(it);
  }
  registry()[&logger] = logger.add_filter([f](korvel::LogRecord& rec) { f->filter(rec); });
}

void remove_daemon_state_filter(korvel::Logger& logger) {
  std::lock_guard<std::mutex> l(registry_mu());
  auto it = registry().find(&logger);
  if (it == registry().end()) return;
  logger.remove_filter(it->second);
  registry().erase(it);
}

}  // namespace trelane
