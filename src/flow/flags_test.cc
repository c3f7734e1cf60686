#include "flow/flags.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

using Args = std::vector<std::string>;

struct GoodCase {
  Args args;
  bool verbose;
  bool info;
  int64_t attempts;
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
  EXPECT_EQ(f.attempts, c.attempts);
}

// Numbers follow C prefixes: "0x10" gives 16 and "010" is octal, giving 8. "/?" and a lone "-"
// count as non-flags, so the "-v" after them is not read and verbose stays false.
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

// The message is compared whole, so a change of wording, quoting or dash count in the parser fails
// here.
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

// Messages name the flag with one dash and without its value: "--verbose=1" is reported as
// "-verbose". "-n" takes "-v" or "--" as its value and then fails to parse it, while "-v=" is an
// error rather than a plain "-v". 9223372036854775808 is one more than int64_t can hold, hence a
// range error instead of a parse error. Quotes, backslashes and line feeds in a value come out
// escaped, which keeps the message on one line.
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

// Help wins over a bad flag that follows it, as in "-v -h -x", but not over one before it, which
// the "-x -h" row above covers. A value changes nothing: "-h=false" still asks for help.
TEST(ParseFlagsHelp, HelpRequestWhateverCameBefore) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"}, Args{"-help=x"},
                           Args{"-h=false"}, Args{"-v", "-h", "-x"}, Args{"-n", "4", "--help"}}) {
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(ParseFlags(args))) << args.back();
  }
}

// The "default 2" in this text is the initial value of Flags::tries, so the two must change
// together.
TEST(UsageText, IsTheListingByteForByte) {
  EXPECT_EQ(UsageText("./build/vkfind"),
            "Usage of ./build/vkfind:\n"
            "  -i\tShow all devices (dont launch web page)\n"
            "  -n int\n"
            "    \tNumber of retries (default 2)\n"
            "  -v\tVerbose show more information\n");
}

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
  // Near misses: mixed case, surrounding spaces, a leading zero and other common yes/no words. No
  // trimming or case folding may creep into the parser.
  for (const char* bad : {"", "yes", "no", "tRue", "TRue", "01", " true", "true ", "2", "on"}) {
    Result<bool> r = ParseBoolValue(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text, "parse error");
  }
}

}  // namespace
}  // namespace vk
