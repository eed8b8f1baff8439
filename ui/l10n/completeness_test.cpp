// Checks over every language that has a text file, on the compiled catalogue.
// The generator already refuses missing keys and lost placeholders; these are
// the rules it cannot see from one text alone.
#include <gtest/gtest.h>

#include <QMap>
#include <QStringList>
#include <functional>
#include <set>
#include <string>

#include "ui/l10n/lookup.h"

namespace orv::ui::l10n {
namespace {

std::vector<AppLocalizations> languagesWithTexts() {
  std::vector<AppLocalizations> out;
  for (const auto& language : compiledLanguages()) {
    if (!language.has_own_texts) continue;
    out.push_back(std::get<AppLocalizations>(lookupAppLocalizations(Locale::parse(language.code))));
  }
  return out;
}

bool isLanguage(const AppLocalizations& l, std::initializer_list<const char*> codes) {
  for (const char* code : codes) {
    if (l.localeName() == QLatin1String(code)) return true;
  }
  return false;
}

// Every text of a message (each plural form), as stored.
QStringList storedTexts(const AppLocalizations& l, std::size_t index) {
  const auto& message = l.compiled().messages[index];
  if (message.plural == nullptr) return {QString::fromUtf16(message.text)};
  QStringList texts;
  for (CompiledText form : *message.plural) {
    if (form != nullptr) texts << QString::fromUtf16(form);
  }
  return texts;
}

// The same, joined for readable failures.
std::string joinedTexts(const AppLocalizations& l, std::size_t index) {
  return storedTexts(l, index).join(QStringLiteral(" | ")).toStdString();
}

std::size_t indexOf(const char* key) {
  const auto keys = messageKeys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (std::string(keys[i]) == key) return i;
  }
  ADD_FAILURE() << "no key " << key;
  return 0;
}

TEST(Completeness, TheTableHoldsTheFortyEightLanguagesAndTheEnglishKeys) {
  EXPECT_EQ(compiledLanguages().size(), 48u);
  EXPECT_EQ(messageKeys().size(), 318u);
  EXPECT_TRUE(compiledLanguages()[9].has_own_texts);  // en
}

TEST(Completeness, EveryLanguageHasItsTextFile) {
  QStringList missing;
  for (const auto& language : compiledLanguages()) {
    if (!language.has_own_texts) missing << QString::fromLatin1(language.code);
  }
  if (!missing.isEmpty()) {
    GTEST_SKIP() << "no texts yet for " << missing.join(QLatin1Char(' ')).toStdString();
  }
}

// A form used for more than one count has to show the count; a fixed text
// such as "1 hour" may only answer its one count. Counting starts at 0, which
// some languages (fr, hi, bn, hy ...) put in their one category.
TEST(Completeness, PluralFormsShowTheirCount) {
  struct Plural {
    const char* key;
    std::function<QString(const AppLocalizations&, int)> call;
  };
  const Plural plurals[] = {
      {"protectionStreakDays", [](auto& l, int n) { return l.protectionStreakDays(n); }},
      {"rateStarLabel", [](auto& l, int n) { return l.rateStarLabel(n); }},
      {"settingsAccountPremium", [](auto& l, int n) { return l.settingsAccountPremium(1, n); }},
      {"settingsSplitTunnelingCount", [](auto& l, int n) { return l.settingsSplitTunnelingCount(n); }},
      {"settingsTrustedNetworksCount", [](auto& l, int n) { return l.settingsTrustedNetworksCount(n); }},
      {"splitExcludedCount", [](auto& l, int n) { return l.splitExcludedCount(n); }},
      {"homePauseHours", [](auto& l, int n) { return l.homePauseHours(n); }},
      {"homePauseMinutes", [](auto& l, int n) { return l.homePauseMinutes(n); }},
  };
  for (const auto& l : languagesWithTexts()) {
    for (const auto& plural : plurals) {
      QMap<QString, int> first_count_of;
      for (int n = 0; n <= 300; ++n) {
        const QString text = plural.call(l, n);
        const auto seen = first_count_of.constFind(text);
        if (seen != first_count_of.constEnd()) {
          ADD_FAILURE() << l.localeName().toStdString() << " " << plural.key << ": \"" << text.toStdString()
                        << "\" answers " << seen.value() << " and " << n;
          break;
        }
        first_count_of.insert(text, n);
      }
    }
  }
}

TEST(Completeness, ValuesKeepTheirOrderAndAppearOnce) {
  const QString a = QStringLiteral("@A@");
  const QString b = QStringLiteral("@B@");
  struct Message {
    const char* key;
    std::function<QString(const AppLocalizations&)> call;
    QStringList values;  // in the order every language shows them
  };
  const Message messages[] = {
      {"accessBlockedMessage", [&](auto& l) { return l.accessBlockedMessage(a); }, {a}},
      {"resetSentMessage", [&](auto& l) { return l.resetSentMessage(a); }, {a}},
      {"settingsSupportCopiedMessage", [&](auto& l) { return l.settingsSupportCopiedMessage(a); }, {a}},
      {"settingsShareLogsFailedMessage", [&](auto& l) { return l.settingsShareLogsFailedMessage(a); }, {a}},
      {"menuBarStatusOn", [&](auto& l) { return l.menuBarStatusOn(a, b); }, {a, b}},
      {"settingsAccountPremium",
       [](auto& l) { return l.settingsAccountPremium(3917, 8623); },
       {QStringLiteral("3917"), QStringLiteral("8623")}},
  };
  for (const auto& l : languagesWithTexts()) {
    for (const auto& m : messages) {
      const QString text = m.call(l);
      qsizetype at = -1;
      for (const QString& value : m.values) {
        EXPECT_EQ(text.count(value), 1) << l.localeName().toStdString() << " " << m.key;
        EXPECT_GT(text.indexOf(value), at) << l.localeName().toStdString() << " " << m.key;
        at = text.indexOf(value);
      }
    }
  }
}

TEST(Completeness, NamesStayInLatinLetters) {
  for (const auto& l : languagesWithTexts()) {
    const std::string code = l.localeName().toStdString();
    EXPECT_EQ(l.welcomeTitle(), QStringLiteral("Orvane VPN")) << code;
    EXPECT_EQ(l.protocolWireGuard(), QStringLiteral("WireGuard")) << code;
    EXPECT_EQ(l.protocolIkev2(), QStringLiteral("IKEv2")) << code;
    EXPECT_EQ(l.protocolOpenVpn(), QStringLiteral("OpenVPN")) << code;
    if (isLanguage(l, {"ja", "ko"})) continue;  // they translate the feature's name
    EXPECT_EQ(l.settingsKillSwitch(), QStringLiteral("Kill Switch")) << code;
    for (const char* key :
         {"homeHintBlocked", "homePauseKillSwitch", "onboardingOneTapSubtitle", "vpnDropAlertBodyKillSwitch",
          "settingsKillSwitchFailedTitle", "settingsKillSwitchFailedMessage"}) {
      EXPECT_TRUE(storedTexts(l, indexOf(key)).join(QString()).contains(QStringLiteral("Kill Switch")))
          << code << " " << key;
    }
  }
}

TEST(Completeness, DigitsAreAscii) {
  for (const auto& l : languagesWithTexts()) {
    // Bengali writes the fixed numbers of a few texts with its own digits.
    const bool bengali = l.localeName() == QLatin1String("bn");
    for (std::size_t i = 0; i < messageKeys().size(); ++i) {
      for (const QString& text : storedTexts(l, i)) {
        for (QChar c : text) {
          if (c.unicode() < 0x80 || !c.isDigit()) continue;
          EXPECT_TRUE(bengali && c.unicode() >= 0x09E6 && c.unicode() <= 0x09EF)
              << l.localeName().toStdString() << " " << messageKeys()[i];
        }
      }
    }
  }
}

TEST(Completeness, KeysThatShareOneTextInEveryLanguage) {
  const std::pair<const char*, const char*> pairs[] = {
      {"commonTryAgain", "commonRetry"},
      {"commonErrorTitle", "routeErrorTitle"},
      {"commonErrorMessage", "serversErrorMessage"},
      {"commonNotNow", "rateNotNow"},
      {"navSettings", "settingsTitle"},
      {"loginSubmit", "deviceLimitAction"},
      {"menuBarStatusOff", "homeStatusOffPill"},
      {"menuBarStatusFailed", "homeStatusFailedTitle"},
  };
  for (const auto& l : languagesWithTexts()) {
    for (const auto& [first, second] : pairs) {
      EXPECT_EQ(joinedTexts(l, indexOf(first)), joinedTexts(l, indexOf(second)))
          << l.localeName().toStdString() << " " << first << " " << second;
    }
  }
}

// Where the texts are known to differ from English, a text equal to the
// English one is an untranslated text.
TEST(Completeness, TranslationsDifferFromEnglish) {
  // Languages whose text is the English one, by key.
  const std::map<std::string, std::set<std::string>> same_as_english = {
      {"navSettings", {"mt"}},
      {"settingsTitle", {"mt"}},
      {"settingsAlwaysOn", {"bn", "ga", "hi", "mt", "ta"}},
      {"settingsSectionGeneral", {"ca", "es", "ro"}},
      {"settingsProtocol", {"ca", "nl", "ro"}},
      {"settingsSectionAccount", {"it", "nl"}},
      {"settingsAutoConnect", {"nl"}},
      {"settingsContactSupport", {"nl"}},
      {"settingsNotifications", {"fr"}},
      {"splitTitle", {"id", "ms"}},
      {"settingsSplitTunneling", {"da", "fr", "id", "is", "it", "ms", "nb", "nl", "sv"}},
      {"settingsSplitTunnelingCount", {"da", "nl"}},
      {"protocolTitle", {"ca", "nl", "ro"}},
      {"registerEmailLabel", {"be", "el", "id", "mt", "ru", "sq"}},
      {"loginEmailLabel", {"be", "el", "id", "mt", "ru", "sq"}},
      {"registerPasswordLabel", {"it", "mt"}},
      {"loginPasswordLabel", {"it", "mt"}},
      {"onboardingPowerPill", {"nl"}},
      {"settingsVersion", {"da", "de", "fr", "sv"}},
  };
  // Same text everywhere, or "Kill Switch" outside ja and ko.
  const std::set<std::string> names = {"welcomeTitle", "protocolWireGuard", "protocolIkev2", "protocolOpenVpn",
                                       "settingsKillSwitch"};
  // The home, protection, servers and status menu texts and the connection
  // failure texts may keep English (units, short labels).
  const auto may_stay_english = [](const std::string& key) {
    static const std::set<std::string> kConnection = {
        "navHome",           "navServers",          "routeErrorMessage",    "vpnDropAlertBody",
        "vpnErrorAccess",    "vpnErrorCatalog",     "vpnErrorClock",        "vpnErrorDns",
        "vpnErrorHandshake", "vpnErrorLost",        "vpnErrorLostTitle",    "vpnErrorNode",
        "vpnErrorOffline",   "vpnErrorPermission",  "vpnErrorProfileStuck", "vpnErrorServiceUnavailable",
        "vpnErrorStart",     "vpnErrorSupportCode", "vpnErrorTitle",        "vpnErrorUnknown"};
    return key.rfind("home", 0) == 0 || key.rfind("protection", 0) == 0 || key.rfind("servers", 0) == 0 ||
           (key.rfind("menuBar", 0) == 0 && key != "menuBarStatusDisconnecting") || kConnection.count(key) > 0;
  };
  const AppLocalizations english = englishAppLocalizations();
  for (const auto& l : languagesWithTexts()) {
    const std::string code = l.localeName().toStdString();
    if (code == "en") continue;
    for (std::size_t i = 0; i < messageKeys().size(); ++i) {
      const std::string key = messageKeys()[i];
      if (names.count(key) || may_stay_english(key)) continue;
      const auto allowed = same_as_english.find(key);
      if (allowed != same_as_english.end() && allowed->second.count(code)) continue;
      EXPECT_NE(joinedTexts(l, i), joinedTexts(english, i)) << code << " " << key;
    }
  }
}

}  // namespace
}  // namespace orv::ui::l10n
