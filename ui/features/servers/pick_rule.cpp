/*
 * Compares the pick with the current selection, weighs the tunnel status and returns one step
 * without changing anything itself.
 */
#include "ui/features/servers/pick_rule.h"

namespace orv::ui::servers {

PickStep pickStep(VpnStatus status, const std::optional<QString>& picked_id,
                  const std::optional<QString>& selected_id) {
  const bool idle = status == VpnStatus::kDisconnected || status == VpnStatus::kFailed;
  // Idle statuses fall through: "de" picked over "de" while disconnected gives kSelect.
  if (picked_id == selected_id && !idle) return PickStep::kKeep;
  if (status == VpnStatus::kConnected) return PickStep::kConfirmSwitch;
  return PickStep::kSelect;
}

}  // namespace orv::ui::servers
