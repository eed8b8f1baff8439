/*
 * Drives the onboarding and welcome pages through taps, drags and keys, and checks what reaches
 * the cubit, the services and the navigation callbacks. A fixture holds recording services, a
 * cubit built on them and the page under test; open() has to run before a test touches the page.
 * Services and navigation write to one list, so a lost, doubled or misplaced call shows up in a
 * single comparison. Page turns are moved on by setCurrentTime() instead of waiting, which keeps
 * the results independent of the machine's speed.
 */
#include "ui/features/onboarding/onboarding_pages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QStringList>
#include <QTest>

#include "ui/features/onboarding/slide_to_start.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/buttons.h"

namespace orv::ui::onboarding {
namespace {

// Records stores and events in one list, so their order shows.
class Services final : public OnboardingServices {
 public:
  Task<Result<>> completeOnboarding() override {
    calls << "stored";
    co_return kOk;
  }
  void trackStep(int step) override { calls << QStringLiteral("step %1").arg(step); }
  void trackFinish(const QString& exit) override { calls << "finish " + exit; }
  QStringList calls;
};

class OnboardingPageTest : public ::testing::Test {
 protected:
  void open(int width) {
    page_ = std::make_unique<OnboardingPage>(
        cubit_, texts_, OnboardingPage::Actions{.navigate_home = [this] { services_.calls << "home"; }});
    page_->resize(width, 760);
    page_->show();
    // Handling one event can post another, so a few rounds run before a test reads the page.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
  const l10n::AppLocalizations texts_ = l10n::englishAppLocalizations();
  // Fields are destroyed in reverse order: the page goes first, then the cubit it uses, then the
  // services the cubit uses. Keep this order when adding fields.
  Services services_;
  OnboardingCubit cubit_{services_, [](const QString&) {}};
  std::unique_ptr<OnboardingPage> page_;
};

TEST_F(OnboardingPageTest, LayoutTurnsWideAt720) {
  open(719);
  EXPECT_FALSE(page_->wide());
  EXPECT_TRUE(page_->pagerPosition().has_value());
  page_->resize(720, 760);
  // No events are processed after the resize, so the page has to change its layout within the
  // resize itself.
  EXPECT_TRUE(page_->wide());
  EXPECT_FALSE(page_->pagerPosition().has_value());
}

// The turn to page 3 passes page 2, and the pager reports it on the way.
TEST_F(OnboardingPageTest, TappingTheThirdDotTurnsThroughTheMiddlePage) {
  open(400);
  // Dots and the cubit's step count from 0, the tracked steps from 1: dot(2) gives "step 3" in the
  // list and 2 in the state.
  page_->dots()->dot(2)->tap();
  QVariantAnimation* turn = page_->pagerAnimation();
  ASSERT_NE(turn, nullptr);
  ASSERT_EQ(turn->state(), QAbstractAnimation::Running);
  EXPECT_EQ(turn->duration(), 450);
  // Steps of 15 ms give 31 positions from 0 to 450; one jump to the end could miss the range where
  // page 2 is the nearest.
  for (int ms = 0; ms <= 450; ms += 15) turn->setCurrentTime(ms);
  EXPECT_EQ(services_.calls, (QStringList{"step 3", "step 2", "step 3"}));
  EXPECT_EQ(cubit_.state().step, 2);
  EXPECT_DOUBLE_EQ(*page_->pagerPosition(), 2.0);
}

TEST_F(OnboardingPageTest, DraggingThePagerTurnsOnePage) {
  open(400);
  QWidget* pager = page_->pagerWidget();
  ASSERT_NE(pager, nullptr);
  QTest::mousePress(pager, Qt::LeftButton, Qt::NoModifier, QPoint(300, 200));
  // Six moves cover 100 px, a quarter of the 400 px page. A move event names no button of its own,
  // so the held one goes in the argument after it.
  for (int x = 300; x >= 200; x -= 20) {
    QMouseEvent move(QEvent::MouseMove, QPointF(x, 200), pager->mapToGlobal(QPointF(x, 200)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(pager, &move);
  }
  EXPECT_GT(*page_->pagerPosition(), 0.2);
  // Let go well before half way, the pager must still run on to the next page instead of falling
  // back.
  QTest::mouseRelease(pager, Qt::LeftButton, Qt::NoModifier, QPoint(200, 200));
  QVariantAnimation* turn = page_->pagerAnimation();
  turn->setCurrentTime(turn->duration());
  EXPECT_DOUBLE_EQ(*page_->pagerPosition(), 1.0);
  EXPECT_EQ(cubit_.state().step, 1);
  EXPECT_EQ(services_.calls, QStringList{"step 2"});
}

TEST_F(OnboardingPageTest, TheLastPageSlidesToFinishAndGoesHomeOnce) {
  open(400);
  EXPECT_NE(qobject_cast<kit::PrimaryButton*>(page_->action()), nullptr);
  static_cast<kit::PrimaryButton*>(page_->action())->tap();
  EXPECT_EQ(cubit_.state().step, 1);
  // A QPointer turns null if the page deletes the button, so the assertion below can tell that
  // from a live one.
  const QPointer<kit::PrimaryButton> fading = qobject_cast<kit::PrimaryButton*>(page_->action());
  cubit_.goTo(2);
  ASSERT_FALSE(fading.isNull());  // Continue fades out under the slide
  // The cubit already stands on the last page, so a tap that still counted could end the
  // onboarding without the slide.
  fading->tap();
  EXPECT_FALSE(cubit_.state().exit.has_value());
  auto* slide = qobject_cast<SlideToStart*>(page_->action());
  ASSERT_NE(slide, nullptr);
  EXPECT_EQ(slide->label(), "Slide to get started");
  slide->activate();
  // The second call finds the model done and returns, so the list holds one finish and one "home",
  // both after "stored".
  slide->activate();
  EXPECT_EQ(services_.calls, (QStringList{"step 2", "step 3", "stored", "finish home", "home"}));
  // Back on a page before the last, Continue returns.
  cubit_.goTo(1);
  EXPECT_NE(qobject_cast<kit::PrimaryButton*>(page_->action()), nullptr);
}

TEST_F(OnboardingPageTest, ArrowKeysTurnTheWidePagesWithinTheirEnds) {
  open(1100);
  QTest::keyClick(page_.get(), Qt::Key_Left);
  EXPECT_EQ(cubit_.state().step, 0);
  QTest::keyClick(page_.get(), Qt::Key_Right);
  QTest::keyClick(page_.get(), Qt::Key_Right);
  EXPECT_EQ(cubit_.state().step, 2);
  QTest::keyClick(page_.get(), Qt::Key_Right);  // the last page ends only with the slide
  EXPECT_EQ(cubit_.state().step, 2);
  EXPECT_FALSE(cubit_.state().exit.has_value());
  QTest::keyClick(page_.get(), Qt::Key_Left);
  EXPECT_EQ(cubit_.state().step, 1);
  // Five keys were pressed, but the two at the ends leave no entry.
  EXPECT_EQ(services_.calls, (QStringList{"step 2", "step 3", "step 2"}));
}

// Half way through a wide page turn only the pages' own pixels move: nothing of the
// window's colour (made magenta here, a colour the art never uses) comes with them.
TEST_F(OnboardingPageTest, AWidePageTurnCarriesNoWindowColour) {
  open(1100);
  QPalette magenta = page_->palette();
  magenta.setColor(QPalette::Window, Qt::magenta);
  page_->setPalette(magenta);
  QTest::keyClick(page_.get(), Qt::Key_Right);
  const QList<QVariantAnimation*> turns = page_->wideTurns();
  ASSERT_EQ(turns.size(), 2);
  for (QVariantAnimation* turn : turns) {
    ASSERT_EQ(turn->state(), QAbstractAnimation::Running);
    turn->setCurrentTime(turn->duration() / 2);  // no event is processed before the picture
  }
  const QImage image = page_->grab().toImage();
  int tinted = 0;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2) {
      const QColor c = image.pixelColor(x, y);
      // Counts a pixel when red and blue both exceed green by more than 40 and differ by less than
      // 30. Magenta blended half with black, about (128, 0, 128), counts; greys do not.
      if (c.red() > c.green() + 40 && c.blue() > c.green() + 40 && std::abs(c.red() - c.blue()) < 30) ++tinted;
    }
  }
  EXPECT_EQ(tinted, 0);
}

TEST(WelcomePageTest, LogInLinkOnlyWithAccountsAndContinueOpensTheOnboarding) {
  const auto texts = l10n::englishAppLocalizations();
  for (const bool accounts : {true, false}) {
    QStringList opened;
    WelcomePage page(texts, accounts,
                     {.open_onboarding = [&] { opened << "/onboarding"; }, .open_login = [&] { opened << "/login"; }});
    // One page object goes through both widths, so the list gathers one round of taps for each.
    for (const int width : {400, 1100}) {
      page.resize(width, 760);
      page.show();
      EXPECT_EQ(page.logInLink() != nullptr, accounts) << width;
      page.continueButton()->tap();
      if (page.logInLink()) page.logInLink()->tap();
    }
    EXPECT_EQ(opened, accounts ? QStringList({"/onboarding", "/login", "/onboarding", "/login"})
                               : QStringList({"/onboarding", "/onboarding"}));
  }
}

}  // namespace
}  // namespace orv::ui::onboarding
