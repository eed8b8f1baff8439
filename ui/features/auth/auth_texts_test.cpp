/*
 * Checks that the form errors map to distinct banner titles and non-empty messages, and that the
 * support address gets into the blocked one.
 */
#include "ui/features/auth/auth_texts.h"

#include <gtest/gtest.h>

#include "ui/l10n/lookup.h"

namespace orv::ui::auth {
namespace {

TEST(AuthTextsTest, EveryBannerHasItsOwnTitleAndTheBlockedOneNamesSupport) {
  const auto t = l10n::englishAppLocalizations();
  QStringList titles;
  // The loop ends at kUnknown, so a code placed after it would not be visited.
  for (int i = 0; i <= static_cast<int>(AuthFormError::kUnknown); ++i) {
    const auto b = bannerTexts(t, static_cast<AuthFormError>(i), "help@example.org");
    EXPECT_FALSE(b.message.isEmpty());
    titles << b.title;
  }
  // Two codes sharing a title would leave fewer than 8.
  titles.removeDuplicates();
  EXPECT_EQ(titles.size(), 8);
  EXPECT_TRUE(bannerTexts(t, AuthFormError::kAccessBlocked, "help@example.org").message.contains("help@example.org"));
  EXPECT_EQ(bannerTexts(t, AuthFormError::kUnknown, {}).title, t.commonErrorTitle());
}

}  // namespace
}  // namespace orv::ui::auth
