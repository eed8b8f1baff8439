#include "ui/app/app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>

#include "ui/app/diagnostics.h"
#include "ui/app/main_shell.h"
#include "ui/app/screens.h"
#include "ui/core/app_log.h"
#include "ui/core/theme/motion.h"
#include "ui/core/theme/theme.h"
#include "ui/l10n/lookup.h"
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

// No link reaches the program on this platform: nothing is ever pending.
class App::NoLinks : public DeepLinkRouter {
 public:
  bool hasPendingLogin() const override { return false; }
  bool hasPendingDestination() const override { return false; }
  bool isLogInOpening() const override { return false; }
  void consumePendingLogin() override {}
  std::optional<LinkDestination> consumePendingDestination() override { return std::nullopt; }
  void markLogInOpening() override {}
  void discardAutoLoginUserId(const QString&) override {}
  void requestUri(const QUrl&) override {}
  void requestOneLink(const QUrl&) override {}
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
    : links_(std::make_unique<NoLinks>()), services_(std::move(services)), splash_minimum_(options.splash_minimum) {
  language_code_ = language_.set(resolveLocale(options.preferred_languages));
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
                           .update_required = [] { return false; },
                           .accounts_enabled = [this] { return services_->accountsEnabled(); },
                           .signed_in = [this] { return services_->hasAccount(); },
                           .attribution_host = {}});

  RouterConfig config;
  config.routes.push_back({QStringLiteral("/"), [](const RouteState&) { return new SplashScreen; }, {}});
  config.routes.push_back(placeholder(QStringLiteral("/update-required"), QStringLiteral("Update required")));
  config.routes.push_back(placeholder(QStringLiteral("/consent"), QStringLiteral("User agreement")));
  config.routes.push_back(placeholder(QStringLiteral("/agreement"), QStringLiteral("User agreement (reading)")));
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
  config.branches = {placeholder(QStringLiteral("/home"), QStringLiteral("Home")),
                     placeholder(QStringLiteral("/servers"), QStringLiteral("Servers")),
                     placeholder(QStringLiteral("/settings"), QStringLiteral("Settings"))};
  config.make_shell = [this]() -> TabShell* {
    return new MainShell(*router_, *texts_, [] {
      return new PlaceholderScreen(QStringLiteral("Servers"), QStringLiteral("The servers pane"));
    });
  };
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
  auto diagnostics = [this] { return startDiagnostics(*router_, DiagnosticsHooks{}, *diagnostics_owner_); };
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
