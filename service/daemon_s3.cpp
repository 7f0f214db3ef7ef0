// The S3 upload queue of a session, as the daemon builds it.
#include "core/logger.h"
#include "core/s3_uploader.h"
#include "service/daemon.h"

namespace trelane::detail {

SessionUploader make_s3_session_uploader(std::shared_ptr<const korvel::ConfigMap> cfg,
                                         std::shared_ptr<korvel::DatabaseBackend> db) {
  auto up = std::make_shared<korvel::S3Uploader>(
      std::move(cfg), [](const std::string& text) { korvel::log.info("%s", text); },
      [](std::optional<int64_t>, bool) {}, [] {}, std::move(db));
  return SessionUploader{up, [up] { up->stop(); }};
}

bool s3_library_available() { return korvel::s3_client_available(); }

}  // namespace trelane::detail
