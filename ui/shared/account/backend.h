#pragma once

#include <QString>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/result.h"

namespace orv::ui {

// The device gate's answer: whether this device may stay signed in, a ban's
// text (only when not active) and how many devices the account uses.
struct DeviceGateAnswer {
  bool active = true;
  std::optional<QString> banned;
  std::optional<int> device_count;
};

struct DeviceGateRequest {
  QString app_version;
  QString device_id;
  bool is_login = false;
  QString os_version;
  QString platform;
};

// A one-time sign-in token minted for an account, with its e-mail.
struct MintedLogin {
  QString email;
  QString token;
};

// What the session repository needs of the backend functions. The gate
// never fails: it answers active when the backend cannot be asked.
class AccountFunctions {
 public:
  virtual ~AccountFunctions() = default;
  virtual Task<DeviceGateAnswer> deviceGate(DeviceGateRequest request) = 0;
  // Fire and forget; its failures are its own.
  virtual void reportLoginAttempt(QString email, bool success) = 0;
  virtual Task<std::optional<QString>> mintAccountLoginToken() = 0;
  virtual Task<Result<MintedLogin>> mintAutoLoginToken(QString user_id) = 0;
  virtual Task<Result<>> requestPasswordReset(QString email) = 0;
};

// The user's document: only its device count is read.
class UserDocumentReader {
 public:
  virtual ~UserDocumentReader() = default;
  // Ok with none when there is no document.
  virtual Task<Result<std::optional<int>>> deviceCount(QString uid) = 0;
};

// The web site's account endpoint.
class WebAccount {
 public:
  virtual ~WebAccount() = default;
  virtual Task<Result<>> deleteAccount() = 0;
};

}  // namespace orv::ui
