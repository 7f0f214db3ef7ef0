/*
 * Answers HTTP(S) requests from a script and records them. httplib's threads enter through
 * handle(), which records the request and picks its reply under mu_, then builds the response with
 * the mutex released. Test threads change the script and read the record under the same mutex, and
 * cv_ wakes both those waiting for requests and handlers held by a stalling reply. FleetFake adds
 * only a set of standing replies on top.
 */
#include "peers/fleet_fake.h"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <stdexcept>

#include "peers/test_tls.h"

namespace testpeers {

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

// Tells a header sent with an empty value from a missing one; header() returns "" for both.
bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

HttpFake::HttpFake(Tls tls) {
  if (tls == Tls::None) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    const auto& t = test_tls();
    const bool good = tls == Tls::Good;
    server_ = std::make_unique<httplib::SSLServer>(good ? t.server_cert.c_str() : t.wrong_host_cert.c_str(),
                                                   good ? t.server_key.c_str() : t.wrong_host_key.c_str());
  }
  // An SSLServer is invalid when its certificate or key could not be loaded.
  if (!server_->is_valid()) throw std::runtime_error("HttpFake: server could not be set up");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(&req, &res); };
  // Other methods such as DELETE have no handler, so httplib answers them itself and they are not
  // recorded.
  server_->Get(R"(/.*)", handler);
  server_->Post(R"(/.*)", handler);
  server_->Put(R"(/.*)", handler);
  // Binding here, before the thread starts, fixes port_ before anyone can ask for address().
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("HttpFake: cannot bind on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the server runs: wait for that (connections made before
  // would merely wait in the listen backlog).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpFake::~HttpFake() { stop(); }

std::string HttpFake::address() const { return "127.0.0.1:" + std::to_string(port_); }

void HttpFake::set_reply(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard<std::mutex> l(mu_);
  // Keys look like "GET /api/v1/fldp/pending". reply_for() builds the same key from the path
  // without its query, so a query never affects the match.
  standing_[method + " " + path] = std::move(reply);
}

void HttpFake::push_reply(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard<std::mutex> l(mu_);
  queued_[method + " " + path].push_back(std::move(reply));
}

void HttpFake::set_reply_until(const std::string& method, const std::string& path, ScriptedReply reply,
                               const std::string& until_method, const std::string& until_path, ScriptedReply then) {
  std::lock_guard<std::mutex> l(mu_);
  standing_[method + " " + path] = std::move(reply);
  // Keyed by the ending route, which therefore holds one pending swap: a second call with the same
  // ending route replaces the first swap.
  until_[until_method + " " + until_path] = {method + " " + path, std::move(then)};
}

// The caller must hold mu_. The swap set by set_reply_until() runs first, so a request that ends
// its own route's standing reply already gets the new one. After that a queued reply wins over the
// standing one.
ScriptedReply HttpFake::reply_for(const std::string& method, const std::string& path) {
  const std::string route = method + " " + path;
  auto until = until_.find(route);
  if (until != until_.end()) {
    standing_[until->second.first] = std::move(until->second.second);
    // Erased so that the swap happens once; later requests to this route leave the standing reply
    // alone.
    until_.erase(until);
  }
  auto q = queued_.find(route);
  if (q != queued_.end() && !q->second.empty()) {
    ScriptedReply r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  auto s = standing_.find(route);
  // Returned as a copy, so it stays for the next request, unlike a queued reply.
  if (s != standing_.end()) return s->second;
  ScriptedReply r;
  r.status = 404;
  r.body = "not found";
  r.content_type = "text/plain";
  return r;
}

// The void pointers keep httplib's request and response types out of the header; the lambda in the
// constructor passes exactly these two types.
void HttpFake::handle(const void* vreq, void* vres) {
  const auto& req = *static_cast<const httplib::Request*>(vreq);
  auto& res = *static_cast<httplib::Response*>(vres);
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  for (const auto& [k, v] : req.headers) {
    // httplib adds these entries itself to describe the connection; the client did not send them.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;
  ScriptedReply reply;
  {
    // Recording and choosing under one lock keeps the order of requests_ the same as the order in
    // which queued replies are used up.
    std::unique_lock<std::mutex> l(mu_);
    requests_.push_back(std::move(rec));
    reply = reply_for(req.method, req.path);
    cv_.notify_all();
    if (reply.stall) {
      ++stalled_;
      cv_.notify_all();
      // Comparing generations frees just the requests held at the time of a release. One that
      // stalls at generation 4 leaves when release_stalled() makes it 5; one that stalls later
      // notes 5 and waits for 6. Once freed, it is answered with the reply's other fields, for
      // stalling() an empty 200.
      const unsigned gen = release_generation_;
      cv_.wait(l, [&] { return stopping_ || release_generation_ != gen; });
      --stalled_;
    }
  }
  // A redirect wins over a trickle, and both ignore the scripted status and body.
  if (!reply.redirect_to.empty()) {
    res.status = 302;
    res.set_header("Location", reply.redirect_to);
    return;
  }
  if (reply.trickle_ms > 0) {
    res.status = 200;
    // The provider runs after handle() has returned, so it holds its own share of the flag and
    // needs neither this object nor mu_. It checks the flag after each sleep, so stop() may have
    // to wait up to trickle_ms for it.
    auto stop_flag = stop_flag_;
    const int ms = reply.trickle_ms;
    res.set_chunked_content_provider("text/plain", [stop_flag, ms](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      if (stop_flag->load()) return false;
      return sink.write("x", 1);
    });
    return;
  }
  res.status = reply.status;
  if (!reply.body.empty()) res.set_content(reply.body, reply.content_type.c_str());
}

std::vector<RecordedRequest> HttpFake::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<RecordedRequest> HttpFake::requests_to(const std::string& path) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void HttpFake::clear_requests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

bool HttpFake::wait_for_requests(size_t n, double timeout_s) const {
  std::unique_lock<std::mutex> l(mu_);
  // Counts what is in requests_ now, so clear_requests() starts the count again. Returns false on
  // timeout.
  return cv_.wait_for(l, std::chrono::duration<double>(timeout_s),
                      [&] { return requests_.size() >= n; });
}

size_t HttpFake::stalled() const {
  std::lock_guard<std::mutex> l(mu_);
  return stalled_;
}

void HttpFake::release_stalled() {
  std::lock_guard<std::mutex> l(mu_);
  ++release_generation_;
  cv_.notify_all();
}

void HttpFake::stop() {
  {
    // Stalled handlers must be woken before the join below, or the server could not finish them.
    // The lock is dropped first because they need mu_ to leave their wait.
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    stop_flag_->store(true);
    cv_.notify_all();
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

FleetFake::FleetFake(Tls tls) : HttpFake(tls) {
  set_reply("POST", "/api/v1/status", ScriptedReply::with(200, "{}"));
  set_reply("POST", "/api/v1/logs", ScriptedReply::with(200, "{}"));
  for (const char* cmd : {"fldp", "reboot", "power_cycle"}) {
    // A command queued with push_reply() is served once, after which polls fall back to this 204.
    set_reply("GET", std::string("/api/v1/") + cmd + "/pending", ScriptedReply::with(204, ""));
    set_reply("POST", std::string("/api/v1/") + cmd + "/ack", ScriptedReply::with(200, "{}"));
  }
}

}  // namespace testpeers
