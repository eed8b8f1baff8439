#include <gtest/gtest.h>

#include "ui/shared/data/secure_storage.h"

namespace orv::ui {
namespace {

// Run by with_locked_keyring.sh: storing asks for a prompt on a display where
// nobody answers it. Without the deadline the first call never returns.
TEST(SecretService, AKeyringWaitingOnAPromptFailsAtItsDeadlineAndIsNotAskedAgain) {
  SecretServiceStore store(std::chrono::milliseconds(1500));
  for (int call = 0; call < 2; ++call) {
    try {
      store.write("device_id", "3f0c");
      FAIL() << "a locked keyring stored the value";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "the secret service did not answer in time") << call;
    }
  }
  EXPECT_THROW(store.read("device_id"), std::runtime_error);

  std::vector<QString> lines;
  SecureStorageService storage([] { return std::make_unique<SecretServiceStore>(std::chrono::milliseconds(1500)); },
                               [&](const QString& m, const LogExtras&) { lines.push_back(m); });
  storage.write("device_id", QString("3f0c"));
  EXPECT_EQ(storage.read("device_id"), std::nullopt);
  ASSERT_EQ(lines.size(), 2u);
  for (const QString& line : lines) EXPECT_FALSE(line.contains("3f0c")) << line.toStdString();
}

}  // namespace
}  // namespace orv::ui
