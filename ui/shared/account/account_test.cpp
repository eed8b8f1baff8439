/*
 * Runs the account holder and the session repository together over a fake HTTPS identity server,
 * in-process backend functions and a secret store in memory. Rig wires these up and records log
 * lines, published accounts and analytics events for the tests to compare. Delays are measured on
 * a FakeClock and end when a test advances it, while server answers arrive through the real event
 * loop. A test therefore scripts its answers first, starts a task, advances the clock if the task
 * sleeps, and then collects the result with waitBounded.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "ui/shared/account/account_cubit.h"
#include "ui/shared/account/session_repository.h"
#include "ui/shared/data/analytics/analytics.h"
#include "ui/shared/data/device_id.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/testing/fake_https_server.h"
#include "ui/shared/data/testing/memory_secret_store.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpsServer;
using testing::TestPki;

// Made at the first use and shared by every rig: the server is built from it and the client trusts
// its CA. Being static, it outlives the servers that hold its address.
const TestPki& pki() {
  static const TestPki kPki = TestPki::make();
  return kPki;
}

// Pumps the event loop for up to 10 seconds of real time, not of the fake clock. A failed
// ASSERT_TRUE leaves only this helper, so the calling test still runs on.
void spinUntil(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(done());
}

// JWT segments use the URL-safe alphabet without padding, so "{}" becomes "e30" and not "e30=".
QByteArray b64url(const std::string& s) {
  return QByteArray::fromStdString(s).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Builds the reply to a password sign-in. The token has the three dot-separated parts of a JWT: an
// empty header object, the claims, and an empty signature, which is why the string ends in a dot.
QByteArray signInAnswer(const std::string& uid, const std::string& email) {
  nlohmann::ordered_json claims;
  claims["user_id"] = uid;
  claims["email"] = email;
  claims["firebase"] = {{"sign_in_provider", "password"}};
  nlohmann::ordered_json j;
  j["idToken"] = (b64url("{}") + "." + b64url(claims.dump()) + ".").toStdString();
  j["refreshToken"] = "r1";
  j["localId"] = uid;
  j["expiresIn"] = "3600";
  return QByteArray::fromStdString(j.dump());
}

// Half of the fields are inputs a test sets (gates, gate_delay, mint_failure, minted), the others
// record calls. The clock pointer must be set before gate_delay is raised above zero, because the
// delay dereferences it.
struct FakeFunctions final : AccountFunctions {
  Task<DeviceGateAnswer> deviceGate(DeviceGateRequest request) override {
    requests.push_back(request);
    // The answer is picked before the wait, so a slow call keeps its place in the script: a later
    // call takes the next answer even if it finishes first.
    DeviceGateAnswer a = gates.front();
    // The last answer is kept and repeats: with gates {A, B}, three calls get A, B and B. The
    // queue must not be set empty, since front() needs an element.
    if (gates.size() > 1) gates.pop_front();
    // A slow gate answers when the test moves the clock on.
    if (gate_delay > 0ms) co_await sleepFor(*clock, gate_delay);
    co_return a;
  }
  void reportLoginAttempt(QString email, bool success) override { reports.emplace_back(email, success); }
  Task<std::optional<QString>> mintAccountLoginToken() override {
    ++mints;
    co_return QString("web-token");
  }
  Task<Result<>> requestPasswordReset(QString) override { co_return kOk; }
  Task<Result<MintedLogin>> mintAutoLoginToken(QString user_id) override {
    minted_for.push_back(user_id);
    // A set failure wins over `minted`; the user id is recorded either way.
    if (mint_failure) co_return Err{mint_failure};
    co_return Ok<MintedLogin>{minted};
  }

  std::deque<DeviceGateAnswer> gates{DeviceGateAnswer{}};
  Clock* clock = nullptr;
  std::chrono::milliseconds gate_delay{0};
  std::vector<DeviceGateRequest> requests;
  std::vector<std::pair<QString, bool>> reports;
  int mints = 0;
  std::vector<QString> minted_for;
  FailurePtr mint_failure;
  MintedLogin minted;
};

struct FakeUsers final : UserDocumentReader {
  Task<Result<std::optional<int>>> deviceCount(QString) override { co_return Ok<std::optional<int>>{count}; }
  // Left empty, the read still succeeds and says that no count is known, which is not the same as
  // a failure.
  std::optional<int> count;
};

struct FakeWeb final : WebAccount {
  Task<Result<>> deleteAccount() override {
    if (failure) co_return Err{failure};
    co_return kOk;
  }
  // Null lets the deletion succeed; a test may change it between two attempts on the same rig.
  FailurePtr failure;
};

// The values in memory, unreadable while `locked` is set (a keyring whose
// unlock was declined).
class LockableStore final : public SecretStore {
 public:
  // Both pointers are shared with the rig, so a test can edit the values or turn the lock after
  // the store was made, and the next access sees it.
  LockableStore(std::shared_ptr<std::map<QString, QString>> values, std::shared_ptr<bool> locked)
      : memory_(std::move(values)), locked_(std::move(locked)) {}
  std::optional<QString> read(const QString& key) override {
    check();
    return memory_.read(key);
  }
  void write(const QString& key, const QString& value) override {
    check();
    memory_.write(key, value);
  }
  void remove(const QString& key) override {
    check();
    memory_.remove(key);
  }

 private:
  // Throws instead of answering nullopt, so that a locked store can be told from an empty one.
  // Read, write and remove all call it before they touch the values.
  void check() const {
    if (*locked_) throw std::runtime_error("the keyring is locked");
  }
  testing::MemorySecretStore memory_;
  std::shared_ptr<bool> locked_;
};

// The session repository over the identity client against the HTTPS fake,
// with the backend functions faked in process.
struct Rig {
  // Builds from the bottom up, as each layer takes references to the one below: storage, then
  // device ids and the identity client, then the repository. Several lambdas capture this, so a
  // rig has to stay at the address where it was built.
  Rig() {
    storage = std::make_unique<SecureStorageService>(
        [v = values, l = locked] { return std::make_unique<LockableStore>(v, l); }, sink(), std::nullopt, 0ms);
    (*values)["device_id"] = "dev-1";
    functions.clock = &clock;
    device_ids = std::make_unique<DeviceIdRepositoryImpl>(*storage);
    auth = std::make_unique<FirebaseAuthRestClient>(
        *storage, clock, IdentityEndpoints{server.root() + "/v1", server.root() + "/tv1", "k"},
        HttpsClient::Options{HttpLimits{}, {pki().ca}}, sink());
    sessions = std::make_unique<SessionRepository>(SessionRepository::Deps{
        *auth, users, functions, web, *storage, *device_ids, "1.2.3 (45)", "Debian 12", clock, sink()});
    // No context object limits this connection; it ends with the repository, which is destroyed
    // before the vector it fills.
    QObject::connect(sessions.get(), &SessionRepository::accountChanged,
                     [this](const std::optional<Account>& a) { published.push_back(a); });
  }
  LogSink sink() {
    return [this](const QString& m, const LogExtras&) { log.push_back(m); };
  }
  // The holder keeps references into the rig and must go first. Tests get this by declaring the
  // rig before the cubit, as locals are destroyed in reverse order.
  std::unique_ptr<AccountCubit> cubit() {
    AccountCubitDeps deps{*sessions,
                          clock,
                          [this]() -> Task<> {
                            // Counted before the sleep, so a test can see that the stop has begun
                            // while the action is still waiting. Sign-out and deletion then stay
                            // suspended until the clock moves on by a second.
                            ++disconnects;
                            // The tunnel takes a second to stop.
                            co_await sleepFor(clock, 1s);
                          },
                          [this](const AnalyticsEvent& e) {
                            // Flattens an event to one comparable line, the name followed by
                            // key=value pairs, as in "session_ended reason=deviceLimit". Strings
                            // go in bare; other values are written as JSON.
                            QString line = e.name;
                            for (const auto& [k, v] : e.params.items()) {
                              line += " " + QString::fromStdString(k) + "=" +
                                      QString::fromStdString(v.is_string() ? v.get<std::string>() : v.dump());
                            }
                            events.push_back(line);
                          },
                          [this]() -> Task<bool> {
                            ++mails;
                            co_return mail_opens;
                          },
                          [this] { return accounts_enabled; },
                          "help@example.org",
                          sink()};
    return std::make_unique<AccountCubit>(std::move(deps));
  }
  // Handles what is pending in the event loop and returns without waiting for more; spinUntil is
  // the one to use for an answer that has yet to arrive.
  void settle() { QCoreApplication::processEvents(); }

  FakeHttpsServer server{&pki()};
  FakeClock clock;
  std::shared_ptr<std::map<QString, QString>> values = std::make_shared<std::map<QString, QString>>();
  std::shared_ptr<bool> locked = std::make_shared<bool>(false);
  std::vector<QString> log;
  std::vector<std::optional<Account>> published;
  std::vector<QString> events;
  int disconnects = 0;
  int mails = 0;
  bool mail_opens = true;
  bool accounts_enabled = true;
  FakeFunctions functions;
  FakeUsers users;
  FakeWeb web;
  // These four stand last and in order of dependence: destruction runs backwards, so the
  // repository goes first and the storage last, while the fakes, clock and server above still
  // exist.
  std::unique_ptr<SecureStorageService> storage;
  std::unique_ptr<DeviceIdRepositoryImpl> device_ids;
  std::unique_ptr<FirebaseAuthRestClient> auth;
  std::unique_ptr<SessionRepository> sessions;
};

TEST(Account, SignInThenEvictionOnResumeThenThrottle) {
  Rig rig;
  rig.server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1", "a@b.c")});
  // The leading false means different things by request: at sign-in the person still gets in, with
  // 2 devices, while on the later refresh the same false evicts this device.
  rig.functions.gates = {DeviceGateAnswer{false, std::nullopt, 2}, DeviceGateAnswer{false, std::nullopt, 6}};
  auto cubit = rig.cubit();
  std::vector<AccountState> states;
  auto sub = cubit->listen([&](const AccountState&, const AccountState& s) { states.push_back(s); });

  const auto signed_in = waitBounded(rig.sessions->signIn("  a@b.c ", "pw"));
  ASSERT_TRUE(signed_in.ok());
  // The 2 comes from the gate's answer. No scripted answer holds a limit, so the 5 is the one an
  // account has when none is given.
  EXPECT_EQ(signed_in.ok()->value, (Account{"user-1", "a@b.c", 5, 2}));
  EXPECT_EQ(rig.functions.requests[0].is_login, true);
  EXPECT_EQ(rig.functions.requests[0].device_id, "dev-1");
  EXPECT_EQ(rig.functions.requests[0].platform, "linux");
  EXPECT_EQ(rig.functions.reports, (std::vector<std::pair<QString, bool>>{{"a@b.c", true}}));
  EXPECT_TRUE(rig.server.requestsTo("/v1/accounts:signInWithPassword")[0].body.startsWith(R"({"email":"a@b.c",)"));
  rig.settle();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().account, (Account{"user-1", "a@b.c", 5, 2}));
  states.clear();

  waitBounded(cubit->refreshOnResume());
  rig.settle();
  // The eviction arrives as two separate changes: first the account goes, then the reason is set.
  // A listener thus sees a signed-out state before it learns why.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], (AccountState{std::nullopt, std::nullopt, false}));
  EXPECT_EQ(states[1], (AccountState{std::nullopt, SessionEndReason::kDeviceLimit, false}));
  EXPECT_FALSE(rig.values->count("account"));
  EXPECT_FALSE(rig.values->count("firebase_session"));
  EXPECT_EQ(rig.events, std::vector<QString>{"session_ended reason=deviceLimit"});
  // Once the reason is cleared, nothing of the ended session is left and the state equals a newly
  // made one.
  cubit->sessionEndHandled();
  EXPECT_EQ(cubit->state(), (AccountState{}));

  const std::vector<QString> want = {
      "Q4Q-1702 auth: signInWithPassword ok, uid=user-1 anonymous=false",
      "Q4Q-1702 session: signed in (password), devices=2",
      "Account: signed in, devices 2/5",
      "Q4Q-1702: foreground — refreshing the account",
      "Q4Q-1702 session: device evicted by the device gate",
      "Q4Q-1702 auth: sign-out uid=user-1",
      "Account: signed out",
      "Account: session ended by the app: deviceLimit",
  };
  // Keeps only the wanted lines, in the order logged. Further log lines do not disturb the
  // comparison, but a wanted line that is missing, repeated or out of order does.
  std::vector<QString> got;
  for (const QString& l : rig.log) {
    if (std::find(want.begin(), want.end(), l) != want.end()) got.push_back(l);
  }
  EXPECT_EQ(got, want);

  // Signed out: resumes refresh nothing, and do not count as a refresh.
  waitBounded(cubit->refreshOnResume());
  // The two requests are the sign-in and the one refresh that evicted the device.
  EXPECT_EQ(rig.functions.requests.size(), 2u);
}

TEST(Account, ResumesRefreshAtMostEveryFiveMinutes) {
  Rig rig;
  rig.server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1", "a@b.c")});
  auto cubit = rig.cubit();
  ASSERT_TRUE(waitBounded(rig.sessions->signIn("a@b.c", "pw")).ok());
  rig.settle();
  // Sign-in asks the gate too, so the refreshes are counted from here and not from zero.
  const size_t after_sign_in = rig.functions.requests.size();
  waitBounded(cubit->refreshOnResume());
  rig.clock.advance(4min);
  waitBounded(cubit->refreshOnResume());
  EXPECT_EQ(rig.functions.requests.size(), after_sign_in + 1);
  // Now 4 + 1 = 5 minutes have passed since the first refresh, which is exactly enough. The
  // refused resume at 4 minutes did not restart the count.
  rig.clock.advance(1min);
  waitBounded(cubit->refreshOnResume());
  EXPECT_EQ(rig.functions.requests.size(), after_sign_in + 2);
}

TEST(Account, BannedSignInLeavesNothingBehind) {
  Rig rig;
  rig.server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1", "a@b.c")});
  // The second field is the reason of a ban. The identity server has accepted the password by the
  // time the gate refuses, so the session obtained in between must be dropped again.
  rig.functions.gates = {DeviceGateAnswer{false, QString("fraud"), std::nullopt}};
  const auto result = waitBounded(rig.sessions->signIn("a@b.c", "pw"));
  ASSERT_TRUE(result.err());
  // The failure's text leaves out the reason for the ban; "fraud" appears only in the log line
  // checked below.
  EXPECT_EQ(result.err()->failure->toString(), "AccessBlockedFailure(access blocked)");
  EXPECT_FALSE(rig.sessions->currentAccount());
  EXPECT_FALSE(rig.values->count("account"));
  EXPECT_FALSE(rig.values->count("firebase_session"));
  EXPECT_TRUE(std::count(rig.log.begin(), rig.log.end(),
                         "Q4Q-2025 session: sign-in (password) refused — access blocked (fraud)"));
}

TEST(Account, RestorePublishesTheCachedAccountOfTheSameUserOnly) {
  struct Case {
    const char* cached;
    Account want;
  };
  // The stored session decides who the user is. A cached account with another id is ignored,
  // leaving an empty e-mail, the limit 5 and 0 devices. One with the same id is taken whole, with
  // 9 and 4. A number in place of the e-mail must not make the restore fail.
  const Case cases[] = {
      {R"({"id":"other","email":"o@b.c","device_limit":9,"devices_used":4})", {"user-1", "", 5, 0}},
      {R"({"id":"user-1","email":"c@b.c","device_limit":9,"devices_used":4})", {"user-1", "c@b.c", 9, 4}},
      {R"({"id":"user-1","email":3})", {"user-1", "", 5, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cached);
    Rig rig;
    (*rig.values)["firebase_session"] = R"({"uid":"user-1","refresh_token":"r","is_anonymous":false})";
    (*rig.values)["account"] = c.cached;
    waitBounded(rig.sessions->restore());
    EXPECT_EQ(rig.sessions->currentAccount(), c.want);
    // Restoring works from storage alone, so the account can show without a network.
    EXPECT_TRUE(rig.server.requests().empty());
  }
}

TEST(Account, RevokedRegisteredSessionSignsOutThenReportsExpiry) {
  Rig rig;
  rig.server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1", "a@b.c")});
  rig.server.on("/tv1/token", {400, R"({"error":{"message":"INVALID_REFRESH_TOKEN"}})"});
  auto cubit = rig.cubit();
  std::vector<AccountState> states;
  auto sub = cubit->listen([&](const AccountState&, const AccountState& s) { states.push_back(s); });
  ASSERT_TRUE(waitBounded(rig.sessions->signIn("a@b.c", "pw")).ok());
  rig.settle();
  states.clear();
  // Scripted so that an anonymous sign-up following the loss of the registered session finds an
  // answer.
  rig.server.on("/v1/accounts:signUp", {200, signInAnswer("anon", "")});
  // Forces a new token although the present one has not run out; the 400 scripted for the token
  // route then tells the client that its session was revoked.
  waitBounded(rig.auth->idToken(true));
  rig.settle();
  rig.settle();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_FALSE(states[0].account);
  EXPECT_EQ(states[1].session_ended, SessionEndReason::kExpired);
  EXPECT_FALSE(rig.values->count("account"));
}

TEST(Account, FailedDeletionKeepsTheAccount) {
  Rig rig;
  rig.server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1", "a@b.c")});
  rig.web.failure = Failure::network(QStringLiteral("connectionError"));
  auto cubit = rig.cubit();
  ASSERT_TRUE(waitBounded(rig.sessions->signIn("a@b.c", "pw")).ok());
  rig.settle();
  // The task runs at once up to the tunnel's wait, so the busy flag is already set when the call
  // returns.
  auto first = cubit->deleteAccount();
  EXPECT_TRUE(cubit->state().is_deleting_account);
  EXPECT_FALSE(waitBounded(cubit->deleteAccount()));  // refused while one runs
  rig.clock.advance(1s);
  EXPECT_FALSE(waitBounded(std::move(first)));
  // Still one: the refused second call returned before it reached the tunnel.
  EXPECT_EQ(rig.disconnects, 1);
  EXPECT_TRUE(cubit->state().isSignedIn());
  EXPECT_FALSE(cubit->state().is_deleting_account);
  EXPECT_TRUE(rig.values->count("account"));
  EXPECT_EQ(rig.events.back(), "account_delete_failed reason=network");

  rig.web.failure = nullptr;
  // A second attempt is possible only because the failed one cleared the busy flag.
  auto second = cubit->deleteAccount();
  rig.clock.advance(1s);
  EXPECT_TRUE(waitBounded(std::move(second)));
  rig.settle();
  EXPECT_FALSE(cubit->state().isSignedIn());
  EXPECT_EQ(rig.events.back(), "account_deleted");
}

TEST(Account, DeletionFailuresCarryTheAnalyticsReason) {
  struct Case {
    FailurePtr failure;
    QString event;
  };
  // A server failure carries its status into the reason, so 503 gives "server_503"; the other two
  // are named by their kind alone.
  const std::vector<Case> cases{
      {Failure::server(QStringLiteral("deleteAccount 503"), 503), "account_delete_failed reason=server_503"},
      {Failure::unauthorized(QStringLiteral("deleteAccount 401")), "account_delete_failed reason=unauthorized"},
      {Failure::accountNotFound(QStringLiteral("gone")), "account_delete_failed reason=account_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event.toStdString());
    Rig rig;
    rig.server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1", "a@b.c")});
    rig.web.failure = c.failure;
    auto cubit = rig.cubit();
    ASSERT_TRUE(waitBounded(rig.sessions->signIn("a@b.c", "pw")).ok());
    auto deletion = cubit->deleteAccount();
    // The deletion sleeps on the fake clock, so time has to move before waitBounded can see it
    // finish.
    rig.clock.advance(1s);
    EXPECT_FALSE(waitBounded(std::move(deletion)));
    EXPECT_EQ(rig.events.back(), c.event);
    EXPECT_EQ(rig.log.back(), "Q4Q-1702: account not deleted: " + c.failure->toString());
  }
}

TEST(Account, SignOutStopsTheTunnelBeforeTheSessionEnds) {
  Rig rig;
  rig.server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1", "a@b.c")});
  auto cubit = rig.cubit();
  ASSERT_TRUE(waitBounded(rig.sessions->signIn("a@b.c", "pw")).ok());
  rig.settle();
  // Started but not awaited: the task is now suspended inside the tunnel's stop, which lets the
  // next two checks look at the state halfway through.
  auto out = cubit->signOut();
  EXPECT_EQ(rig.disconnects, 1);
  EXPECT_TRUE(rig.sessions->currentAccount());  // still signed in while the tunnel stops
  rig.clock.advance(1s);
  waitBounded(std::move(out));
  rig.settle();
  EXPECT_FALSE(rig.sessions->currentAccount());
  EXPECT_FALSE(cubit->state().isSignedIn());
  EXPECT_EQ(rig.events.back(), "logout");
}

TEST(Account, ContactSupportReportsWhetherAMailAppOpened) {
  for (bool opens : {true, false}) {
    Rig rig;
    rig.mail_opens = opens;
    auto cubit = rig.cubit();
    EXPECT_EQ(waitBounded(cubit->contactSupport()), opens);
    EXPECT_EQ(rig.mails, 1);
    // The event reports the outcome as "mail" or "copied", following the flag that the mail
    // function returned.
    EXPECT_EQ(rig.events,
              std::vector<QString>{opens ? "support_contact result=mail" : "support_contact result=copied"});
    EXPECT_EQ(rig.log.back(), opens ? "Q4Q-2025 access blocked: contact support → mail app"
                                    : "Q4Q-2025 access blocked: contact support → no mail app, address copied");
    EXPECT_EQ(cubit->supportEmail(), "help@example.org");
    cubit->registerBannerTapped();
    EXPECT_EQ(rig.events.back(), "register_banner_tap");
  }
}

TEST(Account, AClosedHolderFollowsTheSessionNoMore) {
  Rig rig;
  rig.server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1", "a@b.c")});
  auto cubit = rig.cubit();
  // Closed before the sign-in, so its signal finds no handler. The missing log line below proves
  // this, as the handler logs before it changes the state.
  cubit->close();
  ASSERT_TRUE(waitBounded(rig.sessions->signIn("a@b.c", "pw")).ok());
  rig.settle();
  EXPECT_FALSE(cubit->state().isSignedIn());
  for (const QString& line : rig.log) EXPECT_FALSE(line.startsWith("Account: signed in")) << line.toStdString();
}

TEST(Account, AccountsAreOnUnlessSwitchedOff) {
  Rig rig;
  auto cubit = rig.cubit();
  EXPECT_TRUE(cubit->accountsEnabled());
  // The switch is asked on each call, so a change takes effect on a holder that already exists.
  rig.accounts_enabled = false;
  EXPECT_FALSE(cubit->accountsEnabled());
}

// Unlike the password reply this one has no user id of its own, so the client has to take it from
// the token's user_id claim.
QByteArray customTokenAnswer(const std::string& uid, const std::string& email) {
  nlohmann::ordered_json claims;
  claims["user_id"] = uid;
  claims["email"] = email;
  claims["firebase"] = {{"sign_in_provider", "custom"}};
  nlohmann::ordered_json j;  // no "localId", as the service answers
  j["idToken"] = (b64url("{}") + "." + b64url(claims.dump()) + ".").toStdString();
  j["refreshToken"] = "r1";
  j["expiresIn"] = "3600";
  return QByteArray::fromStdString(j.dump());
}

TEST(Account, AutoLoginFromALink) {
  // The last four fields are what is expected. An e-mail is handed back only in the case where
  // minting worked and the sign-in failed; an attempt is reported only where the sign-in worked
  // and the e-mail is not empty.
  struct Case {
    const char* name;
    FailurePtr mint_failure;
    MintedLogin minted;
    FakeAnswer sign_in;
    bool signed_in;
    std::optional<FailureKind> failure;
    std::optional<QString> email;
    std::vector<std::pair<QString, bool>> reports;
  };
  const Case cases[] = {
      {"not minted",
       Failure::notFound("mintAutoLoginToken: no such account"),
       {},
       {},
       false,
       FailureKind::kNotFound,
       std::nullopt,
       {}},
      {"signed in",
       nullptr,
       {"a@b.c", "ct"},
       {200, customTokenAnswer("user-7", "a@b.c")},
       true,
       std::nullopt,
       std::nullopt,
       {{"a@b.c", true}}},
      {"no e-mail", nullptr, {"", "ct"}, {200, customTokenAnswer("user-7", "")}, true, std::nullopt, std::nullopt, {}},
      {"sign-in fails",
       nullptr,
       {"a@b.c", "ct"},
       {400, R"({"error":{"message":"INVALID_CUSTOM_TOKEN"}})"},
       false,
       FailureKind::kUnauthorized,
       "a@b.c",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.functions.mint_failure = c.mint_failure;
    rig.functions.minted = c.minted;
    rig.server.on("/v1/accounts:signInWithCustomToken", c.sign_in);
    const AutoLoginOutcome outcome = waitBounded(rig.sessions->autoLogin("user-7"));
    EXPECT_EQ(outcome.signed_in, c.signed_in);
    EXPECT_EQ(outcome.failure ? std::optional(outcome.failure->kind()) : std::nullopt, c.failure);
    EXPECT_EQ(outcome.email, c.email);
    EXPECT_EQ(rig.functions.reports, c.reports);
    EXPECT_EQ(rig.functions.minted_for, std::vector<QString>{"user-7"});
    // Without a minted token there is nothing to sign in with, so the identity server must not be
    // asked.
    EXPECT_EQ(rig.server.requestsTo("/v1/accounts:signInWithCustomToken").size(), c.mint_failure ? 0u : 1u);
    EXPECT_EQ(rig.sessions->currentAccount().has_value(), c.signed_in);
    if (c.signed_in) {
      EXPECT_EQ(rig.sessions->currentAccount()->id, "user-7");
    }
    EXPECT_EQ(rig.log.front(), "Q4Q-1704 session: auto-login → mintAutoLoginToken (id kind=uid, anonymous=null)");
  }
}

TEST(Account, RestoreWaitsThreeSecondsForAnAnonymousSignUp) {
  Rig rig;
  FakeAnswer slow{200, signInAnswer("anon-1", "")};
  // The server keeps this answer back until release(), so the sign-up stays pending however far
  // the clock moves.
  slow.hold = true;
  rig.server.on("/v1/accounts:signUp", slow);
  auto restore = rig.sessions->restore();
  // The clock may move only once the request has reached the server; this makes sure the sign-up
  // is really under way.
  spinUntil([&] { return !rig.server.requestsTo("/v1/accounts:signUp").empty(); });
  rig.clock.advance(3s);
  waitBounded(std::move(restore));
  EXPECT_EQ(rig.log.back(), "Q4Q-1702 session: anonymous sign-up still pending after 3s, continuing");
  EXPECT_FALSE(rig.auth->session());
  rig.server.release();
  // The sign-up was not cancelled when restore gave up waiting: its session still arrives, but an
  // anonymous user is never published as an account.
  spinUntil([&] { return rig.auth->session().has_value(); });
  rig.settle();
  EXPECT_TRUE(rig.published.empty());
  EXPECT_FALSE(rig.sessions->currentAccount());
}

TEST(Account, RefreshRunsTheGateForARegisteredAccountOnly) {
  Rig rig;
  (*rig.values)["firebase_session"] = R"({"uid":"anon","refresh_token":"r","is_anonymous":true})";
  waitBounded(rig.sessions->restore());
  const auto anonymous = waitBounded(rig.sessions->refresh());
  ASSERT_TRUE(anonymous.err());
  EXPECT_EQ(anonymous.err()->failure->toString(), "UnauthorizedFailure(no registered account)");
  // An anonymous session is turned away before the gate is asked.
  EXPECT_TRUE(rig.functions.requests.empty());

  rig.server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1", "a@b.c")});
  // Used when the gate's answer has no device count, as is the case with the default one for this
  // sign-in.
  rig.users.count = 2;
  ASSERT_TRUE(waitBounded(rig.sessions->signIn("a@b.c", "pw")).ok());
  EXPECT_EQ(rig.sessions->currentAccount()->devices_used, 2);  // the gate gave no count
  rig.functions.gates = {DeviceGateAnswer{true, std::nullopt, 3}};
  const auto refreshed = waitBounded(rig.sessions->refresh());
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(refreshed.ok()->value.devices_used, 3);
  EXPECT_EQ(rig.functions.requests.back().is_login, false);
  // The refreshed account is written back to storage, so the next start shows 3 devices and not 2.
  EXPECT_EQ(accountFromJson(rig.values->at("account")), refreshed.ok()->value);

  // A ban found on a refresh ends a running session, just as it stops a new sign-in.
  rig.functions.gates = {DeviceGateAnswer{false, QString("abuse"), std::nullopt}};
  const auto banned = waitBounded(rig.sessions->refresh());
  ASSERT_TRUE(banned.err());
  EXPECT_EQ(banned.err()->failure->kind(), FailureKind::kAccessBlocked);
  EXPECT_FALSE(rig.sessions->currentAccount());
}

TEST(Account, ALateGateAnswerLeavesANewerAccountAlone) {
  Rig rig;
  auto cubit = rig.cubit();
  rig.server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1", "a@b.c")});
  // Two answers for one path are served in turn: the first sign-in becomes user-1, the second
  // user-2.
  rig.server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-2", "b@b.c")});
  // Sign-in of user-1, its refresh (evicted, but slow), sign-in of user-2.
  rig.functions.gates = {DeviceGateAnswer{}, DeviceGateAnswer{false, std::nullopt, std::nullopt}, DeviceGateAnswer{}};
  ASSERT_TRUE(waitBounded(rig.sessions->signIn("a@b.c", "pw")).ok());

  rig.functions.gate_delay = 10s;
  auto refreshing = rig.sessions->refresh();
  // The refresh read its delay when it started, so this reset leaves it waiting 10 seconds while
  // the next sign-in is answered at once.
  rig.functions.gate_delay = 0ms;
  rig.sessions->signOut();
  ASSERT_TRUE(waitBounded(rig.sessions->signIn("b@b.c", "pw")).ok());
  // Only now does the eviction meant for user-1 arrive, with user-2 signed in. It must not touch
  // the account in memory, the stored account or the stored session, all checked below.
  rig.clock.advance(10s);
  const auto refreshed = waitBounded(std::move(refreshing));
  rig.settle();

  ASSERT_TRUE(refreshed.err());
  EXPECT_EQ(refreshed.err()->failure->toString(), "UnauthorizedFailure(session ended during refresh)");
  ASSERT_TRUE(rig.sessions->currentAccount());
  EXPECT_EQ(rig.sessions->currentAccount()->id, "user-2");
  EXPECT_EQ(accountFromJson(rig.values->at("account"))->id, "user-2");
  EXPECT_EQ(FirebaseSession::fromJson(rig.values->at("firebase_session")).uid, "user-2");
  // The person now signed in must not be told that a session ended.
  EXPECT_FALSE(cubit->state().session_ended);
  EXPECT_TRUE(std::count(rig.log.begin(), rig.log.end(),
                         "Q4Q-1702 session: device gate answered for a session that is gone, ignored"));
}

TEST(Account, WebLoginTokenNeedsAnAccount) {
  Rig rig;
  EXPECT_EQ(waitBounded(rig.sessions->webLoginToken()), std::nullopt);
  // With no account the token is not even requested, and the caller gets an empty result instead
  // of an error.
  EXPECT_EQ(rig.functions.mints, 0);
  EXPECT_EQ(rig.log.back(), "Q4Q-1704 session: no account → the site opens signed out");
}

// A keyring that could not be read at start-up is asked again when the
// person comes back to the window; the stored account then shows.
TEST(Account, ALockedStoreAtStartUpIsAskedAgainOnTheNextReturn) {
  Rig rig;
  (*rig.values)["firebase_session"] = R"({"uid":"u-1","refresh_token":"r","is_anonymous":false})";
  (*rig.values)["account"] = R"({"id":"u-1","email":"a@b.c","device_limit":5,"devices_used":2})";
  *rig.locked = true;
  auto cubit = rig.cubit();
  waitBounded(rig.sessions->restore());
  EXPECT_FALSE(rig.sessions->currentAccount());
  waitBounded(cubit->refreshOnResume());  // still locked: nothing is made up
  EXPECT_FALSE(rig.sessions->currentAccount());
  // An empty store would lead restore to an anonymous sign-up. A locked one must not, or a new
  // user could take the place of the stored one.
  EXPECT_TRUE(rig.server.requests().empty());

  *rig.locked = false;
  // The first return did not count against the five-minute limit, as no account was signed in; so
  // this one asks the store again straight away.
  waitBounded(cubit->refreshOnResume());
  EXPECT_EQ(rig.sessions->currentAccount(), (Account{"u-1", "a@b.c", 5, 2}));
  EXPECT_TRUE(rig.server.requests().empty());
  EXPECT_TRUE(rig.functions.requests.empty());  // restored from the cache, not signed in anew
}

// A sign-in while protected storage cannot be read still goes through the
// device gate (a ban is not passed by), with an id of this launch alone that
// is never stored over the person's own.
TEST(Account, ASignInWhileTheStoreIsUnavailableStillAsksTheDeviceGate) {
  Rig rig;
  *rig.locked = true;
  rig.server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1", "a@b.c")});
  rig.functions.gates = {DeviceGateAnswer{false, QString("fraud"), std::nullopt}};
  const auto result = waitBounded(rig.sessions->signIn("a@b.c", "pw"));
  ASSERT_EQ(rig.functions.requests.size(), 1u);
  const QString id = rig.functions.requests[0].device_id;
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36);
  EXPECT_NE(id, "dev-1");
  ASSERT_TRUE(result.err());
  EXPECT_EQ(result.err()->failure->kind(), FailureKind::kAccessBlocked);
  EXPECT_FALSE(rig.sessions->currentAccount());

  *rig.locked = false;
  // The substitute id was neither written nor remembered: once the store opens, the stored id is
  // read and used.
  EXPECT_EQ(waitBounded(rig.device_ids->deviceId()), QString("dev-1"));
  EXPECT_EQ(rig.values->count("firebase_session"), 0u);  // the refused sign-in left nothing behind
}

}  // namespace
}  // namespace orv::ui
