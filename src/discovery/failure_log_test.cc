#include "discovery/failure_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace vk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// /proc/net/route when given; counts its reads.
class RouteFile : public HostFiles {
 public:
  explicit RouteFile(std::optional<std::string> text) : text_(std::move(text)) {}
  std::optional<std::string> Read(const std::string& path) const override {
    reads++;
    if (path != "/proc/net/route") return std::nullopt;
    return text_;
  }
  std::vector<std::string> List(const std::string&) const override { return {}; }
  mutable int reads = 0;

 private:
  std::optional<std::string> text_;
};

constexpr const char* kDefaultRoute =
    "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0164A8C6\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";

std::vector<Interface> Eth0() {
  Interface eth0{.index = 2, .name = "eth0", .flags = kFlagUp | kFlagBroadcast};
  eth0.addrs = std::vector<ListedAddress>{
      {ListedAddress::Kind::kPrefixed, IPAddr::V4(198, 51, 100, 1), "", 24}};
  return {eth0};
}

FailedProbe Failure(IPAddr ip, FailureKind kind, int interfaceIndex = 2) {
  return FailedProbe{Endpoint{ip, 22091, ""}, interfaceIndex, ProbeOutcome(Error{"why"}, kind)};
}

const IPAddr kFar = IPAddr::V4(203, 0, 113, 10);
const IPAddr kNear = IPAddr::V4(198, 51, 100, 10);

TEST(FailureLogTest, NamesEachAddressOnceInTheOrderOfItsFirstFailure) {
  RouteFile files(std::nullopt);
  int listings = 0;
  FailureLog log(files, [&] {
    listings++;
    return Result<std::vector<Interface>>(Eth0());
  });
  EXPECT_TRUE(log.FailedDeviceLines().empty());
  EXPECT_EQ(listings, 0) << "nothing failed: nothing listed";
  EXPECT_EQ(files.reads, 0);

  EXPECT_THAT(log.Take(Failure(kFar, FailureKind::kUnreachable)),
              HasSubstr(" - 203.0.113.10 is outside eth0's network 198.51.100.0/24;"));
  EXPECT_EQ(log.Take(Failure(kNear, FailureKind::kRefused)), "");
  (void)log.Take(Failure(kFar, FailureKind::kUnreachable));  // the next attempt's reply
  const auto lines = log.FailedDeviceLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("the device at 203.0.113.10 answered on eth0"));
  EXPECT_THAT(lines[1], HasSubstr("the device at 198.51.100.10 answered on eth0"));
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(files.reads, 1);
}

// Where the route table can be read it tells whether the check went to a gateway; where it
// cannot (Windows), a probe that waited out its limit did.
TEST(FailureLogTest, DefaultRouteFromTheRouteTableElseFromTheWait) {
  struct Case {
    std::optional<std::string> routes;
    FailureKind kind;
    bool viaGateway;
  } cases[] = {
      {kDefaultRoute, FailureKind::kUnreachable, true},
      {"Iface\tDestination\n", FailureKind::kTimedOut, false},
      {std::nullopt, FailureKind::kTimedOut, true},
      {std::nullopt, FailureKind::kUnreachable, false},
  };
  for (const Case& c : cases) {
    RouteFile files(c.routes);
    FailureLog log(files, [] { return Result<std::vector<Interface>>(Eth0()); });
    (void)log.Take(Failure(kFar, c.kind));
    EXPECT_EQ(log.FailedDeviceLines()[0].find("default gateway") != std::string::npos, c.viaGateway)
        << c.routes.value_or("(none)");
  }
}

TEST(FailureLogTest, UnknownInterfaceOrListingLeavesTheNetworksOut) {
  RouteFile files(std::nullopt);
  FailureLog unlisted(files, [] { return Result<std::vector<Interface>>(Error{"no list"}); });
  (void)unlisted.Take(Failure(kFar, FailureKind::kRefused));
  EXPECT_THAT(unlisted.FailedDeviceLines(),
              ElementsAre(HasSubstr("the device at 203.0.113.10 answered, but its page cannot be "
                                    "opened: its web side refused the connection")));
  FailureLog otherIndex(files, [] { return Result<std::vector<Interface>>(Eth0()); });
  (void)otherIndex.Take(Failure(kFar, FailureKind::kRefused, 9));
  EXPECT_THAT(otherIndex.FailedDeviceLines(), ElementsAre(HasSubstr("answered, but")));
}

TEST(FailureLogTest, LinkLocalLineNamesTheFailedAddressesAndTheNetworks) {
  RouteFile files(std::nullopt);
  FailureLog log(files, [] { return Result<std::vector<Interface>>(Eth0()); });
  const std::string page = "http://[fe80::10]:22091/DISCOVER.html";
  EXPECT_THAT(log.LinkLocalLine(page),
              HasSubstr("answered at no other address; give the device an IPv4 address in "
                        "eth0's network 198.51.100.0/24"));
  (void)log.Take(Failure(kFar, FailureKind::kUnreachable));
  EXPECT_THAT(log.LinkLocalLine(page),
              HasSubstr("failed: 203.0.113.10 (outside eth0's network 198.51.100.0/24)"));
}

}  // namespace
}  // namespace vk
