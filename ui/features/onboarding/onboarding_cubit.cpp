/*
 * Holds the onboarding's page and exit and reports both to the services. next() moves on through
 * goTo() until the last page, where finish() stores completion, tracks the exit and then emits it.
 */
#include "ui/features/onboarding/onboarding_cubit.h"

#include "ui/core/app_log.h"

namespace orv::ui::onboarding {

std::string_view enumName(OnboardingExit) { return "home"; }

OnboardingCubit::OnboardingCubit(OnboardingServices& services, std::function<void(const QString&)> log)
    : StateHolder("OnboardingCubit", OnboardingState{}),
      services_(services),
      log_(log ? std::move(log) : [](const QString& line) { appLog(line); }) {}

OnboardingCubit::~OnboardingCubit() { *alive_ = false; }

void OnboardingCubit::goTo(int index) {
  // Turning away a repeated or out-of-range index before tracking keeps it out of the reported
  // steps.
  if (index < 0 || index >= kOnboardingPages || index == state().step || isClosed()) return;
  services_.trackStep(index + 1);
  OnboardingState next = state();
  next.step = index;
  emitState(next);
}

Task<> OnboardingCubit::next() {
  if (state().step == kOnboardingPages - 1) {
    co_await finish();
  } else {
    goTo(state().step + 1);
  }
}

Task<> OnboardingCubit::finish() {
  // A second call while the first is storing counts as the same finish.
  if (state().exit || finishing_) co_return;
  finishing_ = true;
  // The cubit may be destroyed during the await, so the coroutine keeps its own share of the flag
  // and checks it before touching any member again.
  const std::shared_ptr<bool> alive = alive_;
  const Result<> stored = co_await services_.completeOnboarding();
  if (!*alive) co_return;
  if (const Err* err = stored.err()) {
    log_(QStringLiteral("Onboarding: not stored -> ") + err->failure->toString());
  }
  services_.trackFinish(QStringLiteral("home"));
  if (isClosed()) co_return;
  OnboardingState done = state();
  done.exit = OnboardingExit::kHome;
  emitState(done);
}

}  // namespace orv::ui::onboarding
