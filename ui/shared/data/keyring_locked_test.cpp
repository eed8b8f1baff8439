#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "ui/shared/data/device_id.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/secure_storage.h"
#include "ui/shared/data/testing/fake_https_server.h"

namespace orv::ui {
namespace {

using namespace std::chrono_literals;

// Run by with_locked_keyring.sh: gnome-keyring answers on the bus, but its
// default collection is locked, and the unlock prompt goes to a display where
// nobody answers it. The prompt's limit is short here; a person gets minutes.
class LockedKeyring : public ::testing::Test {
 protected:
  LockedKeyring()
      : storage_([] { return std::make_unique<SecretServiceStore>(SecretServiceStore::kSilentLimit, 1500ms); },
                 [this](const QString& m, const LogExtras& e) {
                   std::lock_guard lock(mu_);
                   lines_.push_back(m + " | " + e.error.value_or(""));
                 },
                 SecureStorageService::Threading::kWorker, 0ms) {
    // The GUI thread's pulse: the longest pause between two ticks.
    QObject::connect(&tick_, &QTimer::timeout, [this] { longest_pause_ = std::max(longest_pause_, since_.restart()); });
    tick_.start(5);
    since_.start();
  }

  std::vector<QString> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<QString> lines_;
  SecureStorageService storage_;
  QTimer tick_;
  QElapsedTimer since_;
  qint64 longest_pause_ = 0;
};

TEST_F(LockedKeyring, TheCallerNeverWaitsAndNothingIsMadeUpInItsPlace) {
  // A write returns at once; the store's answer comes later, on the worker.
  QElapsedTimer call;
  call.start();
  storage_.write("account", QString("3f0c"));
  EXPECT_LT(call.elapsed(), 1000);  // not the prompt limit (1.5 s); a loaded machine may take a moment

  // Reads are unavailable, not absent, each asked of the keyring again.
  for (int round = 0; round < 2; ++round) {
    const SecretRead read = waitBounded(storage_.read("firebase_session"), 20s);
    EXPECT_TRUE(read.unavailable) << round;
  }

  // No anonymous sign-up, no new device id.
  const qint64 pause_so_far = longest_pause_;
  const auto pki = testing::TestPki::make();  // takes a moment of the test's own
  testing::FakeHttpsServer server(&pki);
  since_.restart();
  longest_pause_ = pause_so_far;
  FakeClock clock;
  FirebaseAuthRestClient auth(storage_, clock, {server.root() + "/v1", server.root() + "/tv1", "k"},
                              {HttpLimits{}, {pki.ca}}, [](const QString&, const LogExtras&) {});
  waitBounded(auth.restore(), 20s);
  EXPECT_FALSE(auth.session());
  EXPECT_TRUE(auth.storeUnavailable());
  EXPECT_EQ(waitBounded(auth.idToken(), 20s), std::nullopt);
  EXPECT_TRUE(server.requests().empty());
  DeviceIdRepositoryImpl device_ids(storage_);
  EXPECT_EQ(waitBounded(device_ids.deviceId(), 20s), std::nullopt);
  waitBounded(storage_.settle(), 20s);

  const std::vector<QString> logged = lines();
  EXPECT_EQ(
      std::count_if(logged.begin(), logged.end(),
                    [](const QString& l) { return l.startsWith(R"(ZDL-1555: secure storage write "device_id")"); }),
      0);
  for (const QString& line : logged) {
    EXPECT_FALSE(line.contains("3f0c")) << line.toStdString();
    // The daemon's own prompt code may give up and restart meanwhile: only
    // the outcome is fixed, not its error text.
    EXPECT_TRUE(line.startsWith("ZDL-1555: secure storage ")) << line.toStdString();
  }
  // A wait on the keyring lasts the prompt limit (1.5 s); a loaded machine
  // alone pauses the thread for a few hundred ms.
  EXPECT_LT(longest_pause_, 1000) << "the GUI thread waited on the keyring";
}

}  // namespace
}  // namespace orv::ui
