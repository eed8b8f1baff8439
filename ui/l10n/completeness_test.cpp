// Checks over every language that has a text file, on the compiled catalogue.
// The generator already refuses missing keys and lost placeholders; these are
// the rules it cannot see from one text alone.
#include <gtest/gtest.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <QMap>
#include <QStringList>
#include <functional>
#include <set>
#include <string>

#include "ui/l10n/lookup.h"
#include "ui/l10n/plural.h"

namespace orv::ui::l10n {
namespace {

// Builds the list that most tests below loop over. A language without its own texts holds English,
// so it would be judged by rules that do not apply to it and is left out. The lookup returns a
// variant, and std::get throws when it holds something other than an AppLocalizations, so a code
// that cannot be looked up stops the test with an error.
std::vector<AppLocalizations> languagesWithTexts() {
  std::vector<AppLocalizations> out;
  for (const auto& language : compiledLanguages()) {
    if (!language.has_own_texts) continue;
    out.push_back(std::get<AppLocalizations>(lookupAppLocalizations(Locale::parse(language.code))));
  }
  return out;
}

// Compares the whole locale name, so "pt" would not match a name with a region, such as "pt_BR".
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
  // Walks the slots in PluralForm order and drops the absent ones. Two messages with the same
  // texts in different slots therefore give the same list; a check that depends on the slot has to
  // use storedForms.
  for (CompiledText form : *message.plural) {
    if (form != nullptr) texts << QString::fromUtf16(form);
  }
  return texts;
}

// The forms of a plural message by slot (PluralForm); a plain text sits in "other".
std::array<QString, kPluralFormCount> storedForms(const AppLocalizations& l, std::size_t index) {
  // The strings start out null, and null is how callers recognise an absent form. A plain text
  // goes to the last slot, index 8, which is kOther, so code that reads by slot finds it where a
  // plural message keeps its general form.
  std::array<QString, kPluralFormCount> forms;
  const auto& message = l.compiled().messages[index];
  if (message.plural == nullptr) {
    forms.back() = QString::fromUtf16(message.text);
    return forms;
  }
  for (std::size_t f = 0; f < kPluralFormCount; ++f) {
    if ((*message.plural)[f] != nullptr) forms[f] = QString::fromUtf16((*message.plural)[f]);
  }
  return forms;
}

// The same, joined for readable failures.
std::string joinedTexts(const AppLocalizations& l, std::size_t index) {
  return storedTexts(l, index).join(QStringLiteral(" | ")).toStdString();
}

// Searches the key list in order, and the position it returns is also the index into each
// language's messages. An unknown key records a failure and returns 0, so the caller goes on with
// the first message and may report a second, misleading failure; the "no key" line is the one to
// read.
std::size_t indexOf(const char* key) {
  const auto keys = messageKeys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (std::string(keys[i]) == key) return i;
  }
  ADD_FAILURE() << "no key " << key;
  return 0;
}

// The counts are fixed numbers, so adding or dropping a language or a message has to be followed
// here. The index 9 is a position in the language table: a language inserted before English would
// move it.
TEST(Completeness, TheTableHoldsTheFortyEightLanguagesAndTheEnglishKeys) {
  EXPECT_EQ(compiledLanguages().size(), 48u);
  EXPECT_EQ(messageKeys().size(), 319u);
  EXPECT_TRUE(compiledLanguages()[9].has_own_texts);  // en
}

// Languages without texts make this test skip with their codes listed, not fail, because they
// still work with the English texts.
TEST(Completeness, EveryLanguageHasItsTextFile) {
  QStringList missing;
  for (const auto& language : compiledLanguages()) {
    if (!language.has_own_texts) missing << QString::fromLatin1(language.code);
  }
  if (!missing.isEmpty()) {
    GTEST_SKIP() << "no texts yet for " << missing.join(QLatin1Char(' ')).toStdString();
  }
}

// The forms each plural message offers in each language. An exact form
// ("=0", "=1", "=2") stands for the zero, one or two form of its count.
TEST(Completeness, PluralMessagesOfferTheFormsOfTheirLanguage) {
  // Languages for which "one" beside "other" is enough in several messages. Hebrew is added where
  // needed through with(), because it has a dual in settingsTrustedNetworksCount but not in the
  // other tables that share this list.
  const char* const one_other = "bg bn ca da de el en es et fi fr hi hu hy is it ka kk mk nb nl pt sq sv ta tr";
  const auto with = [](std::string codes, const char* more) { return codes + " " + more; };
  // One row gives the forms for a group of languages. An empty form list still means a plural
  // message, one that offers "other" alone. A language found in no row is expected to have a plain
  // text with no forms at all, as German is for homePauseMinutes.
  struct Row {
    const char* forms;  // beside "other"
    std::string codes;
  };
  // The premium row and the count of apps share one table.
  const std::vector<Row> premium_and_apps = {{"one", with(one_other, "he")},
                                             {"one few", "hr ro sr"},
                                             {"one two few", "sl"},
                                             {"one few many", "be cs lt pl ru sk uk"},
                                             {"one two few many", "ar ga mt"},
                                             {"zero one", "lv"},
                                             {"", "id ja ko ms th zh"}};
  const std::map<std::string, std::vector<Row>> tables = {
      {"settingsAccountPremium", premium_and_apps},
      {"settingsTrustedNetworksCount",
       {{"one", one_other},
        {"one two", "he"},
        {"one few", "hr ro sr"},
        {"one two few", "sl"},
        {"one few many", "be cs lt pl ru sk uk"},
        {"one two few many", "ar ga mt"},
        {"zero one", "lv"},
        {"", "id ja ko ms th zh"}}},
      {"splitExcludedCount",
       {{"one", "bn ca da de el en es et fi fr he hi hu hy is it ka kk nb nl pt sq sv ta tr"},
        {"one few", "ro"},
        {"one two few", "sl"},
        {"one few many", "be cs lt pl ru sk uk"},
        {"one two few many", "ar ga mt"},
        {"zero one", "lv"},
        {"", "bg hr id ja ko mk ms sr th zh"}}},
      {"settingsSplitTunnelingCount", premium_and_apps},
      {"homePauseHours",
       {{"one", with(one_other, "he")},
        {"one few many", "ar be cs lt pl ru sk uk"},
        {"one two few many", "ga mt"},
        {"one few", "hr ro sr"},
        {"one two few", "sl"},
        {"zero one", "lv"},
        {"", "id ja ko ms th zh"}}},
      {"protectionStreakDays",
       {{"zero one", with(one_other, "he lv")},
        {"zero one few many", "be cs pl ru sk uk"},
        {"zero one two few many", "ar ga mt"},
        {"zero one few", "hr ro sr"},
        {"zero one two few", "sl"},
        {"one few many", "lt"},
        {"", "id ja ko ms th zh"}}},
      {"rateStarLabel",
       {{"", "bg cs hr id ja ko mk ms pl sk sl sr th zh"},
        {"one", "bn ca da de el en es et fi fr he hi hu hy is it ka kk nb nl pt sq sv ta tr"},
        {"zero one", "lv"},
        {"one few", "ro"},
        {"one few many", "be lt ru uk"},
        {"one two few many", "ar ga mt"}}},
      {"homePauseMinutes", {{"one few many", "lt uk"}, {"zero one", "lv"}}},  // a plain text elsewhere
  };
  // Czech and Lithuanian "many" holds only fractions; whole counts never reach it.
  const std::set<std::string> many_for_fractions = {"cs", "lt"};
  // Pairs of language and message whose forms differ from the tables on purpose. The texts beside
  // them are reasons for the reader; the test looks only at whether the pair is listed.
  const std::map<std::pair<std::string, std::string>, const char*> departures = {
      {{"ar", "homePauseHours"}, "two hours is the dual (ساعتان); the few form would say \"2 ساعات\""},
      {{"he", "splitExcludedCount"}, "two is said with the word for two (שתי אפליקציות)"},
      {{"he", "settingsSplitTunnelingCount"}, "two is said with the word for two (שתי אפליקציות)"},
      {{"he", "homePauseHours"}, "two hours is the dual (שעתיים)"},
      {{"he", "protectionStreakDays"}, "two days is the dual (יומיים)"},
      {{"he", "rateStarLabel"}, "two is said with the word for two (שני כוכבים)"},
      {{"mt", "protectionStreakDays"}, "0 takes the few form, \"0 ijiem\", which reads right"},
      {{"sk", "protectionStreakDays"}, "0 takes the other form, \"0 dní\", which reads right"},
      {{"sl", "protectionStreakDays"}, "0 takes the other form, \"0 dni\", which reads right"},
      {{"sr", "protectionStreakDays"}, "0 takes the other form, \"0 dana\", which reads right"},
      {{"ta", "protectionStreakDays"}, "0 takes the other form, which reads right"},
      {{"tr", "protectionStreakDays"}, "0 takes the other form, \"0 gün\", which reads right"},
      {{"uk", "protectionStreakDays"}, "0 takes the many form, \"0 днів\", which reads right"},
  };
  // Indexed by PluralForm, so the order must follow that enum. The three exact forms come first
  // and share their names with the categories: a message that offers kExact1 but not kOne still
  // counts as having "one", and one that offers both counts it once, since the names go into a
  // set.
  static constexpr const char* kSpecNames[] = {"zero", "one", "two", "zero", "one", "two", "few", "many", "other"};
  for (const auto& l : languagesWithTexts()) {
    const std::string code = l.localeName().toStdString();
    for (const auto& [key, rows] : tables) {
      std::set<std::string> expected;  // empty: a plain text
      for (const auto& row : rows) {
        // Splits the row into whole codes, so a short code cannot match inside another one, as a
        // plain text search could.
        const QStringList codes = QString::fromStdString(row.codes).split(u' ', Qt::SkipEmptyParts);
        if (!codes.contains(QString::fromStdString(code))) continue;
        expected = {"other"};
        for (const QString& form : QString::fromLatin1(row.forms).split(u' ', Qt::SkipEmptyParts)) {
          expected.insert(form.toStdString());
        }
      }
      std::set<std::string> offered;
      const std::size_t index = indexOf(key.c_str());
      if (l.compiled().messages[index].plural != nullptr) {
        const auto forms = storedForms(l, index);
        for (std::size_t f = 0; f < kPluralFormCount; ++f) {
          if (!forms[f].isNull()) offered.insert(kSpecNames[f]);
        }
      }
      // Lithuanian homePauseMinutes is listed as "one few many", which gives one, few, many and
      // other; after this step one, few and other remain to be compared.
      if (many_for_fractions.count(code)) expected.erase("many");
      if (departures.count({code, key})) {
        // A departure is tested the other way round. If the texts later come to agree with the
        // table, the entry fails here, so the list cannot keep exceptions that no longer apply.
        EXPECT_NE(offered, expected) << code << " " << key << ": the recorded departure no longer holds";
        continue;
      }
      EXPECT_EQ(offered, expected) << code << " " << key;
    }
  }
}

// How a few languages write the count of a form: Bengali digits, a number
// spelled as a word, or a fixed digit.
TEST(Completeness, CountsWrittenAsEachLanguageDoes) {
  const QString no_digit;  // marks a text that must hold no digit at all
  struct Edge {
    const char* code;
    const char* what;
    std::function<QString(const AppLocalizations&)> call;
    QString holds;  // this text, or no digit at all when null
  };
  const QString bengali_0 = QStringLiteral("০");
  const QString bengali_1 = QStringLiteral("১");
  // The entries come in contrasts. In Bengali the count 1 is a fixed Bengali digit inside the
  // form, while 5 is filled in as an ASCII digit. In Hebrew settingsTrustedNetworksCount spells 1
  // as a word but shows 2 as a digit. A form moved to the wrong slot would break one side of such
  // a pair.
  const Edge edges[] = {
      {"bn", "settingsSplitTunnelingCount(1)", [](auto& l) { return l.settingsSplitTunnelingCount(1); }, bengali_1},
      {"bn", "settingsSplitTunnelingCount(5)", [](auto& l) { return l.settingsSplitTunnelingCount(5); },
       QStringLiteral("5")},
      {"bn", "settingsTrustedNetworksCount(1)", [](auto& l) { return l.settingsTrustedNetworksCount(1); }, bengali_1},
      {"bn", "splitExcludedCount(1)", [](auto& l) { return l.splitExcludedCount(1); }, bengali_1},
      {"bn", "homePauseHours(1)", [](auto& l) { return l.homePauseHours(1); }, bengali_1},
      {"bn", "protectionStreakDays(0)", [](auto& l) { return l.protectionStreakDays(0); }, bengali_0},
      {"bn", "protectionStreakDays(1)", [](auto& l) { return l.protectionStreakDays(1); }, bengali_1},
      {"bn", "protectionStreakDays(5)", [](auto& l) { return l.protectionStreakDays(5); }, QStringLiteral("5")},
      {"he", "settingsTrustedNetworksCount(1)", [](auto& l) { return l.settingsTrustedNetworksCount(1); }, no_digit},
      {"he", "settingsTrustedNetworksCount(2)", [](auto& l) { return l.settingsTrustedNetworksCount(2); },
       QStringLiteral("2")},
      {"he", "settingsSplitTunnelingCount(1)", [](auto& l) { return l.settingsSplitTunnelingCount(1); }, no_digit},
      {"he", "homePauseHours(1)", [](auto& l) { return l.homePauseHours(1); }, no_digit},
      {"he", "protectionStreakDays(1)", [](auto& l) { return l.protectionStreakDays(1); }, no_digit},
      {"he", "rateStarLabel(1)", [](auto& l) { return l.rateStarLabel(1); }, no_digit},
      {"ar", "settingsSplitTunnelingCount(1)", [](auto& l) { return l.settingsSplitTunnelingCount(1); }, no_digit},
      {"ar", "settingsSplitTunnelingCount(2)", [](auto& l) { return l.settingsSplitTunnelingCount(2); }, no_digit},
      {"ar", "settingsTrustedNetworksCount(1)", [](auto& l) { return l.settingsTrustedNetworksCount(1); },
       QStringLiteral("1")},
      {"ar", "rateStarLabel(1)", [](auto& l) { return l.rateStarLabel(1); }, QStringLiteral("1")},
      {"bn", "deviceLimitMessage", [](auto& l) { return l.deviceLimitMessage(); }, QStringLiteral("৫")},
  };
  for (const auto& edge : edges) {
    const auto l = std::get<AppLocalizations>(lookupAppLocalizations(Locale::parse(edge.code)));
    const QString text = edge.call(l);
    if (edge.holds.isNull()) {
      // isDigit() accepts the decimal digits of any script, so a count spelled as a word must hold
      // neither "1" nor an Arabic or Bengali digit. The other branch asks only that the expected
      // digit occurs somewhere in the text.
      EXPECT_FALSE(std::any_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); }))
          << edge.code << " " << edge.what << ": " << text.toStdString();
    } else {
      EXPECT_TRUE(text.contains(edge.holds)) << edge.code << " " << edge.what << ": " << text.toStdString();
    }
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
  // Each entry reduces its message to a function of one count. settingsAccountPremium takes two
  // numbers, and the first is held at 1, so a difference between two texts can come only from the
  // count under test.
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
      // Maps each text to the first count that produced it. If a language puts 0 and 1 in its
      // "one" form and that form is the fixed text "1 hour", the text is stored at 0 and found
      // again at 1, which is the failure. A form that shows its count gives a new text every time.
      QMap<QString, int> first_count_of;
      // The range goes well past 100 because some rules look at the last two digits: in Slovenian
      // 101 and 201 take the form of 1, so a fixed text for 1 would come back at 101.
      for (int n = 0; n <= 300; ++n) {
        const QString text = plural.call(l, n);
        const auto seen = first_count_of.constFind(text);
        if (seen != first_count_of.constEnd()) {
          ADD_FAILURE() << l.localeName().toStdString() << " " << plural.key << ": \"" << text.toStdString()
                        << "\" answers " << seen.value() << " and " << n;
          // Stops at the first repeat, since the same form would go on repeating up to 300 and
          // bury the useful line.
          break;
        }
        first_count_of.insert(text, n);
      }
    }
  }
}

// A language that inflects a message by count needs a form for each of its
// CLDR categories that holds whole numbers: without one, the count falls back
// to another category's text (Russian without "many" would say "5 сети").
TEST(Completeness, EveryCategoryOfAnInflectedMessageHasItsForm) {
  // An exception to the rule below: for these languages a count of this category may use another
  // category's form, in one message or, with a null key, in all of them.
  struct Allowed {
    std::set<std::string> codes;
    PluralCategory category;
    const char* key;  // null: every message
    const char* reason;
  };
  const Allowed allowed[] = {
      {{"ca", "es", "fr", "it", "pt"},
       PluralCategory::kMany,
       nullptr,
       "\"many\" holds only millions, which read right with the other form"},
      {{"ar"},
       PluralCategory::kZero,
       nullptr,
       "0 takes the other form: the count and the singular noun, as from 11 on"},
      {{"he"}, PluralCategory::kTwo, "settingsAccountPremium", "\"1/2\" takes the plural noun like any other limit"},
  };
  // Counts picked from the edges of the CLDR rules: 11 to 14, where Slavic languages leave the
  // pattern of 1 to 4; 100 to 111, where the last two digits matter; and whole millions, which are
  // "many" in French and Spanish.
  const int samples[] = {0,  1,  2,  3,  4,  5,  6,   7,   10,  11,  12,  13,   14,   15,      19,     20,
                         21, 22, 25, 30, 40, 99, 100, 101, 102, 103, 111, 1000, 1001, 1000000, 2000000};
  const auto keys = messageKeys();
  for (const auto& l : languagesWithTexts()) {
    const std::string code = l.localeName().toStdString();
    const auto rules = PluralRules::forLanguage(code);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // A plain text has no forms to choose from, so it cannot fall back to a wrong one.
      if (l.compiled().messages[i].plural == nullptr) continue;
      const auto forms = storedForms(l, i);
      PluralFormSet offered;
      std::set<QString> category_texts;
      for (std::size_t f = 0; f < kPluralFormCount; ++f) {
        if (forms[f].isNull()) continue;
        offered.set(f);
        // Exact forms are left out of this set. They answer one count each and are no fallback for
        // others, so they say nothing about whether the message is inflected by category.
        if (f >= static_cast<std::size_t>(PluralForm::kZero)) category_texts.insert(forms[f]);
      }
      if (category_texts.size() < 2) continue;  // one text for every count: nothing falls back wrongly
      for (int n : samples) {
        const PluralCategory category = rules->categoryOf(n);
        const auto chosen = static_cast<std::size_t>(choosePluralForm(n, category, offered));
        // Turns a category into its form slot. The categories begin at kZero, slot 3, so this
        // holds only while PluralCategory counts in the same order as those forms. In Russian 5 is
        // "many" and belongs in slot 7; if that form is absent, choosePluralForm returns another
        // slot and the two differ.
        const auto own = static_cast<std::size_t>(PluralForm::kZero) + static_cast<std::size_t>(category);
        // A slot below kZero is an exact form, which is a proper answer for its own count even
        // when the category has no form.
        if (chosen < static_cast<std::size_t>(PluralForm::kZero) || chosen == own) continue;
        // An exception counts only if both the category and the language match, and its key is
        // null or names this message. Hebrew may therefore lack "two" in settingsAccountPremium,
        // but not in another inflected message.
        const bool excused = std::any_of(std::begin(allowed), std::end(allowed), [&](const Allowed& a) {
          return a.category == category && a.codes.count(code) &&
                 (a.key == nullptr || std::string_view(a.key) == keys[i]);
        });
        if (excused) continue;
        ADD_FAILURE() << code << " " << keys[i] << ": " << n << " has no form of its category";
        // One failure for each message is enough, since further samples of the same category would
        // repeat it.
        break;
      }
    }
  }
}

// Every letter is of the language's script; Latin letters are allowed
// everywhere for the names and abbreviations that stay Latin (VPN, DNS, Wi-Fi).
TEST(Completeness, LettersAreOfTheLanguagesScript) {
  // Japanese mixes three scripts, so each language has a set. A language with no entry is not
  // skipped: any letter outside the shared scripts fails there, for example a Cyrillic "а" that
  // looks just like the Latin one in a Polish text.
  const std::map<std::string, std::set<QChar::Script>> own_script = {
      {"ar", {QChar::Script_Arabic}},
      {"be", {QChar::Script_Cyrillic}},
      {"bg", {QChar::Script_Cyrillic}},
      {"bn", {QChar::Script_Bengali}},
      {"el", {QChar::Script_Greek}},
      {"he", {QChar::Script_Hebrew}},
      {"hi", {QChar::Script_Devanagari}},
      {"hy", {QChar::Script_Armenian}},
      {"ja", {QChar::Script_Hiragana, QChar::Script_Katakana, QChar::Script_Han}},
      {"ka", {QChar::Script_Georgian}},
      {"kk", {QChar::Script_Cyrillic}},
      {"ko", {QChar::Script_Hangul}},
      {"mk", {QChar::Script_Cyrillic}},
      {"ru", {QChar::Script_Cyrillic}},
      {"ta", {QChar::Script_Tamil}},
      {"th", {QChar::Script_Thai}},
      {"uk", {QChar::Script_Cyrillic}},
      {"zh", {QChar::Script_Han}},
  };  // every other language, Serbian included, is written in Latin letters only
  UErrorCode status = U_ZERO_ERROR;
  // ICU's conversion from traditional to simplified Chinese. The assertion after it ends the test
  // if the transform could not be created, because the pointer is used further down without
  // another check.
  std::unique_ptr<icu::Transliterator> to_simplified(
      icu::Transliterator::createInstance("Hant-Hans", UTRANS_FORWARD, status));
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  for (const auto& l : languagesWithTexts()) {
    const std::string code = l.localeName().toStdString();
    const auto own = own_script.find(code);
    for (std::size_t i = 0; i < messageKeys().size(); ++i) {
      for (const QString& text : storedTexts(l, i)) {
        // Works on whole code points. A rare Han character above U+FFFF takes two UTF-16 units,
        // and neither unit has a script of its own.
        for (const uint c : text.toUcs4()) {
          const QChar::Script script = QChar::script(c);
          // Common and Inherited cover characters that several scripts share. The long vowel mark
          // "ー" of Japanese is a letter of the Common script and would otherwise be reported.
          if (!QChar::isLetter(c) || script == QChar::Script_Latin || script == QChar::Script_Common ||
              script == QChar::Script_Inherited) {
            continue;
          }
          if (own == own_script.end() || !own->second.count(script)) {
            ADD_FAILURE() << code << " " << messageKeys()[i] << ": letter U+" << std::hex << c << " of another script";
            break;
          }
        }
        // The break above leaves only the loop over characters, so a Chinese text that failed
        // there is still compared here. Simplified text passes through the conversion unchanged,
        // so a difference points to a traditional character.
        if (code != "zh") continue;
        icu::UnicodeString simplified(reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()));
        // Copied before the next line, because transliterate() changes its argument in place.
        const icu::UnicodeString stored = simplified;
        to_simplified->transliterate(simplified);
        std::string traditional;
        // Gathers the characters that changed, to name them in the message; the comparison below
        // alone decides the result. The loop ends at the shorter length, since the conversion may
        // replace one character by several.
        for (int32_t at = 0; at < std::min(stored.length(), simplified.length()); ++at) {
          if (stored[at] != simplified[at]) stored.tempSubString(at, 1).toUTF8String(traditional);
        }
        EXPECT_EQ(simplified, stored) << "zh " << messageKeys()[i] << ": traditional characters " << traditional;
      }
    }
  }
}

// The typographic characters a reader expects, by language and key.
TEST(Completeness, Typography) {
  // The characters that stand for the first and second value in a stored text. The rules read
  // stored texts, not filled ones, so they can see exactly what surrounds a value.
  const QChar placeholder_1(1);
  const QChar placeholder_2(2);
  const QString ellipsis = QStringLiteral("…");
  const QString arrow = QStringLiteral("→");
  // The character before each of these marks in French.
  const auto french_spacing = [](const QString& text) {
    // A mark at the very start has a null character before it and fails as well. "?", "!" and ";"
    // need the narrow no-break space U+202F, while ":" may also follow U+00A0. An ordinary space
    // fails, because a line could then break between the word and its mark.
    for (qsizetype at = 0; at < text.size(); ++at) {
      const QChar c = text[at];
      const QChar before = at > 0 ? text[at - 1] : QChar();
      if ((c == u'?' || c == u'!' || c == u';') && before != QChar(0x202F)) return false;
      if (c == u':' && before != QChar(0x00A0) && before != QChar(0x202F)) return false;
    }
    return true;
  };
  // Makes a rule for right-to-left languages: the value must come directly after U+2066, which
  // starts a left-to-right stretch, and U+2069 must close it somewhere later. The unit can stand
  // between the value and the closing mark, so number and unit keep their order inside Arabic or
  // Hebrew text.
  const auto isolated = [](QChar value) {
    return [value](const QString& text, const QString&) {
      const auto start = text.indexOf(QString(QChar(0x2066)) + value);
      return start >= 0 && text.indexOf(QChar(0x2069), start) > start;
    };
  };
  const auto before_value = [&](const QString& mark) {
    // The mark and the placeholder are captured by value, because the rule is called long after
    // this function's parameter is gone.
    return [mark, placeholder_1](const QString& text, const QString&) { return text.contains(mark + placeholder_1); };
  };
  // The test of one typographic habit. The description words the failure, not the rule, since it
  // is printed when the check returns false.
  struct Rule {
    const char* what;
    std::set<std::string> codes;  // empty: every language
    std::set<std::string> keys;   // empty: every key
    std::function<bool(const QString& text, const QString& english)> holds;
  };
  const std::set<std::string> label_before_value = {"vpnErrorSupportCode", "menuBarLocationValue"};
  const std::set<std::string> number_and_unit = {"serversPing", "protectionDataKb", "protectionDataMb",
                                                 "protectionDataGb"};
  const Rule rules[] = {
      {"three full stops instead of \"…\"",
       {},
       {},
       [](const QString& text, const QString&) { return !text.contains(QStringLiteral("...")); }},
      {"\"…\" of the English text lost",
       {},
       {},
       [&](const QString& text, const QString& english) {
         return !english.contains(ellipsis) || text.contains(ellipsis);
       }},
      {"\"→\" of the English text lost",
       {},
       {},
       [&](const QString& text, const QString& english) { return text.count(arrow) == english.count(arrow); }},
      {"no no-break space before : ? ! ;",
       {"fr"},
       {},
       [&](const QString& text, const QString&) { return french_spacing(text); }},
      {"value not between U+2066 and U+2069", {"ar", "he"}, number_and_unit, isolated(placeholder_1)},
      {"ping not between U+2066 and U+2069", {"ar", "he"}, {"homeLocationPing"}, isolated(placeholder_2)},
      {"no full-width colon right before the value",
       {"ja", "zh"},
       label_before_value,
       before_value(QStringLiteral("："))},
      {"no \"՝ \" before the value", {"hy"}, label_before_value, before_value(QStringLiteral("՝ "))},
      {"no \"\u00a0: \" before the value", {"fr"}, label_before_value, before_value(QStringLiteral("\u00a0: "))},
  };
  const AppLocalizations english = englishAppLocalizations();
  for (const auto& l : languagesWithTexts()) {
    const std::string code = l.localeName().toStdString();
    for (std::size_t i = 0; i < messageKeys().size(); ++i) {
      const std::string key = messageKeys()[i];
      // Joins all English forms, so the ellipsis rule sees a mark that occurs in any one of them
      // and then asks for it in every form of the translation.
      const QString english_text = storedTexts(english, i).join(QChar(u'\n'));
      for (const auto& rule : rules) {
        // The two filters work together: the full-width colon is asked only of Japanese and
        // Chinese, and there only in the two messages that put a label before a value.
        if ((!rule.codes.empty() && !rule.codes.count(code)) || (!rule.keys.empty() && !rule.keys.count(key))) continue;
        for (const QString& text : storedTexts(l, i)) {
          EXPECT_TRUE(rule.holds(text, english_text))
              << code << " " << key << ": " << rule.what << ": " << text.toStdString();
        }
      }
    }
  }
}

// Each of the 25 messages with values shows each value exactly once, and in
// the English order where the texts fix it. Counts are tried in each category.
TEST(Completeness, ValuesKeepTheirOrderAndAppearOnce) {
  // Marker texts that no message would hold by itself, so each occurrence found later comes from a
  // filled placeholder.
  const QString a = QStringLiteral("@A@");
  const QString b = QStringLiteral("@B@");
  const auto num = [](int n) { return QString::number(n); };
  // The flag asks for the listed order of the values. It is set for the messages with two values;
  // with a single value there is no order to check.
  struct Message {
    const char* key;
    bool ordered;
    // The text for a count, and the values it has to show.
    std::function<std::pair<QString, QStringList>(const AppLocalizations&, int)> call;
  };
  using TextCall = QString (AppLocalizations::*)(const QString&) const;
  using CountCall = QString (AppLocalizations::*)(int) const;
  // Messages with one value are listed as member pointers, grouped by parameter type, and get
  // their lambdas in the loops below.
  const std::pair<const char*, TextCall> text_messages[] = {
      {"accessBlockedMessage", &AppLocalizations::accessBlockedMessage},
      {"menuBarLocationValue", &AppLocalizations::menuBarLocationValue},
      {"protectionCheckedAt", &AppLocalizations::protectionCheckedAt},
      {"protectionDataGb", &AppLocalizations::protectionDataGb},
      {"protectionDataKb", &AppLocalizations::protectionDataKb},
      {"protectionDataMb", &AppLocalizations::protectionDataMb},
      {"resetSentMessage", &AppLocalizations::resetSentMessage},
      {"settingsShareLogsFailedMessage", &AppLocalizations::settingsShareLogsFailedMessage},
      {"settingsSupportCopiedMessage", &AppLocalizations::settingsSupportCopiedMessage},
      {"trustedAddCurrent", &AppLocalizations::trustedAddCurrent},
      {"trustedRemove", &AppLocalizations::trustedRemove},
      {"vpnErrorSupportCode", &AppLocalizations::vpnErrorSupportCode},
  };
  const std::pair<const char*, CountCall> count_messages[] = {
      {"homePauseHours", &AppLocalizations::homePauseHours},
      {"homePauseMinutes", &AppLocalizations::homePauseMinutes},
      {"protectionMinutes", &AppLocalizations::protectionMinutes},
      {"protectionStreakDays", &AppLocalizations::protectionStreakDays},
      {"rateStarLabel", &AppLocalizations::rateStarLabel},
      {"serversPing", &AppLocalizations::serversPing},
      {"settingsSplitTunnelingCount", &AppLocalizations::settingsSplitTunnelingCount},
      {"settingsTrustedNetworksCount", &AppLocalizations::settingsTrustedNetworksCount},
      {"splitExcludedCount", &AppLocalizations::splitExcludedCount},
  };
  // The fixed numbers 37 and 271 occur in none of the counts used below, so counting one value
  // cannot pick up digits of the other.
  std::vector<Message> messages = {
      {"homeLocationPing", true,
       [&](auto& l, int n) {
         return std::pair{l.homeLocationPing(a, n), QStringList{a, num(n)}};
       }},
      {"menuBarStatusOn", true,
       [&](auto& l, int) {
         return std::pair{l.menuBarStatusOn(a, b), QStringList{a, b}};
       }},
      {"protectionHoursMinutes", true,
       [&](auto& l, int n) {
         return std::pair{l.protectionHoursMinutes(n, 37), QStringList{num(n), num(37)}};
       }},
      {"settingsAccountPremium", true,
       [&](auto& l, int n) {
         return std::pair{l.settingsAccountPremium(271, n), QStringList{num(271), num(n)}};
       }},
  };
  // Copies, not structured bindings, so that the lambdas can capture them.
  for (const auto& text_message : text_messages) {
    const TextCall call = text_message.second;
    // The pointer is captured by value, because it ends with this pass of the loop while the
    // lambda runs later. The markers live until the end of the test and can be held by reference.
    // The count is ignored here.
    messages.push_back({text_message.first, false, [&, call](auto& l, int) {
                          return std::pair{(l.*call)(a), QStringList{a}};
                        }});
  }
  for (const auto& count_message : count_messages) {
    const CountCall call = count_message.second;
    messages.push_back({count_message.first, false, [&, call](auto& l, int n) {
                          return std::pair{(l.*call)(n), QStringList{num(n)}};
                        }});
  }
  // The table names every message that takes values.
  const AppLocalizations english = englishAppLocalizations();
  std::set<std::string> with_values;
  for (std::size_t i = 0; i < messageKeys().size(); ++i) {
    // Placeholders are numbered from U+0001, so this one character is enough to find a message
    // with values. A new message of that kind makes the two sets differ until it is added to the
    // table above.
    if (joinedTexts(english, i).find('\x01') != std::string::npos) with_values.insert(messageKeys()[i]);
  }
  std::set<std::string> listed;
  for (const auto& m : messages) listed.insert(m.key);
  EXPECT_EQ(listed, with_values);
  // Counts of distinct digits that land in each category somewhere (one, few, many, other, millions).
  const int counts[] = {4321, 8622, 3917, 8603, 8600, 1000000};
  for (const auto& l : languagesWithTexts()) {
    for (const auto& m : messages) {
      // In Arabic 8603 is "few", 3917 "many" and 8600 "other"; in Russian 4321 is "one"; and a
      // million is "many" in French. Together the counts reach forms that a single number would
      // leave untested.
      for (int n : counts) {
        const auto [text, values] = m.call(l, n);
        qsizetype at = -1;
        for (const QString& value : values) {
          // Zero means that a form lost its placeholder or holds a fixed number; two means that
          // the value is repeated.
          EXPECT_EQ(text.count(value), 1) << l.localeName().toStdString() << " " << m.key << ": " << text.toStdString();
          if (m.ordered) {
            // The position starts at -1 and moves on with each value. For settingsAccountPremium,
            // 271 has to be found first and the limit after it. A value that is absent also has
            // position -1, so as the first one it fails here too.
            EXPECT_GT(text.indexOf(value), at) << l.localeName().toStdString() << " " << m.key;
          }
          at = text.indexOf(value);
        }
      }
    }
  }
}

// "Premium · " and then both numbers, joined by a slash with no blank, or by
// a word in the languages that say "2 of 5".
TEST(Completeness, PremiumRowJoinsTheNumbersAsEachLanguageDoes) {
  // Languages that put a word between the two numbers. The others must write a slash.
  const std::set<std::string> joined_by_a_word = {"ar", "ca", "cs", "da", "en", "es", "hr", "is", "it",
                                                  "lt", "lv", "mk", "nb", "pt", "ro", "sl", "sr", "sv"};
  const std::set<std::string> no_word_for_devices = {"ka"};
  for (const auto& l : languagesWithTexts()) {
    const std::string code = l.localeName().toStdString();
    // The limits 1 and 2 reach singular and dual forms, and 3917 a general one, so the joint is
    // checked in several forms of the same message.
    for (int limit : {1, 2, 3917}) {
      const QString text = l.settingsAccountPremium(271, limit);
      const QString numbers = QStringLiteral("271/") + QString::number(limit);
      EXPECT_TRUE(text.startsWith(QStringLiteral("Premium · "))) << code << ": " << text.toStdString();
      // Works in both directions: a language in the list must not contain "271/2", and one outside
      // it must. A language that changes its way of joining therefore has to be moved in the list.
      EXPECT_EQ(text.contains(numbers), !joined_by_a_word.count(code)) << code << ": " << text.toStdString();
      if (no_word_for_devices.count(code)) {
        // Without a word for devices nothing may follow the numbers, so a word added later is
        // noticed.
        EXPECT_TRUE(text.endsWith(numbers)) << code << ": " << text.toStdString();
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
    // Leaves out the rest of the loop body for Japanese and Korean, both the name itself and the
    // longer texts that mention it; the names above are still checked for them.
    if (isLanguage(l, {"ja", "ko"})) continue;  // they translate the feature's name
    EXPECT_EQ(l.settingsKillSwitch(), QStringLiteral("Kill Switch")) << code;
    for (const char* key :
         {"homeHintBlocked", "homePauseKillSwitch", "onboardingOneTapSubtitle", "vpnDropAlertBodyKillSwitch",
          "settingsKillSwitchFailedTitle", "settingsKillSwitchFailedMessage"}) {
      // These texts mention the name within a sentence, so they are searched, not compared. The
      // forms are joined first, so one form with the name is enough.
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
          // Lets through ASCII, placeholders included, and everything that is not a digit. What
          // remains is a digit of another script, such as the Arabic "٣", which is accepted only
          // in Bengali and only from U+09E6 to U+09EF, the ten Bengali digits.
          if (c.unicode() < 0x80 || !c.isDigit()) continue;
          EXPECT_TRUE(bengali && c.unicode() >= 0x09E6 && c.unicode() <= 0x09EF)
              << l.localeName().toStdString() << " " << messageKeys()[i];
        }
      }
    }
  }
}

// Every language with texts but the given ones.
std::set<std::string> allBut(std::initializer_list<const char*> codes) {
  // Useful where nearly all languages differ and the few that agree are easier to list. The set
  // starts from all compiled codes, also those without texts; the extra codes have no effect,
  // because the test asks only about languages that it visits.
  std::set<std::string> out;
  for (const auto& language : compiledLanguages()) out.insert(language.code);
  for (const char* code : codes) out.erase(code);
  return out;
}

// Keys that share one text in every language, apart from the languages whose
// texts differ by design and the recorded departures, each with its reason.
TEST(Completeness, KeysThatShareOneTextInEveryLanguage) {
  // Expects two keys to hold the same text, apart from the languages named. The reasons in the
  // second list are for the reader and are not printed.
  struct Shared {
    const char* first;
    const char* second;
    std::set<std::string> differ;                   // the two texts differ here by design
    std::map<std::string, const char*> departures;  // and here, for the reason given
  };
  const Shared rules[] = {
      {"commonTryAgain", "commonRetry", {}, {}},
      {"commonErrorTitle", "routeErrorTitle", {}, {}},
      {"commonErrorMessage", "serversErrorMessage", {}, {}},
      {"commonNotNow", "rateNotNow", {}, {}},
      {"navSettings", "settingsTitle", {}, {}},
      {"settingsAlwaysOnValue",
       "settingsSplitTunnelingOff",
       {},
       {{"it", "\"Off\" agrees with its row: la VPN (Disattivata), lo split tunneling (Disattivato)"},
        {"lv", "\"Off\" agrees with its row: VPN (Izslēgts), tunelēšana (Izslēgta)"},
        {"mt", "\"Off\" agrees with its row: il-VPN (Mitfi), il-mina (Mitfija)"},
        {"pl", "\"Off\" agrees with its row: VPN (Wyłączony), tunelowanie (Wyłączone)"},
        {"pt", "\"Off\" agrees with its row: a VPN (Desativada), o túnel (Desativado)"},
        {"ro", "\"Off\" agrees with its row: VPN-ul (Dezactivat), tunelarea (Dezactivată)"}}},
      {"settingsSplitTunnelingOff",
       "protectionOff",
       {},
       {{"lv", "\"Off\" agrees with its noun: tunelēšana (Izslēgta), the tunnel and Kill Switch (Izslēgts)"},
        {"mt", "\"Off\" agrees with its noun: il-mina maqsuma (Mitfija), the tunnel and Kill Switch (Mitfi)"},
        {"pl", "\"Off\" agrees with its noun: tunelowanie (Wyłączone), the tunnel and Kill Switch (Wyłączony)"},
        {"ro", "\"Off\" agrees with its noun: tunelarea (Dezactivată), the tunnel and Kill Switch (Dezactivat)"}}},
      {"settingsProtocol", "protocolTitle", {}, {}},
      {"splitTitle", "settingsSplitTunneling", {"en", "id", "ms"}, {}},
      {"menuBarStatusOff", "homeStatusOffPill", {}, {}},
      {"menuBarStatusFailed", "homeStatusFailedTitle", {}, {}},
      {"homeLockdownAction", "settingsAlwaysOnGuideOpen", {}, {}},
      {"homeStatusPausedPill", "protectionPaused", {}, {}},
      {"homeStatusConnectingPill",
       "menuBarStatusConnecting",
       {"lt", "lv"},
       {{"lt", "one word reads right in both; the status menu shows only English"},
        {"lv", "one word reads right in both; the status menu shows only English"}}},
      {"protectionKillSwitch", "settingsKillSwitch", {}, {}},
      {"protectionAutoProtect", "settingsAutoProtect", {}, {}},
      {"serversTitle", "navServers", {"ta"}, {}},
      {"loginEmailLabel", "registerEmailLabel", {}, {}},
      {"loginEmailHint", "registerEmailHint", {}, {}},
      {"loginPasswordLabel", "registerPasswordLabel", {}, {}},
      {"loginSubmit", "deviceLimitAction", {}, {}},
      {"loginSubmit", "registerHaveAccountAction", {"es"}, {}},
      {"loginSubmit", "loginTitle", {"be", "cs", "fr", "he", "hy", "lt", "lv", "ro", "ru", "sk", "sq", "uk"}, {}},
      {"registerConfirmEmpty",
       "registerConfirmHint",
       {"ca", "fr", "pt"},
       {{"ja", "the hint is the bare prompt, the error adds \"please\", as in every field of the language"},
        {"zh", "the hint is the bare prompt, the error adds \"please\", as in every field of the language"}}},
      {"welcomeSubtitle", "onboardingPrivacySubtitle", {}, {}},
      {"registerHaveAccountPrompt", "welcomeHaveAccountPrompt", {}, {}},
      {"registerHaveAccountAction", "welcomeHaveAccountAction", {}, {}},
      {"settingsAutoConnect",
       "onboardingPowerPill",
       {},
       {{"hr", "the illustration's pill takes the one-word form of the row's title"},
        {"hu", "the illustration's pill takes the one-word form of the row's title"},
        {"it", "the illustration's pill takes the one-word form of the row's title"},
        {"lt", "the illustration's pill takes the one-word form of the row's title"},
        {"pl", "the illustration's pill takes the one-word form of the row's title"}}},
      {"settingsTrustedNetworks", "trustedTitle", {"en", "id", "ms"}, {}},
      // The reset screen's title repeats the link that opens it.
      {"resetTitle", "loginForgotPassword", allBut({"bg", "hr", "mk", "sr"}), {}},
  };
  for (const auto& l : languagesWithTexts()) {
    const std::string code = l.localeName().toStdString();
    // Being in one list means that the texts must differ; being in neither or in both means that
    // they must be equal. Italian is only a departure for settingsAlwaysOnValue, so 0 != 1 asks
    // for different texts. Lithuanian is in both lists for homeStatusConnectingPill, so 1 != 1 is
    // false and asks for one text.
    for (const auto& rule : rules) {
      // A departure turns the rule round for its language.
      const bool differ = rule.differ.count(code) != rule.departures.count(code);
      const auto first = joinedTexts(l, indexOf(rule.first));
      const auto second = joinedTexts(l, indexOf(rule.second));
      // Fails both when a shared text drifts apart and when two texts recorded as different become
      // the same, so the lists stay true to the texts.
      EXPECT_EQ(first != second, differ) << code << " " << rule.first << " \"" << first << "\" " << rule.second << " \""
                                         << second << "\"";
    }
  }
}

// "On" and "Off" on Protection are one pair: in these languages "Off" is the
// word of "On" with its negating prefix.
TEST(Completeness, OnAndOffAreOnePair) {
  // The prefix is written with its capital, because it begins the word. Languages that are absent
  // here form the pair in another way and are passed over.
  const std::map<std::string, QString> negation = {{"ca", "Des"}, {"el", "Αν"},  {"es", "Des"},
                                                   {"fr", "Dés"}, {"id", "Non"}, {"it", "Dis"},
                                                   {"pt", "Des"}, {"ro", "Dez"}, {"sq", "Jo"}};
  for (const auto& l : languagesWithTexts()) {
    const auto prefix = negation.find(l.localeName().toStdString());
    if (prefix == negation.end()) continue;
    // The word for "On" is put in lower case before the prefix is added: with "Des", an "On" text
    // of "Activado" gives "Desactivado". The whole text is compared, so a different gender or
    // ending in one of the two fails.
    EXPECT_EQ(l.protectionOff(), prefix->second + l.protectionOn().toLower())
        << prefix->first << ": " << l.protectionOn().toStdString() << " / " << l.protectionOff().toStdString();
  }
}

// The texts that keep the English text, by key: in the languages listed
// they are the English text, in every other language a translation. Home,
// protection and servers texts are held to this too, so an English word left
// there is caught.
TEST(Completeness, TranslationsDifferFromEnglish) {
  // Says which languages hold the English text for a key. For units nearly every language keeps
  // it, so all_but turns the list round and names the few that translate.
  struct Keep {
    std::set<std::string> codes;
    bool all_but = false;  // the codes are those that translate, not those that keep
  };
  // These sets name the languages with their own unit or ping text. They are used with all_but
  // set, so each language outside them must show exactly the English text.
  const std::set<std::string> own_speed_unit = {"be", "bg", "cs", "fr", "hr", "hu", "hy", "kk", "lt",
                                                "lv", "mk", "pl", "ru", "sk", "sl", "sr", "uk"};
  const std::set<std::string> own_ping = {"ar", "be", "he", "hy", "ka", "kk", "ru", "uk"};
  const std::set<std::string> own_size_unit = {"ar", "be", "fi", "fr", "he", "hy", "kk", "ru", "uk"};
  std::set<std::string> own_kb_unit = own_size_unit;
  // The comparison is by exact characters, so "kB" counts as different from "KB" and needs these
  // two languages in the set. The megabyte and gigabyte texts use the set without them.
  own_kb_unit.insert({"cs", "sk"});  // "kB"
  const std::map<std::string, Keep> same_as_english = {
      {"navServers", {{"mt", "nl"}}},
      {"navSettings", {{"mt"}}},
      {"settingsTitle", {{"mt"}}},
      {"settingsAlwaysOn", {{"bn", "ga", "hi", "mt", "ta"}}},
      {"settingsSectionGeneral", {{"ca", "es", "ro"}}},
      {"settingsProtocol", {{"ca", "nl", "ro"}}},
      {"settingsSectionAccount", {{"it", "nl"}}},
      {"settingsAutoConnect", {{"nl"}}},
      {"settingsContactSupport", {{"nl"}}},
      {"settingsNotifications", {{"fr"}}},
      {"splitTitle", {{"id", "ms"}}},
      {"settingsSplitTunneling", {{"da", "fr", "id", "is", "it", "ms", "nb", "nl", "sv"}}},
      {"settingsSplitTunnelingCount", {{"da", "nl"}}},
      {"protocolTitle", {{"ca", "nl", "ro"}}},
      {"registerEmailLabel", {{"be", "el", "id", "mt", "ru", "sq"}}},
      {"loginEmailLabel", {{"be", "el", "id", "mt", "ru", "sq"}}},
      {"registerPasswordLabel", {{"it", "mt"}}},
      {"loginPasswordLabel", {{"it", "mt"}}},
      {"onboardingPowerPill", {{"nl"}}},
      {"settingsVersion", {{"da", "de", "fr", "sv"}}},
      {"homeDownload", {{"da", "de", "it", "mt", "nl"}}},
      {"homeUpload", {{"da", "de", "it", "mt", "nl"}}},
      {"homeStatusFailedPill", {{"ca", "es", "id"}}},
      {"homePauseTitle", {{"nb"}}},
      {"homePauseMinutes", {{"fr"}}},
      {"homeMbps", {own_speed_unit, true}},
      {"homeKbps", {own_speed_unit, true}},
      {"homeLocationPing", {own_ping, true}},
      {"serversPing", {own_ping, true}},
      {"protectionKillSwitch", {{"ja", "ko"}, true}},
      {"protectionStatData", {{"cs", "da", "fi", "id", "ms", "mt", "nb", "nl", "sv"}}},
      {"protectionTraffic", {{"de"}}},
      {"protectionDataKb", {own_kb_unit, true}},
      {"protectionDataMb", {own_size_unit, true}},
      {"protectionDataGb", {own_size_unit, true}},
      {"serversTitle", {{"mt", "nl"}}},
      {"serversTabFavorites", {{"ca"}}},
  };
  // Texts that are the English word in a language without a rule saying so, and why.
  const std::map<std::pair<std::string, std::string>, const char*> departures = {
      {{"fr", "protectionTitle"}, "\"Protection\" is the French word too"},
      {{"it", "navHome"}, "\"Home\" is what Italian programs call their start page"},
      {{"mt", "navHome"}, "Maltese keeps the tab bar's English words, as for Servers and Settings"},
  };
  // Abbreviated units the languages write either way.
  const std::set<std::string> either = {"protectionMinutes", "protectionHoursMinutes"};
  // Same text everywhere, or "Kill Switch" outside ja and ko.
  const std::set<std::string> names = {"welcomeTitle", "protocolWireGuard", "protocolIkev2", "protocolOpenVpn",
                                       "settingsKillSwitch"};
  // The status menu may keep English (short labels).
  const auto may_stay_english = [](const std::string& key) {
    // rfind with position 0 looks only at the start, so this is a test for the prefix.
    // menuBarStatusDisconnecting is taken out and must be translated or listed like any other key.
    return key.rfind("menuBar", 0) == 0 && key != "menuBarStatusDisconnecting";
  };
  const AppLocalizations english = englishAppLocalizations();
  for (const auto& l : languagesWithTexts()) {
    const std::string code = l.localeName().toStdString();
    // English would equal itself in every message and fail each check for a translation.
    if (code == "en") continue;
    for (std::size_t i = 0; i < messageKeys().size(); ++i) {
      const std::string key = messageKeys()[i];
      // Keys skipped here are held to neither side, unlike the keys in the table, where the text
      // must be English or must not be.
      if (names.count(key) || either.count(key) || may_stay_english(key)) continue;
      const auto keep = same_as_english.find(key);
      // With all_but false, a listed code keeps English: Dutch navServers gives 1 != 0, true. With
      // all_but true the list is turned round: French homeMbps gives 1 != 1, false, so it must
      // differ, while German gives 0 != 1, true, so it must stay English. A departure counts as
      // kept in either case.
      const bool kept = (keep != same_as_english.end() &&
                         keep->second.codes.count(code) != static_cast<std::size_t>(keep->second.all_but)) ||
                        departures.count({code, key});
      const auto text = joinedTexts(l, i);
      if (kept) {
        // A text that is expected to stay English fails once it is translated, so the table has to
        // change together with the texts.
        EXPECT_EQ(text, joinedTexts(english, i)) << code << " " << key << " keeps the English text";
      } else {
        EXPECT_NE(text, joinedTexts(english, i)) << code << " " << key << " is left in English";
      }
    }
  }
}

}  // namespace
}  // namespace orv::ui::l10n
