// A TCP relay on 127.0.0.1 in front of a loopback peer, for tests that need a peer whose
// answer comes late: every byte passes both ways unchanged, except that, when armed, the
// relay holds back the first reply of the peer that contains a given text (an HTTP status
// line, an FTP reply code), and everything that peer connection sends after it, until the
// test releases it. The peer has then done its work (stored the object or the file); only
// the client does not know yet. Header-only.
//
// Threads: one accepting thread and two pumping threads per connection, all ended and
// joined by the destructor (sockets are polled with a short time-out and the stop flag is
// tested between polls). The methods may be called from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ReplyHoldingRelay {
 public:
  // Listens on 127.0.0.1 at a free port and relays each connection to 127.0.0.1:`peer_port`.
  explicit ReplyHoldingRelay(int peer_port) : peer_port_(peer_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("relay: socket failed");
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("relay: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~ReplyHoldingRelay() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Only the accepting thread adds pumps: once it is joined, the list is ours.
    accept_thread_.join();
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  ReplyHoldingRelay(const ReplyHoldingRelay&) = delete;
  ReplyHoldingRelay& operator=(const ReplyHoldingRelay&) = delete;

  int port() const { return port_; }

  // Arms the relay once: the next chunk from the peer that contains `marker` (it may span
  // two reads) is held, with the rest of that connection's replies, until release().
  void hold_reply_containing(std::string marker) {
    std::lock_guard<std::mutex> l(mu_);
    marker_ = std::move(marker);
  }

  // Waits at most `timeout_s` until a reply is being held.
  bool wait_held(double timeout_s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::duration<double>(timeout_s), [this] { return held_; });
  }

  // Lets the held reply, and all that follows it, go on to the client.
  void release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Connections accepted so far.
  int connections() const { return accepted_.load(); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  bool stopping() {
    std::lock_guard<std::mutex> l(mu_);
    return stop_;
  }

  // Whether `fd` has something to read (or has ended); false after 100 ms or at a stop.
  bool readable(int fd) {
    for (;;) {
      if (stopping()) return false;
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 100);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  void accept_loop() {
    while (readable(listen_fd_)) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(peer_port_);
      if (peer < 0 || ::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (peer >= 0) ::close(peer);
        ::close(client);
        continue;
      }
      accepted_.fetch_add(1);
      fds_.push_back(client);
      fds_.push_back(peer);
      threads_.emplace_back([this, client, peer] { pump(client, peer, false); });
      threads_.emplace_back([this, client, peer] { pump(peer, client, true); });
    }
  }

  // Holds here when `chunk` (after what came before it on this connection) holds the armed
  // marker; returns false when the relay stops meanwhile.
  bool maybe_hold(std::string& seen, const std::string& chunk, bool& holding) {
    std::unique_lock<std::mutex> l(mu_);
    if (!holding && marker_) {
      seen += chunk;
      if (seen.find(*marker_) != std::string::npos) {
        marker_.reset();
        holding = true;
        held_ = true;
        cv_.notify_all();
      } else if (seen.size() > marker_->size()) {
        seen.erase(0, seen.size() - marker_->size());
      }
    }
    if (holding) cv_.wait(l, [this] { return released_ || stop_; });
    return !stop_;
  }

  // Copies `from` to `to` until `from` ends (then the write side of `to` is shut, so the
  // other end sees the end too) or fails (then both sockets are shut down).
  void pump(int from, int to, bool replies) {
    std::string seen;
    bool holding = false;
    char buf[16384];
    while (readable(from)) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      if (n < 0) break;
      std::string chunk(buf, static_cast<size_t>(n));
      if (replies && !maybe_hold(seen, chunk, holding)) break;
      size_t off = 0;
      while (off < chunk.size()) {
        ssize_t w = ::send(to, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      if (off < chunk.size()) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  const int peer_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  // Touched by the accepting thread only, until the destructor has joined it.
  std::vector<std::thread> threads_;
  std::vector<int> fds_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::optional<std::string> marker_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace testsupport
