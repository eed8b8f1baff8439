#pragma once

#include <QString>
#include <optional>
#include <string_view>

#include "ui/core/result.h"

namespace orv::ui::auth {

// Errors under one field of a sign-in form.
enum class AuthFieldError { kEmpty, kInvalidEmail, kPasswordMismatch, kPasswordTooShort };

// The error banner of a sign-in form.
enum class AuthFormError {
  kAccountNotFound,
  kInvalidCredentials,
  kNoInternet,
  kDeviceLimit,
  kAccessBlocked,
  kEmailTaken,
  kWeakPassword,
  kUnknown,
};

// "empty", "invalidEmail": the value's name, as state summaries show it.
std::string_view enumName(AuthFieldError error);
std::string_view enumName(AuthFormError error);
// "AuthFieldError.empty"; an absent error is "null".
QString fieldErrorText(std::optional<AuthFieldError> error);
QString formErrorText(AuthFormError error);

// Submit-time rules. E-mails are trimmed; passwords are taken as typed.
std::optional<AuthFieldError> validateEmail(const QString& text);
std::optional<AuthFieldError> validateLoginPassword(const QString& text);
std::optional<AuthFieldError> validateNewPassword(const QString& text);
std::optional<AuthFieldError> validateConfirmation(const QString& confirm, const QString& password);

// The banner a failed request of the session repository shows.
AuthFormError formErrorFor(const Failure& failure);

}  // namespace orv::ui::auth
