/*
 * Runs the redirect against a recording link holder and a switchable environment, checking the
 * returned location, the calls made on the holder and the log lines. One table calls the
 * pending-link decision directly and another goes through the whole redirect with no request
 * waiting. Two sequence tests cover the values the redirect keeps between passes.
 */
#include "ui/app/link_redirect.h"

#include <gtest/gtest.h>

#include "ui/app/test_log.h"

namespace orv::ui {
namespace {

// The queries and the consuming calls share the same fields, so a consumed request is gone for the
// next query. Calls that change something are recorded in order; the queries are not.
// markLogInOpening() is only recorded, and `opening` stays as the case set it.
class FakeLinks : public LinkHolder {
 public:
  bool pending_login = false;
  std::optional<LinkDestination> destination;
  bool opening = false;
  QStringList calls;

  bool hasPendingLogin() const override { return pending_login; }
  bool hasPendingDestination() const override { return destination.has_value(); }
  bool isLogInOpening() const override { return opening; }
  void consumePendingLogin() override {
    pending_login = false;
    calls << QStringLiteral("consumeLogin");
  }
  std::optional<LinkDestination> consumePendingDestination() override {
    calls << QStringLiteral("consumeDestination");
    // Returns the value and empties the field in one step, so hasPendingDestination() is false
    // afterwards.
    return std::exchange(destination, std::nullopt);
  }
  void markLogInOpening() override { calls << QStringLiteral("markOpening"); }
  void discardAutoLoginUserId(const QString& reason) override { calls << QStringLiteral("discard:") + reason; }
  void requestUri(const QUrl& uri) override { calls << QStringLiteral("requestUri:") + uri.toString(); }
  void requestOneLink(const QUrl& uri) override { calls << QStringLiteral("requestOneLink:") + uri.toString(); }
};

// The defaults describe a started program with no update due, accounts on and nobody signed in, so
// a case names just what differs.
struct Env {
  bool ready = true;
  bool update = false;
  bool accounts = true;
  bool signed_in = false;
};

// The callbacks and the redirect refer to `env` and `links` without copying them, so both must
// outlive the result. In return, a field changed later counts from the next pass.
LinkRedirect makeRedirect(FakeLinks& links, Env& env) {
  return LinkRedirect(links, RedirectEnv{.locator_ready = [&env] { return env.ready; },
                                         .update_required = [&env] { return env.update; },
                                         .accounts_enabled = [&env] { return env.accounts; },
                                         .signed_in = [&env] { return env.signed_in; },
                                         .attribution_host = QStringLiteral("go.orvane.example")});
}

// The fields from `location` to `opening` are the input; `target`, `calls` and `log` are what must
// come out.
struct PendingCase {
  const char* name;
  QString location;
  bool pending_login;
  std::optional<LinkDestination> destination;
  bool accounts;
  bool signed_in;
  bool opening;
  std::optional<QString> target;
  QStringList calls;
  QString log;  // a line expected in the log, when not empty
};

TEST(PendingLinkLocationTest, Table) {
  // Several rows differ in a single input. At /login with `opening` true the request is consumed
  // and nothing is discarded; with `opening` false the same request also records "discard:Log In
  // already open". In the same way kSettings redirects from /home but is merely consumed at
  // /settings.
  const std::vector<PendingCase> cases = {
      {"nothing pending", "/home", false, std::nullopt, true, false, false, std::nullopt, {}, {}},
      {"log in waits on the splash",
       "/",
       true,
       std::nullopt,
       true,
       false,
       false,
       std::nullopt,
       {},
       "Q4Q-1704 deep link: Log In waits for /"},
      {"log in waits on the agreement",
       "/consent",
       true,
       std::nullopt,
       true,
       false,
       false,
       std::nullopt,
       {},
       "Q4Q-1704 deep link: Log In waits for /consent"},
      {"log in from settings",
       "/settings",
       true,
       std::nullopt,
       true,
       false,
       false,
       "/login?from=link",
       {"consumeLogin", "markOpening"},
       "Q4Q-1704 deep link → Log In (from /settings)"},
      {"already signed in",
       "/home",
       true,
       std::nullopt,
       true,
       true,
       false,
       std::nullopt,
       {"consumeLogin", "discard:Log In ignored"},
       "Q4Q-1704 deep link → Log In ignored (already signed in)"},
      {"accounts off",
       "/home",
       true,
       std::nullopt,
       false,
       false,
       false,
       std::nullopt,
       {"consumeLogin", "discard:Log In ignored"},
       "Q4Q-1704 deep link → Log In ignored (accounts off)"},
      {"log in open for the link",
       "/login",
       true,
       std::nullopt,
       true,
       false,
       true,
       std::nullopt,
       {"consumeLogin"},
       "Q4Q-1704 deep link: Log In opening, the id stays for it"},
      {"log in open by the user",
       "/login",
       true,
       std::nullopt,
       true,
       false,
       false,
       std::nullopt,
       {"consumeLogin", "discard:Log In already open"},
       "Q4Q-1704 deep link: Log In already open"},
      {"settings destination",
       "/home",
       false,
       LinkDestination::kSettings,
       true,
       false,
       false,
       "/settings",
       {"consumeDestination"},
       "Q4Q-1704 deep link → /settings"},
      {"settings destination at settings",
       "/settings",
       false,
       LinkDestination::kSettings,
       true,
       false,
       false,
       std::nullopt,
       {"consumeDestination"},
       {}},
      {"other destination dropped",
       "/home",
       false,
       LinkDestination::kOther,
       true,
       false,
       false,
       std::nullopt,
       {"consumeDestination"},
       {}},
      {"destination waits on the splash",
       "/",
       false,
       LinkDestination::kSettings,
       true,
       false,
       false,
       std::nullopt,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A tail for each case, because the expected line has to be found exactly once.
    test_support::LogTail tail;
    FakeLinks links;
    links.pending_login = c.pending_login;
    links.destination = c.destination;
    links.opening = c.opening;
    // Needed only to build the redirect: pendingLinkLocation() takes the account values as
    // arguments and does not consult the environment.
    Env env;
    auto redirect = makeRedirect(links, env);
    EXPECT_EQ(redirect.pendingLinkLocation(c.accounts, c.signed_in, c.location), c.target);
    // Comparing the whole list also proves that no other changing call was made.
    EXPECT_EQ(links.calls, c.calls);
    if (!c.log.isEmpty()) {
      EXPECT_EQ(tail.matching(c.log).size(), 1) << tail.lines().join(u'\n').toStdString();
    }
  }
}

TEST(PendingLinkLocationTest, AWaitIsLoggedOncePerLocation) {
  test_support::LogTail tail;
  FakeLinks links;
  links.pending_login = true;
  Env env;
  auto redirect = makeRedirect(links, env);
  // Five passes give three lines. The immediate repeats are silent, but just the last location is
  // remembered, so coming back to / is logged again.
  for (const char* location : {"/", "/", "/consent", "/consent", "/"}) {
    redirect.pendingLinkLocation(true, false, QString::fromLatin1(location));
  }
  EXPECT_EQ(tail.matching(QStringLiteral("Log In waits for")),
            (QStringList{"Q4Q-1704 deep link: Log In waits for /", "Q4Q-1704 deep link: Log In waits for /consent",
                         "Q4Q-1704 deep link: Log In waits for /"}));
}

TEST(DeepLinkRedirectTest, Table) {
  struct Case {
    const char* name;
    QString uri;
    Env env;
    std::optional<QString> target;
  };
  // The rows follow the order of the checks. Before the locator is ready an app link goes to /
  // while a plain path stays. A required update wins over an app link's /home, and its own screen
  // is exempt, or it would redirect to itself.
  const std::vector<Case> cases = {
      {"plain path, nothing pending", "/home", {}, std::nullopt},
      {"app link before the locator is ready", "orvanevpn://login", {.ready = false}, "/"},
      {"plain path before the locator is ready", "/welcome", {.ready = false}, std::nullopt},
      {"app link with nothing pending", "orvanevpn://open", {}, "/home"},
      {"scheme in capitals", "ORVANEVPN://open", {}, "/home"},
      {"attribution link", "https://GO.orvane.example/x", {}, "/home"},
      {"other web link", "https://example.com/x", {}, std::nullopt},
      {"update required", "/home", {.update = true}, "/update-required"},
      {"update required, app link", "orvanevpn://open", {.update = true}, "/update-required"},
      {"update required, at its screen", "/update-required", {.update = true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinks links;
    // A copy, because the case is const and makeRedirect() takes a reference it could change.
    Env env = c.env;
    auto redirect = makeRedirect(links, env);
    const QUrl uri(c.uri);
    EXPECT_EQ(redirect.redirect(uri, uri.path()), c.target);
  }
}

TEST(DeepLinkRedirectTest, TheSameLinkTwiceIsHandedOverOnce) {
  FakeLinks links;
  Env env;
  auto redirect = makeRedirect(links, env);
  const QUrl a(QStringLiteral("orvanevpn://login?x=1"));
  const QUrl b(QStringLiteral("https://go.orvane.example/y"));
  // Only a link equal to the one just before it is suppressed: a, a, b, a is handed over as a, b,
  // a. The scheme picks the call, requestUri for a and requestOneLink for b.
  for (const QUrl& uri : {a, a, b, a}) redirect.redirect(uri, uri.path());
  EXPECT_EQ(links.calls, (QStringList{"requestUri:" + a.toString(), "requestOneLink:" + b.toString(),
                                      "requestUri:" + a.toString()}));
}

}  // namespace
}  // namespace orv::ui
