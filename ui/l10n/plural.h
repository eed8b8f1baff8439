#pragma once

#include <unicode/uversion.h>

#include <bitset>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ui/l10n/catalogue_types.h"

U_NAMESPACE_BEGIN
class PluralRules;
U_NAMESPACE_END

namespace orv::ui::l10n {

enum class PluralCategory : std::uint8_t { kZero, kOne, kTwo, kFew, kMany, kOther };

// The CLDR plural rules of one language, from ICU. Immutable once made.
class PluralRules {
 public:
  // Null when ICU has no rules for the code (it then answers "other" for all).
  static std::shared_ptr<const PluralRules> forLanguage(std::string_view code);

  explicit PluralRules(std::unique_ptr<icu::PluralRules> rules);
  ~PluralRules();
  PluralRules(const PluralRules&) = delete;
  PluralRules& operator=(const PluralRules&) = delete;

  PluralCategory categoryOf(std::int64_t count) const;
  // Whether the language's rules name the category at all (for any number).
  bool hasCategory(PluralCategory category) const;

 private:
  std::unique_ptr<icu::PluralRules> rules_;
};

using PluralFormSet = std::bitset<kPluralFormCount>;

// The form a count takes among the offered ones ("other" must be offered):
// an exact form for 0, 1 or 2 first, then the zero, one or two form for that
// exact count, then the count's category with its fallbacks.
PluralForm choosePluralForm(std::int64_t count, PluralCategory category, const PluralFormSet& offered);

}  // namespace orv::ui::l10n
