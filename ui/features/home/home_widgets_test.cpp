#include "ui/features/home/home_widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "ui/core/theme/motion.h"
#include "ui/core/theme/theme.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::home {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionTimerTest, CountsUpOnTheClockAndStopsWithoutInputs) {
  FakeClock clock;
  ConnectionTimer timer(clock);
  EXPECT_EQ(timer.text(), "00:00:00");
  timer.setInputs(clock.now() - 59s, std::nullopt);
  EXPECT_EQ(timer.text(), "00:00:59");
  clock.advance(1s);
  EXPECT_EQ(timer.text(), "00:01:00");
  EXPECT_EQ(timer.accessibleName(), "00:01:00");
  timer.setInputs(clock.now() + 100h, std::nullopt);  // a tunnel time ahead of ours reads zero
  EXPECT_EQ(timer.text(), "00:00:00");
  timer.setInputs(clock.now() - 100h, std::nullopt);
  EXPECT_EQ(timer.text(), "100:00:00");
  timer.setInputs(std::nullopt, std::nullopt);
  EXPECT_EQ(clock.pendingTimers(), 0u);
  // The stopped timer is told as zero at once, with no tick to come.
  EXPECT_EQ(timer.accessibleName(), "00:00:00");
}

TEST(ConnectDialTest, SpinsOnlyWhileBusyAndTapsToggle) {
  ConnectDial dial;
  struct Case {
    VpnStatus status;
    bool spins;
  };
  for (const Case c : {Case{VpnStatus::kConnecting, true}, Case{VpnStatus::kConnected, false},
                       Case{VpnStatus::kDisconnecting, true}, Case{VpnStatus::kFailed, false}}) {
    dial.setStatus(c.status);
    EXPECT_EQ(dial.spin().state() == QAbstractAnimation::Running, c.spins) << enumName(c.status).toStdString();
  }
}

// A shown dial under its window's motion settings, the animations driven by hand.
class ConnectDialMotionTest : public ::testing::Test {
 protected:
  ConnectDialMotionTest() : settings_(new kit::MotionSettings(&window_, false)), dial_(new ConnectDial(&window_)) {
    window_.show();
  }
  QWidget window_;
  kit::MotionSettings* settings_;
  ConnectDial* dial_;
};

TEST_F(ConnectDialMotionTest, TheRingTurnsOncePer14SecondsWhileConnectedAndObeysReducedMotion) {
  EXPECT_NE(dial_->ring().state(), QAbstractAnimation::Running);
  dial_->setStatus(VpnStatus::kConnected);
  ASSERT_EQ(dial_->ring().state(), QAbstractAnimation::Running);
  EXPECT_EQ(dial_->ring().duration(), 14000);
  dial_->ring().setCurrentTime(3500);
  EXPECT_NEAR(dial_->ringTurns(), 0.25, 1e-9);
  dial_->ring().setCurrentTime(14000 + 7000);  // it repeats
  EXPECT_NEAR(dial_->ringTurns(), 0.5, 1e-9);

  settings_->setReduced(true);  // stops where it stands
  EXPECT_NE(dial_->ring().state(), QAbstractAnimation::Running);
  EXPECT_NEAR(dial_->ringTurns(), 0.5, 1e-9);
  settings_->setReduced(false);  // and goes on from there
  EXPECT_EQ(dial_->ring().state(), QAbstractAnimation::Running);
  EXPECT_NEAR(dial_->ringTurns(), 0.5, 1e-9);

  dial_->setStatus(VpnStatus::kFailed);  // any other status holds it, turned as it was
  EXPECT_NE(dial_->ring().state(), QAbstractAnimation::Running);
  EXPECT_NEAR(dial_->ringTurns(), 0.5, 1e-9);

  settings_->setReduced(true);
  dial_->setStatus(VpnStatus::kConnected);
  EXPECT_NE(dial_->ring().state(), QAbstractAnimation::Running) << "no turning under reduced motion";
}

TEST_F(ConnectDialMotionTest, OnePulseWhenTheTunnelComesUpNoneWhenBuiltConnected) {
  ConnectDial built_connected(&window_);
  built_connected.setStatus(VpnStatus::kConnected);
  EXPECT_NE(built_connected.wave().state(), QAbstractAnimation::Running);

  dial_->setStatus(VpnStatus::kConnecting);
  EXPECT_NE(dial_->wave().state(), QAbstractAnimation::Running);
  dial_->setStatus(VpnStatus::kConnected);
  ASSERT_EQ(dial_->wave().state(), QAbstractAnimation::Running);
  EXPECT_EQ(dial_->wave().duration(), 1600);
  EXPECT_EQ(dial_->wave().loopCount(), 1);
  EXPECT_DOUBLE_EQ(dial_->wave().currentValue().toDouble(), 0.0);
  dial_->wave().setCurrentTime(1600);
  EXPECT_EQ(dial_->wave().state(), QAbstractAnimation::Stopped);
  dial_->setStatus(VpnStatus::kConnected);  // the same status again plays nothing
  EXPECT_EQ(dial_->wave().state(), QAbstractAnimation::Stopped);

  // The pulse also plays under reduced motion: only the ring obeys it.
  settings_->setReduced(true);
  dial_->setStatus(VpnStatus::kDisconnected);
  dial_->setStatus(VpnStatus::kConnected);
  EXPECT_EQ(dial_->wave().state(), QAbstractAnimation::Running);
}

TEST_F(ConnectDialMotionTest, TicksAndIconColourEaseBetweenRestingLooks) {
  // Out of the spin the ticks stand at once at the new rest.
  dial_->setStatus(VpnStatus::kConnecting);
  dial_->spin().setCurrentTime(400);
  EXPECT_NEAR(dial_->tickTurns(), 0.25, 1e-9);
  dial_->setStatus(VpnStatus::kConnected);
  EXPECT_NEAR(dial_->tickTurns(), 0.25, 1e-9);

  // From a quarter turn back to none over 2200 ms, ease-in-out cubic; the icon turns
  // coral over 600 ms, and both run under reduced motion too.
  settings_->setReduced(true);
  dial_->icon().setCurrentTime(dial_->icon().duration());
  EXPECT_EQ(dial_->iconColor(), QColor(Qt::white));
  dial_->setStatus(VpnStatus::kFailed);
  EXPECT_EQ(dial_->ticks().duration(), 2200);
  EXPECT_EQ(dial_->ticks().easingCurve().type(), QEasingCurve::InOutCubic);
  EXPECT_NEAR(dial_->tickTurns(), 0.25, 1e-9);
  dial_->ticks().setCurrentTime(1100);
  EXPECT_NEAR(dial_->tickTurns(), 0.125, 1e-9);
  dial_->ticks().setCurrentTime(2200);
  EXPECT_NEAR(dial_->tickTurns(), 0, 1e-9);

  EXPECT_EQ(dial_->icon().duration(), 600);
  EXPECT_EQ(dial_->iconColor(), QColor(Qt::white));
  dial_->icon().setCurrentTime(300);
  const QColor half = dial_->iconColor();
  EXPECT_LT(half.green(), 0xFF);
  EXPECT_GT(half.green(), 0x69);
  dial_->icon().setCurrentTime(600);
  EXPECT_EQ(dial_->iconColor(), QColor(0xFF, 0x69, 0x61));
  // A change half-way starts from the colour shown, not from the last resting one.
  dial_->setStatus(VpnStatus::kDisconnected);
  dial_->icon().setCurrentTime(0);
  EXPECT_EQ(dial_->iconColor(), QColor(0xFF, 0x69, 0x61));
}

// The title's painted text ends clear of the status pill under it, in a script drawn
// from a taller fallback font too.
TEST(HomePageTest, TheHeaderIsAsTallAsItsPaintedTitle) {
  kit::loadFonts();
  FakeClock clock;
  for (const char* lang : {"en", "ar", "ja"}) {
    const auto texts = std::get<l10n::AppLocalizations>(l10n::lookupAppLocalizations(l10n::Locale::parse(lang)));
    HomePage page(clock, texts, {});
    page.resize(400, 760);
    page.show(deriveHome(VpnConnection{}, std::nullopt, texts), false);
    page.QWidget::show();
    QApplication::processEvents();
    const QRect pill = page.findChild<kit::StatusPill*>()->geometry();
    QImage image(page.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    page.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // The title's ink beside the pill, from under the overline down to the pill's middle.
    int bottom = -1;
    for (int y = 24 + 14 + 4; y < pill.center().y(); ++y) {
      for (int x = 16; x < page.width() - 16; ++x) {
        if (x >= pill.left() - 4 && x <= pill.right() + 4) continue;
        if (qGray(image.pixel(x, y)) > 110) bottom = y;
      }
    }
    ASSERT_GE(bottom, 0) << lang;
    EXPECT_LE(bottom, pill.top() - 8) << lang;
  }
}

// Above a 64 px tab bar in a 720 px window, with the account banner, the dial gives up
// room so that the card with its speeds shows whole without scrolling; the banner's
// title wraps rather than losing its end.
TEST(HomePageTest, AShortWindowKeepsTheCardWholeOnScreen) {
  kit::loadFonts();
  FakeClock clock;
  for (const char* lang : {"en", "ar", "ja"}) {
    const auto texts = std::get<l10n::AppLocalizations>(l10n::lookupAppLocalizations(l10n::Locale::parse(lang)));
    HomePage page(clock, texts, {});
    page.resize(400, 656);
    page.show(deriveHome(VpnConnection{}, std::nullopt, texts), true);
    page.QWidget::show();
    QApplication::processEvents();
    EXPECT_LE(page.contentHeight(), 656) << lang;
    EXPECT_LE(page.card().bottom(), 656 - 16) << lang;
    const CreateAccountBanner* banner = page.bannerSlot()->banner();
    ASSERT_NE(banner, nullptr) << lang;
    const kit::TextBlock title(texts.registerAfterPurchaseTitle(), {17, 600, 1.3, kit::colors::kPrimaryText},
                               {.max_lines = 2});
    for (const QString& line : title.lines(200)) EXPECT_FALSE(line.endsWith(QChar(0x2026))) << lang;
  }
}

TEST(HomePageTest, ALongHintTakesTheLinesItNeedsAboveTheCard) {
  kit::loadFonts();
  FakeClock clock;
  VpnConnection away;
  away.failure = Failure::tunnel(TunnelFailureKind::kServiceUnavailable, "C_EXTENSION_NOT_READY", "away");
  for (const char* lang : {"en", "ar"}) {
    const auto texts = std::get<l10n::AppLocalizations>(l10n::lookupAppLocalizations(l10n::Locale::parse(lang)));
    for (const int width : {400, 1100}) {
      SCOPED_TRACE(std::string(lang) + " " + std::to_string(width));
      HomePage page(clock, texts, {});
      page.resize(width, 720);
      page.show(deriveHome(away, std::nullopt, texts), false);
      page.QWidget::show();
      QApplication::processEvents();
      QWidget* hint = nullptr;
      for (QWidget* w : page.findChildren<QWidget*>()) {
        if (w->accessibleName() == texts.vpnErrorServiceUnavailable()) hint = w;
      }
      ASSERT_NE(hint, nullptr);
      EXPECT_GE(hint->height(), 2 * 19) << "the message is cut to one line";
      const QWidget* card = nullptr;
      for (QWidget* w : page.findChildren<QWidget*>()) {
        if (w->accessibleName() == texts.homeFastestLocation()) card = w;
      }
      ASSERT_NE(card, nullptr);
      EXPECT_LT(hint->geometry().bottom(), card->geometry().top());
    }
  }
}

TEST(HomePageTest, DialTapAndLocationRowReachTheirActions) {
  FakeClock clock;
  const auto texts = l10n::englishAppLocalizations();
  int toggles = 0;
  int servers = 0;
  HomePage page(clock, texts,
                {.toggle = [&] { ++toggles; }, .open_protection = {}, .open_servers = [&] { ++servers; }});
  page.resize(400, 760);
  VpnConnection c;
  page.show(deriveHome(c, std::nullopt, texts), false);
  page.QWidget::show();
  QTest::mouseClick(page.dial(), Qt::LeftButton, {}, page.dial()->rect().center());
  QTest::mouseClick(&page, Qt::LeftButton, {}, page.locationRow().center());
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(servers, 1);
  EXPECT_EQ(page.dial()->accessibleName(), texts.homeDialAction());
  // The card sits at the bottom of the column, the dial above it.
  EXPECT_LE(page.locationRow().top() + 159, 760 - 16 + 1);
  EXPECT_LT(page.dial()->geometry().bottom(), page.locationRow().top());
}

class HomeBannerTest : public ::testing::Test {
 protected:
  HomeBannerTest()
      : page_(clock_, texts_,
              {.toggle = {}, .open_protection = {}, .open_servers = {}, .create_account = [this] { ++taps_; }}) {
    page_.resize(400, 800);
    page_.show(deriveHome(VpnConnection{}, std::nullopt, texts_), false);
    page_.QWidget::show();
  }
  void finish() {
    auto& grow = page_.bannerSlot()->animation();
    grow.setCurrentTime(grow.duration());
  }
  FakeClock clock_;
  const l10n::AppLocalizations texts_ = l10n::englishAppLocalizations();
  int taps_ = 0;
  HomePage page_;
};

TEST_F(HomeBannerTest, TheSlotGrowsUpwardsOverTheCardAndTheDialTakesTheCompactBox) {
  AccountBannerSlot* slot = page_.bannerSlot();
  const QRect card = page_.card();
  EXPECT_EQ(slot->height(), 0);
  EXPECT_EQ(page_.dial()->height(), 288) << "no banner, a tall window: the natural box";
  EXPECT_EQ(slot->banner(), nullptr);

  page_.show(page_.view(), true);
  EXPECT_EQ(page_.dial()->height(), 220) << "the banner asks for the compact box";
  ASSERT_NE(slot->banner(), nullptr);
  const int full = slot->fullHeight(page_.card().width());
  EXPECT_GT(full, AccountBannerSlot::kGap + 56);
  auto& grow = slot->animation();
  EXPECT_EQ(grow.duration(), 300);
  EXPECT_EQ(grow.easingCurve().type(), QEasingCurve::OutCubic);
  grow.setCurrentTime(150);
  EXPECT_GT(slot->height(), 0);
  EXPECT_LT(slot->height(), full);
  EXPECT_EQ(page_.card(), card) << "the card stays in place while the slot grows";
  EXPECT_EQ(slot->geometry().bottom() + 1, card.top());
  finish();
  EXPECT_EQ(slot->height(), full);
  EXPECT_EQ(page_.card(), card);
  // The banner itself stops 12 px above the card and taps through to its action.
  const QRect banner(slot->banner()->mapTo(&page_, QPoint(0, 0)), slot->banner()->size());
  EXPECT_EQ(banner.bottom() + 1 + AccountBannerSlot::kGap, card.top());
  EXPECT_LT(page_.dial()->geometry().bottom(), banner.top());
  slot->banner()->tap();
  EXPECT_EQ(taps_, 1);
  // A window too short for the column gets a taller page to scroll, the card whole in it.
  page_.resize(400, 560);
  EXPECT_GT(page_.height(), 560);
  EXPECT_LE(page_.card().bottom(), page_.height() - 16);
  EXPECT_LT(page_.hint().bottom(), slot->geometry().top());
  page_.resize(400, 800);

  // Signing in collapses it again over the same 300 ms.
  page_.show(page_.view(), false);
  grow.setCurrentTime(150);
  EXPECT_GT(slot->height(), 0);
  finish();
  EXPECT_EQ(slot->height(), 0);
  EXPECT_EQ(page_.card(), card);
  EXPECT_EQ(page_.dial()->height(), 288);
}

TEST_F(HomeBannerTest, TheBannerShowsItsTextsAndMirrorsRightToLeft) {
  page_.show(page_.view(), true);
  finish();
  CreateAccountBanner* banner = page_.bannerSlot()->banner();
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->accessibleName(), texts_.registerAfterPurchaseTitle());
  EXPECT_EQ(banner->accessibleDescription(), texts_.settingsPremiumNoAccountSubtitle());
  auto* pill = banner->findChild<kit::SilverPill*>();
  auto* tile = banner->findChild<kit::IconTile*>();
  ASSERT_TRUE(pill && tile);
  EXPECT_EQ(pill->accessibleName(), texts_.settingsSignUp());
  EXPECT_EQ(tile->geometry(), QRect(16, tile->y(), 32, 32));
  EXPECT_EQ(pill->geometry().right() + 1, banner->width() - 16);
  banner->setLayoutDirection(Qt::RightToLeft);
  banner->resize(banner->width() + 1, banner->height());
  EXPECT_EQ(tile->geometry().right() + 1, banner->width() - 16);
  EXPECT_EQ(pill->x(), 16);
}

}  // namespace
}  // namespace orv::ui::home
