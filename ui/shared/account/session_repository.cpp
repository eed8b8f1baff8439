/*
 * Keeps the registered account that the program shows, built on the auth client's session, with
 * one copy in memory and one in protected storage. At launch restore() publishes the stored copy;
 * the password, register and link sign-ins end in completeSignIn(), which combines the device
 * gate's answer with the user document's device count; refresh() asks both again and may end the
 * session. The object can be destroyed or the session replaced during a co_await, so the
 * coroutines recheck a QPointer, and the uid or auth generation where it matters, before acting on
 * an answer. Signals are queued and so arrive after the state has changed.
 */
#include "ui/shared/account/session_repository.h"

#include <QPointer>

#include "ui/shared/data/device_id.h"
#include "ui/shared/data/identity_client.h"
#include "ui/shared/data/secure_storage.h"

namespace orv::ui {

namespace {

const QString kAccountKey = QStringLiteral("account");

}  // namespace

// Two outside events drive this object: a revoked refresh token clears the account, and a keyring
// change starts another restore, detached because the callback cannot await it.
SessionRepository::SessionRepository(Deps deps) : d_(std::move(deps)) {
  connect(&d_.auth, &FirebaseAuthRestClient::revoked, this, &SessionRepository::onRevoked);
  d_.storage.onKeyringChange(this, [this] { spawnDetached(QStringLiteral("session restore again"), restoreAgain()); });
}

// Having no session at all counts as anonymous too, so refresh() turns both away with one test.
bool SessionRepository::isAnonymous() const { return !d_.auth.session() || d_.auth.session()->is_anonymous; }

// account_ changes at once but the signal is queued, so no slot runs in the middle of a coroutine
// step. Each signal carries the value captured here: two quick calls deliver both values in order,
// not the last one twice.
void SessionRepository::set(std::optional<Account> account) {
  account_ = account;
  QMetaObject::invokeMethod(
      this, [this, account] { emit accountChanged(account); }, Qt::QueuedConnection);
}

// The write's outcome is not looked at, so the account is published even when it cannot be stored.
void SessionRepository::persist(const Account& account) {
  d_.storage.write(kAccountKey, accountToJson(account));
  set(account);
}

// Builds an account without the network. The session's e-mail wins over the stored one; a missing,
// unreadable or foreign stored account falls back to a limit of 5 and 0 devices used. For example,
// with uid "u-1" and a stored account of "u-2", the result is u-1 with 5 and 0.
Task<Account> SessionRepository::cachedAccount(QString uid, std::optional<QString> email) {
  std::optional<Account> cached;
  const SecretRead read = co_await d_.storage.read(kAccountKey);
  if (const std::optional<QString>& text = read.value) {
    QString error;
    cached = accountFromJson(*text, &error);
    if (!cached) d_.log(QStringLiteral("Q4Q-1702 session: stored account unreadable (%1)").arg(error), {});
    // Another user's stored account must not lend its e-mail or device numbers to this one.
    if (cached && cached->id != uid) cached.reset();
  }
  co_return Account{uid,
                    email    ? *email
                    : cached ? cached->email
                             : QString(),
                    cached ? cached->device_limit : 5, cached ? cached->devices_used : 0};
}

// Ends in one of three ways: signed out while storage is unavailable, an anonymous session with no
// account published, or the stored registered account published without asking the gate.
Task<> SessionRepository::restore() {
  QPointer<SessionRepository> self(this);
  co_await d_.auth.restore();
  if (!self) co_return;
  const auto& session = d_.auth.session();
  if (!session && d_.auth.storeUnavailable()) {
    // The stored session may still be there once the keyring answers: a new
    // anonymous one now would take its place.
    d_.log(QStringLiteral("Q4Q-1702 session: protected storage unavailable, signed out for now"), {});
    co_return;
  }
  if (!session) {
    d_.log(QStringLiteral("Q4Q-1702 session: none stored, starting an anonymous one"), {});
    // Launch waits at most 3 s for the sign-up. An empty result means that the time ran out, and
    // only the log tells.
    const auto done = co_await withTimeout(d_.clock, std::chrono::seconds(3), d_.auth.ensureSession());
    if (self && !done) {
      d_.log(QStringLiteral("Q4Q-1702 session: anonymous sign-up still pending after 3s, continuing"), {});
    }
    co_return;
  }
  if (!session->is_anonymous) {
    // Copied, because session refers to the auth client's own state, which may change during the
    // co_await; the copy is what the new session is compared with.
    const QString uid = session->uid;
    Account account = co_await cachedAccount(uid, session->email);
    if (!self) co_return;
    const auto& now = d_.auth.session();
    if (!now || now->uid != uid) co_return;  // signed out or replaced meanwhile
    d_.log(QStringLiteral("Q4Q-1702 session: registered account restored (cached)"), {});
    set(std::move(account));
  }
}

// Goes on only when storage could not be read before, or when a registered session exists without
// a published account. A published account or an anonymous session is left alone, and so is a
// plain signed-out state where storage did answer: a keyring change must not start a sign-up
// there.
Task<> SessionRepository::restoreAgain() {
  if (account_ || (d_.auth.session() && d_.auth.session()->is_anonymous)) co_return;
  if (!d_.auth.session() && !d_.auth.storeUnavailable()) co_return;
  d_.log(QStringLiteral("Q4Q-1702 session: asking protected storage again"), {});
  co_await restore();
}

// Asks whether this device may stay signed in; is_login tells a fresh sign-in from a routine
// check. The default answer for a destroyed repository says active, so callers must check their
// own QPointer before using it.
Task<DeviceGateAnswer> SessionRepository::gate(bool is_login) {
  QPointer<SessionRepository> self(this);
  std::optional<QString> device_id = co_await d_.device_ids.deviceId();
  if (!self) co_return DeviceGateAnswer{};
  if (!device_id) {
    // The stored id cannot be read now; a ban must not pass for that.
    d_.log(QStringLiteral("Q4Q-1702 session: no device id (protected storage unavailable), gate asked with this "
                          "launch's own id"),
           {});
    device_id = d_.device_ids.launchOnlyId();
  }
  // Named first: g++ 12 destroys a temporary inside co_await twice.
  DeviceGateRequest request{d_.app_version, *device_id, is_login, d_.os_version, kPlatform};
  auto answer = co_await d_.functions.deviceGate(std::move(request));
  // No QPointer check is needed here, since nothing of this object is touched after the answer.
  co_return answer;
}

// Builds, stores and publishes the account of the current registered session, or returns none if
// there is none or it changed meanwhile. The device count is taken from the argument, then the
// document, then the previous account, then 0: with 3 from the gate and 2 in the document it is 3;
// with neither and 4 known before, it stays 4.
Task<std::optional<Account>> SessionRepository::load(std::optional<int> device_count) {
  const auto& session = d_.auth.session();
  if (!session || session->is_anonymous) co_return std::nullopt;
  const QString uid = session->uid;
  QPointer<SessionRepository> self(this);
  auto document = co_await d_.users.deviceCount(uid);
  if (!self) co_return std::nullopt;
  // A failed read and an absent document both become none, so neither stops the account from
  // loading.
  const std::optional<int> document_count = document.ok() ? document.ok()->value : std::nullopt;
  const auto& now = d_.auth.session();
  if (!now || now->uid != uid) co_return std::nullopt;  // signed out or replaced meanwhile
  // Only the same user's earlier account may supply fallbacks; after a change of user the limit
  // starts at 5 again.
  std::optional<Account> previous = account_ && account_->id == uid ? account_ : std::nullopt;
  Account account{uid,
                  now->email ? *now->email
                  : previous ? previous->email
                             : QString(),
                  previous ? previous->device_limit : 5,
                  device_count     ? *device_count
                  : document_count ? *document_count
                  : previous       ? previous->devices_used
                                   : 0};
  persist(account);
  co_return account;
}

// Compares with the generation that the caller noted before its first co_await; noted any later,
// it could already belong to another session.
bool SessionRepository::stillAsking(uint64_t asked) const {
  if (d_.auth.generation() == asked) return true;
  d_.log(QStringLiteral("Q4Q-1702 session: device gate answered for a session that is gone, ignored"), {});
  return false;
}

// Common end of the sign-ins, called once the auth client holds the new session. Both tasks are
// awaited before anything is judged, so a refusal comes after load() has finished and signOut()
// can clear what it stored and published.
Task<Result<Account>> SessionRepository::completeSignIn(QString method) {
  QPointer<SessionRepository> self(this);
  const uint64_t asked = d_.auth.generation();
  auto gate_task = gate(true);
  auto load_task = load(std::nullopt);
  const DeviceGateAnswer answer = co_await std::move(gate_task);
  std::optional<Account> account = co_await std::move(load_task);
  if (!self) co_return Err{Failure::cancelled(QStringLiteral("cancelled"))};
  // load() returns none when the session vanished or changed user while it read; the generation
  // check also covers a change after that.
  if (!account || !stillAsking(asked)) {
    co_return Err{Failure::unknown(QStringLiteral("session lost right after sign-in"))};
  }
  if (answer.banned) {
    d_.log(QStringLiteral("Q4Q-2025 session: sign-in (%1) refused — access blocked (%2)").arg(method, *answer.banned),
           {});
    // Plain signOut(), not endSession(): the caller gets the refusal as its result, so no
    // sessionEnded follows.
    signOut();
    co_return Err{Failure::accessBlocked(QStringLiteral("access blocked"))};
  }
  // load() ran without the gate's count, so it is applied now. With 2 in the document and 3 from
  // the gate, the account is persisted with 2 first and then with 3.
  if (answer.device_count) {
    account = account->copyWith(*answer.device_count);
    persist(*account);
  }
  d_.log(QStringLiteral("Q4Q-1702 session: signed in (%1), devices=%2").arg(method).arg(account->devices_used), {});
  co_return Ok<Account>{*account};
}

// Unlike a sign-in, this awaits the gate before loading, so its count goes straight into load()
// and a refused device never gets that far.
Task<Result<Account>> SessionRepository::refresh() {
  if (!account_ || isAnonymous()) co_return Err{Failure::unauthorized(QStringLiteral("no registered account"))};
  QPointer<SessionRepository> self(this);
  const uint64_t asked = d_.auth.generation();
  const DeviceGateAnswer answer = co_await gate(false);
  if (!self) co_return Err{Failure::cancelled(QStringLiteral("cancelled"))};
  // A sign-out or another sign-in came first: the answer is not about the current account.
  if (!stillAsking(asked)) co_return Err{Failure::unauthorized(QStringLiteral("session ended during refresh"))};
  // Tested before active, because a ban's text comes with an inactive answer: the other order
  // would report a ban as a device limit.
  if (answer.banned) {
    d_.log(QStringLiteral("Q4Q-2025 session: access blocked by support (%1) → sign out").arg(*answer.banned), {});
    endSession(SessionEndReason::kBlocked);
    co_return Err{Failure::accessBlocked(QStringLiteral("access blocked"))};
  }
  if (!answer.active) {
    d_.log(QStringLiteral("Q4Q-1702 session: device evicted by the device gate"), {});
    endSession(SessionEndReason::kDeviceLimit);
    co_return Err{Failure::deviceLimit(QStringLiteral("device limit"))};
  }
  std::optional<Account> account = co_await load(answer.device_count);
  if (!account) co_return Err{Failure::unauthorized(QStringLiteral("session ended during refresh"))};
  co_return Ok<Account>{*account};
}

// Clears the auth session, the stored account and the one in memory; a stored account left behind
// would outlive its session.
Result<> SessionRepository::signOut() {
  d_.auth.signOut();
  d_.storage.write(kAccountKey, std::nullopt);
  set(std::nullopt);
  return kOk;
}

// signOut() queues accountChanged first, so listeners learn that the account is gone before they
// get the reason.
void SessionRepository::endSession(SessionEndReason reason) {
  signOut();
  QMetaObject::invokeMethod(
      this, [this, reason] { emit sessionEnded(reason); }, Qt::QueuedConnection);
}

// Without a published account there is nothing to take back, so a revoked anonymous session passes
// silently. sessionEnded follows only for a registered one.
void SessionRepository::onRevoked(bool registered) {
  if (!account_) return;
  d_.log(QStringLiteral("Q4Q-1702 session: refresh token revoked, registered=%1 — signing out")
             .arg(registered ? QStringLiteral("true") : QStringLiteral("false")),
         {});
  d_.storage.write(kAccountKey, std::nullopt);
  set(std::nullopt);
  if (registered) {
    QMetaObject::invokeMethod(
        this, [this] { emit sessionEnded(SessionEndReason::kExpired); }, Qt::QueuedConnection);
  }
}

// Only the e-mail is trimmed; spaces in a password are part of it.
Task<Result<Account>> SessionRepository::signIn(QString email, QString password) {
  const QString trimmed = email.trimmed();
  QPointer<SessionRepository> self(this);
  auto result = co_await d_.auth.signInWithPassword(trimmed, password);
  if (!self) co_return Err{Failure::cancelled(QStringLiteral("cancelled"))};
  if (const Err* err = result.err()) {
    d_.log(QStringLiteral("Q4Q-1702 session: log in failed -> %1").arg(err->failure->toString()), {});
    // A network failure says nothing about the credentials, so it is not reported as a failed
    // attempt.
    if (err->failure->kind() != FailureKind::kNetwork) d_.functions.reportLoginAttempt(trimmed, false);
    co_return *err;
  }
  // Reported before the gate answers, so a sign-in that is then refused for a ban still counts as
  // a successful attempt.
  d_.functions.reportLoginAttempt(trimmed, true);
  co_return co_await completeSignIn(QStringLiteral("password"));
}

// Adds the password to the auth client's session through linkWithPassword and then takes the
// common path. A failure leaves the published account as it was.
Task<Result<Account>> SessionRepository::registerAccount(QString email, QString password) {
  QPointer<SessionRepository> self(this);
  auto result = co_await d_.auth.linkWithPassword(email.trimmed(), password);
  if (!self) co_return Err{Failure::cancelled(QStringLiteral("cancelled"))};
  if (const Err* err = result.err()) {
    d_.log(QStringLiteral("Q4Q-1702 session: register failed -> %1").arg(err->failure->toString()), {});
    co_return *err;
  }
  co_return co_await completeSignIn(QStringLiteral("register"));
}

// Also the second half of autoLogin(). It reports no login attempt itself, which is why
// autoLogin() does.
Task<Result<Account>> SessionRepository::signInWithLink(QString token) {
  QPointer<SessionRepository> self(this);
  auto result = co_await d_.auth.signInWithCustomToken(token);
  if (!self) co_return Err{Failure::cancelled(QStringLiteral("cancelled"))};
  if (const Err* err = result.err()) {
    d_.log(QStringLiteral("Q4Q-1702 session: sign-in link failed -> %1").arg(err->failure->toString()), {});
    co_return *err;
  }
  co_return co_await completeSignIn(QStringLiteral("link"));
}

// Mints a token for the user, then signs in with it. The outcome carries an e-mail only when
// minting named one and the later sign-in did not succeed; success returns neither failure nor
// e-mail.
Task<AutoLoginOutcome> SessionRepository::autoLogin(QString user_id) {
  const MonoTime start = d_.clock.mono();
  // Reads the clock through this, so it may be called only after the QPointer check that follows a
  // co_await.
  auto elapsed = [this, start] {
    return QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(d_.clock.mono() - start).count());
  };
  const auto& session = d_.auth.session();
  d_.log(QStringLiteral("Q4Q-1704 session: auto-login → mintAutoLoginToken (id kind=%1, anonymous=%2)")
             .arg(user_id.contains(u'@') ? QStringLiteral("email") : QStringLiteral("uid"),
                  !session                ? QStringLiteral("null")
                  : session->is_anonymous ? QStringLiteral("true")
                                          : QStringLiteral("false")),
         {});
  QPointer<SessionRepository> self(this);
  auto minted = co_await d_.functions.mintAutoLoginToken(user_id);
  if (!self) co_return AutoLoginOutcome{false, Failure::cancelled(QStringLiteral("cancelled")), std::nullopt};
  d_.log(QStringLiteral("Q4Q-1704 session: mintAutoLoginToken answered in %1 ms").arg(elapsed()), {});
  if (const Err* err = minted.err()) {
    d_.log(QStringLiteral("Q4Q-1704 session: auto-login token not minted -> %1").arg(err->failure->toString()), {});
    co_return AutoLoginOutcome{false, err->failure, std::nullopt};
  }
  const MintedLogin login = minted.ok()->value;
  // An empty e-mail becomes none, so callers need to test for absence only.
  const std::optional<QString> email = login.email.isEmpty() ? std::nullopt : std::optional<QString>(login.email);
  auto signed_in = co_await signInWithLink(login.token);
  if (!self) co_return AutoLoginOutcome{false, Failure::cancelled(QStringLiteral("cancelled")), email};
  if (const Err* err = signed_in.err()) {
    d_.log(QStringLiteral("Q4Q-1704 session: auto-login sign-in failed -> %1").arg(err->failure->toString()), {});
    co_return AutoLoginOutcome{false, err->failure, email};
  }
  d_.log(QStringLiteral("Q4Q-1704 session: auto-login signed in in %1 ms").arg(elapsed()), {});
  const QString account_email = signed_in.ok()->value.email;
  if (!account_email.isEmpty()) {
    d_.functions.reportLoginAttempt(account_email, true);
  } else {
    d_.log(QStringLiteral("Q4Q-1704 session: auto-login account has no email → not reported"), {});
  }
  co_return AutoLoginOutcome{true, nullptr, std::nullopt};
}

// account_ is set for registered sessions only, so an anonymous one gets no token either.
Task<std::optional<QString>> SessionRepository::webLoginToken() {
  if (!account_) {
    d_.log(QStringLiteral("Q4Q-1704 session: no account → the site opens signed out"), {});
    co_return std::nullopt;
  }
  co_return co_await d_.functions.mintAccountLoginToken();
}

Task<Result<>> SessionRepository::sendPasswordReset(QString email) {
  co_return co_await d_.functions.requestPasswordReset(email.trimmed());
}

// The backend goes first: if it fails, the session stays and the person can try again. The local
// sign-out runs only after success and sends no sessionEnded.
Task<Result<>> SessionRepository::deleteAccount() {
  QPointer<SessionRepository> self(this);
  auto result = co_await d_.web.deleteAccount();
  if (!self) co_return Err{Failure::cancelled(QStringLiteral("cancelled"))};
  if (const Err* err = result.err()) {
    d_.log(QStringLiteral("Q4Q-1702 session: account not deleted (%1), session kept").arg(err->failure->toString()),
           {});
    co_return *err;
  }
  d_.log(QStringLiteral("Q4Q-1702 session: account deleted on the backend → local sign-out"), {});
  signOut();
  co_return kOk;
}

}  // namespace orv::ui
