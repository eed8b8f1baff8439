#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/result.h"

namespace orv::ui::auth {

// What the sign-in screens need of the account services. The real session,
// deep-link and analytics services satisfy these; tests give fakes.

// The answer of an automatic sign-in: signed in, or a failure with the
// account's e-mail when one is known.
struct AutoLoginOutcome {
  bool signed_in = false;
  FailurePtr failure;
  std::optional<QString> email;
};

class SessionPort {
 public:
  virtual ~SessionPort() = default;
  // A registered account is signed in.
  virtual bool hasCurrentAccount() const = 0;
  virtual Task<Result<>> signIn(QString email, QString password) = 0;
  virtual Task<AutoLoginOutcome> autoLogin(QString user_id) = 0;
  // Gives the anonymous account (or a new one) these credentials and signs it in.
  virtual Task<Result<>> registerAccount(QString email, QString password) = 0;
  virtual Task<Result<>> signInWithLink(QString token) = 0;
  virtual Task<Result<>> sendPasswordReset(QString email) = 0;
};

class LegalLinksPort {
 public:
  virtual ~LegalLinksPort() = default;
  virtual Task<> openTermsOfUse() = 0;
  virtual Task<> openPrivacyPolicy() = 0;
};

class DeepLinkPort {
 public:
  virtual ~DeepLinkPort() = default;
  // The waiting auto-login user id, taken so that it is used once.
  virtual std::optional<QString> consumeAutoLoginUserId() = 0;
};

class AnalyticsPort {
 public:
  virtual ~AnalyticsPort() = default;
  virtual void track(const QString& event, const QVariantMap& params = {}) = 0;
  // The short reason text of a failure for analytics parameters.
  virtual QString failureReason(const Failure& failure) const = 0;
};

}  // namespace orv::ui::auth
