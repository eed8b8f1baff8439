/*
 * Decides which plural form of a message a count takes. PluralRules wraps ICU's rules for one
 * language and reduces a count to a category; choosePluralForm then weighs the count and that
 * category against the forms the message offers. The caller carries the category from one to the
 * other, so the choice itself needs no ICU.
 */
#include "ui/l10n/plural.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>
#include <unicode/unistr.h>

#include <string>

namespace orv::ui::l10n {
namespace {

bool offers(const PluralFormSet& offered, PluralForm form) { return offered.test(static_cast<std::size_t>(form)); }

}  // namespace

std::shared_ptr<const PluralRules> PluralRules::forLanguage(std::string_view code) {
  UErrorCode status = U_ZERO_ERROR;
  // The code is copied into a std::string because a string_view need not end in a null character,
  // which icu::Locale expects.
  std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(icu::Locale(std::string(code).c_str()), status));
  if (U_FAILURE(status) || !rules) {
    return nullptr;
  }
  return std::make_shared<const PluralRules>(std::move(rules));
}

PluralRules::PluralRules(std::unique_ptr<icu::PluralRules> rules) : rules_(std::move(rules)) {}

// Defined here because the header only forward-declares icu::PluralRules, and unique_ptr needs the
// complete type to delete it.
PluralRules::~PluralRules() = default;

PluralCategory PluralRules::categoryOf(std::int64_t count) const {
  // ICU takes whole numbers as int32 or double; a double is exact far beyond
  // any count a text shows.
  const icu::UnicodeString keyword = rules_->select(static_cast<double>(count));
  if (keyword == u"zero") return PluralCategory::kZero;
  if (keyword == u"one") return PluralCategory::kOne;
  if (keyword == u"two") return PluralCategory::kTwo;
  if (keyword == u"few") return PluralCategory::kFew;
  if (keyword == u"many") return PluralCategory::kMany;
  return PluralCategory::kOther;
}

bool PluralRules::hasCategory(PluralCategory category) const {
  // Indexed by the enum's value, so the names must keep the order of PluralCategory.
  static constexpr const char16_t* kNames[] = {u"zero", u"one", u"two", u"few", u"many", u"other"};
  return rules_->isKeyword(icu::UnicodeString(kNames[static_cast<std::size_t>(category)]));
}

PluralForm choosePluralForm(std::int64_t count, PluralCategory category, const PluralFormSet& offered) {
  if (count >= 0 && count <= 2) {
    // Relies on the exact forms, and likewise zero, one and two, being consecutive in PluralForm:
    // count 1 gives kExact1 and kOne. Russian 21 has category one but skips this block, so it
    // cannot take an "=1" form.
    const auto exact = static_cast<PluralForm>(static_cast<int>(PluralForm::kExact0) + count);
    const auto named = static_cast<PluralForm>(static_cast<int>(PluralForm::kZero) + count);
    if (offers(offered, exact)) return exact;
    if (offers(offered, named)) return named;
  }
  switch (category) {
    case PluralCategory::kZero:
      if (offers(offered, PluralForm::kZero)) return PluralForm::kZero;
      break;
    case PluralCategory::kOne:
      if (offers(offered, PluralForm::kOne)) return PluralForm::kOne;
      break;
    case PluralCategory::kTwo:
      if (offers(offered, PluralForm::kTwo)) return PluralForm::kTwo;
      if (offers(offered, PluralForm::kFew)) return PluralForm::kFew;
      break;
    case PluralCategory::kFew:
      if (offers(offered, PluralForm::kFew)) return PluralForm::kFew;
      break;
    case PluralCategory::kMany:
      if (offers(offered, PluralForm::kMany)) return PluralForm::kMany;
      break;
    case PluralCategory::kOther:
      break;
  }
  // Returned without a check, which is why the caller must offer "other".
  return PluralForm::kOther;
}

}  // namespace orv::ui::l10n
