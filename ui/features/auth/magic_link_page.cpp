/*
 * Shows the progress of a link sign-in and, if it fails, a message with a button to the log-in
 * page. States from the holder go through sync(), which swaps the content, shows or hides the
 * button and calls place() to lay both out by hand. A change to signed-in also moves on to the
 * home page.
 */
#include <QVBoxLayout>

#include "ui/features/auth/auth_pages.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/layout.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::auth {
namespace {

namespace colors = kit::colors;

bool failed(const MagicLinkState& s) { return s.status == MagicLinkStatus::kFailed; }

}  // namespace

MagicLinkPage::MagicLinkPage(MagicLinkHolder& holder, AuthPageEnv env, QWidget* parent)
    : QWidget(parent), holder_(holder), env_(std::move(env)) {
  background_ = new kit::AuthBackground(this);
  switcher_ = new kit::KeySafeSwitcher(300, this);
  button_ = new kit::PrimaryButton(env_.texts->loginSubmit(), this);
  button_->setOnPressed([this] { env_.nav.go(QStringLiteral("/login")); });
  // Needs the three widgets above. onInit() comes last, since a link without a token fails before
  // any wait and the listener must already be in place.
  sync(holder_.state());
  subscription_ = holder_.listen([this](const MagicLinkState& previous, const MagicLinkState& current) {
    sync(current);
    if (previous.status != MagicLinkStatus::kSignedIn && current.status == MagicLinkStatus::kSignedIn) {
      env_.nav.go(QStringLiteral("/home"));
    }
  });
  spawnDetached(QStringLiteral("MagicLinkCubit.onInit"), holder_.onInit());
}

bool MagicLinkPage::failedShown() const { return failed(holder_.state()); }

void MagicLinkPage::sync(const MagicLinkState& s) {
  const auto& t = *env_.texts;
  if (failed(s)) {
    auto* view = new QWidget;
    auto* c = new QVBoxLayout(view);
    c->setContentsMargins(0, 0, 0, 0);
    c->setSpacing(0);
    c->addWidget(kit::IconTile::popup(kit::Icon::kLinkOff), 0, Qt::AlignHCenter);
    c->addSpacing(24);
    c->addWidget(new TextView(t.magicLinkFailed(), {22, 600, 1.25, colors::kPrimaryText}));
    switcher_->setChild(QStringLiteral("failed"), view);
  } else {
    // A signed-in state lands here too, so this view stays up until the move to the home page.
    switcher_->setChild(QStringLiteral("signing"), makeSigningInView(t));
  }
  button_->setVisible(failed(s));
  // The new content may have another height, so the layout is redone without waiting for a resize.
  place();
}

void MagicLinkPage::resizeEvent(QResizeEvent*) { place(); }

void MagicLinkPage::place() {
  background_->setGeometry(rect());
  // At most 420 wide and centred: a page 360 wide gives 312 at x 24, a page 1000 wide gives 420 at
  // x 290.
  const int w = std::min(420, std::max(0, width() - 48));
  const int x = (width() - w) / 2;
  QWidget* content = switcher_->current();
  const int content_h = content ? content->heightForWidth(w) : 0;
  const int button_h = button_->sizeHint().height();
  if (!failed(holder_.state())) {
    switcher_->setGeometry(x, std::max(0, (height() - content_h) / 2), w, content_h);
    return;
  }
  if (kit::isWide(width())) {
    // Text and button sit together in the middle of the page.
    const int top = std::max(0, (height() - content_h - 32 - button_h) / 2);
    switcher_->setGeometry(x, top, w, content_h);
    button_->setGeometry(x, top + content_h + 32, w, button_h);
  } else {
    // With a height of 800, a button 48 high and content 100 high, the button goes to 728 and the
    // content is centred above it at 314.
    const int button_y = height() - 24 - button_h;
    switcher_->setGeometry(x, std::max(0, (button_y - content_h) / 2), w, content_h);
    button_->setGeometry(x, button_y, w, button_h);
  }
}

}  // namespace orv::ui::auth
