/*
 * Tests the identity client, and the HTTPS client beneath it, against a scripted server on
 * loopback. A test registers answers by path, builds a Rig that joins a client to that server, a
 * fake clock and in-memory storage, and often seeds a session through store(). It then awaits a
 * call and checks the requests received, the stored text, the log and the revoked signals. Answers
 * marked `hold` stay back until server.release(), which fixes the order of overlapping calls.
 * Token age comes from the seeded expiry, so no test waits for a token to grow old.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "ui/shared/data/https_client.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/testing/fake_https_server.h"
#include "ui/shared/data/testing/memory_secret_store.h"

namespace orv::ui {
namespace {

using testing::FakeAnswer;
using testing::FakeHttpsServer;
using testing::TestPki;
using namespace std::chrono_literals;

// Goes out in request URLs as "?key=", and the error tests search the log for it, so it must be a
// text that would not occur there by chance.
constexpr const char* kKey = "AIzaTESTKEY000000000000000000000000001";  // 39 characters

// Made once and shared, so that the certificate a server presents comes from the same authority
// that the clients are told to trust.
const TestPki& pki() {
  static const TestPki kPki = TestPki::make();
  return kPki;
}

// Turns the event loop until the condition holds, for at most ten seconds. A failed ASSERT here
// leaves only this helper, and the calling test continues. The condition runs many times, so it
// must have no side effects.
void spinUntil(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(done());
}

QByteArray b64url(const std::string& s) {
  return QByteArray::fromStdString(s).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// An unsigned token with the identity service's claim layout.
QByteArray jwt(const std::string& uid, const std::string& provider, const std::string& email = {}) {
  // Equal arguments give an identical text, since ordered_json keeps insertion order and no time
  // or random part goes in. Tests can therefore build the expected token again and compare it.
  nlohmann::ordered_json claims;
  claims["user_id"] = uid;
  claims["sub"] = uid;
  claims["firebase"] = {{"sign_in_provider", provider}};
  if (!email.empty()) claims["email"] = email;
  return b64url(R"({"alg":"none"})") + "." + b64url(claims.dump()) + ".";
}

// The sign-in service spells its fields in camel case, while the token service answered by
// tokenAnswer() uses underscores; the client has to read both.
QByteArray signInAnswer(const std::string& uid, const std::string& provider, const std::string& refresh = "r1",
                        bool with_local_id = true) {
  nlohmann::ordered_json j;
  j["idToken"] = jwt(uid, provider).toStdString();
  j["refreshToken"] = refresh;
  if (with_local_id) j["localId"] = uid;
  j["expiresIn"] = "3600";
  return QByteArray::fromStdString(j.dump());
}

// The refresh token here is "r2" while store() seeds "r1", so a test can see that the client took
// over the new one. `expires_in` is raw JSON because the lifetime may come as text or as a number.
QByteArray tokenAnswer(const std::string& uid, const std::string& provider, const nlohmann::json& expires_in = "3600") {
  nlohmann::ordered_json j;
  j["id_token"] = jwt(uid, provider).toStdString();
  j["refresh_token"] = "r2";
  j["expires_in"] = expires_in;
  return QByteArray::fromStdString(j.dump());
}

// The message is pasted into the JSON unescaped, so it must contain no quotes or backslashes.
QByteArray errorBody(const std::string& message) {
  return QByteArray::fromStdString(R"({"error":{"code":400,"message":")" + message + R"("}})");
}

// A client against the fake server, with storage in memory and the log kept.
struct Rig {
  // The lambdas below capture `this`, so a Rig must stay at the address where it was built. With
  // `trust` false the client is not given the test authority, and the TLS handshake with the fake
  // server fails.
  explicit Rig(FakeHttpsServer& server, HttpLimits limits = {}, bool trust = true) {
    // The factory holds a copy of the shared pointer, so the store and the test work on the same
    // map: a test can seed `values` directly and later read what the client saved.
    storage = std::make_unique<SecureStorageService>(
        [v = values] { return std::make_unique<testing::MemorySecretStore>(v); },
        [this](const QString& m, const LogExtras& e) { log.push_back(m + (e.error ? " | " + *e.error : "")); });
    HttpsClient::Options http{limits, {}};
    if (trust) http.extra_authorities = {pki().ca};
    client = std::make_unique<FirebaseAuthRestClient>(
        *storage, clock, IdentityEndpoints{server.root() + "/v1", server.root() + "/tv1", kKey}, http,
        [this](const QString& m, const LogExtras& e) { log.push_back(m + (e.error ? " | " + *e.error : "")); });
    QObject::connect(client.get(), &FirebaseAuthRestClient::revoked, [this](bool r) { revoked.push_back(r); });
  }

  // A stored session whose token expires `left` from now.
  void store(const QString& uid, bool anonymous, std::chrono::seconds left) {
    // Writes to the map behind the client's back and then has the client load it. The client wants
    // more than five minutes of life left, so 240s already makes a stale token and 360s a fresh
    // one.
    FirebaseSession s{uid,
                      "r1",
                      anonymous,
                      std::nullopt,
                      QString(jwt(uid.toStdString(), anonymous ? "anonymous" : "password")),
                      clock.now() + left};
    (*values)["firebase_session"] = s.toJson();
    // Tests use the session straight after store() without awaiting anything, so they depend on
    // restore() being done by then with this in-memory store.
    client->restore();
  }

  // Declaration order matters: members are destroyed in reverse, so the client goes first, while
  // the storage, log and clock it refers to still exist.
  FakeClock clock;
  std::shared_ptr<std::map<QString, QString>> values = std::make_shared<std::map<QString, QString>>();
  std::vector<QString> log;
  std::vector<bool> revoked;
  std::unique_ptr<SecureStorageService> storage;
  std::unique_ptr<FirebaseAuthRestClient> client;
};

// With 240s left the token is stale for both calls. The held answer keeps the first refresh open,
// so the second call has to join it instead of sending its own request.
TEST(IdentityClient, ConcurrentStaleCallsShareOneRefresh) {
  FakeHttpsServer server(&pki());
  FakeAnswer answer{200, tokenAnswer("user-1", "password")};
  answer.hold = true;
  server.on("/tv1/token", answer);
  Rig rig(server);
  rig.store("user-1", false, 240s);

  auto first = rig.client->idToken();
  auto second = rig.client->idToken();
  // Waits until the request has reached the server; release() then lets the held answer go.
  spinUntil([&] { return server.requestsTo("/tv1/token").size() == 1; });
  server.release();
  const auto a = waitBounded(std::move(first));
  const auto b = waitBounded(std::move(second));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a, b);
  EXPECT_EQ(*a, QString(jwt("user-1", "password")));
  // Counted again after both calls have ended, since a second refresh could have followed the
  // first.
  const auto requests = server.requestsTo("/tv1/token");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, QByteArray("/tv1/token?key=") + kKey);
  EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=r1");
  EXPECT_TRUE(requests[0].head.contains("Content-Type: application/x-www-form-urlencoded"));
  EXPECT_EQ(rig.client->session()->refresh_token, "r2");
}

TEST(IdentityClient, TokenIsRefreshedOnlyWhenStaleOrForced) {
  struct Case {
    std::chrono::seconds left;
    bool force;
    size_t requests;
  };
  // The limit lies at 300 seconds: 240 is below it and causes one request, 360 is above it and
  // causes none unless forced.
  for (const Case c : {Case{240s, false, 1}, Case{360s, false, 0}, Case{360s, true, 1}}) {
    SCOPED_TRACE(c.left.count());
    FakeHttpsServer server(&pki());
    server.on("/tv1/token", {200, tokenAnswer("user-1", "password")});
    Rig rig(server);
    rig.store("user-1", false, c.left);
    const auto token = waitBounded(rig.client->idToken(c.force));
    EXPECT_TRUE(token.has_value());
    EXPECT_EQ(server.requestsTo("/tv1/token").size(), c.requests);
  }
}

TEST(IdentityClient, LifetimeAsTextOrNumber) {
  // An empty `lifetime` means that the session ends up with no expiry, as for the text "soon". The
  // bounds are inclusive: 86400 is kept, while 86401 becomes 0. The huge values check that the
  // range is tested before the lifetime is added to the clock, where the sum would overflow, and
  // that an unsigned number beyond the signed range is not read as a negative or small one.
  struct Case {
    nlohmann::json expires_in;
    std::optional<std::chrono::seconds> lifetime;
  };
  // Outside 0 to one day the token counts as expired at once: refreshed at every use.
  const Case cases[] = {
      {"3600", 3600s},
      {3600, 3600s},
      {"soon", std::nullopt},
      {0, 0s},
      {"86400", 86400s},
      {86401, 0s},
      {"-5", 0s},
      {-1, 0s},
      {"9223372036854775807", 0s},
      {nlohmann::json(std::numeric_limits<int64_t>::min()), 0s},
      {nlohmann::json(std::numeric_limits<uint64_t>::max()), 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_in.dump());
    FakeHttpsServer server(&pki());
    server.on("/tv1/token", {200, tokenAnswer("user-1", "password", c.expires_in)});
    Rig rig(server);
    // Zero seconds left makes the seeded token stale, so idToken() has to fetch the answer under
    // test.
    rig.store("user-1", false, 0s);
    waitBounded(rig.client->idToken());
    const auto& s = *rig.client->session();
    ASSERT_EQ(s.id_token_expiry.has_value(), c.lifetime.has_value());
    if (c.lifetime) {
      // Exact equality works because the fake clock does not move between the refresh and this
      // line.
      EXPECT_EQ(*s.id_token_expiry, rig.clock.now() + *c.lifetime);
    }
  }
}

TEST(IdentityClient, ServiceErrorsMapToFailures) {
  // The kind follows from the code at the start of the service's message, while the message itself
  // is passed on whole, including any text after " : ". Without a readable error body the message
  // falls back to "http" and the status. `status` is compared only for kServer; in the other rows
  // it has no effect. The last row is a success status whose body lacks the refresh token.
  struct Case {
    FakeAnswer answer;
    FailureKind kind;
    QString message;
    std::optional<int> status;
  };
  const Case cases[] = {
      {{400, errorBody("WEAK_PASSWORD : Password should be at least 6 characters")},
       FailureKind::kWeakPassword,
       "WEAK_PASSWORD : Password should be at least 6 characters",
       std::nullopt},
      {{400, errorBody("EMAIL_EXISTS")}, FailureKind::kEmailTaken, "EMAIL_EXISTS", std::nullopt},
      {{400, errorBody("INVALID_LOGIN_CREDENTIALS")}, FailureKind::kAccountNotFound, "INVALID_LOGIN_CREDENTIALS", {}},
      {{400, errorBody("EMAIL_NOT_FOUND")}, FailureKind::kAccountNotFound, "EMAIL_NOT_FOUND", {}},
      {{400, errorBody("USER_DISABLED")}, FailureKind::kUnauthorized, "USER_DISABLED", {}},
      {{400, errorBody("QUOTA_EXCEEDED")}, FailureKind::kServer, "QUOTA_EXCEEDED", 400},
      {{500, ""}, FailureKind::kServer, "http 500", 500},
      {{503, "<html>busy</html>", "text/html"}, FailureKind::kServer, "http 503", 503},
      {{200, R"({"idToken":"x"})"}, FailureKind::kUnknown, "malformed auth response", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    FakeHttpsServer server(&pki());
    server.on("/v1/accounts:signInWithPassword", c.answer);
    Rig rig(server);
    // The seeded session gives the failed sign-in something it could wrongly replace.
    rig.store("before", false, 3600s);
    const auto result = waitBounded(rig.client->signInWithPassword("a@b.c", "pw-secret"));
    ASSERT_TRUE(result.err());
    EXPECT_EQ(result.err()->failure->kind(), c.kind);
    EXPECT_EQ(result.err()->failure->message(), c.message);
    if (c.kind == FailureKind::kServer) {
      EXPECT_EQ(result.err()->failure->status(), c.status);
    }
    EXPECT_EQ(rig.client->session()->uid, "before");  // a failed sign-in keeps the session
    // With an empty log the loop below would pass without checking anything.
    ASSERT_FALSE(rig.log.empty());
    for (const QString& line : rig.log) {
      EXPECT_FALSE(line.contains(kKey)) << line.toStdString();
      EXPECT_FALSE(line.contains("pw-secret")) << line.toStdString();
    }
  }
}

TEST(IdentityClient, TransportFailuresAreNetworkFailuresWithoutTheAddress) {
  FakeHttpsServer fake(&pki());
  // The answer never leaves the server because release() is not called, so this case can end only
  // through the receive limit.
  FakeAnswer stall{200, "{}"};
  stall.hold = true;
  fake.on("/v1/accounts:signUp", stall);
  testing::SilentServer silent;
  // Port 0 lets the system pick a free port. Once the listener is closed nothing answers there, so
  // a connection is refused at once instead of timing out.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const quint16 closed_port = closed.serverPort();
  closed.close();

  // Only the limit a case is about is short: a busy machine must not run
  // into another one first.
  struct Case {
    QString root;
    bool trust;
    HttpLimits limits;
    QString message;
  };
  // The first limit covers connecting and the third receiving, as the two 300ms rows show; a
  // refused connection and a failed certificate check give the same message.
  const Case cases[] = {
      {fake.root(), true, {15s, 15s, 300ms}, "receiveTimeout"},
      {QStringLiteral("https://127.0.0.1:%1").arg(silent.port()), true, {300ms, 15s, 15s}, "connectionTimeout"},
      {QStringLiteral("https://127.0.0.1:%1").arg(closed_port), true, {15s, 15s, 15s}, "connectionError"},
      {fake.root(), false, {15s, 15s, 15s}, "connectionError"},  // a server no authority vouches for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    // Rig needs a server to be built, but its client is replaced just below by one that points at
    // the root of the case.
    FakeHttpsServer unused(&pki());
    Rig rig(unused, c.limits, c.trust);
    rig.client = std::make_unique<FirebaseAuthRestClient>(
        *rig.storage, rig.clock, IdentityEndpoints{c.root + "/v1", c.root + "/tv1", kKey},
        HttpsClient::Options{c.limits, c.trust ? QList{pki().ca} : QList<QSslCertificate>{}},
        [&rig](const QString& m, const LogExtras&) { rig.log.push_back(m); });
    // There is no session, so idToken() tries an anonymous sign-up, and the failure of that
    // request is what the log shows.
    const auto token = waitBounded(rig.client->idToken());
    EXPECT_FALSE(token.has_value());
    // restore() was not called, so its "no stored session" line is missing and the failure is the
    // only entry.
    ASSERT_EQ(rig.log.size(), 1u);
    EXPECT_EQ(rig.log[0], "Q4Q-1702 auth: accounts:signUp failed -> NetworkFailure(" + c.message + ")");
  }
}

TEST(HttpsClient, PlainHttpOnlyToLoopback) {
  // A null PKI makes this server speak plain HTTP.
  FakeHttpsServer plain(nullptr);
  plain.on("/x", {200, "ok"});
  HttpsClient client;
  const auto local = waitBounded(client.send({"GET", QUrl(plain.root() + "/x?key=k"), {}, {}}));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(local));
  EXPECT_EQ(std::get<HttpResponse>(local).body, "ok");
  // The target lies in a range reserved for documentation. The kind is kUnknown and not a
  // connection failure, as the client turns the URL down for its scheme and host.
  const auto remote = waitBounded(client.send({"GET", QUrl("http://192.0.2.1/x?key=k"), {}, {}}));
  ASSERT_TRUE(std::holds_alternative<HttpError>(remote));
  EXPECT_EQ(std::get<HttpError>(remote).kind, HttpErrorKind::kUnknown);
  EXPECT_TRUE(plain.requestsTo("/x").size() == 1u);
  // User name, password, query and fragment are removed; scheme, host, port and path remain.
  EXPECT_EQ(HttpsClient::redact(QUrl("https://u:p@h:8/a/b?key=k#f")), "https://h:8/a/b");
}

// A body over the cap is cut to the cap and still delivered, not turned into an error. 1000 bytes
// with a cap of 100 give 100, and 99 stay 99. The 300 KiB row, cut to 200 KiB, tests a larger
// body, and the last row shows that error answers are capped too.
TEST(HttpsClient, AnswerBodiesAreCapped) {
  struct Case {
    qint64 size;
    qint64 cap;
    int status;
  };
  for (const Case c : {Case{1000, 100, 200}, Case{100, 100, 200}, Case{99, 100, 200}, Case{300 << 10, 200 << 10, 200},
                       Case{1000, 100, 500}}) {
    SCOPED_TRACE(c.size);
    FakeHttpsServer server(&pki());
    server.on("/big", {c.status, QByteArray(c.size, 'x'), "text/plain"});
    HttpsClient client(HttpsClient::Options{{}, {pki().ca}, c.cap});
    const auto result = waitBounded(client.send({"GET", QUrl(server.root() + "/big"), {}, {}}));
    // Only a success yields an HttpResponse; for status 500 the body travels in the HttpError.
    const QByteArray body = c.status == 200 ? std::get<HttpResponse>(result).body : std::get<HttpError>(result).body;
    EXPECT_EQ(body, QByteArray(std::min(c.size, c.cap), 'x'));
    if (c.status != 200) {
      EXPECT_EQ(std::get<HttpError>(result).status, c.status);
    }
  }
  // 8 << 20 is 8388608 bytes, or 8 MiB.
  EXPECT_EQ(HttpsClient::Options{}.max_body, 8 << 20);
}

// One idToken() call goes through the whole recovery: the stale token leads to a refresh, the
// rejection clears "anon-1", a sign-up brings "anon-2", and the caller receives the new token
// without noticing the change.
TEST(IdentityClient, RejectedRefreshOfAnAnonymousSessionStartsANewOne) {
  FakeHttpsServer server(&pki());
  server.on("/tv1/token", {400, errorBody("TOKEN_EXPIRED")});
  server.on("/v1/accounts:signUp", {200, signInAnswer("anon-2", "anonymous")});
  Rig rig(server);
  rig.store("anon-1", true, 0s);
  const auto token = waitBounded(rig.client->idToken());
  EXPECT_EQ(token, QString(jwt("anon-2", "anonymous")));
  EXPECT_EQ(rig.client->session()->uid, "anon-2");
  EXPECT_EQ(server.requestsTo("/v1/accounts:signUp").size(), 1u);
  EXPECT_EQ(server.requestsTo("/v1/accounts:signUp")[0].body, R"({"returnSecureToken":true})");
  // The signal may come later than the token, so the test waits for it before comparing. The value
  // false says that the lost session was anonymous.
  spinUntil([&] { return !rig.revoked.empty(); });
  EXPECT_EQ(rig.revoked, std::vector<bool>{false});
  EXPECT_TRUE(std::count(rig.log.begin(), rig.log.end(),
                         "Q4Q-1702 auth: refresh token rejected (TOKEN_EXPIRED) — session gone for good, "
                         "registered=false"));
}

// Neither a server error nor a used-up quota says anything about the refresh token itself, so the
// caller gets no token but the session and its stored copy stay for a later try.
TEST(IdentityClient, OtherRefreshFailuresKeepTheSession) {
  for (const FakeAnswer& answer : {FakeAnswer{500, ""}, FakeAnswer{400, errorBody("QUOTA_EXCEEDED")}}) {
    FakeHttpsServer server(&pki());
    server.on("/tv1/token", answer);
    Rig rig(server);
    rig.store("user-1", false, 0s);
    EXPECT_EQ(waitBounded(rig.client->idToken()), std::nullopt);
    EXPECT_EQ(rig.client->session()->uid, "user-1");
    EXPECT_TRUE(rig.values->count("firebase_session"));
    // Gives a queued signal the chance to arrive; without this turn of the loop the check for no
    // signal would prove little.
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.revoked.empty());
  }
}

// A refresh of the old session that ends after another sign-in must leave the
// new one alone, whatever its answer.
TEST(IdentityClient, LateRefreshAnswerLeavesANewerSessionAlone) {
  // The two answers would do different harm if applied late: the rejection would clear the new
  // session, and the success would save the old user over it.
  for (const FakeAnswer& late :
       {FakeAnswer{400, errorBody("INVALID_REFRESH_TOKEN")}, FakeAnswer{200, tokenAnswer("old-user", "password")}}) {
    FakeHttpsServer server(&pki());
    FakeAnswer held = late;
    held.hold = true;
    server.on("/tv1/token", held);
    server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("new-user", "password", "r-new")});
    Rig rig(server);
    rig.store("old-user", false, 0s);
    auto refresh = rig.client->idToken();
    // The refresh must be on its way with the old session before the sign-in starts, otherwise
    // there would be no overlap to test.
    spinUntil([&] { return server.requestsTo("/tv1/token").size() == 1; });
    ASSERT_TRUE(waitBounded(rig.client->signInWithPassword("n@b.c", "pw")).ok());
    server.release();
    // The late caller gets nothing even when the refresh succeeded, because that token belongs to
    // a user who is no longer current.
    EXPECT_EQ(waitBounded(std::move(refresh)), std::nullopt);
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.client->session()->uid, "new-user");
    EXPECT_EQ(rig.client->session()->refresh_token, "r-new");
    EXPECT_TRUE(rig.values->at("firebase_session").contains("new-user"));
    EXPECT_TRUE(rig.revoked.empty());
  }
}

TEST(IdentityClient, LateAnonymousSignUpLeavesASignInAlone) {
  FakeHttpsServer server(&pki());
  FakeAnswer slow{200, signInAnswer("anon-1", "anonymous", "r-anon")};
  slow.hold = true;
  server.on("/v1/accounts:signUp", slow);
  server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1", "password", "r-user")});
  Rig rig(server);
  rig.client->restore();

  auto token = rig.client->idToken();  // no session: an anonymous sign-up goes out
  // The sign-up must have reached the server before the sign-in starts; its answer then arrives
  // under a newer generation and is dropped.
  spinUntil([&] { return server.requestsTo("/v1/accounts:signUp").size() == 1; });
  ASSERT_TRUE(waitBounded(rig.client->signInWithPassword("a@b.c", "pw")).ok());
  server.release();
  // The caller still gets a token: the one of the session that is current now.
  EXPECT_EQ(waitBounded(std::move(token)), QString(jwt("user-1", "password")));

  ASSERT_TRUE(rig.client->session());
  EXPECT_EQ(rig.client->session()->uid, "user-1");
  EXPECT_FALSE(rig.client->session()->is_anonymous);
  // Memory and storage must agree: a dropped answer may not have been saved either.
  EXPECT_EQ(FirebaseSession::fromJson(rig.values->at("firebase_session")), *rig.client->session());
  EXPECT_EQ(rig.log.back(), "Q4Q-1702 auth: signUp(anonymous) answered after a newer session, dropped");
}

TEST(IdentityClient, StoredSessionForm) {
  FakeHttpsServer server(&pki());
  server.on("/v1/accounts:signInWithPassword", {200, signInAnswer("user-1234567", "password")});
  Rig rig(server);
  rig.client->restore();
  ASSERT_TRUE(waitBounded(rig.client->signInWithPassword("a@b.c", "pw")).ok());
  const QString stored = rig.values->at("firebase_session");
  // ordered_json keeps the keys as they stand in the text; plain json would sort them, and the
  // order could not be checked.
  const auto j = nlohmann::ordered_json::parse(stored.toStdString());
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"uid", "refresh_token", "is_anonymous", "email", "id_token", "id_token_expiry"}));
  // An absent e-mail is written as null and its key is kept, so the set of keys does not depend on
  // the account.
  EXPECT_TRUE(j["email"].is_null());
  EXPECT_EQ(j["id_token_expiry"], "2023-11-14T23:13:20.000Z");  // FakeClock's start plus one hour
  // Compares the whole log. The uid "user-1234567" is longer than six characters, so the log shows
  // "user-1…".
  EXPECT_EQ(rig.log, (std::vector<QString>{"Q4Q-1702 auth: no stored session",
                                           "Q4Q-1702 auth: signInWithPassword ok, uid=user-1… anonymous=false"}));
  EXPECT_EQ(FirebaseSession::fromJson(stored), *rig.client->session());
}

TEST(IdentityClient, ReadsStoredSessionsLeniently) {
  // An expiry without a zone is read as local time, so the expected instant is computed in the
  // zone of the machine, and the test holds wherever it runs.
  const QDateTime local(QDate(2026, 3, 1), QTime(12, 0));
  struct Case {
    const char* text;
    bool readable;
    bool anonymous;
    std::optional<WallTime> expiry;
  };
  // Only "uid" and "refresh_token" are required. A missing or null "is_anonymous" counts as true,
  // and an expiry that cannot be parsed is left empty while the rest is kept. The number
  // 1772366400 is noon UTC on the date in that row.
  const Case cases[] = {
      {R"({"uid":"u","refresh_token":"r"})", true, true, std::nullopt},
      {R"({"uid":"u","refresh_token":"r","is_anonymous":false,"id_token_expiry":"2026-03-01T12:00:00.000Z"})", true,
       false, WallTime(std::chrono::seconds(1772366400))},
      {R"({"uid":"u","refresh_token":"r","is_anonymous":null,"id_token_expiry":"2026-03-01T12:00:00.000"})", true, true,
       WallTime(std::chrono::milliseconds(local.toMSecsSinceEpoch()))},
      {R"({"uid":"u","refresh_token":"r","id_token_expiry":"tomorrow"})", true, true, std::nullopt},
      {R"({"uid":5,"refresh_token":"r"})", false, false, std::nullopt},
      {R"({"uid":"u"})", false, false, std::nullopt},
      {"][", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeHttpsServer server(&pki());
    Rig rig(server);
    (*rig.values)["firebase_session"] = c.text;
    rig.client->restore();
    ASSERT_EQ(rig.client->session().has_value(), c.readable);
    if (c.readable) {
      EXPECT_EQ(rig.client->session()->is_anonymous, c.anonymous);
      EXPECT_EQ(rig.client->session()->id_token_expiry, c.expiry);
    } else {
      EXPECT_FALSE(rig.values->count("firebase_session"));  // dropped
      EXPECT_TRUE(rig.log.back().startsWith("Q4Q-1702 auth: stored session unreadable, dropping it"));
    }
  }
}

// The seeded token has an hour left, so the link can use it without a refresh, and the only
// request is the sign-up that carries it.
TEST(IdentityClient, LinkKeepsTheAnonymousUidAndTheTokenDecides) {
  FakeHttpsServer server(&pki());
  server.on("/v1/accounts:signUp", {200, signInAnswer("anon-1", "password")});
  Rig rig(server);
  rig.store("anon-1", true, 3600s);
  const auto linked = waitBounded(rig.client->linkWithPassword("a@b.c", "pw"));
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked.ok()->value.uid, "anon-1");
  EXPECT_FALSE(linked.ok()->value.is_anonymous);
  const auto sent = server.requestsTo("/v1/accounts:signUp");
  ASSERT_EQ(sent.size(), 1u);
  // The "idToken" field makes this sign-up a link to the existing user; without it the service
  // would create another account. The comparison is of the exact text, so it fixes the field order
  // as well.
  EXPECT_EQ(sent[0].body, R"({"idToken":")" + jwt("anon-1", "anonymous") +
                              R"(","email":"a@b.c","password":"pw","returnSecureToken":true})");
  // Linking again, now registered, makes a new account.
  waitBounded(rig.client->linkWithPassword("b@b.c", "pw"));
  EXPECT_EQ(server.requestsTo("/v1/accounts:signUp")[1].body,
            R"({"email":"b@b.c","password":"pw","returnSecureToken":true})");
}

// Here the anonymous session comes from a sign-up in the same run and not from storage, so the
// link depends on the client having kept the token of that answer.
TEST(IdentityClient, NewAnonymousSessionLinksWithItsToken) {
  FakeHttpsServer server(&pki());
  // The two answers for this path are used in the order of registration: first for the anonymous
  // sign-up, then for the link.
  server.on("/v1/accounts:signUp", {200, signInAnswer("anon-1", "anonymous")});
  server.on("/v1/accounts:signUp", {200, signInAnswer("anon-1", "password")});
  Rig rig(server);
  rig.client->restore();
  EXPECT_EQ(waitBounded(rig.client->idToken()), QString(jwt("anon-1", "anonymous")));
  EXPECT_EQ(rig.client->session()->id_token, QString(jwt("anon-1", "anonymous")));
  ASSERT_TRUE(waitBounded(rig.client->linkWithPassword("a@b.c", "pw")).ok());
  const auto sent = server.requestsTo("/v1/accounts:signUp");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].body.startsWith(R"({"idToken":")" + jwt("anon-1", "anonymous") + R"(",)"));
}

// Linking needs a valid token of the anonymous user. When the refresh fails, the call has to end
// with an error, because a sign-up without the token would succeed under a new uid and leave the
// person's anonymous data behind.
TEST(IdentityClient, RegisteringKeepsTheAnonymousUserWhenItsTokenCannotBeRefreshed) {
  FakeAnswer stall{200, tokenAnswer("anon-1", "anonymous")};
  stall.hold = true;
  struct Case {
    FakeAnswer answer;
    HttpLimits limits;
    QString failure;
  };
  // A 503 met while refreshing for a link is reported as a network failure, whereas the same
  // status in answer to a sign-in gives kServer.
  const Case cases[] = {
      {FakeAnswer{503, ""}, {}, "NetworkFailure(http 503)"},
      {stall, {15s, 15s, 300ms}, "NetworkFailure(receiveTimeout)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.toStdString());
    FakeHttpsServer server(&pki());
    server.on("/tv1/token", c.answer);
    Rig rig(server, c.limits);
    rig.store("anon-1", true, 0s);
    // A copy taken before the call, so that the last check can show the stored text unchanged to
    // the character.
    const QString stored = rig.values->at("firebase_session");

    const auto linked = waitBounded(rig.client->linkWithPassword("a@b.c", "pw"));
    ASSERT_TRUE(linked.err());
    EXPECT_EQ(linked.err()->failure->toString(), c.failure);
    EXPECT_TRUE(server.requestsTo("/v1/accounts:signUp").empty());  // no new account
    EXPECT_EQ(rig.client->session()->uid, "anon-1");
    EXPECT_EQ(rig.values->at("firebase_session"), stored);
  }
}

// Protected storage that does not answer until told to.
class SilentUntilToldStore final : public SecretStore {
 public:
  // The flag is shared because the store is created inside the storage service; the test keeps its
  // own pointer and can switch the store on later.
  explicit SilentUntilToldStore(std::shared_ptr<bool> silent) : silent_(std::move(silent)) {}
  std::optional<QString> read(const QString& key) override {
    check();
    // The stored session has neither an ID token nor an expiry, so a client that loads it must ask
    // the token service before it can hand out a token.
    return key == "firebase_session" ? std::optional<QString>(R"({"uid":"user-1","refresh_token":"r1"})")
                                     : std::nullopt;
  }
  void write(const QString&, const QString&) override { check(); }
  void remove(const QString&) override { check(); }

 private:
  void check() const {
    // Throwing tells an unavailable store apart from an empty one, which returns no value; the
    // client may sign up anonymously only after the latter.
    if (*silent_) throw std::runtime_error("the secret service did not answer in time");
  }
  std::shared_ptr<bool> silent_;
};

TEST(IdentityClient, AnUnavailableStoreStartsNoAnonymousSessionAndIsReadAgainLater) {
  FakeHttpsServer server(&pki());
  // Registered although it must not be requested: a mistaken sign-up would then succeed and show
  // up as a session "anon-1".
  server.on("/v1/accounts:signUp", {200, signInAnswer("anon-1", "anonymous")});
  server.on("/tv1/token", {200, tokenAnswer("user-1", "password")});
  auto silent = std::make_shared<bool>(true);
  std::vector<QString> log;
  auto sink = [&log](const QString& m, const LogExtras&) { log.push_back(m); };
  SecureStorageService storage([silent] { return std::make_unique<SilentUntilToldStore>(silent); }, sink, std::nullopt,
                               0ms);
  FakeClock clock;
  FirebaseAuthRestClient client(storage, clock, {server.root() + "/v1", server.root() + "/tv1", kKey},
                                {HttpLimits{}, {pki().ca}}, sink);
  waitBounded(client.restore());
  EXPECT_FALSE(client.session());
  EXPECT_TRUE(client.storeUnavailable());
  // The call reads the store again, finds it still silent and gives up without a request.
  EXPECT_EQ(waitBounded(client.idToken()), std::nullopt);
  const auto ensured = waitBounded(client.ensureSession());
  ASSERT_TRUE(ensured.err());
  EXPECT_EQ(ensured.err()->failure->toString(), "UnknownFailure(protected storage unavailable)");
  EXPECT_TRUE(server.requestsTo("/v1/accounts:signUp").empty());
  EXPECT_TRUE(std::count(log.begin(), log.end(), "Q4Q-1702 auth: protected storage unavailable, no anonymous sign-up"));

  *silent = false;  // the person unlocked the keyring
  // The same client recovers without another restore(): idToken() reads the store, finds "user-1"
  // and refreshes its token.
  EXPECT_EQ(waitBounded(client.idToken()), QString(jwt("user-1", "password")));
  EXPECT_EQ(client.session()->uid, "user-1");
  EXPECT_FALSE(client.storeUnavailable());
  // The count covers the whole test, so no sign-up went out before or after the store became
  // available.
  EXPECT_TRUE(server.requestsTo("/v1/accounts:signUp").empty());
}

TEST(IdentityClient, SignOutForgetsTheSession) {
  FakeHttpsServer server(&pki());
  Rig rig(server);
  rig.store("user-1", false, 3600s);
  rig.client->signOut();
  EXPECT_FALSE(rig.client->session());
  EXPECT_FALSE(rig.values->count("firebase_session"));
  // This uid has exactly six characters, so it is logged whole and without "…".
  EXPECT_EQ(rig.log.back(), "Q4Q-1702 auth: sign-out uid=user-1");
  // Signing out is purely local: the session and its stored copy go, and the service is not told.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orv::ui
