#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "ui/core/state_holder.h"
#include "ui/features/consent/consent_cubit.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/widgets/layout_widgets.h"

namespace orv::ui::kit {
class PrimaryButton;
}

namespace orv::ui::consent {

// The user agreement: texts, the accept (or close) button and the legal links;
// narrow below 720 px, split with the logo from there.
class ConsentPage final : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> close;                // read-only copy: pop the page
    std::function<void(ConsentExit)> navigate;  // replace the location once the exit is set
  };
  ConsentPage(ConsentCubit& cubit, const l10n::AppLocalizations& texts, Actions actions, QWidget* parent = nullptr);
  kit::PrimaryButton* button() const { return button_; }
  kit::ScrollColumn* column() const { return column_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void place();
  void arrange(bool wide);
  ConsentCubit& cubit_;
  Actions actions_;
  QWidget* background_;
  QWidget* logo_;
  QPointer<QWidget> split_;
  QWidget* content_;
  QWidget* texts_block_;
  QWidget* actions_block_;
  QPointer<kit::ScrollColumn> column_;
  bool arranged_wide_ = false;
  kit::PrimaryButton* button_;
  Subscription subscription_;
};

}  // namespace orv::ui::consent
