/*
 * Holds the rules of the account forms as functions without state: checks on the text of a field,
 * a mapping from a failed request to a form error, and text names for both kinds of error. A check
 * returns nullopt for an acceptable value and otherwise the first rule broken. Emptiness is tested
 * first, so a blank field is reported as empty and not as malformed or too short.
 */
#include "ui/features/auth/auth_form.h"

#include "ui/core/formatters.h"

namespace orv::ui::auth {

std::string_view enumName(AuthFieldError error) {
  switch (error) {
    case AuthFieldError::kEmpty:
      return "empty";
    case AuthFieldError::kInvalidEmail:
      return "invalidEmail";
    case AuthFieldError::kPasswordMismatch:
      return "passwordMismatch";
    case AuthFieldError::kPasswordTooShort:
      return "passwordTooShort";
  }
  // Reached only by a value without a case above; the views point at string literals, so callers
  // may keep them.
  return "empty";
}

std::string_view enumName(AuthFormError error) {
  switch (error) {
    case AuthFormError::kAccountNotFound:
      return "accountNotFound";
    case AuthFormError::kInvalidCredentials:
      return "invalidCredentials";
    case AuthFormError::kNoInternet:
      return "noInternet";
    case AuthFormError::kDeviceLimit:
      return "deviceLimit";
    case AuthFormError::kAccessBlocked:
      return "accessBlocked";
    case AuthFormError::kEmailTaken:
      return "emailTaken";
    case AuthFormError::kWeakPassword:
      return "weakPassword";
    case AuthFormError::kUnknown:
      return "unknown";
  }
  return "unknown";
}

// No error gives the text "null", and kEmpty gives "AuthFieldError.empty".
QString fieldErrorText(std::optional<AuthFieldError> error) {
  if (!error) return QStringLiteral("null");
  return QStringLiteral("AuthFieldError.") + QString::fromLatin1(enumName(*error));
}

QString formErrorText(AuthFormError error) {
  return QStringLiteral("AuthFormError.") + QString::fromLatin1(enumName(error));
}

std::optional<AuthFieldError> validateEmail(const QString& text) {
  // Spaces around the address are forgiven, but only in this copy: the caller's text still has
  // them.
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return AuthFieldError::kEmpty;
  if (!EmailValidator::isValid(trimmed)) return AuthFieldError::kInvalidEmail;
  return std::nullopt;
}

// Applies no minimum length, so a short password that already exists can still be entered. Spaces
// are not trimmed and count as content.
std::optional<AuthFieldError> validateLoginPassword(const QString& text) {
  if (text.isEmpty()) return AuthFieldError::kEmpty;
  return std::nullopt;
}

std::optional<AuthFieldError> validateNewPassword(const QString& text) {
  // QString::size counts UTF-16 code units, as the rule does.
  if (text.isEmpty()) return AuthFieldError::kEmpty;
  // Seven units fail and eight pass; a character outside the basic plane, such as most emoji,
  // counts as two, so four of them are enough.
  if (text.size() < 8) return AuthFieldError::kPasswordTooShort;
  return std::nullopt;
}

std::optional<AuthFieldError> validateConfirmation(const QString& confirm, const QString& password) {
  if (confirm.isEmpty()) return AuthFieldError::kEmpty;
  // An exact comparison that says nothing about strength: "abc" typed twice passes here and is
  // caught only by validateNewPassword.
  if (confirm != password) return AuthFieldError::kPasswordMismatch;
  return std::nullopt;
}

AuthFormError formErrorFor(const Failure& failure) {
  switch (failure.kind()) {
    case FailureKind::kAccessBlocked:
      return AuthFormError::kAccessBlocked;
    case FailureKind::kDeviceLimit:
      return AuthFormError::kDeviceLimit;
    case FailureKind::kWeakPassword:
      return AuthFormError::kWeakPassword;
    case FailureKind::kEmailTaken:
      return AuthFormError::kEmailTaken;
    case FailureKind::kAccountNotFound:
      return AuthFormError::kAccountNotFound;
    case FailureKind::kUnauthorized:
      return AuthFormError::kInvalidCredentials;
    case FailureKind::kNetwork:
      return AuthFormError::kNoInternet;
    // Takes in every other kind, so a newly added FailureKind compiles without a warning here and
    // shows as unknown until it gets a case.
    default:
      return AuthFormError::kUnknown;
  }
}

}  // namespace orv::ui::auth
