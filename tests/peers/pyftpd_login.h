// The FTP login for tests of the recordings upload: an encrypted credentials file and its
// key, made here with OpenSSL the way the tool that writes them does (RSA-OAEP SHA-256 with
// MGF1-SHA-256 around an AES-256-GCM key), in a temporary folder that the credentials
// reader searches for the life of the object.
//
// Not thread-safe; one object at a time per process (the reader has one search folder).
#pragma once

#include <string>

#include "support/test_support.h"

namespace testpeers {

class FtpLoginFile {
 public:
  // Points the credentials reader at an empty folder (no file yet) and forgets its cache.
  FtpLoginFile();
  // Points the reader back at the executable's folder and forgets its cache.
  ~FtpLoginFile();
  FtpLoginFile(const FtpLoginFile&) = delete;
  FtpLoginFile& operator=(const FtpLoginFile&) = delete;

  // Writes a credentials file whose decrypted content is `json` (any text) and the key
  // that opens it; the reader's cache is forgotten.
  void write(const std::string& json);
  // {"ftp_username": user, "ftp_password": password}
  void write_login(const std::string& user, const std::string& password);
  // Removes both files; the reader's cache is forgotten.
  void remove();

 private:
  testsupport::TempDir dir_;
};

}  // namespace testpeers
