/*
 * Shells out to openssl on the first test_tls() call to make two CAs and two server certificates,
 * then returns the same file paths for the rest of the process. Both server certificates are
 * signed by the first CA, so it is made before them.
 */
#include "peers/test_tls.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/test_support.h"

namespace testpeers {

namespace {

void run_or_die(const std::string& cmd) {
  // Output is discarded, so a failure shows just the command, to be rerun by hand.
  const std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) {
    std::fprintf(stderr, "test_tls: command failed: %s\n", cmd.c_str());
    std::abort();
  }
}

struct Holder {
  testsupport::TempDir dir;
  TestTls tls;
  Holder() {
    const std::string d = dir.path();
    // -nodes leaves the keys unencrypted; otherwise openssl would ask for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto make_ca = [&](const std::string& name, const std::string& cn) {
      run_or_die("openssl req -x509 " + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" +
                 name + ".pem -days 2 -subj '/CN=" + cn + "'" +
                 " -addext basicConstraints=critical,CA:TRUE" +
                 " -addext keyUsage=critical,keyCertSign,cRLSign");
    };
    // For "server" this leaves server.ext, server.key, server.csr and server.pem in the folder.
    auto make_leaf = [&](const std::string& name, const std::string& san) {
      std::FILE* f = std::fopen((d + "/" + name + ".ext").c_str(), "w");
      if (!f) std::abort();
      std::fprintf(f, "subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n",
                   san.c_str());
      std::fclose(f);
      run_or_die("openssl req " + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                 ".csr -subj '/CN=" + name + "'");
      // Signing takes the extensions from the .ext file, since the request carries no SAN.
      run_or_die("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -out " + d + "/" + name + ".pem -days 2 -extfile " + d +
                 "/" + name + ".ext");
    };
    make_ca("ca", "trelane test CA");
    make_ca("other_ca", "trelane other CA");
    make_leaf("server", "IP:127.0.0.1,DNS:localhost");
    make_leaf("wrong_host", "DNS:fleet.invalid");
    tls.ca_file = d + "/ca.pem";
    tls.other_ca_file = d + "/other_ca.pem";
    tls.server_cert = d + "/server.pem";
    tls.server_key = d + "/server.key";
    tls.wrong_host_cert = d + "/wrong_host.pem";
    tls.wrong_host_key = d + "/wrong_host.key";
  }
};

}  // namespace

const TestTls& test_tls() {
  // A function-local static is built once, even with concurrent first calls; its destruction at
  // exit ends the folder's life.
  static Holder holder;
  return holder.tls;
}

}  // namespace testpeers
