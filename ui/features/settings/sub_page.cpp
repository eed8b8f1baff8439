/*
 * Builds the common frame of the settings sub-pages and exchanges their bodies. A page starts its
 * column with beginSubPage(), adds its own parts and hands the column to fillWithScroll(). For a
 * new state it calls freshBody(), fills the returned layout and adds the body to the slot.
 */
#include "ui/features/settings/sub_page.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/core/theme/theme.h"
#include "ui/features/settings/text_view.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/layout_widgets.h"

namespace orv::ui::settings {

QVBoxLayout* beginSubPage(QWidget* column, const QString& back_label, std::function<void()> on_back) {
  auto* l = new QVBoxLayout(column);
  l->setContentsMargins(16, 8, 16, 32);
  // No automatic spacing: the gaps are added by hand where they are wanted.
  l->setSpacing(0);
  auto* back = new kit::RoundIconButton(kit::Icon::kBack, back_label);
  back->setOnPressed(std::move(on_back));
  l->addWidget(back, 0, Qt::AlignLeading);
  l->addSpacing(20);
  return l;
}

QWidget* subPageHeading(const QString& title, const QString& subtitle) {
  auto* heading = new QWidget;
  auto* hl = new QVBoxLayout(heading);
  hl->setContentsMargins(8, 0, 8, 0);
  hl->setSpacing(8);
  hl->addWidget(new TextView(title, {34, 700, 1.2, kit::colors::kPrimaryText}));
  hl->addWidget(new TextView(subtitle, {15, 400, 1.35, kit::colors::kTertiaryText}));
  return heading;
}

void fillWithScroll(QWidget* page, QWidget* column, int readable_width) {
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the content follow the width of the viewport, up to the readable width.
  scroll->setWidgetResizable(true);
  kit::useKitScrollBar(scroll);
  scroll->setWidget(new kit::ReadableWidth(column, readable_width));
  scroll->viewport()->setAutoFillBackground(false);
  // The page must not have a layout yet, as a QWidget takes only one.
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);
}

QVBoxLayout* freshBody(QVBoxLayout* slot, QPointer<QWidget>& body) {
  // Null on the first call. removeWidget() only ends the layout's hold: the old body stays a child
  // of the page until it is deleted, and without hide() it would still be painted.
  if (body) {
    // Later: a tap inside the old body may be what led here.
    body->hide();
    slot->removeWidget(body);
    body->deleteLater();
  }
  // Has no parent until the caller adds it to the slot.
  auto* fresh = new QWidget;
  body = fresh;
  auto* l = new QVBoxLayout(fresh);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  return l;
}

void addLoadingSpinner(QVBoxLayout* layout) {
  layout->addSpacing(32);
  layout->addWidget(new kit::AppSpinner(kit::colors::kPrimaryText, 18), 0, Qt::AlignHCenter);
  layout->addSpacing(32);
}

}  // namespace orv::ui::settings
