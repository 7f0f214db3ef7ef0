/*
 * Seals a JSON login with a fresh AES-256-GCM key, wraps that key with the public half of a test
 * RSA key, and stores the result next to the private half as PEM. The constructor aims the
 * credentials reader at the temporary folder, write() fills it, and remove() and the destructor
 * undo this. Each of these steps also drops the reader's cache, since otherwise an earlier login
 * could still be served.
 */
#include "peers/pyftpd_login.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/s3_creds.h"

namespace testpeers {

namespace {

// One key pair for the whole program: RSA key generation is slow.
EVP_PKEY* test_key() {
  // Made on the first call and never freed: callers borrow the pointer. Both files come from this
  // one pair, so they match.
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

std::string private_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Length of the wrapped key (4 bytes, big-endian), the wrapped key, the 12-byte nonce, the
// ciphertext and the 16-byte tag.
std::string seal(EVP_PKEY* key, const std::string& payload) {
  unsigned char aes[32], nonce[12], tag[16];
  RAND_bytes(aes, sizeof aes);
  RAND_bytes(nonce, sizeof nonce);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, aes, nonce);
  // GCM adds no padding: a 50-byte payload gets a 66-byte buffer and is cut back to 50 below.
  std::string ct(payload.size() + 16, '\0');
  int n = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(payload.data()),
                    static_cast<int>(payload.size()));
  int total = n;
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(ct.data()) + total, &n);
  ct.resize(static_cast<size_t>(total + n));
  // The tag exists only once EncryptFinal has run.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);

  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EVP_PKEY_encrypt_init(pc);
  EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md_name(pc, "SHA256", nullptr);
  EVP_PKEY_CTX_set_rsa_mgf1_md_name(pc, "SHA256", nullptr);
  size_t wlen = 0;
  // With no output buffer this call only reports the size needed, 256 bytes for a 2048-bit key.
  EVP_PKEY_encrypt(pc, nullptr, &wlen, aes, sizeof aes);
  std::string wrapped(wlen, '\0');
  EVP_PKEY_encrypt(pc, reinterpret_cast<unsigned char*>(wrapped.data()), &wlen, aes, sizeof aes);
  wrapped.resize(wlen);
  EVP_PKEY_CTX_free(pc);

  std::string out;
  // A length of 256 is written as the bytes 00 00 01 00.
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((wlen >> shift) & 0xff));
  return out + wrapped + std::string(reinterpret_cast<char*>(nonce), 12) + ct +
         std::string(reinterpret_cast<char*>(tag), 16);
}

}  // namespace

FtpLoginFile::FtpLoginFile() {
  korvel::invalidate_cache();
  korvel::detail::set_search_root_for_tests(dir_.path());
}

FtpLoginFile::~FtpLoginFile() {
  korvel::detail::set_search_root_for_tests("");
  korvel::invalidate_cache();
}

void FtpLoginFile::write(const std::string& json) {
  testsupport::write_file(dir_.file("master_private.pem"), private_pem(test_key()));
  testsupport::write_file(dir_.file("s3_creds.enc"), seal(test_key(), json));
  korvel::invalidate_cache();
}

void FtpLoginFile::write_login(const std::string& user, const std::string& password) {
  write(nlohmann::json{{"ftp_username", user}, {"ftp_password", password}}.dump());
}

void FtpLoginFile::remove() {
  ::unlink(dir_.file("s3_creds.enc").c_str());
  ::unlink(dir_.file("master_private.pem").c_str());
  korvel::invalidate_cache();
}

}  // namespace testpeers
