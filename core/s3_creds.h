// The encrypted credentials file `s3_creds.enc` and the RSA key `master_private.pem` that
// opens it: the one source of secrets (upload logins, the fleet-server key, Signal settings,
// the scanner's FTP accounts) and of upload settings the INI file leaves blank.
//
// File layout: 4-byte big-endian length L, the AES key wrapped with RSA-OAEP (SHA-256,
// MGF1-SHA-256, no label) in L bytes, a 12-byte AES-GCM nonce, then the AES-GCM ciphertext
// of a UTF-8 JSON object followed by its 16-byte tag. Nothing in this system writes either
// file; both are looked up beside the executable (then in its "private" and "korvel"
// folders).
//
// Thread safety: every function may be called from any thread. A successful load is cached
// for the life of the process; the cached bundle is immutable and shared by all callers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvel {

// The decrypted JSON value (an object in every well-made file), kept as parsed.
using CredentialBundle = nlohmann::json;

// Returns the cached bundle, or searches, reads and decrypts both files. Every failure
// (missing file, bad key, tag mismatch, bad UTF-8, bad JSON) is logged on `log` and gives
// null; the line of a failed decryption names the file that failed (both files when the key
// does not open the credentials file); a failure is never cached, but it is logged as an
// ERROR once per episode (until a read succeeds), repeats only counted. Throws only when the key
// file is found but cannot be read (std::system_error naming it): callers treat any throw
// as "no settings from the file".
// A JSON null payload is returned as null and not cached.
std::shared_ptr<const CredentialBundle> load_encrypted_credentials();

// Forgets the cached bundle, so the next load reads the files again (and logs its failure
// as a new one).
void invalidate_cache();

// Whether the key file is found and readable (an empty file counts) and a credentials file
// exists; decrypts nothing. Throws like load_encrypted_credentials on an unreadable key.
bool is_available();

// The text of `key` in a non-empty bundle: a JSON string as is, a JSON integer as its
// decimal text; nullopt when the bundle is null or empty, the key is absent, or the value
// is of another type. Never throws. The readers of every subsystem use this.
std::optional<std::string> bundle_text(const std::shared_ptr<const CredentialBundle>& bundle,
                                       const std::string& key);

// The keys any reader of this system takes from the bundle, in a fixed order.
const std::vector<std::string>& credential_field_names();

// What one look at both files finds, for a report at start. Logs nothing, caches nothing,
// never throws; no text of it holds a value from the file.
struct CredentialsCheck {
  enum class Outcome {
    Opened,             // the key opens the credentials file and it holds a JSON object
    NoCredentialsFile,  // no s3_creds.enc in any of the places searched
    NoKey,              // s3_creds.enc found, but no usable master_private.pem
    Unusable,           // both found, and the key does not open the file (or it cannot be read)
  };
  Outcome outcome = Outcome::NoCredentialsFile;
  std::string search_dir;  // the executable's folder, searched first (then private/, korvel/)
  std::string enc_path;    // the credentials file found, "" when none
  std::string key_path;    // the key file found, "" when none
  std::string reason;      // NoKey and Unusable: why
  // Opened: the known keys that hold a non-empty text or a number, in the order of
  // credential_field_names(); the count of the other keys.
  std::vector<std::string> fields_set;
  std::size_t other_fields = 0;
};
CredentialsCheck check_encrypted_credentials();

// For a reader that found a field missing: when a credentials file exists but cannot be
// opened (no key, or the key does not open it), "PATH cannot be opened: WHY", so that the
// field is reported as unreadable rather than unconfigured; nullopt when the file opens or
// there is none. Logs nothing, caches nothing, never throws.
std::optional<std::string> credentials_not_opened();

namespace detail {
// Whether an operating-system keychain can be used, the second source of some secrets:
// never on this system, so every keychain read gives nothing and every store fails.
inline constexpr bool KEYRING_AVAILABLE = false;

// The search: the executable's folder, then its "private" folder, then its "korvel"
// folder; the first candidate that exists (file or folder), absolute with links resolved.
std::optional<std::string> find_in_likely_locations(const std::string& filename);
std::optional<std::string> find_enc_file();
std::optional<std::string> find_private_key_file();
// Whole content of the key file, or nullopt when none is found; read errors throw.
std::optional<std::string> load_master_private_key_pem();
// Whole content of the key file at `path`; a read error throws std::system_error whose text
// names the path.
std::string read_private_key_file(const std::string& path);
// For tests: search below `dir` instead of the executable's folder (empty: the real one).
void set_search_root_for_tests(const std::string& dir);
}  // namespace detail

}  // namespace korvel
