#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "ui/core/async.h"
#include "ui/core/result.h"
#include "ui/core/state_holder.h"
#include "ui/features/settings/settings_ports.h"

namespace orv::ui::settings {

// One application that can be left out of the tunnel.
struct InstalledApp {
  QString id;  // what the stored exclusions hold
  QString name;
  std::optional<QByteArray> icon;  // an encoded image; none until loaded
};

enum class SplitTunnelingStatus { kLoading, kReady, kFailed };
std::string_view enumName(SplitTunnelingStatus status);

struct SplitTunnelingState {
  static constexpr const char* kTypeName = "SplitTunnelingState";

  SplitTunnelingStatus status = SplitTunnelingStatus::kLoading;
  QList<InstalledApp> apps;
  // May hold ids of applications that are no longer listed.
  QSet<QString> excluded;
  QString query;

  // The applications matching the query, the excluded ones first, each part
  // in list order.
  QList<InstalledApp> visible() const;
  void describe(SummaryFields& fields) const;
};

// The list of applications that can be excluded.
class InstalledAppsPort {
 public:
  virtual ~InstalledAppsPort() = default;
  virtual Task<Result<QList<InstalledApp>>> launchableApps() = 0;
  virtual Task<QHash<QString, QByteArray>> icons(QStringList ids) = 0;
};

// This desktop offers no per-application routing: the tunnel carries all
// traffic, so the list stays empty and no platform call is made.
class DesktopInstalledApps final : public InstalledAppsPort {
 public:
  Task<Result<QList<InstalledApp>>> launchableApps() override;
  Task<QHash<QString, QByteArray>> icons(QStringList ids) override;
};

// The split-tunnelling page's holder: the listed applications, the stored
// exclusions and the search text.
class SplitTunnelingHolder final : public StateHolder<SplitTunnelingState> {
 public:
  using LogSink = std::function<void(const QString&)>;

  SplitTunnelingHolder(InstalledAppsPort& apps, VpnSettingsPort& store, SettingsAnalyticsPort& analytics,
                       LogSink log = {});
  ~SplitTunnelingHolder() override;

  Task<> onInit();
  Task<> setExcluded(QString id, bool on);
  Task<> retry();
  void queryChanged(const QString& text);

 private:
  void log(const QString& text) const;

  InstalledAppsPort& apps_;
  VpnSettingsPort& store_;
  SettingsAnalyticsPort& analytics_;
  LogSink log_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace orv::ui::settings
