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
enum class HttpMode {
  kStatus,
  kHang,
  kRedirect,
  kTrickle,
  kRefuse,
  kReset,       // reads the request, then resets the connection (SO_LINGER 0)
  kMalformed,   // sends the bytes of `response` as the whole answer, then closes
  kBigHeaders,  // a 200 whose header block holds `headerBytes` bytes of filler lines
};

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
  std::string replyBytes;  // the exact datagram sent back
  int markerAt = -1;       // current replies: offset of the marker; -1 after the name
  // Separate IPv4 reply socket; absent: reply from port 22091. Port 0: a raw socket that forges
  // UDP source port 0, which no ordinary socket can send from.
  std::optional<SockAddr> from;
  std::optional<SockAddr> from6;  // separate IPv6 reply socket (port 0 likewise)
  int count = 1;                  // replies per request
  int flood = 0;                  // copies of the reply sent back-to-back after the replies
  int delayMs = 0;                // wait before the first reply
  int gapMs = 0;                  // wait between two replies of one request
  HttpMode http = HttpMode::kStatus;
  int httpStatus = 200;
  std::string location;               // redirect target; empty: the URL of the device itself
  int httpPort = 0;                   // IPv4 HTTP port
  int http6Port = 0;                  // IPv6 HTTP port
  int trickleMs = 1000;               // pause between two trickled body bytes
  long long trickleLength = 1000000;  // the Content-Length announced when trickling
  int httpDelayMs = 0;                // wait between a request and its answer
  std::string response;               // the malformed answer, byte for byte
  long long headerBytes = 1 << 20;    // filler header bytes of a big-headers answer
  int headerLine = 1000;              // length of one filler header line, line end included
  int maxConns = 512;                 // open connections beyond this are closed at once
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
