#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/clock.h"
#include "ui/features/home/home_model.h"
#include "ui/shared/widgets/pressable.h"

namespace orv::ui::kit {
class StatusPill;
class Flag;
class FastestIcon;
class AuthBackground;
}  // namespace orv::ui::kit

namespace orv::ui::home {

// The dial's look for a status: icon colour, glow and whether the ticks spin.
struct DialLook {
  QRgb icon;
  double glow;
  bool spinning;
  double rest_turns;  // tick rotation when not spinning
};
DialLook dialLookOf(VpnStatus status);

// The round connect control: 220 px of dial with a 34 px margin for its hairline.
class ConnectDial final : public kit::Pressable {
  Q_OBJECT
 public:
  explicit ConnectDial(QWidget* parent = nullptr);
  void setStatus(VpnStatus status);
  VpnStatus status() const { return status_; }
  QVariantAnimation& spin() { return spin_; }
  QSize sizeHint() const override { return {288, 288}; }

 protected:
  void paintContent(QPainter& painter) override;

 private:
  VpnStatus status_ = VpnStatus::kDisconnected;
  QVariantAnimation spin_;
  QVariantAnimation glow_;
};

// Elapsed (or, during a pause, remaining) time, ticking once a second on the clock.
class ConnectionTimer final : public QWidget {
  Q_OBJECT
 public:
  ConnectionTimer(Clock& clock, QWidget* parent = nullptr);
  void setInputs(std::optional<WallTime> connected_at, std::optional<WallTime> paused_until);
  QString text() const;
  QSize sizeHint() const override { return {200, 34}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void schedule();
  Clock& clock_;
  std::optional<WallTime> connected_at_;
  std::optional<WallTime> paused_until_;
  std::unique_ptr<Clock::Timer> tick_;
};

// The home column for one derived view: header, dial, timer, hint, location
// card and speeds, over the animated background.
class HomePage final : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> toggle;
    std::function<void()> open_protection;
    std::function<void()> open_servers;
    // The dial's long press; given only where pausing is offered (never on the desktop).
    std::function<void()> pause{};
  };
  HomePage(Clock& clock, const l10n::AppLocalizations& texts, Actions actions, QWidget* parent = nullptr);
  void show(const HomeView& view, bool banner_shown);
  const HomeView& view() const { return view_; }
  ConnectDial* dial() const { return dial_; }
  ConnectionTimer* timer() const { return timer_; }
  QRect locationRow() const { return location_row_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void place();
  void paintContent(QPainter& painter);
  Clock& clock_;
  const l10n::AppLocalizations& texts_;
  Actions actions_;
  HomeView view_;
  bool banner_shown_ = false;
  kit::AuthBackground* background_;
  QWidget* canvas_;
  kit::StatusPill* pill_;
  ConnectDial* dial_;
  ConnectionTimer* timer_;
  QPointer<QWidget> mark_;
  QString mark_key_;
  QRect column_;
  QRect title_rect_;
  QRect hint_rect_;
  QRect card_;
  QRect location_row_;
  // The painted texts, each told to assistive technology at its place.
  QWidget* title_said_;
  QWidget* hint_said_;
  QWidget* location_said_;
  QWidget* subtitle_said_;
  QWidget* download_said_;
  QWidget* upload_said_;
};

}  // namespace orv::ui::home
