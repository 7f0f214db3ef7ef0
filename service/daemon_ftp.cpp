// The FTP upload queue of a session, as the daemon builds it.
#include "core/ftp_uploader.h"
#include "core/logger.h"
#include "service/daemon.h"

namespace trelane::detail {

SessionUploader make_ftp_session_uploader(std::shared_ptr<const korvel::ConfigMap> cfg,
                                          std::shared_ptr<korvel::DatabaseBackend> db) {
  auto up = std::make_shared<korvel::FtpUploader>(
      std::move(cfg), [](const std::string& text) { korvel::log.info("%s", text); },
      [](std::optional<int64_t>, bool) {}, [] {}, std::move(db));
  return SessionUploader{up, [up] { up->stop(); }};
}

}  // namespace trelane::detail
