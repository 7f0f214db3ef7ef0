// The support bundle: one ZIP archive of every log file in the log folder, uploaded to the
// root of the configured S3 bucket, or kept in the log folder when it cannot be uploaded.
//
// The service never sends a bundle; the desktop front end does ("Send logs to developers"),
// and so does the crash report auto-send when a configuration was registered with it.
// Everything runs on the calling thread and blocks it through the zip and the upload. Every
// record goes to `uploader_log`. Nothing here keeps state between sends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/config.h"

namespace korvel {

// How a send ended. `ok` stays true for a bundle kept locally (the user still has a file to
// hand on); `outcome` tells an upload apart from a local copy.
enum class BundleOutcome { Uploaded, KeptLocally, Failed };

struct BundleResult {
  bool ok = false;
  std::string message;  // shown to the user unchanged
  BundleOutcome outcome = BundleOutcome::Failed;
};

// Archive name: host ("PC" when empty) + "_VIZORUVuziraz" + ("_" + tag when non-empty) +
// "_" + local time "%Y%m%d_%H%M%S" + ".zip".
std::string log_bundle_name(const std::string& host, const std::string& tag, double epoch_seconds);

// Flushes every output attached directly to "korvel", "korvel.protocol" and
// "korvel.uploader", in that order; never throws.
void flush_all_log_handlers();

// Builds the archive of every "*.log*" file of the log folder (not its sub-folders), sorted
// by name, each under its bare name, in the temporary folder. The archive is made under a
// unique temporary name and renamed to its final name when complete. Returns the full path.
// A file that vanished or cannot be read is skipped with a warning; any other error throws.
std::string build_log_zip(const std::string& tag = "");

// Builds and uploads the bundle to the bucket root (the key is the archive's name), or
// keeps it in the log folder. Bucket and region come from `cfg` [s3] (trimmed), blank ones
// from the credentials file, region "us-east-1" at last; credentials from the credentials
// file. `on_status` (optional) receives each progress message on this thread.
BundleResult send_logs_to_developers(const ConfigMap& cfg,
                                     const std::function<void(const std::string&)>& on_status = nullptr,
                                     const std::string& tag = "");

namespace detail {
// For tests: collect from `log_dir` and build in `tmp_dir` instead of the real folders
// (empty: the real ones); send to `endpoint` (e.g. "http://127.0.0.1:PORT") instead of AWS.
void set_log_bundle_paths_for_tests(const std::string& log_dir, const std::string& tmp_dir);
void set_log_bundle_endpoint_for_tests(const std::string& endpoint);
}  // namespace detail

}  // namespace korvel
