// What the operator's manual promises, checked against the tools and files it describes: the
// credentials script makes files the service's own readers open, the unit file passes
// systemd's checks, says what the manual says and confines the service without taking away
// what it needs, the install step gives the service user a settings file of its own, the
// trial's S3 peer runs on an address of its own, the settings reference lists every key of
// the defaults table with its default, `trelane -h` names the environment variables, and the
// scanner simulator's options (a transmission that ends by itself) work as documented.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/config.h"
#include "core/ftp_uploader.h"
#include "core/s3_creds.h"
#include "core/s3_uploader.h"
#include "core/scanner_ftp.h"
#include "core/scanner_server_client.h"
#include "core/signal_notifier.h"
#include "peers/peer_process.h"
#include "peers/s3_peer.h"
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
    // The folders above are ordinary ones: what is private is the key folder.
    EXPECT_EQ(mode_of(fs::path(keys).parent_path()), 0755u);
    EXPECT_EQ(mode_of(keys + "/master_private.pem"), 0600u);
    EXPECT_EQ(mode_of(keys + "/master_public.pem"), 0644u);
  }
  // A folder that exists keeps its mode: it is the operator's (the executable's folder).
  ASSERT_EQ(credentials({"new-key", dir.file("open")}).status, 0);
  EXPECT_EQ(mode_of(dir.file("open")), 0755u);
}

// `--owner` gives the key folder to the service's user, and nothing else: the folders made
// above it stay the caller's, and a link swapped in for the new folder is never followed
// to change the mode or owner of what it points to.
TEST(ManualCredentialsScript, NewKeyGivesOnlyTheKeyFolderToItsOwnerAndFollowsNoLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user takes root";
  TempDir dir;
  const std::string keys = dir.file("a/b/keys");
  Outcome r = credentials({"new-key", keys, "--owner", "nobody"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const std::string& above : {dir.file("a"), dir.file("a/b")}) {
    ASSERT_EQ(::stat(above.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << above;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << above;
  }

  // Someone swaps a link to a folder of theirs in for the key folder right after it is
  // made (the script is run with its mkdir wrapped to do so).
  const std::string victim = dir.file("victim");
  fs::create_directory(victim);
  ::chmod(victim.c_str(), 0751);
  const std::string swap = R"(
import importlib.machinery, importlib.util, os, sys
loader = importlib.machinery.SourceFileLoader("credentials", sys.argv[1])
spec = importlib.util.spec_from_loader("credentials", loader)
module = importlib.util.module_from_spec(spec)
loader.exec_module(module)
real_mkdir = os.mkdir
def mkdir(path, mode=0o777):
    real_mkdir(path, mode)
    if path == sys.argv[3]:
        os.rmdir(path)
        os.symlink(sys.argv[2], path)
module.os.mkdir = mkdir
sys.exit(module.main(["new-key", sys.argv[3], "--owner", "nobody"]))
)";
  const std::string swapped = dir.file("c/keys");
  r = run({"/usr/bin/python3", "-c", swap, kScript, victim, swapped});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_FALSE(fs::exists(victim + "/master_private.pem"));
}

// A key folder other users can write lets them put a key and credentials of their own in
// place of ours: every command that writes there refuses it with one line.
TEST(ManualCredentialsScript, RefusesAKeyFolderOthersCanWrite) {
  TempDir dir;
  const std::string keys = dir.file("keys");
  ASSERT_EQ(credentials({"new-key", keys}).status, 0);
  const std::string open = dir.file("open");
  fs::create_directory(open);
  for (mode_t mode : {0777, 0770, 01777}) {
    SCOPED_TRACE(mode);
    ::chmod(open.c_str(), mode);
    ::chmod(keys.c_str(), mode);
    struct Case {
      std::vector<std::string> args;
      std::string input;
      std::string folder;
    } cases[] = {
        {{"new-key", open}, "", open},
        {{"seal", keys}, R"({"bucket": "b"})", keys},
        {{"set", keys, "bucket"}, "b\n", keys},
    };
    for (const auto& c : cases) {
      Outcome r = credentials(c.args, c.input);
      EXPECT_EQ(r.status, 1) << c.args[0];
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.err.rfind("credentials: " + c.folder + ": other users can write this folder", 0), 0) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(open));
    EXPECT_FALSE(fs::exists(keys + "/s3_creds.enc"));
  }
}

// Every file, folder and link below `root`: its owner, mode and content (a link's target).
std::map<std::string, std::string> tree_of(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      what += " -> " + fs::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      what += " " + testsupport::read_file(e.path().string());
    }
    tree[e.path().string()] = what;
  }
  return tree;
}

// A key folder that another user could change is theirs: their key would seal our secrets,
// and our files would be given to them. Every command that uses the folder refuses, with
// one line, a folder of another user's, a link of theirs on the way (in a sticky folder,
// where they can repoint it at will), and a folder in a parent that others can write
// without the sticky bit; and writes nothing. The same places made root's still work.
TEST(ManualCredentialsScript, RefusesAKeyFolderAnotherUserCouldReplace) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user take root to make";
  constexpr uid_t kOther = 65534;
  TempDir dir;
  const std::string pair = dir.file("pair");
  ASSERT_EQ(credentials({"new-key", pair}).status, 0);
  auto key_folder = [&](const std::string& path, uid_t owner) {
    fs::create_directory(path);
    ::chmod(path.c_str(), 0755);
    for (const char* f : {"master_private.pem", "master_public.pem"}) {
      fs::copy_file(pair + "/" + f, path + "/" + f);
      ASSERT_EQ(::lchown((path + "/" + f).c_str(), owner, owner), 0);
    }
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
  };
  // Another user's folder, holding their key pair, and an empty one for new-key.
  key_folder(dir.file("theirs"), kOther);
  fs::create_directory(dir.file("theirs-empty"));
  ASSERT_EQ(::lchown(dir.file("theirs-empty").c_str(), kOther, kOther), 0);
  // A sticky folder open to all (as /tmp) with their link to root's key folder in it.
  const std::string sticky = dir.file("sticky");
  fs::create_directory(sticky);
  ::chmod(sticky.c_str(), 01777);
  key_folder(dir.file("roots"), 0);
  fs::create_directory_symlink(dir.file("roots"), sticky + "/their-link");
  ASSERT_EQ(::lchown((sticky + "/their-link").c_str(), kOther, kOther), 0);
  // Root's folder in a parent that all can write, without the sticky bit.
  const std::string open = dir.file("open");
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  key_folder(open + "/keys", 0);

  struct Case {
    std::string folder;
    std::string why;  // what the one line begins with
  } cases[] = {
      {dir.file("theirs"), dir.file("theirs") + ": belongs to nobody (uid 65534)"},
      {dir.file("theirs-empty"), dir.file("theirs-empty") + ": belongs to nobody (uid 65534)"},
      {dir.file("theirs") + "/sub", dir.file("theirs") + ": belongs to nobody (uid 65534)"},
      {sticky + "/their-link", sticky + "/their-link: a link of nobody (uid 65534), who can point it elsewhere"},
      {sticky + "/their-link/sub", sticky + "/their-link: a link of nobody (uid 65534)"},
      {open + "/keys", open + "/keys: a folder in " + open + ", which other users can write (mode 0777, no sticky bit)"},
      {open + "/new", open + "/new: would be made in " + open + ", which other users can write"},
  };
  const auto before = tree_of(dir.path());
  for (const auto& c : cases) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
        {{"new-key", c.folder}, ""},
        {{"seal", c.folder}, R"({"bucket": "b"})"},
        {{"set", c.folder, "bucket"}, "b\n"},
        {{"unset", c.folder, "bucket"}, ""},
        {{"show", c.folder, "--reveal"}, ""},
    };
    for (const auto& [args, input] : commands) {
      SCOPED_TRACE(args[0] + " " + c.folder);
      Outcome r = credentials(args, input);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.err.rfind("credentials: " + c.why, 0), 0) << r.err;
      EXPECT_NE(r.err.find("; nothing done: "), std::string::npos) << r.err;  // and what to do
    }
  }
  EXPECT_EQ(tree_of(dir.path()), before);

  // The same places made root's: a link of root's in the sticky folder, root's folder in it.
  fs::remove(sticky + "/their-link");
  fs::create_directory_symlink(dir.file("roots"), sticky + "/root-link");
  fs::create_directory(sticky + "/keys");
  for (const std::string& ok : {sticky + "/root-link", sticky + "/keys"}) {
    SCOPED_TRACE(ok);
    if (ok == sticky + "/keys") {
      ASSERT_EQ(credentials({"new-key", ok}).status, 0);
    }
    Outcome r = credentials({"set", ok, "bucket"}, "ours\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = credentials({"show", ok});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"ours\""), std::string::npos) << r.out;
  }
  EXPECT_TRUE(fs::exists(dir.file("roots/s3_creds.enc")));
}

// Outcome of the script run on a terminal of its own: `answer` is typed at its first prompt.
Outcome at_prompt(const std::vector<std::string>& args, const std::string& answer) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty";
    return {};
  }
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(kScript.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Outcome r;
  bool typed = false;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the script has ended
    r.out.append(buf, static_cast<size_t>(n));
    if (!typed && r.out.find(": ") != std::string::npos) {
      typed = true;
      EXPECT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    }
  }
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Ctrl-C or Ctrl-D at a prompt ends the script with one line and writes nothing.
TEST(ManualCredentialsScript, CtrlCOrCtrlDAtAPromptIsOneLineAndWritesNothing) {
  TempDir dir;
  const std::string keys = dir.file("keys");
  ASSERT_EQ(credentials({"new-key", keys}).status, 0);
  struct Case {
    std::string key;
    int status;
    std::string line;
  } cases[] = {
      {"\x03", 130, "credentials: interrupted"},
      {"\x04", 1, "credentials: no value for aws_secret_access_key: input ended; nothing written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Outcome r = at_prompt({"set", keys, "aws_secret_access_key"}, c.key);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out.find("Traceback"), std::string::npos) << r.out;
    // The prompt, then the one line.
    std::string shown = r.out;
    shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
    EXPECT_EQ(shown, "aws_secret_access_key: \n" + c.line + "\n");
    EXPECT_FALSE(fs::exists(keys + "/s3_creds.enc"));
  }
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

// The unit's settings, one value per key (a key given twice keeps its last value).
std::map<std::string, std::string> unit_keys() {
  const std::string unit = testsupport::read_file(kSource + "/dist/trelane.service");
  std::map<std::string, std::string> keys;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// Every value of a key that may be given more than once, in order.
std::vector<std::string> unit_values(const std::string& key) {
  const std::string unit = testsupport::read_file(kSource + "/dist/trelane.service");
  std::vector<std::string> values;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// `path` is `folder` or lies below it.
bool inside(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// The folders the unit lets the service write: its state folder and ReadWritePaths=.
std::vector<std::string> writable_folders(const std::map<std::string, std::string>& keys) {
  std::vector<std::string> folders;
  if (keys.count("StateDirectory")) folders.push_back("/var/lib/" + keys.at("StateDirectory"));
  if (keys.count("ReadWritePaths")) {
    for (std::string p : words_of(keys.at("ReadWritePaths"))) {
      if (!p.empty() && p[0] == '-') p.erase(0, 1);  // "-": no error when it is missing
      folders.push_back(p);
    }
  }
  return folders;
}

TEST(ManualUnitFile, HasTheSettingsTheManualDescribes) {
  const std::string unit = testsupport::read_file(kSource + "/dist/trelane.service");
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    EXPECT_NE(line.find('='), std::string::npos) << line;
  }
  auto keys = unit_keys();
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

// Confined, but not below what the service does: it writes its configuration folder, its
// log folder beside the executable and the per-scanner lock in /tmp (shared with the other
// programs that talk to the scanner), opens the relay's GPIO chip, talks IPv4 and IPv6,
// lists the network interfaces (netlink) and starts Debian's ping, whose file capability
// the bounding set must be able to grant or the kernel refuses to start it.
TEST(ManualUnitFile, ConfinesTheServiceToWhatItNeeds) {
  auto keys = unit_keys();
  EXPECT_EQ(keys["NoNewPrivileges"], "yes");
  EXPECT_EQ(keys["CapabilityBoundingSet"], "CAP_NET_RAW");
  EXPECT_EQ(keys["AmbientCapabilities"], "");
  EXPECT_EQ(keys["UMask"], "0027");
  EXPECT_EQ(keys["ProtectSystem"], "strict");
  EXPECT_EQ(keys["ProtectHome"], "yes");
  EXPECT_EQ(unit_values("SystemCallFilter").front(), "@system-service");
  EXPECT_EQ(keys["DevicePolicy"], "closed");

  const std::vector<std::string> writable = writable_folders(keys);
  const std::vector<std::string> exec_args = words_of(keys["ExecStart"]);
  ASSERT_EQ(exec_args.size(), 3u);  // the executable, --config-dir and the folder
  const std::string exec = exec_args[0];
  const std::string needs[] = {fs::path(exec).parent_path().string() + "/log", "/tmp", exec_args[2],
                               exec_args[2] + "/KORVEL_Recordings"};
  for (const auto& path : needs) {
    EXPECT_TRUE(std::any_of(writable.begin(), writable.end(), [&](const std::string& f) { return inside(path, f); }))
        << path << " is not writable under the unit";
  }
  // Nothing else: the executable and the credentials beside it stay read-only.
  for (const auto& f : writable) EXPECT_FALSE(inside(exec, f)) << f;

  const std::string chip = korvel::CFG_DEFAULTS().get("power_cycle", "gpio_chip", "");
  ASSERT_FALSE(chip.empty());
  EXPECT_EQ(keys["DeviceAllow"], chip + " rw");
  const auto families = words_of(keys["RestrictAddressFamilies"]);
  for (const char* family : {"AF_INET", "AF_INET6", "AF_NETLINK"}) {
    EXPECT_NE(std::find(families.begin(), families.end(), family), families.end()) << family;
  }
  // Each of these would hide what the service must reach: the shared lock, the GPIO chip,
  // the network.
  for (const char* key : {"PrivateTmp", "PrivateDevices", "PrivateNetwork", "IPAddressDeny"}) {
    EXPECT_EQ(keys.count(key), 0u) << key;
  }
}

// The calls of a set as systemd lists them ("@privileged" and the sets inside it too).
std::set<std::string> syscalls_of(const std::string& tool, const std::string& name) {
  if (name[0] != '@') return {name};
  std::set<std::string> calls;
  Outcome r = run({tool, "syscall-filter", "--no-pager", name});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const std::string word = korvel::strip(line);
    if (word.empty() || word[0] == '#' || word == name) continue;
    const std::set<std::string> more = syscalls_of(tool, word);
    calls.insert(more.begin(), more.end());
  }
  return calls;
}

// The service makes none of the privileged calls nor those that change scheduling, memory
// placement or limits; Debian's ping, which it starts, makes two of the privileged ones to
// drop its capability (capset, and setuid to its own user) and stops when they fail.
TEST(ManualUnitFile, SystemCallFilterLeavesOutPrivilegedCallsButWhatPingNeeds) {
  const char* tool = "/usr/bin/systemd-analyze";
  if (::access(tool, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // As systemd reads the lines: the first sets the allow list, "~" takes calls off it and
  // a later plain line puts them back.
  std::set<std::string> allowed;
  for (const std::string& value : unit_values("SystemCallFilter")) {
    const bool deny = value[0] == '~';
    for (const std::string& word : words_of(deny ? value.substr(1) : value)) {
      for (const std::string& call : syscalls_of(tool, word)) {
        if (deny) allowed.erase(call);
        else allowed.insert(call);
      }
    }
  }
  ASSERT_TRUE(allowed.count("read") && allowed.count("clone3")) << "not @system-service";
  for (const char* set : {"@privileged", "@resources"}) {
    const std::set<std::string> calls = syscalls_of(tool, set);
    ASSERT_FALSE(calls.empty()) << set;
    for (const std::string& call : calls) {
      const bool ping_needs = call == "capset" || call == "setuid";
      EXPECT_EQ(allowed.count(call), ping_needs ? 1u : 0u) << set << " " << call;
    }
  }
}

TEST(ManualUnitFile, SystemdAnalyzeSecurityRatesItOk) {
  const char* tool = "/usr/bin/systemd-analyze";
  if (::access(tool, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  Outcome r = run({tool, "security", "--offline=true", "--no-pager", kSource + "/dist/trelane.service"});
  std::smatch m;
  const std::string all = r.out + r.err;
  ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(Overall exposure level for trelane\.service: (\d+\.\d+) (\S+))")))
      << all;
  EXPECT_LE(std::stod(m[1]), 3.9) << all;
  EXPECT_TRUE(m[2] == "OK" || m[2] == "SAFE") << m[2];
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
      // The one computed default is written out as a home folder's, the way the first start
      // writes it into the file; never as "$HOME/...", which the service would not expand.
      const std::string want = name == "recording" && key == "folder" ? "/home/USER/KORVEL_Recordings" : value;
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

// ---------------------------------------------------------------------------------------
// The README's install steps and trial

std::string readme() { return testsupport::read_file(kSource + "/README.md"); }

// The lines of the first indented code block after the line that holds `after`, unindented.
std::vector<std::string> readme_block(const std::string& after) {
  std::istringstream lines(readme());
  std::vector<std::string> block;
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    if (!found) {
      found = line.find(after) != std::string::npos;
      continue;
    }
    if (line.rfind("    ", 0) == 0) {
      block.push_back(line.substr(4));
    } else if (!block.empty() && !line.empty()) {
      break;
    } else if (!block.empty()) {
      block.push_back("");
    }
  }
  return block;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The install gives the service user a settings file of its own: private, owned by that
// user, naming a recordings folder the unit lets it write. Copying the settings of the user
// who built it would hand `trelane` a recordings folder it cannot write.
TEST(ManualInstall, GivesTheServiceUserAFreshSettingsFile) {
  const std::vector<std::string> block = readme_block("Install, after `./run -h` has built the executable:");
  ASSERT_FALSE(block.empty());
  // From the configuration folder's line to the end of the settings file's text; only
  // `install` and `tee` into that folder are run here.
  std::string script;
  bool in_settings = false, in_text = false, ended = false;
  for (const auto& line : block) {
    EXPECT_EQ(line.find("~/.config"), std::string::npos) << line;
    if (!in_settings && line.rfind("sudo install ", 0) == 0 && line.find("/var/lib/trelane") != std::string::npos)
      in_settings = true;
    if (!in_settings || ended) continue;
    if (!in_text) {
      ASSERT_TRUE(std::regex_match(line, std::regex(R"(sudo (?:install|tee)(?: [^;&|`$]*)? /var/lib/trelane\S*(?: >/dev/null <<'EOF')?)")))
          << line;
      in_text = line.find("<<'EOF'") != std::string::npos;
    } else if (line == "EOF") {
      ended = true;
    }
    script += line + "\n";
  }
  ASSERT_TRUE(ended) << script;
  ASSERT_NE(script.find("/var/lib/trelane/trelane.ini"), std::string::npos) << script;

  // The same lines, run by this user into a folder of the test's own.
  TempDir dir;
  const std::string state = dir.file("var-lib-trelane");
  const std::string owner = "-o " + std::to_string(::geteuid()) + " -g " + std::to_string(::getegid());
  script = replace_all(script, "sudo ", "");
  script = replace_all(script, "-o trelane -g trelane", owner);
  script = replace_all(script, "/var/lib/trelane", state);
  Outcome r = run({"/bin/sh", "-e", "-c", script});
  ASSERT_EQ(r.status, 0) << r.err << "\n" << script;

  const std::string ini = state + "/trelane.ini";
  struct stat st {};
  ASSERT_EQ(::lstat(ini.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(mode_of(state), 0700u);

  korvel::ConfigMap cfg = korvel::load_config(ini, /*interactive=*/false);
  EXPECT_FALSE(korvel::strip(cfg.get("connection", "host", "")).empty());
  EXPECT_EQ(cfg.get("connection", "autoconnect", ""), "true");
  // The recordings folder lies in the unit's state folder, here the test's stand-in for it.
  const std::string folder = cfg.get("recording", "folder", "");
  EXPECT_TRUE(inside(folder, state)) << folder;
  const auto writable = writable_folders(unit_keys());
  EXPECT_NE(std::find(writable.begin(), writable.end(), "/var/lib/trelane"), writable.end());
}

// The install lets the service's group use ICMP datagram sockets for ping without taking
// that from groups the system's range already lets in: a range that holds the group stays
// as it is, an empty one becomes the group alone, any other grows just enough.
TEST(ManualInstall, PingGroupRangeKeepsARangeThatHoldsTheServiceGroup) {
  const std::vector<std::string> block = readme_block("Install, after `./run -h` has built the executable:");
  std::string script;
  bool in_ping = false;
  for (const auto& line : block) {
    if (line.rfind("gid=$(getent group trelane", 0) == 0) in_ping = true;
    if (line.find("dist/trelane.service") != std::string::npos) break;
    if (in_ping) script += line + "\n";
  }
  ASSERT_NE(script.find("ping_group_range"), std::string::npos) << script;
  // Run by this user against stand-ins for the kernel's setting and /etc/sysctl.d, with
  // the trelane group's id fixed; `sysctl -p` only reports what it would load.
  TempDir dir;
  const std::string proc = dir.file("ping_group_range"), conf_dir = dir.file("sysctl.d");
  fs::create_directory(conf_dir);
  script = replace_all(script, "$(getent group trelane | cut -d: -f3)", "999");
  script = replace_all(script, "/proc/sys/net/ipv4/ping_group_range", proc);
  script = replace_all(script, "/etc/sysctl.d", conf_dir);
  script = replace_all(script, "sudo sysctl -p", "echo loaded");
  script = replace_all(script, "sudo ", "");
  const std::string conf = conf_dir + "/60-trelane-ping.conf";
  struct Case {
    std::string range;  // as the kernel shows it
    std::string written;  // the range in the file, "" when none is written
  } cases[] = {
      {"1\t0\n", "999 999"},                    // Debian's empty range
      {"0\t2147483647\n", ""},                  // every group already
      {"999\t999\n", ""},                       // an earlier install's
      {"100\t2000\n", ""},
      {"100\t200\n", "100 999"},
      {"1000\t2000\n", "999 2000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    fs::remove(conf);
    testsupport::write_file(proc, c.range);
    Outcome r = run({"/bin/sh", "-e", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err << "\n" << script;
    if (c.written.empty()) {
      EXPECT_FALSE(fs::exists(conf));
      EXPECT_EQ(r.out.find("loaded"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(testsupport::read_file(conf), "net.ipv4.ping_group_range = " + c.written + "\n");
      EXPECT_NE(r.out.find("loaded " + conf), std::string::npos) << r.out;
    }
  }
}

// The trial's S3 peer listens on a loopback address of its own, so it can run beside the
// tests and other trials on port 9000, and the service of the trial is pointed at it. Both
// copies of the peer honour that address: the one the install step puts in the build tree
// and the one in the source tree that it falls back on.
TEST(ManualS3TrialPeer, RunsOnALoopbackAddressOfItsOwn) {
  const std::string text = readme();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(((?:S3_PEER_\w+=\S+ )+)node build/peers/s3/s3-peer\.js)")));
  std::map<std::string, std::string> env;
  for (const auto& word : words_of(m[1])) env[word.substr(0, word.find('='))] = word.substr(word.find('=') + 1);
  const std::string host = env["S3_PEER_HOST"];
  EXPECT_TRUE(std::regex_match(host, std::regex(R"(127\.\d{1,3}\.\d{1,3}\.\d{1,3})"))) << host;
  EXPECT_NE(host, "127.0.0.1");
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(AWS_ENDPOINT_URL_S3=http://([\d.]+):(\d+) \./run)")));
  EXPECT_EQ(m[1], host);
  EXPECT_EQ(m[2], env["S3_PEER_PORT"]);
  ASSERT_FALSE(host.empty());

  const std::string installed = testpeers::S3Peer::install_dir();
  const std::string node = testsupport::run_command("command -v node");
  ASSERT_FALSE(node.empty()) << "node is not installed";
  struct Copy {
    const char* name;
    std::string script;
  };
  const Copy copies[] = {{"installed in the build tree", installed + "/s3-peer.js"},
                         {"in the source tree", kSource + "/tests/peers/s3/s3-peer.js"}};
  for (const auto& copy : copies) {
    SCOPED_TRACE(copy.name);
    TempDir data;
    testpeers::PeerCommand cmd;
    cmd.args = {node.substr(0, node.find_last_not_of("\n") + 1), copy.script};
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "NODE_PATH=" + installed + "/node_modules",
                                       "S3_PEER_HOST=" + host, "S3_PEER_PORT=0",
                                       "S3_PEER_DATA_DIR=" + data.path()};
    testpeers::PeerChild child = testpeers::spawn_peer(cmd);
    std::string buffer;
    const std::string ready = wait_line(child.out_fd, std::regex("S3 peer ready on "), 30, buffer);
    testpeers::end_peer(child.pid);
    ::close(child.out_fd);
    EXPECT_TRUE(std::regex_search(ready, std::regex("^S3 peer ready on " + replace_all(host, ".", "\\.") + ":\\d+ ")))
        << ready;
  }
}

}  // namespace
