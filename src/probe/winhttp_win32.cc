#include "probe/winhttp_win32.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>

#include "platform/win32_util.h"

namespace vk {
namespace {

using Clock = std::chrono::steady_clock;

struct HandleCloser {
  void operator()(void* h) const {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// An absolute URL in its parts (RFC 3986); authority keeps its text as given.
struct URLParts {
  std::string scheme, authority, path, query;
  bool hasQuery = false;
};

bool SchemeEnd(std::string_view s, size_t& end) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.')) {
    i++;
  }
  if (i >= s.size() || s[i] != ':') return false;
  end = i;
  return true;
}

// Splits a reference (absolute or relative) into its parts; the fragment is dropped.
URLParts SplitReference(std::string_view s, bool& hasScheme, bool& hasAuthority) {
  URLParts p;
  s = s.substr(0, s.find('#'));
  size_t end = 0;
  hasScheme = SchemeEnd(s, end);
  if (hasScheme) {
    p.scheme = Lower(s.substr(0, end));
    s.remove_prefix(end + 1);
  }
  hasAuthority = s.starts_with("//");
  if (hasAuthority) {
    s.remove_prefix(2);
    size_t stop = s.find_first_of("/?");
    p.authority = std::string(s.substr(0, stop));
    s = stop == std::string_view::npos ? std::string_view() : s.substr(stop);
  }
  size_t q = s.find('?');
  p.path = std::string(s.substr(0, q));
  if (q != std::string_view::npos) {
    p.hasQuery = true;
    p.query = std::string(s.substr(q + 1));
  }
  return p;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

std::string Join(const URLParts& p) {
  std::string s = p.scheme + "://" + p.authority + (p.path.empty() ? "/" : p.path);
  if (p.hasQuery) s += "?" + p.query;
  return s;
}

// Host, port and request target of an absolute http(s) URL, as WinHTTP takes them.
struct Target {
  bool secure = false;
  std::wstring host;  // IPv6 literals in brackets, the zone decoded ("[fe80::1%2]")
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query
};

Result<Target> ParseTarget(const std::string& url) {
  bool hasScheme = false, hasAuthority = false;
  URLParts p = SplitReference(url, hasScheme, hasAuthority);
  if (!hasScheme || !hasAuthority || (p.scheme != "http" && p.scheme != "https")) {
    return Error{"unsupported URL \"" + url + "\""};
  }
  Target t;
  t.secure = p.scheme == "https";
  std::string_view auth = p.authority;
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string host;
  std::string_view portText;
  if (auth.starts_with("[")) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return Error{"invalid host in URL \"" + url + "\""};
    host = std::string(auth.substr(0, close + 1));
    size_t pct = host.find("%25");
    if (pct != std::string::npos) host.erase(pct + 1, 2);  // "%25" is the escaped zone mark
    auth.remove_prefix(close + 1);
    if (auth.starts_with(":"))
      portText = auth.substr(1);
    else if (!auth.empty())
      return Error{"invalid host in URL \"" + url + "\""};
  } else {
    size_t colon = auth.find(':');
    host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) portText = auth.substr(colon + 1);
  }
  if (host.empty()) return Error{"no host in URL \"" + url + "\""};
  unsigned port = t.secure ? 443 : 80;
  if (!portText.empty()) {
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || ptr != portText.data() + portText.size() || port > 65535) {
      return Error{"invalid port in URL \"" + url + "\""};
    }
  }
  t.host = Widen(host);
  t.port = static_cast<INTERNET_PORT>(port);
  t.object = Widen((p.path.empty() ? "/" : p.path) + (p.hasQuery ? "?" + p.query : ""));
  return t;
}

std::string TimeoutText(const ProbeSettings& s) {
  return "Operation timed out after " + std::to_string(s.overall.count()) + " milliseconds";
}

// WinHTTP's own message for its codes (12000 and up), else the system's.
std::string ErrorText(DWORD code, const ProbeSettings& s) {
  if (code == ERROR_WINHTTP_TIMEOUT) return TimeoutText(s);
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(L"winhttp.dll"), code, 0,
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n > 0 && text != nullptr) {
      std::wstring_view msg(text, n);
      while (!msg.empty() && (msg.back() == L'\n' || msg.back() == L'\r')) msg.remove_suffix(1);
      std::string out = Narrow(msg);
      LocalFree(text);
      if (!out.empty()) return out;
    }
    switch (code) {
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "The server name or address could not be resolved";
      case ERROR_WINHTTP_CANNOT_CONNECT:
        return "A connection with the server could not be established";
      case ERROR_WINHTTP_CONNECTION_ERROR:
        return "The connection with the server was reset or terminated";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "The server response could not be parsed";
      case ERROR_WINHTTP_SECURE_FAILURE:
        return "A security error occurred";
      default:
        return "WinHTTP error " + std::to_string(code);
    }
  }
  return SystemMessage(code);
}

DWORD MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(left, INT32_MAX));
}

// A proxy URL as WinHTTP takes it: "host:port" and the credentials apart.
struct ProxyParts {
  std::string server, user, password;
};

Result<ProxyParts> ProxyServer(const std::string& proxyURL) {
  bool hasScheme = false, hasAuthority = false;
  URLParts p = SplitReference(proxyURL, hasScheme, hasAuthority);
  if (!hasAuthority || p.authority.empty()) {
    return Error{"invalid proxy address \"" + proxyURL + "\""};
  }
  if (p.scheme != "http") {
    // WinHTTP talks to proxies in plain HTTP only.
    return Error{"proxy scheme \"" + p.scheme + "\" is not supported on windows"};
  }
  ProxyParts parts;
  parts.server = p.authority;
  size_t at = parts.server.rfind('@');
  if (at != std::string::npos) {
    std::string cred = parts.server.substr(0, at);
    parts.server.erase(0, at + 1);
    size_t colon = cred.find(':');
    parts.user = cred.substr(0, colon);
    if (colon != std::string::npos) parts.password = cred.substr(colon + 1);
  }
  if (parts.server.find(':') == std::string::npos) parts.server += ":80";
  return parts;
}

void SetProxyCredentials(HINTERNET request, const ProxyParts& proxy) {
  if (proxy.user.empty()) return;
  std::wstring u = Widen(proxy.user), pw = Widen(proxy.password);
  WinHttpSetOption(request, WINHTTP_OPTION_PROXY_USERNAME, u.data(), static_cast<DWORD>(u.size()));
  WinHttpSetOption(request, WINHTTP_OPTION_PROXY_PASSWORD, pw.data(),
                   static_cast<DWORD>(pw.size()));
}

std::wstring QueryHeader(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

}  // namespace

std::string RequestURL(const std::string& base, const Endpoint& addr, const Endpoint& local) {
  if (addr.ip.Is4Form() || addr.ip.size() != 16 || !addr.ip.IsLinkLocalUnicast()) return base;
  const std::string& zone = !addr.zone.empty() ? addr.zone : local.zone;
  uint32_t index = ZoneToIndex(zone);
  if (index == 0) return base;
  const std::string host = "[" + addr.ip.String() + "]";
  size_t at = base.find(host);
  if (at == std::string::npos) return base;
  return base.substr(0, at + host.size() - 1) + "%25" + std::to_string(index) +
         base.substr(at + host.size() - 1);
}

Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  bool baseScheme = false, baseAuthority = false;
  URLParts b = SplitReference(base, baseScheme, baseAuthority);
  if (!baseScheme || !baseAuthority) return Error{"invalid base URL \"" + base + "\""};
  bool hasScheme = false, hasAuthority = false;
  URLParts r = SplitReference(location, hasScheme, hasAuthority);
  URLParts t;
  if (hasScheme) {
    t = r;
    t.path = RemoveDotSegments(r.path);
  } else {
    t.scheme = b.scheme;
    if (hasAuthority) {
      t.authority = r.authority;
      t.path = RemoveDotSegments(r.path);
      t.query = r.query;
      t.hasQuery = r.hasQuery;
    } else {
      t.authority = b.authority;
      if (r.path.empty()) {
        t.path = b.path;
        t.query = r.hasQuery ? r.query : b.query;
        t.hasQuery = r.hasQuery || b.hasQuery;
      } else {
        if (r.path.front() == '/') {
          t.path = RemoveDotSegments(r.path);
        } else {
          std::string dir = b.path.empty() ? "/" : b.path.substr(0, b.path.rfind('/') + 1);
          t.path = RemoveDotSegments(dir + r.path);
        }
        t.query = r.query;
        t.hasQuery = r.hasQuery;
      }
    }
  }
  if (t.scheme != "http" && t.scheme != "https") {
    return Error{"unsupported protocol scheme \"" + t.scheme + "\" in redirect to \"" + location +
                 "\""};
  }
  if (t.authority.empty()) return Error{"no host in redirect to \"" + location + "\""};
  return Join(t);
}

namespace {

// The requests of one exchange, on the calling thread; deadline bounds every WinHTTP phase.
Result<int> Exchange(const std::string& url, const ProbeSettings& settings, const ProxyEnv& env,
                     Clock::time_point deadline) {
  std::string current = url;
  for (int requests = 0;; requests++) {
    if (requests >= kMaxRequestsPerExchange) {
      return Error{"stopped after " + std::to_string(kMaxRequestsPerExchange) + " requests"};
    }
    DWORD left = MillisLeft(deadline);
    if (left == 0) return Error{TimeoutText(settings)};
    auto proxy = ProxyForURL([&env](std::string_view name) { return env.Get(name); }, current);
    if (!proxy.ok()) return proxy.error();
    auto target = ParseTarget(current);
    if (!target.ok()) return target.error();
    const Target& t = target.value();

    // Every request has a session of its own, opened with that request's proxy (a proxy set on
    // the request handle alone is not honoured everywhere); nothing is shared between probes.
    std::wstring proxyServer;
    if (proxy.value()) {
      auto server = ProxyServer(*proxy.value());
      if (!server.ok()) return server.error();
      proxyServer = Widen(server.value().server);
    }
    Handle session(proxy.value() ? WinHttpOpen(L"vkfind", WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                               proxyServer.c_str(), L"", 0)
                                 : WinHttpOpen(L"vkfind", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return Error{ErrorText(GetLastError(), settings)};
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);

    Handle connection(WinHttpConnect(session.get(), t.host.c_str(), t.port, 0));
    if (!connection) return Error{ErrorText(GetLastError(), settings)};
    Handle request(WinHttpOpenRequest(connection.get(), L"GET", t.object.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      t.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return Error{ErrorText(GetLastError(), settings)};
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    if (proxy.value()) SetProxyCredentials(request.get(), ProxyServer(*proxy.value()).value());
    // Every phase may take at most what is left of the exchange's limit; the connect limit only
    // matters when it is the shorter.
    const int connectMs = static_cast<int>(std::min<int64_t>(left, settings.connect.count()));
    WinHttpSetTimeouts(request.get(), static_cast<int>(left), connectMs, static_cast<int>(left),
                       static_cast<int>(left));
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return Error{ErrorText(GetLastError(), settings)};
    }
    left = MillisLeft(deadline);
    if (left == 0) return Error{TimeoutText(settings)};
    WinHttpSetTimeouts(request.get(), static_cast<int>(left), connectMs, static_cast<int>(left),
                       static_cast<int>(left));
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
    if (!WinHttpReceiveResponse(request.get(), nullptr)) {
      return Error{ErrorText(GetLastError(), settings)};
    }
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return Error{ErrorText(GetLastError(), settings)};
    }
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::wstring location = redirect ? QueryHeader(request.get(), WINHTTP_QUERY_LOCATION) : L"";
    if (location.empty()) return static_cast<int>(status);
    auto next = ResolveLocation(current, Narrow(location));
    if (!next.ok()) return next.error();
    current = std::move(next.value());
  }
}

// What one exchange hands back to its waiting probe.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  Result<int> result = Error{""};
};

}  // namespace

Result<int> RunWinHttpExchange(const std::string& url, const ProbeSettings& settings,
                               const ProxyEnv& env) {
  const Clock::time_point deadline = Clock::now() + settings.overall;
  // WinHTTP's own timeouts bound each phase, but not every implementation keeps them (Wine
  // waits for a silent server forever): the exchange runs on a thread of its own, and at the
  // deadline the probe goes on without it. An abandoned exchange ends by itself, or with the
  // process.
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, url, settings, env, deadline] {
    Result<int> r = Exchange(url, settings, env, deadline);
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(r);
    outcome->ready = true;
    outcome->cv.notify_all();
  }).detach();
  std::unique_lock lock(outcome->mu);
  if (!outcome->cv.wait_until(lock, deadline, [&] { return outcome->ready; })) {
    return Error{TimeoutText(settings)};
  }
  return outcome->result;
}

}  // namespace vk
