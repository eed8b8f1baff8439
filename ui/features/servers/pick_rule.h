#pragma once

#include <QString>
#include <optional>

#include "ui/shared/domain/vpn/vpn_records.h"

namespace orv::ui::servers {

// What a pick on the servers screen does before it may navigate home.
enum class PickStep {
  kKeep,           // the tunnel already serves or is bringing up that choice
  kConfirmSwitch,  // connected: ask first; select only on a confirmation
  kSelect,         // select at once (connects, switches or only keeps the choice)
};

// `picked_id` and `selected_id` of none stand for the fastest location.
PickStep pickStep(VpnStatus status, const std::optional<QString>& picked_id, const std::optional<QString>& selected_id);

}  // namespace orv::ui::servers
