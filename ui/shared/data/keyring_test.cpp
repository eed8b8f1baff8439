/*
 * Runs the secret storage, device id and identity client against a real desktop keyring and checks
 * the outcome from outside with a separate tool. Writes go through the storage service, settle()
 * waits for them to finish, and only then is the keyring looked at. Later tests take the session
 * bus away or freeze the keyring daemon to see what a launch does without an answer. The tests
 * share one keyring, so each removes the keys it wrote and a new test must do the same.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QProcess>
#include <nlohmann/json.hpp>

#include "ui/shared/data/device_id.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/testing/fake_https_server.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;

// What another program sees through the desktop's own tool.
QString lookUp(const QString& key) {
  // A key the keyring does not hold gives empty output, so callers compare with an empty QString
  // to check absence. The tool also yields nothing if it cannot start or prints nothing within ten
  // seconds.
  QProcess p;
  p.start("secret-tool", {"lookup", "app", "orvane-vpn", "key", key});
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

TEST(SecretService, ValuesLiveInTheDesktopKeyring) {
  ASSERT_TRUE(SecretServiceStore::available()) << "run under with_keyring.sh";
  std::vector<QString> lines;
  SecureStorageService storage({}, [&](const QString& m, const LogExtras&) { lines.push_back(m); });
  storage.write("device_id", QString("3f0c-ü"));
  // The lookup runs in another process, so the write has to be finished before it starts.
  waitBounded(storage.settle());
  EXPECT_EQ(lookUp("device_id"), QString("3f0c-ü"));
  EXPECT_EQ(waitBounded(storage.read("device_id")).value, QString("3f0c-ü"));
  storage.write("device_id", QString("second"));
  waitBounded(storage.settle());
  // A second service has seen none of the writes made through the first, so its answer has to come
  // from the store.
  SecureStorageService other;
  EXPECT_EQ(waitBounded(other.read("device_id")).value, QString("second"));
  storage.write("device_id", std::nullopt);
  waitBounded(storage.settle());
  EXPECT_EQ(lookUp("device_id"), QString());
  // An absent value and an unreachable keyring both give no value; the unavailable flag tells them
  // apart, and here it must be false.
  const SecretRead gone = waitBounded(storage.read("device_id"));
  EXPECT_EQ(gone.value, std::nullopt);
  EXPECT_FALSE(gone.unavailable);
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(lines.empty()) << lines.front().toStdString();
}

TEST(SecretService, WhatAnOldVersionLeftInThePlainFileMovesIntoTheKeyring) {
  ASSERT_TRUE(SecretServiceStore::available()) << "run under with_keyring.sh";
  PermissionFileStore legacy;
  legacy.write("account", R"({"id":"u-1"})");
  // Proves the plain file was really there, or the check below that it is gone would pass without
  // any move.
  ASSERT_TRUE(QFile::exists(legacy.filePath()));
  SecureStorageService storage({}, [](const QString&, const LogExtras&) {});
  // The read itself sets off the move: nothing is written through this service before the keyring
  // is looked at.
  EXPECT_EQ(waitBounded(storage.read("account")).value, QString(R"({"id":"u-1"})"));
  EXPECT_EQ(lookUp("account"), QString(R"({"id":"u-1"})"));
  EXPECT_FALSE(QFile::exists(legacy.filePath()));
  storage.write("account", std::nullopt);
  waitBounded(storage.settle());
}

// The session as another program reads it from the keyring.
TEST(SecretService, SessionIsStoredInItsFixedFormWithAUtcExpiry) {
  const auto pki = testing::TestPki::make();
  testing::FakeHttpsServer server(&pki);
  // The claims are the middle part of a dot-separated token. That form needs the URL alphabet and
  // no '=' padding; the part after the last dot, the signature, stays empty.
  const QByteArray claims = QByteArray(R"({"user_id":"u-1","firebase":{"sign_in_provider":"password"}})")
                                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  server.on("/v1/accounts:signInWithPassword",
            {200, R"({"idToken":"e30.)" + claims + R"(.","refreshToken":"r","localId":"u-1","expiresIn":"3600"})"});
  SecureStorageService storage;
  FakeClock clock;
  FirebaseAuthRestClient client(storage, clock, {server.root() + "/v1", server.root() + "/tv1", "k"},
                                {HttpLimits{}, {pki.ca}}, [](const QString&, const LogExtras&) {});
  ASSERT_TRUE(waitBounded(client.signInWithPassword("a@b.c", "pw")).ok());
  waitBounded(storage.settle());

  // ordered_json keeps the keys in the order of the text, so the comparison below fixes their
  // order too. The plain json type would sort them.
  const auto j = nlohmann::ordered_json::parse(lookUp("firebase_session").toStdString());
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"uid", "refresh_token", "is_anonymous", "email", "id_token", "id_token_expiry"}));
  EXPECT_EQ(j["uid"], "u-1");
  EXPECT_EQ(j["id_token_expiry"], "2023-11-14T23:13:20.000Z");
  client.signOut();
  waitBounded(storage.settle());
  EXPECT_EQ(lookUp("firebase_session"), QString());
}

// A launch of the program's storage, identity client and device id.
struct Launch {
  Launch(const testing::FakeHttpsServer& server, const testing::TestPki& pki)
      : auth(storage, clock, {server.root() + "/v1", server.root() + "/tv1", "k"}, {HttpLimits{}, {pki.ca}},
             [](const QString&, const LogExtras&) {}) {}
  // Members are built in this order and destroyed in reverse. The storage and clock must stay
  // above the objects that take references to them.
  SecureStorageService storage{{}, [](const QString&, const LogExtras&) {}};
  DeviceIdRepositoryImpl device_ids{storage};
  FakeClock clock;
  FirebaseAuthRestClient auth;
};

// Without a session bus the masked file keeps the person signed in on one
// device id; once a keyring answers, what the file held moves into it.
TEST(SecretService, WithoutABusTwoLaunchesShareOneDeviceIdAndSessionThenTheKeyringTakesThem) {
  const auto pki = testing::TestPki::make();
  testing::FakeHttpsServer server(&pki);
  const QByteArray claims = QByteArray(R"({"user_id":"u-7","firebase":{"sign_in_provider":"password"}})")
                                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  server.on("/v1/accounts:signInWithPassword",
            {200, R"({"idToken":"e30.)" + claims + R"(.","refreshToken":"r","localId":"u-7","expiresIn":"3600"})"});
  // The variable belongs to the whole process and is inherited by the lookup tool, so it is kept
  // here to be put back once the launches without a bus are over.
  const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(bus.isEmpty()) << "run under with_keyring.sh";
  const QString file = KeyringFileStore().filePath();

  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  QString device_id;
  {
    // The scope ends this launch before the next one starts, so the second can know the device id
    // and session only from what was stored.
    Launch first(server, pki);
    device_id = waitBounded(first.device_ids.deviceId()).value();
    ASSERT_TRUE(waitBounded(first.auth.signInWithPassword("a@b.c", "pw")).ok());
    waitBounded(first.storage.settle());
  }
  EXPECT_TRUE(QFile::exists(file));
  {
    Launch second(server, pki);
    EXPECT_EQ(waitBounded(second.device_ids.deviceId()), device_id);
    waitBounded(second.auth.restore());
    ASSERT_TRUE(second.auth.session());
    EXPECT_EQ(second.auth.session()->uid, "u-7");
    EXPECT_FALSE(second.auth.session()->is_anonymous);
  }
  // No account was created along the way: the second launch restored the stored session instead of
  // asking for a new one.
  EXPECT_TRUE(server.requestsTo("/v1/accounts:signUp").empty());
  EXPECT_EQ(lookUp("device_id"), QString());  // nothing reached the keyring meanwhile

  qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
  {
    Launch third(server, pki);
    EXPECT_EQ(waitBounded(third.device_ids.deviceId()), device_id);
    waitBounded(third.auth.restore());
    ASSERT_TRUE(third.auth.session());
    EXPECT_EQ(third.auth.session()->uid, "u-7");
  }
  // Both values have been read by now, so nothing is left that needs the file.
  EXPECT_FALSE(QFile::exists(file));
  EXPECT_EQ(lookUp("device_id"), device_id);
  EXPECT_TRUE(lookUp("firebase_session").contains(R"("uid":"u-7")"));
  SecureStorageService cleanup;
  cleanup.write("device_id", std::nullopt);
  cleanup.write("firebase_session", std::nullopt);
  waitBounded(cleanup.settle());
}

// The keyring daemon stopped for a while: it keeps its name on the bus but
// answers nothing, as a keyring still starting or swapped out.
class StoppedKeyring {
 public:
  StoppedKeyring() {
    // An error reply gives 0, which both kill calls must skip: kill with pid 0 signals the
    // caller's whole process group, this test included.
    pid_ = QDBusConnection::sessionBus().interface()->servicePid("org.freedesktop.secrets").value();
    if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGSTOP);
  }
  // Runs on an early return from a failed ASSERT as well, so the daemon is not left frozen for the
  // tests that follow.
  ~StoppedKeyring() {
    if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGCONT);
  }
  // A copy would wake the daemon when it was destroyed, while the original still counted on it
  // being stopped.
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;
  bool stopped() const { return pid_ > 0; }

 private:
  uint pid_ = 0;
};

// A keyring slow to answer at start is unavailable for that launch, never
// taken for none: no file serves it, nothing is made up that the next launch
// would throw away.
TEST(SecretService, AKeyringSlowToAnswerAtStartIsUnavailableNotAbsent) {
  // Asked while the daemon still runs, which shows that the failures below come from the stop and
  // not from a missing keyring.
  ASSERT_TRUE(SecretServiceStore::available()) << "run under with_keyring.sh";
  const auto pki = testing::TestPki::make();
  testing::FakeHttpsServer server(&pki);
  const QString file = KeyringFileStore().filePath();
  {
    StoppedKeyring keyring;
    ASSERT_TRUE(keyring.stopped());
    // Declared after the stopped keyring and so destroyed before it: the whole life of this
    // launch, teardown included, passes without an answer.
    Launch first(server, pki);
    // The long bound leaves room for calls that go unanswered. The result must be no id at all,
    // since a made-up one would differ from the id already in the keyring.
    EXPECT_EQ(waitBounded(first.device_ids.deviceId(), 60s), std::nullopt);
    waitBounded(first.auth.restore(), 60s);
    EXPECT_FALSE(first.auth.session());
    EXPECT_TRUE(first.auth.storeUnavailable());
  }
  EXPECT_FALSE(QFile::exists(file));
  EXPECT_TRUE(server.requestsTo("/v1/accounts:signUp").empty());

  // Once it answers, the next launch's device id is the one that stays.
  QString device_id;
  {
    Launch second(server, pki);
    device_id = waitBounded(second.device_ids.deviceId(), 60s).value();
    waitBounded(second.storage.settle(), 60s);
  }
  EXPECT_EQ(lookUp("device_id"), device_id);
  // A third launch must read back the second one's id, which shows that the id was stored and not
  // just returned.
  Launch third(server, pki);
  EXPECT_EQ(waitBounded(third.device_ids.deviceId(), 60s), device_id);
  third.storage.write("device_id", std::nullopt);
  waitBounded(third.storage.settle(), 60s);
}

}  // namespace
}  // namespace orv::ui
