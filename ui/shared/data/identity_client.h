#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/core/result.h"
#include "ui/shared/data/flight.h"
#include "ui/shared/data/https_client.h"
#include "ui/shared/data/log_sink.h"

namespace orv::ui {

class SecureStorageService;

// The program's one identity session.
struct FirebaseSession {
  QString uid;
  QString refresh_token;
  bool is_anonymous = true;
  std::optional<QString> email;
  std::optional<QString> id_token;
  // A UTC instant, so a change of zone or daylight saving time cannot make
  // an expired token look fresh.
  std::optional<WallTime> id_token_expiry;

  // The token is usable for more than five more minutes.
  bool hasFreshIdToken(WallTime now) const;

  // {"uid", "refresh_token", "is_anonymous", "email", "id_token",
  // "id_token_expiry"} in this order, the expiry in UTC ending in "Z".
  QString toJson() const;
  // Throws std::invalid_argument when "uid" or "refresh_token" is not a text.
  // An expiry without a zone is taken as local time.
  static FirebaseSession fromJson(const QString& text);

  bool operator==(const FirebaseSession&) const = default;
};

// Where the identity and token services live; the build's settings by default.
struct IdentityEndpoints {
  QString identity;  // ".../v1"
  QString token;     // ".../v1"
  QString api_key;
  static IdentityEndpoints fromBuild();
};

// The client of the identity REST API: sign-up, sign-in, linking and token
// refresh. It alone replaces or clears the session, which it keeps under
// "firebase_session" in protected storage. Lives on the GUI thread.
class FirebaseAuthRestClient : public QObject {
  Q_OBJECT

 public:
  FirebaseAuthRestClient(SecureStorageService& storage, Clock& clock, IdentityEndpoints endpoints,
                         HttpsClient::Options http = {}, LogSink log = defaultLogSink());
  ~FirebaseAuthRestClient() override;

  // Loads the stored session. When protected storage does not answer, there
  // is no session yet, but no anonymous one is made either: the next call
  // that needs a session reads the store again first.
  Task<> restore();
  // The current session, or an anonymous sign-up when there is none; fails
  // while protected storage is unavailable, so a locked keyring never
  // replaces the person's stored session with a new one.
  Task<Result<FirebaseSession>> ensureSession();
  // A usable ID token; none when none can be had.
  Task<std::optional<QString>> idToken(bool force_refresh = false);
  Task<Result<FirebaseSession>> signInWithPassword(QString email, QString password);
  Task<Result<FirebaseSession>> signInWithCustomToken(QString token);
  // On the anonymous user when there is one (it keeps its uid), else a new
  // account.
  Task<Result<FirebaseSession>> linkWithPassword(QString email, QString password);
  void signOut();

  const std::optional<FirebaseSession>& session() const { return session_; }
  // The last read of the stored session found protected storage unavailable.
  bool storeUnavailable() const { return store_unavailable_; }
  // Changes whenever another session (or none) takes the current one's
  // place; a token refresh of the same user keeps it.
  uint64_t generation() const { return generation_; }

 signals:
  // The token service rejected the current session's refresh token for
  // good and the session was cleared; `registered` tells whether it was
  // not anonymous. Delivered after the step that cleared it.
  void revoked(bool registered);

 private:
  using Json = nlohmann::ordered_json;
  Task<Result<Json>> call(QString method, Json body);
  Result<FirebaseSession> adopt(Result<Json> answer, bool anonymous, const QString& label);
  FirebaseSession withClaims(FirebaseSession session) const;
  std::optional<WallTime> expiry(const Json& lifetime) const;
  void save(FirebaseSession session);
  void clear();
  Task<Result<FirebaseSession>> signInAnonymously();
  Task<std::optional<QString>> refresh();

  SecureStorageService& storage_;
  HttpsClient http_;
  IdentityEndpoints endpoints_;
  Clock& clock_;
  std::optional<FirebaseSession> session_;
  bool store_unavailable_ = false;
  // Counts every session that replaced another or none (and every clear): an
  // anonymous sign-up whose answer comes after a newer one is dropped.
  uint64_t generation_ = 0;
  std::shared_ptr<Flight<Result<FirebaseSession>>> pending_sign_up_;
  std::shared_ptr<Flight<std::optional<QString>>> pending_refresh_;
  // The error code of the last refresh that failed, none after a success.
  std::optional<QString> last_refresh_error_;
  LogSink log_;
};

// "none", the whole uid, or its first six characters and "…".
QString shortUid(const std::optional<QString>& uid);

}  // namespace orv::ui
