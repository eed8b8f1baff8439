#pragma once

#include <QString>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/result.h"
#include "ui/shared/domain/vpn/vpn_records.h"

namespace orv::ui {

class PreferencesService;

// The tunnel settings the user chose, kept in five preferences.
class VpnSettingsRepository {
 public:
  virtual ~VpnSettingsRepository() = default;
  virtual Task<VpnSettings> load() = 0;
  virtual Task<> save(VpnSettings settings) = 0;
};

// Reads and writes the keys one by one in a fixed order. Errors of the
// preferences store reach the caller; a save that fails part-way leaves the
// keys before the failure written.
class VpnSettingsRepositoryImpl final : public VpnSettingsRepository {
 public:
  explicit VpnSettingsRepositoryImpl(PreferencesService& prefs) : prefs_(prefs) {}
  Task<VpnSettings> load() override;
  // The app list is stored as given: neither sorted nor freed of doubles.
  Task<> save(VpnSettings settings) override;

 private:
  PreferencesService& prefs_;
};

// Protection that turns itself on in untrusted Wi-Fi networks.
class AutoProtectRepository {
 public:
  virtual ~AutoProtectRepository() = default;
  virtual Task<AutoProtectSettings> load() = 0;
  virtual Task<Result<>> save(AutoProtectSettings settings) = 0;
  virtual Task<std::optional<QString>> currentWifiName() = 0;
  virtual Task<> reapply() = 0;
};

// This platform has no automatic protection: every answer is fixed and
// nothing is stored or asked of the host.
class AutoProtectRepositoryImpl final : public AutoProtectRepository {
 public:
  Task<AutoProtectSettings> load() override { co_return AutoProtectSettings{}; }
  Task<Result<>> save(AutoProtectSettings settings) override;
  Task<std::optional<QString>> currentWifiName() override { co_return std::nullopt; }
  Task<> reapply() override { co_return; }
};

}  // namespace orv::ui
