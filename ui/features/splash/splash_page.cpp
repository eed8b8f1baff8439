/*
 * Shows a logo and a title while a cubit works out where to go next, then hands that destination
 * to the navigate callback. The constructor subscribes before it starts onInit as a detached task,
 * so a destination emitted early is still seen. The destructor drops the subscription first and
 * closes the cubit after that, so closing it cannot call back into a half-destroyed page.
 */
#include "ui/features/splash/splash_page.h"

#include <QPainter>
#include <cmath>

#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::splash {
namespace {

constexpr kit::TextStyle kName{22, 600, 1.25, kit::colors::kPrimaryText};
constexpr int kLogo = 132;
constexpr int kGap = 20;

// Holds its own reference, so the holder outlives a page that goes away mid-way.
Task<> runOnce(std::shared_ptr<SplashCubit> cubit) { co_await cubit->onInit(); }

class Name final : public QWidget {
 public:
  Name(QString text, QWidget* parent) : QWidget(parent), block_(std::move(text), kName, {.align = Qt::AlignHCenter}) {}
  // Rounds up, so a fractional text height does not cut the last line: 27.5 becomes 28.
  int heightFor(int w) const { return int(std::ceil(block_.heightForWidth(w))); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    block_.paint(p, rect());
  }

 private:
  kit::TextBlock block_;
};

}  // namespace

SplashPage::SplashPage(std::shared_ptr<SplashCubit> cubit, const l10n::AppLocalizations& texts,
                       std::function<void(SplashDestination)> navigate, QWidget* parent)
    : QWidget(parent), cubit_(std::move(cubit)), navigate_(std::move(navigate)), name_(texts.welcomeTitle()) {
  background_ = new kit::AuthBackground(this);
  logo_ = new kit::AppLogo(kLogo, this);
  name_widget_ = new Name(name_, this);
  for (QWidget* w : {background_, logo_, name_widget_}) w->setAttribute(Qt::WA_TransparentForMouseEvents);
  subscription_ = cubit_->listen([this](const SplashState& previous, const SplashState& current) {
    // The comparison with the previous state keeps a later emission of the same destination from
    // navigating twice.
    if (current.destination && current.destination != previous.destination && navigate_) {
      navigate_(*current.destination);
    }
  });
  spawnDetached(QStringLiteral("splash"), runOnce(cubit_));
}

SplashPage::~SplashPage() {
  subscription_ = {};
  cubit_->close();
}

void SplashPage::resizeEvent(QResizeEvent*) {
  background_->setGeometry(rect());
  // The column is the logo and the name at their natural heights, centred; the
  // logo's glow reaches past it.
  auto* name = static_cast<Name*>(name_widget_);
  const int name_h = name->heightFor(width());
  // With a height of 800 and a name 28 high, the column takes 132 + 20 + 28 = 180, so top is 310
  // and the name starts at 462.
  const int top = (height() - (kLogo + kGap + name_h)) / 2;
  const QSize s = logo_->sizeHint();
  // Centres the larger size hint on the middle of the kLogo square, so the column is spaced by 132
  // whatever the glow adds.
  logo_->setGeometry((width() - s.width()) / 2, top + kLogo / 2 - s.height() / 2, s.width(), s.height());
  name->setGeometry(0, top + kLogo + kGap, width(), name_h);
}

}  // namespace orv::ui::splash
