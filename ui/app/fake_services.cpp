/*
 * Stands in for the start-up services: each step goes through one shared coroutine that finishes
 * at once, or throws when the step's name is in the failing set. The steps defined here log a line
 * or return a fixed answer after that check, so a step made to fail gives neither.
 */
#include "ui/app/fake_services.h"

#include <stdexcept>

#include "ui/core/app_log.h"

namespace orv::ui {

FakeStartupServices::FakeStartupServices(QSet<QString> failing) : failing_(std::move(failing)) {}

QSet<QString> FakeStartupServices::failingFromEnvironment() {
  QSet<QString> names;
  // Empty parts are skipped and the rest trimmed: "a, b," gives the set {a, b}.
  for (const QString& name : qEnvironmentVariable("ORV_FAKE_FAIL_STEPS").split(u',', Qt::SkipEmptyParts)) {
    names.insert(name.trimmed());
  }
  return names;
}

Task<> FakeStartupServices::body(QString name) {
  if (failing_.contains(name)) throw std::runtime_error("fake failure of " + name.toStdString());
  co_return;
}

Task<> FakeStartupServices::startAttribution() {
  co_await body(QStringLiteral("appsflyer"));
  appLog(QStringLiteral("AppsFlyer: attribution off on this platform"));
}

Task<> FakeStartupServices::logSessionHeader() {
  co_await body(QStringLiteral("session header"));
  appLog(sessionHeader(QString()));
}

Task<bool> FakeStartupServices::isConsentAccepted() {
  co_await body(QStringLiteral("agreement flag"));
  co_return false;
}

Task<AppUpdateKind> FakeStartupServices::checkUpdate() {
  co_await body(QStringLiteral("update check"));
  co_return AppUpdateKind::kNone;
}

}  // namespace orv::ui
