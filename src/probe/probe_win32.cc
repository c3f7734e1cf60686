#include <mutex>
#include <string>
#include <thread>

#include "common/console.h"
#include "probe/probe.h"
#include "probe/proxy.h"
#include "probe/report.h"
#include "probe/winhttp_win32.h"

namespace vk {
namespace {

// The port a current device serves HTTP on over IPv6, whatever port its reply came from.
constexpr int VKID_PORT = 22091;

std::mutex settingsMu;
ProbeSettings& Settings() {
  static ProbeSettings settings;
  return settings;
}

ProbeSettings CurrentSettings() {
  std::lock_guard lock(settingsMu);
  return Settings();
}

// "http://a.b.c.d:port" with the reply's own port for IPv4 and IPv4-mapped sources,
// "http://[ipv6]:22091" (no zone) for other IPv6 sources.
std::string BaseAddress(const Endpoint& addr) {
  if (!addr.ip.Is4Form() && addr.ip.size() == 16) {
    return "http://[" + addr.ip.String() + "]:" + std::to_string(VKID_PORT);
  }
  return "http://" + addr.String();
}

}  // namespace

void ProbeGlobalInit() {
  // Nothing to prepare on Windows: WinHTTP needs no global set-up, writes to a closed connection
  // raise no signal, and there is no descriptor limit to raise.
}

void SetProbeSettings(const ProbeSettings& settings) {
  std::lock_guard lock(settingsMu);
  Settings() = settings;
}

void CheckAndLaunchHost(const Endpoint& addr, const Endpoint& intfAddr, launcherState& state,
                        Chan<bool>& done) {
  // bInfo, bVerbose and hostCh are fixed for the run, so the probe copies them now.
  const bool bInfo = state.bInfo;
  const bool bVerbose = state.bVerbose;
  Chan<std::string>* hostCh = state.hostCh;
  const std::string base = BaseAddress(addr);
  // WinHTTP cannot bind a local address: the system chooses it. For an IPv6 link-local device
  // the URL carries the link's interface index, so the request still leaves on that link.
  const std::string url = RequestURL(base, addr, intfAddr);
  const ProbeSettings settings = CurrentSettings();
  ProxyEnv env = ProxyEnv::FromProcess();
  const IPAddr ip = addr.ip;
  std::thread([=, &done] {
    if (bVerbose) Println("Attempting to connect to", base);
    Result<int> outcome = RunWinHttpExchange(url, settings, env);
    ReportProbeOutcome(outcome, bInfo, bVerbose, hostCh, ip, base);
    done.Post(true);  // the probe's last action: the spawner may end right after taking it
  }).detach();
}

}  // namespace vk
