#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "net.h"

namespace vkdev {

// What a device sends back to a find request.
enum class ReplyKind { kCurrent, kOlder, kShort, kCustom };

// How a device's HTTP side treats a connection.
enum class HttpMode { kStatus, kHang, kRedirect, kTrickle, kRefuse };

// One simulated device, fully resolved from the command line.
struct DeviceConfig {
  std::string name;
  bool v4 = true;
  bool v6 = true;
  std::optional<SockAddr> addr;   // the device's IPv4 address (reply source, HTTP bind)
  std::optional<SockAddr> addr6;  // the device's IPv6 address, with its zone
  std::string iface;              // restricts the find sockets to this interface when set
  std::vector<std::string> join;  // interfaces whose ff02::564b group the IPv6 socket joins
  ReplyKind reply = ReplyKind::kCurrent;
  std::string replyBytes;         // the exact datagram sent back
  std::optional<SockAddr> from;   // separate IPv4 reply socket; absent: reply from port 22091
  std::optional<SockAddr> from6;  // separate IPv6 reply socket
  int count = 1;                  // replies per request
  int delayMs = 0;                // wait before the first reply
  int gapMs = 0;                  // wait between two replies of one request
  HttpMode http = HttpMode::kStatus;
  int httpStatus = 200;
  std::string location;               // redirect target; empty: the URL of the device itself
  int httpPort = 0;                   // IPv4 HTTP port
  int http6Port = 0;                  // IPv6 HTTP port
  int trickleMs = 1000;               // pause between two trickled body bytes
  long long trickleLength = 1000000;  // the Content-Length announced when trickling
};

// The whole command line.
struct Config {
  std::vector<DeviceConfig> devices;
  std::string logFile;
  bool help = false;
  bool printConfig = false;
};

// Parses argv; an error text is meant for standard error, followed by the hint to --help.
vk::Result<Config> ParseCommandLine(int argc, char** argv);

// The --help text.
std::string UsageText();

// One line "device name=... key=value ..." describing the resolved device (--print-config).
std::string Describe(const DeviceConfig& d);

}  // namespace vkdev
