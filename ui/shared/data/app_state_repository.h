#pragma once

namespace orv::ui {

class PreferencesService;

// The first-launch flags. Once set, a flag stays set for the installation.
class AppStateRepository {
 public:
  virtual ~AppStateRepository() = default;
  virtual bool isOnboardingCompleted() = 0;
  virtual void completeOnboarding() = 0;
  virtual bool isConsentAccepted() = 0;
  virtual void acceptConsent() = 0;
};

// Errors of the preferences store reach the caller.
class AppStateRepositoryImpl final : public AppStateRepository {
 public:
  explicit AppStateRepositoryImpl(PreferencesService& prefs) : prefs_(prefs) {}
  bool isOnboardingCompleted() override;
  void completeOnboarding() override;
  bool isConsentAccepted() override;
  void acceptConsent() override;

 private:
  PreferencesService& prefs_;
};

}  // namespace orv::ui
