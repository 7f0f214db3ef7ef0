// Makes the credentials file and its key the way the tool that writes them does, for tests
// of every module that reads secrets from it: an RSA key pair, the wrapped AES key, the
// AES-GCM sealed JSON. Header-only; OpenSSL EVP.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/s3_creds.h"
#include "support/test_support.h"

namespace testsupport {

// One key pair per program (RSA generation is slow); `which` picks a second, different one.
inline EVP_PKEY* creds_test_key(int which = 0) {
  static EVP_PKEY* keys[2] = {EVP_RSA_gen(2048), EVP_RSA_gen(2048)};
  return keys[which ? 1 : 0];
}

// PEM text of the private key (PKCS#8), optionally protected by a pass phrase.
inline std::string creds_private_pem(EVP_PKEY* key, bool protect = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  static char pass[] = "pass phrase";
  if (protect) {
    PEM_write_bio_PrivateKey(bio, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, pass);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string creds_random_bytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// RSA-OAEP (SHA-256, MGF1-SHA-256, no label) of `plain` under `key`.
inline std::string creds_oaep_wrap(EVP_PKEY* key, const std::string& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (!ctx || EVP_PKEY_encrypt_init(ctx) <= 0) throw std::runtime_error("oaep init");
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, "SHA256", nullptr);
  EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, "SHA256", nullptr);
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(plain.data());
  EVP_PKEY_encrypt(ctx, nullptr, &len, in, plain.size());
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in, plain.size()) <= 0) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("oaep encrypt");
  }
  out.resize(len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The credentials file: 4-byte big-endian length, wrapped key, 12-byte nonce, ciphertext
// and 16-byte tag. `aes_bytes` other than 16, 24 or 32 makes a file no reader accepts.
inline std::string creds_seal(EVP_PKEY* key, const std::string& payload, size_t aes_bytes = 32) {
  std::string aes_key = creds_random_bytes(aes_bytes);
  std::string nonce = creds_random_bytes(12);
  size_t cipher_bytes = aes_bytes == 16 ? 16 : aes_bytes == 24 ? 24 : 32;
  const EVP_CIPHER* cipher = cipher_bytes == 16   ? EVP_aes_128_gcm()
                             : cipher_bytes == 24 ? EVP_aes_192_gcm()
                                                  : EVP_aes_256_gcm();
  std::string cipher_key = aes_key;
  cipher_key.resize(cipher_bytes, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(cipher_key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  std::string ct(payload.size() + 16, '\0');
  int n = 0, total = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
  total = n;
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(ct.data()) + total, &n);
  total += n;
  ct.resize(static_cast<size_t>(total));
  char tag[16];
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  std::string wrapped = creds_oaep_wrap(key, aes_key);
  uint32_t l = static_cast<uint32_t>(wrapped.size());
  std::string out;
  out.push_back(static_cast<char>(l >> 24));
  out.push_back(static_cast<char>(l >> 16));
  out.push_back(static_cast<char>(l >> 8));
  out.push_back(static_cast<char>(l));
  return out + wrapped + nonce + ct + std::string(tag, 16);
}

// Puts master_private.pem and s3_creds.enc holding `json` into `dir` and points the
// credentials search there (the cache is emptied) until the object goes away.
class CredsFiles {
 public:
  CredsFiles(const std::string& dir, const std::string& json) {
    write_file(dir + "/master_private.pem", creds_private_pem(creds_test_key()));
    write_file(dir + "/s3_creds.enc", creds_seal(creds_test_key(), json));
    korvel::detail::set_search_root_for_tests(dir);
    korvel::invalidate_cache();
  }
  ~CredsFiles() {
    korvel::detail::set_search_root_for_tests("");
    korvel::invalidate_cache();
  }
  CredsFiles(const CredsFiles&) = delete;
  CredsFiles& operator=(const CredsFiles&) = delete;
};

}  // namespace testsupport
