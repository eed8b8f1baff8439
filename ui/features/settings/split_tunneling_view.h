#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "ui/core/state_holder.h"
#include "ui/features/settings/split_tunneling_holder.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/widgets/rows.h"

class QVBoxLayout;

namespace orv::ui::kit {
class SearchField;
}  // namespace orv::ui::kit

namespace orv::ui::settings {

// One application with its switch; on means it bypasses the tunnel.
class AppToggleRow : public kit::SwitchRow {
  Q_OBJECT
 public:
  AppToggleRow(const InstalledApp& app, bool is_excluded, kit::Toggle on_changed, QWidget* parent = nullptr);
  const QString& appId() const { return id_; }

 private:
  QString id_;
};

// The page of applications that bypass the tunnel: search, list and the
// note that changes apply on the next connection.
class SplitTunnelingPage : public QWidget {
  Q_OBJECT
 public:
  SplitTunnelingPage(SplitTunnelingHolder& holder, const l10n::AppLocalizations& texts, std::function<void()> on_back,
                     QWidget* parent = nullptr);
  kit::SearchField* searchField() const { return search_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void rebuild(const SplitTunnelingState& state);

  SplitTunnelingHolder& holder_;
  const l10n::AppLocalizations& texts_;
  kit::SearchField* search_ = nullptr;
  QVBoxLayout* body_layout_ = nullptr;
  QPointer<QWidget> body_;
  Subscription subscription_;
};

}  // namespace orv::ui::settings
