/*
 * Keeps the list of trusted Wi-Fi names in step with a store that can refuse a write. onInit fills
 * the state; after that addCurrent and remove build a full new list and hand it to save, which
 * emits it before the store has answered. Overlapping saves are told apart by a rising number, and
 * a refusal falls back to the newest list that is still waiting or was accepted.
 */
#include "ui/features/settings/trusted_networks_holder.h"

#include <utility>

#include "ui/core/app_log.h"

namespace orv::ui::settings {

void TrustedNetworksState::describe(SummaryFields& fields) const {
  fields.add("trusted", settings.trusted);
  fields.add("isLoaded", is_loaded);
  fields.add("isSaving", is_saving);
  fields.add("saveFailed", save_failed);
}

TrustedNetworksHolder::TrustedNetworksHolder(AutoProtectPort& store, SettingsAnalyticsPort& analytics, LogSink log)
    : StateHolder("TrustedNetworksCubit", TrustedNetworksState{}, EmitPolicy::kEveryEmission),
      store_(store),
      analytics_(analytics),
      log_(std::move(log)) {}

TrustedNetworksHolder::~TrustedNetworksHolder() { close(); }

void TrustedNetworksHolder::log(const QString& text) const {
  if (log_) {
    log_(text);
  } else {
    appLog(text);
  }
}

Task<> TrustedNetworksHolder::onInit() {
  // The weak pointer expires with the holder, so after a wait the coroutine can tell whether its
  // members still exist.
  const std::weak_ptr<int> life = life_;
  AutoProtectSettings loaded = co_await store_.load();
  if (life.expired()) co_return;
  std::optional<QString> wifi = co_await store_.currentWifiName();
  if (life.expired() || isClosed()) co_return;
  // The loaded settings are the rollback target until a save succeeds.
  accepted_ = loaded;
  TrustedNetworksState next = state();
  next.settings = std::move(loaded);
  next.current_wifi = std::move(wifi);
  next.is_loaded = true;
  emitState(std::move(next));
}

Task<> TrustedNetworksHolder::addCurrent() {
  if (isClosed() || !state().canAddCurrent() || state().is_saving) co_return;
  QStringList trusted = state().settings.trusted;
  trusted.append(*state().current_wifi);
  log(QStringLiteral("ZDL-1555: trusted network added (%1 now)").arg(trusted.size()));
  analytics_.track(QStringLiteral("trusted_network_added"));
  co_await save(state().settings.copyWith(std::nullopt, trusted));
}

Task<> TrustedNetworksHolder::remove(QString name) {
  // Unlike an add, a removal may start while a save runs. It starts from the shown list, which
  // already includes changes still being written.
  if (isClosed() || !state().settings.trusted.contains(name)) co_return;
  QStringList trusted = state().settings.trusted;
  trusted.removeAll(name);
  log(QStringLiteral("ZDL-1555: trusted network removed (%1 left)").arg(state().settings.trusted.size() - 1));
  analytics_.track(QStringLiteral("trusted_network_removed"));
  co_await save(state().settings.copyWith(std::nullopt, trusted));
}

Task<> TrustedNetworksHolder::save(AutoProtectSettings next) {
  const std::weak_ptr<int> life = life_;
  const uint64_t seq = ++next_save_;
  outstanding_[seq] = next;
  TrustedNetworksState shown = state();
  shown.settings = next;
  shown.is_saving = true;
  emitState(std::move(shown));

  Result<> result = co_await store_.save(next);
  if (life.expired()) co_return;
  outstanding_.erase(seq);
  // Answers may arrive out of order: if write 2 was accepted first, a late success of write 1 must
  // not replace it as the rollback target.
  if (result.ok() && seq > accepted_seq_) {
    accepted_seq_ = seq;
    accepted_ = next;
  }
  if (isClosed()) co_return;
  TrustedNetworksState after = state();
  after.is_saving = !outstanding_.empty();
  if (const Err* err = result.err()) {
    log(QStringLiteral("ZDL-1555: trusted networks not saved: ") + err->failure->toString());
    // A newer write still running or already stored decides what is shown;
    // only when this was the newest does the list go back.
    const bool newer_exists = (!outstanding_.empty() && outstanding_.rbegin()->first > seq) || accepted_seq_ > seq;
    if (!newer_exists) {
      // With writes 1 and 2 running and 2 refused, the list of write 1 is shown; if 1 is refused
      // too, nothing is outstanding and the accepted settings return.
      after.settings = outstanding_.empty() || accepted_seq_ > outstanding_.rbegin()->first
                           ? accepted_
                           : outstanding_.rbegin()->second;
    }
    after.save_failed = true;
  }
  emitState(std::move(after));
}

void TrustedNetworksHolder::saveFailureShown() {
  TrustedNetworksState next = state();
  next.save_failed = false;
  emitState(std::move(next));
}

}  // namespace orv::ui::settings
