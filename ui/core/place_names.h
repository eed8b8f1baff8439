#pragma once

#include <QString>
#include <QStringList>
#include <map>
#include <optional>

#include "ui/core/app_language.h"

namespace orv::ui {

// The 48 app languages that have place-name tables, English first.
const QStringList& placeNameLanguages();
// The codes of the tables: 182 countries (upper case), 59 cities (lower case).
QStringList countryCodes();
QStringList cityCodes();

// Country names in the current app language, falling back to English.
class CountryNames {
 public:
  explicit CountryNames(const AppLanguage& language) : language_(language) {}
  // The name for an ISO 3166-1 code in any case; none for a code without a row.
  std::optional<QString> of(const QString& code) const;

 private:
  const AppLanguage& language_;
  mutable std::map<QString, std::map<QString, QString>> tables_;
};

// City names in the current app language, falling back to English.
class CityNames {
 public:
  explicit CityNames(const AppLanguage& language) : language_(language) {}
  // The name for a city code; a text longer than seven characters is a name
  // already; an unknown code comes back in upper case.
  QString of(const QString& code) const;

 private:
  const AppLanguage& language_;
  mutable std::map<QString, std::map<QString, QString>> tables_;
};

}  // namespace orv::ui
