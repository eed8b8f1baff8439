/*
 * Checks that formatted text reaches the sink at the right level, that an empty logger skips
 * formatting altogether, and how prefixes, copies, level names and shortening behave. Loggers
 * write into a Captured, while a Counted argument reveals whether formatting took place.
 */
#include "logx/logx.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace orv::logx {
namespace {

// The logger's sink captures this, so a Captured must stay in place and outlive the loggers made
// from it.
struct Captured {
  std::vector<std::pair<Level, std::string>> lines;
  Logger logger() {
    return Logger([this](Level l, std::string_view t) { lines.emplace_back(l, std::string(t)); });
  }
};

// Counts how often it is formatted, to prove an empty logger formats nothing.
struct Counted {
  // A pointer, because the formatter receives the object as const and still has to count.
  int* formats;
};

}  // namespace
}  // namespace orv::logx

// Specialized outside orv::logx, as the language requires, and ahead of the first use; hence the
// namespaces are closed and reopened.
template <>
struct fmt::formatter<orv::logx::Counted> : fmt::formatter<std::string_view> {
  auto format(const orv::logx::Counted& c, fmt::format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace orv::logx {
namespace {

TEST(Logger, LevelsReachTheSinkWithTheFinishedText) {
  Captured c;
  Logger log = c.logger();
  log.debugf("a {}", 1);
  log.infof("b {}", true);
  log.warnf("c");
  log.errorf("d {}", "x");
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines[0], std::make_pair(Level::kDebug, std::string("a 1")));
  EXPECT_EQ(c.lines[1], std::make_pair(Level::kInfo, std::string("b true")));
  EXPECT_EQ(c.lines[2], std::make_pair(Level::kWarn, std::string("c")));
  EXPECT_EQ(c.lines[3], std::make_pair(Level::kError, std::string("d x")));
}

TEST(Logger, EmptyLoggerFormatsNothing) {
  int formats = 0;
  Logger empty;
  empty.infof("{}", Counted{&formats});
  // A sub-logger of an empty logger is empty too, so its prefix is never joined to anything.
  Logger sub = empty.with("hub");
  EXPECT_TRUE(sub.empty());
  sub.errorf("{}", Counted{&formats});
  EXPECT_EQ(formats, 0);

  Captured c;
  // The control: with a real sink the same argument is formatted exactly once.
  c.logger().infof("{}", Counted{&formats});
  EXPECT_EQ(formats, 1);
}

TEST(Logger, SubLoggersNestOuterPrefixFirst) {
  Captured c;
  Logger root = c.logger();
  Logger hub = root.with("hub");
  hub.warnf("x");
  // Each level adds its prefix before calling its parent, so the outermost ends up in front.
  hub.with("clock").errorf("skew {}s", 3);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0], std::make_pair(Level::kWarn, std::string("hub: x")));
  EXPECT_EQ(c.lines[1], std::make_pair(Level::kError, std::string("hub: clock: skew 3s")));
}

TEST(Logger, CopiesShareTheSink) {
  Captured c;
  Logger a = c.logger();
  Logger b = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is what is tested
  a.infof("1");
  b.infof("2");
  EXPECT_EQ(c.lines.size(), 2u);
}

TEST(Level, Names) {
  const std::pair<int, std::string_view> cases[] = {{0, "debug"}, {1, "info"}, {2, "warn"},
                                                    {3, "error"}, {4, "?"},    {-1, "?"}};
  for (const auto& [value, name] : cases) EXPECT_EQ(string(static_cast<Level>(value)), name) << value;
}

TEST(Short, CountsBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"0123456789", "0123456789"},
      {"0123456789a", "0123456789\u2026"},
      // "é" is two bytes: the cut falls after the 10th byte even inside it.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u2026"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shortName(in), want) << in;
  // Ten kept bytes plus three for the ellipsis in UTF-8.
  EXPECT_EQ(shortName("0123456789a").size(), 13u);
}

}  // namespace
}  // namespace orv::logx
