// The whole service as it runs on the board: the trelane executable against the scanner
// simulator (UDP commands, RTSP/RTP audio), the S3 peer, an FTP server, the fleet-server
// fake and the Signal gateway fake, all on loopback. Each test runs its own copy of the
// program in a folder of its own (its credentials files and logs sit beside it, its
// scanner lock in its own temporary folder), so tests run side by side.
//
// The program talks RTSP on the scanner's port 554: each test gives its simulator a
// loopback address of its own (this needs root, as the simulator's own tests do).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fldp.h"
#include "core/platform/ini.h"
#include "peers/fleet_fake.h"
#include "peers/pyftpd.h"
#include "peers/rtsp_sim.h"
#include "peers/s3_peer.h"
#include "peers/scanner_ftp_sim.h"
#include "peers/scanner_sim.h"
#include "peers/signal_fake.h"
#include "peers/test_tls.h"
#include "support/creds_fixture.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kProgram = std::string(TRELANE_BINARY_DIR) + "/service/trelane";

// A loopback address no other test process uses at the same time (one per process id).
std::string own_loopback_address() {
  const unsigned pid = static_cast<unsigned>(::getpid());
  return "127.91." + std::to_string((pid / 250) % 250 + 1) + "." + std::to_string(pid % 250 + 2);
}

// The service runs as a child process; its standard error (the main log) is collected.
class Service {
 public:
  Service(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    fd_ = err[0];
  }
  ~Service() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }

  // Reads the log until `text` has appeared `times` times or `timeout_s` passes.
  bool wait_for(const std::string& text, double timeout_s = 60.0, int times = 1) {
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
    while (count(text) < times) {
      if (Clock::now() > end || !pump(100)) return count(text) >= times;
    }
    return true;
  }
  // Waits until `pred` holds, reading the log meanwhile (so the child never blocks on it).
  bool wait_until(const std::function<bool()>& pred, double timeout_s = 60.0) {
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
    while (!pred()) {
      if (Clock::now() > end) return false;
      pump(50);
    }
    return true;
  }
  // The exit status once the program has ended; -1 on a time-out, 128+N for signal N.
  int wait_exit(double timeout_s = 60.0) {
    const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
    while (pump(100)) {
      if (Clock::now() > end) return -1;
    }
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void signal(int sig) { ::kill(pid_, sig); }
  int count(const std::string& text) const {
    int n = 0;
    for (size_t p = log_.find(text); p != std::string::npos; p = log_.find(text, p + 1)) ++n;
    return n;
  }
  const std::string& log() const { return log_; }

 private:
  bool pump(int ms) {
    if (!open_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[8192];
    const ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r > 0) log_.append(buf, static_cast<size_t>(r));
    else open_ = false;
    return open_;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool open_ = true, reaped_ = false;
  std::string log_;
};

// A TCP relay in front of a peer on 127.0.0.1 that can be switched off: while down, every
// connection is taken and closed at once, as by a server that is gone. Its port stays the
// same, so the service keeps the same settings throughout. It can also hold every chunk it
// passes on for a while, as a slow network would.
class Relay {
 public:
  explicit Relay(int target_port) : target_(target_port) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stop_ = true;
    accept_thread_.join();
    ::close(lfd_);
    std::lock_guard<std::mutex> l(mu_);
    for (auto& t : pipes_) t.join();
  }
  int port() const { return port_; }
  void set_up(bool up) { up_ = up; }
  void set_latency_ms(int ms) { latency_ms_ = ms; }
  int refused() const { return refused_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!up_) {
        ++refused_;
        ::close(c);
        continue;
      }
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        ::close(c);
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      pipes_.emplace_back([this, c, s] { shuttle(c, s); });
    }
  }
  void shuttle(int a, int b) {
    char buf[65536];
    bool open = true;
    while (open && !stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0 && latency_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(latency_ms_.load()));
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
      }
    }
    ::close(a);
    ::close(b);
  }

  int target_ = 0, lfd_ = -1, port_ = 0;
  std::atomic<bool> up_{true}, stop_{false};
  std::atomic<int> refused_{0};
  std::atomic<int> latency_ms_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::thread> pipes_;
};

struct RowView {
  std::string file_path, s3_state, ftp_state, s3_key;
  double duration = 0;
};

// The recordings table as the service left it, read without disturbing it.
std::vector<RowView> read_rows(const std::string& db_path) {
  std::vector<RowView> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT file_path, s3_state, ftp_state, s3_key, duration_s FROM recordings "
                         "ORDER BY id",
                         -1, &st, nullptr) == SQLITE_OK) {
    auto text = [&](int i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows.push_back(RowView{text(0), text(1), text(2), text(3), sqlite3_column_double(st, 4)});
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

bool all_done(const std::vector<RowView>& rows, size_t at_least) {
  if (rows.size() < at_least) return false;
  for (const auto& r : rows) {
    if (r.s3_state != "DONE" || r.ftp_state != "DONE") return false;
  }
  return true;
}

class ServiceE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the scanner's RTSP port 554 needs root";
    address = own_loopback_address();
    esn = std::to_string(90000000000000LL + ::getpid());
    for (const char* d : {"bin", "cfg", "rec", "tmp", "ftp"}) fs::create_directories(dir.file(d));
    program = dir.file("bin/trelane");
    fs::copy_file(kProgram, program);

    sim = std::make_unique<testpeers::ScannerSim>(address, 0);
    sim->set_identity("BCD536HP", esn, "1.23.45");
    sim->start();
    testpeers::RtspSimulator::Options ro;
    ro.address = address;
    ro.port = 554;
    rtsp = std::make_unique<testpeers::RtspSimulator>(ro);
    rtsp->start();

    s3 = std::make_unique<testpeers::S3Peer>();
    s3->start();
    s3_relay = std::make_unique<Relay>(s3->port());
    testpeers::PyFtpdOptions fo;
    fo.root = dir.file("ftp");
    ftp = std::make_unique<testpeers::PyFtpd>(fo);
    ftp->start();
    ftp_relay = std::make_unique<Relay>(ftp->port());
    fleet = std::make_unique<testpeers::FleetFake>();
    fleet_relay = std::make_unique<Relay>(fleet->port());
    signal_gw = std::make_unique<testpeers::SignalFake>();

    testpeers::write_credentials_files(
        dir.file("bin"),
        R"({"aws_access_key_id": "AKIDTEST", "aws_secret_access_key": "secret/TEST+key",)"
        R"( "ftp_username": "uploader", "ftp_password": "s3cret-pass",)"
        R"( "scanner_server_api_key": "fleet-key-e2e"})");
    write_ini();
  }

  // `extra` goes into [scanner_server], `connection_extra` into [connection].
  void write_ini(const std::string& extra = "", const std::string& connection_extra = "") {
    testsupport::write_file(
        dir.file("cfg/trelane.ini"),
        "[connection]\nhost = " + address + "\nport = " + std::to_string(sim->port()) +
            "\nautoconnect = true\nreconnect_delay = 2\nnetwork_ping_timeout = 2\n"
            "rtsp_reconnect_attempts = 2\nrtsp_reboot_ping_wait_seconds = " + reboot_wait + "\n" +
            connection_extra +
            "[recording]\nfolder = " + rec_folder + "\nmin_audio_seconds = 1\nresume_timeout = 0\n"
            "[s3]\nenabled = true\nbucket = test-bucket\nregion = us-east-1\n"
            "[ftp]\nenabled = true\nserver = 127.0.0.1\nport = " + std::to_string(ftp_relay->port()) + "\n"
            "[notifications]\nenabled = true\nsignal_api_url = " + signal_gw->base_url() +
            "\nsignal_sender = +15550001111\nsignal_recipient = +15550002222\n"
            "notify_recorded_locally = true\n"
            "[scanner_server]\nenabled = true\nhost = 127.0.0.1\nport = " + std::to_string(fleet_relay->port()) +
            "\npush_interval_seconds = 1\nallow_reboot = true\n" + extra);
  }

  std::unique_ptr<Service> start_service() {
    return std::make_unique<Service>(
        program, std::vector<std::string>{"--config-dir", dir.file("cfg")},
        std::map<std::string, std::string>{
            {"TMPDIR", dir.file("tmp")},
            {"HOME", dir.path()},
            {"KORVEL_LOG_FILENAME", "trelane.log"},
            {"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:" + std::to_string(s3_relay->port())},
            {"CURL_CA_BUNDLE", testpeers::test_tls().ca_file}});
  }

  std::vector<RowView> rows() const { return read_rows(dir.file("cfg/trelane.db")); }

  // One transmission of at least `packets` RTP packets (20 ms each) on `channel`.
  void transmit(Service& svc, const std::string& channel, long long packets) {
    testpeers::SimChannel ch;
    ch.channel = channel;
    const int started = svc.count("REC started:");
    sim->set_playing(ch);
    ASSERT_TRUE(svc.wait_for("REC started:", 60, started + 1)) << svc.log();
    const long long from = rtsp->rtp_sent();
    ASSERT_TRUE(svc.wait_until([&] { return rtsp->rtp_sent() >= from + packets; }, 30)) << svc.log();
    const int closed = svc.count("REC closed:");
    sim->set_idle();
    ASSERT_TRUE(svc.wait_for("REC closed:", 30, closed + 1)) << svc.log();
  }

  void shutdown(Service& svc) {
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.wait_exit(), 0) << svc.log();
    EXPECT_EQ(svc.count("trelane stopped"), 1) << svc.log();
  }

  testsupport::TempDir dir;
  std::string address, esn, program;
  std::string rec_folder = dir.file("rec");
  std::string reboot_wait = "1";
  std::unique_ptr<testpeers::ScannerSim> sim;
  std::unique_ptr<testpeers::RtspSimulator> rtsp;
  std::unique_ptr<testpeers::S3Peer> s3;
  std::unique_ptr<testpeers::PyFtpd> ftp;
  std::unique_ptr<Relay> s3_relay, ftp_relay, fleet_relay;
  std::unique_ptr<testpeers::FleetFake> fleet;
  std::unique_ptr<testpeers::SignalFake> signal_gw;
};

TEST_F(ServiceE2e, RecordsUploadsToBothNotifiesReportsAndShutsDown) {
  auto svc = start_service();
  transmit(*svc, "Main", 100);
  ASSERT_TRUE(svc->wait_until([&] { return all_done(rows(), 1); }, 60)) << svc->log();

  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_GT(r[0].duration, 1.0);
  const std::string local = testsupport::read_file(r[0].file_path);
  ASSERT_GT(local.size(), 1000u);
  // The same bytes in the bucket and on the FTP server.
  const auto object = s3->get_object(r[0].s3_key);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(*object, local);
  std::vector<std::string> on_ftp;
  for (const auto& e : fs::recursive_directory_iterator(dir.file("ftp"))) {
    if (e.is_regular_file()) on_ftp.push_back(testsupport::read_file(e.path()));
  }
  ASSERT_EQ(on_ftp.size(), 1u);
  EXPECT_EQ(on_ftp[0], local);

  // "recorded locally" went to the Signal gateway, naming the channel.
  ASSERT_TRUE(svc->wait_until([&] { return !signal_gw->requests_to("/v2/send").empty(); }, 30));
  EXPECT_NE(signal_gw->requests_to("/v2/send")[0].body.find("Main"), std::string::npos);
  // The fleet server got status reports carrying the scanner's ESN and the bearer key.
  ASSERT_TRUE(svc->wait_until([&] { return !fleet->requests_to("/api/v1/status").empty(); }, 30));
  const auto status = fleet->requests_to("/api/v1/status")[0];
  EXPECT_NE(status.body.find(esn), std::string::npos) << status.body;
  EXPECT_EQ(status.header("Authorization"), "Bearer fleet-key-e2e");

  shutdown(*svc);
  // Nothing secret reached the log.
  for (const char* secret : {"secret/TEST+key", "s3cret-pass", "fleet-key-e2e"}) {
    EXPECT_EQ(svc->log().find(secret), std::string::npos) << secret;
  }
}

TEST_F(ServiceE2e, FleetRebootCommandReachesTheScannerAndTheServiceComesBack) {
  auto svc = start_service();
  ASSERT_TRUE(svc->wait_for("UDP poller started", 60)) << svc->log();
  fleet->push_reply("GET", "/api/v1/reboot/pending", testpeers::ScriptedReply::with(200, "{}"));
  ASSERT_TRUE(svc->wait_until([&] { return !fleet->requests_to("/api/v1/reboot/ack").empty(); }, 60))
      << svc->log();
  const auto ack = fleet->requests_to("/api/v1/reboot/ack")[0];
  EXPECT_NE(ack.body.find("\"success\": true"), std::string::npos) << ack.body;
  EXPECT_GE(sim->count("MSM"), 1u);
  // Connected again after the reboot wait, and recording.
  ASSERT_TRUE(svc->wait_for("UDP poller started", 60, 2)) << svc->log();
  transmit(*svc, "AfterReboot", 60);
  ASSERT_TRUE(svc->wait_until([&] { return all_done(rows(), 1); }, 60)) << svc->log();
  shutdown(*svc);
}

TEST_F(ServiceE2e, ShutdownDuringAFleetRebootStillDeliversItsAcknowledgement) {
  // The reboot wait is long: the signal comes while the handler waits it out.
  reboot_wait = "120";
  write_ini();
  auto svc = start_service();
  ASSERT_TRUE(svc->wait_for("UDP poller started", 60)) << svc->log();
  fleet->push_reply("GET", "/api/v1/reboot/pending", testpeers::ScriptedReply::with(200, "{}"));
  ASSERT_TRUE(svc->wait_for("scanner_server: waiting 120s for scanner reboot...", 60)) << svc->log();
  ASSERT_EQ(sim->count("MSM"), 1u);
  // A slow road to the fleet server: the acknowledgement takes a good while to get through.
  fleet_relay->set_latency_ms(300);
  shutdown(*svc);
  const auto acks = fleet->requests_to("/api/v1/reboot/ack");
  ASSERT_EQ(acks.size(), 1u) << svc->log();
  EXPECT_NE(acks[0].body.find("\"success\": true"), std::string::npos) << acks[0].body;
  EXPECT_EQ(svc->count("A fleet-server command is still running"), 0) << svc->log();
}

// The signal cuts the handler's reboot wait short: the reconnect it would have asked for
// is not tried, and the log does not claim it. The handler queues that reconnect in a race
// with the shutdown step, so a few rounds meet both orders.
TEST_F(ServiceE2e, ShutdownDuringAFleetRebootWaitTriesNoReconnect) {
  reboot_wait = "120";
  write_ini();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto svc = start_service();
    ASSERT_TRUE(svc->wait_for("UDP poller started", 60)) << svc->log();
    fleet->push_reply("GET", "/api/v1/reboot/pending", testpeers::ScriptedReply::with(200, "{}"));
    ASSERT_TRUE(svc->wait_for("scanner_server: waiting 120s for scanner reboot...", 60)) << svc->log();
    const size_t esn_queries = sim->count("ESN");
    shutdown(*svc);
    ASSERT_EQ(svc->count("Shutting down..."), 1) << svc->log();
    EXPECT_EQ(svc->count("Reconnecting..."), 0) << svc->log();
    EXPECT_EQ(svc->count("UDP poller started"), 1) << svc->log();
    EXPECT_EQ(sim->count("ESN"), esn_queries) << "a connect was tried";
  }
}

// SIGHUP, as when the terminal or ssh session that started the service ends, mid-way
// through a transmission: the recording is closed with all the audio received, tagged and
// handed to the uploads, and the exit is orderly.
TEST_F(ServiceE2e, SighupMidTransmissionKeepsTheWholeRecording) {
  auto svc = start_service();
  testpeers::SimChannel ch;
  ch.channel = "Hangup";
  sim->set_playing(ch);
  ASSERT_TRUE(svc->wait_for("REC started:", 60)) << svc->log();
  const long long from = rtsp->rtp_sent();
  ASSERT_TRUE(svc->wait_until([&] { return rtsp->rtp_sent() >= from + 150; }, 30));
  svc->signal(SIGHUP);
  EXPECT_EQ(svc->wait_exit(), 0) << svc->log();
  EXPECT_EQ(svc->count("Received signal 1 -- shutting down"), 1) << svc->log();
  EXPECT_EQ(svc->count("REC closed:"), 1) << svc->log();
  EXPECT_EQ(svc->count("ID3 tags written:"), 1) << svc->log();
  EXPECT_EQ(svc->count("trelane stopped"), 1) << svc->log();
  sim->set_idle();
  const auto closed = rows();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_GT(closed[0].duration, 2.5);
  EXPECT_NE(closed[0].s3_state, "");
  EXPECT_NE(closed[0].ftp_state, "");
  EXPECT_EQ(testsupport::read_file(closed[0].file_path).rfind("ID3", 0), 0u);
  // The next start uploads it as it was closed.
  auto again = start_service();
  ASSERT_TRUE(again->wait_until([&] { return all_done(rows(), 1); }, 90)) << again->log();
  const auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].duration, closed[0].duration);
  EXPECT_EQ(*s3->get_object(r[0].s3_key), testsupport::read_file(r[0].file_path));
  shutdown(*again);
}

TEST_F(ServiceE2e, ShutdownDuringASlowFavouritesWriteLeavesWriteModeBeforeItEnds) {
  // The scanner's FTP server on its real port, beside the simulator's UDP port.
  testpeers::ScannerFtpSim::Options fo;
  fo.address = address;
  fo.port = 21;
  testpeers::ScannerFtpSim scanner_ftp(fo);
  scanner_ftp.start();
  const std::string headers = "TargetModel\tBCDx36HP\r\nFormatVersion\t1.00\r\n";
  scanner_ftp.put_list_file("f_list.cfg", headers + "F-List\tRail\tf_000001.hpd\tOn\tOff\tOff\r\n"
                                                    "F-List\tBus\tf_000002.hpd\tOn\tOff\tOff\r\n");
  scanner_ftp.put_list_file("f_000001.hpd", headers + "Conventional\t\t\tYard\tOff\t\tConventional\r\n");
  scanner_ftp.put_list_file("f_000002.hpd", headers + "Conventional\t\t\tDepot\tOff\t\tConventional\r\n");
  // The write-mode commands reaching the UDP port drive the FTP server, as in the scanner.
  struct Pump {
    std::atomic<bool> on{true};
    std::thread thread;
    void stop() {
      on = false;
      if (thread.joinable()) thread.join();
    }
    ~Pump() { stop(); }
  } pump;
  pump.thread = std::thread([&] {
    size_t seen = 0;
    while (pump.on) {
      const auto received = sim->received();
      for (; seen < received.size(); ++seen) scanner_ftp.handle_command(received[seen].data);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  testpeers::write_credentials_files(
      dir.file("bin"),
      R"({"aws_access_key_id": "AKIDTEST", "aws_secret_access_key": "secret/TEST+key",)"
      R"( "ftp_username": "uploader", "ftp_password": "s3cret-pass",)"
      R"( "scanner_server_api_key": "fleet-key-e2e",)"
      R"( "scanner_ftp_read_username": "scanread", "scanner_ftp_read_password": "read-secret",)"
      R"( "scanner_ftp_write_username": "scanwrite", "scanner_ftp_write_password": "write-secret"})");
  write_ini("apply_fldp = true\nfldp_ftp_connect_retries = 0\n", "ftp_write_reboot_wait_seconds = 120\n");
  auto svc = start_service();
  ASSERT_TRUE(svc->wait_for("UDP poller started", 60)) << svc->log();
  // The start-up check has seen nothing pending, so the next packet is applied.
  ASSERT_TRUE(svc->wait_until([&] { return !fleet->requests_to("/api/v1/fldp/pending").empty(); }, 30));
  // Every store is answered 4 s late: the whole write outlasts the shutdown's wait for a
  // fleet command by far.
  testpeers::ScannerFtpSim::Faults slow;
  slow.stor_reply_delay_s = 4.0;
  scanner_ftp.set_faults(slow);
  fleet->push_reply("GET", "/api/v1/fldp/pending", testpeers::ScriptedReply::with(200, korvel::FLDPFile{}.to_json()));
  auto storing = [&] {
    for (const auto& c : scanner_ftp.connections())
      for (const auto& line : c.commands)
        if (line.rfind("STOR ", 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(svc->wait_until(storing, 90)) << svc->log();
  ASSERT_EQ(sim->count("GFM"), 1u);
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->wait_exit(120), 0) << svc->log();
  // Whatever reached the UDP port did so before the process ended.
  testsupport::wait_until([&] { return sim->count("EFM") > 0; }, 2.0);
  pump.stop();
  EXPECT_EQ(sim->count("EFM"), 1u) << svc->log();
  EXPECT_FALSE(scanner_ftp.write_mode());
  EXPECT_EQ(scanner_ftp.reboots(), 1);
  EXPECT_EQ(scanner_ftp.list_names(), (std::vector<std::string>{"f_000001.hpd", "f_000002.hpd", "f_list.cfg"}));
  // The write finished, and the fleet server heard so.
  const auto acks = fleet->requests_to("/api/v1/fldp/ack");
  ASSERT_EQ(acks.size(), 1u) << svc->log();
  EXPECT_EQ(acks[0].body, "{\"success\": true, \"error\": \"\"}");
  EXPECT_EQ(svc->count("trelane stopped"), 1) << svc->log();
  scanner_ftp.stop();
}

TEST_F(ServiceE2e, UploadsAndFleetReportsWaitOutDownServersAndEndDone) {
  s3_relay->set_up(false);
  ftp_relay->set_up(false);
  fleet_relay->set_up(false);
  auto svc = start_service();
  transmit(*svc, "Down", 60);
  // Every server refuses for a while: the rows wait for their retries.
  ASSERT_TRUE(svc->wait_until(
      [&] { return s3_relay->refused() > 0 && ftp_relay->refused() > 0 && fleet_relay->refused() > 1; }, 60))
      << svc->log();
  const auto waiting = rows();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_NE(waiting[0].s3_state, "DONE");
  EXPECT_NE(waiting[0].ftp_state, "DONE");
  EXPECT_TRUE(fleet->requests_to("/api/v1/status").empty());
  s3_relay->set_up(true);
  ftp_relay->set_up(true);
  fleet_relay->set_up(true);
  ASSERT_TRUE(svc->wait_until([&] { return all_done(rows(), 1); }, 90)) << svc->log();
  EXPECT_TRUE(s3->get_object(rows()[0].s3_key).has_value());
  ASSERT_TRUE(svc->wait_until([&] { return !fleet->requests_to("/api/v1/status").empty(); }, 30));
  shutdown(*svc);
}

TEST_F(ServiceE2e, RtspRefusedUntilGiveUpThenBack) {
  rtsp->stop();
  testpeers::RtspSimulator::Options ro;
  ro.address = address;
  ro.port = 554;
  ro.refuse = true;
  rtsp = std::make_unique<testpeers::RtspSimulator>(ro);
  rtsp->start();
  auto svc = start_service();
  ASSERT_TRUE(svc->wait_for("RTSP unavailable after 2 attempts", 90)) << svc->log();
  // Still polling the scanner after the audio gave up.
  const size_t polled = sim->count("GLG");
  ASSERT_TRUE(svc->wait_until([&] { return sim->count("GLG") > polled + 2; }, 30)) << svc->log();
  rtsp->stop();
  ro.refuse = false;
  rtsp = std::make_unique<testpeers::RtspSimulator>(ro);
  rtsp->start();
  transmit(*svc, "Back", 60);
  ASSERT_TRUE(svc->wait_until([&] { return all_done(rows(), 1); }, 60)) << svc->log();
  shutdown(*svc);
}

TEST_F(ServiceE2e, RtpStopsMidTransmissionAndTheStreamComesBack) {
  testpeers::RtspSimulator::Faults f;
  f.stop_after = 100;
  rtsp->set_faults(f);
  auto svc = start_service();
  testpeers::SimChannel ch;
  ch.channel = "Gap";
  sim->set_playing(ch);
  ASSERT_TRUE(svc->wait_for("REC started:", 60)) << svc->log();
  ASSERT_TRUE(svc->wait_until([&] { return rtsp->rtp_sent() >= 100; }, 30));
  // The service notices the silent stream and asks for it again.
  auto plays = [&] {
    int n = 0;
    for (const auto& r : rtsp->requests()) n += r.method == "PLAY";
    return n;
  };
  ASSERT_TRUE(svc->wait_until([&] { return plays() >= 2; }, 90)) << svc->log();
  rtsp->set_faults({});
  const long long resumed = rtsp->rtp_sent();
  ASSERT_TRUE(svc->wait_until([&] { return rtsp->rtp_sent() >= resumed + 60; }, 30));
  sim->set_idle();
  ASSERT_TRUE(svc->wait_until([&] { return all_done(rows(), 1); }, 90)) << svc->log();
  double total = 0;
  for (const auto& r : rows()) total += r.duration;
  EXPECT_GT(total, 2.0);
  shutdown(*svc);
}

TEST_F(ServiceE2e, UnusableRecordingsFolderIsReportedAndRecordingResumesWhenItIsBack) {
  rec_folder = dir.file("rec/blocked");
  testsupport::write_file(rec_folder, "not a folder");  // every folder below it fails
  write_ini();
  auto svc = start_service();
  testpeers::SimChannel ch;
  ch.channel = "Lost";
  sim->set_playing(ch);
  ASSERT_TRUE(svc->wait_for("REC mkdir error: ", 60)) << svc->log();
  sim->set_idle();
  // The end of the lost transmission is seen by the service's poll before the next one.
  const size_t polled = sim->count("GLG");
  ASSERT_TRUE(svc->wait_until([&] { return sim->count("GLG") >= polled + 2; }, 30));
  ASSERT_EQ(::unlink(rec_folder.c_str()), 0);
  transmit(*svc, "Found", 60);
  ASSERT_TRUE(svc->wait_until([&] { return all_done(rows(), 1); }, 60)) << svc->log();
  for (const auto& r : rows()) EXPECT_EQ(r.file_path.rfind(rec_folder + "/", 0), 0u) << r.file_path;
  shutdown(*svc);
}

// A credentials file sealed for another key, holding the bucket and the logins: the start
// says so once (ERROR), and the recordings after it add no ERROR of their own. The bucket
// and the FTP login are told as unreadable, not as unconfigured; the stop counts the
// recordings left for each destination.
TEST_F(ServiceE2e, UnopenedCredentialsAreToldOnceAndTheStopCountsWhatWaits) {
  testsupport::write_file(
      dir.file("bin/s3_creds.enc"),
      testsupport::creds_seal(testsupport::creds_test_key(1),
                              R"({"bucket": "test-bucket", "aws_access_key_id": "AKIDTEST",)"
                              R"( "aws_secret_access_key": "secret/TEST+key", "ftp_username": "uploader",)"
                              R"( "ftp_password": "s3cret-pass"})"));
  const std::string ini = dir.file("cfg/trelane.ini");
  std::string text = testsupport::read_file(ini);
  text.replace(text.find("bucket = test-bucket\n"), 21, "bucket =\n");
  // The second FTP attempt's line is a DEBUG one.
  text += "[window]\nlog_level = DEBUG\n";
  testsupport::write_file(ini, text);
  auto svc = start_service();
  transmit(*svc, "One", 60);
  transmit(*svc, "Two", 60);
  const std::string enc = fs::canonical(dir.file("bin/s3_creds.enc")).string();
  ASSERT_TRUE(svc->wait_for("FTP: no credentials: the credentials file that holds them, " + enc + " cannot be opened",
                            60))
      << svc->log();
  // Both recordings met the missing credentials; the second is no news, a DEBUG line in the
  // uploader's own log only.
  const std::string uploader_log = dir.file("bin/log/korvel_uploader.log");
  ASSERT_TRUE(svc->wait_until(
      [&] {
        return fs::exists(uploader_log) &&
               testsupport::read_file(uploader_log).find("FTP: no credentials, left for later: ") != std::string::npos;
      },
      60))
      << svc->log();
  ASSERT_TRUE(svc->wait_for("S3: no bucket: [s3] bucket is blank and the credentials file that may hold it, " + enc +
                            " cannot be opened"))
      << svc->log();
  shutdown(*svc);
  EXPECT_EQ(svc->count("Credentials: " + enc + " cannot be opened with "), 1) << svc->log();
  EXPECT_EQ(svc->count("s3_creds: decryption failed"), 1) << svc->log();
  EXPECT_EQ(svc->count("S3: no bucket"), 1) << svc->log();
  EXPECT_EQ(svc->count("S3: no bucket configured"), 0) << svc->log();
  EXPECT_EQ(svc->count("FTP: no credentials in keychain"), 0) << svc->log();
  EXPECT_EQ(svc->count("FTP: no credentials: "), 1) << svc->log();
  EXPECT_EQ(svc->count("FTP: credentials not set"), 1) << svc->log();
  EXPECT_EQ(svc->count("Uploads not done at stop: 2 recordings for S3, 2 recordings for FTP -- they go up after the "
                       "next start, once the scanner is connected\n"),
            1)
      << svc->log();
  const auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& row : r) {
    EXPECT_EQ(row.s3_state, "PENDING");
    EXPECT_EQ(row.ftp_state, "PENDING");
  }
}

TEST_F(ServiceE2e, ScannerSilentThenBackRecordsAgain) {
  auto svc = start_service();
  transmit(*svc, "Before", 60);
  sim->set_all_silent(true);
  ASSERT_TRUE(svc->wait_for("OFFLINE", 60)) << svc->log();
  sim->set_all_silent(false);
  transmit(*svc, "After", 60);
  ASSERT_TRUE(svc->wait_until([&] { return all_done(rows(), 2); }, 90)) << svc->log();
  shutdown(*svc);
}

// Autoconnect off: the service waits until a fleet command connects it. Its settings file
// cannot be written (a folder stands in its place, as a read-only or full file system would
// refuse it): the failed save is reported once and the one session goes on recording.
TEST_F(ServiceE2e, FleetRebootConnectsAWaitingServiceAndAnUnwritableSettingsFileCutsNothing) {
  const std::string ini = dir.file("cfg/trelane.ini");
  std::string text = testsupport::read_file(ini);
  // The fleet client asks for commands under the ESN remembered from an earlier run.
  text.replace(text.find("autoconnect = true"), 18, "autoconnect = false\nesn = " + esn);
  testsupport::write_file(ini, text);
  auto svc = start_service();
  ASSERT_TRUE(svc->wait_for("dispatcher main loop starting", 60)) << svc->log();
  EXPECT_EQ(svc->count("waiting for an external trigger"), 1) << svc->log();
  ASSERT_TRUE(fs::remove(ini));
  ASSERT_TRUE(fs::create_directory(ini));

  fleet->push_reply("GET", "/api/v1/reboot/pending", testpeers::ScriptedReply::with(200, "{}"));
  ASSERT_TRUE(svc->wait_until([&] { return !fleet->requests_to("/api/v1/reboot/ack").empty(); }, 60))
      << svc->log();
  const auto ack = fleet->requests_to("/api/v1/reboot/ack")[0];
  EXPECT_NE(ack.body.find("\"success\": false"), std::string::npos) << ack.body;
  EXPECT_NE(ack.body.find("no active scanner link"), std::string::npos) << ack.body;
  ASSERT_TRUE(svc->wait_for("UDP poller started", 60)) << svc->log();
  // Some seconds of polls: a reconnect asked for by the failed save would be on its way.
  const size_t polled = sim->count("GLG");
  ASSERT_TRUE(svc->wait_until([&] { return sim->count("GLG") >= polled + 10; }, 30)) << svc->log();
  transmit(*svc, "Kept", 60);
  ASSERT_TRUE(svc->wait_until([&] { return all_done(rows(), 1); }, 60)) << svc->log();
  EXPECT_EQ(svc->count("UDP poller started"), 1) << svc->log();
  EXPECT_EQ(svc->count("Auto-reconnect scheduled"), 0) << svc->log();
  EXPECT_EQ(svc->count("Could not save the configuration to " + ini), 1) << svc->log();
  EXPECT_EQ(sim->count("MSM"), 0u);
  shutdown(*svc);
}

TEST_F(ServiceE2e, KilledWhileSavingSettingsKeepsThemWhole) {
  // The service writes its settings back when it learns the ESN and at every connect
  // attempt; a kill around those writes must leave the whole file, old or new.
  auto settings_ok = [&] {
    const auto doc = korvel::parse_ini(testsupport::read_file(dir.file("cfg/trelane.ini")), "trelane.ini");
    EXPECT_EQ(doc.get("connection", "host"), address);
    EXPECT_EQ(doc.get("connection", "port"), std::to_string(sim->port()));
    EXPECT_EQ(doc.get("ftp", "port"), std::to_string(ftp_relay->port()));
    EXPECT_EQ(doc.get("scanner_server", "port"), std::to_string(fleet_relay->port()));
    EXPECT_EQ(doc.get("recording", "folder"), rec_folder);
  };
  for (const char* moment : {"ESN changed -- saved to ini", "Ping ", "Registering with scanner"}) {
    SCOPED_TRACE(moment);
    auto svc = start_service();
    ASSERT_TRUE(svc->wait_for(moment, 60)) << svc->log();
    svc->signal(SIGKILL);
    EXPECT_EQ(svc->wait_exit(), 128 + SIGKILL);
    settings_ok();
  }
  const auto doc = korvel::parse_ini(testsupport::read_file(dir.file("cfg/trelane.ini")), "trelane.ini");
  EXPECT_EQ(doc.get("connection", "esn"), esn);
  auto svc = start_service();
  transmit(*svc, "Kept", 60);
  ASSERT_TRUE(svc->wait_until([&] { return all_done(rows(), 1); }, 60)) << svc->log();
  shutdown(*svc);
  settings_ok();
}

TEST_F(ServiceE2e, KilledMidRecordingThenRestartedLosesNothing) {
  auto svc = start_service();
  testpeers::SimChannel ch;
  ch.channel = "Cut";
  sim->set_playing(ch);
  ASSERT_TRUE(svc->wait_for("REC started:", 60)) << svc->log();
  const long long from = rtsp->rtp_sent();
  ASSERT_TRUE(svc->wait_until([&] { return rtsp->rtp_sent() >= from + 150; }, 30));
  svc->signal(SIGKILL);
  EXPECT_EQ(svc->wait_exit(), 128 + SIGKILL);
  sim->set_idle();
  {
    const auto cut = rows();
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].duration, 0.0);
    EXPECT_EQ(cut[0].s3_state, "");
  }
  auto again = start_service();
  ASSERT_TRUE(again->wait_until([&] { return all_done(rows(), 1); }, 90)) << again->log();
  const auto r = rows();
  EXPECT_GT(r[0].duration, 2.0);
  EXPECT_EQ(*s3->get_object(r[0].s3_key), testsupport::read_file(r[0].file_path));
  shutdown(*again);
}

}  // namespace
