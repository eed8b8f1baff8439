// onboarding_shot DIR [LANG]: writes the splash, the welcome page and the three
// onboarding pages, narrow (400 px), just wide (720 px) and wide (1100 px).
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include "ui/core/clock.h"
#include "ui/core/theme/theme.h"
#include "ui/features/onboarding/illustrations.h"
#include "ui/features/onboarding/onboarding_pages.h"
#include "ui/features/onboarding/slide_to_start.h"
#include "ui/features/splash/splash_page.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/dial.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/shot/shot.h"

using namespace orv::ui;

namespace {

class Idle final : public onboarding::OnboardingServices {
 public:
  Task<Result<>> completeOnboarding() override { co_return kOk; }
  void trackStep(int) override {}
  void trackFinish(const QString&) override {}
};

void stopAt(QVariantAnimation& anim, int ms) {
  if (anim.state() == QAbstractAnimation::Running) anim.pause();
  anim.setCurrentTime(ms);
}

// Stops every moving part at a fixed moment, so two runs give the same picture.
void freeze(QWidget& page) {
  for (auto* bg : page.findChildren<kit::AuthBackground*>()) {
    stopAt(bg->drift(), 6600);
  }
  for (auto* dial : page.findChildren<kit::VaultDial*>()) {
    stopAt(dial->driver(), 2400);
  }
  for (auto* servers : page.findChildren<onboarding::ServersIllustration*>()) {
    stopAt(servers->cycle(), 300);
  }
  for (auto* power : page.findChildren<onboarding::PowerIllustration*>()) {
    stopAt(power->pulseAnimation(), 700);
  }
}

// Lets the page settle: every turn, fade and spring runs to its end (the longest
// takes 600 ms), then the looping parts stop at a fixed moment.
void settle(QWidget& page) {
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 800) {
    QApplication::processEvents();
    QThread::msleep(10);
  }
  freeze(page);
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  kit::loadFonts();
  kit::loadIconFont();
  const auto run = shot::startShots(argc, argv, "onboarding_shot DIR [LANG]");
  if (!run) return 2;
  const auto& [dir, lang, texts] = *run;

  Idle services;
  FakeClock clock;
  for (const QSize size : {QSize(400, 800), QSize(720, 640), QSize(760, 720), QSize(1100, 720)}) {
    const QString tail = QStringLiteral("%1_%2.png").arg(size.width()).arg(lang);
    {
      auto cubit = std::make_shared<splash::SplashCubit>(
          clock, []() -> Task<splash::SplashSnapshot> { co_return splash::SplashSnapshot{}; },
          std::chrono::milliseconds(1500), []() -> Task<bool> { co_return false; }, [](const QString&) {});
      splash::SplashPage page(cubit, texts, {});
      shot::showOffScreen(page, size);
      settle(page);
      if (!shot::saveShot(page, QStringLiteral("%1/splash_%2").arg(dir, tail))) return 1;
      clock.advance(std::chrono::seconds(2));  // let the start-up end, as it would
    }
    {
      onboarding::WelcomePage page(texts, true, {});
      shot::showOffScreen(page, size);
      settle(page);
      if (!shot::saveShot(page, QStringLiteral("%1/welcome_%2").arg(dir, tail))) return 1;
    }
    {
      onboarding::OnboardingCubit cubit(services, [](const QString&) {});
      onboarding::OnboardingPage page(cubit, texts, {});
      shot::showOffScreen(page, size);
      for (int step = 0; step < onboarding::kOnboardingPages; ++step) {
        cubit.goTo(step);
        settle(page);
        if (!shot::saveShot(page, QStringLiteral("%1/onboarding%2_%3").arg(dir).arg(step + 1).arg(tail))) return 1;
      }
      // The slide half way, to show the label fading under the knob.
      if (auto* slide = page.findChild<onboarding::SlideToStart*>()) {
        const QPointF knob = slide->knobRect().center();
        const double dir_sign = slide->isRightToLeft() ? -1 : 1;
        QMouseEvent press(QEvent::MouseButtonPress, knob, slide->mapToGlobal(knob), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(slide, &press);
        const QPointF to = knob + QPointF(dir_sign * slide->model().travel() * 0.5, 0);
        QMouseEvent move(QEvent::MouseMove, to, slide->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(slide, &move);
        settle(page);
        if (!shot::saveShot(page, QStringLiteral("%1/onboarding3_sliding_%2").arg(dir, tail))) return 1;
      }
    }
  }
  return 0;
}
