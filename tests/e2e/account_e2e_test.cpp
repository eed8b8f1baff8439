// The account screens of the whole program in a real window: Xvfb with
// openbox, a person's clicks and typing through xdotool, the identity client
// on the identity emulator of firebase-tools and the backend's functions, user
// documents and web account on an HTTPS fake. Checks read the widget tree of
// this process. One App per language for the suite: starting one takes seconds.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QLineEdit>
#include <QScrollArea>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/e2e/desktop_session.h"
#include "ui/app/app.h"
#include "ui/app/program_services.h"
#include "ui/features/auth/auth_pages.h"
#include "ui/features/settings/settings_page.h"
#include "ui/shared/account/account_cubit.h"
#include "ui/shared/data/app_state_repository.h"
#include "ui/shared/data/backend/app_check.h"
#include "ui/shared/data/backend/backend_clients.h"
#include "ui/shared/data/https_client.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/preferences.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/testing/fake_https_server.h"
#include "ui/shared/data/testing/identity_emulator.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/nav_bars.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;
using testkit::XSession;

const QByteArray kDocs = "/v1/projects/demo-orvane/databases/(default)/documents";

// The identity emulator, with the two questions the suite asks of it.
class Emulator : public testing::IdentityEmulator {
 public:
  bool signUp(const QString& email, const QString& password) {
    return call("/accounts:signUp?key=fake-api-key",
                {{"email", email.toStdString()}, {"password", password.toStdString()}}, false)
        .contains("localId");
  }
  // The uid the emulator keeps for an address; empty when it knows none.
  QString uidOf(const QString& email) {
    const auto found =
        call(QStringLiteral("/projects/%1/accounts:lookup").arg(kProject), {{"email", {email.toStdString()}}}, true);
    if (!found.contains("users") || found["users"].empty()) return {};
    return QString::fromStdString(found["users"][0].value("localId", ""));
  }
};

// What the suite shares: the display, the emulator, the backend fake and the apps.
struct World {
  XSession* x = nullptr;
  std::string no_display;
  std::unique_ptr<Emulator> emulator;
  std::unique_ptr<testing::TestPki> pki;
  std::unique_ptr<testing::FakeHttpsServer> backend;
  // Kept to the end of the suite: the start-up leaves steps that wait on the
  // tunnel service, which is not there.
  std::vector<std::unique_ptr<App>> apps;
  App* english = nullptr;
  ServiceLocator* english_locator = nullptr;
};
World& world() {
  static World w;
  return w;
}

// The program's registrations, with the identity client on the emulator and
// the functions, documents and web account on the fake.
void pointAtTestServices(ServiceLocator& l) {
  useServiceSocket(l);
  World& w = world();
  ServiceLocator* p = &l;
  const QString id_root = w.emulator->root();
  l.registerLazySingleton<FirebaseAuthRestClient>([p, id_root] {
    return std::make_shared<FirebaseAuthRestClient>(
        p->get<SecureStorageService>(), p->get<Clock>(),
        IdentityEndpoints{id_root + "/identitytoolkit.googleapis.com/v1", id_root + "/securetoken.googleapis.com/v1",
                          "fake-api-key"});
  });
  const QString root = w.backend->root();
  const QList<QSslCertificate> cas{w.pki->ca};
  auto id_token = [p](bool force) { return p->get<FirebaseAuthRestClient>().idToken(force); };
  l.registerLazySingleton<CloudFunctionsClient>([p, id_token, root, cas] {
    CloudFunctionsClient::Config config{root + "/fn"};
    config.extra_authorities = cas;
    return std::make_shared<CloudFunctionsClient>(id_token, config, p->get<AppCheckTokens>().source());
  });
  l.registerLazySingleton<FirestoreUserReader>([id_token, root, cas] {
    FirestoreUserReader::Config config{root + QString::fromLatin1(kDocs)};
    config.extra_authorities = cas;
    return std::make_shared<FirestoreUserReader>(id_token, config);
  });
  l.registerLazySingleton<WebAccountClient>([id_token, root, cas] {
    WebAccountClient::Config config{root};
    config.extra_authorities = cas;
    return std::make_shared<WebAccountClient>(id_token, config);
  });
}

// A new App in `language`, its window shown and its start-up begun.
App& startApp(const QString& language, ServiceLocator** locator = nullptr) {
  auto services = std::make_unique<ProgramStartupServices>(
      AppServicesOptions{.language = nullptr, .configure = pointAtTestServices});
  if (locator) *locator = services->locator();
  auto app = std::make_unique<App>(App::Options{.preferred_languages = {language}}, std::move(services));
  app->window().show();
  app->start();
  world().apps.push_back(std::move(app));
  return *world().apps.back();
}

std::filesystem::path shotDir() {
  const std::filesystem::path dir(ORV_SHOT_DIR);
  std::filesystem::create_directories(dir);
  return dir;
}

void spinFor(std::chrono::milliseconds time) {
  testkit::spinUntil([] { return false; }, time);
}

// The shown widget of type W under `root` whose accessible name is `name`.
template <class W = QWidget>
W* shown(QWidget* root, const QString& name) {
  if (!root) return nullptr;
  for (W* w : root->findChildren<W*>()) {
    if (w->isVisible() && w->accessibleName() == name) return w;
  }
  return nullptr;
}

// The shown page of type P in the window, once it is there and has come to rest.
template <class P>
P* waitForPage(QWidget* window, std::chrono::milliseconds limit = 15s) {
  P* found = nullptr;
  testkit::spinUntil(
      [&] {
        for (P* page : window->findChildren<P*>()) {
          if (page->isVisible()) found = page;
        }
        return found != nullptr;
      },
      limit);
  if (found) spinFor(500ms);  // the page transition ends
  return found;
}

// The popup open in the window, if any.
kit::PopupRoute* openPopup(QWidget* window) {
  for (kit::PopupRoute* popup : window->findChildren<kit::PopupRoute*>()) {
    if (popup->isVisible()) return popup;
  }
  return nullptr;
}

constexpr const char* kEmail = "person@example.com";
constexpr const char* kPassword = "correct-horse-7";

// Starts the world once for every suite of the program and stops it at the end.
class WorldEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    World& w = world();
    if (!w.x) return;
    w.emulator = std::make_unique<Emulator>();
    // start() answers why the emulator did not start, none when it did.
    if (w.emulator->start(QStringLiteral(ORV_FIREBASE_CLI))) {
      w.emulator.reset();
      return;
    }
    w.pki = std::make_unique<testing::TestPki>(testing::TestPki::make());
    w.backend = std::make_unique<testing::FakeHttpsServer>(w.pki.get());
    w.backend->on("/fn/deviceGate", {200, R"({"active":true,"deviceCount":1})"});
    w.backend->on("/fn/reportLoginAttempt", {200, "{}"});
    w.backend->on("/fn/requestPasswordReset", {200, "{}"});
    w.backend->on("/fn/registerInstall", {200, "{}"});
    // The web site answers once the test has done its part (see the deletion case).
    w.backend->on("/api/account", {200, "", "application/json", true});

    // The person went through the agreement and the onboarding before.
    PreferencesService prefs;
    AppStateRepositoryImpl state(prefs);
    state.acceptConsent();
    state.completeOnboarding();

    if (!w.emulator->signUp(kEmail, kPassword)) {
      w.emulator.reset();
      return;
    }
    w.english = &startApp(QStringLiteral("en"), &w.english_locator);
  }
  void TearDown() override {
    World& w = world();
    w.apps.clear();
    w.backend.reset();
    w.emulator.reset();
  }
};

class AccountScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    World& w = world();
    if (!w.x) GTEST_SKIP() << "no X session: " << w.no_display;
    if (!w.emulator) GTEST_SKIP() << "identity emulator unavailable (firebase-tools at " ORV_FIREBASE_CLI ")";
    ASSERT_NE(w.english, nullptr);
    window_ = &w.english->window();
  }

  XSession& x() { return *world().x; }
  AccountCubit& account() { return world().english_locator->get<AccountCubit>(); }

  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    bringIntoView(w);
    holdsStill(w);
    ASSERT_TRUE(testkit::clickWidget(x(), w)) << w->accessibleName().toStdString();
  }
  // Waits while `w` moves (a scroll or a layout still running): a hand aims at where it rests.
  static void holdsStill(QWidget* w) {
    QPoint last = w->mapToGlobal(QPoint(0, 0));
    testkit::spinUntil(
        [&] {
          spinFor(100ms);
          const QPoint now = w->mapToGlobal(QPoint(0, 0));
          const bool still = now == last;
          last = now;
          return still;
        },
        3s);
  }
  // Scrolls with the wheel, as a hand would, until `w` lies inside its scroll view.
  void bringIntoView(QWidget* w) {
    QScrollArea* area = nullptr;
    for (QWidget* p = w->parentWidget(); p && !area; p = p->parentWidget()) area = qobject_cast<QScrollArea*>(p);
    if (!area) return;
    QWidget* view = area->viewport();
    for (int i = 0; i < 30; ++i) {
      const QRect in_view(w->mapTo(view, QPoint(0, 0)), w->size());
      if (view->rect().contains(in_view)) return;
      const QPoint middle = view->mapToGlobal(view->rect().center());
      const bool down = in_view.bottom() > view->rect().bottom();
      x().xdotool({"mousemove", std::to_string(middle.x()), std::to_string(middle.y())});
      x().xdotool({"click", down ? "5" : "4"});
      holdsStill(w);
    }
  }
  // Clicks into the field, empties it and types `text`.
  void type(kit::AppTextField* field, const QString& text) {
    ASSERT_NE(field, nullptr);
    click(field->lineEdit());
    ASSERT_TRUE(testkit::spinUntil([&] { return field->lineEdit()->hasFocus(); }, 3s));
    ASSERT_TRUE(x().key("ctrl+a"));
    ASSERT_TRUE(x().key("BackSpace"));
    ASSERT_TRUE(x().typeText(text.toStdString()));
    ASSERT_TRUE(testkit::spinUntil([&] { return field->lineEdit()->text() == text; }, 5s))
        << field->lineEdit()->text().toStdString();
  }

  // The account gone and the settings toast having said `text`: it shows for
  // three seconds, which the wait for the account may outlast on a loaded
  // machine, so every look during both waits counts. The toast comes when the
  // whole sign-out has ended, which on a loaded machine trails the account's
  // going by seconds.
  bool signedOutWithToast(settings::SettingsPage* settings, const QString& text) {
    bool said = false;
    auto look = [&] { said = said || settings->toast()->text() == std::optional<QString>(text); };
    if (!testkit::spinUntil(
            [&] {
              look();
              return !account().state().account.has_value();
            },
            15s)) {
      return false;
    }
    return testkit::spinUntil(
        [&] {
          look();
          return said;
        },
        15s);
  }

  // The settings tab, through the sidebar.
  settings::SettingsPage* openSettings() {
    if (!testkit::spinUntil([&] { return shown<kit::NavButton>(window_, "Settings") != nullptr; }, 20s)) {
      return nullptr;
    }
    click(shown<kit::NavButton>(window_, "Settings"));
    return waitForPage<settings::SettingsPage>(window_);
  }
  // From the settings' sign-up row to the create-account page.
  auth::RegisterPage* openRegister() {
    auto* settings = openSettings();
    if (!settings) return nullptr;
    click(shown<kit::SilverPill>(settings, "Sign Up"));
    return waitForPage<auth::RegisterPage>(window_);
  }
  // From create account, through its footer, to log in.
  auth::LoginPage* openLogin() {
    auth::RegisterPage* reg = openRegister();
    if (!reg) return nullptr;
    click(reg->footer()->link());
    return waitForPage<auth::LoginPage>(window_);
  }
  bool signedInAs(const QString& email) {
    return testkit::spinUntil(
        [&] {
          const auto& state = account().state();
          return state.account && state.account->email == email;
        },
        20s);
  }
  // The destructive button of the open popup.
  void confirmPopup(const QString& label) {
    ASSERT_TRUE(testkit::spinUntil([&] { return openPopup(window_) != nullptr; }, 5s));
    spinFor(400ms);
    click(shown<kit::SecondaryButton>(openPopup(window_), label));
  }

  QWidget* window_ = nullptr;
};

TEST_F(AccountScreens, ResetPasswordMailsTheAddressTypedInLogIn) {
  auth::LoginPage* login = openLogin();
  ASSERT_NE(login, nullptr);
  type(login->emailField(), QStringLiteral("  ") + kEmail);
  click(login->forgotLink());
  auto* reset = waitForPage<auth::ResetPasswordPage>(window_);
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->emailField()->lineEdit()->text().trimmed(), kEmail);

  click(reset->button());
  ASSERT_TRUE(testkit::spinUntil([&] { return shown(window_, "Check your email") != nullptr; }, 15s))
      << testkit::shownTexts(window_).join(" | ").toStdString();
  const auto sent = world().backend->requestsTo("/fn/requestPasswordReset");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body.toStdString()).value("email", ""), kEmail) << "trimmed";

  click(shown<kit::PrimaryButton>(reset, "Back to Log In"));
  EXPECT_NE(waitForPage<auth::LoginPage>(window_), nullptr);
}

TEST_F(AccountScreens, LogInRefusesAWrongPasswordThenSignsIn) {
  auth::LoginPage* login = waitForPage<auth::LoginPage>(window_, 1s);
  if (!login) login = openLogin();
  ASSERT_NE(login, nullptr);
  type(login->emailField(), kEmail);
  type(login->passwordField(), QStringLiteral("wrong-password"));
  click(login->submitButton());
  // The identity service's codes for a wrong password and an unknown address make one failure.
  ASSERT_TRUE(testkit::spinUntil([&] { return login->errorSlot()->banner() != nullptr; }, 15s));
  const kit::ErrorBanner* banner = login->errorSlot()->banner();
  EXPECT_EQ(banner->accessibleName(), "Account not found");
  EXPECT_EQ(banner->accessibleDescription(),
            QString::fromUtf8("We couldn’t find an account with this email. Check the spelling and try again."));
  EXPECT_FALSE(account().state().account.has_value());
  // The form can be sent again, and its button looks it.
  EXPECT_TRUE(testkit::spinUntil([&] { return login->submitButton()->fill() == 1.0; }, 2s));
  spinFor(400ms);  // the banner's slot has grown
  EXPECT_TRUE(x().screenshot(shotDir() / "login_en_wrong_password.png"));

  type(login->passwordField(), kPassword);
  EXPECT_EQ(login->errorSlot()->banner(), nullptr) << "typing clears the form error";
  click(login->submitButton());
  ASSERT_TRUE(signedInAs(kEmail));
  // Log in leaves, back to the settings tab, which shows the account.
  auto* settings = waitForPage<settings::SettingsPage>(window_);
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(testkit::spinUntil([&] { return shown<kit::ListRow>(settings, kEmail) != nullptr; }, 10s))
      << testkit::shownTexts(settings).join(" | ").toStdString();
  EXPECT_NE(shown<kit::SecondaryButton>(settings, "Log Out"), nullptr);
  EXPECT_FALSE(world().backend->requestsTo("/fn/deviceGate").empty());
}

TEST_F(AccountScreens, LogOutFromSettings) {
  ASSERT_TRUE(signedInAs(kEmail)) << "needs the signed-in account of the case before";
  auto* settings = openSettings();
  ASSERT_NE(settings, nullptr);
  click(shown<kit::SecondaryButton>(settings, "Log Out"));
  confirmPopup(QStringLiteral("Log Out"));

  ASSERT_TRUE(signedOutWithToast(settings, QStringLiteral("You've been logged out")));
  EXPECT_TRUE(testkit::spinUntil([&] { return shown(settings, "Premium is active") != nullptr; }, 5s));
  EXPECT_EQ(shown<kit::SecondaryButton>(settings, "Log Out"), nullptr);
  EXPECT_EQ(shown(settings, "Delete Account"), nullptr);
  EXPECT_FALSE(world().emulator->uidOf(kEmail).isEmpty()) << "logging out keeps the account";
}

TEST_F(AccountScreens, CreateAccountWithAFreshAddressSignsIn) {
  const QString fresh = QStringLiteral("new-person-%1@example.com").arg(QCoreApplication::applicationPid());
  auth::RegisterPage* reg = openRegister();
  ASSERT_NE(reg, nullptr);
  EXPECT_NE(shown(reg, "Save your Premium"), nullptr) << "opened after a purchase";
  // An address the identity service has already.
  type(reg->emailField(), kEmail);
  type(reg->passwordField(), QStringLiteral("fresh-pass-42"));
  type(reg->confirmField(), QStringLiteral("fresh-pass-42"));
  click(reg->submitButton());
  ASSERT_TRUE(testkit::spinUntil([&] { return reg->errorSlot()->banner() != nullptr; }, 15s));
  EXPECT_EQ(reg->errorSlot()->banner()->accessibleName(), "Email already registered");
  EXPECT_FALSE(account().state().account.has_value());
  spinFor(400ms);  // the banner's slot has grown and the form has moved

  type(reg->emailField(), fresh);
  click(reg->submitButton());

  ASSERT_TRUE(signedInAs(fresh));
  EXPECT_FALSE(world().emulator->uidOf(fresh).isEmpty());
  auto* settings = waitForPage<settings::SettingsPage>(window_);
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(testkit::spinUntil([&] { return shown<kit::ListRow>(settings, fresh) != nullptr; }, 10s));
}

TEST_F(AccountScreens, DeleteAccountFromSettingsRemovesItFromTheIdentityService) {
  const auto& state = account().state();
  ASSERT_TRUE(state.account.has_value()) << "needs the account the case before made";
  const QString email = state.account->email;
  const QString uid = world().emulator->uidOf(email);
  ASSERT_FALSE(uid.isEmpty());
  auto* settings = openSettings();
  ASSERT_NE(settings, nullptr);
  click(shown<kit::Pressable>(settings, "Delete Account"));
  confirmPopup(QStringLiteral("Delete"));

  // The web site's part: it deletes the account the bearer's token names.
  testing::FakeHttpsServer& web = *world().backend;
  ASSERT_TRUE(testkit::spinUntil([&] { return !web.requestsTo("/api/account").empty(); }, 15s));
  const auto asked = web.requestsTo("/api/account").back();
  EXPECT_EQ(asked.method, "DELETE");
  QByteArray token;
  for (const QByteArray& line : asked.head.split('\n')) {
    if (line.toLower().startsWith("authorization: bearer ")) token = line.mid(22).trimmed();
  }
  const auto looked_up =
      world().emulator->call("/accounts:lookup?key=fake-api-key", {{"idToken", token.toStdString()}}, false);
  ASSERT_TRUE(looked_up.contains("users")) << looked_up.dump();
  EXPECT_EQ(QString::fromStdString(looked_up["users"][0].value("localId", "")), uid);
  world().emulator->call(QStringLiteral("/projects/%1/accounts:delete").arg(Emulator::kProject),
                         {{"localId", uid.toStdString()}}, true);
  web.release();

  ASSERT_TRUE(signedOutWithToast(settings, QStringLiteral("Your account has been deleted")));
  EXPECT_TRUE(world().emulator->uidOf(email).isEmpty());
  EXPECT_EQ(shown<kit::SecondaryButton>(settings, "Log Out"), nullptr);
}

// Log in and create account, drawn in a right-to-left and in a CJK language.
class AccountScreensLanguages : public AccountScreens {
 protected:
  // Whether the page's line starts on the right: wide, the logo's side of
  // the split; narrow, the back arrow's side.
  static bool startsOnTheRight(QWidget* page, QWidget* back) {
    QWidget* leading = back;
    for (kit::AppLogo* logo : page->findChildren<kit::AppLogo*>()) {
      if (logo->isVisible()) leading = logo;
    }
    return leading->mapTo(page, leading->rect().center()).x() > page->width() / 2;
  }
  void shoot(const QString& language, int width) {
    for (const auto& app : world().apps) app->window().hide();
    App& app = startApp(language);
    QWidget* window = &app.window();
    window->resize(width, 760);
    ASSERT_TRUE(testkit::spinUntil([&] { return app.router().currentPath() != "/"; }, 30s));
    app.router().push(QStringLiteral("/login"));
    auto* login = waitForPage<auth::LoginPage>(window);
    ASSERT_NE(login, nullptr);
    const bool rtl = language == "ar";
    EXPECT_EQ(startsOnTheRight(login, login->backButton()), rtl);
    EXPECT_EQ(login->emailField()->lineEdit()->layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
    const std::filesystem::path dir = shotDir();
    const std::string tag = language.toStdString() + "_" + std::to_string(width);
    ASSERT_TRUE(x().screenshot(dir / ("login_" + tag + ".png")));

    click(login->footer()->link());
    auto* reg = waitForPage<auth::RegisterPage>(window);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(startsOnTheRight(reg, reg->backButton()), rtl);
    ASSERT_TRUE(x().screenshot(dir / ("register_" + tag + ".png")));
  }
};

TEST_F(AccountScreensLanguages, ArabicMirrorsTheForms) {
  shoot(QStringLiteral("ar"), 1100);
  shoot(QStringLiteral("ar"), 420);
}

TEST_F(AccountScreensLanguages, JapaneseHasItsGlyphs) {
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::Japanese).isEmpty()) << "fonts-noto-cjk";
  shoot(QStringLiteral("ja"), 1100);
  shoot(QStringLiteral("ja"), 420);
}

}  // namespace
}  // namespace orv::ui

int main(int argc, char** argv) {
  // The display comes first: the application connects to it as it starts.
  std::string why;
  std::unique_ptr<orv::testkit::XSession> x = orv::testkit::XSession::start(&why);
  if (!x) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("ORV_REDUCED_MOTION", "1");
  QApplication::setOrganizationName(QStringLiteral("Orvane"));
  QApplication::setApplicationName(QStringLiteral("Orvane VPN"));
  QApplication application(argc, argv);
  orv::ui::world().x = x.get();
  orv::ui::world().no_display = why;
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new orv::ui::WorldEnvironment);
  return RUN_ALL_TESTS();
}
