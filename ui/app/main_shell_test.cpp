#include "ui/app/main_shell.h"

#include <gtest/gtest.h>

#include <QKeyEvent>

#include "ui/app/app.h"
#include "ui/app/fake_services.h"
#include "ui/app/screens.h"
#include "ui/app/test_log.h"
#include "ui/core/theme/motion.h"
#include "ui/shared/widgets/nav_bars.h"

namespace orv::ui {
namespace {

class MainShellTest : public ::testing::Test {
 protected:
  MainShellTest()
      : app_(App::Options{.preferred_languages = {QStringLiteral("en")}}, std::make_unique<FakeStartupServices>()) {
    app_.router().go(QStringLiteral("/home"));
    app_.window().show();
  }
  MainShell& shell() { return *dynamic_cast<MainShell*>(app_.router().shell()); }
  void resize(int width) {
    app_.window().resize(width, 700);
    // The window manager may keep its own size; the shell's own width is what counts.
    shell().resize(width, 700);
  }
  App app_;
};

TEST_F(MainShellTest, LayoutFollowsTheWidth) {
  struct Case {
    int width;
    bool wide;
    int sidebar;
    bool pane_on_home;
  };
  const Case cases[] = {
      {719, false, 0, false}, {720, true, 84, false},  {843, true, 84, false},  {844, true, 84, true},
      {999, true, 84, true},  {1000, true, 232, true}, {1100, true, 232, true},
  };
  for (const Case& c : cases) {
    for (int tab : {0, 1, 2}) {
      SCOPED_TRACE(::testing::Message() << c.width << " px, tab " << tab);
      app_.router().switchBranch(tab);
      resize(c.width);
      EXPECT_EQ(shell().wideLayout(), c.wide);
      EXPECT_EQ(shell().tabBar()->isVisibleTo(&shell()), !c.wide);
      EXPECT_EQ(shell().sidebar()->isVisibleTo(&shell()), c.wide);
      if (c.wide) {
        EXPECT_EQ(shell().sidebar()->width(), c.sidebar);
      }
      const bool pane = c.pane_on_home && tab == 0;
      EXPECT_EQ(shell().paneShown(), pane);
      EXPECT_EQ(shell().pane() && shell().pane()->isVisibleTo(&shell()), pane);
      const int content = c.width - (c.wide ? c.sidebar : 0) - (pane ? MainShell::kPaneWidth : 0);
      EXPECT_EQ(shell().container()->width(), content);
    }
  }
}

TEST_F(MainShellTest, RightToLeftMirrorsTheFrame) {
  shell().setLayoutDirection(Qt::RightToLeft);
  app_.router().switchBranch(0);
  resize(1100);
  EXPECT_EQ(shell().sidebar()->geometry(), QRect(1100 - 232, 0, 232, 700));
  EXPECT_EQ(shell().pane()->geometry(), QRect(0, 0, MainShell::kPaneWidth, 700));
  EXPECT_EQ(shell().container()->x(), MainShell::kPaneWidth);
}

TEST_F(MainShellTest, BackOffHomeLeadsHomeAndIsLogged) {
  test_support::LogTail tail;
  app_.router().switchBranch(2);
  QKeyEvent back(QEvent::KeyPress, Qt::Key_Left, Qt::AltModifier);
  QCoreApplication::sendEvent(&shell(), &back);
  EXPECT_EQ(app_.router().currentBranch(), 0);
  EXPECT_FALSE(shell().handleBack()) << "on Home the back action is not taken";
  EXPECT_EQ(tail.matching(QStringLiteral("ZDL-1447")), (QStringList{"ZDL-1447: back on tab 2 → Home"}));
}

TEST_F(MainShellTest, TheSidebarBlockShowsTheStatusInItsColour) {
  const struct {
    ConnectionStatus status;
    QRgb color;
    const char* text;
  } cases[] = {
      {ConnectionStatus::kDisconnected, 0xFF8E8E93, "Not connected"},
      {ConnectionStatus::kDisconnecting, 0xFF8E8E93, "Not connected"},
      {ConnectionStatus::kConnecting, 0xFFFFCC4D, nullptr},
      {ConnectionStatus::kConnected, 0xFF34C759, nullptr},
      {ConnectionStatus::kFailed, 0xFFFF453A, nullptr},
  };
  SidebarConnectionStatus* block = shell().connectionStatus();
  QStringList texts;
  for (const auto& c : cases) {
    EXPECT_EQ(statusColor(c.status), c.color);
    block->setConnection({c.status, std::nullopt, {}});
    if (c.text) {
      EXPECT_EQ(block->statusText(), c.text);
    }
    EXPECT_EQ(block->accessibleName(), block->statusText());
    texts << block->statusText();
  }
  texts.removeDuplicates();
  EXPECT_EQ(texts.size(), 4);
}

TEST_F(MainShellTest, UnderReducedMotionTabsSwitchAtOnceAndHiddenTabsKeepTheirPages) {
  kit::motionSettingsFor(&app_.window())->setReduced(true);
  QWidget* home = app_.router().branch(0);
  app_.router().switchBranch(1);
  EXPECT_FALSE(home->isVisible());
  EXPECT_TRUE(app_.router().branch(1)->isVisible());
  EXPECT_TRUE(app_.router().branch(1)->testAttribute(Qt::WA_TransparentForMouseEvents) == false);
  EXPECT_TRUE(home->testAttribute(Qt::WA_TransparentForMouseEvents));
  app_.router().switchBranch(0);
  EXPECT_EQ(app_.router().branch(0), home);
  EXPECT_TRUE(home->isVisible());
  EXPECT_FALSE(app_.router().branch(1)->isVisible());
}

TEST(BrokenWidgetViewTest, EnglishAndTextsOnlyWhenThereIsRoom) {
  App app(App::Options{.preferred_languages = {QStringLiteral("de")}}, std::make_unique<FakeStartupServices>());
  ASSERT_EQ(app.language(), "de");
  int home = 0;
  BrokenWidgetView view([&home] { ++home; });
  EXPECT_EQ(view.accessibleName(), "Something went wrong");
  EXPECT_EQ(view.layoutDirection(), Qt::LeftToRight);
  view.resize(300, BrokenWidgetView::kTextsFrom - 1);
  EXPECT_FALSE(view.showsTexts());
  view.resize(300, BrokenWidgetView::kTextsFrom);
  EXPECT_TRUE(view.showsTexts());
}

}  // namespace
}  // namespace orv::ui
