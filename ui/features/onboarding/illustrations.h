#pragma once

// The animated pictures of the three onboarding pages. They show nothing of the
// program's own data: every figure is built in.
#include <QPixmap>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <array>
#include <memory>

namespace orv::ui::kit {
class MotionSettings;
class StatusPill;
class VaultDial;
}  // namespace orv::ui::kit

namespace orv::ui::l10n {
class AppLocalizations;
}

namespace orv::ui::onboarding {

// The privacy page: the vault dial swinging a quarter turn and back.
class PrivacyIllustration final : public QWidget {
  Q_OBJECT
 public:
  explicit PrivacyIllustration(QWidget* parent = nullptr);
  kit::VaultDial* dial() const { return dial_; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  kit::VaultDial* dial_;
};

struct ServerSample {
  const char* code;
  int ping;
};
// The eight sample locations the servers page cycles through, in order.
inline constexpr std::array<ServerSample, 8> kServerSamples{{
    {"nl", 24},
    {"de", 38},
    {"jp", 164},
    {"gb", 31},
    {"us", 96},
    {"sg", 142},
    {"fr", 19},
    {"ca", 118},
}};

// One row of the servers picture at one moment of the cycle.
struct ServerRow {
  int slot = 0;   // 0 (top) to 3 (arriving)
  int entry = 0;  // index into kServerSamples
  int ping = 0;   // as shown: the arriving row counts up
  double position = 0;
  double opacity = 1;
  double scale = 1;
  bool fastest = false;
};
// The four rows at cycle value t (0..1) with `head` in the top row, in drawing order
// (slot 3 first, so upper rows lie on top).
std::array<ServerRow, 4> serverRowsAt(int head, double t);

// The servers page: country cards sliding up one place per 2.6 s cycle, the arriving
// card's ping counting up and the fastest card marked. It stands still on its current
// frame while inactive or when motion is to be reduced.
class ServersIllustration final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 300;
  static constexpr int kHeight = 216;
  // Rows reach one card place above the box while leaving and below it while arriving.
  static constexpr int kReach = 76;

  ServersIllustration(const l10n::AppLocalizations& texts, bool active, QWidget* parent = nullptr);
  ~ServersIllustration() override;

  void setActive(bool active);
  bool active() const { return active_; }
  int head() const { return head_; }
  double cycleValue() const;
  bool running() const;
  QVariantAnimation& cycle() { return *cycle_; }
  // The 300 × 216 picture inside the widget.
  QRect box() const { return {0, kReach, kWidth, kHeight}; }
  // How far each entry's card shows the fastest mark, 0..1 (it animates over 300 ms).
  double markOf(int entry) const { return marks_[size_t(entry)]; }
  QVariantAnimation& markAnimation(int entry) { return *mark_anims_[size_t(entry)]; }
  QSize sizeHint() const override { return {kWidth, kHeight + 2 * kReach}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void sync();
  void refreshMarks(bool animated);
  void paintCard(QPainter& p, const ServerRow& row, const QRectF& card);

  const l10n::AppLocalizations& texts_;
  bool active_;
  int head_ = 0;
  QPointer<kit::MotionSettings> settings_;
  std::unique_ptr<QVariantAnimation> cycle_;
  std::array<double, 8> marks_{};
  std::array<std::unique_ptr<QVariantAnimation>, 8> mark_anims_;
  std::array<QPixmap, 8> flags_;
};

// The last page: a metallic power button with a pulse ring, over two status pills.
class PowerIllustration final : public QWidget {
  Q_OBJECT
 public:
  PowerIllustration(const l10n::AppLocalizations& texts, bool active, QWidget* parent = nullptr);
  ~PowerIllustration() override;

  void setActive(bool active);
  bool active() const { return active_; }
  double pulse() const;
  double iconOpacity() const { return icon_opacity_; }
  QVariantAnimation& pulseAnimation() { return *pulse_; }
  QVariantAnimation& iconAnimation() { return icon_anim_; }
  // The 220 px button inside the widget; the ring and shadow reach beyond it.
  QRect stack() const;
  QList<kit::StatusPill*> pills() const { return {kill_switch_, auto_connect_}; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  // Pill rows for a width: one line when both fit, else one pill a line.
  int pillsHeight(int width) const;
  void placePills();

  bool active_;
  double icon_opacity_;
  std::unique_ptr<QVariantAnimation> pulse_;
  QVariantAnimation icon_anim_;
  kit::StatusPill* kill_switch_;
  kit::StatusPill* auto_connect_;
};

}  // namespace orv::ui::onboarding
