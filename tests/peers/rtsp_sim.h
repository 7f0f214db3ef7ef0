// The scanner's RTSP audio server and RTP sender, as the scanner is said to behave, with
// scripted faults. Runs in-process on loopback (tests) or inside the standalone scanner
// simulator program.
//
// The server takes one control connection at a time and answers OPTIONS, DESCRIBE (with an
// SDP body), SETUP (with a Session header), PLAY and TEARDOWN, each reply carrying the
// request's CSeq. After a 2xx PLAY it sends RTP (version 2, payload type 0, 20 ms of mu-law
// per packet by default) from its own address to the client's address and the first port
// of the SETUP Transport header, until TEARDOWN, the end of the connection or stop().
//
// The audio is a known byte pattern: payload byte i of the stream since PLAY is
// pattern_byte(i), so a test can compute exactly what PCM should arrive, in order.
//
// Every request received is recorded byte for byte. Fault knobs may be changed at any time
// (set_faults); a change applies from the next request or packet on.
//
// Threads: start() starts "rtsp-sim-server" and "rtsp-sim-rtp"; stop() (or the destructor)
// ends them. All public methods are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace testpeers {

// One request as the simulator received it.
struct RtspRequest {
  std::string raw;     // the bytes of the request, up to and including its empty line
  std::string method;  // "OPTIONS", ...
  std::string url;
  std::string cseq;    // value of the CSeq header ("" when missing)
  int connection = 0;  // 1-based number of the control connection it came on
};

class RtspSimulator {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // TCP address, and the source address of RTP
    int port = 0;                       // 0: the system chooses (see port())
    // Bind the port but never listen on it: every connect is refused, as by a scanner whose
    // RTSP server is stuck.
    bool refuse = false;
    double rtp_interval = 0.02;  // seconds between two RTP packets
    size_t payload_size = 160;   // mu-law bytes per packet
  };

  struct Faults {
    std::set<std::string> silent;               // methods never answered (connection stays)
    std::map<std::string, std::string> status;  // method -> status, e.g. "454 Session Not Found"
    std::map<std::string, double> reply_delay;  // method -> seconds before the reply is sent
    std::set<std::string> hold;                 // methods answered only after release()
    bool split_headers = false;      // every reply in two writes, split inside the empty line
    // method -> seconds between bytes: the reply goes out one byte at a time, so that no
    // single read ever waits long (a peer keeping a reply alive without end).
    std::map<std::string, double> trickle;
    // The SDP body of DESCRIBE sent only when the next request has arrived, ahead of that
    // request's reply.
    bool describe_body_late = false;
    bool omit_session = false;       // SETUP reply without a Session header
    std::string session = "12345678;timeout=60";  // Session header value
    std::string session_header = "Session";       // its name, as the SETUP reply spells it
    std::string drop_on;         // on this method: close the connection without a reply
    std::string drop_mid_reply;  // on this method: send half of the reply, then close
    // When above 0, the request faults above apply only to the first this many control
    // connections; later ones are answered normally (a scanner that recovers).
    int fault_connections = 0;
    int payload_type = 0;        // payload type of the pattern packets
    int csrc_count = 0;          // CSRC entries in the pattern packets (0..15)
    bool interleave_short = false;     // before each packet: an 11-byte and a 12-byte datagram
    bool interleave_other_pt = false;  // before each packet: one of payload type 8
    // Before each packet: one from this address (must be local, e.g. 127.0.0.2). Its payload
    // is all 0x00, which the pattern never repeats for a whole packet.
    std::string foreign_address;
    long long stop_after = -1;  // pattern packets per PLAY before sending stops (-1: never)
  };

  explicit RtspSimulator(Options options);
  RtspSimulator() : RtspSimulator(Options()) {}
  ~RtspSimulator();
  RtspSimulator(const RtspSimulator&) = delete;
  RtspSimulator& operator=(const RtspSimulator&) = delete;

  // Binds (and, unless refusing, listens) and starts the threads. Throws std::system_error
  // when the address cannot be bound. Call once.
  void start();
  // Closes the server and stops sending; waits a bounded time for the threads. Idempotent.
  void stop();

  const std::string& address() const;
  // The bound TCP port (valid after start()).
  int port() const;

  void set_faults(const Faults& faults);
  // Lets the replies held by Faults::hold go out, for every request received so far.
  void release();
  Faults faults() const;

  std::vector<RtspRequest> requests() const;
  // Waits until at least `n` requests have been received; returns whether they have.
  bool wait_for_requests(size_t n, double timeout_s = 5.0) const;
  // Control connections accepted so far.
  int connections() const;
  // Pattern packets sent since start(), over all PLAYs.
  long long rtp_sent() const;
  // Waits until at least `n` pattern packets have been sent since start().
  bool wait_for_rtp(long long n, double timeout_s = 5.0) const;
  // Whether RTP is being sent right now (after PLAY, before TEARDOWN or the connection's end).
  bool streaming() const;
  // Last error of the simulator's own threads (a failing send, a failing bind), "" if none.
  std::string last_error() const;

  // The byte at position `index` of the audio since PLAY.
  static uint8_t pattern_byte(uint64_t index);
  // `n` pattern bytes from position `first`.
  static std::string pattern(uint64_t first, size_t n);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testpeers
