#include "core/s3_creds.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/base/errors.h"
#include "core/base/fileio.h"
#include "core/base/mutex.h"
#include "core/base/text.h"
#include "core/logger.h"

namespace fs = std::filesystem;

namespace korvel {

namespace {

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

Mutex g_cache_mu;
// Set only by a successful load, cleared only by invalidate_cache; never changed in place.
std::shared_ptr<const CredentialBundle> g_cached GUARDED_BY(g_cache_mu);

Mutex g_root_mu;
std::string g_search_root GUARDED_BY(g_root_mu);

// Every reader of a secret reads the file again while it fails (a failure is never
// cached), several times per recording. An operator needs the failure once: an episode
// runs from the first failed read until a read succeeds; each distinct failure is logged
// in full once, repeats are counted, with a summary at most every kFailureSummaryInterval.
constexpr std::chrono::seconds kFailureSummaryInterval{600};
struct FailedReads {
  bool active = false;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point reported;  // the first failure or the last summary
  int64_t total = 0;                               // failed reads, the first included
  int64_t unreported = 0;                          // failed reads since the last line
  std::set<std::string> logged;                    // failures logged in full
};
Mutex g_failed_mu;
FailedReads g_failed GUARDED_BY(g_failed_mu);

void note_decryption_failure(const std::string& what) {
  using SteadyClock = std::chrono::steady_clock;
  const auto now = SteadyClock::now();
  bool first = false;
  int64_t summary_count = 0;
  double summary_seconds = 0;
  {
    MutexLock l(g_failed_mu);
    if (!g_failed.active) {
      g_failed = FailedReads{};
      g_failed.active = true;
      g_failed.started = g_failed.reported = now;
    }
    ++g_failed.total;
    first = g_failed.logged.insert(what).second;
    if (!first) {
      ++g_failed.unreported;
      if (now - g_failed.reported >= kFailureSummaryInterval) {
        summary_count = g_failed.unreported;
        summary_seconds = std::chrono::duration<double>(now - g_failed.reported).count();
        g_failed.unreported = 0;
        g_failed.reported = now;
      }
    }
  }
  if (first) {
    log.error("s3_creds: decryption failed: %s", what);
  } else if (summary_count > 0) {
    log.warning("s3_creds: still not readable: %d more failed reads in the last %.0fs -- nothing is read from it",
                summary_count, summary_seconds);
  } else {
    log.debug("s3_creds: the same failure again: %s", what);
  }
}

void note_read_works() {
  int64_t total = 0;
  double seconds = 0;
  {
    MutexLock l(g_failed_mu);
    if (!g_failed.active) return;
    total = g_failed.total;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_failed.started).count();
    g_failed = FailedReads{};
  }
  log.info("s3_creds: credentials readable again after %d failed reads in %.0fs", total, seconds);
}

std::string search_root() {
  {
    MutexLock l(g_root_mu);
    if (!g_search_root.empty()) return g_search_root;
  }
  return get_app_dir();
}

// A decryption step that failed; `what` describes the step, never the decrypted bytes.
struct DecryptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A DecryptError whose text already names the file(s) it concerns.
struct NamedDecryptError : DecryptError {
  using DecryptError::DecryptError;
};

// Wipes a buffer that held key material or plaintext before it is released.
struct Wiped {
  std::string data;
  ~Wiped() {
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  }
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};
struct MdFree {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};

// Refuses every pass phrase prompt: a protected key is a failure, never a question on a
// terminal of an unattended service.
int no_passphrase(char*, int, int, void*) { return -1; }

bool crypto_available() {
  std::unique_ptr<EVP_CIPHER, CipherFree> gcm(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  std::unique_ptr<EVP_MD, MdFree> sha(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> rsa(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  bool ok = gcm && sha && rsa;
  ERR_clear_error();
  return ok;
}

std::unique_ptr<EVP_PKEY, PkeyFree> parse_private_key(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw DecryptError("out of memory reading the private key");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) throw DecryptError("the key file holds no unprotected PEM private key");
  if (!EVP_PKEY_is_a(key.get(), "RSA")) throw DecryptError("the private key is not an RSA key");
  return key;
}

// The AES key from its RSA-OAEP (SHA-256, MGF1-SHA-256, empty label) wrapping.
void unwrap_key(EVP_PKEY* key, const std::string& wrapped, Wiped& out) {
  if (static_cast<int>(wrapped.size()) != EVP_PKEY_get_size(key)) {
    throw DecryptError("the wrapped key length does not match the RSA key");
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx.get(), "SHA256", nullptr) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx.get(), "SHA256", nullptr) <= 0) {
    throw DecryptError("RSA-OAEP setup failed");
  }
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, wrapped.size()) <= 0) {
    throw DecryptError("the AES key could not be unwrapped");
  }
  out.data.assign(len, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data.data()), &len, in,
                       wrapped.size()) <= 0) {
    throw DecryptError("the AES key could not be unwrapped");
  }
  out.data.resize(len);
}

void open_sealed(const std::string& aes_key, const std::string& nonce, const std::string& sealed,
                 Wiped& out) {
  const char* name = nullptr;
  switch (aes_key.size()) {
    case 16: name = "AES-128-GCM"; break;
    case 24: name = "AES-192-GCM"; break;
    case 32: name = "AES-256-GCM"; break;
    default: throw DecryptError("the unwrapped AES key has an invalid length");
  }
  if (nonce.size() != kNonceBytes) throw DecryptError("the credentials file is too short");
  if (sealed.size() < kTagBytes) throw DecryptError("the credentials file is too short");
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  size_t text_len = sealed.size() - kTagBytes;
  const auto* key = reinterpret_cast<const unsigned char*>(aes_key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (!cipher || !ctx || EVP_DecryptInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, nullptr) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) <= 0 ||
      EVP_DecryptInit_ex2(ctx.get(), nullptr, key, iv, nullptr) <= 0) {
    throw DecryptError("AES-GCM setup failed");
  }
  out.data.assign(text_len + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data.data());
  int n = 0;
  size_t total = 0;
  // EVP lengths are int: feed the payload in slices.
  for (size_t off = 0; off < text_len;) {
    int chunk = static_cast<int>(std::min<size_t>(text_len - off, 1 << 20));
    if (EVP_DecryptUpdate(ctx.get(), dst + total, &n,
                          reinterpret_cast<const unsigned char*>(sealed.data()) + off, chunk) <= 0) {
      throw DecryptError("AES-GCM decryption failed");
    }
    total += static_cast<size_t>(n);
    off += static_cast<size_t>(chunk);
  }
  std::string tag = sealed.substr(text_len);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) <= 0) {
    throw DecryptError("AES-GCM setup failed");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), dst + total, &n) <= 0) {
    throw DecryptError("authentication tag mismatch (wrong key or damaged file)");
  }
  total += static_cast<size_t>(n);
  out.data.resize(total);
}

// Reads, unwraps, opens and parses the credentials file at `enc_path` with the key text read
// from `key_path`. Every failure throws DecryptError whose text names the failing step and
// the file it was reading (both files when the key does not open the credentials file).
// The step's description followed by the file, so that an operator knows which file to fix.
[[noreturn]] void fail_in(const DecryptError& e, const std::string& path) {
  throw NamedDecryptError(std::string(e.what()) + ": " + repr_text(path));
}

CredentialBundle decrypt_file(const std::string& pem, const std::string& key_path,
                              const std::string& enc_path) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  try {
    key = parse_private_key(pem);
  } catch (const DecryptError& e) {
    fail_in(e, key_path);
  }

  errno = 0;
  auto file = read_whole_file(enc_path);
  if (!file) {
    throw DecryptError("cannot read the credentials file: " + os_error_text(errno ? errno : EIO, enc_path));
  }
  const std::string& raw = *file;
  try {
    if (raw.size() < 4) throw DecryptError("the credentials file is too short");
    uint32_t len = (static_cast<uint32_t>(static_cast<unsigned char>(raw[0])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(raw[1])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(raw[2])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(raw[3]));
    // Each piece stops at the end of the file; the steps below reject short pieces.
    auto piece = [&raw](uint64_t from, uint64_t to) -> std::string {
      uint64_t size = raw.size();
      if (from >= size) return {};
      return raw.substr(static_cast<size_t>(from), static_cast<size_t>(std::min(to, size) - from));
    };
    uint64_t l = len;
    std::string wrapped = piece(4, 4 + l);
    std::string nonce = piece(4 + l, 16 + l);
    std::string sealed = piece(16 + l, UINT64_MAX);
    if (nonce.size() != kNonceBytes || sealed.size() < kTagBytes) {
      throw DecryptError("the credentials file is too short");
    }

    Wiped aes_key;
    try {
      unwrap_key(key.get(), wrapped, aes_key);
    } catch (const DecryptError& e) {
      throw NamedDecryptError(std::string(e.what()) + ": " + repr_text(enc_path) + " was not sealed for " +
                         repr_text(key_path) + ", or is damaged");
    }
    Wiped payload;
    open_sealed(aes_key.data, nonce, sealed, payload);

    // The JSON reader would skip a byte-order mark silently and its errors quote the input:
    // both checks are ours, and a parse failure is reported by its kind alone.
    if (payload.data.size() >= 3 && payload.data.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      throw DecryptError("the payload begins with a byte-order mark");
    }
    if (!is_valid_utf8(payload.data)) throw DecryptError("the payload is not valid UTF-8");
    CredentialBundle parsed = CredentialBundle::parse(payload.data, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) throw DecryptError("the payload is not valid JSON");
    return parsed;
  } catch (const NamedDecryptError&) {
    throw;
  } catch (const DecryptError& e) {
    fail_in(e, enc_path);
  }
}

}  // namespace

namespace detail {

void set_search_root_for_tests(const std::string& dir) {
  MutexLock l(g_root_mu);
  g_search_root = dir;
}

std::optional<std::string> find_in_likely_locations(const std::string& filename) {
  fs::path root(search_root());
  const fs::path candidates[] = {root / filename, root / "private" / filename, root / "korvel" / filename};
  for (const auto& c : candidates) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(c, ec), ec);
    if (ec) continue;
    // Anything at the path counts, a folder too: the reader then fails on it and the
    // later places are not looked at.
    if (fs::exists(resolved, ec) && !ec) return resolved.string();
  }
  return std::nullopt;
}

std::optional<std::string> find_enc_file() { return find_in_likely_locations("s3_creds.enc"); }

std::optional<std::string> find_private_key_file() { return find_in_likely_locations("master_private.pem"); }

std::optional<std::string> load_master_private_key_pem() {
  auto path = find_private_key_file();
  if (!path) return std::nullopt;
  return read_private_key_file(*path);
}

std::string read_private_key_file(const std::string& path) {
  errno = 0;
  auto data = read_whole_file(path);
  if (!data) {
    int err = errno ? errno : EIO;
    throw std::system_error(err, std::generic_category(), os_error_text(err, path));
  }
  return std::move(*data);
}

}  // namespace detail

std::shared_ptr<const CredentialBundle> load_encrypted_credentials() {
  {
    MutexLock l(g_cache_mu);
    if (g_cached) return g_cached;
  }

  Wiped pem;
  const auto key_path = detail::find_private_key_file();
  if (key_path) pem.data = detail::read_private_key_file(*key_path);  // a read error goes to the caller
  if (pem.data.empty()) {
    log.info("s3_creds: master private key not found (embedded module or .pem) — skipping");
    return nullptr;
  }

  auto enc_path = detail::find_enc_file();
  if (!enc_path) {
    log.info("s3_creds: s3_creds.enc not found");
    return nullptr;
  }

  if (!crypto_available()) {
    log.warning(
        "s3_creds: cryptography support is not installed (OpenSSL 3 with RSA-OAEP and AES-GCM); "
        "install it with: apt-get install libssl3");
    return nullptr;
  }

  std::shared_ptr<const CredentialBundle> bundle;
  try {
    bundle = std::make_shared<const CredentialBundle>(decrypt_file(pem.data, *key_path, *enc_path));
  } catch (const DecryptError& e) {
    ERR_clear_error();
    note_decryption_failure(e.what());
    return nullptr;
  } catch (const std::exception& e) {
    // Only allocation failures and the like get here; their texts hold no file content.
    ERR_clear_error();
    note_decryption_failure(e.what());
    return nullptr;
  }

  note_read_works();
  log.info("s3_creds: credentials loaded from %s", fs::path(*enc_path).filename().string());
  if (bundle->is_null()) return nullptr;
  {
    MutexLock l(g_cache_mu);
    g_cached = bundle;
  }
  return bundle;
}

const std::vector<std::string>& credential_field_names() {
  static const std::vector<std::string> names = {
      "aws_access_key_id",         "aws_secret_access_key",      "bucket",
      "region",                    "prefix",                     "ftp_username",
      "ftp_password",              "ftp_server",                 "ftp_port",
      "ftp_remote_dir",            "scanner_ftp_read_username",  "scanner_ftp_read_password",
      "scanner_ftp_write_username", "scanner_ftp_write_password", "scanner_server_api_key",
      "scanner_server_host",       "scanner_server_port",        "signal_api_url",
      "signal_sender",             "signal_recipient"};
  return names;
}

CredentialsCheck check_encrypted_credentials() {
  using Outcome = CredentialsCheck::Outcome;
  CredentialsCheck c;
  try {
    c.search_dir = search_root();
    c.enc_path = detail::find_enc_file().value_or("");
    c.key_path = detail::find_private_key_file().value_or("");
    if (c.enc_path.empty()) return c;
    c.outcome = Outcome::Unusable;
    if (c.key_path.empty()) {
      c.outcome = Outcome::NoKey;
      c.reason = "no master_private.pem found";
      return c;
    }
    std::shared_ptr<const CredentialBundle> bundle;
    {
      MutexLock l(g_cache_mu);
      bundle = g_cached;
    }
    if (!bundle) {
      Wiped pem;
      pem.data = detail::read_private_key_file(c.key_path);
      if (pem.data.empty()) {
        c.outcome = Outcome::NoKey;
        c.reason = "the key file is empty";
        return c;
      }
      if (!crypto_available()) {
        c.reason = "cryptography support is not installed (OpenSSL 3 with RSA-OAEP and AES-GCM)";
        return c;
      }
      bundle = std::make_shared<const CredentialBundle>(decrypt_file(pem.data, c.key_path, c.enc_path));
    }
    if (!bundle->is_object()) {
      c.reason = "its content is not a JSON object";
      return c;
    }
    c.outcome = Outcome::Opened;
    const auto& known = credential_field_names();
    for (const auto& name : known) {
      auto it = bundle->find(name);
      if (it == bundle->end()) continue;
      if ((it->is_string() && !it->get_ref<const std::string&>().empty()) || it->is_number_integer())
        c.fields_set.push_back(name);
    }
    for (auto it = bundle->begin(); it != bundle->end(); ++it)
      if (std::find(known.begin(), known.end(), it.key()) == known.end()) ++c.other_fields;
  } catch (const std::exception& e) {
    // The decryption's and the file readers' texts describe the step and name the files;
    // none quotes what was read.
    ERR_clear_error();
    c.outcome = Outcome::Unusable;
    c.reason = e.what();
  } catch (...) {
    c.outcome = Outcome::Unusable;
    c.reason = "unknown error";
  }
  return c;
}

std::optional<std::string> credentials_not_opened() {
  using Outcome = CredentialsCheck::Outcome;
  try {
    const CredentialsCheck c = check_encrypted_credentials();
    if (c.outcome != Outcome::NoKey && c.outcome != Outcome::Unusable) return std::nullopt;
    return c.enc_path + " cannot be opened: " + c.reason;
  } catch (...) {
    return std::nullopt;
  }
}

void invalidate_cache() {
  {
    MutexLock l(g_cache_mu);
    g_cached.reset();
  }
  // The next failure is news again.
  MutexLock l(g_failed_mu);
  g_failed = FailedReads{};
}

bool is_available() {
  if (!detail::load_master_private_key_pem()) return false;
  return detail::find_enc_file().has_value();
}

std::optional<std::string> bundle_text(const std::shared_ptr<const CredentialBundle>& bundle,
                                       const std::string& key) {
  try {
    if (!bundle || !bundle->is_object() || bundle->empty()) return std::nullopt;
    auto it = bundle->find(key);
    if (it == bundle->end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) {
      if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
      return std::to_string(it->get<int64_t>());
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace korvel
