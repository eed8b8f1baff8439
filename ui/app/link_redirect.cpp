/*
 * Decides on each routing pass whether another location must replace the requested one. A new app
 * link is first handed to the link holder; then the start-up state, a required update and the
 * waiting link requests are weighed in that order. If none of them gives a target, an app link
 * goes to /home and other routes are left alone.
 */
#include "ui/app/link_redirect.h"

#include "ui/core/app_log.h"

namespace orv::ui {

LinkRedirect::LinkRedirect(LinkHolder& links, RedirectEnv env) : links_(links), env_(std::move(env)) {}

bool LinkRedirect::isAppLink(const QUrl& uri) const {
  const QString scheme = uri.scheme().toLower();
  if (scheme == u"orvanevpn") return true;
  // An empty attribution host matches no web link; without this check a link with no host would
  // equal it.
  return (scheme == u"http" || scheme == u"https") && !env_.attribution_host.isEmpty() &&
         uri.host().toLower() == env_.attribution_host.toLower();
}

std::optional<QString> LinkRedirect::redirect(const QUrl& uri, const QString& matched) {
  const bool app_link = isAppLink(uri);
  const bool ready = env_.locator_ready();
  if (app_link) {
    if (last_link_ != uri) {
      // Remembered even while the locator is not ready: the holder already has the request, so a
      // later pass for the same link must not hand it over again.
      last_link_ = uri;
      appLog("Q4Q-1704 deep link: raw link reached the router");
      if (uri.scheme().toLower() == u"orvanevpn") {
        links_.requestUri(uri);
      } else {
        links_.requestOneLink(uri);
      }
    }
    if (!ready) return QStringLiteral("/");
  }
  if (ready && env_.update_required() && matched != u"/update-required") {
    appLog(QStringLiteral("Q4Q-1704 update required: %1 not opened").arg(matched));
    return QStringLiteral("/update-required");
  }
  std::optional<QString> target;
  if (ready) target = pendingLinkLocation(env_.accounts_enabled(), env_.signed_in(), matched);
  if (!target && app_link) return QStringLiteral("/home");
  return target;
}

std::optional<QString> LinkRedirect::pendingLinkLocation(bool accounts_enabled, bool signed_in,
                                                         const QString& location) {
  const bool entry = location == u"/" || location == u"/consent";
  if (links_.hasPendingDestination() && !entry) {
    // Consumed whatever it is, so kOther, or kSettings when already there, is dropped and the Log
    // In check still follows.
    const auto destination = links_.consumePendingDestination();
    if (destination == LinkDestination::kSettings && location != u"/settings") {
      appLog(QStringLiteral("Q4Q-1704 deep link → /settings"));
      return QStringLiteral("/settings");
    }
  }
  if (!links_.hasPendingLogin()) return std::nullopt;
  if (entry) {
    if (last_wait_logged_ != location) {
      last_wait_logged_ = location;
      appLog(QStringLiteral("Q4Q-1704 deep link: Log In waits for %1").arg(location));
    }
    return std::nullopt;
  }
  last_wait_logged_.reset();
  QString reason;
  if (!accounts_enabled) {
    reason = QStringLiteral("accounts off");
  } else if (signed_in) {
    reason = QStringLiteral("already signed in");
  }
  // Consumed before the outcomes part, or a later pass would act on the same request again.
  links_.consumePendingLogin();
  if (!reason.isEmpty()) {
    links_.discardAutoLoginUserId(QStringLiteral("Log In ignored"));
    appLog(QStringLiteral("Q4Q-1704 deep link → Log In ignored (%1)").arg(reason));
    return std::nullopt;
  }
  if (location != u"/login") {
    appLog(QStringLiteral("Q4Q-1704 deep link → Log In (from %1)").arg(location));
    // Lets a request that comes in at /login while Log In is opening keep its id instead of
    // discarding it.
    links_.markLogInOpening();
    return QStringLiteral("/login?from=link");
  }
  if (links_.isLogInOpening()) {
    appLog(QStringLiteral("Q4Q-1704 deep link: Log In opening, the id stays for it"));
  } else {
    links_.discardAutoLoginUserId(QStringLiteral("Log In already open"));
  }
  appLog(QStringLiteral("Q4Q-1704 deep link: Log In already open"));
  return std::nullopt;
}

}  // namespace orv::ui
