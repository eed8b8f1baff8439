#pragma once

#include <QPixmap>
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
class MotionSettings;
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
  QVariantAnimation& ring() { return ring_; }
  QVariantAnimation& wave() { return wave_; }
  QVariantAnimation& ticks() { return ticks_; }
  QVariantAnimation& icon() { return icon_; }
  // What is painted now: the ring's turn, the ticks' rotation (turns) and the icon's colour.
  double ringTurns() const;
  double tickTurns() const;
  QColor iconColor() const;
  QSize sizeHint() const override { return {288, 288}; }

 protected:
  void paintContent(QPainter& painter) override;
  bool event(QEvent* event) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  // The ring turns while connected, shown and not asked to reduce motion; else it holds its angle.
  void refreshRing();
  void renderLayers(QRgb icon);
  // What a frame of the turning ring repaints: its square less the middle the face covers.
  QRegion ringRegion() const;
  // The square the spinning ticks cover: each spin frame repaints only this.
  QRect ticksRect() const;

  VpnStatus status_ = VpnStatus::kDisconnected;
  QVariantAnimation spin_;
  QVariantAnimation glow_;
  QVariantAnimation ring_;
  QVariantAnimation wave_;
  QVariantAnimation ticks_;
  QVariantAnimation icon_;
  QPointer<kit::MotionSettings> settings_;
  bool built_ = false;
  qint64 ring_step_ = -1;  // the drift step of the last ring frame asked for
  // The layers under and over the moving ring and ticks are drawn once per size.
  QPixmap glow_layer_;   // at full strength
  QPixmap base_layers_;  // hairline and shadow
  QPixmap ring_layer_;   // unturned
  QPixmap face_layer_;
  QPixmap under_;  // base, resting ring and face composed
  double under_turns_ = -1;
  QPixmap over_;  // resting ticks and knob composed
  double over_turns_ = -1;
  QPixmap top_layers_;  // knob and core with the icon
  QSize layers_size_;
  qreal layers_dpr_ = 0;
  QRgb layers_icon_ = 0;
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

// The invitation to create an account: premium tile, title and subtitle, and the
// sign-up pill; the whole card is one button.
class CreateAccountBanner final : public kit::Pressable {
  Q_OBJECT
 public:
  CreateAccountBanner(const l10n::AppLocalizations& texts, kit::Action on_tap, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {440, heightForWidth(440)}; }

 protected:
  void paintContent(QPainter& painter) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Laid {
    QRectF tile, title, subtitle, pill;
  };
  Laid lay(int width) const;

  QString title_;
  QString subtitle_;
  QWidget* tile_;
  QWidget* pill_;
};

// Where the banner stands above the location card: the banner with a 12 px gap
// below it, or nothing. The two cross-fade in 300 ms while the slot's height
// follows over 300 ms, growing upwards so the card below stays in place.
class AccountBannerSlot final : public QWidget {
  Q_OBJECT
 public:
  AccountBannerSlot(const l10n::AppLocalizations& texts, kit::Action on_tap, QWidget* parent = nullptr);
  void setShown(bool shown);
  bool shown() const { return shown_; }
  // The height for the column's width when the banner shows, gap included.
  int fullHeight(int width) const;
  // The height now, part way through a change.
  int currentHeight(int width) const;
  CreateAccountBanner* banner() const;
  QVariantAnimation& animation() { return grow_; }
  static constexpr int kGap = 12;
  static constexpr int kDurationMs = 300;

 signals:
  void heightChanged();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void placeSwitcher();
  const l10n::AppLocalizations& texts_;
  kit::Action on_tap_;
  bool shown_ = false;
  bool placed_ = false;
  double openness_ = 0;  // 0 collapsed, 1 the banner's full height
  QWidget* switcher_;
  CreateAccountBanner* measure_;
  QVariantAnimation grow_;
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
    // The account banner's tap.
    std::function<void()> create_account{};
  };
  HomePage(Clock& clock, const l10n::AppLocalizations& texts, Actions actions, QWidget* parent = nullptr);
  void show(const HomeView& view, bool banner_shown);
  const HomeView& view() const { return view_; }
  ConnectDial* dial() const { return dial_; }
  ConnectionTimer* timer() const { return timer_; }
  QRect locationRow() const { return location_row_; }
  QRect card() const { return card_; }
  QRect hint() const { return hint_rect_; }
  AccountBannerSlot* bannerSlot() const { return slot_; }
  // The least height that shows the whole column; shorter windows scroll it.
  int contentHeight() const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int titleHeight(int width) const;
  int hintHeight(int width) const;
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
  AccountBannerSlot* slot_;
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
