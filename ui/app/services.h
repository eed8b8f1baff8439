// The program's composition: every repository, service and state holder the
// shell and its screens use, registered in the service locator, and the small
// adapters that give each holder what it asks of the services underneath.
#pragma once

#include <QSet>
#include <QString>
#include <functional>

#include "ui/app/link_redirect.h"
#include "ui/core/locator.h"

namespace orv::ui {

class AppLanguage;
class DeepLinkRouter;

struct AppServicesOptions {
  // The language the root application chose; the place names follow it.
  AppLanguage* language = nullptr;
  // Runs after the registrations and before the locator counts as ready:
  // the program sets the service's socket here, tests their fakes.
  std::function<void(ServiceLocator&)> configure;
};

// Fills the locator once; a second call changes nothing.
void setUpAppServices(ServiceLocator& locator, const AppServicesOptions& options);

// The redirect's face of the link holder of the account services.
class HeldLinks final : public LinkHolder {
 public:
  explicit HeldLinks(DeepLinkRouter& router) : router_(router) {}
  bool hasPendingLogin() const override;
  bool hasPendingDestination() const override;
  bool isLogInOpening() const override;
  void consumePendingLogin() override;
  std::optional<LinkDestination> consumePendingDestination() override;
  void markLogInOpening() override;
  void discardAutoLoginUserId(const QString& reason) override;
  void requestUri(const QUrl& uri) override;
  void requestOneLink(const QUrl& uri) override;

 private:
  DeepLinkRouter& router_;
};

}  // namespace orv::ui
