#include "discovery/failure_cause.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vk {
namespace {

using ::testing::HasSubstr;

IPAddr Ip(const char* text) {
  return *IPAddr::Parse(text);
}

// The lab's link as a device's reply meets it: one IPv4 network and the link-local one.
const ReplyInterface kEth0{"eth0", {{Ip("198.51.100.1"), 24}, {Ip("fe80::1"), 64}}};
// An interface with two IPv4 networks.
const ReplyInterface kTwoNets{"eth1", {{Ip("198.51.100.1"), 24}, {Ip("192.0.2.9"), 28}}};
const ProxyUse kProxy{"http_proxy", "192.0.2.1:3128"};

TEST(ClassifyFailureTest, CauseFromWhatIsKnown) {
  struct Case {
    const char* name;
    FailureKind failure;
    const char* device;
    std::optional<ReplyInterface> interface;
    std::optional<ProxyUse> proxy;
    CauseKind want;
  };
  const Case cases[] = {
      {"another network, no route",
       FailureKind::kUnreachable,
       "203.0.113.10",
       kEth0,
       {},
       CauseKind::kOtherNetwork},
      {"another network, the gateway's limit",
       FailureKind::kTimedOut,
       "203.0.113.10",
       kEth0,
       {},
       CauseKind::kOtherNetwork},
      {"another network whatever the failure",
       FailureKind::kOther,
       "203.0.113.10",
       kEth0,
       {},
       CauseKind::kOtherNetwork},
      {"in the second network",
       FailureKind::kRefused,
       "192.0.2.14",
       kTwoNets,
       {},
       CauseKind::kRefused},
      {"just past the second network",
       FailureKind::kUnreachable,
       "192.0.2.16",
       kTwoNets,
       {},
       CauseKind::kOtherNetwork},
      {"mapped form in the network",
       FailureKind::kRefused,
       "::ffff:198.51.100.10",
       kEth0,
       {},
       CauseKind::kRefused},
      {"link-local device", FailureKind::kRefused, "fe80::10", kEth0, {}, CauseKind::kRefused},
      {"unknown interface",
       FailureKind::kUnreachable,
       "203.0.113.10",
       std::nullopt,
       {},
       CauseKind::kUnreachable},
      {"interface without IPv4",
       FailureKind::kUnreachable,
       "203.0.113.10",
       ReplyInterface{"eth2", {{Ip("fe80::1"), 64}}},
       {},
       CauseKind::kUnreachable},
      {"refused", FailureKind::kRefused, "198.51.100.10", kEth0, {}, CauseKind::kRefused},
      {"reset", FailureKind::kReset, "198.51.100.10", kEth0, {}, CauseKind::kReset},
      {"timed out", FailureKind::kTimedOut, "198.51.100.10", kEth0, {}, CauseKind::kTimedOut},
      {"no way in the network",
       FailureKind::kUnreachable,
       "198.51.100.10",
       kEth0,
       {},
       CauseKind::kUnreachable},
      {"TLS", FailureKind::kOther, "198.51.100.10", kEth0, {}, CauseKind::kOther},
      {"proxy first", FailureKind::kRefused, "198.51.100.10", kEth0, kProxy, CauseKind::kProxy},
      {"proxy even for another network", FailureKind::kTimedOut, "203.0.113.10", kEth0, kProxy,
       CauseKind::kProxy},
  };
  for (const Case& c : cases) {
    const FailureCause cause =
        ClassifyFailure(c.failure, "the reason", Ip(c.device), c.interface, c.proxy, false);
    EXPECT_EQ(cause.kind, c.want) << c.name;
    EXPECT_EQ(cause.device, Ip(c.device)) << c.name;
  }
}

TEST(FailedDeviceLineTest, NamesDeviceInterfaceCauseAndRemedy) {
  struct Case {
    FailureKind failure;
    const char* device;
    std::optional<ProxyUse> proxy;
    bool defaultRoute;
    const char* want;
  };
  const Case cases[] = {
      {FailureKind::kUnreachable,
       "203.0.113.10",
       {},
       false,
       "vkfind: the device at 203.0.113.10 answered on eth0 (this computer: 198.51.100.1), but its "
       "page cannot be opened: 203.0.113.10 is outside eth0's network 198.51.100.0/24; give the "
       "device an address in 198.51.100.0/24, or give this computer an address in the device's "
       "network on eth0"},
      {FailureKind::kTimedOut,
       "203.0.113.10",
       {},
       true,
       "vkfind: the device at 203.0.113.10 answered on eth0 (this computer: 198.51.100.1), but its "
       "page cannot be opened: 203.0.113.10 is outside eth0's network 198.51.100.0/24, so the "
       "check went to the default gateway and may wait out the probe's 10 seconds; give the "
       "device an address in 198.51.100.0/24, or give this computer an address in the device's "
       "network on eth0"},
      {FailureKind::kRefused,
       "198.51.100.10",
       {},
       false,
       "vkfind: the device at 198.51.100.10 answered on eth0 (this computer: 198.51.100.1), but "
       "its page cannot be opened: its web side refused the connection; check that the device's "
       "web interface is enabled, or restart the device"},
      {FailureKind::kReset,
       "fe80::10",
       {},
       false,
       "vkfind: the device at fe80::10 answered on eth0 (this computer: fe80::1), but its page "
       "cannot be opened: its web side reset the connection before answering; check that the "
       "device's web interface is enabled, or restart the device"},
      {FailureKind::kTimedOut,
       "198.51.100.10",
       {},
       false,
       "vkfind: the device at 198.51.100.10 answered on eth0 (this computer: 198.51.100.1), but "
       "its page cannot be opened: its web side gave no answer within the probe's 10 seconds; "
       "check that the device's web interface is enabled, or restart the device"},
      {FailureKind::kRefused, "198.51.100.10", kProxy, false,
       "vkfind: the device at 198.51.100.10 answered on eth0 (this computer: 198.51.100.1), but "
       "its page cannot be opened: the check went through the proxy 192.0.2.1:3128 named by "
       "http_proxy, which refused the connection; set NO_PROXY to the device's address or "
       "network (for example NO_PROXY=198.51.100.10) so that local addresses bypass the proxy"},
      {FailureKind::kOther,
       "198.51.100.10",
       {},
       false,
       "vkfind: the device at 198.51.100.10 answered on eth0 (this computer: 198.51.100.1), but "
       "its page cannot be opened: the reason"},
  };
  for (const Case& c : cases) {
    const FailureCause cause =
        ClassifyFailure(c.failure, "the reason", Ip(c.device), kEth0, c.proxy, c.defaultRoute);
    EXPECT_EQ(FailedDeviceLine(cause), c.want);
  }
  // Without the interface the line still names the device, its cause and the remedy.
  EXPECT_EQ(FailedDeviceLine(ClassifyFailure(FailureKind::kRefused, "r", Ip("198.51.100.10"),
                                             std::nullopt, std::nullopt, false)),
            "vkfind: the device at 198.51.100.10 answered, but its page cannot be opened: its web "
            "side refused the connection; check that the device's web interface is enabled, or "
            "restart the device");
  // Every IPv4 network of the interface is named.
  EXPECT_THAT(FailedDeviceLine(ClassifyFailure(FailureKind::kUnreachable, "r", Ip("203.0.113.10"),
                                               kTwoNets, std::nullopt, false)),
              HasSubstr("203.0.113.10 is outside eth1's networks 198.51.100.0/24 and "
                        "192.0.2.0/28;"));
}

TEST(InfoCauseSuffixTest, OnlyWhereTheReasonDoesNotTellIt) {
  auto suffix = [](FailureKind failure, const char* device, std::optional<ProxyUse> proxy) {
    return InfoCauseSuffix(ClassifyFailure(failure, "r", Ip(device), kEth0, proxy, false));
  };
  EXPECT_EQ(suffix(FailureKind::kUnreachable, "203.0.113.10", std::nullopt),
            " - 203.0.113.10 is outside eth0's network 198.51.100.0/24; give the device an "
            "address in 198.51.100.0/24, or give this computer an address in the device's "
            "network on eth0");
  EXPECT_THAT(suffix(FailureKind::kRefused, "198.51.100.10", kProxy),
              HasSubstr(" - the check went through the proxy 192.0.2.1:3128 named by http_proxy"));
  EXPECT_EQ(suffix(FailureKind::kRefused, "198.51.100.10", std::nullopt), "");
  EXPECT_EQ(suffix(FailureKind::kTimedOut, "198.51.100.10", std::nullopt), "");
  EXPECT_EQ(suffix(FailureKind::kOther, "198.51.100.10", std::nullopt), "");
}

TEST(LinkLocalPageLineTest, NamesTheOtherAddressesAndWhatToDo) {
  const std::string page = "http://[fe80::10]:22091/DISCOVER.html";
  const std::string head = "vkfind: the page opened, " + page +
                           ", is at a link-local address, which browsers cannot open; ";
  const FailureCause otherNetwork = ClassifyFailure(FailureKind::kUnreachable, "r",
                                                    Ip("203.0.113.10"), kEth0, std::nullopt, false);
  const FailureCause refused =
      ClassifyFailure(FailureKind::kRefused, "r", Ip("198.51.100.10"), kEth0, std::nullopt, false);
  EXPECT_EQ(LinkLocalPageLine(page, {otherNetwork}, {kEth0}),
            head +
                "the other addresses that answered failed: 203.0.113.10 (outside eth0's network "
                "198.51.100.0/24); give the device an address in 198.51.100.0/24, or give this "
                "computer an address in the device's network on eth0");
  EXPECT_EQ(LinkLocalPageLine(page, {refused}, {kEth0}),
            head +
                "the other addresses that answered failed: 198.51.100.10 (its web side refused "
                "the connection); give the device an IPv4 address in eth0's network "
                "198.51.100.0/24");
  EXPECT_EQ(LinkLocalPageLine(page, {}, {kEth0, kTwoNets}),
            head +
                "the device answered at no other address; give the device an IPv4 address in "
                "eth0's network 198.51.100.0/24 or eth1's networks 198.51.100.0/24 and "
                "192.0.2.0/28");
  EXPECT_EQ(LinkLocalPageLine(page, {}, {ReplyInterface{"eth2", {{Ip("fe80::1"), 64}}}}),
            head +
                "the device answered at no other address; give the device and this computer "
                "IPv4 addresses in one network");
}

TEST(FindReplyInterfaceTest, TheInterfaceOfTheIndexWithItsPrefixedAddresses) {
  Interface eth0{.index = 2, .name = "eth0"};
  eth0.addrs = std::vector<ListedAddress>{
      {ListedAddress::Kind::kPrefixed, Ip("198.51.100.1"), "", 24},
      {ListedAddress::Kind::kPrefixed, Ip("198.51.100.2"), "", -1},  // no prefix: not a network
      {ListedAddress::Kind::kPlain, Ip("fe80::1"), "eth0", -1},
  };
  const std::vector<Interface> list = {Interface{.index = 1, .name = "lo"}, eth0};
  auto found = FindReplyInterface(list, 2);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "eth0");
  ASSERT_EQ(found->networks.size(), 1u);
  EXPECT_EQ(found->networks[0].address, Ip("198.51.100.1"));
  EXPECT_EQ(found->networks[0].prefixLength, 24);
  EXPECT_FALSE(FindReplyInterface(list, 0).has_value());
  EXPECT_FALSE(FindReplyInterface(list, 3).has_value());
}

TEST(ListsIpv4DefaultRouteTest, ReadsTheKernelsRouteTable) {
  const std::string head =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string subnet = "eth0\t0064A8C6\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
  const std::string deflt = "eth0\t00000000\t0164A8C6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  EXPECT_FALSE(ListsIpv4DefaultRoute(""));
  EXPECT_FALSE(ListsIpv4DefaultRoute(head));
  EXPECT_FALSE(ListsIpv4DefaultRoute(head + subnet));
  EXPECT_TRUE(ListsIpv4DefaultRoute(head + subnet + deflt));
  EXPECT_TRUE(ListsIpv4DefaultRoute(head + deflt.substr(0, deflt.size() - 1)));  // no final LF
  // The header's own fields are never a route.
  EXPECT_FALSE(ListsIpv4DefaultRoute(deflt));
}

}  // namespace
}  // namespace vk
