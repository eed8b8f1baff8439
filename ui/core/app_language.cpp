/*
 * Reduces a locale name to a current language code that steers upper-casing, and joins a title's
 * short last word to the word before it.
 */
#include "ui/core/app_language.h"

#include <array>
#include <utility>

namespace orv::ui {

QString currentLanguageCode(const QString& code) {
  static constexpr std::array<std::pair<char16_t const*, char16_t const*>, 5> kDeprecated = {{
      {u"iw", u"he"},
      {u"in", u"id"},
      {u"ji", u"yi"},
      {u"jw", u"jv"},
      {u"mo", u"ro"},
  }};
  for (const auto& [old_code, current] : kDeprecated) {
    if (code == QStringView(old_code)) return QString::fromUtf16(current);
  }
  return code;
}

QString AppLanguage::set(const QLocale& locale) { return set(locale.name()); }

QString AppLanguage::set(const QString& locale_name) {
  // Cuts at "_" and then at "-", so "de_DE" and "pt-BR" both lose their region.
  QString language = locale_name.section(u'_', 0, 0).section(u'-', 0, 0).toLower();
  code_ = currentLanguageCode(language);
  return *code_;
}

QString AppLanguage::upper(const QString& text) const {
  if (code_ == QStringLiteral("tr") || code_ == QStringLiteral("az")) {
    // toUpper() ignores the language and would make a dotless I, so the dotted capital goes in
    // first.
    QString dotted = text;
    dotted.replace(u'i', QChar(0x0130));
    return dotted.toUpper();
  }
  return text.toUpper();
}

QString OrphanGuard::withoutOrphan(const QString& text) {
  const qsizetype last = text.lastIndexOf(u' ');
  // A blank at 0 must stop here too: the next search would start at -1, which means the last
  // character.
  if (last <= 0) return text;
  if (text.lastIndexOf(u' ', last - 1) < 0) return text;
  if (text.size() - last - 1 > 7) return text;
  QString out = text;
  out[last] = QChar(0x00A0);
  return out;
}

}  // namespace orv::ui
