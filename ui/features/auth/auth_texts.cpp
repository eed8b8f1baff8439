/*
 * Turns the form's error codes into localized text. A field error becomes one line, picked by
 * which of the three functions is called, and a form error becomes the title and message that
 * makeErrorBanner puts in its banner. Nothing is stored here: the texts come from the
 * localizations passed in.
 */
#include "ui/features/auth/auth_texts.h"

namespace orv::ui::auth {

// Only kInvalidEmail is told apart; every other value reads as an empty field. The next two
// functions work the same way with their own single code.
QString emailErrorText(const l10n::AppLocalizations& texts, AuthFieldError error) {
  return error == AuthFieldError::kInvalidEmail ? texts.loginEmailInvalid() : texts.loginEmailEmpty();
}

QString passwordErrorText(const l10n::AppLocalizations& texts, AuthFieldError error) {
  return error == AuthFieldError::kPasswordTooShort ? texts.registerPasswordTooShort() : texts.loginPasswordEmpty();
}

QString confirmErrorText(const l10n::AppLocalizations& texts, AuthFieldError error) {
  return error == AuthFieldError::kPasswordMismatch ? texts.registerPasswordMismatch() : texts.registerConfirmEmpty();
}

BannerTexts bannerTexts(const l10n::AppLocalizations& texts, AuthFormError error, const QString& support_email) {
  switch (error) {
    case AuthFormError::kAccountNotFound:
      return {texts.loginErrorNotFoundTitle(), texts.loginErrorNotFoundMessage()};
    case AuthFormError::kInvalidCredentials:
      return {texts.loginErrorCredentialsTitle(), texts.loginErrorCredentialsMessage()};
    case AuthFormError::kNoInternet:
      return {texts.loginErrorOfflineTitle(), texts.loginErrorOfflineMessage()};
    case AuthFormError::kDeviceLimit:
      return {texts.deviceLimitTitle(), texts.deviceLimitMessage()};
    case AuthFormError::kAccessBlocked:
      return {texts.accessBlockedTitle(), texts.accessBlockedMessage(support_email)};
    case AuthFormError::kEmailTaken:
      return {texts.registerErrorEmailTakenTitle(), texts.registerErrorEmailTakenMessage()};
    case AuthFormError::kWeakPassword:
      return {texts.registerErrorWeakPasswordTitle(), texts.registerErrorWeakPasswordMessage()};
    // Leaves the switch for the general texts below, which also catch a value outside the enum.
    // With no default label, a compiler can warn about a new code that has no case.
    case AuthFormError::kUnknown:
      break;
  }
  return {texts.commonErrorTitle(), texts.commonErrorMessage()};
}

}  // namespace orv::ui::auth
