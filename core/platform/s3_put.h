// One S3 PutObject of a local file, signed with AWS Signature V4 by libcurl.
//
// Why our own: the AWS SDK is not packaged here, and one signed PUT is all the service needs
// (recordings, the diagnostics log bundle). libcurl 7.88 signs the request itself
// (CURLOPT_AWS_SIGV4); this layer supplies what that version leaves to the caller:
// - the payload hash header `x-amz-content-sha256` (SHA-256 of the body, computed here),
//   which curl then signs;
// - the object key percent-encoded segment by segment (every byte outside A-Za-z0-9-_.~ as
//   %XX with upper-case hex, "/" kept between segments) and sent exactly as encoded: no
//   dot-segment removal, no merging of slashes;
// - no header-removal entries (such as "Expect:"): curl 7.88 would sign them without sending
//   them, and S3 rejects the request.
//
// Size. The whole file goes in one PUT. Files larger than one PUT allows (5 GiB) are not
// expected here (recordings and log bundles are small); such a file is refused before
// anything is sent. There is no multipart upload.
//
// Endpoint. The standard regional endpoint of the region and bucket
// (https://BUCKET.s3.REGION.amazonaws.com/KEY; path style https://s3.REGION.amazonaws.com/
// BUCKET/KEY for a bucket name that is not a plain DNS label, e.g. one with a dot), unless
// the environment names another one: AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL, the
// variables every AWS SDK honours. A named endpoint (http or https, no user name, no query)
// is addressed in path style: ENDPOINT/BUCKET/KEY. The environment is read at every call.
//
// Secrets. The secret key goes to curl only as the signing password. Curl's verbose output
// is never enabled, and no error text holds the secret, the signature or the Authorization
// header: an S3 error reply is reduced to its <Code> and <Message> (real S3 echoes the
// provided signature in other elements of the same reply).
//
// Blocking and threads. s3_put_object blocks the calling thread for at most the connect
// time-out plus the rest of the overall deadline; it keeps no state between calls and may
// run on several threads at once (each call uses its own curl handle). Redirects are never
// followed. Never throws (allocation failure aside): every failure is in the result.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

struct S3PutRequest {
  std::string bucket;
  std::string key;          // the object key as text, not encoded; no leading "/"
  std::string local_path;   // the file sent as the object's body
  // The folder (others may write below it) that local_path lies below: the file is opened
  // beneath it, no link followed on the way (see open_regular_beneath). Empty: only a link
  // at local_path itself is refused.
  std::string local_root;
  std::string region;       // e.g. "eu-central-1"; signs the request and picks the endpoint
  std::string access_key_id;
  std::string secret_access_key;
  // Content-Type of the object; empty sends none (S3 then stores binary/octet-stream).
  std::string content_type;
  // Server-side encryption asked of S3 (`x-amz-server-side-encryption`); empty asks none.
  std::string server_side_encryption = "AES256";
  // More headers, each sent and signed (e.g. {"x-amz-meta-scanner", "A"}). A name must be a
  // token and a value must not hold CR or LF; an empty value is refused (curl 7.88 would
  // turn it into a removal entry).
  std::vector<std::pair<std::string, std::string>> extra_headers;
  // Base URL of the S3 service (scheme, host, optional port), overriding the environment
  // and the regional endpoint; empty: see Endpoint above.
  std::string endpoint_url;
  double connect_timeout_s = 10.0;  // TCP and TLS set-up
  double deadline_s = 300.0;        // the whole request, set-up included
};

struct S3PutResult {
  bool ok = false;        // the object is stored (HTTP 2xx)
  long http_status = 0;   // the reply's status; 0 when no reply came
  // Empty on success. Otherwise one line for a log and the database, e.g.
  // "An error occurred (SignatureDoesNotMatch) when calling the PutObject operation: The
  // request signature we calculated does not match ..." or "Failed to connect to
  // 127.0.0.1 port 9 after 0 ms: Couldn't connect to server". Never holds a secret.
  std::string error;
};

// Uploads `req.local_path` to `req.bucket` under `req.key`. See the file comment. Before
// anything else it refuses, with the text of s3_settings_problem, a key id, secret, bucket
// or region that cannot go into a request; nothing is then sent.
S3PutResult s3_put_object(const S3PutRequest& req);

// Why the values that address and sign a request cannot be used, as one line
// "invalid FIELD: REASON" naming the first bad field as the settings and the credentials
// file name it (aws_access_key_id, aws_secret_access_key, bucket, region, prefix), or ""
// when all of them can. Never shows a value. Refused:
// - in every field: CR, LF and the other control characters (0x00-0x1F, 0x7F);
// - in the key id also a blank, "/" and "," (it is written into the Authorization header);
// - a bucket that is not an S3 bucket name of any age: 3 to 255 letters, digits, ".", "-"
//   or "_", no empty label between dots;
// - a region other than lower-case letters, digits and "-" (1 to 64 of them).
// An empty key id, secret or prefix passes (a missing key pair is the caller's to report);
// an empty bucket or region does not. Everything else passes: the secret (e.g. "/", "+", blanks)
// never travels, and the prefix is percent-encoded into the key. Never throws.
std::string s3_settings_problem(std::string_view bucket, std::string_view region,
                                std::string_view access_key_id, std::string_view secret_access_key,
                                std::string_view prefix = {});

namespace detail {
// The key as sent in the URL path: each "/"-separated segment percent-encoded (see above).
std::string s3_encode_key(std::string_view key);
// The endpoint named by the environment (AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL; empty
// values count as unset), or "" when none is named.
std::string s3_endpoint_from_env();
// The full URL of the object. Throws std::invalid_argument (with a text free of secrets) for
// an empty bucket or key, a region or bucket that cannot be part of a host name, or an
// endpoint that is not a plain http(s) base URL.
std::string s3_object_url(const std::string& bucket, const std::string& key,
                          const std::string& region, const std::string& endpoint_url);
// "<Code>" and "<Message>" of an S3 error reply as the error line above; "" when the body
// holds neither.
std::string s3_error_from_body(std::string_view body);
}  // namespace detail

}  // namespace korvel
