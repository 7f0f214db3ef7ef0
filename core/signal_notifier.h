// Signal messenger notifications through a self-hosted Signal REST gateway.
//
// Each event operation is gated by [notifications] enabled and a switch of its own
// ("true" in any case, not trimmed); the gate logs exactly one debug line. A message that
// passes is sent once on a short-lived thread "signal-notify" (POST <api_url>/v2/send) and
// then forgotten: failures are logged, never retried. The event operations never block on
// the network and never throw on account of the send; call them without holding a lock
// that other threads need often.
//
// At most 4 sends are in flight at once; an event beyond that is dropped with a warning, so
// a gateway that hangs cannot pile up threads. The gateway settings (URL, sender, recipient)
// are read on the send thread: credentials file, then keychain (none here), then
// [notifications] of the configuration. The phone numbers never appear in a log line.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/base/thread.h"
#include "core/config.h"
#include "core/recorder.h"
#include "core/s3_creds.h"

namespace korvel {

// Where the encrypted credentials come from; the default is load_encrypted_credentials().
using CredentialsLoader = std::function<std::shared_ptr<const CredentialBundle>()>;

// The gateway settings; any of the three may be empty.
struct SignalSettings {
  std::string api_url;
  std::string sender;
  std::string recipient;
  bool operator==(const SignalSettings&) const = default;
};

namespace signal_notifier {
inline constexpr double TIMEOUT_SECONDS = 10.0;
inline constexpr size_t MAX_IN_FLIGHT = 4;
inline constexpr const char* SEND_PATH = "/v2/send";
inline constexpr const char* KEYRING_SERVICE = "korvel_monitor";
inline constexpr const char* KEYRING_API_URL_NAME = "signal_api_url";
inline constexpr const char* KEYRING_SENDER_NAME = "signal_sender";
inline constexpr const char* KEYRING_RECIPIENT_NAME = "signal_recipient";
}  // namespace signal_notifier

// The first source with a gateway URL gives all three values, exactly as stored: the
// credentials file ("signal_api_url", "signal_sender", "signal_recipient"), the keychain
// (none on this system), then [notifications] of `cfg` (none given: empty). Never throws;
// an error reading the credentials file is logged at debug level as "s3_creds load error".
SignalSettings get_signal_credentials(const ConfigMap* cfg = nullptr,
                                      const CredentialsLoader& loader = {});
// There is no keychain here: throws std::runtime_error saying so; stores nothing.
void set_signal_credentials(const std::string& api_url, const std::string& sender,
                            const std::string& recipient);
// There is no keychain here: does nothing.
void delete_signal_credentials();

// [notifications] enabled, lower-cased, is "true".
bool notifications_enabled(const ConfigMap& cfg);
// "Name #7", "Name", "#7" or "" from [app] scanner_name and scanner_number (trimmed).
std::string identity_from_cfg(const ConfigMap& cfg);

struct SignalNotifierOptions {
  double connect_timeout_seconds = signal_notifier::TIMEOUT_SECONDS;  // lookup, TCP, TLS
  double read_timeout_seconds = signal_notifier::TIMEOUT_SECONDS;     // each wait for data
  double deadline_seconds = 60.0;                             // a whole send
  size_t max_in_flight = signal_notifier::MAX_IN_FLIGHT;
  std::string ca_file;  // for an HTTPS gateway; empty: environment, system
  std::shared_ptr<Clock> clock = system_clock();  // the header's local time
  CredentialsLoader load_credentials;             // empty: load_encrypted_credentials
};

class SignalNotifier : public RecordedLocallyNotifier {
 public:
  using Handle = std::shared_ptr<ThreadHandle>;

  explicit SignalNotifier(SignalNotifierOptions options = {});

  // The events. `esn` and `scanner_identity` go into the message's header line when not
  // empty. Each returns at once.
  void send_reconnected(const ConfigMap& cfg, const std::string& esn = "",
                        const std::string& scanner_identity = "");
  void send_scanner_offline(const ConfigMap& cfg, const std::string& esn = "",
                            const std::string& scanner_identity = "");
  void send_scanner_disconnected(const ConfigMap& cfg, const std::string& esn = "",
                                 const std::string& scanner_identity = "");
  void send_reboot_now(const ConfigMap& cfg, const std::string& esn = "",
                       const std::string& scanner_identity = "");
  void send_reboot_ineffective(const ConfigMap& cfg, const std::string& esn = "",
                               const std::string& scanner_identity = "");
  void send_rtsp_lost(const ConfigMap& cfg, const std::string& esn = "",
                      const std::string& scanner_identity = "");
  void send_rtsp_reconnected(const ConfigMap& cfg, const std::string& esn = "",
                             const std::string& scanner_identity = "");
  // The recorder's notice: the identity is made from `cfg`.
  void send_recorded_locally(const ConfigMap& cfg, const std::string& system,
                             const std::string& department, const std::string& channel,
                             const std::string& filename, const std::string& esn) override;
  void send_recorded_locally(const ConfigMap& cfg, const std::string& system,
                             const std::string& department, const std::string& channel,
                             const std::string& filename, const std::string& esn,
                             const std::string& scanner_identity);
  void send_s3_uploaded(const ConfigMap& cfg, const std::string& system,
                        const std::string& department, const std::string& channel,
                        const std::string& filename, const std::string& esn = "",
                        const std::string& scanner_identity = "");
  // `service` is "S3" or "FTP".
  void send_upload_failed(const ConfigMap& cfg, const std::string& service,
                          const std::string& filename, const std::string& esn = "",
                          const std::string& scanner_identity = "");
  void send_app_started(const ConfigMap& cfg, const std::string& esn = "",
                        const std::string& scanner_identity = "");
  // The send's thread, so a process about to end can wait a bounded time for the message
  // to leave (handle->join(seconds)); null when the event is switched off or dropped.
  Handle send_app_shutdown(const ConfigMap& cfg, const std::string& esn = "",
                           const std::string& scanner_identity = "");

  // Sends running now.
  size_t in_flight() const;

  // The header line and the whole message text, as sent (local time of `epoch_seconds`).
  static std::string header(double epoch_seconds, const std::string& esn,
                            const std::string& scanner_identity);

 private:
  struct Shared;
  // The gate: exactly one debug line per decision.
  bool _should_send(const ConfigMap& cfg, const std::string& event_key,
                    const std::string& event_label) const;
  Handle _dispatch(const ConfigMap& cfg, const std::string& event_key,
                   const std::string& event_label, const std::string& body,
                   const std::string& esn, const std::string& scanner_identity);
  std::shared_ptr<Shared> _shared;
};

}  // namespace korvel
