#include <winsock2.h>
// After winsock2.h, which it builds on.
#include <gtest/gtest.h>
#include <iphlpapi.h>

#include "discovery/interfaces.h"
#include "platform/netif.h"
#include "platform/win32_util.h"

namespace vk {
namespace {

TEST(AdapterFlagsTest, OnlyUpBroadcastTypesDiscover) {
  struct Case {
    uint32_t type;
    bool up;
    bool discover;
  };
  const Case cases[] = {
      {IF_TYPE_ETHERNET_CSMACD, true, true},
      {IF_TYPE_IEEE80211, true, true},
      {IF_TYPE_ISO88025_TOKENRING, true, true},
      {IF_TYPE_IEEE1394, true, true},
      {IF_TYPE_ATM, true, true},
      {IF_TYPE_ETHERNET_CSMACD, false, false},
      {IF_TYPE_SOFTWARE_LOOPBACK, true, false},
      {IF_TYPE_TUNNEL, true, false},
      {IF_TYPE_PPP, true, false},
      {IF_TYPE_OTHER, true, false},
  };
  for (const Case& c : cases) {
    myIntf intf;
    intf.Flags = MapAdapterFlags(c.type, c.up, false);
    EXPECT_EQ(canDiscover(intf), c.discover) << "type " << c.type << " up " << c.up;
    EXPECT_EQ((intf.Flags & FLAG_UP) != 0, c.up);
  }
  EXPECT_TRUE(MapAdapterFlags(IF_TYPE_SOFTWARE_LOOPBACK, true, false) & FLAG_LOOPBACK);
  EXPECT_TRUE(MapAdapterFlags(IF_TYPE_TUNNEL, true, false) & FLAG_POINT_TO_POINT);
  EXPECT_TRUE(MapAdapterFlags(IF_TYPE_PPP, true, false) & FLAG_POINT_TO_POINT);
  EXPECT_TRUE(MapAdapterFlags(IF_TYPE_ETHERNET_CSMACD, true, false) & FLAG_MULTICAST);
  EXPECT_FALSE(MapAdapterFlags(IF_TYPE_ETHERNET_CSMACD, true, true) & FLAG_MULTICAST);
}

TEST(ListNetInterfacesWindowsTest, LoopbackAdapterWithItsAddresses) {
  auto list = ListNetInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().text;
  bool sawLoopback = false;
  for (const auto& ni : list.value()) {
    EXPECT_FALSE(ni.intf.Name.empty());
    EXPECT_NE(ni.intf.Index, 0) << ni.intf.Name;
    if (!(ni.intf.Flags & FLAG_LOOPBACK)) continue;
    sawLoopback = true;
    EXPECT_TRUE(ni.intf.Flags & FLAG_UP);
    EXPECT_FALSE(ni.intf.Flags & FLAG_BROADCAST);
    ASSERT_TRUE(ni.addrs.ok());
    bool saw127 = false;
    for (const auto& a : ni.addrs.value()) {
      EXPECT_EQ(a.kind, IntfAddress::Kind::kPrefixed);
      if (a.ip.String() == "127.0.0.1") {
        saw127 = true;
        EXPECT_EQ(a.prefixLen, 8);
      }
    }
    EXPECT_TRUE(saw127);
  }
  EXPECT_TRUE(sawLoopback);
  // The loopback adapter never yields a discovery address.
  for (const auto& r : CollectDiscvInterfaceIPs(list, Console())) EXPECT_FALSE(r.addr.IsLoopback());
}

}  // namespace
}  // namespace vk
