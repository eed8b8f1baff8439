/*
 * Builds the trusted networks page: a fixed title part in a scroll area and a body that is
 * replaced as a whole on each state. Taps start coroutines on the holder, and the page changes
 * only when the holder emits the result. The same listener compares the failure flag before and
 * after an emission to decide when to show the popup.
 */
#include "ui/features/settings/trusted_networks_view.h"

#include <QPainter>
#include <QVBoxLayout>

#include "ui/features/settings/sub_page.h"
#include "ui/features/settings/text_view.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::settings {

namespace {

constexpr QRgb kAmber = 0xFFFFCC4D;
// Material Icons "wifi": the kit's list has only its crossed-out and locked forms.
constexpr auto kWifi = static_cast<kit::Icon>(0xe63e);
// Material Icons "remove_circle_outline"; the kit has only the filled one.
constexpr auto kRemoveCircleOutline = static_cast<kit::Icon>(0xe15d);

// The red remove mark at the end of a row.
class RemoveButton final : public kit::Pressable {
 public:
  RemoveButton(const QString& label, kit::Action on_tap) {
    setPressedScale(0.97);
    setOnTap(std::move(on_tap));
    setAccessibleName(label);
    setAccessibleRole(QAccessible::Button);
    setFixedSize(28, 28);
  }

 protected:
  void paintContent(QPainter& painter) override {
    kit::paintIcon(painter, kRemoveCircleOutline, QRectF(rect()), 20, kit::colors::kError);
  }
};

TextView* note(const QString& text, QRgb color) { return new TextView(text, {13, 400, 1.35, color}); }

}  // namespace

TrustedNetworksPage::TrustedNetworksPage(TrustedNetworksHolder& holder, const l10n::AppLocalizations& texts,
                                         std::function<void()> on_back, QWidget* parent)
    : QWidget(parent), holder_(holder), texts_(texts) {
  auto* column = new QWidget;
  QVBoxLayout* l = beginSubPage(column, texts.commonBack(), std::move(on_back));
  l->addWidget(new TextView(texts.trustedTitle(), {34, 700, 1.2, kit::colors::kPrimaryText}));
  l->addSpacing(8);
  l->addWidget(new TextView(texts.trustedSubtitle(), {15, 400, 1.35, kit::colors::kTertiaryText}));
  // A separate layout for the body lets rebuild swap it while the title and the stretch stay in
  // place.
  body_layout_ = new QVBoxLayout;
  body_layout_->setContentsMargins(0, 0, 0, 0);
  l->addLayout(body_layout_);
  l->addStretch(1);

  fillWithScroll(this, column, 460);

  // The page may open on a holder that has already loaded, so the current state is drawn without
  // waiting for an emission.
  rebuild(holder.state());
  subscription_ = holder.listen([this](const TrustedNetworksState& before, const TrustedNetworksState& now) {
    rebuild(now);
    // Only the step from false to true counts, so states emitted with the flag still set open no
    // further popup.
    if (!before.save_failed && now.save_failed) showSaveFailed();
  });
}

void TrustedNetworksPage::rebuild(const TrustedNetworksState& state) {
  QVBoxLayout* l = freshBody(body_layout_, body_);
  // Before the load the settings are only defaults, so the auto-protect note waits for is_loaded.
  if (state.is_loaded && !state.settings.enabled) {
    l->addSpacing(16);
    l->addWidget(note(texts_.trustedAutoProtectOff(), kAmber));
  }
  l->addSpacing(20);
  // This branch returns early, so it has to add the body to the layout itself.
  if (!state.is_loaded) {
    addLoadingSpinner(l);
    body_layout_->addWidget(body_);
    return;
  }
  // There are three cases: a known network not yet on the list gets the button, an unknown one
  // gets a note, and one already on the list gets neither.
  if (state.canAddCurrent()) {
    auto* add = new kit::PrimaryButton(texts_.trustedAddCurrent(*state.current_wifi));
    TrustedNetworksHolder* h = &holder_;
    add->setOnPressed([h] { spawnDetached(QStringLiteral("TrustedNetworksCubit.addCurrent"), h->addCurrent()); });
    // A running removal sets is_saving too, which matches addCurrent: it does nothing while a save
    // runs.
    add->setLoading(state.is_saving);
    l->addWidget(add);
  } else if (!state.current_wifi) {
    l->addWidget(note(texts_.trustedCurrentUnknown(), kit::colors::kTertiaryText));
  }
  l->addSpacing(20);
  if (state.settings.trusted.isEmpty()) {
    l->addWidget(new kit::EmptyState(kWifi, texts_.trustedEmptyTitle()));
  } else {
    auto* group = new kit::ListGroup(std::nullopt);
    for (const QString& name : state.settings.trusted) {
      // Network names are the user's data: the row paints them as plain text.
      auto* row = new kit::ListRow(name);
      row->setTitleFromContent(true);
      row->setLeading(kit::IconTile::small(kWifi));
      row->setShowChevron(false);
      row->setTitleColor(kit::colors::kPrimaryText);
      TrustedNetworksHolder* h = &holder_;
      // The lambda owns a copy of the name and remove takes it by value, so the coroutine does not
      // depend on this row, which the rebuild replaces.
      row->setTrailing(new RemoveButton(texts_.trustedRemove(name), [h, name] {
        spawnDetached(QStringLiteral("TrustedNetworksCubit.remove"), h->remove(name));
      }));
      group->addRow(row);
    }
    l->addWidget(group);
  }
  l->addSpacing(12);
  l->addWidget(note(texts_.trustedAppliesNote(), kit::colors::kTertiaryText));
  body_layout_->addWidget(body_);
}

void TrustedNetworksPage::showSaveFailed() {
  // Clearing the flag first makes a later refusal a step from false to true again, which is what
  // the listener looks for.
  holder_.saveFailureShown();
  auto* close = new kit::PrimaryButton(texts_.commonClose());
  close->setCompact(true);
  auto* popup = new kit::AppPopup({.title = texts_.trustedSaveFailedTitle(),
                                   .message = texts_.trustedSaveFailedMessage(),
                                   .leading = kit::IconTile::popup(kit::Icon::kWifiLock),
                                   .actions = {close},
                                   .width = 316});
  // The popup may be gone by the time of a press; a QPointer turns null once its object is
  // destroyed.
  QPointer<kit::AppPopup> weak = popup;
  close->setOnPressed([weak] {
    if (weak) weak->close(std::nullopt);
  });
  kit::AppPopup::show(this, popup);
}

void TrustedNetworksPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(kit::colors::kPageBackground));
}

}  // namespace orv::ui::settings
