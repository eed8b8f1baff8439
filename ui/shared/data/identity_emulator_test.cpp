/*
 * Runs the identity client against a separately started emulator process, so its requests and
 * answers are judged by a server that does not share the client's code. The suite starts one
 * emulator, and client() gives each caller a client with its own empty in-memory storage, so two
 * clients in one test behave like two devices. Accounts stay in the emulator from one test to the
 * next, which is why the tests use different e-mail addresses. If the emulator cannot start, the
 * fixture's tests are skipped with the reason; the start test needs no installation.
 */
#include "ui/shared/data/testing/identity_emulator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "ui/shared/data/https_client.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/testing/memory_secret_store.h"

// The identity emulator of firebase-tools as an independent server, on
// loopback and offline.
namespace orv::ui {
namespace {

using namespace std::chrono_literals;

// The skip message says why the emulator is not there.
TEST(IdentityEmulatorStart, SaysWhyItDidNotStart) {
  // The fresh directory is empty, so the first start() finds no file at the given path.
  QTemporaryDir dir;
  testing::IdentityEmulator missing;
  EXPECT_EQ(missing.start(dir.filePath("firebase")),
            "firebase-tools not installed at " + dir.filePath("firebase") + " (scripts/bootstrap)");

  // A stand-alone script plays the command-line tool: it writes one line to stderr and exits with
  // 2, and both must turn up in the message.
  QFile cli(dir.filePath("firebase"));
  ASSERT_TRUE(cli.open(QIODevice::WriteOnly));
  cli.write("#!/bin/sh\necho 'Node.js 18 is too old' >&2\nexit 2\n");
  // Closing flushes the script to disk; Linux also refuses to execute a file that is still open
  // for writing.
  cli.close();
  cli.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  testing::IdentityEmulator failing;
  EXPECT_EQ(failing.start(cli.fileName()),
            "the identity emulator (" + cli.fileName() + ") failed to start: exit status 2; Node.js 18 is too old");
}

// After SetUpTestSuite, either `emulator` is set or `not_started` holds the reason; SetUp relies
// on this when it dereferences the reason.
class IdentityEmulatorTest : public ::testing::Test {
 protected:
  // One emulator for the suite: it takes seconds to start.
  static void SetUpTestSuite() {
    emulator = std::make_unique<testing::IdentityEmulator>();
    not_started = emulator->start(QStringLiteral(ORV_FIREBASE_CLI));
    if (not_started) emulator.reset();
  }
  // A static member would otherwise live until after main has returned.
  static void TearDownTestSuite() { emulator.reset(); }
  static inline std::unique_ptr<testing::IdentityEmulator> emulator;  // NOLINT(readability-identifier-naming)
  static inline std::optional<QString> not_started;                   // NOLINT(readability-identifier-naming)

  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies may use `emulator`
    // unchecked.
    if (!emulator) GTEST_SKIP() << not_started->toStdString();
  }

  // The client keeps references to its storage and to `clock_`. Both belong to the fixture, so
  // they outlive a client held in a test's local variable.
  std::unique_ptr<FirebaseAuthRestClient> client() {
    auto values = std::make_shared<std::map<QString, QString>>();
    storages_.push_back(std::make_unique<SecureStorageService>(
        [values] { return std::make_unique<testing::MemorySecretStore>(values); },
        [](const QString&, const LogExtras&) {}));
    // One root serves both services; the first path segment names the service host.
    const QString root = emulator->root();
    auto c = std::make_unique<FirebaseAuthRestClient>(
        *storages_.back(), clock_,
        IdentityEndpoints{root + "/identitytoolkit.googleapis.com/v1", root + "/securetoken.googleapis.com/v1",
                          "fake-api-key"},
        HttpsClient::Options{}, [this](const QString& m, const LogExtras&) { log_.push_back(m); });
    // The store is empty, so the client begins without a session and the first call that needs one
    // signs up anonymously.
    c->restore();
    return c;
  }

  // An administrator's call, which the emulator takes with the bearer "owner".
  void admin(const QString& method, const nlohmann::json& body) {
    const auto answer = emulator->call("/projects/demo-orvane/" + method, body, true);
    ASSERT_FALSE(answer.contains("error")) << answer.dump();
  }

  QtClock clock_;
  std::vector<std::unique_ptr<SecureStorageService>> storages_;
  std::vector<QString> log_;
};

// Token segments use the URL alphabet of Base64 without "=" padding.
QByteArray b64url(const std::string& s) {
  return QByteArray::fromStdString(s).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

TEST_F(IdentityEmulatorTest, AnonymousThenLinkThenPasswordSignIn) {
  auto first = client();
  const auto token = waitBounded(first->idToken());
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(first->session()->is_anonymous);
  const QString uid = first->session()->uid;

  const auto linked = waitBounded(first->linkWithPassword("linked@example.com", "secret-pw-1"));
  ASSERT_TRUE(linked.ok()) << linked.err()->failure->toString().toStdString();
  // An equal uid shows that the anonymous account was upgraded and not replaced by a second one.
  EXPECT_EQ(linked.ok()->value.uid, uid);
  EXPECT_FALSE(linked.ok()->value.is_anonymous);
  EXPECT_EQ(linked.ok()->value.email, QString("linked@example.com"));

  struct Case {
    QString email;
    QString password;
    FailureKind kind;
  };
  // This client has no session, and failed sign-ins do not give it one, so its linkWithPassword
  // calls below ask for new accounts.
  auto other = client();
  for (const Case& c : {Case{"linked@example.com", "wrong-pw", FailureKind::kAccountNotFound},
                        Case{"nobody@example.com", "secret-pw-1", FailureKind::kAccountNotFound}}) {
    const auto failed = waitBounded(other->signInWithPassword(c.email, c.password));
    ASSERT_TRUE(failed.err());
    EXPECT_EQ(failed.err()->failure->kind(), c.kind) << failed.err()->failure->toString().toStdString();
  }
  const auto taken = waitBounded(other->linkWithPassword("linked@example.com", "another-pw"));
  ASSERT_TRUE(taken.err());
  EXPECT_EQ(taken.err()->failure->kind(), FailureKind::kEmailTaken);
  const auto weak = waitBounded(other->linkWithPassword("weak@example.com", "12"));
  ASSERT_TRUE(weak.err());
  EXPECT_EQ(weak.err()->failure->kind(), FailureKind::kWeakPassword);
  EXPECT_TRUE(weak.err()->failure->message().startsWith("WEAK_PASSWORD"));

  const auto signed_in = waitBounded(other->signInWithPassword("linked@example.com", "secret-pw-1"));
  ASSERT_TRUE(signed_in.ok());
  EXPECT_EQ(signed_in.ok()->value.uid, uid);
  EXPECT_FALSE(signed_in.ok()->value.is_anonymous);

  // A forced refresh goes to the token service and keeps the account.
  const QString refresh_before = other->session()->refresh_token;
  // The token has just been issued and is still fresh; without `true` no request would go out.
  const auto refreshed = waitBounded(other->idToken(true));
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(other->session()->uid, uid);
  EXPECT_FALSE(other->session()->is_anonymous);
  EXPECT_TRUE(other->session()->id_token_expiry.has_value());
  EXPECT_FALSE(refresh_before.isEmpty());
}

// Its answer carries no "localId": the uid comes from the token.
TEST_F(IdentityEmulatorTest, CustomTokenSignInTakesTheUidFromTheToken) {
  nlohmann::ordered_json claims;
  claims["uid"] = "custom-user-1";
  claims["iss"] = "tester@demo-orvane.iam.gserviceaccount.com";
  claims["sub"] = "tester@demo-orvane.iam.gserviceaccount.com";
  claims["aud"] = "https://identitytoolkit.googleapis.com/google.identity.identitytoolkit.v1.IdentityToolkit";
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  claims["iat"] = now;
  claims["exp"] = now + 3600;
  // The text ends in a dot because the third segment, the signature, is empty, in keeping with
  // "alg" being "none".
  const QString token = b64url(R"({"alg":"none","typ":"JWT"})") + "." + b64url(claims.dump()) + ".";
  auto c = client();
  const auto result = waitBounded(c->signInWithCustomToken(token));
  ASSERT_TRUE(result.ok()) << result.err()->failure->toString().toStdString();
  EXPECT_EQ(result.ok()->value.uid, "custom-user-1");
  EXPECT_FALSE(result.ok()->value.is_anonymous);

  // A rejected token must leave the earlier session in place, which the last check confirms.
  const auto bad = waitBounded(c->signInWithCustomToken("not-a-token"));
  ASSERT_TRUE(bad.err());
  EXPECT_EQ(bad.err()->failure->kind(), FailureKind::kUnauthorized);
  EXPECT_EQ(c->session()->uid, "custom-user-1");
}

TEST_F(IdentityEmulatorTest, DisabledUserLosesItsSession) {
  auto c = client();
  std::vector<bool> revoked;
  QObject::connect(c.get(), &FirebaseAuthRestClient::revoked, [&](bool r) { revoked.push_back(r); });
  ASSERT_TRUE(waitBounded(c->linkWithPassword("disabled@example.com", "secret-pw-2")).ok());
  const QString uid = c->session()->uid;
  admin("accounts:update", {{"localId", uid.toStdString()}, {"disableUser", true}});

  // The local token still looks fresh, so only a forced refresh learns that the account is
  // disabled. The rejection clears the session, and the same call goes on to an anonymous sign-up.
  const auto token = waitBounded(c->idToken(true));
  ASSERT_TRUE(token.has_value());  // from a new anonymous session
  EXPECT_NE(c->session()->uid, uid);
  EXPECT_TRUE(c->session()->is_anonymous);
  // The signal is delivered after the step that cleared the session, so the event loop must turn
  // before `revoked` is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(revoked, std::vector<bool>{true});
  EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [](const QString& l) {
    return l.startsWith("Q4Q-1702 auth: refresh token rejected (USER_DISABLED") && l.endsWith("registered=true");
  }));

  const auto again = waitBounded(c->signInWithPassword("disabled@example.com", "secret-pw-2"));
  ASSERT_TRUE(again.err());
  EXPECT_EQ(again.err()->failure->kind(), FailureKind::kUnauthorized);
  EXPECT_TRUE(again.err()->failure->message().startsWith("USER_DISABLED"));
}

}  // namespace
}  // namespace orv::ui
