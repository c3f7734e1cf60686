#include <gtest/gtest.h>

#include "platform/netif.h"

namespace vk {
namespace {

TEST(ListNetInterfacesTest, LoopbackIsListedWithFlags) {
  auto list = ListInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().text;
  bool sawLoopback = false;
  for (const auto& intf : list.value()) {
    if (intf.name != "lo") continue;
    sawLoopback = true;
    EXPECT_TRUE(intf.flags & kFlagLoopback);
    EXPECT_TRUE(intf.flags & kFlagUp);
    ASSERT_TRUE(intf.addrs.ok());
    ASSERT_FALSE(intf.addrs.value().empty());
    EXPECT_EQ(intf.addrs.value().front().ip.String(), "127.0.0.1");
    EXPECT_EQ(intf.addrs.value().front().prefixLength, 8);
  }
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace vk
