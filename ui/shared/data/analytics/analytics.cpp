/*
 * Builds the analytics events from typed arguments, words failures as short reason texts and
 * passes calls on to a back end that may arrive late. The factories go through make(), so an event
 * is a name plus an ordered JSON object. AnalyticsService wraps each report in a closure for
 * dispatch(), which runs it at once under guard() or, while no back end is attached, keeps it in a
 * bounded buffer. attach() sets the pointer and then replays that buffer in order, so early and
 * late calls take the same guarded path.
 */
#include "ui/shared/data/analytics/analytics.h"

#include <exception>
#include <string>
#include <utility>

namespace orv::ui {

namespace {

constexpr size_t kBufferLimit = 200;

std::string s(const QString& text) { return text.toStdString(); }

// Without `params` the event carries an empty object and not JSON null, so a back end gets {} for
// "app_open".
AnalyticsEvent make(const char* name, AnalyticsEvent::Params params = AnalyticsEvent::Params::object()) {
  return {QString::fromLatin1(name), std::move(params)};
}

// {key: value, key: value}, texts without quotes.
QString paramsText(const AnalyticsEvent::Params& params) {
  if (params.empty()) return {};
  QStringList parts;
  for (const auto& [key, value] : params.items()) {
    // dump() would put quotes around a text, so texts are taken raw and other values are dumped:
    // {server: de-fra, is_switch: true}.
    parts.append(QString::fromStdString(key) + QStringLiteral(": ") +
                 QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump()));
  }
  return u'{' + parts.join(QStringLiteral(", ")) + u'}';
}

}  // namespace

using P = AnalyticsEvent::Params;

AnalyticsEvent AnalyticsEvent::vpnConnectStart(const QString& server, const QString& protocol) {
  // nlohmann turns a list of pairs that each start with a text into an object. The keys keep the
  // order written here, and the golden test compares that order.
  return make("vpn_connect_start", P{{"server", s(server)}, {"protocol", s(protocol)}});
}
AnalyticsEvent AnalyticsEvent::vpnConnectFailed(const QString& reason, const QString& protocol) {
  return make("vpn_connect_failed", P{{"reason", s(reason)}, {"protocol", s(protocol)}});
}
AnalyticsEvent AnalyticsEvent::vpnConnected(const QString& server, const QString& protocol, long long seconds) {
  return make("vpn_connected", P{{"server", s(server)}, {"protocol", s(protocol)}, {"seconds", seconds}});
}
AnalyticsEvent AnalyticsEvent::vpnDisconnect(long long duration_sec) {
  return make("vpn_disconnect", P{{"duration_sec", duration_sec}});
}
AnalyticsEvent AnalyticsEvent::vpnPause(long long minutes) { return make("vpn_pause", P{{"minutes", minutes}}); }
AnalyticsEvent AnalyticsEvent::serverSelected(const QString& server, bool is_switch) {
  return make("server_selected", P{{"server", s(server)}, {"is_switch", is_switch}});
}
AnalyticsEvent AnalyticsEvent::serverFavorite(const QString& server, bool is_on) {
  return make("server_favorite", P{{"server", s(server)}, {"is_on", is_on}});
}
AnalyticsEvent AnalyticsEvent::serversLoadFailed(const QString& reason) {
  return make("servers_load_failed", P{{"reason", s(reason)}});
}
AnalyticsEvent AnalyticsEvent::protocolChanged(const QString& protocol) {
  return make("protocol_changed", P{{"protocol", s(protocol)}});
}
AnalyticsEvent AnalyticsEvent::settingChanged(const QString& setting, bool is_on) {
  return make("setting_changed", P{{"setting", s(setting)}, {"is_on", is_on}});
}
AnalyticsEvent AnalyticsEvent::onboardingStep(long long step) { return make("onboarding_step", P{{"step", step}}); }
AnalyticsEvent AnalyticsEvent::onboardingFinish() { return make("onboarding_finish", P{{"exit", "home"}}); }
AnalyticsEvent AnalyticsEvent::login(const QString& method) { return make("login", P{{"method", s(method)}}); }
AnalyticsEvent AnalyticsEvent::loginFailed(const QString& method, const QString& reason) {
  return make("login_failed", P{{"method", s(method)}, {"reason", s(reason)}});
}
// The event is named "register", a C++ keyword, so the method cannot share its name.
AnalyticsEvent AnalyticsEvent::registered() { return make("register", P{{"method", "password"}}); }
AnalyticsEvent AnalyticsEvent::registerFailed(const QString& reason) {
  return make("register_failed", P{{"method", "password"}, {"reason", s(reason)}});
}
AnalyticsEvent AnalyticsEvent::magicLinkFailed(const QString& reason) {
  return make("magic_link_failed", P{{"reason", s(reason)}});
}
AnalyticsEvent AnalyticsEvent::passwordResetFailed(const QString& reason) {
  return make("password_reset_failed", P{{"reason", s(reason)}});
}
AnalyticsEvent AnalyticsEvent::sessionEnded(const QString& reason) {
  return make("session_ended", P{{"reason", s(reason)}});
}
AnalyticsEvent AnalyticsEvent::accountDeleteFailed(const QString& reason) {
  return make("account_delete_failed", P{{"reason", s(reason)}});
}
AnalyticsEvent AnalyticsEvent::manageAccountOpen(bool signed_in) {
  return make("manage_account_open", P{{"signed_in", signed_in ? "yes" : "no"}});
}
AnalyticsEvent AnalyticsEvent::supportContact(bool mail_opened) {
  return make("support_contact", P{{"result", mail_opened ? "mail" : "copied"}});
}
AnalyticsEvent AnalyticsEvent::legalOpen(const QString& document) {
  return make("legal_open", P{{"document", s(document)}});
}
AnalyticsEvent AnalyticsEvent::rateUsOpen(const QString& flow) { return make("rate_us_open", P{{"flow", s(flow)}}); }
AnalyticsEvent AnalyticsEvent::rateUsSubmit(long long stars) { return make("rate_us_submit", P{{"stars", stars}}); }
AnalyticsEvent AnalyticsEvent::shareLogs(const QString& result) { return make("share_logs", P{{"result", s(result)}}); }
AnalyticsEvent AnalyticsEvent::updatePrompt(const QString& kind) { return make("update_prompt", P{{"kind", s(kind)}}); }
AnalyticsEvent AnalyticsEvent::updateTap(const QString& kind) { return make("update_tap", P{{"kind", s(kind)}}); }
AnalyticsEvent AnalyticsEvent::appError(const QString& source, const QString& type) {
  return make("app_error", P{{"source", s(source)}, {"type", s(cut(type))}});
}
AnalyticsEvent AnalyticsEvent::protectionCheck(bool is_protected) {
  return make("protection_check", P{{"result", is_protected ? "protected" : "not_protected"}});
}
AnalyticsEvent AnalyticsEvent::constant(const char* name) { return make(name); }

// Length counts UTF-16 units: a text of exactly 100 comes back unchanged, one of 101 loses its
// last unit.
QString AnalyticsEvent::cut(const QString& text) { return text.size() > 100 ? text.left(100) : text; }

// There is no default label, so a compiler can warn when a new FailureKind has no case. Whatever
// leaves the switch without returning, kNetwork included, is reported as "network".
QString failureReason(const Failure& failure) {
  switch (failure.kind()) {
    case FailureKind::kTunnel: {
      // A missing and an empty code are treated alike, both falling back to the kind's name: kDns
      // with "" gives "tunnel_dns", with "X_DNS" it gives "tunnel_X_DNS".
      const QString code = failure.code().value_or(QString());
      return QStringLiteral("tunnel_") +
             (code.isEmpty() ? QString::fromLatin1(tunnelFailureKindName(failure.tunnelKind())) : code);
    }
    case FailureKind::kUnknown:
      return QStringLiteral("unknown");
    case FailureKind::kServer:
      return failure.status() ? QStringLiteral("server_%1").arg(*failure.status()) : QStringLiteral("server");
    case FailureKind::kPlatform:
      return failure.code() ? QStringLiteral("platform_") + *failure.code() : QStringLiteral("platform");
    case FailureKind::kNotFound:
      return QStringLiteral("not_found");
    case FailureKind::kCancelled:
      return QStringLiteral("cancelled");
    case FailureKind::kAccessBlocked:
      return QStringLiteral("access_blocked");
    case FailureKind::kDeviceLimit:
      return QStringLiteral("device_limit");
    case FailureKind::kWeakPassword:
      return QStringLiteral("weak_password");
    case FailureKind::kEmailTaken:
      return QStringLiteral("email_taken");
    case FailureKind::kAccountNotFound:
      return QStringLiteral("account_not_found");
    case FailureKind::kUnauthorized:
      return QStringLiteral("unauthorized");
    case FailureKind::kNetwork:
      break;
  }
  return QStringLiteral("network");
}

void AnalyticsService::track(const AnalyticsEvent& event) {
  // Logged before dispatch, so an event shows up here even if a full buffer then drops it. The
  // two-argument arg() fills both places in one pass, so a "%1" inside a parameter text is left
  // alone.
  log_(QStringLiteral("Analytics: %1 %2").arg(event.name, paramsText(event.params)), {.level = LogLevel::kDebug});
  // The closure owns copies of the name and the parameters, because attach() may run it long after
  // `event` is gone.
  dispatch([name = event.name, params = event.params](AnalyticsBackend& b) { b.send(name, params); });
}

void AnalyticsService::screen(const QString& route) {
  dispatch([route](AnalyticsBackend& b) { b.screen(route); });
}

void AnalyticsService::setUserProperty(const QString& name, const QString& value) {
  log_(QStringLiteral("Analytics: user property %1=%2").arg(name, value), {.level = LogLevel::kDebug});
  dispatch([name, value](AnalyticsBackend& b) { b.setUserProperty(name, value); });
}

// Once 200 calls are held, new ones are dropped without a log line, so the earliest survive.
// Events, screens and user properties share that room.
void AnalyticsService::dispatch(Call call) {
  if (backend_) {
    guard(call, *backend_);
  } else if (buffer_.size() < kBufferLimit) {
    buffer_.push_back(std::move(call));
  }
}

// Two handlers are needed because a thrown object need not derive from std::exception. Guarding
// call by call lets the rest of a replay go on after one failure.
void AnalyticsService::guard(const Call& call, AnalyticsBackend& backend) {
  try {
    call(backend);
  } catch (const std::exception& e) {
    log_(QStringLiteral("Analytics: backend failed"),
         {.error = QString::fromUtf8(e.what()), .level = LogLevel::kWarning});
  } catch (...) {
    log_(QStringLiteral("Analytics: backend failed"),
         {.error = QStringLiteral("unknown error"), .level = LogLevel::kWarning});
  }
}

void AnalyticsService::attach(AnalyticsBackend& backend) {
  // Set before the replay, so a call made while it runs goes straight to the back end and does not
  // enter the buffer.
  backend_ = &backend;
  // Moving the buffer into a local leaves the member empty: the loop walks a vector that no other
  // call can change, and the held calls cannot be replayed twice.
  const std::vector<Call> early = std::exchange(buffer_, {});
  if (!early.empty()) {
    log_(QStringLiteral("Analytics: %1 early calls replayed").arg(early.size()), {.level = LogLevel::kDebug});
  }
  for (const Call& call : early) guard(call, backend);
}

}  // namespace orv::ui
