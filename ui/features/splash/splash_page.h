#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "ui/core/state_holder.h"
#include "ui/features/splash/splash_cubit.h"
#include "ui/l10n/app_localizations.h"

namespace orv::ui::splash {

// The first page: the logo and the product's name on the living background while
// the holder runs the start-up, then one navigation to where it decided. Nothing
// on it takes input.
class SplashPage final : public QWidget {
  Q_OBJECT
 public:
  // `navigate` replaces the location with routeOf(destination). The page starts
  // the holder's onInit at once and closes the holder when it goes away; the
  // running start-up keeps the holder alive to its end, so its decision is still
  // logged, but then nothing navigates.
  SplashPage(std::shared_ptr<SplashCubit> cubit, const l10n::AppLocalizations& texts,
             std::function<void(SplashDestination)> navigate, QWidget* parent = nullptr);
  ~SplashPage() override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  std::shared_ptr<SplashCubit> cubit_;
  std::function<void(SplashDestination)> navigate_;
  QString name_;
  QWidget* background_;
  QWidget* logo_;
  QWidget* name_widget_;
  Subscription subscription_;
};

}  // namespace orv::ui::splash
