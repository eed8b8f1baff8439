/*
 * Writes navigation, popups, application states and the session to the log, and hands some of them
 * on to hooks. startDiagnostics sets up the error handler, the log and then the observers, which
 * are tied to `owner` and stop when it goes. PopupRouteLog stands apart: it belongs to the window
 * and follows popups through event filters. The filters only watch and let every event pass on.
 */
#include "ui/app/diagnostics.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

#include "ui/app/router.h"
#include "ui/core/app_log.h"
#include "ui/shared/widgets/popups.h"

namespace orv::ui {

RouteLog::RouteLog(Router& router, std::function<void(const QString&)> screen_view, QObject* parent)
    : QObject(parent), screen_view_(std::move(screen_view)) {
  connect(&router, &Router::locationChanged, this, &RouteLog::onLocation);
}

// Empty and repeated paths are dropped, so a page counts once until the path changes. The first
// line has no earlier path: "Route: - -> /", then "Route: / -> /consent".
void RouteLog::onLocation(const QString& path) {
  if (path.isEmpty() || last_ == path) return;
  appLog(QStringLiteral("Route: %1 -> %2").arg(last_.value_or(QStringLiteral("-")), path));
  if (screen_view_) screen_view_(path);
  last_ = path;
}

namespace {

// Calls `minimised` each time the window becomes minimised.
class MinimiseWatch : public QObject {
 public:
  MinimiseWatch(QWidget& window, std::function<void()> minimised, QObject* parent)
      : QObject(parent), window_(&window), minimised_(std::move(minimised)) {
    window.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::WindowStateChange) {
      const bool now = window_->isMinimized();
      // The event also comes for maximising and restoring, so only the step from not minimised to
      // minimised calls out.
      if (now && !was_) minimised_();
      was_ = now;
    }
    return false;
  }

 private:
  QPointer<QWidget> window_;
  std::function<void()> minimised_;
  bool was_ = false;
};

}  // namespace

PopupRouteLog::PopupRouteLog(QWidget& window) : QObject(&window) { window.installEventFilter(this); }

// Gets each polished child of the window: anything but a popup route is dropped, and so is a route
// already followed.
void PopupRouteLog::opened(QObject* route) {
  auto* popup = qobject_cast<kit::PopupRoute*>(route);
  if (!popup || shown_.contains(route)) return;
  auto shown = std::make_shared<Shown>();
  shown->route = route;
  shown->description = qobject_cast<kit::AppPopup*>(popup->card()) ? QStringLiteral("DialogRoute")
                                                                   : QStringLiteral("ModalBottomSheetRoute");
  appLog(QStringLiteral("Route: open ") + shown->description);
  // Route and card share one record, so whichever hides first marks the close for both and it is
  // logged once.
  shown_[route] = shown;
  route->installEventFilter(this);
  if (QWidget* card = popup->card()) {
    shown_[card] = shown;
    card->installEventFilter(this);
  }
  connect(route, &QObject::destroyed, this, [this, shown] {
    if (!shown->closed) appLog(QStringLiteral("Route: remove ") + shown->description);
    // Drops both entries; a later object at the same address would otherwise be taken for this
    // one.
    std::erase_if(shown_, [&shown](const auto& entry) { return entry.second == shown; });
  });
}

bool PopupRouteLog::eventFilter(QObject* watched, QEvent* event) {
  // When a child is merely added its constructor may still be running, and the cast to a popup
  // route would fail; once polished it has its full type.
  if (event->type() == QEvent::ChildPolished) {
    opened(static_cast<QChildEvent*>(event)->child());
  } else if (event->type() == QEvent::Hide) {
    // A route hides its card when it starts closing, and itself when it is done.
    if (auto it = shown_.find(watched); it != shown_.end() && !it->second->closed) {
      auto* route = qobject_cast<kit::PopupRoute*>(it->second->route);
      // Hiding the whole window hides an open popup too; that is not a close.
      if (route && route->closing()) {
        it->second->closed = true;
        appLog(QStringLiteral("Route: close ") + it->second->description);
      }
    }
  }
  return false;
}

QString lifecycleName(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return QStringLiteral("resumed");
    case Qt::ApplicationInactive:
      return QStringLiteral("inactive");
    case Qt::ApplicationHidden:
      return QStringLiteral("hidden");
    case Qt::ApplicationSuspended:
      break;
  }
  return QStringLiteral("paused");
}

Task<> startDiagnostics(Router& router, DiagnosticsHooks hooks, QObject& owner) {
  DiagnosticLog& log = DiagnosticLog::instance();
  // The crash reporter has no back end on this platform: only analytics hears of it.
  log.installErrorHandlers([app_error = hooks.app_error](const QString& source, const QString& type, const QString&) {
    // Without an application object there is no GUI thread to hand the error to.
    if (!app_error || !qApp) return;
    // Errors can come from any thread; analytics lives on the GUI thread.
    QMetaObject::invokeMethod(
        qApp, [app_error, source, type] { app_error(source, type); }, Qt::AutoConnection);
  });
  log.start();
  auto* route_log = new RouteLog(router, hooks.screen_view, &owner);
  // Route logging starts while the splash is already shown.
  route_log->onLocation(router.currentPath());
  if (qGuiApp) {
    // Copies the hooks, because the connections below outlive this call.
    auto lifecycle = [hooks, &log](const QString& name) {
      appLog(QStringLiteral("Lifecycle: ") + name);
      if (name == u"resumed") {
        if (hooks.on_resume) hooks.on_resume();
      } else if (name != u"inactive") {
        log.flush();
        if (hooks.on_background) hooks.on_background();
      }
    };
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, &owner,
                     [lifecycle](Qt::ApplicationState state) { lifecycle(lifecycleName(state)); });
    // A minimised window takes the same path as a hidden application.
    if (hooks.window)
      new MinimiseWatch(
          *hooks.window, [lifecycle] { lifecycle(QStringLiteral("hidden")); }, &owner);
    // The last flush before the event loop ends.
    QObject::connect(qGuiApp, &QCoreApplication::aboutToQuit, &owner,
                     [lifecycle] { lifecycle(QStringLiteral("detached")); });
  }
  appLog(QStringLiteral("Diagnostics: session %1, file=%2, release, flavor=prod")
             .arg(QString::fromStdString(log.sessionId()), log.isFileOn() ? u"on" : u"off"));
  // Nothing is awaited above; this makes the function the coroutine its return type asks for.
  co_return;
}

}  // namespace orv::ui
