/*
 * Turns the command line into a Config of checked, fully resolved devices, and produces the help
 * text and the one-line device descriptions. ParseCommandLine gathers raw key and value texts in
 * two layers, one shared by all devices and one for each --device, and overlays the second on the
 * first. Resolve then converts each merged map into a DeviceConfig, so rules that involve several
 * keys see the final combination. Values stay text until that point, and the first error ends the
 * whole parse.
 */
#include "options.h"

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "common/device_port.h"

namespace vkdev {
namespace {

// A reply of 100 bytes or less is ignored by the search, so "current" and "older" replies must be
// longer and "short" ones may not be.
constexpr int kShortLimit = 100;
// The largest UDP payload one IPv4 datagram can carry.
constexpr int kMaxDatagram = 65507;
// Pattern and the marker-at range in Resolve use the literal 9 for the length of this word, so a
// marker of another length needs changes there too.
constexpr const char* kMarker = "NEWCONFIG";
// The answer of a malformed device unless --response-hex says otherwise: a status line whose
// code is not a number, a header line without a colon and a NUL byte, so no HTTP client can take
// it for a response.
constexpr char kMalformedBytes[] =
    "HTTP/1.1 2OO OK\r\nContent-Length: x\r\nno colon here\r\n\0\x7f\xff\r\n\r\n";
// The length is given explicitly because the bytes hold a NUL: built from the pointer alone, the
// view would end there, after 51 of the 58 bytes. The -1 leaves out the terminator that the
// compiler appends.
constexpr std::string_view kMalformedResponse(kMalformedBytes, sizeof kMalformedBytes - 1);
// The shortest filler header line: "X-Fill: a" and its line end.
constexpr int kMinHeaderLine = 11;

using KeyValues = std::map<std::string, std::string>;

// The one list of accepted keys, used for --KEY options and for items inside --device. Keys are
// spelled with dashes because NormalKey runs before each lookup. A key added here is accepted at
// once but has no effect until Resolve reads it.
const std::set<std::string>& DeviceKeys() {
  static const std::set<std::string> kKeys = {
      "name",       "family",       "addr",         "addr6",          "iface",       "join",
      "reply",      "size",         "hex",          "file",           "from",        "from6",
      "count",      "delay",        "gap",          "http",           "http-status", "location",
      "http-port",  "http6-port",   "trickle-ms",   "trickle-length", "marker-at",   "flood",
      "http-delay", "response-hex", "header-bytes", "header-line",    "max-conns"};
  return kKeys;
}

// Makes "http_port" and "http-port" the same key. It is applied to the key alone, so underscores
// in values such as names survive.
std::string NormalKey(std::string k) {
  for (char& c : k) {
    if (c == '_') c = '-';
  }
  return k;
}

vk::Status ParseKeyValues(const std::string& text, KeyValues& out) {
  std::stringstream ss(text);
  std::string item;
  // Commas are split off before '=' is looked for, which is why a value in here cannot hold a
  // comma. Empty items are skipped, so a trailing or doubled comma does no harm.
  while (std::getline(ss, item, ',')) {
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string::npos)
      return vk::Error{"--device item \"" + item + "\" is not key=value"};
    const std::string key = NormalKey(item.substr(0, eq));
    if (!DeviceKeys().contains(key)) return vk::Error{"unknown device key \"" + key + "\""};
    // A key repeated within one --device takes its last value.
    out[key] = item.substr(eq + 1);
  }
  return std::nullopt;
}

vk::Result<int> IntKey(const KeyValues& s, const std::string& key, int def, long long lo,
                       long long hi) {
  auto it = s.find(key);
  // The default is returned without a range check, so the caller has to pass one that is valid.
  if (it == s.end()) return def;
  auto v = ParseInt(it->second, lo, hi);
  if (!v) {
    return vk::Error{key + " must be an integer from " + std::to_string(lo) + " to " +
                     std::to_string(hi) + ", not \"" + it->second + "\""};
  }
  // The narrowing loses nothing as long as the caller's lo and hi fit an int, as the bounds passed
  // in Resolve do.
  return static_cast<int>(*v);
}

vk::Result<std::string> HexBytes(const std::string& hex) {
  std::string out;
  std::string digits;
  // Separators are dropped before digits are paired, so "56:45 4c" and "56454c" both give three
  // bytes. The parity test below therefore counts digits only. Empty input gives an empty string,
  // not an error.
  for (char c : hex) {
    if (c == ' ' || c == ':') continue;
    digits += c;
  }
  if (digits.size() % 2 != 0) return vk::Error{"hex needs an even number of digits"};
  for (size_t i = 0; i < digits.size(); i += 2) {
    auto v = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = v(digits[i]);
    const int lo = v(digits[i + 1]);
    if (hi < 0 || lo < 0) return vk::Error{"hex holds a non-hex digit: \"" + hex + "\""};
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Pattern bytes of exactly size bytes: a readable head naming the device, then filler. With
// markerAt >= 0 the head carries no marker word and the marker is written at that offset instead.
std::string Pattern(const std::string& name, bool marker, int size, int markerAt) {
  // For the name "dev1" the head is 9 + 4 + 11 = 24 bytes, with the marker at offsets 14 to 22. A
  // marked reply for that name thus needs at least 23 bytes to hold the whole word.
  std::string s = "VKDEVICE " + name +
                  (markerAt >= 0 ? " "
                   : marker      ? " NEWCONFIG "
                                 : " OLDCONFIG ");
  while (static_cast<int>(s.size()) < size) s += '.';
  // Cuts a head longer than size, so a short reply can lose part or all of its marker; size 0
  // gives an empty reply.
  s.resize(static_cast<size_t>(size));
  // Swaps 9 bytes for 9, so the length stays exactly size. This relies on markerAt + 9 not
  // exceeding size, which Resolve ensures. A small offset overwrites part of the head: at 0 the
  // marker replaces "VKDEVICE ".
  if (markerAt >= 0) s.replace(static_cast<size_t>(markerAt), 9, kMarker);
  return s;
}

// A reply socket address: "PORT" (on the device's own address, or any) or a full address.
vk::Result<std::optional<SockAddr>> FromKey(const KeyValues& s, const std::string& key, int family,
                                            const std::optional<SockAddr>& own) {
  auto it = s.find(key);
  // An absent key is a success holding an empty optional, which callers can tell apart from an
  // error.
  if (it == s.end()) return std::optional<SockAddr>{};
  if (auto port = ParseInt(it->second, 0, 65535)) {
    SockAddr a = own ? *own : AnyAddr(family, 0);
    a.SetPort(static_cast<int>(*port));
    return std::optional<SockAddr>{a};
  }
  auto a = ParseIPPort(it->second);
  if (!a.ok()) return vk::Error{key + ": " + a.error().text};
  if (a.value().family() != family) {
    return vk::Error{key + " must be an " + (family == AF_INET ? "IPv4" : "IPv6") + " address"};
  }
  return std::optional<SockAddr>{a.value()};
}

// The order of the steps matters. The interface is read before addr6 and join, which fall back on
// it; the addresses before from and from6; those before the integer table, whose HTTP port
// defaults use them; and the HTTP mode before response-hex, which is checked against it.
vk::Result<DeviceConfig> Resolve(const KeyValues& s, const std::string& defaultName) {
  DeviceConfig d;
  // Returns a pointer into the map, or null when the key is absent. A key given with an empty
  // value yields a non-null pointer, so the two cases stay distinct.
  auto get = [&](const std::string& k) -> const std::string* {
    auto it = s.find(k);
    return it == s.end() ? nullptr : &it->second;
  };
  d.name = get("name") ? *get("name") : defaultName;
  // The limits protect the reply pattern and the output. With 32 characters the longest head is 9
  // + 32 + 11 = 52 bytes, so it fits whole in the 101 bytes that current and older replies have at
  // least. A name holding the marker would put it into older replies, and a blank would split the
  // key=value items that Describe prints.
  if (d.name.empty() || d.name.size() > 32 ||
      d.name.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") !=
          std::string::npos ||
      d.name.find(kMarker) != std::string::npos) {
    return vk::Error{
        "name must be 1 to 32 letters, digits, '_', '.' or '-' (and not hold the marker)"};
  }
  // Each single family switches the other one off; "both" changes nothing because both flags start
  // out true.
  if (auto f = get("family")) {
    if (*f == "4") {
      d.v6 = false;
    } else if (*f == "6") {
      d.v4 = false;
    } else if (*f != "both") {
      return vk::Error{"family must be 4, 6 or both, not \"" + *f + "\""};
    }
  }
  if (auto i = get("iface")) d.iface = *i;
  if (!d.iface.empty() && InterfaceIndex(d.iface) == 0) {
    return vk::Error{"iface: no interface \"" + d.iface + "\""};
  }
  if (auto a = get("addr")) {
    auto r = ParseIP(*a);
    if (!r.ok()) return vk::Error{"addr: " + r.error().text};
    if (r.value().family() != AF_INET) return vk::Error{"addr must be an IPv4 address (see addr6)"};
    d.addr = r.value();
  }
  if (auto a = get("addr6")) {
    std::string text = *a;
    // Lends the interface to an address without a zone: addr6=fe80::10 with iface=eth0 is parsed
    // as "fe80::10%eth0". An explicit zone wins, even if it names another interface.
    if (text.find('%') == std::string::npos && !d.iface.empty()) text += "%" + d.iface;
    auto r = ParseIP(text);
    if (!r.ok()) return vk::Error{"addr6: " + r.error().text};
    if (r.value().family() != AF_INET6) return vk::Error{"addr6 must be an IPv6 address"};
    const auto& s6 = *reinterpret_cast<const sockaddr_in6*>(&r.value().ss);
    // The same link-local address can exist on every link, so without a scope id the system cannot
    // tell which interface is meant.
    if (IN6_IS_ADDR_LINKLOCAL(&s6.sin6_addr) && s6.sin6_scope_id == 0) {
      return vk::Error{"addr6: a link-local address needs %zone (or iface)"};
    }
    d.addr6 = r.value();
  }
  // The presence of the key decides, not its content: an empty join value leaves the list empty
  // and does not fall back on iface. Describe shows an empty list as "all".
  if (auto j = get("join")) {
    std::stringstream js(*j);
    std::string one;
    while (std::getline(js, one, '+')) {
      if (one.empty()) continue;
      if (InterfaceIndex(one) == 0) return vk::Error{"join: no interface \"" + one + "\""};
      d.join.push_back(one);
    }
  } else if (!d.iface.empty()) {
    d.join.push_back(d.iface);
  }

  const std::string* kind = get("reply");
  // Giving hex or file selects a custom reply only when reply itself is absent. Combined with an
  // explicit reply of another kind, it is an error further down.
  const bool custom = get("hex") || get("file");
  if (kind) {
    static const std::map<std::string, ReplyKind> kKinds = {{"current", ReplyKind::kCurrent},
                                                            {"older", ReplyKind::kOlder},
                                                            {"short", ReplyKind::kShort},
                                                            {"custom", ReplyKind::kCustom}};
    auto it = kKinds.find(*kind);
    if (it == kKinds.end()) return vk::Error{"reply must be current, older, short or custom"};
    d.reply = it->second;
  } else if (custom) {
    d.reply = ReplyKind::kCustom;
  }
  if (d.reply == ReplyKind::kCustom) {
    if (get("hex") && get("file")) return vk::Error{"give either hex or file, not both"};
    if (get("size")) return vk::Error{"size does not apply to custom replies"};
    if (auto h = get("hex")) {
      auto b = HexBytes(*h);
      if (!b.ok()) return b.error();
      d.replyBytes = b.value();
    } else if (auto f = get("file")) {
      std::ifstream in(*f, std::ios::binary);
      if (!in) return vk::Error{"file: cannot read \"" + *f + "\""};
      // Stream buffer iterators copy the file byte for byte; formatted reading would skip
      // whitespace bytes.
      d.replyBytes.assign(std::istreambuf_iterator<char>(in), {});
    } else {
      return vk::Error{"a custom reply needs hex or file"};
    }
    if (d.replyBytes.size() > static_cast<size_t>(kMaxDatagram)) {
      return vk::Error{"custom reply longer than " + std::to_string(kMaxDatagram) + " bytes"};
    }
  } else {
    if (custom) return vk::Error{"hex and file need reply=custom"};
    const bool shortKind = d.reply == ReplyKind::kShort;
    // The ranges of the kinds do not overlap: short takes 0 to 100 with default 100, the others
    // 101 to 65507 with default 200. A size can therefore never move a reply across the limit that
    // its kind stands for.
    auto size = IntKey(s, "size", shortKind ? kShortLimit : 200, shortKind ? 0 : kShortLimit + 1,
                       shortKind ? kShortLimit : kMaxDatagram);
    if (!size.ok()) return size.error();
    if (auto m = get("marker-at")) {
      if (d.reply != ReplyKind::kCurrent) return vk::Error{"marker-at needs reply=current"};
      // The upper bound leaves room for the whole marker: with size 200 the largest offset is 191,
      // and the marker then fills bytes 191 to 199.
      auto at = ParseInt(*m, 0, size.value() - 9);
      if (!at) {
        return vk::Error{"marker-at must be an offset from 0 to " +
                         std::to_string(size.value() - 9) + ", not \"" + *m + "\""};
      }
      d.markerAt = static_cast<int>(*at);
    }
    // Short replies ask for the marker as well; whether it survives depends on the size and the
    // length of the name.
    d.replyBytes = Pattern(d.name, d.reply != ReplyKind::kOlder, size.value(), d.markerAt);
  }
  // The branch for generated replies has already tested marker-at against its kind, so this covers
  // the custom branch, which does not look at the key.
  if (get("marker-at") && d.reply == ReplyKind::kCustom) {
    return vk::Error{"marker-at needs reply=current"};
  }

  auto from = FromKey(s, "from", AF_INET, d.addr);
  if (!from.ok()) return from.error();
  d.from = from.value();
  auto from6 = FromKey(s, "from6", AF_INET6, d.addr6);
  if (!from6.ok()) return from6.error();
  d.from6 = from6.value();

  // One row per int option: where the value goes, the default when the key is absent, and the
  // accepted range. The out pointers refer to d, so the table is only usable while d lives.
  struct IntField {
    const char* key;
    int* out;
    int def;
    long long lo, hi;
  };
  const IntField ints[] = {
      {"count", &d.count, 1, 0, 100000},
      {"delay", &d.delayMs, 0, 0, 3600000},
      {"gap", &d.gapMs, 0, 0, 3600000},
      {"http-status", &d.httpStatus, 200, 100, 999},
      {"flood", &d.flood, 0, 0, 10000000},
      // The HTTP side listens where the replies come from: the discovery port unless "from" names
      // another, because an IPv6 device is always probed on the discovery port.
      {"http-port", &d.httpPort, d.from && d.from->port() ? d.from->port() : vk::kVkidPort, 1,
       65535},
      {"http6-port", &d.http6Port, d.from6 && d.from6->port() ? d.from6->port() : vk::kVkidPort, 1,
       65535},
      {"trickle-ms", &d.trickleMs, 1000, 1, 3600000},
      {"http-delay", &d.httpDelayMs, 0, 0, 3600000},
      {"header-line", &d.headerLine, 1000, kMinHeaderLine, 1 << 24},
      {"max-conns", &d.maxConns, 512, 1, 1000000},
  };
  for (const auto& f : ints) {
    auto v = IntKey(s, f.key, f.def, f.lo, f.hi);
    if (!v.ok()) return v.error();
    *f.out = v.value();
  }
  if (auto t = get("trickle-length")) {
    // Parsed directly because the limit of 2 to the power of 50 does not fit the int that IntKey
    // returns. When the key is absent, the default from DeviceConfig stays.
    auto v = ParseInt(*t, 1, 1LL << 50);
    if (!v) return vk::Error{"trickle-length must be a positive integer"};
    d.trickleLength = *v;
  }
  if (auto t = get("header-bytes")) {
    auto v = ParseInt(*t, 0, 1LL << 28);
    if (!v)
      return vk::Error{"header-bytes must be an integer from 0 to " + std::to_string(1LL << 28)};
    d.headerBytes = *v;
  }
  if (auto h = get("http")) {
    static const std::map<std::string, HttpMode> kModes = {
        {"status", HttpMode::kStatus},       {"hang", HttpMode::kHang},
        {"redirect", HttpMode::kRedirect},   {"trickle", HttpMode::kTrickle},
        {"refuse", HttpMode::kRefuse},       {"reset", HttpMode::kReset},
        {"malformed", HttpMode::kMalformed}, {"big-headers", HttpMode::kBigHeaders}};
    auto it = kModes.find(*h);
    if (it == kModes.end()) {
      return vk::Error{
          "http must be status, hang, redirect, trickle, refuse, reset, malformed or big-headers"};
    }
    d.http = it->second;
  }
  // Set for every device, whatever its HTTP mode, so the response-len that Describe prints is 58
  // unless response-hex replaces the bytes.
  d.response = std::string(kMalformedResponse);
  if (auto r = get("response-hex")) {
    // Rejected in other modes rather than silently ignored. An empty value passes and gives an
    // empty answer.
    if (d.http != HttpMode::kMalformed) return vk::Error{"response-hex needs http=malformed"};
    auto b = HexBytes(*r);
    if (!b.ok()) return b.error();
    d.response = b.value();
  }
  if (auto l = get("location")) {
    // A carriage return or line feed in the value would end the Location header early and start
    // further header lines. The loop variable is unsigned so that bytes from 0x80 up are not seen
    // as negative and rejected by the first comparison.
    for (unsigned char c : *l) {
      if (c < 0x20 || c == 0x7f) return vk::Error{"location holds a control character"};
    }
    d.location = *l;
  }
  return d;
}

}  // namespace

// Shared options may stand before or after any --device, because devices are resolved only once
// the whole line has been read.
vk::Result<Config> ParseCommandLine(int argc, char** argv) {
  Config cfg;
  KeyValues common;
  std::vector<KeyValues> deviceKeys;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Returns at once, so arguments after --help are not examined, while an error before it is
    // still reported.
    if (arg == "-h" || arg == "--help") {
      cfg.help = true;
      return cfg;
    }
    if (arg.rfind("--", 0) != 0) return vk::Error{"unexpected argument \"" + arg + "\""};
    std::string key = arg.substr(2);
    std::string value;
    bool hasValue = false;
    // Cuts at the first '=' only, so "--device=name=dev2,http=hang" gives the key "device" and the
    // value "name=dev2,http=hang".
    if (auto eq = key.find('='); eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.resize(eq);
      hasValue = true;
    }
    key = NormalKey(key);
    if (key == "print-config") {
      if (hasValue) return vk::Error{"--print-config takes no value"};
      cfg.printConfig = true;
      continue;
    }
    // The names device and log are accepted only here; they are missing from DeviceKeys, so using
    // them inside a --device value is an error.
    const bool known = key == "device" || key == "log" || DeviceKeys().contains(key);
    if (!known) return vk::Error{"unknown option --" + key};
    if (!hasValue) {
      if (i + 1 >= argc) return vk::Error{"option --" + key + " needs a value"};
      // The next argument is taken as it is, even when it begins with "--", and the increment
      // keeps the loop from reading it again as an option.
      value = argv[++i];
    }
    if (key == "device") {
      KeyValues s;
      if (auto err = ParseKeyValues(value, s)) return *err;
      deviceKeys.push_back(std::move(s));
    } else if (key == "log") {
      cfg.logFile = value;
    } else {
      common[key] = value;
    }
  }
  // An empty map stands for the single device that the shared options describe, so there is always
  // at least one device.
  if (deviceKeys.empty()) deviceKeys.emplace_back();
  std::set<std::string> names;
  for (size_t i = 0; i < deviceKeys.size(); ++i) {
    KeyValues merged = common;
    // The device's own keys overwrite the shared ones. With "--reply older --device name=a
    // --device name=b,reply=short", a sends older replies and b short ones. A shared key can be
    // replaced but not removed, so a shared --hex still conflicts with reply=current in one
    // device.
    for (const auto& [k, v] : deviceKeys[i]) merged[k] = v;
    // Numbered by position, counting named devices too: an unnamed second device is dev2 whatever
    // the first is called.
    const std::string defName = "dev" + std::to_string(i + 1);
    auto d = Resolve(merged, defName);
    if (!d.ok()) {
      return vk::Error{"device " + (merged.contains("name") ? merged["name"] : defName) + ": " +
                       d.error().text};
    }
    // Catches a shared --name with several devices, and also an explicit name equal to another
    // device's default, such as name=dev2 on the first of two.
    if (!names.insert(d.value().name).second) {
      return vk::Error{"two devices are named \"" + d.value().name + "\""};
    }
    cfg.devices.push_back(std::move(d.value()));
  }
  return cfg;
}

std::string Describe(const DeviceConfig& d) {
  // Both tables are indexed by the enum's numeric value, so their order must match ReplyKind and
  // HttpMode. A new enumerator needs its text at the same position, or the lookup returns the
  // wrong word or reads past the end.
  static const char* kinds[] = {"current", "older", "short", "custom"};
  static const char* modes[] = {"status", "hang",  "redirect",  "trickle",
                                "refuse", "reset", "malformed", "big-headers"};
  std::string join;
  for (const auto& j : d.join) join += (join.empty() ? "" : "+") + j;
  std::string s = "device name=" + d.name;
  s += " family=" + std::string(d.v4 && d.v6 ? "both" : d.v4 ? "4" : "6");
  s += " addr=" + (d.addr ? d.addr->Host() : "any");
  s += " addr6=" + (d.addr6 ? d.addr6->Host() : "any");
  s += " iface=" + (d.iface.empty() ? "any" : d.iface);
  s += " join=" + (join.empty() ? "all" : join);
  s += " reply=" + std::string(kinds[static_cast<int>(d.reply)]);
  s += " len=" + std::to_string(d.replyBytes.size());
  // Searches the actual reply bytes instead of trusting the kind, so a custom reply that holds the
  // word shows "yes" and a short one that was cut shows "no". For a default device named dev1 the
  // offset is 14.
  const size_t marker = d.replyBytes.find(kMarker);
  s += " marker=" + std::string(marker != std::string::npos ? "yes" : "no");
  s += " marker-at=" + (marker == std::string::npos ? std::string("none") : std::to_string(marker));
  s += " from=" + (d.from ? d.from->Text() : "find-socket");
  s += " from6=" + (d.from6 ? d.from6->Text() : "find-socket");
  s += " count=" + std::to_string(d.count) + " delay=" + std::to_string(d.delayMs) +
       " gap=" + std::to_string(d.gapMs) + " flood=" + std::to_string(d.flood);
  s += " http=" + std::string(modes[static_cast<int>(d.http)]);
  s += " http-status=" + std::to_string(d.httpStatus);
  s += " http-port=" + std::to_string(d.httpPort) + " http6-port=" + std::to_string(d.http6Port);
  // An empty location is shown as "self" because it stands for the device's own URL.
  s += " location=" + (d.location.empty() ? std::string("self") : d.location);
  s += " trickle-ms=" + std::to_string(d.trickleMs) +
       " trickle-length=" + std::to_string(d.trickleLength);
  s += " http-delay=" + std::to_string(d.httpDelayMs);
  s += " response-len=" + std::to_string(d.response.size());
  s += " header-bytes=" + std::to_string(d.headerBytes) +
       " header-line=" + std::to_string(d.headerLine);
  s += " max-conns=" + std::to_string(d.maxConns);
  return s;
}

std::string UsageText() {
  // The defaults and limits are written out by hand, so a change in DeviceKeys, Resolve or the
  // DeviceConfig defaults has to be repeated here. The text is a raw string and ends at the first
  // closing parenthesis followed directly by a double quote, so that pair cannot appear inside it.
  return R"(Usage: vkdevice [OPTION...] [--device KEY=VALUE,...]...

Simulates devices for the end-to-end tests: answers each 5-byte find request "VELKR" that
arrives on UDP port 22091 (IPv4 broadcast or unicast; IPv6 multicast ff02::564b) with a
configurable reply, and serves the device's HTTP side in a configurable way. Run it only inside
a test network namespace. Every event is one line on standard output.

Device options. Given as --KEY VALUE (or --KEY=VALUE) they apply to every device; inside
--device they apply to that device only and win over the --KEY options. Without any --device
the options describe one device. Values cannot contain commas inside --device.
  --name NAME           label in the log (default dev1, dev2, ... by --device order)
  --family 4|6|both     address families served (default both)
  --addr IPV4           the device's IPv4 address: source of replies sent from port 22091,
                        and HTTP bind address (default: any address)
  --addr6 IPV6[%IF]     the device's IPv6 address, likewise; link-local needs %IF or --iface
  --iface IF            serve requests arriving on interface IF only (SO_BINDTODEVICE)
  --join IF[+IF...]     interfaces whose ff02::564b group the IPv6 socket joins
                        (default: --iface if given, else every multicast interface but lo)
  --reply KIND          current: SIZE bytes (> 100) holding "NEWCONFIG" (default, SIZE 200)
                        older:   SIZE bytes (> 100) without the marker (SIZE 200)
                        short:   SIZE bytes (<= 100), the marker included when it fits (100)
                        custom:  the bytes of --hex or --file
  --size N              reply length for current, older and short replies (up to 65507)
  --marker-at N         current replies: put "NEWCONFIG" at byte offset N instead of after
                        the name (e.g. beyond the 1024 bytes a reader judges)
  --hex HEX             custom reply bytes as hex digits (implies --reply custom)
  --file PATH           custom reply bytes from a file (implies --reply custom)
  --from [IPV4:]PORT    send IPv4 replies from a separate socket bound there (PORT alone:
                        on --addr or any address); default: from the port 22091 socket.
                        PORT 0: replies are forged on a raw socket with UDP source port 0
  --from6 [[IPV6%IF]:]PORT  the same for IPv6 replies
  --count N             replies per request (default 1; 0 answers nothing)
  --flood N             after the replies of each request, N more copies of the reply
                        back-to-back, as fast as the socket takes them (default 0)
  --delay MS            wait before the first reply (default 0)
  --gap MS              wait between the replies of one request (default 0)
  --http MODE           status:   answer every request with --http-status (default)
                        hang:     accept, read, never answer
                        redirect: answer 302 with --location (default: the device's own URL)
                        trickle:  send headers with Content-Length --trickle-length, then one
                                  body byte every --trickle-ms
                        refuse:   no HTTP listener, so connections are refused
                        reset:    read the request, then reset the connection (SO_LINGER 0)
                        malformed: send the bytes of --response-hex (default: a status line
                                  with a non-numeric code, a header without a colon and a NUL
                                  byte) as the whole answer, then close
                        big-headers: a 200 whose header block holds --header-bytes bytes of
                                  "X-Fill: aaa..." lines of --header-line bytes each
  --http-status CODE    status code for --http status (100..999, default 200)
  --location URL        Location of the redirect: any text without control characters,
                        e.g. file:///etc/passwd, ftp://HOST/, or http://OTHER-HOST:PORT/
  --http-port PORT      IPv4 HTTP port (default: the port of --from, else 22091)
  --http6-port PORT     IPv6 HTTP port (default: the port of --from6, else 22091)
  --trickle-ms MS       pause between trickled bytes (default 1000)
  --trickle-length N    Content-Length announced when trickling (default 1000000)
  --http-delay MS       wait this long after a request before answering it (default 0)
  --response-hex HEX    the exact answer of --http malformed
  --header-bytes N      filler header bytes of --http big-headers (default 1048576)
  --header-line N       length of one filler line, CRLF included (11.., default 1000; a value
                        of --header-bytes or more makes one giant line)
  --max-conns N         open HTTP connections kept at most; more are closed at once, keeping
                        the descriptor count bounded (default 512; raise the open-files limit
                        with it)

Other options:
  --device KEYS         one more device, KEYS being KEY=VALUE items joined by commas with the
                        keys above (name=dev2,addr=198.51.100.11,reply=older,http=hang)
  --log FILE            also append every event line to FILE
  --print-config        print the resolved devices, one "device ..." line each, and exit
  -h, --help            this text

Event lines on standard output (KEY=VALUE items; addresses as host:port):
  ready devices=N                       all sockets are open; requests are served from now on
  listen dev=D kind=find4|find6|reply4|reply6|http4|http6 addr=A
  find dev=D from=A to=IP if=IF len=N   a find request arrived
  ignored dev=D from=A to=IP if=IF len=N  a datagram other than "VELKR"
  reply dev=D to=A from=A len=N seq=I   one reply sent (seq counts from 1)
  reply-error dev=D to=A error="..."
  flood dev=D to=A sent=N errors=N ms=T   a flood ended (errors: sends that failed)
  http dev=D peer=A local=A request="GET / HTTP/1.1"
  http-response dev=D peer=A status=N   (redirect: also location="..."; reset: status=reset;
                                        malformed: status=malformed len=N; big-headers: also
                                        header-bytes=N)
  http-close dev=D peer=A reason=...
  exit signal=NAME

Exit status: 0 after SIGINT or SIGTERM, 1 when a socket cannot be set up, 2 for a bad
command line.
)";
}

}  // namespace vkdev
