#include "core/platform/s3_put.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace korvel
