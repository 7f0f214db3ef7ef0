/*
 * Checks the JSON, percent-encoding and address helpers on tables of inputs, then runs the HTTP
 * client over real sockets against local fake servers. Each fixture test has its own TLS server;
 * request() builds a request aimed at it, the test alters fields or scripts a reply, and
 * http_perform() returns a response or throws. Two error types are kept apart: HttpNetworkError
 * for failures while connecting, HttpUnexpectedError for unusable requests and for trouble after
 * the connection stands. A reply has to be scripted before the request it answers.
 */
#include "core/platform/https_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "peers/fleet_fake.h"
#include "peers/signal_fake.h"
#include "peers/test_tls.h"

using korvel::HttpNetworkError;
using korvel::HttpRequest;
using korvel::HttpUnexpectedError;
using testpeers::FleetFake;
using testpeers::ScriptedReply;

namespace {

TEST(HttpsClient, AsciiJsonEscapesEverythingOutsidePrintableAscii) {
  struct Case {
    nlohmann::ordered_json value;
    std::string text;
  };
  // ordered_json keeps insertion order, so "z" has to come out before "a"; the plain json type
  // would sort the keys.
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  obj["z"] = 1;
  obj["a"] = nlohmann::ordered_json::array({true, false, nullptr, -2, 0.5});
  // A character above U+FFFF needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose top ten
  // bits 0x3D give d83d and whose low ten bits 0x200 give de00. A byte that is not valid UTF-8
  // becomes U+FFFD instead of raising an error, and DEL is escaped although it is ASCII.
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"caf\u00e9 \u00b7 \u2014", "\"caf\\u00e9 \\u00b7 \\u2014\""},
      {"\U0001F600", "\"\\ud83d\\ude00\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\""},
      {std::string("bad\xff"), "\"bad\\ufffd\""},
      {obj, "{\"z\": 1, \"a\": [true, false, null, -2, 0.5]}"},
      {nlohmann::ordered_json::object(), "{}"},
      {nlohmann::ordered_json::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(korvel::ascii_json(c.value), c.text) << c.text;
}

TEST(HttpsClient, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(korvel::percent_encode("AZaz09-._~"), "AZaz09-._~");
  // A space becomes %20, not a plus sign, and a literal plus is itself encoded, so the two stay
  // distinct.
  EXPECT_EQ(korvel::percent_encode("a/b c?&=%+"), "a%2Fb%20c%3F%26%3D%25%2B");
  // Encoding works on UTF-8 bytes, so this one character yields two escapes.
  EXPECT_EQ(korvel::percent_encode("\u00e9"), "%C3%A9");
}

TEST(HttpsClient, HostMustBeANameOrIpLiteralAndPortDigitsInRange) {
  // An empty result means accepted. Ports 1 and 65535 are the two ends of the range, an empty port
  // is allowed, and an IPv6 address needs its brackets.
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::string>>{
           {"localhost", "8443"}, {"127.0.0.1", "1"}, {"fleet-1.example.com", "65535"},
           {"[::1]", "443"}, {"fleet.example", ""}, {"signal_cli", "8080"}}) {
    EXPECT_EQ(korvel::check_host_and_port(host, port), "") << host << ":" << port;
  }
  // A gateway in a container is often reached by a service name with an underscore.
  EXPECT_EQ(korvel::check_http_url("http://signal_cli_rest_api:8080/v2/send", "http,https"), "");
  // 0 and 65536 lie just outside the port range. A sign, a leading space or trailing text is
  // refused too, although a lenient number parser would accept the digits next to it.
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::string>>{
           {"", "443"}, {"a b", "443"}, {"-x.example", "443"}, {"x.example/y", "443"},
           {"u@h", "443"}, {"h?q", "443"}, {"::1", "443"}, {"[::g]", "443"}, {"a..b", "443"},
           {"h", "0"}, {"h", "65536"}, {"h", "08x"}, {"h", "+1"}, {"h", " 1"}, {"h", "1/x"},
           {"h", "123456"}}) {
    EXPECT_NE(korvel::check_host_and_port(host, port), "") << host << ":" << port;
  }
}

class HttpsClientPeer : public ::testing::Test {
 protected:
  // The method stays at its default, which the tests that script GET replies rely on. Tests of
  // slow servers shorten one of the limits so that it is the one that runs out.
  HttpRequest request(const std::string& path) {
    HttpRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(fake.port()) + path;
    r.ca_file = testpeers::test_tls().ca_file;
    r.connect_timeout_s = 5.0;
    r.read_timeout_s = 5.0;
    return r;
  }
  FleetFake fake;
};

TEST_F(HttpsClientPeer, PostsHeadersAndBodyAndReturnsTheReply) {
  fake.set_reply("POST", "/x", ScriptedReply::with(201, "made"));
  HttpRequest r = request("/x?esn=A%2FB");
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}};
  r.body = std::string(5000, 'b');  // large enough that an Expect header would be added
  const auto resp = korvel::http_perform(r);
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.body, "made");
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The query has to arrive still encoded: decoding %2F on the way would turn the value into A/B.
  EXPECT_EQ(reqs[0].target, "/x?esn=A%2FB");
  EXPECT_EQ(reqs[0].body, r.body);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t0k");
  EXPECT_FALSE(reqs[0].has_header("Expect"));
  EXPECT_FALSE(reqs[0].has_header("Accept"));
}

TEST_F(HttpsClientPeer, RedirectIsReturnedNotFollowed) {
  // The target is on the same server, so a client that followed the redirect would leave a request
  // for /to in its record.
  fake.set_reply("GET", "/r", ScriptedReply::redirect("https://127.0.0.1:" + std::to_string(fake.port()) + "/to"));
  const auto resp = korvel::http_perform(request("/r"));
  EXPECT_EQ(resp.status, 302);
  EXPECT_TRUE(fake.requests_to("/to").empty());
}

TEST_F(HttpsClientPeer, CaBundleFromTheEnvironment) {
  // The environment belongs to the whole process, so the destructor puts it back even when an
  // exception leaves the test early. The optionals tell a variable that was unset from one that
  // was set but empty.
  struct Restore {
    std::optional<std::string> curl, ssl;
    Restore() {
      if (const char* v = std::getenv("CURL_CA_BUNDLE")) curl = v;
      if (const char* v = std::getenv("SSL_CERT_FILE")) ssl = v;
    }
    ~Restore() {
      if (curl) setenv("CURL_CA_BUNDLE", curl->c_str(), 1); else unsetenv("CURL_CA_BUNDLE");
      if (ssl) setenv("SSL_CERT_FILE", ssl->c_str(), 1); else unsetenv("SSL_CERT_FILE");
    }
  } restore;
  HttpRequest r = request("/api/v1/status");
  r.method = "POST";
  // Without a CA file in the request, the client has to take one from the environment.
  r.ca_file.clear();
  const std::string ca = testpeers::test_tls().ca_file;

  unsetenv("CURL_CA_BUNDLE");
  unsetenv("SSL_CERT_FILE");
  EXPECT_THROW(korvel::http_perform(r), HttpNetworkError);  // the system does not trust it

  setenv("SSL_CERT_FILE", ca.c_str(), 1);
  EXPECT_EQ(korvel::http_perform(r).status, 200);

  setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
  // This other CA does not vouch for the server, so a 200 is possible only if CURL_CA_BUNDLE wins.
  setenv("SSL_CERT_FILE", testpeers::test_tls().other_ca_file.c_str(), 1);
  EXPECT_EQ(korvel::http_perform(r).status, 200);  // CURL_CA_BUNDLE comes first
}

TEST_F(HttpsClientPeer, FailuresAreToldApart) {
  // Untrusted and wrong-name certificates fail while connecting.
  HttpRequest r = request("/api/v1/status");
  r.ca_file = testpeers::test_tls().other_ca_file;
  EXPECT_THROW(korvel::http_perform(r), HttpNetworkError);
  {
    FleetFake wrong(FleetFake::Tls::WrongHost);
    HttpRequest w = request("/api/v1/status");
    w.url = "https://127.0.0.1:" + std::to_string(wrong.port()) + "/api/v1/status";
    EXPECT_THROW(korvel::http_perform(w), HttpNetworkError);
  }
  // A listener that never accepts: the TLS handshake times out while connecting.
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The port stays zero, so the kernel picks a free one at bind and getsockname() reads it back.
    // Because the socket listens, the kernel completes the TCP connection without an accept, and
    // the client then waits for a handshake answer. The connect timeout therefore has to cover the
    // handshake as well.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    HttpRequest h = request("/");
    h.url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    h.connect_timeout_s = 0.3;
    EXPECT_THROW(korvel::http_perform(h), HttpNetworkError);
    close(fd);
  }
  // A server that takes the request and never answers: unexpected.
  fake.set_reply("GET", "/stall", ScriptedReply::stalling());
  HttpRequest s = request("/stall");
  s.read_timeout_s = 0.3;
  EXPECT_THROW(korvel::http_perform(s), HttpUnexpectedError);
  fake.release_stalled();
  // A server that trickles its reply keeps every wait short: the overall deadline ends it.
  ScriptedReply trickle;
  // Gaps of 50 ms never reach the 5 s read timeout, so only the 0.8 s deadline can stop this
  // transfer.
  trickle.trickle_ms = 50;
  fake.set_reply("GET", "/trickle", trickle);
  HttpRequest t = request("/trickle");
  t.deadline_s = 0.8;
  EXPECT_THROW(korvel::http_perform(t), HttpUnexpectedError);
  // An oversized body: unexpected, also when the body is not kept.
  fake.set_reply("GET", "/big", ScriptedReply::with(200, std::string(4096, 'x')));
  HttpRequest b = request("/big");
  b.max_body_bytes = 1000;
  EXPECT_THROW(korvel::http_perform(b), HttpUnexpectedError);
  // The limit counts received bytes, not stored ones: 4096 exceeds 1000 even when nothing is kept.
  // With 8192 the same reply passes and the body comes back empty.
  b.keep_body = false;
  EXPECT_THROW(korvel::http_perform(b), HttpUnexpectedError);
  b.max_body_bytes = 8192;
  EXPECT_EQ(korvel::http_perform(b).body, "");
}

TEST_F(HttpsClientPeer, UnusableRequestsFailBeforeConnecting) {
  testpeers::SignalFake plain;
  HttpRequest http = request("/v2/send");
  http.url = plain.base_url() + "/v2/send";
  EXPECT_THROW(korvel::http_perform(http), HttpUnexpectedError);  // HTTPS only here
  http.allowed_schemes = "http,https";
  http.method = "POST";
  EXPECT_EQ(korvel::http_perform(http).status, 201);

  HttpRequest inj = request("/api/v1/status");
  // The CR LF would end this header and start a second one, so the request has to be refused
  // before it is sent.
  inj.headers = {{"Authorization", "Bearer abc\r\nX-Evil: 1"}};
  try {
    korvel::http_perform(inj);
    ADD_FAILURE() << "no error";
  } catch (const HttpUnexpectedError& e) {
    // The error text must not repeat the header value, which carries a credential.
    EXPECT_EQ(std::string(e.what()).find("abc"), std::string::npos) << e.what();
  }
  HttpRequest port = request("/");
  port.url = "https://127.0.0.1:99999/";
  EXPECT_THROW(korvel::http_perform(port), HttpUnexpectedError);
  // The TLS server saw nothing, so the bad header was stopped before sending. The plain server's
  // single request is the one made after http was allowed.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(plain.requests().size(), 1u);
}

}  // namespace
