#include "probe/winhttp_win32.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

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
  return ProbeTimeoutText(s);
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

constexpr int kNoResolveLimit = 0;  // WinHTTP's value for "no limit"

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
    // matters when it is the shorter. Name resolution gets no limit of its own: with one, WinHTTP
    // resolves on a pool thread per request (Wine does), device URLs hold numeric addresses, and
    // the pool's watchdog ends the exchange at its deadline in any case.
    const int connectMs = static_cast<int>(std::min<int64_t>(left, settings.connect.count()));
    WinHttpSetTimeouts(request.get(), kNoResolveLimit, connectMs, static_cast<int>(left),
                       static_cast<int>(left));
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
      return Error{ErrorText(GetLastError(), settings)};
    }
    left = MillisLeft(deadline);
    if (left == 0) return Error{TimeoutText(settings)};
    WinHttpSetTimeouts(request.get(), kNoResolveLimit, connectMs, static_cast<int>(left),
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

// A worker thread's own state; guarded by Pool::mu_.
struct Worker {
  bool abandoned = false;  // written off while stuck; ends when its call returns
};

// One exchange handed to the pool; state and worker are guarded by Pool::mu_.
struct Job {
  enum class State { kQueued, kStarting, kRunning, kEnded };
  WinHttpJob req;
  Clock::time_point deadline;
  State state = State::kQueued;
  Worker* worker = nullptr;  // the worker inside the exchange, while it is there
};

// A worker stuck this long past its exchange's deadline is inside a WinHTTP call that ignores
// the call's timeouts (Wine waits for a silent server until it closes the connection; real
// Windows keeps them to within a timer tick), so it is written off and replaced.
constexpr auto kStuckGrace = std::chrono::seconds(2);

// Written-off workers the pool keeps at most: each holds a thread until its server hangs up or
// the process ends, so beyond this the pool runs with fewer workers until some come back, and
// waiting exchanges still end at their deadlines.
constexpr int kMaxAbandonedWorkers = 192;

// The Windows probe's exchanges: a queue, at most kWinHttpWorkers worker threads (started as
// the queue needs them, kept for the life of the process) that each run one exchange at a time,
// and one watchdog thread that ends every exchange at its deadline: a waiting one without
// connecting, a running one by reporting the timeout itself while its worker finishes the call
// in the background.
class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool();  // never destroyed: detached threads use it until exit
    return *pool;
  }

  void Submit(WinHttpJob req) {
    auto job = std::make_shared<Job>();
    job->deadline = Clock::now() + req.settings.overall;
    job->req = std::move(req);
    std::lock_guard lock(mu_);
    if (!watchdogStarted_) watchdogStarted_ = Spawn([this] { Watch(); });
    queue_.push_back(job);
    Arm(job->deadline, job, Timer::Kind::kDeadline);
    if (queue_.size() > static_cast<size_t>(idle_) && workers_ < kWinHttpWorkers) SpawnLocked();
    work_.notify_one();
  }

 private:
  struct Timer {
    enum class Kind { kDeadline, kStuck };
    Clock::time_point at;
    std::shared_ptr<Job> job;
    Kind kind;
    bool operator>(const Timer& o) const { return at > o.at; }
  };

  void Arm(Clock::time_point at, const std::shared_ptr<Job>& job, Timer::Kind kind) {
    bool earliest = timers_.empty() || at < timers_.top().at;
    timers_.push(Timer{at, job, kind});
    if (earliest) watch_.notify_one();
  }

  // A thread that cannot be made (the system is out of resources) is done without: the pool
  // goes on with the workers it has, and a later hand-over tries again.
  static bool Spawn(std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void SpawnLocked() {
    if (Spawn([this] { Work(); })) workers_++;
  }

  void Work() {
    Worker self;
    std::unique_lock lock(mu_);
    for (;;) {
      idle_++;
      work_.wait(lock, [&] { return !queue_.empty(); });
      idle_--;
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      if (job->state != Job::State::kQueued) continue;  // ended by the watchdog while waiting
      job->state = Job::State::kStarting;
      job->worker = &self;
      lock.unlock();
      if (job->req.onStart) job->req.onStart();
      lock.lock();
      job->state = Job::State::kRunning;
      lock.unlock();
      // Past the deadline already, the exchange ends at once with the timeout error.
      Result<int> r = Exchange(job->req.url, job->req.settings, job->req.env, job->deadline);
      lock.lock();
      job->worker = nullptr;
      const bool mine = job->state == Job::State::kRunning;
      if (mine) job->state = Job::State::kEnded;
      if (self.abandoned) {
        abandoned_--;
        return;  // a replacement has taken this worker's place
      }
      if (mine) {
        lock.unlock();
        job->req.onDone(std::move(r));
        lock.lock();
      }
    }
  }

  void Watch() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        watch_.wait(lock);
        continue;
      }
      Clock::time_point at = timers_.top().at;
      if (Clock::now() < at) {
        watch_.wait_until(lock, at);
        continue;
      }
      Timer t = timers_.top();
      timers_.pop();
      Job& job = *t.job;
      if (t.kind == Timer::Kind::kDeadline) {
        // A job between taken and running is left to its worker, whose exchange then finds no
        // time left.
        if (job.state != Job::State::kQueued && job.state != Job::State::kRunning) continue;
        const bool waiting = job.state == Job::State::kQueued;
        job.state = Job::State::kEnded;
        if (!waiting) Arm(t.at + kStuckGrace, t.job, Timer::Kind::kStuck);
        lock.unlock();
        // A waiting exchange gets its turn and its limit has passed, as when a worker takes it.
        if (waiting && job.req.onStart) job.req.onStart();
        job.req.onDone(Error{TimeoutText(job.req.settings)});
        lock.lock();
      } else if (job.worker != nullptr && !job.worker->abandoned) {
        if (abandoned_ < kMaxAbandonedWorkers) {
          job.worker->abandoned = true;
          abandoned_++;
          workers_--;
          if (queue_.size() > static_cast<size_t>(idle_)) SpawnLocked();
        } else {
          Arm(Clock::now() + kStuckGrace, t.job, Timer::Kind::kStuck);
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable work_;   // a job was queued
  std::condition_variable watch_;  // an earlier timer was armed
  std::deque<std::shared_ptr<Job>> queue_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  int workers_ = 0;    // live workers, not counting written-off ones
  int idle_ = 0;       // workers waiting for a job
  int abandoned_ = 0;  // written-off workers still inside their call
  bool watchdogStarted_ = false;
};

}  // namespace

void StartWinHttpExchange(WinHttpJob job) {
  Pool::Get().Submit(std::move(job));
}

Result<int> RunWinHttpExchange(const std::string& url, const ProbeSettings& settings,
                               const ProxyEnv& env) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<int>> result;
  };
  auto outcome = std::make_shared<Outcome>();
  WinHttpJob job;
  job.url = url;
  job.settings = settings;
  job.env = env;
  job.onDone = [outcome](Result<int> r) {
    std::lock_guard lock(outcome->mu);
    outcome->result = std::move(r);
    outcome->cv.notify_all();
  };
  StartWinHttpExchange(std::move(job));
  std::unique_lock lock(outcome->mu);
  outcome->cv.wait(lock, [&] { return outcome->result.has_value(); });
  return std::move(*outcome->result);
}

}  // namespace vk
