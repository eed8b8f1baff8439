#pragma once

#include <QLocale>
#include <QString>
#include <optional>

namespace orv::ui {

// The app's current language, set once the root application has resolved
// its locale; read by the place names and the upper-casing of labels.
class AppLanguage {
 public:
  // Stores the locale's language code, a deprecated code replaced by its
  // current one (iw -> he, in -> id, ji -> yi, jw -> jv, mo -> ro); returns it.
  QString set(const QLocale& locale);
  QString set(const QString& locale_name);
  const std::optional<QString>& code() const { return code_; }

  // Upper case; in Turkish and Azerbaijani a small dotted i keeps its dot (İ).
  QString upper(const QString& text) const;

 private:
  std::optional<QString> code_;
};

// The language code that replaces a deprecated one, or the code itself.
QString currentLanguageCode(const QString& code);

// Keeps a short last word from standing alone on a title's last line: its
// blank becomes a no-break space when the text has at least two blanks (the
// last not at the start) and the last word has at most 7 characters.
class OrphanGuard {
 public:
  static QString withoutOrphan(const QString& text);
};

}  // namespace orv::ui
