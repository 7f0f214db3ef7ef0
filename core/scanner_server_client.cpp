/*
 * Keeps a scanner in touch with its fleet server from one background thread. In each tick
 * State::run() pushes the status report, polls for a favourites packet, a reboot and a power
 * cycle, and forwards log entries, then sleeps until the interval ends or the wake event is set.
 * The steps read configuration, credentials and ESN afresh, send through request(), and report the
 * outcome of remote work back with an acknowledgement. The thread and the client share one State,
 * which the thread keeps alive. The attempt counts and the start-up flag belong to the thread
 * alone, so they need no lock.
 */
#include "core/scanner_server_client.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/base/errors.h"
#include "core/base/event.h"
#include "core/base/text.h"
#include "core/base/thread.h"
#include "core/platform/https_client.h"

namespace korvel {

namespace scanner_server {
// The names a status push may contain; push_once() leaves out report fields that are not listed
// here. A new report field must be added here before it reaches the server.
const std::vector<std::string>& STATUS_FIELDS() {
  static const std::vector<std::string> fields{
      "esn",       "scanner_name", "scanner_number", "owner",       "connected",   "state",
      "rtsp_state", "system",      "department",     "channel",     "frequency",   "host",
      "app_version", "reported_at", "client",        "client_addresses"};
  return fields;
}
}  // namespace scanner_server

namespace {


// A loader given in the options replaces the encrypted credentials altogether; there is no
// fallback from one to the other.
std::shared_ptr<const CredentialBundle> load_bundle(const CredentialsLoader& loader) {
  if (loader) return loader();
  return load_encrypted_credentials();
}

bool bundle_present(const std::shared_ptr<const CredentialBundle>& b) {
  return b && !b->is_null() && !b->empty();
}

// Only the word "true", in upper or lower case, switches a feature on. A missing key counts as
// off, and so do values such as "1" or "yes".
bool switch_on(const ConfigMap& cfg, const char* key) {
  return to_lower(cfg.get("scanner_server", key, "false")) == "true";
}

// The ESN of a status report as text ("" when missing or null).
std::string esn_of(const FleetStatusReport& report) {
  // A report of the wrong type is an error, unlike a missing ESN, which callers treat as a reason
  // to skip the step.
  if (!report.is_object()) throw std::runtime_error("get_status() did not return a report object");
  const auto it = report.find("esn");
  if (it == report.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // An ESN that is not a string is written as JSON text, so the number 12345 becomes "12345".
  return ascii_json(*it);
}

// ['a', 'b'] with each name in its quoted form.
std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(repr_text(n));
  return "[" + join(quoted, ", ") + "]";
}

// Holds what differs between the two remote commands, so that poll_command_once() and
// ack_command() serve both. The tables below are filled by position and all members have the same
// type: two swapped lines would still compile. The placeholders must match the arguments passed at
// the log calls: found and left_pending take the ESN, success and failure the ESN and a text,
// raised nothing.
struct CommandKind {
  const char* allow_key;
  const char* pending_path;
  const char* ack_path;
  const char* poll_failed_http;
  const char* poll_failed;
  const char* found;
  const char* left_pending;
  const char* raised;
  const char* success;
  const char* failure;
  const char* ack_failed_http;
  const char* ack_failed;
};

const CommandKind kReboot{
    "allow_reboot",
    scanner_server::REBOOT_PENDING_PATH,
    scanner_server::REBOOT_ACK_PATH,
    "scanner_server reboot poll failed: HTTP %s",
    "scanner_server reboot poll failed: %s",
    "scanner_server: pending reboot found for esn=%s -- sending MSM,0300",
    "scanner_server: pending reboot for esn=%s left for the next start -- shutting down",
    "scanner_server: reboot callback raised",
    "scanner_server: reboot command sent for esn=%s -> %s",
    "scanner_server: reboot command failed for esn=%s: %s",
    "scanner_server reboot ack failed: HTTP %s",
    "scanner_server reboot ack failed: %s",
};

const CommandKind kPowerCycle{
    "allow_power_cycle",
    scanner_server::POWER_CYCLE_PENDING_PATH,
    scanner_server::POWER_CYCLE_ACK_PATH,
    "scanner_server power cycle poll failed: HTTP %s",
    "scanner_server power cycle poll failed: %s",
    "scanner_server: pending power cycle found for esn=%s -- cutting scanner power",
    "scanner_server: pending power cycle for esn=%s left for the next start -- shutting down",
    "scanner_server: power cycle callback raised",
    "scanner_server: power cycle completed for esn=%s -> %s",
    "scanner_server: power cycle failed for esn=%s: %s",
    "scanner_server power cycle ack failed: HTTP %s",
    "scanner_server power cycle ack failed: %s",
};

}  // namespace

// Gives nullopt when there is no usable bundle or loading throws, and logs neither. A bundle that
// lacks just one of the two values still gives an address, with that part empty.
std::optional<ServerAddress> get_scanner_server_config_from_enc(const CredentialsLoader& loader) {
  try {
    const auto bundle = load_bundle(loader);
    if (!bundle_present(bundle)) return std::nullopt;
    ServerAddress a;
    a.host = bundle_text(bundle, "scanner_server_host").value_or("");
    a.port = bundle_text(bundle, "scanner_server_port").value_or("");
    return a;
  } catch (...) {
    return std::nullopt;
  }
}

// Empty text means that no key was found, and callers then skip their request. A loading error is
// logged at debug level and ends the same way. The static_assert stops the build if
// KEYRING_AVAILABLE becomes true, because no keychain lookup is written here.
std::string get_scanner_server_api_key(const CredentialsLoader& loader) {
  try {
    const auto bundle = load_bundle(loader);
    if (bundle_present(bundle)) {
      const auto key = bundle_text(bundle, "scanner_server_api_key");
      if (key && !key->empty()) return *key;
    }
  } catch (...) {
    log.debug("s3_creds load error: %s", current_exception_message());
  }
  // The keychain would come next; there is none on this system.
  static_assert(!detail::KEYRING_AVAILABLE);
  return "";
}

// Throws instead of returning quietly, so that a caller cannot believe the key was stored.
void set_scanner_server_api_key(const std::string&) {
  throw std::runtime_error("the keychain is not available on this system");
}

// With no keychain there is nothing to delete, so this succeeds without doing anything.
void delete_scanner_server_api_key() {}

// Everything the push thread uses. It is separate from ScannerServerClient so that the thread can
// finish its step even when stop() gave up waiting and the client is gone.
struct ScannerServerClient::State {
  std::shared_ptr<const ConfigMap> cfg;
  Callables cb;
  double interval = scanner_server::DEFAULT_INTERVAL_SECONDS;
  Options opt;
  Event stop_event;
  // Ends the sleep between ticks. It is cleared at the start of each tick, whereas stop_event
  // stays set once stop() was called.
  Event wake;
  std::atomic<int> ticks{0};
  std::shared_ptr<ThreadHandle> thread;

  // Touched by the push thread only.
  std::map<std::string, std::pair<size_t, long long>> fldp_apply_attempts;
  // Stays false until a poll gets a definite answer: nothing pending, an empty packet or a packet.
  // Failed polls leave it false, so the first answer after an outage is still treated as the
  // start-up one.
  bool fldp_startup_checked = false;

  void run();
  // stop() was called or the owner asks to stop.
  bool stopping() const;
  void push_once();
  void poll_fldp_once();
  void poll_command_once(const CommandKind& kind, const RemoteCommand& handler);
  void push_logs_once();

  ServerAddress resolve_host_port() const;
  std::string api_key() const { return get_scanner_server_api_key(opt.load_credentials); }
  long long fldp_apply_max_attempts() const;
  void ack_fldp(const std::string& host, const std::string& port, const std::string& api_key,
                const std::string& esn, bool success, const std::string& error);
  void ack_command(const CommandKind& kind, const std::string& host, const std::string& port,
                   const std::string& api_key, const std::string& esn,
                   const RemoteCommandResult& result);

  // Without esn_query the URL gets no query part; without body no Content-Type is sent. keep_body
  // asks for the response body, which only the favourites poll reads.
  HttpResponse request(const std::string& method, const ServerAddress& addr,
                       const std::string& path, const std::optional<std::string>& esn_query,
                       const std::string& api_key, const std::optional<std::string>& body,
                       bool keep_body = false) const;
};

ScannerServerClient::ScannerServerClient(std::shared_ptr<const ConfigMap> cfg, Callables callables,
                                         double interval_seconds, Options options)
    : _state(std::make_shared<State>()) {
  // Throwing here is possible because no thread runs yet and the destructor, which needs the
  // thread handle, is not called for a constructor that throws.
  if (!cfg) throw std::invalid_argument("ScannerServerClient needs a configuration record");
  _state->cfg = std::move(cfg);
  _state->cb = std::move(callables);
  _state->opt = std::move(options);
  if (!_state->opt.clock) _state->opt.clock = system_clock();
  // The isfinite test is needed for NaN, which compares false with everything and would pass the
  // minimum test. Infinity is turned away too, and the default interval takes its place.
  if (!std::isfinite(interval_seconds) || interval_seconds < _state->opt.min_interval_seconds) {
    log.warning("scanner_server: push interval %s s is not a finite number of at least %s s -- using %s s",
                float_repr(interval_seconds), float_repr(_state->opt.min_interval_seconds),
                float_repr(scanner_server::DEFAULT_INTERVAL_SECONDS));
    interval_seconds = scanner_server::DEFAULT_INTERVAL_SECONDS;
  }
  _state->interval = interval_seconds;
  auto state = _state;
  // The thread starts last because it reads cfg, cb, opt and interval without a lock. The lambda
  // holds a State pointer, not the client's this.
  _state->thread = start_thread("scanner-server-push", [state] { state->run(); });
}

ScannerServerClient::~ScannerServerClient() { stop(); }

// stop_event must be set before wake. In the reverse order the thread could wake, run a whole tick
// without seeing the stop and then sleep for the full interval. With a wait of zero or less the
// method only reports whether the thread has already ended.
bool ScannerServerClient::stop(double wait_seconds) {
  _state->stop_event.set();
  _state->wake.set();
  if (wait_seconds <= 0) return !_state->thread->is_alive();
  return _state->thread->join(wait_seconds);
}

// Waits without asking the thread to stop.
bool ScannerServerClient::join(double timeout_seconds) const {
  return _state->thread->join(timeout_seconds);
}

double ScannerServerClient::interval_seconds() const { return _state->interval; }
// A tick cut short by a stop request is counted as well.
int ScannerServerClient::ticks_completed() const { return _state->ticks.load(); }
// Ends the current sleep at once. Called during a tick, it makes the next tick follow without a
// pause; several calls during one tick lead to just one extra tick.
void ScannerServerClient::run_next_tick_now() { _state->wake.set(); }

namespace {
// Some 31 years: longer than any process runs, well within what a wait can express.
constexpr double kLongestWaitSeconds = 1e9;

// Keeps an exception within its step: it is logged under the step's message and the remaining
// steps of the tick still run. Without this, one failing callback would end the thread.
template <typename F>
void guarded(const char* message, F&& step) {
  try {
    step();
  } catch (...) {
    log.exception(message);
  }
}
}  // namespace

// Combines the client's own flag with the owner's stop_requested callback. The callback is only
// asked between steps and ticks, so a change in it does not end a sleep; stop() does. If the
// callback throws, the answer is no and the work goes on.
bool ScannerServerClient::State::stopping() const {
  if (stop_event.is_set()) return true;
  try {
    return opt.stop_requested && opt.stop_requested();
  } catch (...) {
    return false;
  }
}

void ScannerServerClient::State::run() {
  // The order of this table is the order of work within a tick. The lambdas capture this, which
  // stays valid because the thread's own lambda holds the State.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"scanner_server push failed unexpectedly", [this] { push_once(); }},
      {"scanner_server FLDP poll/apply failed unexpectedly", [this] { poll_fldp_once(); }},
      {"scanner_server reboot poll/send failed unexpectedly",
       [this] { poll_command_once(kReboot, cb.reboot); }},
      {"scanner_server power cycle poll/send failed unexpectedly",
       [this] { poll_command_once(kPowerCycle, cb.power_cycle); }},
      {"scanner_server log push failed unexpectedly", [this] { push_logs_once(); }},
  };
  while (!stopping()) {
    // Cleared before the steps, not after them: a wake-up that arrives during the tick would
    // otherwise be lost.
    wake.clear();
    // After a stop request no step starts: the one under way has finished with its
    // acknowledgement, and a new one would only hold the shutdown up or start a command
    // that the process's end cuts off.
    for (const auto& [message, step] : steps) {
      if (stopping()) break;
      guarded(message, step);
    }
    ticks.fetch_add(1);
    if (stopping()) break;
    // An event wait cannot reach further than about 292 years ahead: a longer interval
    // would end every wait at once and run the ticks back to back.
    wake.wait(std::min(interval, kLongestWaitSeconds));
  }
}

// Host and port are filled in separately, the configuration first. With a configured host and a
// blank port, only the port comes from the credentials. The bundle is not loaded when both are
// configured.
ServerAddress ScannerServerClient::State::resolve_host_port() const {
  ServerAddress a;
  a.host = strip(cfg->get("scanner_server", "host", ""));
  a.port = strip(cfg->get("scanner_server", "port", ""));
  if (!a.host.empty() && !a.port.empty()) return a;
  const auto enc = get_scanner_server_config_from_enc(opt.load_credentials);
  if (a.host.empty()) a.host = enc ? strip(enc->host) : "";
  if (a.port.empty()) a.port = enc ? strip(enc->port) : "";
  return a;
}

// A missing key gives 5; text that is not an integer gives the built-in default.
long long ScannerServerClient::State::fldp_apply_max_attempts() const {
  const auto v = parse_int(strip(cfg->get("scanner_server", "fldp_apply_max_attempts", "5")));
  return v ? *v : scanner_server::DEFAULT_FLDP_APPLY_MAX_ATTEMPTS;
}

HttpResponse ScannerServerClient::State::request(const std::string& method,
                                                 const ServerAddress& addr,
                                                 const std::string& path,
                                                 const std::optional<std::string>& esn_query,
                                                 const std::string& api_key,
                                                 const std::optional<std::string>& body,
                                                 bool keep_body) const {
  // Checked before the URL is put together, since host and port go into it unescaped.
  const std::string unusable = check_host_and_port(addr.host, addr.port);
  if (!unusable.empty()) throw HttpUnexpectedError("unusable fleet-server address: " + unusable);
  HttpRequest req;
  req.method = method;
  req.url = std::string(scanner_server::SCHEME) + "://" + addr.host + ":" + addr.port + path;
  // The ESN is encoded because a character such as "&" in it would otherwise start another query
  // parameter.
  if (esn_query) req.url += "?esn=" + percent_encode(*esn_query);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  req.headers.emplace_back("Authorization", "Bearer " + api_key);
  req.allowed_schemes = scanner_server::SCHEME;
  req.connect_timeout_s = opt.connect_timeout_seconds;
  req.read_timeout_s = opt.read_timeout_seconds;
  req.deadline_s = opt.deadline_seconds;
  req.keep_body = keep_body;
  req.ca_file = opt.ca_file;
  return http_perform(req);
}

// ---- status push ----

void ScannerServerClient::State::push_once() {
  // The skips below call neither on_connected nor on_status: without an attempt nothing is known
  // about the connection, so the last reported state stands.
  if (!switch_on(*cfg, "enabled")) return;
  const ServerAddress addr = resolve_host_port();
  if (addr.host.empty()) {
    log.info("scanner_server: no host configured \u2014 skipping push");
    return;
  }
  const std::string key = api_key();
  if (key.empty()) {
    log.info("scanner_server: no API key configured \u2014 skipping push");
    return;
  }
  // The exception goes to guarded() in run(), which logs it and moves on to the next step.
  if (!cb.get_status) throw std::runtime_error("no status report builder was given");
  const FleetStatusReport report = cb.get_status();
  const std::string esn = esn_of(report);
  if (esn.empty()) {
    log.info("scanner_server: no ESN yet \u2014 skipping push");
    return;
  }
  const auto& accepted = scanner_server::STATUS_FIELDS();
  auto is_accepted = [&](const std::string& k) {
    return std::find(accepted.begin(), accepted.end(), k) != accepted.end();
  };
  std::vector<std::string> dropped;
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  for (const auto& [k, v] : report.items()) {
    if (is_accepted(k)) payload[k] = v;
    else dropped.push_back(k);
  }
  if (!dropped.empty()) {
    // Sorted so that the warning reads the same whatever the order of the report.
    std::sort(dropped.begin(), dropped.end());
    log.warning("scanner_server: dropping fields the API doesn't accept: %s", quoted_list(dropped));
  }
  // A time given by the report is kept. Otherwise the clock's seconds are converted to whole
  // microseconds: 12.25 becomes 12250000.
  if (!payload.contains("reported_at")) {
    const double now = opt.clock->time();
    payload["reported_at"] = format_logged_at(static_cast<int64_t>(std::llround(now * 1e6)));
  }
  const std::string body = ascii_json(payload);

  // Collects the text of either kind of failure, an HTTP status or a network error, so that both
  // are reported in one place below.
  std::string failure;
  try {
    const HttpResponse resp =
        request("POST", addr, scanner_server::STATUS_PATH, std::nullopt, key, body);
    // Redirects count as failures too: a 302 is not below 300.
    if (resp.status < 300) {
      log.debug("scanner_server push OK");
      if (cb.on_connected) cb.on_connected(true);
      return;
    }
    failure = "scanner_server push failed: HTTP " + std::to_string(resp.status);
  } catch (const HttpNetworkError& e) {
    failure = std::string("scanner_server push failed: ") + e.what();
  }
  log.warning("%s", failure);
  if (cb.on_status) cb.on_status(failure);
  if (cb.on_connected) cb.on_connected(false);
}

// ---- favourites packet ----

void ScannerServerClient::State::poll_fldp_once() {
  // One poll handles at most one packet. It is applied, left pending for a later poll, or given
  // up; success and giving up are acknowledged, leaving it pending is not.
  if (!switch_on(*cfg, "enabled") || !switch_on(*cfg, "apply_fldp") || !cb.apply_fldp) return;
  const ServerAddress addr = resolve_host_port();
  const std::string key = api_key();
  if (!cb.get_status) throw std::runtime_error("no status report builder was given");
  const std::string esn = esn_of(cb.get_status());
  if (addr.host.empty() || key.empty() || esn.empty()) return;

  HttpResponse resp;
  try {
    resp = request("GET", addr, scanner_server::FLDP_PENDING_PATH, esn, key, std::nullopt,
                   /*keep_body=*/true);
  } catch (const HttpNetworkError& e) {
    log.warning("scanner_server FLDP poll failed: %s", std::string(e.what()));
    return;
  }
  // Nothing was waiting at start-up, so a packet found by a later poll was pushed while this
  // process was running and may be applied.
  if (resp.status == 204) {
    fldp_startup_checked = true;
    return;
  }
  if (resp.status >= 300) {
    log.warning("scanner_server FLDP poll failed: HTTP %s", resp.status);
    return;
  }
  // Thrown before the start-up flag is touched and without an acknowledgement; guarded() logs it.
  if (!is_valid_utf8(resp.body)) throw std::runtime_error("the pending packet is not valid UTF-8 text");
  const std::string packet = std::move(resp.body);
  // A body of nothing but white space is treated like a 204.
  if (strip(packet).empty()) {
    fldp_startup_checked = true;
    return;
  }
  // A packet in the first definite answer may date from before a restart. It is acknowledged as a
  // failure with the reason, and apply_fldp is not called for it in this poll.
  if (!fldp_startup_checked) {
    fldp_startup_checked = true;
    log.warning(
        "scanner_server: discarding pending FLDP for esn=%s found on startup -- stale from before "
        "a restart, not applying automatically (re-push from the dashboard if still wanted)",
        esn);
    fldp_apply_attempts.erase(esn);
    ack_fldp(addr.host, addr.port, key, esn, false,
             "discarded on startup -- client (re)started, not applied");
    return;
  }
  if (stopping()) {
    // Not applied and not acknowledged: a start-up finds it again and decides there.
    log.info("scanner_server: pending FLDP for esn=%s left for the next start -- shutting down", esn);
    return;
  }
  log.info("scanner_server: pending FLDP found for esn=%s -- applying to scanner", esn);
  FldpApplyResult result;
  // An exception from the callback becomes a failed result carrying its text, so it goes through
  // the same branches as a failure the callback returned.
  try {
    result = cb.apply_fldp(packet);
  } catch (...) {
    log.exception("scanner_server: apply_fldp callback raised");
    result = FldpApplyResult{false, current_exception_message(), false};
  }
  if (result.success) {
    log.info("scanner_server: FLDP applied successfully for esn=%s", esn);
    fldp_apply_attempts.erase(esn);
    ack_fldp(addr.host, addr.port, key, esn, true, "");
    return;
  }
  // This test comes before the retryable one, so a busy result is never counted. Earlier counted
  // attempts for the same packet are kept.
  if (result.busy) {
    // A refusal while the lists are in use says nothing about the packet: spending its
    // attempts on it would give up a packet that was never tried.
    log.info("scanner_server: FLDP apply for esn=%s deferred -- %s -- will retry on next poll cycle (not counted as "
             "an attempt)",
             esn, result.error);
    return;
  }
  // Attempts are counted per ESN and packet hash, so a different packet starts again at 1. With a
  // limit of 5, failures 1 to 4 are stored and return without an acknowledgement, which leaves the
  // packet to the next poll; at the fifth, 5 < 5 is false and the packet is given up. A limit of 1
  // or less gives up at the first failure.
  if (result.retryable) {
    const size_t hash = std::hash<std::string>{}(packet);
    long long tries = 1;
    const auto it = fldp_apply_attempts.find(esn);
    if (it != fldp_apply_attempts.end() && it->second.first == hash) tries = it->second.second + 1;
    const long long limit = fldp_apply_max_attempts();
    if (tries < limit) {
      fldp_apply_attempts[esn] = {hash, tries};
      log.warning(
          "scanner_server: FLDP apply failed for esn=%s (attempt %d/%d) -- will retry on next "
          "poll cycle: %s",
          esn, tries, limit, result.error);
      return;
    }
    log.warning("scanner_server: FLDP apply failed for esn=%s after %d attempts, giving up: %s", esn,
                tries, result.error);
  } else {
    log.warning("scanner_server: FLDP apply failed for esn=%s: %s", esn, result.error);
  }
  // Reached when the attempts are used up or the failure is not retryable. Dropping the count lets
  // the same packet, if pushed again, start with a full set of attempts.
  fldp_apply_attempts.erase(esn);
  ack_fldp(addr.host, addr.port, key, esn, false, result.error);
}

// Reports the outcome for one packet. A failed acknowledgement is logged and not repeated here.
void ScannerServerClient::State::ack_fldp(const std::string& host, const std::string& port,
                                          const std::string& api_key, const std::string& esn,
                                          bool success, const std::string& error) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["success"] = success;
  body["error"] = error;
  try {
    const HttpResponse resp = request("POST", ServerAddress{host, port},
                                      scanner_server::FLDP_ACK_PATH, esn, api_key, ascii_json(body));
    if (resp.status >= 300) log.warning("scanner_server FLDP ack failed: HTTP %s", resp.status);
  } catch (const HttpNetworkError& e) {
    log.warning("scanner_server FLDP ack failed: %s", std::string(e.what()));
  }
}

// ---- reboot and power cycle ----

void ScannerServerClient::State::poll_command_once(const CommandKind& kind,
                                                   const RemoteCommand& handler) {
  // Handles either remote command, depending on kind. There is no start-up discard as for the
  // favourites packet: a command that is already pending at the first poll is carried out.
  if (!switch_on(*cfg, "enabled") || !switch_on(*cfg, kind.allow_key)) return;
  if (!handler) return;
  const ServerAddress addr = resolve_host_port();
  const std::string key = api_key();
  if (!cb.get_status) throw std::runtime_error("no status report builder was given");
  const std::string esn = esn_of(cb.get_status());
  if (addr.host.empty() || key.empty() || esn.empty()) return;

  try {
    const HttpResponse resp = request("GET", addr, kind.pending_path, esn, key, std::nullopt);
    // The status alone tells whether a command is pending: 204 means none, any other value below
    // 300 means one. The body is not asked for.
    if (resp.status == 204) return;
    if (resp.status >= 300) {
      log.warning(kind.poll_failed_http, resp.status);
      return;
    }
  } catch (const HttpNetworkError& e) {
    log.warning(kind.poll_failed, std::string(e.what()));
    return;
  }
  if (stopping()) {
    // Not carried out, so not acknowledged: the server keeps it for the next start.
    log.info(kind.left_pending, esn);
    return;
  }
  log.info(kind.found, esn);
  RemoteCommandResult result;
  try {
    // Runs on the push thread, so the rest of the tick waits until the handler returns.
    result = handler();
  } catch (...) {
    log.exception(kind.raised);
    result = RemoteCommandResult{false, "", current_exception_message()};
  }
  if (result.success) {
    log.info(kind.success, esn, result.response.empty() ? std::string("(no response)") : result.response);
  } else {
    log.warning(kind.failure, esn, result.error);
  }
  // Failures are acknowledged like successes, with no attempt count and no later retry from here.
  // A reboot that failed once is therefore reported as failed, not left pending.
  ack_command(kind, addr.host, addr.port, key, esn, result);
}

// Sends both texts whatever the outcome; the one that does not apply is simply what the handler
// left in the result.
void ScannerServerClient::State::ack_command(const CommandKind& kind, const std::string& host,
                                             const std::string& port, const std::string& api_key,
                                             const std::string& esn,
                                             const RemoteCommandResult& result) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["success"] = result.success;
  body["response"] = result.response;
  body["error"] = result.error;
  try {
    const HttpResponse resp =
        request("POST", ServerAddress{host, port}, kind.ack_path, esn, api_key, ascii_json(body));
    if (resp.status >= 300) log.warning(kind.ack_failed_http, resp.status);
  } catch (const HttpNetworkError& e) {
    log.warning(kind.ack_failed, std::string(e.what()));
  }
}

// ---- log forwarding ----

void ScannerServerClient::State::push_logs_once() {
  // Worked out before the queue is drained but tested only afterwards, so that switching
  // forwarding off does not stop the draining.
  const bool on = switch_on(*cfg, "enabled") && switch_on(*cfg, "push_logs");
  // The queue is emptied at every tick, forwarding or not: nothing else drains it.
  std::vector<LogEntry> entries =
      opt.drain_logs ? opt.drain_logs() : scanner_server_log_handler().drain();
  // Drained entries are not put back. They are also gone when the key, host or ESN is missing or
  // when the request fails.
  if (!on || entries.empty()) return;
  const ServerAddress addr = resolve_host_port();
  const std::string key = api_key();
  if (!cb.get_status) throw std::runtime_error("no status report builder was given");
  const std::string esn = esn_of(cb.get_status());
  if (addr.host.empty() || key.empty() || esn.empty()) return;

  const size_t max = scanner_server::MAX_LOG_ENTRIES_PER_PUSH;
  if (entries.size() > max) {
    log.debug("scanner_server: dropping %d overflow log entries (max %d per push)",
              entries.size() - max, max);
    // Keeps the last max entries and drops those at the front: if max were 100, 130 entries would
    // lose the first 30. The size test above ensures that the iterator stays within the vector.
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(max));
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // The ESN travels in the body here, so request() gets no query value, unlike in the polls and
  // acknowledgements.
  body["esn"] = esn;
  body["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["level"] = e.level;
    item["message"] = e.message;
    item["logged_at"] = e.logged_at;
    body["entries"].push_back(std::move(item));
  }
  try {
    const HttpResponse resp =
        request("POST", addr, scanner_server::LOGS_PATH, std::nullopt, key, ascii_json(body));
    if (resp.status >= 300) {
      log.warning("scanner_server log push failed: HTTP %s", resp.status);
    } else {
      log.debug("scanner_server log push OK (%d entries)", entries.size());
    }
  } catch (const HttpNetworkError& e) {
    log.warning("scanner_server log push failed: %s", std::string(e.what()));
  }
}

}  // namespace korvel
