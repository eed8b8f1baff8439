/*
 * Turns entries of a compiled language table into finished strings. Plain texts are returned as
 * stored, texts with values go through fill(), and plural messages first pick the form for their
 * count and then go through fill() too.
 */
#include "ui/l10n/app_localizations.h"

#include "ui/l10n/plural.h"

namespace orv::ui::l10n {
namespace {

QString fill(CompiledText text, std::initializer_list<QString> args) {
  QString out;
  for (const char16_t* c = text; *c != 0; ++c) {
    // U+0001 gives index 0, the first argument. A control character with no matching argument is
    // copied as it is, so a line break (U+000A, index 9) survives with fewer than ten arguments.
    const auto index = static_cast<std::size_t>(*c) - 1;
    if (*c < 0x20 && index < args.size()) {
      out += *(args.begin() + index);
    } else {
      out += QChar(*c);
    }
  }
  return out;
}

}  // namespace

AppLocalizations::AppLocalizations(const CompiledLanguage& language, std::shared_ptr<const PluralRules> rules)
    : language_(&language), rules_(std::move(rules)), locale_name_(QString::fromLatin1(language.code)) {}

QString AppLocalizations::text(std::size_t index) const { return QString::fromUtf16(language_->messages[index].text); }

QString AppLocalizations::compose(std::size_t index, std::initializer_list<QString> args) const {
  return fill(language_->messages[index].text, args);
}

QString AppLocalizations::plural(std::size_t index, int count, std::initializer_list<QString> args) const {
  const auto& message = language_->messages[index];
  // A message with plural forms in some languages is a plain text in others.
  if (message.plural == nullptr) return fill(message.text, args);
  PluralFormSet offered;
  // Only the forms this language really has are offered, so the choice can fall back. Without
  // rules every count is treated as "other".
  for (std::size_t f = 0; f < kPluralFormCount; ++f) offered.set(f, (*message.plural)[f] != nullptr);
  const PluralCategory category = rules_ ? rules_->categoryOf(count) : PluralCategory::kOther;
  const PluralForm form = choosePluralForm(count, category, offered);
  return fill((*message.plural)[static_cast<std::size_t>(form)], args);
}

}  // namespace orv::ui::l10n
