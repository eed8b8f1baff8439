/*
 * Drives a real ConsentPage with a stub of the services. Presses go through the button's tap(),
 * and the event loop is pumped by hand where detached work or layout has to finish before the
 * checks. The layout tests use widths on both sides of 720 px, since the page is built differently
 * there.
 */
#include "ui/features/consent/consent_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>

#include "ui/core/theme/theme.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/layout_widgets.h"

namespace orv::ui::consent {
namespace {

class Services final : public ConsentServices {
 public:
  // Counts the attempt and then fails, so a test can see both that storing was tried and that the
  // page goes on regardless.
  Task<Result<>> acceptConsent() override {
    ++stores;
    co_return Err{Failure::platform("preferences.json: read-only file system")};
  }
  void trackConsentAccepted() override {}
  void scheduleTrackingRequest() override {}
  bool hasPendingLogIn() const override { return true; }
  bool accountsEnabled() const override { return true; }
  void openTermsOfUse() override {}
  void openPrivacyPolicy() override {}
  int stores = 0;
};

TEST(ConsentPageTest, AcceptLeadsOnEvenWhenTheStoreFailsAndTheCopyOnlyCloses) {
  const auto texts = l10n::englishAppLocalizations();
  Services services;
  {
    ConsentCubit cubit(false, services, [](const QString&) {});
    std::vector<ConsentExit> exits;
    ConsentPage page(cubit, texts, {.close = {}, .navigate = [&](ConsentExit e) { exits.push_back(e); }});
    page.resize(400, 800);
    page.show();
    page.button()->tap();
    // The accept runs detached from the press, so the loop is given a few turns to carry it to the
    // exit.
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    EXPECT_EQ(exits, std::vector<ConsentExit>{ConsentExit::kHome});
  }
  {
    ConsentCubit cubit(true, services, [](const QString&) {});
    int closes = 0;
    ConsentPage page(cubit, texts, {.close = [&] { ++closes; }, .navigate = {}});
    page.button()->tap();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(services.stores, 1);  // only the first page stored
  }
}

TEST(ConsentPageTest, WideAndNarrowShowOnlyTheKitScrollBar) {
  const auto texts = l10n::englishAppLocalizations();
  Services services;
  for (const QSize size : {QSize(1100, 720), QSize(400, 600)}) {
    ConsentCubit cubit(false, services, [](const QString&) {});
    ConsentPage page(cubit, texts, {});
    page.resize(size);
    page.show();
    QApplication::processEvents();
    // Qt's scroll areas bring bars of their own; those may exist as long as they are hidden.
    for (const QScrollBar* bar : page.findChildren<QScrollBar*>()) {
      EXPECT_TRUE(!bar->isVisible() || qobject_cast<const kit::ScrollBar*>(bar)) << size.width();
    }
  }
}

// Wide and narrow, only the texts scroll; the actions stay under them.
TEST(ConsentPageTest, OnlyTheTextsScrollTheActionsStay) {
  const auto texts = l10n::englishAppLocalizations();
  Services services;
  ConsentCubit cubit(false, services, [](const QString&) {});
  ConsentPage page(cubit, texts, {});
  // One page goes wide, narrow and wide again, so the split is made, removed and made anew. A
  // single scroll area each time shows that the previous column was deleted.
  for (const int width : {1100, 400, 760}) {
    page.resize(width, 720);
    page.show();
    QApplication::processEvents();
    const QList<QScrollArea*> scrolls = page.findChildren<QScrollArea*>();
    ASSERT_EQ(scrolls.size(), 1) << width;
    EXPECT_FALSE(scrolls[0]->isAncestorOf(page.button())) << width;
  }
}

// The terms line, the button and the legal links stay inside the page at every size and
// language; the texts above them scroll when they do not fit.
TEST(ConsentPageTest, ActionsStayOnTheWindowInEveryLanguageAndSize) {
  kit::applyDarkTheme();
  Services services;
  for (const char* lang : {"en", "ar", "ja"}) {
    // std::get throws when the lookup did not give texts, which fails the test at once.
    const auto texts = std::get<l10n::AppLocalizations>(l10n::lookupAppLocalizations(l10n::Locale::parse(lang)));
    QApplication::setLayoutDirection(std::string_view(lang) == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
    for (const QSize size : {QSize(1100, 720), QSize(760, 720), QSize(400, 600)}) {
      ConsentCubit cubit(false, services, [](const QString&) {});
      ConsentPage page(cubit, texts, {});
      // Lets Qt lay the page out and count it as shown without putting a window on the screen.
      page.setAttribute(Qt::WA_DontShowOnScreen);
      page.resize(size);
      page.show();
      QApplication::processEvents();
      // The button sits several widgets deep, so its corner is mapped into page coordinates before
      // the rectangles are compared.
      const QRect button(page.button()->mapTo(&page, QPoint(0, 0)), page.button()->size());
      EXPECT_TRUE(page.rect().contains(button))
          << lang << " " << size.width() << "x" << size.height() << ": " << button.y() << "+" << button.height();
      EXPECT_TRUE(page.button()->isVisibleTo(&page)) << lang << " " << size.width();
      // Nothing in a scroll view hides it.
      for (const QScrollArea* scroll : page.findChildren<QScrollArea*>()) {
        EXPECT_FALSE(scroll->isAncestorOf(page.button())) << lang << " " << size.width();
      }
    }
  }
  // The direction belongs to the whole application and would carry over into later tests.
  QApplication::setLayoutDirection(Qt::LeftToRight);
}

}  // namespace
}  // namespace orv::ui::consent
