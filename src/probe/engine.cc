#include "probe/engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/tcp.h"
#include "probe/ca_bundle.h"
#include "probe/response_head.h"

namespace vk {
namespace {

using Clock = LoopClock;

// An exchange makes at most this many requests; a redirect beyond the last ends it with an error
// rather than following a loop.
constexpr int kMaxRequestsPerExchange = 10;
// Idle connections the client may keep, and for how long; a probe forbids reuse across
// requests, so these only bound what the library itself would hold.
constexpr long kMaxIdleConnections = 5;
constexpr long kIdleConnectionLifetimeSec = 90;
// Wait for an interim "100 Continue" before sending a request body (the GET has none).
constexpr long kExpectContinueMs = 1000;
// Descriptors left for the rest of the program (discovery sockets, console, files) when the
// open-files limit decides how many exchanges run at once.
constexpr size_t kReservedDescriptors = 256;
constexpr size_t kMinConcurrentExchanges = 16;
// At most this many exchanges run at once (about 10 kB each with the lean libcurl: the client, its
// connection and their buffers; a client makes no resolver channel for a numeric address), so
// every slot full costs some 10 MB; devices answer in milliseconds, so the queue drains fast.
constexpr size_t kMaxConcurrentExchanges = 1024;
// Exchanges begun in one turn at most: beginning one costs tens of microseconds, and the loop
// that drives the engine goes back to its discovery sockets between turns, so a burst's replies
// keep being read while its probes start.
constexpr size_t kBeginsPerTurn = 16;
// Size of the library's receive buffer per transfer: only header lines are ever consumed, so the
// smallest buffer the library accepts is enough and keeps a burst of probes small.
constexpr long kReceiveBufferBytes = 1024;

struct Exchange {
  ExchangeRequest req;
  CURL* easy = nullptr;
  std::string url;  // the current request's URL
  int requests = 0;
  Clock::TimePoint deadline;
  bool onlyOverallLimit = false;  // the current request's time left is within the connect limit
  ResponseHead head;
  std::string ownError;  // a failure of this side's socket set-up (bind, socket)
  std::optional<ProxyUse> proxy;  // the proxy the current request goes through
  char errbuf[CURL_ERROR_SIZE];
};

// What an exchange that reached its overall limit reports, whatever it was doing then (resolving,
// connecting, waiting for the answer): the library words each phase differently.
std::string ProbeTimeoutText(const ProbeSettings& settings) {
  return "Operation timed out after " + std::to_string(settings.overall.count()) + " milliseconds";
}

size_t HeaderCallback(char* data, size_t size, size_t n, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  size_t len = size * n;
  // Returning less than len stops the transfer: the final headers are all the probe needs.
  if (x->head.Feed(std::string_view(data, len))) return 0;
  return len;
}

size_t DiscardBody(char*, size_t size, size_t n, void*) {
  return size * n;
}

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* a) {
  auto* x = static_cast<Exchange*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto opened = OpenConnectionSocket(a->family, a->socktype, a->protocol, x->req.local, &a->addr);
  if (!opened.ok()) {
    x->ownError = opened.error().text;
    return CURL_SOCKET_BAD;
  }
  return static_cast<curl_socket_t>(opened.value());
}

// The text the failure line shows for a transfer that ended with code.
std::string TransferErrorText(Exchange& x, CURLcode code, Clock::TimePoint now) {
  // The library words a timeout by the phase it hit (name resolution, connect, transfer); when
  // the probe's overall limit has passed, the probe's one text says so for every phase.
  if (code == CURLE_OPERATION_TIMEDOUT && (x.onlyOverallLimit || now >= x.deadline)) {
    return ProbeTimeoutText(x.req.settings);
  }
  if (code == CURLE_COULDNT_CONNECT && !x.ownError.empty()) return x.ownError;
  std::string text = x.errbuf[0] ? std::string(x.errbuf) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (code == CURLE_COULDNT_CONNECT) {
    long osErr = 0;
    curl_easy_getinfo(x.easy, CURLINFO_OS_ERRNO, &osErr);
    if (osErr != 0) {
      std::string reason = SocketErrorText(osErr);
      if (text.find(reason) == std::string::npos) text += " (" + reason + ")";
    }
  }
  return text;
}

// How a transfer that ended with code before the answer's headers were in failed: from the
// library's code and the socket's own error, never from the library's wording.
FailureKind TransferFailureKind(Exchange& x, CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // The connect limit is above the overall one: every timeout is the probe's.
      return FailureKind::kTimedOut;
    case CURLE_COULDNT_CONNECT: {
      if (!x.ownError.empty()) return FailureKind::kOther;
      long osErr = 0;
      curl_easy_getinfo(x.easy, CURLINFO_OS_ERRNO, &osErr);
      switch (ClassifySocketError(osErr)) {
        case SocketErrorKind::kUnreachable:
          return FailureKind::kUnreachable;
        case SocketErrorKind::kRefused:
          return FailureKind::kRefused;
        case SocketErrorKind::kReset:
          return FailureKind::kReset;
        case SocketErrorKind::kTimedOut:
          return FailureKind::kTimedOut;
        case SocketErrorKind::kOther:
          return FailureKind::kOther;
      }
      return FailureKind::kOther;
    }
    // The transfer ended without its head: the peer closed the connection first.
    case CURLE_OK:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return FailureKind::kReset;
    default:
      return FailureKind::kOther;
  }
}

// Exchanges handed over together: the moment of the hand-over and how to build each request.
struct Handover {
  Clock::TimePoint at;
  size_t count = 0;
  std::function<ExchangeRequest(size_t)> make;
};

// The library's process-wide set-up, at the first call: it reads the process environment then.
// An error text when it failed.
const std::string& InitLibraryOnce() {
  static const std::string kError =
      curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK
          ? std::string()
          : std::string("cannot set up the network loop: the HTTP library failed to initialise");
  return kError;
}

}  // namespace

struct ProbeEngine::Impl {
  explicit Impl(const LoopClock& loopClock) : clock(loopClock) {
    const size_t descriptors = PrepareProcessForConnections();
    cap = descriptors > kReservedDescriptors + kMinConcurrentExchanges
              ? descriptors - kReservedDescriptors
              : kMinConcurrentExchanges;
    cap = std::min({cap, kMaxConcurrentExchanges, MaxWatchedSockets()});
  }

  // The library and the multi handle, once, with a first client ready for the first exchange.
  void SetUp() {
    if (setUp) return;
    setUp = true;
    // The owner's wait failed before: nothing will ever run, and that stays the reason.
    if (!libraryError.empty()) return;
    libraryError = InitLibraryOnce();
    if (!libraryError.empty()) return;
    multi = curl_multi_init();
    if (multi == nullptr) {
      libraryError = "cannot set up the network loop: the HTTP library failed to initialise";
      return;
    }
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    // No multiplexing: probes never share a connection.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::SocketCallback);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::TimerCallback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    if (CURL* first = curl_easy_init()) spare.push_back(first);
  }

  ~Impl() {
    for (Exchange* x : running) {
      if (x->easy) {
        curl_multi_remove_handle(multi, x->easy);
        curl_easy_cleanup(x->easy);
      }
      delete x;
    }
    for (CURL* e : spare) curl_easy_cleanup(e);
    if (multi) curl_multi_cleanup(multi);
  }

  static int SocketCallback(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->watched.erase(s);
    } else {
      self->watched[s] = what;
    }
    return 0;
  }

  static int TimerCallback(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeoutMs < 0) {
      self->timerDue.reset();
    } else {
      self->timerDue = self->clock.Now() + std::chrono::milliseconds(timeoutMs);
    }
    return 0;
  }

  // Builds the exchanges of every batch handed over since the last look, in order.
  void TakeIncoming() {
    std::deque<Handover> batches;
    batches.swap(incoming);
    for (Handover& batch : batches) {
      for (size_t i = 0; i < batch.count; i++) {
        auto x = std::make_unique<Exchange>();
        x->req = batch.make(i);
        // A probe ends within its limit of being started, however long it waits for a free
        // slot: a flood of replies from devices that stall every connection must not keep the
        // run alive for one limit per slot-full of probes.
        x->deadline = batch.at + x->req.settings.overall;
        x->errbuf[0] = 0;
        waiting.push_back(std::move(x));
      }
    }
  }

  // Ends every waiting exchange with libraryError without starting it.
  void FailWaiting() {
    while (!waiting.empty()) {
      std::unique_ptr<Exchange> x = std::move(waiting.front());
      waiting.pop_front();
      auto onDone = std::move(x->req.onDone);
      x.reset();
      if (onDone) onDone(Error{libraryError});
    }
  }

  void StartWaiting() {
    for (size_t begun = 0; begun < kBeginsPerTurn && running.size() < cap && !waiting.empty();
         begun++) {
      std::unique_ptr<Exchange> x = std::move(waiting.front());
      waiting.pop_front();
      Begin(x.release());
    }
  }

  // Sets up the exchange's own client and starts its first request within what is left of the
  // time limit it got when it was handed over.
  void Begin(Exchange* x) {
    running.insert(x);
    if (x->req.onStart) x->req.onStart();
    if (spare.empty()) {
      x->easy = curl_easy_init();
    } else {
      x->easy = spare.back();
      spare.pop_back();
    }
    if (x->easy == nullptr) return Finish(x, Error{"out of memory"});
    CURL* e = x->easy;
    const ProbeSettings& s = x->req.settings;
    long keepAliveSec = std::max<long>(1, static_cast<long>(s.keepAlive.count() / 1000));
    curl_easy_setopt(e, CURLOPT_PRIVATE, x);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderCallback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &DiscardBody);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, x);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keepAliveSec);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keepAliveSec);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionLifetimeSec);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    // The static program's libcurl knows no certificate file; every build takes the system's.
    if (const auto& ca = SystemCaBundle()) curl_easy_setopt(e, CURLOPT_CAINFO, ca->c_str());
    // No name cache: device URLs hold numeric addresses, and the library would otherwise keep
    // one entry per address and port and walk them all at every request (quadratic in a burst).
    curl_easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    // Every request opens its own connection and closes it when done, so no connection is ever
    // shared between probes.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    x->url = x->req.url;
    StartRequest(x);
  }

  // Starts the exchange's next request to x->url, or ends the exchange when it may not make one.
  void StartRequest(Exchange* x) {
    if (x->requests >= kMaxRequestsPerExchange) {
      return Finish(
          x, Error{"stopped after " + std::to_string(kMaxRequestsPerExchange) + " requests"});
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(x->deadline - clock.Now()).count();
    if (left <= 0) {
      return Finish(x,
                    ProbeOutcome(Error{ProbeTimeoutText(x->req.settings)}, FailureKind::kTimedOut));
    }
    x->proxy.reset();
    ProxyUse use;
    auto proxy =
        ProxyForURL([x](std::string_view name) { return x->req.env.Get(name); }, x->url, &use);
    if (!proxy.ok()) return Finish(x, proxy.error());
    use.variable = x->req.env.Spelling(use.variable);
    x->proxy = proxy.value() ? std::optional<ProxyUse>(std::move(use)) : std::nullopt;

    CURL* e = x->easy;
    curl_easy_setopt(e, CURLOPT_URL, x->url.c_str());
    // Always explicit, so the library's own reading of the environment never applies.
    const std::string& proxyUrl = proxy.value() ? *proxy.value() : std::string();
    curl_easy_setopt(e, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.value() ? "" : "*");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    x->onlyOverallLimit = left <= x->req.settings.connect.count();
    x->errbuf[0] = 0;
    x->ownError.clear();
    x->head = ResponseHead();
    x->requests++;
    CURLMcode mc = curl_multi_add_handle(multi, e);
    if (mc != CURLM_OK) return Finish(x, Error{curl_multi_strerror(mc)});
  }

  void DrainDone() {
    std::vector<std::pair<Exchange*, CURLcode>> done;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      void* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      done.emplace_back(static_cast<Exchange*>(priv), m->data.result);
    }
    for (auto [x, code] : done) {
      curl_multi_remove_handle(multi, x->easy);
      RequestEnded(x, code);
    }
  }

  void RequestEnded(Exchange* x, CURLcode code) {
    const ResponseHead& head = x->head;
    if (!head.complete()) {
      return Finish(x, ProbeOutcome(Error{TransferErrorText(*x, code, clock.Now())},
                                    TransferFailureKind(*x, code)));
    }
    if (!head.IsRedirect()) return Finish(x, head.status());
    if (head.locationTooLong()) {
      return Finish(x, Error{"redirect location longer than " + std::to_string(kMaxLocationBytes) +
                             " bytes"});
    }
    auto next = ResolveRedirect(x->url, head.location());
    if (!next.ok()) return Finish(x, next.error());
    x->url = std::move(next.value());
    StartRequest(x);
  }

  // Releases the exchange's client, then reports; the report is the last use of the exchange.
  // The client is kept for a later exchange, reset to no options at all: a reset costs a fifth of
  // a new client's set-up and frees nothing, and every exchange connects afresh and caches no
  // address, so nothing of one reaches the next. Spare clients never outnumber the exchanges that
  // once ran at the same time, so they add nothing to a burst's peak.
  void Finish(Exchange* x, ProbeOutcome outcome) {
    std::unique_ptr<Exchange> owned(x);
    if (x->easy) {
      if (spare.size() < cap) {
        curl_easy_reset(x->easy);
        spare.push_back(x->easy);
      } else {
        curl_easy_cleanup(x->easy);
      }
    }
    x->easy = nullptr;
    running.erase(x);
    auto onDone = std::move(x->req.onDone);
    outcome.proxy = std::move(x->proxy);
    owned.reset();
    if (onDone) onDone(std::move(outcome));
  }

  // Moves every exchange on: new ones are built, ended ones reported, waiting ones started.
  void Turn() {
    SetUp();
    TakeIncoming();
    if (!libraryError.empty()) return FailWaiting();
    DrainDone();
    StartWaiting();
  }

  const LoopClock& clock;
  bool setUp = false;
  CURLM* multi = nullptr;
  size_t cap = 0;
  std::vector<CURL*> spare;  // clients of ended exchanges, reset, at most cap
  // The library's set-up or the owner's wait failed: nothing can run, each exchange fails with it.
  std::string libraryError;
  std::deque<Handover> incoming;
  std::deque<std::unique_ptr<Exchange>> waiting;
  std::unordered_set<Exchange*> running;  // begun and not finished yet
  std::unordered_map<curl_socket_t, int> watched;  // the library's sockets: CURL_POLL_* wanted
  std::optional<Clock::TimePoint> timerDue;
};

void ProbeEngine::Prepare() { impl_->SetUp(); }

ProbeEngine::ProbeEngine(const LoopClock& clock) : impl_(std::make_unique<Impl>(clock)) {}

ProbeEngine::~ProbeEngine() = default;

void ProbeEngine::Start(size_t count, std::function<ExchangeRequest(size_t)> make) {
  if (count == 0) return;
  impl_->incoming.push_back(Handover{impl_->clock.Now(), count, std::move(make)});
}

void ProbeEngine::Watches(std::vector<SocketWatch>& out) const {
  for (const auto& [s, what] : impl_->watched) {
    out.push_back(SocketWatch{.fd = static_cast<int>(s),
                              .readable = (what & CURL_POLL_IN) != 0,
                              .writable = (what & CURL_POLL_OUT) != 0});
  }
}

std::optional<ProbeEngine::TimePoint> ProbeEngine::Deadline() const {
  if (!impl_->incoming.empty()) return impl_->clock.Now();
  // Exchanges left waiting by a turn's limit with room to run begin in the next turn.
  if (!impl_->waiting.empty() && impl_->running.size() < impl_->cap) return impl_->clock.Now();
  if (!impl_->libraryError.empty()) return std::nullopt;
  return impl_->timerDue;
}

void ProbeEngine::Act(std::span<const SocketWatch> watched, std::span<const uint8_t> events) {
  Impl& m = *impl_;
  if (m.multi != nullptr && m.libraryError.empty()) {
    int running = 0;
    for (size_t i = 0; i < watched.size() && i < events.size(); i++) {
      if (events[i] == 0) continue;
      const auto s = static_cast<curl_socket_t>(watched[i].fd);
      // A socket an earlier action of this round closed is no longer the library's.
      if (!m.watched.contains(s)) continue;
      int flags = 0;
      if (events[i] & kWatchReadable) flags |= CURL_CSELECT_IN;
      if (events[i] & kWatchWritable) flags |= CURL_CSELECT_OUT;
      if (events[i] & kWatchError) flags |= CURL_CSELECT_ERR;
      curl_multi_socket_action(m.multi, s, flags, &running);
    }
    if (m.timerDue && m.clock.Now() >= *m.timerDue) {
      m.timerDue.reset();
      curl_multi_socket_action(m.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }
  m.Turn();
}

void ProbeEngine::WaitFailed(const Error& err) {
  Impl& m = *impl_;
  // Without its wait nothing moves any exchange on: each running one ends with the wait's error,
  // and every later one fails with it without starting, as without the library.
  m.libraryError = "network loop wait failed: " + err.text;
  const std::vector<Exchange*> running(m.running.begin(), m.running.end());
  for (Exchange* x : running) {
    curl_multi_remove_handle(m.multi, x->easy);
    m.Finish(x, Error{m.libraryError});
  }
  m.Turn();
}

}  // namespace vk
