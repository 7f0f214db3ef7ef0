#include "core/platform_utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <memory>

#include "core/logger.h"

namespace korvel {
namespace {

using detail::RawInterfaceAddress;

TEST(PlatformUtilsOsTest, SystemNameTable) {
  EXPECT_EQ(detail::os_from_system_name("Linux"), "linux");
  EXPECT_EQ(detail::os_from_system_name("Darwin"), "macos");
  EXPECT_EQ(detail::os_from_system_name("Windows"), "windows");
  EXPECT_EQ(detail::os_from_system_name("FreeBSD"), "other");
  EXPECT_EQ(detail::os_from_system_name(""), "other");
  // This build runs on Linux.
  EXPECT_EQ(CURRENT_OS, "linux");
  EXPECT_EQ(current_os(), "linux");
  EXPECT_TRUE(is_linux());
  EXPECT_FALSE(is_windows());
  EXPECT_FALSE(is_macos());
}

TEST(PlatformUtilsInterfacesTest, FilterTable) {
  struct Case {
    const char* name;
    std::vector<RawInterfaceAddress> raw;
    std::vector<LocalInterface> expected;
  };
  const std::vector<Case> cases = {
      {"loopback only", {{"lo", true, "127.0.0.1", "255.0.0.0"}}, {}},
      {"loopback and link-local skipped, others kept",
       {{"lo", true, "127.0.1.1", "255.0.0.0"},
        {"eth0", true, "169.254.7.9", "255.255.0.0"},
        {"eth1", true, "172.16.0.5", "255.255.0.0"}},
       {{"eth1", "172.16.0.5", "255.255.0.0"}}},
      {"non-IPv4 entries skipped",
       {{"eth0", false, "", ""}, {"eth0", true, "10.0.0.7", "255.0.0.0"}, {"eth0", false, "", ""}},
       {{"eth0", "10.0.0.7", "255.0.0.0"}}},
      {"netmask defaults",
       {{"tun0", true, "10.8.0.2", ""}},
       {{"tun0", "10.8.0.2", "255.255.255.0"}}},
      {"two addresses of one interface in order",
       {{"eth0", true, "192.168.1.20", "255.255.255.0"},
        {"eth0", true, "192.168.2.20", "255.255.255.0"}},
       {{"eth0", "192.168.1.20", "255.255.255.0"}, {"eth0", "192.168.2.20", "255.255.255.0"}}},
      {"interfaces in order of first appearance",
       {{"wlan0", false, "", ""},
        {"eth0", true, "192.168.1.20", "255.255.255.0"},
        {"wlan0", true, "10.0.0.3", "255.0.0.0"},
        {"eth0", true, "192.168.5.1", "255.255.255.0"}},
       {{"wlan0", "10.0.0.3", "255.0.0.0"},
        {"eth0", "192.168.1.20", "255.255.255.0"},
        {"eth0", "192.168.5.1", "255.255.255.0"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::filter_interfaces(c.raw), c.expected) << c.name;
}

TEST(PlatformUtilsInterfacesTest, FailedListingWarnsAndFallsBack) {
  testsupport::LogCapture captured;
  int asked = 0;
  auto with_route = [&]() -> std::optional<std::string> {
    ++asked;
    return "192.168.7.3";
  };
  auto no_route = [&]() -> std::optional<std::string> {
    ++asked;
    return std::nullopt;
  };
  EXPECT_EQ(detail::interfaces_from_listing(std::nullopt, "Cannot allocate memory", with_route),
            (std::vector<LocalInterface>{{"(default)", "192.168.7.3", "255.255.255.0"}}));
  EXPECT_TRUE(detail::interfaces_from_listing(std::nullopt, "boom", no_route).empty());
  // A listing without usable addresses is an answer: the fallback is not consulted.
  EXPECT_TRUE(detail::interfaces_from_listing(
                  std::vector<RawInterfaceAddress>{{"lo", true, "127.0.0.1", "255.0.0.0"}}, "",
                  with_route)
                  .empty());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(captured.messages(),
            (std::vector<std::string>{
                "list_local_interfaces: enumerating network interfaces failed: Cannot allocate memory",
                "list_local_interfaces: enumerating network interfaces failed: boom"}));
}

TEST(PlatformUtilsInterfacesTest, SystemListingIsUsableIPv4Only) {
  for (const auto& itf : list_local_interfaces()) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, itf.ip.c_str(), &a), 1) << itf.ip;
    EXPECT_EQ(inet_pton(AF_INET, itf.netmask.c_str(), &a), 1) << itf.netmask;
    EXPECT_NE(itf.ip.rfind("127.", 0), 0u) << itf.ip;
    EXPECT_NE(itf.ip.rfind("169.254.", 0), 0u) << itf.ip;
    EXPECT_FALSE(itf.name.empty());
  }
  // Connecting a UDP socket only picks a route; with none the answer is no value.
  if (auto ip = detail::local_ipv4_fallback()) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, ip->c_str(), &a), 1) << *ip;
  }
}

TEST(PlatformUtilsSubnetTest, MismatchCases) {
  const std::string tail =
      ") -- check this machine is connected to the right network (e.g. not a different "
      "Wi-Fi), or that the configured scanner address is correct";
  struct Case {
    const char* name;
    std::string host;
    std::vector<LocalInterface> interfaces;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"same subnet", "192.168.1.50", {{"eth0", "192.168.1.20", "255.255.255.0"}}, std::nullopt},
      {"other subnet",
       "192.168.1.50",
       {{"eth0", "10.0.0.7", "255.0.0.0"}},
       "scanner 192.168.1.50 is not on the same subnet as any local network interface "
       "(eth0=10.0.0.7/255.0.0.0" + tail},
      {"second interface matches",
       "10.1.2.3",
       {{"eth0", "192.168.1.20", "255.255.255.0"}, {"wlan0", "10.9.9.9", "255.0.0.0"}},
       std::nullopt},
      {"host bits ignored", "192.168.1.254", {{"eth0", "192.168.1.20", "255.255.255.0"}},
       std::nullopt},
      {"host mask form accepted", "192.168.1.254", {{"eth0", "192.168.1.20", "0.0.0.255"}},
       std::nullopt},
      {"no interfaces", "192.168.1.50", {}, std::nullopt},
      {"bad record skipped but listed",
       "192.168.1.50",
       {{"eth0", "192.168.1.20", "255.0.255.0"}, {"eth1", "10.0.0.7", "255.0.0.0"}},
       "scanner 192.168.1.50 is not on the same subnet as any local network interface "
       "(eth0=192.168.1.20/255.0.255.0, eth1=10.0.0.7/255.0.0.0" + tail},
      {"bad record does not hide a match",
       "10.0.0.9",
       {{"eth0", "not-an-ip", "255.255.255.0"}, {"eth1", "10.0.0.7", "255.0.0.0"}},
       std::nullopt},
      // A point-to-point or VPN address holds only itself.
      {"single-address network",
       "192.168.1.50",
       {{"wg0", "10.0.0.7", "255.255.255.255"}},
       "scanner 192.168.1.50 is not on the same subnet as any local network interface "
       "(wg0=10.0.0.7/255.255.255.255" + tail},
      {"single-address network holding the scanner", "10.0.0.7",
       {{"wg0", "10.0.0.7", "255.255.255.255"}}, std::nullopt},
      {"prefix length with leading zeros", "192.168.1.254", {{"eth0", "192.168.1.20", "0024"}},
       std::nullopt},
      {"IPv6 literal with a zone",
       "fe80::1%eth0",
       {{"eth0", "192.168.1.20", "255.255.255.0"}},
       "scanner fe80::1%eth0 is not on the same subnet as any local network interface "
       "(eth0=192.168.1.20/255.255.255.0" + tail},
      {"empty zone is no address", "fe80::1%", {{"eth0", "192.168.1.20", "255.255.255.0"}},
       std::nullopt},
      {"IPv6 literal lies in no IPv4 network",
       "fe80:0:0::1",
       {{"eth0", "192.168.1.20", "255.255.255.0"}},
       "scanner fe80::1 is not on the same subnet as any local network interface "
       "(eth0=192.168.1.20/255.255.255.0" + tail},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_subnet_mismatch(c.host, c.interfaces), c.expected) << c.name;
}

}  // namespace
}  // namespace korvel
