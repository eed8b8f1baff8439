#include "ui/l10n/plural.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::ui::l10n {
namespace {

const char* formName(PluralForm form) {
  static constexpr const char* kNames[] = {"=0", "=1", "=2", "zero", "one", "two", "few", "many", "other"};
  return kNames[static_cast<std::size_t>(form)];
}

PluralFormSet offering(std::initializer_list<PluralForm> forms) {
  PluralFormSet set;
  for (PluralForm form : forms) set.set(static_cast<std::size_t>(form));
  return set;
}

std::string choose(const char* code, int count, const PluralFormSet& offered) {
  const auto rules = PluralRules::forLanguage(code);
  return formName(choosePluralForm(count, rules->categoryOf(count), offered));
}

// A message offering every category the language has: the form each count takes.
TEST(PluralChoice, FollowsEachLanguagesCldrCategories) {
  using enum PluralForm;
  const int counts[] = {0, 1, 2, 3, 5, 11, 21, 22, 25, 100};
  struct Case {
    const char* code;
    PluralFormSet offered;
    std::vector<std::string> forms;  // one per count above
  };
  const Case cases[] = {
      {"en",
       offering({kOne, kOther}),
       {"other", "one", "other", "other", "other", "other", "other", "other", "other", "other"}},
      {"ru",
       offering({kOne, kFew, kMany, kOther}),
       {"many", "one", "few", "few", "many", "many", "one", "few", "many", "many"}},
      {"pl",
       offering({kOne, kFew, kMany, kOther}),
       {"many", "one", "few", "few", "many", "many", "many", "few", "many", "many"}},
      {"ar",
       offering({kZero, kOne, kTwo, kFew, kMany, kOther}),
       {"zero", "one", "two", "few", "few", "many", "many", "many", "many", "other"}},
      {"ga",
       offering({kOne, kTwo, kFew, kMany, kOther}),
       {"other", "one", "two", "few", "few", "other", "other", "other", "other", "other"}},
      {"ja",
       offering({kOther}),
       {"other", "other", "other", "other", "other", "other", "other", "other", "other", "other"}},
      {"lv",
       offering({kZero, kOne, kOther}),
       {"zero", "one", "other", "other", "other", "zero", "one", "other", "other", "zero"}},
      {"lt",
       offering({kOne, kFew, kMany, kOther}),
       {"other", "one", "few", "few", "few", "other", "one", "few", "few", "other"}},
      {"ro",
       offering({kOne, kFew, kOther}),
       {"few", "one", "few", "few", "few", "few", "other", "other", "other", "other"}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < std::size(counts); ++i) {
      EXPECT_EQ(choose(c.code, counts[i], c.offered), c.forms[i]) << c.code << " " << counts[i];
    }
  }
}

// Exact counts come first; a missing form falls back along two → few → other.
TEST(PluralChoice, ExactCountsThenFallbacks) {
  using enum PluralForm;
  struct Case {
    const char* code;
    int count;
    PluralFormSet offered;
    const char* form;
  };
  const Case cases[] = {
      // English has no zero category; an exact zero form still answers 0 only.
      {"en", 0, offering({kExact0, kOne, kOther}), "=0"},
      {"en", 0, offering({kZero, kOne, kOther}), "zero"},
      {"en", 10, offering({kZero, kOne, kOther}), "other"},
      // Russian 0 is "many" by its rules, but a zero form wins for exactly 0.
      {"ru", 0, offering({kZero, kOne, kFew, kMany, kOther}), "zero"},
      // An exact 1 beats the one category, which also holds 21.
      {"ru", 1, offering({kExact1, kOne, kFew, kMany, kOther}), "=1"},
      {"ru", 21, offering({kExact1, kOne, kFew, kMany, kOther}), "one"},
      // Japanese has only "other", yet a one form answers exactly 1.
      {"ja", 1, offering({kOne, kOther}), "one"},
      // Slovenian 2 and 102 are "two"; without a two form they take "few".
      {"sl", 2, offering({kOne, kFew, kOther}), "few"},
      {"sl", 102, offering({kOne, kFew, kOther}), "few"},
      {"sl", 102, offering({kOne, kOther}), "other"},
      // Categories the message does not offer fall back to other.
      {"pl", 5, offering({kOne, kFew, kOther}), "other"},
      {"ar", 0, offering({kOne, kOther}), "other"},
      {"ar", 11, offering({kOne, kFew, kOther}), "other"},
      {"lv", 11, offering({kOne, kOther}), "other"},
      // Polish 1 is "one" only for exactly 1; 21 is not.
      {"pl", 21, offering({kOne, kOther}), "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose(c.code, c.count, c.offered), c.form) << c.code << " " << c.count;
  }
}

}  // namespace
}  // namespace orv::ui::l10n
