#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/host_files.h"
#include "platform/netif.h"

namespace vk {

// One line for each interface that can discover and whose IPv4 addresses (at least one) are all
// self-assigned (169.254.0.0/16): no DHCP server answered it, so it shares a network only with
// devices that did the same.
std::vector<std::string> SelfAssignedLines(const std::vector<Interface>& list);

// The line for a Linux under WSL 2 with NAT networking, whose find requests stay inside the
// virtual machine's own network: the kernel's release (/proc/sys/kernel/osrelease) names WSL2,
// and no interface is loopback0, which only mirrored networking has. Absent otherwise.
std::optional<std::string> WslNatLine(const HostFiles& files, const std::vector<Interface>& list);

// What to say, beside the firewall's line, after a search that opened no page and got not one
// datagram back though it handed at least one find request to the system: the lines above for
// the interfaces listInterfaces gives (none when it fails), in that order; empty otherwise (then
// no interface is listed and no file read).
std::vector<std::string> NoReplyLines(
    int64_t findRequests, int64_t datagramsSeen, const HostFiles& files,
    const std::function<Result<std::vector<Interface>>()>& listInterfaces);

}  // namespace vk
