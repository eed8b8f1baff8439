#include "ui/features/home/home_widgets.h"

#include <gtest/gtest.h>

#include <QTest>

#include "ui/l10n/lookup.h"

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

}  // namespace
}  // namespace orv::ui::home
