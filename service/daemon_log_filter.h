// The health-state prefix of the main log: from the moment a Daemon exists, every record
// created on the main logger "korvel" starts with "[STATE] ", "[STATE|SS_UP] " or
// "[STATE|SS_DOWN] " (the suffix tells the outcome of the last fleet-server status push).
// Records of "korvel.protocol" and "korvel.uploader" are never prefixed: they are created
// on those loggers, and the filter sits on "korvel" alone.
//
// Thread safety: the filter runs on whichever thread logs and reads two fields of the
// status record, each whole. The filter owns its status record (shared_ptr), so a late
// log call on a thread that outlived the daemon never reaches freed memory. install and
// remove are safe from any thread.
#pragma once

#include <memory>
#include <string>

#include "core/logger.h"
#include "service/status.h"

namespace trelane {

class DaemonStateLogFilter {
 public:
  explicit DaemonStateLogFilter(std::shared_ptr<const DaemonStatus> status);
  // Puts the prefix in front of the record's template (its arguments, level and exception
  // text stay as they are) and returns true: no record is dropped.
  bool filter(korvel::LogRecord& record) const;
  // The prefix for the status as it is now: "[" state suffix "] ".
  static std::string prefix(const DaemonStatus& status);

 private:
  std::shared_ptr<const DaemonStatus> _status;
};

// Removes the daemon-state filter that this module attached to `logger` (if any), then
// attaches one bound to `status`: there is never more than one, and the newest daemon's
// status gives the prefix.
void install_daemon_state_filter(std::shared_ptr<const DaemonStatus> status,
                                 korvel::Logger& logger = korvel::log.get());
// Removes the daemon-state filter from `logger`; harmless when none is attached.
void remove_daemon_state_filter(korvel::Logger& logger = korvel::log.get());

}  // namespace trelane
