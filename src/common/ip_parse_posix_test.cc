/*
 * Checks IPAddr::Parse against inet_pton as the reference, first on a fixed table of edge cases
 * and then on randomly edited valid addresses. Both tests pass each text to ExpectSameAsLibc,
 * which asks Reference and Parse and compares acceptance first, then the address value.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "common/ip.h"

namespace vk {
namespace {

// The address parser is our own (the Windows build has no inet_pton of the same strictness);
// it must accept and reject exactly what the C library's inet_pton does.
std::optional<IPAddr> Reference(const std::string& s) {
  uint8_t b[16];
  if (s.find(':') == std::string::npos) {
    // inet_pton returns 1 only on success; 0 means the text is not a valid address and -1 an
    // unsupported family, so both count as refused.
    if (inet_pton(AF_INET, s.c_str(), b) == 1) return IPAddr::FromBytes(b, 4);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) return IPAddr::FromBytes(b, 16);
  return std::nullopt;
}

void ExpectSameAsLibc(const std::string& s) {
  auto want = Reference(s);
  auto got = IPAddr::Parse(s);
  // Leaves this helper when only one side accepts, so that got is dereferenced below only when it
  // holds a value.
  ASSERT_EQ(got.has_value(), want.has_value()) << "\"" << s << "\"";
  if (want) {
    EXPECT_TRUE(*got == *want) << "\"" << s << "\"";
  }
}

TEST(IPParseAgainstLibcTest, Table) {
  const char* cases[] = {
      "0.0.0.0",
      "255.255.255.255",
      "1.2.3.4",
      "01.2.3.4",
      "1.2.3.04",
      "256.1.1.1",
      "1.2.3",
      "1.2.3.4.",
      ".1.2.3.4",
      "1..2.3",
      "1.2.3.4.5",
      "1.2.3.-4",
      "1.2.3.4 ",
      " 1.2.3.4",
      "1.2.3.1000",
      "0x1.2.3.4",
      "1.2.3.a",
      "::",
      "::1",
      "1::",
      "1:",
      ":1",
      ":::",
      "1:::2",
      "1::2::3",
      "::ffff:1.2.3.4",
      "::1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "::1.2.3",
      "::1.2.3.4:5",
      "::01.2.3.4",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7::",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7",
      "::1:2:3:4:5:6:7:8",
      "1::2:3:4:5:6:7",
      "12345::",
      "0000:0000::",
      "00000::",
      "fFfF::AbCd",
      "g::",
      "fe80::1%eth0",
      "[::1]",
      "1.2.3.4:80",
      "::ffff:256.1.1.1",
      "::1.2.3.4.",
      "1:2:3:4:5:6:7:8:",
      ":1:2:3:4:5:6:7",
      "::ffff:1.2.3.4:1",
  };
  for (const char* c : cases) ExpectSameAsLibc(c);
}

// Valid texts with one to three random edits (insert, delete, replace), so that most cases sit
// right at the border between accepted and refused.
TEST(IPParseAgainstLibcTest, EditedValidTexts) {
  // The fixed seed makes the run repeatable: a failing text turns up again on the next run.
  std::mt19937 rng(22091);
  const std::string alphabet = "0123456789abcdefABCDEFg:.";
  const char* seeds[] = {
      "192.0.2.10", "::ffff:192.0.2.10",   "fe80::1",   "2001:db8:0:0:1:0:0:1", "1:2:3:4:5:6:7:8",
      "::",         "1:2:3:4:5:6:1.2.3.4", "ff02::564b"};
  int accepted = 0;
  for (int i = 0; i < 100000; i++) {
    std::string s = seeds[rng() % std::size(seeds)];
    for (auto edits = 1 + rng() % 3; edits > 0; edits--) {
      // at may equal s.size(): an insertion then appends, while the erase and replace cases leave
      // the text as it is, which also covers an empty s.
      size_t at = rng() % (s.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          s.insert(s.begin() + at, c);
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1);
          break;
        default:
          if (at < s.size()) s[at] = c;
          break;
      }
    }
    ExpectSameAsLibc(s);
    // A failed ASSERT_EQ in the helper returns only from the helper, so the loop must stop itself.
    if (HasFailure()) return;
    accepted += Reference(s).has_value();
  }
  EXPECT_GT(accepted, 1000) << "the edits should leave many texts valid";
}

}  // namespace
}  // namespace vk
