#include "ui/features/consent/consent_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>

#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/layout_widgets.h"

namespace orv::ui::consent {
namespace {

class Services final : public ConsentServices {
 public:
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
    for (const QScrollBar* bar : page.findChildren<QScrollBar*>()) {
      EXPECT_TRUE(!bar->isVisible() || qobject_cast<const kit::ScrollBar*>(bar)) << size.width();
    }
  }
}

// Wide, the texts and the actions are one column that scrolls whole, 32 px apart;
// narrow, only the upper part scrolls and the actions stay under it.
TEST(ConsentPageTest, WideScrollsOneColumnNarrowKeepsTheActions) {
  const auto texts = l10n::englishAppLocalizations();
  Services services;
  ConsentCubit cubit(false, services, [](const QString&) {});
  ConsentPage page(cubit, texts, {});
  for (const int width : {1100, 400, 760}) {
    page.resize(width, 720);
    page.show();
    QApplication::processEvents();
    const QList<QScrollArea*> scrolls = page.findChildren<QScrollArea*>();
    ASSERT_EQ(scrolls.size(), 1) << width;
    EXPECT_EQ(scrolls[0]->isAncestorOf(page.button()), width >= 720) << width;
  }
}

}  // namespace
}  // namespace orv::ui::consent
