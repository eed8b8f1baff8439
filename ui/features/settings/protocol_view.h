#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>

#include "ui/core/state_holder.h"
#include "ui/features/settings/protocol_holder.h"
#include "ui/features/settings/text_view.h"
#include "ui/l10n/app_localizations.h"

namespace orv::ui::kit {
class ListRow;
class SelectionMark;
}  // namespace orv::ui::kit

namespace orv::ui::settings {

// The display text of a protocol.
QString protocolTitle(const l10n::AppLocalizations& texts, VpnProtocol protocol);

// The four protocols as a list of choices, following the holder's state.
class ProtocolOptions : public QWidget {
  Q_OBJECT
 public:
  ProtocolOptions(ProtocolHolder& holder, const l10n::AppLocalizations& texts, QWidget* parent = nullptr);

 private:
  void showSelected(VpnProtocol selected);

  std::array<QPointer<kit::SelectionMark>, 4> marks_{};
  Subscription subscription_;
};

// The page of the choice: back button, title, subtitle and the list.
class ProtocolPage : public QWidget {
  Q_OBJECT
 public:
  ProtocolPage(ProtocolHolder& holder, const l10n::AppLocalizations& texts, std::function<void()> on_back,
               QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace orv::ui::settings
