// The retention sweep: deletes the local MP3 file of every recording older than the
// configured number of days whose upload to S3 or FTP is confirmed ("DONE"). It never
// deletes a file without a confirmed upload, never changes or deletes a database row (rows
// keep their file_path), and never deletes a folder.
//
// Threads. Runs on its caller's thread (the service's "retention-sweep" thread) and takes
// no lock of its own; the rows are read page by page (a few thousand at a time, only the
// columns needed), each page under the database's mutex, the deletions between pages
// without any lock. Memory stays that of one page whatever the number of rows. It keeps no
// state between runs.
//
// Blocking. One database query per page, then one existence check and at most one unlink
// per row, and one sync of each folder that lost a file in the page: the page's deletions
// are logged once they would survive a power cut.
//
// Errors. A refused deletion is logged ("Retention: failed to delete %s: %s") and the run
// goes on. Everything else reaches the caller: a DatabaseError of a query (the files of
// earlier pages may have been deleted then), and std::overflow_error for a number of days that gives no
// representable cutoff (not a number, infinite, or before year 1), raised before anything
// is read or deleted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/config.h"
#include "core/database.h"

namespace korvel {

// One run with the settings of section `recording` of `cfg`, read now, so that a changed
// value applies from the next run: `retention_enabled` and `retention_days` as below.
int sweep_old_recordings(const ConfigMap& cfg, DatabaseBackend& db,
                         const Clock& clock = *system_clock());

// One run with the texts of `recording` `retention_enabled` and `retention_days` as read
// from the configuration now (nullopt: the key is missing). Retention is on only when the
// first, lower-cased, is "true" (missing: "false"); the days are a decimal number, fractions
// allowed, and a text that is not a number counts as 30 (missing: "30"). Returns the number
// of files deleted: 0 when off, when the days are not positive or when nothing qualified.
// `clock` gives "now" for the cutoff (local wall-clock time minus the days). Files below
// `recordings_root` (`recording.folder`, where other users may write) are removed beneath
// it, never through a link on the way (see unlink_beneath); a file of an earlier folder, or
// every file when it is empty, with only its own name guarded.
int sweep_old_recordings(std::optional<std::string_view> retention_enabled,
                         std::optional<std::string_view> retention_days, DatabaseBackend& db,
                         const Clock& clock = *system_clock(), const std::string& recordings_root = "");

// The cutoff text of a run: local wall-clock time of `now_epoch` minus `days` (fractions
// included), YYYY-MM-DDTHH:MM:SS, fraction of a second cut off. Throws std::overflow_error
// when no such time exists (days not finite, or before 0001-01-01).
std::string retention_cutoff(double now_epoch, double days);

}  // namespace korvel
