/*
 * Sends the backend a record of this installation at launch and again for each push token the
 * source reports later. start() subscribes to token refreshes, then awaits registerInstall() for
 * the launch; a refresh enters the same method as a detached task. A registration goes on without
 * a push token or instance id, but a missing device id ends it. The coroutines copy the shared
 * alive_ flag before they suspend and test it after resuming, before they touch members again.
 */
#include "ui/shared/data/backend/install_registry.h"

#include <exception>

#include "ui/core/app_log.h"
#include "ui/shared/data/backend/backend_clients.h"
#include "ui/shared/data/device_id.h"
#include "ui/shared/data/outside/platform_gated.h"

namespace orv::ui {

namespace {

QString errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace

// Every task is named before it is awaited: g++ 12 destroys temporaries
// inside a co_await expression twice.
Task<> InstallRegistryImpl::start() {
  if (started_) co_return;
  // Set before the first suspension, so a second call returns at once even while the first is
  // still waiting.
  started_ = true;
  std::shared_ptr<bool> alive = alive_;
  std::exception_ptr error;
  try {
    Task<> starting = d_.push_tokens.start();
    co_await std::move(starting);
    if (!*alive) co_return;
    // Subscribing before the launch registration gives a token that arrives during it a
    // registration of its own. Both callbacks hold a copy of the flag, so they can test it after
    // the registry is gone.
    refreshes_ = d_.push_tokens.tokenRefreshes(
        [this, alive](const QString& token) {
          if (*alive)
            spawnDetached(QStringLiteral("install registration"),
                          registerInstall(QStringLiteral("token refresh"), token));
        },
        [this, alive](const QString& e) {
          if (*alive) d_.log(QStringLiteral("Q4Q-2025 install: token refresh stream failed (%1)").arg(e), {});
        });
  } catch (...) {
    error = std::current_exception();
  }
  if (!*alive) co_return;
  if (error) d_.log(QStringLiteral("Q4Q-2025 install: token refreshes unavailable (%1)").arg(errorText(error)), {});
  Task<> launch = registerInstall(QStringLiteral("launch"), std::nullopt);
  co_await std::move(launch);
}

Task<std::optional<QString>> InstallRegistryImpl::safeToken() {
  std::shared_ptr<bool> alive = alive_;
  std::exception_ptr error;
  try {
    Task<std::optional<QString>> ask = d_.push_tokens.token();
    co_return co_await std::move(ask);
  } catch (...) {
    error = std::current_exception();
  }
  // Once the registry is destroyed d_ can no longer be read, so the log line is dropped and the
  // caller still gets none.
  if (*alive) d_.log(QStringLiteral("Q4Q-2025 install: push token unavailable (%1)").arg(errorText(error)), {});
  co_return std::nullopt;
}

Task<std::optional<QString>> InstallRegistryImpl::safeAppInstanceId() {
  std::shared_ptr<bool> alive = alive_;
  std::exception_ptr error;
  try {
    Task<std::optional<QString>> ask = d_.app_instance_id();
    std::optional<QString> id = co_await std::move(ask);
    // An empty id becomes none, so the request carries no appInstanceId and the log says false for
    // it.
    if (id && id->isEmpty()) id.reset();
    co_return id;
  } catch (...) {
    error = std::current_exception();
  }
  if (*alive) d_.log(QStringLiteral("Q4Q-2025 install: app instance id unavailable (%1)").arg(errorText(error)), {});
  co_return std::nullopt;
}

// A refresh passes its token in, while the launch passes none and has the push source asked.
// Exceptions from the steps end here as a log line, because nobody awaits the detached refresh.
Task<> InstallRegistryImpl::registerInstall(QString trigger, std::optional<QString> token) {
  std::shared_ptr<bool> alive = alive_;
  std::exception_ptr error;
  try {
    if (!token) {
      Task<std::optional<QString>> ask = safeToken();
      token = co_await std::move(ask);
      if (!*alive) co_return;
    }
    Task<std::optional<QString>> ask_id = safeAppInstanceId();
    const std::optional<QString> instance_id = co_await std::move(ask_id);
    if (!*alive) co_return;
    Task<std::optional<QString>> ask_device = d_.device_ids.deviceId();
    const std::optional<QString> device_id = co_await std::move(ask_device);
    if (!*alive) co_return;
    if (!device_id) {
      // A made-up id would register an installation that is not there.
      d_.log(
          QStringLiteral("Q4Q-2025 install: %1 -> no device id (protected storage unavailable), skipped").arg(trigger),
          {});
      co_return;
    }
    Task<QString> ask_version = d_.app_version();
    const QString version = co_await std::move(ask_version);
    if (!*alive) co_return;
    // Filled by position: os_version goes before platform, the reverse of their order in Deps, and
    // both are QString.
    InstallRegistration registration{instance_id, version, *device_id, d_.os_version, d_.platform, token};
    Task<bool> call = d_.functions.registerInstall(std::move(registration));
    const bool registered = co_await std::move(call);
    if (!*alive) co_return;
    // A false result is an ordinary answer, not an exception. For the token and the instance id
    // only their presence is logged, not their values.
    d_.log(QStringLiteral("Q4Q-2025 install: %1 -> registered=%2, pushToken=%3, appInstanceId=%4")
               .arg(trigger, boolText(registered), boolText(token.has_value()), boolText(instance_id.has_value())),
           {});
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  if (*alive) {
    d_.log(QStringLiteral("Q4Q-2025 install: %1 failed (%2), next launch retries").arg(trigger, errorText(error)), {});
  }
}

}  // namespace orv::ui
