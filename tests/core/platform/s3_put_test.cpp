#include "core/platform/s3_put.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/text.h"
#include "peers/s3_peer.h"
#include "support/test_support.h"

namespace korvel {
namespace {

using testpeers::S3Peer;
using testpeers::ScopedEnv;
using testsupport::TempDir;

// --- Keys, URLs and error replies ------------------------------------------------------

struct KeyCase {
  const char* key;
  const char* encoded;
};

TEST(S3PutKey, EncodesEachSegmentWithUpperCaseHex) {
  const KeyCase cases[] = {
      {"scanner/A/B/x.mp3", "scanner/A/B/x.mp3"},
      {"a b/c d.mp3", "a%20b/c%20d.mp3"},
      {"Z\xc3\xbcrich/\xc3\x84.mp3", "Z%C3%BCrich/%C3%84.mp3"},
      {"+()!'*", "%2B%28%29%21%27%2A"},
      {"-_.~", "-_.~"},
      {"a%2Fb", "a%252Fb"},
      {"q?x=1#f", "q%3Fx%3D1%23f"},
      {"a//b", "a//b"},
      {"../x/./y", "../x/./y"},
      {"tab\there", "tab%09here"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::s3_encode_key(c.key), c.encoded) << c.key;
}

TEST(S3PutUrl, RegionalEndpointOrNamedEndpoint) {
  EXPECT_EQ(detail::s3_object_url("my-bucket", "a b/x.mp3", "eu-central-1", ""),
            "https://my-bucket.s3.eu-central-1.amazonaws.com/a%20b/x.mp3");
  EXPECT_EQ(detail::s3_object_url("my-bucket", "x", "us-east-1", ""),
            "https://my-bucket.s3.us-east-1.amazonaws.com/x");
  // A dot in the bucket would break the wildcard certificate of the virtual host.
  EXPECT_EQ(detail::s3_object_url("my.bucket", "x", "us-west-2", ""),
            "https://s3.us-west-2.amazonaws.com/my.bucket/x");
  EXPECT_EQ(detail::s3_object_url("Legacy_Bucket", "x", "us-east-1", ""),
            "https://s3.us-east-1.amazonaws.com/Legacy_Bucket/x");
  EXPECT_EQ(detail::s3_object_url("b-cn", "x", "cn-north-1", ""),
            "https://b-cn.s3.cn-north-1.amazonaws.com.cn/x");
  EXPECT_EQ(detail::s3_object_url("bkt", "k/(1).mp3", "us-east-1", "http://127.0.0.1:9000/"),
            "http://127.0.0.1:9000/bkt/k/%281%29.mp3");
  EXPECT_EQ(detail::s3_object_url("bkt", "k", "us-east-1", "HTTPS://minio.local/s3"),
            "https://minio.local/s3/bkt/k");
}

TEST(S3PutUrl, RefusesWhatCannotFormASafeUrl) {
  const struct {
    const char* bucket;
    const char* key;
    const char* region;
    const char* endpoint;
  } cases[] = {
      {"", "k", "us-east-1", ""},
      {"b", "", "us-east-1", ""},
      {"bad/bucket", "k", "us-east-1", ""},
      {"bkt", "k", "evil.com/x", ""},
      {"bkt", "k", "", ""},
      {"bkt", "k", "us-east-1", "127.0.0.1:9000"},
      {"bkt", "k", "us-east-1", "ftp://127.0.0.1"},
      {"bkt", "k", "us-east-1", "http://user:pw@127.0.0.1"},
      {"bkt", "k", "us-east-1", "http://127.0.0.1/?x=1"},
      {"bkt", "k", "us-east-1", "http:///path"},
      {"bkt", "k", "us-east-1", "http://a b"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(detail::s3_object_url(c.bucket, c.key, c.region, c.endpoint), std::invalid_argument)
        << c.bucket << " " << c.region << " " << c.endpoint;
  }
  try {
    detail::s3_object_url("bkt", "k", "us-east-1", "http://user:pw@127.0.0.1");
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos);
  }
}

TEST(S3PutUrl, EnvironmentNamesTheEndpointServiceVariableFirst) {
  ScopedEnv generic("AWS_ENDPOINT_URL", "");
  ScopedEnv s3("AWS_ENDPOINT_URL_S3", "");
  EXPECT_EQ(detail::s3_endpoint_from_env(), "");
  {
    ScopedEnv g("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
    EXPECT_EQ(detail::s3_endpoint_from_env(), "http://127.0.0.1:1");
    ScopedEnv s("AWS_ENDPOINT_URL_S3", " http://127.0.0.1:2 ");
    EXPECT_EQ(detail::s3_endpoint_from_env(), "http://127.0.0.1:2");
  }
  EXPECT_EQ(detail::s3_endpoint_from_env(), "");
}

TEST(S3PutError, KeepsOnlyCodeAndMessageOfTheReply) {
  // Real S3 echoes the string to sign and the provided signature in the same reply.
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SignatureDoesNotMatch</Code>"
      "<Message>The request signature we calculated does not match &amp; so on.</Message>"
      "<AWSAccessKeyId>AKIDTEST</AWSAccessKeyId><StringToSign>AWS4-HMAC-SHA256\n2026</StringToSign>"
      "<SignatureProvided>0123abcd</SignatureProvided><CanonicalRequest>PUT /x</CanonicalRequest>"
      "</Error>";
  EXPECT_EQ(detail::s3_error_from_body(body),
            "An error occurred (SignatureDoesNotMatch) when calling the PutObject operation: "
            "The request signature we calculated does not match & so on.");
  EXPECT_EQ(detail::s3_error_from_body(""), "");
  EXPECT_EQ(detail::s3_error_from_body("<html>bad gateway</html>"), "");
  EXPECT_EQ(detail::s3_error_from_body("<Error><Code>NoSuchBucket</Code></Error>"),
            "An error occurred (NoSuchBucket) when calling the PutObject operation");
  EXPECT_EQ(detail::s3_error_from_body("<Error><Message>line\r\nbreak</Message></Error>"),
            "An error occurred (Unknown) when calling the PutObject operation: line  break");
}

// --- Failures found before anything is sent --------------------------------------------

S3PutRequest request_for(const std::string& path, const std::string& endpoint) {
  S3PutRequest r;
  r.bucket = "test-bucket";
  r.key = "k.mp3";
  r.local_path = path;
  r.region = "us-east-1";
  r.access_key_id = "AKIDTEST";
  r.secret_access_key = "secret/TEST+key";
  r.endpoint_url = endpoint;
  r.connect_timeout_s = 5;
  r.deadline_s = 30;
  return r;
}

TEST(S3PutLocal, RefusesBeforeSending) {
  TempDir dir;
  testsupport::write_file(dir.file("f.mp3"), "abc");
  // Port 1 on loopback: nothing listens, and nothing may be sent anyway.
  const std::string nowhere = "http://127.0.0.1:1";

  auto missing = s3_put_object(request_for(dir.file("nope.mp3"), nowhere));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.http_status, 0);
  EXPECT_EQ(missing.error, "[Errno 2] No such file or directory: '" + dir.file("nope.mp3") + "'");

  auto folder = s3_put_object(request_for(dir.path(), nowhere));
  EXPECT_FALSE(folder.ok);
  EXPECT_NE(folder.error.find("not a regular file"), std::string::npos);

  auto no_secret = request_for(dir.file("f.mp3"), nowhere);
  no_secret.secret_access_key.clear();
  EXPECT_EQ(s3_put_object(no_secret).error, "no AWS credentials given");

  auto bad_header = request_for(dir.file("f.mp3"), nowhere);
  bad_header.extra_headers = {{"Expect", ""}};
  EXPECT_NE(s3_put_object(bad_header).error.find("invalid extra header"), std::string::npos);
  bad_header.extra_headers = {{"x-amz-meta-a", "b\r\nInjected: 1"}};
  EXPECT_NE(s3_put_object(bad_header).error.find("invalid extra header"), std::string::npos);
}

// A loopback HTTP listener that keeps the head of every request it gets and answers each
// with 400, so that a test can see what reached the wire (and that nothing did).
class HeadRecorder {
 public:
  HeadRecorder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeadRecorder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }
  int connections() { return connections_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      connections_.fetch_add(1);
      std::string head;
      char buf[4096];
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      static const char kReply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// Settings a person pastes into the credentials file: a value with a line break or another
// control character, or one that cannot take its place in the URL or the signature, is
// refused by the name of its field before any connection; the value itself is never shown.
TEST(S3PutFields, BadValueIsRefusedByItsFieldBeforeAnyConnection) {
  TempDir dir;
  testsupport::write_file(dir.file("f.mp3"), "abc");
  HeadRecorder wire;
  using Setter = void (*)(S3PutRequest&, const std::string&);
  struct Field {
    const char* name;
    Setter set;
    std::vector<std::string> bad;
  };
  const std::vector<std::string> control = {
      "VALUE\r\nX-Injected: yes", "VALUE\n", "VALUE\r", std::string("VAL\0UE", 6), "VAL\tUE",
      "VAL\x01UE", "VAL\x1bUE", "VAL\x7fUE"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = control;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Field fields[] = {
      {"aws_access_key_id", [](S3PutRequest& r, const std::string& v) { r.access_key_id = v; },
       with({"VALUE EXTRA", " VALUE", "VAL/UE", "VAL,UE"})},
      {"aws_secret_access_key", [](S3PutRequest& r, const std::string& v) { r.secret_access_key = v; },
       control},
      {"bucket", [](S3PutRequest& r, const std::string& v) { r.bucket = v; },
       with({"VAL/UE", "VAL UE", "VAL?UE", "VAL#UE", "..", ".VALUE", "VALUE.", "VAL..UE", "VA",
             "VAL:UE", "VALUE\xc3\xa9", std::string(256, 'v')})},
      {"region", [](S3PutRequest& r, const std::string& v) { r.region = v; },
       with({"us-east-1/VALUE", "us-east-1:VALUE", "VALUE.example", "us east 1"})},
  };
  for (const auto& field : fields) {
    for (const auto& value : field.bad) {
      SCOPED_TRACE(std::string(field.name) + " = " + format("%r", value));
      auto req = request_for(dir.file("f.mp3"), wire.endpoint());
      field.set(req, value);
      auto r = s3_put_object(req);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.http_status, 0);
      EXPECT_EQ(r.error.rfind(std::string("invalid ") + field.name + ": ", 0), 0u) << r.error;
      EXPECT_EQ(r.error.find("VAL"), std::string::npos) << r.error;
    }
  }
  EXPECT_EQ(wire.connections(), 0);
  for (const auto& head : wire.heads()) ADD_FAILURE() << "sent: " << head;
}

// What real S3 accepts goes through untouched: a secret with "/" and "+", a key id as IAM
// issues it, the dotted and legacy bucket names.
TEST(S3PutFields, ValuesS3AcceptsReachTheWire) {
  TempDir dir;
  testsupport::write_file(dir.file("f.mp3"), "abc");
  HeadRecorder wire;
  struct Case {
    const char* key_id;
    const char* secret;
    const char* bucket;
    const char* region;
  } cases[] = {
      {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCY+EXAMPLEKEY", "my-bucket", "eu-central-1"},
      {"ASIA_TEMP_KEY_1", "a secret with blanks and = signs", "my.dotted.bucket", "us-east-1"},
      {"AKIDTEST", "secret/TEST+key", "Legacy_Bucket", "cn-north-1"},
  };
  for (const auto& c : cases) {
    auto req = request_for(dir.file("f.mp3"), wire.endpoint());
    req.access_key_id = c.key_id;
    req.secret_access_key = c.secret;
    req.bucket = c.bucket;
    req.region = c.region;
    auto r = s3_put_object(req);
    EXPECT_EQ(r.http_status, 400) << c.key_id << ": " << r.error;
  }
  auto heads = wire.heads();
  ASSERT_EQ(heads.size(), std::size(cases));
  for (size_t i = 0; i < heads.size(); ++i) {
    EXPECT_EQ(heads[i].rfind(std::string("PUT /") + cases[i].bucket + "/k.mp3 HTTP/1.1\r\n", 0), 0u) << heads[i];
    EXPECT_NE(heads[i].find(std::string("Credential=") + cases[i].key_id + "/"), std::string::npos) << heads[i];
    EXPECT_NE(heads[i].find(std::string("/") + cases[i].region + "/s3/aws4_request"), std::string::npos);
    EXPECT_EQ(heads[i].find(cases[i].secret), std::string::npos);
  }
}

TEST(S3PutLocal, RefusedConnectionIsAnErrorWithoutStatus) {
  TempDir dir;
  testsupport::write_file(dir.file("f.mp3"), "abc");
  auto r = s3_put_object(request_for(dir.file("f.mp3"), "http://127.0.0.1:1"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.http_status, 0);
  EXPECT_NE(r.error.find("127.0.0.1"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find("secret/TEST+key"), std::string::npos);
}

TEST(S3PutLocal, DeadlineBoundsAServerThatNeverAnswers) {
  // A listening socket that is never accepted from: the connect succeeds, no reply comes.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  TempDir dir;
  testsupport::write_file(dir.file("f.mp3"), "abc");
  auto req = request_for(dir.file("f.mp3"), "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  req.deadline_s = 0.3;
  auto r = s3_put_object(req);
  ::close(s);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.http_status, 0);
  EXPECT_NE(r.error.find("timed out"), std::string::npos) << r.error;
}

// --- Against the S3 peer ------------------------------------------------------------------

class S3PutPeer : public ::testing::Test {
 protected:
  void SetUp() override { peer.start(); }
  S3PutRequest request(const std::string& path, const std::string& key) {
    auto r = request_for(path, peer.endpoint());
    r.key = key;
    return r;
  }
  S3Peer peer;
  TempDir dir;
};

TEST_F(S3PutPeer, StoresIdenticalBytesUnderAwkwardKeysWithEncryptionAsked) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  testsupport::write_file(dir.file("f.mp3"), bytes);
  const std::string keys[] = {
      "scanner/ESN1/2026-01-01/Sys/Dept/x.mp3",
      "with blank/a b c.mp3",
      "Z\xc3\xbcrich/Feuerwehr \xc3\x84\xc3\x96/\xe6\x97\xa5\xe6\x9c\xac.mp3",
      "plus+paren(1)/bang!quote'd.mp3",
      "tilde~under_score-dash.mp3",
  };
  for (const auto& key : keys) {
    auto r = s3_put_object(request(dir.file("f.mp3"), key));
    EXPECT_TRUE(r.ok) << key << ": " << r.error;
    EXPECT_EQ(r.http_status, 200);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(peer.get_object(key), bytes) << key;
  }
  auto reqs = peer.requests();
  int puts = 0;
  for (const auto& q : reqs) {
    if (q.method != "PUT") continue;
    ++puts;
    EXPECT_EQ(q.sse, "AES256") << q.path;
    EXPECT_EQ(q.status, 200) << q.path;
  }
  EXPECT_EQ(puts, 5);
}

TEST_F(S3PutPeer, EmptyAndLargeFilesAndSignedExtraHeaders) {
  testsupport::write_file(dir.file("empty.mp3"), "");
  auto empty = s3_put_object(request(dir.file("empty.mp3"), "e/empty.mp3"));
  EXPECT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(peer.get_object("e/empty.mp3"), "");

  // Past curl's threshold for "Expect: 100-continue".
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  testsupport::write_file(dir.file("big.bin"), big);
  auto req = request(dir.file("big.bin"), "b/big.bin");
  req.content_type = "application/zip";
  req.extra_headers = {{"x-amz-meta-scanner", "A1"}};
  req.server_side_encryption.clear();
  auto r = s3_put_object(req);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(peer.get_object("b/big.bin"), big);
  auto reqs = peer.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "GET");
  EXPECT_EQ(reqs[reqs.size() - 2].sse, "");
}

TEST_F(S3PutPeer, WrongSecretOrKeyIdIsRefusedWithoutLeakingTheSecret) {
  testsupport::write_file(dir.file("f.mp3"), "abc");
  auto req = request(dir.file("f.mp3"), "k.mp3");
  req.secret_access_key = "wrong/SECRET+value";
  auto r = s3_put_object(req);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.http_status, 403);
  EXPECT_EQ(r.error,
            "An error occurred (SignatureDoesNotMatch) when calling the PutObject operation: The "
            "request signature we calculated does not match the signature you provided.");
  EXPECT_EQ(r.error.find("wrong/SECRET"), std::string::npos);

  req = request(dir.file("f.mp3"), "k.mp3");
  req.access_key_id = "AKIDOTHER";
  r = s3_put_object(req);
  EXPECT_EQ(r.http_status, 403);
  EXPECT_NE(r.error.find("(InvalidAccessKeyId)"), std::string::npos) << r.error;
  EXPECT_EQ(peer.get_object("k.mp3"), std::nullopt);
}

TEST_F(S3PutPeer, EndpointComesFromTheEnvironment) {
  testsupport::write_file(dir.file("f.mp3"), "env");
  auto req = request(dir.file("f.mp3"), "env/one.mp3");
  req.endpoint_url.clear();
  {
    ScopedEnv generic("AWS_ENDPOINT_URL", peer.endpoint());
    ScopedEnv s3("AWS_ENDPOINT_URL_S3", "");
    auto r = s3_put_object(req);
    EXPECT_TRUE(r.ok) << r.error;
  }
  {
    // The service's own variable wins over the generic one.
    ScopedEnv generic("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
    ScopedEnv s3("AWS_ENDPOINT_URL_S3", peer.endpoint() + "/");
    req.key = "env/two.mp3";
    auto r = s3_put_object(req);
    EXPECT_TRUE(r.ok) << r.error;
  }
  EXPECT_EQ(peer.get_object("env/one.mp3"), "env");
  EXPECT_EQ(peer.get_object("env/two.mp3"), "env");
}

TEST_F(S3PutPeer, MissingBucketIsTheServersError) {
  testsupport::write_file(dir.file("f.mp3"), "abc");
  auto req = request(dir.file("f.mp3"), "k.mp3");
  req.bucket = "no-such-bucket";
  auto r = s3_put_object(req);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.http_status, 404);
  EXPECT_NE(r.error.find("(NoSuchBucket)"), std::string::npos) << r.error;
}

TEST_F(S3PutPeer, PastedLineEndInTheKeyPairSendsNothing) {
  testsupport::write_file(dir.file("f.mp3"), "abc");
  auto req = request(dir.file("f.mp3"), "k.mp3");
  req.access_key_id = "AKIDTEST\n";
  auto r = s3_put_object(req);
  EXPECT_EQ(r.error, "invalid aws_access_key_id: holds a line break");
  req = request(dir.file("f.mp3"), "k.mp3");
  req.secret_access_key = "secret/TEST+key\r\n";
  r = s3_put_object(req);
  EXPECT_EQ(r.error, "invalid aws_secret_access_key: holds a line break");
  EXPECT_TRUE(peer.requests().empty());
  // The same pair without the line end is the peer's own.
  r = s3_put_object(request(dir.file("f.mp3"), "k.mp3"));
  EXPECT_TRUE(r.ok) << r.error;
}

}  // namespace
}  // namespace korvel
