/*
 * Checks the name tables in two ways: a sweep over every language and code that catches gaps, and
 * small case tables that pin single lookups. The sweep judges names by general signs, such as
 * differing from the code, while the case tables give exact texts for fallbacks, trimming and
 * letter case.
 */
#include "ui/core/place_names.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orv::ui {
namespace {

// CountryNames and CityNames keep a reference to the language, so callers store the returned value
// in a local that outlives them.
AppLanguage language(const char* code) {
  AppLanguage l;
  l.set(QString::fromLatin1(code));
  return l;
}

TEST(PlaceNamesTest, EveryLanguageNamesEveryCode) {
  ASSERT_EQ(placeNameLanguages().size(), 48);
  const QStringList countries = countryCodes();
  const QStringList cities = cityCodes();
  ASSERT_EQ(countries.size(), 182);
  ASSERT_EQ(cities.size(), 59);
  const AppLanguage english = language("en");
  for (const QString& code : placeNameLanguages()) {
    AppLanguage lang;
    lang.set(code);
    const CountryNames country_names(lang);
    const CityNames city_names(lang);
    int own = 0;
    for (const QString& c : countries) {
      const auto name = country_names.of(c);
      ASSERT_TRUE(name.has_value()) << code.toStdString() << " " << c.toStdString();
      // A name equal to its code would mean that the lookup found no real name.
      EXPECT_NE(*name, c) << code.toStdString();
      if (*name != CountryNames(english).of(c)) ++own;
    }
    // Each language's own names, not the English table again.
    if (code != QStringLiteral("en")) {
      // Some country names are spelled alike in two languages, so not all 182 must differ; at
      // least 21 must.
      EXPECT_GT(own, 20) << code.toStdString();
    }
    // A language written in another script has no city left in Latin letters.
    static const QStringList kOtherScripts = {"ar", "be", "bg", "bn", "el", "he", "hi", "hy", "ja", "ka",
                                              "kk", "ko", "mk", "ru", "sr", "ta", "th", "uk", "zh"};
    for (const QString& c : cities) {
      const QString name = city_names.of(c);
      EXPECT_FALSE(name.isEmpty());
      // An unknown city code comes back in upper case, so this fails when a code has no row.
      EXPECT_NE(name, c.toUpper()) << code.toStdString() << " " << c.toStdString();
      if (kOtherScripts.contains(code)) {
        // U+024F ends the Latin Extended-B block. One character above it is enough, so a name with
        // some Latin letters still passes.
        EXPECT_TRUE(std::any_of(name.begin(), name.end(), [](QChar ch) { return ch.unicode() > 0x24F; }))
            << code.toStdString() << " " << c.toStdString() << " " << name.toStdString();
      }
    }
  }
}

TEST(PlaceNamesTest, CountryLookups) {
  struct Case {
    const char* language;
    const char* code;
    // Empty when the lookup must give no name at all.
    std::optional<const char*> name;
  };
  const Case cases[] = {
      {"en", "de", "Germany"},
      {"en", "ZZ", std::nullopt},
      {"en", " DE", std::nullopt},  // blanks are not removed
      {"en", "CD", "DR Congo"},
      {"en", "TR", "Türkiye"},
      {"de", "AE", "Vereinigte Arabische Emirate"},
      {"tr", "AE", "Birleşik Arap Emirlikleri"},
      {"de", "HK", "Hongkong"},  // the short form, as in English
      {"de", "de", "Deutschland"},
      {"xx", "de", "Germany"},  // a language without a table: English
      {"iw", "IL", "ישראל"},
  };
  for (const auto& c : cases) {
    const AppLanguage lang = language(c.language);
    const auto got = CountryNames(lang).of(QString::fromLatin1(c.code));
    const auto want = c.name ? std::optional(QString::fromUtf8(*c.name)) : std::nullopt;
    EXPECT_EQ(got, want) << c.language << " " << c.code;
  }
}

TEST(PlaceNamesTest, CityLookups) {
  struct Case {
    const char* language;
    const char* code;
    const char* name;
  };
  // These cover trimming, both letter cases, unknown codes, blank input, texts too long to be
  // codes, and names from the data as well as from the time zone.
  const Case cases[] = {
      {"en", " FRA ", "Frankfurt"},
      {"en", "xyz", "XYZ"},
      {"en", "  New York City ", "New York City"},
      {"en", "", ""},
      {"en", "   ", ""},
      {"en", "yyz", "Toronto"},
      {"en", "DFW", "Dallas"},
      {"de", "muc", "München"},
      {"de", "vie", "Wien"},  // from the locale data's zone city
      {"ru", "ber", "Берлин"},
      {"fr", "sao", "São Paulo"},
      {"xx", "muc", "Munich"},
  };
  for (const auto& c : cases) {
    const AppLanguage lang = language(c.language);
    // Decoded as UTF-8 because expected names such as "München" go beyond ASCII.
    EXPECT_EQ(CityNames(lang).of(QString::fromUtf8(c.code)), QString::fromUtf8(c.name)) << c.language << " " << c.code;
  }
}

}  // namespace
}  // namespace orv::ui
