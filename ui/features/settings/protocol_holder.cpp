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
  if (isClosed() || protocol == state().selected) co_return;
  chosen_ = true;
  emitState(ProtocolState{protocol});
  analytics_.track(QStringLiteral("protocol_changed"), {{QStringLiteral("protocol"), enumName(protocol)}});
  *latest_pick_ = protocol;
  // Both outlive this page: the pick is stored even when it closes before
  // the read answers, and an earlier pick whose read answers late stores the
  // newest pick, not its own.
  const std::shared_ptr<VpnProtocol> latest = latest_pick_;
  VpnSettingsPort& store = store_;
  VpnSettings stored = co_await store.load();
  stored.protocol = *latest;
  co_await store.save(std::move(stored));
}

}  // namespace orv::ui::settings
