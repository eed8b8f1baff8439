/*
 * Checks how one connection state becomes the home view, without any widget. The deriveHome()
 * tests are tables: each row fills a VpnConnection, the view is derived with the English texts,
 * and the fields the test is about are compared. One table covers the plain states, two cover a
 * service that is away or silent, and two more the location row and the speeds. The last tests
 * cover the failure popup's trigger, the account banner and the dial's height.
 */
#include "ui/features/home/home_model.h"

#include <gtest/gtest.h>

#include <vector>

#include "ui/l10n/lookup.h"

namespace orv::ui::home {
namespace {

using namespace std::chrono_literals;
using Texts = l10n::AppLocalizations;
using TextOf = QString (Texts::*)() const;

// A fixed instant, so the expected timer values do not depend on when the test runs.
const WallTime kUp = WallTime(1'700'000'000s);

VpnServer country(const QString& code, const QString& name, const QString& city, std::optional<int> ping) {
  return VpnServer{.id = code, .country_code = code, .name = name, .city = city, .ping = ping};
}

// Title, pill and dot follow the pause first and the status second, while the hint puts a block
// above both. The last row shows the two rules together: connecting, paused and blocked gives the
// paused title and pill, the amber dot and the blocked hint.
TEST(HomeDeriveTest, StatusDecidesHeaderHintTimerAndDot) {
  const Texts en = l10n::englishAppLocalizations();
  struct Case {
    const char* name;
    VpnStatus status;
    bool paused;
    bool blocking;
    // Kept apart from status because a disconnecting tunnel is shown as disconnected.
    VpnStatus shown;
    // A pointer to the text's getter, called on the same texts object that deriveHome() is given,
    // so the rows need no copied wording.
    TextOf title;
    TextOf pill;
    QRgb dot;
    TextOf hint;
    bool timer_runs;
  };
  const std::vector<Case> cases = {
      {"off", VpnStatus::kDisconnected, false, false, VpnStatus::kDisconnected, &Texts::homeStatusOffTitle,
       &Texts::homeStatusOffPill, kDotGrey, &Texts::homeHintOff, false},
      {"connecting", VpnStatus::kConnecting, false, false, VpnStatus::kConnecting, &Texts::homeStatusConnectingTitle,
       &Texts::homeStatusConnectingPill, kDotAmber, &Texts::homeHintConnecting, false},
      {"on", VpnStatus::kConnected, false, false, VpnStatus::kConnected, &Texts::homeStatusOnTitle,
       &Texts::homeStatusOnPill, kDotGreen, &Texts::homeHintOn, true},
      {"disconnecting looks off", VpnStatus::kDisconnecting, false, false, VpnStatus::kDisconnected,
       &Texts::homeStatusOffTitle, &Texts::homeStatusOffPill, kDotGrey, &Texts::homeHintOff, false},
      {"failed", VpnStatus::kFailed, false, false, VpnStatus::kFailed, &Texts::homeStatusFailedTitle,
       &Texts::homeStatusFailedPill, kDotRed, &Texts::homeHintFailed, false},
      {"blocked while failed", VpnStatus::kFailed, false, true, VpnStatus::kFailed, &Texts::homeStatusFailedTitle,
       &Texts::homeStatusFailedPill, kDotRed, &Texts::homeHintBlocked, false},
      {"paused", VpnStatus::kDisconnected, true, false, VpnStatus::kDisconnected, &Texts::homeStatusPausedTitle,
       &Texts::homeStatusPausedPill, kDotAmber, &Texts::homeHintPaused, false},
      {"blocked beats paused", VpnStatus::kConnecting, true, true, VpnStatus::kConnecting,
       &Texts::homeStatusPausedTitle, &Texts::homeStatusPausedPill, kDotAmber, &Texts::homeHintBlocked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VpnConnection connection;
    connection.status = c.status;
    connection.connected_at = kUp;  // present in every row: only connected shows it
    // Paused is nothing but an end time being present; the same value must come out as timer_end.
    if (c.paused) connection.paused_until = kUp + 5min;
    connection.blocking = c.blocking;
    const HomeView v = deriveHome(connection, std::nullopt, en);
    EXPECT_EQ(v.shown_status, c.shown);
    EXPECT_EQ(v.title, (en.*c.title)());
    EXPECT_EQ(v.pill, (en.*c.pill)());
    EXPECT_EQ(v.dot, c.dot);
    EXPECT_EQ(v.hint, (en.*c.hint)());
    EXPECT_EQ(v.timer_start, c.timer_runs ? std::optional(kUp) : std::nullopt);
    EXPECT_EQ(v.timer_end, connection.paused_until);
    EXPECT_EQ(v.connected, c.status == VpnStatus::kConnected);
  }
}

// With the service away the title still tells the last known status, and the hint names the
// missing service unless a block is set, when it tells about the block. The failure is what marks
// the service as away, even where the status is not failed.
TEST(HomeDeriveTest, AServiceThatCannotBeReachedIsSaidWhateverTheLastKnownState) {
  const Texts en = l10n::englishAppLocalizations();
  // Shared by the rows for an absent service. Its code differs from the one for a service that
  // does not answer, which would lead to another hint.
  const FailurePtr away = Failure::tunnel(TunnelFailureKind::kServiceUnavailable, "C_EXTENSION_NOT_READY", "x");
  struct Case {
    const char* name;
    VpnStatus status;
    bool blocking;
    FailurePtr failure;
    TextOf title;
    TextOf hint;
  };
  // The later rows are the counterexamples: a handshake failure, a platform failure and no failure
  // at all leave the ordinary hint of the status.
  const std::vector<Case> cases = {
      {"off, service away", VpnStatus::kDisconnected, false, away, &Texts::homeStatusOffTitle,
       &Texts::vpnErrorServiceUnavailable},
      {"a tap found it away", VpnStatus::kFailed, false, away, &Texts::homeStatusFailedTitle,
       &Texts::vpnErrorServiceUnavailable},
      {"a stop it did not answer", VpnStatus::kConnected, false, away, &Texts::homeStatusOnTitle,
       &Texts::vpnErrorServiceUnavailable},
      {"a stop of a dial it did not answer", VpnStatus::kConnecting, false, away, &Texts::homeStatusConnectingTitle,
       &Texts::vpnErrorServiceUnavailable},
      // The block it left may hold: said, with how to lift it.
      {"a stop of a hold it did not answer", VpnStatus::kFailed, true, away, &Texts::homeStatusFailedTitle,
       &Texts::homeHintBlocked},
      {"the tunnel ended with the service, the block may hold", VpnStatus::kFailed, true,
       Failure::tunnel(TunnelFailureKind::kLost, "C_SERVICE_STOPPED", "x"), &Texts::homeStatusFailedTitle,
       &Texts::homeHintBlocked},
      {"another tunnel failure", VpnStatus::kDisconnected, false,
       Failure::tunnel(TunnelFailureKind::kHandshake, "X", "x"), &Texts::homeStatusOffTitle, &Texts::homeHintOff},
      {"failed with another tunnel failure", VpnStatus::kFailed, false,
       Failure::tunnel(TunnelFailureKind::kHandshake, "X", "x"), &Texts::homeStatusFailedTitle, &Texts::homeHintFailed},
      {"a platform failure", VpnStatus::kDisconnected, false, Failure::platform("x", QStringLiteral("A_CATALOG")),
       &Texts::homeStatusOffTitle, &Texts::homeHintOff},
      {"none", VpnStatus::kDisconnected, false, nullptr, &Texts::homeStatusOffTitle, &Texts::homeHintOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VpnConnection connection;
    connection.status = c.status;
    connection.blocking = c.blocking;
    connection.failure = c.failure;
    const HomeView v = deriveHome(connection, std::nullopt, en);
    EXPECT_EQ(v.title.toStdString(), (en.*c.title)().toStdString());
    EXPECT_EQ(v.hint.toStdString(), (en.*c.hint)().toStdString());
  }
}

// A silent service outranks a block as well: the holding row has blocking set and still expects
// the not-answering hint. The title keeps the last known status.
TEST(HomeDeriveTest, AServiceThatAnswersNothingIsSaidOverTheLastKnownStateAndNothingCounts) {
  const Texts en = l10n::englishAppLocalizations();
  const WallTime up = WallTime(std::chrono::seconds(1'700'000'000));
  struct Case {
    const char* name;
    VpnStatus status;
    bool blocking;
    ServiceReach reach;
    FailurePtr failure;
    TextOf title;
  };
  // Silence is reached in two ways: by the service field in the first three rows, and in the last
  // by the failure's code while the service field says it answers.
  const std::vector<Case> cases = {
      {"connected", VpnStatus::kConnected, false, ServiceReach::kSilent, nullptr, &Texts::homeStatusOnTitle},
      {"holding", VpnStatus::kFailed, true, ServiceReach::kSilent, nullptr, &Texts::homeStatusFailedTitle},
      {"idle", VpnStatus::kDisconnected, false, ServiceReach::kSilent, nullptr, &Texts::homeStatusOffTitle},
      {"a connect it never answered", VpnStatus::kFailed, false, ServiceReach::kAnswers,
       Failure::tunnel(TunnelFailureKind::kServiceUnavailable, "C_SERVICE_NOT_ANSWERING", "x"),
       &Texts::homeStatusFailedTitle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VpnConnection connection;
    connection.status = c.status;
    connection.blocking = c.blocking;
    connection.service = c.reach;
    connection.failure = c.failure;
    // Every row carries a start time and rates; in the connected row only the silence can keep
    // them off the view.
    connection.connected_at = up;
    connection.traffic.download = 12.5;
    connection.traffic.upload = 1.5;
    const HomeView v = deriveHome(connection, std::nullopt, en);
    EXPECT_EQ(v.title.toStdString(), (en.*c.title)().toStdString());
    EXPECT_EQ(v.hint.toStdString(), en.vpnErrorServiceNotAnswering().toStdString());
    // Amber replaces the green, red and grey these states would have on their own.
    EXPECT_EQ(v.dot, kDotAmber);
    EXPECT_EQ(v.timer_start, std::nullopt) << "no time counts";
    EXPECT_EQ(v.download, (SpeedView{.value = QStringLiteral("—"), .unit = en.homeMbps(), .dimmed = true}));
    // Equal although the rates set above differ, 12.5 against 1.5, because neither is read.
    EXPECT_EQ(v.upload, v.download);
  }
}

// The fastest mark depends on the pick, while the server shown is the tunnel's first. With de on
// the tunnel and jp picked, the row shows Germany with its flag and no fastest mark.
TEST(HomeDeriveTest, LocationRowNamesTheFastestOrThePick) {
  const Texts en = l10n::englishAppLocalizations();
  // The three differ in what is missing: de has a city and a ping, jp has no ping, xx has neither.
  const VpnServer de = country("de", "Germany", "Berlin, Frankfurt", 23);
  const VpnServer jp = country("jp", "Japan", "Tokyo", std::nullopt);
  const VpnServer xx = country("xx", "Nowhere", "", std::nullopt);
  struct Case {
    const char* name;
    VpnStatus status;
    std::optional<VpnServer> on_tunnel;
    std::optional<VpnServer> selected;
    bool fastest_mark;
    QString flag;
    QString title;
    QString subtitle;
  };
  // With no pick the country and ping appear only once connected; while connecting, de is already
  // known and the subtitle is still the general one. A pick shows its city in the subtitle
  // instead, and an empty city without a ping leaves it empty.
  const std::vector<Case> cases = {
      {"fastest, connected", VpnStatus::kConnected, de, std::nullopt, true, "", en.homeFastestLocation(),
       en.homeLocationPing("Germany", 23)},
      {"fastest, off", VpnStatus::kDisconnected, std::nullopt, std::nullopt, true, "", en.homeFastestLocation(),
       en.homeFastestSubtitle()},
      {"fastest, connecting", VpnStatus::kConnecting, de, std::nullopt, true, "", en.homeFastestLocation(),
       en.homeFastestSubtitle()},
      {"pick with ping", VpnStatus::kDisconnected, std::nullopt, de, false, "de", "Germany",
       en.homeLocationPing("Berlin, Frankfurt", 23)},
      {"pick without ping", VpnStatus::kDisconnected, std::nullopt, jp, false, "jp", "Japan", "Tokyo"},
      {"pick without city", VpnStatus::kDisconnected, std::nullopt, xx, false, "xx", "Nowhere", ""},
      {"tunnel server wins over the pick", VpnStatus::kConnected, de, jp, false, "de", "Germany",
       en.homeLocationPing("Berlin, Frankfurt", 23)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VpnConnection connection;
    connection.status = c.status;
    connection.server = c.on_tunnel;
    const HomeView v = deriveHome(connection, c.selected, en);
    EXPECT_EQ(v.fastest_mark, c.fastest_mark);
    EXPECT_EQ(v.flag_code, c.flag);
    EXPECT_EQ(v.location_name, c.title);
    EXPECT_EQ(v.location_subtitle, c.subtitle);
  }
}

// No rate means two different things: still measuring when connected, a dimmed dash otherwise.
TEST(HomeDeriveTest, SpeedsMeasureThenReadAndAreDimmedWhenOff) {
  const Texts en = l10n::englishAppLocalizations();
  const SpeedView measuring{.measuring = true};
  const SpeedView none{.value = "—", .unit = en.homeMbps(), .dimmed = true};
  struct Case {
    VpnStatus status;
    std::optional<double> mbps;
    SpeedView expected;
  };
  // The rates sit near the edges of the formatting: 0.5 reads 500 in Kbps, but 0.9996 would round
  // to 1000 Kbps and reads 1.0 in Mbps. 99.96 keeps one decimal and rounds up to 100.0, while
  // 150.4 loses its decimal and reads 150.
  const std::vector<Case> cases = {
      {VpnStatus::kConnected, std::nullopt, measuring},
      {VpnStatus::kConnected, 0.9996, {.value = "1.0", .unit = en.homeMbps()}},
      {VpnStatus::kConnected, 0.5, {.value = "500", .unit = en.homeKbps()}},
      {VpnStatus::kConnected, 150.4, {.value = "150", .unit = en.homeMbps()}},
      {VpnStatus::kConnected, 99.96, {.value = "100.0", .unit = en.homeMbps()}},
      {VpnStatus::kDisconnected, std::nullopt, none},
      {VpnStatus::kDisconnecting, std::nullopt, none},
      {VpnStatus::kConnecting, std::nullopt, none},
      {VpnStatus::kFailed, std::nullopt, none},
  };
  for (const auto& c : cases) {
    // The -1 only labels rows without a rate in the trace; the connection gets the empty optional.
    SCOPED_TRACE(enumName(c.status).toStdString() + " " + std::to_string(c.mbps.value_or(-1)));
    VpnConnection connection;
    connection.status = c.status;
    connection.traffic.download = c.mbps;
    connection.traffic.upload = c.mbps;
    const HomeView v = deriveHome(connection, std::nullopt, en);
    EXPECT_EQ(v.download, c.expected);
    EXPECT_EQ(v.upload, c.expected);
  }
}

TEST(HomeDeriveTest, PopupOnlyOnAChangeIntoFailedWithATunnelFailure) {
  auto state = [](VpnStatus status, FailurePtr failure) {
    VpnConnection c;
    c.status = status;
    c.failure = std::move(failure);
    return c;
  };
  const FailurePtr tunnel = Failure::tunnel(TunnelFailureKind::kUnknown, "X", "refused", "a1b2c3d4e5f6");
  const FailurePtr other = Failure::tunnel(TunnelFailureKind::kUnknown, "Y", "again", "ffffffff0000");
  EXPECT_TRUE(opensFailurePopup(state(VpnStatus::kConnecting, nullptr), state(VpnStatus::kFailed, tunnel)));
  // Both states are failed, so a different failure alone opens nothing and popups do not pile up.
  EXPECT_FALSE(opensFailurePopup(state(VpnStatus::kFailed, tunnel), state(VpnStatus::kFailed, other)));
  EXPECT_FALSE(opensFailurePopup(state(VpnStatus::kConnecting, nullptr),
                                 state(VpnStatus::kFailed, Failure::platform("no service"))));
  // Failed without a failure: the null check has to come before the kind is read.
  EXPECT_FALSE(opensFailurePopup(state(VpnStatus::kConnecting, nullptr), state(VpnStatus::kFailed, nullptr)));
}

TEST(HomeDeriveTest, BannerAndDialBox) {
  EXPECT_TRUE(accountBannerShown(true, false));
  EXPECT_FALSE(accountBannerShown(true, true));
  EXPECT_FALSE(accountBannerShown(false, false));
  // Together with the 700 row this pins the limit: 699 gives the compact 220, 700 gives 220 + 2 *
  // 34 = 288. The banner forces the compact height even at 900.
  EXPECT_EQ(dialBoxHeight(false, 699), 220);
  EXPECT_EQ(dialBoxHeight(true, 900), 220);
  EXPECT_EQ(dialBoxHeight(false, 700), 288);
}

}  // namespace
}  // namespace orv::ui::home
