/*
 * Stores the reduced-motion flag, reads the desktop's wish from the environment or GTK settings,
 * and finds the settings object that applies to a widget.
 */
#include "ui/core/theme/motion.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QWidget>

namespace orv::ui::kit {

MotionSettings::MotionSettings(QObject* parent, bool reduced) : QObject(parent), reduced_(reduced) {}

void MotionSettings::setReduced(bool reduced) {
  if (reduced == reduced_) return;
  reduced_ = reduced;
  emit changed(reduced_);
}

bool MotionSettings::fromEnvironment() {
  const QByteArray forced = qgetenv("ORV_REDUCED_MOTION");
  // A non-empty variable decides both ways: "0", for example, gives false without the GTK file
  // being read.
  if (!forced.isEmpty()) return forced == "1" || forced == "true";
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
  const QString file = config + QStringLiteral("/gtk-3.0/settings.ini");
  if (!QFile::exists(file)) return false;
  QSettings gtk(file, QSettings::IniFormat);
  const QString value = gtk.value(QStringLiteral("Settings/gtk-enable-animations")).toString().trimmed();
  return value == QLatin1String("false") || value == QLatin1String("0");
}

MotionSettings* motionSettingsFor(const QWidget* widget) {
  // Starts at the widget itself; looking only at direct children on each level keeps settings
  // buried in a sibling's subtree from matching.
  for (const QObject* o = widget; o != nullptr; o = o->parent()) {
    if (auto* settings = o->findChild<MotionSettings*>(QString(), Qt::FindDirectChildrenOnly)) return settings;
  }
  return nullptr;
}

bool reducedMotion(const QWidget* widget) {
  const MotionSettings* settings = motionSettingsFor(widget);
  return settings != nullptr && settings->reduced();
}

}  // namespace orv::ui::kit
