// auth_shot DIR [LANG]: writes the sign-in pages, narrow and wide, as PNG
// files into DIR for review, each in a state worth looking at.
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>

#include "ui/core/clock.h"
#include "ui/core/theme/theme.h"
#include "ui/features/auth/auth_fakes.h"
#include "ui/features/auth/auth_pages.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/shot/shot.h"

using namespace orv::ui;
using namespace orv::ui::auth;

namespace {

// Runs a nested event loop for the given time. Timers and animations go on meanwhile, which a
// plain sleep would stop.
void waitMs(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Shows the page off screen at the given size, lets it settle, poses the backdrop and writes what
// the page draws. The result is false when the image could not be written.
bool save(QWidget* page, const QString& file, QSize size) {
  shot::showOffScreen(*page, size);
  // Let cross-fades end, then hold the backdrop still.
  waitMs(400);
  for (auto* bg : page->findChildren<kit::AuthBackground*>()) {
    // The drift is paused before its time is set, so it stays at 6600 and the backdrop does not
    // depend on how long the page took to show.
    bg->drift().pause();
    bg->drift().setCurrentTime(6600);
    bg->refresh();
    bg->step();  // what lies above is drawn as the window draws it, from held pictures
  }
  // Delivers the events still queued, so that the picture is taken of the settled page.
  QApplication::processEvents();
  const bool ok = page->grab().save(file);
  std::printf("%s\n", qPrintable(file));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const auto run = shot::startShots(argc, argv, "auth_shot DIR [LANG]");
  // The exit code is 2 when the shots cannot start, 1 when an image failed to save and 0 when all
  // were written.
  if (!run) return 2;
  const auto& [dir, lang, texts] = *run;

  // One set of fakes serves every size and scene. They stand outside the loop so that they outlive
  // the holders that refer to them, and a scene that needs a fresh answer puts a new Pending in
  // before it starts.
  auth::testing::FakeSession session;
  auth::testing::FakeLinks links;
  auth::testing::FakeAnalytics analytics;
  auth::testing::FakeLegal legal;
  FakeClock clock;
  const auto quiet = [](const QString&) {};
  AuthPageEnv env{&texts, QStringLiteral("support@orvane.example"), {}};
  // With can_pop true and the other callbacks empty, a page's navigation leads nowhere and the
  // scene stays as it was set.
  env.nav.can_pop = [] { return true; };
  env.nav.pop = [] {};
  env.nav.go = [](const QString&) {};
  env.nav.push = [](const QString&, const QString&) {};
  env.nav.replace = [](const QString&) {};

  bool ok = true;
  // 400 gives the narrow layout; 760 and 1100 lie above the 720 px limit and give the wide one,
  // once barely and once with room.
  for (const QSize size : {QSize(400, 800), QSize(760, 720), QSize(1100, 720)}) {
    // With width 400 and language "en" the first page is written as login_400_en.png.
    const QString suffix = QStringLiteral("_%1_%2.png").arg(size.width()).arg(lang);
    {
      // Submitted with a half-typed address and no password.
      LoginHolder holder(session, links, analytics, legal, clock, quiet);
      holder.emailChanged(QStringLiteral("ann@example"));
      // Declared after its holder, so it is destroyed first, while the holder it refers to still
      // exists.
      LoginPage page(holder, env, false);
      spawnDetached(QStringLiteral("submit"), holder.submit());
      // The &= has no short circuit: after a failed save the later pages are still written, and
      // the failure is kept for the exit code.
      ok &= save(&page, dir + "/login" + suffix, size);
    }
    {
      // A refused password.
      session.sign_in = std::make_shared<auth::testing::Pending<Result<>>>();
      LoginHolder holder(session, links, analytics, legal, clock, quiet);
      holder.emailChanged(QStringLiteral("ann@example.com"));
      holder.passwordChanged(QStringLiteral("wrong password"));
      LoginPage page(holder, env, false);
      spawnDetached(QStringLiteral("submit"), holder.submit());
      // The answer comes after the page is built and the submit has begun, so the banner arrives
      // as a change on a live page.
      session.sign_in->resolve(Err{Failure::unauthorized()});
      ok &= save(&page, dir + "/login_banner" + suffix, size);
    }
    {
      // A link's automatic sign-in, confirmed.
      session.auto_login = std::make_shared<auth::testing::Pending<AutoLoginOutcome>>();
      // Set again for each size, because a link's user id is taken when it is used.
      links.user_id = QStringLiteral("u-1");
      LoginHolder holder(session, links, analytics, legal, clock, quiet);
      LoginPage page(holder, env, true);
      ok &= save(&page, dir + "/login_link_confirm" + suffix, size);
      // Closing with true confirms the popup. The auto_login answer is never resolved, so the page
      // is still signing in for the second picture.
      for (auto* route : page.findChildren<kit::PopupRoute*>()) route->close(true);
      waitMs(400);  // the popup leaves before the cover fades in
      ok &= save(&page, dir + "/login_signing_in" + suffix, size);
    }
    {
      // After a purchase, with a short password and a differing confirmation.
      RegisterHolder holder(true, session, analytics, legal, quiet);
      holder.emailChanged(QStringLiteral("ann@example.com"));
      holder.passwordChanged(QStringLiteral("abc"));
      holder.confirmChanged(QStringLiteral("abd"));
      RegisterPage page(holder, env);
      spawnDetached(QStringLiteral("submit"), holder.submit());
      ok &= save(&page, dir + "/register" + suffix, size);
    }
    {
      // The address is taken.
      session.registration = std::make_shared<auth::testing::Pending<Result<>>>();
      RegisterHolder holder(false, session, analytics, legal, quiet);
      holder.emailChanged(QStringLiteral("ann@example.com"));
      holder.passwordChanged(QStringLiteral("a good password"));
      holder.confirmChanged(QStringLiteral("a good password"));
      RegisterPage page(holder, env);
      spawnDetached(QStringLiteral("submit"), holder.submit());
      session.registration->resolve(Err{Failure::emailTaken(QStringLiteral("taken"))});
      ok &= save(&page, dir + "/register_banner" + suffix, size);
    }
    {
      // Submitted with an empty address.
      ResetPasswordHolder holder(QString(), session, analytics, quiet);
      ResetPasswordPage page(holder, env);
      spawnDetached(QStringLiteral("submit"), holder.submit());
      ok &= save(&page, dir + "/reset" + suffix, size);
    }
    {
      session.reset = std::make_shared<auth::testing::Pending<Result<>>>();
      // The tags and outer spaces show how the page presents an address that looks like markup.
      ResetPasswordHolder holder(QStringLiteral(" <b>ann</b>@example.com "), session, analytics, quiet);
      ResetPasswordPage page(holder, env);
      spawnDetached(QStringLiteral("submit"), holder.submit());
      session.reset->resolve(kOk);
      ok &= save(&page, dir + "/reset_sent" + suffix, size);
    }
    {
      // No token is given, so there is no session answer to prepare.
      MagicLinkHolder holder(std::nullopt, session, analytics, quiet);
      MagicLinkPage page(holder, env);
      ok &= save(&page, dir + "/magic_link_failed" + suffix, size);
    }
    {
      // Left unresolved, which keeps the page waiting while its picture is taken.
      session.link_sign_in = std::make_shared<auth::testing::Pending<Result<>>>();
      MagicLinkHolder holder(QStringLiteral("token"), session, analytics, quiet);
      MagicLinkPage page(holder, env);
      ok &= save(&page, dir + "/magic_link" + suffix, size);
    }
  }
  return ok ? 0 : 1;
}
