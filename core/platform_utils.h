// Which operating system the program runs on, and which local IPv4 addresses it has.
// Every test of the operating system goes through CURRENT_OS / is_windows / is_linux /
// is_macos; no other code reads the system's name.
//
// Everything here may be called from any thread at any time; nothing is cached apart from
// the operating system's name. Nothing throws except std::bad_alloc.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// One usable local IPv4 address.
struct LocalInterface {
  std::string name;     // system name (eth0, wlan0), or "(default)" for the fallback entry
  std::string ip;       // dotted-decimal address
  std::string netmask;  // dotted-decimal netmask, "255.255.255.0" when the system gives none
  bool operator==(const LocalInterface&) const = default;
};

// "windows", "linux", "macos" or "other", fixed when the program starts.
extern const std::string CURRENT_OS;
// The same value, safe to call during static initialisation of other modules.
const std::string& current_os();

bool is_windows();
bool is_linux();
bool is_macos();

// Every usable local IPv4 address: interfaces in the order the system lists them (each at
// its first appearance), addresses of one interface in the system's order, up or down
// alike; loopback ("127.") and link-local ("169.254.") addresses skipped. An empty list
// when there is none. When the system listing fails: a warning, then the one "(default)"
// entry of the fallback address if there is one. Never throws for a failing listing.
std::vector<LocalInterface> list_local_interfaces();

// No value when `scanner_host` (an address or a host name, looked up with a blocking name
// lookup) lies in the network of at least one local interface, or when that cannot be
// told (unparsable and unresolvable host, no local interface). Otherwise a one-line
// diagnostic for the log: "scanner <address> is not on the same subnet as any local
// network interface (eth0=10.0.0.7/255.0.0.0) -- check ...". Logs nothing itself.
std::optional<std::string> check_subnet_mismatch(const std::string& scanner_host);
// The same against a given list of interfaces (no listing of its own).
std::optional<std::string> check_subnet_mismatch(const std::string& scanner_host,
                                                 const std::vector<LocalInterface>& interfaces);

namespace detail {
// "windows" -> "windows", "linux" -> "linux", "darwin" -> "macos", in any case; anything
// else "other".
std::string os_from_system_name(std::string_view name);

// One address of the system listing, before filtering.
struct RawInterfaceAddress {
  std::string name;
  bool ipv4 = false;    // false for IPv6, link-layer and address-less entries
  std::string ip;       // dotted text when ipv4
  std::string netmask;  // dotted text, empty when the system gives none
};
// The filtering and ordering rule of list_local_interfaces, on a listing in system order.
std::vector<LocalInterface> filter_interfaces(const std::vector<RawInterfaceAddress>& raw);

// What list_local_interfaces makes of a system listing: `listing` nullopt means the listing
// failed with `error`, which is logged as a warning before `fallback` is asked.
std::vector<LocalInterface> interfaces_from_listing(
    const std::optional<std::vector<RawInterfaceAddress>>& listing, const std::string& error,
    const std::function<std::optional<std::string>()>& fallback);

// This machine's IPv4 address on the route towards 10.255.255.255, found by connecting a
// UDP socket (which sends nothing); nullopt on any error (no route, no network).
std::optional<std::string> local_ipv4_fallback();
}  // namespace detail

}  // namespace korvel
