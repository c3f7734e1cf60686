#pragma once

#include <string>

#include "common/ip.h"
#include "common/device_port.h"

namespace vk {

// The device's base address for the reply source addr: "http://a.b.c.d:port" with the reply's
// own port for IPv4 and IPv4-mapped sources, "http://[ipv6]:22091" (no zone) for other IPv6
// sources, and "http://" followed by addr's text form for anything else.
std::string BaseAddress(const Endpoint& addr);

}  // namespace vk
