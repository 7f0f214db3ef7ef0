/*
 * Runs a Node.js S3 server as a child process for tests and reads back what it received. start()
 * hands the child its settings in the environment and reads its standard output until a line gives
 * the port; endpoint() and get_object() need that port, requests() needs the temporary folder with
 * the log, and stop() clears both. get_object() goes through HTTP with a signed request, while
 * requests() parses the log directly. Separate helpers write an encrypted credentials file with
 * its private key and set an environment variable for a scope.
 */
#include "peers/s3_peer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/platform/s3_put.h"
#include "support/test_support.h"

extern char** environ;

namespace testpeers {

namespace {

// execve() does not search PATH, so the full path is found here. The first executable match wins
// and "" means none; empty PATH entries, which a shell reads as the current directory, are
// skipped.
std::string find_in_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string cand = dir + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
  }
  return {};
}

// libcurl may deliver one body in many pieces, hence the append. Returning any count other than
// size * nmemb would make it abort the transfer.
size_t append_to_string(char* ptr, size_t size, size_t nmemb, void* userdata) {
  static_cast<std::string*>(userdata)->append(ptr, size * nmemb);
  return size * nmemb;
}

}  // namespace

S3Peer::S3Peer() : S3Peer(Options{}) {}
S3Peer::S3Peer(Options options) : options_(std::move(options)) {}
S3Peer::~S3Peer() { stop(); }

std::string S3Peer::install_dir() { return std::string(TRELANE_BINARY_DIR) + "/peers/s3"; }

std::string S3Peer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void S3Peer::start() {
  // A running peer is left as it is. After stop() the id is -1 again, so another start() makes a
  // new child with a new folder and port.
  if (pid_ > 0) return;
  std::string script = install_dir() + "/s3-peer.js";
  if (::access(script.c_str(), R_OK) != 0 || ::access((install_dir() + "/node_modules").c_str(), R_OK) != 0) {
    throw std::runtime_error("S3 peer not installed at " + install_dir() + " (run scripts/install-deps)");
  }
  std::string node = find_in_path("node");
  if (node.empty()) throw std::runtime_error("node not found on PATH");
  dir_ = std::make_unique<testsupport::TempDir>();
  std::string data_dir = dir_->file("data");
  if (::mkdir(data_dir.c_str(), 0700) != 0) throw std::runtime_error("mkdir of the peer's data folder failed");

  // Everything the child needs is built before fork: only exec-safe calls follow it.
  std::vector<std::string> env_text;
  // Inherited S3_PEER_ settings are dropped, or they would stand beside the ones added below as
  // duplicates.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "S3_PEER_", 8) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("S3_PEER_PORT=0");
  env_text.push_back("S3_PEER_ACCESS_KEY=" + options_.access_key);
  env_text.push_back("S3_PEER_SECRET_KEY=" + options_.secret_key);
  env_text.push_back("S3_PEER_BUCKET=" + options_.bucket);
  env_text.push_back("S3_PEER_DATA_DIR=" + data_dir);
  env_text.push_back("S3_PEER_LOG=" + dir_->file("requests.jsonl"));
  // These pointers lead into the strings of env_text, so env_text must not grow or change from
  // here until the exec.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{node, script};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program. The copy that dup2() puts on
  // descriptor 1 does not inherit the flag, so standard output stays connected.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl() took effect, the death signal would never come. The
    // changed parent id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], 1);
    ::execve(node.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // From here on stop() can end the child and close the pipe, which the failure paths below rely
  // on.
  pid_ = pid;
  out_fd_ = fds[0];

  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.ready_timeout_s);
  std::regex ready(R"(S3 peer ready on 127\.0\.0\.1:(\d+) bucket )");
  while (true) {
    std::smatch m;
    if (std::regex_search(out, m, ready) && out.find('\n', m.position(0)) != std::string::npos) {
      port_ = std::stoi(m[1].str());
      return;
    }
    // The remaining time is computed anew each round, so a child that keeps printing other lines
    // cannot extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      stop();
      throw std::runtime_error("S3 peer gave no ready line; output: " + out);
    }
    struct pollfd p {out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means that no process holds the write end any more. This works only because the
    // parent closed its own copy after the fork.
    if (n <= 0) {
      stop();
      throw std::runtime_error("S3 peer ended before its ready line; output: " + out);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

void S3Peer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (true) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // An error other than EINTR, such as ECHILD, means there is nothing left to reap.
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  // The folder goes only after the child has been waited for, so the child no longer writes into
  // it. The request log goes with it: requests() returns an empty list after stop().
  dir_.reset();
  port_ = 0;
}

std::vector<S3PeerRequest> S3Peer::requests() const {
  std::vector<S3PeerRequest> out;
  if (!dir_) return out;
  std::ifstream in(dir_->file("requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Parsing without exceptions gives a discarded value for a line the child has only half
    // written; such a line is skipped and can be read whole by a later call.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    S3PeerRequest r;
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    // value() would throw if the field were present but null, so the type is checked first.
    if (j.contains("sse") && j["sse"].is_string()) r.sse = j["sse"].get<std::string>();
    r.status = j.value("status", 0);
    r.error = j.value("error", "");
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> S3Peer::get_object(const std::string& key) const {
  if (port_ == 0) return std::nullopt;
  CURL* h = curl_easy_init();
  if (!h) return std::nullopt;
  std::string url = endpoint() + "/" + options_.bucket + "/" + korvel::detail::s3_encode_key(key);
  std::string body;
  // SHA-256 of an empty body.
  curl_slist* headers = curl_slist_append(
      nullptr, "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Stops curl from collapsing "/./" and "/../" in the path, which would ask for another key than
  // the one given.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // curl signs the request itself, with the user name as access key and the password as secret
  // key.
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
  curl_easy_setopt(h, CURLOPT_USERNAME, options_.access_key.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, options_.secret_key.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK || status != 200) return std::nullopt;
  return body;
}

// The sealed file is a 4-byte big-endian length, the wrapped key, a 12-byte nonce, the ciphertext
// and a 16-byte tag. With a 2048-bit RSA key the wrapped part is 256 bytes, so a 100-byte payload
// gives 4 + 256 + 12 + 100 + 16 = 388 bytes.
void write_credentials_files(const std::string& dir, const std::string& json_payload) {
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) throw std::runtime_error("RSA key generation failed");
  auto u8 = [](std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); };

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* pem_data = nullptr;
  long pem_len = BIO_get_mem_data(bio, &pem_data);
  // The data belongs to the BIO, so it is copied before BIO_free().
  std::string pem(pem_data, static_cast<size_t>(pem_len));
  BIO_free(bio);

  std::string aes_key(32, '\0'), nonce(12, '\0');
  RAND_bytes(u8(aes_key), 32);
  RAND_bytes(u8(nonce), 12);

  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EVP_PKEY_encrypt_init(pctx);
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md_name(pctx, "SHA256", nullptr);
  EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr);
  size_t wrapped_len = 0;
  // With a null output this call only reports the largest possible size. The second call encrypts
  // and sets the actual length.
  EVP_PKEY_encrypt(pctx, nullptr, &wrapped_len, u8(aes_key), aes_key.size());
  std::string wrapped(wrapped_len, '\0');
  EVP_PKEY_encrypt(pctx, u8(wrapped), &wrapped_len, u8(aes_key), aes_key.size());
  wrapped.resize(wrapped_len);
  EVP_PKEY_CTX_free(pctx);

  std::string plain = json_payload;
  std::string ct(plain.size() + 16, '\0');
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(cctx, EVP_aes_256_gcm(), nullptr, u8(aes_key), u8(nonce));
  int n = 0, total = 0;
  EVP_EncryptUpdate(cctx, u8(ct), &n, u8(plain), static_cast<int>(plain.size()));
  total = n;
  EVP_EncryptFinal_ex(cctx, u8(ct) + total, &n);
  total += n;
  ct.resize(static_cast<size_t>(total));
  std::string tag(16, '\0');
  // The tag exists only once EVP_EncryptFinal_ex() has run.
  EVP_CIPHER_CTX_ctrl(cctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(cctx);

  // A length of 256 is written as the bytes 0, 0, 1, 0.
  auto l = static_cast<uint32_t>(wrapped.size());
  std::string file{static_cast<char>(l >> 24), static_cast<char>(l >> 16), static_cast<char>(l >> 8),
                   static_cast<char>(l)};
  file += wrapped + nonce + ct + tag;
  testsupport::write_file(dir + "/master_private.pem", pem);
  testsupport::write_file(dir + "/s3_creds.enc", file);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is copied at once, since setenv() may invalidate the pointer. A variable that
  // was unset leaves old_ empty and is unset again at the end; one that was set to "" gets ""
  // back.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace testpeers
