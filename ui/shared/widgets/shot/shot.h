#pragma once

#include <QSize>
#include <QString>
#include <optional>

#include "ui/l10n/app_localizations.h"

class QWidget;

namespace orv::ui::shot {

// What a review program (`NAME_shot DIR [LANG]`) writes with: the folder, the
// language and its texts.
struct ShotRun {
  QString dir;
  QString lang;
  l10n::AppLocalizations texts;
};

// Call first thing after the QApplication: the dark theme, DIR and LANG
// (English by default) from the command line, the language's texts, right to
// left for Arabic and Hebrew, and the folder made. Nothing when DIR is missing
// (after printing `usage`) or the language is unknown.
std::optional<ShotRun> startShots(int argc, char** argv, const char* usage);

// Shows `page` at `size` without putting it on the screen.
void showOffScreen(QWidget& page, QSize size);

// Holds the page's drifting backdrop at one moment, so that runs can be compared.
void holdBackdrop(QWidget& page);

// Writes what `page` shows to `file` and prints the file's path; false when it cannot be written.
bool saveShot(QWidget& page, const QString& file);

}  // namespace orv::ui::shot
