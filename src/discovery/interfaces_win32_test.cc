#include <winsock2.h>
// After winsock2.h, which it builds on.
#include <gtest/gtest.h>
#include <iphlpapi.h>

#include "discovery/interfaces.h"
#include "platform/netif.h"
#include "platform/win32_util.h"

namespace vk {
namespace {

// Which Windows adapters a search uses: the ones that are up and of a broadcast type.
TEST(WindowsAdapterDiscoveryTest, OnlyUpBroadcastTypesDiscover) {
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
    Interface intf;
    intf.flags = MapAdapterFlags(c.type, c.up, false);
    EXPECT_EQ(CanDiscover(intf), c.discover) << "type " << c.type << " up " << c.up;
  }
}

TEST(WindowsAdapterDiscoveryTest, LoopbackAdapterYieldsNoSearchAddress) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().text;
  for (const auto& r : CollectSearchAddresses(list, Console())) EXPECT_FALSE(r.addr.IsLoopback());
}

}  // namespace
}  // namespace vk
