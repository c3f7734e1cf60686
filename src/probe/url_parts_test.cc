#include "probe/url_parts.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ip.h"

namespace vk {
namespace {

struct SplitCase {
  const char* name;
  std::string url;
  const char* scheme;  // nullptr: an error is expected, with err as its whole text
  const char* host;    // compared as an address when it is one
  const char* port;
  const char* err = "";
};

class SplitUrlTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitUrlTest, Splits) {
  const SplitCase& c = GetParam();
  auto r = SplitUrl(c.url);
  if (c.scheme == nullptr) {
    ASSERT_FALSE(r.ok()) << "host " << r.value().host;
    EXPECT_EQ(r.error().text, c.err);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value().scheme, c.scheme);
  auto want = IPAddr::Parse(c.host);
  auto got = IPAddr::Parse(r.value().host);
  if (want) {
    ASSERT_TRUE(got) << r.value().host;
    EXPECT_EQ(got->size(), want->size()) << r.value().host;
    EXPECT_EQ(got->String(), want->String()) << r.value().host;
  } else {
    EXPECT_EQ(r.value().host, c.host);
  }
  EXPECT_EQ(r.value().port, c.port);
}

SplitCase Fails(const char* name, std::string url, const char* err) {
  return {name, std::move(url), nullptr, "", "", err};
}

const char* const kBadPort = "Port number was not a decimal number between 0 and 65535";

INSTANTIATE_TEST_SUITE_P(
    Table, SplitUrlTest,
    ::testing::Values(
        SplitCase{"Ipv4WithPort", "http://198.51.100.7:22091", "http", "198.51.100.7", "22091"},
        SplitCase{"HttpDefaultPort", "http://198.51.100.7/", "http", "198.51.100.7", "80"},
        SplitCase{"EmptyPortIsDefault", "http://h:/", "http", "h", "80"},
        SplitCase{"HttpsDefaultPort", "https://device.example/x", "https", "device.example", "443"},
        SplitCase{"OtherSchemeNoDefault", "socks5h://s", "socks5h", "s", ""},
        SplitCase{"OtherSchemeExplicitPort", "socks5://s:1080", "socks5", "s", "1080"},
        SplitCase{"FtpNoDefault", "ftp://198.51.100.7/", "ftp", "198.51.100.7", ""},
        SplitCase{"LeadingZerosDropped", "http://h:00080", "http", "h", "80"},
        SplitCase{"HighestPort", "http://h:65535", "http", "h", "65535"},
        SplitCase{"CaseFolded", "HtTp://Dev.Example.COM", "http", "dev.example.com", "80"},
        SplitCase{"UserinfoSkipped", "http://u:pw@h:1/x?y#z", "http", "h", "1"},
        SplitCase{"QueryEndsHost", "http://h?x=/y", "http", "h", "80"},
        SplitCase{"FragmentEndsHost", "http://h#x", "http", "h", "80"},
        SplitCase{"EscapedName", "http://ex%41mple.com/", "http", "example.com", "80"},
        SplitCase{"StrayPercentKept", "http://h%zz/", "http", "h%zz", "80"},
        SplitCase{"ShortIpv4", "http://127.1/", "http", "127.0.0.1", "80"},
        SplitCase{"HexOctalIpv4", "http://0x7f.0.0.01/", "http", "127.0.0.1", "80"},
        SplitCase{"Ipv4AsOneNumber", "http://2130706433/", "http", "127.0.0.1", "80"},
        SplitCase{"ThreePartIpv4", "http://1.2.3/", "http", "1.2.0.3", "80"},
        SplitCase{"BadOctalIsName", "http://08.1.1.1/", "http", "08.1.1.1", "80"},
        SplitCase{"TooBigIpv4IsName", "http://256.1.1.1/", "http", "256.1.1.1", "80"},
        SplitCase{"EscapedIpv4IsName", "http://%31%32%37.1/", "http", "127.1", "80"},
        SplitCase{"Ipv6", "http://[::1]:22091", "http", "::1", "22091"},
        SplitCase{"Ipv6Upper", "http://[FE80::A]/", "http", "fe80::a", "80"},
        SplitCase{"Ipv6EscapedZone", "http://[fe80::10%2512]:22091/", "http", "fe80::10", "22091"},
        SplitCase{"Ipv6BareZone", "http://[fe80::1%eth0]/", "http", "fe80::1", "80"},
        SplitCase{"Ipv6Mapped", "http://[::ffff:127.0.0.1]:80", "http", "::ffff:127.0.0.1", "80"},
        SplitCase{"Ipv6Long", "http://[0:0:0::1]/", "http", "::1", "80"},
        SplitCase{"EscapedIpv6", "http://%5b%3a%3a1%5d/", "http", "::1", "80"},
        Fails("NoScheme", "proxy.lan/x", "Bad scheme"),
        Fails("BadSchemeChar", "ht_tp://h", "Bad scheme"),
        Fails("NoSlashes", "http:h", "Unsupported number of slashes following scheme"),
        Fails("FourSlashes", "http:////h", "Unsupported number of slashes following scheme"),
        Fails("NoHost", "http://", "No host part in the URL"),
        Fails("PortOnly", "http://:80", "No host part in the URL"),
        Fails("UserOnly", "http://u@/", "No host part in the URL"),
        Fails("PortNotNumber", "http://p:notaport", kBadPort),
        Fails("PortTooBig", "http://h:65536", kBadPort),
        Fails("PortSigned", "http://h:+80", kBadPort), Fails("TwoPorts", "http://h:1:2/", kBadPort),
        Fails("UnbracketedIpv6", "http://fe80::1/", kBadPort),
        Fails("JunkAfterBracket", "http://[::1]x/", kBadPort),
        Fails("UnclosedIpv6", "http://[zz", "Bad IPv6 address"),
        Fails("NotIpv6", "http://[v1.x]/", "Bad IPv6 address"),
        Fails("Ipv4InBrackets", "http://[1.2.3.4]/", "Bad IPv6 address"),
        Fails("EmptyZone", "http://[fe80::1%]/", "Bad IPv6 address"),
        Fails("EmptyBrackets", "http://[]/", "Bad IPv6 address"),
        Fails("SpaceInHost", "http://a b/", "Bad hostname"),
        Fails("SpaceInBrackets", "http://[::1 ]/", "Bad hostname"),
        Fails("TwoAts", "http://a@b@c/", "Bad hostname"),
        Fails("EscapedSlash", "http://h%2f/", "Bad hostname"),
        Fails("EscapedControl", "http://h%01/", "Bad hostname"),
        Fails("ControlInUser", "http://u\x01@h/", "Bad user"),
        Fails("ControlInPassword", "http://u:p\x01@h/", "Bad password"),
        Fails("SpaceInPath", "http://h/ x", "Bad path"),
        Fails("SpaceInQuery", "http://h/?a b", "Bad query"),
        Fails("SpaceInFragment", "http://h/#a b", "Bad fragment"),
        // A NUL would end the URL early for a C-string parser ("127.0.0.1" instead of a name).
        Fails("EmbeddedNul", std::string("http://127.0.0.1\0.example/", 26),
              "Malformed input to a URL function")),
    [](const ::testing::TestParamInfo<SplitCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vk
