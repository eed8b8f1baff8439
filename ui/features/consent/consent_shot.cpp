// consent_shot DIR [LANG]: writes the agreement page, narrow and wide.
#include <QApplication>
#include <QDir>
#include <cstdio>

#include "ui/core/theme/theme.h"
#include "ui/features/consent/consent_page.h"
#include "ui/l10n/lookup.h"
#include "ui/shared/widgets/background.h"

using namespace orv::ui;

namespace {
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
  for (const QSize size : {QSize(400, 800), QSize(1100, 720)}) {
    consent::ConsentCubit cubit(false, services, [](const QString&) {});
    consent::ConsentPage page(cubit, texts, {});
    page.setAttribute(Qt::WA_DontShowOnScreen);
    page.resize(size);
    page.show();
    if (auto* bg = page.findChild<kit::AuthBackground*>()) {
      bg->drift().pause();
      bg->drift().setCurrentTime(6600);
    }
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    const QString file = QStringLiteral("%1/consent_%2_%3.png").arg(dir).arg(size.width()).arg(lang);
    if (!page.grab().save(file)) return 1;
    std::printf("%s\n", qPrintable(file));
  }
  return 0;
}
