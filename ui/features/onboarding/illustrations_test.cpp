/*
 * Checks the row calculation of the servers picture on its own, then the two animated widgets. The
 * widget tests never wait for real time: they set an animation's current time by hand, which runs
 * its handlers at once, and then read the result. Where showing matters, the widget is a child of
 * a window that owns it, with any motion settings created before it.
 */
#include "ui/features/onboarding/illustrations.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "ui/core/theme/motion.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::onboarding {
namespace {

struct Shown {
  QString code;
  int ping;
  bool visible;
  bool fastest;
  bool operator==(const Shown&) const = default;
};
// Lets gtest print readable rows when a comparison fails; it must stay in the namespace of Shown
// to be found.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << s.code.toStdString() << " " << s.ping << (s.visible ? "" : " hidden") << (s.fastest ? " fastest" : "");
}

// The rows top to bottom, as a reader sees them.
std::vector<Shown> shown(int head, double t) {
  std::vector<Shown> out;
  const auto rows = serverRowsAt(head, t);
  // Walked backwards because serverRowsAt() returns drawing order, with the arriving bottom row
  // first.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    out.push_back(
        {QString::fromLatin1(kServerSamples[size_t(it->entry)].code), it->ping, it->opacity > 0, it->fastest});
  }
  return out;
}

TEST(ServerRowsTest, TheArrivingRowCountsUpAndTheMarkFollowsOnlyOnceItHasCounted) {
  EXPECT_EQ(shown(0, 0),
            (std::vector<Shown>{
                {"nl", 24, true, true}, {"de", 38, true, false}, {"jp", 164, true, false}, {"gb", 0, false, false}}));
  // Counted up, slid into place, still unmarked just before 0.78.
  EXPECT_EQ(shown(0, 0.77),
            (std::vector<Shown>{
                {"nl", 24, false, true}, {"de", 38, true, false}, {"jp", 164, true, false}, {"gb", 31, true, false}}));
  // The threshold itself already counts as moved. At 0.77 the mark is still on nl although that
  // row has faded out, so no visible card carries it.
  EXPECT_EQ(shown(0, 0.78),
            (std::vector<Shown>{
                {"nl", 24, false, false}, {"de", 38, true, false}, {"jp", 164, true, false}, {"gb", 31, true, true}}));
  // Half way through the count the arriving ping is part way up.
  const auto mid = shown(0, 0.4);
  // The count covers 0.22..0.72, so 0.4 is 0.36 of the way in, strictly between both ends whatever
  // the easing.
  EXPECT_GT(mid[3].ping, 0);
  EXPECT_LT(mid[3].ping, 31);
  // The list wraps: head 7 shows ca, nl, de, jp.
  EXPECT_EQ(shown(7, 0)[0].code, "ca");
  EXPECT_EQ(shown(7, 0)[3].code, "jp");
}

TEST(ServerRowsTest, RowsFadeAndTheLeavingRowShrinks) {
  const auto start = serverRowsAt(0, 0);  // drawing order: slot 3 first
  EXPECT_DOUBLE_EQ(start[3].opacity, 1.0);
  EXPECT_DOUBLE_EQ(start[2].opacity, 0.7);
  EXPECT_DOUBLE_EQ(start[1].opacity, 0.4);
  EXPECT_DOUBLE_EQ(start[0].opacity, 0.0);
  // Index 3 is slot 0, now one place above the top: opacity 0 and scale 1 - 0.06. Index 0 is the
  // arriving row, which has reached position 2 and its opacity of 0.4.
  const auto moved = serverRowsAt(0, 0.32);  // the slide has finished
  EXPECT_DOUBLE_EQ(moved[3].position, -1);
  EXPECT_DOUBLE_EQ(moved[3].opacity, 0);
  EXPECT_DOUBLE_EQ(moved[3].scale, 0.94);
  EXPECT_DOUBLE_EQ(moved[0].opacity, 0.4);
}

class IllustrationTest : public ::testing::Test {
 protected:
  // ServersIllustration keeps a reference to the texts, so they live in the fixture and outlast
  // the widgets made in a test body.
  const l10n::AppLocalizations texts_ = l10n::englishAppLocalizations();
};

TEST_F(IllustrationTest, ServersCycleStandsStillWhileInactiveOrReducedAndWrapsAfterEightCycles) {
  QWidget window;
  auto* motion = new kit::MotionSettings(&window, false);
  auto* servers = new ServersIllustration(texts_, false, &window);
  window.show();
  EXPECT_FALSE(servers->running());

  servers->setActive(true);
  ASSERT_TRUE(servers->running());
  // Half of the 2600 ms cycle, so the value to be kept across the pause is 0.5.
  servers->cycle().setCurrentTime(1300);
  motion->setReduced(true);
  EXPECT_FALSE(servers->running());
  EXPECT_DOUBLE_EQ(servers->cycleValue(), 0.5);
  motion->setReduced(false);
  EXPECT_TRUE(servers->running());
  EXPECT_DOUBLE_EQ(servers->cycleValue(), 0.5);  // resumed from where it stood

  std::vector<int> heads;
  for (int i = 0; i < 8; ++i) {
    // Reaching the duration finishes the cycle, and the finished handler advances the head and
    // restarts before this call returns, so each pass counts one full cycle.
    servers->cycle().setCurrentTime(servers->cycle().duration());
    heads.push_back(servers->head());
  }
  EXPECT_EQ(heads, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 0}));
  EXPECT_TRUE(servers->running());

  servers->setActive(false);
  EXPECT_FALSE(servers->running());
}

TEST_F(IllustrationTest, ServersMarkAnimatesToTheNewFastestCard) {
  QWidget window;
  auto* servers = new ServersIllustration(texts_, true, &window);
  window.show();
  EXPECT_EQ(servers->markOf(0), 1.0);  // nl, at once on the first frame
  // 0.8 lies past 0.78, so this one tick starts both fades: entry 3 in and entry 0 out.
  servers->cycle().setCurrentTime(int(0.8 * servers->cycle().duration()));
  EXPECT_LT(servers->markOf(3), 1.0);  // gb's mark is on its way in, over 300 ms
  EXPECT_EQ(servers->markAnimation(3).state(), QAbstractAnimation::Running);
  for (const int entry : {0, 3}) servers->markAnimation(entry).setCurrentTime(300);
  EXPECT_EQ(servers->markOf(3), 1.0);
  EXPECT_EQ(servers->markOf(0), 0.0);
}

TEST_F(IllustrationTest, PowerPillsAndIconFollowActive) {
  PowerIllustration power(texts_, false);  // unshown, so the pills change at once
  EXPECT_DOUBLE_EQ(power.iconOpacity(), 0.45);
  for (kit::StatusPill* pill : power.pills()) EXPECT_EQ(pill->dotColor(), QColor(0x8E, 0x8E, 0x93));
  power.setActive(true);
  // Half of the 600 ms fade; the checks only bound the opacity, so they hold without fixing the
  // curve.
  power.iconAnimation().setCurrentTime(300);
  EXPECT_GT(power.iconOpacity(), 0.45);
  EXPECT_LT(power.iconOpacity(), 1.0);
  power.iconAnimation().setCurrentTime(600);
  EXPECT_DOUBLE_EQ(power.iconOpacity(), 1.0);
  for (kit::StatusPill* pill : power.pills()) EXPECT_EQ(pill->dotColor(), QColor(0x34, 0xC7, 0x59));
}

TEST_F(IllustrationTest, PowerPulseRunsWhileShownWhateverThePageOrTheMotionSetting) {
  QWidget window;
  // Motion is reduced and the page inactive, the two conditions that would hold the servers cycle
  // still.
  new kit::MotionSettings(&window, true);
  auto* power = new PowerIllustration(texts_, false, &window);
  window.show();
  EXPECT_EQ(power->pulseAnimation().state(), QAbstractAnimation::Running);
  power->pulseAnimation().setCurrentTime(1000);
  EXPECT_DOUBLE_EQ(power->pulse(), 0.5);
}

}  // namespace
}  // namespace orv::ui::onboarding
