#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/async.h"
#include "ui/core/state_holder.h"
#include "ui/shared/data/log_sink.h"

namespace orv::ui {

class CloudFunctionsClient;
class DeviceIdRepository;
class PushTokenSource;

// Tells the backend once per launch that this installation exists.
class InstallRegistry {
 public:
  virtual ~InstallRegistry() = default;
  virtual Task<> start() = 0;
};

// One "launch" registration per process, and one more for each new push
// token. A registration that fails is logged and dropped: the next launch
// registers again.
class InstallRegistryImpl final : public InstallRegistry {
 public:
  struct Deps {
    CloudFunctionsClient& functions;
    DeviceIdRepository& device_ids;
    // The app version text.
    std::function<Task<QString>()> app_version;
    PushTokenSource& push_tokens;
    // The analytics instance id; none or empty where there is none.
    std::function<Task<std::optional<QString>>()> app_instance_id;
    QString platform;
    QString os_version;
    LogSink log = defaultLogSink();
  };

  explicit InstallRegistryImpl(Deps deps) : d_(std::move(deps)) {}
  ~InstallRegistryImpl() override { *alive_ = false; }

  Task<> start() override;

 private:
  Task<> registerInstall(QString trigger, std::optional<QString> token);
  Task<std::optional<QString>> safeToken();
  Task<std::optional<QString>> safeAppInstanceId();

  Deps d_;
  bool started_ = false;
  Subscription refreshes_;
  // Cleared on destruction, so registrations still under way stop quietly.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv::ui
