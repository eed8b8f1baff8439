/*
 * Throws from a mouse press handler and checks that one log line and one report come of it while
 * later clicks still arrive. It has its own main because the guard works only as the application
 * object that delivers the events.
 */
#include "ui/app/application.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "ui/app/test_log.h"

namespace orv::ui {
namespace {

class ThrowingButton : public QPushButton {
 protected:
  void mousePressEvent(QMouseEvent*) override { throw std::runtime_error("press handler broke"); }
};

TEST(GuardedApplicationTest, AnExceptionFromAnEventHandlerIsLoggedReportedAndTheProgramGoesOn) {
  test_support::LogTail tail;
  QStringList reported;
  DiagnosticLog::instance().installErrorHandlers(
      [&reported](const QString& source, const QString& type, const QString&) { reported << source + u' ' + type; });
  ThrowingButton button;
  int clicks = 0;
  QPushButton other;
  QObject::connect(&other, &QPushButton::clicked, [&clicks] { ++clicks; });
  button.show();
  other.show();
  QTest::mouseClick(&button, Qt::LeftButton);
  // Still delivering events afterwards.
  QTest::mouseClick(&other, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  const QStringList errors = tail.matching(QStringLiteral("press handler broke"));
  ASSERT_EQ(errors.size(), 1);
  // ThrowingButton has no Q_OBJECT, so its meta-object gives the name of its base class.
  EXPECT_TRUE(errors.front().startsWith(u"Widgets: std::runtime_error: MouseButtonPress on QPushButton: "))
      << errors.front().toStdString();
  EXPECT_EQ(reported, QStringList{QStringLiteral("widgets std::runtime_error")});
  // The handler refers to a local list and must go before the test ends.
  DiagnosticLog::instance().installErrorHandlers({});
}

}  // namespace
}  // namespace orv::ui

int main(int argc, char** argv) {
  // Qt picks its platform while the application is constructed, so this comes first.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  orv::ui::GuardedApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
