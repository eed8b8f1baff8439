/*
 * Keeps one signed-in user against the Firebase identity REST service and hands out ID tokens for
 * it. Sign-ins go through call() to adopt(), which builds a session from the answer and stores it
 * with save(); idToken() returns the held token while it is fresh and otherwise goes through
 * refresh(). Concurrent anonymous sign-ups and refreshes each share one Flight. Every co_await
 * lets other calls change the session or destroy the client, so the code after a wait compares
 * generation_ or the uid, or tests a QPointer, before it relies on earlier state. restore() should
 * come before the first use, so that a stored session is found before an anonymous one is made.
 */
#include "ui/shared/data/identity_client.h"

#include <QDateTime>
#include <QPointer>
#include <QTimeZone>
#include <QUrlQuery>
#include <array>
#include <stdexcept>
#include <string>

#include "ui/core/app_log.h"
#include "ui/core/app_settings.h"
#include "ui/shared/data/secure_storage.h"

namespace orv::ui {

namespace {

using Json = nlohmann::ordered_json;

const QString kSessionKey = QStringLiteral("firebase_session");
constexpr std::chrono::seconds kMaxTokenLifetime{86400};

// Gives nullopt for a non-object, a missing key and a value of another type alike, so callers can
// probe untrusted JSON without checks of their own and without an exception.
std::optional<QString> stringAt(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

// Compares prefixes because the service may add text after the code: "WEAK_PASSWORD : ..." still
// matches "WEAK_PASSWORD".
bool startsWithAny(const QString& code, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes) {
    if (code.startsWith(QLatin1String(p))) return true;
  }
  return false;
}

// The code of a failed call: the service's error message, else the status,
// else the kind of failure.
QString errorCode(const HttpError& error) {
  // With exceptions turned off, an empty or non-JSON body parses to a discarded value, which is
  // not an object, and the code falls through to the status: a 503 with an HTML page gives "http
  // 503".
  const Json body = Json::parse(error.body.constData(), error.body.constData() + error.body.size(), nullptr, false);
  if (body.is_object() && body.contains("error")) {
    if (auto message = stringAt(body["error"], "message")) return *message;
  }
  if (error.status) return QStringLiteral("http %1").arg(*error.status);
  return QString::fromLatin1(httpErrorKindName(error.kind));
}

// Failures of the transport are settled by kind alone. Only kBadResponse and kUnknown reach the
// code table below, where a code that matches nothing becomes a server failure with the status, if
// there was one.
FailurePtr mapError(const HttpError& error) {
  switch (error.kind) {
    case HttpErrorKind::kConnectionTimeout:
    case HttpErrorKind::kSendTimeout:
    case HttpErrorKind::kReceiveTimeout:
      return Failure::network(QString::fromLatin1(httpErrorKindName(error.kind)));
    case HttpErrorKind::kCancel:
      return Failure::cancelled(QStringLiteral("cancelled"));
    case HttpErrorKind::kConnectionError:
      return Failure::network(QStringLiteral("connectionError"));
    default:
      break;
  }
  const QString code = errorCode(error);
  // An unknown address and a wrong password end in the same kind of failure; only the code passed
  // along still differs.
  if (startsWithAny(code, {"EMAIL_NOT_FOUND", "INVALID_PASSWORD", "INVALID_LOGIN_CREDENTIALS"})) {
    return Failure::accountNotFound(code);
  }
  if (startsWithAny(code, {"EMAIL_EXISTS"})) return Failure::emailTaken(code);
  if (startsWithAny(code, {"WEAK_PASSWORD"})) return Failure::weakPassword(code);
  if (startsWithAny(code, {"USER_DISABLED", "INVALID_CUSTOM_TOKEN", "CREDENTIAL_MISMATCH", "INVALID_ID_TOKEN",
                           "TOKEN_EXPIRED"})) {
    return Failure::unauthorized(code);
  }
  return Failure::server(code, error.status);
}

// Drops anything finer than a millisecond. The closing Z matters: without it parseInstant() would
// read the text as local time and shift the expiry by the zone's offset.
QString isoUtc(WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
         u'Z';
}

std::optional<WallTime> parseInstant(const QString& text) {
  // A text without a zone is local time (what older versions stored).
  QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!dt.isValid()) dt = QDateTime::fromString(text, Qt::ISODate);
  if (!dt.isValid()) return std::nullopt;
  return WallTime(std::chrono::milliseconds(dt.toMSecsSinceEpoch()));
}

}  // namespace

// Shortens a uid for the log: "abcdefgh" becomes "abcdef…", while one of six characters or fewer
// is shown whole.
QString shortUid(const std::optional<QString>& uid) {
  if (!uid) return QStringLiteral("none");
  if (uid->size() > 6) return uid->left(6) + QStringLiteral("…");
  return *uid;
}

// A token counts as stale five minutes before it expires, so it does not run out on its way to a
// server. One that lives 3600 seconds is used for the first 3300. Without a known expiry it is
// never fresh.
bool FirebaseSession::hasFreshIdToken(WallTime now) const {
  return id_token && id_token_expiry && now < *id_token_expiry - std::chrono::seconds(300);
}

QString FirebaseSession::toJson() const {
  Json j;
  j["uid"] = uid.toStdString();
  j["refresh_token"] = refresh_token.toStdString();
  j["is_anonymous"] = is_anonymous;
  j["email"] = email ? Json(email->toStdString()) : Json(nullptr);
  j["id_token"] = id_token ? Json(id_token->toStdString()) : Json(nullptr);
  j["id_token_expiry"] = id_token_expiry ? Json(isoUtc(*id_token_expiry).toStdString()) : Json(nullptr);
  return fromStd(j.dump());
}

// Throws on text that is not JSON, not an object, or lacks the uid or refresh token, since no
// session can go on without those; restore() catches it. The other strings may be missing or null.
// An unreadable expiry is simply left out, which makes the ID token stale and leads to a refresh.
FirebaseSession FirebaseSession::fromJson(const QString& text) {
  const Json j = Json::parse(text.toStdString());
  if (!j.is_object()) throw std::invalid_argument("stored session is not an object");
  FirebaseSession s;
  auto uid = stringAt(j, "uid");
  auto refresh = stringAt(j, "refresh_token");
  if (!uid || !refresh) throw std::invalid_argument("stored session lacks uid or refresh_token");
  s.uid = *uid;
  s.refresh_token = *refresh;
  // Missing or null leaves the struct's default in place; any other type than a bool rejects the
  // whole session.
  auto anon = j.find("is_anonymous");
  if (anon != j.end() && !anon->is_null()) {
    if (!anon->is_boolean()) throw std::invalid_argument("is_anonymous is not a bool");
    s.is_anonymous = anon->get<bool>();
  }
  s.email = stringAt(j, "email");
  s.id_token = stringAt(j, "id_token");
  if (auto expiry = stringAt(j, "id_token_expiry")) s.id_token_expiry = parseInstant(*expiry);
  return s;
}

IdentityEndpoints IdentityEndpoints::fromBuild() {
  return {QString::fromUtf8(settings::kIdentityEndpoint), QString::fromUtf8(settings::kTokenEndpoint),
          QString::fromUtf8(settings::kWebApiKey)};
}

FirebaseAuthRestClient::FirebaseAuthRestClient(SecureStorageService& storage, Clock& clock, IdentityEndpoints endpoints,
                                               HttpsClient::Options http, LogSink log)
    : storage_(storage),
      http_(std::move(http)),
      endpoints_(std::move(endpoints)),
      clock_(clock),
      log_(std::move(log)) {}

FirebaseAuthRestClient::~FirebaseAuthRestClient() = default;

// Posts a JSON body to one method of the identity service. Both a failed request and an exception,
// such as from an answer that does not parse, come back as Err, so callers need no try block. The
// arguments are taken by value because they must outlive the wait.
Task<Result<Json>> FirebaseAuthRestClient::call(QString method, Json body) {
  QUrl url(endpoints_.identity + u'/' + method);
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("key"), endpoints_.api_key);
  url.setQuery(query);
  const std::string text = body.dump();
  HttpRequest request{"POST", url, {{"Content-Type", "application/json"}}, QByteArray::fromStdString(text)};
  try {
    HttpResult result = co_await http_.send(std::move(request));
    if (auto* error = std::get_if<HttpError>(&result)) {
      FailurePtr failure = mapError(*error);
      log_(QStringLiteral("Q4Q-1702 auth: %1 failed -> %2").arg(method, failure->toString()), {});
      co_return Err{failure};
    }
    const QByteArray& answer = std::get<HttpResponse>(result).body;
    // An empty 2xx answer counts as an empty object; adopt() then turns it down for its missing
    // tokens.
    if (answer.trimmed().isEmpty()) co_return Ok<Json>{Json::object()};
    Json decoded = Json::parse(answer.constData(), answer.constData() + answer.size());
    if (!decoded.is_object()) throw std::runtime_error("answer is not a JSON object");
    co_return Ok<Json>{std::move(decoded)};
  } catch (const std::exception& e) {
    log_(QStringLiteral("Q4Q-1702 auth: %1 crashed").arg(method), {.error = QString::fromUtf8(e.what())});
    co_return Err{Failure::unknown(QString::fromUtf8(e.what()))};
  }
}

// Turns a lifetime in seconds, given as an integer or as decimal text, into an instant on this
// client's clock. 3600 or "3600" gives now plus an hour; 90000 is over the limit of 86400 and
// gives now. Fractions, other types and text that is no number give nullopt, and hasFreshIdToken()
// then says no.
std::optional<WallTime> FirebaseAuthRestClient::expiry(const Json& lifetime) const {
  long long seconds = 0;
  // The unsigned case comes first because is_number_integer() is also true for unsigned values,
  // and a huge one would turn into some other number as a long long. Here it becomes -1 and ends
  // as 0 below.
  if (lifetime.is_number_unsigned()) {
    const auto value = lifetime.get<unsigned long long>();
    seconds = value > static_cast<unsigned long long>(kMaxTokenLifetime.count()) ? -1 : static_cast<long long>(value);
  } else if (lifetime.is_number_integer()) {
    seconds = lifetime.get<long long>();
  } else if (lifetime.is_string()) {
    bool ok = false;
    seconds = fromStd(lifetime.get<std::string>()).toLongLong(&ok);
    if (!ok) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // An absurd lifetime would overflow the instant: the token then counts as
  // expired, so it is refreshed at every use.
  if (seconds < 0 || seconds > kMaxTokenLifetime.count()) seconds = 0;
  return clock_.now() + std::chrono::seconds(seconds);
}

// Overrides the uid, email and anonymous flag with what the ID token's payload, the second of its
// dot-separated parts, says about them. Claims that are missing or empty leave the session's
// values alone. An unreadable payload is only logged, so a sign-in or refresh does not fail
// because of it.
FirebaseSession FirebaseAuthRestClient::withClaims(FirebaseSession session) const {
  if (!session.id_token) return session;
  const QList<QByteArray> parts = session.id_token->toLatin1().split('.');
  if (parts.size() < 2) return session;
  try {
    // Without the abort flag Qt would skip illegal characters and decode the rest into something
    // else.
    auto decoded = QByteArray::fromBase64Encoding(
        parts[1], QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw std::runtime_error("payload is not base64url");
    const QByteArray& payload = *decoded;
    const Json claims = Json::parse(payload.constData(), payload.constData() + payload.size());
    if (!claims.is_object()) throw std::runtime_error("payload is not a JSON object");
    if (claims.contains("firebase")) {
      if (auto provider = stringAt(claims["firebase"], "sign_in_provider")) {
        session.is_anonymous = *provider == QStringLiteral("anonymous");
      }
    }
    if (auto email = stringAt(claims, "email"); email && !email->isEmpty()) session.email = *email;
    // "sub" is used only when "user_id" is absent; a "user_id" that is not a string leaves the uid
    // as it was.
    auto id = claims.contains("user_id") ? stringAt(claims, "user_id") : stringAt(claims, "sub");
    if (id && !id->isEmpty()) session.uid = *id;
  } catch (const std::exception& e) {
    log_(QStringLiteral("Q4Q-1702 auth: ID token claims unreadable (%1)").arg(QString::fromUtf8(e.what())), {});
  }
  return session;
}

// The common end of the sign-in methods: checks the answer, builds the session, then stores it. On
// any error it returns before save(), so the session held until then stays as it was.
Result<FirebaseSession> FirebaseAuthRestClient::adopt(Result<Json> answer, bool anonymous, const QString& label) {
  if (const Err* err = answer.err()) return *err;
  const Json& j = answer.ok()->value;
  auto id_token = stringAt(j, "idToken");
  auto refresh_token = stringAt(j, "refreshToken");
  if (!id_token || !refresh_token) {
    log_(QStringLiteral("Q4Q-1702 auth: %1 answered without a session").arg(label), {});
    return Err{Failure::unknown(QStringLiteral("malformed auth response"))};
  }
  FirebaseSession s;
  s.uid = stringAt(j, "localId").value_or(QString());
  s.refresh_token = *refresh_token;
  // Only a starting value: withClaims() replaces it when the token names its sign-in provider.
  s.is_anonymous = anonymous;
  s.email = stringAt(j, "email");
  s.id_token = id_token;
  s.id_token_expiry = j.contains("expiresIn") ? expiry(j["expiresIn"]) : std::nullopt;
  // A custom-token sign-in answers without "localId": the uid is then the
  // token's own.
  s = withClaims(std::move(s));
  if (s.uid.isEmpty()) {
    log_(QStringLiteral("Q4Q-1702 auth: %1 answered without a session").arg(label), {});
    return Err{Failure::unknown(QStringLiteral("malformed auth response"))};
  }
  save(s);
  log_(QStringLiteral("Q4Q-1702 auth: %1 ok, uid=%2 anonymous=%3")
           .arg(label, shortUid(s.uid), s.is_anonymous ? QStringLiteral("true") : QStringLiteral("false")),
       {});
  return Ok<FirebaseSession>{std::move(s)};
}

// generation_ counts changes of user, not of tokens. With A signed in at generation 4, a refresh
// for A leaves it at 4, and a sign-in as B makes it 5. signInAnonymously() relies on this to
// notice that its answer comes too late.
void FirebaseAuthRestClient::save(FirebaseSession session) {
  if (!session_ || session_->uid != session.uid) ++generation_;
  session_ = std::move(session);
  storage_.write(kSessionKey, session_->toJson());
}

// Raises generation_ even when no session is held, so that an anonymous sign-up still under way is
// dropped when its answer arrives.
void FirebaseAuthRestClient::clear() {
  ++generation_;
  session_.reset();
  storage_.write(kSessionKey, std::nullopt);
}

Task<> FirebaseAuthRestClient::restore() {
  QPointer<FirebaseAuthRestClient> self(this);
  const SecretRead read = co_await storage_.read(kSessionKey);
  if (!self || session_) co_return;  // a sign-in came first
  // Keeps "could not be read" apart from "nothing stored": while this is set, ensureSession()
  // reads again before it makes an anonymous session.
  store_unavailable_ = read.unavailable;
  if (read.unavailable) {
    log_(QStringLiteral("Q4Q-1702 auth: protected storage unavailable, no session restored"), {});
    co_return;
  }
  const std::optional<QString>& stored = read.value;
  if (!stored) {
    log_(QStringLiteral("Q4Q-1702 auth: no stored session"), {});
    co_return;
  }
  try {
    session_ = FirebaseSession::fromJson(*stored);
    ++generation_;
    log_(QStringLiteral("Q4Q-1702 auth: restored session uid=%1 anonymous=%2")
             .arg(shortUid(session_->uid), session_->is_anonymous ? QStringLiteral("true") : QStringLiteral("false")),
         {});
  } catch (const std::exception& e) {
    log_(QStringLiteral("Q4Q-1702 auth: stored session unreadable, dropping it"),
         {.error = QString::fromUtf8(e.what())});
    // Erases the stored text too, so the next start does not meet the same unreadable session.
    clear();
  }
}

Task<Result<FirebaseSession>> FirebaseAuthRestClient::signInAnonymously() {
  QPointer<FirebaseAuthRestClient> self(this);
  // Compared with generation_ after the wait. If this is 3 and a password sign-in makes it 4
  // meanwhile, the caller gets that session instead of the anonymous one; after a sign-out there
  // is none, and the caller gets a cancelled failure.
  const uint64_t asked = generation_;
  Json body;
  body["returnSecureToken"] = true;
  auto answer = co_await call(QStringLiteral("accounts:signUp"), std::move(body));
  if (!self) co_return Err{Failure::cancelled(QStringLiteral("cancelled"))};
  if (generation_ != asked) {
    // A sign-in or sign-out came first: the person's own step wins.
    log_(QStringLiteral("Q4Q-1702 auth: signUp(anonymous) answered after a newer session, dropped"), {});
    if (session_) co_return Ok<FirebaseSession>{*session_};
    co_return Err{Failure::cancelled(QStringLiteral("session changed"))};
  }
  co_return adopt(std::move(answer), true, QStringLiteral("signUp(anonymous)"));
}

// Returns the held session, else one read from storage if an earlier read failed, else a new
// anonymous one. Callers that arrive during the sign-up wait for the same Flight, so one account
// is created rather than one for each.
Task<Result<FirebaseSession>> FirebaseAuthRestClient::ensureSession() {
  if (session_) co_return Ok<FirebaseSession>{*session_};
  if (store_unavailable_) {
    QPointer<FirebaseAuthRestClient> self(this);
    co_await restore();
    if (!self) co_return Err{Failure::cancelled(QStringLiteral("cancelled"))};
    if (session_) co_return Ok<FirebaseSession>{*session_};
    if (store_unavailable_) {
      // An anonymous session now would replace the stored one for good.
      log_(QStringLiteral("Q4Q-1702 auth: protected storage unavailable, no anonymous sign-up"), {});
      co_return Err{Failure::unknown(QStringLiteral("protected storage unavailable"))};
    }
  }
  auto flight = pending_sign_up_;
  if (!flight) {
    QPointer<FirebaseAuthRestClient> self(this);
    auto done = [self] {
      if (self) self->pending_sign_up_.reset();
    };
    flight = Flight<Result<FirebaseSession>>::start(signInAnonymously(), std::move(done));
    // A flight that finished inside start() has already run done(). Storing it now would leave it
    // there for good, and every later call would get its old result.
    if (!flight->done()) pending_sign_up_ = flight;
  }
  auto waiter = Flight<Result<FirebaseSession>>::wait(flight);
  co_return co_await waiter;
}

// Gives a usable ID token or nullopt, making a session first if there is none. force_refresh
// passes over the freshness test only: a refresh already under way is still shared, not repeated.
Task<std::optional<QString>> FirebaseAuthRestClient::idToken(bool force_refresh) {
  QPointer<FirebaseAuthRestClient> self(this);
  if (!session_) {
    auto made = co_await ensureSession();
    if (!self || made.err()) co_return std::nullopt;
  }
  if (!force_refresh && session_ && session_->hasFreshIdToken(clock_.now())) {
    // A copy: QCoro moves from a named value given to co_return.
    co_return std::optional<QString>(session_->id_token);
  }
  auto flight = pending_refresh_;
  if (!flight) {
    auto done = [self] {
      if (self) self->pending_refresh_.reset();
    };
    flight = Flight<std::optional<QString>>::start(refresh(), std::move(done));
    if (!flight->done()) pending_refresh_ = flight;
  }
  auto waiter = Flight<std::optional<QString>>::wait(flight);
  std::optional<QString> token = co_await waiter;
  // No token while a session remains means the refresh failed but the session was kept; the caller
  // gets nullopt and may ask again later.
  if (!self || token || session_) co_return token;
  // The refresh token was rejected and the session is gone: start anew.
  auto made = co_await ensureSession();
  if (!self || made.err()) co_return std::nullopt;
  co_return made.ok()->value.id_token;
}

Task<std::optional<QString>> FirebaseAuthRestClient::refresh() {
  if (!session_) co_return std::nullopt;
  QPointer<FirebaseAuthRestClient> self(this);
  // A copy, because session_ may be replaced or cleared during the request. The answer belongs to
  // this user, whoever is signed in by then.
  const FirebaseSession refreshed = *session_;
  // Cleared so that linkWithPassword() does not report the code of an earlier attempt.
  last_refresh_error_.reset();
  try {
    QUrl url(endpoints_.token + QStringLiteral("/token"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("key"), endpoints_.api_key);
    url.setQuery(query);
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
    form.addQueryItem(QStringLiteral("refresh_token"), refreshed.refresh_token);
    HttpRequest request{
        "POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}}, form.query(QUrl::FullyEncoded).toUtf8()};
    HttpResult result = co_await http_.send(std::move(request));
    if (!self) co_return std::nullopt;
    // Worked out after the wait: false once someone else has signed in or the session was cleared.
    const bool same_user = session_ && session_->uid == refreshed.uid;
    if (auto* error = std::get_if<HttpError>(&result)) {
      const QString code = errorCode(*error);
      last_refresh_error_ = code;
      // These codes mean that the refresh token itself will not work again. Anything else, such as
      // "receiveTimeout" or "http 503", may pass, so the session is kept.
      if (startsWithAny(code, {"INVALID_REFRESH_TOKEN", "TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND",
                               "INVALID_GRANT_TYPE"})) {
        const bool registered = !refreshed.is_anonymous;
        log_(QStringLiteral("Q4Q-1702 auth: refresh token rejected (%1) — session gone for good, registered=%2")
                 .arg(code, registered ? QStringLiteral("true") : QStringLiteral("false")),
             {});
        // Only the session that was refreshed is gone; an account signed in
        // meanwhile stays, and nobody is told to sign it out.
        if (same_user) {
          clear();
          // Queued, so listeners run from the event loop after the session is cleared and not in
          // the middle of this coroutine. With this as the context object, Qt drops the call if
          // the client is destroyed first.
          QMetaObject::invokeMethod(
              this, [this, registered] { emit revoked(registered); }, Qt::QueuedConnection);
        }
      } else {
        log_(QStringLiteral("Q4Q-1702 auth: token refresh failed (%1), keeping the session").arg(code), {});
      }
      co_return std::nullopt;
    }
    const QByteArray& body = std::get<HttpResponse>(result).body;
    const Json j = Json::parse(body.constData(), body.constData() + body.size());
    auto id_token = stringAt(j, "id_token");
    if (!id_token) {
      log_(QStringLiteral("Q4Q-1702 auth: token refresh answered without an ID token"), {});
      co_return std::nullopt;
    }
    // Saving the answer now would bring back a user who has signed out or been replaced.
    if (!same_user) co_return std::nullopt;
    FirebaseSession next = refreshed;
    // The service may answer without a new refresh token; the copied one then stays in use.
    if (auto rt = stringAt(j, "refresh_token")) next.refresh_token = *rt;
    next.id_token = id_token;
    next.id_token_expiry = j.contains("expires_in") ? expiry(j["expires_in"]) : std::nullopt;
    next = withClaims(std::move(next));
    save(next);
    co_return next.id_token;
  } catch (const std::exception& e) {
    log_(QStringLiteral("Q4Q-1702 auth: token refresh crashed"), {.error = QString::fromUtf8(e.what())});
    co_return std::nullopt;
  }
}

// Replaces whatever session is held, but only once the answer has proved complete. A different uid
// raises generation_, so a pending anonymous sign-up cannot overwrite the account.
Task<Result<FirebaseSession>> FirebaseAuthRestClient::signInWithPassword(QString email, QString password) {
  Json body;
  body["email"] = email.toStdString();
  body["password"] = password.toStdString();
  body["returnSecureToken"] = true;
  auto answer = co_await call(QStringLiteral("accounts:signInWithPassword"), std::move(body));
  co_return adopt(std::move(answer), false, QStringLiteral("signInWithPassword"));
}

Task<Result<FirebaseSession>> FirebaseAuthRestClient::signInWithCustomToken(QString token) {
  Json body;
  body["token"] = token.toStdString();
  body["returnSecureToken"] = true;
  auto answer = co_await call(QStringLiteral("accounts:signInWithCustomToken"), std::move(body));
  co_return adopt(std::move(answer), false, QStringLiteral("signInWithCustomToken"));
}

// Registers an email account, keeping the anonymous user's uid where it can. idToken() first makes
// an anonymous session if there is none. With its token the account is linked; an anonymous
// session without a token ends in a network failure; a registered session, or none at all, leads
// to a new account.
Task<Result<FirebaseSession>> FirebaseAuthRestClient::linkWithPassword(QString email, QString password) {
  QPointer<FirebaseAuthRestClient> self(this);
  const std::optional<QString> token = co_await idToken();
  if (!self) co_return Err{Failure::cancelled(QStringLiteral("cancelled"))};
  if (!token && session_ && session_->is_anonymous) {
    // A refresh that failed for a moment: a new account would leave the
    // anonymous user (and what it bought) behind.
    const QString code = last_refresh_error_.value_or(QStringLiteral("no id token"));
    log_(QStringLiteral("Q4Q-1702 auth: register — no ID token for anonymous uid=%1 (%2), keeping it")
             .arg(shortUid(session_->uid), code),
         {});
    co_return Err{Failure::network(code)};
  }
  if (!token || !session_ || !session_->is_anonymous) {
    log_(QStringLiteral("Q4Q-1702 auth: register — no anonymous session (%1), creating a new account")
             .arg(session_ ? QStringLiteral("registered") : QStringLiteral("none")),
         {});
    Json body;
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    body["returnSecureToken"] = true;
    auto answer = co_await call(QStringLiteral("accounts:signUp"), std::move(body));
    co_return adopt(std::move(answer), false, QStringLiteral("signUp(email)"));
  }
  log_(QStringLiteral("Q4Q-1702 auth: register — linking onto anonymous uid=%1").arg(shortUid(session_->uid)), {});
  Json body;
  // The method is the same as for a new account; this field is what makes the service add the
  // email and password to the existing user.
  body["idToken"] = token->toStdString();
  body["email"] = email.toStdString();
  body["password"] = password.toStdString();
  body["returnSecureToken"] = true;
  auto answer = co_await call(QStringLiteral("accounts:signUp"), std::move(body));
  co_return adopt(std::move(answer), false, QStringLiteral("link"));
}

// Works locally, with no request to the service. The uid is logged first because clear() removes
// it. A refresh still waiting then finds no matching session and drops its answer.
void FirebaseAuthRestClient::signOut() {
  log_(QStringLiteral("Q4Q-1702 auth: sign-out uid=%1")
           .arg(shortUid(session_ ? std::optional<QString>(session_->uid) : std::nullopt)),
       {});
  clear();
}

}  // namespace orv::ui
