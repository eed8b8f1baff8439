#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <optional>

#include "ui/core/async.h"

namespace orv::ui {

class SecureStorageService;

// A version-4 UUID in lower-case text form from 16 random bytes.
QString uuidV4FromBytes(std::array<uint8_t, 16> bytes);
// The same from the system's cryptographic random source.
QString newUuidV4();

class DeviceIdRepository {
 public:
  virtual ~DeviceIdRepository() = default;
  // This installation's id; none while protected storage is unavailable
  // (then no new id is made, which would replace the stored one).
  virtual Task<std::optional<QString>> deviceId() = 0;
  // An id of this launch alone, never stored: the device gate is asked with
  // it while protected storage is unavailable, as with an id whose write
  // failed, and the stored id is left alone.
  virtual QString launchOnlyId() = 0;
};

// The id is made once per installation and kept under "device_id" in
// protected storage; whatever is stored there is used as it is.
class DeviceIdRepositoryImpl final : public DeviceIdRepository {
 public:
  explicit DeviceIdRepositoryImpl(SecureStorageService& storage) : storage_(storage) {}
  Task<std::optional<QString>> deviceId() override;
  QString launchOnlyId() override;

 private:
  SecureStorageService& storage_;
  std::optional<QString> cached_;
  std::optional<QString> launch_only_;
};

}  // namespace orv::ui
