// Run by with_locked_keyring.sh --empty, one test per run: gnome-keyring's
// default collection is locked and holds nothing of this program's; an
// unlock prompt goes to a display where nobody answers it unless the test
// answers it as the person.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QProcess>

#include "ui/shared/data/device_id.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/testing/fake_https_server.h"
#include "ui/shared/data/testing/keyring_control.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;

TEST(EmptyLockedKeyring, TheFirstReadAsksForTheUnlockPromptAndUnansweredItIsUnavailable) {
  // The keyring's prompter is started on the bus when a prompt is to be shown.
  QDBusServiceWatcher prompter("org.gnome.keyring.SystemPrompter", QDBusConnection::sessionBus(),
                               QDBusServiceWatcher::WatchForRegistration);
  bool prompted = false;
  QObject::connect(&prompter, &QDBusServiceWatcher::serviceRegistered, [&] { prompted = true; });
  std::vector<QString> lines;
  SecureStorageService storage(
      [] { return std::make_unique<SecretServiceStore>(SecretServiceStore::kSilentLimit, 1500ms); },
      [&](const QString& m, const LogExtras&) { lines.push_back(m); }, SecureStorageService::Threading::kWorker, 0ms);

  const SecretRead read = waitBounded(storage.read("firebase_session"), 30s);
  EXPECT_TRUE(read.unavailable);  // nobody answered: not absent
  EXPECT_EQ(read.value, std::nullopt);
  QElapsedTimer t;
  t.start();
  while (!prompted && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(prompted) << "no unlock prompt was asked for";
}

// One launch of the program's storage, identity client and device id.
struct Launch {
  Launch(const testing::FakeHttpsServer& server, const testing::TestPki& pki)
      : auth(storage, clock, {server.root() + "/v1", server.root() + "/tv1", "k"}, {HttpLimits{}, {pki.ca}},
             [](const QString&, const LogExtras&) {}) {}
  SecureStorageService storage{{}, [](const QString&, const LogExtras&) {}};
  DeviceIdRepositoryImpl device_ids{storage};
  FakeClock clock;
  FirebaseAuthRestClient auth;
};

// The first launch on such a desktop: the person answers the prompt, and the
// program makes its anonymous session and device id, which the next launch
// keeps.
TEST(EmptyLockedKeyring, AnsweredThePromptGivesASessionAndDeviceIdThatTheNextLaunchKeeps) {
  const auto pki = testing::TestPki::make();
  testing::FakeHttpsServer server(&pki);
  const QByteArray claims = QByteArray(R"({"user_id":"anon-1","firebase":{"sign_in_provider":"anonymous"}})")
                                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  server.on("/v1/accounts:signUp",
            {200, R"({"idToken":"e30.)" + claims + R"(.","refreshToken":"r","localId":"anon-1","expiresIn":"3600"})"});
  QProcess person;
  person.start(ORV_ANSWER_PROMPT, {"x"});
  QString device_id;
  {
    Launch first(server, pki);
    waitBounded(first.auth.restore(), 90s);
    EXPECT_FALSE(first.auth.storeUnavailable());
    EXPECT_FALSE(first.auth.session());
    ASSERT_TRUE(waitBounded(first.auth.ensureSession(), 30s).ok());
    device_id = waitBounded(first.device_ids.deviceId(), 30s).value_or("");
    waitBounded(first.storage.settle(), 30s);
  }
  ASSERT_TRUE(person.state() == QProcess::NotRunning || person.waitForFinished(30000));
  EXPECT_EQ(person.exitCode(), 0);
  EXPECT_EQ(testing::lookUp("device_id"), device_id);
  EXPECT_TRUE(testing::lookUp("firebase_session").contains(R"("uid":"anon-1")"));

  Launch second(server, pki);
  waitBounded(second.auth.restore(), 30s);
  ASSERT_TRUE(second.auth.session());
  EXPECT_EQ(second.auth.session()->uid, "anon-1");
  EXPECT_EQ(waitBounded(second.device_ids.deviceId(), 30s), device_id);
  EXPECT_EQ(server.requestsTo("/v1/accounts:signUp").size(), 1u);
}

}  // namespace
}  // namespace orv::ui
