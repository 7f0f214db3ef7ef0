// The encrypted credentials file may be damaged on disk or replaced. Each input is tried
// two ways: as the whole file (its first byte even), or (first byte odd) as the JSON
// payload of a well-made file sealed here with a fixed key, so that the payload reader is
// reached too. The key is a small throw-away key made for this program only: it opens
// nothing anywhere else.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/logger.h"
#include "core/s3_creds.h"

namespace {

const char kTestKey[] = R"(
-----BEGIN RSA PRIVATE KEY-----
MIICWwIBAAKBgQCYq0LrcfkUtg3r65Au4lwwQoON22X32HWgIhoiNdA22wkuGaWA
U+puWSnMl4rfnnqg2WgHmw/PrT3M9hdrqTR0JM/rpSLF8vzrQHB/FF0QwnPpXhRk
/jTYmRxtAQyUCPkBwXCZ0yagLxIX64IQcr5B8JkznJe85YTzKgvHECebXwIDAQAB
AoGATPzodUT3X8ti/9q9zfbWmHuiTbIbHL4qqwMnfKL4igExAu9p92nZ6aXLH2I4
ZQZNProD7Pn0Ij1x0d8z9lXQng3iajqv5WMlhW0jOTVadly+ikEJhUd/IrJYG2VX
UkHpJXSzdcl106HCpvp2/vNGiLdIYmqKXixVETZaXff6bCkCQQDF0OjNY1vMGLIu
SZ/t63zHdBo9rdXBQ/sqJUs1bNvrHrlmSV/6uM8xh5G515V85pYKwmkb5iOWcRG7
VpZudU5DAkEAxZLh/antLSqhW+Ox7o7sIRJsREZBhYS0feLFBGeiC9cEycqCaUiW
iLJ3CLZv4Z8YHp/ti+lnX03HPV5Yoy5CtQJAOAAJN8POA/xlzNbI8Li+rVQ/7YAd
yEWvf+Ho5an4pBohkERraHYTKclgRsUyK5a3mToqOVywbHF7/JXppkGNMwJAY8b2
/Ez5q2qxDJ/j9w8UrusH5D76zfwjzsNcLgpMKuCO2X28+IChDS3bsXm47N+Upbqs
k5DvFJFKAnMIHni5VQJAYiVrghmgjtyDtzp8SE3DgTjwx7oaZWzaJ8Go9TnVSJYu
RKqc5I7j69UcqRF+A3cJturt7Ee19bf1xClRsxgdhQ==
-----END RSA PRIVATE KEY-----
)";

std::string g_dir;
std::string g_wrapped;  // a fixed AES key wrapped with kTestKey
const unsigned char kAesKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kNonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

void remove_dir() {
  unlink((g_dir + "/s3_creds.enc").c_str());
  unlink((g_dir + "/master_private.pem").c_str());
  rmdir(g_dir.c_str());
}

std::string wrap_key() {
  BIO* bio = BIO_new_mem_buf(kTestKey, -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) std::abort();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0 ||
      EVP_PKEY_encrypt(ctx, nullptr, &len, kAesKey, sizeof kAesKey) <= 0) {
    std::abort();
  }
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, kAesKey,
                       sizeof kAesKey) <= 0) {
    std::abort();
  }
  out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

// The file layout: length of the wrapped key (4 bytes, big-endian), the wrapped key, the
// nonce, the ciphertext and its 16-byte tag.
std::string seal(const std::string& payload) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(payload.size() + 16, '\0');
  int n = 0, total = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) <= 0 ||
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, kAesKey, kNonce) <= 0 ||
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(payload.data()),
                        static_cast<int>(payload.size())) <= 0) {
    std::abort();
  }
  total = n;
  if (EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + total, &n) <= 0) std::abort();
  total += n;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) <= 0) std::abort();
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(total) + 16);
  const uint32_t l = static_cast<uint32_t>(g_wrapped.size());
  std::string file{static_cast<char>(l >> 24), static_cast<char>(l >> 16),
                   static_cast<char>(l >> 8), static_cast<char>(l)};
  return file + g_wrapped + std::string(reinterpret_cast<const char*>(kNonce), 12) + out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/trelane_fuzz_creds_XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_dir = tmpl;
  std::atexit(remove_dir);
  write_file(g_dir + "/master_private.pem", kTestKey);
  g_wrapped = wrap_key();
  korvel::detail::set_search_root_for_tests(g_dir);
  // Every damaged file is logged; the fuzzer's own output is what matters here.
  korvel::log->set_level(korvel::LogLevel::Critical);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  write_file(g_dir + "/s3_creds.enc", (data[0] & 1) ? seal(rest) : rest);
  korvel::invalidate_cache();
  std::shared_ptr<const korvel::CredentialBundle> bundle;
  try {
    bundle = korvel::load_encrypted_credentials();
  } catch (const std::system_error&) {
    std::abort();  // the key file is readable: only the credentials file varies
  }
  for (const char* key : {"ftp_password", "aws_access_key_id", "scanner_server_api_key", ""}) {
    (void)korvel::bundle_text(bundle, key);
  }
  return 0;
}
