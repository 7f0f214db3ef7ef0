/*
 * Performs one blocking HTTP or HTTPS exchange over libcurl and prepares the text that goes into
 * it: checked URLs, percent-encoded values and ASCII JSON. http_perform refuses a bad URL, method
 * or header before it creates a curl handle, then drives one easy handle through a private multi
 * handle, so that its own loop can limit each silence as well as the total time. The curl
 * callbacks and that loop share one Transfer, which holds the body, byte counts and time of last
 * activity. Afterwards the curl result, the oversize flag and the connected state decide between a
 * reply and the two exception types.
 */
#include "core/platform/https_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/base/text.h"

namespace korvel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Concurrent first requests wait here until the one initialisation has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The underscore is no part of a strict host name, but container networks resolve service
// names that hold one (a Signal gateway is often reached that way); it cannot change the
// shape of a URL.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A DNS host name (which includes a dotted IPv4 literal): labels of letters, digits,
// hyphens and underscores, 1-63 bytes each, not beginning or ending with a hyphen, 253 bytes
// at most.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const auto& label : split(host, ".")) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_name_char)) return false;
  }
  return true;
}

// Filled in by check_url only on success; after a reason was returned the fields still hold their
// defaults.
struct UrlParts {
  std::string scheme;
  bool bracketed_v6 = false;
};

// "" when usable; the reason otherwise. Reasons name only the scheme, host and port.
std::string check_url(const std::string& url, const std::string& allowed_schemes,
                      UrlParts* parts) {
  // The scan covers path and query too, so text outside printable ASCII must be percent-encoded
  // before it gets here.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) return "the URL holds a blank, control or non-ASCII character";
  }
  const auto sep = url.find("://");
  if (sep == std::string::npos) return "the URL has no scheme";
  const std::string scheme = to_lower(url.substr(0, sep));
  bool allowed = false;
  for (const auto& s : split(allowed_schemes, ",")) {
    if (strip(s) == scheme) allowed = true;
  }
  if (!allowed) return "scheme '" + scheme + "' is not allowed here";
  const auto rest_start = sep + 3;
  auto auth_end = url.find_first_of("/?#", rest_start);
  if (auth_end == std::string::npos) auth_end = url.size();
  const std::string authority = url.substr(rest_start, auth_end - rest_start);
  // Tested before host and port are split: "user:pw@host" would otherwise fail as port 'pw@host',
  // and that reason would quote the password.
  if (authority.find('@') != std::string::npos) return "the URL names a user";
  std::string host;
  std::string port;
  bool has_port = false;
  bool v6 = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return "unclosed IPv6 literal in the URL";
    host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "junk after the IPv6 literal in the URL";
      has_port = true;
      port = after.substr(1);
    }
    in6_addr addr{};
    if (inet_pton(AF_INET6, host.c_str(), &addr) != 1) {
      return "host '" + host + "' is not a host name or IP literal";
    }
    v6 = true;
  } else {
    // Splitting at the first colon refuses IPv6 without brackets: "2001:db8::1" leaves the port
    // "db8::1", which is not all digits.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
    if (!is_host_name(host)) return "host '" + host + "' is not a host name or IP literal";
  }
  // An empty port after the colon addresses the scheme's default port.
  if (has_port && !port.empty()) {
    // At most five digits reach strtol, so it sees 99999 at the largest and cannot overflow. "0"
    // and "65536" then fail on the range.
    const bool digits = port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const long value = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
    if (!digits || value < 1 || value > 65535) {
      return "port '" + port + "' is not a number from 1 to 65535";
    }
  }
  if (parts) {
    parts->scheme = scheme;
    parts->bracketed_v6 = v6;
  }
  return "";
}

// A CR or LF would let a value start a header line of its own, and a NUL would cut the line short,
// as curl_slist_append takes a C string.
bool header_text_ok(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// State of one exchange, reached by the callbacks through their user pointer. They run inside
// curl_multi_perform on the calling thread, so no lock is needed; the object and the request it
// points at must stay in place while the transfer runs.
struct Transfer {
  const HttpRequest* req = nullptr;
  std::string body;
  size_t received = 0;
  bool oversize = false;
  SteadyClock::time_point last_activity;
  curl_off_t uploaded = 0;
};

// Counts a piece before storing it, so the piece that crosses the cap is never appended, while a
// body of exactly max_body_bytes passes. The cap holds even when keep_body is false.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = SteadyClock::now();
  t->received += len;
  if (t->received > t->req->max_body_bytes) {
    t->oversize = true;
    return 0;  // aborts the transfer
  }
  if (t->req->keep_body) t->body.append(data, len);
  return len;
}

// Header lines are not kept; each one only restarts the read time-out.
size_t on_header(char*, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->last_activity = SteadyClock::now();
  return size * n;
}

// Curl also calls this when nothing moves, so the clock restarts only when ulnow has grown.
// Received data is already noted by the body and header callbacks.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow > t->uploaded) {
    t->uploaded = ulnow;
    t->last_activity = SteadyClock::now();
  }
  (void)dlnow;
  return 0;
}

// Failures up to and including the sending of the request. CURLE_OPERATION_TIMEDOUT is left out
// because it can come before or after connecting; http_perform settles it with its connected flag.
bool is_network_code(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SEND_ERROR:
      return true;
    default:
      return false;
  }
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Zero, negative, NaN and infinite input become 1 ms, because curl reads 0 as its default or as no
// limit; infinity therefore means the shortest time-out, not none. The cap keeps the result within
// a 32-bit long.
long to_ms(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return 1;
  return static_cast<long>(std::min(seconds * 1000.0, 2.0e9));
}

}  // namespace

std::string ca_bundle_from_environment() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

std::string check_http_url(const std::string& url, const std::string& allowed_schemes) {
  return check_url(url, allowed_schemes, nullptr);
}

std::string check_host_and_port(const std::string& host, const std::string& port) {
  UrlParts parts;
  // Anything that would change the URL's shape fails the authority check below.
  if (host.find_first_of("/?#@") != std::string::npos) {
    return "host '" + host + "' is not a host name or IP literal";
  }
  // Brackets and colons must be refused before joining: host "[" and port ":1]" would otherwise
  // combine into the valid "[::1]".
  if (port.find_first_of("/?#@:[]") != std::string::npos) {
    return "port '" + port + "' is not a number from 1 to 65535";
  }
  // A colon within the host is caught here: "a:80" with port "443" gives the port part "80:443",
  // which is not all digits.
  return check_url("https://" + host + ":" + port + "/", "https", &parts);
}

HttpResponse http_perform(const HttpRequest& req) {
  UrlParts parts;
  const std::string url_problem = check_url(req.url, req.allowed_schemes, &parts);
  if (!url_problem.empty()) throw HttpUnexpectedError("unusable server URL: " + url_problem);
  if (req.method != "GET" && req.method != "POST") {
    throw HttpUnexpectedError("unsupported HTTP method " + req.method);
  }
  global_init_once();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // Appending to an existing list returns the same head, so the old pointer is released rather
    // than freed before reset takes it back. On failure null is returned and headers still owns
    // the untouched list.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(next);
  };
  // Headers libcurl would add on its own and that nobody here needs: Accept, and Expect,
  // which would make a larger POST wait for a 100 Continue.
  add_header("Accept:");
  add_header("Expect:");
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || !header_text_ok(name) || name.find(':') != std::string::npos) {
      throw HttpUnexpectedError("unusable request header name");
    }
    // The value is never quoted: it may be a bearer token.
    if (!header_text_ok(value)) {
      throw HttpUnexpectedError("request header " + name + " holds a line break");
    }
    add_header(name + ": " + value);
  }

  // Both handles are declared after headers and so are cleaned up before it; CURLOPT_HTTPHEADER
  // stores only the pointer to that list.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw HttpUnexpectedError("cannot set up an HTTP transfer");
  CURL* e = easy.get();

  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string ca_file = req.ca_file.empty() ? ca_bundle_from_environment() : req.ca_file;
  const std::string protocols = parts.scheme;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Curl is held to the one scheme this URL uses, not to the whole allowed list.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
  // Keeps curl from using signals for time-outs, which does not go together with threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to name the URL's host; the chain check alone would accept a valid
  // certificate issued for another host.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) {
    // A named bundle replaces the system's authorities: this libcurl also reads a CA folder
    // by default, which would otherwise be trusted alongside it.
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(req.connect_timeout_s));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, to_ms(req.deadline_s));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "trelane");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Curl calls on_progress only with this at 0; without it, a long upload would run into the read
  // time-out.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit size lets the body hold NUL bytes. CURLOPT_POSTFIELDS does not copy, so
    // req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  // The chosen time turns non-zero when its stage is complete: the TLS handshake for https, the
  // TCP connect for http. A stalled handshake thus still counts as not connected.
  const CURLINFO connected_info =
      parts.scheme == "https" ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T;
  auto is_connected = [&] {
    curl_off_t us = 0;
    return curl_easy_getinfo(e, connected_info, &us) == CURLE_OK && us > 0;
  };

  curl_multi_add_handle(multi.get(), e);
  const auto start = SteadyClock::now();
  const auto deadline = start + std::chrono::milliseconds(to_ms(req.deadline_s));
  const auto read_timeout = std::chrono::milliseconds(to_ms(req.read_timeout_s));
  bool connected = false;
  CURLcode rc = CURLE_OK;
  bool done = false;
  // The result is fetched before the limits are checked, so an exchange that finishes in this
  // round is not reported as timed out by the loop.
  while (!done) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), e);
      throw HttpUnexpectedError(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    const auto now = SteadyClock::now();
    // Silence is measured only from here on; until then the connect time-out applies. Without the
    // reset, an unset last_activity could look like a long silence.
    if (!connected && is_connected()) {
      connected = true;
      t.last_activity = now;
    }
    if (connected && now - t.last_activity >= read_timeout) {
      curl_multi_remove_handle(multi.get(), e);
      // With 3000 of 5000 body bytes uploaded the request is still going out, a network error;
      // after all 5000, or for a GET, the silence belongs to the reply.
      const bool sending = req.method == "POST" && t.uploaded < static_cast<curl_off_t>(req.body.size());
      const std::string what = format("timed out after %.1f s without data from the server",
                                      req.read_timeout_s);
      if (sending) throw HttpNetworkError("sending the request " + what);
      throw HttpUnexpectedError("waiting for the reply " + what);
    }
    if (now >= deadline + std::chrono::milliseconds(200)) {
      // libcurl's own overall time-out should have ended the transfer already.
      curl_multi_remove_handle(multi.get(), e);
      if (!connected) throw HttpNetworkError("connecting timed out");
      throw HttpUnexpectedError("the exchange took longer than its deadline");
    }
    // Socket activity ends the poll early; 100 ms is only the longest gap between two looks at the
    // limits.
    long wait_ms = 100;
    if (connected) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          read_timeout - (now - t.last_activity));
      // The 1 makes up for the fraction duration_cast drops: with 40.7 ms left it waits 41, so the
      // next round falls after the limit and not just short of it.
      wait_ms = std::clamp<long>(left.count() + 1, 1, wait_ms);
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);
  // A transfer can connect and finish within one curl_multi_perform, and the loop then ends before
  // it updates the flag.
  if (!connected) connected = is_connected();

  const std::string description = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
  // CURLOPT_FAILONERROR is not set, so a 302 or 404 also arrives here as a reply.
  if (rc == CURLE_OK) {
    HttpResponse resp;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
    resp.body = std::move(t.body);
    return resp;
  }
  // Comes before the result code, since the abort in on_body shows up as a general write error
  // that does not mention the cap.
  if (t.oversize) {
    throw HttpUnexpectedError(format("the reply body is larger than %d bytes",
                                     static_cast<long long>(req.max_body_bytes)));
  }
  if (is_network_code(rc)) throw HttpNetworkError(description);
  // Once connected, the request may already have reached the server, so a later time-out is not
  // reported as a network error.
  if (rc == CURLE_OPERATION_TIMEDOUT && !connected) throw HttpNetworkError(description);
  throw HttpUnexpectedError(description);
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The byte 0xE9 gives 14 and 9, hence "%E9". Being unsigned, c keeps both indexes within 0
      // to 15.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

// The mask keeps the output at four digits, so six characters and the terminator fit into buf.
void append_u_escape(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xffffu);
  out += buf;
}

// Making the text valid UTF-8 first is what lets the loop take each length from the lead byte
// without checking the bytes after it.
void write_json_string(std::string& out, const std::string& raw) {
  const std::string s = is_valid_utf8(raw) ? raw : decode_utf8(raw);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    unsigned cp = 0;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xe0) == 0xc0) {
      cp = c & 0x1f;
      len = 2;
    } else if ((c & 0xf0) == 0xe0) {
      cp = c & 0x0f;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    // The bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9.
    for (size_t k = 1; k < len && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    }
    i += len;
    // Each continue goes on with the while loop, and i has already moved past this character.
    // Quote and backslash must be caught here because they lie in the printable range below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7e) {
      out.push_back(static_cast<char>(cp));
    } else if (cp > 0xffff) {
      // U+1F600 gives v = 0xF600, so the pair is 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
      // 0xDE00.
      const unsigned v = cp - 0x10000;
      append_u_escape(out, 0xd800 + (v >> 10));
      append_u_escape(out, 0xdc00 + (v & 0x3ff));
    } else {
      append_u_escape(out, cp);
    }
  }
  out.push_back('"');
}

// Appends one value to out and calls itself for items and members, so the recursion goes as deep
// as the value is nested.
void write_json(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<long long>());
      return;
    // Kept apart from signed integers, as values above 9223372036854775807 do not fit into long
    // long.
    case T::number_unsigned:
      out += std::to_string(v.get<unsigned long long>());
      return;
    case T::number_float: {
      const double d = v.get<double>();
      // Non-finite numbers are written by name, where the library's own dump() would write null.
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += float_repr(d);
      return;
    }
    case T::string:
      write_json_string(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        write_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        write_json_string(out, key);
        out += ": ";
        write_json(out, item);
      }
      out.push_back('}');
      return;
    }
    // The exception drops the half-written text, since ascii_json holds it in a local string.
    case T::binary:
      throw std::invalid_argument("binary values cannot be written as JSON text");
  }
}

}  // namespace

std::string ascii_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

}  // namespace korvel
