#include "discovery/no_reply_hint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace vk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Files given by path; no directory lists anything. Records every path read.
class MapFiles : public HostFiles {
 public:
  using Files = std::map<std::string, std::string>;
  explicit MapFiles(Files files) : files_(std::move(files)) {}
  std::optional<std::string> Read(const std::string& path) const override {
    read.push_back(path);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> List(const std::string&) const override { return {}; }
  mutable std::vector<std::string> read;

 private:
  std::map<std::string, std::string> files_;
};

constexpr uint32_t kDiscoverable = kFlagUp | kFlagBroadcast | kFlagRunning;

Interface Intf(const char* name, std::vector<const char*> addrs, uint32_t flags = kDiscoverable) {
  Interface intf{.index = 2, .name = name, .flags = flags};
  std::vector<ListedAddress> listed;
  for (const char* a : addrs)
    listed.push_back({ListedAddress::Kind::kPrefixed, *IPAddr::Parse(a), "", -1});
  intf.addrs = listed;
  return intf;
}

TEST(SelfAssignedLinesTest, OnlyAnInterfaceWhoseEveryIpv4AddressIsSelfAssigned) {
  struct Case {
    Interface intf;
    bool named;
  };
  const Case cases[] = {
      {Intf("eth0", {"169.254.12.3", "fe80::1"}), true},
      {Intf("eth0", {"169.254.12.3", "198.51.100.1"}), false},
      {Intf("eth0", {"198.51.100.1"}), false},
      {Intf("eth0", {"169.255.0.1"}), false},
      {Intf("eth0", {"fe80::1"}), false},  // no IPv4 address at all: nothing is for certain
      {Intf("eth0", {"169.254.12.3"}, kFlagUp | kFlagLoopback), false},
      {Intf("eth0", {"169.254.12.3"}, kFlagBroadcast), false},  // down
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelfAssignedLines({c.intf}).size(), c.named ? 1u : 0u)
        << c.intf.addrs.value()[0].ip.String() << " flags " << c.intf.flags;
  }
  EXPECT_THAT(SelfAssignedLines({Intf("wlan0", {"169.254.12.3"})}),
              ElementsAre("vkfind: wlan0's only IPv4 address 169.254.12.3 is self-assigned "
                          "(169.254.0.0/16): no DHCP server answered on wlan0, so devices there "
                          "answer only if they gave themselves one too; check its cable or "
                          "network, or give wlan0 an address in the devices' network"));
}

TEST(WslNatLineTest, KernelReleaseNamesWsl2WithoutMirroredNetworking) {
  const std::vector<Interface> nat = {Intf("eth0", {"172.23.1.5"})};
  const std::vector<Interface> mirrored = {Intf("eth0", {"198.51.100.1"}), Intf("loopback0", {})};
  struct Case {
    std::optional<std::string> release;
    const std::vector<Interface>* list;
    bool named;
  };
  const Case cases[] = {
      {"5.15.153.1-microsoft-standard-WSL2\n", &nat, true},
      {"6.6.36.6-microsoft-standard-wsl2\n", &nat, true},
      {"5.15.153.1-microsoft-standard-WSL2\n", &mirrored, false},
      {"4.4.0-19041-Microsoft\n", &nat, false},  // WSL 1 shares Windows' own network
      {"6.1.0-28-amd64\n", &nat, false},
      {std::nullopt, &nat, false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> files;
    if (c.release) files["/proc/sys/kernel/osrelease"] = *c.release;
    EXPECT_EQ(WslNatLine(MapFiles(files), *c.list).has_value(), c.named)
        << c.release.value_or("(none)");
  }
  auto line =
      WslNatLine(MapFiles(MapFiles::Files{{"/proc/sys/kernel/osrelease", "5.15-WSL2"}}), nat);
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, HasSubstr("vkfind.exe"));
  EXPECT_THAT(*line, HasSubstr("networkingMode=mirrored"));
}

TEST(NoReplyLinesTest, OnlyWhenRequestsWentOutAndNothingCameBack) {
  const MapFiles files(
      MapFiles::Files{{"/proc/sys/kernel/osrelease", "5.15.153.1-microsoft-standard-WSL2"}});
  int listings = 0;
  auto list = [&] {
    listings++;
    return Result<std::vector<Interface>>(std::vector<Interface>{Intf("eth0", {"169.254.7.7"})});
  };
  const auto lines = NoReplyLines(1, 0, files, list);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("self-assigned"));
  EXPECT_THAT(lines[1], HasSubstr("WSL 2"));
  files.read.clear();
  listings = 0;
  EXPECT_TRUE(NoReplyLines(1, 1, files, list).empty());
  EXPECT_TRUE(NoReplyLines(0, 0, files, list).empty());
  EXPECT_TRUE(files.read.empty());
  EXPECT_EQ(listings, 0);
  // Without the interfaces the WSL line still comes.
  EXPECT_EQ(
      NoReplyLines(1, 0, files, [] { return Result<std::vector<Interface>>(Error{"x"}); }).size(),
      1u);
}

}  // namespace
}  // namespace vk
