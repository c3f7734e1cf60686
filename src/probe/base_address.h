#pragma once

#include <string>

#include "common/ip.h"

namespace vk {

// The port a current device serves HTTP on over IPv6, whatever port its reply came from.
inline constexpr int VKID_PORT = 22091;

// The device's base address for the reply source addr: "http://a.b.c.d:port" with the reply's
// own port for IPv4 and IPv4-mapped sources, "http://[ipv6]:22091" (no zone) for other IPv6
// sources, and "http://" followed by addr's text form for anything else.
std::string BaseAddress(const Endpoint& addr);

}  // namespace vk
