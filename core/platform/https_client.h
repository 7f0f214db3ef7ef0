// One small HTTP(S) client over libcurl, for the fleet-server link and the Signal gateway.
//
// Every request:
// - checks the server's certificate and its name against the host, always, against the
//   system's trusted authorities or the bundle named by CURL_CA_BUNDLE or SSL_CERT_FILE
//   (libcurl reads neither by itself), or against an explicit bundle file;
// - never follows a redirect (a bearer token must not travel to another host); a 3xx reply
//   is returned as it is;
// - uses a new connection, closed after the reply, and no proxy;
// - is bounded: connecting (name lookup, TCP, TLS) and every wait for data each by their
//   own time-out, the whole exchange by an overall deadline; reply bodies by a size cap;
// - never writes anything to any log or stream, and no error text holds a header value or
//   the request body (bearer tokens, phone numbers).
//
// Outcomes, told apart the way the callers report them:
// - a reply (any status): returned;
// - HttpNetworkError: a failure up to and including the sending of the request (name
//   lookup, connection, TLS handshake or certificate check, sending, time-out while
//   connecting);
// - HttpUnexpectedError: everything else (a time-out or broken connection while waiting for
//   or reading the reply, an oversized reply, an unusable URL: a host that is not a host
//   name or IP literal, a port that is not 1-65535 in digits; these fail before any
//   connection is made).
// perform() is thread-safe and blocks only within those bounds.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

class HttpNetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpUnexpectedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // scheme://host[:port]/path[?query]
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // POST only
  // "https" allows only HTTPS; "http,https" allows both.
  std::string allowed_schemes = "https";
  double connect_timeout_s = 10.0;  // name lookup, TCP connect and TLS handshake
  double read_timeout_s = 10.0;     // each wait for data from the server
  double deadline_s = 60.0;         // the whole exchange
  size_t max_body_bytes = 8u << 20;
  bool keep_body = true;  // false: the reply body is read (within the cap) and discarded
  std::string ca_file;    // empty: CURL_CA_BUNDLE, then SSL_CERT_FILE, then the system's
};

struct HttpResponse {
  long status = 0;
  std::string body;  // raw bytes; empty when keep_body was false
};

// Sends the request once. Returns the reply whatever its status; throws HttpNetworkError
// or HttpUnexpectedError as described above. Never throws anything else except
// std::bad_alloc.
HttpResponse http_perform(const HttpRequest& request);

// The bundle of trusted authorities the environment names (CURL_CA_BUNDLE, then
// SSL_CERT_FILE; an empty variable counts as unset), or "".
std::string ca_bundle_from_environment();

// Checks a URL's authority the way http_perform does: returns "" when the URL is usable,
// else the reason (which never holds the URL's path or query).
std::string check_http_url(const std::string& url, const std::string& allowed_schemes);

// Checks a host and a port before they are put into a URL: the host must be a host name,
// a dotted IPv4 literal or a bracketed IPv6 literal, the port empty (the scheme's default)
// or 1-65535 in digits. Returns "" when both are usable, else the reason.
std::string check_host_and_port(const std::string& host, const std::string& port);

// Percent-encodes UTF-8 text for a query value: every byte except A-Z a-z 0-9 - . _ ~
// becomes %XX with upper-case hex digits.
std::string percent_encode(std::string_view text);

// The JSON text of a request body as the fleet server and the Signal gateway get it: keys
// in insertion order, ", " between items and ": " after keys, no line breaks, strings with
// \" \\ \b \f \n \r \t and every other character below U+0020 or above U+007E as \u00XX
// (above U+FFFF as a surrogate pair), so the text is pure ASCII. Invalid UTF-8 in a string
// is read as U+FFFD. Integers in decimal, floats in their shortest round-trip form
// (Infinity, -Infinity, NaN for the non-finite ones), null for a null value.
std::string ascii_json(const nlohmann::ordered_json& value);

}  // namespace korvel
