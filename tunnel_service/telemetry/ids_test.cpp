/*
 * Checks formatUuid() on fixed bytes, then the shape of the randomly made ids.
 */
#include "telemetry/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace orv::telemetry {
namespace {

TEST(IDs, FormatUUIDSetsVersionAndVariant) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // All zeros show that the version and variant bits get set, all ones that the other bits survive
  // and the surplus ones are cleared. The counting bytes show the order: 06 becomes 46, and 08
  // becomes 88.
  const Case cases[] = {
      {std::string(16, '\0'), "00000000-0000-4000-8000-000000000000"},
      {std::string(16, '\xff'), "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16),
       "00010203-0405-4607-8809-0a0b0c0d0e0f"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.bytes.size(), 16u);
    EXPECT_EQ(formatUuid(c.bytes), c.want);
  }
}

TEST(IDs, Forms) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex line("l-" + std::string("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  const std::regex batch("b-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = newUuid(), l = newLineId(), b = newBatchId(), a = newAttemptId(), s = newSessionId();
    // regex_match() needs the whole text to fit, so extra characters fail too.
    EXPECT_TRUE(std::regex_match(u, uuid)) << u;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_TRUE(std::regex_match(b, batch)) << b;
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_TRUE(std::regex_match(s, std::regex("s-[0-9a-f]{8}"))) << s;
    seen.insert(l);
  }
  // A repeated line id would leave the set smaller than the 64 rounds.
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(randomHex(0), "");
  EXPECT_EQ(randomHex(3).size(), 6u);
}

}  // namespace
}  // namespace orv::telemetry
