/*
 * Tests version parsing and comparison, the update rules, and the repositories that apply them.
 * The first three tests are tables run through pure functions. The repository tests use Rig, which
 * feeds fixed versions to a real AppUpdateRepository with preferences in a temporary folder and
 * captures its log. Exact log comparisons also prove how often a step ran.
 */
#include "ui/shared/data/update/app_update.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <vector>

#include "ui/shared/data/preferences.h"
#include "ui/shared/data/update/remote_config.h"

namespace orv::ui {
namespace {

// Lets a table write nullptr for an absent text, as distinct from an empty one.
std::optional<QString> text(const char* s) { return s ? std::optional<QString>(QString::fromUtf8(s)) : std::nullopt; }

TEST(AppVersion, ParsesTheLeadingDottedNumbers) {
  struct Case {
    const char* in;
    const char* out;  // none: unparsable
  };
  // The thirty-digit component exceeds a 64-bit integer, so it passes only while components stay
  // texts.
  const Case cases[] = {
      {"2.4.1 (57)", "2.4.1"},
      {"2.4.1+57", "2.4.1"},
      {"2.4.1-beta", "2.4.1"},
      {"  3.1+9", "3.1"},
      {"7", "7"},
      {"01.002", "1.2"},
      {"0.0", "0.0"},
      {"123456789012345678901234567890.1", "123456789012345678901234567890.1"},
      {"2..4", nullptr},
      {"2.4.", nullptr},
      {".4", nullptr},
      {"2.x", nullptr},
      {"(dev)", nullptr},
      {"", nullptr},
      {"  ", nullptr},
      {"-1", nullptr},
      {"v1.2", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "none");
    const auto v = AppVersion::tryParse(text(c.in));
    // Stops the test on a mismatch, so c.out is known to be set wherever v is.
    ASSERT_EQ(v.has_value(), c.out != nullptr);
    if (v) {
      EXPECT_EQ(v->toString(), c.out);
    }
  }
}

TEST(AppVersion, ComparesComponentsAsNumbersWithMissingOnesZero) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // In the last pair, 20 digits meet 21: comparing by text alone would rank the nines higher,
  // while comparing lengths first gives -1.
  const Case cases[] = {
      {"1.2", "1.2.0.0", 0},
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"2", "1.99.99", 1},
      {"1.0.1", "1", 1},
      {"010", "10", 0},
      {"99999999999999999999", "100000000000000000000", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto a = *AppVersion::tryParse(text(c.a));
    const auto b = *AppVersion::tryParse(text(c.b));
    // Compares the exact value, so compareTo() must return -1, 0 or 1 and not just some number of
    // the right sign.
    EXPECT_EQ(a.compareTo(b), c.sign);
    EXPECT_EQ(a == b, c.sign == 0);
  }
}

TEST(AppUpdate, RulesTable) {
  struct Case {
    const char* installed;
    const char* minimum;
    const char* latest;
    AppUpdate expected;
  };
  // The expected version is the normalized text, not the input: " 3.1+9" is offered as "3.1".
  const Case cases[] = {
      {"1.4.0 (12)", "1.5", "2.0", {AppUpdateKind::kRequired, "2.0"}},
      {"1.4.0 (12)", "1.5", nullptr, {AppUpdateKind::kRequired, "1.5"}},
      {"1.4.0 (12)", "1.5", "1.5.0", {AppUpdateKind::kRequired, "1.5"}},  // latest not above the minimum
      {"1.4.0 (12)", "1.5", "x", {AppUpdateKind::kRequired, "1.5"}},
      {"1.6", "1.5", "2.0.0", {AppUpdateKind::kOptional, "2.0.0"}},
      {"1.6", nullptr, " 3.1+9", {AppUpdateKind::kOptional, "3.1"}},
      {"2.0", "1.5", "2.0.0", {}},
      {"2.1", nullptr, "2.0", {}},
      {"1.5", "1.5", nullptr, {}},
      {"(dev)", "9", "10", {}},
      {"", "9", "10", {}},
      {"1.0", "y", "z", {}},
      {"1.0", nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    // The table lists minimum before latest, but evaluate() takes latest first.
    const AppUpdate got = AppUpdate::evaluate(text(c.installed), text(c.latest), text(c.minimum));
    EXPECT_EQ(got, c.expected) << got.toString().toStdString();
  }
  EXPECT_EQ(AppUpdate{}.toString(), "AppUpdate(none)");
  EXPECT_EQ((AppUpdate{AppUpdateKind::kRequired, "2.0"}.toString()), "AppUpdate(required 2.0)");
}

// One launch of the program in miniature. The callbacks capture this, so a Rig must stay where it
// was built.
struct Rig {
  explicit Rig(std::optional<QString> min, std::optional<QString> latest, QString installed = "1.6.0 (40)")
      : prefs(dir.path() + "/cfg"),
        repo({[this, installed]() -> Task<QString> {
                // Counts how often the repository asks for the installed version, which shows
                // whether its cached result was used.
                ++asked;
                co_return installed;
              },
              [min] { return min; }, [latest] { return latest; }},
             prefs, [this](const QString& m, const LogExtras&) { log.push_back(m); }) {}
  // The order matters: prefs needs the folder's path, and repo refers to prefs and writes to log,
  // so repo is built last and destroyed first.
  QTemporaryDir dir;
  PreferencesService prefs;
  int asked = 0;
  std::vector<QString> log;
  AppUpdateRepository repo;
};

TEST(AppUpdateRepository, ChecksOnceAndOffersAVersionOnce) {
  Rig rig(std::nullopt, QString("2.0"));
  const auto first = waitBounded(rig.repo.takeOffer());
  EXPECT_EQ(first, (AppUpdate{AppUpdateKind::kOptional, "2.0"}));
  EXPECT_EQ(rig.prefs.getString("update_offered_version"), "2.0");
  // The same version is now in the preferences, so the second call yields none.
  EXPECT_EQ(waitBounded(rig.repo.takeOffer()), std::nullopt);
  // Both calls went through check(), but the second got the cached result, so there was one
  // question and one "installed" line.
  EXPECT_EQ(rig.asked, 1);
  EXPECT_EQ(rig.repo.lastResult(), first);
  EXPECT_EQ(rig.log, (std::vector<QString>{
                         "Q4Q-1704 update: installed \"1.6.0 (40)\", min=-, latest=2.0 → AppUpdate(optional 2.0)",
                         "Q4Q-1704 update: 2.0 offered before, not again",
                     }));

  // Another target version is offered again.
  Rig next(std::nullopt, QString("2.1"));
  // Stands for an earlier launch that offered 2.0; the stored text differs from 2.1, so the offer
  // is made.
  next.prefs.setString("update_offered_version", "2.0");
  EXPECT_EQ(waitBounded(next.repo.takeOffer()), (AppUpdate{AppUpdateKind::kOptional, "2.1"}));
}

TEST(RemoteConfig, AccountsOnAndSettledOnce) {
  std::vector<QString> log;
  RemoteConfigRepository remote([&](const QString& m, const LogExtras&) { log.push_back(m); });
  const AccessPolicy policy(remote);
  // Accounts count as enabled even before settle(), because an unset switch reads as true.
  EXPECT_TRUE(policy.accountsEnabled());
  remote.settle(std::chrono::seconds(3));
  remote.settle(std::chrono::seconds(3));
  EXPECT_TRUE(policy.accountsEnabled());
  // A single line for two settle() calls shows that the second returned early.
  EXPECT_EQ(log, std::vector<QString>{"Q4Q-1704 remote config: auth=true for this launch"});
}

TEST(AppUpdateRepository, WithoutRemoteVersionsNothingIsOfferedOrStored) {
  const RemoteConfigRepository remote([](const QString&, const LogExtras&) {});
  Rig rig(remote.minimumVersion(), remote.latestVersion());
  EXPECT_EQ(waitBounded(rig.repo.check()), AppUpdate{});
  EXPECT_EQ(waitBounded(rig.repo.takeOffer()), std::nullopt);
  // With no update, takeOffer() returns before it touches the preferences, so no file appears.
  EXPECT_FALSE(QFileInfo::exists(rig.prefs.filePath()));
  EXPECT_EQ(rig.log,
            std::vector<QString>{"Q4Q-1704 update: installed \"1.6.0 (40)\", min=-, latest=- → AppUpdate(none)"});
}

}  // namespace
}  // namespace orv::ui
