#include "ui/features/settings/protocol_holder.h"

namespace orv::ui::settings {

ProtocolHolder::ProtocolHolder(VpnSettingsPort& store, SettingsAnalyticsPort& analytics)
    : StateHolder("ProtocolCubit", ProtocolState{}, EmitPolicy::kEveryEmission), store_(store), analytics_(analytics) {}

ProtocolHolder::~ProtocolHolder() { close(); }

Task<> ProtocolHolder::onInit() {
  const std::weak_ptr<int> life = life_;
  const VpnSettings loaded = co_await store_.load();
  if (life.expired() || isClosed() || chosen_) co_return;
  emitState(ProtocolState{loaded.protocol});
}

Task<> ProtocolHolder::select(VpnProtocol protocol) {
  const std::weak_ptr<int> life = life_;
  if (isClosed() || protocol == state().selected) co_return;
  chosen_ = true;
  emitState(ProtocolState{protocol});
  analytics_.track(QStringLiteral("protocol_changed"), {{QStringLiteral("protocol"), enumName(protocol)}});
  VpnSettings stored = co_await store_.load();
  if (life.expired()) co_return;
  // The choice shown now: an earlier pick whose read answers late must not
  // store a protocol the list no longer shows.
  stored.protocol = state().selected;
  co_await store_.save(std::move(stored));
}

}  // namespace orv::ui::settings
