/*
 * Gathers the log files into one zip and puts it in an S3 bucket, or moves it into the log folder
 * when it cannot be uploaded. A send first builds the archive, then settles bucket, region and
 * credentials, then uploads; once the archive exists, a missing setting or a failed upload ends in
 * the same local-save step. The archive grows under a unique temporary name and takes its final
 * name only when complete. The folder and endpoint overrides for tests are the only shared state,
 * guarded by one mutex.
 */
#include "core/log_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/base/mutex.h"
#include "core/base/text.h"
#include "core/logger.h"
#include "core/platform/s3_put.h"
#include "core/s3_uploader.h"

namespace fs = std::filesystem;

namespace korvel {
namespace {

// Allocated once and never freed, so the mutex stays usable for code that still runs while static
// objects are destroyed.
Mutex& seam_mu() {
  static auto* mu = new Mutex;
  return *mu;
}
// An empty string means no override, so setting "" again restores the normal folder or endpoint.
std::string g_log_dir GUARDED_BY(seam_mu());
std::string g_tmp_dir GUARDED_BY(seam_mu());
std::string g_endpoint GUARDED_BY(seam_mu());

std::string log_dir() {
  {
    // The inner block releases the lock before the fallback below runs, so the lookup of the real
    // folder never happens under this mutex.
    MutexLock l(seam_mu());
    if (!g_log_dir.empty()) return g_log_dir;
  }
  return get_log_dir();
}

std::string tmp_dir() {
  {
    MutexLock l(seam_mu());
    if (!g_tmp_dir.empty()) return g_tmp_dir;
  }
  return fs::temp_directory_path().string();
}

// A file-system failure; what() is the OS error text alone ("[Errno 2] No such file or
// directory: '/x'"), as the messages quote it.
struct FsError : std::runtime_error {
  FsError(int err, const std::string& path) : std::runtime_error(os_error_text(err, path)) {}
};

std::string host_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.nodename;
}

std::string zip_error_text(zip_t* za) {
  zip_error_t* err = za ? zip_get_error(za) : nullptr;
  return err ? zip_error_strerror(err) : "zip error";
}

// Moves `src` to `dst`, replacing it; a copy and a removal across file systems.
void move_file(const std::string& src, const std::string& dst) {
  std::error_code ec;
  fs::rename(src, dst, ec);
  if (!ec) return;
  // Only a move between file systems is worth a copy; any other error is reported against the
  // destination path.
  if (ec != std::errc::cross_device_link) throw FsError(ec.value(), dst);
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
  if (ec) throw FsError(ec.value(), dst);
  // The copy is already in place here, so a failure to remove the source is ignored and the move
  // counts as done.
  fs::remove(src, ec);
}

}  // namespace

namespace detail {
void set_log_bundle_paths_for_tests(const std::string& log_dir_path, const std::string& tmp_dir_path) {
  MutexLock l(seam_mu());
  g_log_dir = log_dir_path;
  g_tmp_dir = tmp_dir_path;
}
void set_log_bundle_endpoint_for_tests(const std::string& endpoint) {
  MutexLock l(seam_mu());
  g_endpoint = endpoint;
}
}  // namespace detail

// An empty host, which is what a failed uname gives, becomes "PC", and an empty tag adds no
// underscore of its own. Host "" with tag "crash" gives "PC_VIZORUVuziraz_crash_", then the local
// date and time to the second, then ".zip".
std::string log_bundle_name(const std::string& host, const std::string& tag, double epoch_seconds) {
  std::string name = host.empty() ? "PC" : host;
  name += "_VIZORUVuziraz";
  if (!tag.empty()) name += "_" + tag;
  name += "_" + format_local_time(epoch_seconds, "%Y%m%d_%H%M%S") + ".zip";
  return name;
}

// Best effort: a logger or handler that throws is passed over and the others are still flushed.
// The vector holds shared pointers, so each handler stays alive during its flush.
void flush_all_log_handlers() {
  for (const char* name : {"korvel", "korvel.protocol", "korvel.uploader"}) {
    std::vector<std::shared_ptr<LogHandler>> handlers;
    try {
      handlers = get_logger(name).handlers();
    } catch (...) {
      continue;
    }
    for (const auto& h : handlers) {
      try {
        h->flush();
      } catch (...) {
      }
    }
  }
}

// Returns the path of the finished archive, which the caller then owns, or throws. Each failure
// checked after the temporary file exists unlinks that file before throwing. Flushing comes first
// so that buffered lines are on disk before the file sizes are read.
std::string build_log_zip(const std::string& tag) {
  flush_all_log_handlers();
  std::string folder = log_dir();
  std::string name = log_bundle_name(host_name(), tag, system_clock()->time());
  fs::path final_path = fs::path(tmp_dir()) / name;

  std::vector<std::string> names;
  {
    std::error_code ec;
    // An unreadable or missing folder sets the error code and ends the loop without throwing; with
    // no names found, an empty archive is built.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      // Matches ".log" anywhere in the name, so a rotated "x.log.1" is taken as well as "x.log".
      if (n.find(".log") != std::string::npos) names.push_back(n);
    }
  }
  std::sort(names.begin(), names.end());

  // A fresh, unique file: two sends in the same second never write into one archive, and a
  // name taken by someone else in a shared temporary folder is never followed.
  std::string tmp = (fs::path(tmp_dir()) / (".bundle-XXXXXX")).string();
  // mkstemp overwrites the X's in place, so it needs a writable, null-terminated buffer; the real
  // name is read back from it afterwards.
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw FsError(errno, tmp);
  ::close(fd);
  tmp = tmpl.data();

  int zerr = 0;
  // mkstemp has already created the file, so it is opened for truncation rather than as a new
  // archive.
  zip_t* za = zip_open(tmp.c_str(), ZIP_TRUNCATE, &zerr);
  if (!za) {
    // No archive handle exists after a failed open, so the text has to come from the returned code
    // through a separate error object.
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    ::unlink(tmp.c_str());
    throw std::runtime_error(text);
  }
  size_t added = 0;
  for (const auto& n : names) {
    std::string full = (fs::path(folder) / n).string();
    // Opened now and cut at its present length: the archive holds the file as it was when
    // added, even when rotation renames it or the service appends to it before the archive
    // is written out (libzip reads the sources at close).
    FILE* f = std::fopen(full.c_str(), "rb");
    if (!f) {
      // One unreadable log does not cost the whole bundle: it is logged and skipped.
      uploader_log.warning("log_bundle: could not add %s to zip: %s", full, os_error_text(errno, full));
      continue;
    }
    struct stat st {};
    if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::fclose(f);  // a folder whose name holds ".log": nothing to archive
      continue;
    }
    zip_source_t* src = nullptr;
    // libzip can take a length of 0 as "up to the end of the file", which would let in lines
    // appended later; an empty buffer keeps the entry at zero bytes.
    if (st.st_size == 0) {
      std::fclose(f);
      src = zip_source_buffer(za, nullptr, 0, 0);
    } else {
      // On success the source owns the stream and closes it; on failure it is still ours to close.
      // A log of 1000 bytes that grows to 1500 before the archive is written contributes 1000.
      src = zip_source_filep(za, f, 0, static_cast<zip_int64_t>(st.st_size));
      if (!src) std::fclose(f);
    }
    if (!src) {
      std::string text = zip_error_text(za);
      zip_discard(za);
      ::unlink(tmp.c_str());
      throw std::runtime_error(text);
    }
    if (zip_file_add(za, n.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      // The archive takes over the source only when the add succeeds, so it is freed here. The
      // error text must be read before the discard, which frees the handle.
      zip_source_free(src);
      std::string text = zip_error_text(za);
      zip_discard(za);
      ::unlink(tmp.c_str());
      throw std::runtime_error(text);
    }
    ++added;
  }
  if (added == 0) {
    // libzip writes nothing for an archive without entries (it even removes the file);
    // write the empty archive (its end-of-central-directory record) ourselves.
    zip_discard(za);
    static const char kEmptyZip[22] = {'P', 'K', 5, 6};
    FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f && std::fwrite(kEmptyZip, 1, sizeof kEmptyZip, f) == sizeof kEmptyZip;
    // Buffered bytes may reach the disk only at fclose, so its failure counts as a failed write.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
      int err = errno;
      ::unlink(tmp.c_str());
      throw FsError(err, tmp);
    }
  } else if (zip_close(za) != 0) {
    std::string text = zip_error_text(za);
    // A failed zip_close leaves the handle allocated, so it still has to be discarded; a
    // successful one frees it.
    zip_discard(za);
    ::unlink(tmp.c_str());
    throw std::runtime_error(text);
  }
  std::error_code ec;
  // Both names lie in the temporary folder, so this is a plain rename and the final name never
  // shows a half-written archive.
  fs::rename(tmp, final_path, ec);
  if (ec) {
    ::unlink(tmp.c_str());
    throw FsError(ec.value(), final_path.string());
  }
  return final_path.string();
}

// The result is also true when the bundle was only kept locally; the outcome value tells that
// apart from an upload. The status callback may be empty and runs on the calling thread.
BundleResult send_logs_to_developers(const ConfigMap& cfg, const std::function<void(const std::string&)>& on_status,
                                     const std::string& tag) {
  auto status = [&on_status](const std::string& msg) {
    uploader_log.info("send_logs: %s", msg);
    if (on_status) on_status(msg);
  };

  status("Zipping log files\u2026");
  std::string zip_path;
  try {
    zip_path = build_log_zip(tag);
  } catch (const std::exception& e) {
    uploader_log.error("send_logs: zip failed: %s", std::string(e.what()));
    return {false, std::string("Failed to create log zip: ") + e.what(), BundleOutcome::Failed};
  }
  std::string zip_name = fs::path(zip_path).filename().string();

  // Turns a reason for not uploading into the final result. It moves the archive, so it must be
  // the last step that uses the temporary path.
  auto save_locally = [&](const std::string& reason) -> BundleResult {
    std::string dest = (fs::path(log_dir()) / zip_name).string();
    std::string message;
    try {
      move_file(zip_path, dest);
      message = reason + " \u2014 log bundle saved locally: " + dest;
      status(message);
      return {true, message, BundleOutcome::KeptLocally};
    } catch (const FsError& e) {
      message = reason + ", and failed to save it locally too: " + e.what();
    }
    status(message);
    return {false, message, BundleOutcome::Failed};
  };

  // Bucket and region: a value filled in the configuration always wins; the credentials
  // file fills only what the configuration leaves blank.
  std::string bucket = strip(cfg.get("s3", "bucket"));
  std::string region = strip(cfg.get("s3", "region"));
  auto enc = get_s3_config_from_enc();
  if (!enc.empty()) {
    if (bucket.empty()) bucket = strip(enc["bucket"]);
    if (region.empty()) region = strip(enc["region"]);
  }
  // The default comes after both sources; set any earlier, it would hide a region given by the
  // credentials file.
  if (region.empty()) region = "us-east-1";
  if (bucket.empty()) return save_locally("No S3 bucket configured");

  const AwsCredentials creds = get_aws_credentials();
  if (creds.access_key_id.empty() || creds.secret_access_key.empty()) {
    return save_locally("No AWS credentials configured");
  }

  std::string error;
  try {
    status("Uploading " + zip_name + "\u2026");
    S3PutRequest req;
    req.bucket = bucket;
    req.key = zip_name;  // the bucket's root: no prefix, no folder
    req.local_path = zip_path;
    req.region = region;
    req.access_key_id = creds.access_key_id;
    req.secret_access_key = creds.secret_access_key;
    req.server_side_encryption = "AES256";
    {
      // Held only while the endpoint is copied, not during the upload.
      MutexLock l(seam_mu());
      req.endpoint_url = g_endpoint;
    }
    S3PutResult put = s3_put_object(req);
    // A refused upload is thrown so that it shares the handling of exceptions below.
    if (!put.ok) throw std::runtime_error(put.error);
    std::string message = "Logs uploaded: s3://" + bucket + "/" + zip_name;
    status(message);
    std::error_code ec;
    // The upload has already succeeded, so a leftover temporary file does not change the result.
    fs::remove(zip_path, ec);
    return {true, message, BundleOutcome::Uploaded};
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  uploader_log.error("send_logs: upload failed: %s", error);
  return save_locally("Upload failed (" + error + ")");
}

}  // namespace korvel
