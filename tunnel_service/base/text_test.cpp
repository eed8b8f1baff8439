/*
 * Pins the exact texts that quote, durationText, hex and listText produce. The first two run
 * through tables of input and wanted text, where each row stands alone and a failing row names its
 * input in the message. The other two are short enough for direct comparisons.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orv::base {
namespace {

using namespace std::chrono_literals;

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The raw literals in the second column are the output as printed, backslashes included. The nul
  // row gives its length, 7, because a string built from a bare literal would end at the zero
  // byte. In the invalid rows a broken sequence is not swallowed whole: the last row escapes two
  // bytes one by one and keeps the z after them.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"it's", R"("it's")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"del\x7f", R"("del\x7f")"},
      // printable UTF-8 stays as it is, combining marks included
      {"h\xc3\xa9llo \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // non-printable code points
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"a\xe2\x80\xa8z", R"("a\u2028z")"},
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // invalid UTF-8: every bad byte on its own
      {"\xff", R"("\xff")"},
      {"\x80", R"("\x80")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82z", R"("\xe2\x82z")"},
  };
  // The input is shown in hex because control and invalid bytes would be unreadable in the test
  // log.
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input " << hex(c.in);
}

TEST(DurationText, LargestUnitsWithTrimmedFraction) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds in;
    std::string want;
  };
  // Below a second one unit carries the fraction, so 1500ns is 1.5µs. From a minute up the smaller
  // units are printed even when zero, so 1h is 1h0m0s. The last row's magnitude is one nanosecond
  // more than max(), so it has no positive counterpart in the type.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1000001ns, "1.000001ms"},
      {500ms, "500ms"},
      {999ms, "999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {6s, "6s"},
      {1000000001ns, "1.000000001s"},
      {59999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      {60500ms, "1m0.5s"},
      {90s, "1m30s"},
      {10min, "10m0s"},
      {59min + 59s, "59m59s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h, "100h0m0s"},
      {-1ns, "-1ns"},
      {-1500ns, "-1.5\u00b5s"},
      {-500ms, "-500ms"},
      {-1500ms, "-1.5s"},
      {-90min, "-1h30m0s"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(durationText(c.in), c.want) << c.in.count() << "ns";
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex(""), "");
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ(hex(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
}

TEST(ListText, BracketsAndBlanks) {
  EXPECT_EQ(listText(std::vector<std::string>{}), "[]");
  // Items are printed unquoted, so a blank inside one looks like a separator.
  EXPECT_EQ(listText(std::vector<std::string>{"a", "b c"}), "[a b c]");
  EXPECT_EQ(listText(std::vector<int>{1, -2}), "[1 -2]");
}

}  // namespace
}  // namespace orv::base
