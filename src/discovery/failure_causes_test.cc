#include "discovery/failure_causes.h"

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
  return FailedProbe{Endpoint{ip, 22091, ""}, std::nullopt, interfaceIndex,
                     ProbeOutcome(Error{"why"}, kind)};
}

const IPAddr kFar = IPAddr::V4(203, 0, 113, 10);
const IPAddr kNear = IPAddr::V4(198, 51, 100, 10);

TEST(FailureCausesTest, NamesEachAddressOnceInTheOrderOfItsFirstFailure) {
  RouteFile files(std::nullopt);
  int listings = 0;
  FailureCauses causes(files, [&] {
    listings++;
    return Result<std::vector<Interface>>(Eth0());
  });
  EXPECT_TRUE(causes.FailedDeviceLines({}).empty());
  EXPECT_EQ(listings, 0) << "nothing failed: nothing listed";
  EXPECT_EQ(files.reads, 0);

  EXPECT_THAT(InfoCauseSuffix(causes.Of(Failure(kFar, FailureKind::kUnreachable))),
              HasSubstr(" - 203.0.113.10 is outside eth0's network 198.51.100.0/24;"));
  EXPECT_EQ(InfoCauseSuffix(causes.Of(Failure(kNear, FailureKind::kRefused))), "");
  const auto lines = causes.FailedDeviceLines({
      Failure(kFar, FailureKind::kUnreachable),
      Failure(kNear, FailureKind::kRefused),
      Failure(kFar, FailureKind::kUnreachable),  // the next attempt's reply
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("the device at 203.0.113.10 answered on eth0"));
  EXPECT_THAT(lines[1], HasSubstr("the device at 198.51.100.10 answered on eth0"));
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(files.reads, 1);
}

// Where the route table can be read it tells whether the check went to a gateway; where it
// cannot (Windows), a probe that waited out its limit did.
TEST(FailureCausesTest, DefaultRouteFromTheRouteTableElseFromTheWait) {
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
    FailureCauses causes(files, [] { return Result<std::vector<Interface>>(Eth0()); });
    EXPECT_EQ(causes.FailedDeviceLines({Failure(kFar, c.kind)})[0].find("default gateway") != std::string::npos, c.viaGateway)
        << c.routes.value_or("(none)");
  }
}

TEST(FailureCausesTest, UnknownInterfaceOrListingLeavesTheNetworksOut) {
  RouteFile files(std::nullopt);
  FailureCauses unlisted(files,
                         [] { return Result<std::vector<Interface>>(Error{"no list"}); });
  EXPECT_THAT(unlisted.FailedDeviceLines({Failure(kFar, FailureKind::kRefused)}),
              ElementsAre(HasSubstr("the device at 203.0.113.10 answered, but its page cannot be "
                                    "opened: its web side refused the connection")));
  FailureCauses otherIndex(files, [] { return Result<std::vector<Interface>>(Eth0()); });
  EXPECT_THAT(otherIndex.FailedDeviceLines({Failure(kFar, FailureKind::kRefused, 9)}),
              ElementsAre(HasSubstr("answered, but")));
}

TEST(FailureCausesTest, LinkLocalLineNamesTheFailedAddressesAndTheNetworks) {
  RouteFile files(std::nullopt);
  FailureCauses causes(files, [] { return Result<std::vector<Interface>>(Eth0()); });
  const std::string page = "http://[fe80::10]:22091/DISCOVER.html";
  EXPECT_THAT(causes.LinkLocalLine(page, {}),
              HasSubstr("answered at no other address; give the device an IPv4 address in "
                        "eth0's network 198.51.100.0/24"));
  EXPECT_THAT(causes.LinkLocalLine(page, {Failure(kFar, FailureKind::kUnreachable)}),
              HasSubstr("failed: 203.0.113.10 (outside eth0's network 198.51.100.0/24)"));
}

}  // namespace
}  // namespace vk
