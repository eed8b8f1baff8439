/*
 * Checks the fact rows, the hint and the text helpers against the English localizations. Two
 * helpers build states from connections, and the tables then pair each state with the values its
 * rows must show. Rows are addressed by index, so these tests also fix their order: tunnel,
 * location, traffic, DNS, kill switch, then the optional ones.
 */
#include "ui/features/protection/protection_model.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include "ui/l10n/lookup.h"

namespace orv::ui::protection {
namespace {

using namespace std::chrono_literals;

// Marks the state as loaded, so the hint depends on the connection alone unless a test resets the
// flag.
ProtectionState stateOf(VpnStatus status, std::optional<VpnServer> server = std::nullopt) {
  VpnConnection c;
  c.status = status;
  c.server = std::move(server);
  ProtectionState s;
  s.connection = std::make_shared<const VpnConnection>(std::move(c));
  s.is_loaded = true;
  return s;
}

// The connection is a shared const snapshot, so it is copied, changed and wrapped anew; states
// that share the old snapshot are unaffected.
ProtectionState withConnection(ProtectionState s, const std::function<void(VpnConnection&)>& change) {
  VpnConnection c = *s.connection;
  change(c);
  s.connection = std::make_shared<const VpnConnection>(std::move(c));
  return s;
}

TEST(ProtectionFactsTest, WhatEachConnectionShows) {
  const auto en = l10n::englishAppLocalizations();
  const VpnServer de{.id = "de", .country_code = "de", .name = "Germany", .city = "Berlin", .ping = 20};
  VpnServer nameless_city = de;
  nameless_city.city.clear();
  ProtectionState flowing = stateOf(VpnStatus::kConnected, de);
  flowing.traffic = TrafficCheck::kFlowing;
  ProtectionState quiet = stateOf(VpnStatus::kConnected, de);
  quiet.traffic = TrafficCheck::kQuiet;
  // Only the presence of paused_until matters to the rows, so any time will do. The status stays
  // disconnected, which shows that the pause wins over it.
  const ProtectionState paused =
      withConnection(stateOf(VpnStatus::kDisconnected), [](VpnConnection& c) { c.paused_until = WallTime(1h); });

  struct Case {
    const char* name;
    ProtectionState state;
    FactValue tunnel, location, traffic, dns;
  };
  const FactValue unknown{en.protectionUnknown(), FactTone::kUnknown};
  const FactValue inside{en.protectionDnsInside(), FactTone::kGood};
  // The connecting case carries a server and still expects an unknown location, since a server
  // being dialled is not yet where the traffic comes out.
  const std::vector<Case> cases = {
      {"disconnected",
       stateOf(VpnStatus::kDisconnected),
       {en.protectionOff(), FactTone::kWarning},
       unknown,
       unknown,
       unknown},
      {"connecting",
       stateOf(VpnStatus::kConnecting, de),
       {en.protectionConnecting(), FactTone::kWarning},
       unknown,
       unknown,
       unknown},
      {"paused", paused, {en.protectionPaused(), FactTone::kWarning}, unknown, unknown, unknown},
      {"flowing",
       flowing,
       {en.protectionOn(), FactTone::kGood},
       {"Berlin, Germany", FactTone::kGood},
       {en.protectionTrafficFlowing(), FactTone::kGood},
       inside},
      {"quiet",
       quiet,
       {en.protectionOn(), FactTone::kGood},
       {"Berlin, Germany", FactTone::kGood},
       {en.protectionTrafficVerified(), FactTone::kGood},
       inside},
      {"no city",
       stateOf(VpnStatus::kConnected, nameless_city),
       {en.protectionOn(), FactTone::kGood},
       {"Germany", FactTone::kGood},
       {en.protectionTrafficVerified(), FactTone::kGood},
       inside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto facts = protectionFacts(c.state, en);
    // An assertion rather than an expectation, because the lines below index into the list.
    ASSERT_EQ(facts.size(), 5u) << "no system kill switch or auto-protect on the desktop";
    EXPECT_EQ(facts[0].value, c.tunnel);
    EXPECT_EQ(facts[1].value, c.location);
    EXPECT_EQ(facts[2].value, c.traffic);
    EXPECT_EQ(facts[3].value, c.dns);
    EXPECT_EQ(facts[2].subtitle, en.protectionTrafficSubtitle());
  }
}

TEST(ProtectionFactsTest, KillSwitchShowsTheNextConnectionWhenTheTunnelWasDialledOtherwise) {
  const auto en = l10n::englishAppLocalizations();
  struct Case {
    VpnStatus status;
    std::optional<bool> dialled;
    bool setting;
    FactValue shown;
  };
  const FactValue next{en.protectionKillSwitchNext(), FactTone::kUnknown};
  const FactValue on{en.protectionOn(), FactTone::kGood};
  const FactValue off{en.protectionOff(), FactTone::kWarning};
  // The first two cases differ from the setting in either direction while connected. The fourth
  // has no dialled value, so there is nothing to differ from. The last two differ as well, but the
  // tunnel is not up and the plain setting is shown.
  for (const Case& c :
       {Case{VpnStatus::kConnected, false, true, next}, Case{VpnStatus::kConnected, true, false, next},
        Case{VpnStatus::kConnected, true, true, on}, Case{VpnStatus::kConnected, std::nullopt, true, on},
        Case{VpnStatus::kDisconnected, false, true, on}, Case{VpnStatus::kFailed, true, false, off}}) {
    ProtectionState s = withConnection(stateOf(c.status), [&](VpnConnection& v) { v.kill_switch = c.dialled; });
    s.kill_switch = c.setting;
    EXPECT_EQ(protectionFacts(s, en)[4].value, c.shown);
  }
  // Setting both optional values by hand appends their rows after the first five, at indexes 5 and
  // 6.
  ProtectionState with_extras = stateOf(VpnStatus::kConnected);
  with_extras.system_kill_switch = SystemKillSwitch{};
  with_extras.auto_protect = AutoProtectSettings{.enabled = true, .trusted = {}};
  const auto facts = protectionFacts(with_extras, en);
  ASSERT_EQ(facts.size(), 7u);
  EXPECT_EQ(facts[5].value, off);
  EXPECT_EQ(facts[6].value, on);
}

TEST(ProtectionFactsTest, HintOnlyOnceLoadedAndNotConnected) {
  ProtectionState s = stateOf(VpnStatus::kDisconnected);
  EXPECT_TRUE(showsNotProtectedHint(s));
  // Still disconnected: only the loaded flag changes, so the hint disappears because of it alone.
  s.is_loaded = false;
  EXPECT_FALSE(showsNotProtectedHint(s));
  EXPECT_FALSE(showsNotProtectedHint(stateOf(VpnStatus::kConnected)));
}

TEST(ProtectionTextsTest, DurationDataStreakAndCheckTime) {
  const auto en = l10n::englishAppLocalizations();
  struct Duration {
    std::chrono::milliseconds d;
    QString text;
  };
  // 59 minutes 59 seconds stay at 59, so seconds are dropped and not rounded. Hours are not folded
  // into days: 100 hours remain 100.
  for (const Duration& c : {Duration{0ms, "0 min"}, Duration{59min + 59s, "59 min"}, Duration{61min, "1 h 1 min"},
                            Duration{100h + 5min, "100 h 5 min"}}) {
    EXPECT_EQ(durationText(en, c.d), c.text);
  }
  struct Data {
    int64_t bytes;
    QString text;
  };
  // The unit is chosen from the raw count before rounding: 999'999 is still below a million, so it
  // rounds to 1000 KB instead of becoming 1.0 MB. A negative count is shown as zero.
  for (const Data& c :
       {Data{999'999, "1000 KB"}, Data{1'000'000, "1.0 MB"}, Data{123'456'789'012, "123 GB"}, Data{-5, "0 KB"}}) {
    EXPECT_EQ(dataText(en, c.bytes), c.text);
  }
  // Zero takes the plural form, one the singular.
  EXPECT_EQ(en.protectionStreakDays(0), "0 days");
  EXPECT_EQ(en.protectionStreakDays(1), "1 day");

  // Built from local time and converted to an instant, so the expected 14:05 holds in whatever
  // time zone the test runs. The 42 seconds must not show up in the text.
  const QDateTime local(QDate(2026, 12, 17), QTime(14, 5, 42));
  const WallTime at{std::chrono::milliseconds(local.toMSecsSinceEpoch())};
  EXPECT_EQ(checkedAtText(en, at, QLocale(QLocale::English, QLocale::UnitedKingdom)), "Checked at 14:05");
  EXPECT_EQ(checkedAtText(en, at, QLocale::c()), "Checked at 14:05");
  // The space before PM may be a plain or a narrow no-break one, depending on the locale data in
  // use. Both are stripped, which also joins the words of the expected text.
  EXPECT_EQ(checkedAtText(en, at, QLocale(QLocale::English, QLocale::UnitedStates)).remove(QChar(0x202F)).remove(' '),
            "Checkedat2:05PM");
}

}  // namespace
}  // namespace orv::ui::protection
