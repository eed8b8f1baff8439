/*
 * Turns country and city codes into names in the app's language. The two data texts are parsed
 * once, on first use, into static tables; from these and ICU's locale data a code-to-name table is
 * built for a language when a lookup first needs it. Each CountryNames or CityNames object keeps
 * its own cache of such tables and reads the language again on each lookup, so a language change
 * takes effect at once. The caches fill inside const methods without a lock, so one object must
 * not be used from two threads at the same time.
 */
#include "ui/core/place_names.h"

#include <unicode/locdspnm.h>
#include <unicode/tznames.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

namespace orv::ui {
namespace place_data {
extern const char* const kCountries;
extern const char* const kCities;
}  // namespace place_data

namespace {

// Both sides hold UTF-16, so the units are copied as they are. The length is passed because
// getBuffer() does not promise a terminating zero.
QString fromIcu(const icu::UnicodeString& s) {
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

// Lines of a data file without comments, split at tabs.
std::vector<QStringList> rows(const char* text) {
  std::vector<QStringList> out;
  for (const QString& line : QString::fromUtf8(text).split(u'\n', Qt::SkipEmptyParts)) {
    if (line.startsWith(u'#')) continue;
    // Empty columns are kept here, unlike empty lines above, so that later columns keep their
    // index.
    out.push_back(line.split(u'\t'));
  }
  return out;
}

const std::map<QString, QString>& englishCountries() {
  static const std::map<QString, QString> kTable = [] {
    std::map<QString, QString> t;
    // A row needs at least two columns, code and English name. With a duplicate code the first row
    // wins, since emplace does not overwrite.
    for (const auto& row : rows(place_data::kCountries)) t.emplace(row[0], row[1]);
    return t;
  }();
  return kTable;
}

// One row of the city data. Several codes can share a city; zone is empty when the row has "-",
// and names maps a language code to a name that overrides ICU's.
struct City {
  QStringList codes;
  QString zone;
  QString english;
  std::map<QString, QString> names;
};

const std::vector<City>& cities() {
  static const std::vector<City> kCities = [] {
    std::vector<City> out;
    for (const auto& row : rows(place_data::kCities)) {
      // Columns 0 to 2 are the comma-separated codes, the time zone and the English name; the rest
      // are language=name pairs, so "de=München" is stored under "de".
      City c{row[0].split(u','), row[1] == QStringLiteral("-") ? QString() : row[1], row[2], {}};
      for (qsizetype i = 3; i < row.size(); ++i) {
        const qsizetype eq = row[i].indexOf(u'=');
        c.names.emplace(row[i].left(eq), row[i].mid(eq + 1));
      }
      out.push_back(std::move(c));
    }
    return out;
  }();
  return kCities;
}

// English comes straight from the data, not from ICU, so names such as "DR Congo" stay as written.
// For other languages ICU gives the name, in the length that matches the English one.
std::map<QString, QString> countryTable(const QString& language) {
  if (language == QStringLiteral("en")) return englishCountries();
  const icu::Locale english("en");
  const icu::Locale target(language.toUtf8().constData());
  UDisplayContext short_form[] = {UDISPCTX_LENGTH_SHORT};
  std::unique_ptr<icu::LocaleDisplayNames> en_full(icu::LocaleDisplayNames::createInstance(english));
  std::unique_ptr<icu::LocaleDisplayNames> en_short(icu::LocaleDisplayNames::createInstance(english, short_form, 1));
  std::unique_ptr<icu::LocaleDisplayNames> full(icu::LocaleDisplayNames::createInstance(target));
  std::unique_ptr<icu::LocaleDisplayNames> brief(icu::LocaleDisplayNames::createInstance(target, short_form, 1));
  std::map<QString, QString> table;
  for (const auto& [code, name] : englishCountries()) {
    const QByteArray c = code.toLatin1();
    icu::UnicodeString s;
    // The short form only where it, and not the usual one, is our English name.
    bool use_short = false;
    if (fromIcu(en_full->regionDisplayName(c.constData(), s)) != name) {
      s.remove();
      // For HK, ICU's usual English name is longer than plain "Hong Kong" while its short one
      // matches, so German also takes the short form, "Hongkong".
      use_short = fromIcu(en_short->regionDisplayName(c.constData(), s)) == name;
    }
    s.remove();
    const QString local = fromIcu((use_short ? brief : full)->regionDisplayName(c.constData(), s));
    // ICU hands back the code itself when it has no name for it. The English name then fills the
    // gap, so the table has an entry for every code of the English one.
    table.emplace(code, local.isEmpty() || local == code ? name : local);
  }
  return table;
}

// A name is chosen in this order: the row's own name for the language, ICU's city for the row's
// time zone, the English name.
std::map<QString, QString> cityTable(const QString& language) {
  std::map<QString, QString> table;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::TimeZoneNames> zones(
      icu::TimeZoneNames::createInstance(icu::Locale(language.toUtf8().constData()), status));
  for (const auto& city : cities()) {
    QString name = city.english;
    if (language != QStringLiteral("en")) {
      if (auto it = city.names.find(language); it != city.names.end()) {
        // "muc" in German can come from the row, while "vie" becomes "Wien" through its zone. If
        // ICU failed to create its names, status stops the zone step before zones is used.
        name = it->second;
      } else if (!city.zone.isEmpty() && U_SUCCESS(status)) {
        icu::UnicodeString s;
        const QString local =
            fromIcu(zones->getExemplarLocationName(icu::UnicodeString::fromUTF8(city.zone.toStdString()), s));
        if (!local.isEmpty()) name = local;
      }
    }
    for (const auto& code : city.codes) table.emplace(code, name);
  }
  return table;
}

// The table of the current language when it has one, and English.
template <class Make>
std::pair<const std::map<QString, QString>*, const std::map<QString, QString>*> tables(
    std::map<QString, std::map<QString, QString>>& cache, const AppLanguage& language, Make make) {
  auto get = [&](const QString& lang) -> const std::map<QString, QString>& {
    auto it = cache.find(lang);
    // Inserting into a std::map leaves references to other entries valid, so the English reference
    // taken below survives the insertion of a second language.
    if (it == cache.end()) it = cache.emplace(lang, make(lang)).first;
    return it->second;
  };
  const auto& english = get(QStringLiteral("en"));
  const auto& code = language.code();
  if (code && placeNameLanguages().contains(*code)) return {&get(*code), &english};
  return {&english, &english};
}

}  // namespace

const QStringList& placeNameLanguages() {
  static const QStringList kLanguages = {
      "en", "ar", "be", "bg", "bn", "ca", "cs", "da", "de", "el", "es", "et", "fi", "fr", "ga", "he",
      "hi", "hr", "hu", "hy", "id", "is", "it", "ja", "ka", "kk", "ko", "lt", "lv", "mk", "ms", "mt",
      "nb", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sq", "sr", "sv", "ta", "th", "tr", "uk", "zh",
  };
  return kLanguages;
}

// Sorted by code, because the table is a std::map; cityCodes() instead follows the order of the
// data rows.
QStringList countryCodes() {
  QStringList out;
  for (const auto& [code, name] : englishCountries()) out << code;
  return out;
}

QStringList cityCodes() {
  QStringList out;
  for (const auto& city : cities()) out << city.codes;
  return out;
}

std::optional<QString> CountryNames::of(const QString& code) const {
  // Only the case is changed: "de" finds DE, but " DE" finds nothing.
  const QString key = code.toUpper();
  const auto [local, english] = tables(tables_, language_, countryTable);
  if (auto it = local->find(key); it != local->end()) return it->second;
  if (auto it = english->find(key); it != english->end()) return it->second;
  return std::nullopt;
}

QString CityNames::of(const QString& code) const {
  const QString trimmed = code.trimmed();
  if (trimmed.isEmpty()) return {};
  // The length is taken after trimming, so "  New York City " returns as "New York City", while a
  // text of exactly seven characters is still looked up as a code.
  if (trimmed.size() > 7) return trimmed;
  const QString key = trimmed.toLower();
  const auto [local, english] = tables(tables_, language_, cityTable);
  if (auto it = local->find(key); it != local->end()) return it->second;
  if (auto it = english->find(key); it != english->end()) return it->second;
  return key.toUpper();
}

}  // namespace orv::ui
