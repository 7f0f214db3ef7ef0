// Certificates for HTTPS test peers, made once per test process with the openssl tool in a
// temporary folder that is removed at exit: a test CA, a server certificate it signed for
// 127.0.0.1 and localhost, one it signed for another name only, and a second CA that signed
// nothing the peers present (to show an untrusted server).
#pragma once

#include <string>

namespace testpeers {

struct TestTls {
  std::string ca_file;           // the test CA's certificate (PEM): trust this
  std::string other_ca_file;     // a CA that signed none of the server certificates
  std::string server_cert;       // SAN IP:127.0.0.1, DNS:localhost, signed by ca_file
  std::string server_key;
  std::string wrong_host_cert;   // SAN DNS:fleet.invalid only, signed by ca_file
  std::string wrong_host_key;
};

// Made on first use; aborts the test program when the openssl tool fails.
const TestTls& test_tls();

}  // namespace testpeers
