#include "discovery/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk {
namespace {

// Copies by the string's length, so embedded zero bytes survive.
std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(ClassifyResponseTest, LengthAndMarker) {
  struct Case {
    std::string reply;
    ReplyKind want;
  };
  const std::string marker = "NEWCONFIG";
  // The rows "newconfig" and "NEW CONFIG" are both 500 bytes long, so only the marker decides: it
  // must match in case and without a gap.
  const Case cases[] = {
      {"", ReplyKind::kIgnored},
      {std::string(91, 'x') + marker, ReplyKind::kIgnored},         // exactly 100 bytes
      {std::string(92, 'x') + marker, ReplyKind::kCurrentDevice},   // 101, marker at the end
      {marker + std::string(200, 'x'), ReplyKind::kCurrentDevice},  // marker at offset 0
      {std::string(101, 'x'), ReplyKind::kOlderDevice},
      {std::string(491, 'x') + "newconfig", ReplyKind::kOlderDevice},
      {std::string(490, 'x') + "NEW CONFIG", ReplyKind::kOlderDevice},
      {std::string(300, '\0') + marker + std::string(300, '\0'), ReplyKind::kCurrentDevice},
      {std::string(1024, 'x'), ReplyKind::kOlderDevice},
  };
  for (const auto& c : cases) {
    auto b = Bytes(c.reply);
    EXPECT_EQ(ClassifyResponse(b), c.want) << "length " << c.reply.size();
  }
}

TEST(ClassifyResponseTest, StaleBufferBytesNeverCount) {
  // An earlier 1024-byte datagram left the marker at byte 500; a later 200-byte reply
  // without it is judged on its own 200 bytes.
  std::vector<uint8_t> buf(1024, 'x');
  std::copy_n("NEWCONFIG", 9, buf.begin() + 500);
  EXPECT_EQ(ClassifyResponse(std::span(buf).first(1024)), ReplyKind::kCurrentDevice);
  // Overwrites bytes 0 to 199 only; the marker still sits at 500 to 508, outside the span passed
  // next.
  std::fill_n(buf.begin(), 200, 'y');
  EXPECT_EQ(ClassifyResponse(std::span(buf).first(200)), ReplyKind::kOlderDevice);
}

TEST(DiscoverTargetTest, Destinations) {
  struct Case {
    std::string local;
    std::string want;  // empty: absent
  };
  const Case cases[] = {
      {"198.51.100.1:22092", "255.255.255.255:22091"},
      {"10.0.0.5:22092", "255.255.255.255:22091"},
      {"169.254.7.8:22092", "255.255.255.255:22091"},
      {"[::ffff:198.51.100.1]:22092", "255.255.255.255:22091"},
      {"[fe80::1%eth0]:22092", "[ff02::564b%eth0]:22091"},
      {"[fe80::1]:22092", "[ff02::564b]:22091"},
  };
  for (const auto& c : cases) {
    auto local = ResolveUDPAddr(c.local);
    ASSERT_TRUE(local) << c.local;
    auto target = DiscoverTargetFor(*local);
    ASSERT_TRUE(target) << c.local;
    EXPECT_EQ(target->String(), c.want) << c.local;
  }
  auto mapped = *ResolveUDPAddr("[::ffff:198.51.100.1]:22092");
  // The mapped address keeps its 16-byte form after resolving, so the mapped row above really
  // tests that form and not a shortened IPv4 one.
  EXPECT_EQ(mapped.ip.size(), 16u);
  auto v6 = DiscoverTargetFor(*ResolveUDPAddr("[fe80::1%eth0]:22092"));
  EXPECT_EQ(v6->zone, "eth0");
  EXPECT_EQ(v6->ip, *IPAddr::Parse("ff02::564b"));
}

}  // namespace
}  // namespace vk
