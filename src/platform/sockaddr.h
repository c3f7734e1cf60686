#pragma once

// Socket addresses and IPv6 zones for the platform files (not for the layers above): the
// conversion between an Endpoint and the system's socket address, written once for both systems
// (sockaddr.cc), and the zone lookups it stands on, whose interface names come from each system
// (sockaddr_posix.cc, sockaddr_win32.cc).

// The socket address structures and option names are the same on both systems; only the
// headers that declare them differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ip.h"

namespace vk {

// The interface index an IPv6 zone names: a decimal number, or an interface's name as the
// interface list reports it (on Windows also the adapter's own name); 0 for an empty zone and
// when nothing matches.
uint32_t ZoneToIndex(const std::string& zone);

// The index of the interface named name as the interface list reports it (on Windows also the
// adapter's own name); 0 when no interface has that name.
uint32_t InterfaceIndexByName(const std::string& name);

// The zone text for an interface index: the interface's name as the interface list reports it,
// or the index in decimal when no interface has it; empty for 0.
std::string IndexToZone(uint32_t index);

// Fills ss with ep in the IPv6 (ipv6) or IPv4 form and len with its size in bytes; an absent IP
// is the any address, and an IPv6 zone becomes the scope id. False when ep's zone names no
// interface (the scope id then stays 0).
bool ToSockaddr(const Endpoint& ep, bool ipv6, sockaddr_storage& ss, size_t& len);

// Sets ep to the address in ss, reusing ep's storage; an IPv6 scope id becomes its zone, looked
// up only when it is not cachedIndex, whose zone is cachedName (both then updated). Any family
// but IPv4 and IPv6 gives an empty endpoint.
void FromSockaddr(const sockaddr_storage& ss, Endpoint& ep, uint32_t& cachedIndex,
                  std::string& cachedName);

// The endpoint in ss, as above.
Endpoint FromSockaddr(const sockaddr_storage& ss);

}  // namespace vk
