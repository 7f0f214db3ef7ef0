#include "peers/s3_peer.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/platform/s3_put.h"
#include "peers/peer_process.h"
#include "support/creds_fixture.h"
#include "support/test_support.h"

extern char** environ;

namespace testpeers {

namespace {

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

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "S3_PEER_", 8) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("S3_PEER_PORT=0");
  env_text.push_back("S3_PEER_ACCESS_KEY=" + options_.access_key);
  env_text.push_back("S3_PEER_SECRET_KEY=" + options_.secret_key);
  env_text.push_back("S3_PEER_BUCKET=" + options_.bucket);
  env_text.push_back("S3_PEER_DATA_DIR=" + data_dir);
  env_text.push_back("S3_PEER_LOG=" + dir_->file("requests.jsonl"));
  PeerChild child = spawn_peer({.args = {node, script}, .env = std::move(env_text), .piped_fd = 1});
  pid_ = child.pid;
  out_fd_ = child.out_fd;

  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.ready_timeout_s);
  std::regex ready(R"(S3 peer ready on 127\.0\.0\.1:(\d+) bucket )");
  while (true) {
    std::smatch m;
    if (std::regex_search(out, m, ready) && out.find('\n', m.position(0)) != std::string::npos) {
      port_ = std::stoi(m[1].str());
      return;
    }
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
    if (n <= 0) {
      stop();
      throw std::runtime_error("S3 peer ended before its ready line; output: " + out);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

void S3Peer::stop() {
  if (pid_ > 0) {
    end_peer(pid_, 5.0);
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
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
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    S3PeerRequest r;
    r.method = j.value("method", "");
    r.path = j.value("path", "");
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
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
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

void write_credentials_files(const std::string& dir, const std::string& json_payload) {
  testsupport::write_file(dir + "/master_private.pem",
                          testsupport::creds_private_pem(testsupport::creds_test_key()));
  testsupport::write_file(dir + "/s3_creds.enc",
                          testsupport::creds_seal(testsupport::creds_test_key(), json_payload));
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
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
