// The link to the fleet server.
//
// ScannerServerClient owns one thread, "scanner-server-push", that runs one tick at once
// and then one tick per interval. A tick runs five steps in this order, each guarded on its
// own (an error is logged and the next step runs):
//   1. status push        POST /api/v1/status               (the owner's status report)
//   2. favourites packet  GET  /api/v1/fldp/pending?esn=     -> apply_fldp -> POST .../ack
//   3. reboot             GET  /api/v1/reboot/pending?esn=   -> reboot     -> POST .../ack
//   4. power cycle        GET  /api/v1/power_cycle/pending?esn= -> power_cycle -> POST .../ack
//   5. log forwarding     POST /api/v1/logs                  (newest 200 queued log lines)
// Every step is switched by [scanner_server] settings read afresh at each use; server
// address and API key are resolved afresh by every step (configuration, then the encrypted
// credentials file; the key from the credentials file only).
//
// The client does no scanner or hardware work itself: that is done by the callables the
// owner hands in, all of which are called on the push thread only. apply_fldp, reboot and
// power_cycle may block that thread for minutes; nothing else runs meanwhile.
//
// Requests go over HTTPS only, with certificate and host-name checking, no redirects, a new
// connection each, 10 s for connecting and for each wait for data, 60 s overall. The API
// key never appears in a log line or an error text.
//
// Stopping: once a stop is asked for (stop(), or the owner's stop_requested), the step under
// way finishes, a command's handler together with its acknowledgement, and no further step
// starts; a command found pending from then on is left pending on the server, its handler
// not called. So a shutdown that waits for the thread never leaves a command carried out but
// unacknowledged, and never starts a new one.
//
// Lifetime: the thread owns the client's state (shared), so the object may be destroyed
// while a tick is still running; the destructor only asks the thread to stop. The owner's
// callables must stay callable for as long as the thread may run (join() tells when it has
// ended).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/config.h"
#include "core/logger.h"
#include "core/s3_creds.h"

namespace korvel {

// The status report: field name -> JSON value, in the order the fields were added. The
// service's builder gives "esn", "connected", "state", "rtsp_state", "system",
// "department", "channel", "frequency", "host", "app_version", "client",
// "client_addresses"; the push adds "reported_at" last.
using FleetStatusReport = nlohmann::ordered_json;

// What apply_fldp returns.
struct FldpApplyResult {
  bool success = false;
  std::string error;       // why it failed; empty on success
  bool retryable = false;  // the failure may go away by itself: try again at a later tick
  // Nothing was tried: the scanner's favourites lists were in use by other work (a restore
  // of them). The packet stays pending, unacknowledged, and is fetched and tried again at a
  // later tick (whatever the server holds then), and this answer never counts as one of its
  // attempts.
  bool busy = false;
};

// What reboot and power_cycle return.
struct RemoteCommandResult {
  bool success = false;
  std::string response;  // what the command produced, for the operator
  std::string error;     // why it failed
};

namespace scanner_server {
inline constexpr const char* SCHEME = "https";
inline constexpr double TIMEOUT_SECONDS = 10.0;
inline constexpr double DEFAULT_INTERVAL_SECONDS = 30.0;
inline constexpr const char* STATUS_PATH = "/api/v1/status";
inline constexpr const char* LOGS_PATH = "/api/v1/logs";
inline constexpr const char* FLDP_PENDING_PATH = "/api/v1/fldp/pending";
inline constexpr const char* FLDP_ACK_PATH = "/api/v1/fldp/ack";
inline constexpr const char* REBOOT_PENDING_PATH = "/api/v1/reboot/pending";
inline constexpr const char* REBOOT_ACK_PATH = "/api/v1/reboot/ack";
inline constexpr const char* POWER_CYCLE_PENDING_PATH = "/api/v1/power_cycle/pending";
inline constexpr const char* POWER_CYCLE_ACK_PATH = "/api/v1/power_cycle/ack";
inline constexpr size_t MAX_LOG_ENTRIES_PER_PUSH = 200;
inline constexpr int DEFAULT_FLDP_APPLY_MAX_ATTEMPTS = 5;
// The 16 fields the status endpoint accepts; any other field is dropped with a warning.
const std::vector<std::string>& STATUS_FIELDS();
inline constexpr const char* KEYRING_SERVICE = "korvel_monitor";
inline constexpr const char* KEYRING_API_KEY_NAME = "scanner_server_api_key";
}  // namespace scanner_server

// Where the encrypted credentials come from; the default is load_encrypted_credentials().
// May throw: every reader treats a throw as "nothing from the file".
using CredentialsLoader = std::function<std::shared_ptr<const CredentialBundle>()>;

// Host and port as the credentials file holds them ("scanner_server_host",
// "scanner_server_port"; a number as its decimal text, a missing entry as ""), or nullopt
// without a usable bundle. Never throws, logs nothing.
struct ServerAddress {
  std::string host;
  std::string port;
  bool operator==(const ServerAddress&) const = default;
};
std::optional<ServerAddress> get_scanner_server_config_from_enc(const CredentialsLoader& loader = {});

// The bearer key: the credentials file's "scanner_server_api_key" exactly as stored, else
// the keychain (none on this system), else "". Never throws; a failing credentials read
// logs "s3_creds load error: %s" at debug level.
std::string get_scanner_server_api_key(const CredentialsLoader& loader = {});
// There is no keychain here: throws std::runtime_error saying so; stores nothing.
void set_scanner_server_api_key(const std::string& api_key);
// There is no keychain here: does nothing.
void delete_scanner_server_api_key();

// Seams for tests; the defaults are what the service uses.
struct ScannerServerClientOptions {
  double connect_timeout_seconds = scanner_server::TIMEOUT_SECONDS;  // lookup, TCP and TLS
  double read_timeout_seconds = scanner_server::TIMEOUT_SECONDS;     // each wait for data
  double deadline_seconds = 60.0;                            // a whole request
  double min_interval_seconds = 1.0;  // below this (or not finite) the interval is 30 s
  std::string ca_file;                // trusted authorities; empty: environment, system
  std::shared_ptr<Clock> clock = system_clock();  // stamps "reported_at"
  CredentialsLoader load_credentials;             // empty: load_encrypted_credentials
  std::function<std::vector<LogEntry>()> drain_logs;  // empty: the shared log queue
  // The owner's own stop flag, read before every step and before every handler call: once
  // it holds, the client behaves as after stop() (see Stopping above), except that a wait
  // between ticks only ends with stop(). Called on the push thread; must be quick.
  std::function<bool()> stop_requested;
};

class ScannerServerClient {
 public:
  using GetStatus = std::function<FleetStatusReport()>;
  using OnStatus = std::function<void(const std::string&)>;
  using ApplyFldp = std::function<FldpApplyResult(const std::string& fldp_json)>;
  using OnConnected = std::function<void(bool)>;
  using RemoteCommand = std::function<RemoteCommandResult()>;

  // The owner's callables, all called on the push thread only. get_status is required;
  // an empty optional one switches its part off. An exception from any of them is caught
  // (see the steps' failure handling) and never ends the thread.
  struct Callables {
    GetStatus get_status;       // a fresh report per call; "esn" holds the ESN ("" unknown)
    OnStatus on_status;         // the failure text of a status push that reached the network
    ApplyFldp apply_fldp;       // applies a pending favourites packet (may block minutes)
    OnConnected on_connected;   // outcome of every status push that reached the network
    RemoteCommand reboot;       // carries out a pending reboot
    RemoteCommand power_cycle;  // carries out a pending power cycle
  };

  using Options = ScannerServerClientOptions;

  // Stores everything and starts the push thread; the first tick begins at once. Does no
  // network work. An interval that is not a finite number of at least 1 s is replaced by
  // 30 s with one warning. Throws std::system_error only when no thread can be started.
  ScannerServerClient(std::shared_ptr<const ConfigMap> cfg, Callables callables,
                      double interval_seconds = scanner_server::DEFAULT_INTERVAL_SECONDS,
                      Options options = {});
  // Asks the thread to stop; does not wait.
  ~ScannerServerClient();
  ScannerServerClient(const ScannerServerClient&) = delete;
  ScannerServerClient& operator=(const ScannerServerClient&) = delete;

  // Asks the thread to stop: a wait between ticks ends at once; a running tick finishes the
  // step it is in (a blocking handler keeps blocking, and its acknowledgement is still sent)
  // and starts no further step. Then waits up to `wait_seconds` (0: not at all) for the
  // thread to end; returns whether it has ended. Safe from any thread, any number of times;
  // a stopped client never runs again.
  bool stop(double wait_seconds = 0.0);
  // Waits up to `timeout_seconds` (negative: no bound) for the thread to end.
  bool join(double timeout_seconds) const;

  // The interval in use after validation.
  double interval_seconds() const;
  // For tests: ticks completed so far, and a way to start the next tick without waiting
  // out the interval.
  int ticks_completed() const;
  void run_next_tick_now();

  struct State;  // shared with the push thread

 private:
  std::shared_ptr<State> _state;
};

}  // namespace korvel
