#pragma once

#include <QObject>

class QWidget;

namespace orv::ui::kit {

// The platform's request to turn animations off. One object per window, made a child of
// the window (or of any ancestor of the elements); elements find it by walking up.
class MotionSettings : public QObject {
  Q_OBJECT
 public:
  explicit MotionSettings(QObject* parent = nullptr, bool reduced = false);

  bool reduced() const { return reduced_; }
  void setReduced(bool reduced);

  // The request as the desktop states it: ORV_REDUCED_MOTION=1 or GTK's
  // "gtk-enable-animations=false" in the environment's GTK settings file; false when neither says so.
  static bool fromEnvironment();

 signals:
  void changed(bool reduced);

 private:
  bool reduced_;
};

// The nearest settings above widget, or none.
MotionSettings* motionSettingsFor(const QWidget* widget);

// True when the settings above widget ask for reduced motion; false when there are none.
bool reducedMotion(const QWidget* widget);

}  // namespace orv::ui::kit
