#include "common/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vk {
namespace {

struct TextCase {
  std::string in;
  std::string out;
};

TEST(TextTest, TrimTakesAsciiWhiteSpaceFromBothEndsOnly) {
  const TextCase cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" \t\r\n\v\fa b\f\v\n\r\t ", "a b"},
      {"a\tb", "a\tb"},
      // A no-break space (Latin-1 and UTF-8) and a NUL are not white space.
      {"\xa0x\xa0", "\xa0x\xa0"},
      {"\xc2\xa0x", "\xc2\xa0x"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const TextCase& c : cases) EXPECT_EQ(Trim(c.in), c.out) << c.in;
}

TEST(TextTest, LowerChangesTheLettersAToZOnly) {
  const TextCase cases[] = {
      {"", ""},
      {"HTTP://Example.ORG:80/", "http://example.org:80/"},
      // The neighbours of A and Z, digits and bytes above 127 (Latin-1 and UTF-8 capitals) stay.
      {"@AZ[`az{09", "@az[`az{09"},
      {"\xc4\xd6\xdc", "\xc4\xd6\xdc"},
      {"\xc3\x84", "\xc3\x84"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(Lower(c.in), c.out) << c.in;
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

}  // namespace
}  // namespace vk
