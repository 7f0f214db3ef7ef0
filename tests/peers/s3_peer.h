// Starter for the S3 test peer (build/peers/s3/s3-peer.js, installed by scripts/install-deps):
// a real S3 wire peer on 127.0.0.1 that checks every AWS Signature V4 and the payload hash.
//
// start() runs `node s3-peer.js` with a free port, its own data folder and request log in a
// temporary folder, and waits for its ready line ("S3 peer ready on 127.0.0.1:PORT bucket
// NAME"). stop() (or the destructor) sends SIGTERM to that process id, reaps it and removes
// the folder; the child also gets SIGTERM when the test process dies.
//
// Not thread-safe: one test thread drives it; requests() and get_object() may be called
// while uploads run on other threads.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {
class TempDir;
}

namespace testpeers {

// One request as the peer logged it.
struct S3PeerRequest {
  std::string method;  // "PUT", "GET", ...
  std::string path;    // as received: "/bucket/encoded/key"
  std::string sse;     // the x-amz-server-side-encryption header, "" when absent
  int status = 0;
  std::string error;   // S3 error code when the peer refused it ("SignatureDoesNotMatch")
};

class S3Peer {
 public:
  struct Options {
    std::string access_key = "AKIDTEST";
    std::string secret_key = "secret/TEST+key";
    std::string bucket = "test-bucket";
    double ready_timeout_s = 30.0;
  };

  S3Peer();
  explicit S3Peer(Options options);
  ~S3Peer();
  S3Peer(const S3Peer&) = delete;
  S3Peer& operator=(const S3Peer&) = delete;

  // Starts the peer and waits for its ready line; throws std::runtime_error when the peer
  // is not installed, dies or stays silent past the ready time-out.
  void start();
  // SIGTERM to the peer's process id, then waits for it (SIGKILL after 5 s). Idempotent.
  void stop();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:PORT"
  std::string endpoint() const;
  const Options& options() const { return options_; }

  // Every request logged so far, in order.
  std::vector<S3PeerRequest> requests() const;
  // The object's bytes, fetched with a signed GET through the verifying front; nullopt
  // when the peer answers anything but 200.
  std::optional<std::string> get_object(const std::string& key) const;

  // Where the peer installation is expected (build/peers/s3).
  static std::string install_dir();

 private:
  Options options_;
  std::unique_ptr<testsupport::TempDir> dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int out_fd_ = -1;
};

// Writes `master_private.pem` and `s3_creds.enc` into `dir`, the credentials file holding
// `json_payload` (a JSON text) sealed as the system reads it: RSA-OAEP-wrapped AES-256-GCM
// key, nonce, ciphertext and tag. One RSA key serves the whole test program.
void write_credentials_files(const std::string& dir, const std::string& json_payload);

// Sets an environment variable for the life of the object and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testpeers
