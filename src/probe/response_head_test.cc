#include "probe/response_head.h"

#include <gtest/gtest.h>

#include <vector>

namespace vk {
namespace {

struct HeadCase {
  const char* name;
  std::vector<std::string> lines;
  int completesAt;  // index of the line that ends the final block, -1: never
  int status;
  std::string location;
  bool redirect;
};

class ResponseHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHeadTest, Follows) {
  const HeadCase& c = GetParam();
  ResponseHead h;
  int at = -1;
  for (size_t i = 0; i < c.lines.size(); i++) {
    if (h.Feed(c.lines[i])) {
      EXPECT_EQ(at, -1) << "completed twice";
      at = static_cast<int>(i);
    }
  }
  EXPECT_EQ(at, c.completesAt);
  EXPECT_EQ(h.complete(), c.completesAt >= 0);
  EXPECT_EQ(h.status(), c.status);
  EXPECT_EQ(h.location(), c.location);
  EXPECT_EQ(h.IsRedirect(), c.redirect);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResponseHeadTest,
    ::testing::Values(
        HeadCase{"Ok", {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"}, 2, 200, "", false},
        HeadCase{"NotFound", {"HTTP/1.1 404 Not Found\r\n", "\r\n"}, 1, 404, "", false},
        HeadCase{"NoReason", {"HTTP/1.0 500\r\n", "\r\n"}, 1, 500, "", false},
        HeadCase{"Http2", {"HTTP/2 204 \r\n", "\r\n"}, 1, 204, "", false},
        HeadCase{"BareLineFeeds", {"HTTP/1.1 200 OK\n", "X: y\n", "\n"}, 2, 200, "", false},
        HeadCase{"HeadersNotEnded", {"HTTP/1.1 200 OK\r\n", "Server: x\r\n"}, -1, 200, "", false},
        HeadCase{"InterimThenFinal",
                 {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
                 3,
                 200,
                 "",
                 false},
        HeadCase{"EarlyHintsLocationDropped",
                 {"HTTP/1.1 103 Early Hints\r\n", "Location: /hint\r\n", "\r\n",
                  "HTTP/1.1 200 OK\r\n", "\r\n"},
                 4,
                 200,
                 "",
                 false},
        HeadCase{"Redirect",
                 {"HTTP/1.1 302 Found\r\n", "location:  /next \r\n", "\r\n"},
                 2,
                 302,
                 "/next",
                 true},
        HeadCase{"FirstLocationKept",
                 {"HTTP/1.1 301 Moved\r\n", "Location: /a\r\n", "Location: /b\r\n", "\r\n"},
                 3,
                 301,
                 "/a",
                 true},
        HeadCase{"SeeOther",
                 {"HTTP/1.1 303 See Other\r\n", "Location: /a\r\n", "\r\n"},
                 2,
                 303,
                 "/a",
                 true},
        HeadCase{"TemporaryRedirect",
                 {"HTTP/1.1 307 Temporary Redirect\r\n", "Location: /b\r\n", "\r\n"},
                 2,
                 307,
                 "/b",
                 true},
        HeadCase{"PermanentRedirect",
                 {"HTTP/1.1 308 Permanent Redirect\r\n", "Location: /c\r\n", "\r\n"},
                 2,
                 308,
                 "/c",
                 true},
        HeadCase{"OtherThreeHundredIsFinal",
                 {"HTTP/1.1 300 Multiple Choices\r\n", "Location: /d\r\n", "\r\n"},
                 2,
                 300,
                 "/d",
                 false},
        HeadCase{"RedirectWithoutLocation", {"HTTP/1.1 307 T\r\n", "\r\n"}, 1, 307, "", false},
        HeadCase{"NotModifiedIsNoRedirect",
                 {"HTTP/1.1 304 NM\r\n", "Location: /x\r\n", "\r\n"},
                 1 + 1,
                 304,
                 "/x",
                 false},
        HeadCase{"AfterFinalIgnored",
                 {"HTTP/1.1 200 OK\r\n", "\r\n", "HTTP/1.1 302 F\r\n", "Location: /z\r\n", "\r\n"},
                 1,
                 200,
                 "",
                 false}),
    [](const ::testing::TestParamInfo<HeadCase>& p) { return std::string(p.param.name); });

TEST(ResponseHeadLimits, OverlongLocationIsNotKept) {
  ResponseHead h;
  h.Feed("HTTP/1.1 302 Found\r\n");
  h.Feed("Location: /" + std::string(kMaxLocationBytes, 'a') + "\r\n");
  EXPECT_TRUE(h.Feed("\r\n"));
  EXPECT_TRUE(h.locationTooLong());
  EXPECT_TRUE(h.location().empty());
  EXPECT_TRUE(h.IsRedirect());  // still a redirect, which the exchange refuses to follow
}

// The limit is on the value itself, without the header's name and surrounding spaces: a value of
// exactly kMaxLocationBytes is kept, one byte more is not.
TEST(ResponseHeadLimits, LocationLimitIsExact) {
  struct {
    size_t valueBytes;
    bool kept;
  } cases[] = {{kMaxLocationBytes - 1, true}, {kMaxLocationBytes, true},
               {kMaxLocationBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.valueBytes);
    const std::string value = "/" + std::string(c.valueBytes - 1, 'a');
    ResponseHead h;
    h.Feed("HTTP/1.1 302 Found\r\n");
    h.Feed("Location:  " + value + " \r\n");
    EXPECT_TRUE(h.Feed("\r\n"));
    EXPECT_EQ(h.locationTooLong(), !c.kept);
    EXPECT_EQ(h.location(), c.kept ? value : "");
    EXPECT_TRUE(h.IsRedirect());
  }
}

struct RedirectCase {
  const char* name;
  const char* base;
  const char* location;
  const char* want;  // resolved URL, or "ERR:" and a part of the error
};

class ResolveRedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(ResolveRedirectTest, Resolves) {
  const RedirectCase& c = GetParam();
  auto r = ResolveRedirect(c.base, c.location);
  std::string want = c.want;
  if (want.starts_with("ERR:")) {
    ASSERT_FALSE(r.ok()) << r.value();
    EXPECT_NE(r.error().text.find(want.substr(4)), std::string::npos) << r.error().text;
  } else {
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value(), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveRedirectTest,
    ::testing::Values(
        RedirectCase{"AbsolutePath", "http://10.0.0.1:8080", "/DISCOVER.html",
                     "http://10.0.0.1:8080/DISCOVER.html"},
        RedirectCase{"Relative", "http://10.0.0.1/a/b", "c", "http://10.0.0.1/a/c"},
        RedirectCase{"DotDot", "http://10.0.0.1/a/b/c", "../d", "http://10.0.0.1/a/d"},
        RedirectCase{"Absolute", "http://10.0.0.1/", "https://dev.example/x",
                     "https://dev.example/x"},
        RedirectCase{"SchemeRelative", "http://10.0.0.1/", "//10.0.0.2:81/y",
                     "http://10.0.0.2:81/y"},
        RedirectCase{"IPv6Base", "http://[fe80::1]:22091", "/p", "http://[fe80::1]:22091/p"},
        RedirectCase{"UpperCaseScheme", "http://10.0.0.1/", "HTTPS://10.0.0.2:443/x",
                     "https://10.0.0.2:443/x"},
        RedirectCase{"DotDotWithQuery", "http://10.0.0.1/a/b/c?q=1", "../d?z",
                     "http://10.0.0.1/a/d?z"},
        RedirectCase{"DotDotAboveRoot", "http://10.0.0.1/a/b/c", "../../../../d",
                     "http://10.0.0.1/d"},
        RedirectCase{"Dot", "http://10.0.0.1/a/b/c", "./", "http://10.0.0.1/a/b/"},
        RedirectCase{"QueryOnly", "http://10.0.0.1/a/b/c?q=1", "?r=2", "http://10.0.0.1/a/b/c?r=2"},
        RedirectCase{"FragmentOnly", "http://10.0.0.1/a/b/c?q=1", "#frag",
                     "http://10.0.0.1/a/b/c?q=1#frag"},
        RedirectCase{"PathAndFragment", "http://10.0.0.1/a/b/c?q=1", "/p#frag",
                     "http://10.0.0.1/p#frag"},
        RedirectCase{"Ftp", "http://10.0.0.1/", "ftp://10.0.0.1/f",
                     "ERR:unsupported protocol scheme \"ftp\""},
        RedirectCase{"File", "http://10.0.0.1/", "file:///etc/passwd",
                     "ERR:unsupported protocol scheme \"file\""},
        RedirectCase{"Unknown", "http://10.0.0.1/", "myapp://open", "ERR:unsupported protocol"},
        RedirectCase{"OpaqueScheme", "http://10.0.0.1/", "javascript:alert(1)",
                     "ERR:\"javascript:alert(1)\""},
        RedirectCase{"Garbled", "http://10.0.0.1/", "http://[zz/", "ERR:failed to parse Location"}),
    [](const ::testing::TestParamInfo<RedirectCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vk
