/*
 * Checks the path from a locale tag to a catalogue and the English texts that come out of it. The
 * look-up tests parse tags, then compare the catalogue's own locale name, with "unsupported"
 * standing for the error alternative. The English tests compare whole strings, so they pin wording
 * and punctuation as well as the placing of values and the choice of plural form. A change to an
 * English text checked here has to be made in these expectations too.
 */
#include "ui/l10n/lookup.h"

#include <gtest/gtest.h>

#include <functional>

namespace orv::ui::l10n {
namespace {

// Has to be kept in step with the compiled languages by hand: a removed language fails the test
// below, but an added one goes unnoticed until its code is listed here.
const char* const kCodes[] = {"ar", "be", "bg", "bn", "ca", "cs", "da", "de", "el", "en", "es", "et",
                              "fi", "fr", "ga", "he", "hi", "hr", "hu", "hy", "id", "is", "it", "ja",
                              "ka", "kk", "ko", "lt", "lv", "mk", "ms", "mt", "nb", "nl", "pl", "pt",
                              "ro", "ru", "sk", "sl", "sq", "sr", "sv", "ta", "th", "tr", "uk", "zh"};

// Folds both alternatives of the result into one string, so a table row can expect either a
// catalogue or a refusal.
QString localeNameOf(const LookupResult& result) {
  const auto* catalogue = std::get_if<AppLocalizations>(&result);
  return catalogue ? catalogue->localeName() : QStringLiteral("unsupported");
}

TEST(Lookup, LanguageCodeAloneChoosesTheCatalogue) {
  struct Case {
    const char* tag;
    const char* locale_name;  // "unsupported" when no catalogue exists
  };
  // Three of the refusals differ in cause: "no" is not among the replaced codes, so it does not
  // become "nb"; "ji" does become "yi", which has no catalogue; "EN" fails because codes are
  // compared with case.
  const Case cases[] = {
      {"pt_BR", "pt"},       {"zh_TW", "zh"},       {"zh_Hant_TW", "zh"}, {"sr_Cyrl", "sr"},
      {"sr-Latn-RS", "sr"},  {"iw", "he"},          {"iw_IL", "he"},      {"in", "id"},
      {"mo", "ro"},          {"nb", "nb"},          {"nb_NO", "nb"},      {"no", "unsupported"},
      {"fa", "unsupported"}, {"ji", "unsupported"}, {"", "unsupported"},  {"EN", "unsupported"},
  };
  const AppLocalizationsDelegate delegate;
  for (const auto& c : cases) {
    const Locale locale = Locale::parse(c.tag);
    EXPECT_EQ(localeNameOf(lookupAppLocalizations(locale)), QString::fromLatin1(c.locale_name)) << c.tag;
    // isSupported has to give the same answer as the look-up for each tag, or a caller that asks
    // first would be misled.
    EXPECT_EQ(delegate.isSupported(locale), std::string(c.locale_name) != "unsupported") << c.tag;
  }
}

TEST(Lookup, EveryOneOfTheFortyEightCodesHasItsOwnCatalogue) {
  for (const char* code : kCodes) {
    // Each catalogue must report the very code it was asked for, so two codes sharing one
    // catalogue would fail here.
    EXPECT_EQ(localeNameOf(lookupAppLocalizations(Locale::parse(code))), QString::fromLatin1(code));
  }
}

// The region plays no part in the look-up, yet the message must keep it, so that a report shows
// what was really asked for.
TEST(Lookup, UnsupportedLocaleNamesTheWholeLocale) {
  const auto result = lookupAppLocalizations(Locale::parse("fa_IR"));
  const auto* error = std::get_if<UnsupportedLocale>(&result);
  // ASSERT rather than EXPECT, because the lines below dereference the pointer.
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->message.startsWith(
      QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"fa_IR\". ")))
      << error->message.toStdString();
  // The expected start is 69 characters long, so a size above 70 cannot be reached by that
  // sentence alone.
  EXPECT_GT(error->message.size(), 70);  // the second sentence follows
}

TEST(Lookup, DelegateLoadsAtOnceAndNeverReloads) {
  const AppLocalizationsDelegate delegate;
  const QFuture<LookupResult> loaded = delegate.load(Locale::parse("de_AT"));
  // Stops the test here if the future is unfinished, since result() would otherwise block waiting
  // for it.
  ASSERT_TRUE(loaded.isFinished());
  EXPECT_EQ(localeNameOf(loaded.result()), QStringLiteral("de"));
  EXPECT_FALSE(delegate.shouldReload(AppLocalizationsDelegate()));
}

TEST(EnglishTexts, StayEnglishWhateverTheLanguage) {
  // German is looked up first, so a look-up that remembered the last language would show up in the
  // English texts below.
  const auto german = std::get<AppLocalizations>(lookupAppLocalizations(Locale::parse("de_DE")));
  const VpnDropAlertTexts alert = vpnDropAlertTexts();
  EXPECT_EQ(alert.title, QStringLiteral("VPN disconnected"));
  EXPECT_EQ(alert.body, QStringLiteral("Orvane VPN lost the connection. Open the app to reconnect."));
  EXPECT_EQ(alert.body_kill_switch,
            QStringLiteral("Orvane VPN lost the connection. Kill Switch keeps the internet blocked "
                           "while it reconnects."));
  EXPECT_EQ(alert.channel, QStringLiteral("VPN alerts"));
  EXPECT_EQ(alert.channel_description, QStringLiteral("When the VPN connection drops while you are not in the app."));
  const AppLocalizations english = englishAppLocalizations();
  EXPECT_EQ(english.localeName(), QStringLiteral("en"));
  EXPECT_EQ(english.menuBarStatusOff(), QStringLiteral("Not connected"));
  EXPECT_EQ(english.routeErrorTitle(), QStringLiteral("Something went wrong"));
  EXPECT_EQ(english.routeErrorGoHome(), QStringLiteral("Go to Home"));
  if (german.compiled().has_own_texts) {
    // Otherwise the comparison above could not tell English from German.
    EXPECT_NE(german.vpnDropAlertTitle(), alert.title);
    EXPECT_NE(german.routeErrorGoHome(), english.routeErrorGoHome());
  }
}

TEST(EnglishTexts, MessagesPutTheirValuesInPlace) {
  const AppLocalizations en = englishAppLocalizations();
  struct Case {
    // A callable lets messages with different parameter lists share one table. The lambdas hold
    // the catalogue by reference, so it is declared before them and outlives the loop.
    std::function<QString()> call;
    QString text;
  };
  // The counts are chosen to tell rules apart. 21 must take the plural in English, which a rule
  // looking only at the last digit would get wrong, and 1000 must appear without a grouping
  // separator. An empty location still leaves the label and its trailing space.
  const Case cases[] = {
      {[&] { return en.menuBarStatusOn(QStringLiteral("Germany"), QStringLiteral("01:02:03")); },
       QStringLiteral("Connected · Germany · 01:02:03")},
      {[&] { return en.menuBarLocationValue(QString()); }, QStringLiteral("Location: ")},
      {[&] { return en.vpnErrorSupportCode(QStringLiteral("K7Q2ZP41")); }, QStringLiteral("Support code: K7Q2ZP41")},
      {[&] { return en.homeLocationPing(QStringLiteral("Paris"), 42); }, QStringLiteral("Paris · 42 ms")},
      {[&] { return en.protectionHoursMinutes(3, 7); }, QStringLiteral("3 h 7 min")},
      {[&] { return en.settingsAccountPremium(2, 5); }, QStringLiteral("Premium · 2 of 5 devices")},
      // The form follows the limit, not the number in use.
      {[&] { return en.settingsAccountPremium(3, 1); }, QStringLiteral("Premium · 3 of 1 device")},
      {[&] { return en.settingsTrustedNetworksCount(1); }, QStringLiteral("1 network")},
      {[&] { return en.settingsTrustedNetworksCount(21); }, QStringLiteral("21 networks")},
      {[&] { return en.settingsTrustedNetworksCount(1000); }, QStringLiteral("1000 networks")},
      {[&] { return en.protectionStreakDays(0); }, QStringLiteral("0 days")},
      {[&] { return en.protectionStreakDays(1); }, QStringLiteral("1 day")},
      {[&] { return en.protectionStreakDays(2); }, QStringLiteral("2 days")},
      {[&] { return en.protectionStreakDays(5); }, QStringLiteral("5 days")},
      {[&] { return en.splitExcludedCount(3); }, QStringLiteral("3 apps bypass the VPN")},
      {[&] { return en.rateStarLabel(1); }, QStringLiteral("1 star")},
      {[&] { return en.homePauseHours(1); }, QStringLiteral("1 hour")},
      {[&] { return en.homePauseMinutes(15); }, QStringLiteral("15 minutes")},
      {[&] { return en.trustedAddCurrent(QStringLiteral("Home")); }, QStringLiteral("Trust “Home”")},
      // Values go in unchanged, even when they look like a placeholder.
      {[&] { return en.trustedRemove(QStringLiteral("{ssid} \x01")); }, QStringLiteral("Remove {ssid} \x01")},
      {[&] { return en.settingsShareLogsFailedMessage(QStringLiteral("help@example.org")); },
       QStringLiteral("Please try again. If it keeps failing, write to us at help@example.org.")},
      {[&] { return en.loginSubmitting(); }, QStringLiteral("Logging In…")},
      {[&] { return en.consentFooter(); }, QStringLiteral("By continuing, you accept these terms")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.text);
}

}  // namespace
}  // namespace orv::ui::l10n
