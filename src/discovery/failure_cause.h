#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.h"
#include "platform/host_files.h"
#include "platform/netif.h"
#include "probe/outcome.h"

namespace vk {

// One network of an interface: this computer's address there and the network's prefix length.
struct InterfaceNetwork {
  IPAddr address;
  int prefixLength = 0;
};

// The interface a reply came in on, as the lines after a search name it: its name and every
// address of it that came with a prefix length, in the system's order.
struct ReplyInterface {
  std::string name;
  std::vector<InterfaceNetwork> networks;
};

// The interface of index in list with its prefixed addresses; absent when the list has none of
// that index (index 0 never names one).
std::optional<ReplyInterface> FindReplyInterface(const std::vector<Interface>& list, int index);

// Whether /proc/net/route (its text) lists an IPv4 default route: a line whose destination and
// mask are both 00000000.
bool ListsIpv4DefaultRoute(std::string_view procNetRoute);

// Why a device that answered the find request could not be talked to over HTTP.
enum class CauseKind {
  kProxy,         // the check went through a proxy, which failed or answered with an error
  kOtherNetwork,  // the device's IPv4 address is outside every network of the reply's interface
  kUnreachable,   // in the interface's network, but the system found no way to it
  kRefused,       // its web side refused the connection
  kReset,         // its web side reset or closed the connection before answering
  kTimedOut,      // its web side gave no answer within the probe's limit
  kOther,         // anything else: reason tells it as -i does
};

// The cause of one failed probe, with what its lines name.
struct FailureCause {
  CauseKind kind = CauseKind::kOther;
  IPAddr device;
  std::optional<ReplyInterface> interface;  // the interface the reply came in on, when known
  bool defaultRoute = false;                // kOtherNetwork: the check went to a default gateway
  std::optional<ProxyUse> proxy;            // kProxy
  FailureKind failure = FailureKind::kOther;
  std::string reason;  // the failure's text as the -i line shows it
};

// The cause of a probe of device that failed as failure did (its text reason, through proxy when
// set), the device's reply having come in on interface (absent: not known), with or without an
// IPv4 default route on this computer. A proxy comes first: it carried the check. Then an IPv4
// device outside every IPv4 network of a known interface is on another network, however the
// connection failed; otherwise failure tells.
FailureCause ClassifyFailure(FailureKind failure, const std::string& reason, const IPAddr& device,
                             const std::optional<ReplyInterface>& interface,
                             const std::optional<ProxyUse>& proxy, bool defaultRoute);

// The one line for a device that answered but whose page could not be opened: its address, the
// interface its reply came in on with this computer's address there, the cause and the remedy.
std::string FailedDeviceLine(const FailureCause& cause);

// What follows the -i listing line of a device that cannot be talked to: " - " and the cause
// with its remedy where the line's own reason does not tell it (another network, no way to the
// device, a proxy); empty otherwise.
std::string InfoCauseSuffix(const FailureCause& cause);

// The line after a search that opened page, at an IPv6 link-local address that browsers cannot
// open: the other addresses that answered with their causes (failed, one per address), and what
// to do; interfaces are this computer's, whose IPv4 networks the remedy names.
std::string LinkLocalPageLine(const std::string& page, const std::vector<FailureCause>& failed,
                              const std::vector<ReplyInterface>& interfaces);

}  // namespace vk
