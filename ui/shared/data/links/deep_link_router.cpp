/*
 * Sorts a link by its scheme or host, then by its target or query, into a settings request, a
 * plain log-in or a log-in with a user id. Each accepted request first updates the pending state
 * and then calls the listeners, which collect it through the consume methods. A waiting user id is
 * also saved once preferences are set, so that seedFromPreferences can bring it back after a
 * restart. That call therefore belongs after setPreferences.
 */
#include "ui/shared/data/links/deep_link_router.h"

#include <QUrlQuery>
#include <utility>

#include "ui/shared/data/preferences.h"

namespace orv::ui {

namespace {

const QString kPendingIdKey = QStringLiteral("pending_auto_login_user_id");

// A query value decoded as web forms do: '+' is a space, then %XX.
std::optional<QString> formValue(const QUrl& link, const QString& name) {
  const QUrlQuery query(link);
  if (!query.hasQueryItem(name)) return std::nullopt;
  // The value is taken still encoded so that the two kinds of plus stay apart: "a+b" becomes "a
  // b", while "a%2Bb" becomes "a+b". Decoding first would turn both into a space.
  QString raw = query.queryItemValue(name, QUrl::FullyEncoded);
  raw.replace(u'+', u' ');
  return QUrl::fromPercentEncoding(raw.toUtf8());
}

}  // namespace

// Lowered once here; requestOneLink lowers the link's host before comparing, so case does not
// matter.
DeepLinkRouter::DeepLinkRouter(QString attribution_host, LogSink log)
    : attribution_host_(std::move(attribution_host).toLower()), log_(std::move(log)) {}

QString DeepLinkRouter::normalizeUserId(const QString& text) {
  // Trimming comes first, or outer blanks would become plus signs: " ab cd " gives "ab+cd", not
  // "+ab+cd+".
  QString id = text.trimmed();
  id.replace(u' ', u'+');
  return id;
}

QString DeepLinkRouter::idKind(const QString& id) {
  // The log lines carry this kind in place of the id itself.
  return id.contains(u'@') ? QStringLiteral("email") : QStringLiteral("uid");
}

QString DeepLinkRouter::escapeForLog(const QString& value) {
  QString out;
  out.reserve(value.size());
  for (const QChar c : value) {
    const char16_t u = c.unicode();
    // Doubling the backslash keeps a real line break, written \n, distinct from a backslash and an
    // n that stood in the link.
    if (u == u'\\') {
      out += QStringLiteral("\\\\");
    } else if (u == u'\n') {
      out += QStringLiteral("\\n");
    } else if (u == u'\r') {
      out += QStringLiteral("\\r");
    } else if (u == u'\t') {
      out += QStringLiteral("\\t");
    } else if (u < 0x20 || u == 0x7f || u == 0x85 || u == 0x2028 || u == 0x2029) {
      out += QStringLiteral("\\u%1").arg(static_cast<int>(u), 4, 16, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  return out;
}

void DeepLinkRouter::notify() {
  // Listeners run in the order they were added. One that adds another listener from inside its
  // call would invalidate this loop.
  for (const auto& listener : listeners_) listener();
}

bool DeepLinkRouter::requestUri(const QUrl& link) {
  if (link.scheme().toLower() != QLatin1String("orvanevpn")) return false;
  QString target = link.host().isEmpty() ? link.path() : link.host();
  target.remove(u'/');
  target = target.toLower();
  if (target == QLatin1String("settings")) {
    log_(QStringLiteral("Q4Q-1704 deep link: settings requested"), {});
    pending_destination_ = DeepLinkDestination::kSettings;
    notify();
    return true;
  }
  log_(QStringLiteral("Q4Q-1704 deep link: scheme \"%1\" → Log In").arg(escapeForLog(target)), {});
  const auto sub1 = formValue(link, QStringLiteral("deep_link_sub1"));
  // An empty value counts as none. One made only of blanks passes here and is caught after
  // trimming in requestAutoLogin.
  if (sub1 && !sub1->isEmpty()) {
    requestAutoLogin(*sub1);
  } else {
    requestOpenLogin();
  }
  return true;
}

bool DeepLinkRouter::requestOneLink(const QUrl& link) {
  const QString scheme = link.scheme().toLower();
  if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
      link.host().toLower() != attribution_host_) {
    return false;
  }
  const auto sub1 = formValue(link, QStringLiteral("deep_link_sub1"));
  const auto value = formValue(link, QStringLiteral("deep_link_value"));
  const bool has_sub1 = sub1 && !sub1->isEmpty();
  log_(QStringLiteral("Q4Q-1704 deep link: OneLink sub1=%1 value=%2")
           .arg(has_sub1 ? QStringLiteral("present") : QStringLiteral("absent"),
                value ? escapeForLog(*value) : QStringLiteral("null")),
       {});
  // A user id wins over the value parameter, which is looked at only without one.
  if (has_sub1) {
    requestAutoLogin(*sub1);
  } else if (value == QStringLiteral("funnel")) {
    requestOpenLogin();
  } else {
    // The link was on our host, so it still counts as handled, but no state changes and no
    // listener is called.
    log_(QStringLiteral("Q4Q-1704 deep link: OneLink without sub1 / funnel → ignored"), {});
  }
  return true;
}

void DeepLinkRouter::requestOpenLogin() {
  log_(QStringLiteral("Q4Q-1704 deep link: Log In requested"), {});
  pending_log_in_ = true;
  notify();
}

void DeepLinkRouter::requestAutoLogin(const QString& text) {
  const QString id = normalizeUserId(text);
  if (id.isEmpty()) {
    log_(QStringLiteral("Q4Q-1704 deep link: empty sub1 → plain Log In"), {});
  } else {
    if (id != text.trimmed()) log_(QStringLiteral("Q4Q-1704 deep link: sub1 had spaces → read as \"+\""), {});
    log_(QStringLiteral("Q4Q-1704 deep link: auto-login requested (id kind=%1)").arg(idKind(id)), {});
    // The id must be in place before requestOpenLogin, whose listeners run at once and may take it
    // straight away.
    auto_login_user_id_ = id;
    if (!preferences_) {
      log_(QStringLiteral("Q4Q-1704 deep link: before DI — kept for this launch only"), {});
    } else {
      storeId(id);
    }
  }
  requestOpenLogin();
}

void DeepLinkRouter::storeId(const std::optional<QString>& id) {
  try {
    // Callers check that preferences_ is set. An empty optional clears the saved id.
    preferences_->setString(kPendingIdKey, id);
  } catch (const PreferencesError& e) {
    // Kept in memory all the same; only a restart loses it.
    log_(QStringLiteral("Q4Q-1704 deep link: auto-login id not saved"), {.error = QString::fromUtf8(e.what())});
  }
}

bool DeepLinkRouter::consumePendingLogin() { return std::exchange(pending_log_in_, false); }

std::optional<DeepLinkDestination> DeepLinkRouter::consumePendingDestination() {
  return std::exchange(pending_destination_, std::nullopt);
}

std::optional<QString> DeepLinkRouter::takeAutoLoginUserId() {
  auto id = std::exchange(auto_login_user_id_, std::nullopt);
  // The saved copy goes together with the one in memory, or the next launch would offer an id that
  // was already used.
  if (preferences_) storeId(std::nullopt);
  return id;
}

std::optional<QString> DeepLinkRouter::consumeAutoLoginUserId() {
  log_in_opening_ = false;
  auto id = takeAutoLoginUserId();
  log_(QStringLiteral("Q4Q-1704 deep link: auto-login id taken by Log In (%1)")
           .arg(id ? QStringLiteral("kind=") + idKind(*id) : QStringLiteral("none")),
       {});
  return id;
}

void DeepLinkRouter::discardAutoLoginUserId(const QString& reason) {
  // The saved copy is cleared even when no id was waiting in memory; only the log line depends on
  // one. A pending log-in stays pending.
  if (auto id = takeAutoLoginUserId()) {
    log_(QStringLiteral("Q4Q-1704 deep link: auto-login id dropped (%1, kind=%2)").arg(reason, idKind(*id)), {});
  }
}

void DeepLinkRouter::seedFromPreferences() {
  // An id from a link of this launch is newer than the saved one and wins.
  if (auto_login_user_id_) return;
  std::optional<QString> saved;
  if (preferences_) {
    try {
      saved = preferences_->getString(kPendingIdKey);
    } catch (const PreferencesError&) {
      saved.reset();  // unreadable counts as nothing saved
    }
  }
  if (saved && !saved->isEmpty()) {
    log_(QStringLiteral("Q4Q-1704 deep link: auto-login id from a previous launch (kind=%1)").arg(idKind(*saved)), {});
    // The saved copy stays in the preferences until the id is taken or dropped, so another restart
    // before that finds it again.
    auto_login_user_id_ = saved;
    pending_log_in_ = true;
    notify();
    return;
  }
  log_(QStringLiteral("Q4Q-1704 deep link: no auto-login id saved by a previous launch"), {});
}

}  // namespace orv::ui
