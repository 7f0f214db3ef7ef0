#include "core/fldp_apply_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fldp.h"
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

const std::string kHeaders = "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00\r\n";
const std::string kIndex = kHeaders +
                           "F-List\tCounty\tf_000001.hpd\tOff\tOn\tOff\r\n"
                           "F-List\tRail\tf_000002.hpd\tOn\tOff\tOff\r\n";
const std::string kCounty = kHeaders +
                            "Conventional\t\t\tFire\tOff\t\tConventional\tOff\tOff\t0\tOff\tOff\t400\tAuto\t8\r\n"
                            "C-Group\t\t\tDispatch\tOff\t0.000000\t0.000000\t0.0\tCircle\tOff\tGlobal\r\n"
                            "C-Freq\t\t\tMain\tOff\t154430000\tFM\t\t208\tOff\t2\t0\tOff\tAuto\tOff\tOn\tOff\tOff\r\n";
const std::string kRail = kHeaders + "Conventional\t\t\tYard\tOff\t\tConventional\r\n";
// Not named by the index: goes back as it came.
const std::string kStray = "stray bytes \xff\r\n";

std::string packet_json(const FLDPFile& p) { return p.to_json(); }

class FldpApplyClientPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.start();
    sim_.put_list_file("f_list.cfg", kIndex);
    sim_.put_list_file("f_000001.hpd", kCounty);
    sim_.put_list_file("f_000002.hpd", kRail);
    clock_ = std::make_shared<testpeers::PauseRecordingClock>();
    opts_.config_dir = config_.path();
    opts_.esn = "0123456789AB";
    opts_.temp_dir = temp_.path();
    opts_.ftp.port = sim_.port();
    opts_.ftp.timeout = 5.0;
    opts_.ftp.clock = clock_;
  }
  void TearDown() override {
    // No working folder outlives a call, whatever its outcome.
    EXPECT_TRUE(fs::is_empty(temp_.path()));
    EXPECT_TRUE(sim_.wait_idle());
    EXPECT_EQ(sim_.last_error(), "");
  }

  SendCommand sender() {
    return [this](const std::string& cmd) {
      commands_.push_back(cmd);
      return sim_.handle_command(cmd);
    };
  }
  void apply(const std::string& json, int retries = 0, double delay = 0.0,
             const std::string& write_password = "write-secret") {
    apply_pending_fldp_with_retry(sim_.address(), "scanread", "read-secret", "scanwrite", write_password, json,
                                  sender(), retries, delay, opts_);
  }
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(detail::fldp_backup_dir(opts_), ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void fault(const std::function<void(ScannerFtpSim::Faults&)>& f) {
    auto faults = sim_.faults();
    f(faults);
    sim_.set_faults(faults);
  }
  // The scanner goes away (refuses every connection) at the first pause after the last
  // connection has sent `command`; `cut` tells that it happened.
  void cut_after(const std::string& command, bool& cut) {
    clock_->set_on_sleep([this, command, &cut](double) {
      auto conns = sim_.connections();
      if (cut || conns.empty()) return;
      const auto& cmds = conns.back().commands;
      if (std::find(cmds.begin(), cmds.end(), command) != cmds.end()) {
        cut = true;
        fault([](auto& f) { f.refuse = true; });
      }
    });
  }

  ScannerFtpSim sim_;
  std::shared_ptr<testpeers::PauseRecordingClock> clock_;
  TempDir config_;
  TempDir temp_;
  FldpApplyOptions opts_;
  std::vector<std::string> commands_;
};

TEST_F(FldpApplyClientPeerTest, EmptyPacketWritesEveryFileBackByteForByteAndReboots) {
  sim_.put_list_file("notes.txt", kStray);
  apply(packet_json(FLDPFile{}));
  EXPECT_THAT(commands_, ElementsAre("GFM,KOVALD\r", "EFM,KOVALD\r"));
  EXPECT_EQ(sim_.reboots(), 1);
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
  EXPECT_EQ(sim_.list_file("f_000001.hpd"), kCounty);
  EXPECT_EQ(sim_.list_file("f_000002.hpd"), kRail);
  EXPECT_EQ(sim_.list_file("notes.txt"), kStray);
  // The read used the read account, the write the write account.
  auto conns = sim_.connections();
  ASSERT_EQ(conns.size(), 6u + 3u + 4u * 2u + 4u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(conns[i].user, "scanread");
  for (size_t i = 6; i < conns.size(); ++i) EXPECT_EQ(conns[i].user, "scanwrite");
  // The 3 s write-mode pause is among the pauses.
  auto pauses = clock_->pauses();
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 3.0), 1);
  // A backup of what the scanner held.
  auto b = backups();
  ASSERT_EQ(b.size(), 1u);
  std::string dir = detail::fldp_backup_dir(opts_) + "/" + b[0];
  EXPECT_EQ(testsupport::read_file(dir + "/f_list.cfg"), kIndex);
  EXPECT_EQ(testsupport::read_file(dir + "/f_000001.hpd"), kCounty);
}

TEST_F(FldpApplyClientPeerTest, PacketIsMergedAndANewListNeverTakesAFileThatIsThere) {
  // An unindexed list file holds number 3: the new list must take 4.
  sim_.put_list_file("f_000003.hpd", kHeaders);
  FLDPFile p;
  p.entries.push_back(FLDPEntry{"County", "Fire", "Dispatch", "Tac 2", 154190000});
  p.entries.push_back(FLDPEntry{"Airport", "Tower", "Ground", "Ground", 121900000, "AM"});
  apply(packet_json(p));
  auto county = sim_.list_file("f_000001.hpd");
  ASSERT_TRUE(county);
  EXPECT_THAT(*county, HasSubstr("C-Freq\t\t\tTac 2\tOff\t154190000\tNFM\t"));
  EXPECT_THAT(*sim_.list_file("f_list.cfg"), HasSubstr("F-List\tAirport\tf_000004.hpd\tOff\tOn\tOff\r\n"));
  EXPECT_THAT(*sim_.list_file("f_000004.hpd"), HasSubstr("Tower"));
  EXPECT_EQ(sim_.list_file("f_000003.hpd"), kHeaders);
  EXPECT_EQ(sim_.list_file("f_000002.hpd"), kRail);
}

TEST_F(FldpApplyClientPeerTest, ClearBeforeApplyEmptiesEveryListAndKeepsTheIndex) {
  FLDPFile p;
  p.clear_before_apply = true;
  apply(packet_json(p));
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
  EXPECT_EQ(sim_.list_file("f_000001.hpd"), kHeaders);
  EXPECT_EQ(sim_.list_file("f_000002.hpd"), kHeaders);
}

TEST_F(FldpApplyClientPeerTest, IndexRowsWithoutAUsableFileAreSkippedAndKept) {
  std::string index = kIndex + "F-List\tGone\tf_000009.hpd\tOff\tOn\tOff\r\n" +
                      "F-List\tEvil\t../escape.hpd\tOff\tOn\tOff\r\n";
  sim_.put_list_file("f_list.cfg", index);
  apply(packet_json(FLDPFile{}));
  EXPECT_EQ(sim_.list_file("f_list.cfg"), index);
  EXPECT_FALSE(fs::exists(fs::path(sim_.root()) / "escape.hpd"));

  // A packet that names such a list fails before anything is sent to the scanner.
  commands_.clear();
  FLDPFile p;
  p.entries.push_back(FLDPEntry{"Evil", "S", "D", "C", 1});
  EXPECT_THROW(apply(packet_json(p), 3), FLDPKeyError);
  EXPECT_TRUE(commands_.empty());
}

TEST_F(FldpApplyClientPeerTest, ConnectionFailuresAreRetriedAsConfigured) {
  fault([](auto& f) { f.refuse = true; });
  testsupport::LogCapture logs;
  try {
    apply(packet_json(FLDPFile{}), 3, 5.0);
    FAIL() << "no error";
  } catch (const FtpConnectionError& e) {
    EXPECT_STREQ(e.what(), "[Errno 111] Connection refused");
  }
  EXPECT_EQ(logs.matching("apply_pending_fldp:", LogLevel::Warning),
            (std::vector<std::string>{
                "apply_pending_fldp: connect attempt 1 failed ([Errno 111] Connection refused) -- retrying in 5s",
                "apply_pending_fldp: connect attempt 2 failed ([Errno 111] Connection refused) -- retrying in 5s",
                "apply_pending_fldp: connect attempt 3 failed ([Errno 111] Connection refused) -- retrying in 5s",
            }));
  EXPECT_THAT(clock_->pauses(), ElementsAre(5.0, 5.0, 5.0));
  EXPECT_TRUE(commands_.empty());
}

TEST_F(FldpApplyClientPeerTest, ScannerThatComesBackDuringTheRetryPauseGetsThePacket) {
  fault([](auto& f) { f.refuse = true; });
  clock_->set_on_sleep([this](double s) {
    if (s == 2.0) sim_.clear_faults();
  });
  testsupport::LogCapture logs;
  apply(packet_json(FLDPFile{}), 3, 2.0);
  EXPECT_EQ(logs.matching("apply_pending_fldp:", LogLevel::Warning).size(), 1u);
  EXPECT_EQ(sim_.reboots(), 1);
}

TEST_F(FldpApplyClientPeerTest, NoRetryWithoutRetriesAndNoPauseForANegativeDelay) {
  fault([](auto& f) { f.refuse = true; });
  testsupport::LogCapture logs;
  EXPECT_THROW(apply(packet_json(FLDPFile{}), 0, 5.0), FtpConnectionError);
  EXPECT_TRUE(logs.matching("apply_pending_fldp:", LogLevel::Warning).empty());
  EXPECT_THROW(apply(packet_json(FLDPFile{}), 1, -2.0), FtpConnectionError);
  EXPECT_EQ(logs.matching("apply_pending_fldp:", LogLevel::Warning),
            std::vector<std::string>{
                "apply_pending_fldp: connect attempt 1 failed ([Errno 111] Connection refused) -- retrying in -2s"});
  EXPECT_TRUE(clock_->pauses().empty());
}

TEST_F(FldpApplyClientPeerTest, FailedWriteIsNeverRetriedAndStillLeavesWriteMode) {
  testsupport::LogCapture logs;
  EXPECT_THROW(apply(packet_json(FLDPFile{}), 3, 5.0, "wrong"), WriteModeRebootTriggered);
  EXPECT_THAT(commands_, ElementsAre("GFM,KOVALD\r", "EFM,KOVALD\r"));
  EXPECT_TRUE(logs.matching("apply_pending_fldp:", LogLevel::Warning).empty());
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
  // Refused before it changed anything: no mark, so the next attempt backs up afresh.
  EXPECT_FALSE(detail::marked_fldp_backup(opts_));
}

TEST_F(FldpApplyClientPeerTest, ReplyErrorsAndBadPacketsAreNotRetried) {
  fault([](auto& f) { f.reject_login = true; });
  testsupport::LogCapture logs;
  EXPECT_THROW(apply(packet_json(FLDPFile{}), 3, 5.0), FtpPermanentError);
  EXPECT_EQ(sim_.connections().size(), 1u);
  sim_.clear_faults();

  EXPECT_THROW(apply("{not json", 3, 5.0), FLDPParseError);
  EXPECT_EQ(sim_.connections().size(), 1u);  // nothing connected for a bad packet

  // A traversing listed name is refused and not retried.
  fault([](auto& f) { f.extra_nlst_names = {"../profile.cfg"}; });
  EXPECT_THROW(apply(packet_json(FLDPFile{}), 3, 5.0), ScannerFtpError);
  EXPECT_TRUE(logs.matching("apply_pending_fldp:", LogLevel::Warning).empty());
  EXPECT_TRUE(commands_.empty());
}

TEST_F(FldpApplyClientPeerTest, TextsOutsideAsciiStopTheApplyBeforeWriteMode) {
  FLDPFile p;
  p.entries.push_back(FLDPEntry{"County", "Fire", "Dispatch", "Caf\xc3\xa9", 1});
  try {
    apply(packet_json(p), 3);
    FAIL() << "no error";
  } catch (const FldpApplyError& e) {
    EXPECT_THAT(e.what(), HasSubstr("'ascii' codec can't encode character '\\xe9' in position "));
  }
  sim_.put_list_file("f_000002.hpd", kHeaders + "Conventional\t\t\tY\xc3\xa9\r\n");
  try {
    apply(packet_json(FLDPFile{}), 3);
    FAIL() << "no error";
  } catch (const FldpApplyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "'ascii' codec can't decode byte 0xc3 in position " + std::to_string(kHeaders.size() + 16) +
                  ": ordinal not in range(128)");
  }
  EXPECT_TRUE(commands_.empty());
}

TEST_F(FldpApplyClientPeerTest, HalfFailedWriteIsRestoredFromTheBackupByTheNextAttempt) {
  FLDPFile p;
  p.entries.push_back(FLDPEntry{"Airport", "Tower", "Ground", "Ground", 121900000, "AM"});
  const std::string json = packet_json(p);

  // The scanner drops the connection while the second list is being stored: the old files
  // are gone, the first list is back, the index (stored last) is missing.
  fault([](auto& f) { f.drop_stor = "f_000002.hpd"; });
  EXPECT_THROW(apply(json, 3), WriteModeRebootTriggered);
  EXPECT_FALSE(sim_.list_file("f_list.cfg"));
  EXPECT_NE(sim_.list_file("f_000002.hpd"), kRail);
  sim_.clear_faults();

  testsupport::LogCapture logs;
  apply(json, 3);
  EXPECT_EQ(logs.matching("apply_pending_fldp: f_list.cfg missing on the scanner -- restoring 3 files", LogLevel::Warning)
                .size(),
            1u);
  EXPECT_EQ(sim_.list_file("f_000001.hpd"), kCounty);
  EXPECT_EQ(sim_.list_file("f_000002.hpd"), kRail);
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex + "F-List\tAirport\tf_000003.hpd\tOff\tOn\tOff\r\n");
  EXPECT_THAT(*sim_.list_file("f_000003.hpd"), HasSubstr("Tower"));
  EXPECT_THAT(sim_.list_names(), ElementsAre("f_000001.hpd", "f_000002.hpd", "f_000003.hpd", "f_list.cfg"));
  // The restore did not count as a new backup.
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(FldpApplyClientPeerTest, WriteCutWhileStoringTheIndexIsRestoredByTheNextAttempt) {
  FLDPFile p;
  p.entries.push_back(FLDPEntry{"Airport", "Tower", "Ground", "Ground", 121900000, "AM"});
  const std::string json = packet_json(p);
  const std::string merged_index = kIndex + "F-List\tAirport\tf_000003.hpd\tOff\tOn\tOff\r\n";

  // The index is stored last: a drop there leaves every list in place but a truncated
  // index, which the next read takes for a whole one.
  fault([](auto& f) { f.drop_stor = "f_list.cfg"; });
  EXPECT_THROW(apply(json, 3), WriteModeRebootTriggered);
  ASSERT_TRUE(sim_.list_file("f_list.cfg"));
  EXPECT_NE(sim_.list_file("f_list.cfg"), merged_index);
  EXPECT_EQ(detail::marked_fldp_backup(opts_), detail::newest_fldp_backup(opts_));
  sim_.clear_faults();

  testsupport::LogCapture logs;
  apply(json, 3);
  EXPECT_EQ(logs.matching("apply_pending_fldp: the last write to the scanner did not finish -- restoring 3 files",
                          LogLevel::Warning)
                .size(),
            1u);
  EXPECT_EQ(sim_.list_file("f_list.cfg"), merged_index);
  EXPECT_EQ(sim_.list_file("f_000001.hpd"), kCounty);
  EXPECT_EQ(sim_.list_file("f_000002.hpd"), kRail);
  EXPECT_THAT(sim_.list_names(), ElementsAre("f_000001.hpd", "f_000002.hpd", "f_000003.hpd", "f_list.cfg"));
  // The whole write cleared the mark: the one backup is all that is left, and the next
  // apply backs up what the scanner now holds instead of restoring.
  EXPECT_EQ(backups().size(), 1u);
  apply(packet_json(FLDPFile{}));
  EXPECT_EQ(sim_.list_file("f_list.cfg"), merged_index);
  EXPECT_EQ(logs.matching("apply_pending_fldp: ", LogLevel::Warning).size(), 1u);
}

TEST_F(FldpApplyClientPeerTest, WriteThatDiesAfterAPartialDeleteIsRestoredByTheNextAttempt) {
  // The scanner goes away right after the first list was deleted: f_list.cfg is still
  // there, so only the mark of the unfinished write tells the next attempt.
  bool cut = false;
  cut_after("DELE favorites_lists/f_000001.hpd", cut);
  FLDPFile p;
  p.entries.push_back(FLDPEntry{"County", "Fire", "Dispatch", "Tac 2", 154190000});
  EXPECT_THROW(apply(packet_json(p), 3), WriteModeRebootTriggered);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(sim_.list_file("f_000001.hpd"));
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
  EXPECT_EQ(detail::marked_fldp_backup(opts_), detail::newest_fldp_backup(opts_));
  sim_.clear_faults();

  // More applies than backups are kept: the first one restores; none loses the lists.
  opts_.backups_kept = 1;
  testsupport::LogCapture logs;
  for (int i = 0; i < 3; ++i) apply(packet_json(p), 3);
  EXPECT_EQ(logs.matching("apply_pending_fldp: the last write to the scanner did not finish -- restoring 3 files",
                          LogLevel::Warning)
                .size(),
            1u);
  auto county = sim_.list_file("f_000001.hpd");
  ASSERT_TRUE(county);
  EXPECT_THAT(*county, HasSubstr("C-Freq\t\t\tMain\tOff\t154430000\t"));
  EXPECT_THAT(*county, HasSubstr("C-Freq\t\t\tTac 2\tOff\t154190000\tNFM\t"));
  EXPECT_EQ(sim_.list_file("f_000002.hpd"), kRail);
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
  EXPECT_FALSE(detail::marked_fldp_backup(opts_));
}

TEST_F(FldpApplyClientPeerTest, WriteCutAfterItsLastDeleteIsRestoredWhenTheScannerAnswersTheEmptyFolder550) {
  // The scanner answers a listing of its empty folder with 550, and goes away right after
  // the last old file was deleted: nothing is left but the mark of the unfinished write.
  fault([](auto& f) { f.nlst_empty_550 = true; });
  bool cut = false;
  cut_after("DELE favorites_lists/f_list.cfg", cut);
  FLDPFile p;
  p.entries.push_back(FLDPEntry{"County", "Fire", "Dispatch", "Tac 2", 154190000});
  EXPECT_THROW(apply(packet_json(p), 3), WriteModeRebootTriggered);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(sim_.list_names().empty());
  EXPECT_EQ(detail::marked_fldp_backup(opts_), detail::newest_fldp_backup(opts_));
  fault([](auto& f) { f.refuse = false; });

  testsupport::LogCapture logs;
  commands_.clear();
  apply(packet_json(p), 3);
  EXPECT_EQ(logs.matching("apply_pending_fldp: f_list.cfg missing on the scanner -- restoring 3 files from backup " +
                              detail::fldp_backup_dir(opts_) + "/",
                          LogLevel::Warning)
                .size(),
            1u);
  EXPECT_THAT(commands_, ElementsAre("GFM,KOVALD\r", "EFM,KOVALD\r"));
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
  EXPECT_EQ(sim_.list_file("f_000002.hpd"), kRail);
  auto county = sim_.list_file("f_000001.hpd");
  ASSERT_TRUE(county);
  EXPECT_THAT(*county, HasSubstr("C-Freq\t\t\tMain\tOff\t154430000\t"));
  EXPECT_THAT(*county, HasSubstr("C-Freq\t\t\tTac 2\tOff\t154190000\tNFM\t"));
  EXPECT_FALSE(detail::marked_fldp_backup(opts_));
  // With the write whole again, a 550 listing is an error as before: nothing was cut.
  sim_.clear_lists();
  EXPECT_THROW(apply(packet_json(p), 3), FtpPermanentError);
}

TEST_F(FldpApplyClientPeerTest, NoPasswordOfEitherAccountReachesAnErrorText) {
  // What the scanner sends back may quote a password, of the connection's account or of
  // the other one; the error that reaches the caller (and from there the log and the fleet
  // server) never holds one.
  struct Case {
    const char* name;
    std::function<void(ScannerFtpSim::Faults&)> faults;
    std::string write_password;
    std::function<void(const std::exception_ptr&)> check_class;
    std::string want;
  };
  auto is = [](auto* tag) {
    return [](const std::exception_ptr& e) {
      using T = std::remove_pointer_t<decltype(tag)>;
      try {
        std::rethrow_exception(e);
      } catch (const T&) {
      } catch (const std::exception& x) {
        ADD_FAILURE() << "wrong class: " << x.what();
      }
    };
  };
  const std::vector<Case> cases = {
      {"read login refused, quoting it",
       [](auto& f) {
         f.reject_login = true;
         f.echo_password = true;
       },
       "write-secret", is(static_cast<FtpPermanentError*>(nullptr)), "530 Login incorrect: 'PASS ***'"},
      {"write login refused, quoting it", [](auto& f) { f.echo_password = true; }, "wrong-write-secret",
       is(static_cast<WriteModeRebootTriggered*>(nullptr)), "530 Login incorrect: 'PASS ***'"},
      // Shown without its control character, the password must not show either.
      {"write login refused, quoting a password that holds a tab", [](auto& f) { f.echo_password = true; },
       "Pw-Echo\t7731", is(static_cast<WriteModeRebootTriggered*>(nullptr)), "530 Login incorrect: 'PASS ***'"},
      {"a listed name holding the write password, on the read connection",
       [](auto& f) { f.extra_nlst_names = {"write-secret"}; }, "write-secret",
       is(static_cast<FtpPermanentError*>(nullptr)), "550 favorites_lists/***: No such file"},
      {"an unsafe listed name holding the read password",
       [](auto& f) { f.extra_nlst_names = {"../read-secret"}; }, "write-secret",
       is(static_cast<ScannerFtpError*>(nullptr)), "refusing unsafe favourites file name '../***'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim_.wait_idle());
    sim_.clear_faults();
    fault(c.faults);
    std::exception_ptr caught;
    try {
      apply(packet_json(FLDPFile{}), 3, 5.0, c.write_password);
    } catch (...) {
      caught = std::current_exception();
    }
    ASSERT_TRUE(caught);
    c.check_class(caught);
    EXPECT_EQ(exception_message(caught), c.want);
    try {
      std::rethrow_exception(caught);
    } catch (const WriteModeRebootTriggered& e) {
      EXPECT_EQ(exception_message(e.cause()), c.want);
    } catch (...) {
    }
  }
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
}

TEST_F(FldpApplyClientPeerTest, MissingIndexWithoutBackupIsNotRetried) {
  sim_.clear_lists();
  sim_.put_list_file("f_000001.hpd", kCounty);
  testsupport::LogCapture logs;
  EXPECT_THROW(apply(packet_json(FLDPFile{}), 3, 5.0), FldpApplyError);
  EXPECT_TRUE(logs.matching("apply_pending_fldp:", LogLevel::Warning).empty());
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(sim_.list_file("f_000001.hpd"), kCounty);
}

// ---------------------------------------------------------------------------------------
// A write that fails after it changed the scanner's folder

class FldpApplyClientRestorePeerTest : public FldpApplyClientPeerTest {
 protected:
  void SetUp() override {
    FldpApplyClientPeerTest::SetUp();
    opts_.ftp.timeout = 0.5;  // a store that is never answered fails after this
    airport_.entries.push_back(FLDPEntry{"Airport", "Tower", "Ground", "Ground", 121900000, "AM"});
  }
  // Stores are never answered; with `once`, only until the stalled connection has ended.
  void stall_stores(bool once) {
    fault([](auto& f) { f.stall_on = "STOR"; });
    if (!once) return;
    clock_->set_on_sleep([this](double) {
      if (sim_.faults().stall_on.empty()) return;
      for (const auto& c : sim_.connections())
        for (const auto& line : c.commands)
          if (line.rfind("STOR ", 0) == 0) {
            sim_.clear_faults();
            return;
          }
    });
  }
  // The sender, noting what the scanner's folder holds when the leave command arrives.
  SendCommand noting_sender() {
    return [this](const std::string& cmd) {
      if (cmd == LEAVE_WRITE_MODE_COMMAND) {
        at_leave_.clear();
        for (const auto& name : sim_.list_names()) at_leave_[name] = sim_.list_file(name).value_or("");
      }
      commands_.push_back(cmd);
      return sim_.handle_command(cmd);
    };
  }
  std::map<std::string, std::string> originals() const {
    return {{"f_list.cfg", kIndex}, {"f_000001.hpd", kCounty}, {"f_000002.hpd", kRail}};
  }
  void apply_noting(const FLDPFile& p) {
    apply_pending_fldp_with_retry(sim_.address(), "scanread", "read-secret", "scanwrite", "write-secret",
                                  packet_json(p), noting_sender(), 3, 5.0, opts_);
  }

  FLDPFile airport_;
  std::map<std::string, std::string> at_leave_;
};

TEST_F(FldpApplyClientRestorePeerTest, StoreThatNeverAnswersIsRestoredBeforeWriteModeIsLeft) {
  stall_stores(/*once=*/true);
  testsupport::LogCapture logs;
  try {
    apply_noting(airport_);
    FAIL() << "no error";
  } catch (const WriteModeRebootTriggered& e) {
    // The write's own failure is what the caller learns.
    EXPECT_TRUE(is_connection_failure(e.cause())) << e.what();
  }
  EXPECT_THAT(commands_, ElementsAre("GFM,KOVALD\r", "EFM,KOVALD\r"));
  // The scanner rebooted into the lists it had.
  EXPECT_EQ(at_leave_, originals());
  const std::string backup = detail::newest_fldp_backup(opts_);
  EXPECT_EQ(logs.matching("apply_pending_fldp: the write failed after it changed the scanner's favourites folder -- "
                          "restoring 3 files from backup " + backup + " before leaving FTP write mode",
                          LogLevel::Warning)
                .size(),
            1u);
  EXPECT_TRUE(logs.has("apply_pending_fldp: favourites folder restored from backup " + backup, LogLevel::Info));
  EXPECT_FALSE(detail::marked_fldp_backup(opts_));
  EXPECT_FALSE(restore_marked_fldp_backup(sim_.address(), "scanwrite", "write-secret", sender(), opts_));
  EXPECT_EQ(commands_.size(), 2u) << "nothing left to restore: nothing sent";
}

TEST_F(FldpApplyClientRestorePeerTest, RestoreThatFailsTooIsDoneAtTheNextConnection) {
  stall_stores(/*once=*/false);
  testsupport::LogCapture logs;
  EXPECT_THROW(apply_noting(airport_), WriteModeRebootTriggered);
  EXPECT_THAT(commands_, ElementsAre("GFM,KOVALD\r", "EFM,KOVALD\r"));
  EXPECT_NE(at_leave_, originals());
  const std::string backup = detail::newest_fldp_backup(opts_);
  auto errors = logs.matching("apply_pending_fldp: restoring the favourites folder from backup " + backup + " failed (",
                              LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr(") -- the lists are restored at the next connection"));
  EXPECT_EQ(detail::marked_fldp_backup(opts_), backup);

  // The next connection, with no packet pending: the lists go back, in write mode.
  ASSERT_TRUE(sim_.wait_idle());
  sim_.clear_faults();
  sim_.clear_connections();
  commands_.clear();
  EXPECT_TRUE(restore_marked_fldp_backup(sim_.address(), "scanwrite", "write-secret", noting_sender(), opts_));
  EXPECT_THAT(commands_, ElementsAre("GFM,KOVALD\r", "EFM,KOVALD\r"));
  EXPECT_EQ(at_leave_, originals());
  EXPECT_EQ(logs.matching("apply_pending_fldp: the last write to the scanner did not finish -- restoring 3 files "
                          "from backup " + backup,
                          LogLevel::Warning)
                .size(),
            1u);
  EXPECT_FALSE(detail::marked_fldp_backup(opts_));
  for (const auto& c : sim_.connections()) EXPECT_EQ(c.user, "scanwrite") << "the restore needs no read";
}

TEST_F(FldpApplyClientRestorePeerTest, RestoreInWriteModeIsBoundInTime) {
  // Every connection is followed by its 0.5 s pause; one second allows two.
  opts_.restore_seconds = 1.0;
  stall_stores(/*once=*/true);
  testsupport::LogCapture logs;
  EXPECT_THROW(apply_noting(airport_), WriteModeRebootTriggered);
  EXPECT_THAT(commands_, ElementsAre("GFM,KOVALD\r", "EFM,KOVALD\r"));
  auto errors = logs.matching("apply_pending_fldp: restoring the favourites folder from backup ", LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("(the time allowed for this transfer has run out)"));
  EXPECT_TRUE(detail::marked_fldp_backup(opts_));
}

// ---------------------------------------------------------------------------------------
// Bounds of a packet

FLDPFile packet_naming(int lists) {
  FLDPFile p;
  for (int i = 0; i < lists; ++i) {
    // Every kind of naming counts, each name once.
    const std::string name = "List " + std::to_string(i);
    switch (i % 4) {
      case 0: p.entries.push_back(FLDPEntry{name, "S", "D", "C", 1}); break;
      case 1: p.empty_fls.insert(name); break;
      case 2: p.empty_systems.insert({name, "S"}); break;
      default: p.empty_depts.insert({name, "S", "D"}); break;
    }
    p.entries.push_back(FLDPEntry{name, "S2", "D", "C", 2});
  }
  return p;
}

TEST(FldpApplyClientBoundsTest, PacketIsHeldAgainstTheBoundsFromItsTextAlone) {
  struct Case {
    const char* name;
    FLDPFile packet;
    double settle_seconds;
    std::string error;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {"an empty packet", FLDPFile{}, 0.5, ""},
      {"as many lists as a scanner holds", packet_naming(FLDP_MAX_LISTS), 0.5, ""},
      {"one list more", packet_naming(FLDP_MAX_LISTS + 1), 0.5,
       "packet refused: it names 257 favourites lists, more than the 256 one packet may name"},
      {"the 5000 lists of the issue", packet_naming(5000), 0.5,
       "packet refused: it names 5000 favourites lists, more than the 256 one packet may name"},
      // Its stores alone, at a slow scanner's pace, outlast the bound: 3 + (3 + 257) x 4.
      {"a write that cannot fit", packet_naming(FLDP_MAX_LISTS), 4.0,
       "packet refused: its write would hold the scanner in FTP write mode for about 1043s (0 files to replace, "
       "257 to store), more than the 900s bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FldpApplyOptions o;
    o.ftp.settle_seconds = c.settle_seconds;
    if (c.error.empty()) {
      EXPECT_EQ(check_fldp_packet(c.packet.to_json(), o), c.packet);
      continue;
    }
    try {
      check_fldp_packet(c.packet.to_json(), o);
      ADD_FAILURE() << "accepted";
    } catch (const FldpApplyError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The same list named many times is one list.
  FLDPFile same;
  for (int i = 0; i < 1000; ++i) same.entries.push_back(FLDPEntry{"County", "S", "D", std::to_string(i), i});
  EXPECT_NO_THROW(check_fldp_packet(same.to_json()));
  EXPECT_THROW(check_fldp_packet("{not json"), FLDPParseError);
  // The estimate: the write-mode pause, then a pause per connection.
  ScannerFtpOptions ftp;
  EXPECT_DOUBLE_EQ(estimate_fldp_write_seconds(257, 258, ftp), 3.0 + (3 + 514 + 258) * 0.5);
}

TEST(FldpApplyClientBoundsTest, TheWriteIsSizedOnTheScannersFolderAsItsLastBackupShowsIt) {
  // The last apply found 148 files on the scanner: the index and 147 lists.
  TempDir config;
  FldpApplyOptions o;
  o.config_dir = config.path();
  o.esn = "ESN-1";
  o.ftp.settle_seconds = 2.0;  // a slow scanner: 3 + (3 + 3 x 148) x 2 = 897 s to rewrite it all
  const std::string backup = detail::fldp_backup_dir(o) + "/20260101T000000Z";
  fs::create_directories(backup);
  std::string index = kHeaders;
  for (int i = 1; i <= 147; ++i) {
    char file[32];
    std::snprintf(file, sizeof file, "f_%06d.hpd", i);
    index += "F-List\tL" + std::to_string(i) + "\t" + file + "\tOff\tOn\tOff\r\n";
    testsupport::write_file(backup + "/" + file, kHeaders);
  }
  testsupport::write_file(backup + "/f_list.cfg", index);

  FLDPFile known;
  known.empty_fls = {"L1", "L147"};
  EXPECT_NO_THROW(check_fldp_packet(known.to_json(), o));
  FLDPFile two_new = known;
  two_new.empty_fls.insert({"New A", "New B"});
  try {
    check_fldp_packet(two_new.to_json(), o);
    ADD_FAILURE() << "accepted";
  } catch (const FldpApplyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "packet refused: its write would hold the scanner in FTP write mode for about 901s (148 files to "
              "replace, 150 to store), more than the 900s bound");
  }
  // Another scanner, of which nothing is known: only the packet counts.
  o.esn = "ESN-2";
  EXPECT_NO_THROW(check_fldp_packet(two_new.to_json(), o));
}

TEST_F(FldpApplyClientPeerTest, PacketOverABoundIsRefusedBeforeWriteModeAndNotRetried) {
  testsupport::LogCapture logs;
  // Named lists over the bound: refused before anything is connected.
  EXPECT_THROW(apply(packet_naming(FLDP_MAX_LISTS + 1).to_json(), 3, 5.0), FldpApplyError);
  EXPECT_TRUE(sim_.connections().empty());

  // A scanner at a pace where the write of its own three files would take 3 + 12 x 100 s.
  opts_.ftp.settle_seconds = 100.0;
  try {
    apply(packet_json(FLDPFile{}), 3, 5.0);
    FAIL() << "no error";
  } catch (const FldpApplyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "packet refused: its write would hold the scanner in FTP write mode for about 1203s (3 files to "
              "replace, 3 to store), more than the 900s bound");
  }
  EXPECT_TRUE(commands_.empty()) << "write mode was entered";
  EXPECT_EQ(sim_.connections().size(), 5u) << "one read, not retried";
  EXPECT_TRUE(logs.matching("apply_pending_fldp:", LogLevel::Warning).empty());
  EXPECT_EQ(sim_.list_file("f_list.cfg"), kIndex);
  EXPECT_FALSE(detail::marked_fldp_backup(opts_));
}

TEST(FldpApplyClientScrubTest, ScrubbedErrorsKeepTheClassCallersTellApart) {
  const std::vector<std::string> secrets = {"r-pw", "w-pw"};
  auto scrub = [&](auto error) { return detail::scrub_exception(std::make_exception_ptr(error), secrets); };
  auto message = [](const std::exception_ptr& e) { return exception_message(e); };

  // Nothing to scrub: the very same error goes on.
  auto plain = std::make_exception_ptr(FtpPermanentError("550 gone", 550));
  EXPECT_EQ(detail::scrub_exception(plain, secrets), plain);

  auto conn = scrub(FtpConnectionError("timed out near r-pw", ETIMEDOUT, true));
  EXPECT_EQ(message(conn), "timed out near ***");
  EXPECT_TRUE(is_connection_failure(conn));
  try {
    std::rethrow_exception(conn);
  } catch (const FtpConnectionError& e) {
    EXPECT_EQ(e.err(), ETIMEDOUT);
    EXPECT_TRUE(e.timed_out());
  }

  auto sys = scrub(std::system_error(ENOENT, std::generic_category(), "cannot open /tmp/w-pw"));
  EXPECT_TRUE(is_connection_failure(sys));
  EXPECT_EQ(message(sys).find("w-pw"), std::string::npos) << message(sys);
  try {
    std::rethrow_exception(sys);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }

  auto perm = scrub(FtpPermanentError("530 no 'PASS w-pw'", 530));
  EXPECT_FALSE(is_connection_failure(perm));
  try {
    std::rethrow_exception(perm);
  } catch (const FtpPermanentError& e) {
    EXPECT_EQ(e.code(), 530);
    EXPECT_STREQ(e.what(), "530 no 'PASS ***'");
  }
  // With a one-letter password the reply shows its code only, so the fleet acknowledgement
  // never shows where that letter stands in it.
  auto short_pw = detail::scrub_exception(std::make_exception_ptr(FtpPermanentError("530 Login incorrect", 530)),
                                          {"o", "w-pw"});
  try {
    std::rethrow_exception(short_pw);
  } catch (const FtpPermanentError& e) {
    EXPECT_EQ(e.code(), 530);
    EXPECT_STREQ(e.what(), "530 ***");
  }

  auto wm = scrub(WriteModeRebootTriggered(std::make_exception_ptr(FtpConnectionError("r-pw refused", 111))));
  try {
    std::rethrow_exception(wm);
  } catch (const WriteModeRebootTriggered& e) {
    EXPECT_STREQ(e.what(), "*** refused");
    EXPECT_TRUE(is_connection_failure(e.cause()));
    EXPECT_EQ(message(e.cause()), "*** refused");
  }

  EXPECT_EQ(message(scrub(ScannerFtpError("name r-pw"))), "name ***");
  EXPECT_THROW(std::rethrow_exception(scrub(ScannerFtpError("name r-pw"))), ScannerFtpError);
  EXPECT_THROW(std::rethrow_exception(scrub(FldpApplyError("x w-pw"))), FldpApplyError);
  EXPECT_EQ(message(scrub(std::logic_error("other r-pw"))), "other ***");
}

TEST(FldpApplyClientScrubTest, AShortPasswordHidesWhatThePeerSentButNeverTheServicesOwnReason) {
  // The operator and the fleet's acknowledgement read why the apply failed: a one-letter
  // password hides the scanner's replies and what quotes the scanner's names, not the
  // errors the service words itself.
  const std::vector<std::string> secrets = {"o", "w-pw"};
  auto scrubbed = [&](const std::exception_ptr& e) { return exception_message(detail::scrub_exception(e, secrets)); };
  const std::string too_long =
      "packet refused: its write would hold the scanner in FTP write mode for about 1203s (3 files to replace, 3 "
      "to store), more than the 900s bound";
  struct Case {
    std::exception_ptr error;
    std::string out;
  } cases[] = {
      {std::make_exception_ptr(FtpConnectionError("[Errno 111] Connection refused", ECONNREFUSED)),
       "[Errno 111] Connection refused"},
      {std::make_exception_ptr(FldpApplyError(too_long)), too_long},
      {std::make_exception_ptr(FtpProtocolError("connection closed by the FTP server", 0)),
       "connection closed by the FTP server"},
      {std::make_exception_ptr(FtpProtocolError("FTP reply longer than 65536 bytes", 530)),
       "FTP reply longer than 65536 bytes"},
      {std::make_exception_ptr(FtpRefusedCommand("FTP login refused: the user name or password holds a line break")),
       "FTP login refused: the user name or password holds a line break"},
      {std::make_exception_ptr(WriteModeRebootTriggered(
           std::make_exception_ptr(FtpConnectionError("[Errno 111] Connection refused", ECONNREFUSED)))),
       "[Errno 111] Connection refused"},
      // The peer's words.
      {std::make_exception_ptr(FtpPermanentError("530 Login incorrect", 530)), "530 ***"},
      {std::make_exception_ptr(ScannerFtpError("refusing unsafe favourites file name '../o'")), "***"},
      // A longer secret is replaced in the service's own words as well.
      {std::make_exception_ptr(FtpConnectionError("timed out near w-pw", ETIMEDOUT, true)), "timed out near ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubbed(c.error), c.out);
  // Unchanged, the very same error goes on.
  auto refused = std::make_exception_ptr(FtpConnectionError("[Errno 111] Connection refused", ECONNREFUSED));
  EXPECT_EQ(detail::scrub_exception(refused, secrets), refused);
}

TEST(FldpApplyClientBackupTest, NewestFewAreKeptPerScanner) {
  TempDir config, folder;
  auto clock = std::make_shared<FakeClock>();
  FldpApplyOptions o;
  o.config_dir = config.path();
  o.esn = "ESN-1";
  o.ftp.clock = clock;
  testsupport::write_file(folder.file("f_list.cfg"), "index v1");
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    testsupport::write_file(folder.file("f_list.cfg"), "index v" + std::to_string(i));
    made.push_back(detail::make_fldp_backup(folder.path(), o));
    if (i != 1) clock->advance(60);  // two in one second get distinct names
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(detail::fldp_backup_dir(o))) left.push_back(e.path().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, std::vector<std::string>(made.end() - 3, made.end()));
  EXPECT_EQ(detail::newest_fldp_backup(o), made.back());
  EXPECT_EQ(testsupport::read_file(made.back() + "/f_list.cfg"), "index v4");

  // The backup an unfinished write names outlives any number of newer ones.
  detail::set_fldp_write_mark(o, made[2]);
  EXPECT_EQ(detail::marked_fldp_backup(o), made[2]);
  for (int i = 5; i < 9; ++i) {
    clock->advance(60);
    testsupport::write_file(folder.file("f_list.cfg"), "index v" + std::to_string(i));
    made.push_back(detail::make_fldp_backup(folder.path(), o));
  }
  EXPECT_TRUE(fs::exists(made[2]));
  EXPECT_FALSE(fs::exists(made[3]));
  EXPECT_TRUE(fs::exists(made[6]));
  EXPECT_EQ(detail::marked_fldp_backup(o), made[2]);
  detail::clear_fldp_write_mark(o);
  detail::clear_fldp_write_mark(o);  // no mark is no error
  EXPECT_EQ(detail::marked_fldp_backup(o), std::nullopt);
  detail::make_fldp_backup(folder.path(), o);
  EXPECT_FALSE(fs::exists(made[2]));

  // A mark naming no usable backup still tells that a write did not finish.
  const std::string mark = detail::fldp_backup_dir(o) + "/" + detail::FLDP_WRITE_MARK;
  for (std::string text : {"", "../../x", "20260101T000000Z", "not-a-backup"}) {
    testsupport::write_file(mark, text);
    EXPECT_EQ(detail::marked_fldp_backup(o), std::string()) << text;
  }
  fs::remove(mark);
  o.config_dir.clear();
  EXPECT_EQ(detail::marked_fldp_backup(o), std::nullopt);
  o.config_dir = config.path();

  // Another scanner has none; an ESN can never leave the backup folder.
  o.esn = "OTHER";
  EXPECT_EQ(detail::newest_fldp_backup(o), "");
  for (std::string esn : {"../../x", "", "..", "a/b"}) {
    o.esn = esn;
    std::string dir = detail::fldp_backup_dir(o);
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(config.path()) / "fldp_backups") << esn;
    EXPECT_NE(fs::path(dir).filename(), "..");
  }
}

}  // namespace
}  // namespace korvel
