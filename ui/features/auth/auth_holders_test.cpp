/*
 * Drives the register, password-reset and magic-link holders without widgets, against fakes kept
 * in the fixture. A valid submit runs until it waits on a Pending of the fake session; the test
 * then resolves that Pending and reads the state on the next line. No event loop turns in between,
 * so a holder has to finish its work inside resolve(). Tests that send again put in a new Pending
 * first. What was sent, tracked and logged is read from the lists of the fakes and from logs_.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "ui/features/auth/auth_fakes.h"
#include "ui/features/auth/magic_link_holder.h"
#include "ui/features/auth/register_holder.h"
#include "ui/features/auth/reset_password_holder.h"

namespace orv::ui::auth {
namespace {

using namespace testing;

class AuthHoldersTest : public ::testing::Test {
 protected:
  // The lambda keeps a pointer to the fixture, so a holder given this sink must not log after the
  // test ends.
  RegisterHolder::LogSink sink() {
    return [this](const QString& l) { logs_ << l; };
  }
  FakeSession session_;
  FakeAnalytics analytics_;
  FakeLegal legal_;
  QStringList logs_;
};

TEST_F(AuthHoldersTest, RegisterJudgesEveryFieldAtOnce) {
  const struct {
    const char* email;
    const char* password;
    const char* confirm;
    std::optional<AuthFieldError> email_error, password_error, confirm_error;
  } cases[] = {
      {"ann@example.com", "abc", "abd", {}, AuthFieldError::kPasswordTooShort, AuthFieldError::kPasswordMismatch},
      {"ann@example.com", "1234567", "1234567", {}, AuthFieldError::kPasswordTooShort, {}},
      {"ann@example.com", "password1", "", {}, {}, AuthFieldError::kEmpty},
      {"ann@example.com", "password1", "password1 ", {}, {}, AuthFieldError::kPasswordMismatch},
      {"   ", "", "", AuthFieldError::kEmpty, AuthFieldError::kEmpty, AuthFieldError::kEmpty},
      {"ann@example.c", "        ", "        ", AuthFieldError::kInvalidEmail, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.email) + "/" + c.password + "/" + c.confirm);
    // A new holder for each case starts without errors, while session_ and logs_ run on through
    // the loop; the check for registrations after it covers all six cases together.
    RegisterHolder holder(false, session_, analytics_, legal_, sink());
    holder.emailChanged(c.email);
    holder.passwordChanged(c.password);
    holder.confirmChanged(c.confirm);
    spawnDetached("submit", holder.submit());
    EXPECT_EQ(holder.state().email_error, c.email_error);
    EXPECT_EQ(holder.state().password_error, c.password_error);
    EXPECT_EQ(holder.state().confirm_error, c.confirm_error);
    // A failed validation ends the submit before any request, so nothing is left to wait for.
    EXPECT_FALSE(holder.state().is_submitting);
  }
  EXPECT_TRUE(session_.registrations.isEmpty());
  // The first line belongs to the first row: "abc" is too short and "abd" differs from it. An
  // absent error is written as null.
  EXPECT_EQ(logs_.front(),
            "Q4Q-1702 register: validation failed, email=null, password=AuthFieldError.passwordTooShort, "
            "confirm=AuthFieldError.passwordMismatch");
}

TEST_F(AuthHoldersTest, RegisterSendsTrimmedEmailAndMapsFailures) {
  RegisterHolder holder(false, session_, analytics_, legal_, sink());
  holder.emailChanged(" ann@example.com ");
  holder.passwordChanged(" secret pw ");
  holder.confirmChanged(" secret pw ");
  spawnDetached("submit", holder.submit());
  // The second submit finds the first still waiting and is dropped: one registration below, and
  // one register_submit event.
  spawnDetached("submit again", holder.submit());
  EXPECT_TRUE(holder.state().is_submitting);
  // The fake joins address and password with "|". The address lost its outer spaces, the password
  // kept them.
  EXPECT_EQ(session_.registrations, QStringList{"ann@example.com| secret pw "});
  session_.registration->resolve(Err{Failure::emailTaken("taken")});
  EXPECT_FALSE(holder.state().is_submitting);
  EXPECT_EQ(holder.state().form_error, AuthFormError::kEmailTaken);
  EXPECT_EQ(logs_.back(), "Q4Q-1702 register: failed -> EmailTakenFailure(taken)");
  EXPECT_EQ(analytics_.events, (QStringList{"register_submit", "register_failed method=password reason=taken"}));

  // An edit of the password drops the banner. The old password is then put back, because " secret
  // pw2" would not match the confirmation and the next submit would stop at validation.
  holder.passwordChanged(" secret pw2");
  EXPECT_FALSE(holder.state().form_error);
  holder.passwordChanged(" secret pw ");
  session_.registration = std::make_shared<Pending<Result<>>>();
  spawnDetached("submit", holder.submit());
  session_.registration->resolve(kOk);
  EXPECT_TRUE(holder.state().is_registered);
  EXPECT_EQ(logs_.back(), "Q4Q-1702 register: account created");
  EXPECT_EQ(analytics_.events.back(), "register method=password");
}

TEST_F(AuthHoldersTest, SkipIsIgnoredWhileSubmittingAndCountsOnce) {
  RegisterHolder holder(true, session_, analytics_, legal_, sink());
  EXPECT_TRUE(holder.state().after_purchase);
  holder.emailChanged("ann@example.com");
  holder.passwordChanged("password1");
  holder.confirmChanged("password1");
  spawnDetached("submit", holder.submit());
  // Dropped, because the registration is still waiting. After the failure below a skip counts
  // again, and the second of the two adds neither an event nor a log line.
  holder.skip();
  EXPECT_FALSE(holder.state().is_skipped);
  session_.registration->resolve(Err{Failure::network()});
  holder.skip();
  holder.skip();
  EXPECT_TRUE(holder.state().is_skipped);
  EXPECT_EQ(analytics_.events.count("register_skip"), 1);
  EXPECT_EQ(logs_.filter("Q4Q-1704 register: skipped").size(), 1);
}

TEST_F(AuthHoldersTest, RegisterAnswerAfterCloseChangesNothing) {
  RegisterHolder holder(false, session_, analytics_, legal_, sink());
  holder.emailChanged("ann@example.com");
  holder.passwordChanged("password1");
  holder.confirmChanged("password1");
  spawnDetached("submit", holder.submit());
  holder.close();
  // The answer arrives after close(), so the success must not reach the state.
  session_.registration->resolve(kOk);
  EXPECT_FALSE(holder.state().is_registered);
}

TEST_F(AuthHoldersTest, SummariesNeverShowCredentials) {
  RegisterHolder reg(false, session_, analytics_, legal_, sink());
  reg.emailChanged("ann@example.com");
  reg.passwordChanged("hunter2-secret");
  reg.confirmChanged("hunter2-secret");
  ResetPasswordHolder reset(QString("ann@example.com"), session_, analytics_, sink());
  for (const std::string& summary : {summarizeState(reg.state()), summarizeState(reset.state())}) {
    // Searching for fragments also catches a summary that shows just part of the password or the
    // address.
    EXPECT_EQ(summary.find("hunter2"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("ann@"), std::string::npos) << summary;
  }
  EXPECT_EQ(summarizeState(reset.state()), "ResetPasswordState{isSending=false, isSent=false}");
}

TEST_F(AuthHoldersTest, ResetValidatesWithoutALogLineThenSendsTheTrimmedAddress) {
  ResetPasswordHolder holder(std::nullopt, session_, analytics_, sink());
  EXPECT_EQ(holder.state().email, "");
  EXPECT_FALSE(holder.state().canSubmit());
  // canSubmit() being false doesn't stop submit(): it still runs and sets the field error, so the
  // person learns what is missing.
  spawnDetached("submit", holder.submit());
  EXPECT_EQ(holder.state().email_error, AuthFieldError::kEmpty);
  EXPECT_TRUE(logs_.isEmpty());
  EXPECT_TRUE(session_.resets.isEmpty());

  holder.emailChanged("  ann@example.com ");
  EXPECT_FALSE(holder.state().email_error);
  spawnDetached("submit", holder.submit());
  spawnDetached("submit again", holder.submit());
  EXPECT_TRUE(holder.state().is_sending);
  session_.reset->resolve(kOk);
  EXPECT_TRUE(holder.state().is_sent);
  EXPECT_EQ(session_.resets, QStringList{"ann@example.com"});
  EXPECT_EQ(analytics_.events, QStringList{"password_reset_sent"});
}

TEST_F(AuthHoldersTest, ResendShowsTheFormWhileSendingAndKeepsItOnFailure) {
  ResetPasswordHolder holder(QString("ann@example.com"), session_, analytics_, sink());
  spawnDetached("submit", holder.submit());
  session_.reset->resolve(kOk);
  ASSERT_TRUE(holder.state().is_sent);

  session_.reset = std::make_shared<Pending<Result<>>>();
  // is_sent falls as soon as the resend starts, not when it is answered. A failure then leaves the
  // form up with its banner instead of going back to the sent view.
  spawnDetached("resend", holder.resend());
  EXPECT_FALSE(holder.state().is_sent);
  EXPECT_TRUE(holder.state().is_sending);
  session_.reset->resolve(Err{Failure::network()});
  EXPECT_FALSE(holder.state().is_sent);
  EXPECT_EQ(holder.state().form_error, AuthFormError::kNoInternet);
  EXPECT_EQ(logs_.back(), "ResetPassword: failed -> NetworkFailure(network)");
  EXPECT_EQ(analytics_.events.back(), "password_reset_failed reason=network");
  holder.emailChanged("ann@example.co");
  EXPECT_FALSE(holder.state().form_error);
}

TEST_F(AuthHoldersTest, MagicLinkOutcomes) {
  const struct {
    const char* name;
    std::optional<QString> token;
    // Absent when the holder must fail without asking the session.
    std::optional<Result<>> answer;
    MagicLinkStatus status;
    QString event;
    QString log;
  } cases[] = {
      {"no token", std::nullopt, std::nullopt, MagicLinkStatus::kFailed, "magic_link_failed reason=no_token",
       "ZDL-1545: sign-in link without a token"},
      {"empty token", QString(""), std::nullopt, MagicLinkStatus::kFailed, "magic_link_failed reason=no_token",
       "ZDL-1545: sign-in link without a token"},
      {"refused", QString("tok-1"), Result<>(Err{Failure::unauthorized()}), MagicLinkStatus::kFailed,
       "magic_link_failed reason=unauthorized", "ZDL-1545: sign-in link failed -> UnauthorizedFailure(unauthorized)"},
      {"signed in", QString("tok-1"), Result<>(kOk), MagicLinkStatus::kSignedIn, "login method=link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the Pending, the recorded tokens, the log and the events all
    // start afresh here.
    session_.link_sign_in = std::make_shared<Pending<Result<>>>();
    session_.link_sign_ins.clear();
    logs_.clear();
    analytics_.events.clear();
    MagicLinkHolder holder(c.token, session_, analytics_, sink());
    // Before onInit() even a holder without a token reports kSigningIn; the failure comes from
    // onInit().
    EXPECT_EQ(holder.state().status, MagicLinkStatus::kSigningIn);
    spawnDetached("init", holder.onInit());
    if (c.answer) {
      EXPECT_EQ(session_.link_sign_ins, QStringList{*c.token});
      session_.link_sign_in->resolve(*c.answer);
    } else {
      EXPECT_TRUE(session_.link_sign_ins.isEmpty());
    }
    EXPECT_EQ(holder.state().status, c.status);
    EXPECT_EQ(analytics_.events, QStringList{c.event});
    // A successful sign-in writes no log line, so an empty log text stands for an empty list. A
    // list made from that text would hold one empty line and not match.
    EXPECT_EQ(logs_, c.log.isEmpty() ? QStringList{} : QStringList{c.log});
    for (const auto& line : logs_) EXPECT_FALSE(line.contains("tok-1")) << "the token is a credential";
  }
}

}  // namespace
}  // namespace orv::ui::auth
