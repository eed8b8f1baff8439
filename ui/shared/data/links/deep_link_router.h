#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <vector>

#include "ui/shared/data/log_sink.h"

namespace orv::ui {

class PreferencesService;

enum class DeepLinkDestination { kSettings };

// Turns links from outside (the product's own scheme, and web links on the
// attribution link host) into a pending request that the router picks up.
// Listeners are called synchronously on every new request. GUI thread only.
class DeepLinkRouter {
 public:
  explicit DeepLinkRouter(QString attribution_host, LogSink log = defaultLogSink());

  // Set once the service locator exists; before that an id lives in memory.
  void setPreferences(PreferencesService* preferences) { preferences_ = preferences; }
  void addListener(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

  // False, without effect, for a link of another form.
  bool requestUri(const QUrl& link);
  bool requestOneLink(const QUrl& link);
  void requestOpenLogin();
  void requestAutoLogin(const QString& text);

  bool consumePendingLogin();
  std::optional<DeepLinkDestination> consumePendingDestination();
  void markLogInOpening() { log_in_opening_ = true; }
  std::optional<QString> consumeAutoLoginUserId();
  void discardAutoLoginUserId(const QString& reason);
  void seedFromPreferences();

  bool hasPendingLogIn() const { return pending_log_in_; }
  std::optional<DeepLinkDestination> pendingDestination() const { return pending_destination_; }
  bool isLogInOpening() const { return log_in_opening_; }

  // Trimmed, spaces back to '+' (a form-decoded '+' became a space).
  static QString normalizeUserId(const QString& text);
  // "email" or "uid".
  static QString idKind(const QString& id);
  // A link's value as one log line: control characters and backslashes
  // escaped.
  static QString escapeForLog(const QString& value);

 private:
  std::optional<QString> takeAutoLoginUserId();
  void storeId(const std::optional<QString>& id);
  void notify();

  QString attribution_host_;
  LogSink log_;
  PreferencesService* preferences_ = nullptr;
  std::vector<std::function<void()>> listeners_;
  bool pending_log_in_ = false;
  std::optional<QString> auto_login_user_id_;
  std::optional<DeepLinkDestination> pending_destination_;
  bool log_in_opening_ = false;
};

}  // namespace orv::ui
