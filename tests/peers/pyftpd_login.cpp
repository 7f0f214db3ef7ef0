#include "peers/pyftpd_login.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/s3_creds.h"
#include "support/creds_fixture.h"

namespace testpeers {

FtpLoginFile::FtpLoginFile() {
  korvel::invalidate_cache();
  korvel::detail::set_search_root_for_tests(dir_.path());
}

FtpLoginFile::~FtpLoginFile() {
  korvel::detail::set_search_root_for_tests("");
  korvel::invalidate_cache();
}

void FtpLoginFile::write(const std::string& json) {
  testsupport::write_file(dir_.file("master_private.pem"),
                          testsupport::creds_private_pem(testsupport::creds_test_key()));
  testsupport::write_file(dir_.file("s3_creds.enc"),
                          testsupport::creds_seal(testsupport::creds_test_key(), json));
  korvel::invalidate_cache();
}

void FtpLoginFile::write_login(const std::string& user, const std::string& password) {
  write(nlohmann::json{{"ftp_username", user}, {"ftp_password", password}}.dump());
}

void FtpLoginFile::remove() {
  ::unlink(dir_.file("s3_creds.enc").c_str());
  ::unlink(dir_.file("master_private.pem").c_str());
  korvel::invalidate_cache();
}

}  // namespace testpeers
