#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/app_language.h"
#include "ui/core/clock.h"
#include "ui/core/platform.h"
#include "ui/core/state_holder.h"
#include "ui/features/settings/protocol_holder.h"
#include "ui/features/settings/rate_holder.h"
#include "ui/features/settings/settings_holder.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/account/account_cubit.h"

class QScrollArea;

namespace orv::ui::kit {
class SwitchRow;
}  // namespace orv::ui::kit

namespace orv::ui::settings {

// The short note that slides in at the top of the page for three seconds.
class SettingsToast : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kShownFor{3000};

  explicit SettingsToast(Clock& clock, QWidget* parent = nullptr);
  // A new text replaces the shown one and restarts the three seconds.
  void showText(const QString& text);
  const std::optional<QString>& text() const { return text_; }
  // Places the toast in its parent's top area.
  void place();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void hideText();
  void frost();

  Clock& clock_;
  QImage backdrop_;
  std::optional<QString> text_;
  QString painted_;  // kept while sliding out
  std::unique_ptr<Clock::Timer> timer_;
  QVariantAnimation slide_;
  QVariantAnimation fade_;
};

// Where the settings page leads, and what it makes for its popups. The
// holders and ports outlive the page; the page closes the settings holder
// when it goes.
struct SettingsPageDeps {
  SettingsHolder& holder;
  StateHolder<AccountState>& account;
  AccountActionsPort& account_actions;
  const l10n::AppLocalizations& texts;
  Clock& clock;
  // Pushes a location; on_closed runs once that page has been popped.
  std::function<void(const QString& location, std::function<void()> on_closed)> push;
  // A new holder for each opening of the protocol popup and of the rating sheet.
  std::function<std::unique_ptr<ProtocolHolder>()> new_protocol_holder;
  std::function<std::unique_ptr<RateHolder>()> new_rate_holder;
  AppPlatform platform = kAppPlatform;
};

// The settings tab: account, connection, general and about groups, the
// account actions, and the popups and toast the holder's requests ask for.
class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsPage(SettingsPageDeps deps, QWidget* parent = nullptr);
  ~SettingsPage() override;

  bool wideLayout() const { return wide_; }
  SettingsToast* toast() const { return toast_; }
  // The toast's text, or none; also what tests read.
  void showToast(const QString& text) { toast_->showText(text); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent* event) override;

 private:
  QString shapeKey() const;
  void refresh(bool force);
  QWidget* buildContent();
  QWidget* accountSection();
  QWidget* connectionGroup();
  QWidget* generalGroup();
  QWidget* aboutGroup();
  QWidget* accountActions();
  QString header(const QString& text) const;
  void onSettings(const SettingsState& before, const SettingsState& now);
  void openProtocol();
  void openRateSheet();
  void logOut();
  void deleteAccount();
  void showSupportCopied();

  SettingsPageDeps d_;
  AppLanguage language_;
  AppHaptics haptics_;
  QScrollArea* scroll_ = nullptr;
  SettingsToast* toast_ = nullptr;
  bool wide_ = false;
  bool entered_ = false;
  QString shape_;
  QPointer<kit::SwitchRow> kill_switch_row_;
  QPointer<kit::SwitchRow> auto_connect_row_;
  QPointer<kit::SwitchRow> notifications_row_;
  bool was_active_ = true;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  Subscription settings_sub_;
  Subscription account_sub_;
  QMetaObject::Connection lifecycle_;
};

}  // namespace orv::ui::settings
