#include "ui/app/program_services.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "ui/app/app.h"
#include "ui/app/bound_screens.h"
#include "ui/app/main_shell.h"
#include "ui/app/screens.h"
#include "ui/app/test_log.h"
#include "ui/features/auth/auth_pages.h"
#include "ui/features/consent/consent_page.h"
#include "ui/features/home/home_widgets.h"
#include "ui/features/onboarding/onboarding_pages.h"
#include "ui/features/onboarding/slide_to_start.h"
#include "ui/features/protection/protection_page.h"
#include "ui/features/servers/servers_cubit.h"
#include "ui/features/servers/servers_widgets.h"
#include "ui/features/settings/protocol_view.h"
#include "ui/features/settings/settings_page.h"
#include "ui/features/settings/split_tunneling_view.h"
#include "ui/features/settings/trusted_networks_view.h"
#include "ui/features/update/update_pages.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/data/analytics/measurement_backend.h"
#include "ui/shared/data/app_state_repository.h"
#include "ui/shared/data/backend/app_check.h"
#include "ui/shared/data/backend/backend_clients.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/preferences.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/testing/memory_secret_store.h"
#include "ui/shared/vpn/fake_vantle_platform.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/nav_bars.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"

// Qt reports changes to assistive technology only once its platform has heard from
// one; the offscreen platform never does. A test that reads the window as a screen
// reader does turns it on the way the platform would, through Qt's exported call.
class QPlatformAccessibility {
 public:
  void setActive(bool active);
};
class QPlatformIntegration {
 public:
  QPlatformAccessibility* accessibility() const;
};

namespace orv::ui {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;

// A state the service publishes now.
vantle::Vpn2State serviceState(const Clock& clock, const std::string& phase, const std::string& country = {}) {
  vantle::Vpn2State s;
  s.system = phase == "connected" ? "connected" : phase == "idle" ? "disconnected" : "connecting";
  s.phase = phase;
  s.country = country;
  s.updated_at = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  if (phase == "connected") s.connected_at = s.updated_at;
  return s;
}

// The backends' address for these tests: the HTTP client refuses plain HTTP to a
// host that is not loopback before it opens a socket, so every call to a backend
// fails where it is made, with no name lookup, peer or real timer in between.
QString nowhere() { return QStringLiteral("http://backend.invalid"); }

int connects(const FakePlatform& platform) {
  return static_cast<int>(std::count_if(platform.calls.begin(), platform.calls.end(),
                                        [](const std::string& call) { return call.starts_with("connect"); }));
}

// The program's services over the fakes at their seams: the service's
// platform, a scratch preferences folder, protected storage in memory,
// backends that are never reached, and virtual time.
class ProgramServicesTest : public ::testing::Test {
 protected:
  ProgramServicesTest() { prefs_ = std::make_unique<PreferencesService>(dir_.path()); }
  // What the start-up left waiting on virtual time must not outlive the test.
  ~ProgramServicesTest() override { windDown(); }

  // Lets virtual time run out what waits on it, so that no retry or flush
  // starts late, and deletes what was left for the event loop to delete.
  void windDown() {
    for (int i = 0; i < 20; ++i) {
      pump();
      clock_.advance(1s);
    }
    pump();
  }

  // The events due now, and the objects left to be deleted by the event loop.
  static void pump() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Moves real and virtual time on until `done`, virtual time ten times as fast:
  // the toolkit's motions run on real time, the program's timers on virtual
  // time. `each` runs after every step. False when `done` has not come within
  // a minute, however loaded the machine.
  bool waitUntil(const std::function<bool()>& done, const std::function<void()>& each = {}) {
    const QDeadlineTimer limit(std::chrono::minutes(1));
    while (!done()) {
      if (limit.hasExpired()) return false;
      QTest::qWait(5);
      clock_.advance(50ms);
      if (each) each();
    }
    return true;
  }

  // Kept by the fixture, so what the start-up left running ends before they go.
  ProgramStartupServices& makeServices(QSet<QString> failing = {}) {
    services_.push_back(std::make_unique<ProgramStartupServices>(options(), std::move(failing)));
    return *services_.back();
  }

  // The program's registrations with the fakes put in their place.
  AppServicesOptions options() {
    return AppServicesOptions{
        .language = nullptr, .configure = [this](ServiceLocator& l) {
          FakeClock* clock = &clock_;
          l.registerSingleton<Clock>(std::shared_ptr<Clock>(std::shared_ptr<void>(), clock));
          const QString folder = dir_.path();
          l.registerLazySingleton<PreferencesService>(
              [folder] { return std::make_shared<PreferencesService>(folder); });
          auto secrets = secrets_;
          l.registerLazySingleton<SecureStorageService>([secrets] {
            return std::make_shared<SecureStorageService>(
                [secrets] { return std::make_unique<testing::MemorySecretStore>(secrets); });
          });
          ServiceLocator* p = &l;
          l.registerLazySingleton<FirebaseAuthRestClient>([p, clock] {
            return std::make_shared<FirebaseAuthRestClient>(
                p->get<SecureStorageService>(), *clock,
                IdentityEndpoints{.identity = nowhere() + QStringLiteral("/v1"),
                                  .token = nowhere() + QStringLiteral("/v1"),
                                  .api_key = QStringLiteral("k")});
          });
          auto id_token = [p](bool force) { return p->get<FirebaseAuthRestClient>().idToken(force); };
          l.registerLazySingleton<CloudFunctionsClient>([p, id_token] {
            return std::make_shared<CloudFunctionsClient>(id_token, CloudFunctionsClient::Config{nowhere()},
                                                          p->get<AppCheckTokens>().source());
          });
          l.registerLazySingleton<FirestoreUserReader>([id_token] {
            return std::make_shared<FirestoreUserReader>(id_token, FirestoreUserReader::Config{nowhere()});
          });
          l.registerLazySingleton<WebAccountClient>(
              [id_token] { return std::make_shared<WebAccountClient>(id_token, WebAccountClient::Config{nowhere()}); });
          l.registerLazySingleton<MeasurementProtocolBackend>([p, clock] {
            return std::make_shared<MeasurementProtocolBackend>(
                MeasurementProtocolBackend::Endpoint{nowhere(), QStringLiteral("G-TEST"), QStringLiteral("s")},
                p->get<PreferencesService>(), *clock);
          });
          auto platform = std::make_unique<FakePlatform>(clock_);
          platform_ = platform.get();
          platform_->polled = polled_;
          platform_->catalog = catalog_;
          l.get<VantleRegistry>().setInstance(std::move(platform));
        }};
  }

  // Runs the task to its end, moving virtual time on while it waits.
  template <class T>
  T drive(Task<T> task) {
    struct Out {
      std::optional<T> value;
    };
    auto out = std::make_shared<Out>();
    auto body = [](Task<T> t, std::shared_ptr<Out> o) -> Task<> { o->value = co_await std::move(t); };
    spawnDetached(QStringLiteral("test"), body(std::move(task), out));
    for (int i = 0; i < 400 && !out->value; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      clock_.advance(50ms);
    }
    if (!out->value) throw std::runtime_error("the task did not end");
    return std::move(*out->value);
  }

  SplashSnapshot runStartup(ProgramStartupServices& services) {
    sequences_.push_back(std::make_unique<StartupSequence>(services, clock_, std::function<Task<>()>{}));
    return drive(sequences_.back()->initializeServices());
  }

  // Two seconds of virtual time, in steps, with the events each step brings.
  void settle() {
    for (int i = 0; i < 40; ++i) {
      pump();
      clock_.advance(50ms);
    }
  }

  QTemporaryDir dir_;
  std::unique_ptr<PreferencesService> prefs_;
  std::shared_ptr<std::map<QString, QString>> secrets_ = std::make_shared<std::map<QString, QString>>();
  FakeClock clock_;
  std::optional<vantle::Vpn2State> polled_;     // none: the service is away
  std::optional<vantle::Vpn2Catalog> catalog_;  // none: the service is away
  FakePlatform* platform_ = nullptr;
  std::vector<std::unique_ptr<ProgramStartupServices>> services_;
  // Steps left running refer to their sequence.
  std::vector<std::unique_ptr<StartupSequence>> sequences_;
};

TEST_F(ProgramServicesTest, WithoutServiceOrBackendAFreshInstallStillEndsOnTheAgreement) {
  test_support::LogTail tail;
  auto& services = makeServices();
  const SplashSnapshot snapshot = runStartup(services);
  EXPECT_EQ(snapshot, SplashSnapshot{});
  EXPECT_EQ(tail.matching(QStringLiteral("VPN2: restore → no answer")).size(), 1);
  EXPECT_TRUE(tail.matching(QStringLiteral("\" failed")).isEmpty()) << tail.lines().join('\n').toStdString();
  EXPECT_EQ(tail.matching(QStringLiteral("Splash: services ready")).size(), 1);
  const QStringList header = tail.matching(QStringLiteral("Session: "));
  ASSERT_EQ(header.size(), 1);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^Session: app=[^,]*, os=linux [^,]+, flavor=\\w+, mode=release, "
                                                "locale=[A-Za-z_]+, backend=none$"))
                  .match(header.front())
                  .hasMatch())
      << header.front().toStdString();
  settle();
  ServiceLocator& l = *services.locator();
  EXPECT_EQ(l.get<VpnConnectionCubit>().state().status(), VpnStatus::kDisconnected);
  // Without an agreement nothing connects by itself.
  EXPECT_EQ(connects(*platform_), 0);
  // Back from the background without an account: nothing to refresh.
  services.onBackground();
  services.onResume();
  settle();
  EXPECT_TRUE(tail.matching(QStringLiteral("refreshing the account")).isEmpty());
  l.get<VpnConnectionCubit>().close();
}

TEST_F(ProgramServicesTest, StoredFlagsAndAutomaticConnectReachTheService) {
  prefs_->setBool(QStringLiteral("consent_accepted"), true);
  prefs_->setBool(QStringLiteral("onboarding_completed"), true);
  prefs_->setBool(QStringLiteral("auto_connect"), true);
  polled_ = serviceState(clock_, "idle");
  test_support::LogTail tail;
  auto& services = makeServices();
  const SplashSnapshot snapshot = runStartup(services);
  EXPECT_TRUE(snapshot.consent);
  EXPECT_TRUE(snapshot.onboarding);
  EXPECT_FALSE(snapshot.update_required);
  settle();
  EXPECT_EQ(tail.matching(QStringLiteral("ZDL-1451: auto-connect → connecting")).size(), 1);
  EXPECT_EQ(connects(*platform_), 1);
  services.locator()->get<VpnConnectionCubit>().close();
}

TEST_F(ProgramServicesTest, AStepNamedToFailFailsAloneOnTheRealServices) {
  for (const char* name : {"vpn restore", "session restore", "vpn cubit init"}) {
    SCOPED_TRACE(name);
    test_support::LogTail tail;
    auto& services = makeServices({QString::fromLatin1(name)});
    runStartup(services);
    EXPECT_EQ(tail.matching(QStringLiteral("Init: step \"%1\" failed").arg(QString::fromLatin1(name))).size(), 1);
    EXPECT_EQ(tail.matching(QStringLiteral("\" failed")).size(), 1);
    EXPECT_EQ(tail.matching(QStringLiteral("Splash: services ready")).size(), 1);
    settle();
    services.locator()->get<VpnConnectionCubit>().close();
  }
}

TEST_F(ProgramServicesTest, TheDialOnHomeConnectsThroughTheServiceAndShowsItsState) {
  prefs_->setBool(QStringLiteral("consent_accepted"), true);
  polled_ = serviceState(clock_, "idle");
  auto& services = makeServices();
  runStartup(services);
  settle();
  ServiceLocator& l = *services.locator();
  VpnConnectionCubit& vpn = l.get<VpnConnectionCubit>();
  const auto texts = l10n::englishAppLocalizations();
  {
    int registers = 0;
    AccountCubit& account = l.get<AccountCubit>();
    HomeScreen screen(vpn,
                      HomeAccount{.state = account,
                                  .accounts_enabled = [&account] { return account.accountsEnabled(); },
                                  .banner_tapped = [&account] { account.registerBannerTapped(); }},
                      clock_, texts,
                      {.open_servers = {}, .open_protection = {}, .open_settings = {}, .open_register = [&registers] {
                         ++registers;
                       }});
    screen.resize(400, 760);
    screen.show();
    // No registered account: home invites the user to create one.
    ASSERT_FALSE(account.state().isSignedIn());
    ASSERT_NE(screen.page()->bannerSlot()->banner(), nullptr);
    screen.page()->bannerSlot()->banner()->tap();
    EXPECT_EQ(registers, 1);
    QTest::mouseClick(screen.page()->dial(), Qt::LeftButton, {}, screen.page()->dial()->rect().center());
    settle();
    EXPECT_EQ(connects(*platform_), 1);
    EXPECT_EQ(screen.page()->view().shown_status, VpnStatus::kConnecting);
    // The service reports the tunnel up: the page follows.
    platform_->push(serviceState(clock_, "connected", "DE"));
    settle();
    EXPECT_EQ(vpn.state().status(), VpnStatus::kConnected);
    EXPECT_EQ(screen.page()->view().shown_status, VpnStatus::kConnected);
  }
  vpn.close();
}

TEST_F(ProgramServicesTest, APickWhileConnectedSwitchesOnlyOnceConfirmed) {
  prefs_->setBool(QStringLiteral("consent_accepted"), true);
  polled_ = serviceState(clock_, "connected", "DE");
  auto& services = makeServices();
  runStartup(services);
  settle();
  ServiceLocator& l = *services.locator();
  VpnConnectionCubit& vpn = l.get<VpnConnectionCubit>();
  ASSERT_EQ(vpn.state().status(), VpnStatus::kConnected);
  const auto texts = l10n::englishAppLocalizations();
  std::unique_ptr<servers::ServersCubit> list = l.make<servers::ServersCubit>();
  const VpnServer nl{.id = "nl", .country_code = "nl", .name = "Netherlands", .city = {}, .ping = std::nullopt};
  struct Case {
    const char* name;
    bool embedded;
    bool confirm;
    int connects_after;
    int homes_after;
  };
  // In order: each case starts where the one before left the tunnel.
  const Case cases[] = {{"cancelled on the tab", false, false, 0, 0}, {"confirmed in the pane", true, true, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int homes = 0;
    QWidget window;
    window.resize(1100, 720);
    auto* screen = new ServersScreen(
        *list, vpn, texts, c.embedded, [&homes] { ++homes; }, &window);
    screen->setGeometry(window.rect());
    window.show();
    screen->pick(nl);
    settle();
    auto* popup = window.findChild<kit::AppPopup*>();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(connects(*platform_), 0);
    QPointer<kit::AppPopup> shown(popup);
    popup->close(QVariant(c.confirm));
    // The card's closing motion runs on the toolkit's own time; its answer comes as it goes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.isNull(); }, 60'000));
    settle();
    EXPECT_EQ(connects(*platform_), c.connects_after);
    EXPECT_EQ(homes, c.homes_after);
    EXPECT_EQ(vpn.state().selected_server.has_value(), c.confirm);
  }
  list->close();
  vpn.close();
}

// The whole program's window on the same fakes: the start-up under the
// splash, then every location on its real page.
class ProgramShellTest : public ProgramServicesTest {
 protected:
  // What waits on virtual time ends first, while the services it refers to still stand.
  ~ProgramShellTest() override {
    windDown();
    app_.reset();
  }

  App& startApp() {
    auto services = std::make_unique<ProgramStartupServices>(options());
    program_ = services.get();
    app_ = std::make_unique<App>(App::Options{.preferred_languages = {QStringLiteral("en")}, .splash_minimum = 0ms},
                                 std::move(services));
    app_->window().resize(1100, 720);
    app_->window().show();
    app_->start();
    waitUntil([this] { return app_->router().currentPath() != u"/"; });
    return *app_;
  }

  // The page the user sees: a tab's top page, or the root's.
  QWidget* shown() const {
    Router& router = app_->router();
    if (router.shell() && router.top() == router.shell()->widget())
      return router.branch(router.currentBranch())->currentWidget();
    return router.top();
  }

  std::unique_ptr<App> app_;
  ProgramStartupServices* program_ = nullptr;
};

// The page itself or the page inside the screen that binds it.
template <class T>
T* pageOf(QWidget* shown) {
  if (!shown) return nullptr;
  if (auto* page = qobject_cast<T*>(shown)) return page;
  return shown->findChild<T*>();
}

template <class T>
bool shows(QWidget* page) {
  return pageOf<T>(page) != nullptr;
}

TEST_F(ProgramShellTest, EachShellMakesItsOwnHoldersAndClosesThemWhenItGoes) {
  test_support::LogTail tail;  // first: it starts the log in its own folder
  App& app = startApp();
  const auto logged = [&tail](const char* line) { return tail.matching(QString::fromLatin1(line)).size(); };
  // Goes to `location` and waits until each of `lines` is in the log `times` times.
  const auto visit = [&](const char* location, std::initializer_list<const char*> lines, qsizetype times) {
    app.router().go(QString::fromLatin1(location));
    waitUntil([&] { return std::ranges::all_of(lines, [&](const char* line) { return logged(line) >= times; }); });
    settle();
  };
  for (int shell = 1; shell <= 2; ++shell) {
    SCOPED_TRACE(shell);
    visit("/servers", {"Holder: UpdateOfferCubit created", "Holder: ServersCubit created"}, shell);
    EXPECT_EQ(tail.matching(QStringLiteral("Holder: UpdateOfferCubit created")).size(), shell);
    EXPECT_EQ(tail.matching(QStringLiteral("Holder: ServersCubit created")).size(), shell);
    // Leaving the tabs for a top-level page ends the shell, and its holders with it.
    visit("/welcome", {"Holder: UpdateOfferCubit closed", "Holder: ServersCubit closed"}, shell);
    EXPECT_EQ(tail.matching(QStringLiteral("Holder: UpdateOfferCubit closed")).size(), shell);
    EXPECT_EQ(tail.matching(QStringLiteral("Holder: ServersCubit closed")).size(), shell);
  }
}

TEST_F(ProgramShellTest, EveryLocationBuildsItsRealPage) {
  App& app = startApp();
  EXPECT_EQ(app.router().currentPath(), QStringLiteral("/consent"));
  struct Case {
    const char* location;
    bool (*built)(QWidget*);
  };
  const Case cases[] = {
      {"/consent", shows<consent::ConsentPage>},
      {"/agreement", shows<consent::ConsentPage>},
      {"/update-required", shows<update::UpdateRequiredPage>},
      {"/welcome", shows<onboarding::WelcomePage>},
      {"/onboarding", shows<onboarding::OnboardingPage>},
      {"/login", shows<auth::LoginPage>},
      {"/login/reset", shows<auth::ResetPasswordPage>},
      {"/login/link", shows<auth::MagicLinkPage>},
      {"/register", shows<auth::RegisterPage>},
      {"/protection", shows<protection::ProtectionScreen>},
      {"/settings/protocol", shows<settings::ProtocolPage>},
      {"/settings/split-tunneling", shows<settings::SplitTunnelingPage>},
      {"/settings/trusted-networks", shows<settings::TrustedNetworksPage>},
      {"/home", shows<home::HomePage>},
      {"/servers", shows<servers::ServersPage>},
      {"/settings", shows<settings::SettingsPage>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    test_support::LogTail tail;
    app.router().go(QString::fromLatin1(c.location));
    waitUntil([&] { return app.router().currentPath() == QString::fromLatin1(c.location) && c.built(shown()); });
    // The page's first loads and the pages left behind go.
    settle();
    EXPECT_EQ(app.router().currentPath(), QString::fromLatin1(c.location));
    QWidget* page = shown();
    EXPECT_TRUE(c.built(page));
    EXPECT_FALSE(shows<BrokenWidgetView>(page));
    EXPECT_FALSE(shows<PlaceholderScreen>(page));
    EXPECT_TRUE(tail.matching(QStringLiteral("building")).isEmpty()) << tail.lines().join('\n').toStdString();
  }
  app.router().go(QStringLiteral("/welcome"));
}

TEST_F(ProgramShellTest, WelcomeLeadsThroughTheOnboardingHomeAndRemembersIt) {
  App& app = startApp();
  app.router().go(QStringLiteral("/welcome"));
  waitUntil([this] { return shows<onboarding::WelcomePage>(shown()); });
  auto* welcome = pageOf<onboarding::WelcomePage>(shown());
  ASSERT_NE(welcome, nullptr);
  welcome->continueButton()->tap();
  ASSERT_TRUE(waitUntil([&] { return app.router().currentPath() == u"/onboarding"; }));
  auto* onboarding = pageOf<onboarding::OnboardingPage>(shown());
  ASSERT_NE(onboarding, nullptr);
  for (int i = 1; i < onboarding::kOnboardingPages; ++i) {
    onboarding->dots()->dot(i)->tap();
    waitUntil([&] { return onboarding->dots()->current() == i; });
  }
  auto* slide = onboarding->findChild<onboarding::SlideToStart*>();
  ASSERT_NE(slide, nullptr);
  slide->activate();
  EXPECT_TRUE(waitUntil([&] { return app.router().currentPath() == u"/home"; }));
  EXPECT_TRUE(shows<home::HomePage>(shown()));
  EXPECT_TRUE(program_->locator()->get<AppStateRepository>().isOnboardingCompleted());
}

TEST_F(ProgramShellTest, CreatingAnAccountInsteadOfLoggingInReplacesTheLogInPage) {
  App& app = startApp();
  app.router().go(QStringLiteral("/welcome"));
  waitUntil([this] { return shows<onboarding::WelcomePage>(shown()); });
  app.router().push(QStringLiteral("/login"));
  waitUntil([this] { return shows<auth::LoginPage>(shown()); });
  auto* login = pageOf<auth::LoginPage>(shown());
  ASSERT_NE(login, nullptr);
  login->footer()->link()->tap();
  ASSERT_TRUE(waitUntil([&] { return app.router().currentPath() == u"/register"; }));
  auto* registration = pageOf<auth::RegisterPage>(shown());
  ASSERT_NE(registration, nullptr);
  // Back leaves the register page for the one under it, not for the log-in page.
  registration->backButton()->tap();
  EXPECT_TRUE(waitUntil([&] { return app.router().currentPath() == u"/welcome"; }));
  EXPECT_FALSE(app.router().canPop());
}

TEST_F(ProgramShellTest, TheProtectionCheckOpensOverSettingsAndGoesBackToTheSameTab) {
  App& app = startApp();
  app.router().go(QStringLiteral("/settings"));
  waitUntil([this] { return shows<settings::SettingsPage>(shown()); });
  QPointer<settings::SettingsPage> page = pageOf<settings::SettingsPage>(shown());
  ASSERT_FALSE(page.isNull());
  const auto texts = l10n::englishAppLocalizations();
  kit::ListRow* check = nullptr;
  for (auto* row : page->findChildren<kit::ListRow*>()) {
    if (row->accessibleName() == texts.settingsProtection()) check = row;
  }
  ASSERT_NE(check, nullptr);
  check->tap();
  ASSERT_TRUE(waitUntil([&] { return app.router().currentPath() == u"/protection"; }));
  auto* protection = pageOf<protection::ProtectionScreen>(shown());
  ASSERT_NE(protection, nullptr);
  auto* back = protection->findChild<kit::RoundIconButton*>();
  ASSERT_NE(back, nullptr);
  back->tap();
  EXPECT_TRUE(waitUntil([&] { return app.router().currentPath() == u"/settings"; }));
  // The tab kept its page.
  EXPECT_EQ(pageOf<settings::SettingsPage>(shown()), page.data());
}

// What a screen reader does with the window: it hears of every change and reads the
// object the change names, its state and its way up to the window, and between steps
// it reads the whole tree again. A destroyed widget that a change or the tree still
// names is then a use after free the address sanitizer reports.
class ScreenReader {
 public:
  explicit ScreenReader(QWidget* window) : window_(window) {
    current = this;
    platform()->setActive(true);
    QAccessible::installUpdateHandler(&ScreenReader::heard);
  }
  ~ScreenReader() {
    QAccessible::installUpdateHandler(nullptr);
    platform()->setActive(false);
    current = nullptr;
  }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  int heardCount() const { return heard_; }
  // Reads again what the changes named, by their ids, then the whole window.
  void readAll() {
    for (const QAccessible::Id id : std::exchange(named_, {})) readUp(QAccessible::accessibleInterface(id));
    readDown(QAccessible::queryAccessibleInterface(window_), 0);
  }

 private:
  static QPlatformAccessibility* platform() {
    // The offscreen platform keeps the toolkit's own accessibility object, which
    // does not look at the integration it is asked through.
    alignas(std::max_align_t) static const char kIntegration[sizeof(void*)] = {};
    return reinterpret_cast<const QPlatformIntegration*>(kIntegration)->accessibility();
  }
  static void heard(QAccessibleEvent* event) {
    if (!current) return;
    ++current->heard_;
    current->readUp(event->accessibleInterface());
  }
  void readUp(QAccessibleInterface* iface) {
    if (!iface || !iface->isValid()) return;
    named_.push_back(QAccessible::uniqueId(iface));
    for (int depth = 0; iface && iface->isValid() && depth < 64; ++depth, iface = iface->parent()) read(iface);
  }
  void readDown(QAccessibleInterface* iface, int depth) {
    if (!iface || !iface->isValid() || depth > 64) return;
    read(iface);
    if (QAccessibleInterface* focused = iface->focusChild()) read(focused);
    for (int i = 0; i < iface->childCount(); ++i) readDown(iface->child(i), depth + 1);
  }
  static void read(QAccessibleInterface* iface) {
    (void)iface->role();
    (void)iface->state();
    (void)iface->text(QAccessible::Name);
    (void)iface->text(QAccessible::Description);
    (void)iface->rect();
  }

  static inline ScreenReader* current = nullptr;
  QWidget* window_;
  int heard_ = 0;
  std::vector<QAccessible::Id> named_;
};

TEST_F(ProgramShellTest, AScreenReaderFollowsEveryTabPopupAndTheKillSwitchWithoutAGoneWidget) {
  prefs_->setBool(QStringLiteral("consent_accepted"), true);
  prefs_->setBool(QStringLiteral("onboarding_completed"), true);
  polled_ = serviceState(clock_, "connected", "DE");
  vantle::Vpn2Catalog catalog;
  catalog.version = 1;
  catalog.countries = {{"DE", true, {}}, {"NL", true, {}}};
  catalog.latency = {{"DE", 20}, {"NL", 30}};
  catalog_ = catalog;
  App& app = startApp();
  ScreenReader reader(&app.window());
  app.window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&app.window()));
  // The reader reads at every turn of the loop while a step's changes run, until
  // what the step waits for has come, and once more then.
  const auto step = [&](const char* what, const std::function<bool()>& done) {
    bool turned = false;
    EXPECT_TRUE(waitUntil([&] { return std::exchange(turned, true) && done(); }, [&] { reader.readAll(); })) << what;
  };
  const auto at = [&](const QString& path) { return [&app, path] { return app.router().currentPath() == path; }; };
  step("home", at(QStringLiteral("/home")));
  ASSERT_EQ(app.router().currentPath(), QStringLiteral("/home"));
  auto* shell = dynamic_cast<MainShell*>(app.router().shell());
  ASSERT_NE(shell, nullptr);
  VpnConnectionCubit& vpn = program_->locator()->get<VpnConnectionCubit>();
  // The tab is current and the others have faded out.
  const auto tab = [&](int index) {
    QTest::mouseClick(shell->sidebar()->button(index), Qt::LeftButton);
    step("tab", [&] {
      AnimatedBranchContainer* tabs = shell->container();
      if (tabs->current() != index) return false;
      for (int i = 0; i < 3; ++i) {
        if (QWidget* other = tabs->branchWidget(i); other && i != index && other->isVisible()) return false;
      }
      return true;
    });
  };
  const auto popup_route = [&] { return app.window().findChild<kit::PopupRoute*>(); };
  const auto confirm = [&] {
    auto* popup = app.window().findChild<kit::AppPopup*>();
    if (!popup) return false;
    const auto buttons = popup->findChildren<kit::PrimaryButton*>();
    if (buttons.isEmpty()) return false;
    QTest::mouseClick(buttons.front(), Qt::LeftButton);
    step("confirmed", [&] { return !popup_route() && connects(*platform_) > 0; });
    return true;
  };
  // Every tab and back, twice, and each tab again while shown.
  for (int round = 0; round < 2; ++round) {
    for (const int index : {1, 2, 0, 0}) tab(index);
  }
  // A pick in the pane beside home asks first; confirmed, the tunnel moves.
  servers::ServerRow* pick = nullptr;
  for (auto* row : shell->findChildren<servers::ServerRow*>()) {
    if (row->isVisible() && shell->pane() && shell->pane()->isAncestorOf(row) && row->server().id != "de") pick = row;
  }
  ASSERT_NE(pick, nullptr);
  QTest::mouseClick(pick, Qt::LeftButton);
  step("asked", [&] {
    kit::PopupRoute* route = popup_route();
    return route && !route->closing() && route->animation().state() == QAbstractAnimation::Stopped;
  });
  EXPECT_TRUE(confirm());
  platform_->push(serviceState(clock_, "connected", "NL"));
  step("moved", [&] {
    const VpnConnectionPtr& now = vpn.state().connection;
    return now->status == VpnStatus::kConnected && now->server &&
           now->server->country_code.compare(QStringLiteral("nl"), Qt::CaseInsensitive) == 0;
  });
  // A page over the tabs and back.
  app.router().push(QStringLiteral("/protection"));
  step("protection", at(QStringLiteral("/protection")));
  EXPECT_TRUE(app.router().pop());
  step("back", at(QStringLiteral("/home")));
  // The kill switch on and off in Settings, then back to Home.
  tab(2);
  auto* page = pageOf<settings::SettingsPage>(shown());
  ASSERT_NE(page, nullptr);
  const auto texts = l10n::englishAppLocalizations();
  const auto kill_row = [&] {
    kit::SwitchRow* kill = nullptr;
    for (auto* row : page->findChildren<kit::SwitchRow*>()) {
      if (row->isVisible() && row->accessibleName() == texts.settingsKillSwitch()) kill = row;
    }
    return kill;
  };
  for (int flip = 0; flip < 2; ++flip) {
    kit::SwitchRow* kill = kill_row();
    ASSERT_NE(kill, nullptr);
    const bool wanted = !kill->appSwitch()->value();
    QTest::mouseClick(kill->appSwitch(), Qt::LeftButton);
    // The tunnel took the new wish, and the switch shows it with its thumb at rest.
    step("kill switch", [&] {
      kit::SwitchRow* now = kill_row();
      return vpn.state().connection->kill_switch == wanted && now && now->appSwitch()->value() == wanted &&
             now->appSwitch()->thumbPosition() == (wanted ? 1.0 : 0.0);
    });
  }
  tab(0);
  EXPECT_EQ(app.router().currentPath(), QStringLiteral("/home"));
  // The dial ends the tunnel from home.
  auto* home = pageOf<home::HomePage>(shown());
  ASSERT_NE(home, nullptr);
  QTest::mouseClick(home->dial(), Qt::LeftButton);
  step("disconnect asked", [&] {
    return std::ranges::any_of(platform_->calls,
                               [](const std::string& call) { return call.starts_with("disconnect"); });
  });
  platform_->push(serviceState(clock_, "idle"));
  step("disconnected", [&] { return vpn.state().status() == VpnStatus::kDisconnected; });
  EXPECT_GT(reader.heardCount(), 0);
}

}  // namespace
}  // namespace orv::ui
