/*
 * Tests the log-in state holder against fake ports and a fake clock, without widgets. The fake
 * session leaves an answer pending until the test resolves it, so a test can look at the state
 * during the wait and right after it. Link sign-ins are checked for confirmation, outcomes, the
 * time limit and closing; password sign-ins for validation, trimming and double submits. The last
 * test checks that the state summary leaves out credentials.
 */
#include "ui/features/auth/login_holder.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "ui/features/auth/auth_fakes.h"

namespace orv::ui::auth {
namespace {

using namespace std::chrono_literals;
using testing::Pending;
using namespace testing;

// The holder keeps references to the fakes below. Tests hold it in a local variable, so it is
// destroyed before them.
class LoginHolderTest : public ::testing::Test {
 protected:
  std::unique_ptr<LoginHolder> make() {
    return std::make_unique<LoginHolder>(session_, links_, analytics_, legal_, clock_,
                                         [this](const QString& l) { logs_ << l; });
  }
  // Starts an automatic sign-in the person has confirmed.
  std::unique_ptr<LoginHolder> autoLoginRunning() {
    links_.user_id = "u-1";
    auto holder = make();
    holder->onInit();
    holder->confirmAutoLogin();
    return holder;
  }

  FakeSession session_;
  FakeLinks links_;
  FakeAnalytics analytics_;
  FakeLegal legal_;
  FakeClock clock_;
  QStringList logs_;
};

TEST_F(LoginHolderTest, LinkUserIdWaitsForConfirmation) {
  links_.user_id = "u-1";
  auto holder = make();
  holder->onInit();
  EXPECT_TRUE(holder->state().auto_login_confirm_due);
  EXPECT_FALSE(holder->state().is_auto_logging_in);
  EXPECT_TRUE(session_.auto_logins.isEmpty()) << "a bare user id must not sign anyone in on its own";

  // Declining drops the stored id, so the confirm after it finds nothing to send.
  holder->declineAutoLogin();
  holder->confirmAutoLogin();
  EXPECT_FALSE(holder->state().auto_login_confirm_due);
  EXPECT_TRUE(session_.auto_logins.isEmpty());
}

TEST_F(LoginHolderTest, LinkIgnoredWhileAnAccountIsSignedIn) {
  links_.user_id = "u-1";
  session_.signed_in_account = true;
  auto holder = make();
  holder->onInit();
  holder->confirmAutoLogin();
  EXPECT_FALSE(links_.user_id.has_value()) << "the id is consumed";
  EXPECT_FALSE(holder->state().auto_login_confirm_due);
  EXPECT_TRUE(session_.auto_logins.isEmpty());
  EXPECT_EQ(logs_, QStringList{"Q4Q-1704 auto-login: an account is signed in already → ignored"});
}

// Each row gives the session's answer, what was typed during the wait and the state expected
// afterwards. In the third row the typed text is one space: it is not empty, so the offered e-mail
// is not taken and the prefill count stays 0.
TEST_F(LoginHolderTest, AutoLoginOutcomes) {
  const struct {
    const char* name;
    AutoLoginOutcome outcome;
    QString typed_email;
    bool signed_in;
    QString email_after;
    int prefill;
  } cases[] = {
      {"signed in", {true, nullptr, std::nullopt}, "", true, "", 0},
      {"failed with e-mail", {false, Failure::network(), QString("ann@example.com")}, "", false, "ann@example.com", 1},
      {"failed, e-mail already typed", {false, Failure::network(), QString("ann@example.com")}, " ", false, " ", 0},
      {"failed without e-mail", {false, Failure::notFound(), std::nullopt}, "", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.auto_login = std::make_shared<Pending<AutoLoginOutcome>>();
    auto holder = autoLoginRunning();
    if (!c.typed_email.isEmpty()) holder->emailChanged(c.typed_email);
    EXPECT_TRUE(holder->state().is_auto_logging_in);
    // Resolving resumes the waiting task within this call, so the state can be checked on the next
    // line.
    session_.auto_login->resolve(c.outcome);
    EXPECT_FALSE(holder->state().is_auto_logging_in);
    EXPECT_EQ(holder->state().is_signed_in, c.signed_in);
    // The failure flag stays up here because no page is present to call autoLoginFailureShown().
    EXPECT_EQ(holder->state().auto_login_failed, !c.signed_in);
    EXPECT_EQ(holder->state().email, c.email_after);
    EXPECT_EQ(holder->state().email_prefill, c.prefill);
    EXPECT_EQ(clock_.pendingTimers(), 0u) << "the time limit is cancelled once answered";
  }
  EXPECT_TRUE(
      logs_.contains("Q4Q-1704 auto-login: failed -> NetworkFailure(network); pop-up + form, "
                     "email prefilled=true"))
      << logs_.join("\n").toStdString();
}

TEST_F(LoginHolderTest, AutoLoginGivesUpAfterThirtySecondsAndDropsTheLateAnswer) {
  auto holder = autoLoginRunning();
  // At 29 seconds the sign-in still runs; one more second reaches the 30-second limit.
  clock_.advance(29s);
  EXPECT_TRUE(holder->state().is_auto_logging_in);
  clock_.advance(1s);
  EXPECT_FALSE(holder->state().is_auto_logging_in);
  EXPECT_TRUE(holder->state().auto_login_failed);
  EXPECT_TRUE(analytics_.events.contains("login_failed method=auto reason=timeout"));
  // Clears the flag as the page would, so the checks below show whether the late answer raises it
  // again.
  holder->autoLoginFailureShown();

  session_.auto_login->resolve({true, nullptr, QString("ann@example.com")});
  EXPECT_FALSE(holder->state().is_signed_in);
  EXPECT_FALSE(holder->state().auto_login_failed);
  EXPECT_EQ(holder->state().email, "");
  EXPECT_EQ(logs_.mid(logs_.size() - 2),
            (QStringList{"Q4Q-1704 auto-login: gave up after 30s", "Q4Q-1704 auto-login: late result dropped"}));
}

TEST_F(LoginHolderTest, AnswerAfterCloseChangesNothing) {
  auto holder = autoLoginRunning();
  holder->close();
  // The limit passes on a closed holder, where autoLoginTimedOut() returns without emitting.
  clock_.advance(30s);
  session_.auto_login->resolve({true, nullptr, std::nullopt});
  // The state stays as it was at close, with the sign-in still marked as running.
  EXPECT_TRUE(holder->state().is_auto_logging_in);
  EXPECT_EQ(logs_.back(), "Q4Q-1704 auto-login: late result dropped");
  holder.reset();
  EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(LoginHolderTest, SubmitValidatesFirstAndSendsTrimmedEmail) {
  auto holder = make();
  // Both fields are empty, so validation ends the task before the session is called.
  spawnDetached("submit", holder->submit());
  EXPECT_EQ(holder->state().email_error, AuthFieldError::kEmpty);
  EXPECT_EQ(holder->state().password_error, AuthFieldError::kEmpty);
  EXPECT_EQ(logs_.back(), "Login: validation failed, email=AuthFieldError.empty, passwordField=AuthFieldError.empty");
  EXPECT_TRUE(session_.sign_ins.isEmpty());

  holder->emailChanged("  ann@example.com ");
  EXPECT_FALSE(holder->state().email_error);
  EXPECT_EQ(holder->state().password_error, AuthFieldError::kEmpty) << "typing clears only its own field";
  holder->passwordChanged(" pw ");
  spawnDetached("submit", holder->submit());
  // The first submit is still waiting, so this one returns at once and only one sign-in is
  // recorded.
  spawnDetached("submit again", holder->submit());
  EXPECT_TRUE(holder->state().is_submitting);
  // The record joins e-mail and password with a bar: the e-mail is trimmed, the password keeps its
  // spaces.
  EXPECT_EQ(session_.sign_ins, QStringList{"ann@example.com| pw "});

  session_.sign_in->resolve(Err{Failure::unauthorized()});
  EXPECT_FALSE(holder->state().is_submitting);
  EXPECT_EQ(holder->state().form_error, AuthFormError::kInvalidCredentials);
  EXPECT_EQ(logs_.back(), "Login: failed -> UnauthorizedFailure(unauthorized)");
  holder->passwordChanged(" pw2 ");
  EXPECT_FALSE(holder->state().form_error);
}

TEST_F(LoginHolderTest, SummaryNeverShowsCredentials) {
  auto holder = make();
  holder->emailChanged("ann@example.com");
  holder->passwordChanged("hunter2-secret");
  const std::string summary = summarizeState(holder->state());
  EXPECT_EQ(summary.find("hunter2"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("ann@"), std::string::npos) << summary;
  // Guards against an empty summary, which would pass the two checks above.
  EXPECT_NE(summary.find("isSubmitting=false"), std::string::npos) << summary;
}

}  // namespace
}  // namespace orv::ui::auth
