// A simulated network scanner: its UDP command port.
//
// Answers MDL, ESN, STS, GLG, GSI and MSM the way the real scanner's replies are read by
// the service, from a scriptable state (idle/scanning, playing a channel, in the menu), and
// records every datagram it receives. Fault knobs: silence for one command or all, a late
// reply, a datagram from a foreign loopback address before the reply, replacement reply
// bytes (invalid UTF-8, oversized, several datagrams), and a count of commands that arrived
// while an earlier reply was still pending (a client that keeps one command in flight never
// causes one, unless it gave up on a late reply itself).
//
// Usable in-process (start() binds and runs one thread; every method is thread-safe) and as
// the standalone program scanner_sim (address and port as arguments). Bind only loopback
// addresses in tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testpeers {

// What the scanner is receiving while it plays.
struct SimChannel {
  std::string system = "County";
  std::string dept = "Fire Dispatch";
  std::string channel = "Main";
  std::string frequency = "154.4300";
  std::string modulation = "FM";
  std::string tone;
  std::string talkgroup;
  std::string site;
  std::string unit_id;
  int rssi = -85;
  std::string element = "ConvFrequency";  // or "TGIDFrequency" for a trunked channel
};

class ScannerSim {
 public:
  enum class Mode { Idle, Playing, Menu };

  struct Received {
    std::string data;       // the datagram as received
    std::string from_ip;    // sender address
    int from_port = 0;
    double at = 0;          // steady-clock seconds at which the kernel took it in
  };

  // `address`: a loopback address to bind; `port` 0 picks a free one.
  explicit ScannerSim(std::string address = "127.0.0.1", int port = 0);
  ~ScannerSim();
  ScannerSim(const ScannerSim&) = delete;
  ScannerSim& operator=(const ScannerSim&) = delete;

  // Binds the command port and starts answering. Throws std::system_error when the address
  // cannot be bound.
  void start();
  // Stops answering and closes the port; pending late replies are dropped.
  void stop();
  const std::string& address() const;
  int port() const;  // the bound port once started

  // ---- scripted state
  void set_identity(const std::string& model, const std::string& esn, const std::string& firmware);
  void set_idle();
  void set_playing(const SimChannel& ch);
  void set_menu();
  Mode mode() const;

  // ---- faults (`command` is the command word: "MDL", "GLG", ...)
  void set_silent(const std::string& command, bool silent = true);
  void set_all_silent(bool silent);
  // The reply to `command` leaves `seconds` after the command arrived.
  void set_reply_delay(const std::string& command, double seconds);
  // Before answering `command`, a datagram with `payload` is sent to the client from a
  // socket bound on `foreign_address` (another loopback address).
  void set_foreign_datagram(const std::string& command, const std::string& foreign_address,
                            const std::string& payload);
  // `command` is answered with exactly these datagrams, in order (invalid UTF-8, oversized
  // replies, replies of several datagrams); an empty list restores the normal reply.
  void set_reply_datagrams(const std::string& command, const std::vector<std::string>& datagrams);
  void clear_faults();
  // The receiving thread sits idle for `seconds` before its next read, as on a loaded
  // machine; arrival times and reply delays still count from the kernel's arrival.
  void stall_next_read(double seconds);

  // ---- what was received
  std::vector<Received> received() const;
  // The command words received, in order ("MDL", "GLG", ...).
  std::vector<std::string> received_commands() const;
  size_t count(const std::string& command) const;
  // Waits until at least `n` datagrams have been received in total.
  bool wait_for_received(size_t n, double timeout_s) const;
  // Commands that arrived while a reply to an earlier one was still scheduled.
  int overlaps() const;
  void clear_received();

  // The normal reply to `datagram` in the current state (no faults); for tests of parsers.
  std::string reply_for(const std::string& datagram) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testpeers
