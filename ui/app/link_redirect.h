#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "ui/app/router.h"

namespace orv::ui {

// Where a link may send the user once the start-up is over.
enum class LinkDestination { kSettings, kOther };

// What the redirect reads and changes of the link holder. The holder itself
// belongs to the account services; the router only sees this face of it.
class LinkHolder {
 public:
  virtual ~LinkHolder() = default;
  virtual bool hasPendingLogin() const = 0;
  virtual bool hasPendingDestination() const = 0;
  virtual bool isLogInOpening() const = 0;
  virtual void consumePendingLogin() = 0;
  virtual std::optional<LinkDestination> consumePendingDestination() = 0;
  virtual void markLogInOpening() = 0;
  virtual void discardAutoLoginUserId(const QString& reason) = 0;
  virtual void requestUri(const QUrl& uri) = 0;
  virtual void requestOneLink(const QUrl& uri) = 0;
};

// What the redirect asks of the rest of the program, read at each pass.
struct RedirectEnv {
  std::function<bool()> locator_ready;
  std::function<bool()> update_required;
  std::function<bool()> accounts_enabled;
  std::function<bool()> signed_in;
  QString attribution_host;
};

// The router's one global redirect, with the two values it keeps to
// suppress repeats (the last link handed over, the last wait logged).
class LinkRedirect final : public RouteRedirect {
 public:
  LinkRedirect(LinkHolder& links, RedirectEnv env);

  // The location to go to instead of `uri` (whose path is `matched`), or none.
  std::optional<QString> redirect(const QUrl& uri, const QString& matched) override;

  // The decision on waiting link requests at `location`.
  std::optional<QString> pendingLinkLocation(bool accounts_enabled, bool signed_in, const QString& location);

  bool isAppLink(const QUrl& uri) const;

 private:
  LinkHolder& links_;
  RedirectEnv env_;
  std::optional<QUrl> last_link_;
  std::optional<QString> last_wait_logged_;
};

}  // namespace orv::ui
