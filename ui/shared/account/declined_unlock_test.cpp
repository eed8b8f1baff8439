// Run by with_locked_keyring.sh --no-prompter: gnome-keyring holds the
// person's device id and session in its default collection, which is locked,
// and no unlock prompt can be shown, so every unlock is dismissed at once.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <nlohmann/json.hpp>

#include "ui/shared/account/session_repository.h"
#include "ui/shared/data/device_id.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/testing/fake_https_server.h"
#include "ui/shared/data/testing/keyring_control.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;
using testing::lookUp;
using testing::unlockKeyring;

// Base64url without padding, the form a JWT segment takes: "{}" becomes "e30", not "e30=".
QByteArray b64url(const std::string& s) {
  return QByteArray::fromStdString(s).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Answers each gate call with the default (active, no ban) and keeps the request, so the test can
// tell that the gate was not asked while the keyring was locked.
struct Functions final : AccountFunctions {
  Task<DeviceGateAnswer> deviceGate(DeviceGateRequest request) override {
    requests.push_back(request);
    co_return DeviceGateAnswer{};
  }
  void reportLoginAttempt(QString, bool) override {}
  Task<std::optional<QString>> mintAccountLoginToken() override { co_return std::nullopt; }
  Task<Result<>> requestPasswordReset(QString) override { co_return kOk; }
  Task<Result<MintedLogin>> mintAutoLoginToken(QString) override { co_return Ok<MintedLogin>{MintedLogin{}}; }
  std::vector<DeviceGateRequest> requests;
};

struct Users final : UserDocumentReader {
  Task<Result<std::optional<int>>> deviceCount(QString) override { co_return Ok<std::optional<int>>{std::nullopt}; }
};

struct Web final : WebAccount {
  Task<Result<>> deleteAccount() override { co_return kOk; }
};

TEST(DeclinedUnlock, NothingReplacesThePersonsAccountAndItComesBackOnceUnlocked) {
  const auto pki = testing::TestPki::make();
  testing::FakeHttpsServer server(&pki);
  nlohmann::ordered_json claims;
  claims["user_id"] = "u-1";
  claims["firebase"] = {{"sign_in_provider", "password"}};
  nlohmann::ordered_json refreshed;
  // An unsigned token: the header "{}", the claims, and an empty signature after the last dot.
  refreshed["id_token"] = (b64url("{}") + "." + b64url(claims.dump()) + ".").toStdString();
  refreshed["refresh_token"] = "r2";
  refreshed["expires_in"] = "3600";
  server.on("/tv1/token", {200, QByteArray::fromStdString(refreshed.dump())});

  // Declared before the storage, auth and session objects because the sink holds it by reference:
  // locals are destroyed in reverse order, so the list outlives those that log into it.
  std::vector<QString> lines;
  const LogSink sink = [&lines](const QString& m, const LogExtras& e) {
    lines.push_back(m + (e.error ? " | " + *e.error : QString()));
  };
  // The factory hands over the Secret Service store itself, so the reads below meet the real
  // locked keyring.
  SecureStorageService storage([] { return std::make_unique<SecretServiceStore>(); }, sink,
                               SecureStorageService::Threading::kWorker);
  DeviceIdRepositoryImpl device_ids(storage);
  FakeClock clock;
  FirebaseAuthRestClient auth(storage, clock, {server.root() + "/v1", server.root() + "/tv1", "k"},
                              {HttpLimits{}, {pki.ca}}, sink);
  Functions functions;
  Users users;
  Web web;
  SessionRepository sessions(
      {auth, users, functions, web, storage, device_ids, "1.2.3 (45)", "Debian 12", clock, sink});

  // The unlock is dismissed: unavailable, not absent.
  waitBounded(sessions.restore(), 30s);
  EXPECT_FALSE(sessions.currentAccount());
  EXPECT_TRUE(auth.storeUnavailable());
  EXPECT_EQ(waitBounded(auth.idToken(), 30s), std::nullopt);  // no anonymous sign-up
  EXPECT_EQ(waitBounded(device_ids.deviceId(), 30s), std::nullopt);
  // With no account published, refresh() returns before it reaches the gate, which is why the
  // gate's request list can still be empty below.
  EXPECT_EQ(waitBounded(sessions.refresh(), 30s).err()->failure->kind(), FailureKind::kUnauthorized);
  // Settling first lets a late write show up in the lines checked below.
  waitBounded(storage.settle(), 30s);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(functions.requests.empty());
  // The first text would mean that the locked keyring was taken for an empty one, the second that
  // something was written while the person's entries could not be read.
  for (const QString& line : lines) {
    EXPECT_FALSE(line.contains("no stored session")) << line.toStdString();
    EXPECT_FALSE(line.startsWith("ZDL-1555: secure storage write")) << line.toStdString();
  }

  // The person unlocks the keyring: the stored account is read and published.
  unlockKeyring("x");
  // No call is made to bring the account back: the keyring change starts restoreAgain(), which
  // needs the event loop. The loop therefore pumps events until the account appears or 30 s have
  // passed.
  QElapsedTimer t;
  t.start();
  while (!sessions.currentAccount() && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // ASSERT, not EXPECT: the next line dereferences the account.
  ASSERT_TRUE(sessions.currentAccount());
  EXPECT_EQ(sessions.currentAccount()->id, "u-1");
  EXPECT_EQ(waitBounded(device_ids.deviceId(), 30s), QString("stored-id"));

  // The next save (a token refresh) keeps the person's session.
  EXPECT_TRUE(waitBounded(auth.idToken(true), 30s));
  waitBounded(storage.settle(), 30s);
  // Read straight from the keyring, past the program's own storage, hence the settle above. "r2"
  // comes only from the fake token endpoint, so finding it proves that the refreshed session was
  // saved, still under u-1.
  const auto stored = nlohmann::json::parse(lookUp("firebase_session").toStdString());
  EXPECT_EQ(stored["uid"], "u-1");
  EXPECT_EQ(stored["is_anonymous"], false);
  EXPECT_EQ(stored["refresh_token"], "r2");
  EXPECT_EQ(lookUp("device_id"), "stored-id");
  EXPECT_TRUE(server.requestsTo("/v1/accounts:signUp").empty());
}

}  // namespace
}  // namespace orv::ui
