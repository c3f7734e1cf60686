#include "common/ip.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

struct TextCase {
  const char* in;
  const char* out;
};

TEST(IPAddrTest, TextForms) {
  const TextCase cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"::ffff:192.0.2.10", "192.0.2.10"},
      {"FF02::564B", "ff02::564b"},
      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"::102:304", "::102:304"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
  }
  EXPECT_EQ(IPAddr().String(), "<nil>");
}

TEST(IPAddrTest, Classes) {
  EXPECT_TRUE(IPAddr::V4(127, 0, 0, 1).IsLoopback());
  EXPECT_TRUE(IPAddr::V4Mapped(127, 1, 2, 3).IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("::1")->IsLoopback());
  EXPECT_TRUE(IPAddr::V4(169, 254, 7, 8).IsLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::Parse("febf::1")->IsLinkLocalUnicast());
  EXPECT_FALSE(IPAddr::Parse("fec0::1")->IsLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::V4(10, 1, 2, 3).IsGlobalUnicast());
  EXPECT_TRUE(IPAddr::Parse("fd12::1")->IsGlobalUnicast());
  EXPECT_FALSE(IPAddr::V4(255, 255, 255, 255).IsGlobalUnicast());
  EXPECT_FALSE(IPAddr::V4(224, 0, 0, 251).IsGlobalUnicast());
  EXPECT_FALSE(IPAddr::V4(0, 0, 0, 0).IsGlobalUnicast());
  EXPECT_FALSE(IPAddr().IsGlobalUnicast());
}

// An IPv4 address is the same as its IPv4-mapped form; nothing else of another form or length is.
TEST(IPAddrTest, SameIP) {
  const IPAddr v4 = IPAddr::V4(198, 51, 100, 1);
  const IPAddr mapped = IPAddr::V4Mapped(198, 51, 100, 1);
  const struct {
    IPAddr a, b;
    bool same;
  } cases[] = {
      {v4, v4, true},
      {v4, mapped, true},
      {mapped, v4, true},
      {v4, IPAddr::V4(198, 51, 100, 2), false},
      {mapped, IPAddr::V4Mapped(198, 51, 100, 2), false},
      {*IPAddr::Parse("fe80::1"), *IPAddr::Parse("fe80::1"), true},
      {*IPAddr::Parse("fe80::1"), *IPAddr::Parse("fe80::2"), false},
      {v4, *IPAddr::Parse("::c633:6401"), false},  // IPv4-compatible, not mapped
      {v4, IPAddr(), false},
      {IPAddr(), IPAddr(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameIP(c.a, c.b), c.same) << c.a.String() << " vs " << c.b.String();
  }
}

TEST(EndpointTest, ResolveAndPrint) {
  const TextCase cases[] = {
      {"192.0.2.10:22092", "192.0.2.10:22092"},
      {"[fe80::1%eth0]:22092", "[fe80::1%eth0]:22092"},
      {"[FF02::564b%]:22091", "[ff02::564b]:22091"},
      {"255.255.255.255:22091", "255.255.255.255:22091"},
      {":0", ":0"},
  };
  for (const auto& c : cases) {
    auto ep = ResolveUDPAddr(c.in);
    ASSERT_TRUE(ep) << c.in;
    EXPECT_EQ(ep->String(), c.out) << c.in;
  }
  for (const char* bad : {"192.0.2.10", "host:1", "1.2.3.4:65536", "1.2.3.4:-1", "fe80::1:5",
                          "[1.2.3.4]:5", "[fe80::1:5", "1.2.3.4:x"}) {
    EXPECT_FALSE(ResolveUDPAddr(bad)) << bad;
  }
}

}  // namespace
}  // namespace vk
