/*
 * Builds the window, the router and the pages behind each location, and leads the app from its
 * splash to the first real page. The constructor prepares language, theme and routes and shows a
 * bare logo at "/"; start() then creates the start-up sequence and opens "/" again, which runs it
 * and navigates by its result. Most pages ask the service locator for a holder as they are built,
 * and show a placeholder while it is not ready. The tab shell owns the server list and update
 * offer holders, and App only watches them through a weak pointer.
 */
#include "ui/app/app.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QElapsedTimer>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPainter>
#include <QPixmapCache>
#include <QScrollBar>
#include <QTimer>
#include <QTranslator>
#include <algorithm>

#ifdef ORV_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include "ui/app/bound_screens.h"
#include "ui/app/diagnostics.h"
#include "ui/app/main_shell.h"
#include "ui/app/page_adapters.h"
#include "ui/app/screens.h"
#include "ui/app/shell_regions.h"
#include "ui/core/app_log.h"
#include "ui/core/theme/motion.h"
#include "ui/core/theme/theme.h"
#include "ui/features/auth/auth_pages.h"
#include "ui/features/auth/login_holder.h"
#include "ui/features/auth/magic_link_holder.h"
#include "ui/features/auth/register_holder.h"
#include "ui/features/auth/reset_password_holder.h"
#include "ui/features/consent/consent_cubit.h"
#include "ui/features/consent/consent_page.h"
#include "ui/features/onboarding/onboarding_pages.h"
#include "ui/features/protection/protection_page.h"
#include "ui/features/servers/servers_cubit.h"
#include "ui/features/settings/protocol_view.h"
#include "ui/features/settings/settings_page.h"
#include "ui/features/settings/split_tunneling_view.h"
#include "ui/features/settings/trusted_networks_view.h"
#include "ui/features/splash/splash_page.h"
#include "ui/features/update/update_cubits.h"
#include "ui/features/update/update_pages.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/account/account_cubit.h"
#include "ui/shared/data/update/remote_config.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui {

// The codes must be spelled as l10n::normalisedLanguageCode returns them, since resolveLocale
// compares the strings exactly. A right-to-left language added here also needs naming in App's
// constructor, which sets the layout direction.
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

// The user's order decides, not the order of the supported list. If the tags normalise to cy, de
// and fr, cy is skipped and de is returned at once. An empty list, or one with no supported
// language, gives en.
QString resolveLocale(const QStringList& preferred) {
  for (const QString& tag : preferred) {
    const auto locale = l10n::Locale::parse(tag.toStdString());
    const QString code = l10n::normalisedLanguageCode(locale);
    if (supportedLanguages().contains(code)) return code;
  }
  return QStringLiteral("en");
}

namespace {

// Keeps the toolkit's translator installed while it lives.
class ToolkitTranslation : public QObject {
 public:
  // Qt does not take ownership of an installed translator, so the member has to keep it alive for
  // as long as it is installed.
  explicit ToolkitTranslation(std::unique_ptr<QTranslator> translator) : translator_(std::move(translator)) {
    QCoreApplication::installTranslator(translator_.get());
  }
  // Taken out while the translator still exists; the member is destroyed only after this body.
  ~ToolkitTranslation() override { QCoreApplication::removeTranslator(translator_.get()); }

 private:
  std::unique_ptr<QTranslator> translator_;
};

// Swallows the context menus whose texts only the toolkit knows.
class NoToolkitMenus : public QObject {
 public:
  // A filter on the application object sees the events of the widgets before they do, so one
  // object covers each window, including those opened later.
  NoToolkitMenus() { qApp->installEventFilter(this); }

 protected:
  // Returning true ends the event's delivery, so the widget never opens its menu. Other event
  // types leave at the first test, which matters because this runs for nearly every event of the
  // app.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ContextMenu) return false;
    // The parent is tested too because a scroll area's viewport is a child widget of it and is
    // often the one that receives the event.
    return qobject_cast<QLineEdit*>(watched) || qobject_cast<QAbstractScrollArea*>(watched) ||
           qobject_cast<QScrollBar*>(watched) || qobject_cast<QAbstractSpinBox*>(watched) ||
           (watched->parent() && qobject_cast<QAbstractScrollArea*>(watched->parent()));
  }
};

}  // namespace

// The returned object is the switch: its effect lasts until it is destroyed, so the caller has to
// keep it. English needs neither object, as the toolkit's built-in texts are English, and without
// an application there is nothing to install on; both cases give null.
std::unique_ptr<QObject> useToolkitTexts(const QString& language) {
  if (!qApp || language == u"en") return nullptr;
  auto translator = std::make_unique<QTranslator>();
  // For "de" this looks in Qt's own translations directory for a file such as qt_de.qm. If none
  // loads, the menus are switched off instead of appearing in English among translated pages.
  if (translator->load(QLocale(language), QStringLiteral("qt"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    return std::make_unique<ToolkitTranslation>(std::move(translator));
  }
  appLog(QStringLiteral("Language: no toolkit texts for %1; their menus are off").arg(language));
  return std::make_unique<NoToolkitMenus>();
}

SplashScreen::SplashScreen(QWidget* parent) : QWidget(parent) {
  // Tells Qt not to erase the background first, which obliges paintEvent to fill the whole
  // rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
  auto* logo = new kit::AppLogo(96, this);
  // paintEvent finds the logo by this name, so the two strings have to match.
  logo->setObjectName(QStringLiteral("splashLogo"));
}

// The logo is placed here instead of by a layout, so it is centred again whenever a resize brings
// a repaint. With a hint 96 wide in a window 391 wide, x is (391 - 96) / 2 = 147. Setting an
// unchanged geometry does nothing, so this does not set off further repaints.
void SplashScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(kit::colors::kPageBackground));
  if (auto* logo = findChild<QWidget*>(QStringLiteral("splashLogo"))) {
    const QSize s = logo->sizeHint();
    logo->setGeometry((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
  }
}

// The order of the tests is the priority. A required update wins even if consent is absent, and
// consent comes before anything about the account. With consent given, a pending log-in alone is
// enough for /home, although nobody is signed in yet; only a user with none of the three flags
// sees /welcome.
SplashDestination splashDestination(const SplashSnapshot& s) {
  if (s.update_required) return {QStringLiteral("/update-required"), QStringLiteral("updateRequired")};
  if (!s.consent) return {QStringLiteral("/consent"), QStringLiteral("consent")};
  if (s.signed_in || s.onboarding || s.pending_login) return {QStringLiteral("/home"), QStringLiteral("home")};
  return {QStringLiteral("/welcome"), QStringLiteral("welcome")};
}

MainWindow::MainWindow(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  setWindowTitle(QStringLiteral("Orvane VPN"));
  // Qt fills the window from the palette's Window role, so the page colour has to be set there to
  // show wherever the content has not painted yet.
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor::fromRgba(kit::colors::kPageBackground));
  setPalette(palette);
  setMinimumSize(kMinimumSize);
  // The frame's corner at (10, 10): setGeometry would put the client area there and
  // the title bar above it, half off the screen.
  resize(kFirstSize);
  move(10, 10);
  // Parenting hands the content to the window, which deletes it along with itself.
  content->setParent(this);
  content->setGeometry(rect());
  content->setObjectName(QStringLiteral("rootView"));
}

// There is no layout, so the content has to be stretched by hand at each resize.
void MainWindow::resizeEvent(QResizeEvent*) { content_->setGeometry(rect()); }

void MainWindow::showEvent(QShowEvent*) {
  // The native window exists by now and is mapped right after this.
  paintNativeBackground();
}

void MainWindow::paintNativeBackground() {
#ifdef ORV_HAVE_XCB
  // X leaves a new window's background empty, so it shows black until Qt's
  // first paint; the server fills it with the page colour instead.
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // The interface is null when Qt runs on another platform plugin, such as Wayland, even in a
  // build with xcb.
  if (!x11 || !x11->connection()) return;
  const auto id = static_cast<xcb_window_t>(winId());
  // The same constant goes to QColor::fromRgba above, so it reads as 0xAARRGGBB; a usual 24-bit
  // visual takes its low 24 bits as red, green and blue.
  const uint32_t pixel = kit::colors::kPageBackground;
  xcb_change_window_attributes(x11->connection(), id, XCB_CW_BACK_PIXEL, &pixel);
  // xcb only queues requests, so the flush sends the change now instead of leaving it in the
  // output buffer.
  xcb_flush(x11->connection());
#endif
}

void MainWindow::bringToFront() {
  // Only the minimised bit is cleared: a window minimised from the maximised state comes back
  // maximised.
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
  // Asked anew on each call and never cached, so the change from an empty to a filled locator
  // needs no signal. Null turns the questions above into false or nullopt and the commands into
  // no-ops. The holder stays the locator's.
  LinkHolder* held() const {
    ServiceLocator* locator = app_.readyLocator();
    return locator ? &locator->get<LinkHolder>() : nullptr;
  }
  App& app_;
};

// LateLinks gets a reference to an App still under construction, before services_ is set, which
// works because its constructor only stores it. The rest of the body goes from language to texts
// to theme to router, as the page factories read texts_ and the first navigation at the end
// already builds a page.
App::App(Options options, std::unique_ptr<StartupServices> services)
    : links_(std::make_unique<LateLinks>(*this)),
      services_(std::move(services)),
      splash_minimum_(options.splash_minimum) {
  // Before the splash makes the first holder.
  AppBlocObserver::attachForProcess();
  language_code_ = language_.set(resolveLocale(options.preferred_languages));
  // The services receive a pointer, not a copy, so language_ has to remain valid for as long as
  // they use it.
  services_->useLanguage(&language_);
  auto looked_up = l10n::lookupAppLocalizations(l10n::Locale::parse(language_code_.toStdString()));
  // The lookup returns a variant; if it holds anything but texts, the English ones are used, so
  // texts_ is never null for the pages that dereference it.
  texts_ = std::make_unique<l10n::AppLocalizations>(std::holds_alternative<l10n::AppLocalizations>(looked_up)
                                                        ? std::get<l10n::AppLocalizations>(looked_up)
                                                        : l10n::englishAppLocalizations());
  toolkit_texts_ = useToolkitTexts(language_code_);
  if (qApp) {
    // ar and he are the only right-to-left languages among the supported codes. The other branch
    // sets left-to-right explicitly, so the direction follows the app's language and not the
    // system's.
    QGuiApplication::setLayoutDirection(language_code_ == u"ar" || language_code_ == u"he" ? Qt::RightToLeft
                                                                                           : Qt::LeftToRight);
  }
  kit::loadFonts();
  kit::loadIconFont();
  kit::applyDarkTheme();
  // The pictures held above the pages' backdrops live in Qt's pixmap cache: room for a
  // few whole windows, so that they do not push one another out at each drift step.
  QPixmapCache::setCacheLimit(std::max(QPixmapCache::cacheLimit(), 64 * 1024));

  // The conditions are passed as functions because they are asked during navigation, when the
  // answers may have changed since this constructor ran.
  redirect_ = std::make_unique<LinkRedirect>(
      *links_, RedirectEnv{.locator_ready = [this] { return services_->isServiceLocatorReady(); },
                           .update_required =
                               [this] {
                                 // An update can be required only once the locator is ready and a
                                 // check has left a result; until then the answer is false and
                                 // start-up is not held back.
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
  // A bare pointer: redirect_ keeps ownership and has to live as long as the router consults it.
  config.redirect = redirect_.get();
  router_ = std::make_unique<Router>(std::move(config));
  window_ = new MainWindow(new DisplayRegionsScope(router_->view()));
  // The callback holds a QPointer copy, which becomes null when the window is deleted, so a late
  // request to show it does nothing.
  services_->useWindow([window = window_] {
    if (window) window->bringToFront();
  });
  new PopupRouteLog(*window_);
  new kit::MotionSettings(window_, kit::MotionSettings::fromEnvironment());
  // sequence_ is still null here, so makeSplash gives the logo without starting anything.
  router_->go(QStringLiteral("/"));
}

// Deleting the window in the body takes its pages down while texts_, clock_, router_ and the
// services, to which they hold references, still exist. Members are destroyed only afterwards. If
// the window is already gone, the QPointer is null and the delete does nothing.
App::~App() { delete window_.data(); }

// The way out of the error and broken-page screens. Before the locator is ready, /home could only
// show a placeholder, so it returns to the splash instead.
void App::goHomeSafely() {
  router_->go(services_->isServiceLocatorReady() ? QStringLiteral("/home") : QStringLiteral("/"));
}

// Call it once, after construction. splash_started_ is never reset, so a second call would replace
// the sequence yet show the logo alone.
void App::start() {
  diagnostics_owner_ = std::make_unique<QObject>();
  // Handed to the sequence as a function, so diagnostics start when the sequence calls it and not
  // here. The hooks lead background, resume, error and screen events back to the services.
  auto diagnostics = [this] {
    DiagnosticsHooks hooks{
        .on_background = [this] { services_->onBackground(); },
        .on_resume = [this] { services_->onResume(); },
        .window = window_,
        .app_error = [this](const QString& source, const QString& type) { services_->reportAppError(source, type); },
        .screen_view = [this](const QString& path) { services_->screenView(path); }};
    return startDiagnostics(*router_, std::move(hooks), *diagnostics_owner_);
  };
  // Has to exist before the navigation below, because makeSplash decides by sequence_ whether to
  // run the start-up.
  sequence_ = std::make_unique<StartupSequence>(*services_, clock_, diagnostics);
  // The splash shown now runs the start-up and leads on from its decision.
  router_->go(QStringLiteral("/"));
}

QWidget* App::makeSplash() {
  // One start-up per run: before start() and for any later "/" the logo alone.
  if (!sequence_ || splash_started_) return new SplashScreen;
  // Set before the holder is made, so a second "/" built during the start-up cannot start another.
  splash_started_ = true;
  auto holder = std::make_shared<splash::SplashCubit>(
      clock_, [this] { return initializeForSplash(); }, splash_minimum_,
      [this] { return sequence_->recheckPendingLogin(); });
  // A start-up that ends at once decides while "/" is still being built: navigate after.
  return new splash::SplashPage(std::move(holder), *texts_, [this](splash::SplashDestination to) {
    // The router is the timer's context object: if it is destroyed before the timer fires, Qt
    // drops the call and the captured pointers are not used.
    QTimer::singleShot(0, router_.get(), [this, to] { router_->go(splash::routeOf(to)); });
  });
}

// Copies the sequence's result into the splash feature's own type of the same name, field by
// field. A flag added to one has to be added to the other and here, or it never reaches the
// splash's decision.
Task<splash::SplashSnapshot> App::initializeForSplash() {
  const SplashSnapshot s = co_await sequence_->initializeServices();
  co_return splash::SplashSnapshot{.consent = s.consent,
                                   .onboarding = s.onboarding,
                                   .signed_in = s.signed_in,
                                   .pending_login = s.pending_login,
                                   .update_required = s.update_required};
}

}  // namespace orv::ui

namespace orv::ui {

// The gate before each use of the locator in this class. A locator may exist while it is still
// being filled, so the pointer alone is not enough; callers get either a filled one or null.
ServiceLocator* App::readyLocator() const {
  ServiceLocator* locator = services_->locator();
  return locator && isServiceLocatorReady(*locator) ? locator : nullptr;
}

// Runs inside the constructor, long before the services are ready, so it may only record factories
// and must not resolve anything. Each factory captures its helpers by value, as the local lambdas
// here are gone by the time a page is built.
void App::addRoutes(RouterConfig& config) {
  using Make = std::function<QWidget*(ServiceLocator&, const RouteState&)>;
  // Bound to its holders once the start-up has filled the locator; a placeholder
  // before (a link may open a location under the splash) and on fakes.
  auto bound = [this](QString path, QString screen, Make make) -> RouteDef {
    // Readiness is tested each time a page is built, not when the route is added. A placeholder
    // already on screen is therefore not upgraded by this code; opening the location again builds
    // the real page.
    return {std::move(path),
            [this, screen, make](const RouteState& s) -> QWidget* {
              if (ServiceLocator* locator = readyLocator()) return make(*locator, s);
              return new PlaceholderScreen(screen, s.matched);
            },
            {}};
  };
  // One factory serves both the first-launch agreement and the later reading of it; the flag goes
  // to the holder, which has to tell the two apart.
  auto consent = [this](bool read_only) -> Make {
    return [this, read_only](ServiceLocator& l, const RouteState&) -> QWidget* {
      // make hands over a holder for this page alone, whereas get, used elsewhere, returns a
      // reference to one the locator keeps.
      std::shared_ptr<consent::ConsentCubit> holder = l.make<consent::ConsentCubit, bool>(read_only);
      // The pattern of most pages below: the screen shares ownership of the holder, and the page
      // inside only refers to it, so the page must not outlive the screen.
      auto* screen = new BoundScreen(holder);
      consent::ConsentPage::Actions actions{
          .close = [this] { router_->pop(); },
          .navigate = [this](consent::ConsentExit exit) { router_->go(consent::routeOf(exit)); }};
      screen->setContent(new consent::ConsentPage(*holder, *texts_, std::move(actions)));
      return screen;
    };
  };
  // Not wrapped in bound, since the splash has to work before there is a locator; it is what fills
  // it.
  config.routes.push_back({QStringLiteral("/"), [this](const RouteState&) { return makeSplash(); }, {}});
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
  config.routes.push_back(bound(
      QStringLiteral("/welcome"), QStringLiteral("Welcome"), [this](ServiceLocator& l, const RouteState&) -> QWidget* {
        onboarding::WelcomePage::Actions actions{
            .open_onboarding = [this] { router_->push(QStringLiteral("/onboarding")); },
            .open_login = [this] { router_->push(QStringLiteral("/login")); }};
        // accountsEnabled is read once, as the page is built; a later change shows only when the
        // page is built again.
        return new onboarding::WelcomePage(*texts_, l.get<AccessPolicy>().accountsEnabled(), std::move(actions));
      }));
  config.routes.push_back(
      bound(QStringLiteral("/onboarding"), QStringLiteral("Onboarding"),
            [this](ServiceLocator& l, const RouteState&) -> QWidget* {
              std::shared_ptr<onboarding::OnboardingCubit> holder = l.make<onboarding::OnboardingCubit>();
              auto* screen = new BoundScreen(holder);
              screen->setContent(new onboarding::OnboardingPage(
                  *holder, *texts_, {.navigate_home = [this] { router_->go(QStringLiteral("/home")); }}));
              return screen;
            }));
  auto login = bound(
      QStringLiteral("/login"), QStringLiteral("Log in"), [this](ServiceLocator& l, const RouteState& s) -> QWidget* {
        std::shared_ptr<auth::LoginHolder> holder = l.make<auth::LoginHolder>();
        auto* screen = new BoundScreen(holder);
        // The page is told whether it was opened by a link: /login?from=link gives true, plain
        // /login gives false.
        screen->setContent(new auth::LoginPage(*holder, authEnv(l), s.query(QStringLiteral("from")) == u"link"));
        return screen;
      });
  login.children = {bound(QStringLiteral("reset"), QStringLiteral("Reset password"),
                          [this](ServiceLocator& l, const RouteState& s) -> QWidget* {
                            std::optional<QString> email;
                            // The pointer form of any_cast gives null for an absent or different
                            // type instead of throwing. An empty string also counts as no address,
                            // so the holder gets either a usable text or nullopt. The push in
                            // authEnv is what passes such a string.
                            if (const auto* given = std::any_cast<QString>(&s.extra); given && !given->isEmpty())
                              email = *given;
                            std::shared_ptr<auth::ResetPasswordHolder> holder =
                                l.make<auth::ResetPasswordHolder, std::optional<QString>>(email);
                            auto* screen = new BoundScreen(holder);
                            screen->setContent(new auth::ResetPasswordPage(*holder, authEnv(l)));
                            return screen;
                          }),
                    bound(QStringLiteral("link"), QStringLiteral("Magic link"),
                          [this](ServiceLocator& l, const RouteState& s) -> QWidget* {
                            // A link without a token gives an empty query value, passed on as
                            // nullopt so that the holder need not tell an empty token from an
                            // absent one.
                            const QString token = s.query(QStringLiteral("token"));
                            std::shared_ptr<auth::MagicLinkHolder> holder =
                                l.make<auth::MagicLinkHolder, std::optional<QString>>(
                                    token.isEmpty() ? std::nullopt : std::optional(token));
                            auto* screen = new BoundScreen(holder);
                            screen->setContent(new auth::MagicLinkPage(*holder, authEnv(l)));
                            return screen;
                          })};
  config.routes.push_back(std::move(login));
  config.routes.push_back(bound(QStringLiteral("/register"), QStringLiteral("Register"),
                                [this](ServiceLocator& l, const RouteState& s) -> QWidget* {
                                  // HomeScreen's open_register action pushes
                                  // /register?from=purchase, and this string has to match it.
                                  const bool after_purchase = s.query(QStringLiteral("from")) == u"purchase";
                                  std::shared_ptr<auth::RegisterHolder> holder =
                                      l.make<auth::RegisterHolder, bool>(after_purchase);
                                  auto* screen = new BoundScreen(holder);
                                  screen->setContent(new auth::RegisterPage(*holder, authEnv(l)));
                                  return screen;
                                }));
  // The settings' own pages: each a holder of its own, started as it opens.
  auto back = [this] {
    if (!router_->pop()) router_->go(QStringLiteral("/settings"));
  };
  config.routes.push_back(bound(QStringLiteral("/settings/protocol"), QStringLiteral("Protocol"),
                                [this, back](ServiceLocator& l, const RouteState&) -> QWidget* {
                                  std::shared_ptr<settings::ProtocolHolder> holder = l.make<settings::ProtocolHolder>();
                                  // onInit is a task here, so the page is built and shown without
                                  // waiting for it and has to cope with the holder's first state.
                                  spawnDetached(QStringLiteral("ProtocolCubit.onInit"), holder->onInit());
                                  auto* screen = new BoundScreen(holder);
                                  screen->setContent(new settings::ProtocolPage(*holder, *texts_, back));
                                  return screen;
                                }));
  config.routes.push_back(bound(QStringLiteral("/settings/split-tunneling"), QStringLiteral("Split tunneling"),
                                [this, back](ServiceLocator& l, const RouteState&) -> QWidget* {
                                  std::shared_ptr<settings::SplitTunnelingHolder> holder =
                                      l.make<settings::SplitTunnelingHolder>();
                                  spawnDetached(QStringLiteral("SplitTunnelingCubit.onInit"), holder->onInit());
                                  auto* screen = new BoundScreen(holder);
                                  screen->setContent(new settings::SplitTunnelingPage(*holder, *texts_, back));
                                  return screen;
                                }));
  config.routes.push_back(bound(QStringLiteral("/settings/trusted-networks"), QStringLiteral("Trusted networks"),
                                [this, back](ServiceLocator& l, const RouteState&) -> QWidget* {
                                  std::shared_ptr<settings::TrustedNetworksHolder> holder =
                                      l.make<settings::TrustedNetworksHolder>();
                                  spawnDetached(QStringLiteral("TrustedNetworksCubit.onInit"), holder->onInit());
                                  auto* screen = new BoundScreen(holder);
                                  screen->setContent(new settings::TrustedNetworksPage(*holder, *texts_, back));
                                  return screen;
                                }));
  // Closing returns to the page below, or to /home when there is none.
  config.routes.push_back(bound(QStringLiteral("/protection"), QStringLiteral("Protection"),
                                [this](ServiceLocator& l, const RouteState&) -> QWidget* {
                                  // The screen owns and closes its holder.
                                  return new protection::ProtectionScreen(l.make<protection::ProtectionCubit>(),
                                                                          *texts_, language_, [this] {
                                                                            if (!router_->pop())
                                                                              router_->go(QStringLiteral("/home"));
                                                                          });
                                }));
  // The order matters: the home actions switch to branch 1 for the servers and 2 for the settings,
  // counting from 0, so a branch put in between would send them to the wrong tab.
  config.branches = {bound(QStringLiteral("/home"), QStringLiteral("Home"),
                           [this](ServiceLocator& l, const RouteState&) -> QWidget* {
                             HomeScreen::Actions actions{
                                 .open_servers = [this] { router_->switchBranch(1); },
                                 .open_protection = [this] { router_->push(QStringLiteral("/protection")); },
                                 .open_settings = [this] { router_->switchBranch(2); },
                                 .open_register = [this] { router_->push(QStringLiteral("/register?from=purchase")); }};
                             // The lambdas keep a reference to the locator's shared account
                             // holder, which therefore has to outlive the home screen.
                             AccountCubit& account = l.get<AccountCubit>();
                             HomeAccount home_account{
                                 .state = account,
                                 .accounts_enabled = [&account] { return account.accountsEnabled(); },
                                 .banner_tapped = [&account] { account.registerBannerTapped(); }};
                             return new HomeScreen(l.get<VpnConnectionCubit>(), std::move(home_account), clock_,
                                                   *texts_, std::move(actions));
                           }),
                     {QStringLiteral("/servers"),
                      [this](const RouteState& s) -> QWidget* {
                        // Does not use bound, because a ready locator is not enough: the list also
                        // needs the shell's holders. makeServers tests both and returns null if
                        // either is absent.
                        if (QWidget* screen = makeServers(false)) return screen;
                        return new PlaceholderScreen(QStringLiteral("Servers"), s.matched);
                      },
                      {}},
                     bound(QStringLiteral("/settings"), QStringLiteral("Settings"),
                           [this](ServiceLocator& l, const RouteState&) { return makeSettings(l); })};
  // The shell has to be made before the servers branch is built, as makeShell sets up the holders
  // that makeServers looks for.
  config.make_shell = [this] { return makeShell(); };
}

// Gives the auth pages their texts, support address and navigation without exposing the router.
// The texts are a borrowed pointer and the lambdas capture this, so the App has to outlive those
// pages.
auth::AuthPageEnv App::authEnv(ServiceLocator& l) {
  auth::AuthNavigation nav{
      .go = [this](const QString& location) { router_->go(location); },
      .push = [this](const QString& location, const QString& extra) { router_->push(location, extra); },
      // In place of the top page: the pages below stay as they were.
      .replace =
          [this](const QString& location) {
            // When the top page is the only one, it cannot be popped, and the new page is put
            // above it.
            if (router_->canPop()) router_->pop();
            router_->push(location);
          },
      .pop = [this] { router_->pop(); },
      .can_pop = [this] { return router_->canPop(); }};
  return {texts_.get(), l.get<AccountCubit>().supportEmail(), std::move(nav)};
}

QWidget* App::makeSettings(ServiceLocator& l) {
  std::shared_ptr<settings::SettingsHolder> holder = l.make<settings::SettingsHolder>();
  auto* screen = new BoundScreen(holder);
  // Lets the push callback find out whether the settings screen still exists; the page can be gone
  // by the time a pushed one closes.
  QPointer<BoundScreen> guard(screen);
  settings::SettingsPageDeps deps{.holder = *holder,
                                  .account = l.get<AccountCubit>(),
                                  .account_actions = l.get<AccountActions>(),
                                  .texts = *texts_,
                                  .clock = clock_,
                                  .push =
                                      [this, guard](const QString& location, std::function<void()> on_closed) {
                                        // The page has to be read straight after the push, while
                                        // the one on top is the one just opened. Its destruction
                                        // then serves as the signal that it closed, however that
                                        // came about, and on_closed can refresh the settings.
                                        router_->push(location);
                                        QWidget* pushed = router_->top();
                                        // Without a callback, a page or a living settings screen
                                        // there is nothing to notify, though the push itself has
                                        // been done.
                                        if (!on_closed || !pushed || !guard) return;
                                        // Once the pushed page is gone, and only while the settings still stand.
                                        QObject::connect(pushed, &QObject::destroyed, guard,
                                                         [guard, on_closed = std::move(on_closed)] {
                                                           if (guard) on_closed();
                                                         });
                                      },
                                  .new_protocol_holder = [&l] { return l.make<settings::ProtocolHolder>(); },
                                  .new_rate_holder = [&l] { return l.make<settings::RateHolder>(); }};
  screen->setContent(new settings::SettingsPage(std::move(deps)));
  return screen;
}

// What one shell's pages share, living exactly as long as that shell. offer is set by makeShell
// and servers stays null until makeServers first needs it.
struct App::ShellHolders {
  std::unique_ptr<servers::ServersCubit> servers;
  std::unique_ptr<update::UpdateOfferCubit> offer;
};

// Builds a view of the servers, either the tab or the embedded pane. Null means that it cannot be
// built yet, and both callers then show a placeholder.
QWidget* App::makeServers(bool embedded) {
  ServiceLocator* locator = readyLocator();
  // lock keeps the holders alive during this call; it gives null before a shell has set them and
  // after the shell has gone.
  const std::shared_ptr<ShellHolders> holders = shell_holders_.lock();
  if (!locator || !holders) return nullptr;
  // One list for the tab and the pane, loaded when the shell first needs it.
  if (!holders->servers) {
    // Whichever view comes first creates the holder and starts the loading. The second finds it
    // set and shares the list, so pings and favourites are the same in both.
    holders->servers = locator->make<servers::ServersCubit>();
    spawnDetached(QStringLiteral("servers"), holders->servers->onInit());
  }
  return new ServersScreen(*holders->servers, locator->get<VpnConnectionCubit>(), *texts_, embedded,
                           [this] { router_->go(QStringLiteral("/home")); });
}

// Builds the frame around the tabs and connects it to the connection, the account and the update
// offer. Each subscription is tied to the shell, so that a discarded shell stops listening.
TabShell* App::makeShell() {
  // The pane is made through a callback, which finds the shared list only after shell_holders_ is
  // set below; asked earlier, it gives the placeholder.
  auto* shell = new MainShell(*router_, *texts_, [this]() -> QWidget* {
    if (QWidget* pane = makeServers(true)) return pane;
    return new PlaceholderScreen(QStringLiteral("Servers"), QStringLiteral("The servers pane"));
  });
  ServiceLocator* locator = readyLocator();
  // Without services the frame still works for navigation, but shows no connection, account events
  // or update offer.
  if (!locator) return shell;
  // Kept by a connection of the shell, so they go after the shell's pages
  // (which refer to them) when the shell goes.
  auto holders = std::make_shared<ShellHolders>();
  // A weak pointer, so App does not prolong the holders' life: once the shell is gone, lock fails,
  // and the next shell brings its own set.
  shell_holders_ = holders;
  QObject::connect(shell, &QObject::destroyed, [holders] {});
  // The sidebar's block follows the connection.
  VpnConnectionCubit& vpn = locator->get<VpnConnectionCubit>();
  // The widget is held by QPointer, since a state change may arrive when the sidebar's block is
  // already gone.
  auto show = [status = QPointer(shell->connectionStatus())](const VpnConnectionState& state) {
    if (!status) return;
    // The server in use comes before the chosen one. Connected through A with B selected shows A;
    // with no server in the connection it shows B; with neither, there is no name and the country
    // code is empty.
    const std::optional<VpnServer> location =
        state.connection->server ? state.connection->server : state.selected_server;
    // The cast goes by numeric value, so both enums have to list their states in the same order; a
    // state inserted in only one would show the wrong status.
    status->setConnection({.status = static_cast<ConnectionStatus>(state.status()),
                           .location_name = location ? std::optional(location->name) : std::nullopt,
                           .country_code = location ? location->country_code : QString()});
  };
  // The listener below reports changes, so the state already reached is shown by hand first.
  show(vpn.state());
  keepWhile(shell, vpn.listen([show](const VpnConnectionState&, const VpnConnectionState& current) { show(current); }));
  // Sessions the app ended (device limit, block) become popups over the shell.
  AccountCubit& account = locator->get<AccountCubit>();
  shell->followAccount({.state = account,
                        .session_end_handled = [&account] { account.sessionEndHandled(); },
                        .contact_support = [&account] { return account.contactSupport(); },
                        .support_email = account.supportEmail()});
  // An optional update is offered once, over the shell.
  holders->offer = locator->make<update::UpdateOfferCubit>();
  update::UpdateOfferCubit* offer = holders->offer.get();
  QPointer<MainShell> guard(shell);
  keepWhile(shell, offer->listen([this, guard, offer](const update::UpdateOfferState& previous,
                                                      const update::UpdateOfferState& current) {
    // Reacts only to a newly arrived offer. From none to an offer opens the popup; a state that
    // changes something else but keeps the offer, or clears it, does not open it again.
    if (!guard || !current.offer || current.offer == previous.offer) return;
    // Marked as shown before the popup opens, so the offer is used up even if the user closes the
    // popup without choosing.
    offer->offerShown();
    update::showUpdateAvailablePopup(guard, *texts_, [guard, offer](std::optional<bool> chosen) {
      // Dismissing gives nullopt and declining gives false; neither starts anything. offer is a
      // bare pointer into the shell's holders, so it may be used only while guard shows that the
      // shell is alive.
      if (chosen == true && guard) spawnDetached(QStringLiteral("update offer"), offer->update());
    });
  }));
  // Started after the listener is attached, because an offer found at once would otherwise change
  // the state with nobody listening.
  spawnDetached(QStringLiteral("update offer"), offer->onInit());
  return shell;
}

}  // namespace orv::ui
