#include "ui/app/diagnostics.h"

#include <QGuiApplication>

#include "ui/app/router.h"
#include "ui/core/app_log.h"

namespace orv::ui {

RouteLog::RouteLog(Router& router, std::function<void(const QString&)> screen_view, QObject* parent)
    : QObject(parent), screen_view_(std::move(screen_view)) {
  connect(&router, &Router::locationChanged, this, &RouteLog::onLocation);
}

void RouteLog::onLocation(const QString& path) {
  if (path.isEmpty() || last_ == path) return;
  appLog(QStringLiteral("Route: %1 -> %2").arg(last_.value_or(QStringLiteral("-")), path));
  if (screen_view_) screen_view_(path);
  last_ = path;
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
  // Analytics and the crash reporter have no back end on this platform yet.
  log.installErrorHandlers([](const QString&, const QString&, const QString&) {});
  log.start();
  auto* route_log = new RouteLog(router, {}, &owner);
  // Route logging starts while the splash is already shown.
  route_log->onLocation(router.currentPath());
  if (qGuiApp) {
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, &owner,
                     [hooks, &log](Qt::ApplicationState state) {
                       appLog(QStringLiteral("Lifecycle: ") + lifecycleName(state));
                       if (state == Qt::ApplicationActive) {
                         if (hooks.on_resume) hooks.on_resume();
                       } else if (state != Qt::ApplicationInactive) {
                         log.flush();
                         if (hooks.on_background) hooks.on_background();
                       }
                     });
    QObject::connect(qGuiApp, &QCoreApplication::aboutToQuit, &owner, [hooks, &log] {
      appLog(QStringLiteral("Lifecycle: detached"));
      log.flush();
      if (hooks.on_background) hooks.on_background();
    });
  }
  appLog(QStringLiteral("Diagnostics: session %1, file=%2, release, flavor=prod")
             .arg(QString::fromStdString(log.sessionId()), log.isFileOn() ? u"on" : u"off"));
  co_return;
}

}  // namespace orv::ui
