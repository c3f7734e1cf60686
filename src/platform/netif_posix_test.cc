#include <gtest/gtest.h>

#include "platform/netif.h"

namespace vk {
namespace {

TEST(ListNetInterfacesTest, LoopbackIsListedWithFlags) {
  auto list = ListNetInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().text;
  bool sawLoopback = false;
  for (const auto& ni : list.value()) {
    if (ni.intf.name != "lo") continue;
    sawLoopback = true;
    EXPECT_TRUE(ni.intf.flags & kFlagLoopback);
    EXPECT_TRUE(ni.intf.flags & kFlagUp);
    ASSERT_TRUE(ni.addrs.ok());
    ASSERT_FALSE(ni.addrs.value().empty());
    EXPECT_EQ(ni.addrs.value().front().ip.String(), "127.0.0.1");
  }
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace vk
