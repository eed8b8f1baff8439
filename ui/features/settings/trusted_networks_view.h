#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "ui/core/state_holder.h"
#include "ui/features/settings/trusted_networks_holder.h"
#include "ui/l10n/app_localizations.h"

class QVBoxLayout;

namespace orv::ui::settings {

// The page of trusted Wi-Fi names. Rebuilds its body on every state; opens
// the save-failed popup once per refusal.
class TrustedNetworksPage : public QWidget {
  Q_OBJECT
 public:
  TrustedNetworksPage(TrustedNetworksHolder& holder, const l10n::AppLocalizations& texts, std::function<void()> on_back,
                      QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void rebuild(const TrustedNetworksState& state);
  void showSaveFailed();

  TrustedNetworksHolder& holder_;
  const l10n::AppLocalizations& texts_;
  QVBoxLayout* body_layout_ = nullptr;
  QPointer<QWidget> body_;
  Subscription subscription_;
};

}  // namespace orv::ui::settings
