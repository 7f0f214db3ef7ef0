/*
 * Uploads one local file to S3, or to an S3-compatible endpoint, with a single signed PUT through
 * libcurl, and reports every failure as text in the result instead of throwing it. The request's
 * settings are checked first, then the object URL and headers are built, and the file is opened,
 * measured and hashed. Only then does libcurl stream the same descriptor. The read and seek
 * callbacks share one FileBody with the caller, which looks there afterwards for a local cause of
 * a failed transfer. Error replies are parsed for their code and message, and all failure texts
 * pass through one function that removes the secret.
 */
#include "core/platform/s3_put.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/base/errors.h"
#include "core/base/fileio.h"
#include "core/base/text.h"

namespace korvel {

namespace {

// S3's limit for one PutObject.
constexpr uint64_t kMaxSinglePutBytes = 5ULL * 1024 * 1024 * 1024;
// An error reply is a small XML document; more than this is not read.
constexpr size_t kMaxReplyBytes = 64 * 1024;
// Each element taken from an error reply is cut to this length.
constexpr size_t kMaxErrorPart = 400;

// curl_global_init must have run before the first easy handle exists. With call_once, uploads
// starting together on several threads wait for one initialisation instead of racing.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a blank becomes %20 and a two-byte UTF-8 character becomes two escapes. A
// "/" is escaped too (%2F), so a caller that wants to keep slashes must split the text first.
std::string encode_segment(std::string_view seg) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(seg.size() * 3);
  for (unsigned char c : seg) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Decides whether a bucket can stand as the first label of the host name. Dots are refused
// although S3 allows them, because a wildcard TLS certificate covers one label only; such buckets
// take the path-style URL.
bool is_lower_dns_label(std::string_view s) {
  if (s.size() < 3 || s.size() > 63) return false;
  for (unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return s.front() != '-' && s.back() != '-';
}

// The region is put unescaped into the host name and into the colon-separated signing string, so
// ".", "/" and ":" must not get through.
bool is_region_text(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Bucket names of every age S3 has accepted (older ones allowed capitals and underscores,
// and up to 255 characters). No name was ever allowed an empty label between dots: "." and
// ".." would also be taken for path steps in a path-style URL.
bool is_bucket_text(std::string_view s) {
  if (s.size() < 3 || s.size() > 255) return false;
  for (unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '.' || c == '_')) {
      return false;
    }
  }
  return s.front() != '.' && s.back() != '.' && s.find("..") == std::string_view::npos;
}

// CR or LF (a pasted line end) said as such, other C0 controls, DEL.
const char* control_problem(std::string_view s) {
  // This loop covers the whole text before other controls are looked for, so a text with a tab
  // followed by a line feed is still reported as holding a line break.
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n') return "holds a line break";
  }
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return "holds a control character";
  }
  return nullptr;
}

std::string invalid(std::string_view field, std::string_view why) {
  return "invalid " + std::string(field) + ": " + std::string(why);
}

// Call this only after is_bucket_text has refused the name: it returns a complaint whatever it is
// given, and merely picks the more exact one.
std::string bucket_problem(std::string_view bucket) {
  const char* why = control_problem(bucket);
  return invalid("bucket", why ? why : "is not an S3 bucket name");
}

// A base URL "http(s)://host[:port][/path]" without user, query or fragment, trailing
// slashes removed. Throws std::invalid_argument otherwise.
std::string checked_endpoint(const std::string& raw) {
  std::string url = strip(raw);
  auto sep = url.find("://");
  if (sep == std::string::npos) throw std::invalid_argument("S3 endpoint URL has no scheme");
  std::string scheme = to_lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    throw std::invalid_argument("S3 endpoint URL must use http or https");
  }
  // Bytes from 0x7F up are refused as well, so a host name with non-ASCII letters has to be given
  // in its ASCII form.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) throw std::invalid_argument("S3 endpoint URL holds blanks or control characters");
  }
  if (url.find_first_of("?#", sep + 3) != std::string::npos) {
    throw std::invalid_argument("S3 endpoint URL must not hold a query or fragment");
  }
  // The authority ends at the first slash: "h:9000/base/" gives "h:9000" here and "h:9000/base"
  // after trimming. An "@" further along in the path is therefore accepted.
  std::string rest = url.substr(sep + 3);
  std::string authority = rest.substr(0, rest.find('/'));
  // A user name or password in the URL would end up in error texts and logs.
  if (authority.find('@') != std::string::npos) {
    throw std::invalid_argument("S3 endpoint URL must not hold a user name or password");
  }
  // Tested before the slashes are trimmed, so the trimming below always stops at the host and
  // cannot empty the text.
  if (authority.empty()) throw std::invalid_argument("S3 endpoint URL has no host");
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return scheme + "://" + rest;
}

// One pass, so nothing is unescaped twice: "&amp;lt;" becomes "&lt;" and not "<". Numeric
// references and unknown entities stay as they are.
std::string xml_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool done = false;
      for (const auto& [ent, ch] : kEntities) {
        if (s.substr(i, ent.size()) == ent) {
          out.push_back(ch);
          // The loop's own ++i takes the last character: for "&lt;" this adds 3 and the loop adds
          // 1.
          i += ent.size() - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The text of the first <name>...</name> element, unescaped, control characters turned into
// blanks and cut to a bounded length.
std::string xml_element(std::string_view body, std::string_view name) {
  // Only a tag without attributes matches. A missing closing tag, as in a reply cut off at the
  // size limit, gives an empty text like a missing element.
  std::string open = "<" + std::string(name) + ">";
  std::string close = "</" + std::string(name) + ">";
  auto a = body.find(open);
  if (a == std::string_view::npos) return {};
  a += open.size();
  auto b = body.find(close, a);
  if (b == std::string_view::npos) return {};
  std::string text = xml_unescape(body.substr(a, b - a));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  text = decode_utf8(strip(text));
  // The cut counts bytes and may split a multi-byte character, hence the second decode_utf8 on the
  // shortened text.
  if (text.size() > kMaxErrorPart) text = decode_utf8(text.substr(0, kMaxErrorPart)) + "...";
  return text;
}

struct CurlHandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Upload state shared by the callbacks and s3_put_object. The descriptor is borrowed, and offset
// never exceeds size. shrank and read_errno record why read_body aborted, since libcurl itself
// only learns that it did.
struct FileBody {
  int fd = -1;
  uint64_t size = 0;
  uint64_t offset = 0;
  bool shrank = false;
  int read_errno = 0;
};

// Hands libcurl the next piece, at most up to the size measured before hashing, so bytes appended
// to the file later are not sent. Returning 0 means the end of the body, which is why a premature
// end of file must abort instead.
size_t read_body(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* body = static_cast<FileBody*>(userdata);
  uint64_t left = body->size - body->offset;
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(size) * nitems));
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = ::pread(body->fd, buf, want, static_cast<off_t>(body->offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    body->read_errno = errno;
    return CURL_READFUNC_ABORT;
  }
  if (n == 0) {
    // The file is shorter than when it was hashed: the signed payload hash no longer fits.
    body->shrank = true;
    return CURL_READFUNC_ABORT;
  }
  body->offset += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

// libcurl calls this to rewind when it has to send the body again, for example after a reused
// connection turns out to be dead. Moving offset is enough, because read_body uses pread. An
// offset equal to size is valid and leaves nothing to send.
int seek_body(void* userdata, curl_off_t offset, int origin) {
  auto* body = static_cast<FileBody*>(userdata);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > body->size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  body->offset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t collect_reply(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* reply = static_cast<std::string*>(userdata);
  size_t n = size * nmemb;
  // Keeps what still fits: with 65,000 bytes held, a chunk of 1,000 adds 536. The full n is
  // returned all the same, because a smaller count would make libcurl fail the transfer and hide
  // the HTTP error.
  if (reply->size() < kMaxReplyBytes) reply->append(ptr, std::min(n, kMaxReplyBytes - reply->size()));
  return n;
}

// Hex SHA-256 of the first `size` bytes of `fd`; "" with errno set on a read failure or a
// file shorter than `size`.
std::string sha256_hex_of(int fd, uint64_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    // The caller turns errno into the error text, and OpenSSL does not set it.
    errno = ENOMEM;
    return {};
  }
  std::string buf(64 * 1024, '\0');
  uint64_t off = 0;
  // An empty file skips the loop and still yields the 64-digit hash of no data, so an empty result
  // always means failure. pread leaves the file position alone, and the upload keeps its own
  // offset.
  while (off < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) {
      // Reaching the end of a file sets no errno, so one is supplied for the caller's message.
      errno = EIO;
      return {};
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    off += static_cast<uint64_t>(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0x0F]);
  }
  return hex;
}

// Accepts the characters of an HTTP header name. A colon or blank would move the point where the
// name ends.
bool is_header_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Loopback is never reached through a proxy, whatever the environment says; the names the
// environment already excludes stay excluded.
std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  // The lower-case variable wins and an empty one counts as unset. The list has to be copied
  // because setting CURLOPT_NOPROXY makes libcurl ignore the environment's own.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

long to_ms(double seconds, long fallback) {
  if (!std::isfinite(seconds) || seconds <= 0) return fallback;
  // Rounding up keeps a tiny timeout from becoming 0, which libcurl reads as "use the default":
  // 0.0004 s gives 1 ms. The cap keeps the result within a 32-bit long.
  double ms = std::ceil(seconds * 1000.0);
  return ms > 2.0e9 ? 2000000000L : static_cast<long>(ms);
}

// Every error return of s3_put_object goes through here. A status of 0 means that no HTTP response
// was received.
S3PutResult failure(std::string text, const std::string& secret, long status = 0) {
  S3PutResult r;
  r.ok = false;
  r.http_status = status;
  // No error text may carry the secret, whatever a peer chose to echo.
  r.error = scrub_secrets(std::move(text), {secret});
  return r;
}

}  // namespace

std::string s3_settings_problem(std::string_view bucket, std::string_view region,
                                std::string_view access_key_id, std::string_view secret_access_key,
                                std::string_view prefix) {
  // The key id is written into the Authorization header as it stands (curl checks nothing):
  // a line break there ends the header, and a blank, "/" or "," cuts the Credential field.
  if (const char* why = control_problem(access_key_id)) return invalid("aws_access_key_id", why);
  if (access_key_id.find_first_of(" /,") != std::string_view::npos) {
    return invalid("aws_access_key_id", "holds a blank, '/' or ','");
  }
  // The secret only keys the signature and never travels; a control character in it (a NUL
  // would even cut it short) can only be a pasting slip that fails every signature.
  if (const char* why = control_problem(secret_access_key)) return invalid("aws_secret_access_key", why);
  // Checks run in a fixed order and the first problem is the one reported. An empty return means
  // that the settings passed.
  if (!is_bucket_text(bucket)) return bucket_problem(bucket);
  if (const char* why = control_problem(region)) return invalid("region", why);
  if (!is_region_text(region)) return invalid("region", "is not a region name");
  // Any other byte of the prefix is percent-encoded into the key.
  if (const char* why = control_problem(prefix)) return invalid("prefix", why);
  return {};
}

namespace detail {

// Escapes the parts between slashes and keeps the slashes, so "a b/c+d" becomes "a%20b/c%2Bd".
// Empty parts survive: "a//b" stays as it is, since S3 treats it as a different key from "a/b".
std::string s3_encode_key(std::string_view key) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    out += encode_segment(key.substr(start, slash == std::string_view::npos ? key.npos : slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string s3_endpoint_from_env() {
  for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    const char* v = std::getenv(name);
    // A value of nothing but blanks counts as unset, so the general variable still gets its turn.
    if (v && *v && !strip(v).empty()) return strip(v);
  }
  return {};
}

std::string s3_object_url(const std::string& bucket, const std::string& key,
                          const std::string& region, const std::string& endpoint_url) {
  if (bucket.empty()) throw std::invalid_argument("no S3 bucket given");
  if (!is_bucket_text(bucket)) throw std::invalid_argument(bucket_problem(bucket));
  if (key.empty()) throw std::invalid_argument("no S3 object key given");
  std::string path_key = s3_encode_key(key);
  if (!endpoint_url.empty()) {
    // A custom endpoint always gets the path-style form, which needs no DNS name per bucket. The
    // region is not part of this URL but still enters the signature.
    return checked_endpoint(endpoint_url) + "/" + encode_segment(bucket) + "/" + path_key;
  }
  if (!is_region_text(region)) throw std::invalid_argument(invalid("region", "is not a region name"));
  // The AWS regions in China live under their own domain.
  std::string domain = starts_with(region, "cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  if (is_lower_dns_label(bucket)) {
    return "https://" + bucket + ".s3." + region + "." + domain + "/" + path_key;
  }
  return "https://s3." + region + "." + domain + "/" + encode_segment(bucket) + "/" + path_key;
}

std::string s3_error_from_body(std::string_view body) {
  std::string code = xml_element(body, "Code");
  std::string message = xml_element(body, "Message");
  // An empty result tells the caller that the body was no S3 error document, so it falls back to
  // the bare status.
  if (code.empty() && message.empty()) return {};
  if (code.empty()) code = "Unknown";
  std::string out = "An error occurred (" + code + ") when calling the PutObject operation";
  if (!message.empty()) out += ": " + message;
  return out;
}

}  // namespace detail

S3PutResult s3_put_object(const S3PutRequest& req) {
  const std::string& secret = req.secret_access_key;
  if (req.access_key_id.empty() || secret.empty()) return failure("no AWS credentials given", secret);
  if (req.bucket.empty()) return failure("no S3 bucket given", secret);
  std::string problem = s3_settings_problem(req.bucket, req.region, req.access_key_id, secret);
  if (!problem.empty()) return failure(problem, secret);
  std::string url;
  try {
    // An endpoint in the request wins over the environment; when both are empty, the AWS host is
    // derived from the region.
    std::string endpoint = req.endpoint_url.empty() ? detail::s3_endpoint_from_env() : req.endpoint_url;
    url = detail::s3_object_url(req.bucket, req.key, req.region, endpoint);
  } catch (const std::invalid_argument& e) {
    return failure(e.what(), secret);
  }

  std::vector<std::string> headers;
  for (const auto& [name, value] : req.extra_headers) {
    // A line break would start another header, and libcurl takes a name with nothing after the
    // colon as an order to drop that header, so empty values are refused.
    if (!is_header_token(name) || value.empty() || value.find_first_of("\r\n") != std::string::npos) {
      return failure(format("invalid extra header: %r", name), secret);
    }
    headers.push_back(name + ": " + value);
  }
  for (const std::string* v : {&req.content_type, &req.server_side_encryption}) {
    if (v->find_first_of("\r\n") != std::string::npos) return failure("invalid header value", secret);
  }

  std::string open_error;
  // This one descriptor serves the size check, the hash and the upload, so all three see the same
  // file even if the path is replaced meanwhile.
  const int fd = open_regular_beneath(root_to_act_beneath(req.local_root, req.local_path), req.local_path,
                                      O_RDONLY, 0, open_error);
  if (fd < 0) return failure(open_error, secret);
  // Declared before the curl handle and so destroyed after it: the file stays open as long as the
  // handle exists.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(os_error_text(errno, req.local_path), secret);
  if (!S_ISREG(st.st_mode)) return failure(format("not a regular file: %r", req.local_path), secret);
  FileBody body;
  body.fd = fd;
  // The size is fixed here for the hash, the announced length and the callbacks, which must all
  // agree.
  body.size = static_cast<uint64_t>(st.st_size);
  if (body.size > kMaxSinglePutBytes) {
    return failure(format("file too large for one S3 PUT (%d bytes): %r",
                          static_cast<long long>(body.size), req.local_path),
                   secret);
  }
  // Reads the whole file once before any connection is made, so this time does not count against
  // the transfer deadline.
  std::string payload_hash = sha256_hex_of(fd, body.size);
  if (payload_hash.empty()) return failure(os_error_text(errno, req.local_path), secret);

  // The body is streamed through a callback, so libcurl cannot hash it before signing; it takes
  // the payload hash from this header.
  headers.push_back("x-amz-content-sha256: " + payload_hash);
  if (!req.server_side_encryption.empty()) {
    headers.push_back("x-amz-server-side-encryption: " + req.server_side_encryption);
  }
  if (!req.content_type.empty()) headers.push_back("Content-Type: " + req.content_type);

  global_init_once();
  std::unique_ptr<CURL, CurlHandleDeleter> curl(curl_easy_init());
  if (!curl) return failure("could not create a curl handle", secret);
  std::unique_ptr<curl_slist, CurlListDeleter> list;
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) return failure("out of memory", secret);
    (void)list.release();
    // curl_slist_append returns the head of the list, the same pointer as before from the second
    // header on. Without the release above, reset would free the list just extended. If the append
    // fails, the old list is still owned and gets freed.
    list.reset(next);
  }

  std::string reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Provider, region and service are spelled out because a custom endpoint's host name need not
  // reveal them.
  std::string sigv4 = "aws:amz:" + req.region + ":s3";
  std::string no_proxy = no_proxy_list();
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The signature covers the host, so it would not hold at a redirect's target. A 3xx reply is
  // reported as a failure below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // The key was encoded segment by segment: "." and ".." segments are object names here.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  // With the length known, libcurl sends Content-Length instead of a chunked body.
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(h, CURLOPT_READDATA, &body);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seek_body);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &body);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_reply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  // With SigV4 set, these two are the signing key pair, not a Basic login.
  curl_easy_setopt(h, CURLOPT_USERNAME, req.access_key_id.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, secret.c_str());
  long connect_ms = to_ms(req.connect_timeout_s, 10000);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  // The limit covers the whole transfer, connecting included. At the 300-second fallback, a file
  // of 5 GiB needs about 18 MB per second.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(req.deadline_s, 300000));

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // Local causes come first: after an abort by read_body, libcurl's own text would only say that
    // a callback stopped the transfer.
    if (body.shrank) return failure(format("file shrank during the upload: %r", req.local_path), secret, status);
    if (body.read_errno != 0) return failure(os_error_text(body.read_errno, req.local_path), secret, status);
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return failure(decode_utf8(strip(text)), secret, status);
  }
  // CURLE_OK means only that the HTTP exchange finished; refusals such as 403 arrive here with
  // their reply collected.
  if (status < 200 || status >= 300) {
    std::string text = detail::s3_error_from_body(reply);
    if (text.empty()) text = format("An error occurred (%d) when calling the PutObject operation", status);
    return failure(text, secret, status);
  }
  S3PutResult ok;
  ok.ok = true;
  ok.http_status = status;
  return ok;
}

}  // namespace korvel
