#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/core/clock.h"
#include "ui/core/state_holder.h"
#include "ui/features/settings/rate_holder.h"
#include "ui/l10n/app_localizations.h"

class QVBoxLayout;

namespace orv::ui::settings {

// The content of the rating sheet. `on_close` closes the sheet; it is called
// by "not now" and 1.5 s after a rating was submitted.
class RateAppSheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kCloseDelay{1500};

  RateAppSheet(RateHolder& holder, const l10n::AppLocalizations& texts, Clock& clock, std::function<void()> on_close,
               QWidget* parent = nullptr);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {440, heightForWidth(440)}; }

 private:
  void rebuild(const RateAppState& state);

  RateHolder& holder_;
  const l10n::AppLocalizations& texts_;
  Clock& clock_;
  std::function<void()> on_close_;
  QVBoxLayout* layout_ = nullptr;
  QPointer<QWidget> body_;
  std::unique_ptr<Clock::Timer> close_timer_;
  Subscription subscription_;
};

}  // namespace orv::ui::settings
