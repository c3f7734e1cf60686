#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/device_port.h"
#include "common/ip.h"

namespace vk {

// The local port of every per-interface discovery socket; devices answer to it, so firewalls
// must let it in.
inline constexpr int kLocalDiscoveryPort = kVkidPort + 1;

// The find request: exactly these five bytes, no terminator or length field.
inline constexpr std::string_view kFindRequest = "VELKR";

// The size of a reply read; only this many bytes of a datagram are ever judged.
inline constexpr size_t kReceiveBufferSize = 1024;

// How many replies one read of a discovery socket takes from the system at most: a burst of
// thousands arrives faster than one system call per reply can keep up with in a small receive
// buffer, and beyond a few dozen a larger batch saves little.
inline constexpr size_t kReplyReadBatch = 64;

// At most this many probes of a burst wait while their reader takes the replies still queued
// behind them (otherwise they are handed over when the queue is empty): the network side then
// starts its work while the burst is read, and no probe waits more than a few milliseconds.
inline constexpr size_t kProbeHandoverMax = 512;

// Replies of this length or shorter are not considered further.
inline constexpr size_t kReplyMinExclusive = 100;

// Marks a reply from a device of the current protocol.
inline constexpr std::string_view kReplyMarker = "NEWCONFIG";

// The IPv6 link-local group that devices join.
inline constexpr std::string_view kDiscoveryGroup = "FF02::564b";

// The kernel receive buffer asked for on every discovery socket: a burst of thousands of
// replies arrives within milliseconds and must wait in the kernel until it is read.
inline constexpr int kDiscoverySocketBuffer = 16 << 20;

enum class ReplyKind { kIgnored, kCurrentDevice, kOlderDevice };

// Judges one datagram by its received bytes alone (pass exactly the n bytes read).
ReplyKind ClassifyResponse(std::span<const uint8_t> received);

// The destination for a socket bound to local: 255.255.255.255:22091 for an IPv4 (or mapped)
// address, [FF02::564b%zone]:22091 otherwise; absent when the text forms do not resolve.
std::optional<Endpoint> DiscoverTargetFor(const Endpoint& local);

}  // namespace vk
