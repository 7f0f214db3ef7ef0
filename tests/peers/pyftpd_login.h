// The FTP login for tests of the recordings upload: the credentials folder of
// support/creds_fixture.h, with a writer for the two login entries.
//
// Not thread-safe; one object at a time per process (the reader has one search folder).
#pragma once

#include <string>

#include "support/creds_fixture.h"

namespace testpeers {

class FtpLoginFile : public testsupport::CredsFolder {
 public:
  // {"ftp_username": user, "ftp_password": password}
  void write_login(const std::string& user, const std::string& password);
};

}  // namespace testpeers
