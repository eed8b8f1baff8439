/*
 * Puts the log-in, register, reset and magic-link pages into a window and works them mostly
 * through their widgets, with typed keys and taps. A test builds a holder on the fakes, gives it
 * to a page, shows the page, resolves a Pending of the fake session where a request is sent, and
 * checks what is visible, what was sent and where the navigator went. settle() lets posted events
 * run before checks on layout, popups or removed widgets. went_ keeps the moves in their order. A
 * page refers to its holder, so loops delete the page before the holder goes out of scope.
 */
#include "ui/features/auth/auth_pages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "ui/core/theme/motion.h"
#include "ui/core/theme/theme.h"
#include "ui/features/auth/auth_fakes.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/controls.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::auth {
namespace {

using namespace testing;

// showsError() compares the whole colour, alpha included, so this has to equal the border that the
// text field reports for an error.
constexpr QRgb kErrorBorder = 0xB3FF6961;

void settle() {
  QApplication::processEvents();
  // processEvents() can leave objects passed to deleteLater() alive when no event loop is running.
  // Sending those events by hand removes them, so findChildren() no longer counts closed popups or
  // replaced widgets.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool showsError(const kit::AppTextField* field) { return field->borderColor() == kErrorBorder; }

void type(kit::AppTextField* field, const QString& text) {
  field->lineEdit()->clear();
  QTest::keyClicks(field->lineEdit(), text);
}

// The pages in a window, with a navigator that records where they went.
class AuthPagesTest : public ::testing::Test {
 protected:
  AuthPagesTest() : texts_(l10n::englishAppLocalizations()) {
    env_.texts = &texts_;
    env_.support_email = "help@example.org";
    env_.nav.go = [this](const QString& l) { went_ << "go " + l; };
    env_.nav.push = [this](const QString& l, const QString& extra) { went_ << "push " + l + " [" + extra + "]"; };
    env_.nav.replace = [this](const QString& l) { went_ << "replace " + l; };
    env_.nav.pop = [this] { went_ << "pop"; };
    // Pages take env_ by value, but the lambdas point back at the fixture, so a test may change
    // can_pop_ after a page is built.
    env_.nav.can_pop = [this] { return can_pop_; };
    window_.resize(400, 800);
  }
  template <class P>
  P* show(P* page) {
    page->setParent(&window_);
    page->resize(window_.size());
    page->show();  // a child added to a shown window stays hidden until told
    window_.show();
    settle();
    return page;
  }
  int popups() const { return window_.findChildren<kit::PopupRoute*>().size(); }
  // Fills the create-account form and submits it into the answer that the address is taken.
  void submitIntoTakenAddress(RegisterPage* page) {
    type(page->emailField(), "ann@example.com");
    type(page->passwordField(), "password1");
    type(page->confirmField(), "password1");
    page->submitButton()->tap();
    session_.registration->resolve(Err{Failure::emailTaken("taken")});
    // Handling the answer can post further events, such as layout requests, and those may post
    // more. Three rounds let the form reach its final scroll position before anything is measured.
    for (int i = 0; i < 3; ++i) settle();
  }

  FakeSession session_;
  FakeLinks links_;
  FakeAnalytics analytics_;
  FakeLegal legal_;
  FakeClock clock_;
  l10n::AppLocalizations texts_;
  AuthPageEnv env_;
  QStringList went_;
  bool can_pop_ = true;
  QWidget window_;
  RegisterHolder::LogSink quiet_ = [](const QString&) {};
};

// The scroll bars a page shows that are not the kit's own.
QList<const QScrollBar*> stockScrollBarsShown(const QWidget* page) {
  QList<const QScrollBar*> shown;
  for (const QScrollBar* bar : page->findChildren<QScrollBar*>()) {
    // The kit's own bar is a QScrollBar too, so findChildren() returns it and the cast sorts it
    // out. Hidden bars are skipped, as a scroll area keeps them even when it doesn't show them.
    if (bar->isVisible() && !qobject_cast<const kit::ScrollBar*>(bar)) shown << bar;
  }
  return shown;
}

TEST_F(AuthPagesTest, WidePagesShowNoStockScrollBar) {
  window_.resize(1100, 720);
  new kit::MotionSettings(&window_, true);  // errors take their room at once
  LoginHolder login(session_, links_, analytics_, legal_, clock_, quiet_);
  EXPECT_EQ(stockScrollBarsShown(show(new LoginPage(login, env_, false))).size(), 0) << "log in";
  for (const bool after_purchase : {true, false}) {
    RegisterHolder holder(after_purchase, session_, analytics_, legal_, quiet_);
    auto* page = show(new RegisterPage(holder, env_));
    // The tallest form: every field with its error under it.
    type(page->emailField(), "ann@example.com");
    type(page->passwordField(), "abc");
    type(page->confirmField(), "abd");
    page->submitButton()->tap();
    settle();
    EXPECT_EQ(stockScrollBarsShown(page).size(), 0) << "create account " << after_purchase;
    // The holder dies at the end of this round and the page refers to it, so the page goes first.
    delete page;
  }
}

// Each widget lies whole inside the page, and inside the scrolled view (which has
// somewhere to scroll) when it scrolls with the fields.
void expectInView(QWidget* page, const QList<QWidget*>& widgets) {
  auto* scroll = page->findChild<QScrollArea*>();
  // An ASSERT here leaves this helper, not the test that called it; both callers have nothing
  // after the call.
  ASSERT_NE(scroll, nullptr);
  // With nothing to scroll, the checks below could pass without any scrolling having happened.
  ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the form does not fit";
  for (QWidget* w : widgets) {
    ASSERT_NE(w, nullptr);
    // Scrolled widgets are measured against the viewport, because a widget can lie inside the page
    // and still be clipped by the viewport. Pinned ones are measured against the page.
    const bool scrolled = scroll->viewport()->isAncestorOf(w);
    const QWidget* frame = scrolled ? scroll->viewport() : page;
    const QRect at(w->mapTo(frame, QPoint(0, 0)), w->size());
    // The whole rectangle must fit. In a frame 300 high, a widget at 280 with height 40 ends at
    // row 319, past the last row 299, and fails.
    EXPECT_TRUE(frame->rect().contains(at)) << w->metaObject()->className() << " at " << at.y() << "+" << at.height()
                                            << " in " << frame->height() << (scrolled ? " scrolled" : " pinned");
  }
}

// A submit that ends with an error scrolls the wide form so that the banner and the
// button show, even in a window too short for the whole form.
TEST_F(AuthPagesTest, RegisterErrorScrollsTheBannerAndTheButtonIntoView) {
  window_.resize(1100, 520);
  new kit::MotionSettings(&window_, true);
  RegisterHolder holder(true, session_, analytics_, legal_, quiet_);
  auto* page = show(new RegisterPage(holder, env_));
  submitIntoTakenAddress(page);
  expectInView(page, {page->errorSlot()->banner(), page->submitButton()});
}

// In every language, at the default and the narrowest wide window, an error banner on
// the create-account form is brought into view with the top edge between two lines,
// and the button, the footer link and the legal links stay whole on the page.
TEST_F(AuthPagesTest, RegisterBannerInViewActionsOnThePageInEveryLanguage) {
  kit::applyDarkTheme();
  new kit::MotionSettings(&window_, true);
  for (const char* lang : {"en", "ar", "ja"}) {
    const auto texts = std::get<l10n::AppLocalizations>(l10n::lookupAppLocalizations(l10n::Locale::parse(lang)));
    // env_ holds a pointer to this local copy. The pages using it are deleted inside the loop, and
    // env_ is set back to texts_ at the end.
    env_.texts = &texts;
    // The direction belongs to the whole application, so it is set back after the loop for the
    // tests that follow.
    QApplication::setLayoutDirection(std::string_view(lang) == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
    for (const QSize size : {QSize(1100, 720), QSize(760, 720)}) {
      SCOPED_TRACE(std::string(lang) + " " + std::to_string(size.width()));
      window_.resize(size);
      session_.registration = std::make_shared<Pending<Result<>>>();
      RegisterHolder holder(false, session_, analytics_, legal_, quiet_);
      auto* page = show(new RegisterPage(holder, env_));
      submitIntoTakenAddress(page);
      auto* column = page->findChild<kit::ScrollColumn*>();
      ASSERT_NE(column, nullptr);
      const int top = column->area()->verticalScrollBar()->value();
      for (const QRect& line : column->restingUnits()) {
        // A line is cut when it begins above the edge and ends on or below it. With the edge at
        // 100, a line from 90 to 109 is cut, while one starting at 100 or ending at 99 is whole.
        EXPECT_FALSE(line.top() < top && top <= line.bottom()) << "edge at " << top << " cuts " << line.top();
      }
      QList<QWidget*> whole{page->errorSlot()->banner(), page->submitButton()};
      for (QWidget* w : page->findChildren<FooterLink*>()) whole << w;
      for (QWidget* w : page->findChildren<kit::LegalLinksRow*>()) whole << w;
      // Banner, button, one footer link and one row of legal links. The count fails the test if a
      // search finds nothing, which would otherwise leave that widget unchecked.
      ASSERT_EQ(whole.size(), 4);
      for (QWidget* w : whole) {
        const bool scrolled = column->area()->viewport()->isAncestorOf(w);
        const QWidget* frame = scrolled ? column->area()->viewport() : page;
        EXPECT_TRUE(frame->rect().contains(QRect(w->mapTo(frame, QPoint(0, 0)), w->size())))
            << w->metaObject()->className();
      }
      delete page;
    }
  }
  QApplication::setLayoutDirection(Qt::LeftToRight);
  env_.texts = &texts_;
}

TEST_F(AuthPagesTest, LoginErrorScrollsTheBannerAndTheButtonIntoView) {
  window_.resize(1100, 420);
  new kit::MotionSettings(&window_, true);
  LoginHolder holder(session_, links_, analytics_, legal_, clock_, quiet_);
  auto* page = show(new LoginPage(holder, env_, false));
  type(page->emailField(), "ann@example.com");
  type(page->passwordField(), "password1");
  page->submitButton()->tap();
  session_.sign_in->resolve(Err{Failure::accountNotFound()});
  for (int i = 0; i < 3; ++i) settle();
  expectInView(page, {page->errorSlot()->banner(), page->submitButton()});
}

TEST_F(AuthPagesTest, LoginShowsFieldErrorsOnlyAfterSubmitAndLocksWhileSigningIn) {
  LoginHolder holder(session_, links_, analytics_, legal_, clock_, quiet_);
  auto* page = show(new LoginPage(holder, env_, false));
  ASSERT_FALSE(page->coverShown());
  EXPECT_FALSE(page->submitButton()->filled()) << "dimmed while the form cannot be sent";

  // The dimmed button still takes the tap; that submit sends nothing and brings up the field
  // errors.
  page->submitButton()->tap();
  settle();
  EXPECT_TRUE(session_.sign_ins.isEmpty());
  EXPECT_TRUE(showsError(page->emailField()));
  EXPECT_TRUE(showsError(page->passwordField()));
  type(page->emailField(), " ann@example.com ");
  EXPECT_FALSE(showsError(page->emailField())) << "typing clears its own field's error";
  EXPECT_TRUE(showsError(page->passwordField()));

  // The reset page gets the address already trimmed, though it was typed with outer spaces.
  page->forgotLink()->tap();
  EXPECT_EQ(went_.takeFirst(), "push /login/reset [ann@example.com]");
  type(page->passwordField(), "pw");
  EXPECT_TRUE(page->submitButton()->filled());
  QTest::keyClick(page->passwordField()->lineEdit(), Qt::Key_Return);
  settle();
  EXPECT_EQ(session_.sign_ins, QStringList{"ann@example.com|pw"});
  EXPECT_FALSE(page->emailField()->lineEdit()->isEnabled());
  // None of these three taps may act while the request waits: no entry in went_, and still one
  // sign-in.
  page->forgotLink()->tap();
  page->footer()->link()->tap();
  page->submitButton()->tap();
  EXPECT_TRUE(went_.isEmpty()) << "links do nothing while a request runs";
  EXPECT_EQ(session_.sign_ins.size(), 1);

  session_.sign_in->resolve(Err{Failure::network()});
  settle();
  ASSERT_NE(page->errorSlot()->banner(), nullptr);
  EXPECT_EQ(page->errorSlot()->error(), AuthFormError::kNoInternet);
  EXPECT_TRUE(page->emailField()->lineEdit()->isEnabled());
  type(page->passwordField(), "pw2");
  EXPECT_FALSE(page->errorSlot()->error());

  page->footer()->link()->tap();
  EXPECT_EQ(went_.takeFirst(), "replace /register");
}

TEST_F(AuthPagesTest, LoginLeavesAfterSigningIn) {
  for (const bool can_pop : {true, false}) {
    SCOPED_TRACE(can_pop);
    can_pop_ = can_pop;
    went_.clear();
    session_.sign_in = std::make_shared<Pending<Result<>>>();
    LoginHolder holder(session_, links_, analytics_, legal_, clock_, quiet_);
    auto* page = show(new LoginPage(holder, env_, false));
    holder.emailChanged("ann@example.com");
    holder.passwordChanged("pw");
    page->submitButton()->tap();
    session_.sign_in->resolve(kOk);
    // Read without settle(), so the page has to navigate while resolve() runs. It pops if there is
    // a page to return to and otherwise goes home.
    EXPECT_EQ(went_, QStringList{can_pop ? "pop" : "go /home"});
    delete page;
  }
}

TEST_F(AuthPagesTest, LoginBackButtonDependsOnHowItWasOpened) {
  // With nothing to pop, the back button has to pick a place: home if a link opened the page,
  // welcome if not.
  can_pop_ = false;
  for (const bool from_link : {false, true}) {
    LoginHolder holder(session_, links_, analytics_, legal_, clock_, quiet_);
    auto* page = show(new LoginPage(holder, env_, from_link));
    page->backButton()->tap();
    delete page;
  }
  EXPECT_EQ(went_, (QStringList{"go /welcome", "go /home"}));
}

TEST_F(AuthPagesTest, LinkSignInAsksFirstThenCoversTheFormAndFallsBackWithTheEmail) {
  // With a user id from the links and from_link true, the page asks about an automatic sign-in as
  // it opens.
  links_.user_id = "u-1";
  LoginHolder holder(session_, links_, analytics_, legal_, clock_, quiet_);
  auto* page = show(new LoginPage(holder, env_, true));
  settle();
  ASSERT_EQ(popups(), 1) << "the person is asked before anything is sent";
  EXPECT_TRUE(session_.auto_logins.isEmpty());
  auto* route = window_.findChild<kit::PopupRoute*>();
  auto buttons = route->findChildren<kit::PrimaryButton*>();
  ASSERT_EQ(buttons.size(), 1);
  buttons.front()->tap();
  // Ends the popup's leaving motion at once instead of waiting it out.
  route->animation().setCurrentTime(route->animation().duration());
  settle();
  EXPECT_EQ(session_.auto_logins, QStringList{"u-1"});
  EXPECT_TRUE(page->coverShown());

  // The answer says not signed in, and carries the failure and the address for the form.
  session_.auto_login->resolve({false, Failure::network(), QString("ann@example.com")});
  settle();
  ASSERT_FALSE(page->coverShown());
  EXPECT_EQ(page->emailField()->lineEdit()->text(), "ann@example.com");
  // The flag is a one-time request. Left set, it could bring the popup up again on a later state
  // change.
  EXPECT_FALSE(holder.state().auto_login_failed) << "the page took the popup request";
  EXPECT_EQ(popups(), 1) << "the failure popup, the question's gone";
}

TEST_F(AuthPagesTest, RegisterAfterPurchaseSkipsByLinkAndBackButOnlyWhenIdle) {
  RegisterHolder holder(true, session_, analytics_, legal_, quiet_);
  auto* page = show(new RegisterPage(holder, env_));
  ASSERT_NE(page->skipLink(), nullptr);
  type(page->emailField(), "ann@example.com");
  type(page->passwordField(), "abc");
  type(page->confirmField(), "abd");
  page->submitButton()->tap();
  EXPECT_TRUE(showsError(page->passwordField()));
  EXPECT_TRUE(showsError(page->confirmField()));
  EXPECT_FALSE(showsError(page->emailField()));
  type(page->passwordField(), "password1");
  type(page->confirmField(), "password1");
  page->submitButton()->tap();
  // Back, skip and the footer link all do nothing while the registration waits.
  page->backButton()->tap();
  page->skipLink()->tap();
  page->footer()->link()->tap();
  EXPECT_TRUE(went_.isEmpty());
  session_.registration->resolve(Err{Failure::weakPassword("weak")});
  settle();
  EXPECT_EQ(page->errorSlot()->error(), AuthFormError::kWeakPassword);
  // After a purchase the back button skips as well, so the skip link that follows finds the step
  // already skipped and adds no second pop.
  page->backButton()->tap();
  page->skipLink()->tap();
  EXPECT_EQ(went_, QStringList{"pop"}) << "skipped once";
}

TEST_F(AuthPagesTest, RegisterWithoutPurchaseHasNoSkipAndGoesBackOrToWelcome) {
  can_pop_ = false;
  RegisterHolder holder(false, session_, analytics_, legal_, quiet_);
  auto* page = show(new RegisterPage(holder, env_));
  EXPECT_EQ(page->skipLink(), nullptr);
  page->backButton()->tap();
  page->footer()->link()->tap();
  EXPECT_EQ(went_, (QStringList{"go /welcome", "replace /login"}));
  EXPECT_FALSE(holder.state().is_skipped);
}

TEST_F(AuthPagesTest, ResetSendsThenResendsAndKeepsTheFormOnFailure) {
  ResetPasswordHolder holder(QString(), session_, analytics_, quiet_);
  auto* page = show(new ResetPasswordPage(holder, env_));
  EXPECT_FALSE(page->button()->filled());
  page->button()->tap();
  EXPECT_TRUE(showsError(page->emailField()));
  EXPECT_TRUE(session_.resets.isEmpty());

  type(page->emailField(), " ann@example.com ");
  page->button()->tap();
  session_.reset->resolve(kOk);
  settle();
  ASSERT_TRUE(page->sentShown());
  EXPECT_EQ(session_.resets, QStringList{"ann@example.com"});

  session_.reset = std::make_shared<Pending<Result<>>>();
  ASSERT_NE(page->resendLink(), nullptr);
  // Resending brings the form back at once. It shows the address as typed, with its spaces, though
  // the trimmed one was sent, and the field is locked until the answer.
  page->resendLink()->tap();
  settle();
  EXPECT_FALSE(page->sentShown());
  EXPECT_EQ(page->emailField()->lineEdit()->text(), " ann@example.com ");
  EXPECT_FALSE(page->emailField()->lineEdit()->isEnabled());
  session_.reset->resolve(Err{Failure::server("requestPasswordReset http 500", 500)});
  settle();
  EXPECT_FALSE(page->sentShown());
  ASSERT_NE(page->banner(), nullptr);
  type(page->emailField(), "ann@example.co");
  settle();
  EXPECT_EQ(page->banner(), nullptr);

  session_.reset = std::make_shared<Pending<Result<>>>();
  page->button()->tap();
  session_.reset->resolve(kOk);
  settle();
  // In the sent view the same button goes back instead of sending.
  page->button()->tap();
  EXPECT_EQ(went_, QStringList{"pop"}) << "back to the log-in page";
}

TEST_F(AuthPagesTest, MagicLinkGoesHomeOrOffersTheLogInPage) {
  {
    MagicLinkHolder holder(std::nullopt, session_, analytics_, quiet_);
    auto* page = show(new MagicLinkPage(holder, env_));
    // The page has already started the holder, and a missing token fails without a request, so no
    // answer is needed.
    EXPECT_TRUE(page->failedShown());
    EXPECT_TRUE(page->button()->isVisible());
    page->button()->tap();
    delete page;
  }
  {
    MagicLinkHolder holder(QString("tok"), session_, analytics_, quiet_);
    auto* page = show(new MagicLinkPage(holder, env_));
    // The button stays hidden while the sign-in waits for its answer. Success then goes home
    // straight from resolve(), before the page is deleted.
    EXPECT_FALSE(page->button()->isVisible());
    session_.link_sign_in->resolve(kOk);
    delete page;
  }
  EXPECT_EQ(went_, (QStringList{"go /login", "go /home"}));
}

}  // namespace
}  // namespace orv::ui::auth
