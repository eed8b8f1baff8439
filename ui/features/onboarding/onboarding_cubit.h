#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/result.h"
#include "ui/core/state_holder.h"

namespace orv::ui::onboarding {

// What the onboarding needs of the account services.
class OnboardingServices {
 public:
  virtual ~OnboardingServices() = default;
  // Stores "onboarding_completed"; a store error comes back as a failure.
  virtual Task<Result<>> completeOnboarding() = 0;
  // "onboarding_step" with the page counted from 1.
  virtual void trackStep(int step) = 0;
  // "onboarding_finish" with the exit's name.
  virtual void trackFinish(const QString& exit) = 0;
};

enum class OnboardingExit { kHome };
std::string_view enumName(OnboardingExit exit);

inline constexpr int kOnboardingPages = 3;

struct OnboardingState {
  static constexpr const char* kTypeName = "OnboardingState";
  int step = 0;
  std::optional<OnboardingExit> exit;
  bool operator==(const OnboardingState&) const = default;
  void describe(SummaryFields& fields) const {
    fields.add("step", step);
    fields.add("exit", exit);
  }
};

class OnboardingCubit final : public StateHolder<OnboardingState> {
 public:
  // `log` defaults to appLog.
  explicit OnboardingCubit(OnboardingServices& services, std::function<void(const QString&)> log = {});
  ~OnboardingCubit() override;

  void goTo(int index);
  Task<> next();
  // Records the onboarding as done and leaves. A store error is logged and
  // the user still goes home: the slide is already complete and a stuck page
  // would be worse than seeing the onboarding once more on the next launch.
  Task<> finish();

 private:
  OnboardingServices& services_;
  std::function<void(const QString&)> log_;
  bool finishing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv::ui::onboarding
