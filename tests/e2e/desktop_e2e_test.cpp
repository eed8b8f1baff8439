// The whole desktop program in a real window on an X display of the test's
// own, driven through xdotool as a person would, against the real service
// program on the namespace testbed. One world and one program serve the
// suite; the cases run in order, each from where the one before left the
// window: the first launch, a connect with traffic, a refused connect, a
// switch of country and the kill switch.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>

#include "base/json.h"
#include "svcbed/svcbed.h"
#include "tests/e2e/desktop_session.h"
#include "ui/app/app.h"
#include "ui/app/program_services.h"
#include "ui/core/app_log.h"
#include "ui/core/locator.h"
#include "ui/shared/data/vpn2/service_platform.h"
#include "ui/shared/vpn/vpn_module.h"
#include "ui/shared/widgets/rows.h"
#include "vantle/transport.h"

namespace orv::testkit {
namespace {

using namespace std::chrono_literals;
namespace netns = testbed::netns;
using testbed::ServiceBed;

constexpr uint16_t kDownloadPort = 8082;
constexpr char kOutsideIP[] = "10.201.1.2";  // the client link's far end: outside the tunnel
constexpr size_t kDownloadBytes = 8u << 20;

// The suite's display; null when the machine has none to give.
XSession* session = nullptr;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): the process's one display
std::string no_session_why;   // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path shotDir() {
  const QByteArray dir = qgetenv("ORV_SHOT_DIR");
  return dir.isEmpty() ? std::filesystem::path(ORV_SHOT_DEFAULT) : std::filesystem::path(dir.toStdString());
}

// What every visible window shows.
QStringList everything() {
  QStringList all;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->isVisible()) all << shownTexts(top);
  }
  return all;
}

QWidget* find(const QString& name) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (QWidget* w = findShown(top, name)) return w;
  }
  return nullptr;
}

// The first shown text matching `pattern`, or an empty one.
QString shownMatch(const QString& pattern) {
  const QRegularExpression re(pattern);
  for (const QString& text : everything()) {
    if (re.match(text).hasMatch()) return text;
  }
  return {};
}

std::string dump(const QStringList& texts) { return texts.join(QStringLiteral(" | ")).toStdString(); }

// The input kit itself: a click and typing reach a plain window as X events.
TEST(DesktopSession, ClicksAndTypingReachTheWindow) {
  if (!session) GTEST_SKIP() << no_session_why;
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* button = new QPushButton(QStringLiteral("Press"));
  auto* edit = new QLineEdit;
  edit->setAccessibleName(QStringLiteral("Field"));
  layout->addWidget(button);
  layout->addWidget(edit);
  int pressed = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++pressed; });
  window.show();
  ASSERT_TRUE(spinUntil([&] { return window.isActiveWindow(); }, 30s));
  ASSERT_TRUE(waitFramed(&window, 30s));
  EXPECT_EQ(findShown(&window, QStringLiteral("Press")), button);
  ASSERT_TRUE(clickWidget(*session, findShown(&window, QStringLiteral("Press"))));
  EXPECT_TRUE(spinUntil([&] { return pressed == 1; }, 5s));
  ASSERT_TRUE(clickWidget(*session, findShown(&window, QStringLiteral("Field"))));
  ASSERT_TRUE(session->typeText("abc"));
  ASSERT_TRUE(session->key("BackSpace"));
  EXPECT_TRUE(spinUntil([&] { return edit->text() == "ab"; }, 5s)) << edit->text().toStdString();
  EXPECT_TRUE(shownTexts(&window).contains(QStringLiteral("ab")));
  button->hide();
  EXPECT_FALSE(clickWidget(*session, button));
  EXPECT_EQ(findShown(&window, QStringLiteral("Press")), nullptr);
}

class DesktopE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!session || !netns::isRoot()) return;
    // Both nodes have bridges: the pings are measured to their TLS ports.
    auto bed = ServiceBed::create({{"de1", "DE", 31, true}, {"nl1", "NL", 32, true}}, ORV_SVC);
    if (!bed) {
      setup_error = bed.error().text();
      return;
    }
    shared_bed = std::move(*bed);
    if (auto s = testbed::addUpstream(shared_bed->world()); !s) setup_error = s.error().text();
    if (auto s = shared_bed->start(); !s) setup_error = s.error().text();
    if (!setup_error.empty()) return;

    // The program as entry.cpp makes it, told where the testbed's service
    // listens the way the service itself is told.
    qputenv("ORVANE_SOCKET", QByteArray::fromStdString(shared_bed->socket().string()));
    app = std::make_unique<ui::App>(ui::App::Options{.preferred_languages = {QStringLiteral("en")}},
                                    std::make_unique<ui::ProgramStartupServices>(ui::AppServicesOptions{
                                        .language = nullptr, .configure = ui::useServiceSocket}));
    app->window().show();
    app->start();
  }
  static void TearDownTestSuite() {
    if (app) {
      // The program ends as a person closes it: the service keeps no tunnel of ours.
      app->window().close();
      spinUntil([] { return false; }, 200ms);
      app.reset();
      ui::DiagnosticLog::instance().settle();
    }
    qunsetenv("ORVANE_SOCKET");
    shared_bed.reset();
  }

  void SetUp() override {
    if (!session) GTEST_SKIP() << no_session_why;
    if (!netns::isRoot()) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(shared_bed && setup_error.empty()) << setup_error;
    ASSERT_TRUE(app);
  }

  void TearDown() override {
    if (!shared_bed || !HasFailure()) return;
    shot("failed");
    const std::string log = readAll(shared_bed->log());
    std::fprintf(stderr, "--- vpn2.log (last 4000 bytes)\n%s\n",
                 log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
    std::fprintf(stderr, "--- shown\n%s\n", dump(everything()).c_str());
  }

  static void shot(const std::string& name) {
    const std::filesystem::path png = shotDir() / (name + ".png");
    EXPECT_TRUE(session->screenshot(png)) << png;
  }
  static bool shows(const QString& text, std::chrono::milliseconds limit = 10s) {
    return spinUntil([&] { return everything().contains(text); }, limit);
  }
  static bool click(const QString& name) {
    QWidget* w = nullptr;
    spinUntil([&] { return (w = find(name)) != nullptr; }, 10s);
    return clickWidget(*session, w);
  }
  // Lets an animation that is under way settle before the next look.
  static void settle(std::chrono::milliseconds time = 600ms) {
    spinUntil([] { return false; }, time);
  }

  // The service as the testbed sees it.
  static base::json::Value state() { return shared_bed->serviceState(); }
  static std::string phase() { return state().value("phase", "(none)"); }
  static bool waitPhase(const std::string& want, std::chrono::milliseconds limit) {
    return spinUntil([&] { return phase() == want; }, limit);
  }
  static testbed::World& world() { return shared_bed->world(); }

  // The dial: a tap turns protection on or off.
  static bool tapDial() { return click(QStringLiteral("Tap dial")); }
  static std::string serviceTables() { return world().client().run({"nft", "list", "tables"}).out; }

  static inline std::unique_ptr<ServiceBed> shared_bed;
  static inline std::string setup_error;
  static inline std::unique_ptr<ui::App> app;
};

// Splash, the agreement accepted, the welcome, the three onboarding pages and
// the slide to start lead to home.
TEST_F(DesktopE2E, FirstLaunchLeadsThroughTheAgreementAndOnboardingToHome) {
  ASSERT_TRUE(shows(QStringLiteral("Accept and continue"), 30s)) << dump(everything());
  // The first click waits for the window manager's frame, else it lands a title bar's height off.
  ASSERT_TRUE(waitFramed(&app->window(), 30s));
  settle();
  shot("01-agreement");
  // A click lost on a busy display is given once more, while the button is still there.
  ASSERT_TRUE(click(QStringLiteral("Accept and continue")));
  if (!shows(QStringLiteral("Continue"), 15s) && find(QStringLiteral("Accept and continue"))) {
    ASSERT_TRUE(click(QStringLiteral("Accept and continue")));
  }

  ASSERT_TRUE(shows(QStringLiteral("Orvane VPN"))) << dump(everything());
  ASSERT_TRUE(shows(QStringLiteral("Continue"))) << dump(everything());
  settle();
  shot("02-welcome");
  ASSERT_TRUE(click(QStringLiteral("Continue")));

  // Continue turns the pages until the last one offers the slide.
  const QString slide_name = QStringLiteral("Slide to get started");
  // A click that lands while a page still turns is lost: a few more turns are allowed.
  for (int page = 0; page < 6 && !find(slide_name); ++page) {
    ASSERT_TRUE(shows(QStringLiteral("Continue"))) << dump(everything());
    settle();
    shot("03-onboarding-" + std::to_string(page + 1));
    if (find(slide_name)) break;
    ASSERT_TRUE(click(QStringLiteral("Continue")));
    spinUntil([&] { return find(slide_name) != nullptr; }, 1500ms);
  }
  QWidget* slide = find(slide_name);
  ASSERT_TRUE(slide) << dump(everything());
  settle();
  shot("04-slide");
  // Press on the knob at the start and drag it to the far end.
  const int mid = slide->height() / 2;
  ASSERT_TRUE(session->drag(slide->mapToGlobal(QPoint(mid, mid)), slide->mapToGlobal(QPoint(slide->width() - 8, mid))));

  ASSERT_TRUE(spinUntil([] { return find(QStringLiteral("Tap dial")) != nullptr; }, 15s)) << dump(everything());
  EXPECT_TRUE(shows(QStringLiteral("You're not protected")));
  settle();
  shot("05-home");
}

// A click on the dial connects: the header turns, the timer counts and the
// speeds read real traffic through the tunnel.
TEST_F(DesktopE2E, TheDialConnectsAndTheHomeShowsTimeAndSpeeds) {
  ASSERT_TRUE(find(QStringLiteral("Tap dial")));
  ASSERT_TRUE(tapDial());
  ASSERT_TRUE(shows(QStringLiteral("You're protected"), 20s)) << dump(everything()) << " " << state().dump();
  EXPECT_EQ(phase(), "connected");
  settle(1200ms);
  shot("06-connected");

  // The timer counts from the tunnel's time.
  const QString clock = QStringLiteral(R"(^\d\d:\d\d:\d\d$)");
  QString first;
  ASSERT_TRUE(spinUntil(
      [&] {
        first = shownMatch(clock);
        return !first.isEmpty() && first != QStringLiteral("00:00:00");
      },
      5s))
      << dump(everything());
  EXPECT_TRUE(spinUntil([&] { return shownMatch(clock) > first; }, 3s)) << first.toStdString();

  // A download through the tunnel while the window keeps running; the
  // readings are watched all along, since the rate falls once it ends.
  const QString reading = QStringLiteral(R"(^%1: [0-9.]+ (Kbps|Mbps)$)");
  const QString down = reading.arg(QStringLiteral("Download"));
  const QString up = reading.arg(QStringLiteral("Upload"));
  const auto non_zero = [](const QString& text) {
    static const QRegularExpression kNumber(QStringLiteral(R"(: ([0-9.]+) )"));
    const auto m = kNumber.match(text);
    return m.hasMatch() && m.captured(1).toDouble() > 0;
  };
  bool saw_down = false, saw_up = false, shot_taken = false;
  auto got = std::async(std::launch::async, [] {
    return testbed::download(world().router(), world().client(), kDownloadPort, kDownloadBytes);
  });
  spinUntil(
      [&] {
        saw_down = saw_down || non_zero(shownMatch(down));
        saw_up = saw_up || non_zero(shownMatch(up));
        if (saw_down && !shot_taken) {
          shot("07-speeds");
          shot_taken = true;
        }
        return got.wait_for(0s) == std::future_status::ready && saw_down && saw_up;
      },
      40s);
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
  auto result = got.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_NE(result->seen_from, "10.201.1.1") << "not through the tunnel";
  EXPECT_TRUE(saw_down) << dump(everything());
  EXPECT_TRUE(saw_up) << dump(everything());

  // The dial again stops it.
  ASSERT_TRUE(tapDial());
  EXPECT_TRUE(shows(QStringLiteral("You're not protected"), 20s)) << dump(everything());
  EXPECT_TRUE(waitPhase("idle", 10s)) << phase();
}

// No node answers before the grant's deadline: the connect fails and the
// tunnel-failure popup gives a support code of eight characters.
TEST_F(DesktopE2E, ARefusingNodeShowsTheFailurePopupWithASupportCode) {
  ASSERT_TRUE(find(QStringLiteral("Tap dial")));
  for (auto& node : world().nodes()) ASSERT_TRUE(world().dropAt(*node, true, true));
  world().setGrant(fmt::format(R"("ready_deadline":{})", std::time(nullptr) + 5));
  struct Undo {
    ~Undo() {
      for (auto& node : world().nodes()) world().clearDrops(*node);
      world().setGrant();
    }
  } undo;

  ASSERT_TRUE(tapDial());
  ASSERT_TRUE(shows(QStringLiteral("Couldn't connect"), 40s)) << dump(everything()) << " " << state().dump();
  const QString message = shownMatch(QStringLiteral("Support code: "));
  const auto code = QRegularExpression(QStringLiteral(R"(Support code: (\S+)$)")).match(message);
  ASSERT_TRUE(code.hasMatch()) << message.toStdString();
  EXPECT_EQ(code.captured(1).size(), 8) << code.captured(1).toStdString();
  EXPECT_TRUE(everything().contains(QStringLiteral("Connection failed"))) << dump(everything());
  settle();
  shot("08-failure-popup");

  ASSERT_TRUE(click(QStringLiteral("Close")));
  EXPECT_TRUE(spinUntil([] { return !everything().contains(QStringLiteral("Couldn't connect")); }, 5s));
}

// The servers list shows both countries with their pings; a pick connects
// there, and a second pick switches the connection to the other country.
TEST_F(DesktopE2E, PickingACountryConnectsAndPickingTheOtherSwitches) {
  // The pane beside home on a wide window, else the tab.
  if (!find(QStringLiteral("Germany"))) {
    ASSERT_TRUE(click(QStringLiteral("Servers")));
  }
  QWidget* germany = nullptr;
  QWidget* netherlands = nullptr;
  ASSERT_TRUE(spinUntil(
      [&] {
        germany = find(QStringLiteral("Germany"));
        netherlands = find(QStringLiteral("Netherlands"));
        return germany && netherlands && germany->accessibleDescription().endsWith(QStringLiteral(" ms")) &&
               netherlands->accessibleDescription().endsWith(QStringLiteral(" ms"));
      },
      20s))
      << dump(everything());
  settle();
  shot("09-servers");

  ASSERT_TRUE(clickWidget(*session, germany));
  ASSERT_TRUE(spinUntil([] { return phase() == "connected" && state().value("country", "") == "DE"; }, 30s))
      << state().dump();
  EXPECT_TRUE(shows(QStringLiteral("You're protected"), 10s)) << dump(everything());

  // A pick while connected asks first.
  ASSERT_TRUE(click(QStringLiteral("Netherlands")));
  ASSERT_TRUE(shows(QStringLiteral("Switch Server?"))) << dump(everything());
  settle();
  shot("10-switch-asked");
  ASSERT_TRUE(click(QStringLiteral("Switch")));
  ASSERT_TRUE(spinUntil([] { return phase() == "connected" && state().value("country", "") == "NL"; }, 40s))
      << state().dump();
  EXPECT_TRUE(shows(QStringLiteral("You're protected"), 10s)) << dump(everything());
  settle(1200ms);
  shot("11-switched");
}

// The kill switch in settings reaches the service as "killSwitch": the
// service's firewall table blocks everything outside the tunnel, and lets it
// pass again when turned off.
TEST_F(DesktopE2E, TheKillSwitchToggleReachesTheServiceFirewall) {
  ASSERT_EQ(phase(), "connected");
  ASSERT_TRUE(click(QStringLiteral("Settings")));
  QWidget* row = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (row = find(QStringLiteral("Kill Switch"))) != nullptr; }, 10s))
      << dump(everything());
  auto* toggle = row->findChild<ui::kit::AppSwitch*>();
  ASSERT_TRUE(toggle);
  ASSERT_FALSE(toggle->value());
  const auto blocking = [] {
    auto line = shared_bed->request(R"({"cmd":"killSwitchStatus"})");
    return line && line->find(R"("blocking":true)") != std::string::npos;
  };
  const auto block_rules = [] {
    return world().client().run({"nft", "list", "table", "inet", "orvane"}).out.find("\t\tdrop\n") != std::string::npos;
  };
  const auto outside_passes = [] {
    return world().client().run({"ping", "-4", "-c", "1", "-W", "1", kOutsideIP}).ok();
  };
  ASSERT_FALSE(blocking());
  EXPECT_FALSE(block_rules()) << serviceTables();
  EXPECT_TRUE(outside_passes());
  settle();
  shot("12-settings");

  ASSERT_TRUE(clickWidget(*session, toggle));
  ASSERT_TRUE(spinUntil(blocking, 15s)) << shared_bed->request(R"({"cmd":"killSwitchStatus"})").value_or("");
  EXPECT_NE(serviceTables().find("inet orvane"), std::string::npos) << serviceTables();
  EXPECT_TRUE(block_rules());
  EXPECT_FALSE(outside_passes());
  EXPECT_TRUE(toggle->value());
  settle();
  shot("13-kill-switch-on");

  ASSERT_TRUE(clickWidget(*session, toggle));
  EXPECT_TRUE(spinUntil([&] { return !blocking(); }, 15s));
  EXPECT_FALSE(block_rules());
  EXPECT_TRUE(outside_passes());
  EXPECT_FALSE(toggle->value());

  // The dial at home ends the tunnel, and the service's table goes with it.
  ASSERT_TRUE(click(QStringLiteral("Home")));
  ASSERT_TRUE(tapDial());
  EXPECT_TRUE(waitPhase("idle", 20s)) << phase();
  EXPECT_TRUE(spinUntil([] { return serviceTables().find("inet orvane") == std::string::npos; }, 10s))
      << serviceTables();
  EXPECT_TRUE(shows(QStringLiteral("You're not protected"), 10s)) << dump(everything());
  settle();
  shot("14-home-off");
}

}  // namespace
}  // namespace orv::testkit

// The display comes first and goes last: the application is made on it, in
// fresh home and runtime folders of its own.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<orv::testkit::XSession> x = orv::testkit::XSession::start(&orv::testkit::no_session_why);
  if (!x) qputenv("QT_QPA_PLATFORM", "offscreen");
  orv::testkit::session = x.get();
  QTemporaryDir home;
  for (const char* dir : {"config", "data", "cache", "state", "run"}) QDir(home.path()).mkdir(QString::fromLatin1(dir));
  QFile::setPermissions(home.path() + QStringLiteral("/run"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
  qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
  qputenv("XDG_STATE_HOME", (home.path() + QStringLiteral("/state")).toUtf8());
  qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/run")).toUtf8());
  // No session bus: secrets go to the program's own store.
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  int code = 0;
  {
    QApplication::setOrganizationName(QStringLiteral("Orvane"));
    QApplication::setApplicationName(QStringLiteral("Orvane VPN"));
    QApplication app(argc, argv);
    code = RUN_ALL_TESTS();
    orv::ui::DiagnosticLog::instance().shutdown();
  }
  orv::testkit::session = nullptr;
  return code;
}
