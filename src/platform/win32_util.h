#pragma once

// Helpers shared by the Windows backend files (*_win32.cc) only.

#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

// UTF-8 to UTF-16 for the wide Windows calls; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view utf8);

// UTF-16 from a Windows call to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

// ERROR_STOPPED_ON_SYMLINK, which MinGW-w64's winerror.h lacks: the reason given for a symbolic
// link (or other reparse point) that is refused instead of followed.
inline constexpr uint32_t kErrorStoppedOnSymlink = 681;

// The system's message for a Win32 or Winsock error code, without the trailing line end; "errno
// N" (the code in decimal) when the system has no text for it.
std::string SystemMessage(uint32_t code);

// A Winsock socket (overlapped, as Winsock's own) of family, type and protocol that programs the
// tool starts do not inherit; INVALID_SOCKET on failure, with WSAGetLastError telling why.
std::uintptr_t NewUninheritedSocket(int family, int type, int protocol);

// The interface flags for an adapter of type ifType (an IF_TYPE_* value): up (and running) when
// operationally up; broadcast for Ethernet, IEEE 802.11, token ring, IEEE 1394 and ATM;
// loopback for the software loopback; point-to-point for PPP and tunnels; multicast unless the
// adapter has it turned off.
uint32_t MapAdapterFlags(uint32_t ifType, bool operUp, bool noMulticast);

}  // namespace vk
