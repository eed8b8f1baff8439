#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Reading and checking the text files; the generator and its tests share it.
namespace orv::ui::l10n::gen {

// The supported languages, in the order the look-up tries them.
extern const std::array<const char*, 48> kLanguageCodes;

struct Param {
  std::string name;
  bool is_int = false;
};

struct Signature {
  std::vector<Param> params;
  // Index into params of the count a plural message chooses its form by; -1 if none.
  int plural = -1;
};

// One form of a message with its placeholders replaced by parameter numbers.
struct CompiledForm {
  std::string utf8;  // placeholders as the bytes 0x01, 0x02 ...
};

struct Message {
  bool is_plural = false;
  // Indexed like PluralForm; a plain text sits in the last slot ("other").
  std::array<std::optional<CompiledForm>, 9> forms;
};

struct Language {
  std::string code;
  std::vector<Message> messages;  // in key order
};

struct Catalogue {
  std::vector<std::string> keys;  // in the order of the English file
  std::vector<Signature> signatures;
  std::vector<Language> languages;  // English first, then those present, in table order
};

struct Problem {
  std::string file;
  std::string key;
  std::string what;
  std::string text() const;
};

// The inputs: the signature file's text and each language file's text by file name ("de.json").
struct Inputs {
  std::string messages_file = "messages.json";
  std::string messages_json;
  std::string directory;  // prefix for file names in problems
  std::map<std::string, std::string> files;
};

// Checks every file; problems name the file and the key. The catalogue holds
// only the languages that passed.
Catalogue checkInputs(const Inputs& inputs, std::vector<Problem>& problems);

// Reads messages.json and every other *.json file of the directory.
bool readInputs(const std::string& directory, Inputs& inputs, std::string& error);

}  // namespace orv::ui::l10n::gen
