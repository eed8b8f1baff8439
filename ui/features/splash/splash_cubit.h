#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/core/state_holder.h"

namespace orv::ui::splash {

// The five facts the start-up sequence hands to the splash.
struct SplashSnapshot {
  bool consent = false;
  bool onboarding = false;
  bool signed_in = false;
  bool pending_login = false;
  bool update_required = false;
  bool operator==(const SplashSnapshot&) const = default;
};

enum class SplashDestination { kUpdateRequired, kConsent, kWelcome, kHome };
// "SplashDestination.home".
QString enumText(SplashDestination destination);
// "updateRequired": the value's name.
QString enumName(SplashDestination destination);
// "/update-required", "/consent", "/welcome", "/home".
QString routeOf(SplashDestination destination);

// Where a snapshot leads, first rule that holds.
SplashDestination decide(const SplashSnapshot& snapshot);

struct SplashState {
  static constexpr const char* kTypeName = "SplashState";
  std::optional<SplashDestination> destination;
  bool operator==(const SplashState&) const = default;
  void describe(SummaryFields& fields) const {
    if (destination) fields.addOpaque("destination", enumName(*destination).toStdString());
  }
};

class SplashCubit final : public StateHolder<SplashState> {
 public:
  using Initialize = std::function<Task<SplashSnapshot>()>;
  using RecheckPendingLogin = std::function<Task<bool>()>;
  using Log = std::function<void(const QString&)>;

  // `log` defaults to appLog.
  SplashCubit(Clock& clock, Initialize initialize, std::chrono::milliseconds minimum_duration,
              RecheckPendingLogin recheck_pending_login, Log log = {});
  ~SplashCubit() override;

  // Runs the start-up beside the minimum wait and emits the one decision.
  Task<> onInit();

 private:
  Clock& clock_;
  Initialize initialize_;
  std::chrono::milliseconds minimum_duration_;
  RecheckPendingLogin recheck_pending_login_;
  Log log_;
  // Cleared when the holder goes away, so a suspended onInit ends quietly.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv::ui::splash
