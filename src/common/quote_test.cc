#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace vk {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

class QuoteText : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteText, Escapes) {
  EXPECT_EQ(Quote(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteText,
    testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{"abc 1", R"("abc 1")"},
        QuoteCase{R"(a"b\c)", R"("a\"b\\c")"}, QuoteCase{"'`", R"("'`")"},
        QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
        // Printable UTF-8 stays as it is, U+FFFD included.
        QuoteCase{"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
                  "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
        // Each byte of invalid UTF-8 on its own.
        QuoteCase{"\xff\xfe", R"("\xff\xfe")"}, QuoteCase{"\x80", R"("\x80")"},
        QuoteCase{"a\xc3", R"("a\xc3")"}, QuoteCase{"\xc3(", R"("\xc3(")"},
        QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
        QuoteCase{"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong "/"
        QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
        QuoteCase{"\xe2\x82", R"("\xe2\x82")"},                  // cut short
        // Valid but not printable: C1 controls, separators, format characters, private use.
        QuoteCase{"\xc2\x85", R"("\u0085")"}, QuoteCase{"\xc2\xa0", R"("\u00a0")"},
        QuoteCase{"\xc2\xad", R"("\u00ad")"}, QuoteCase{"\xe2\x80\x8b", R"("\u200b")"},
        QuoteCase{"\xe2\x80\xae", R"("\u202e")"}, QuoteCase{"\xe2\x80\xa8", R"("\u2028")"},
        QuoteCase{"\xef\xbb\xbf", R"("\ufeff")"}, QuoteCase{"\xe3\x80\x80", R"("\u3000")"},
        QuoteCase{"\xee\x80\x80", R"("\ue000")"}, QuoteCase{"\xef\xbf\xbf", R"("\uffff")"},
        QuoteCase{"\xf3\xa0\x80\x81", R"("\U000e0001")"},
        QuoteCase{"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"}));

}  // namespace
}  // namespace vk
