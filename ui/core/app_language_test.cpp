/*
 * Checks the language, title and web address helpers with tables of inputs run through a loop,
 * each failure printing the input that caused it. The tables lean on boundary cases, such as a
 * last word just over the limit or an address that already has a query. The flavor and platform
 * checks compare fixed values, so their result depends on the build under test.
 */
#include "ui/core/app_language.h"

#include <gtest/gtest.h>

#include <QUrlQuery>

#include "ui/core/app_config.h"
#include "ui/core/platform.h"

namespace orv::ui {
namespace {

TEST(AppLanguageTest, SetReplacesDeprecatedCodes) {
  struct Case {
    const char* locale;
    const char* code;
  };
  // Besides the five deprecated codes, the table covers both region separators and "C", which
  // matches no entry and just comes back in lower case.
  const Case cases[] = {
      {"iw", "he"}, {"iw_IL", "he"}, {"in", "id"},    {"ji", "yi"}, {"jw", "jv"},
      {"mo", "ro"}, {"de_DE", "de"}, {"pt-BR", "pt"}, {"tr", "tr"}, {"C", "c"},
  };
  for (const auto& c : cases) {
    AppLanguage lang;
    EXPECT_EQ(lang.set(QString::fromLatin1(c.locale)), QString::fromLatin1(c.code)) << c.locale;
    EXPECT_EQ(lang.code(), QString::fromLatin1(c.code));
  }
  // This overload goes through the locale's name, "de_AT", whose region is cut off.
  AppLanguage from_locale;
  EXPECT_EQ(from_locale.set(QLocale(QLocale::German, QLocale::Austria)), QStringLiteral("de"));
}

TEST(AppLanguageTest, UpperKeepsTheTurkishDot) {
  struct Case {
    const char* language;
    const char* in;
    const char* out;
  };
  // The last Turkish case has no dotted i: its dotless letters must become a plain I. The German
  // one shows that the result may be longer than the input.
  const Case cases[] = {
      {"tr", "izin", "İZİN"},      {"az", "bir iki", "BİR İKİ"}, {"en", "izin", "IZIN"},
      {"de", "straße", "STRASSE"}, {"tr", "ılık", "ILIK"},
  };
  for (const auto& c : cases) {
    AppLanguage lang;
    lang.set(QString::fromLatin1(c.language));
    EXPECT_EQ(lang.upper(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.language << " " << c.in;
  }
  // With no language set, code() is empty and equals neither "tr" nor "az", so the plain rule
  // applies.
  EXPECT_EQ(AppLanguage().upper(QStringLiteral("izin")), QStringLiteral("IZIN"));
}

TEST(OrphanGuardTest, JoinsAShortLastWord) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A blank at the start still counts as one of the two blanks needed, as " a b" shows. In "a b "
  // the last word is empty, 0 characters long, so the closing blank itself is replaced.
  const Case cases[] = {
      {"Connect to the fastest server", "Connect to the fastest\u00A0server"},
      {"Connect", "Connect"},
      {"Connect now", "Connect now"},
      {"Connect to anything", "Connect to anything"},  // 8 characters
      {"Go to setting", "Go to\u00A0setting"},
      {" a b", " a\u00A0b"},
      {"a b ", "a b\u00A0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OrphanGuard::withoutOrphan(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
  }
}

TEST(AppConfigTest, ManageAccountUri) {
  struct Case {
    const char* base;
    std::optional<const char*> token;
    const char* url;
  };
  const Case cases[] = {
      {"https://www.example.com//", std::nullopt, "https://www.example.com/de/account"},
      {"https://www.example.com/base//", std::nullopt, "https://www.example.com/base/de/account"},
      {"https://www.example.com", std::nullopt, "https://www.example.com/de/account"},
      {"https://www.example.com/?ref=app", std::nullopt, "https://www.example.com/de/account?ref=app"},
      {"https://www.example.com/?ref=app", "t1", "https://www.example.com/de/account?loginToken=t1"},
  };
  for (const auto& c : cases) {
    const auto url = AppConfig::manageAccountUri(QString::fromLatin1(c.base), QStringLiteral("de"),
                                                 c.token ? std::optional(QString::fromLatin1(*c.token)) : std::nullopt);
    ASSERT_TRUE(url.has_value()) << c.base;
    EXPECT_EQ(url->toString(), QString::fromLatin1(c.url));
  }
  // Left unencoded, the "&" would split this token into two query items and the "+" could be read
  // as a blank.
  const QString token = QStringLiteral("a+b&c=d /e");
  const auto url = AppConfig::manageAccountUri(QStringLiteral("https://x.example"), QStringLiteral("en"), token);
  const QUrlQuery query(*url);
  EXPECT_EQ(query.queryItems(QUrl::FullyDecoded), (QList<std::pair<QString, QString>>{{"loginToken", token}}));
  EXPECT_EQ(AppConfig::manageAccountUri(QString(), QStringLiteral("en"), std::nullopt), std::nullopt);
  EXPECT_EQ(AppConfig::flavor(), QStringLiteral("prod"));
}

TEST(PlatformTest, ThisIsALinuxDesktopWithoutHaptics) {
  EXPECT_FALSE(kAppPlatform.is_mobile);
  EXPECT_TRUE(kAppPlatform.is_desktop);
  EXPECT_EQ(kAppPlatform.os, "linux");
}

}  // namespace
}  // namespace orv::ui
