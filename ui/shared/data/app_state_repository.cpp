/*
 * Keeps two first-launch flags as booleans under fixed keys in the preferences store; each call
 * goes straight to prefs_ with no cached copy, and nothing here clears a flag.
 */
#include "ui/shared/data/app_state_repository.h"

#include "ui/shared/data/preferences.h"

namespace orv::ui {

bool AppStateRepositoryImpl::isOnboardingCompleted() { return prefs_.getBool(QStringLiteral("onboarding_completed")); }
void AppStateRepositoryImpl::completeOnboarding() { prefs_.setBool(QStringLiteral("onboarding_completed"), true); }
bool AppStateRepositoryImpl::isConsentAccepted() { return prefs_.getBool(QStringLiteral("consent_accepted")); }
void AppStateRepositoryImpl::acceptConsent() { prefs_.setBool(QStringLiteral("consent_accepted"), true); }

}  // namespace orv::ui
