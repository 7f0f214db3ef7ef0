#include "peers/pyftpd_login.h"

#include <nlohmann/json.hpp>

namespace testpeers {

void FtpLoginFile::write_login(const std::string& user, const std::string& password) {
  write(nlohmann::json{{"ftp_username", user}, {"ftp_password", password}}.dump());
}

}  // namespace testpeers
