#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/result.h"

namespace orv::base {
namespace {

const Error& NotFound() {
  static const Error e = Error::sentinel("not found");
  return e;
}

struct HttpStatus {
  int code;
};

TEST(Error, IsFindsTheSentinelThroughWrapsButNotAnEqualText) {
  Error inner = wrap(NotFound(), "open config");
  Error outer = wrap_text(inner, "load failed (open config: not found)");
  EXPECT_EQ(inner.text(), "open config: not found");
  EXPECT_EQ(outer.text(), "load failed (open config: not found)");

  EXPECT_TRUE(outer.is(NotFound()));
  EXPECT_TRUE(outer.is(inner));
  EXPECT_FALSE(NotFound().is(outer));
  EXPECT_FALSE(outer.is(Error::sentinel("not found")));
  EXPECT_FALSE(errorf("not {}", "found").is(NotFound()));

  Error copy = outer;  // copies share identity
  EXPECT_TRUE(copy.is(outer));
  EXPECT_EQ(fmt::format("[{}]", outer), "[load failed (open config: not found)]");
}

TEST(Error, AsFindsTheFirstPayloadOfItsTypeAnywhereInTheChain) {
  Error deep = Error::typed("http 503", HttpStatus{503});
  Error mid = Error::typed("retry 2", 2, deep);
  Error top = Error::typed("gateway", HttpStatus{502}, wrap(mid, "call"));

  ASSERT_NE(top.as<HttpStatus>(), nullptr);
  EXPECT_EQ(top.as<HttpStatus>()->code, 502);
  ASSERT_NE(wrap(mid, "x").as<HttpStatus>(), nullptr);
  EXPECT_EQ(wrap(mid, "x").as<HttpStatus>()->code, 503);
  ASSERT_NE(top.as<int>(), nullptr);
  EXPECT_EQ(*top.as<int>(), 2);
  EXPECT_EQ(top.as<std::string>(), nullptr);
  EXPECT_EQ(NotFound().as<HttpStatus>(), nullptr);
}

TEST(Result, HoldsMoveOnlyValuesAndErrors) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> taken = std::move(r).value();
  EXPECT_EQ(*taken, 7);

  Result<std::unique_ptr<int>> bad = NotFound();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(NotFound()));

  Status ok;
  EXPECT_TRUE(ok.ok());
  Status failed = wrap(NotFound(), "x");
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(NotFound()));
}

TEST(ErrnoText, IsTheSystemsText) {
  EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(errnoText(ECONNREFUSED), "Connection refused");
}

}  // namespace
}  // namespace orv::base
