#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace orv::ui {

// The build-time configuration and the addresses computed from it.
class AppConfig {
 public:
  // The web account page: the site's path without trailing slashes, then
  // "/<language>/account"; a login token becomes the only query parameter.
  // None when the build has no web site.
  static std::optional<QUrl> manageAccountUri(const QString& language, const std::optional<QString>& login_token);
  static std::optional<QUrl> manageAccountUri(const QString& website_url, const QString& language,
                                              const std::optional<QString>& login_token);
  static QString flavor();
};

}  // namespace orv::ui
