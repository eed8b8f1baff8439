/*
 * Checks the account's JSON text in both directions and the names of the session end reasons. The
 * reading cases run through one table, where an absent account means the text must be refused.
 */
#include "ui/shared/domain/account.h"

#include <gtest/gtest.h>

namespace orv::ui {
namespace {

TEST(AccountJson, WritesKeysInOrderAndReadsBack) {
  const Account a{QStringLiteral("u1"), QStringLiteral("a@b.c"), 5, 2};
  // Compares the whole text, so a changed key order fails here even though it would still read
  // back.
  EXPECT_EQ(accountToJson(a), QStringLiteral(R"({"id":"u1","email":"a@b.c","device_limit":5,"devices_used":2})"));
  EXPECT_EQ(accountFromJson(accountToJson(a)), a);
}

TEST(AccountJson, ReadsCachedTexts) {
  struct Case {
    const char* text;
    std::optional<Account> want;
  };
  // A missing or null count reads as 0, while a count given as a text refuses the account.
  const Case cases[] = {
      {R"({"id":"u","email":"e","device_limit":3})", Account{"u", "e", 3, 0}},
      {R"({"id":"u","email":"e","device_limit":null,"devices_used":null})", Account{"u", "e", 0, 0}},
      {R"({"id":"u","email":7,"device_limit":5,"devices_used":1})", std::nullopt},
      {R"({"email":"e"})", std::nullopt},
      {R"({"id":"u","email":"e","devices_used":"2"})", std::nullopt},
      {R"([1])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QString error;
    const auto got = accountFromJson(QString::fromUtf8(c.text), &error);
    EXPECT_EQ(got, c.want);
    // An error text has to appear exactly when no account does; the string is new for each case
    // because a successful read leaves it untouched.
    EXPECT_EQ(error.isEmpty(), c.want.has_value());
  }
}

TEST(SessionEndReason, Names) {
  EXPECT_EQ(sessionEndReasonText(SessionEndReason::kDeviceLimit), QStringLiteral("SessionEndReason.deviceLimit"));
  EXPECT_EQ(enumName(SessionEndReason::kExpired), "expired");
  EXPECT_EQ(enumName(SessionEndReason::kBlocked), "blocked");
}

}  // namespace
}  // namespace orv::ui
