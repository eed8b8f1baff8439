/*
 * Runs the optional and the required update flow as two cubits over the same UpdateServices. Each
 * flow tracks its events, awaits the service and writes the outcome to the log. A cubit can be
 * destroyed while one of its coroutines waits, so the destructor clears a shared flag, and the
 * coroutine tests its own copy of that flag before it touches a member again.
 */
#include "ui/features/update/update_cubits.h"

#include "ui/core/app_log.h"

namespace orv::ui::update {
namespace {

// An empty function would throw when called, so it is replaced here once and log_ can be called
// without a check.
std::function<void(const QString&)> orAppLog(std::function<void(const QString&)> log) {
  if (log) return log;
  return [](const QString& line) { appLog(line); };
}

}  // namespace

UpdateOfferCubit::UpdateOfferCubit(UpdateServices& services, std::function<void(const QString&)> log)
    : StateHolder("UpdateOfferCubit", UpdateOfferState{}), services_(services), log_(orAppLog(std::move(log))) {}

UpdateOfferCubit::~UpdateOfferCubit() { *alive_ = false; }

Task<> UpdateOfferCubit::onInit() {
  const std::shared_ptr<bool> alive = alive_;
  const std::optional<QString> offer = co_await services_.takeOffer();
  // The flag comes first because isClosed() reads the object itself. A closed cubit neither logs
  // nor tracks the offer.
  if (!*alive || !offer || isClosed()) co_return;
  log_(QStringLiteral("Q4Q-1704 update available: offering ") + *offer);
  services_.track(QStringLiteral("update_prompt"), QStringLiteral("optional"));
  emitState(UpdateOfferState{offer});
}

void UpdateOfferCubit::offerShown() {
  // Clears the offer, so the state no longer asks for a popup that has been shown.
  if (!isClosed()) emitState(UpdateOfferState{});
}

Task<> UpdateOfferCubit::update() {
  const std::shared_ptr<bool> alive = alive_;
  services_.track(QStringLiteral("update_tap"), QStringLiteral("optional"));
  const bool opened = co_await services_.openStorePage();
  if (!*alive) co_return;
  log_(QStringLiteral("Q4Q-1704 update available: store opened=") + boolText(opened));
}

UpdateRequiredCubit::UpdateRequiredCubit(UpdateServices& services, std::function<void(const QString&)> log)
    : StateHolder("UpdateRequiredCubit", UpdateRequiredState{}), services_(services), log_(orAppLog(std::move(log))) {}

UpdateRequiredCubit::~UpdateRequiredCubit() { *alive_ = false; }

void UpdateRequiredCubit::onInit() {
  log_(QStringLiteral("Q4Q-1704 update required: shown"));
  services_.track(QStringLiteral("update_prompt"), QStringLiteral("required"));
}

Task<> UpdateRequiredCubit::update() {
  // The flag set below makes a second tap return here until the store has answered.
  if (state().is_opening || isClosed()) co_return;
  const std::shared_ptr<bool> alive = alive_;
  emitState(UpdateRequiredState{true});
  services_.track(QStringLiteral("update_tap"), QStringLiteral("required"));
  const bool opened = co_await services_.openStorePage();
  if (!*alive) co_return;
  log_(QStringLiteral("Q4Q-1704 update required: store opened=") + boolText(opened));
  // The result is logged even after close(), but only an open cubit emits.
  if (!isClosed()) emitState(UpdateRequiredState{false});
}

}  // namespace orv::ui::update
