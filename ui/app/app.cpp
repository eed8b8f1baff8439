#include "ui/app/app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>

#include "ui/app/bound_screens.h"
#include "ui/app/diagnostics.h"
#include "ui/app/main_shell.h"
#include "ui/app/screens.h"
#include "ui/core/app_log.h"
#include "ui/core/theme/motion.h"
#include "ui/core/theme/theme.h"
#include "ui/features/consent/consent_cubit.h"
#include "ui/features/consent/consent_page.h"
#include "ui/features/servers/servers_cubit.h"
#include "ui/features/update/update_cubits.h"
#include "ui/features/update/update_pages.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui {

const QStringList& supportedLanguages() {
  static const QStringList kCodes = {
      QStringLiteral("en"), QStringLiteral("ar"), QStringLiteral("be"), QStringLiteral("bg"), QStringLiteral("bn"),
      QStringLiteral("ca"), QStringLiteral("cs"), QStringLiteral("da"), QStringLiteral("de"), QStringLiteral("el"),
      QStringLiteral("es"), QStringLiteral("et"), QStringLiteral("fi"), QStringLiteral("fr"), QStringLiteral("ga"),
      QStringLiteral("he"), QStringLiteral("hi"), QStringLiteral("hr"), QStringLiteral("hu"), QStringLiteral("hy"),
      QStringLiteral("id"), QStringLiteral("is"), QStringLiteral("it"), QStringLiteral("ja"), QStringLiteral("ka"),
      QStringLiteral("kk"), QStringLiteral("ko"), QStringLiteral("lt"), QStringLiteral("lv"), QStringLiteral("mk"),
      QStringLiteral("ms"), QStringLiteral("mt"), QStringLiteral("nb"), QStringLiteral("nl"), QStringLiteral("pl"),
      QStringLiteral("pt"), QStringLiteral("ro"), QStringLiteral("ru"), QStringLiteral("sk"), QStringLiteral("sl"),
      QStringLiteral("sq"), QStringLiteral("sr"), QStringLiteral("sv"), QStringLiteral("ta"), QStringLiteral("th"),
      QStringLiteral("tr"), QStringLiteral("uk"), QStringLiteral("zh")};
  return kCodes;
}

QString resolveLocale(const QStringList& preferred) {
  for (const QString& tag : preferred) {
    const auto locale = l10n::Locale::parse(tag.toStdString());
    const QString code = l10n::normalisedLanguageCode(locale);
    if (supportedLanguages().contains(code)) return code;
  }
  return QStringLiteral("en");
}

SplashScreen::SplashScreen(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  auto* logo = new kit::AppLogo(96, this);
  logo->setObjectName(QStringLiteral("splashLogo"));
}

void SplashScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(kit::colors::kPageBackground));
  if (auto* logo = findChild<QWidget*>(QStringLiteral("splashLogo"))) {
    const QSize s = logo->sizeHint();
    logo->setGeometry((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
  }
}

SplashDestination splashDestination(const SplashSnapshot& s) {
  if (s.update_required) return {QStringLiteral("/update-required"), QStringLiteral("updateRequired")};
  if (!s.consent) return {QStringLiteral("/consent"), QStringLiteral("consent")};
  if (s.signed_in || s.onboarding || s.pending_login) return {QStringLiteral("/home"), QStringLiteral("home")};
  return {QStringLiteral("/welcome"), QStringLiteral("welcome")};
}

MainWindow::MainWindow(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  setWindowTitle(QStringLiteral("Orvane VPN"));
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor::fromRgba(kit::colors::kPageBackground));
  setPalette(palette);
  setMinimumSize(kMinimumSize);
  setGeometry(10, 10, kFirstSize.width(), kFirstSize.height());
  content->setParent(this);
  content->setGeometry(rect());
  content->setObjectName(QStringLiteral("rootView"));
}

void MainWindow::resizeEvent(QResizeEvent*) { content_->setGeometry(rect()); }

void MainWindow::bringToFront() {
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

// The link holder of the account services once the locator holds it; until
// then nothing is pending.
class App::LateLinks : public LinkHolder {
 public:
  explicit LateLinks(App& app) : app_(app) {}
  bool hasPendingLogin() const override { return held() && held()->hasPendingLogin(); }
  bool hasPendingDestination() const override { return held() && held()->hasPendingDestination(); }
  bool isLogInOpening() const override { return held() && held()->isLogInOpening(); }
  void consumePendingLogin() override {
    if (held()) held()->consumePendingLogin();
  }
  std::optional<LinkDestination> consumePendingDestination() override {
    return held() ? held()->consumePendingDestination() : std::nullopt;
  }
  void markLogInOpening() override {
    if (held()) held()->markLogInOpening();
  }
  void discardAutoLoginUserId(const QString& reason) override {
    if (held()) held()->discardAutoLoginUserId(reason);
  }
  void requestUri(const QUrl& uri) override {
    if (held()) held()->requestUri(uri);
  }
  void requestOneLink(const QUrl& uri) override {
    if (held()) held()->requestOneLink(uri);
  }

 private:
  LinkHolder* held() const {
    ServiceLocator* locator = app_.readyLocator();
    return locator ? &locator->get<LinkHolder>() : nullptr;
  }
  App& app_;
};

namespace {

RouteDef placeholder(QString path, QString screen, std::vector<RouteDef> children = {}) {
  return {path, [screen](const RouteState& s) { return new PlaceholderScreen(screen, s.matched); },
          std::move(children)};
}

class RootView : public QWidget {
 public:
  explicit RootView(QWidget* child) : child_(child) { child->setParent(this); }

 protected:
  void resizeEvent(QResizeEvent*) override { child_->setGeometry(rect()); }

 private:
  QWidget* child_;
};

}  // namespace

App::App(Options options, std::unique_ptr<StartupServices> services)
    : links_(std::make_unique<LateLinks>(*this)),
      services_(std::move(services)),
      splash_minimum_(options.splash_minimum) {
  language_code_ = language_.set(resolveLocale(options.preferred_languages));
  services_->useLanguage(&language_);
  auto looked_up = l10n::lookupAppLocalizations(l10n::Locale::parse(language_code_.toStdString()));
  texts_ = std::make_unique<l10n::AppLocalizations>(std::holds_alternative<l10n::AppLocalizations>(looked_up)
                                                        ? std::get<l10n::AppLocalizations>(looked_up)
                                                        : l10n::englishAppLocalizations());
  if (qApp) {
    QGuiApplication::setLayoutDirection(language_code_ == u"ar" || language_code_ == u"he" ? Qt::RightToLeft
                                                                                           : Qt::LeftToRight);
  }
  kit::loadFonts();
  kit::loadIconFont();
  kit::applyDarkTheme();

  redirect_ = std::make_unique<LinkRedirect>(
      *links_, RedirectEnv{.locator_ready = [this] { return services_->isServiceLocatorReady(); },
                           .update_required =
                               [this] {
                                 ServiceLocator* locator = readyLocator();
                                 if (!locator) return false;
                                 const auto& last = locator->get<AppUpdateRepository>().lastResult();
                                 return last && last->kind == AppUpdateKind::kRequired;
                               },
                           .accounts_enabled = [this] { return services_->accountsEnabled(); },
                           .signed_in = [this] { return services_->hasAccount(); },
                           .attribution_host = {}});

  RouterConfig config;
  addRoutes(config);
  config.make_error = [this] { return new RouteErrorScreen(*texts_, [this] { goHomeSafely(); }); };
  config.make_broken = [this] { return new BrokenWidgetView([this] { goHomeSafely(); }); };
  config.redirect = redirect_.get();
  router_ = std::make_unique<Router>(std::move(config));
  window_ = new MainWindow(new RootView(router_->view()));
  new kit::MotionSettings(window_, kit::MotionSettings::fromEnvironment());
  router_->go(QStringLiteral("/"));
}

App::~App() { delete window_.data(); }

void App::goHomeSafely() {
  router_->go(services_->isServiceLocatorReady() ? QStringLiteral("/home") : QStringLiteral("/"));
}

void App::start() {
  diagnostics_owner_ = std::make_unique<QObject>();
  auto diagnostics = [this] {
    DiagnosticsHooks hooks{.on_background = [this] { services_->onBackground(); },
                           .on_resume = [this] { services_->onResume(); }};
    return startDiagnostics(*router_, std::move(hooks), *diagnostics_owner_);
  };
  sequence_ = std::make_unique<StartupSequence>(*services_, clock_, diagnostics);
  spawnDetached(QStringLiteral("splash"), runSplash());
}

Task<> App::runSplash() {
  // The minimum wait runs beside the sequence: only what is left of it is waited.
  QElapsedTimer shown;
  shown.start();
  SplashSnapshot snapshot = co_await sequence_->initializeServices();
  co_await sleepFor(clock_, splash_minimum_ - std::chrono::milliseconds(shown.elapsed()));
  if (!snapshot.pending_login && co_await sequence_->recheckPendingLogin()) {
    appLog(QStringLiteral("Q4Q-1704 splash: Log In requested during Splash"));
    snapshot = {true, snapshot.onboarding, snapshot.signed_in, true, false};
  }
  const SplashDestination destination = splashDestination(snapshot);
  appLog(QStringLiteral("ZDL-1555: splash → SplashDestination.") + destination.name);
  router_->go(destination.path);
}

}  // namespace orv::ui

namespace orv::ui {

ServiceLocator* App::readyLocator() const {
  ServiceLocator* locator = services_->locator();
  return locator && isServiceLocatorReady(*locator) ? locator : nullptr;
}

void App::addRoutes(RouterConfig& config) {
  using Make = std::function<QWidget*(ServiceLocator&, const RouteState&)>;
  // Bound to its holders once the start-up has filled the locator; a placeholder
  // before (a link may open a location under the splash) and on fakes.
  auto bound = [this](QString path, QString screen, Make make) -> RouteDef {
    return {std::move(path),
            [this, screen, make](const RouteState& s) -> QWidget* {
              if (ServiceLocator* locator = readyLocator()) return make(*locator, s);
              return new PlaceholderScreen(screen, s.matched);
            },
            {}};
  };
  auto consent = [this](bool read_only) -> Make {
    return [this, read_only](ServiceLocator& l, const RouteState&) -> QWidget* {
      std::shared_ptr<consent::ConsentCubit> holder = l.make<consent::ConsentCubit, bool>(read_only);
      auto* screen = new BoundScreen(holder);
      consent::ConsentPage::Actions actions{
          .close = [this] { router_->pop(); },
          .navigate = [this](consent::ConsentExit exit) { router_->go(consent::routeOf(exit)); }};
      screen->setContent(new consent::ConsentPage(*holder, *texts_, std::move(actions)));
      return screen;
    };
  };
  config.routes.push_back({QStringLiteral("/"), [](const RouteState&) { return new SplashScreen; }, {}});
  config.routes.push_back(bound(QStringLiteral("/update-required"), QStringLiteral("Update required"),
                                [this](ServiceLocator& l, const RouteState&) -> QWidget* {
                                  std::shared_ptr<update::UpdateRequiredCubit> holder =
                                      l.make<update::UpdateRequiredCubit>();
                                  holder->onInit();
                                  auto* screen = new BoundScreen(holder);
                                  screen->setContent(new update::UpdateRequiredPage(*holder, *texts_));
                                  return screen;
                                }));
  config.routes.push_back(bound(QStringLiteral("/consent"), QStringLiteral("User agreement"), consent(false)));
  config.routes.push_back(
      bound(QStringLiteral("/agreement"), QStringLiteral("User agreement (reading)"), consent(true)));
  config.routes.push_back(placeholder(QStringLiteral("/welcome"), QStringLiteral("Welcome")));
  config.routes.push_back(placeholder(QStringLiteral("/onboarding"), QStringLiteral("Onboarding")));
  config.routes.push_back(placeholder(QStringLiteral("/login"), QStringLiteral("Log in"),
                                      {placeholder(QStringLiteral("reset"), QStringLiteral("Reset password")),
                                       placeholder(QStringLiteral("link"), QStringLiteral("Magic link"))}));
  config.routes.push_back(placeholder(QStringLiteral("/register"), QStringLiteral("Register")));
  config.routes.push_back(placeholder(QStringLiteral("/settings/protocol"), QStringLiteral("Protocol")));
  config.routes.push_back(placeholder(QStringLiteral("/settings/split-tunneling"), QStringLiteral("Split tunneling")));
  config.routes.push_back(
      placeholder(QStringLiteral("/settings/trusted-networks"), QStringLiteral("Trusted networks")));
  config.routes.push_back(placeholder(QStringLiteral("/protection"), QStringLiteral("Protection")));
  config.branches = {bound(QStringLiteral("/home"), QStringLiteral("Home"),
                           [this](ServiceLocator& l, const RouteState&) -> QWidget* {
                             HomeScreen::Actions actions{
                                 .open_servers = [this] { router_->switchBranch(1); },
                                 .open_protection = [this] { router_->push(QStringLiteral("/protection")); },
                                 .open_settings = [this] { router_->switchBranch(2); }};
                             return new HomeScreen(l.get<VpnConnectionCubit>(), clock_, *texts_, std::move(actions));
                           }),
                     {QStringLiteral("/servers"),
                      [this](const RouteState& s) -> QWidget* {
                        if (QWidget* screen = makeServers(false)) return screen;
                        return new PlaceholderScreen(QStringLiteral("Servers"), s.matched);
                      },
                      {}},
                     placeholder(QStringLiteral("/settings"), QStringLiteral("Settings"))};
  config.make_shell = [this] { return makeShell(); };
}

QWidget* App::makeServers(bool embedded) {
  ServiceLocator* locator = readyLocator();
  if (!locator) return nullptr;
  // One list for the tab and the pane, loaded when the shell first needs it.
  if (!shell_servers_) {
    shell_servers_ = locator->make<servers::ServersCubit>();
    spawnDetached(QStringLiteral("servers"), shell_servers_->onInit());
  }
  return new ServersScreen(*shell_servers_, locator->get<VpnConnectionCubit>(), *texts_, embedded,
                           [this] { router_->go(QStringLiteral("/home")); });
}

TabShell* App::makeShell() {
  auto* shell = new MainShell(*router_, *texts_, [this]() -> QWidget* {
    if (QWidget* pane = makeServers(true)) return pane;
    return new PlaceholderScreen(QStringLiteral("Servers"), QStringLiteral("The servers pane"));
  });
  ServiceLocator* locator = readyLocator();
  if (!locator) return shell;
  // The sidebar's block follows the connection.
  VpnConnectionCubit& vpn = locator->get<VpnConnectionCubit>();
  auto show = [status = QPointer(shell->connectionStatus())](const VpnConnectionState& state) {
    if (!status) return;
    const std::optional<VpnServer> location =
        state.connection->server ? state.connection->server : state.selected_server;
    status->setConnection({.status = static_cast<ConnectionStatus>(state.status()),
                           .location_name = location ? std::optional(location->name) : std::nullopt,
                           .country_code = location ? location->country_code : QString()});
  };
  show(vpn.state());
  keepWhile(shell, vpn.listen([show](const VpnConnectionState&, const VpnConnectionState& current) { show(current); }));
  // An optional update is offered once, over the shell.
  if (!shell_offer_) {
    shell_offer_ = locator->make<update::UpdateOfferCubit>();
    QPointer<MainShell> guard(shell);
    keepWhile(shell, shell_offer_->listen([this, guard](const update::UpdateOfferState& previous,
                                                        const update::UpdateOfferState& current) {
      if (!guard || !current.offer || current.offer == previous.offer) return;
      shell_offer_->offerShown();
      update::showUpdateAvailablePopup(guard, *texts_, [this](std::optional<bool> chosen) {
        if (chosen == true && shell_offer_) spawnDetached(QStringLiteral("update offer"), shell_offer_->update());
      });
    }));
    spawnDetached(QStringLiteral("update offer"), shell_offer_->onInit());
  }
  return shell;
}

}  // namespace orv::ui
