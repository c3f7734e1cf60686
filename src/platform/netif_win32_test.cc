#include <winsock2.h>
// After winsock2.h, which it builds on.
#include <gtest/gtest.h>
#include <iphlpapi.h>

#include "platform/netif.h"
#include "platform/win32_util.h"

namespace vk {
namespace {

TEST(AdapterFlagsTest, UpWhenOperationalBroadcastForBroadcastTypes) {
  struct Case {
    uint32_t type;
    bool up;
    bool broadcast;
  };
  const Case cases[] = {
      {IF_TYPE_ETHERNET_CSMACD, true, true},
      {IF_TYPE_IEEE80211, true, true},
      {IF_TYPE_ISO88025_TOKENRING, true, true},
      {IF_TYPE_IEEE1394, true, true},
      {IF_TYPE_ATM, true, true},
      {IF_TYPE_ETHERNET_CSMACD, false, true},
      {IF_TYPE_SOFTWARE_LOOPBACK, true, false},
      {IF_TYPE_TUNNEL, true, false},
      {IF_TYPE_PPP, true, false},
      {IF_TYPE_OTHER, true, false},
  };
  for (const Case& c : cases) {
    uint32_t flags = MapAdapterFlags(c.type, c.up, false);
    EXPECT_EQ((flags & kFlagUp) != 0, c.up) << "type " << c.type << " up " << c.up;
    EXPECT_EQ((flags & kFlagBroadcast) != 0, c.broadcast) << "type " << c.type << " up " << c.up;
  }
  EXPECT_TRUE(MapAdapterFlags(IF_TYPE_SOFTWARE_LOOPBACK, true, false) & kFlagLoopback);
  EXPECT_TRUE(MapAdapterFlags(IF_TYPE_TUNNEL, true, false) & kFlagPointToPoint);
  EXPECT_TRUE(MapAdapterFlags(IF_TYPE_PPP, true, false) & kFlagPointToPoint);
  EXPECT_TRUE(MapAdapterFlags(IF_TYPE_ETHERNET_CSMACD, true, false) & kFlagMulticast);
  EXPECT_FALSE(MapAdapterFlags(IF_TYPE_ETHERNET_CSMACD, true, true) & kFlagMulticast);
}

TEST(ListNetInterfacesWindowsTest, LoopbackAdapterWithItsAddresses) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().text;
  bool sawLoopback = false;
  for (const auto& intf : list.value()) {
    EXPECT_FALSE(intf.name.empty());
    EXPECT_NE(intf.index, 0) << intf.name;
    if (!(intf.flags & kFlagLoopback)) continue;
    sawLoopback = true;
    EXPECT_TRUE(intf.flags & kFlagUp);
    EXPECT_FALSE(intf.flags & kFlagBroadcast);
    ASSERT_TRUE(intf.addrs.ok());
    bool saw127 = false;
    for (const auto& a : intf.addrs.value()) {
      EXPECT_EQ(a.kind, ListedAddress::Kind::kPrefixed);
      if (a.ip.String() != "127.0.0.1") continue;
      saw127 = true;
      // The adapter listing's on-link prefix: the lines after a search name networks by it.
      EXPECT_EQ(a.prefixLength, 8);
    }
    EXPECT_TRUE(saw127);
  }
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace vk
