// consent_shot DIR [LANG]: writes the agreement page, narrow and wide.
#include <QApplication>

#include "ui/core/theme/theme.h"
#include "ui/features/consent/consent_page.h"
#include "ui/shared/widgets/shot/shot.h"

using namespace orv::ui;

namespace {
// Does nothing and reports success, because the shots only need a page to draw; the button is not
// pressed here.
class Idle final : public consent::ConsentServices {
 public:
  Task<Result<>> acceptConsent() override { co_return kOk; }
  void trackConsentAccepted() override {}
  void scheduleTrackingRequest() override {}
  bool hasPendingLogIn() const override { return false; }
  bool accountsEnabled() const override { return true; }
  void openTermsOfUse() override {}
  void openPrivacyPolicy() override {}
};
}  // namespace

// Returns 2 when startShots() gives no run, 1 at the first picture that cannot be saved and 0 when
// all were written.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const auto run = shot::startShots(argc, argv, "consent_shot DIR [LANG]");
  if (!run) return 2;
  const auto& [dir, lang, texts] = *run;
  Idle services;
  // Two sizes below the page's 720 px limit and two above it, so both forms are drawn.
  for (const QSize size : {QSize(400, 800), QSize(400, 600), QSize(760, 720), QSize(1100, 720)}) {
    consent::ConsentCubit cubit(false, services, [](const QString&) {});
    consent::ConsentPage page(cubit, texts, {});
    shot::showOffScreen(page, size);
    shot::holdBackdrop(page);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    // For 400 by 800 and en the name is consent_400x800_en.png inside dir.
    if (!shot::saveShot(
            page, QStringLiteral("%1/consent_%2x%3_%4.png").arg(dir).arg(size.width()).arg(size.height()).arg(lang)))
      return 1;
  }
  return 0;
}
