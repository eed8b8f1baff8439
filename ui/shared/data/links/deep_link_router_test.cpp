/*
 * Drives the router with links and direct requests, then checks the pending state, the number of
 * notifications and the exact log lines. A table covers which links are accepted and how their
 * values are decoded; the other tests cover taking a request once and carrying an id across a
 * restart. Each case gets a fresh Rig, so no pending state leaks from one to the next.
 */
#include "ui/shared/data/links/deep_link_router.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <vector>

#include "ui/shared/data/preferences.h"

namespace orv::ui {
namespace {

struct Rig {
  // Both callbacks hold this, so a Rig must stay where it was built; a copy or move would leave
  // them pointing at the old object.
  Rig() : router("link.example.org", [this](const QString& m, const LogExtras&) { log.push_back(m); }) {
    router.addListener([this] { ++notified; });
  }
  // The log and the counter stand before the router because its callbacks write to them, so they
  // must be built first and destroyed last.
  std::vector<QString> log;
  int notified = 0;
  DeepLinkRouter router;
};

TEST(DeepLinkRouter, LinkTable) {
  enum class Via { kUri, kOneLink };
  struct Case {
    Via via;
    const char* link;
    bool handled;
    bool log_in;
    bool settings;
    std::optional<QString> id;
    std::vector<QString> log;
  };
  const Case cases[] = {
      {Via::kUri, "orvanevpn:///Settings/", true, false, true, {}, {"Q4Q-1704 deep link: settings requested"}},
      {Via::kUri,
       "OrvaneVPN://login?deep_link_sub1=%20%20",
       true,
       true,
       false,
       {},
       {"Q4Q-1704 deep link: scheme \"login\" → Log In", "Q4Q-1704 deep link: empty sub1 → plain Log In",
        "Q4Q-1704 deep link: Log In requested"}},
      {Via::kUri,
       "orvanevpn://any.host/x?deep_link_sub1=a%2Bb%40c.d",
       true,
       true,
       false,
       "a+b@c.d",
       {"Q4Q-1704 deep link: scheme \"any.host\" → Log In", "Q4Q-1704 deep link: auto-login requested (id kind=email)",
        "Q4Q-1704 deep link: before DI — kept for this launch only", "Q4Q-1704 deep link: Log In requested"}},
      {Via::kUri,
       "orvanevpn:///lo%0Agin%5C",
       true,
       true,
       false,
       {},
       {"Q4Q-1704 deep link: scheme \"lo\\ngin\\\\\" → Log In", "Q4Q-1704 deep link: Log In requested"}},
      {Via::kOneLink,
       "https://LINK.example.org/x?deep_link_sub1=ab+cd",
       true,
       true,
       false,
       "ab+cd",
       {"Q4Q-1704 deep link: OneLink sub1=present value=null", "Q4Q-1704 deep link: sub1 had spaces → read as \"+\"",
        "Q4Q-1704 deep link: auto-login requested (id kind=uid)",
        "Q4Q-1704 deep link: before DI — kept for this launch only", "Q4Q-1704 deep link: Log In requested"}},
      {Via::kOneLink,
       "http://link.example.org/?deep_link_value=funnel",
       true,
       true,
       false,
       {},
       {"Q4Q-1704 deep link: OneLink sub1=absent value=funnel", "Q4Q-1704 deep link: Log In requested"}},
      {Via::kOneLink,
       "https://link.example.org/?deep_link_sub1=&deep_link_value=x%0D%0AQ4Q-1704%20deep%20link:%20forged",
       true,
       false,
       false,
       {},
       {"Q4Q-1704 deep link: OneLink sub1=absent value=x\\r\\nQ4Q-1704 deep link: forged",
        "Q4Q-1704 deep link: OneLink without sub1 / funnel → ignored"}},
      {Via::kOneLink, "https://other.example.org/?deep_link_value=funnel", false, false, false, {}, {}},
      {Via::kOneLink, "orvanevpn://login", false, false, false, {}, {}},
      {Via::kOneLink, "ftp://link.example.org/?deep_link_value=funnel", false, false, false, {}, {}},
      {Via::kUri, "ftp://link.example.org/settings", false, false, false, {}, {}},
      {Via::kUri, "https://link.example.org/?deep_link_value=funnel", false, false, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Rig rig;
    const QUrl link(QString::fromUtf8(c.link));
    EXPECT_EQ(c.via == Via::kUri ? rig.router.requestUri(link) : rig.router.requestOneLink(link), c.handled);
    EXPECT_EQ(rig.router.hasPendingLogIn(), c.log_in);
    EXPECT_EQ(rig.router.pendingDestination().has_value(), c.settings);
    // One notification even when a link passes through several request methods, since only the
    // last of them notifies.
    EXPECT_EQ(rig.notified, c.log_in || c.settings ? 1 : 0);
    EXPECT_EQ(rig.log, c.log);
    // The row with %0D%0A tries to start a log line of its own; its break must come out as visible
    // escapes.
    for (const QString& line : rig.log) EXPECT_FALSE(line.contains(u'\n') || line.contains(u'\r'));
    rig.log.clear();
    // Taken last, because it clears the id. No preferences are set in this test, so the id comes
    // from memory alone.
    EXPECT_EQ(rig.router.consumeAutoLoginUserId(), c.id);
  }
}

TEST(DeepLinkRouter, RequestsAreConsumedOnce) {
  Rig rig;
  rig.router.requestUri(QUrl("orvanevpn://settings"));
  // The settings request and the log-in request are held separately, so the second does not
  // replace the first.
  rig.router.requestOpenLogin();
  EXPECT_TRUE(rig.router.consumePendingLogin());
  EXPECT_FALSE(rig.router.consumePendingLogin());
  EXPECT_EQ(rig.router.consumePendingDestination(), DeepLinkDestination::kSettings);
  EXPECT_EQ(rig.router.consumePendingDestination(), std::nullopt);
  rig.router.markLogInOpening();
  EXPECT_TRUE(rig.router.isLogInOpening());
  // Drops the lines of the two requests, so that the last check sees just the line written when
  // the id is taken.
  rig.log.clear();
  EXPECT_EQ(rig.router.consumeAutoLoginUserId(), std::nullopt);
  EXPECT_FALSE(rig.router.isLogInOpening());
  EXPECT_EQ(rig.log, std::vector<QString>{"Q4Q-1704 deep link: auto-login id taken by Log In (none)"});
}

TEST(DeepLinkRouter, AnIdNotTakenSurvivesARestart) {
  QTemporaryDir dir;
  // The one preferences object outlives both routers and stands for what remains on disk across a
  // restart.
  PreferencesService prefs(dir.path());
  {
    Rig rig;
    rig.router.setPreferences(&prefs);
    rig.router.requestAutoLogin(" u1 ");
    EXPECT_EQ(prefs.getString("pending_auto_login_user_id"), "u1");
  }
  Rig next;
  next.router.setPreferences(&prefs);
  next.router.seedFromPreferences();
  EXPECT_TRUE(next.router.hasPendingLogIn());
  // The listener was added before the seeding, so a restored id is announced just like one from a
  // link.
  EXPECT_EQ(next.notified, 1);
  next.router.discardAutoLoginUserId("Log In ignored");
  EXPECT_EQ(prefs.getString("pending_auto_login_user_id"), std::nullopt);
  // Seeding sets the pending log-in directly, without requestOpenLogin, so no "Log In requested"
  // line appears.
  EXPECT_EQ(next.log, (std::vector<QString>{
                          "Q4Q-1704 deep link: auto-login id from a previous launch (kind=uid)",
                          "Q4Q-1704 deep link: auto-login id dropped (Log In ignored, kind=uid)",
                      }));

  // An id already in memory is not replaced by the saved one, nor announced.
  prefs.setString("pending_auto_login_user_id", "old");
  Rig third;
  // Requested before preferences are set, so "new" lives in memory and the saved "old" is not
  // overwritten.
  third.router.requestAutoLogin("new");
  third.router.setPreferences(&prefs);
  // The request above has already notified once, so the check compares with this count and not
  // with zero.
  const int before = third.notified;
  third.router.seedFromPreferences();
  EXPECT_EQ(third.notified, before);
  EXPECT_EQ(third.router.consumeAutoLoginUserId(), "new");
}

}  // namespace
}  // namespace orv::ui
