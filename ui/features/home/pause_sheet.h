#pragma once

#include <QPointer>
#include <QWidget>
#include <array>
#include <chrono>
#include <functional>
#include <optional>

#include "ui/core/async.h"
#include "ui/l10n/app_localizations.h"

class QVBoxLayout;

namespace orv::ui::kit {
class PopupRoute;
}

namespace orv::ui::home {

using PauseChoice = std::function<void(std::optional<std::chrono::minutes>)>;

// What the sheet offers, in its order.
inline constexpr std::array<std::chrono::minutes, 3> kPauseChoices{std::chrono::minutes(5), std::chrono::minutes(15),
                                                                   std::chrono::minutes(60)};

// A choice's row title: whole hours from an hour on, else minutes.
QString pauseRowTitle(const l10n::AppLocalizations& texts, std::chrono::minutes duration);

// The content of the pause sheet: a row per duration and a cancel link. `on_choice`
// gets the tapped duration, or none for cancel.
class PauseSheet : public QWidget {
  Q_OBJECT
 public:
  PauseSheet(const l10n::AppLocalizations& texts, bool kill_switch, PauseChoice on_choice, QWidget* parent = nullptr);
  QString message() const { return message_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {392, heightForWidth(392)}; }

 private:
  QString message_;
  QVBoxLayout* layout_;
};

// Opens the sheet over context's window (a card on wide windows); `done` gets the
// chosen duration, or none when the sheet was cancelled or dismissed.
kit::PopupRoute* showPauseSheet(QWidget* context, const l10n::AppLocalizations& texts, bool kill_switch,
                                PauseChoice done);

// The home page's long-press action: reads the kill-switch setting, opens the sheet
// while the page still stands, and asks for a pause of the chosen duration.
struct PauseHooks {
  std::function<Task<bool>()> kill_switch_on;
  std::function<Task<>(std::chrono::minutes)> pause;
};
Task<> pauseFromHome(QPointer<QWidget> page, const l10n::AppLocalizations& texts, PauseHooks hooks);

}  // namespace orv::ui::home
