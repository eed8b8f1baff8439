/*
 * Settles the accounts switch as on and logs that once; repeated calls return early.
 */
#include "ui/shared/data/update/remote_config.h"

namespace orv::ui {

void RemoteConfigRepository::settle(std::chrono::milliseconds /*limit*/) {
  if (auth_override_) return;
  auth_override_ = true;
  log_(QStringLiteral("Q4Q-1704 remote config: auth=true for this launch"), {});
}

}  // namespace orv::ui
