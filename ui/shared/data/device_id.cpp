#include "ui/shared/data/device_id.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "ui/shared/data/secure_storage.h"

namespace orv::ui {

QString uuidV4FromBytes(std::array<uint8_t, 16> bytes) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  QString text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += u'-';
    text += QLatin1Char(kHex[bytes[i] >> 4]);
    text += QLatin1Char(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

QString newUuidV4() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a working random source no id may be made up.
    throw std::runtime_error("no random bytes");
  }
  return uuidV4FromBytes(bytes);
}

QString DeviceIdRepositoryImpl::launchOnlyId() {
  if (!launch_only_) launch_only_ = newUuidV4();
  return *launch_only_;
}

// Copies in co_return: QCoro moves from a named value given to it.
Task<std::optional<QString>> DeviceIdRepositoryImpl::deviceId() {
  if (cached_) co_return std::optional<QString>(cached_);
  SecretRead stored = co_await storage_.read(QStringLiteral("device_id"));
  // Two callers may have asked at once: the first answer stays.
  if (cached_) co_return std::optional<QString>(cached_);
  if (stored.unavailable) co_return std::nullopt;
  if (stored.value) {
    cached_ = std::move(stored.value);
    co_return std::optional<QString>(cached_);
  }
  cached_ = newUuidV4();
  storage_.write(QStringLiteral("device_id"), cached_);
  co_return std::optional<QString>(cached_);
}

}  // namespace orv::ui
