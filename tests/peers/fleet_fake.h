// A scriptable HTTP(S) server on 127.0.0.1 (port chosen by the system) that records every
// request: the fleet-server fake (HTTPS with the test CA's certificate) and, over plain
// HTTP, the base of the Signal gateway fake.
//
// Replies are scripted per route ("METHOD /path"): one-shot replies queued with push_reply
// are used first, then the route's standing reply. A reply can also stall (hold the
// request without answering until release_stalled() or stop), redirect (302 with a
// Location), or carry any status and body. Unscripted routes answer 404.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace testpeers {

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (any case), or "" without one.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool stall = false;        // hold the request unanswered
  std::string redirect_to;   // non-empty: 302 with this Location
  int trickle_ms = 0;        // > 0: a 200 whose body comes one byte per this many ms, endless

  static ScriptedReply with(int status, std::string body = "") {
    ScriptedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static ScriptedReply stalling() {
    ScriptedReply r;
    r.stall = true;
    return r;
  }
  static ScriptedReply redirect(std::string location) {
    ScriptedReply r;
    r.redirect_to = std::move(location);
    return r;
  }
};

class HttpFake {
 public:
  enum class Tls { None, Good, WrongHost };
  explicit HttpFake(Tls tls);
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;

  void set_reply(const std::string& method, const std::string& path, ScriptedReply reply);
  void push_reply(const std::string& method, const std::string& path, ScriptedReply reply);
  // set_reply(method, path, reply) until the first request to `until_method until_path`
  // (counted after this call), which sets `then` in its place in the same step: as a server
  // keeps a command pending until its acknowledgement, with no window between the two.
  void set_reply_until(const std::string& method, const std::string& path, ScriptedReply reply,
                       const std::string& until_method, const std::string& until_path, ScriptedReply then);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();
  // Waits until at least `n` requests were recorded.
  bool wait_for_requests(size_t n, double timeout_s = 10.0) const;
  // Requests being held by a stalling reply right now.
  size_t stalled() const;
  void release_stalled();
  // Stops serving; ends every stalled request first. Idempotent.
  void stop();

 private:
  void handle(const void* req, void* res);
  ScriptedReply reply_for(const std::string& method, const std::string& path);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, ScriptedReply> standing_;
  std::map<std::string, std::deque<ScriptedReply>> queued_;
  // Route that ends a standing reply -> (the route whose standing reply it replaces, the new one).
  std::map<std::string, std::pair<std::string, ScriptedReply>> until_;
  size_t stalled_ = 0;
  unsigned release_generation_ = 0;
  bool stopping_ = false;
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
};

// The fleet-server fake: HTTPS; pending polls answer 204, status, logs and acknowledgements
// 200 until scripted otherwise.
class FleetFake : public HttpFake {
 public:
  explicit FleetFake(Tls tls = Tls::Good);
};

}  // namespace testpeers
