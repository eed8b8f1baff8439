#pragma once

#include <QColor>
#include <QList>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/app/router.h"
#include "ui/core/async.h"
#include "ui/core/platform.h"
#include "ui/core/state_holder.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/account/account_cubit.h"

namespace orv::ui::kit {
class AppTabBar;
class AppSidebar;
}  // namespace orv::ui::kit

namespace orv::ui {

// The connection as the sidebar's block shows it.
enum class ConnectionStatus { kDisconnected, kConnecting, kConnected, kDisconnecting, kFailed };
struct SidebarConnection {
  ConnectionStatus status = ConnectionStatus::kDisconnected;
  // The connection's server, else the selected one; none means the fastest location.
  std::optional<QString> location_name;
  QString country_code;
  bool operator==(const SidebarConnection&) const = default;
};

// The status colour of a connection; these colours carry meaning.
QRgb statusColor(ConnectionStatus status);

// The sidebar's footer: the location and the connection's status (full form),
// or the status dot alone (compact form). Pressing it leads to Home.
class SidebarConnectionStatus : public QWidget {
  Q_OBJECT
 public:
  SidebarConnectionStatus(const l10n::AppLocalizations& texts, std::function<void()> on_tap, QWidget* parent = nullptr);
  void setConnection(const SidebarConnection& connection);
  void setFull(bool full);
  bool full() const { return full_; }
  QString statusText() const;
  QWidget* badge() const { return badge_; }
  QSize sizeHint() const override { return {200, full_ ? 64 : 48}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuildBadge();
  void placeBadge();

  const l10n::AppLocalizations& texts_;
  std::function<void()> on_tap_;
  SidebarConnection connection_;
  bool full_ = true;
  QWidget* badge_ = nullptr;
  QColor dot_;
  QVariantAnimation dot_anim_;
};

// Stacks the tabs' navigators; the current one fades and slides in, the others
// fade out and are hidden once faded, keeping their pages.
class AnimatedBranchContainer : public QWidget {
  Q_OBJECT
 public:
  explicit AnimatedBranchContainer(QWidget* parent = nullptr);
  void setBranch(int index, QWidget* navigator);
  void setCurrent(int index);
  int current() const { return current_; }
  QWidget* branchWidget(int index) const;
  static constexpr int kFadeMs = 420;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  struct Branch {
    QPointer<QWidget> widget;
    double shown = 0;  // 0 faded out, 1 in place
  };
  void place(Branch& branch);

  QList<Branch> branches_;
  int current_ = -1;
  QVariantAnimation fade_;
};

// What the shell needs of the app-wide account holder: its state, and the
// calls its popups make.
struct ShellAccount {
  StateHolder<AccountState>& state;
  std::function<void()> session_end_handled;
  // Opens a mail to support; true when a mail application opened.
  std::function<Task<bool>()> contact_support;
  QString support_email;
};

// The frame of the three tabs: a bottom tab bar on narrow windows; a sidebar,
// the content and, on Home when there is room, the servers pane on wide ones.
class MainShell : public QWidget, public TabShell {
  Q_OBJECT
 public:
  // `make_pane` builds the servers pane beside Home.
  MainShell(Router& router, const l10n::AppLocalizations& texts, std::function<QWidget*()> make_pane,
            QWidget* parent = nullptr);

  QWidget* widget() override { return this; }
  void setBranch(int index, BranchNavigator* navigator) override;
  void showBranch(int index) override;

  // The tab handler of the tab bar and the sidebar.
  void onTab(int index);
  // The back action: true when it was taken (off Home it leads to Home).
  bool handleBack();
  // Turns sessions ended by the device limit or a block into their popups.
  void followAccount(ShellAccount account);

  bool wideLayout() const;
  bool fullSidebar() const;
  bool paneShown() const;
  static constexpr int kWideFrom = 720;
  static constexpr int kFullSidebarFrom = 1000;
  static constexpr int kPaneWidth = 360;
  static constexpr int kPaneRoomFrom = 760;

  AnimatedBranchContainer* container() const { return container_; }
  kit::AppTabBar* tabBar() const { return tab_bar_; }
  kit::AppSidebar* sidebar() const { return sidebar_; }
  QWidget* pane() const { return pane_; }
  SidebarConnectionStatus* connectionStatus() const { return status_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;
  // A text field, text area or number box of this shell has the window's focus.
  bool textInputHasFocus() const;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void relayout();
  void showDeviceLimit();
  void showAccessBlocked();

  Router& router_;
  const l10n::AppLocalizations& texts_;
  AppHaptics haptics_;
  std::optional<ShellAccount> account_;
  Subscription account_sub_;
  AnimatedBranchContainer* container_;
  kit::AppTabBar* tab_bar_;
  kit::AppSidebar* sidebar_;
  SidebarConnectionStatus* status_;
  QWidget* pane_ = nullptr;
  std::function<QWidget*()> make_pane_;
  int index_ = 0;
};

}  // namespace orv::ui
