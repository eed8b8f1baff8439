// Run by with_locked_keyring.sh --no-prompter --empty: gnome-keyring's default
// collection is locked and holds nothing of this program's, and no unlock
// prompt can be shown, so every unlock it is asked for is dismissed at once.
// The person's account and device id are in the masked file of a launch that
// had no keyring.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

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

struct Functions final : AccountFunctions {
  Task<DeviceGateAnswer> deviceGate(DeviceGateRequest) override { co_return DeviceGateAnswer{}; }
  void reportLoginAttempt(QString, bool) override {}
  Task<std::optional<QString>> mintAccountLoginToken() override { co_return std::nullopt; }
  Task<Result<>> requestPasswordReset(QString) override { co_return kOk; }
  Task<Result<MintedLogin>> mintAutoLoginToken(QString) override { co_return Ok<MintedLogin>{MintedLogin{}}; }
};

struct Users final : UserDocumentReader {
  Task<Result<std::optional<int>>> deviceCount(QString) override { co_return Ok<std::optional<int>>{std::nullopt}; }
};

struct Web final : WebAccount {
  Task<Result<>> deleteAccount() override { co_return kOk; }
};

// One launch of the program's storage and account, on the desktop's keyring.
struct Launch {
  Launch(const testing::FakeHttpsServer& server, const testing::TestPki& pki)
      : auth(storage, clock, {server.root() + "/v1", server.root() + "/tv1", "k"}, {HttpLimits{}, {pki.ca}},
             [](const QString&, const LogExtras&) {}),
        sessions({auth, users, functions, web, storage, device_ids, "1.2.3 (45)", "Debian 12", clock,
                  [](const QString&, const LogExtras&) {}}) {}
  SecureStorageService storage{{}, [](const QString&, const LogExtras&) {}};
  DeviceIdRepositoryImpl device_ids{storage};
  FakeClock clock;
  FirebaseAuthRestClient auth;
  Functions functions;
  Users users;
  Web web;
  SessionRepository sessions;
};

TEST(LockedKeyringMove, TheMaskedFilesAccountAndDeviceIdSurviveTheFirstLaunchWithALockedKeyring) {
  const auto pki = testing::TestPki::make();
  testing::FakeHttpsServer server(&pki);
  const QString device_id = "5d4c0f3e-7a61-4b2e-9c3d-667777aa01bc";
  {
    KeyringFileStore file;
    file.write("firebase_session", R"({"uid":"user-1","refresh_token":"r","is_anonymous":false,"email":"p@x.org"})");
    file.write("device_id", device_id);
  }
  const QString path = KeyringFileStore().filePath();
  ASSERT_TRUE(QFile::exists(path));

  {
    Launch first(server, pki);
    // Locked and the unlock dismissed: unavailable, so nothing is made up.
    waitBounded(first.sessions.restore(), 30s);
    EXPECT_FALSE(first.sessions.currentAccount());
    EXPECT_EQ(waitBounded(first.device_ids.deviceId(), 30s), std::nullopt);

    // Something else unlocks the keyring: the file's account comes back.
    unlockKeyring("x");
    QElapsedTimer t;
    t.start();
    while (!first.sessions.currentAccount() && t.elapsed() < 20000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ASSERT_TRUE(first.sessions.currentAccount());
    EXPECT_EQ(first.sessions.currentAccount()->id, "user-1");
    EXPECT_EQ(waitBounded(first.device_ids.deviceId(), 30s), device_id);
    waitBounded(first.storage.settle(), 30s);
  }
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_EQ(lookUp("device_id"), device_id);
  EXPECT_TRUE(lookUp("firebase_session").contains(R"("uid":"user-1")"));

  Launch second(server, pki);
  waitBounded(second.sessions.restore(), 30s);
  ASSERT_TRUE(second.sessions.currentAccount());
  EXPECT_EQ(second.sessions.currentAccount()->id, "user-1");
  EXPECT_EQ(waitBounded(second.device_ids.deviceId(), 30s), device_id);
  EXPECT_TRUE(server.requestsTo("/v1/accounts:signUp").empty());
}

}  // namespace
}  // namespace orv::ui
