/*
 * Finds the operating system's name and the local IPv4 addresses with system calls, and tells
 * whether a scanner address lies in a local network. The system name is read once and kept;
 * addresses are listed afresh on each call. A listing first becomes raw records, which are then
 * filtered and ordered; if the listing fails, the address of the default route stands in. The
 * subnet check turns the scanner and each interface into 32-bit host-order numbers and compares
 * them under the interface's mask. Failing system calls end as empty text, nullopt or an empty
 * list.
 */
#include "core/platform_utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/base/text.h"
#include "core/logger.h"

namespace korvel {
namespace {

// Stands in both for an interface that reports no netmask and for the fallback entry.
constexpr const char* kDefaultNetmask = "255.255.255.0";

std::string system_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.sysname;
}

// The caller must have checked that the family is AF_INET, since the cast reads the IPv4 layout.
// Returns empty text when the conversion fails.
std::string ipv4_text(const struct sockaddr* sa) {
  char buf[INET_ADDRSTRLEN] = {0};
  const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
  if (!::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return {};
  return buf;
}

// A parsed address: IPv4 as 32 bits in host order, or IPv6 (which lies in no IPv4
// network) with its canonical text.
struct ParsedAddress {
  // While this is false, bits stays 0 and must not be compared with a network.
  bool v4 = false;
  uint32_t bits = 0;
  std::string text;
};

std::optional<ParsedAddress> parse_ip_literal(const std::string& s) {
  // An IPv6 literal may carry a zone ("fe80::1%eth0"): one non-empty zone after one "%".
  if (size_t pct = s.find('%'); pct != std::string::npos) {
    std::string zone = s.substr(pct + 1);
    if (zone.empty() || zone.find('%') != std::string::npos) return std::nullopt;
    std::optional<ParsedAddress> a = parse_ip_literal(s.substr(0, pct));
    if (!a || a->v4) return std::nullopt;
    a->text += "%" + zone;
    return a;
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return ParsedAddress{true, ntohl(a4.s_addr), buf};
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return ParsedAddress{false, 0, buf};
  }
  return std::nullopt;
}

// Only the first address found is used. Naming one socket type keeps the resolver from listing the
// same address once per type.
std::optional<ParsedAddress> resolve_ipv4(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<ParsedAddress> out;
  // Going through text gives a resolved address the same form as a typed literal. Empty text from
  // a failed conversion does not parse, so the result is nullopt.
  if (res->ai_family == AF_INET && res->ai_addr) out = parse_ip_literal(ipv4_text(res->ai_addr));
  ::freeaddrinfo(res);
  return out;
}

// Prefix length of a netmask given as dotted netmask ("255.255.255.0"), dotted host mask
// ("0.0.0.255") or a decimal prefix length ("24"); nullopt when it is none of these.
std::optional<int> prefix_of(const std::string& mask) {
  if (!mask.empty() && mask.find_first_not_of("0123456789") == std::string::npos) {
    size_t first = mask.find_first_not_of('0');  // leading zeros do not count: "024" is 24
    if (first == std::string::npos) return 0;
    // At most two significant digits remain, so stoi cannot overflow: "024" becomes 24, while
    // "100" stops here.
    if (mask.size() - first > 2) return std::nullopt;
    int n = std::stoi(mask.substr(first));
    if (n <= 32) return n;
    return std::nullopt;
  }
  in_addr a{};
  if (::inet_pton(AF_INET, mask.c_str(), &a) != 1) return std::nullopt;
  uint32_t m = ntohl(a.s_addr);
  auto leading_ones = [](uint32_t v) -> std::optional<int> {
    int n = 0;
    while (n < 32 && (v & (0x80000000u >> n))) ++n;
    // A count of 32 has its own case because shifting a 32-bit value by 32 is undefined.
    uint32_t expect = n == 0 ? 0 : (n == 32 ? 0xffffffffu : ~(0xffffffffu >> n));
    if (v != expect) return std::nullopt;
    return n;
  };
  if (auto n = leading_ones(m)) return n;
  return leading_ones(~m);  // a host mask
}

}  // namespace

namespace detail {

std::string os_from_system_name(std::string_view name) {
  std::string n = to_lower(name);
  if (n == "windows") return "windows";
  if (n == "linux") return "linux";
  if (n == "darwin") return "macos";
  return "other";
}

std::vector<LocalInterface> filter_interfaces(const std::vector<RawInterfaceAddress>& raw) {
  // Interfaces in order of first appearance, each with all of its addresses in order.
  std::vector<std::string> order;
  // Entries without an IPv4 address count too: a link-layer entry for eth0 ahead of wlan0 puts
  // eth0's addresses first, even if they are listed later.
  for (const auto& r : raw) {
    bool seen = false;
    for (const auto& n : order) seen = seen || n == r.name;
    if (!seen) order.push_back(r.name);
  }
  std::vector<LocalInterface> out;
  for (const auto& name : order) {
    for (const auto& r : raw) {
      if (r.name != name || !r.ipv4) continue;
      if (starts_with(r.ip, "127.") || starts_with(r.ip, "169.254.")) continue;
      out.push_back({r.name, r.ip, r.netmask.empty() ? kDefaultNetmask : r.netmask});
    }
  }
  return out;
}

std::vector<LocalInterface> interfaces_from_listing(
    const std::optional<std::vector<RawInterfaceAddress>>& listing, const std::string& error,
    const std::function<std::optional<std::string>()>& fallback) {
  // A listing that succeeds but holds nothing usable gives an empty list; the fallback is asked
  // only when the listing itself failed.
  if (listing) return filter_interfaces(*listing);
  log.warning("list_local_interfaces: enumerating network interfaces failed: %s", error);
  if (std::optional<std::string> ip = fallback()) return {{"(default)", *ip, kDefaultNetmask}};
  return {};
}

std::optional<std::string> local_ipv4_fallback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(1);
  ::inet_pton(AF_INET, "10.255.255.255", &to.sin_addr);
  // Connecting a UDP socket sends nothing: the system only picks the route and the
  // local address it would use.
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) == 0) {
    struct sockaddr_in local {};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET) {
      std::string ip = ipv4_text(reinterpret_cast<struct sockaddr*>(&local));
      if (!ip.empty()) out = ip;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace detail

const std::string& current_os() {
  // The string is deliberately not destroyed, so the reference stays valid while other static
  // objects are torn down.
  static const std::string* os = new std::string(detail::os_from_system_name(system_name()));
  return *os;
}

const std::string CURRENT_OS = current_os();

bool is_windows() { return current_os() == "windows"; }
bool is_linux() { return current_os() == "linux"; }
bool is_macos() { return current_os() == "macos"; }

std::vector<LocalInterface> list_local_interfaces() {
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    return detail::interfaces_from_listing(std::nullopt, std::strerror(err),
                                           detail::local_ipv4_fallback);
  }
  std::vector<detail::RawInterfaceAddress> raw;
  for (struct ifaddrs* p = head; p; p = p->ifa_next) {
    detail::RawInterfaceAddress r;
    r.name = p->ifa_name ? p->ifa_name : "";
    // The address pointer can be null. Such entries and those of other families are still
    // recorded, since filter_interfaces takes the interface order from them.
    if (p->ifa_addr && p->ifa_addr->sa_family == AF_INET) {
      r.ipv4 = true;
      r.ip = ipv4_text(p->ifa_addr);
      if (p->ifa_netmask && p->ifa_netmask->sa_family == AF_INET)
        r.netmask = ipv4_text(p->ifa_netmask);
    }
    raw.push_back(std::move(r));
  }
  ::freeifaddrs(head);
  return detail::interfaces_from_listing(raw, "", detail::local_ipv4_fallback);
}

std::optional<std::string> check_subnet_mismatch(const std::string& scanner_host,
                                                 const std::vector<LocalInterface>& interfaces) {
  std::optional<ParsedAddress> addr = parse_ip_literal(scanner_host);
  if (!addr) addr = resolve_ipv4(scanner_host);
  if (!addr || interfaces.empty()) return std::nullopt;
  for (const auto& itf : interfaces) {
    in_addr ip{};
    if (::inet_pton(AF_INET, itf.ip.c_str(), &ip) != 1) continue;
    std::optional<int> prefix = prefix_of(itf.netmask);
    if (!prefix) continue;
    // An IPv6 scanner address matches no interface, so the loop runs out and the message is
    // returned.
    if (!addr->v4) continue;
    // Shifting a 32-bit value by 32 is undefined (x86 shifts by 0): a /32 would match
    // every address.
    uint32_t mask = *prefix == 0 ? 0 : ~uint32_t{0} << (32 - *prefix);
    if ((ntohl(ip.s_addr) & mask) == (addr->bits & mask)) return std::nullopt;
  }
  std::vector<std::string> summary;
  for (const auto& itf : interfaces) summary.push_back(itf.name + "=" + itf.ip + "/" + itf.netmask);
  return "scanner " + addr->text + " is not on the same subnet as any local network interface (" +
         join(summary, ", ") +
         ") -- check this machine is connected to the right network (e.g. not a different "
         "Wi-Fi), or that the configured scanner address is correct";
}

std::optional<std::string> check_subnet_mismatch(const std::string& scanner_host) {
  std::optional<ParsedAddress> addr = parse_ip_literal(scanner_host);
  if (!addr) addr = resolve_ipv4(scanner_host);
  if (!addr) return std::nullopt;
  // Passing the resolved text spares a second name lookup, because the other overload parses it as
  // a literal.
  return check_subnet_mismatch(addr->text, list_local_interfaces());
}

}  // namespace korvel
