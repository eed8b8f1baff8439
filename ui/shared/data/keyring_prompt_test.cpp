// Run by with_locked_keyring.sh --empty: gnome-keyring's default collection is
// locked and holds nothing of this program's; an unlock prompt goes to a
// display where nobody answers it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QElapsedTimer>

#include "ui/shared/data/secure_storage.h"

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

}  // namespace
}  // namespace orv::ui
