#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <memory>

#include "ui/app/link_redirect.h"
#include "ui/app/router.h"
#include "ui/app/startup.h"
#include "ui/core/app_language.h"
#include "ui/core/clock.h"
#include "ui/features/auth/auth_views.h"
#include "ui/features/splash/splash_cubit.h"
#include "ui/l10n/app_localizations.h"

namespace orv::ui {

// The 48 languages of the catalogue, English first.
const QStringList& supportedLanguages();
// The first of the user's languages (in preference order) that the catalogue
// has, by language alone; English when none is.
QString resolveLocale(const QStringList& preferred);

// The toolkit's own texts (the context menus of text fields and scroll bars)
// in `language`: its translations when the system has them for it, else those
// menus are turned off, so that no English menu shows in another language.
// Undone when the returned object goes.
std::unique_ptr<QObject> useToolkitTexts(const QString& language);

// The splash: the logo while the start-up sequence runs beside a minimum wait,
// then the destination the snapshot leads to.
class SplashScreen : public QWidget {
  Q_OBJECT
 public:
  explicit SplashScreen(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The path the splash leads to for a snapshot, and its name in the log.
struct SplashDestination {
  QString path;
  QString name;
};
SplashDestination splashDestination(const SplashSnapshot& snapshot);

// The one window: titled "Orvane VPN", at its first size, never smaller than the minimum.
class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(QWidget* content, QWidget* parent = nullptr);
  // Shows the window in front, restoring it first when it is minimised.
  void bringToFront();
  static constexpr QSize kFirstSize{1100, 720};
  static constexpr QSize kMinimumSize{400, 600};

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  // Gives the native window the page colour before its first paint.
  void paintNativeBackground();
  QWidget* content_;
};

// The root application: language, theme, router, window and start-up.
namespace servers {
class ServersCubit;
}
namespace update {
class UpdateOfferCubit;
}

class App {
 public:
  struct Options {
    QStringList preferred_languages;
    std::chrono::milliseconds splash_minimum{1500};
  };
  App(Options options, std::unique_ptr<StartupServices> services);
  ~App();

  MainWindow& window() { return *window_; }
  Router& router() { return *router_; }
  const QString& language() const { return language_code_; }
  // Runs the start-up sequence under the splash, then routes on its snapshot.
  void start();

 private:
  QWidget* makeSplash();
  Task<splash::SplashSnapshot> initializeForSplash();
  void goHomeSafely();
  // The locator once the start-up has filled it; none before, and none on fakes.
  ServiceLocator* readyLocator() const;
  void addRoutes(RouterConfig& config);
  TabShell* makeShell();
  QWidget* makeServers(bool embedded);
  QWidget* makeSettings(ServiceLocator& l);
  auth::AuthPageEnv authEnv(ServiceLocator& l);

  class LateLinks;
  QtClock clock_;
  AppLanguage language_;
  QString language_code_;
  std::unique_ptr<l10n::AppLocalizations> texts_;
  std::unique_ptr<QObject> toolkit_texts_;
  std::unique_ptr<LateLinks> links_;
  std::unique_ptr<LinkRedirect> redirect_;
  std::unique_ptr<StartupServices> services_;
  std::unique_ptr<StartupSequence> sequence_;
  std::unique_ptr<QObject> diagnostics_owner_;
  std::unique_ptr<Router> router_;
  QPointer<MainWindow> window_;
  // The current shell's holders (the servers list of the tab and the pane,
  // the update offer): the shell keeps them, and they close when it goes.
  struct ShellHolders;
  std::weak_ptr<ShellHolders> shell_holders_;
  std::chrono::milliseconds splash_minimum_;
  bool splash_started_ = false;
};

}  // namespace orv::ui
