/*
 * Runs the scanner's FTP client against an in-process simulator and checks which commands arrive,
 * in what order, and what ends up on disk or on the scanner. The fixture starts the simulator,
 * points the client options at its port and installs a recording clock, so a test sets files and
 * faults, calls a transfer, then compares the command log, the pauses and the error. A second
 * fixture adds the serial commands around a write, and its shared timeline puts commands, pauses
 * and hooks in one sequence. The last part swaps the credential bundle and the keychain for fakes
 * and checks which source wins. Those two are process-wide hooks, so their fixture resets them
 * after each test.
 */
#include "core/scanner_ftp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "peers/scanner_ftp_sim.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testpeers::ScannerFtpSim;
using testsupport::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace korvel {
namespace {

// Both texts are compared byte for byte after a transfer, so their tabs and CRLF line ends must
// survive it unchanged.
const std::string kIndex =
    "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00\r\nF-List\tCounty\tf_000001.hpd\tOff\tOn\tOff\r\n";
const std::string kList1 =
    "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00\r\nConventional\t\t\tFire\tOff\r\n";

// The preamble every connection starts with, for an account.
std::vector<std::string> preamble(const std::string& user) {
  // The expected password is the masked form that the command log holds, so one preamble fits
  // whatever password was sent.
  return {"USER " + user, "PASS ****", "OPTS utf8 on", "PWD", "TYPE I"};
}

// One inner list stands for one connection: preamble, the operation, then QUIT. Comparing whole
// lists therefore checks how commands are grouped into connections as well as their order.
std::vector<std::string> conn(const std::string& user, std::vector<std::string> op) {
  auto out = preamble(user);
  out.insert(out.end(), op.begin(), op.end());
  out.push_back("QUIT");
  return out;
}

std::vector<std::string> retr(const std::string& user, const std::string& name) {
  return conn(user, {"TYPE I", "PASV", "RETR " + name});
}
std::vector<std::string> stor(const std::string& user, const std::string& name) {
  return conn(user, {"TYPE I", "PASV", "STOR " + name});
}
// The listing travels in ASCII mode, so TYPE A replaces the binary type that the preamble has just
// set.
std::vector<std::string> nlst(const std::string& user) {
  return conn(user, {"TYPE A", "PASV", "NLST favorites_lists"});
}
// A delete moves no data, so neither a TYPE nor a PASV is expected before it.
std::vector<std::string> dele(const std::string& user, const std::string& name) {
  return conn(user, {"DELE " + name});
}

class ScannerFtpPeerTest : public ::testing::Test {
 protected:
  // The simulator has to be started before its port is read. Tests may still change opts_
  // afterwards, because read() and write() pass it on at the time of the call.
  void SetUp() override {
    sim_.start();
    clock_ = std::make_shared<testpeers::PauseRecordingClock>();
    opts_.port = sim_.port();
    opts_.timeout = 5.0;
    opts_.clock = clock_;
  }
  // Applies to every test of this fixture and of the one derived from it: the simulator must have
  // finished its connections and must have met no error of its own.
  void TearDown() override {
    EXPECT_TRUE(sim_.wait_idle());
    EXPECT_EQ(sim_.last_error(), "");
  }

  std::string host() const { return sim_.address(); }
  const std::string& ru() const { return sim_options().read_user; }
  const std::string& wu() const { return sim_options().write_user; }
  // Gives the account names from default options, so ru() and wu() fit only a simulator that keeps
  // those defaults for its users.
  static const ScannerFtpSim::Options& sim_options() {
    static ScannerFtpSim::Options o;
    return o;
  }
  void read(const std::string& dest) { read_favorites_lists(host(), ru(), "read-secret", dest, opts_); }
  void write(const std::string& src) {
    write_favorites_lists(host(), wu(), "write-secret", src, opts_);
  }
  // Changes a copy of the current faults and puts it back, so faults add up over several calls. A
  // test that needs a fresh start calls clear_faults() first.
  void fault(const std::function<void(ScannerFtpSim::Faults&)>& f) {
    auto faults = sim_.faults();
    f(faults);
    sim_.set_faults(faults);
  }

  ScannerFtpSim sim_;
  std::shared_ptr<testpeers::PauseRecordingClock> clock_;
  ScannerFtpOptions opts_;
  TempDir local_;
};

// The list files are fetched in name order, not in the order they were put: '0' sorts before 'l',
// so f_000001.hpd comes before f_list.cfg.
TEST_F(ScannerFtpPeerTest, ReadMakesOneConnectionPerCommandInTheExactOrder) {
  sim_.put_list_file("f_list.cfg", kIndex);
  sim_.put_list_file("f_000001.hpd", kList1);
  read(local_.path());

  EXPECT_EQ(sim_.command_log(), (std::vector<std::vector<std::string>>{
                                    retr(ru(), "scanner.inf"),
                                    nlst(ru()),
                                    retr(ru(), "favorites_lists/f_000001.hpd"),
                                    retr(ru(), "favorites_lists/f_list.cfg"),
                                }));
  EXPECT_EQ(testsupport::read_file(local_.file("f_list.cfg")), kIndex);
  EXPECT_EQ(testsupport::read_file(local_.file("f_000001.hpd")), kList1);
  // scanner.inf is fetched on the first connection but is not kept among the favorites files.
  EXPECT_FALSE(fs::exists(local_.file("scanner.inf")));
  // One settle pause after every connection.
  EXPECT_THAT(clock_->pauses(), ElementsAre(0.5, 0.5, 0.5, 0.5));
  // The server's 502 to OPTS did not stop the preamble.
  auto t = sim_.connections().at(0).transcript;
  auto opts = std::find(t.begin(), t.end(), "> OPTS utf8 on");
  ASSERT_NE(opts, t.end());
  EXPECT_EQ(*(opts + 1), "< 502 Command not implemented");
}

// The old files are fetched before the first DELE, and the index comes last among the stores
// because of its name.
TEST_F(ScannerFtpPeerTest, WriteDeletesEveryOldFileThenStoresTheLocalFilesInNameOrder) {
  sim_.put_list_file("f_list.cfg", "old index\r\n");
  sim_.put_list_file("f_000001.hpd", "old list\r\n");
  sim_.set_write_mode(true);
  testsupport::write_file(local_.file("f_list.cfg"), kIndex);
  testsupport::write_file(local_.file("f_000001.hpd"), kList1);
  // An empty local file still gets its own STOR and must exist on the scanner afterwards with no
  // content.
  testsupport::write_file(local_.file("f_000002.hpd"), "");
  // Only files directly in the source folder are sent; a subfolder and what it holds are skipped
  // without an error.
  fs::create_directory(local_.file("sub"));
  testsupport::write_file(local_.file("sub/f_000009.hpd"), "nested");
  write(local_.path());

  EXPECT_EQ(sim_.command_log(), (std::vector<std::vector<std::string>>{
                                    retr(wu(), "scanner.inf"),
                                    retr(wu(), "profile.cfg"),
                                    nlst(wu()),
                                    retr(wu(), "favorites_lists/f_000001.hpd"),
                                    retr(wu(), "favorites_lists/f_list.cfg"),
                                    dele(wu(), "favorites_lists/f_000001.hpd"),
                                    dele(wu(), "favorites_lists/f_list.cfg"),
                                    stor(wu(), "favorites_lists/f_000001.hpd"),
                                    stor(wu(), "favorites_lists/f_000002.hpd"),
                                    stor(wu(), "favorites_lists/f_list.cfg"),
                                }));
  EXPECT_THAT(sim_.list_names(), ElementsAre("f_000001.hpd", "f_000002.hpd", "f_list.cfg"));
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
  EXPECT_EQ(sim_.list_file("f_000001.hpd"), kList1);
  EXPECT_EQ(sim_.list_file("f_000002.hpd"), "");
  // One pause for each connection: 3 for scanner.inf, profile.cfg and the listing, 2 fetches, 2
  // deletes and 3 stores make 10.
  EXPECT_EQ(clock_->pauses().size(), 10u);
}

TEST_F(ScannerFtpPeerTest, WriteHooksBracketEveryChangeToTheFolderAndSendNothing) {
  sim_.put_list_file("f_list.cfg", "old index\r\n");
  sim_.put_list_file("f_000001.hpd", "old list\r\n");
  sim_.set_write_mode(true);
  testsupport::write_file(local_.file("f_list.cfg"), kIndex);
  // Counting connections inside the hooks shows where they run relative to the traffic, and that
  // the hooks themselves open none.
  std::vector<size_t> at;  // connections made when each hook ran
  opts_.before_first_change = [&] { at.push_back(sim_.connections().size()); };
  opts_.after_whole_write = [&] { at.push_back(sim_.connections().size()); };
  write(local_.path());
  // After scanner.inf, profile.cfg, NLST and the two old files; after the two DELE and the STOR.
  EXPECT_THAT(at, ElementsAre(5u, 8u));
  EXPECT_EQ(sim_.command_log().size(), 8u);

  // A first hook that fails stops the write while the scanner's folder is still whole.
  ASSERT_TRUE(sim_.wait_idle());
  // Clearing has to wait for an idle simulator; otherwise a connection from the first write could
  // still be winding down while the second is counted.
  sim_.clear_connections();
  at.clear();
  // Only the first hook is replaced. The second still appends to the vector, so an empty vector
  // afterwards proves that it did not run for the broken-off write.
  opts_.before_first_change = [] { throw std::system_error(EIO, std::generic_category(), "mark"); };
  EXPECT_THROW(write(local_.path()), std::system_error);
  EXPECT_TRUE(at.empty());
  auto log = sim_.command_log();
  // The first write left a single file on the scanner, so the count is scanner.inf, profile.cfg,
  // the listing and one fetch: 4, with no DELE after them.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3], retr(wu(), "favorites_lists/f_list.cfg"));
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
}

// Names are ordered by byte value, not by alphabet: 'B' is 0x42 and 'a' is 0x61, so B.hpd is
// stored first.
TEST_F(ScannerFtpPeerTest, WriteStoresUpperCaseNamesFirstAndAnEmptyFolderEmptiesTheScanner) {
  sim_.set_write_mode(true);
  testsupport::write_file(local_.file("a.hpd"), "a");
  testsupport::write_file(local_.file("B.hpd"), "b");
  write(local_.path());
  auto log = sim_.command_log();
  ASSERT_EQ(log.size(), 5u);  // an empty listing: nothing fetched, nothing deleted
  EXPECT_EQ(log[3], stor(wu(), "favorites_lists/B.hpd"));
  EXPECT_EQ(log[4], stor(wu(), "favorites_lists/a.hpd"));

  // The scanner still holds the two files of the first write. Writing from an empty folder deletes
  // them and stores nothing, and that is not an error.
  TempDir empty;
  write(empty.path());
  EXPECT_TRUE(sim_.list_names().empty());
}

TEST_F(ScannerFtpPeerTest, ListingNamesBehindTheFolderAreTakenBare) {
  // A second simulator is used because the form of the listed names is fixed by the options given
  // at construction. It needs its own start() and wait_idle(), as the fixture looks after sim_
  // only.
  ScannerFtpSim qualified([] {
    ScannerFtpSim::Options o;
    o.qualified_names = true;
    return o;
  }());
  qualified.start();
  qualified.put_list_file("f_list.cfg", kIndex);
  // From here on read() talks to the second simulator; the fixture's own one gets no connection in
  // this test.
  opts_.port = qualified.port();
  read(local_.path());
  EXPECT_EQ(testsupport::read_file(local_.file("f_list.cfg")), kIndex);
  // The folder must appear once in the path. A listed name taken as it stands would have the
  // folder put in front of it a second time.
  EXPECT_THAT(qualified.command_log().back(), ::testing::Contains("RETR favorites_lists/f_list.cfg"));
  EXPECT_TRUE(qualified.wait_idle());
}

// The settle pause belongs to a connection that was made, so a refused one leaves the pause list
// empty.
TEST_F(ScannerFtpPeerTest, RefusedConnectIsAConnectionFailureWithoutPause) {
  fault([](auto& f) { f.refuse = true; });
  try {
    read(local_.path());
    // FAIL() records the failure and returns from the test, so a transfer that wrongly succeeds
    // does not go on to the checks below.
    FAIL() << "no error";
  } catch (const FtpConnectionError& e) {
    // The number in the text is the Linux value of ECONNREFUSED.
    EXPECT_STREQ(e.what(), "[Errno 111] Connection refused");
    EXPECT_TRUE(is_connection_failure(e));
  }
  EXPECT_TRUE(clock_->pauses().empty());
  EXPECT_TRUE(sim_.connections().empty());
}

TEST_F(ScannerFtpPeerTest, RejectedLoginIsAPermanentReplyErrorWithoutQuitPauseOrPassword) {
  // Also when the scanner quotes the password in its refusal.
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "quoted" : "plain");
    ASSERT_TRUE(sim_.wait_idle());
    sim_.clear_connections();
    fault([&](auto& f) {
      f.reject_login = true;
      f.echo_password = echo;
    });
    try {
      read_favorites_lists(host(), ru(), "read-secret", local_.path(), opts_);
      FAIL() << "no error";
    } catch (const FtpPermanentError& e) {
      EXPECT_EQ(e.code(), 530);
      // When the refusal quotes the command, the password in it is replaced before the text
      // reaches the exception, while the rest of the reply is kept.
      EXPECT_STREQ(e.what(), echo ? "530 Login incorrect: 'PASS ***'" : "530 Login incorrect");
      EXPECT_FALSE(is_connection_failure(e));
    }
    EXPECT_TRUE(clock_->pauses().empty());
    // The exact match also shows that nothing follows the refused PASS, not even QUIT.
    EXPECT_THAT(sim_.command_log().at(0), ElementsAre("USER " + ru(), "PASS ****"));
  }
}

TEST_F(ScannerFtpPeerTest, EmptyUserNameIsRefusedBeforeConnecting) {
  EXPECT_THROW(read_favorites_lists(host(), "", "", local_.path(), opts_), ScannerFtpError);
  EXPECT_TRUE(sim_.connections().empty());
}

TEST_F(ScannerFtpPeerTest, FailingFileIsFollowedByQuitAndPauseAndReachesTheCaller) {
  sim_.put_list_file("f_list.cfg", kIndex);
  sim_.put_list_file("f_000001.hpd", kList1);
  // f_000001.hpd sorts before the failing file, so it is already on disk when the 550 arrives.
  fault([](auto& f) { f.fail_file = "f_list.cfg"; });
  try {
    read(local_.path());
    FAIL() << "no error";
  } catch (const FtpPermanentError& e) {
    EXPECT_EQ(e.code(), 550);
  }
  EXPECT_EQ(sim_.command_log().back().back(), "QUIT");
  // The failed fetch counts as well: scanner.inf, the listing, the good file and the refused one
  // give 4 pauses. A failure after login is thus cleaned up like a success, unlike a refused
  // login.
  EXPECT_EQ(clock_->pauses().size(), 4u);
  // What was fetched before the failure stays.
  EXPECT_EQ(testsupport::read_file(local_.file("f_000001.hpd")), kList1);
}

TEST_F(ScannerFtpPeerTest, StalledServerTimesOutAsAConnectionFailure) {
  // PWD is part of the preamble, so the stall hits a connection that is not fully set up yet. Such
  // a connection ends without a settle pause.
  fault([](auto& f) { f.stall_on = "PWD"; });
  opts_.timeout = 0.3;
  try {
    read(local_.path());
    FAIL() << "no error";
  } catch (const FtpConnectionError& e) {
    EXPECT_TRUE(e.timed_out());
  }
  EXPECT_TRUE(clock_->pauses().empty());
}

TEST_F(ScannerFtpPeerTest, DataConnectionsGoToTheControlPeerWhateverPasvSays) {
  sim_.put_list_file("f_list.cfg", kIndex);
  // Following the reply would fail: nothing listens there.
  fault([](auto& f) { f.pasv_address = "127.0.0.9"; });
  read(local_.path());
  EXPECT_EQ(testsupport::read_file(local_.file("f_list.cfg")), kIndex);
  for (const auto& c : sim_.connections()) {
    for (const auto& peer : c.data_peers) EXPECT_EQ(peer, "127.0.0.1");
  }
}

// Covers a climb to the parent folder, an absolute path, the parent itself and a backslash as
// separator. The names are checked before any list file is fetched.
TEST_F(ScannerFtpPeerTest, UnsafeListedNamesStopTheReadBeforeTheyAreFetched) {
  for (std::string bad : {"../x", "/x", "..", "a\\b"}) {
    SCOPED_TRACE(bad);
    // Only connections the server has ended are cleared: the last round's listing may still
    // be winding down on the server's side after the client has given up.
    ASSERT_TRUE(sim_.wait_idle());
    sim_.clear_connections();
    TempDir dest;
    // The list is assigned, not extended, so each round offers only its own bad name.
    fault([&](auto& f) { f.extra_nlst_names = {bad}; });
    EXPECT_THROW(read(dest.path()), ScannerFtpError);
    EXPECT_EQ(sim_.connections().size(), 2u);  // scanner.inf and the listing only
    EXPECT_TRUE(fs::is_empty(dest.path()));
    // This is where "../x" would land if it were joined to the destination folder.
    EXPECT_FALSE(fs::exists(fs::path(dest.path()).parent_path() / "x"));
  }
}

TEST_F(ScannerFtpPeerTest, UnsafeListedNameStopsTheWriteBeforeAnythingIsDeleted) {
  sim_.put_list_file("f_list.cfg", kIndex);
  sim_.set_write_mode(true);
  fault([](auto& f) { f.extra_nlst_names = {"../profile.cfg"}; });
  EXPECT_THROW(write(local_.path()), ScannerFtpError);
  // scanner.inf, profile.cfg and the listing make 3: the write stops before it fetches the old
  // files, and so well before its first DELE.
  EXPECT_EQ(sim_.connections().size(), 3u);
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
}

TEST_F(ScannerFtpPeerTest, OversizedDownloadIsRefused) {
  sim_.put_list_file("f_list.cfg", std::string(5000, 'x'));
  // The file has 5000 bytes, 904 more than the bound. The refusal must leave no shortened file
  // under the final name either.
  opts_.max_file_bytes = 4096;
  EXPECT_THROW(read(local_.path()), ScannerFtpError);
  EXPECT_FALSE(fs::exists(local_.file("f_list.cfg")));
}

TEST_F(ScannerFtpPeerTest, ListingOverItsBoundStopsTheReadBeforeAnythingIsFetched) {
  sim_.put_list_file("f_list.cfg", kIndex);
  sim_.put_list_file("f_000001.hpd", kList1);
  opts_.limits.max_listing = 20;  // the two names with their line ends take 27
  try {
    read(local_.path());
    FAIL() << "no error";
  } catch (const FtpProtocolError& e) {
    EXPECT_STREQ(e.what(), "FTP listing longer than 20 bytes");
    EXPECT_FALSE(is_connection_failure(e));
  }
  EXPECT_EQ(sim_.connections().size(), 2u);  // scanner.inf and the listing only
  EXPECT_TRUE(fs::is_empty(local_.path()));
}

// An empty folder can be reported in two ways. A listing without names is a normal result; a 550
// reply is by default an error for the read and for the write, and the write then stores nothing.
TEST_F(ScannerFtpPeerTest, EmptyListingReadsNothingAndA550ListingIsAReplyError) {
  read(local_.path());
  EXPECT_TRUE(fs::is_empty(local_.path()));
  fault([](auto& f) { f.nlst_empty_550 = true; });
  EXPECT_THROW(read(local_.path()), FtpPermanentError);
  sim_.set_write_mode(true);
  testsupport::write_file(local_.file("f_list.cfg"), kIndex);
  EXPECT_THROW(write(local_.path()), FtpPermanentError);
  EXPECT_TRUE(sim_.list_names().empty());
}

TEST_F(ScannerFtpPeerTest, A550ListingCountsAsAnEmptyFolderWhenAskedFor) {
  // The caller knows a write was cut: the scanner's 550 for its empty folder must not stop
  // the read and the write that put the lists back.
  fault([](auto& f) { f.nlst_empty_550 = true; });
  opts_.empty_folder_on_550 = true;
  TempDir dest;
  read(dest.path());
  EXPECT_TRUE(fs::is_empty(dest.path()));
  sim_.set_write_mode(true);
  testsupport::write_file(local_.file("f_list.cfg"), kIndex);
  testsupport::write_file(local_.file("f_000001.hpd"), kList1);
  write(local_.path());
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
  EXPECT_EQ(sim_.list_file("f_000001.hpd"), kList1);
  // Only a 550 to the listing: a refused login stays an error.
  fault([](auto& f) { f.reject_login = true; });
  // The 550 fault is still set here, since fault() only adds to it. The login is refused before
  // the listing is reached, so the option has no say in it.
  EXPECT_THROW(read(dest.path()), FtpPermanentError);
}

// The simulator is left out of write mode, so the login of the write account is refused and the
// write fails.
TEST_F(ScannerFtpPeerTest, WriteAccountOnlyLogsInInWriteMode) {
  testsupport::write_file(local_.file("f_list.cfg"), kIndex);
  EXPECT_THROW(write(local_.path()), FtpPermanentError);
  // The read account may not change the folder.
  sim_.put_list_file("f_list.cfg", kIndex);
  EXPECT_THROW(write_favorites_lists(host(), ru(), "read-secret", local_.path(), opts_), FtpPermanentError);
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
}

TEST(ScannerFtpListingTest, PrefixOfTheFolderIsRemoved) {
  struct Case {
    std::vector<std::string> lines;
    std::string dir;
    std::vector<std::string> names;
  };
  // The cases fix these rules: duplicates are kept, trailing slashes of the folder do not matter,
  // and a line that is empty or becomes empty is dropped. A name with a leading slash does not
  // match the prefix and stays whole, and spaces around a name belong to it.
  std::vector<Case> cases = {
      {{"favorites_lists/f_list.cfg", "f_list.cfg"}, "favorites_lists", {"f_list.cfg", "f_list.cfg"}},
      {{"favorites_lists/f_list.cfg"}, "favorites_lists//", {"f_list.cfg"}},
      {{"", "favorites_lists/", "a"}, "favorites_lists", {"a"}},
      {{"/favorites_lists/f_list.cfg"}, "favorites_lists", {"/favorites_lists/f_list.cfg"}},
      {{" b ", "b", "b"}, "favorites_lists", {" b ", "b", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::strip_listing_prefix(c.lines, c.dir), c.names);
}

// The simulator started as a standalone program on a port or address it cannot take must
// not leave its temporary login folder behind.
TEST(ScannerFtpSimulatorTest, FailedStartLeavesNoFolderBehind) {
  // Created before TMPDIR is changed, so this folder lies in the usual place and serves as the
  // temporary root for the simulator.
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards the
  // pointer serves only to tell an unset variable from a set one.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    // The inner block destroys the simulator before the folder is checked, so the check covers the
    // failed start and the destructor together.
    ScannerFtpSim::Options o;
    o.address = "localhost";  // not an IPv4 literal: the bind is refused
    ScannerFtpSim sim(o);
    EXPECT_THROW(sim.start(), std::system_error);
  }
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// ---------------------------------------------------------------------------------------
// Write mode

class ScannerFtpWriteModePeerTest : public ScannerFtpPeerTest {
 protected:
  // Sends to the simulator and notes each command with the number of FTP connections the
  // scanner had seen when it arrived.
  SendCommand sender() {
    // The entry is made before the command is handled, so the count is the number of connections
    // seen up to the moment the command arrives.
    return [this](const std::string& cmd) {
      timeline_.push_back(cmd + " after " + std::to_string(sim_.connections().size()));
      return sim_.handle_command(cmd);
    };
  }
  // Shared by the sender, the sleep callback and the failure hook, which puts events from
  // different sources in one order.
  std::vector<std::string> timeline_;
};

TEST_F(ScannerFtpWriteModePeerTest, EntersPausesWritesAndAlwaysLeaves) {
  sim_.put_list_file("f_list.cfg", "old\r\n");
  testsupport::write_file(local_.file("f_list.cfg"), kIndex);
  // std::to_string(3.0) gives "3.000000", and its first three characters are "3.0".
  clock_->set_on_sleep([this](double s) { timeline_.push_back("pause " + std::to_string(s).substr(0, 3)); });
  testsupport::LogCapture logs;
  apply_favorites_write(host(), wu(), "write-secret", local_.path(), sender(), opts_);

  // GFM first, the 3 s pause before any connection, EFM after the last of the 6 connections.
  ASSERT_GE(timeline_.size(), 3u);
  EXPECT_EQ(timeline_[0], "GFM,KOVALD\r after 0");
  EXPECT_EQ(timeline_[1], "pause 3.0");
  // The 6 connections are scanner.inf, profile.cfg, the listing, one fetch, one delete and one
  // store.
  EXPECT_EQ(timeline_.back(), "EFM,KOVALD\r after 6");
  EXPECT_EQ(sim_.reboots(), 1);
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
  EXPECT_TRUE(logs.has("Scanner FTP write: sending GFM,KOVALD (enter FTP WRITE mode)", LogLevel::Debug));
  EXPECT_TRUE(logs.has("Scanner FTP write: sending EFM,KOVALD (leave FTP WRITE mode)", LogLevel::Debug));
}

TEST_F(ScannerFtpWriteModePeerTest, RealPauseSeparatesTheEnterCommandFromTheFirstConnection) {
  testsupport::write_file(local_.file("f_list.cfg"), kIndex);
  // Default options carry no recording clock, so the pauses really pass. With 3 s at the start and
  // 0.5 s after each of 4 connections, this test takes at least 5 s.
  ScannerFtpOptions real;
  real.port = sim_.port();
  double gfm_at = 0, efm_at = 0;
  // Notes the time before the command is handled. The times are later subtracted from accepted_at,
  // so both must come from the same monotonic time base.
  SendCommand send = [&](const std::string& cmd) {
    (cmd == ENTER_WRITE_MODE_COMMAND ? gfm_at : efm_at) = system_clock()->monotonic();
    return sim_.handle_command(cmd);
  };
  apply_favorites_write(host(), wu(), "write-secret", local_.path(), send, real);
  auto conns = sim_.connections();
  // The scanner's folder is empty, so nothing is fetched or deleted: scanner.inf, profile.cfg, the
  // listing and one store.
  ASSERT_EQ(conns.size(), 4u);
  EXPECT_GE(conns.front().accepted_at - gfm_at, 3.0);
  EXPECT_GE(efm_at - gfm_at, 3.0);
  // The settle pause keeps connections at least 0.5 s apart.
  for (size_t i = 1; i < conns.size(); ++i) EXPECT_GE(conns[i].accepted_at - conns[i - 1].accepted_at, 0.5);
  EXPECT_GE(efm_at - conns.back().accepted_at, 0.5);
}

TEST_F(ScannerFtpWriteModePeerTest, FailedWriteStillLeavesWriteModeAndReportsTheReboot) {
  struct Case {
    std::string name;
    std::function<void(ScannerFtpSim::Faults&)> fault;
    std::string password;
    // Judges the inner error, because the type that reaches the caller is the same in all cases.
    std::function<bool(const std::exception_ptr&)> cause_is;
  };
  // The null pointer passed in only carries a type. The predicate it yields rethrows the stored
  // exception and tells whether a handler for that type, or for a base of it, catches it.
  auto is = [](auto* tag) {
    return [](const std::exception_ptr& p) {
      try {
        std::rethrow_exception(p);
      } catch (const std::remove_pointer_t<decltype(tag)>&) {
        return true;
      } catch (...) {
        return false;
      }
    };
  };
  std::vector<Case> cases = {
      {"refused", [](auto& f) { f.refuse = true; }, "write-secret", is((FtpConnectionError*)nullptr)},
      {"login rejected", [](auto&) {}, "wrong", is((FtpPermanentError*)nullptr)},
      {"550 on a store", [](auto& f) { f.fail_file = "f_list.cfg"; }, "write-secret", is((FtpPermanentError*)nullptr)},
      {"dropped store", [](auto& f) { f.drop_stor = "f_list.cfg"; }, "write-secret", is((FtpConnectionError*)nullptr)},
  };
  testsupport::write_file(local_.file("f_list.cfg"), std::string(200000, 'x'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    timeline_.clear();
    // Needed because fault() adds to what is already set; without it a fault from an earlier case
    // would hide the one under test.
    sim_.clear_faults();
    fault(c.fault);
    // The simulator keeps a running total over all cases, so each case compares with the value it
    // started from.
    int reboots = sim_.reboots();
    try {
      apply_favorites_write(host(), wu(), c.password, local_.path(), sender(), opts_);
      FAIL() << "no error";
    } catch (const WriteModeRebootTriggered& e) {
      EXPECT_TRUE(c.cause_is(e.cause()));
      EXPECT_EQ(std::string(e.what()), exception_message(e.cause()));
      // Holds even where the cause is a refused or dropped connection. A caller that wants to know
      // about the link has to look at cause(), not at the outer error.
      EXPECT_FALSE(is_connection_failure(e));
      EXPECT_THAT(e.what(), Not(HasSubstr(c.password)));
    }
    // Only the enter and leave commands are expected: no sleep callback is installed here, so
    // pauses do not show up in the timeline.
    ASSERT_EQ(timeline_.size(), 2u);
    EXPECT_THAT(timeline_[1], HasSubstr("EFM,KOVALD\r"));
    EXPECT_EQ(sim_.reboots(), reboots + 1);
    sim_.clear_faults();
    EXPECT_TRUE(sim_.wait_idle());
  }
}

TEST_F(ScannerFtpWriteModePeerTest, FailingEnterCommandEndsEverythingAndFailingLeaveWins) {
  std::vector<std::string> sent;
  SendCommand enter_fails = [&](const std::string& cmd) -> std::string {
    sent.push_back(cmd);
    throw std::runtime_error("link gone");
  };
  // The inner handler checks the message and throws again, so that EXPECT_THROW can still check
  // the type.
  EXPECT_THROW(
      {
        try {
          apply_favorites_write(host(), wu(), "write-secret", local_.path(), enter_fails, opts_);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "link gone");
          throw;
        }
      },
      std::runtime_error);
  // If the enter command fails, no leave command follows, and there is no pause and no connection.
  // The sender's error arrives unwrapped.
  EXPECT_THAT(sent, ElementsAre("GFM,KOVALD\r"));
  EXPECT_TRUE(clock_->pauses().empty());
  EXPECT_TRUE(sim_.connections().empty());

  sent.clear();
  fault([](auto& f) { f.refuse = true; });
  // The refused connection makes the write fail first. The error from the leave command then
  // replaces it, so the caller sees std::logic_error and not the reboot report.
  SendCommand leave_fails = [&](const std::string& cmd) -> std::string {
    sent.push_back(cmd);
    if (cmd == LEAVE_WRITE_MODE_COMMAND) throw std::logic_error("leave failed");
    return "";  // no reply at all changes nothing
  };
  EXPECT_THROW(apply_favorites_write(host(), wu(), "write-secret", local_.path(), leave_fails, opts_),
               std::logic_error);
  EXPECT_THAT(sent, ElementsAre("GFM,KOVALD\r", "EFM,KOVALD\r"));
}

TEST_F(ScannerFtpWriteModePeerTest, FailedWriteGetsOneLastCallInWriteModeBeforeTheLeaveCommand) {
  testsupport::write_file(local_.file("f_list.cfg"), kIndex);
  // Runs between the failed write and the leave command, while the scanner still accepts changes.
  // An exception from it does not replace the write's own error.
  opts_.after_failed_write = [this](const std::exception_ptr& e) {
    timeline_.push_back("mend (" + exception_message(e) + ") in write mode: " + (sim_.write_mode() ? "yes" : "no"));
    throw std::runtime_error("could not mend");  // dropped: the leave command goes out all the same
  };
  // The first run succeeds on an empty scanner with 4 connections and must not call the hook; its
  // two timeline entries prove that.
  apply_favorites_write(host(), wu(), "write-secret", local_.path(), sender(), opts_);
  EXPECT_THAT(timeline_, ElementsAre("GFM,KOVALD\r after 0", "EFM,KOVALD\r after 4")) << "not called after a success";

  timeline_.clear();
  fault([](auto& f) { f.fail_file = "f_list.cfg"; });
  EXPECT_THROW(apply_favorites_write(host(), wu(), "write-secret", local_.path(), sender(), opts_),
               WriteModeRebootTriggered);
  ASSERT_EQ(timeline_.size(), 3u);
  EXPECT_THAT(timeline_[1], HasSubstr("mend (550 "));
  EXPECT_THAT(timeline_[1], HasSubstr(") in write mode: yes"));
  EXPECT_THAT(timeline_[2], HasSubstr("EFM,KOVALD\r"));
}

TEST_F(ScannerFtpPeerTest, NoConnectionIsOpenedPastTheDeadline) {
  sim_.put_list_file("f_list.cfg", kIndex);
  sim_.put_list_file("f_000001.hpd", kList1);
  // A clock that moves only by the pauses it skips: the deadline then leaves room for three
  // connections and their pauses however long each connection takes on a busy machine.
  auto pauses_only = std::make_shared<korvel::FakeClock>();
  opts_.clock = pauses_only;
  // The clock stands at 0, 0.5 and 1.0 s after the start when the first three connections open,
  // all within 1.2 s. The fourth would open at 1.5 s and is refused.
  opts_.deadline = pauses_only->monotonic() + 1.2;
  try {
    read(local_.path());
    FAIL() << "no error";
  } catch (const ScannerFtpError& e) {
    EXPECT_STREQ(e.what(), "the time allowed for this transfer has run out");
  }
  EXPECT_EQ(sim_.connections().size(), 3u);
  // Of the three connections, scanner.inf and the listing leave nothing on disk, so the single
  // file is f_000001.hpd. A transfer that runs out of time keeps what it has fetched.
  EXPECT_EQ(std::distance(fs::directory_iterator(local_.path()), fs::directory_iterator()), 1);
}

TEST(ScannerFtpSendCommandTest, WaitsForTheReplyAndGivesEmptyTextWhenNoneComes) {
  std::vector<std::pair<std::string, double>> submitted;
  std::function<void(const std::string&)> held;
  // Stands in for the serial link: it may answer at once, later, from another thread or not at
  // all. The timeout is recorded to show that it is handed through to the link.
  SubmitCommand submit = [&](const std::string& cmd, std::function<void(const std::string&)> cb, double t) {
    submitted.emplace_back(cmd, t);
    if (cmd == "GFM,KOVALD\r") {
      cb("GFM,OK");
    } else if (cmd == "LATE\r") {
      held = cb;  // answered only after the caller gave up
    } else if (cmd == "THREAD\r") {
      // The thread holds its own copy of the callback, since this function may have returned
      // before the thread runs.
      std::thread([cb] { cb("from the link"); }).detach();
    }
    // anything else: dropped, as by a link that is not running
  };
  SendCommand send = make_send_command(submit, 0.05);
  EXPECT_EQ(send("GFM,KOVALD\r"), "GFM,OK");
  // A reply from another thread gets a wait that a loaded machine cannot outlast; the
  // short wait is kept for the commands whose reply never comes in time.
  SendCommand patient = make_send_command(submit, 30.0);
  EXPECT_EQ(patient("THREAD\r"), "from the link");
  EXPECT_EQ(send("DROPPED\r"), "");
  EXPECT_EQ(send("LATE\r"), "");
  // Calling an empty std::function throws, so the test stops here if the callback was not kept.
  ASSERT_TRUE(held);
  // The send call has already returned, so whatever the callback writes to must be kept alive by
  // the callback itself and not by that call's stack.
  held("too late");  // must not touch anything the caller owned
  EXPECT_EQ(submitted.front(), std::make_pair(std::string("GFM,KOVALD\r"), 0.05));
}

// ---------------------------------------------------------------------------------------
// Accounts

class FakeKeychain : public Keychain {
 public:
  // A missing entry gives an empty string and not an error; only a locked keychain throws.
  std::string get_password(const std::string& service, const std::string& entry) override {
    if (fail_get) throw std::runtime_error("keychain locked");
    auto it = entries.find(service + "/" + entry);
    return it == entries.end() ? "" : it->second;
  }
  void set_password(const std::string& service, const std::string& entry, const std::string& secret) override {
    // A negative limit switches the failure off, and the short circuit then skips the counter too,
    // so stores made before a limit is set are not counted.
    if (fail_set_after >= 0 && sets++ >= fail_set_after) throw std::runtime_error("store refused");
    entries[service + "/" + entry] = secret;
  }
  // Throws for a missing entry, which lets a test break off a removal at a chosen entry.
  void delete_password(const std::string& service, const std::string& entry) override {
    auto it = entries.find(service + "/" + entry);
    if (it == entries.end()) throw std::runtime_error("no such entry");
    entries.erase(it);
  }
  std::map<std::string, std::string> entries;
  bool fail_get = false;
  int fail_set_after = -1;
  int sets = 0;
};

class ScannerFtpAccountsTest : public ::testing::Test {
 protected:
  // Both hooks outlive a single test, so they are reset here to keep one test's fakes out of the
  // next.
  void TearDown() override {
    detail::set_keychain(nullptr);
    detail::set_credentials_loader(nullptr);
  }
  void bundle(const nlohmann::json& j) {
    auto b = std::make_shared<const CredentialBundle>(j);
    detail::set_credentials_loader([b] { return b; });
  }
  // A loader that returns a null pointer means that there is no bundle. This is a normal state,
  // unlike a loader that throws, and it is not logged.
  void no_bundle() {
    detail::set_credentials_loader([] { return std::shared_ptr<const CredentialBundle>(); });
  }
  // The hook and the test share one object, so a test can change entries and failure flags after
  // the keychain has been installed.
  std::shared_ptr<FakeKeychain> keychain() {
    auto k = std::make_shared<FakeKeychain>();
    detail::set_keychain(k);
    return k;
  }
};

TEST_F(ScannerFtpAccountsTest, BundleWinsWheneverItHasAUserName) {
  auto k = keychain();
  k->entries["korvel_monitor/scanner_ftp_read_username"] = "kc-user";
  bundle({{"scanner_ftp_read_username", "reader"},
          {"scanner_ftp_write_username", ""},
          {"scanner_ftp_write_password", "ignored"}});
  testsupport::LogCapture logs;
  // The user name decides for the whole pair: the bundle has no read password, so it stays empty
  // and is not filled in from the keychain.
  EXPECT_EQ(get_scanner_ftp_read_credentials(), FtpAccount("reader", ""));
  // An empty user name in the bundle falls through to the keychain for both fields.
  k->entries["korvel_monitor/scanner_ftp_write_username"] = "kc-writer";
  k->entries["korvel_monitor/scanner_ftp_write_password"] = "kc-pass";
  EXPECT_EQ(get_scanner_ftp_write_credentials(), FtpAccount("kc-writer", "kc-pass"));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(ScannerFtpAccountsTest, WithoutBundleOrKeychainBothAccountsAreEmptyAndNothingIsLogged) {
  no_bundle();
  testsupport::LogCapture logs;
  EXPECT_EQ(get_scanner_ftp_read_credentials(), FtpAccount("", ""));
  EXPECT_EQ(get_scanner_ftp_write_credentials(), FtpAccount("", ""));
  EXPECT_TRUE(logs.records().empty());
  bundle({{"scanner_ftp_write_username", "w"}, {"scanner_ftp_write_password", "p"}});
  // The two accounts are looked up separately; a bundle that holds only the write account leaves
  // the read account empty.
  EXPECT_EQ(get_scanner_ftp_read_credentials(), FtpAccount("", ""));
  EXPECT_EQ(get_scanner_ftp_write_credentials(), FtpAccount("w", "p"));
}

TEST_F(ScannerFtpAccountsTest, LoaderAndKeychainErrorsAreLoggedAndGiveEmptyPairs) {
  detail::set_credentials_loader([]() -> std::shared_ptr<const CredentialBundle> {
    throw std::runtime_error("key file unreadable");
  });
  auto k = keychain();
  k->entries["korvel_monitor/scanner_ftp_read_password"] = "only-pass";
  testsupport::LogCapture logs;
  // The loader's error does not end the lookup. The keychain is asked next, and since it has no
  // user name entry, the pair comes back with the password alone.
  EXPECT_EQ(get_scanner_ftp_read_credentials(), FtpAccount("", "only-pass"));
  EXPECT_TRUE(logs.has("s3_creds load error: key file unreadable", LogLevel::Debug));
  k->fail_get = true;
  EXPECT_EQ(get_scanner_ftp_read_credentials(), FtpAccount("", ""));
  EXPECT_TRUE(logs.has("keyring get error: keychain locked", LogLevel::Warning));
}

TEST_F(ScannerFtpAccountsTest, StoreAndRemoveGoToTheKeychainOnly) {
  no_bundle();
  testsupport::LogCapture logs;
  // Storing without a keychain throws and logs nothing, while removing without one returns
  // normally and writes its message. The exact comparison of the log lines below shows both.
  EXPECT_THROW(set_scanner_ftp_write_credentials("w", "p"), std::runtime_error);
  delete_scanner_ftp_read_credentials();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO Scanner FTP READ credentials deleted from keychain"});

  auto k = keychain();
  set_scanner_ftp_read_credentials("r", "rp");
  set_scanner_ftp_write_credentials("w", "wp");
  EXPECT_EQ(get_scanner_ftp_read_credentials(), FtpAccount("r", "rp"));
  EXPECT_EQ(get_scanner_ftp_write_credentials(), FtpAccount("w", "wp"));
  EXPECT_TRUE(logs.has("Scanner FTP READ credentials saved to keychain", LogLevel::Info));
  EXPECT_TRUE(logs.has("Scanner FTP WRITE credentials saved to keychain", LogLevel::Info));
  for (const auto& l : logs.messages()) EXPECT_THAT(l, Not(HasSubstr("wp")));

  // A failed first removal leaves the password entry in place.
  k->entries.erase("korvel_monitor/scanner_ftp_write_username");
  delete_scanner_ftp_write_credentials();
  EXPECT_EQ(k->entries.count("korvel_monitor/scanner_ftp_write_password"), 1u);
  EXPECT_TRUE(logs.has("Scanner FTP WRITE credentials deleted from keychain", LogLevel::Info));

  // A failing second store keeps the first and logs nothing.
  k->fail_set_after = k->sets + 1;
  size_t lines = logs.records().size();
  EXPECT_THROW(set_scanner_ftp_read_credentials("r2", "rp2"), std::runtime_error);
  EXPECT_EQ(k->entries["korvel_monitor/scanner_ftp_read_username"], "r2");
  // The saved message comes only after both stores have succeeded, so a half-finished save adds no
  // log line.
  EXPECT_EQ(logs.records().size(), lines);
}

}  // namespace
}  // namespace korvel
