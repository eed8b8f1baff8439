/*
 * Turns JSON text files into compiled messages and gathers a list of problems on the way.
 * readInputs loads a directory into an Inputs; checkInputs then reads the signatures, takes the
 * key order from the English file, and checks the supported languages that have a file. The
 * helpers report through one shared Checker, whose running count doubles as the failure signal: a
 * step notes the count, does its work, and gives up its result if the count has moved. One run can
 * therefore report many faults, and a language reaches the catalogue when its own check added
 * none.
 */
#include "ui/l10n/generator/catalogue_check.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace orv::ui::l10n::gen {

// checkInputs walks this table, so its order is the order in which languages are compiled. The
// size in the type has to match the number of codes, because missing entries would be null
// pointers that are later turned into strings. A new code also needs its pairs in quotationPairs,
// or quotingOf accepts any marks as that language's own.
const std::array<const char*, 48> kLanguageCodes = {
    "ar", "be", "bg", "bn", "ca", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "ga", "he",
    "hi", "hr", "hu", "hy", "id", "is", "it", "ja", "ka", "kk", "ko", "lt", "lv", "mk", "ms", "mt",
    "nb", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sq", "sr", "sv", "ta", "th", "tr", "uk", "zh"};

namespace {

using Json = nlohmann::ordered_json;

// The position of a name is its slot in Message::forms: "=0" goes to slot 0, "few" to slot 6,
// "other" to slot 8. Reordering the names moves the compiled forms, and the array in Message has
// to keep the same length.
constexpr std::array<const char*, 9> kFormNames = {"=0", "=1", "=2", "zero", "one", "two", "few", "many", "other"};
// Has to stay the position of "other" in kFormNames, since plain texts are stored here as well.
constexpr std::size_t kOtherSlot = 8;

// Names that stay in Latin letters: a translation keeps each one its English text has.
constexpr std::array<const char*, 6> kNames = {"Orvane VPN",         "Orvane",    "WireGuard",
                                               "Firebase Analytics", "AppsFlyer", "OpenVPN"};
// The languages whose sentence speaks of "the app" and may leave the product name out, by key.
const std::map<std::string, std::set<std::string>> kNameOptional = {
    {"homeLockdownMessage", {"hy", "ka", "kk"}},
    {"registerSubtitle", {"ca", "es", "ga", "it", "mt", "pt", "ro"}},
    {"rateTitle",
     {"bg", "ca", "el", "es", "fi", "fr", "ga", "hr", "hu", "hy", "is", "it", "mk", "mt", "pt", "ro", "sl", "sq",
      "sr"}},
};

// Appends to the caller's list and counts its own additions, whatever the list held before. It
// keeps a reference, so the list has to outlive it.
class Checker {
 public:
  explicit Checker(std::vector<Problem>& problems) : problems_(problems) {}

  void add(const std::string& file, const std::string& key, std::string what) {
    problems_.push_back({file, key, std::move(what)});
    ++count_;
  }
  int count() const { return count_; }

 private:
  std::vector<Problem>& problems_;
  int count_ = 0;
};

// Parses one file. A syntax error names its line and column; a key given twice
// is an error, not a silent overwrite by the last one.
std::optional<Json> parseJson(const std::string& text, const std::string& file, Checker& checker) {
  // Works as a stack: an opening object pushes an empty set and a closing one pops it, so the same
  // key in two different objects is no duplicate.
  std::vector<std::set<std::string>> seen;  // the keys of each open object
  std::string top_key;
  const auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) seen.emplace_back();
    if (event == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (event != Json::parse_event_t::key || seen.empty()) return true;
    const auto key = parsed.get<std::string>();
    // Keys of the outermost object arrive at depth 1. Remembering the last of them lets a
    // duplicate deeper down be reported under its message: a second "other" inside "days" is filed
    // under "days".
    if (depth == 1) top_key = key;
    if (!seen.back().insert(key).second) {
      checker.add(file, top_key, depth == 1 ? "duplicate key" : "duplicate plural form \"" + key + "\"");
    }
    // Returning true keeps the parsed value; the callback watches and filters nothing out.
    return true;
  };
  // The callback adds problems while the parse itself succeeds, so the count before it is needed
  // to notice them afterwards.
  const int before = checker.count();
  Json json;
  try {
    json = Json::parse(text, callback);
  } catch (const Json::parse_error& error) {
    // error.byte counts from 1 and points at the character that broke the syntax.
    const std::size_t at = std::min<std::size_t>(error.byte == 0 ? 0 : error.byte - 1, text.size());
    // The search starts before the bad character, so a newline that is itself the error still
    // belongs to the line it ends. Offset 0 is handled apart because at - 1 would wrap round.
    const auto line_start = text.rfind('\n', at == 0 ? 0 : at - 1);
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    // Columns count bytes from 1, so "ü" takes two. With the last newline at offset 90 and the
    // error at offset 136, the column is 46.
    const auto column = line_start == std::string::npos || at == 0 ? at + 1 : at - line_start;
    checker.add(file, "", "line " + std::to_string(line) + ", column " + std::to_string(column) + ": not valid JSON");
    return std::nullopt;
  }
  if (!json.is_object()) {
    checker.add(file, "", "not a JSON object");
    return std::nullopt;
  }
  if (checker.count() != before) return std::nullopt;
  return json;
}

// Splits a text at its placeholders; reports stray braces, unknown names and control characters.
std::optional<CompiledForm> compileForm(const std::string& text, const Signature& signature, const std::string& file,
                                        const std::string& key, std::vector<int>& uses, Checker& checker) {
  CompiledForm form;
  bool ok = true;
  if (text.empty()) {
    checker.add(file, key, "empty text");
    ok = false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plain char may be signed, and the bytes of a UTF-8 letter beyond ASCII would then be
    // negative and pass for control characters. Such bytes are never a brace either, so going byte
    // by byte is enough.
    const auto c = static_cast<unsigned char>(text[i]);
    // Tabs and line breaks are refused too. The low bytes are needed for parameter numbers, so one
    // left in the text would read as a placeholder.
    if (c < 0x20 || c == 0x7f) {
      checker.add(file, key, "control character in the text");
      ok = false;
      continue;
    }
    if (c == '}') {
      checker.add(file, key, "stray \"}\"");
      ok = false;
      continue;
    }
    if (c != '{') {
      form.utf8.push_back(text[i]);
      continue;
    }
    const auto close = text.find('}', i);
    const std::string name = close == std::string::npos ? std::string() : text.substr(i + 1, close - i - 1);
    // An inner "{" means that the first brace was never closed. In "{{name}" the first brace is
    // stray, and the scan goes on at the second, which is read as an ordinary placeholder.
    if (close == std::string::npos || name.empty() || name.find('{') != std::string::npos) {
      checker.add(file, key, "stray \"{\"");
      ok = false;
      continue;
    }
    const auto found =
        std::find_if(signature.params.begin(), signature.params.end(), [&](const Param& p) { return p.name == name; });
    if (found == signature.params.end()) {
      checker.add(file, key, "added placeholder {" + name + "}");
      ok = false;
    } else {
      const auto index = static_cast<std::size_t>(found - signature.params.begin());
      ++uses[index];
      // Numbers start at 1, so a zero byte never stands for a parameter. "Hallo {name}", with name
      // as the first parameter, becomes "Hallo " and the byte 0x01.
      form.utf8.push_back(static_cast<char>(index + 1));
    }
    // Jumps to the closing brace, and the loop's own step moves past it. Otherwise the name would
    // be copied as text and its brace reported as stray.
    i = close;
  }
  if (!ok) return std::nullopt;
  return form;
}

// Compares the uses counted by compileForm with the signature. The plural count may be absent if
// count_required is false, as in "1 day"; the other parameters are required in any form. It
// reports and returns nothing, so the message still compiles and the raised count makes
// checkLanguage drop the language.
void requirePlaceholders(const std::vector<int>& uses, const Signature& signature, const std::string& file,
                         const std::string& key, const char* where, bool count_required, Checker& checker) {
  for (std::size_t p = 0; p < signature.params.size(); ++p) {
    const bool is_count = static_cast<int>(p) == signature.plural;
    if (uses[p] == 0 && (!is_count || count_required)) {
      checker.add(file, key, "lost placeholder {" + signature.params[p].name + "}" + where);
    }
  }
}

// Compiles one value, either a plain text or an object of plural forms. An empty result means that
// a problem has been recorded. Without rules the test of "few" and "many" against the language is
// skipped.
std::optional<Message> compileMessage(const Json& value, const Signature& signature, const icu::PluralRules* rules,
                                      const std::string& file, const std::string& key, Checker& checker) {
  Message message;
  if (value.is_string()) {
    std::vector<int> uses(signature.params.size(), 0);
    auto form = compileForm(value.get<std::string>(), signature, file, key, uses, checker);
    if (!form) return std::nullopt;
    // A plain text serves whatever the count is, so it has to show the count even where the
    // signature allows plural forms.
    requirePlaceholders(uses, signature, file, key, "", true, checker);
    message.forms[kOtherSlot] = std::move(form);
    return message;
  }
  if (!value.is_object()) {
    checker.add(file, key, "must be a text or an object of plural forms");
    return std::nullopt;
  }
  if (signature.plural < 0) {
    checker.add(file, key, "has plural forms but the message takes no count");
    return std::nullopt;
  }
  message.is_plural = true;
  bool ok = true;
  // A bad form does not end the loop, so the remaining forms are still checked and reported in the
  // same run.
  for (const auto& [name, text] : value.items()) {
    const auto slot =
        static_cast<std::size_t>(std::find(kFormNames.begin(), kFormNames.end(), name) - kFormNames.begin());
    if (slot == kFormNames.size()) {
      checker.add(file, key, "unknown plural form \"" + name + "\"");
      ok = false;
      continue;
    }
    // Zero, one and two also answer their exact count, so they are always reachable.
    const bool category_only = name == "few" || name == "many";
    if (category_only && rules && !rules->isKeyword(icu::UnicodeString::fromUTF8(name))) {
      checker.add(file, key, "plural form \"" + name + "\" is no category of the language");
      ok = false;
    }
    if (!text.is_string()) {
      checker.add(file, key, "plural form \"" + name + "\" must be a text");
      ok = false;
      continue;
    }
    // Counted afresh for each form: a placeholder in "other" does not make up for one lost in
    // "few".
    std::vector<int> uses(signature.params.size(), 0);
    auto form = compileForm(text.get<std::string>(), signature, file, key, uses, checker);
    if (!form) {
      ok = false;
      continue;
    }
    // A form that answers many counts has to show which one.
    const bool count_required = name == "other" || category_only;
    const std::string where = " in form \"" + name + "\"";
    requirePlaceholders(uses, signature, file, key, where.c_str(), count_required, checker);
    message.forms[slot] = std::move(form);
  }
  // An "other" that is present but broken has already been reported, so the key itself is looked
  // for before calling it missing.
  if (!message.forms[kOtherSlot] && !value.contains("other")) {
    checker.add(file, key, "plural message without \"other\"");
    ok = false;
  }
  if (!ok) return std::nullopt;
  return message;
}

// Joins the forms of a plural message so that the checks below can treat both kinds of message as
// one text. A value of another type gives an empty string.
std::string allText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string all;
  if (value.is_object()) {
    for (const auto& [name, text] : value.items()) {
      // The line break keeps forms apart: words do not merge across them, and quotingOf does not
      // step over it to find a mark in the neighbouring form.
      if (text.is_string()) all += text.get<std::string>() + "\n";
    }
  }
  return all;
}

void checkNames(const Json& english, const Json& value, const std::string& code, const std::string& file,
                const std::string& key, Checker& checker) {
  const auto optional = kNameOptional.find(key);
  if (optional != kNameOptional.end() && optional->second.count(code)) return;
  const std::string english_text = allText(english);
  const std::string text = allText(value);
  for (const char* name : kNames) {
    // A name is asked for when the English text has it. The match is exact, letter case included.
    if (english_text.find(name) == std::string::npos) continue;
    if (text.find(name) == std::string::npos) {
      checker.add(file, key, std::string("the name \"") + name + "\" is missing or not in Latin script");
      return;  // "Orvane VPN" missing also means "Orvane" may be: one problem is enough
    }
  }
}

// Each language's quotation marks, opening and closing, its usual pair first: the
// pairs of its typography (CLDR's and the national ones in use). A value may stand
// between them with a space (French "« {ssid} »").
const std::map<std::string, std::vector<std::pair<UChar32, UChar32>>>& quotationPairs() {
  // Built at the first call and shared afterwards. quotingOf compares both marks of an entry at
  // once, so an opening mark used with two closing ones, as in Croatian, needs two entries.
  static const std::map<std::string, std::vector<std::pair<UChar32, UChar32>>> kPairs = {
      {"ar", {{0x00AB, 0x00BB}}},
      {"be", {{0x00AB, 0x00BB}, {0x201E, 0x201C}}},
      {"bg", {{0x201E, 0x201C}}},
      {"bn", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"ca", {{0x00AB, 0x00BB}, {0x201C, 0x201D}}},
      {"cs", {{0x201E, 0x201C}, {0x201A, 0x2018}}},
      {"da", {{0x00BB, 0x00AB}, {0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"de", {{0x201E, 0x201C}, {0x201A, 0x2018}, {0x00BB, 0x00AB}}},
      {"el", {{0x00AB, 0x00BB}, {0x201C, 0x201D}}},
      {"en", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"es", {{0x00AB, 0x00BB}, {0x201C, 0x201D}}},
      {"et", {{0x201E, 0x201C}, {0x201A, 0x2018}}},
      {"fi", {{0x201D, 0x201D}, {0x2019, 0x2019}}},
      {"fr", {{0x00AB, 0x00BB}, {0x201C, 0x201D}}},
      {"ga", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"he", {{0x05F4, 0x05F4}, {0x201D, 0x201D}, {0x201C, 0x201D}, {0x201E, 0x201D}}},
      {"hi", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"hr", {{0x201E, 0x201C}, {0x201E, 0x201D}, {0x201A, 0x2018}}},
      {"hu", {{0x201E, 0x201D}, {0x00BB, 0x00AB}}},
      {"hy", {{0x00AB, 0x00BB}}},
      {"id", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"is", {{0x201E, 0x201C}, {0x201A, 0x2018}}},
      {"it", {{0x00AB, 0x00BB}, {0x201C, 0x201D}}},
      {"ja", {{0x300C, 0x300D}, {0x300E, 0x300F}}},
      {"ka", {{0x201E, 0x201C}, {0x00AB, 0x00BB}}},
      {"kk", {{0x00AB, 0x00BB}, {0x201C, 0x201D}}},
      {"ko", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"lt", {{0x201E, 0x201C}}},
      {"lv", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"mk", {{0x201E, 0x201C}, {0x201A, 0x2018}}},
      {"ms", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"mt", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"nb", {{0x00AB, 0x00BB}, {0x2018, 0x2019}}},
      {"nl", {{0x2018, 0x2019}, {0x201C, 0x201D}}},
      {"pl", {{0x201E, 0x201D}, {0x00AB, 0x00BB}}},
      {"pt", {{0x00AB, 0x00BB}, {0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"ro", {{0x201E, 0x201D}, {0x00AB, 0x00BB}}},
      {"ru", {{0x00AB, 0x00BB}, {0x201E, 0x201C}}},
      {"sk", {{0x201E, 0x201C}, {0x201A, 0x2018}}},
      {"sl", {{0x201E, 0x201C}, {0x201A, 0x2018}}},
      {"sq", {{0x00AB, 0x00BB}, {0x201C, 0x201D}}},
      {"sr", {{0x201E, 0x201C}, {0x201A, 0x2018}, {0x2018, 0x2019}}},
      {"sv", {{0x201D, 0x201D}, {0x2019, 0x2019}}},
      {"ta", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"th", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"tr", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
      {"uk", {{0x00AB, 0x00BB}, {0x201E, 0x201C}}},
      {"zh", {{0x201C, 0x201D}, {0x2018, 0x2019}}},
  };
  return kPairs;
}

// Any language's marks: a text with one of these round its value is quoted, if not in
// its language's way.
bool isQuotationMark(UChar32 c) {
  // The straight and full-width marks belong to no pair in the table. They count as quotation, yet
  // quotingOf finds them in no language's list and answers kForeign.
  if (c == 0x0022 || c == 0x0027 || c == 0xFF02) return true;
  for (const auto& [code, pairs] : quotationPairs()) {
    for (const auto& [open, close] : pairs) {
      if (c == open || c == close) return true;
    }
  }
  return false;
}

// What may stand between a value and its marks: spaces, and the marks and isolates
// that set the value's direction (Arabic "«⁨{ssid}⁩»").
bool isSpaceOrDirection(UChar32 c) {
  return c == 0x0020 || c == 0x00A0 || c == 0x202F || c == 0x200E || c == 0x200F || c == 0x061C ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Listed from worst to best. kForeign means that marks stand on both sides but do not form one of
// the language's pairs.
enum class Quoting { kBare, kForeign, kOwn };

// How every "{name}" in `text` is quoted, the worst of them: between the language's
// own pair, between other marks, or bare. Bare when the text has no such value.
Quoting quotingOf(const std::string& text, const std::string& name, const std::string& code) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  const icu::UnicodeString placeholder = icu::UnicodeString::fromUTF8("{" + name + "}");
  const auto& table = quotationPairs();
  const auto own = table.find(code);
  int32_t found = 0;
  Quoting worst = Quoting::kOwn;
  for (int32_t at = u.indexOf(placeholder); at >= 0; at = u.indexOf(placeholder, at + placeholder.length())) {
    ++found;
    int32_t before = at;
    // Steps left by whole code points, at least once, to get off the placeholder. In "« {ssid} »"
    // it passes the space and stops at "«". A value at the very start of the text gives -1.
    do {
      before = before > 0 ? u.moveIndex32(before, -1) : -1;
    } while (before > 0 && isSpaceOrDirection(u.char32At(before)));
    int32_t after = at + placeholder.length();
    while (after < u.length() && isSpaceOrDirection(u.char32At(after))) after = u.moveIndex32(after, 1);
    // A mark on one side is not enough: in "„{ssid} vertrauen" the walk to the right ends at "v",
    // and the value is bare. Nothing ranks below that, so the remaining occurrences need no look.
    if (before < 0 || after >= u.length() || !isQuotationMark(u.char32At(before)) ||
        !isQuotationMark(u.char32At(after))) {
      return Quoting::kBare;
    }
    const std::pair<UChar32, UChar32> marks{u.char32At(before), u.char32At(after)};
    if (own != table.end() && std::find(own->second.begin(), own->second.end(), marks) == own->second.end()) {
      worst = Quoting::kForeign;
    }
  }
  return found > 0 ? worst : Quoting::kBare;
}

// A value the English text puts in quotation marks (a network's name) keeps
// them, in its language's own pair: without them the name runs into the sentence.
void checkQuotedValues(const Json& english, const Json& value, const Signature& signature, const std::string& code,
                       const std::string& file, const std::string& key, Checker& checker) {
  const std::string english_text = allText(english);
  const std::string text = allText(value);
  for (const Param& param : signature.params) {
    // The English text decides whether the rule applies. A value that is bare there, absent, or
    // between straight marks asks nothing of the translations.
    if (quotingOf(english_text, param.name, "en") != Quoting::kOwn) continue;
    switch (quotingOf(text, param.name, code)) {
      case Quoting::kOwn:
        break;
      case Quoting::kForeign:
        checker.add(file, key, "the value {" + param.name + "} is not between the language's quotation marks");
        break;
      case Quoting::kBare:
        checker.add(file, key, "the value {" + param.name + "} lost its quotation marks");
        break;
    }
  }
}

// Words of a text, its values left out.
int wordCount(const std::string& text) {
  int words = 0;
  bool in_word = false;
  bool in_value = false;
  for (char c : text) {
    // The value opens before the letter test and closes after it, so both braces fall outside the
    // words. "Hello {name}" has one word, while a mark standing beside a value counts as one.
    if (c == '{') in_value = true;
    const bool letter = !in_value && !std::isspace(static_cast<unsigned char>(c));
    if (letter && !in_word) ++words;
    in_word = letter;
    if (c == '}') in_value = false;
  }
  return words;
}

// The letters of a text, its punctuation, spaces and direction marks left out: the
// English sentence with another language's full stops is the same sentence.
icu::UnicodeString lettersOf(const std::string& text) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  icu::UnicodeString out;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    const UChar32 c = u.char32At(i);
    // Format characters cover the direction marks. Both the straight and the curly apostrophe go
    // as punctuation, so "isn't" and "isn’t" compare equal.
    if (u_ispunct(c) || u_isUWhiteSpace(c) || u_charType(c) == U_FORMAT_CHAR) continue;
    out.append(c);
  }
  return out;
}

// A sentence of five words or more is never the same in another language: a
// translation equal to it, whatever its punctuation, is the English text left in place.
void checkLeftInEnglish(const Json& english, const Json& value, const std::string& file, const std::string& key,
                        Checker& checker) {
  const std::string english_text = allText(english);
  // The minimum length lets short texts coincide: "Couldn't connect" has two words and may stay as
  // it is.
  if (wordCount(english_text) >= 5 && lettersOf(allText(value)) == lettersOf(english_text)) {
    checker.add(file, key, "left in English");
  }
}

// Fills by_key from the signature file. False means that the file could not be parsed; a faulty
// entry is reported but still stored, so the language files get checked as well.
bool readSignatures(const Inputs& inputs, Checker& checker, std::map<std::string, Signature>& by_key) {
  const auto file = inputs.directory + inputs.messages_file;
  const auto json = parseJson(inputs.messages_json, file, checker);
  if (!json) return false;
  for (const auto& [key, entry] : json->items()) {
    Signature signature;
    // value() returns a new object, and binding it to a const reference keeps it alive for the
    // loop.
    const auto& params = entry.value("params", Json::array());
    for (const auto& p : params) {
      signature.params.push_back({p.value("name", ""), p.value("type", "") == "int"});
      if (signature.params.back().name.empty()) checker.add(file, key, "parameter without a name");
    }
    const std::string plural = entry.value("plural", "");
    for (std::size_t i = 0; i < signature.params.size(); ++i) {
      if (signature.params[i].name == plural) signature.plural = static_cast<int>(i);
    }
    // A negative index is ruled out before it is used. For "days", whose plural is "count", the
    // index is 0 and the parameter has to be of type "int".
    if (!plural.empty() && (signature.plural < 0 || !signature.params[signature.plural].is_int)) {
      checker.add(file, key, "plural count \"" + plural + "\" is no integer parameter");
    }
    by_key[key] = std::move(signature);
  }
  return true;
}

// Checks one parsed file against the keys and signatures taken from English; english is null when
// the file is the English one, which has nothing to be compared with. The returned messages run
// parallel to catalogue.keys. A missing key or failed message would shift them, but each of these
// adds a problem, and the language is then dropped.
std::optional<Language> checkLanguage(const std::string& code, const std::string& file, const Json& json,
                                      const Json* english, Catalogue& catalogue, Checker& checker) {
  const int before = checker.count();
  if (json.value("@@locale", "") != code) {
    checker.add(file, "@@locale", "must be \"" + code + "\"");
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(code.c_str()), status));
  // Without rules compileMessage leaves out its category test, and the rest of the check goes on.
  if (U_FAILURE(status)) rules.reset();

  Language language{code, {}};
  for (std::size_t i = 0; i < catalogue.keys.size(); ++i) {
    const auto& key = catalogue.keys[i];
    if (!json.contains(key)) {
      checker.add(file, key, "missing key");
      continue;
    }
    const auto& value = json.at(key);
    auto message = compileMessage(value, catalogue.signatures[i], rules.get(), file, key, checker);
    // These checks read the raw value, so they also run on a message that did not compile.
    if (english) {
      checkNames(english->at(key), value, code, file, key, checker);
      checkQuotedValues(english->at(key), value, catalogue.signatures[i], code, file, key, checker);
      checkLeftInEnglish(english->at(key), value, file, key, checker);
    }
    if (message) language.messages.push_back(std::move(*message));
  }
  for (const auto& [key, value] : json.items()) {
    if (key == "@@locale") continue;
    if (std::find(catalogue.keys.begin(), catalogue.keys.end(), key) == catalogue.keys.end()) {
      checker.add(file, key, "extra key");
    }
  }
  if (checker.count() != before) return std::nullopt;
  return language;
}

}  // namespace

std::string Problem::text() const {
  if (key.empty()) return file + ": " + what;
  return file + ": " + key + ": " + what;
}

// The order matters: languages cannot be checked before the English file has supplied the keys and
// the signatures have been matched to them. Unreadable signatures or a missing or broken English
// file end the run early, with no languages in the result.
Catalogue checkInputs(const Inputs& inputs, std::vector<Problem>& problems) {
  Checker checker(problems);
  Catalogue catalogue;
  std::map<std::string, Signature> signatures;
  if (!readSignatures(inputs, checker, signatures)) return catalogue;

  const auto en_file = inputs.directory + "en.json";
  const auto en_text = inputs.files.find("en.json");
  if (en_text == inputs.files.end()) {
    checker.add(en_file, "", "missing: English is the template of every language");
    return catalogue;
  }
  const auto english = parseJson(en_text->second, en_file, checker);
  if (!english) return catalogue;
  for (const auto& [key, value] : english->items()) {
    if (key == "@@locale") continue;
    catalogue.keys.push_back(key);
    const auto found = signatures.find(key);
    // A key without an entry takes no parameters, so any placeholder in its text is reported as
    // added.
    catalogue.signatures.push_back(found == signatures.end() ? Signature{} : found->second);
  }
  for (const auto& [key, signature] : signatures) {
    if (!english->contains(key)) {
      checker.add(inputs.directory + inputs.messages_file, key, "no such key in en.json");
    }
  }

  for (const auto& [name, text] : inputs.files) {
    // Cuts the five characters of ".json": "pt_BR.json" gives "pt_BR", which is not in the table.
    // Such a file is reported and never parsed, since the next loop goes by the table.
    const auto code = name.size() > 5 ? name.substr(0, name.size() - 5) : std::string();
    if (std::find(kLanguageCodes.begin(), kLanguageCodes.end(), code) == kLanguageCodes.end()) {
      checker.add(inputs.directory + name, "", "no supported language has this file name");
    }
  }
  for (const char* code : kLanguageCodes) {
    const std::string name = std::string(code) + ".json";
    const auto found = inputs.files.find(name);
    // A supported language without a file is no problem; it is simply absent from the catalogue.
    if (found == inputs.files.end()) continue;
    const auto file = inputs.directory + name;
    const auto json = parseJson(found->second, file, checker);
    if (!json) continue;
    const bool is_english = name == "en.json";
    auto language = checkLanguage(code, file, *json, is_english ? nullptr : &*english, catalogue, checker);
    if (!language) continue;
    if (is_english) {
      // Codes such as "ar" and "de" come before "en" in the table, so English has to be put in
      // front of languages already added.
      catalogue.languages.insert(catalogue.languages.begin(), std::move(*language));
    } else {
      catalogue.languages.push_back(std::move(*language));
    }
  }
  return catalogue;
}

// Stops at the first file it cannot read and returns false with error set; inputs may then be
// partly filled.
bool readInputs(const std::string& directory, Inputs& inputs, std::string& error) {
  namespace fs = std::filesystem;
  // File names are appended directly to this prefix, so "texts" becomes "texts/" and problems read
  // "texts/de.json".
  inputs.directory = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    const auto& path = entry.path();
    if (path.extension() != ".json") continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      error = path.string() + ": cannot read";
      return false;
    }
    const auto name = path.filename().string();
    if (name == inputs.messages_file) {
      inputs.messages_json = text.str();
    } else {
      inputs.files[name] = text.str();
    }
  }
  // A directory that cannot be opened gives an empty loop, and the reason is left in ec.
  if (ec) {
    error = directory + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace orv::ui::l10n::gen
