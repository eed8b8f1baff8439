/*
 * Drives the router through go, push, pop, tab switches and refresh, and checks what ends up on
 * top. The fixture puts a link redirect over a fake link holder and gives both to a router whose
 * matched screens are labels that keep the RouteState they were built from, so a test reads the
 * result from the top widget or from currentPath(). Tests steer the redirect by changing the
 * fixture's fields between navigations. The redirect limit is tested with a router and redirect of
 * its own.
 */
#include "ui/app/router.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>

#include "ui/app/diagnostics.h"
#include "ui/app/link_redirect.h"
#include "ui/app/test_log.h"

namespace orv::ui {
namespace {

// Shows the matched path as its text, so a test can compare it as it does the plain "error" and
// "broken" labels. The state is copied because the query and extra are read long after the factory
// has returned.
class Page : public QLabel {
 public:
  Page(const RouteState& s) : QLabel(s.matched), state(s) {}
  RouteState state;
};

class Shell : public QWidget, public TabShell {
 public:
  QWidget* widget() override { return this; }
  // Reparenting makes the shell the navigator's Qt owner, so deleting the shell deletes its
  // navigators too; the map holds borrowed pointers.
  void setBranch(int index, BranchNavigator* navigator) override {
    navigator->setParent(this);
    branches[index] = navigator;
  }
  // Records the index without changing what is visible. The start value -1 tells "no tab shown
  // yet" from tab 0.
  void showBranch(int index) override { shown = index; }
  std::map<int, BranchNavigator*> branches;
  int shown = -1;
};

// Each run of the factory returns a new Page without a parent; the caller has to give it an owner.
// Child paths are passed as bare segments, such as "reset" under "/login".
RouteDef page(QString path, std::vector<RouteDef> children = {}) {
  return {path, [](const RouteState& s) { return new Page(s); }, std::move(children)};
}

class NoLinks : public LinkHolder {
 public:
  bool hasPendingLogin() const override { return false; }
  bool hasPendingDestination() const override { return destination.has_value(); }
  bool isLogInOpening() const override { return false; }
  void consumePendingLogin() override {}
  // std::exchange empties the field while reading it, so a destination is handed out once and a
  // second call gets none.
  std::optional<LinkDestination> consumePendingDestination() override { return std::exchange(destination, {}); }
  void markLogInOpening() override {}
  void discardAutoLoginUserId(const QString&) override {}
  // Requests are dropped here, so a destination waits only when a test sets the field itself.
  void requestUri(const QUrl&) override {}
  void requestOneLink(const QUrl&) override {}
  std::optional<LinkDestination> destination;
};

class RouterTest : public ::testing::Test {
 protected:
  // The locator_ready lambda captures the fixture and reads ready_ on each call, so a test can
  // flip the flag between two navigations without building a new router.
  RouterTest()
      : redirect_(links_, RedirectEnv{.locator_ready = [this] { return ready_; },
                                      .update_required = [] { return false; },
                                      .accounts_enabled = [] { return true; },
                                      .signed_in = [] { return false; },
                                      .attribution_host = {}}) {
    RouterConfig config;
    config.routes = {page("/"),
                     page("/login", {page("reset"), page("link")}),
                     page("/settings/protocol"),
                     {"/broken", [](const RouteState&) -> QWidget* { throw std::runtime_error("no"); }, {}}};
    for (int i = 0; i < 5; ++i) {
      config.routes.push_back(page(QStringLiteral("/loop%1").arg(i)));
    }
    // The position is the branch index: 0 is "/home", 1 is "/servers" and 2 is "/settings". The
    // switchBranch() calls in the tests rely on this order.
    config.branches = {page("/home"), page("/servers"), page("/settings")};
    config.make_shell = [] { return new Shell; };
    config.make_error = [] { return new QLabel(QStringLiteral("error")); };
    config.make_broken = [] { return new QLabel(QStringLiteral("broken")); };
    config.redirect = &redirect_;
    router_ = std::make_unique<Router>(std::move(config));
  }

  // dynamic_cast is needed because Page has no Q_OBJECT of its own. The result is null when the
  // shell or a plain error label is on top.
  Page* topPage() const { return dynamic_cast<Page*>(router_->top()); }
  // Empty when the top widget is no label, as with the shell.
  QString topText() const {
    auto* label = qobject_cast<QLabel*>(router_->top());
    return label ? label->text() : QString();
  }

  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse, so the router goes before the redirect it holds a raw pointer to, and links_ exists
  // before redirect_ is built from it.
  bool ready_ = true;
  NoLinks links_;
  LinkRedirect redirect_;
  std::unique_ptr<Router> router_;
};

TEST_F(RouterTest, GoBuildsParentsUnderChildrenAndCarriesQueryAndExtra) {
  // The extra is stored as a QString inside std::any, so the any_cast below has to name exactly
  // that type; another one would throw.
  router_->go(QStringLiteral("/login/reset"), QStringLiteral("a@b.example"));
  ASSERT_TRUE(topPage());
  EXPECT_EQ(topPage()->state.matched, "/login/reset");
  EXPECT_EQ(std::any_cast<QString>(topPage()->state.extra), "a@b.example");
  EXPECT_TRUE(router_->canPop());
  router_->pop();
  EXPECT_EQ(router_->currentPath(), "/login");
  // go() replaces the stack instead of adding to it: "/login" is then the single root page, and
  // canPop() needs more than one.
  router_->go(QStringLiteral("/login?from=link"));
  EXPECT_EQ(topPage()->state.query(QStringLiteral("from")), "link");
  EXPECT_FALSE(router_->canPop());
}

TEST_F(RouterTest, BranchStacksSurviveTabSwitchesAndTheCurrentTabReturnsToItsFirstPage) {
  router_->go(QStringLiteral("/home"));
  auto* shell = dynamic_cast<Shell*>(router_->shell());
  ASSERT_TRUE(shell);
  BranchNavigator* home = router_->branch(0);
  // Pushed straight onto the navigator, past the router, so the branch is two deep. Coming back
  // from another tab must keep that depth, while choosing the tab already shown must cut it to
  // one.
  home->push(new QLineEdit(QStringLiteral("typed")));
  router_->switchBranch(2);
  EXPECT_EQ(router_->currentPath(), "/settings");
  EXPECT_EQ(shell->shown, 2);
  EXPECT_FALSE(router_->branch(1)) << "a branch is built when first visited";
  router_->switchBranch(0);
  EXPECT_EQ(router_->branch(0), home);
  EXPECT_EQ(home->depth(), 2);
  router_->switchBranch(0);
  EXPECT_EQ(home->depth(), 1);
  // A page pushed over the shell keeps it underneath.
  router_->push(QStringLiteral("/settings/protocol"));
  EXPECT_EQ(router_->currentPath(), "/settings/protocol");
  router_->pop();
  EXPECT_EQ(router_->shell(), shell);
  EXPECT_EQ(router_->currentPath(), "/home");
}

TEST_F(RouterTest, UnknownLocationsAndFailingScreens) {
  test_support::LogTail tail;
  router_->go(QStringLiteral("/nope"));
  EXPECT_EQ(topText(), "error");
  // This link must add no "unknown location" entry: the list checked below holds "/nope" alone,
  // although three locations are visited.
  router_->go(QStringLiteral("orvanevpn://x/nowhere"));
  router_->go(QStringLiteral("/broken"));
  EXPECT_EQ(topText(), "broken");
  EXPECT_EQ(tail.matching(QStringLiteral("ZDL-1555: unknown location")),
            (QStringList{"ZDL-1555: unknown location :/nope"}));
  EXPECT_EQ(tail.matching(QStringLiteral("building /broken failed")).size(), 1);
}

TEST_F(RouterTest, AppLinkBeforeTheLocatorIsReadyGoesToTheSplash) {
  ready_ = false;
  router_->go(QStringLiteral("orvanevpn://settings"));
  EXPECT_EQ(router_->currentPath(), "/");
  ready_ = true;
  router_->go(QStringLiteral("orvanevpn://settings"));
  EXPECT_EQ(router_->currentPath(), "/home") << "a link with no request ends at home";
}

TEST_F(RouterTest, RefreshAppliesAWaitingDestinationOnTheNextPass) {
  router_->go(QStringLiteral("/home"));
  links_.destination = LinkDestination::kSettings;
  // Both calls return before the redirect has run, so the path is still "/home". processEvents()
  // then delivers the queued pass, which finds kSettings waiting.
  router_->refresh();
  router_->refresh();
  EXPECT_EQ(router_->currentPath(), "/home");
  QCoreApplication::processEvents();
  EXPECT_EQ(router_->currentPath(), "/settings");
}

// Sends "/hop<i>" on to "/hop<i+1>" until "/hop<last>".
class HopRedirect final : public RouteRedirect {
 public:
  explicit HopRedirect(int last) : last_(last) {}
  // mid(4) drops "/hop" and leaves the number. With last_ at 4, "/hop0" is sent on four times, and
  // the fifth call, for "/hop4", returns none and ends the chain.
  std::optional<QString> redirect(const QUrl&, const QString& matched) override {
    if (!matched.startsWith(u"/hop")) return std::nullopt;
    const int at = matched.mid(4).toInt();
    if (at >= last_) return std::nullopt;
    return QStringLiteral("/hop%1").arg(at + 1);
  }

 private:
  int last_;
};

TEST(RouterRedirectLimitTest, FiveRedirectsAreFollowedASixthEndsOnTheErrorPage) {
  // The value is the number of redirects the chain needs. The limit keeps its default of 5, so 4
  // and 5 arrive, while 6 and 9 stop on the error page.
  for (const int chain : {4, 5, 6, 9}) {
    SCOPED_TRACE(chain);
    test_support::LogTail tail;
    // Declared before the router, which keeps a raw pointer to it, and so destroyed after it.
    HopRedirect hops(chain);
    RouterConfig config;
    // Routes exist up to "/hop9", the longest chain's end, so an error page can come from the
    // limit but not from a missing route.
    for (int i = 0; i <= 9; ++i) config.routes.push_back(page(QStringLiteral("/hop%1").arg(i)));
    config.make_error = [] { return new QLabel(QStringLiteral("error")); };
    config.make_broken = [] { return new QLabel(QStringLiteral("broken")); };
    config.redirect = &hops;
    Router router(std::move(config));
    for (const bool push : {false, true}) {
      SCOPED_TRACE(push ? "push" : "go");
      if (push) {
        router.push(QStringLiteral("/hop0"));
      } else {
        router.go(QStringLiteral("/hop0"));
      }
      auto* label = qobject_cast<QLabel*>(router.top());
      ASSERT_TRUE(label);
      EXPECT_EQ(label->text(), chain <= 5 ? QStringLiteral("/hop%1").arg(chain) : QStringLiteral("error"));
    }
    // go and push run on the same router under one log tail, so a chain over the limit leaves two
    // entries, one for each way of navigating.
    EXPECT_EQ(tail.matching(QStringLiteral("redirect limit reached")).size(), chain <= 5 ? 0 : 2);
  }
}

TEST_F(RouterTest, RouteLogWritesEachNewPathOnce) {
  test_support::LogTail tail;
  QStringList views;
  RouteLog log(*router_, [&views](const QString& p) { views << p; });
  // The four navigations give three entries: the second "/" changes nothing and is skipped. The
  // first entry has "-" where a previous path would stand.
  router_->go(QStringLiteral("/"));
  router_->go(QStringLiteral("/"));
  router_->go(QStringLiteral("/home"));
  router_->switchBranch(1);
  EXPECT_EQ(tail.matching(QStringLiteral("Route: ")),
            (QStringList{"Route: - -> /", "Route: / -> /home", "Route: /home -> /servers"}));
  EXPECT_EQ(views, (QStringList{"/", "/home", "/servers"}));
}

}  // namespace
}  // namespace orv::ui
