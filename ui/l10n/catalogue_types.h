#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The compiled form of the texts; the generator writes tables of these types.
namespace orv::ui::l10n {

// The forms a plural message may offer. The exact forms answer only their own
// count; the categories are the CLDR plural categories.
enum class PluralForm : std::uint8_t {
  kExact0,
  kExact1,
  kExact2,
  kZero,
  kOne,
  kTwo,
  kFew,
  kMany,
  kOther,
};
inline constexpr std::size_t kPluralFormCount = 9;

// A text whose placeholders are stored as the characters U+0001, U+0002 ...
// (the first, second ... parameter of the message); texts hold no other
// control characters.
using CompiledText = const char16_t*;

// All forms of one plural message, indexed by PluralForm; absent forms are null.
using CompiledPluralForms = std::array<CompiledText, kPluralFormCount>;

// One message of one language: a plain text, or plural forms.
struct CompiledMessage {
  CompiledText text;
  const CompiledPluralForms* plural;
};

struct CompiledLanguage {
  const char* code;
  // False while no text file exists for the language; it then holds English.
  bool has_own_texts;
  const CompiledMessage* messages;
};

}  // namespace orv::ui::l10n
