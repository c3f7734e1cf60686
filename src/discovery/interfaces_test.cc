/*
 * Checks the path from interface flags to local endpoints one stage at a time, using hand-built
 * interfaces so that results don't depend on the machine running the tests. Prefixed and Intf
 * build the input, and Describe flattens the collected records into one string, so a single
 * comparison covers content, order and count. Console output is captured because silence is part
 * of what is checked.
 */
#include "discovery/interfaces.h"

#include <gtest/gtest.h>

#include "testing/captured_console.h"

namespace vk {
namespace {

// The parse result is dereferenced unchecked, so ip must be a valid address literal.
ListedAddress Prefixed(const char* ip) {
  return {ListedAddress::Kind::kPrefixed, *IPAddr::Parse(ip), ""};
}

Interface Intf(int index, const char* name, uint32_t flags, std::vector<ListedAddress> addrs) {
  Interface intf;
  intf.index = index;
  intf.name = name;
  intf.flags = flags;
  intf.addrs = std::move(addrs);
  return intf;
}

// An empty zone shows up as two spaces in a row, as in "(fe80::9  8)".
std::string Describe(const std::vector<SearchAddress>& ips) {
  std::string s;
  for (const auto& r : ips) {
    s += "(" + r.addr.String() + " " + r.zone + " " + std::to_string(r.interfaceIndex) + ")";
  }
  return s;
}

constexpr uint32_t kUp = kFlagUp, kBcast = kFlagBroadcast, kLoop = kFlagLoopback,
                   kMcast = kFlagMulticast, kP2P = kFlagPointToPoint, kRun = kFlagRunning;

// The second case shows that extra flags, even point-to-point, don't disqualify an interface that
// is up and broadcast-capable.
TEST(CanDiscoverTest, UpBroadcastNotLoopback) {
  struct Case {
    uint32_t flags;
    bool want;
  };
  const Case cases[] = {
      {kUp | kBcast, true},
      {kUp | kBcast | kMcast | kRun | kP2P, true},
      {kUp | kBcast | kLoop, false},
      {kUp | kLoop | kRun, false},
      {kUp | kP2P | kMcast, false},
      {kBcast | kMcast, false},
      {0, false},
  };
  for (const auto& c : cases) {
    Interface i;
    i.flags = c.flags;
    EXPECT_EQ(CanDiscover(i), c.want) << c.flags;
  }
}

TEST(CollectSearchAddressesTest, RecordsInSystemOrder) {
  std::vector<Interface> list;
  list.push_back(Intf(1, "lo", kUp | kLoop | kRun, {Prefixed("127.0.0.1"), Prefixed("::1")}));
  list.push_back(
      Intf(3, "eth0", kUp | kBcast | kMcast, {Prefixed("192.168.1.20"), Prefixed("fe80::1")}));
  list.push_back(Intf(4, "tun0", kUp | kP2P | kMcast, {Prefixed("10.8.0.2")}));
  list.push_back(Intf(5, "eth1", kBcast | kMcast, {Prefixed("10.9.0.2")}));  // down
  list.push_back(Intf(6, "eth2", kUp | kBcast, {}));                         // no addresses
  Interface broken = Intf(7, "eth3", kUp | kBcast, {});
  // The flags of eth3 would pass, so only its unreadable address list keeps it out; the final
  // check on the output shows that this failure, unlike a failed list, prints nothing.
  broken.addrs = Error{"address list unavailable"};
  list.push_back(broken);
  // The zone "br0x" differs from the interface name on purpose: it proves that a plain address
  // keeps its own zone, even an empty one, while a prefixed address takes the interface's name.
  list.push_back(Intf(8, "br0", kUp | kBcast,
                      {Prefixed("198.51.100.1"),
                       {ListedAddress::Kind::kPlain, *IPAddr::Parse("fe80::8"), "br0x"},
                       {ListedAddress::Kind::kPlain, *IPAddr::Parse("fe80::9"), ""},
                       {ListedAddress::Kind::kOther, *IPAddr::Parse("10.0.0.1"), ""}}));
  testing::CapturedConsole out;
  auto ips = CollectSearchAddresses(list, out.AsConsole());
  EXPECT_EQ(Describe(ips),
            "(192.168.1.20 eth0 3)(fe80::1 eth0 3)(198.51.100.1 br0 8)(fe80::8 br0x 8)"
            "(fe80::9  8)");
  EXPECT_EQ(out.Text(), "");
}

TEST(CollectSearchAddressesTest, ListFailurePrintsErrorLine) {
  testing::CapturedConsole out;
  auto ips = CollectSearchAddresses(Error{"route ip+net: no such thing"}, out.AsConsole());
  EXPECT_TRUE(ips.empty());
  EXPECT_EQ(out.Text(), "Error: route ip+net: no such thing\n");
}

TEST(LocalDiscoveryAddrTest, Endpoints) {
  struct Case {
    IPAddr ip;
    const char* zone;
    const char* want;  // nullptr: absent
  };
  // The mapped rows expect the same text as plain IPv4. The row fd12::1 shows that private IPv6 is
  // refused just like 2001:db8::5.
  const Case cases[] = {
      {*IPAddr::Parse("127.0.0.1"), "lo", nullptr},
      {*IPAddr::Parse("::1"), "lo", nullptr},
      {*IPAddr::Parse("192.168.1.20"), "eth0", "192.168.1.20:22092"},
      {*IPAddr::Parse("10.1.2.3"), "eth0", "10.1.2.3:22092"},
      {*IPAddr::Parse("169.254.7.8"), "eth0", "169.254.7.8:22092"},
      {IPAddr::V4Mapped(192, 168, 1, 20), "eth0", "192.168.1.20:22092"},
      {IPAddr::V4Mapped(169, 254, 1, 2), "eth0", "169.254.1.2:22092"},
      {*IPAddr::Parse("fe80::1"), "eth0", "[fe80::1%eth0]:22092"},
      {*IPAddr::Parse("fe80::1"), "", "[fe80::1]:22092"},
      {*IPAddr::Parse("2001:db8::5"), "eth0", nullptr},
      {*IPAddr::Parse("fd12::1"), "eth0", nullptr},
      {*IPAddr::Parse("224.0.0.251"), "eth0", nullptr},
      {*IPAddr::Parse("ff02::1"), "eth0", nullptr},
      {*IPAddr::Parse("0.0.0.0"), "eth0", nullptr},
      {*IPAddr::Parse("::"), "eth0", nullptr},
      {*IPAddr::Parse("255.255.255.255"), "eth0", nullptr},
      {IPAddr(), "eth0", nullptr},
  };
  for (const auto& c : cases) {
    // The index 3 is arbitrary, since LocalDiscoveryAddr reads only the address and the zone.
    auto ep = LocalDiscoveryAddr({c.ip, c.zone, 3});
    if (!c.want) {
      EXPECT_FALSE(ep) << c.ip.String();
      continue;
    }
    ASSERT_TRUE(ep) << c.ip.String();
    EXPECT_EQ(ep->String(), c.want);
    if (c.ip.Is4Form()) {
      EXPECT_EQ(ep->zone, "") << "IPv4 endpoints carry no zone";
    }
  }
}

}  // namespace
}  // namespace vk
