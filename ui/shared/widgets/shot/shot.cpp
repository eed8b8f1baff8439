/*
 * Helpers for programs that draw a page into an image file without opening a visible window. The
 * command line becomes a folder, a language and its texts; the page is then shown off screen, its
 * moving backdrop is held at one point, and the widget is grabbed and saved. The QApplication must
 * exist before any of this, and the backdrop has to be held before the grab.
 */
#include "ui/shared/widgets/shot/shot.h"

#include <QApplication>
#include <QDir>
#include <QWidget>
#include <cstdio>
#include <variant>

#include "ui/core/theme/theme.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/background.h"

namespace orv::ui::shot {

std::optional<ShotRun> startShots(int argc, char** argv, const char* usage) {
  kit::applyDarkTheme();
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s\n", usage);
    return std::nullopt;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]);
  const QString lang = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("en");
  auto looked_up = l10n::lookupAppLocalizations(l10n::Locale::parse(lang.toStdString()));
  if (!std::holds_alternative<l10n::AppLocalizations>(looked_up)) return std::nullopt;
  // Set on the application, so that pages built afterwards come out mirrored.
  if (lang == "ar" || lang == "he") QApplication::setLayoutDirection(Qt::RightToLeft);
  QDir().mkpath(dir);
  return ShotRun{dir, lang, std::get<l10n::AppLocalizations>(std::move(looked_up))};
}

void showOffScreen(QWidget& page, QSize size) {
  page.setAttribute(Qt::WA_DontShowOnScreen);
  page.resize(size);
  page.show();
}

void holdBackdrop(QWidget& page) {
  // A page without this backdrop is left as it is.
  if (auto* bg = page.findChild<kit::AuthBackground*>()) {
    bg->drift().pause();
    bg->drift().setCurrentTime(6600);
    bg->step();  // what lies above is drawn as the window draws it, from held pictures
  }
}

bool saveShot(QWidget& page, const QString& file) {
  if (!page.grab().save(file)) return false;
  std::printf("%s\n", qPrintable(file));
  return true;
}

}  // namespace orv::ui::shot
