#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "ui/core/async.h"

class QWidget;

namespace orv::ui {

class Router;

// Logs each change of the shown path once: "Route: <last or -> -> <path>".
class RouteLog : public QObject {
  Q_OBJECT
 public:
  RouteLog(Router& router, std::function<void(const QString&)> screen_view = {}, QObject* parent = nullptr);
  void onLocation(const QString& path);

 private:
  std::optional<QString> last_;
  std::function<void(const QString&)> screen_view_;
};

// Logs the popups of a window (dialogs and sheets): "Route: open <route>" when
// one is shown, "Route: close <route>" when it is closed, "Route: remove
// <route>" when it goes away without being closed. Full-screen pages are the
// router's and are not logged here.
class PopupRouteLog : public QObject {
 public:
  explicit PopupRouteLog(QWidget& window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Shown {
    QString description;
    QObject* route = nullptr;
    bool closed = false;
  };
  void opened(QObject* route);
  // Keyed by the route and by its card: either may report the close first.
  std::unordered_map<QObject*, std::shared_ptr<Shown>> shown_;
};

struct DiagnosticsHooks {
  std::function<void()> on_background;
  std::function<void()> on_resume;
  // Minimising it counts as going to the background ("hidden"): the desktop
  // reports no application state for it.
  QWidget* window = nullptr;
  // An error no code caught: its tag ("uncaught", or "widgets" for one the
  // toolkit caught) and its type name, for analytics' "app_error".
  std::function<void(const QString& source, const QString& type)> app_error;
  // Each path the router shows, once per change.
  std::function<void(const QString& path)> screen_view;
};

// Starts the file log, the error hooks, route logging and the lifecycle log,
// then logs the diagnostics line. Once per process; `owner` keeps the listeners.
Task<> startDiagnostics(Router& router, DiagnosticsHooks hooks, QObject& owner);

// The lifecycle word of an application state ("resumed", "inactive", "hidden", "paused").
QString lifecycleName(Qt::ApplicationState state);

}  // namespace orv::ui
