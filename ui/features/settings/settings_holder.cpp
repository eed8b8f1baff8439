/*
 * Holds the state of the settings page and carries out its actions through the ports. A user's
 * change is emitted first and saved after; the kill switch must also be applied by the tunnel
 * service, one application at a time, and goes back if that is refused. Coroutines can outlive the
 * holder, so those that go on after an await watch life_ through a weak_ptr before touching
 * members. Failures and one-time requests are flags in the state, cleared by the matching "Shown"
 * method.
 */
#include "ui/features/settings/settings_holder.h"

#include <utility>

#include "ui/core/app_log.h"

namespace orv::ui::settings {

namespace {
// Hides the orv::ui function of the same name inside this namespace, so plain bools come here too.
// The qualified call is needed, as an unqualified one would call this function again.
QString boolText(std::optional<bool> v) { return v ? orv::ui::boolText(*v) : QStringLiteral("null"); }
}  // namespace

void SettingsState::describe(SummaryFields& fields) const {
  fields.add("killSwitch", settings.kill_switch);
  fields.add("isLoaded", is_loaded);
  fields.add("killSwitchFailed", kill_switch_failed);
  fields.add("killSwitchPending", kill_switch_pending);
}

SettingsHolder::SettingsHolder(VpnSettingsPort& store, KillSwitchPort& vpn, NotificationPermissionPort& permission,
                               SettingsAnalyticsPort& analytics, LogSink log, SettingsActions actions)
    : StateHolder("SettingsCubit", SettingsState{}, EmitPolicy::kEveryEmission),
      store_(store),
      vpn_(vpn),
      permission_(permission),
      analytics_(analytics),
      log_(std::move(log)),
      actions_(actions) {}

SettingsHolder::~SettingsHolder() {
  close();
  // Must come before the waiters are resumed: each then finds its weak_ptr expired and returns
  // without touching a member.
  life_.reset();
  // Queued applications end without running: their holder is gone.
  for (auto h : std::exchange(turn_waiters_, {})) h.resume();
}

void SettingsHolder::log(const QString& text) const {
  if (log_) {
    log_(text);
  } else {
    appLog(text);
  }
}

Task<> SettingsHolder::onInit() {
  const std::weak_ptr<int> life = life_;
  VpnSettings loaded = co_await store_.load();
  if (life.expired()) co_return;
  // The permission can be withdrawn in the system while the app still has notifications on, so a
  // stored "on" is checked at each load.
  if (loaded.notifications) {
    const bool allowed = co_await permission_.isAllowed();
    if (life.expired()) co_return;
    if (!allowed) {
      log(QStringLiteral("ZDL-1451: notifications on in the app, off in the system → off"));
      loaded.notifications = false;
      // Saved before it is shown, so the next load starts from the corrected value.
      co_await store_.save(loaded);
      if (life.expired()) co_return;
    }
  }
  if (isClosed()) co_return;
  // Copies the state as it is after the awaits, so fields that changed meanwhile are kept.
  SettingsState next = state();
  next.settings = loaded;
  next.is_loaded = true;
  emitState(std::move(next));
  // The version comes last and in an emission of its own, so waiting for it does not hold back the
  // settings. Once known, it is not asked for again.
  if (!state().app_version.isEmpty() || actions_.app_info == nullptr) co_return;
  const QString version = co_await actions_.app_info->version();
  if (life.expired() || isClosed()) co_return;
  SettingsState with_version = state();
  with_version.app_version = version;
  emitState(std::move(with_version));
}

// The shared path of the three switches. Emitting before the save moves the switch at once, and no
// member is used after the await, so no life check is needed here.
Task<> SettingsHolder::update(VpnSettings next, const QString& name, bool value) {
  log(QStringLiteral("Settings: ") + name + QStringLiteral(" -> ") + boolText(value));
  analytics_.track(QStringLiteral("setting_changed"),
                   {{QStringLiteral("setting"), name}, {QStringLiteral("is_on"), value}});
  SettingsState shown = state();
  shown.settings = next;
  // setKillSwitch raises the counter before calling, so the new value and the pending flag appear
  // in one emission. A change to another setting meanwhile keeps the flag up.
  shown.kill_switch_pending = kill_switch_links_ > 0;
  emitState(std::move(shown));
  co_await store_.save(std::move(next));
}

// Shows and saves the wanted value, then waits its turn to apply it. Toggled on and quickly off,
// the first call may still be applying "on" while the second queues; the second then applies
// "off". Each call counts as one link until its application has ended.
Task<> SettingsHolder::setKillSwitch(bool on) {
  const std::weak_ptr<int> life = life_;
  if (isClosed()) co_return;
  log(QStringLiteral("Q4Q-1758: Kill Switch toggled → ") + boolText(on) + QStringLiteral(" (was applied: ") +
      boolText(applied_kill_switch_) + QStringLiteral(")"));
  // Must run before update: the shown value still counts as applied at this point, but not after
  // it. Later toggles leave it alone, as the state may then hold an unconfirmed value.
  if (!applied_kill_switch_) applied_kill_switch_ = state().settings.kill_switch;
  ++kill_switch_links_;
  co_await update(state().settings.copyWith({.kill_switch = on}), QStringLiteral("kill_switch"), on);
  if (life.expired()) co_return;
  Turn turn{*this};
  // Waits until the application before this one has ended and releaseTurn passes the turn on.
  co_await turn;
  if (life.expired()) co_return;
  const bool refused = co_await applyKillSwitch();
  if (life.expired()) co_return;
  // With two toggles under way the first brings the count to 1 and leaves the pending flag up; the
  // second brings it to 0 and clears it.
  --kill_switch_links_;
  if (kill_switch_links_ == 0 && !isClosed()) {
    SettingsState done = state();
    done.kill_switch_pending = false;
    emitState(std::move(done));
  }
  // May run the next link at once, inside this call, so this link's own count and state must be
  // settled before.
  releaseTurn();
  if (refused && !isClosed()) co_await followServiceKillSwitch();
}

// After a refusal, asks the service what really holds. If turning off was refused and the state
// went back to "on", but the service reports "off", then "off" is saved and shown.
Task<> SettingsHolder::followServiceKillSwitch() {
  const std::weak_ptr<int> life = life_;
  const std::optional<bool> in_effect = co_await vpn_.killSwitchInEffect();
  // A newer change decides for itself.
  if (life.expired() || !in_effect || kill_switch_links_ > 0) co_return;
  applied_kill_switch_ = *in_effect;
  if (state().settings.kill_switch == *in_effect) co_return;
  log(QStringLiteral("ZDL-1453: kill switch is ") + boolText(*in_effect) +
      QStringLiteral(" in the service after all → shown so"));
  VpnSettings now = state().settings.copyWith({.kill_switch = *in_effect});
  co_await store_.save(now);
  // A toggle may have come in during the save, and its value must not be overwritten.
  if (life.expired() || isClosed() || kill_switch_links_ > 0) co_return;
  SettingsState next = state();
  // Sets this one field in the current state, so other settings changed during the save stay.
  next.settings.kill_switch = *in_effect;
  emitState(std::move(next));
}

// Passes the turn straight to the oldest waiter. applying_ stays true on the way, so a new toggle
// cannot slip in between.
void SettingsHolder::releaseTurn() {
  if (turn_waiters_.empty()) {
    applying_ = false;
    return;
  }
  auto next = turn_waiters_.front();
  // Taken out before resuming, because the resumed link may get back here and change the queue.
  turn_waiters_.pop_front();
  next.resume();
}

// Gives true if the service refused or the holder is gone, false if the value was applied. The
// caller checks life_ before using the answer.
Task<bool> SettingsHolder::applyKillSwitch() {
  const std::weak_ptr<int> life = life_;
  // The newest wanted value, not the one of the toggle that queued this link:
  // quick toggles collapse onto the last one.
  const bool wanted = state().settings.kill_switch;
  Result<> result = co_await vpn_.applyKillSwitch(wanted);
  if (life.expired()) co_return true;
  if (const Err* err = result.err()) {
    // The last value the service accepted: with "off" applied and "on" refused, the switch returns
    // to "off".
    const bool fallback = applied_kill_switch_.value_or(!wanted);
    log(QStringLiteral("ZDL-1453: kill switch ") + boolText(wanted) + QStringLiteral(" not applied: ") +
        err->failure->toString() + QStringLiteral(" → back to ") + boolText(fallback));
    VpnSettings reverted = state().settings.copyWith({.kill_switch = fallback});
    co_await store_.save(reverted);
    if (life.expired() || isClosed()) co_return true;
    SettingsState next = state();
    next.settings = reverted;
    next.kill_switch_failed = true;
    // Set beside the general failure flag, so the page can tell an unavailable service from other
    // refusals.
    next.kill_switch_no_service = err->failure->code() == QStringLiteral("serviceUnavailable");
    emitState(std::move(next));
    co_return true;
  }
  // From now on this is the value a refused change falls back to.
  applied_kill_switch_ = wanted;
  log(QStringLiteral("Q4Q-1758: Kill Switch ") + boolText(wanted) + QStringLiteral(" applied"));
  co_return false;
}

Task<> SettingsHolder::setAutoConnect(bool on) {
  if (isClosed()) co_return;
  co_await update(state().settings.copyWith({.auto_connect = on}), QStringLiteral("auto_connect"), on);
}

Task<> SettingsHolder::setNotifications(bool on) {
  const std::weak_ptr<int> life = life_;
  // Turning on asks the system before anything is shown or saved; turning off needs no consent.
  if (on) {
    const bool granted = co_await permission_.request();
    if (life.expired()) co_return;
    if (!granted) {
      log(QStringLiteral("ZDL-1451: notifications refused by the system → stays off"));
      if (!isClosed()) {
        // The new value was not emitted yet, so there is nothing to revert and raising the flag is
        // enough.
        SettingsState next = state();
        next.notifications_blocked = true;
        emitState(std::move(next));
      }
      co_return;
    }
  }
  if (isClosed()) co_return;
  co_await update(state().settings.copyWith({.notifications = on}), QStringLiteral("notifications"), on);
}

// Clears the failure together with its reason, so a later failure shows up as a new change.
void SettingsHolder::killSwitchFailureShown() {
  SettingsState next = state();
  next.kill_switch_failed = false;
  next.kill_switch_no_service = false;
  emitState(std::move(next));
}

void SettingsHolder::notificationsBlockedShown() {
  SettingsState next = state();
  next.notifications_blocked = false;
  emitState(std::move(next));
}

Task<> SettingsHolder::shareLogs() {
  const std::weak_ptr<int> life = life_;
  if (isClosed() || actions_.diagnostics == nullptr) co_return;
  if (state().is_sharing_logs) {
    log(QStringLiteral("Settings: share logs tapped again while preparing, ignored"));
    co_return;
  }
  log(QStringLiteral("Settings: share logs tapped"));
  // Emitted before the await, so a second tap meets the busy flag above.
  SettingsState busy = state();
  busy.is_sharing_logs = true;
  busy.share_logs_failed = false;
  emitState(std::move(busy));
  // Taken out of the holder before the await: the result is tracked even if the holder is gone by
  // then, so both ports must outlive it.
  DiagnosticsPort& diagnostics = *actions_.diagnostics;
  SettingsAnalyticsPort& analytics = analytics_;
  Result<QString> result = co_await diagnostics.shareLogs();
  // Points into result, which has to stay alive as long as err is used.
  const Err* err = result.err();
  analytics.track(QStringLiteral("share_logs"),
                  {{QStringLiteral("result"), err ? diagnostics.failureReason(*err->failure) : result.ok()->value}});
  if (life.expired() || isClosed()) co_return;
  SettingsState next = state();
  next.is_sharing_logs = false;
  next.share_logs_failed = err != nullptr;
  emitState(std::move(next));
}

Task<> SettingsHolder::contactSupport() {
  const std::weak_ptr<int> life = life_;
  if (actions_.support == nullptr) co_return;
  SettingsAnalyticsPort& analytics = analytics_;
  const bool opened = co_await actions_.support->compose();
  // Checked before logging, since log reads a member; unlike shareLogs, a holder that is gone
  // tracks nothing here.
  if (life.expired()) co_return;
  log(opened ? QStringLiteral("Q4Q-1704 contact support: mail app")
             : QStringLiteral("Q4Q-1704 contact support: no mail app → copy"));
  analytics.track(QStringLiteral("support_contact"),
                  {{QStringLiteral("result"), opened ? QStringLiteral("mail") : QStringLiteral("copied")}});
  if (opened || isClosed()) co_return;
  SettingsState next = state();
  next.support_mail_unavailable = true;
  emitState(std::move(next));
}

// Opens nothing itself: the page sees the flag, shows the sheet and clears the flag through
// rateSheetShown.
void SettingsHolder::rateUs() {
  if (isClosed()) return;
  log(QStringLiteral("Q4Q-1789: rate us → custom sheet"));
  analytics_.track(QStringLiteral("rate_us_open"), {{QStringLiteral("flow"), QStringLiteral("custom")}});
  SettingsState next = state();
  next.show_rate_sheet = true;
  emitState(std::move(next));
}

Task<> SettingsHolder::shareApp(QString message) {
  if (isClosed() || actions_.share == nullptr) co_return;
  analytics_.track(QStringLiteral("share_app"));
  // Nothing follows this await, so the holder may go away while sharing is under way.
  co_await actions_.share->shareApp(std::move(message));
}

Task<> SettingsHolder::openManageAccount(QString language) {
  const std::weak_ptr<int> life = life_;
  // A tap while an earlier one is still opening the page is ignored.
  if (isClosed() || actions_.account_page == nullptr || state().is_opening_account) co_return;
  SettingsState busy = state();
  busy.is_opening_account = true;
  emitState(std::move(busy));
  AccountPagePort& page = *actions_.account_page;
  SettingsAnalyticsPort& analytics = analytics_;
  // A copy, because log would read log_ from a holder that may be gone by the time the browser has
  // opened.
  const LogSink sink = log_;
  const auto say = [sink](const QString& text) {
    if (sink) {
      sink(text);
    } else {
      appLog(text);
    }
  };
  // Without a token the flow goes on, and the address is asked for all the same.
  const std::optional<QString> token = co_await page.webLoginToken();
  const std::optional<QUrl> url = page.manageAccountUri(language, token);
  // The address carries the token: only whether each exists is logged.
  say(QStringLiteral("Q4Q-1704 manage account: token=%1, site=%2")
          .arg(token ? QStringLiteral("minted") : QStringLiteral("none"), boolText(url.has_value())));
  analytics.track(QStringLiteral("manage_account_open"),
                  {{QStringLiteral("signed_in"), token ? QStringLiteral("yes") : QStringLiteral("no")}});
  if (!url) {
    say(QStringLiteral("Q4Q-1704 manage account: WEBSITE_URL not set → nothing to open"));
  } else {
    const bool opened = co_await page.open(*url);
    say(QStringLiteral("Q4Q-1704 manage account: browser opened=") + boolText(opened));
  }
  if (life.expired() || isClosed()) co_return;
  // Reached with or without an address, so the busy flag does not stay up and block the next tap.
  SettingsState done = state();
  done.is_opening_account = false;
  emitState(std::move(done));
}

void SettingsHolder::shareLogsFailureShown() {
  SettingsState next = state();
  next.share_logs_failed = false;
  emitState(std::move(next));
}

void SettingsHolder::supportMailFallbackShown() {
  SettingsState next = state();
  next.support_mail_unavailable = false;
  emitState(std::move(next));
}

// Lowers the flag that rateUs raised, so a later emission does not ask for the sheet again.
void SettingsHolder::rateSheetShown() {
  SettingsState next = state();
  next.show_rate_sheet = false;
  emitState(std::move(next));
}

}  // namespace orv::ui::settings
