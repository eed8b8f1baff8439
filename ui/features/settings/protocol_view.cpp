/*
 * Builds the VPN protocol list and the settings page around it. A tap on a row does not move the
 * mark itself: it asks the ProtocolHolder to select, and the marks follow when the holder reports
 * a new state to showSelected. Rows, marks and texts are tied together by the order of kProtocols.
 */
#include "ui/features/settings/protocol_view.h"

#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "ui/features/settings/sub_page.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/rows.h"

namespace orv::ui::settings {

namespace {
// marks_ in the header has the same length and is indexed in step with this array, so a new
// protocol means growing both and adding a case to the two text functions.
constexpr std::array<VpnProtocol, 4> kProtocols = {VpnProtocol::kAutomatic, VpnProtocol::kWireGuard,
                                                   VpnProtocol::kIkev2, VpnProtocol::kOpenVpn};

QString protocolDescription(const l10n::AppLocalizations& texts, VpnProtocol protocol) {
  switch (protocol) {
    case VpnProtocol::kAutomatic:
      return texts.protocolAutomaticDescription();
    case VpnProtocol::kWireGuard:
      return texts.protocolWireGuardDescription();
    case VpnProtocol::kIkev2:
      return texts.protocolIkev2Description();
    case VpnProtocol::kOpenVpn:
      return texts.protocolOpenVpnDescription();
  }
  // Reached only by a value with no case above, which then shows as empty text. Leaving out a
  // default lets compilers that check enum switches report a missing case.
  return {};
}
}  // namespace

QString protocolTitle(const l10n::AppLocalizations& texts, VpnProtocol protocol) {
  switch (protocol) {
    case VpnProtocol::kAutomatic:
      return texts.protocolAutomatic();
    case VpnProtocol::kWireGuard:
      return texts.protocolWireGuard();
    case VpnProtocol::kIkev2:
      return texts.protocolIkev2();
    case VpnProtocol::kOpenVpn:
      return texts.protocolOpenVpn();
  }
  return {};
}

ProtocolOptions::ProtocolOptions(ProtocolHolder& holder, const l10n::AppLocalizations& texts, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* group = new kit::ListGroup(std::nullopt);
  for (size_t i = 0; i < kProtocols.size(); ++i) {
    const VpnProtocol protocol = kProtocols[i];
    auto* row = new kit::ListRow(protocolTitle(texts, protocol));
    row->setSubtitle(protocolDescription(texts, protocol));
    // Set from the present state, so the list is right before any later change arrives.
    auto* mark = new kit::SelectionMark(holder.state().selected == protocol);
    marks_[i] = mark;
    row->setTrailing(mark);
    row->setShowChevron(false);
    row->setTitleColor(kit::colors::kPrimaryText);
    // The tap handler keeps just the holder's address, so the holder must outlive the rows.
    ProtocolHolder* h = &holder;
    row->setOnRowTap([h, protocol] { spawnDetached(QStringLiteral("ProtocolCubit.select"), h->select(protocol)); });
    group->addRow(row);
  }
  layout->addWidget(group);
  subscription_ = holder.listen([this](const ProtocolState&, const ProtocolState& now) { showSelected(now.selected); });
}

void ProtocolOptions::showSelected(VpnProtocol selected) {
  for (size_t i = 0; i < kProtocols.size(); ++i) {
    // QPointer turns null once Qt has deleted a mark, and such a mark is skipped. With kIkev2
    // selected, index 2 gets true and the other three false.
    if (marks_[i]) marks_[i]->setSelected(kProtocols[i] == selected);
  }
}

ProtocolPage::ProtocolPage(ProtocolHolder& holder, const l10n::AppLocalizations& texts, std::function<void()> on_back,
                           QWidget* parent)
    : QWidget(parent) {
  auto* column = new QWidget;
  QVBoxLayout* l = beginSubPage(column, texts.commonBack(), std::move(on_back));
  l->addWidget(subPageHeading(texts.protocolTitle(), texts.protocolSubtitle()));
  l->addSpacing(24);
  l->addWidget(new ProtocolOptions(holder, texts));
  // Takes up the spare height, so the heading and list stay at the top.
  l->addStretch(1);
  fillWithScroll(this, column, 560);
}

void ProtocolPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(kit::colors::kPageBackground));
}

}  // namespace orv::ui::settings
