#include <gtest/gtest.h>

#include <QProcess>

#include "ui/shared/data/secure_storage.h"

namespace orv::ui {
namespace {

// What another program sees through the desktop's own tool.
QString lookUp(const QString& key) {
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
  EXPECT_EQ(lookUp("device_id"), QString("3f0c-ü"));
  EXPECT_EQ(storage.read("device_id"), QString("3f0c-ü"));
  storage.write("device_id", QString("second"));
  EXPECT_EQ(SecureStorageService().read("device_id"), QString("second"));
  storage.write("device_id", std::nullopt);
  EXPECT_EQ(lookUp("device_id"), QString());
  EXPECT_EQ(storage.read("device_id"), std::nullopt);
  EXPECT_TRUE(lines.empty()) << lines.front().toStdString();
}

}  // namespace
}  // namespace orv::ui
