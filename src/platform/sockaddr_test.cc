#include "platform/sockaddr.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/netif.h"

namespace vk {
namespace {

// The loopback interface's name as the interface list reports it; empty when there is none.
std::string LoopbackName() {
  auto list = ListInterfaces();
  if (!list.ok()) return "";
  for (const auto& intf : list.value()) {
    if (intf.flags & kFlagLoopback) return intf.name;
  }
  return "";
}

// A zone is a number, taken as it stands, or an interface name; anything else names nothing.
TEST(SockaddrTest, ZonesAreNumbersOrInterfaceNames) {
  EXPECT_EQ(ZoneToIndex(""), 0u);
  EXPECT_EQ(ZoneToIndex("7"), 7u);
  EXPECT_EQ(ZoneToIndex("4294967295"), 4294967295u);
  EXPECT_EQ(ZoneToIndex("no-such-if0"), 0u);
  EXPECT_EQ(ZoneToIndex("7x"), 0u);
  EXPECT_EQ(IndexToZone(0), "");

  const std::string loop = LoopbackName();
  ASSERT_FALSE(loop.empty());
  const uint32_t index = ZoneToIndex(loop);
  ASSERT_NE(index, 0u) << loop;
  EXPECT_EQ(IndexToZone(index), loop);
}

// Each form of an endpoint comes back from its socket address as it went in.
TEST(SockaddrTest, EndpointsRoundTrip) {
  const std::string loop = LoopbackName();
  ASSERT_FALSE(loop.empty());
  const struct {
    const char* text;
    bool ipv6;
    const char* back;
    size_t len;
  } cases[] = {
      {"198.51.100.7:22091", false, "198.51.100.7:22091", sizeof(sockaddr_in)},
      {":22092", false, "0.0.0.0:22092", sizeof(sockaddr_in)},
      {"[::ffff:198.51.100.7]:1", false, "198.51.100.7:1", sizeof(sockaddr_in)},
      {"[fe80::10]:65535", true, "[fe80::10]:65535", sizeof(sockaddr_in6)},
      {":0", true, "[::]:0", sizeof(sockaddr_in6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage ss;
    size_t len = 0;
    ASSERT_TRUE(ToSockaddr(*ResolveUDPAddr(c.text), c.ipv6, ss, len));
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(FromSockaddr(ss).String(), c.back);
  }

  sockaddr_storage ss;
  size_t len = 0;
  const Endpoint zoned{*IPAddr::Parse("fe80::10"), 22091, loop};
  ASSERT_TRUE(ToSockaddr(zoned, true, ss, len));
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_scope_id, ZoneToIndex(loop));
  EXPECT_EQ(FromSockaddr(ss), zoned);

  EXPECT_FALSE(ToSockaddr(Endpoint{*IPAddr::Parse("fe80::10"), 1, "no-such-if0"}, true, ss, len));
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_scope_id, 0u);
}

// A burst from one link looks its zone up once: the cached name stands for the cached index, a
// new index is looked up, and an address of another family leaves the endpoint empty.
TEST(SockaddrTest, ReadingReusesTheCachedZone) {
  const std::string loop = LoopbackName();
  ASSERT_FALSE(loop.empty());
  const uint32_t loopIndex = ZoneToIndex(loop);
  sockaddr_storage ss;
  size_t len = 0;
  ASSERT_TRUE(ToSockaddr(Endpoint{*IPAddr::Parse("fe80::10"), 7, loop}, true, ss, len));

  Endpoint ep;
  uint32_t cachedIndex = loopIndex;
  std::string cachedName = "cached";
  FromSockaddr(ss, ep, cachedIndex, cachedName);
  EXPECT_EQ(ep.String(), "[fe80::10%cached]:7");

  cachedIndex = 0;
  FromSockaddr(ss, ep, cachedIndex, cachedName);
  EXPECT_EQ(ep.zone, loop);
  EXPECT_EQ(cachedIndex, loopIndex);
  EXPECT_EQ(cachedName, loop);

  ASSERT_TRUE(ToSockaddr(Endpoint{IPAddr::V4(198, 51, 100, 7), 8, ""}, false, ss, len));
  FromSockaddr(ss, ep, cachedIndex, cachedName);
  EXPECT_EQ(ep.String(), "198.51.100.7:8");

  ss.ss_family = AF_UNSPEC;
  FromSockaddr(ss, ep, cachedIndex, cachedName);
  EXPECT_EQ(ep, Endpoint());
}

}  // namespace
}  // namespace vk
