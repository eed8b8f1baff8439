// update_shot DIR [LANG]: writes the update-required page, narrow and wide, and the offer popup.
#include <QApplication>
#include <QThread>

#include "ui/core/theme/theme.h"
#include "ui/features/update/update_pages.h"
#include "ui/shared/widgets/shot/shot.h"

using namespace orv::ui;

namespace {
// Answers at once and tracks nothing, since the pictures need no real service.
class Idle final : public update::UpdateServices {
 public:
  Task<std::optional<QString>> takeOffer() override { co_return std::nullopt; }
  Task<bool> openStorePage() override { co_return false; }
  void track(const QString&, const QString&) override {}
};
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const auto run = shot::startShots(argc, argv, "update_shot DIR [LANG]");
  // A failed start gives exit code 2 and a picture that cannot be saved gives 1, so a script can
  // tell them apart.
  if (!run) return 2;
  const auto& [dir, lang, texts] = *run;
  Idle services;
  // The widths lie on either side of the page's limit of 720, so both layouts are drawn.
  for (const QSize size : {QSize(400, 760), QSize(1100, 720)}) {
    update::UpdateRequiredCubit cubit(services, [](const QString&) {});
    update::UpdateRequiredPage page(cubit, texts);
    shot::showOffScreen(page, size);
    shot::holdBackdrop(page);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    if (!shot::saveShot(page, QStringLiteral("%1/update_required_%2_%3.png").arg(dir).arg(size.width()).arg(lang))) {
      return 1;
    }
    if (size.width() == 400) {
      update::showUpdateAvailablePopup(&page, texts, {});
      // Twenty rounds of 25ms give the popup's events and timers about half a second before the
      // picture is taken.
      for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QThread::msleep(25);
      }
      // Saved from the page, with the popup shown in its context.
      if (!shot::saveShot(page, QStringLiteral("%1/update_offer_%2.png").arg(dir, lang))) return 1;
    }
  }
  return 0;
}
