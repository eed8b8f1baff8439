// update_shot DIR [LANG]: writes the update-required page, narrow and wide, and the offer popup.
#include <QApplication>
#include <QDir>
#include <QThread>
#include <cstdio>

#include "ui/core/theme/theme.h"
#include "ui/features/update/update_pages.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/background.h"

using namespace orv::ui;

namespace {
class Idle final : public update::UpdateServices {
 public:
  Task<std::optional<QString>> takeOffer() override { co_return std::nullopt; }
  Task<bool> openStorePage() override { co_return false; }
  void track(const QString&, const QString&) override {}
};
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  kit::applyDarkTheme();
  if (argc < 2) return 2;
  const QString dir = QString::fromLocal8Bit(argv[1]);
  const QString lang = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("en");
  auto looked_up = l10n::lookupAppLocalizations(l10n::Locale::parse(lang.toStdString()));
  if (!std::holds_alternative<l10n::AppLocalizations>(looked_up)) return 2;
  const auto& texts = std::get<l10n::AppLocalizations>(looked_up);
  if (lang == "ar" || lang == "he") QApplication::setLayoutDirection(Qt::RightToLeft);
  QDir().mkpath(dir);
  Idle services;
  for (const QSize size : {QSize(400, 760), QSize(1100, 720)}) {
    update::UpdateRequiredCubit cubit(services, [](const QString&) {});
    update::UpdateRequiredPage page(cubit, texts);
    page.setAttribute(Qt::WA_DontShowOnScreen);
    page.resize(size);
    page.show();
    if (auto* bg = page.findChild<kit::AuthBackground*>()) {
      bg->drift().pause();
      bg->drift().setCurrentTime(6600);
    }
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    QString file = QStringLiteral("%1/update_required_%2_%3.png").arg(dir).arg(size.width()).arg(lang);
    if (!page.grab().save(file)) return 1;
    std::printf("%s\n", qPrintable(file));
    if (size.width() == 400) {
      update::showUpdateAvailablePopup(&page, texts, {});
      for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QThread::msleep(25);
      }
      file = QStringLiteral("%1/update_offer_%2.png").arg(dir, lang);
      if (!page.grab().save(file)) return 1;
      std::printf("%s\n", qPrintable(file));
    }
  }
  return 0;
}
