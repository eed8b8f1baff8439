/*
 * Builds the web account address from the site's address, a language and an optional login token,
 * giving none for an empty or invalid address.
 */
#include "ui/core/app_config.h"

#include <QRegularExpression>

#include "ui/core/app_settings.h"

namespace orv::ui {

std::optional<QUrl> AppConfig::manageAccountUri(const QString& language, const std::optional<QString>& login_token) {
  return manageAccountUri(QString::fromUtf8(settings::kWebsiteUrl), language, login_token);
}

std::optional<QUrl> AppConfig::manageAccountUri(const QString& website_url, const QString& language,
                                                const std::optional<QString>& login_token) {
  if (website_url.isEmpty()) return std::nullopt;
  QUrl url(website_url);
  if (!url.isValid()) return std::nullopt;
  static const QRegularExpression kTrailingSlashes(QStringLiteral("/+$"));
  QString path = url.path();
  // The path "/base//" becomes "/base" and a bare "/" becomes empty, so the part added next always
  // starts with exactly one slash.
  path.remove(kTrailingSlashes);
  url.setPath(path + u'/' + language + QStringLiteral("/account"));
  // setQuery() replaces the address's own query, so "?ref=app" survives when there is no token.
  if (login_token) {
    // Fully encoded: a "+" left as it is would reach the server as a blank.
    url.setQuery(QStringLiteral("loginToken=") + QString::fromLatin1(QUrl::toPercentEncoding(*login_token)),
                 QUrl::StrictMode);
  }
  return url;
}

QString AppConfig::flavor() { return QString::fromUtf8(settings::kFlavor); }

}  // namespace orv::ui
