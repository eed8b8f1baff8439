/*
 * Checks the path from the choice of language to the first page the app routes to. Two table tests
 * call resolveLocale and splashDestination directly; the others build an App on fake services with
 * no minimum splash time. What happened is read from the router's path, the log lines a LogTail
 * catches, and a fake that records calls. The LogTail has to exist before the App whose lines it
 * should catch, and texts and layout direction are state of the whole process, so tests can affect
 * one another through them.
 */
#include "ui/app/app.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>

#include "ui/app/fake_services.h"
#include "ui/app/test_log.h"
#include "ui/shared/widgets/popups.h"

namespace orv::ui {
namespace {

// Runs the event loop until the splash has routed on (at most 5 s).
void leaveSplash(App& app) {
  // The check does not stop the test on a timeout: the caller goes on and its own check of the
  // path fails too.
  EXPECT_TRUE(QTest::qWaitFor([&app] { return app.router().currentPath() != u"/"; }, 5000));
}

// The region is dropped ("fr-CA" gives "fr") and the user's order wins over English, so "zh-TW"
// before "en" gives "zh". Unknown entries are skipped, the old code "iw" counts as "he", and an
// empty list or one without a match ends at "en".
TEST(ResolveLocaleTest, FirstSupportedLanguageElseEnglish) {
  const struct {
    QStringList preferred;
    const char* code;
  } cases[] = {
      {{}, "en"},           {{"fr-CA"}, "fr"}, {{"pt-BR"}, "pt"}, {{"zh-TW", "en"}, "zh"},
      {{"xx", "de"}, "de"}, {{"C"}, "en"},     {{"iw-IL"}, "he"}, {{"yo", "sw"}, "en"},
  };
  for (const auto& c : cases) {
    // The joined list in the message tells which row failed.
    EXPECT_EQ(resolveLocale(c.preferred), c.code) << c.preferred.join(u',').toStdString();
  }
  EXPECT_EQ(supportedLanguages().size(), 48);
  EXPECT_EQ(supportedLanguages().front(), "en");
}

// A required update wins over everything, even missing consent. Next comes consent, and after it
// any one of onboarding, sign-in or a pending login is enough for home. The last row would lead to
// "/home" by its first two flags, but the update flag sends it to "/update-required".
TEST(SplashDestinationTest, FirstRuleThatHolds) {
  const struct {
    SplashSnapshot snapshot;
    const char* path;
  } cases[] = {
      {{}, "/consent"},
      {{.update_required = true}, "/update-required"},
      {{.consent = true}, "/welcome"},
      {{.consent = true, .onboarding = true}, "/home"},
      {{.consent = true, .signed_in = true}, "/home"},
      {{.consent = true, .pending_login = true}, "/home"},
      {{.consent = true, .onboarding = true, .update_required = true}, "/update-required"},
  };
  for (const auto& c : cases) EXPECT_EQ(splashDestination(c.snapshot).path, c.path);
}

TEST(AppTest, WindowAndStartUnderTheSplash) {
  test_support::LogTail tail;
  // Arabic makes the layout run right to left, and the failing "vpn restore" step shows that the
  // sequence still reaches its end.
  App app(App::Options{.preferred_languages = {QStringLiteral("ar")}, .splash_minimum = std::chrono::milliseconds(0)},
          std::make_unique<FakeStartupServices>(QSet<QString>{QStringLiteral("vpn restore")}));
  EXPECT_EQ(app.window().windowTitle(), "Orvane VPN");
  EXPECT_EQ(app.window().minimumSize(), QSize(400, 600));
  EXPECT_EQ(app.window().size(), QSize(1100, 720));
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(app.router().currentPath(), "/");
  app.start();
  leaveSplash(app);
  EXPECT_EQ(app.router().currentPath(), "/consent");
  QStringList order;
  // Only the marked lines are kept, in the order they were logged, so other lines may come between
  // them, while a missing, repeated or swapped one breaks the comparison.
  for (const QString& line : tail.lines()) {
    for (const char* mark : {"Diagnostics: session", "Init: step \"vpn restore\" failed", "Splash: services ready",
                             "ZDL-1555: splash → SplashDestination.consent", "Route: / -> /consent"}) {
      if (line.startsWith(QString::fromUtf8(mark))) order << QString::fromUtf8(mark);
    }
  }
  EXPECT_EQ(order, (QStringList{"Diagnostics: session", "Init: step \"vpn restore\" failed", "Splash: services ready",
                                "ZDL-1555: splash → SplashDestination.consent", "Route: / -> /consent"}));
  // The direction belongs to the application object and would outlast this App.
  QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST(AppTest, TheSplashRoutesWhenTheAgreementCannotBeRead) {
  test_support::LogTail tail;
  App app(App::Options{.preferred_languages = {}, .splash_minimum = std::chrono::milliseconds(0)},
          std::make_unique<FakeStartupServices>(QSet<QString>{QStringLiteral("agreement flag")}));
  app.start();
  leaveSplash(app);
  // Not readable counts as not accepted, in the sequence and in the late link check.
  EXPECT_EQ(app.router().currentPath(), "/consent");
  // Two separate steps run into the same unreadable flag, and each logs its own failure once.
  EXPECT_EQ(tail.matching(QStringLiteral("Init: step \"agreement flag\" failed")).size(), 1);
  EXPECT_EQ(tail.matching(QStringLiteral("Init: step \"late link check\" failed")).size(), 1);
}

TEST(AppTest, HoldersAndPopupsAreLogged) {
  test_support::LogTail tail;
  App app(App::Options{.preferred_languages = {}, .splash_minimum = std::chrono::milliseconds(0)},
          std::make_unique<FakeStartupServices>());
  // Popups open as children of the window, and a child becomes visible only inside a shown window.
  app.window().show();
  app.start();
  leaveSplash(app);
  // The splash's holder is the first one of the process.
  EXPECT_FALSE(tail.matching(QStringLiteral("Holder: SplashCubit created")).isEmpty());
  EXPECT_FALSE(tail.matching(QStringLiteral("Holder: SplashCubit closed")).isEmpty());

  // Jumps the route's animation to its end, so the test need not wait for it to play.
  const auto settle = [](kit::PopupRoute* route) { route->animation().setCurrentTime(route->animation().duration()); };
  kit::PopupRoute* dialog = kit::AppPopup::show(&app.window(), new kit::AppPopup({.title = QStringLiteral("A")}));
  settle(dialog);
  // Closing starts a second run of the animation, which has to be settled as well before the route
  // is done.
  dialog->close(std::nullopt);
  settle(dialog);
  kit::PopupRoute* sheet =
      kit::AppBottomSheet::show(&app.window(), new kit::AppBottomSheet(new QWidget), [](std::optional<QVariant>) {});
  settle(sheet);
  delete sheet;  // the window's page went away with it open
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The pattern keeps lines with a lower-case word after the prefix, such as "Route: open
  // DialogRoute", and drops navigation such as "Route: / -> /consent".
  EXPECT_EQ(tail.matching(QStringLiteral("Route: ")).filter(QRegularExpression(QStringLiteral("^Route: [a-z]+ "))),
            (QStringList{"Route: open DialogRoute", "Route: close DialogRoute", "Route: open ModalBottomSheetRoute",
                         "Route: remove ModalBottomSheetRoute"}));
}

// The fakes, recording what diagnostics hands to analytics.
class Reporting : public FakeStartupServices {
 public:
  QStringList screen_views;
  QStringList app_errors;
  void screenView(const QString& path) override { screen_views << path; }
  void reportAppError(const QString& source, const QString& type) override { app_errors << source + u' ' + type; }
};

TEST(AppTest, ScreenViewsAndUncaughtErrorsReachAnalytics) {
  auto services = std::make_unique<Reporting>();
  // Taken before the ownership moves into the App; valid as long as the App keeps its services.
  Reporting& reporting = *services;
  App app(App::Options{.preferred_languages = {}, .splash_minimum = std::chrono::milliseconds(0)}, std::move(services));
  app.start();
  leaveSplash(app);
  // Going to the path already shown must not count as a second view.
  app.router().go(QStringLiteral("/consent"));
  EXPECT_EQ(reporting.screen_views, (QStringList{"/", "/consent"}));
  reportUncaught(QStringLiteral("a task"), std::make_exception_ptr(std::logic_error("lost")));
  // Runs calls that may still be queued for the GUI thread before the result is read.
  QCoreApplication::processEvents();
  EXPECT_EQ(reporting.app_errors, QStringList{QStringLiteral("uncaught std::logic_error")});
}

TEST(AppTest, TheToolkitsOwnMenusSpeakTheLanguageOrAreOff) {
  const QString undo = QStringLiteral("&Undo");
  {
    // The inner scope ends this App, and with it the German texts, before the next check.
    App app(App::Options{.preferred_languages = {QStringLiteral("de-AT")}, .splash_minimum = {}},
            std::make_unique<FakeStartupServices>());
    EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Undo"), QStringLiteral("&Rückgängig"));
  }
  EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Undo"), undo);
  // The toolkit has no Kazakh: a text field's menu would be English, so there is none.
  test_support::LogTail tail;
  App app(App::Options{.preferred_languages = {QStringLiteral("kk")}, .splash_minimum = {}},
          std::make_unique<FakeStartupServices>());
  EXPECT_EQ(QCoreApplication::translate("QLineEdit", "&Undo"), undo);
  QLineEdit field;
  field.show();
  QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(2, 2), field.mapToGlobal(QPoint(2, 2)));
  QCoreApplication::sendEvent(&field, &menu);
  // A context menu would be the active popup, so none means that no menu opened.
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_EQ(tail.matching(QStringLiteral("Language: no toolkit texts for kk")).size(), 1);
}

}  // namespace
}  // namespace orv::ui
