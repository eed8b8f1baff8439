/*
 * Builds the page for a required update and the popup for an optional one. The page rebuilds its
 * content when its width crosses 720 and otherwise only resizes it; a tap starts the cubit's
 * update(), and the state that comes back drives the button's loading look. The popup turns its
 * two buttons into a result and passes it on when it closes.
 */
#include "ui/features/update/update_pages.h"

#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::update {

UpdateRequiredPage::UpdateRequiredPage(UpdateRequiredCubit& cubit, const l10n::AppLocalizations& texts, QWidget* parent)
    : QWidget(parent), cubit_(cubit), texts_(texts) {
  background_ = new kit::AuthBackground(this);
  // The listener looks the button up through button_ on each change, because a rebuild replaces
  // it.
  subscription_ = cubit_.listen([this](const UpdateRequiredState&, const UpdateRequiredState& s) {
    if (button_) button_->setLoading(s.is_opening);
  });
  build(false);
}

void UpdateRequiredPage::build(bool wide) {
  // built_wide_ starts empty, so the first call always builds; after that, resizing from 800 to
  // 900 keeps the same widgets.
  if (built_wide_ == wide) return;
  built_wide_ = wide;
  // Deletes the old button along with its parent. Both members are QPointers, so they turn null
  // instead of dangling.
  delete content_;

  auto* texts_block = new QWidget;
  auto* t = new QVBoxLayout(texts_block);
  t->setContentsMargins(0, 0, 0, 0);
  t->setSpacing(0);
  t->addWidget(new kit::WrappedText(texts_.updateRequiredTitle(), {28, 700, 1.2, kit::colors::kPrimaryText}));
  t->addSpacing(12);
  t->addWidget(new kit::WrappedText(texts_.updateRequiredMessage(), {16, 400, 1.35, kit::colors::kSecondaryText}));

  button_ = new kit::PrimaryButton(texts_.updateAction());
  // A rebuild during an attempt brings no state change, so the new button has to read the current
  // state itself.
  button_->setLoading(cubit_.state().is_opening);
  button_->setOnPressed([this] { spawnDetached(QStringLiteral("update required"), cubit_.update()); });

  auto* column_widget = new QWidget;
  auto* column = new QVBoxLayout(column_widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addStretch(1);
  if (wide) {
    column->addWidget(texts_block);
    column->addSpacing(48);
    column->addWidget(button_);
    column->addStretch(1);
    content_ = new kit::SplitLayout(new kit::AppLogo(240), column_widget, this);
  } else {
    column->addWidget(new kit::AppLogo(80), 0, Qt::AlignHCenter);
    column->addSpacing(24);
    column->addWidget(texts_block);
    column->addStretch(1);
    column->addWidget(button_);
    column->addSpacing(16);
    // Replaces the zero margins set above; only the narrow form needs space at the sides.
    column->setContentsMargins(24, 0, 24, 0);
    content_ = new kit::ReadableWidth(column_widget, 460, this);
  }
  content_->setGeometry(rect());
  content_->show();
}

void UpdateRequiredPage::resizeEvent(QResizeEvent*) {
  background_->setGeometry(rect());
  // Builds first, so the geometry below is set on the content that stays.
  build(width() >= 720);
  content_->setGeometry(rect());
}

void showUpdateAvailablePopup(QWidget* context, const l10n::AppLocalizations& texts,
                              std::function<void(std::optional<bool>)> done) {
  auto* update = new kit::PrimaryButton(texts.updateAction());
  update->setCompact(true);
  auto* later = new kit::SecondaryButton(texts.commonNotNow());
  auto* popup = new kit::AppPopup({.title = texts.updateAvailableTitle(),
                                   .message = texts.updateAvailableMessage(),
                                   .leading = new kit::IconTile(kit::Icon::kSystemUpdate, 0xFFFFFFFF, 56, 26, 18),
                                   .body = nullptr,
                                   .actions = {update, later},
                                   .width = 316});
  // The handlers may run after the popup is gone, and the guard is null by then.
  QPointer<kit::AppPopup> guard(popup);
  update->setOnPressed([guard] {
    if (guard) guard->close(QVariant(true));
  });
  later->setOnPressed([guard] {
    if (guard) guard->close(QVariant(false));
  });
  kit::AppPopup::show(context, popup, [done = std::move(done)](std::optional<QVariant> result) {
    // A button gives true or false; a popup closed without a result gives none. An empty done is
    // allowed.
    if (done) done(result ? std::optional(result->toBool()) : std::nullopt);
  });
}

}  // namespace orv::ui::update
