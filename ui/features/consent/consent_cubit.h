#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/result.h"
#include "ui/core/state_holder.h"

namespace orv::ui::consent {

// What accepting the agreement needs of the account services.
class ConsentServices {
 public:
  virtual ~ConsentServices() = default;
  // Stores "consent_accepted"; a store error comes back as a failure.
  virtual Task<Result<>> acceptConsent() = 0;
  virtual void trackConsentAccepted() = 0;
  virtual void scheduleTrackingRequest() = 0;
  virtual bool hasPendingLogIn() const = 0;
  virtual bool accountsEnabled() const = 0;
  virtual void openTermsOfUse() = 0;
  virtual void openPrivacyPolicy() = 0;
};

enum class ConsentExit { kHome, kWelcome };
std::string_view enumName(ConsentExit exit);
// "/home", "/welcome".
QString routeOf(ConsentExit exit);

struct ConsentState {
  static constexpr const char* kTypeName = "ConsentState";
  bool read_only = false;
  bool show_privacy_policy = true;
  bool show_terms_of_use = true;
  bool is_accepting = false;
  std::optional<ConsentExit> exit{};
  bool operator==(const ConsentState&) const = default;
  void describe(SummaryFields& fields) const {
    fields.add("isAccepting", is_accepting);
    fields.add("exit", exit);
  }
};

class ConsentCubit final : public StateHolder<ConsentState> {
 public:
  // `log` defaults to appLog.
  ConsentCubit(bool read_only, ConsentServices& services, std::function<void(const QString&)> log = {});
  ~ConsentCubit() override;

  // Records the acceptance and names the exit. A store error is logged and
  // the user still goes on: the agreement is asked again on the next launch
  // rather than leaving the button spinning.
  Task<> accept();
  void openTermsOfUse() { services_.openTermsOfUse(); }
  void openPrivacyPolicy() { services_.openPrivacyPolicy(); }

 private:
  ConsentServices& services_;
  std::function<void(const QString&)> log_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv::ui::consent
