// The display regions around every screen, and the launch actions a host may
// deliver. This platform reports neither: the regions keep their default (no
// fold, no cut-outs) and no launch action ever arrives.
#pragma once

#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "ui/core/async.h"
#include "ui/core/host_channels.h"
#include "ui/shared/domain/vpn/vpn_records.h"
#include "ui/shared/widgets/layout.h"

namespace orv::ui {

// Holds the current display regions for the screens inside it.
class DisplayRegionsScope : public QWidget {
  Q_OBJECT
 public:
  explicit DisplayRegionsScope(QWidget* child, QWidget* parent = nullptr);
  ~DisplayRegionsScope() override;

  // The regions of the nearest scope around `widget`; the default without one.
  static kit::DisplayRegions of(const QWidget* widget);
  const kit::DisplayRegions& regions() const { return regions_; }

  // Asks the host for the regions and applies them; logs when it cannot.
  void refresh(HostMessenger& messenger);
  // The last division is the fold (folded when active); other active regions are cut-outs.
  void apply(const std::vector<ReservedRegionData>& reported);

 signals:
  // The regions changed: the screens inside lay out again.
  void regionsChanged();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* child_;
  kit::DisplayRegions regions_;
};

// Carries out a launch action ("servers", "pause") once the user is in the tabs.
class LaunchActionCoordinator {
 public:
  struct Deps {
    std::function<QString()> current_path;
    std::function<void(const QString&)> go;
    std::function<VpnStatus()> status;
    // Never offered on this platform.
    std::function<bool()> can_pause;
    // Shows the pause sheet: the chosen duration, or none.
    std::function<Task<std::optional<std::chrono::minutes>>()> offer_pause;
    std::function<Task<>(std::chrono::minutes)> pause;
    // An action left from the launch, if the host kept one.
    std::function<std::optional<QString>()> take_pending;
  };
  explicit LaunchActionCoordinator(Deps deps);
  ~LaunchActionCoordinator();

  // Takes an action left from the launch; call onRoute on every change of location.
  void start();
  void onAction(const QString& action);
  void onRoute();

 private:
  bool inTabs() const;
  Task<> offerPause();

  Deps deps_;
  std::optional<QString> pending_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv::ui
