/*
 * Runs the start-up sequence against fake services and checks three things: the snapshot it
 * returns, the lines it logs and the order in which it calls the services. A scenario sets plain
 * fields on the fake, a gate holds a chosen call open to show what waits for it, and a subclass
 * throws from one named call at a time. A fake clock drives the time limit, so no test sits out
 * the real three seconds. Most tests share a helper that keeps the sequence alive after its
 * snapshot is returned.
 */
#include "ui/app/startup.h"

#include <gtest/gtest.h>

#include "ui/app/fake_services.h"
#include "ui/app/test_log.h"

namespace orv::ui {
namespace {

// The fakes with the state a scenario sets, recording what the sequence does.
class Services : public FakeStartupServices {
 public:
  using FakeStartupServices::FakeStartupServices;
  bool consent = false;
  bool onboarding = false;
  bool account = false;
  bool pending_login = false;
  AppUpdateKind update = AppUpdateKind::kNone;
  bool throw_in_setup = false;
  Completion* vpn_cubit_gate = nullptr;  // holds "vpn cubit init" until finished
  Completion* refresh_gate = nullptr;    // holds "session refresh" until finished
  QStringList calls;

  // The call is recorded before the throw, and the base set-up is skipped by it, so the locator
  // then stays not ready.
  void setupServiceLocator() override {
    calls << QStringLiteral("setup");
    if (throw_in_setup) throw std::runtime_error("locator broken");
    FakeStartupServices::setupServiceLocator();
  }
  Task<AppUpdateKind> checkUpdate() override {
    // The base goes first so that a failure requested by step name still comes out of this
    // override; only then is the scenario's answer returned.
    co_await FakeStartupServices::checkUpdate();
    co_return update;
  }
  bool hasAccount() const override { return account; }
  Task<> refreshSession() override {
    // Without a gate this ends at once; with one, the refresh hangs until the test finishes it,
    // which lets the limit run out.
    if (refresh_gate) co_await refresh_gate->wait();
  }
  // Two entries mark the beginning and the end, so a test can see which calls fall between them or
  // after them. When the base throws, the second entry is missing.
  Task<> initVpnCubit() override {
    calls << QStringLiteral("vpn cubit init");
    co_await FakeStartupServices::initVpnCubit();
    if (vpn_cubit_gate) co_await vpn_cubit_gate->wait();
    calls << QStringLiteral("vpn cubit ready");
  }
  Task<bool> isConsentAccepted() override {
    // Recorded so that a test can show the flag was not read at all.
    calls << QStringLiteral("read consent");
    co_return consent;
  }
  Task<bool> isOnboardingCompleted() override { co_return onboarding; }
  bool hasPendingLogin() const override { return pending_login; }
  void scheduleTrackingRequest() override { calls << QStringLiteral("tracking prompt"); }
  Task<> autoConnect() override {
    calls << QStringLiteral("auto-connect");
    co_return;
  }
};

// Steps left running refer to their sequence, so it outlives the test's waits.
SplashSnapshot runSequence(Services& services, Clock& clock) {
  static std::vector<std::unique_ptr<StartupSequence>> sequences;
  // The empty function stands for no diagnostics, which makes the sequence skip that part.
  sequences.push_back(std::make_unique<StartupSequence>(services, clock, std::function<Task<>()>{}));
  return waitBounded(sequences.back()->initializeServices());
}

TEST(StartupSequenceTest, StepsLogInTheirOrderAndTheSnapshotLast) {
  test_support::LogTail tail;
  Services services;
  FakeClock clock;
  EXPECT_EQ(runSequence(services, clock), SplashSnapshot{});
  QStringList order;
  for (const QString& line : tail.lines()) {
    // Cuts off the timing, which differs from run to run: "Init: vpn restore ok in 3 ms" becomes
    // "Init: vpn restore". A line without " ok in", such as the skipped menu bar, is kept whole.
    if (line.startsWith(u"Init: ")) order << line.section(QStringLiteral(" ok in"), 0, 0);
    if (line.startsWith(u"Splash: services ready")) order << line.section(QStringLiteral(" in "), 0, 0);
  }
  // Steps started and left running log when they end; with fakes that is at once.
  EXPECT_EQ(order,
            (QStringList{"Init: deep link seed", "Init: appsflyer", "Init: analytics", "Init: session header",
                         "Init: session restore", "Init: vpn restore", "Init: remote config settle",
                         "Init: install registry", "Init: update check", "Init: vpn prepare", "Init: vpn cubit init",
                         "Init: menu bar skipped, no system tray", "Init: protection stats", "Init: auto-protect",
                         "Init: drop alert", "Splash: services ready"}));
  // Takes everything after the first " ms, ", so "Splash: services ready in 5 ms, consent=false,
  // ..." is compared from "consent" on.
  EXPECT_EQ(tail.matching(QStringLiteral("Splash: services ready")).value(0).section(QStringLiteral(" ms, "), 1),
            "consent=false, onboarding=false, signedIn=false, pendingLogin=false, update=none");
  // No account is set, so the refresh step must not even start, let alone log.
  EXPECT_TRUE(tail.matching(QStringLiteral("session refresh")).isEmpty());
}

TEST(StartupSequenceTest, AFailingStepIsLoggedOnceAndTheRestRuns) {
  // The names cover different ways a step is run: awaited alone, awaited beside others, and left
  // running with a later step waiting for it.
  for (const char* name : {"deep link seed", "vpn restore", "analytics", "update check", "vpn cubit init"}) {
    SCOPED_TRACE(name);
    test_support::LogTail tail;
    // The fakes take the names of the steps that are to fail, spelled as the sequence logs them.
    Services services({QString::fromLatin1(name)});
    // Consent and onboarding are both needed for auto-connect to be scheduled, which the last
    // check of this test looks for.
    services.consent = true;
    services.onboarding = true;
    FakeClock clock;
    const SplashSnapshot snapshot = runSequence(services, clock);
    EXPECT_TRUE(snapshot.consent);
    EXPECT_EQ(tail.matching(QStringLiteral("Init: step \"%1\" failed").arg(QString::fromLatin1(name))).size(), 1);
    // Counts failures of whatever name: one broken step must not make another one fail.
    EXPECT_EQ(tail.matching(QStringLiteral("failed")).size(), 1);
    EXPECT_EQ(tail.matching(QStringLiteral("Init: drop alert ok")).size(), 1);
    // Whatever the outcome of what they wait for, the chained steps run.
    EXPECT_EQ(tail.matching(QStringLiteral("Init: install registry ok")).size(), 1);
    EXPECT_EQ(tail.matching(QStringLiteral("Init: auto-connect ok")).size(), 1);
  }
}

TEST(StartupSequenceTest, Scenarios) {
  struct Case {
    const char* name;
    bool consent, onboarding, account, pending_login;
    AppUpdateKind update;
    // The values stand in the order of the snapshot's fields: consent, onboarding, signed in,
    // pending login, update required. So {true, false, false, false, false} is a user who accepted
    // the agreement and did nothing more.
    SplashSnapshot expected;
    // What the sequence should do beside the snapshot. A required update suppresses both
    // auto-connect and the prompt, while an optional one with onboarding unfinished suppresses
    // auto-connect only.
    bool auto_connect, tracking_prompt, refresh_logged;
  };
  const std::vector<Case> cases = {
      {"fresh install", false, false, false, false, AppUpdateKind::kNone, {}, false, false, false},
      {"set up", true, true, false, false, AppUpdateKind::kNone, {true, true, false, false, false}, true, true, false},
      {"signed in", true, true, true, false, AppUpdateKind::kNone, {true, true, true, false, false}, true, true, true},
      {"update required",
       true,
       true,
       false,
       false,
       AppUpdateKind::kRequired,
       {true, true, false, false, true},
       false,
       false,
       false},
      {"optional update",
       true,
       false,
       false,
       false,
       AppUpdateKind::kOptional,
       {true, false, false, false, false},
       false,
       true,
       false},
      // A link never stands in for the person accepting the agreement.
      {"log in from a link",
       false,
       false,
       false,
       true,
       AppUpdateKind::kNone,
       {false, false, false, true, false},
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogTail tail;
    // New services for every case, so the recorded calls of one scenario do not count in the next.
    Services services;
    services.consent = c.consent;
    services.onboarding = c.onboarding;
    services.account = c.account;
    services.pending_login = c.pending_login;
    services.update = c.update;
    FakeClock clock;
    EXPECT_EQ(runSequence(services, clock), c.expected);
    EXPECT_EQ(services.calls.contains(QStringLiteral("auto-connect")), c.auto_connect);
    EXPECT_EQ(services.calls.contains(QStringLiteral("tracking prompt")), c.tracking_prompt);
    // The refresh runs just where an account exists, so a case without one expects no such line.
    EXPECT_EQ(tail.matching(QStringLiteral("Init: session refresh ok")).size(), c.refresh_logged ? 1 : 0);
    EXPECT_TRUE(tail.matching(QStringLiteral("consent from link")).isEmpty());
  }
}

// Checks the call order where a tray exists. The three entries are neighbours because the fake
// initialisation ends at once; the sequence itself starts that step and does not wait for it.
TEST(StartupSequenceTest, TheMenuBarStartsRightAfterTheConnectionHolderWhereThereIsATray) {
  class WithTray : public Services {
   public:
    bool hasMenuBar() const override { return true; }
    Task<> startMenuBar() override {
      calls << QStringLiteral("menu bar");
      co_return;
    }
  };
  test_support::LogTail tail;
  WithTray services;
  FakeClock clock;
  runSequence(services, clock);
  // Takes three entries from the start of the initialisation, so a call recorded between them
  // would break the match.
  EXPECT_EQ(services.calls.mid(services.calls.indexOf(QStringLiteral("vpn cubit init")), 3),
            (QStringList{"vpn cubit init", "vpn cubit ready", "menu bar"}));
  EXPECT_EQ(tail.matching(QStringLiteral("Init: menu bar ok")).size(), 1);
  EXPECT_TRUE(tail.matching(QStringLiteral("skipped")).isEmpty());
}

TEST(StartupSequenceTest, AutoConnectWaitsForTheConnectionHolder) {
  Services services;
  services.consent = true;
  services.onboarding = true;
  Completion gate;
  services.vpn_cubit_gate = &gate;
  FakeClock clock;
  // Returns although the gate still holds the initialisation, which shows that the snapshot does
  // not depend on it.
  runSequence(services, clock);
  EXPECT_FALSE(services.calls.contains(QStringLiteral("auto-connect")));
  // Resumes the whole chain before it returns: the initialisation ends, its Completion is
  // finished, and the auto-connect that waited on it runs. The next check therefore needs no
  // further wait.
  gate.finish();
  EXPECT_EQ(services.calls.mid(services.calls.indexOf(QStringLiteral("vpn cubit ready"))),
            (QStringList{"vpn cubit ready", "auto-connect"}));
}

TEST(StartupSequenceTest, ASessionRefreshPastItsLimitFailsAndTheSequenceGoesOn) {
  test_support::LogTail tail;
  Services services;
  services.account = true;
  Completion gate;
  services.refresh_gate = &gate;
  FakeClock clock;
  // Built here and not through runSequence(), because the clock has to move between starting the
  // sequence and waiting for its result.
  StartupSequence sequence(services, clock, {});
  auto task = sequence.initializeServices();
  // By now the sequence has already run as far as the held refresh, so its time limit is counting
  // and this step of 3000 ms uses it up.
  clock.advance(StartupSequence::kRefreshLimit);
  // A refresh that ran out of time does not sign the user out: the flag comes from hasAccount(),
  // which still says yes.
  EXPECT_TRUE(waitBounded(std::move(task)).signed_in);
  EXPECT_EQ(tail.matching(QStringLiteral("Init: step \"session refresh\" failed")).size(), 1);
  gate.finish();  // the late end logs nothing more
  EXPECT_EQ(tail.matching(QStringLiteral("session refresh")).size(), 1);
}

TEST(StartupSequenceTest, AFailureOutsideTheStepsStillGivesASnapshot) {
  test_support::LogTail tail;
  Services services;
  // The set-up is called through answerOr() and not as a step, so this covers the other way a
  // failure is caught.
  services.throw_in_setup = true;
  FakeClock clock;
  EXPECT_EQ(runSequence(services, clock), SplashSnapshot{});
  EXPECT_EQ(tail.matching(QStringLiteral("Init: step \"service locator\" failed")).size(), 1);
  // One of the last steps to be started, so its line shows that the sequence went on well past the
  // broken set-up.
  EXPECT_EQ(tail.matching(QStringLiteral("Init: drop alert ok")).size(), 1);
  EXPECT_EQ(tail.matching(QStringLiteral("Splash: services ready")).size(), 1);
}

// Throws, before any task exists, from the one call named `at`: a damaged store
// or a service that is missing fails this way.
class Throwing : public Services {
 public:
  explicit Throwing(QString at) : at_(std::move(at)) {}

// Builds an override that is not itself a coroutine, so its throw leaves the call directly and no
// task is returned. The method's name doubles as the text compared with `at_`: with "restoreVpn",
// that one call throws "damaged restoreVpn" and the others pass through to Services. Methods that
// are const or take an argument do not fit this shape and are written out below.
#define ORV_THROWING(ret, name, call)                                             \
  ret name() override {                                                           \
    if (at_ == QStringLiteral(#name)) throw std::runtime_error("damaged " #name); \
    return call;                                                                  \
  }
  ORV_THROWING(void, setupServiceLocator, Services::setupServiceLocator())
  ORV_THROWING(Task<>, seedDeepLinks, Services::seedDeepLinks())
  ORV_THROWING(Task<>, startAttribution, Services::startAttribution())
  ORV_THROWING(Task<>, startAnalyticsBackend, Services::startAnalyticsBackend())
  ORV_THROWING(void, markAppCheckUnavailable, Services::markAppCheckUnavailable())
  ORV_THROWING(Task<>, logSessionHeader, Services::logSessionHeader())
  ORV_THROWING(Task<>, restoreSession, Services::restoreSession())
  ORV_THROWING(Task<>, restoreVpn, Services::restoreVpn())
  ORV_THROWING(Task<>, settleRemoteConfig, Services::settleRemoteConfig())
  ORV_THROWING(Task<>, startInstallRegistry, Services::startInstallRegistry())
  ORV_THROWING(Task<AppUpdateKind>, checkUpdate, Services::checkUpdate())
  ORV_THROWING(Task<>, prepareVpn, Services::prepareVpn())
  ORV_THROWING(Task<>, refreshSession, Services::refreshSession())
  ORV_THROWING(Task<>, initVpnCubit, Services::initVpnCubit())
  ORV_THROWING(Task<>, startProtectionStats, Services::startProtectionStats())
  ORV_THROWING(Task<>, reapplyAutoProtect, Services::reapplyAutoProtect())
  ORV_THROWING(Task<>, applyDropAlert, Services::applyDropAlert())
  ORV_THROWING(Task<bool>, isConsentAccepted, Services::isConsentAccepted())
  ORV_THROWING(Task<bool>, isOnboardingCompleted, Services::isOnboardingCompleted())
  ORV_THROWING(void, scheduleTrackingRequest, Services::scheduleTrackingRequest())
  ORV_THROWING(Task<>, autoConnect, Services::autoConnect())
  ORV_THROWING(Task<>, startMenuBar, Services::startMenuBar())
#undef ORV_THROWING
  bool isServiceLocatorReady() const override {
    if (at_ == u"isServiceLocatorReady") throw std::runtime_error("damaged isServiceLocatorReady");
    return Services::isServiceLocatorReady();
  }
  bool hasAccount() const override {
    if (at_ == u"hasAccount") throw std::runtime_error("damaged hasAccount");
    return Services::hasAccount();
  }
  bool hasPendingLogin() const override {
    if (at_ == u"hasPendingLogin") throw std::runtime_error("damaged hasPendingLogin");
    return Services::hasPendingLogin();
  }
  bool accountsEnabled() const override {
    if (at_ == u"accountsEnabled") throw std::runtime_error("damaged accountsEnabled");
    return Services::accountsEnabled();
  }
  void track(const QString& event) override {
    if (at_ == u"track") throw std::runtime_error("damaged track");
    Services::track(event);
  }

 private:
  QString at_;
};

// Each entry must match a method name in Throwing exactly. The menu bar's start is left out,
// because without a tray the sequence does not reach it and nothing would fail.
const QStringList kEveryCall = {"setupServiceLocator",
                                "seedDeepLinks",
                                "startAttribution",
                                "startAnalyticsBackend",
                                "markAppCheckUnavailable",
                                "logSessionHeader",
                                "restoreSession",
                                "restoreVpn",
                                "settleRemoteConfig",
                                "startInstallRegistry",
                                "checkUpdate",
                                "prepareVpn",
                                "refreshSession",
                                "initVpnCubit",
                                "startProtectionStats",
                                "reapplyAutoProtect",
                                "applyDropAlert",
                                "track",
                                "isConsentAccepted",
                                "isOnboardingCompleted",
                                "hasPendingLogin",
                                "accountsEnabled",
                                "scheduleTrackingRequest",
                                "autoConnect",
                                "hasAccount",
                                "isServiceLocatorReady"};

// Each failure is one warning line, never the same line twice.
void expectEachFailureOnce(const test_support::LogTail& tail) {
  const QStringList failed = tail.matching(QStringLiteral("failed"));
  // Guards the tests themselves: a misspelt name, or a call that was not reached, would throw
  // nothing and end up here.
  EXPECT_FALSE(failed.isEmpty());
  // The set drops repeated lines, so equal sizes mean no repeats. Two different lines are allowed:
  // hasAccount() is read under "session refresh" and again under "signed in", and both are logged
  // when it throws.
  EXPECT_EQ(QSet<QString>(failed.begin(), failed.end()).size(), failed.size()) << failed.join(u'|').toStdString();
}

TEST(StartupSequenceTest, ACallThatThrowsAnywhereIsLoggedAndCountsAsItsSafeAnswer) {
  for (const QString& at : kEveryCall) {
    SCOPED_TRACE(at.toStdString());
    test_support::LogTail tail;
    Throwing services(at);
    // All four are set so that every listed call is reached: the refresh needs an account,
    // auto-connect needs consent and onboarding, and accountsEnabled() is asked only after a
    // pending login was found.
    services.consent = true;
    services.onboarding = true;
    services.account = true;
    services.pending_login = true;
    FakeClock clock;
    const SplashSnapshot snapshot = runSequence(services, clock);
    EXPECT_EQ(tail.matching(QStringLiteral("Splash: services ready")).size(), 1);
    expectEachFailureOnce(tail);
    // What could not be read counts as not there; the rest is what was stored.
    EXPECT_EQ(snapshot.consent, at != u"isConsentAccepted");
    EXPECT_EQ(snapshot.onboarding, at != u"isOnboardingCompleted");
    // A broken set-up counts too, as the locator never becomes ready and the account is then not
    // asked for.
    EXPECT_EQ(snapshot.signed_in,
              at != u"hasAccount" && at != u"isServiceLocatorReady" && at != u"setupServiceLocator");
    // The answer needs both reads, so a throw from either one gives false.
    EXPECT_EQ(snapshot.pending_login, at != u"hasPendingLogin" && at != u"accountsEnabled");
    // The steps after it still ran.
    EXPECT_EQ(tail.matching(QStringLiteral("drop alert")).size(), 1);
  }
}

TEST(StartupSequenceTest, TheLateLinkCheckAnswersNoWhenAnyReadThrows) {
  // The calls the late check makes. The first four decide its answer and the last one does not.
  for (const char* at : {"isServiceLocatorReady", "accountsEnabled", "isConsentAccepted", "hasPendingLogin",
                         "scheduleTrackingRequest"}) {
    SCOPED_TRACE(at);
    test_support::LogTail tail;
    Throwing services(QString::fromLatin1(at));
    services.consent = true;
    services.pending_login = true;
    // Done by hand, since recheckPendingLogin() expects the locator to be ready and does not set
    // it up.
    services.setupServiceLocator();
    FakeClock clock;
    StartupSequence sequence(services, clock, {});
    const bool late = waitBounded(sequence.recheckPendingLogin());
    // The tracking prompt is a courtesy: the Log In still waits without it.
    EXPECT_EQ(late, QString::fromLatin1(at) == u"scheduleTrackingRequest");
    expectEachFailureOnce(tail);
  }
}

TEST(StartupSequenceTest, RecheckBeforeTheLocatorIsReadyReadsNothing) {
  Services services;
  services.pending_login = true;
  FakeClock clock;
  StartupSequence sequence(services, clock, {});
  // A login is waiting, yet the answer is no: the check stops at the locator.
  EXPECT_FALSE(waitBounded(sequence.recheckPendingLogin()));
  EXPECT_TRUE(services.calls.isEmpty());
  services.setupServiceLocator();
  // Consent is still false here, and the answer is yes all the same, since only an unreadable flag
  // stops the check.
  EXPECT_TRUE(waitBounded(sequence.recheckPendingLogin()));
}

}  // namespace
}  // namespace orv::ui
