/*
 * Checks the status menu's rows, its resend rule, server fetching and chosen actions against
 * fakes, then launch actions and display regions, and finally the pixels of a real tray menu. The
 * fake service and connection keep the callbacks they are given and record the calls they get, so
 * a test plays both ends: set() is a change of the connection, open() and choose() are the user.
 * The fakes' tasks wait for nothing, which is why expectations can follow a call directly. The
 * coordinator is created on first use and shares the fixture's fakes.
 */
#include "ui/app/menu_bar.h"

#include <gtest/gtest.h>

#include <QMenu>
#include <QSignalSpy>
#include <QStyle>

#include "ui/app/shell_regions.h"
#include "ui/app/test_log.h"
#include "ui/core/theme/theme.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/data/app_state_repository.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;

// Records what the coordinator sends and lets a test fire the callbacks by hand. The subscriptions
// returned are empty, so a listener stays registered for the life of the fake.
class FakeMenuBarService : public MenuBarService {
 public:
  // One copy for each accepted setMenu() call, so the size of `sent` is the number of updates.
  struct Sent {
    std::vector<MenuBarRow> rows;
    QString title, status;
  };
  int attached = 0, windows = 0, quits = 0;
  std::vector<Sent> sent;
  // Makes setMenu() fail as a missing tray would; a refused menu is not added to `sent`.
  bool refuse = false;
  std::vector<IdListener> chosen;
  std::vector<std::function<void()>> opening;

  void attach() override { ++attached; }
  Subscription selections(IdListener listener) override {
    chosen.push_back(std::move(listener));
    return {};
  }
  Subscription willOpen(std::function<void()> listener) override {
    opening.push_back(std::move(listener));
    return {};
  }
  Result<> setMenu(const std::vector<MenuBarRow>& rows, const QString& title, const QString& status) override {
    if (refuse) return Err{Failure::platform(QStringLiteral("no tray"))};
    sent.push_back({rows, title, status});
    return kOk;
  }
  void showWindow() override { ++windows; }
  void quit() override { ++quits; }
  // Passes on any id, even one that no row carries, which is how unknown ids are tested.
  void choose(const QString& id) {
    for (auto& l : chosen) l(id);
  }
  // Stands for the moment just before the menu appears.
  void open() {
    for (auto& l : opening) l();
  }
};

// A connection whose state the test sets directly. toggle() and selectServer() are written to
// `calls` and change no state, so their effect has to be played with set().
class FakeConnection : public MenuBarConnection {
 public:
  VpnConnectionState current{.connection = std::make_shared<VpnConnection>(), .selected_server = {}, .effect = {}};
  std::vector<std::function<void(const VpnConnectionState&)>> listeners;
  QStringList calls;

  const VpnConnectionState& state() const override { return current; }
  Subscription listen(std::function<void(const VpnConnectionState&)> listener) override {
    listeners.push_back(std::move(listener));
    return {};
  }
  Task<> toggle() override {
    calls << QStringLiteral("toggle");
    co_return;
  }
  Task<> selectServer(std::optional<VpnServer> server) override {
    // No server is noted as "select fastest", so both kinds of choice can be compared in one list.
    calls << QStringLiteral("select ") + (server ? server->id : QStringLiteral("fastest"));
    co_return;
  }
  // Builds a new connection from these three values and leaves its other fields at their defaults,
  // so an earlier silent service is forgotten. The selected server is kept. Every listener is
  // told, even if nothing differs.
  void set(VpnStatus status, std::optional<VpnServer> server = {}, std::optional<WallTime> since = {}) {
    auto c = std::make_shared<VpnConnection>();
    c->status = status;
    c->server = std::move(server);
    c->connected_at = since;
    current.connection = c;
    for (auto& l : listeners) l(current);
  }
};

class FakeAppState : public AppStateRepository {
 public:
  // Both are done by default, so chosen rows reach the connection unless a test turns one off.
  bool consent = true, onboarding = true;
  bool isOnboardingCompleted() override { return onboarding; }
  void completeOnboarding() override {}
  bool isConsentAccepted() override { return consent; }
  void acceptConsent() override {}
};

VpnServer server(const char* id, const char* name) {
  VpnServer s;
  s.id = QString::fromLatin1(id);
  s.country_code = s.id;
  s.name = QString::fromLatin1(name);
  return s;
}

class MenuBarTest : public ::testing::Test {
 protected:
  // Created on first use and then reused, so a test can change fakes before the coordinator
  // exists.
  MenuBarCoordinator& coordinator() {
    if (!coordinator_) {
      coordinator_ = std::make_unique<MenuBarCoordinator>(
          service_, connection_,
          [this]() -> Task<Result<std::vector<VpnServer>>> {
            ++fetches_;
            // Read at the time of each fetch, so a test can change the answer between two of them.
            co_return fetched_;
          },
          app_state_, texts_, clock_);
    }
    return *coordinator_;
  }
  // Turns rows into short lists that are easy to compare, with "-" for a separator.
  QStringList titles(const std::vector<MenuBarRow>& rows) const {
    QStringList out;
    for (const auto& r : rows) out << (r.separator ? QStringLiteral("-") : r.title);
    return out;
  }

  FakeMenuBarService service_;
  FakeConnection connection_;
  FakeAppState app_state_;
  FakeClock clock_;
  l10n::AppLocalizations texts_ = l10n::englishAppLocalizations();
  Result<std::vector<VpnServer>> fetched_ =
      Ok<std::vector<VpnServer>>{{server("de", "Germany"), server("nl", "Netherlands")}};
  int fetches_ = 0;
  // Declared last and so destroyed first, while the fakes and texts it refers to still exist.
  std::unique_ptr<MenuBarCoordinator> coordinator_;
};

// Calls buildRows() without start(), so no servers have been fetched and the submenu holds just
// the fastest location. Every case gets the same server and start time, which shows that they
// appear in the connected row and not in the others.
TEST_F(MenuBarTest, RowsForEveryStatus) {
  const VpnServer germany = server("de", "Germany");
  const struct {
    VpnStatus status;
    const char* first;
    std::optional<QString> toggle_id;
    const char* toggle;
    bool toggle_enabled;
  } cases[] = {
      {VpnStatus::kDisconnected, "Not connected", "toggle", "Connect", true},
      {VpnStatus::kConnecting, "Connecting…", "toggle", "Disconnect", true},
      {VpnStatus::kConnected, "Connected · Germany · 00:01:05", "toggle", "Disconnect", true},
      {VpnStatus::kDisconnecting, "Disconnecting…", std::nullopt, "Disconnecting…", false},
      {VpnStatus::kFailed, "Connection failed", "toggle", "Connect", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(enumName(c.status).toStdString());
    connection_.current.selected_server = std::nullopt;
    // 65 seconds before the fake clock's present gives the 00:01:05 expected in the connected
    // case.
    connection_.set(c.status, germany, clock_.now() - 65s);
    const std::vector<MenuBarRow> rows = coordinator().buildRows(connection_.current);
    ASSERT_EQ(rows.size(), 7U);
    EXPECT_EQ(rows[0], menuBarRow(std::nullopt, QString::fromUtf8(c.first), false));
    EXPECT_TRUE(rows[1].separator);
    EXPECT_EQ(rows[2], menuBarRow(c.toggle_id, QString::fromUtf8(c.toggle), c.toggle_enabled));
    // Connected shows where the tunnel is; otherwise the pick, here the fastest.
    EXPECT_EQ(rows[3].title, c.status == VpnStatus::kConnected ? "Location: Germany" : "Location: Fastest location");
    // A single child also proves that no separator is added when the server list is empty. It is
    // checked because nothing is selected.
    EXPECT_EQ(rows[3].children, std::vector<MenuBarRow>{menuBarRow(QStringLiteral("server:"),
                                                                   QStringLiteral("Fastest location"), true, true)});
    EXPECT_TRUE(rows[4].separator);
    EXPECT_EQ(rows[5], menuBarRow(QStringLiteral("open"), QStringLiteral("Open Orvane VPN")));
    EXPECT_EQ(rows[6],
              menuBarRow(QStringLiteral("quit"), QStringLiteral("Quit Orvane VPN"), true, false, QStringLiteral("q")));
  }
  // Without a start time the clock reads zero.
  connection_.set(VpnStatus::kConnected, germany);
  EXPECT_EQ(coordinator().buildRows(connection_.current)[0].title, "Connected · Germany · 00:00:00");
}

// The count of sent menus is the measure: 1 at the start, 2 with the servers, still 2 after an
// equal state, 3 when connecting, 4 when connected and 5 on opening.
TEST_F(MenuBarTest, TheMenuIsSentAgainOnlyWhenWhatItShowsChanged) {
  test_support::LogTail tail;
  coordinator().start();
  // The second call must leave one attachment and one fetch.
  coordinator().start();
  EXPECT_EQ(service_.attached, 1);
  EXPECT_EQ(fetches_, 1);
  // At the start, then with the servers that came in.
  ASSERT_EQ(service_.sent.size(), 2U);
  EXPECT_EQ(service_.sent[1].title, "Not connected");
  EXPECT_EQ(service_.sent[1].status, "off");
  EXPECT_EQ(titles(service_.sent[1].rows[3].children),
            (QStringList{"Fastest location", "-", "Germany", "Netherlands"}));
  // Listeners are told, but the key is equal to the last one, so nothing is sent.
  connection_.set(VpnStatus::kDisconnected);
  EXPECT_EQ(service_.sent.size(), 2U) << "the same status, location and server count";
  connection_.set(VpnStatus::kConnecting);
  EXPECT_EQ(service_.sent.back().status, "busy");
  connection_.set(VpnStatus::kConnected, server("nl", "Netherlands"), clock_.now());
  EXPECT_EQ(service_.sent.back().status, "connected");
  EXPECT_EQ(service_.sent.size(), 4U);
  service_.open();  // about to open: always sent, the servers are known already
  EXPECT_EQ(service_.sent.size(), 5U);
  EXPECT_EQ(fetches_, 1);
  // The refused menu shows up as one log line and not as a sixth entry in `sent`.
  service_.refuse = true;
  connection_.set(VpnStatus::kDisconnecting);
  EXPECT_EQ(tail.matching(QStringLiteral("Q4Q-1733: menu bar not updated: ")).size(), 1);
}

TEST_F(MenuBarTest, AServiceThatAnswersNothingIsSaidAsTheWindowSaysIt) {
  coordinator().start();
  // 81 seconds is one minute and 21 seconds.
  connection_.set(VpnStatus::kConnected, server("de", "Germany"), clock_.now() - 81s);
  ASSERT_EQ(service_.sent.back().title, "Connected · Germany · 00:01:21");
  // A copy with nothing but the service field changed: status, server and start time stay, so the
  // new title can come from the silence alone.
  auto silent = std::make_shared<VpnConnection>(*connection_.current.connection);
  silent->service = ServiceReach::kSilent;
  connection_.current.connection = silent;
  // Notified by hand, because set() would build a fresh connection and lose the silence.
  for (auto& l : connection_.listeners) l(connection_.current);
  EXPECT_EQ(service_.sent.back().title, texts_.vpnErrorServiceNotAnswering()) << "sent again: it changed";
  EXPECT_EQ(service_.sent.back().status, "busy");
  // The last known state stays: the row still stops it.
  EXPECT_EQ(service_.sent.back().rows[2], menuBarRow(QStringLiteral("toggle"), QStringLiteral("Disconnect")));
  // set() brings back a connection that is not silent. The key loses its last part and the old
  // title is sent again.
  connection_.set(VpnStatus::kConnected, server("de", "Germany"), clock_.now() - 81s);
  EXPECT_EQ(service_.sent.back().title, "Connected · Germany · 00:01:21");
}

// The failed fetch leaves the one menu from the start. Opening sends a second and fetches again
// since the list is still empty, and the empty answer adds no third.
TEST_F(MenuBarTest, AFailedOrEmptyServerListChangesNothingAndOpeningTriesAgain) {
  fetched_ = Err{Failure::network(QStringLiteral("offline"))};
  coordinator().start();
  EXPECT_EQ(service_.sent.size(), 1U);
  fetched_ = Ok<std::vector<VpnServer>>{{}};
  service_.open();
  EXPECT_EQ(fetches_, 2);
  EXPECT_EQ(service_.sent.size(), 2U);
}

TEST_F(MenuBarTest, ChosenRows) {
  test_support::LogTail tail;
  coordinator().start();
  // Before the agreement and the onboarding only the window opens.
  app_state_.onboarding = false;
  // The window is shown in place of the toggle, and the connection hears nothing.
  service_.choose(QStringLiteral("toggle"));
  EXPECT_EQ(service_.windows, 1);
  EXPECT_TRUE(connection_.calls.isEmpty());
  EXPECT_EQ(tail.matching(QStringLiteral("Q4Q-1733: first-launch flow not finished → the window instead")).size(), 1);
  // These two work before the set-up is finished. The window count reaches 2: once instead of the
  // toggle, once for "open".
  service_.choose(QStringLiteral("open"));
  service_.choose(QStringLiteral("quit"));
  EXPECT_EQ(service_.windows, 2);
  EXPECT_EQ(service_.quits, 1);
  app_state_.onboarding = true;
  // Of the five ids, "server:xx" is not among the fetched servers and "other" has no known prefix,
  // so three calls remain.
  for (const char* id : {"toggle", "server:", "server:nl", "server:xx", "other"})
    service_.choose(QString::fromLatin1(id));
  EXPECT_EQ(connection_.calls, (QStringList{"toggle", "select fastest", "select nl"}));
  // Every choice is logged before it is judged: three during the set-up and five after it make 8.
  EXPECT_EQ(tail.matching(QStringLiteral("Q4Q-1733: menu bar → ")).size(), 8);
}

// Builds the launch coordinator on callbacks into the fixture, so path_ is the current route and
// went_ the list of navigations.
class LaunchActionTest : public ::testing::Test {
 protected:
  // `pending` is the action waiting at the start. The fake hands out the same value on each
  // request, so it does not by itself stop an action from running twice. The pause callbacks are
  // left empty, as status_ stays disconnected in these tests.
  LaunchActionCoordinator make(std::optional<QString> pending = {}) {
    return LaunchActionCoordinator({.current_path = [this] { return path_; },
                                    .go =
                                        [this](const QString& to) {
                                          // Moves path_ as well, as a real navigation would, so
                                          // later checks see the new route.
                                          went_ << to;
                                          path_ = to;
                                        },
                                    .status = [this] { return status_; },
                                    .can_pause = [] { return false; },
                                    .offer_pause = {},
                                    .pause = {},
                                    .take_pending = [pending] { return pending; }});
  }
  QString path_ = QStringLiteral("/");
  QStringList went_;
  VpnStatus status_ = VpnStatus::kDisconnected;
};

// Neither the splash nor the consent page releases the pending action; reaching /home does. The
// second onRoute() there proves that it runs once.
TEST_F(LaunchActionTest, AnActionWaitsForTheTabs) {
  test_support::LogTail tail;
  LaunchActionCoordinator coordinator = make(QStringLiteral("servers"));
  coordinator.start();
  EXPECT_TRUE(went_.isEmpty()) << "still on the splash";
  path_ = QStringLiteral("/consent");
  coordinator.onRoute();
  EXPECT_TRUE(went_.isEmpty());
  path_ = QStringLiteral("/home");
  coordinator.onRoute();
  coordinator.onRoute();
  EXPECT_EQ(went_, QStringList{QStringLiteral("/servers")});
  EXPECT_EQ(tail.matching(QStringLiteral("ZDL-1555: launch action servers")).size(), 1);
}

// With the tunnel disconnected there is nothing to pause, so the action leads to /home and logs
// why. An unknown action leaves the navigation count at 1.
TEST_F(LaunchActionTest, PauseWhileDisconnectedLandsOnHomeAndUnknownActionsAreIgnored) {
  test_support::LogTail tail;
  path_ = QStringLiteral("/settings");
  LaunchActionCoordinator coordinator = make();
  coordinator.start();
  coordinator.onAction(QStringLiteral("pause"));
  EXPECT_EQ(went_, QStringList{QStringLiteral("/home")});
  EXPECT_EQ(tail.matching(QStringLiteral("ZDL-1555: pause sheet skipped, tunnel disconnected")).size(), 1);
  coordinator.onAction(QStringLiteral("dance"));
  EXPECT_EQ(went_.size(), 1);
  EXPECT_EQ(tail.matching(QStringLiteral("ZDL-1555: unknown launch action dance, ignored")).size(), 1);
}

TEST(DisplayRegionsScopeTest, DefaultUntilTheHostReportsAndTheSameRegionsOnce) {
  test_support::LogTail tail;
  auto* inner = new QWidget;
  DisplayRegionsScope scope(inner);
  EXPECT_EQ(DisplayRegionsScope::of(inner), kit::DisplayRegions{});
  QWidget outside;
  EXPECT_EQ(DisplayRegionsScope::of(&outside), kit::DisplayRegions{});
  // Without a host the refresh keeps the default regions and logs once.
  NoHostMessenger no_host;
  scope.refresh(no_host);
  EXPECT_EQ(scope.regions(), kit::DisplayRegions{});
  EXPECT_EQ(tail.matching(QStringLiteral("Q4Q-1946: reserved regions unavailable: ")).size(), 1);
  // Attached after the failed refresh, so it counts signals from the two apply() calls alone.
  QSignalSpy changed(&scope, &DisplayRegionsScope::regionsChanged);
  // One region of each kind: an active division becomes the fold, an active region that is no
  // division becomes a camera, and the inactive one is left out.
  const std::vector<ReservedRegionData> reported = {
      {.left = 500, .top = 0, .width = 20, .height = 800, .is_division = true, .is_active = true},
      {.left = 10, .top = 10, .width = 30, .height = 30, .is_active = true},
      {.left = 90, .top = 10, .width = 30, .height = 30, .is_active = false}};
  scope.apply(reported);
  // The same report again must neither signal nor log.
  scope.apply(reported);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(tail.matching(QStringLiteral("Q4Q-1946: display regions → ")).size(), 1);
  const kit::DisplayRegions regions = DisplayRegionsScope::of(inner);
  EXPECT_EQ(regions.fold, QRectF(500, 0, 20, 800));
  EXPECT_TRUE(regions.folded);
  EXPECT_EQ(regions.cameras, QList<QRectF>{QRectF(10, 10, 30, 30)});
}

// The tray's menu on the kit's dark colours, as the window's pages use them.
class TrayMenuLookTest : public ::testing::Test {
 protected:
  // attach() has to come before setMenu(), which fails without a menu. The location row stands at
  // index 3, which a test below relies on to find the submenu.
  TrayMenuLookTest() {
    kit::applyDarkTheme();
    tray_.attach();
    MenuBarRow location = menuBarRow(std::nullopt, QStringLiteral("Location: Fastest"));
    location.children = {menuBarRow(QStringLiteral("server:"), QStringLiteral("Fastest"), true, true),
                         menuBarSeparator(), menuBarRow(QStringLiteral("server:de"), QStringLiteral("Germany"))};
    const std::vector<MenuBarRow> rows = {
        menuBarRow(std::nullopt, QStringLiteral("Not connected"), false),
        menuBarSeparator(),
        menuBarRow(QStringLiteral("toggle"), QStringLiteral("Connect")),
        location,
        menuBarSeparator(),
        menuBarRow(QStringLiteral("open"), QStringLiteral("Open Orvane VPN")),
        menuBarRow(QStringLiteral("quit"), QStringLiteral("Quit"), true, false, QStringLiteral("q"))};
    EXPECT_TRUE(tray_.setMenu(rows, rows.front().title, QStringLiteral("off")).ok());
  }

  // The menu as it is drawn when it opens.
  static QImage shown(QMenu* menu) {
    // popup() returns at once, unlike exec(), so the menu is laid out and can be grabbed without
    // waiting for a choice. RGB32 gives opaque pixels whose grey values can be compared.
    menu->popup(QPoint(40, 40));
    const QImage image = menu->grab().toImage().convertToFormat(QImage::Format_RGB32);
    menu->hide();
    return image;
  }

  // Finds the brightest grey value in the area, which picks thin light strokes out of a dark
  // background. The area is clipped to the image, so no pixel outside is read; an empty one gives
  // 0.
  static int lightest(const QImage& image, QRect area) {
    int most = 0;
    area &= image.rect();
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) most = std::max(most, qGray(image.pixel(x, y)));
    }
    return most;
  }

  // No function to show the window is given; showWindow() does nothing then.
  TrayMenuBarService tray_{{}};
};

// The first row is the disabled status line, the kind of text a style may etch.
TEST_F(TrayMenuLookTest, TheHeadlineIsPlainSecondaryTextWithoutAnEtchedCopy) {
  QMenu* menu = tray_.menu();
  const QImage image = shown(menu);
  const QRect headline = menu->actionGeometry(menu->actions().front());
  // Only the secondary colour's own strokes: an etched copy adds lighter ones.
  const int secondary = qGray(kit::colors::kSecondaryText);
  // The upper bound catches strokes lighter than the text colour, with 6 levels of tolerance. The
  // lower bound makes sure text was drawn at all, allowing for strokes that smoothing leaves a
  // little darker.
  EXPECT_LE(lightest(image, headline), secondary + 6);
  EXPECT_GE(lightest(image, headline), secondary - 40);
  EXPECT_EQ(menu->style()->styleHint(QStyle::SH_EtchDisabledText, nullptr, menu), 0);
}

TEST_F(TrayMenuLookTest, SeparatorsAndTheEdgeOfEachMenuShowOnTheDarkWindow) {
  QMenu* menu = tray_.menu();
  // The location row's submenu, which must carry the same look as the menu itself.
  QMenu* locations = menu->actions().at(3)->menu();
  ASSERT_NE(locations, nullptr);
  const int page = qGray(kit::colors::kPageBackground);
  for (QMenu* m : {menu, locations}) {
    SCOPED_TRACE(m->title().toStdString());
    const QImage image = shown(m);
    // Sampled one pixel below the first row's top edge, inside its 6px padding and so above the
    // text.
    const int background = qGray(image.pixel(image.width() / 2, m->actionGeometry(m->actions().front()).top() + 1));
    for (QAction* a : m->actions()) {
      if (!a->isSeparator()) continue;
      // A separator's area includes its margins, so the lightest pixel is taken to find the line
      // itself.
      EXPECT_GE(lightest(image, m->actionGeometry(a)) - background, 20);
    }
    // The outermost ring stands out from the window behind the menu.
    for (const QPoint p :
         {QPoint(image.width() / 2, 0), QPoint(0, image.height() / 2), QPoint(image.width() - 1, image.height() / 2),
          QPoint(image.width() / 2, image.height() - 1)}) {
      // Probes the middle of each of the four sides, away from the corners. The edge must be at
      // least 20 grey levels lighter than the page colour.
      EXPECT_GE(qGray(image.pixel(p)) - page, 20) << p.x() << "," << p.y();
    }
  }
}

}  // namespace
}  // namespace orv::ui
