#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/host_files.h"
#include "platform/windows_host.h"

namespace vk {

// A host firewall that can be told active without privilege and without running a program.
enum class HostFirewall { kNone, kUfw, kFirewalld };

// firewalld when a process of that name runs (its /proc/PID/comm; a /proc mounted to hide other
// users' processes hides it too), else ufw when its own configuration /etc/ufw/ufw.conf enables
// it (ENABLED=yes, read as ufw reads it), else kNone. Lists /proc only when needed.
HostFirewall DetectHostFirewall(const HostFiles& files);

// The line that names the firewall and the command that lets the replies in; empty for kNone.
std::string FirewallHintLine(HostFirewall firewall);

// What to say after a search that opened no page and listed nothing: the firewall's line when
// at least one find request was handed to the system, not one datagram reached a discovery
// socket, and a firewall is active (a host firewall told from files, else Windows Defender
// Firewall keeping the replies out as its store in the registry tells); absent otherwise
// (neither files nor registry are looked at then).
std::optional<std::string> FirewallHint(int64_t findRequests, int64_t datagramsSeen,
                                        const HostFiles& files, const WindowsHost& registry);

}  // namespace vk
