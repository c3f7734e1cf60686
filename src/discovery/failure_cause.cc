#include "discovery/failure_cause.h"

#include <algorithm>
#include <chrono>

#include "common/text.h"
#include "probe/probe.h"

namespace vk {
namespace {

// The probe's limit as the lines name it, in whole seconds.
std::string ProbeLimitText() {
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(ProbeSettings{}.overall);
  return std::to_string(limit.count()) + " seconds";
}

// The network of an address in CIDR form: the address with its host bits cleared, "/", the
// prefix length.
std::string CidrText(const InterfaceNetwork& n) {
  const bool v4 = n.address.Is4Form();
  std::array<uint8_t, 16> b{};
  size_t len = v4 ? 4 : 16;
  if (v4) {
    const auto a = n.address.To4();
    std::copy(a.begin(), a.end(), b.begin());
  } else {
    std::copy(n.address.data(), n.address.data() + 16, b.begin());
  }
  int bits = std::clamp(n.prefixLength, 0, static_cast<int>(len) * 8);
  for (size_t i = 0; i < len; i++, bits -= 8) {
    if (bits >= 8) continue;
    b[i] &= bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
  }
  return IPAddr::FromBytes(b.data(), len).String() + "/" + std::to_string(n.prefixLength);
}

bool InNetwork(const InterfaceNetwork& n, const IPAddr& ip) {
  const bool v4 = n.address.Is4Form();
  if (v4 != ip.Is4Form()) return false;
  std::array<uint8_t, 16> a{}, d{};
  size_t len = v4 ? 4 : 16;
  if (v4) {
    const auto x = n.address.To4(), y = ip.To4();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), d.begin());
  } else {
    std::copy(n.address.data(), n.address.data() + 16, a.begin());
    std::copy(ip.data(), ip.data() + 16, d.begin());
  }
  int bits = n.prefixLength;
  for (size_t i = 0; i < len && bits > 0; i++, bits -= 8) {
    const uint8_t mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((a[i] & mask) != (d[i] & mask)) return false;
  }
  return true;
}

std::vector<InterfaceNetwork> Ipv4Networks(const ReplyInterface& intf) {
  std::vector<InterfaceNetwork> out;
  for (const InterfaceNetwork& n : intf.networks) {
    if (n.address.Is4Form()) out.push_back(n);
  }
  return out;
}

// "NAME's network A" or "NAME's networks A, B and C".
std::string NetworksText(const std::string& name, const std::vector<InterfaceNetwork>& nets) {
  std::string text = name + (nets.size() == 1 ? "'s network " : "'s networks ");
  for (size_t i = 0; i < nets.size(); i++) {
    if (i > 0) text += i + 1 == nets.size() ? " and " : ", ";
    text += CidrText(nets[i]);
  }
  return text;
}

// This computer's address on the interface in the family of device (else its first).
std::optional<IPAddr> LocalAddressFor(const ReplyInterface& intf, const IPAddr& device) {
  for (const InterfaceNetwork& n : intf.networks) {
    if (n.address.Is4Form() == device.Is4Form()) return n.address;
  }
  if (intf.networks.empty()) return std::nullopt;
  return intf.networks.front().address;
}

std::string InterfaceName(const FailureCause& c) {
  return c.interface ? c.interface->name : std::string("its interface");
}

// The cause in words, without the device's address as their subject.
std::string CauseWords(const FailureCause& c) {
  switch (c.kind) {
    case CauseKind::kOtherNetwork: {
      std::string words = "outside " + NetworksText(c.interface->name, Ipv4Networks(*c.interface));
      if (c.defaultRoute) {
        words += ", so the check went to the default gateway and may wait out the probe's " +
                 ProbeLimitText();
      }
      return words;
    }
    case CauseKind::kUnreachable:
      return "this computer found no way to it on " + InterfaceName(c);
    case CauseKind::kRefused:
      return "its web side refused the connection";
    case CauseKind::kReset:
      return "its web side reset the connection before answering";
    case CauseKind::kTimedOut:
      return "its web side gave no answer within the probe's " + ProbeLimitText();
    case CauseKind::kProxy: {
      std::string words = "the check went through the proxy " + c.proxy->address + " named by " +
                          c.proxy->variable + ", which ";
      switch (c.failure) {
        case FailureKind::kUnreachable:
          return words + "cannot be reached";
        case FailureKind::kRefused:
          return words + "refused the connection";
        case FailureKind::kTimedOut:
          return words + "gave no answer within the probe's " + ProbeLimitText();
        default:
          return words + "failed or answered with an error";
      }
    }
    case CauseKind::kOther:
      break;
  }
  return c.reason;
}

// The cause as a clause of its own: the device's address is the subject of another network.
std::string CauseClause(const FailureCause& c) {
  if (c.kind == CauseKind::kOtherNetwork) return c.device.String() + " is " + CauseWords(c);
  return CauseWords(c);
}

// What to do about the cause; empty when there is nothing to say beyond the reason.
std::string Remedy(const FailureCause& c) {
  switch (c.kind) {
    case CauseKind::kOtherNetwork: {
      const auto nets = Ipv4Networks(*c.interface);
      return "give the device an address in " + CidrText(nets.front()) +
             ", or give this computer an address in the device's network on " + c.interface->name;
    }
    case CauseKind::kUnreachable:
      return "check the device's cable and its address";
    case CauseKind::kRefused:
    case CauseKind::kReset:
    case CauseKind::kTimedOut:
      return "check that the device's web interface is enabled, or restart the device";
    case CauseKind::kProxy:
      return "set NO_PROXY to the device's address or network (for example NO_PROXY=" +
             c.device.String() + ") so that local addresses bypass the proxy";
    case CauseKind::kOther:
      break;
  }
  return "";
}

}  // namespace

std::optional<ReplyInterface> FindReplyInterface(const std::vector<Interface>& list, int index) {
  if (index == 0) return std::nullopt;
  for (const Interface& intf : list) {
    if (intf.index != index) continue;
    ReplyInterface out{intf.name, {}};
    if (intf.addrs.ok()) {
      for (const ListedAddress& a : intf.addrs.value()) {
        if (a.kind == ListedAddress::Kind::kPrefixed && a.prefixLength >= 0) {
          out.networks.push_back({a.ip, a.prefixLength});
        }
      }
    }
    return out;
  }
  return std::nullopt;
}

bool ListsIpv4DefaultRoute(std::string_view procNetRoute) {
  bool header = true;
  while (!procNetRoute.empty()) {
    const size_t nl = procNetRoute.find('\n');
    std::string_view line = procNetRoute.substr(0, nl);
    procNetRoute.remove_prefix(nl == std::string_view::npos ? procNetRoute.size() : nl + 1);
    if (header) {
      header = false;
      continue;
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    std::vector<std::string_view> fields;
    while (!(line = Trim(line)).empty()) {
      const size_t end = line.find_first_of(" \t");
      fields.push_back(line.substr(0, end));
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (fields.size() >= 8 && fields[1] == "00000000" && fields[7] == "00000000") return true;
  }
  return false;
}

FailureCause ClassifyFailure(FailureKind failure, const std::string& reason, const IPAddr& device,
                             const std::optional<ReplyInterface>& interface,
                             const std::optional<ProxyUse>& proxy, bool defaultRoute) {
  FailureCause c;
  c.device = device;
  c.interface = interface;
  c.failure = failure;
  c.reason = reason;
  if (proxy) {
    c.kind = CauseKind::kProxy;
    c.proxy = proxy;
    return c;
  }
  if (interface && device.Is4Form()) {
    const auto nets = Ipv4Networks(*interface);
    if (!nets.empty() && std::none_of(nets.begin(), nets.end(), [&](const InterfaceNetwork& n) {
          return InNetwork(n, device);
        })) {
      c.kind = CauseKind::kOtherNetwork;
      c.defaultRoute = defaultRoute;
      return c;
    }
  }
  switch (failure) {
    case FailureKind::kUnreachable:
      c.kind = CauseKind::kUnreachable;
      break;
    case FailureKind::kRefused:
      c.kind = CauseKind::kRefused;
      break;
    case FailureKind::kReset:
      c.kind = CauseKind::kReset;
      break;
    case FailureKind::kTimedOut:
      c.kind = CauseKind::kTimedOut;
      break;
    case FailureKind::kNone:
    case FailureKind::kOther:
      c.kind = CauseKind::kOther;
      break;
  }
  return c;
}

std::string FailedDeviceLine(const FailureCause& cause) {
  std::string line = "vkfind: the device at " + cause.device.String() + " answered";
  if (cause.interface) {
    line += " on " + cause.interface->name;
    if (auto local = LocalAddressFor(*cause.interface, cause.device)) {
      line += " (this computer: " + local->String() + ")";
    }
  }
  line += ", but its page cannot be opened: " + CauseClause(cause);
  const std::string remedy = Remedy(cause);
  if (!remedy.empty()) line += "; " + remedy;
  return line;
}

std::string InfoCauseSuffix(const FailureCause& cause) {
  switch (cause.kind) {
    case CauseKind::kOtherNetwork:
    case CauseKind::kUnreachable:
    case CauseKind::kProxy:
      return " - " + CauseClause(cause) + "; " + Remedy(cause);
    default:
      return "";
  }
}

std::string LinkLocalPageLine(const std::string& page, const std::vector<FailureCause>& failed,
                              const std::vector<ReplyInterface>& interfaces) {
  std::string line = "vkfind: the page opened, " + page +
                     ", is at a link-local address, which browsers cannot open";
  const FailureCause* otherNetwork = nullptr;
  if (failed.empty()) {
    line += "; the device answered at no other address";
  } else {
    line += "; the other addresses that answered failed: ";
    for (size_t i = 0; i < failed.size(); i++) {
      if (i > 0) line += ", ";
      line += failed[i].device.String() + " (" + CauseWords(failed[i]) + ")";
      if (!otherNetwork && failed[i].kind == CauseKind::kOtherNetwork) otherNetwork = &failed[i];
    }
  }
  if (otherNetwork) return line + "; " + Remedy(*otherNetwork);
  std::vector<std::string> nets;
  for (const ReplyInterface& intf : interfaces) {
    const auto v4 = Ipv4Networks(intf);
    if (!v4.empty()) nets.push_back(NetworksText(intf.name, v4));
  }
  if (nets.empty())
    return line + "; give the device and this computer IPv4 addresses in one network";
  line += "; give the device an IPv4 address in ";
  for (size_t i = 0; i < nets.size(); i++) {
    if (i > 0) line += i + 1 == nets.size() ? " or " : ", ";
    line += nets[i];
  }
  return line;
}

}  // namespace vk
