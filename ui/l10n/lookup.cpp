/*
 * Turns a locale tag into a compiled-in text catalogue, or into an error value when the language
 * has none. Locale::parse splits the tag, normalisedLanguageCode swaps a deprecated code for its
 * current one, and findLanguage matches the result exactly. The delegate's isSupported and load
 * share these last two steps, so they agree on which locales have a catalogue.
 */
#include "ui/l10n/lookup.h"

#include <QRegularExpression>
#include <QStringList>
#include <array>
#include <utility>

#include "ui/l10n/plural.h"

namespace orv::ui::l10n {
namespace {

// Deprecated language codes and their replacements (IANA subtag registry).
// The registry's other replacements are three-letter codes that never lead
// to a supported language, so they change no answer.
constexpr std::array<std::pair<const char*, const char*>, 5> kReplacedCodes = {{
    {"in", "id"},
    {"iw", "he"},
    {"ji", "yi"},
    {"jw", "jv"},
    {"mo", "ro"},
}};

const CompiledLanguage* findLanguage(const QString& code) {
  for (const auto& language : compiledLanguages()) {
    if (code == QLatin1String(language.code)) return &language;
  }
  return nullptr;
}

}  // namespace

Locale Locale::parse(std::string_view tag) {
  const QStringList parts = QString::fromUtf8(tag.data(), static_cast<qsizetype>(tag.size()))
                                .split(QRegularExpression(QStringLiteral("[-_]")));
  Locale locale;
  locale.language_code = parts.value(0);
  for (qsizetype i = 1; i < parts.size(); ++i) {
    // Only the length marks a script, and only before a country is set: "zh_Hant_TW" gives Hant,
    // then TW. Parts beyond these are dropped.
    if (parts[i].size() == 4 && locale.script_code.isEmpty() && locale.country_code.isEmpty()) {
      locale.script_code = parts[i];
    } else if (locale.country_code.isEmpty()) {
      locale.country_code = parts[i];
    }
  }
  return locale;
}

// Empty parts add no separator, and "sr-Latn-RS" comes back as "sr_Latn_RS".
QString Locale::toString() const {
  QString text = language_code;
  if (!script_code.isEmpty()) text += QLatin1Char('_') + script_code;
  if (!country_code.isEmpty()) text += QLatin1Char('_') + country_code;
  return text;
}

QString normalisedLanguageCode(const Locale& locale) {
  for (const auto& [deprecated, current] : kReplacedCodes) {
    if (locale.language_code == QLatin1String(deprecated)) return QString::fromLatin1(current);
  }
  return locale.language_code;
}

LookupResult lookupAppLocalizations(const Locale& locale) {
  const CompiledLanguage* language = findLanguage(normalisedLanguageCode(locale));
  if (language == nullptr) {
    return UnsupportedLocale{QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". "
                                            "Please report this with steps that reproduce it and the configuration "
                                            "of the catalogue generator.")
                                 .arg(locale.toString())};
  }
  // The rules follow the catalogue's code, not the caller's: "iw_IL" gets those of "he". They are
  // null if ICU has none.
  return AppLocalizations(*language, PluralRules::forLanguage(language->code));
}

AppLocalizations englishAppLocalizations() {
  // std::get throws std::bad_variant_access if no "en" catalogue is compiled in.
  return std::get<AppLocalizations>(lookupAppLocalizations(Locale{QStringLiteral("en"), {}, {}}));
}

VpnDropAlertTexts vpnDropAlertTexts() {
  const AppLocalizations english = englishAppLocalizations();
  return {english.vpnDropAlertTitle(), english.vpnDropAlertBody(), english.vpnDropAlertBodyKillSwitch(),
          english.vpnDropAlertChannel(), english.vpnDropAlertChannelDescription()};
}

bool AppLocalizationsDelegate::isSupported(const Locale& locale) const {
  return findLanguage(normalisedLanguageCode(locale)) != nullptr;
}

QFuture<LookupResult> AppLocalizationsDelegate::load(const Locale& locale) const {
  // An unsupported locale also gives a finished future, holding UnsupportedLocale as its value
  // rather than an exception.
  return QtFuture::makeReadyFuture(lookupAppLocalizations(locale));
}

// The delegate has no fields, so an old and a new one cannot differ.
bool AppLocalizationsDelegate::shouldReload(const AppLocalizationsDelegate& /*old*/) const { return false; }

}  // namespace orv::ui::l10n
