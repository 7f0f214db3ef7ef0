#include "core/s3_creds.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "core/base/thread.h"
#include "support/creds_fixture.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using korvel::LogLevel;
using testsupport::LogCapture;
using testsupport::TempDir;

namespace {

const char kKeyMissing[] = "s3_creds: master private key not found (embedded module or .pem) — skipping";
const char kEncMissing[] = "s3_creds: s3_creds.enc not found";
const char kFailed[] = "s3_creds: decryption failed: ";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

using testsupport::creds_private_pem;
std::string private_pem(EVP_PKEY* key, bool protect = false) { return creds_private_pem(key, protect); }
std::string seal(EVP_PKEY* key, const std::string& payload, size_t aes_bytes = 32) {
  return testsupport::creds_seal(key, payload, aes_bytes);
}
EVP_PKEY* test_key() { return testsupport::creds_test_key(0); }
EVP_PKEY* other_key() { return testsupport::creds_test_key(1); }

const std::string kPayload =
    R"({"aws_access_key_id": "AKIDEXAMPLE", "aws_secret_access_key": "s3cr3t", "ftp_port": 2121,)"
    R"( "bucket": "b", "ftp_server": "ftp.example", "nested": {"x": 1}, "flag": true})";

class S3Creds : public ::testing::Test {
 protected:
  void SetUp() override {
    korvel::invalidate_cache();
    korvel::detail::set_search_root_for_tests(dir.path());
  }
  void TearDown() override {
    korvel::detail::set_search_root_for_tests("");
    korvel::invalidate_cache();
    // The tests change permissions; give the folder back in a removable state.
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir.path(), ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  std::string at(const std::string& rel) {
    fs::path p = fs::path(dir.path()) / rel;
    fs::create_directories(p.parent_path());
    return p.string();
  }
  void put_key(const std::string& folder = "", EVP_PKEY* key = test_key()) {
    testsupport::write_file(at(folder + "master_private.pem"), private_pem(key));
  }
  void put_enc(const std::string& payload = kPayload, const std::string& folder = "", size_t aes = 32) {
    testsupport::write_file(at(folder + "s3_creds.enc"), seal(test_key(), payload, aes));
  }

  TempDir dir;
};

TEST_F(S3Creds, LoadsEveryAesKeyLengthAndCachesTheBundle) {
  for (size_t aes : {16u, 24u, 32u}) {
    SCOPED_TRACE(aes);
    korvel::invalidate_cache();
    put_key();
    put_enc(kPayload, "", aes);
    LogCapture cap;
    auto b = korvel::load_encrypted_credentials();
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)["aws_secret_access_key"], "s3cr3t");
    EXPECT_EQ((*b)["ftp_port"], 2121);
    EXPECT_TRUE(cap.has("s3_creds: credentials loaded from s3_creds.enc", LogLevel::Info));
    EXPECT_EQ(cap.records().size(), 1u);
  }

  // Cached: the files may go away, every caller gets the very same bundle, nothing is logged.
  auto first = korvel::load_encrypted_credentials();
  fs::remove(dir.file("s3_creds.enc"));
  fs::remove(dir.file("master_private.pem"));
  LogCapture cap;
  EXPECT_EQ(korvel::load_encrypted_credentials().get(), first.get());
  EXPECT_TRUE(cap.records().empty());

  korvel::invalidate_cache();
  EXPECT_FALSE(korvel::load_encrypted_credentials());
  EXPECT_TRUE(cap.has(kKeyMissing, LogLevel::Info));
}

TEST_F(S3Creds, MissingFilesAreLoggedAtEveryCall) {
  {
    LogCapture cap;
    EXPECT_FALSE(korvel::load_encrypted_credentials());
    EXPECT_FALSE(korvel::load_encrypted_credentials());
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{std::string("INFO ") + kKeyMissing,
                                                      std::string("INFO ") + kKeyMissing}));
    EXPECT_FALSE(korvel::is_available());
  }
  // The credentials file alone: the key is looked for first and nothing else is said.
  put_enc();
  {
    LogCapture cap;
    EXPECT_FALSE(korvel::load_encrypted_credentials());
    EXPECT_EQ(cap.lines(), std::vector<std::string>{std::string("INFO ") + kKeyMissing});
    EXPECT_FALSE(korvel::is_available());
  }
  fs::remove(dir.file("s3_creds.enc"));
  put_key();
  {
    LogCapture cap;
    EXPECT_FALSE(korvel::load_encrypted_credentials());
    EXPECT_EQ(cap.lines(), std::vector<std::string>{std::string("INFO ") + kEncMissing});
    EXPECT_FALSE(korvel::is_available());
  }
  // A file put in place later is picked up at the next call: failures are not cached.
  put_enc();
  EXPECT_TRUE(korvel::is_available());
  EXPECT_TRUE(korvel::load_encrypted_credentials());
}

TEST_F(S3Creds, EmptyKeyFileCountsAsAvailableButLoadsNothing) {
  testsupport::write_file(at("master_private.pem"), "");
  put_enc();
  EXPECT_TRUE(korvel::is_available());
  LogCapture cap;
  EXPECT_FALSE(korvel::load_encrypted_credentials());
  EXPECT_TRUE(cap.has(kKeyMissing, LogLevel::Info));
}

TEST_F(S3Creds, SearchOrderIsExecutableFolderThenPrivateThenKorvel) {
  put_key();
  put_key("private/", other_key());
  put_enc(R"({"where": "top"})");
  put_enc(R"({"where": "private"})", "private/");
  put_enc(R"({"where": "korvel"})", "korvel/");
  EXPECT_EQ(korvel::detail::find_private_key_file(), fs::canonical(dir.file("master_private.pem")).string());
  EXPECT_EQ(korvel::bundle_text(korvel::load_encrypted_credentials(), "where"), "top");

  korvel::invalidate_cache();
  fs::remove(dir.file("s3_creds.enc"));
  EXPECT_EQ(korvel::bundle_text(korvel::load_encrypted_credentials(), "where"), "private");

  korvel::invalidate_cache();
  fs::remove(at("private/s3_creds.enc"));
  EXPECT_EQ(korvel::bundle_text(korvel::load_encrypted_credentials(), "where"), "korvel");

  // Each file is searched for on its own: the key only in "private" still opens the file
  // in the executable's folder.
  korvel::invalidate_cache();
  fs::remove(dir.file("master_private.pem"));
  put_key("private/");
  put_enc(R"({"where": "top"})");
  EXPECT_EQ(korvel::bundle_text(korvel::load_encrypted_credentials(), "where"), "top");
}

TEST_F(S3Creds, SymbolicLinkIsResolvedAndTheTargetNameLogged) {
  put_key();
  testsupport::write_file(at("elsewhere/real_creds.bin"), seal(test_key(), kPayload));
  fs::create_symlink(dir.file("elsewhere/real_creds.bin"), dir.file("s3_creds.enc"));
  EXPECT_EQ(korvel::detail::find_enc_file(), fs::canonical(dir.file("elsewhere/real_creds.bin")).string());
  LogCapture cap;
  EXPECT_TRUE(korvel::load_encrypted_credentials());
  EXPECT_TRUE(cap.has("s3_creds: credentials loaded from real_creds.bin", LogLevel::Info));
}

TEST_F(S3Creds, FolderNamedLikeTheCredentialsFileFailsAndHidesTheLaterPlaces) {
  put_key();
  fs::create_directories(dir.file("s3_creds.enc"));
  put_enc(kPayload, "private/");
  LogCapture cap;
  EXPECT_FALSE(korvel::load_encrypted_credentials());
  auto errors = cap.matching(kFailed, LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Is a directory"), std::string::npos) << errors[0];
}

TEST_F(S3Creds, FolderNamedLikeTheKeyFileGoesToTheCallerWithoutALogLine) {
  put_enc();
  fs::create_directories(dir.file("master_private.pem"));
  LogCapture cap;
  EXPECT_THROW(korvel::load_encrypted_credentials(), std::system_error);
  EXPECT_THROW(korvel::is_available(), std::system_error);
  EXPECT_THROW(korvel::detail::load_master_private_key_pem(), std::system_error);
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(S3Creds, KeyFileWithoutReadPermissionGoesToTheCaller) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  put_enc();
  put_key();
  LogCapture cap;
  ::chmod(dir.file("master_private.pem").c_str(), 0);
  EXPECT_THROW(korvel::load_encrypted_credentials(), std::system_error);
  EXPECT_TRUE(cap.records().empty());
}

// Every damaged or mismatched file: one ERROR line naming the failure by its kind, no
// decrypted text in any line, nothing cached (a good file afterwards loads at once).
TEST_F(S3Creds, DamagedFilesFailWithoutCachingOrLeakingText) {
  const std::string secret_json = R"({"ftp_password": "TOPSECRET-hunter2")";  // cut short: not JSON
  std::string good = seal(test_key(), kPayload);
  uint32_t l = 256;  // 2048-bit key
  auto flipped = [&](size_t at) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    const char* name;
    std::string enc;
    std::string key_pem;
    const char* expect;  // part of the failure description
  };
  std::string good_pem = private_pem(test_key());
  std::vector<Case> cases = {
      {"byte in nonce", flipped(4 + l + 3), good_pem, "tag"},
      {"byte in ciphertext", flipped(16 + l + 5), good_pem, "tag"},
      {"byte in tag", flipped(good.size() - 1), good_pem, "tag"},
      {"byte in wrapped key", flipped(4 + 10), good_pem, "unwrapped"},
      {"wrong key", good, private_pem(other_key()), "unwrapped"},
      {"length field too big", good.substr(0, 3) + std::string(1, '\xff') + good.substr(4), good_pem, ""},
      {"length announces more than the file", good.substr(0, 4 + l + 5), good_pem, "short"},
      {"fewer than 4 bytes", "\x00\x00\x01", good_pem, "short"},
      {"empty file", "", good_pem, "short"},
      {"no tag", good.substr(0, 4 + l + 12 + 3), good_pem, "short"},
      {"byte-order mark", seal(test_key(), "\xEF\xBB\xBF" + kPayload), good_pem, "byte-order mark"},
      {"invalid UTF-8", seal(test_key(), R"({"ftp_password": "TOPSECRET-hunter2)" "\xC3\x28\"}"), good_pem,
       "UTF-8"},
      {"not JSON", seal(test_key(), secret_json), good_pem, "JSON"},
      {"trailing junk", seal(test_key(), R"({"a": "TOPSECRET-hunter2"} x)"), good_pem, "JSON"},
      {"AES key of 20 bytes", seal(test_key(), kPayload, 20), good_pem, "AES key"},
      {"key not PEM", good, "not a key TOPSECRET-hunter2\n", "PEM"},
      {"key with a pass phrase", good, private_pem(test_key(), true), "PEM"},
  };
  // An EC key is a PEM private key but cannot unwrap.
  {
    Pkey ec(EVP_EC_gen("P-256"));
    cases.push_back({"key not RSA", good, private_pem(ec.get()), "RSA"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::write_file(at("s3_creds.enc"), c.enc);
    testsupport::write_file(at("master_private.pem"), c.key_pem);
    LogCapture cap;
    EXPECT_FALSE(korvel::load_encrypted_credentials());
    auto errors = cap.matching(kFailed, LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.expect), std::string::npos) << errors[0];
    for (const auto& m : cap.messages()) {
      EXPECT_EQ(m.find("TOPSECRET"), std::string::npos) << m;
      EXPECT_EQ(m.find("s3cr3t"), std::string::npos) << m;
    }
    EXPECT_EQ(cap.records().size(), 1u);
    // Not cached: the next call reads the files again.
    testsupport::write_file(at("s3_creds.enc"), good);
    testsupport::write_file(at("master_private.pem"), good_pem);
    EXPECT_TRUE(korvel::load_encrypted_credentials());
    korvel::invalidate_cache();
  }
}

// An operator with a failing file must learn which file to fix: every failure names the
// file it read, and a key that does not open the credentials file names both.
TEST_F(S3Creds, EveryFailureNamesTheFileItRead) {
  const std::string good = seal(test_key(), kPayload);
  const std::string good_pem = private_pem(test_key());
  std::string flipped = good;
  flipped[good.size() - 20] = static_cast<char>(flipped[good.size() - 20] ^ 0x01);
  Pkey ec(EVP_EC_gen("P-256"));
  struct Case {
    const char* name;
    std::string enc;
    std::string key_pem;
    bool names_key;
    bool names_enc;
  };
  const std::vector<Case> cases = {
      {"key not PEM", good, "not a key\n", true, false},
      {"key not RSA", good, private_pem(ec.get()), true, false},
      {"wrong key", good, private_pem(other_key()), true, true},
      {"damaged ciphertext", flipped, good_pem, false, true},
      {"too short", "\x00\x00", good_pem, false, true},
      {"not JSON", seal(test_key(), "{\"a\": "), good_pem, false, true},
      {"byte-order mark", seal(test_key(), "\xEF\xBB\xBF{}"), good_pem, false, true},
  };
  const std::string key_path = fs::weakly_canonical(dir.file("master_private.pem")).string();
  const std::string enc_path = fs::weakly_canonical(dir.file("s3_creds.enc")).string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::write_file(at("s3_creds.enc"), c.enc);
    testsupport::write_file(at("master_private.pem"), c.key_pem);
    LogCapture cap;
    EXPECT_FALSE(korvel::load_encrypted_credentials());
    auto errors = cap.matching(kFailed, LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].find("'" + key_path + "'") != std::string::npos, c.names_key) << errors[0];
    EXPECT_EQ(errors[0].find("'" + enc_path + "'") != std::string::npos, c.names_enc) << errors[0];
  }

  // A credentials file that cannot be read at all, and a key file that cannot be read.
  fs::remove(dir.file("s3_creds.enc"));
  fs::create_directory(dir.file("s3_creds.enc"));
  testsupport::write_file(at("master_private.pem"), good_pem);
  {
    LogCapture cap;
    EXPECT_FALSE(korvel::load_encrypted_credentials());
    auto errors = cap.matching(kFailed, LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("'" + enc_path + "'"), std::string::npos) << errors[0];
  }
  fs::remove(dir.file("master_private.pem"));
  fs::create_directory(dir.file("master_private.pem"));
  try {
    korvel::load_encrypted_credentials();
    ADD_FAILURE() << "an unreadable key file must reach the caller";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("'" + key_path + "'"), std::string::npos) << e.what();
  }
}

// Every reader of a secret reads the file again while it fails, several times for each
// recording. The operator is told once per episode: each distinct failure is one ERROR,
// repeats are only counted, and the first good read ends the episode with one line.
TEST_F(S3Creds, AFailureIsOneErrorPerEpisodeUntilAReadSucceeds) {
  const std::string good = seal(test_key(), kPayload);
  testsupport::write_file(at("s3_creds.enc"), good);
  put_key("", other_key());
  LogCapture cap;
  // What an operator sees at the default level: repeats show only at DEBUG.
  auto told = [&] {
    size_t n = 0;
    for (const auto& r : cap.records()) n += r.level >= LogLevel::Info;
    return n;
  };
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(korvel::load_encrypted_credentials());
  ASSERT_EQ(cap.matching(kFailed, LogLevel::Error).size(), 1u) << testing::PrintToString(cap.lines());
  EXPECT_NE(cap.matching(kFailed, LogLevel::Error)[0].find("unwrapped"), std::string::npos);
  EXPECT_EQ(told(), 1u) << testing::PrintToString(cap.lines());

  // Another failure within the episode is news: told once as well.
  testsupport::write_file(at("s3_creds.enc"), std::string("\x00\x00", 2));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(korvel::load_encrypted_credentials());
  EXPECT_EQ(cap.matching(kFailed, LogLevel::Error).size(), 2u) << testing::PrintToString(cap.lines());
  EXPECT_EQ(told(), 2u) << testing::PrintToString(cap.lines());

  // Mended: one line ends the episode, with the count of failed reads.
  testsupport::write_file(at("s3_creds.enc"), good);
  put_key();
  EXPECT_TRUE(korvel::load_encrypted_credentials());
  const auto ended = cap.matching("s3_creds: credentials readable again after 8 failed reads in ", LogLevel::Info);
  EXPECT_EQ(ended.size(), 1u) << testing::PrintToString(cap.lines());

  // A new episode (the cache forgotten, the file broken again) is told again.
  korvel::invalidate_cache();
  put_key("", other_key());
  EXPECT_FALSE(korvel::load_encrypted_credentials());
  EXPECT_FALSE(korvel::load_encrypted_credentials());
  EXPECT_EQ(cap.matching(kFailed, LogLevel::Error).size(), 3u) << testing::PrintToString(cap.lines());
}

// A reader that finds a field missing asks whether the file that may hold it cannot be
// opened, to say so instead of "not configured".
TEST_F(S3Creds, NotOpenedNamesTheFileAndWhyOnlyWhenItExistsAndFails) {
  EXPECT_EQ(korvel::credentials_not_opened(), std::nullopt);  // no file at all
  put_enc();
  const std::string enc_path = fs::weakly_canonical(dir.file("s3_creds.enc")).string();
  EXPECT_EQ(korvel::credentials_not_opened(), enc_path + " cannot be opened: no master_private.pem found");
  put_key("", other_key());
  const auto unread = korvel::credentials_not_opened();
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->rfind(enc_path + " cannot be opened: ", 0), 0u) << *unread;
  put_key();
  LogCapture cap;
  EXPECT_EQ(korvel::credentials_not_opened(), std::nullopt);
  EXPECT_TRUE(cap.records().empty());
}

TEST_F(S3Creds, JsonNullIsNotCachedButOtherValuesAre) {
  put_key();
  put_enc("null");
  {
    LogCapture cap;
    EXPECT_FALSE(korvel::load_encrypted_credentials());
    EXPECT_FALSE(korvel::load_encrypted_credentials());
    EXPECT_EQ(cap.matching("s3_creds: credentials loaded from", LogLevel::Info).size(), 2u);
  }
  put_enc("{}");
  auto b = korvel::load_encrypted_credentials();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
  fs::remove(dir.file("s3_creds.enc"));
  EXPECT_EQ(korvel::load_encrypted_credentials().get(), b.get());
  EXPECT_EQ(korvel::bundle_text(b, "bucket"), std::nullopt);
}

// The report at start: what the files give, by key name only, or why they give nothing;
// it logs nothing and caches nothing, so the loads after it behave as before.
TEST_F(S3Creds, CheckTellsTheOutcomeAndTheFieldNamesWithoutLoggingOrCaching) {
  using Outcome = korvel::CredentialsCheck::Outcome;
  const std::string enc = fs::weakly_canonical(dir.file("s3_creds.enc")).string();
  const std::string key = fs::weakly_canonical(dir.file("master_private.pem")).string();
  struct Case {
    const char* name;
    std::function<void()> place;
    Outcome outcome;
    std::string enc_path, key_path;
    std::string reason;  // a part of it
  } cases[] = {
      {"neither file", [] {}, Outcome::NoCredentialsFile, "", "", ""},
      {"only the key", [&] { put_key(); }, Outcome::NoCredentialsFile, "", key, ""},
      {"no key", [&] { put_enc(); }, Outcome::NoKey, enc, "", "no master_private.pem found"},
      {"empty key file", [&] { put_enc(); testsupport::write_file(dir.file("master_private.pem"), ""); },
       Outcome::NoKey, enc, key, "the key file is empty"},
      {"sealed for another key", [&] { put_enc(); put_key("", other_key()); }, Outcome::Unusable, enc, key,
       "was not sealed for '" + key + "'"},
      {"damaged", [&] { put_key(); testsupport::write_file(dir.file("s3_creds.enc"), std::string("\x00\x00\x00\x01x", 5)); },
       Outcome::Unusable, enc, key, enc},
      {"not an object", [&] { put_key(); put_enc("[1, 2]"); }, Outcome::Unusable, enc, key,
       "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.file("s3_creds.enc"));
    fs::remove(dir.file("master_private.pem"));
    c.place();
    LogCapture cap;
    const korvel::CredentialsCheck r = korvel::check_encrypted_credentials();
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.enc_path, c.enc_path);
    EXPECT_EQ(r.key_path, c.key_path);
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    EXPECT_TRUE(r.fields_set.empty());
    EXPECT_TRUE(cap.records().empty());
  }

  fs::remove(dir.file("s3_creds.enc"));
  put_key();
  put_enc();
  LogCapture cap;
  const korvel::CredentialsCheck r = korvel::check_encrypted_credentials();
  EXPECT_EQ(r.outcome, Outcome::Opened);
  EXPECT_EQ(r.enc_path, enc);
  EXPECT_EQ(r.key_path, key);
  // Known keys with a text or a number, in a fixed order; the others only counted.
  EXPECT_EQ(r.fields_set,
            (std::vector<std::string>{"aws_access_key_id", "aws_secret_access_key", "bucket", "ftp_server", "ftp_port"}));
  EXPECT_EQ(r.other_fields, 2u);
  EXPECT_TRUE(cap.records().empty());
  // Not cached: the load still reads, decrypts and says so.
  ASSERT_TRUE(korvel::load_encrypted_credentials());
  EXPECT_TRUE(cap.has("s3_creds: credentials loaded from s3_creds.enc", LogLevel::Info));
}

TEST(S3CredsBundleText, ReadsTextsAndIntegersOnly) {
  auto b = std::make_shared<const korvel::CredentialBundle>(korvel::CredentialBundle::parse(
      R"({"s": "v", "e": "", "i": 2121, "n": -5, "u": 18446744073709551615, "f": 1.5, "b": true,
          "z": null, "o": {}, "a": [1]})"));
  struct Case {
    const char* key;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"s", "v"},
                                         {"e", ""},
                                         {"i", "2121"},
                                         {"n", "-5"},
                                         {"u", "18446744073709551615"},
                                         {"f", std::nullopt},
                                         {"b", std::nullopt},
                                         {"z", std::nullopt},
                                         {"o", std::nullopt},
                                         {"a", std::nullopt},
                                         {"missing", std::nullopt}}) {
    EXPECT_EQ(korvel::bundle_text(b, c.key), c.want) << c.key;
  }
  EXPECT_EQ(korvel::bundle_text(nullptr, "s"), std::nullopt);
  for (const char* v : {"[]", "[\"s\"]", "\"s\"", "0", "false"}) {
    auto other = std::make_shared<const korvel::CredentialBundle>(korvel::CredentialBundle::parse(v));
    EXPECT_EQ(korvel::bundle_text(other, "s"), std::nullopt) << v;
  }
}

TEST_F(S3Creds, ConcurrentFirstLoadsAllGetEqualBundles) {
  put_key();
  put_enc();
  std::vector<std::shared_ptr<const korvel::CredentialBundle>> got(4);
  std::vector<std::shared_ptr<korvel::ThreadHandle>> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.push_back(korvel::start_thread("creds-reader", [&got, i] { got[i] = korvel::load_encrypted_credentials(); }));
  }
  for (auto& t : threads) ASSERT_TRUE(t->join(30.0));
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, *got[0]);
  }
  auto cached = korvel::load_encrypted_credentials();
  EXPECT_EQ(*cached, *got[0]);
}

}  // namespace
