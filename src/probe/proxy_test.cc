#include "probe/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace vk {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup Lookup(const Env& env) {
  return [&env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

struct Case {
  const char* name;
  Env env;
  const char* url;
  const char* want;  // proxy URL, "" for direct, or "ERR:" followed by a part of the error text
};

class ProxyForURLTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProxyForURLTest, Chooses) {
  const Case& c = GetParam();
  auto r = ProxyForURL(Lookup(c.env), c.url);
  std::string want = c.want;
  if (want.starts_with("ERR:")) {
    ASSERT_FALSE(r.ok()) << "got " << r.value().value_or("direct");
    EXPECT_NE(r.error().text.find(want.substr(4)), std::string::npos) << r.error().text;
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value().value_or(""), want);
}

const Env kHttpP = {{"HTTP_PROXY", "http://proxy:3128"}};

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyForURLTest,
    ::testing::Values(
        Case{"NoVariables", {}, "http://198.51.100.7:22091", ""},
        Case{"HttpProxyForHttp", kHttpP, "http://198.51.100.7:22091", "http://proxy:3128"},
        Case{"HttpProxyNotForHttps", kHttpP, "https://198.51.100.7/", ""},
        Case{"LowerCaseHttp",
             {{"http_proxy", "http://low:1"}},
             "http://198.51.100.7",
             "http://low:1"},
        Case{"UpperWins",
             {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
             "http://198.51.100.7",
             "http://up:1"},
        Case{"EmptyUpperFallsBack",
             {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
             "http://198.51.100.7",
             "http://low:1"},
        Case{"HttpsProxyForHttps",
             {{"HTTPS_PROXY", "http://sp:8080"}},
             "https://198.51.100.7/x",
             "http://sp:8080"},
        Case{"LowerHttps",
             {{"https_proxy", "https://sp:8443"}},
             "https://device.example",
             "https://sp:8443"},
        Case{"HttpsProxyNotForHttp", {{"HTTPS_PROXY", "http://sp:1"}}, "http://198.51.100.7", ""},
        Case{"NoSchemeMeansHttp",
             {{"HTTP_PROXY", "proxy.lan:3128"}},
             "http://198.51.100.7",
             "http://proxy.lan:3128"},
        Case{"NoSchemeNumeric",
             {{"HTTP_PROXY", "10.0.0.1:3128"}},
             "http://198.51.100.7",
             "http://10.0.0.1:3128"},
        Case{"Socks5Kept",
             {{"HTTP_PROXY", "socks5://s:1080"}},
             "http://198.51.100.7",
             "socks5://s:1080"},
        Case{"UnsupportedScheme",
             {{"HTTP_PROXY", "ftp://p:21"}},
             "http://198.51.100.7",
             "ERR:unsupported proxy scheme"},
        Case{"GarbledProxy",
             {{"HTTP_PROXY", "http://p:notaport"}},
             "http://198.51.100.7",
             "ERR:invalid proxy address"},
        Case{"Loopback4", kHttpP, "http://127.0.0.1:8080", ""},
        Case{"Loopback4Other", kHttpP, "http://127.9.9.9", ""},
        Case{"Loopback6", kHttpP, "http://[::1]:22091", ""},
        Case{"LoopbackMapped", kHttpP, "http://[::ffff:127.0.0.1]:80", ""},
        Case{"Localhost", kHttpP, "http://localhost:80/", ""},
        Case{"LocalhostUpper", kHttpP, "http://LOCALHOST/", ""},
        Case{"LinkLocal6Proxied", kHttpP, "http://[fe80::1]:22091", "http://proxy:3128"},
        Case{"ShortLoopback4", kHttpP, "http://127.1/", ""},
        Case{"NumericLoopback4", kHttpP, "http://2130706433/", ""},
        Case{"Loopback6Upper", kHttpP, "http://[0:0::1]/", ""},
        Case{"CgiRefusesHttpProxy",
             {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
             "http://198.51.100.7",
             "ERR:refusing to use HTTP_PROXY value in CGI environment"},
        Case{"CgiRefusesLowerToo",
             {{"http_proxy", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
             "http://198.51.100.7",
             "ERR:CGI"},
        Case{"CgiAllowsHttps",
             {{"HTTPS_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
             "https://198.51.100.7",
             "http://p:1"},
        Case{"CgiWithoutProxyIsDirect", {{"REQUEST_METHOD", "GET"}}, "http://198.51.100.7", ""},
        Case{"NoProxyStar", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "http://198.51.100.7", ""},
        Case{"NoProxyIP",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "198.51.100.7"}},
             "http://198.51.100.7:22091",
             ""},
        Case{"NoProxyOtherIP",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "198.51.100.8"}},
             "http://198.51.100.7:22091",
             "http://p:1"},
        Case{"NoProxyIPPortMatches",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "198.51.100.7:22091"}},
             "http://198.51.100.7:22091",
             ""},
        Case{"NoProxyIPPortDiffers",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "198.51.100.7:80"}},
             "http://198.51.100.7:22091",
             "http://p:1"},
        Case{"NoProxyDefaultPort",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "198.51.100.7:80"}},
             "http://198.51.100.7/",
             ""},
        Case{"NoProxyCidr4",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "198.51.100.0/24"}},
             "http://198.51.100.7",
             ""},
        Case{"NoProxyCidr4Outside",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "198.51.100.0/25"}},
             "http://198.51.100.200",
             "http://p:1"},
        Case{"NoProxyCidr4Full",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "198.51.100.10/32"}},
             "http://198.51.100.10:22091",
             ""},
        Case{"NoProxyCidr4FullNeighbour",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "198.51.100.10/32"}},
             "http://198.51.100.11:22091",
             "http://p:1"},
        Case{"NoProxyCidr4Zero",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "0.0.0.0/0"}},
             "http://203.0.113.5",
             ""},
        Case{"NoProxyCidr4TooLongIsNoBlock",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "198.51.100.10/33"}},
             "http://198.51.100.10",
             "http://p:1"},
        Case{"NoProxyCidr6Full",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "fe80::10/128"}},
             "http://[fe80::10]:22091",
             ""},
        Case{"NoProxyCidr6FullNeighbour",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "fe80::10/128"}},
             "http://[fe80::11]:22091",
             "http://p:1"},
        Case{"NoProxyCidr6TooLongIsNoBlock",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "fe80::10/129"}},
             "http://[fe80::10]:22091",
             "http://p:1"},
        Case{"NoProxyCidr6",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "fe80::/10"}},
             "http://[fe80::1]:22091",
             ""},
        Case{"NoProxyIP6",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "fe80::1"}},
             "http://[fe80::1]:22091",
             ""},
        Case{"NoProxyIP6WithZone",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "fe80::10"}},
             "http://[FE80::10%2512]:22091/",
             ""},
        Case{"NoProxyCidr6WithZone",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "fe80::/10"}},
             "http://[fe80::10%2512]:22091/",
             ""},
        Case{"NoProxyIP6Bracketed",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "[fe80::1]:22091"}},
             "http://[fe80::1]:22091",
             ""},
        Case{"NoProxyMappedMatchesV4",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "198.51.100.7"}},
             "http://[::ffff:198.51.100.7]/",
             ""},
        Case{"NoProxyDomainSuffix",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}},
             "http://dev.example.com",
             ""},
        Case{"NoProxyDotDomainNotBare",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}},
             "http://example.com",
             "http://p:1"},
        Case{"NoProxyBareDomainMatchesItself",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}},
             "http://example.com",
             ""},
        Case{"NoProxyBareDomainMatchesSub",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}},
             "http://a.b.example.com",
             ""},
        Case{"NoProxyDomainNotPartialLabel",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}},
             "http://notexample.com",
             "http://p:1"},
        Case{"NoProxyStarDot",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*.example.com"}},
             "http://x.example.com",
             ""},
        Case{"NoProxyDomainPort",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com:8080"}},
             "http://example.com:8080",
             ""},
        Case{"NoProxyDomainPortDiffers",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com:8080"}},
             "http://example.com",
             "http://p:1"},
        Case{"NoProxyCaseAndSpaces",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", " other.org , EXAMPLE.com "}},
             "http://Dev.Example.COM",
             ""},
        Case{"NoProxyEscapedHost",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}},
             "http://ex%41mple.com/",
             ""},
        Case{"NoProxyCidrShortIP",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "198.51.100.0/24"}},
             "http://198.51.25607/",
             ""},
        Case{"NoProxyDomainNeverMatchesIP",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "100.7"}},
             "http://198.51.100.7",
             "http://p:1"},
        Case{"LowerNoProxy",
             {{"HTTP_PROXY", "p:1"}, {"no_proxy", "198.51.100.7"}},
             "http://198.51.100.7",
             ""},
        Case{"UpperNoProxyWins",
             {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "other"}, {"no_proxy", "198.51.100.7"}},
             "http://198.51.100.7",
             "http://p:1"},
        Case{"OtherSchemeDirect", kHttpP, "ftp://198.51.100.7/", ""},
        Case{"BadUrl", kHttpP, "http://[zz", "ERR:invalid URL \"http://[zz\": Bad IPv6 address"},
        Case{"GarbledProxyReason",
             {{"HTTP_PROXY", "p:99999"}},
             "http://198.51.100.7",
             "ERR:invalid proxy address \"p:99999\": Port number was not a decimal number"},
        Case{"EmptyHostProxy",
             {{"HTTP_PROXY", "http://:3128"}},
             "http://198.51.100.7",
             "ERR:No host part in the URL"},
        Case{"UnbracketedIpv6Url", kHttpP, "http://fe80::1/", "ERR:invalid URL"}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The proxy's use names the variable as the user spelled it and its value as given; a direct
// connection leaves the use alone, however a proxy variable is set.
TEST(ProxyForURLTest, TellsWhichVariableNamedTheProxy) {
  struct UseCase {
    Env env;
    const char* url;
    const char* variable;  // "" when the request goes directly
    const char* address;
  };
  const UseCase cases[] = {
      {{{"http_proxy", "192.0.2.1:3128"}},
       "http://198.51.100.7:22091",
       "http_proxy",
       "192.0.2.1:3128"},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http://198.51.100.7",
       "HTTP_PROXY",
       "http://up:1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://s:8"}},
       "https://198.51.100.7/",
       "https_proxy",
       "http://s:8"},
      {{{"http_proxy", "http://p:1"}, {"NO_PROXY", "198.51.100.0/24"}},
       "http://198.51.100.7",
       "",
       ""},
      {{{"http_proxy", "http://p:1"}}, "http://127.0.0.1:22091", "", ""},
  };
  for (const UseCase& c : cases) {
    ProxyUse use{"unset", "unset"};
    auto r = ProxyForURL(Lookup(c.env), c.url, &use);
    ASSERT_TRUE(r.ok()) << r.error().text;
    if (c.variable[0] == '\0') {
      EXPECT_FALSE(r.value().has_value()) << c.url;
      EXPECT_EQ(use.variable, "unset") << c.url;
      continue;
    }
    EXPECT_EQ(use.variable, c.variable) << c.url;
    EXPECT_EQ(use.address, c.address) << c.url;
  }
}

TEST(ProxyEnvTest, SnapshotKeepsOnlyProxyVariables) {
  Env env = {{"HTTP_PROXY", "a"}, {"no_proxy", "b"}, {"PATH", "/bin"}};
  ProxyEnv snap = ProxyEnv::From(Lookup(env));
  EXPECT_EQ(snap.Get("HTTP_PROXY"), "a");
  EXPECT_EQ(snap.Get("no_proxy"), "b");
  EXPECT_EQ(snap.Get("PATH"), "");
  EXPECT_EQ(snap.Get("HTTPS_PROXY"), "");
}

}  // namespace
}  // namespace vk
