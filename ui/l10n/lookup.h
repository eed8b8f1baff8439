#pragma once

#include <QFuture>
#include <QString>
#include <string_view>
#include <variant>

#include "ui/l10n/app_localizations.h"

namespace orv::ui::l10n {

// A locale as the look-up sees it: only the language code decides.
struct Locale {
  QString language_code;
  QString script_code;
  QString country_code;

  // "pt_BR", "sr-Latn-RS", "iw": language, then an optional four-letter
  // script, then an optional region.
  static Locale parse(std::string_view tag);
  // The parts joined with "_" ("pt_BR").
  QString toString() const;
};

struct UnsupportedLocale {
  QString message;
};

using LookupResult = std::variant<AppLocalizations, UnsupportedLocale>;

// The language code with deprecated codes replaced ("iw" becomes "he").
QString normalisedLanguageCode(const Locale& locale);

// A new catalogue for the locale's language; country and script are ignored.
// A language outside the 48 gives UnsupportedLocale.
LookupResult lookupAppLocalizations(const Locale& locale);

// The English catalogue, for the texts that stay English whatever the user's
// language: the status menu and the view that replaces a part of a screen
// that failed to build.
AppLocalizations englishAppLocalizations();

struct VpnDropAlertTexts {
  QString title;
  QString body;
  QString body_kill_switch;
  QString channel;
  QString channel_description;
};

// The dropped-connection alert's texts, always English.
VpnDropAlertTexts vpnDropAlertTexts();

// Admits the 48 languages and hands out their catalogues at once.
class AppLocalizationsDelegate {
 public:
  bool isSupported(const Locale& locale) const;
  // Already finished: nothing is read from disk or network.
  QFuture<LookupResult> load(const Locale& locale) const;
  bool shouldReload(const AppLocalizationsDelegate& old) const;
};

}  // namespace orv::ui::l10n
