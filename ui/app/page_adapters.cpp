/*
 * Passes what the pages ask through their ports on to the repositories, the settings store and the
 * account holder, with no rules of its own beyond a few conversions at the border. Event
 * parameters are turned into the analytics service's value type, an account inside a result is
 * dropped, and a preferences exception from onboarding becomes an error value. Everything else
 * goes through with its arguments moved and its answer unchanged. The adapters hold references and
 * no further state, so the services behind them have to outlive them and any task still running.
 */
#include "ui/app/page_adapters.h"

#include "ui/core/app_config.h"
#include "ui/shared/account/account_cubit.h"
#include "ui/shared/account/session_repository.h"
#include "ui/shared/data/analytics/analytics.h"
#include "ui/shared/data/app_state_repository.h"
#include "ui/shared/data/links/deep_link_router.h"
#include "ui/shared/data/outside/outside.h"
#include "ui/shared/data/preferences.h"
#include "ui/shared/data/protection/protection_stats_repository.h"
#include "ui/shared/data/settings_repository.h"
#include "ui/shared/vpn/vpn2_vpn_repository.h"

namespace orv::ui {

namespace {

// Texts, whole numbers and booleans, as the catalogue's events carry them.
AnalyticsEvent::Params paramsOf(const QVariantMap& params) {
  // Starts as an object, so an event without parameters still carries an empty object.
  AnalyticsEvent::Params out = AnalyticsEvent::Params::object();
  for (auto it = params.begin(); it != params.end(); ++it) {
    const std::string key = it.key().toStdString();
    const QVariant& value = it.value();
    // Chooses by the type the variant holds, not by what it could convert to: a stored true stays
    // a boolean and becomes neither 1 nor "true".
    switch (value.typeId()) {
      case QMetaType::Bool:
        out[key] = value.toBool();
        break;
      // The integer widths share one signed 64-bit form, so an unsigned 4000000000 keeps its value
      // instead of turning negative as it would in 32 bits.
      case QMetaType::Int:
      case QMetaType::UInt:
      case QMetaType::LongLong:
      case QMetaType::ULongLong:
        out[key] = value.toLongLong();
        break;
      // Any other type goes out as text passed through cut: a double 1.5 becomes "1.5". A variant
      // with no text form, such as an invalid one, gives an empty string, so its key is still
      // present.
      default:
        out[key] = AnalyticsEvent::cut(value.toString()).toStdString();
    }
  }
  return out;
}

// An account answer without its account.
Result<> plain(const Result<Account>& result) {
  // Copies the error out, because the pointer refers into the result. Success keeps only the fact
  // that it succeeded.
  if (const Err* e = result.err()) return *e;
  return kOk;
}

}  // namespace

void PageAnalytics::track(const QString& event, const QVariantMap& params) {
  analytics_.track(AnalyticsEvent{event, paramsOf(params)});
}

// The ui:: qualifier is needed: without it the name would find this method again and call itself
// without end.
QString PageAnalytics::failureReason(const Failure& failure) const { return ui::failureReason(failure); }

// The store reports a failed write by throwing, while the page expects a Result, so the exception
// is translated here. Nothing in the body waits.
Task<Result<>> AppOnboardingServices::completeOnboarding() {
  try {
    app_state_.completeOnboarding();
  } catch (const PreferencesError& e) {
    // The message is copied into a QString before the exception object goes away. Only
    // PreferencesError is handled; other exceptions leave through the task.
    co_return Err{Failure::unknown(QString::fromUtf8(e.what()))};
  }
  co_return kOk;
}

void AppOnboardingServices::trackStep(int step) { analytics_.track(AnalyticsEvent::onboardingStep(step)); }

void AppOnboardingServices::trackFinish(const QString& exit) {
  // Not const, because the way the person left the onboarding is added to the ready-made event
  // before it is sent.
  AnalyticsEvent event = AnalyticsEvent::onboardingFinish();
  event.params["exit"] = exit.toStdString();
  analytics_.track(event);
}

bool AuthSession::hasCurrentAccount() const {
  const std::optional<Account>& account = session_.currentAccount();
  // An anonymous session has an account too, but the sign-in pages must treat it as none. No
  // account gives false, an anonymous one false, a registered one true.
  return account && !session_.isAnonymous();
}

Task<Result<>> AuthSession::signIn(QString email, QString password) {
  // The strings are moved on from this coroutine's own copies, and plain() then removes the
  // account from the answer.
  co_return plain(co_await session_.signIn(std::move(email), std::move(password)));
}

Task<auth::AutoLoginOutcome> AuthSession::autoLogin(QString user_id) {
  // Inside this namespace the unqualified AutoLoginOutcome is the session repository's type,
  // distinct from the auth one of the same name that the port returns.
  const AutoLoginOutcome outcome = co_await session_.autoLogin(std::move(user_id));
  // Filled by position, so the order has to match the auth type's fields: signed in, failure,
  // email.
  co_return auth::AutoLoginOutcome{outcome.signed_in, outcome.failure, outcome.email};
}

Task<Result<>> AuthSession::registerAccount(QString email, QString password) {
  co_return plain(co_await session_.registerAccount(std::move(email), std::move(password)));
}

Task<Result<>> AuthSession::signInWithLink(QString token) {
  co_return plain(co_await session_.signInWithLink(std::move(token)));
}

Task<Result<>> AuthSession::sendPasswordReset(QString email) {
  // Needs no plain(), since this answer carries no account.
  co_return co_await session_.sendPasswordReset(std::move(email));
}

Task<> AuthLegalLinks::openTermsOfUse() { co_await legal_.openTermsOfUse(); }
Task<> AuthLegalLinks::openPrivacyPolicy() { co_await legal_.openPrivacyPolicy(); }

std::optional<QString> AuthDeepLinks::consumeAutoLoginUserId() { return links_.consumeAutoLoginUserId(); }

VpnConnectionPtr ProtectionVpn::current() const { return vpn_.current(); }
Subscription ProtectionVpn::watch(std::function<void(const VpnConnectionPtr&)> listener) {
  // The listener and the Subscription only pass through. The adapter keeps neither, so the caller
  // has to hold on to what it gets back.
  return vpn_.watch(std::move(listener));
}
std::optional<SystemKillSwitch> ProtectionVpn::systemKillSwitch() const { return vpn_.systemKillSwitch(); }

ProtectionStats ProtectionStatsFeed::currentStats() const { return stats_.currentStats(); }
Subscription ProtectionStatsFeed::watch(std::function<void(const ProtectionStats&)> listener) {
  return stats_.watch(std::move(listener));
}

Task<VpnSettings> StoredVpnSettings::load() { co_return co_await settings_.load(); }
Task<> StoredVpnSettings::save(VpnSettings settings) { co_await settings_.save(std::move(settings)); }

Task<Result<>> ServiceKillSwitch::applyKillSwitch(bool on) { co_return co_await vpn_.applyKillSwitch(on); }
// Has three answers: true, false and empty. Callers must check for a value first, as empty is not
// the same as off.
Task<std::optional<bool>> ServiceKillSwitch::killSwitchInEffect() { co_return co_await vpn_.killSwitchInEffect(); }

Task<bool> SettingsNotifications::isAllowed() { co_return co_await permission_.isAllowed(); }
Task<bool> SettingsNotifications::request() { co_return co_await permission_.request(); }

Task<AutoProtectSettings> SettingsAutoProtect::load() { co_return co_await auto_protect_.load(); }
Task<std::optional<QString>> SettingsAutoProtect::currentWifiName() {
  co_return co_await auto_protect_.currentWifiName();
}
Task<Result<>> SettingsAutoProtect::save(AutoProtectSettings settings) {
  co_return co_await auto_protect_.save(std::move(settings));
}

Task<Result<QString>> SettingsOutside::shareLogs() {
  const Result<ShareLogsOutcome> result = co_await d_.diagnostics.shareLogs();
  // A failure goes back as it is, so the page can hand it to failureReason() for its event.
  if (const Err* e = result.err()) co_return *e;
  co_return Ok<QString>{QStringLiteral("shared")};
}

QString SettingsOutside::failureReason(const Failure& failure) const { return ui::failureReason(failure); }

Task<bool> SettingsOutside::compose() { co_return co_await d_.support.compose(); }

Task<QString> SettingsOutside::version() { co_return co_await d_.app_info.version(); }

Task<> SettingsOutside::shareApp(QString message) { co_await d_.store.shareApp(std::move(message)); }

Task<std::optional<QString>> SettingsOutside::webLoginToken() { co_return co_await d_.session.webLoginToken(); }

std::optional<QUrl> SettingsOutside::manageAccountUri(const QString& language,
                                                      const std::optional<QString>& token) const {
  // Built from the configuration, without any of the held services. A missing token is passed on
  // as missing, and the answer may itself be empty, so the caller checks it before opening it.
  return AppConfig::manageAccountUri(language, token);
}

Task<bool> SettingsOutside::open(QUrl url) { co_return co_await d_.links.open(std::move(url)); }

bool SettingsOutside::hasReviewPage() const { return d_.store.hasReviewPage(); }

Task<> SettingsOutside::openReview() { co_await d_.store.openReview(); }

bool AccountActions::accountsEnabled() const { return account_.accountsEnabled(); }
QString AccountActions::supportEmail() const { return account_.supportEmail(); }
Task<> AccountActions::signOut() { co_await account_.signOut(); }
// The page learns only yes or no here; no Failure comes with a refusal.
Task<bool> AccountActions::deleteAccount() { co_return co_await account_.deleteAccount(); }

}  // namespace orv::ui
