#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/core/result.h"
#include "ui/shared/account/backend.h"
#include "ui/shared/data/log_sink.h"
#include "ui/shared/data/platform_name.h"
#include "ui/shared/domain/account.h"

namespace orv::ui {

class DeviceIdRepository;

// How an automatic sign-in from a link ended.
struct AutoLoginOutcome {
  bool signed_in = false;
  FailurePtr failure;
  // The account's e-mail as the backend gave it, when a token was minted.
  std::optional<QString> email;
};

class FirebaseAuthRestClient;
class SecureStorageService;

// Turns a registered identity session into the signed-in Account, keeps it
// cached under "account", asks the device gate whether this device may stay
// and announces sessions that end by themselves. Lives on the GUI thread;
// its two signals reach listeners after the step that emitted them.
class SessionRepository : public QObject {
  Q_OBJECT

 public:
  struct Deps {
    FirebaseAuthRestClient& auth;
    UserDocumentReader& users;
    AccountFunctions& functions;
    WebAccount& web;
    SecureStorageService& storage;
    DeviceIdRepository& device_ids;
    QString app_version;
    QString os_version;
    Clock& clock;
    LogSink log = defaultLogSink();
  };
  explicit SessionRepository(Deps deps);

  Task<> restore();
  // Restores again when nothing could be read before (the keyring was
  // locked): on the person's next action and when the keyring changes.
  Task<> restoreAgain();
  Task<Result<Account>> refresh();
  Task<Result<Account>> signIn(QString email, QString password);
  Task<Result<Account>> registerAccount(QString email, QString password);
  Task<Result<Account>> signInWithLink(QString token);
  // A sign-in from a link that carries a user id (the desktop registers no
  // link handler, so only the login screen's own flow gets here).
  Task<AutoLoginOutcome> autoLogin(QString user_id);
  Task<std::optional<QString>> webLoginToken();
  Task<Result<>> sendPasswordReset(QString email);
  Task<Result<>> deleteAccount();
  Result<> signOut();

  bool isAnonymous() const;
  const std::optional<Account>& currentAccount() const { return account_; }

  // The platform name the backend knows this program by.
  static constexpr const char* kPlatform = kPlatformName;

 signals:
  void accountChanged(std::optional<orv::ui::Account> account);
  void sessionEnded(orv::ui::SessionEndReason reason);

 private:
  Task<Account> cachedAccount(QString uid, std::optional<QString> email);
  Task<DeviceGateAnswer> gate(bool is_login);
  // Whether the identity session is still the one of generation `asked`;
  // logs when it is not.
  bool stillAsking(uint64_t asked) const;
  Task<std::optional<Account>> load(std::optional<int> device_count);
  void persist(const Account& account);
  void set(std::optional<Account> account);
  Task<Result<Account>> completeSignIn(QString method);
  void endSession(SessionEndReason reason);
  void onRevoked(bool registered);

  Deps d_;
  std::optional<Account> account_;
};

}  // namespace orv::ui
