#include "common/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vk
