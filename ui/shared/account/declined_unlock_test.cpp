// Run by with_locked_keyring.sh --no-prompter: gnome-keyring holds the
// person's device id and session in its default collection, which is locked,
// and no unlock prompt can be shown, so every unlock is dismissed at once.
#include <gtest/gtest.h>

// GLib names a struct member "signals", which Qt defines as a macro.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ui/shared/account/session_repository.h"
#include "ui/shared/data/device_id.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/testing/fake_https_server.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;

// What another program sees through the desktop's own tool.
QString lookUp(const QString& key) {
  QProcess p;
  p.start("secret-tool", {"lookup", "app", "orvane-vpn", "key", key});
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Unlocks the login collection with its password, as the person would at
// the prompt (gnome-keyring's own interface, no prompt).
void unlockKeyring(const char* password) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(bus) << error->message;
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_TRUE(opened) << error->message;
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret =
      g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
  GVariant* unlocked = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  EXPECT_TRUE(unlocked) << (error ? error->message : "");
  if (unlocked) g_variant_unref(unlocked);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
}

QByteArray b64url(const std::string& s) {
  return QByteArray::fromStdString(s).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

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
  refreshed["id_token"] = (b64url("{}") + "." + b64url(claims.dump()) + ".").toStdString();
  refreshed["refresh_token"] = "r2";
  refreshed["expires_in"] = "3600";
  server.on("/tv1/token", {200, QByteArray::fromStdString(refreshed.dump())});

  std::vector<QString> lines;
  const LogSink sink = [&lines](const QString& m, const LogExtras& e) {
    lines.push_back(m + (e.error ? " | " + *e.error : QString()));
  };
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
  EXPECT_EQ(waitBounded(sessions.refresh(), 30s).err()->failure->kind(), FailureKind::kUnauthorized);
  waitBounded(storage.settle(), 30s);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(functions.requests.empty());
  for (const QString& line : lines) {
    EXPECT_FALSE(line.contains("no stored session")) << line.toStdString();
    EXPECT_FALSE(line.startsWith("ZDL-1555: secure storage write")) << line.toStdString();
  }

  // The person unlocks the keyring: the stored account is read and published.
  unlockKeyring("x");
  QElapsedTimer t;
  t.start();
  while (!sessions.currentAccount() && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(sessions.currentAccount());
  EXPECT_EQ(sessions.currentAccount()->id, "u-1");
  EXPECT_EQ(waitBounded(device_ids.deviceId(), 30s), QString("stored-id"));

  // The next save (a token refresh) keeps the person's session.
  EXPECT_TRUE(waitBounded(auth.idToken(true), 30s));
  waitBounded(storage.settle(), 30s);
  const auto stored = nlohmann::json::parse(lookUp("firebase_session").toStdString());
  EXPECT_EQ(stored["uid"], "u-1");
  EXPECT_EQ(stored["is_anonymous"], false);
  EXPECT_EQ(stored["refresh_token"], "r2");
  EXPECT_EQ(lookUp("device_id"), "stored-id");
  EXPECT_TRUE(server.requestsTo("/v1/accounts:signUp").empty());
}

}  // namespace
}  // namespace orv::ui
