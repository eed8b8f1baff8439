#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <array>

#include "ui/core/state_holder.h"
#include "ui/core/theme/text.h"
#include "ui/features/settings/protocol_holder.h"
#include "ui/l10n/app_localizations.h"

namespace orv::ui::kit {
class ListRow;
class SelectionMark;
}  // namespace orv::ui::kit

namespace orv::ui::settings {

// The display text of a protocol.
QString protocolTitle(const l10n::AppLocalizations& texts, VpnProtocol protocol);

// A painted block of plain text that wraps to the width it is given.
class TextView : public QWidget {
  Q_OBJECT
 public:
  TextView(QString text, const kit::TextStyle& style, kit::TextOptions options = {}, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  kit::TextBlock block_;
};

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
