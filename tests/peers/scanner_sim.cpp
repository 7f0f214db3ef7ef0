/*
 * Answers scanner commands over UDP from scripted state, so a client can be tested without the
 * device. One thread polls the socket and a wake-up descriptor, records each datagram it reads,
 * builds the reply from the current mode and the faults, and queues it until its due time. Setters
 * and getters on other threads meet that thread through the shared State, whose mutex guards the
 * script, the faults and the records. Binding happens in start(), so a port picked by the system
 * can be read only after it.
 */
#include "peers/scanner_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/base/thread.h"

namespace testpeers {

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The steady-clock time at which the kernel took in a datagram stamped `stamp` (real time):
// its age now, taken back from the steady clock.
double arrival_of(const timespec& stamp) {
  timespec real{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  // The nanosecond difference may be negative and still sums correctly: a stamp of 10.9 s read at
  // 12.1 s gives 2 - 0.8 = 1.2 s.
  const double age = static_cast<double>(real.tv_sec - stamp.tv_sec) +
                     static_cast<double>(real.tv_nsec - stamp.tv_nsec) / 1e9;
  const double now = now_s();
  // The real-time clock can be set back between stamp and reading; a negative age then counts as
  // zero, so an arrival never lies in the future.
  return age > 0 ? now - age : now;
}

// Works on one input character at a time, so the ampersand of an entity just written is not
// escaped again. Apostrophes pass unchanged, which is enough for attributes in double quotes.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Yields the key used by the fault maps and the counters: line ends are stripped, then everything
// from the first comma on, so "GSI,0\r" and "GSI\r" both give "GSI".
std::string command_word(const std::string& datagram) {
  std::string s = datagram;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  size_t comma = s.find(',');
  return comma == std::string::npos ? s : s.substr(0, comma);
}

sockaddr_in make_addr(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Only dotted numeric addresses pass; a host name such as "localhost" is not resolved and
  // throws.
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + ip);
  }
  return a;
}

}  // namespace

// Held by shared_ptr both in the ScannerSim and in the thread's lambda, so it outlives whichever
// lets go first. The descriptors are set before the thread starts.
struct ScannerSim::State {
  std::string address;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // signalled on every received datagram
  // Scripted state.
  Mode mode = Mode::Idle;
  SimChannel channel;
  std::string model = "SDS200";
  std::string esn = "00000012345678";
  std::string firmware = "1.23.45";
  // Faults.
  std::set<std::string> silent;
  bool all_silent = false;
  std::map<std::string, double> delays;
  std::map<std::string, std::pair<std::string, std::string>> foreign;  // address, payload
  std::map<std::string, std::vector<std::string>> overrides;
  // Records.
  std::vector<Received> received;
  // Datagrams that came in while an earlier reply was still waiting to go out.
  int overlaps = 0;
  double stall = 0;  // seconds the thread sits idle before its next read (tests)

  // The answer to one datagram: everything in it is sent to the same peer, in order, once the
  // steady clock reaches `due`.
  struct Pending {
    double due;
    sockaddr_in to;
    std::vector<std::string> datagrams;
  };
  std::vector<Pending> pending;  // poll thread only

  int fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::shared_ptr<korvel::ThreadHandle> thread;

  std::string reply_locked(const std::string& datagram) const;
  void loop();
  void handle(const std::string& data, const sockaddr_in& from, double arrived);
  void send_due();
};

// The caller must hold mu, since mode, channel and identity are read here without locking. Nothing
// is changed, so the same state gives the same reply.
std::string ScannerSim::State::reply_locked(const std::string& datagram) const {
  std::string word = command_word(datagram);
  if (word == "MDL") return "MDL," + model + "\r";
  if (word == "ESN") return "ESN," + esn + "," + firmware + ",1\r";
  if (word == "MSM") return "MSM,OK\r";
  if (word == "GLG") {
    // Outside Playing the fields are left empty but their commas stay, so a client still gets a
    // splittable line.
    if (mode != Mode::Playing) return "GLG,,,,,,,,,,,,\r";
    const SimChannel& c = channel;
    return "GLG," + c.frequency + "," + c.modulation + ",0," + c.tone + "," + c.system + "," +
           c.dept + "," + c.channel + ",1,0,1,2,\r";
  }
  if (word == "STS") {
    switch (mode) {
      case Mode::Playing:
        // Names go into this comma-separated line as they are, so a scripted name must hold no
        // comma or the later fields shift.
        return "STS,11111,  " + channel.system + " ,________________," + channel.dept +
               ",________________," + channel.channel + ",**************__," +
               channel.frequency + " " + channel.modulation + ",________________,RSSI " +
               std::to_string(channel.rssi) + ",________________,1,0,0,0,0,0,5,GREEN,1\r";
      case Mode::Menu:
        return "STS,11111, Menu ,________________,Program System,****************,"
               "Set Volume,________________,,________________,,________________,1,0,0,0,0,0,5,"
               "GREEN,1\r";
      case Mode::Idle:
        return "STS,11111, Scan ,________________,Scanning...,________________,,"
               "________________,,________________,,________________,1,0,0,0,0,0,5,GREEN,1\r";
    }
  }
  if (word == "GSI") {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r<ScannerInfo ";
    if (mode == Mode::Menu) {
      xml += "Mode=\"Menu tree\" V_Screen=\"menu_tree\">\r"
             "<MonitorList Name=\"Full Database\" />\r"
             "<Property F=\"Off\" VOL=\"10\" SQL=\"2\" Sig=\"0\" Att=\"Off\" Rec=\"Off\" "
             "KeyLock=\"Off\" P25Status=\"None\" Mute=\"Mute\" Dir=\"Up\" Rssi=\"-999\" />\r"
             "<ViewDescription><OverWrite Text=\"Menu\" /></ViewDescription>\r";
    } else if (mode == Mode::Idle) {
      xml += "Mode=\"Conventional Scan\" V_Screen=\"conventional_scan\">\r"
             "<MonitorList Name=\"Full Database\" />\r"
             "<Property F=\"Off\" VOL=\"10\" SQL=\"2\" Sig=\"0\" Att=\"Off\" Rec=\"Off\" "
             "KeyLock=\"Off\" P25Status=\"None\" Mute=\"Mute\" Dir=\"Up\" Rssi=\"-999\" />\r"
             "<DualWatch PRI=\"Off\" CC=\"Off\" WX=\"Off\" />\r";
    } else {
      const SimChannel& c = channel;
      // The element name alone decides the kind: "TGIDFrequency" gives "Trunk Scan" and "P25
      // Trunk", any other value the conventional texts. It is also written as the tag name,
      // unescaped, so it must be a valid one.
      bool trunk = c.element == "TGIDFrequency";
      xml += std::string("Mode=\"") + (trunk ? "Trunk Scan" : "Conventional Scan") +
             "\" V_Screen=\"" + (trunk ? "trunk_scan" : "conventional_scan") + "\">\r"
             "<MonitorList Name=\"Full Database\" />\r"
             "<System Name=\"" + xml_escape(c.system) + "\" Avoid=\"Off\" Type=\"" +
             (trunk ? "P25 Trunk" : "Conventional") + "\" />\r"
             "<Department Name=\"" + xml_escape(c.dept) + "\" Avoid=\"Off\" />\r"
             "<" + c.element + " Name=\"" + xml_escape(c.channel) + "\" Avoid=\"Off\" TGID=\"" +
             xml_escape(c.talkgroup) + "\" Freq=\" " + xml_escape(c.frequency) + "\" Mod=\"" +
             xml_escape(c.modulation) + "\" SAD=\"" + xml_escape(c.tone) +
             "\" P_Ch=\"Off\" IFX=\"Off\" LVL=\"0\" />\r";
      // The Site element is left out altogether for an empty site, rather than sent with an empty
      // name.
      if (!c.site.empty()) xml += "<Site Name=\"" + xml_escape(c.site) + "\" Avoid=\"Off\" />\r";
      xml += "<Property F=\"Off\" VOL=\"10\" SQL=\"2\" Sig=\"4\" Att=\"Off\" Rec=\"Off\" "
             "KeyLock=\"Off\" P25Status=\"None\" Mute=\"Unmute\" Dir=\"Up\" Rssi=\"" +
             std::to_string(c.rssi) + "\" UID=\"" + xml_escape(c.unit_id) + "\" />\r"
             "<DualWatch PRI=\"Off\" CC=\"Off\" WX=\"Off\" />\r";
    }
    xml += "</ScannerInfo>\r";
    return "GSI," + xml + ",\r";
  }
  return "ERR\r";
}

void ScannerSim::State::handle(const std::string& data, const sockaddr_in& from, double arrived) {
  std::string word = command_word(data);
  std::vector<std::string> datagrams;
  double delay = 0;
  std::pair<std::string, std::string> foreign_send;
  {
    // The lock covers the records and the copying of the script; the sends below work on local
    // copies, so no setter waits on a socket call.
    std::lock_guard<std::mutex> lock(mu);
    char ip[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    received.push_back({data, ip, ntohs(from.sin_port), arrived});
    // Counted before this datagram's own reply is queued, so it never overlaps itself. With a 0.5
    // s delay on the first command, a second one 0.2 s later raises the count by 1.
    if (!pending.empty()) ++overlaps;
    cv.notify_all();
    // Recording and the signal come first, so a silenced command still shows in received() and
    // wakes waiters. Returning here also drops the foreign datagram.
    if (all_silent || silent.count(word)) return;
    auto ov = overrides.find(word);
    // A scripted override replaces the built reply completely and may hold several datagrams.
    if (ov != overrides.end()) {
      datagrams = ov->second;
    } else {
      datagrams = {reply_locked(data)};
    }
    auto d = delays.find(word);
    if (d != delays.end()) delay = d->second;
    auto f = foreign.find(word);
    if (f != foreign.end()) foreign_send = f->second;
  }
  // The foreign datagram leaves at once, ahead of the proper reply and regardless of its delay. A
  // socket of its own, bound to the other address with a system-chosen port, gives it a different
  // source.
  if (!foreign_send.first.empty()) {
    int fd2 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd2 >= 0) {
      sockaddr_in local = make_addr(foreign_send.first, 0);
      if (::bind(fd2, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        ::sendto(fd2, foreign_send.second.data(), foreign_send.second.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&from), sizeof from);
      }
      ::close(fd2);
    }
  }
  // The delay runs from arrival, not from now: arrived at 100.0 with 0.3 s delay is due at 100.3,
  // even if the thread gets here at 100.2.
  pending.push_back({arrived + delay, from, std::move(datagrams)});
  send_due();
}

// Sends and removes every entry that is due. The queue is in arrival order, not due order, so the
// scan can't stop at the first entry that has to wait.
void ScannerSim::State::send_due() {
  double now = now_s();
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    for (const auto& d : it->datagrams) {
      ::sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&it->to),
               sizeof it->to);
    }
    it = pending.erase(it);
  }
}

void ScannerSim::State::loop() {
  // Larger than any UDP payload over IPv4, so no datagram is cut.
  std::vector<char> buf(65536);
  while (!stopping.load()) {
    // With nothing pending, poll waits without limit, until a datagram or stop() wakes it.
    int wait_ms = -1;
    if (!pending.empty()) {
      double next = pending.front().due;
      for (const auto& p : pending) next = std::min(next, p.due);
      double left = next - now_s();
      // Rounded up so that poll does not return just before the due time and spin: 0.0124 s left
      // becomes 12 + 1 = 13 ms.
      wait_ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, wait_ms);
    // An interrupted poll goes on with n = -1; the n > 0 test below then keeps the revents from
    // being read.
    if (n < 0 && errno != EINTR) break;
    if (stopping.load()) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      double stall_s;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Taken and cleared in one step, so a stall hits one read only. The sleep follows outside
        // the lock, while the datagram waits in the socket with its kernel stamp already set.
        stall_s = std::exchange(stall, 0.0);
      }
      if (stall_s > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(stall_s));
      }
      // The arrival time comes from the kernel: on a loaded machine this thread may get
      // round to a datagram late, and a reply timed from then would leave late too.
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      // Poll can report a datagram that the kernel then discards; a blocking read would hang here,
      // out of reach of stop().
      ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (got >= 0) {
        // Fallback for a datagram that carries no kernel stamp.
        double arrived = now_s();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            // Copied out because the control data is not guaranteed to be aligned for a timespec.
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            arrived = arrival_of(stamp);
          }
        }
        handle(std::string(buf.data(), static_cast<size_t>(got)), from, arrived);
      }
    }
    // Runs on every pass, also after a plain time-out, which is how delayed replies get sent.
    send_due();
  }
}

ScannerSim::ScannerSim(std::string address, int port) : state_(std::make_shared<State>()) {
  state_->address = std::move(address);
  state_->port = port;
}

ScannerSim::~ScannerSim() { stop(); }

void ScannerSim::start() {
  auto s = state_;
  // A call while already running does nothing.
  if (s->fd >= 0) return;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  sockaddr_in a = make_addr(s->address, s->port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "bind " + s->address);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The bound port replaces the requested one, so a start() after stop() asks for the same port
  // again instead of a new one.
  s->port = ntohs(a.sin_port);
  s->fd = fd;
  s->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Cleared before the thread starts, or a restarted loop would end at once.
  s->stopping.store(false);
  s->thread = korvel::start_thread("scanner-sim-udp", [s] { s->loop(); });
}

void ScannerSim::stop() {
  auto s = state_;
  if (s->fd < 0) return;
  // The flag goes up before the wake-up is written, so the woken thread finds it set.
  s->stopping.store(true);
  uint64_t one = 1;
  if (::write(s->wake_fd, &one, sizeof one) < 0) {
    // The thread still sees the flag at its next wake-up.
  }
  if (s->thread) s->thread->join(5.0);
  ::close(s->fd);
  ::close(s->wake_fd);
  // Marks the simulator as stopped: a second stop() returns early and start() may run again.
  s->fd = -1;
  s->wake_fd = -1;
}

const std::string& ScannerSim::address() const { return state_->address; }
// Before start() this is the requested port, possibly 0.
int ScannerSim::port() const { return state_->port; }

void ScannerSim::set_identity(const std::string& model, const std::string& esn,
                              const std::string& firmware) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->model = model;
  state_->esn = esn;
  state_->firmware = firmware;
}

// A second call before the next read replaces the first value; the two do not add up.
void ScannerSim::stall_next_read(double seconds) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->stall = seconds;
}

void ScannerSim::set_idle() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->mode = Mode::Idle;
}

// Mode and channel change under one lock, so no reply pairs the new mode with the old channel.
void ScannerSim::set_playing(const SimChannel& ch) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->mode = Mode::Playing;
  state_->channel = ch;
}

void ScannerSim::set_menu() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->mode = Mode::Menu;
}

ScannerSim::Mode ScannerSim::mode() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->mode;
}

// Takes the bare command word, as in "GSI"; a string with arguments or a line end would never
// match.
void ScannerSim::set_silent(const std::string& command, bool silent) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (silent) {
    state_->silent.insert(command);
  } else {
    state_->silent.erase(command);
  }
}

void ScannerSim::set_all_silent(bool silent) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->all_silent = silent;
}

// Holds for later datagrams with this word until clear_faults(); replies already queued keep their
// due time.
void ScannerSim::set_reply_delay(const std::string& command, double seconds) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->delays[command] = seconds;
}

void ScannerSim::set_foreign_datagram(const std::string& command, const std::string& foreign_address,
                                      const std::string& payload) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->foreign[command] = {foreign_address, payload};
}

void ScannerSim::set_reply_datagrams(const std::string& command,
                                     const std::vector<std::string>& datagrams) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // An empty list brings the built reply back; it does not mean "send nothing", which is what
  // set_silent() is for.
  if (datagrams.empty()) {
    state_->overrides.erase(command);
  } else {
    state_->overrides[command] = datagrams;
  }
}

// Leaves mode, identity, records and a stall not yet used as they are; replies already queued
// still go out.
void ScannerSim::clear_faults() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->silent.clear();
  state_->all_silent = false;
  state_->delays.clear();
  state_->foreign.clear();
  state_->overrides.clear();
}

std::vector<ScannerSim::Received> ScannerSim::received() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->received;
}

std::vector<std::string> ScannerSim::received_commands() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& r : state_->received) out.push_back(command_word(r.data));
  return out;
}

size_t ScannerSim::count(const std::string& command) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  size_t n = 0;
  for (const auto& r : state_->received) n += command_word(r.data) == command ? 1 : 0;
  return n;
}

// Counts from the start or the last clear_received(), so it returns at once when n are already
// there. On time-out it returns false.
bool ScannerSim::wait_for_received(size_t n, double timeout_s) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::duration<double>(timeout_s),
                             [&] { return state_->received.size() >= n; });
}

int ScannerSim::overlaps() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->overlaps;
}

// Queued replies are not touched, so the next datagram can still count as an overlap with one from
// before the clearing.
void ScannerSim::clear_received() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->received.clear();
  state_->overlaps = 0;
}

// Gives the built reply for the current state, bypassing overrides, silence and delays, and
// records nothing.
std::string ScannerSim::reply_for(const std::string& datagram) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->reply_locked(datagram);
}

}  // namespace testpeers
