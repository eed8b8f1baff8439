#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/state_holder.h"
#include "ui/features/settings/settings_ports.h"

namespace orv::ui::settings {

struct TrustedNetworksState {
  static constexpr const char* kTypeName = "TrustedNetworksState";

  AutoProtectSettings settings;
  std::optional<QString> current_wifi;
  bool is_loaded = false;
  bool is_saving = false;
  bool save_failed = false;

  bool canAddCurrent() const { return current_wifi && !settings.trusted.contains(*current_wifi); }
  // Network names are personal: only counts and flags.
  void describe(SummaryFields& fields) const;
};

// The list of trusted Wi-Fi names: changes show at once and roll back when
// the store refuses them.
class TrustedNetworksHolder final : public StateHolder<TrustedNetworksState> {
 public:
  using LogSink = std::function<void(const QString&)>;

  TrustedNetworksHolder(AutoProtectPort& store, SettingsAnalyticsPort& analytics, LogSink log = {});
  ~TrustedNetworksHolder() override;

  Task<> onInit();
  Task<> addCurrent();
  Task<> remove(QString name);
  void saveFailureShown();

 private:
  Task<> save(AutoProtectSettings next);
  void log(const QString& text) const;

  AutoProtectPort& store_;
  SettingsAnalyticsPort& analytics_;
  LogSink log_;
  // Saves may overlap (removing stays possible while one runs). Each write
  // stores the whole list, so what the store ends up holding is the newest
  // write that was not refused; a refusal shows exactly that.
  uint64_t next_save_ = 0;
  std::map<uint64_t, AutoProtectSettings> outstanding_;
  uint64_t accepted_seq_ = 0;
  AutoProtectSettings accepted_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orv::ui::settings
