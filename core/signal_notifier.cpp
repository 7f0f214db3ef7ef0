/*
 * Turns scanner and application events into text messages and posts each one to an HTTP gateway on
 * a thread of its own. The event methods differ only in switch key, log label and wording; they
 * all go through _dispatch, which checks the switches, builds the text, claims a slot in a shared
 * counter and starts the thread. The thread then looks up the gateway settings and sends once.
 * Counter and options live in a block that the notifier and its threads own jointly, so a send
 * under way doesn't depend on the notifier object still existing.
 */
#include "core/signal_notifier.h"

#include <stdexcept>

#include "core/base/errors.h"
#include "core/base/text.h"
#include "core/logger.h"
#include "core/platform/https_client.h"

namespace korvel {

namespace {


// An absent key reads as "false", so each notification stays off until the configuration switches
// it on.
bool switch_on(const ConfigMap& cfg, const std::string& key) {
  return to_lower(cfg.get("notifications", key, "false")) == "true";
}

// The [notifications] keys that _dispatch copies for the send thread. They must cover what
// get_signal_credentials reads from its configuration: a key missing here would read as empty on
// that thread.
const char* const kSettingKeys[] = {"signal_api_url", "signal_sender", "signal_recipient"};

}  // namespace

// The URL alone decides which source wins, and sources are never mixed. If the credentials file
// holds a URL but no sender, the sender comes back empty even when the configuration has one.
SignalSettings get_signal_credentials(const ConfigMap* cfg, const CredentialsLoader& loader) {
  try {
    const auto bundle = loader ? loader() : load_encrypted_credentials();
    if (bundle && !bundle->is_null() && !bundle->empty()) {
      const std::string url = bundle_text(bundle, "signal_api_url").value_or("");
      if (!url.empty()) {
        return SignalSettings{url, bundle_text(bundle, "signal_sender").value_or(""),
                              bundle_text(bundle, "signal_recipient").value_or("")};
      }
    }
  } catch (...) {
    // A failed read is not final: control falls through to the configuration below, just as it
    // does for a missing bundle or one without a URL.
    log.debug("s3_creds load error: %s", current_exception_message());
  }
  // The keychain would come next; there is none on this system.
  static_assert(!detail::KEYRING_AVAILABLE);
  if (!cfg) return SignalSettings{};
  return SignalSettings{cfg->get("notifications", "signal_api_url", ""),
                        cfg->get("notifications", "signal_sender", ""),
                        cfg->get("notifications", "signal_recipient", "")};
}

void set_signal_credentials(const std::string&, const std::string&, const std::string&) {
  throw std::runtime_error("the keychain is not available on this system");
}

void delete_signal_credentials() {}

bool notifications_enabled(const ConfigMap& cfg) { return switch_on(cfg, "enabled"); }

// Both values are trimmed before they are tested, so a name of blanks counts as missing: name "  "
// with number "7" gives "#7".
std::string identity_from_cfg(const ConfigMap& cfg) {
  const std::string name = strip(cfg.get("app", "scanner_name", ""));
  const std::string number = strip(cfg.get("app", "scanner_number", ""));
  if (!name.empty() && !number.empty()) return name + " #" + number;
  if (!name.empty()) return name;
  if (!number.empty()) return "#" + number;
  return "";
}

// Held by the notifier and by each running send thread. The options are written only in the
// constructor, before any thread exists, so the threads read them without a lock; the counter
// changes afterwards and is therefore atomic.
struct SignalNotifier::Shared {
  SignalNotifierOptions opt;
  std::atomic<size_t> in_flight{0};
};

SignalNotifier::SignalNotifier(SignalNotifierOptions options) : _shared(std::make_shared<Shared>()) {
  _shared->opt = std::move(options);
  // _dispatch calls the clock without a null check, so an explicitly null one is replaced here.
  if (!_shared->opt.clock) _shared->opt.clock = system_clock();
}

size_t SignalNotifier::in_flight() const { return _shared->in_flight.load(); }

// Empty parts are left out along with their separator. With ESN "123" and identity "Base #7" the
// line ends in " · ESN 123 · Base #7"; with neither it is the time alone.
std::string SignalNotifier::header(double epoch_seconds, const std::string& esn,
                                   const std::string& scanner_identity) {
  std::string out = format_local_time(epoch_seconds, "%Y-%m-%d %H:%M:%S");
  if (!esn.empty()) out += " \u00b7 ESN " + esn;
  if (!scanner_identity.empty()) out += " \u00b7 " + scanner_identity;
  return out;
}

// The master switch is tested first, so while it is off the event's own switch is not looked at
// and the log names the master as the reason.
bool SignalNotifier::_should_send(const ConfigMap& cfg, const std::string& event_key,
                                  const std::string& event_label) const {
  if (!notifications_enabled(cfg)) {
    log.debug("Signal notification [%s] not sent \u2014 master \"Send notifications\" checkbox is off",
              event_label);
    return false;
  }
  if (!switch_on(cfg, event_key)) {
    log.debug("Signal notification [%s] not sent \u2014 its own checkbox is off (%s)", event_label,
              event_key);
    return false;
  }
  log.debug("Signal notification [%s] triggered", event_label);
  return true;
}

namespace {

// The send itself, on the signal-notify thread. Nothing escapes it.
void send_message(const SignalNotifierOptions& opt, const ConfigMap& cfg, const std::string& text) {
  try {
    const SignalSettings s = get_signal_credentials(&cfg, opt.load_credentials);
    std::string url = strip(s.api_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    const std::string sender = strip(s.sender);
    const std::string recipient = strip(s.recipient);
    // All three values are needed for a request. The warning doesn't say which one is empty and
    // shows none of them.
    if (url.empty() || sender.empty() || recipient.empty()) {
      log.warning(
          "Signal notification skipped \u2014 API URL/sender/recipient not fully configured "
          "(Configuration -> NOTIFICATIONS)");
      return;
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["message"] = text;
    body["number"] = sender;
    // The recipient is sent as a list of one; the setting is not split, so it names a single
    // recipient.
    body["recipients"] = nlohmann::ordered_json::array({recipient});
    HttpRequest req;
    req.method = "POST";
    req.url = url + signal_notifier::SEND_PATH;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = ascii_json(body);
    req.allowed_schemes = "http,https";
    req.connect_timeout_s = opt.connect_timeout_seconds;
    req.read_timeout_s = opt.read_timeout_seconds;
    req.deadline_s = opt.deadline_seconds;
    // Only the status code is used below, so the response body need not be kept.
    req.keep_body = false;
    req.ca_file = opt.ca_file;
    try {
      const HttpResponse resp = http_perform(req);
      // Any status from 300 up counts as a failure, redirects included.
      if (resp.status < 300) {
        log.info("Signal notification sent: %s", text);
      } else {
        log.warning("Signal notification failed: HTTP %d", resp.status);
      }
    } catch (const HttpNetworkError& e) {
      // Network failures are expected in operation and get a one-line warning; other exceptions go
      // to the outer handler, which keeps them from leaving the thread function.
      log.warning("Signal notification failed: %s", std::string(e.what()));
    }
  } catch (...) {
    log.exception("Signal notification failed unexpectedly");
  }
}

}  // namespace

SignalNotifier::Handle SignalNotifier::_dispatch(const ConfigMap& cfg, const std::string& event_key,
                                                 const std::string& event_label,
                                                 const std::string& body, const std::string& esn,
                                                 const std::string& scanner_identity) {
  if (!_should_send(cfg, event_key, event_label)) return nullptr;
  // The time is taken here on the caller's thread, so the message shows when the event was raised,
  // even if the gateway answers much later.
  const std::string text = header(_shared->opt.clock->time(), esn, scanner_identity) + "\n" + body;

  // Claim a slot before starting anything.
  size_t now = _shared->in_flight.load();
  // The limit is tested again after each failed exchange, because the exchange reloads `now`. With
  // a limit of 4 and 3 in flight, two callers may both read 3: one moves the count to 4, the other
  // fails, sees 4 and drops its event. A separate load and increment would let both through.
  do {
    if (now >= _shared->opt.max_in_flight) {
      log.warning("Signal notification [%s] dropped \u2014 %d sends already in flight", event_label,
                  now);
      return nullptr;
    }
  } while (!_shared->in_flight.compare_exchange_weak(now, now + 1));

  // The caller's record may not outlive the send: the thread gets its own copy of the
  // gateway settings of the configuration (the rest of the record is not read there).
  auto own_cfg = std::make_shared<ConfigMap>();
  for (const char* key : kSettingKeys) {
    // Absent keys stay absent in the copy, so the send thread's lookup falls back to its empty
    // default for them.
    if (auto v = cfg.find("notifications", key)) own_cfg->set("notifications", key, *v);
  }
  auto shared = _shared;
  try {
    // The lambda captures everything by value, including a share of the counter block, and refers
    // to neither the notifier nor the caller's arguments.
    return start_thread("signal-notify", [shared, own_cfg, text] {
      // Gives the slot back when the lambda ends, however it ends. It is declared before the send
      // so that the slot stays taken for the whole send.
      struct Release {
        Shared* s;
        ~Release() { s->in_flight.fetch_sub(1); }
      } release{shared.get()};
      send_message(shared->opt, *own_cfg, text);
    });
  } catch (...) {
    // The thread did not start, so no Release object will return the slot. Without this line each
    // failed start would use up a slot for good, and after max_in_flight of them every event would
    // be dropped.
    _shared->in_flight.fetch_sub(1);
    log.exception("Signal notification failed unexpectedly");
    return nullptr;
  }
}

void SignalNotifier::send_reconnected(const ConfigMap& cfg, const std::string& esn,
                                      const std::string& id) {
  // The handle is discarded here and in the other events that return nothing, so their callers
  // can't tell a started send from one that was switched off or dropped.
  _dispatch(cfg, "notify_reconnected", "reconnected", "Scanner reconnected.", esn, id);
}
void SignalNotifier::send_scanner_offline(const ConfigMap& cfg, const std::string& esn,
                                          const std::string& id) {
  _dispatch(cfg, "notify_offline", "offline", "Scanner went OFFLINE.", esn, id);
}
void SignalNotifier::send_scanner_disconnected(const ConfigMap& cfg, const std::string& esn,
                                               const std::string& id) {
  _dispatch(cfg, "notify_disconnected", "disconnected", "Scanner disconnected.", esn, id);
}
void SignalNotifier::send_reboot_now(const ConfigMap& cfg, const std::string& esn,
                                     const std::string& id) {
  _dispatch(cfg, "notify_reboot", "reboot now", "Scanner will reboot now.", esn, id);
}
void SignalNotifier::send_reboot_ineffective(const ConfigMap& cfg, const std::string& esn,
                                             const std::string& id) {
  _dispatch(cfg, "notify_reboot_ineffective", "reboot ineffective",
            "Soft reboot had no effect \u2014 scanner likely needs a physical power-cycle.", esn, id);
}
void SignalNotifier::send_rtsp_lost(const ConfigMap& cfg, const std::string& esn,
                                    const std::string& id) {
  _dispatch(cfg, "notify_rtsp_lost", "RTSP lost", "RTSP audio channel lost.", esn, id);
}
void SignalNotifier::send_rtsp_reconnected(const ConfigMap& cfg, const std::string& esn,
                                           const std::string& id) {
  _dispatch(cfg, "notify_rtsp_reconnected", "RTSP reconnected", "RTSP audio channel reconnected.",
            esn, id);
}
void SignalNotifier::send_recorded_locally(const ConfigMap& cfg, const std::string& system,
                                           const std::string& department,
                                           const std::string& channel, const std::string& filename,
                                           const std::string& esn) {
  // The identity is worked out before the switches are checked, then the overload below does the
  // sending.
  send_recorded_locally(cfg, system, department, channel, filename, esn, identity_from_cfg(cfg));
}
void SignalNotifier::send_recorded_locally(const ConfigMap& cfg, const std::string& system,
                                           const std::string& department,
                                           const std::string& channel, const std::string& filename,
                                           const std::string& esn, const std::string& id) {
  _dispatch(cfg, "notify_recorded_locally", "recorded locally",
            "MP3 recorded locally \u2014 " + system + " / " + department + " / " + channel +
                " \u2014 " + filename,
            esn, id);
}
void SignalNotifier::send_s3_uploaded(const ConfigMap& cfg, const std::string& system,
                                      const std::string& department, const std::string& channel,
                                      const std::string& filename, const std::string& esn,
                                      const std::string& id) {
  _dispatch(cfg, "notify_s3_upload", "S3 uploaded",
            "MP3 uploaded to S3 \u2014 " + system + " / " + department + " / " + channel +
                " \u2014 " + filename,
            esn, id);
}
void SignalNotifier::send_upload_failed(const ConfigMap& cfg, const std::string& service,
                                        const std::string& filename, const std::string& esn,
                                        const std::string& id) {
  // The service name appears in both the log label and the message, but one switch covers all
  // services.
  _dispatch(cfg, "notify_upload_failed", "upload failed (" + service + ")",
            "Upload to " + service + " failed \u2014 " + filename, esn, id);
}
void SignalNotifier::send_app_started(const ConfigMap& cfg, const std::string& esn,
                                      const std::string& id) {
  _dispatch(cfg, "notify_app_started", "app started", "KORVEL Monitor started.", esn, id);
}
SignalNotifier::Handle SignalNotifier::send_app_shutdown(const ConfigMap& cfg, const std::string& esn,
                                                         const std::string& id) {
  // Unlike the other events this one passes the handle on. It is null when nothing was started, so
  // the caller must test it before joining.
  return _dispatch(cfg, "notify_app_shutdown", "app shutdown", "KORVEL Monitor shutting down.", esn,
                   id);
}

}  // namespace korvel
