/*
 * Calls the submit-time rules and the failure and text mappings directly, without a holder or a
 * page. A field rule answers with an absent optional when the text passes, and kNone stands for
 * that. Tables carry the longer lists of cases, and the tests share no state.
 */
#include "ui/features/auth/auth_form.h"

#include <gtest/gtest.h>

namespace orv::ui::auth {
namespace {

using Rule = std::optional<AuthFieldError>;
constexpr Rule kNone = std::nullopt;

// Spaces and a tab trim to nothing, so the answer is kEmpty rather than kInvalidEmail. The space
// inside "ann @example.com" survives the trim and makes the address invalid.
TEST(AuthFormTest, EmailRuleTrimsBeforeJudging) {
  const struct {
    const char* text;
    Rule want;
  } cases[] = {
      {"", AuthFieldError::kEmpty},
      {"   \t ", AuthFieldError::kEmpty},
      {"  ann@example.com  ", kNone},
      {"ann @example.com", AuthFieldError::kInvalidEmail},
      {"ann@example.c", AuthFieldError::kInvalidEmail},
      {"ann", AuthFieldError::kInvalidEmail},
  };
  for (const auto& c : cases) EXPECT_EQ(validateEmail(QString::fromUtf8(c.text)), c.want) << c.text;
}

TEST(AuthFormTest, PasswordRulesTakeTextAsTyped) {
  EXPECT_EQ(validateLoginPassword(""), AuthFieldError::kEmpty);
  // One space is enough: it isn't trimmed away, and the minimum length of a new password doesn't
  // apply at log-in.
  EXPECT_EQ(validateLoginPassword(" "), kNone);
  EXPECT_EQ(validateNewPassword(""), AuthFieldError::kEmpty);
  // Seven units are one short of the minimum; the eight spaces below reach it.
  EXPECT_EQ(validateNewPassword("1234567"), AuthFieldError::kPasswordTooShort);
  EXPECT_EQ(validateNewPassword("        "), kNone);
  // Seven characters, eight UTF-16 units: the length counts units.
  EXPECT_EQ(validateNewPassword(QString::fromUtf8("abcdef\xF0\x9F\x94\x91")), kNone);
  // The empty check comes before the comparison, so this isn't reported as a mismatch.
  EXPECT_EQ(validateConfirmation("", "secret12"), AuthFieldError::kEmpty);
  EXPECT_EQ(validateConfirmation("secret12 ", "secret12"), AuthFieldError::kPasswordMismatch);
  EXPECT_EQ(validateConfirmation("secret12", "secret12"), kNone);
}

TEST(AuthFormTest, FailureKindsMapToBanners) {
  const struct {
    FailurePtr failure;
    AuthFormError want;
  } cases[] = {
      {Failure::accessBlocked(), AuthFormError::kAccessBlocked},
      {Failure::deviceLimit(), AuthFormError::kDeviceLimit},
      {Failure::weakPassword("weak"), AuthFormError::kWeakPassword},
      {Failure::emailTaken("taken"), AuthFormError::kEmailTaken},
      {Failure::accountNotFound(), AuthFormError::kAccountNotFound},
      {Failure::unauthorized(), AuthFormError::kInvalidCredentials},
      {Failure::network(), AuthFormError::kNoInternet},
      {Failure::server("boom", 500), AuthFormError::kUnknown},
      {Failure::cancelled(), AuthFormError::kUnknown},
      {Failure::unknown("?"), AuthFormError::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(formErrorFor(*c.failure), c.want) << c.failure->toString().toStdString();
}

TEST(AuthFormTest, TextForms) {
  EXPECT_EQ(fieldErrorText(std::nullopt), "null");
  EXPECT_EQ(fieldErrorText(AuthFieldError::kInvalidEmail), "AuthFieldError.invalidEmail");
  EXPECT_EQ(formErrorText(AuthFormError::kInvalidCredentials), "AuthFormError.invalidCredentials");
}

}  // namespace
}  // namespace orv::ui::auth
