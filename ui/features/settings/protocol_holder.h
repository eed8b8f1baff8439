#pragma once

#include <memory>

#include "ui/core/async.h"
#include "ui/core/state_holder.h"
#include "ui/features/settings/settings_ports.h"

namespace orv::ui::settings {

struct ProtocolState {
  static constexpr const char* kTypeName = "ProtocolState";
  VpnProtocol selected = VpnProtocol::kAutomatic;
  void describe(SummaryFields& fields) const { fields.addOpaque("selected", enumName(selected).toStdString()); }
};

// The protocol list: shows the stored choice and stores a new one.
class ProtocolHolder final : public StateHolder<ProtocolState> {
 public:
  ProtocolHolder(VpnSettingsPort& store, SettingsAnalyticsPort& analytics);
  ~ProtocolHolder() override;

  Task<> onInit();
  Task<> select(VpnProtocol protocol);

 private:
  VpnSettingsPort& store_;
  SettingsAnalyticsPort& analytics_;
  // Once the person has picked, a slower start-up read must not undo it.
  bool chosen_ = false;
  std::shared_ptr<VpnProtocol> latest_pick_ = std::make_shared<VpnProtocol>(VpnProtocol::kAutomatic);
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orv::ui::settings
