#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "ui/core/state_holder.h"
#include "ui/features/update/update_cubits.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/widgets/buttons.h"

namespace orv::ui::update {

// The page a required update leads to: texts and one button to the store;
// narrow below 720 px, split with the logo from there.
class UpdateRequiredPage final : public QWidget {
  Q_OBJECT
 public:
  UpdateRequiredPage(UpdateRequiredCubit& cubit, const l10n::AppLocalizations& texts, QWidget* parent = nullptr);
  kit::PrimaryButton* button() const { return button_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void build(bool wide);
  UpdateRequiredCubit& cubit_;
  const l10n::AppLocalizations& texts_;
  QWidget* background_;
  QPointer<QWidget> content_;
  QPointer<kit::PrimaryButton> button_;
  std::optional<bool> built_wide_;
  Subscription subscription_;
};

// The optional update's popup; `done` gets true for Update, false for Not now,
// none when dismissed otherwise.
void showUpdateAvailablePopup(QWidget* context, const l10n::AppLocalizations& texts,
                              std::function<void(std::optional<bool>)> done);

}  // namespace orv::ui::update
