/*
 * Exercises recognition of errors by identity and by payload type, and their passage through
 * Result and Status. Chains are built from the innermost error outwards, while is() and as()
 * search from the outermost one inwards.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/result.h"

namespace orv::base {
namespace {

const Error& notFound() {
  // sentinel() makes a new value per call, so the static is what lets two calls of this function
  // yield the same error.
  static const Error kE = Error::sentinel("not found");
  return kE;
}

struct HttpStatus {
  int code;
};

TEST(Error, IsFindsTheSentinelThroughWrapsButNotAnEqualText) {
  Error inner = wrap(notFound(), "open config");
  Error outer = wrapText(inner, "load failed (open config: not found)");
  EXPECT_EQ(inner.text(), "open config: not found");
  EXPECT_EQ(outer.text(), "load failed (open config: not found)");

  EXPECT_TRUE(outer.is(notFound()));
  EXPECT_TRUE(outer.is(inner));
  // The search goes towards causes only, so the innermost error does not contain its wrapper.
  EXPECT_FALSE(notFound().is(outer));
  EXPECT_FALSE(outer.is(Error::sentinel("not found")));
  EXPECT_FALSE(errorf("not {}", "found").is(notFound()));

  Error copy = outer;  // copies share identity
  EXPECT_TRUE(copy.is(outer));
  EXPECT_EQ(fmt::format("[{}]", outer), "[load failed (open config: not found)]");
}

TEST(Error, AsFindsTheFirstPayloadOfItsTypeAnywhereInTheChain) {
  Error deep = Error::typed("http 503", HttpStatus{503});
  Error mid = Error::typed("retry 2", 2, deep);
  // From outside in the chain carries 502, 2 and 503. A status lookup from the top stops at 502,
  // while one that starts at mid passes over the int and reaches 503.
  Error top = Error::typed("gateway", HttpStatus{502}, wrap(mid, "call"));

  ASSERT_NE(top.as<HttpStatus>(), nullptr);
  EXPECT_EQ(top.as<HttpStatus>()->code, 502);
  ASSERT_NE(wrap(mid, "x").as<HttpStatus>(), nullptr);
  EXPECT_EQ(wrap(mid, "x").as<HttpStatus>()->code, 503);
  ASSERT_NE(top.as<int>(), nullptr);
  EXPECT_EQ(*top.as<int>(), 2);
  EXPECT_EQ(top.as<std::string>(), nullptr);
  EXPECT_EQ(notFound().as<HttpStatus>(), nullptr);
}

TEST(Result, HoldsMoveOnlyValuesAndErrors) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  std::unique_ptr<int> taken = std::move(r).value();
  EXPECT_EQ(*taken, 7);

  Result<std::unique_ptr<int>> bad = notFound();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(notFound()));

  Status ok;
  EXPECT_TRUE(ok.ok());
  Status failed = wrap(notFound(), "x");
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(notFound()));
}

TEST(ErrnoText, IsTheSystemsText) {
  EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(errnoText(ECONNREFUSED), "Connection refused");
}

}  // namespace
}  // namespace orv::base
