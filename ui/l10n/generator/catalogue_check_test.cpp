/*
 * Runs checkInputs on small catalogues held in memory and compares the problems it reports, word
 * for word, with the expected ones. A shared signature file with an English and a German text
 * forms the valid base; most cases then change one thing, so a single known problem should follow.
 * Other tests cover product names, quotation marks, untranslated sentences and file names, and the
 * last one passes the catalogue on to generateSources. Nothing is read from disk, so readInputs is
 * not exercised here.
 */
#include "ui/l10n/generator/catalogue_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ui/l10n/generator/generate.h"

namespace orv::ui::l10n::gen {
namespace {

// "about" has no entry on purpose of its shape: a text without parameters needs no signature.
// "days" names its integer parameter as the plural count, which allows it an object of forms.
const char* const kMessages = R"({
  "greet": {"params": [{"name": "name", "type": "text"}]},
  "days": {"params": [{"name": "count", "type": "int"}], "plural": "count"}
})";

// The order of the keys here becomes the order of catalogue.keys. "=0" and "one" may write out
// their number, while "other" has to show {count}.
const char* const kEnglish = R"({"@@locale": "en",
  "about": "About Orvane VPN",
  "greet": "Hello {name}",
  "days": {"=0": "0 days", "one": "1 day", "other": "{count} days"}
})";

const char* const kGerman = R"({"@@locale": "de",
  "about": "Über Orvane VPN",
  "greet": "Hallo {name}",
  "days": {"one": "1 Tag", "other": "{count} Tage"}
})";

// Returns the formatted problems for a set of files checked against kMessages. The prefix "texts/"
// is what the expected strings begin with; no such directory has to exist.
std::vector<std::string> problemsOf(const std::map<std::string, std::string>& files) {
  Inputs inputs;
  inputs.directory = "texts/";
  inputs.messages_json = kMessages;
  inputs.files = files;
  std::vector<Problem> problems;
  checkInputs(inputs, problems);
  std::vector<std::string> texts;
  for (const auto& p : problems) texts.push_back(p.text());
  return texts;
}

// Russian has the categories "few" and "many", so forms that German may not have are accepted
// here. The files leave out "=0", which a translation does not have to repeat.
TEST(CatalogueCheck, CleanFilesPassAndCompile) {
  Inputs inputs;
  inputs.messages_json = kMessages;
  inputs.files = {{"en.json", kEnglish},
                  {"de.json", kGerman},
                  {"ru.json", R"({"@@locale": "ru", "about": "О Orvane VPN", "greet": "Привет, {name}",
                     "days": {"one": "{count} день", "few": "{count} дня", "many": "{count} дней",
                              "other": "{count} дня"}})"}};
  std::vector<Problem> problems;
  const Catalogue catalogue = checkInputs(inputs, problems);
  // The streamed part is evaluated when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(problems.empty()) << problems.front().text();
  // An assertion rather than an expectation, because the lines below index into the list. English
  // is moved to the front and the others keep table order, so index 1 is German and index 2
  // Russian.
  ASSERT_EQ(catalogue.languages.size(), 3u);
  EXPECT_EQ(catalogue.languages[0].code, "en");
  EXPECT_EQ(catalogue.keys, (std::vector<std::string>{"about", "greet", "days"}));
  // Placeholders become parameter numbers.
  EXPECT_EQ(catalogue.languages[1].messages[1].forms[8]->utf8, "Hallo \x01");
}

// Each German text breaks one rule and keeps the others, so that exactly one problem comes out.
// The "few" form, for instance, still shows {count}, or a lost placeholder would be reported
// beside the wrong category.
TEST(CatalogueCheck, EachFaultNamesFileAndKey) {
  struct Case {
    const char* german;
    const char* problem;
  };
  // In the syntax case the error is the brace after the trailing comma, and the column counts the
  // indentation of the second line. The duplicate cases end in parseJson, so the later checks add
  // nothing to them.
  const Case cases[] = {
      {R"({"@@locale": "de", "about": "Über Orvane VPN", "greet": "Hallo {name}"})",
       "texts/de.json: days: missing key"},
      {R"({"@@locale": "de", "about": "Über Orvane VPN", "greet": "Hallo {name}", "bye": "Tschüss",
           "days": {"other": "{count} Tage"}})",
       "texts/de.json: bye: extra key"},
      {R"({"@@locale": "de", "about": "Über Orvane VPN", "greet": "Hallo",
           "days": {"other": "{count} Tage"}})",
       "texts/de.json: greet: lost placeholder {name}"},
      {R"({"@@locale": "de", "about": "Über Orvane VPN", "greet": "Hallo {name} {nom}",
           "days": {"other": "{count} Tage"}})",
       "texts/de.json: greet: added placeholder {nom}"},
      {R"({"@@locale": "de", "about": "Über Orvane VPN", "greet": "Hallo {name",
           "days": {"other": "{count} Tage"}})",
       "texts/de.json: greet: stray \"{\""},
      {R"({"@@locale": "de", "about": "Über Orvane VPN", "greet": "Hallo {name}",
           "days": {"one": "{count} Tag"}})",
       "texts/de.json: days: plural message without \"other\""},
      {R"({"@@locale": "de", "about": "Über Orvane VPN", "greet": "Hallo {name}",
           "days": {"one": "1 Tag", "other": "Tage"}})",
       "texts/de.json: days: lost placeholder {count} in form \"other\""},
      {R"({"@@locale": "de", "about": "Über Orvane VPN", "greet": "Hallo {name}",
           "days": {"one": "1 Tag", "few": "{count} Tage", "other": "{count} Tage"}})",
       "texts/de.json: days: plural form \"few\" is no category of the language"},
      {R"({"@@locale": "de", "about": "Über Orvane VPN", "greet": {"other": "Hallo {name}"},
           "days": {"other": "{count} Tage"}})",
       "texts/de.json: greet: has plural forms but the message takes no count"},
      {R"({"@@locale": "de", "about": "Über Орвейн VPN", "greet": "Hallo {name}",
           "days": {"other": "{count} Tage"}})",
       "texts/de.json: about: the name \"Orvane VPN\" is missing or not in Latin script"},
      {R"({"@@locale": "at", "about": "Über Orvane VPN", "greet": "Hallo {name}",
           "days": {"other": "{count} Tage"}})",
       "texts/de.json: @@locale: must be \"de\""},
      {R"({"@@locale": "de", "about": "Über Orvane VPN", "greet": "Hallo {name}",
           "days": {"other": "{count} Tage"},})",
       "texts/de.json: line 2, column 46: not valid JSON"},
      {R"(["de"])", "texts/de.json: not a JSON object"},
      {R"({"@@locale": "de", "about": "Über Orvane VPN", "greet": "Hallo {name}", "greet": "Hi {name}",
           "days": {"other": "{count} Tage"}})",
       "texts/de.json: greet: duplicate key"},
      {R"({"@@locale": "de", "about": "Über Orvane VPN", "greet": "Hallo {name}",
           "days": {"other": "{count} Tage", "other": "{count} Tag"}})",
       "texts/de.json: days: duplicate plural form \"other\""},
  };
  for (const auto& c : cases) {
    const auto problems = problemsOf({{"en.json", kEnglish}, {"de.json", c.german}});
    // Has to stop the test on a wrong count, since the next line reads the first entry.
    ASSERT_EQ(problems.size(), 1u) << c.problem;
    EXPECT_EQ(problems[0], c.problem);
  }
}

// Only the languages whose sentence speaks of "the app" may leave the product name out, each in its own texts.
TEST(CatalogueCheck, TheProductNameMayBeLeftOutOnlyWhereTheLanguageSaysTheApp) {
  // The three texts all carry the product name, so leaving it out of a translation is a fault
  // unless the key and the language are listed together in kNameOptional.
  const char* const english = R"({"@@locale": "en",
    "homeLockdownMessage": "Nothing goes online while Orvane VPN is off.",
    "registerSubtitle": "One account for Orvane VPN on all your devices",
    "rateTitle": "Enjoying Orvane VPN?", "greet": "Hello {name}", "days": {"other": "{count} days"}})";
  struct Case {
    const char* code;
    const char* key;
    bool allowed;
  };
  // The refused cases show that both parts matter: "hy" may drop the name in "homeLockdownMessage"
  // but not in "registerSubtitle", and "fr" may in "rateTitle" but not in "registerSubtitle".
  const Case cases[] = {
      {"hy", "homeLockdownMessage", true},  {"ka", "homeLockdownMessage", true}, {"kk", "homeLockdownMessage", true},
      {"ru", "homeLockdownMessage", false}, {"hy", "registerSubtitle", false},   {"ca", "registerSubtitle", true},
      {"es", "registerSubtitle", true},     {"ga", "registerSubtitle", true},    {"it", "registerSubtitle", true},
      {"mt", "registerSubtitle", true},     {"pt", "registerSubtitle", true},    {"ro", "registerSubtitle", true},
      {"fr", "registerSubtitle", false},    {"fr", "rateTitle", true},           {"hy", "rateTitle", true},
      {"de", "rateTitle", false},
  };
  for (const auto& c : cases) {
    // Starts from a file that names the product in all three texts. The plural has nothing but
    // "other", so the same file suits every language whatever its categories are.
    std::string texts = std::string(R"({"@@locale": ")") + c.code + R"(",
      "homeLockdownMessage": "x Orvane VPN", "registerSubtitle": "x Orvane VPN", "rateTitle": "x Orvane VPN",
      "greet": "x {name}", "days": {"other": "{count} x"}})";
    const std::string named = std::string("\"") + c.key + "\": \"x Orvane VPN\"";
    // Takes the name out of the one text under test. The string searched for has to match the
    // template above to the space, or find() yields npos and replace() throws.
    texts.replace(texts.find(named), named.size(), std::string("\"") + c.key + "\": \"x\"");
    const auto problems = problemsOf({{"en.json", english}, {std::string(c.code) + ".json", texts}});
    if (c.allowed) {
      EXPECT_TRUE(problems.empty()) << c.code << " " << c.key << ": " << problems.front();
    } else {
      EXPECT_EQ(problems, (std::vector<std::string>{std::string("texts/") + c.code + ".json: " + c.key +
                                                    ": the name \"Orvane VPN\" is missing or not in Latin script"}))
          << c.code;
    }
  }
}

// A value in quotation marks keeps them in every language; a sentence is
// never left in English.
TEST(CatalogueCheck, QuotedValuesKeepTheirMarksAndSentencesAreTranslated) {
  Inputs inputs;
  inputs.directory = "texts/";
  // "failed" and "title" have no entry here and so take no parameters; "trust" has the one value
  // whose marks are compared.
  inputs.messages_json = R"({"trust": {"params": [{"name": "ssid", "type": "text"}]}})";
  const std::string english = R"({"@@locale": "en", "trust": "Trust “{ssid}”",
    "failed": "The server isn't responding on this network. Try again.", "title": "Couldn't connect"})";
  struct Case {
    const char* code;
    const char* trust;
    const char* failed;
    const char* title;
    std::vector<std::string> problems;
  };
  // The cases keep a pointer into this string, so it has to be declared before them and live as
  // long. Its nine words put it above the minimum of five, while the two of "Couldn't connect" let
  // the first German case pass.
  const std::string sentence = "The server isn't responding on this network. Try again.";
  // An empty list means that the file has to pass. A mark missing on one side gives the same
  // problem as none at all, while a complete pair from another language gives a different one.
  const Case cases[] = {
      {"de", "„{ssid}“ vertrauen", "Der Server antwortet nicht.", "Couldn't connect", {}},
      {"fr", "Faire confiance à « {ssid} »", "Le serveur ne répond pas.", "Échec", {}},
      {"ja", "「{ssid}」を信頼する", "サーバーが応答しません。", "接続できません", {}},
      {"he", "לסמוך על ״{ssid}״", "השרת אינו מגיב.", "אין חיבור", {}},
      {"de",
       "{ssid} vertrauen",
       "Der Server antwortet nicht.",
       "Verbindung fehlgeschlagen",
       {"texts/de.json: trust: the value {ssid} lost its quotation marks"}},
      {"de",
       "„{ssid} vertrauen",
       "Der Server antwortet nicht.",
       "Verbindung fehlgeschlagen",
       {"texts/de.json: trust: the value {ssid} lost its quotation marks"}},
      {"pt", "Confiar em «{ssid}»", sentence.c_str(), "Falha", {"texts/pt.json: failed: left in English"}},
      // Each language's own marks: another language's pair is no quotation here.
      {"pl", "Zaufaj sieci „{ssid}”", "Serwer nie odpowiada.", "Błąd", {}},
      {"pl",
       "Zaufaj sieci \"{ssid}\"",
       "Serwer nie odpowiada.",
       "Błąd",
       {"texts/pl.json: trust: the value {ssid} is not between the language's quotation marks"}},
      {"de",
       "“{ssid}” vertrauen",
       "Der Server antwortet nicht.",
       "Verbindung fehlgeschlagen",
       {"texts/de.json: trust: the value {ssid} is not between the language's quotation marks"}},
      // Direction isolates and marks around the value are no part of the quotation.
      {"ar", "الوثوق بـ «\u2068{ssid}\u2069»", "الخادم لا يستجيب.", "فشل الاتصال", {}},
      {"ar", "الوثوق بـ \u200f«{ssid}»\u200f", "الخادم لا يستجيب.", "فشل الاتصال", {}},
      // The English sentence with another language's punctuation is still English.
      {"ja",
       "「{ssid}」を信頼する",
       "The server isn't responding on this network。Try again。",
       "接続できません",
       {"texts/ja.json: failed: left in English"}},
      {"fr",
       "Faire confiance à « {ssid} »",
       "The server isn’t responding on this network ! Try again !",
       "Échec",
       {"texts/fr.json: failed: left in English"}},
  };
  for (const auto& c : cases) {
    const std::string code = c.code;
    // Built as a JSON object and then dumped, so the straight quotes round the Polish value are
    // escaped instead of ending the string early.
    inputs.files = {
        {"en.json", english},
        {code + ".json",
         nlohmann::ordered_json{{"@@locale", code}, {"trust", c.trust}, {"failed", c.failed}, {"title", c.title}}
             .dump()}};
    std::vector<Problem> problems;
    checkInputs(inputs, problems);
    std::vector<std::string> texts;
    for (const auto& p : problems) texts.push_back(p.text());
    // Compares whole lists, so an unexpected extra problem fails the case as well as a missing
    // one.
    EXPECT_EQ(texts, c.problems) << code << " " << c.trust;
  }
}

// The first file holds German text under an unsupported name, yet its contents add no problem
// because it is never parsed. In the second case the missing English file ends the run before
// German is looked at.
TEST(CatalogueCheck, FilesOutsideTheLanguagesAndAMissingTemplateFail) {
  EXPECT_EQ(problemsOf({{"en.json", kEnglish}, {"pt_BR.json", kGerman}}),
            (std::vector<std::string>{"texts/pt_BR.json: no supported language has this file name"}));
  EXPECT_EQ(problemsOf({{"de.json", kGerman}}),
            (std::vector<std::string>{"texts/en.json: missing: English is the template of every language"}));
}

// The compiled literal keeps quotes, backslashes and a digit right after a placeholder.
TEST(CatalogueCheck, GeneratedLiteralsKeepTheText) {
  Inputs inputs;
  inputs.messages_json = kMessages;
  // English alone is a valid set, as languages without a file raise no problem. In "{name}7" a
  // digit directly follows the placeholder.
  inputs.files = {{"en.json", R"({"@@locale": "en", "about": "Say \"Orvane VPN\" \\ now",
                     "greet": "{name}7", "days": {"other": "{count} days"}})"}};
  std::vector<Problem> problems;
  const auto sources = generateSources(checkInputs(inputs, problems));
  ASSERT_TRUE(problems.empty());
  const std::string& english = sources.at("texts_en.cpp");
  EXPECT_NE(english.find(R"(u"Say \"Orvane VPN\" \\ now")"), std::string::npos) << english;
  // An octal escape takes at most three digits, so "\001" ends before the "7". A hexadecimal
  // escape would take the digit in and change the character.
  EXPECT_NE(english.find(R"(u"\0017")"), std::string::npos) << english;
  // A language without a file borrows the English table, under its own code.
  EXPECT_NE(sources.at("catalogue_index.cpp").find(R"({"de", false, generated::kTextsEn})"), std::string::npos);
}

}  // namespace
}  // namespace orv::ui::l10n::gen
