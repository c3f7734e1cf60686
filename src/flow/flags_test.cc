#include "flow/flags.h"

#include <gtest/gtest.h>

#include <limits>

namespace vk {
namespace {

using Args = std::vector<std::string>;

struct GoodCase {
  Args args;
  bool verbose;
  bool info;
  int64_t trys;
};

class ParseFlagsGood : public testing::TestWithParam<GoodCase> {};

TEST_P(ParseFlagsGood, GivesTheValues) {
  const GoodCase& c = GetParam();
  ParsedCommandLine parsed = ParseFlags(c.args);
  ASSERT_TRUE(std::holds_alternative<Flags>(parsed))
      << (std::holds_alternative<FlagError>(parsed) ? std::get<FlagError>(parsed).message
                                                    : "help request");
  const Flags& f = std::get<Flags>(parsed);
  EXPECT_EQ(f.verbose, c.verbose);
  EXPECT_EQ(f.info, c.info);
  EXPECT_EQ(f.tries, c.trys);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFlagsGood,
    testing::Values(
        GoodCase{{}, false, false, 2}, GoodCase{{"-v"}, true, false, 2},
        GoodCase{{"-i"}, false, true, 2}, GoodCase{{"--v", "--i"}, true, true, 2},
        GoodCase{{"-n=5"}, false, false, 5}, GoodCase{{"-n", "5"}, false, false, 5},
        GoodCase{{"--n", "5"}, false, false, 5}, GoodCase{{"--n=5"}, false, false, 5},
        GoodCase{{"-n", "0x10"}, false, false, 16}, GoodCase{{"-n", "010"}, false, false, 8},
        GoodCase{{"-n", "-1"}, false, false, -1}, GoodCase{{"-n", "0"}, false, false, 0},
        // The next argument is the value whatever it begins with.
        GoodCase{{"-n", "-0"}, false, false, 0}, GoodCase{{"-n", "+3", "-v"}, true, false, 3},
        GoodCase{{"-v=false"}, false, false, 2}, GoodCase{{"-v=true", "-i=0"}, true, false, 2},
        GoodCase{{"-v=T", "-i=F"}, true, false, 2},
        // A boolean flag never takes the next argument; "false" ends the flags.
        GoodCase{{"-v", "false", "-i"}, true, false, 2}, GoodCase{{"foo", "-v"}, false, false, 2},
        GoodCase{{"/?", "-v"}, false, false, 2}, GoodCase{{"-", "-v"}, false, false, 2},
        // "--" ends the flags and is dropped; what follows is never looked at.
        GoodCase{{"-i", "--", "-v", "-x"}, false, true, 2},
        GoodCase{{"-n", "3", "--", "-n", "4"}, false, false, 3},
        // Everything after the first non-flag is ignored, errors and help included.
        GoodCase{{"word", "-x", "-h", "---v"}, false, false, 2},
        // The last value wins.
        GoodCase{{"-n", "3", "-n=7"}, false, false, 7},
        GoodCase{{"-v", "-v=false"}, false, false, 2},
        // An "=" inside the value belongs to the value.
        GoodCase{{"-v", "-n", "1", "x=y"}, true, false, 1}));

struct BadCase {
  Args args;
  std::string message;
};

class ParseFlagsBad : public testing::TestWithParam<BadCase> {};

TEST_P(ParseFlagsBad, GivesTheMessage) {
  const BadCase& c = GetParam();
  ParsedCommandLine parsed = ParseFlags(c.args);
  ASSERT_TRUE(std::holds_alternative<FlagError>(parsed));
  EXPECT_EQ(std::get<FlagError>(parsed).message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFlagsBad,
    testing::Values(
        BadCase{{"---v"}, "bad flag syntax: ---v"}, BadCase{{"-=x"}, "bad flag syntax: -=x"},
        BadCase{{"--=x"}, "bad flag syntax: --=x"}, BadCase{{"-="}, "bad flag syntax: -="},
        BadCase{{"-x"}, "flag provided but not defined: -x"},
        BadCase{{"-V"}, "flag provided but not defined: -V"},
        BadCase{{"-HELP"}, "flag provided but not defined: -HELP"},
        BadCase{{"--verbose=1"}, "flag provided but not defined: -verbose"},
        BadCase{{"-v=", "-i"}, "invalid boolean value \"\" for -v: parse error"},
        BadCase{{"-i=yes"}, "invalid boolean value \"yes\" for -i: parse error"},
        BadCase{{"-i=tRUE"}, "invalid boolean value \"tRUE\" for -i: parse error"},
        BadCase{{"-n"}, "flag needs an argument: -n"},
        BadCase{{"-v", "--n"}, "flag needs an argument: -n"},
        BadCase{{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
        BadCase{{"-n", "-v"}, "invalid value \"-v\" for flag -n: parse error"},
        BadCase{{"-n", "--"}, "invalid value \"--\" for flag -n: parse error"},
        BadCase{{"-n="}, "invalid value \"\" for flag -n: parse error"},
        BadCase{{"-n", "9223372036854775808"},
                "invalid value \"9223372036854775808\" for flag -n: value out of range"},
        BadCase{{"-n", "a\"b\\c\n"}, "invalid value \"a\\\"b\\\\c\\n\" for flag -n: parse error"},
        // The first error wins, and flags before it do not matter.
        BadCase{{"-v", "-x", "-n"}, "flag provided but not defined: -x"},
        BadCase{{"-x", "-h"}, "flag provided but not defined: -x"}));

TEST(ParseFlagsHelp, HelpRequestWhateverCameBefore) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"}, Args{"-help=x"},
                           Args{"-h=false"}, Args{"-v", "-h", "-x"}, Args{"-n", "4", "--help"}}) {
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(ParseFlags(args))) << args.back();
  }
}

TEST(UsageText, IsTheListingByteForByte) {
  EXPECT_EQ(UsageText("./build/vkfind"),
            "Usage of ./build/vkfind:\n"
            "  -i\tShow all devices (dont launch web page)\n"
            "  -n int\n"
            "    \tNumber of retries (default 2)\n"
            "  -v\tVerbose show more information\n");
}

struct NumberCase {
  std::string text;
  int64_t value;  // meaningful when error is empty
  std::string error;
};

class WholeNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumber, Parses) {
  const NumberCase& c = GetParam();
  Result<int64_t> r = ParseWholeNumber(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text;
    EXPECT_EQ(r.value(), c.value) << c.text;
  } else {
    ASSERT_FALSE(r.ok()) << c.text << " gave " << r.value();
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
}

const int64_t kMax = std::numeric_limits<int64_t>::max();
const int64_t kMin = std::numeric_limits<int64_t>::min();
const char* const kSyntax = "parse error";
const char* const kRange = "value out of range";

INSTANTIATE_TEST_SUITE_P(
    Forms, WholeNumber,
    testing::Values(
        NumberCase{"0", 0, ""}, NumberCase{"7", 7, ""}, NumberCase{"+7", 7, ""},
        NumberCase{"-7", -7, ""}, NumberCase{"-0", 0, ""}, NumberCase{"0x1f", 31, ""},
        NumberCase{"0X1F", 31, ""}, NumberCase{"-0xA", -10, ""}, NumberCase{"0o17", 15, ""},
        NumberCase{"0O17", 15, ""}, NumberCase{"017", 15, ""}, NumberCase{"00", 0, ""},
        NumberCase{"0b101", 5, ""}, NumberCase{"0B11", 3, ""}, NumberCase{"1_000", 1000, ""},
        NumberCase{"0x_1f", 31, ""}, NumberCase{"0b_1_0", 2, ""}, NumberCase{"0_7", 7, ""},
        NumberCase{"-1_2", -12, ""},
        // Badly formed.
        NumberCase{"", 0, kSyntax}, NumberCase{"+", 0, kSyntax}, NumberCase{"-", 0, kSyntax},
        NumberCase{"--1", 0, kSyntax}, NumberCase{"+-1", 0, kSyntax}, NumberCase{" 1", 0, kSyntax},
        NumberCase{"1 ", 0, kSyntax}, NumberCase{"1.0", 0, kSyntax}, NumberCase{"1e3", 0, kSyntax},
        NumberCase{"abc", 0, kSyntax}, NumberCase{"08", 0, kSyntax}, NumberCase{"0o8", 0, kSyntax},
        NumberCase{"0b2", 0, kSyntax}, NumberCase{"0xg", 0, kSyntax}, NumberCase{"0x", 0, kSyntax},
        NumberCase{"0o", 0, kSyntax}, NumberCase{"0b", 0, kSyntax}, NumberCase{"0x_", 0, kSyntax},
        NumberCase{"_1", 0, kSyntax}, NumberCase{"-_1", 0, kSyntax}, NumberCase{"1_", 0, kSyntax},
        NumberCase{"1__0", 0, kSyntax}, NumberCase{"0x__1", 0, kSyntax},
        NumberCase{"0_x1", 0, kSyntax}, NumberCase{"0d10", 0, kSyntax},
        NumberCase{"1\xff", 0, kSyntax}, NumberCase{std::string("1\0", 2), 0, kSyntax},
        // A long value of the wrong form is a parse error, not a range error.
        NumberCase{"99999999999999999999999x", 0, kSyntax},
        NumberCase{"99999999999999999999999_", 0, kSyntax},
        NumberCase{"0xffffffffffffffffffffg", 0, kSyntax},
        // The signed 64-bit range, both ends, in every base.
        NumberCase{"9223372036854775807", kMax, ""}, NumberCase{"+9223372036854775807", kMax, ""},
        NumberCase{"-9223372036854775808", kMin, ""}, NumberCase{"9223372036854775808", 0, kRange},
        NumberCase{"-9223372036854775809", 0, kRange},
        NumberCase{"18446744073709551616", 0, kRange},
        NumberCase{"99999999999999999999999", 0, kRange},
        NumberCase{"0x7fffffffffffffff", kMax, ""}, NumberCase{"-0x8000000000000000", kMin, ""},
        NumberCase{"0x8000000000000000", 0, kRange},
        NumberCase{"0x1_0000_0000_0000_0000", 0, kRange},
        NumberCase{"0777777777777777777777", kMax, ""},
        NumberCase{"-01000000000000000000000", kMin, ""},
        NumberCase{"01000000000000000000000", 0, kRange},
        NumberCase{"0b" + std::string(63, '1'), kMax, ""},
        NumberCase{"-0b1" + std::string(63, '0'), kMin, ""},
        NumberCase{"0b1" + std::string(63, '0'), 0, kRange},
        NumberCase{"00000000000000000000000000000000000001", 1, ""}));

TEST(BoolValue, AcceptsExactlyTheTwelveWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Result<bool> r = ParseBoolValue(t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_TRUE(r.value()) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    Result<bool> r = ParseBoolValue(f);
    ASSERT_TRUE(r.ok()) << f;
    EXPECT_FALSE(r.value()) << f;
  }
  for (const char* bad : {"", "yes", "no", "tRue", "TRue", "01", " true", "true ", "2", "on"}) {
    Result<bool> r = ParseBoolValue(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text, "parse error");
  }
}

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
