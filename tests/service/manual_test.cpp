// What the operator's manual promises, checked against the tools and files it describes: the
// credentials script makes files the service's own readers open, the unit file passes
// systemd's check and says what the manual says, the settings reference lists every key of
// the defaults table with its default, `trelane -h` names the environment variables, and the
// scanner simulator's options (a transmission that ends by itself) work as documented.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ftp_uploader.h"
#include "core/s3_creds.h"
#include "core/s3_uploader.h"
#include "core/scanner_ftp.h"
#include "core/scanner_server_client.h"
#include "core/signal_notifier.h"
#include "peers/peer_process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

const std::string kSource = TRELANE_SOURCE_DIR;
const std::string kBinary = TRELANE_BINARY_DIR;
const std::string kScript = kSource + "/scripts/credentials";

struct Outcome {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `args` (args[0] by its path) with `input` on standard input and both outputs captured.
Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Inputs are small: they fit in the pipe, so writing first cannot block on our reads.
  if (!input.empty()) {
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  }
  ::close(in[1]);
  Outcome r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && ::poll(fds, 2, 60000) > 0) {
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(f.fd);
        f.fd = -1;
        --open_fds;
        continue;
      }
      (f.fd == fds[0].fd ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

Outcome credentials(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> all{kScript};
  all.insert(all.end(), args.begin(), args.end());
  return run(all, input);
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The readers of every subsystem search `dir` for the two files, afresh.
class CredentialsDir {
 public:
  explicit CredentialsDir(const std::string& dir) {
    korvel::detail::set_search_root_for_tests(dir);
    korvel::invalidate_cache();
  }
  ~CredentialsDir() {
    korvel::detail::set_search_root_for_tests("");
    korvel::invalidate_cache();
  }
  void reread() { korvel::invalidate_cache(); }
};

const char kAllFields[] = R"({
  "aws_access_key_id": "AKIDTEST",
  "aws_secret_access_key": "secret/TEST+key",
  "bucket": "test-bucket",
  "region": "eu-west-2",
  "prefix": "/scanners/",
  "ftp_username": "uploader",
  "ftp_password": "ftp pass",
  "ftp_server": "127.0.0.1",
  "ftp_port": 2121,
  "ftp_remote_dir": "/incoming",
  "scanner_ftp_read_username": "reader",
  "scanner_ftp_read_password": "rpass",
  "scanner_ftp_write_username": "writer",
  "scanner_ftp_write_password": "wpass",
  "scanner_server_api_key": "fleet-key",
  "scanner_server_host": "fleet.example",
  "scanner_server_port": "9443",
  "signal_api_url": "http://127.0.0.1:8080",
  "signal_sender": "+100",
  "signal_recipient": "+200"
})";

// ---------------------------------------------------------------------------------------
// The credentials script

TEST(ManualCredentialsScript, MakesFilesThatEveryReaderOfTheServiceOpens) {
  TempDir dir;
  const std::string d = dir.path();
  Outcome r = credentials({"new-key", d});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(d + "/master_private.pem"), 0600u);
  EXPECT_EQ(mode_of(d + "/master_public.pem"), 0644u);
  testsupport::write_file(d + "/creds.json", kAllFields);
  r = credentials({"seal", d, d + "/creds.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // every field is one the service reads
  EXPECT_EQ(mode_of(d + "/s3_creds.enc"), 0600u);

  CredentialsDir creds(d);
  EXPECT_EQ(korvel::get_aws_credentials(), (korvel::AwsCredentials{"AKIDTEST", "secret/TEST+key"}));
  korvel::ConfigMap cfg = korvel::build_default_config();
  cfg.set("s3", "region", "");
  EXPECT_EQ(korvel::resolve_s3_config(cfg), (korvel::S3Target{"test-bucket", "eu-west-2", "scanners"}));
  EXPECT_EQ(korvel::get_ftp_credentials(), std::make_pair(std::string("uploader"), std::string("ftp pass")));
  auto ftp = korvel::get_ftp_config_from_enc();
  EXPECT_EQ(ftp["server"], "127.0.0.1");
  EXPECT_EQ(ftp["port"], "2121");
  EXPECT_EQ(ftp["remote_dir"], "/incoming");
  EXPECT_EQ(korvel::get_scanner_ftp_read_credentials(), korvel::FtpAccount("reader", "rpass"));
  EXPECT_EQ(korvel::get_scanner_ftp_write_credentials(), korvel::FtpAccount("writer", "wpass"));
  EXPECT_EQ(korvel::get_scanner_server_api_key(), "fleet-key");
  EXPECT_EQ(korvel::get_scanner_server_config_from_enc(), (korvel::ServerAddress{"fleet.example", "9443"}));
  EXPECT_EQ(korvel::get_signal_credentials(),
            (korvel::SignalSettings{"http://127.0.0.1:8080", "+100", "+200"}));

  // Changing one secret later: the other fields stay, the file stays private.
  r = credentials({"set", d, "aws_secret_access_key", "ftp_port"}, "new/secret\n21\n");
  ASSERT_EQ(r.status, 0) << r.err;
  creds.reread();
  EXPECT_EQ(korvel::get_aws_credentials(), (korvel::AwsCredentials{"AKIDTEST", "new/secret"}));
  EXPECT_EQ(korvel::get_ftp_config_from_enc()["port"], "21");
  EXPECT_EQ(korvel::get_scanner_server_api_key(), "fleet-key");
  EXPECT_EQ(mode_of(d + "/s3_creds.enc"), 0600u);
  r = credentials({"unset", d, "signal_api_url"});
  ASSERT_EQ(r.status, 0) << r.err;
  creds.reread();
  EXPECT_EQ(korvel::get_signal_credentials().api_url, "");

  // `show` masks the secrets and shows the settings.
  r = credentials({"show", d});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("test-bucket"), std::string::npos) << r.out;
  for (const char* secret : {"new/secret", "ftp pass", "rpass", "wpass", "fleet-key"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(credentials({"show", d, "--reveal"}).out.find("new/secret"), std::string::npos);
}

TEST(ManualCredentialsScript, SealsWithThePublicKeyAloneAndStartsAFileWithSet) {
  TempDir board, workstation;
  ASSERT_EQ(credentials({"new-key", board.path()}).status, 0);
  // Sealing elsewhere needs only the public key.
  fs::copy_file(board.file("master_public.pem"), workstation.file("master_public.pem"));
  Outcome r = credentials({"seal", workstation.path()}, R"({"bucket": "b1", "aws_access_key_id": "AK",
                                                        "aws_secret_access_key": "SK"})");
  ASSERT_EQ(r.status, 0) << r.err;
  fs::copy_file(workstation.file("s3_creds.enc"), board.file("s3_creds.enc"));
  {
    CredentialsDir creds(board.path());
    EXPECT_EQ(korvel::get_aws_credentials(), (korvel::AwsCredentials{"AK", "SK"}));
  }
  // `set` without a credentials file starts one.
  fs::remove(board.file("s3_creds.enc"));
  r = credentials({"set", board.path(), "scanner_server_api_key"}, "k1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  CredentialsDir creds(board.path());
  EXPECT_EQ(korvel::get_scanner_server_api_key(), "k1");
}

TEST(ManualCredentialsScript, NewKeyMakesMissingFoldersPrivateWhateverTheUmask) {
  // A key folder others can write lets them put a key and credentials of their own in
  // place of ours; so does a missing parent made on the way.
  TempDir dir;
  fs::create_directory(dir.file("open"));
  ::chmod(dir.file("open").c_str(), 0755);
  for (const char* umask : {"000", "022", "277"}) {
    SCOPED_TRACE(umask);
    const std::string keys = dir.file(std::string("u") + umask + "/board/keys");
    Outcome r = run({"/bin/sh", "-c", std::string("umask ") + umask + " && exec \"$0\" new-key \"$1\"", kScript, keys});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(keys), 0700u);
    EXPECT_EQ(mode_of(fs::path(keys).parent_path()), 0700u);
    EXPECT_EQ(mode_of(keys + "/master_private.pem"), 0600u);
    EXPECT_EQ(mode_of(keys + "/master_public.pem"), 0644u);
  }
  // A folder that exists keeps its mode: it is the operator's (the executable's folder).
  ASSERT_EQ(credentials({"new-key", dir.file("open")}).status, 0);
  EXPECT_EQ(mode_of(dir.file("open")), 0755u);
}

// What the service could not use is refused with one line naming where it came from; the
// file in place stays as it was, and no error line quotes the secret text.
TEST(ManualCredentialsScript, RefusesWhatTheServiceCannotRead) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_EQ(credentials({"new-key", d}).status, 0);
  ASSERT_EQ(credentials({"seal", d}, R"({"bucket": "kept"})").status, 0);
  const std::string before = testsupport::read_file(d + "/s3_creds.enc");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* expect;  // part of the error line
  };
  const std::vector<Case> cases = {
      {"not an object", {"seal", d}, R"(["TOPSECRET"])", "one JSON object"},
      {"not JSON", {"seal", d}, R"({"ftp_password": "TOPSECRET)", "standard input: not valid JSON"},
      {"byte-order mark", {"seal", d}, "\xEF\xBB\xBF{}", "byte-order mark"},
      {"a boolean", {"seal", d}, R"({"bucket": true})", "'bucket' must be text"},
      {"a number for a text field", {"seal", d}, R"({"ftp_password": 1234})", "'ftp_password' must be text, not a number"},
      {"a misspelt field to set", {"set", d, "aws_secret_key"}, "TOPSECRET\n", "did you mean 'aws_secret_access_key'"},
      {"a second key pair", {"new-key", d}, "", "exists already"},
      // Digits to Python, nothing to the service's port readers.
      {"a port in superscript digits", {"set", d, "ftp_port"}, "\xc2\xb2\n", "ftp_port: a port is written with the digits 0 to 9"},
      {"a port in Arabic-Indic digits", {"set", d, "scanner_server_port"}, "\xd9\xa2\xd9\xa1\n", "digits 0 to 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = credentials(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("TOPSECRET"), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::read_file(d + "/s3_creds.enc"), before);
  }
  // A field the service does not read is kept, with a warning naming the likely one.
  Outcome r = credentials({"seal", d}, R"({"ftp_usrname": "x"})");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("did you mean 'ftp_username'"), std::string::npos) << r.err;
  // No key in the folder: the error says how to make one.
  TempDir empty;
  r = credentials({"seal", empty.path()}, "{}");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("new-key"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------------------
// The unit file

TEST(ManualUnitFile, HasTheSettingsTheManualDescribes) {
  const std::string unit = testsupport::read_file(kSource + "/dist/trelane.service");
  std::map<std::string, std::string> keys;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(keys["User"], "trelane");
  EXPECT_EQ(keys["ExecStart"], "/opt/trelane/trelane --config-dir /var/lib/trelane");
  EXPECT_EQ(keys["StateDirectory"], "trelane");
  EXPECT_EQ(keys["StateDirectoryMode"], "0700");
  EXPECT_EQ(keys["Restart"], "on-failure");
  EXPECT_EQ(keys["KillMode"], "mixed");
  // Above the longest orderly shutdown: a stop during the favourites write-mode wait takes
  // about 100 s.
  ASSERT_FALSE(keys["TimeoutStopSec"].empty());
  EXPECT_GE(std::stoi(keys["TimeoutStopSec"]), 120);
  EXPECT_EQ(keys["WantedBy"], "multi-user.target");
  EXPECT_EQ(keys.count("PrivateTmp"), 0u);  // the per-scanner lock must be shared
}

TEST(ManualUnitFile, PassesSystemdAnalyzeVerify) {
  const char* tool = "/usr/bin/systemd-analyze";
  if (::access(tool, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // The executable named in ExecStart must exist for the check: point it at the build's.
  std::string unit = testsupport::read_file(kSource + "/dist/trelane.service");
  const std::string exec = "ExecStart=/opt/trelane/trelane ";
  size_t at = unit.find(exec);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, exec.size(), "ExecStart=" + kBinary + "/service/trelane ");
  TempDir dir;
  testsupport::write_file(dir.file("trelane.service"), unit);
  Outcome r = run({tool, "verify", dir.file("trelane.service")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Unknown keys and bad values are only warnings for systemd: any output is a finding.
  EXPECT_EQ(r.out + r.err, "");
}

// ---------------------------------------------------------------------------------------
// The settings reference

TEST(ManualSettingsReference, ListsEveryKeyOfTheDefaultsWithItsDefault) {
  const std::string doc = testsupport::read_file(kSource + "/docs/settings.md");
  ASSERT_FALSE(doc.empty());
  // "## `[section]`" starts a section; "| `key` | `default` | meaning |" is a key's row, the
  // default written "*(empty)*" when it is the empty text.
  const std::regex section_re(R"(^## `\[([a-z0-9_]+)\]`)");
  const std::regex row_re(R"(^\| `([a-z0-9_]+)` \| (`([^`]*)`|\*\(empty\)\*) \|)");
  std::map<std::pair<std::string, std::string>, std::string> listed;
  std::string section;
  std::istringstream lines(doc);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, section_re)) {
      section = m[1];
    } else if (std::regex_search(line, m, row_re)) {
      ASSERT_FALSE(section.empty()) << line;
      listed[{section, m[1]}] = m[3].matched ? std::string(m[3]) : "";
    }
  }
  const korvel::ConfigMap& defaults = korvel::CFG_DEFAULTS();
  for (const auto& [name, keys] : defaults.snapshot()) {
    for (const auto& [key, value] : keys) {
      SCOPED_TRACE("[" + name + "] " + key);
      auto it = listed.find({name, key});
      if (it == listed.end()) {
        ADD_FAILURE() << "missing from docs/settings.md";
        continue;
      }
      // The one computed default is written as the rule that computes it.
      const std::string want = name == "recording" && key == "folder" ? "$HOME/KORVEL_Recordings" : value;
      EXPECT_EQ(it->second, want);
      listed.erase(it);
    }
  }
  for (const auto& [k, v] : listed) ADD_FAILURE() << "[" << k.first << "] " << k.second << " is no setting";
}

// ---------------------------------------------------------------------------------------
// trelane -h

TEST(ManualHelp, NamesEveryEnvironmentVariableTheServiceReads) {
  Outcome r = run({kBinary + "/service/trelane", "-h"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t env_at = r.out.find("environment:");
  ASSERT_NE(env_at, std::string::npos) << r.out;
  const std::string env = r.out.substr(env_at);
  for (const char* name : {"TRELANE_HOME", "KORVEL_LOG_FILENAME", "HOME", "TMPDIR", "AWS_ENDPOINT_URL_S3",
                           "AWS_ENDPOINT_URL", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "https_proxy", "NO_PROXY",
                           "PATH"}) {
    EXPECT_TRUE(std::regex_search(env, std::regex(std::string("\\b") + name + "\\b"))) << name;
  }
  for (const char* signal : {"SIGTERM", "SIGINT", "SIGHUP"}) EXPECT_NE(r.out.find(signal), std::string::npos) << signal;
}

// ---------------------------------------------------------------------------------------
// The scanner simulator as the manual starts it

// Reads `fd` until a line matching `re` arrives or `timeout_s` passes; returns that line.
std::string wait_line(int fd, const std::regex& re, double timeout_s, std::string& buffer) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (std::regex_search(line, re)) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    buffer.append(buf, static_cast<size_t>(n));
  }
}

// The channel the simulator reports on "GLG", asked over UDP as the poller asks.
std::string glg(int port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(s, "GLG\r", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char buf[2048];
  ssize_t n = ::recv(s, buf, sizeof buf, 0);
  ::close(s);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(ManualScannerSimPeer, UsageListsEveryOption) {
  const std::string sim = kBinary + "/tests/scanner_sim";
  Outcome help = run({sim, "--help"});
  EXPECT_EQ(help.status, 0);
  Outcome bad = run({sim});
  EXPECT_EQ(bad.status, 2);
  const std::string usage = bad.err.substr(0, bad.err.find("scanner_sim: error"));
  for (const char* option : {"--rtsp-port", "--play-seconds", "--idle-seconds", "--ftp", "--ftp-port",
                             "--ftp-root", "--ftp-read", "--ftp-write", "idle|playing|menu"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_NE(help.out.find("SIGUSR1"), std::string::npos);
}

TEST(ManualScannerSimPeer, TransmissionsEndAfterPlaySecondsAndAtSigusr1) {
  testpeers::PeerCommand cmd;
  cmd.args = {kBinary + "/tests/scanner_sim", "127.0.0.1", "0", "playing", "--play-seconds", "0.5"};
  testpeers::PeerChild child = testpeers::spawn_peer(cmd);
  std::string buffer;
  std::smatch m;
  std::string ready = wait_line(child.out_fd, std::regex("scanner_sim ready udp"), 10, buffer);
  ASSERT_TRUE(std::regex_search(ready, m, std::regex(R"(udp 127\.0\.0\.1:(\d+))"))) << ready;
  const int port = std::stoi(m[1]);
  EXPECT_NE(glg(port).find("Main"), std::string::npos);  // the default channel plays
  EXPECT_NE(wait_line(child.out_fd, std::regex("^scanner_sim idle$"), 10, buffer), "");
  EXPECT_EQ(glg(port).find("Main"), std::string::npos);
  ::kill(child.pid, SIGUSR1);
  EXPECT_NE(wait_line(child.out_fd, std::regex("^scanner_sim playing$"), 10, buffer), "");
  EXPECT_NE(glg(port).find("Main"), std::string::npos);
  // Without --idle-seconds the second transmission ends too, and none follows.
  EXPECT_NE(wait_line(child.out_fd, std::regex("^scanner_sim idle$"), 10, buffer), "");
  testpeers::end_peer(child.pid);
  ::close(child.out_fd);
}

// A switch by hand does not stop the timed cycle: quiet after SIGUSR1, the next
// transmission still starts after --idle-seconds.
TEST(ManualScannerSimPeer, Sigusr1KeepsTheCycleGoing) {
  testpeers::PeerCommand cmd;
  cmd.args = {kBinary + "/tests/scanner_sim", "127.0.0.1", "0", "playing", "--play-seconds", "60",
              "--idle-seconds", "0.3"};
  testpeers::PeerChild child = testpeers::spawn_peer(cmd);
  std::string buffer;
  ASSERT_NE(wait_line(child.out_fd, std::regex("scanner_sim ready udp"), 10, buffer), "");
  ::kill(child.pid, SIGUSR1);
  EXPECT_NE(wait_line(child.out_fd, std::regex("^scanner_sim idle$"), 10, buffer), "");
  EXPECT_NE(wait_line(child.out_fd, std::regex("^scanner_sim playing$"), 10, buffer), "");
  testpeers::end_peer(child.pid);
  ::close(child.out_fd);
}

}  // namespace
