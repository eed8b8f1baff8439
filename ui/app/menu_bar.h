// The status menu: what it shows follows the connection, and its rows act on
// it. On this platform it is an icon on the system tray, where the desktop has one.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/core/async.h"
#include "ui/core/clock.h"
#include "ui/core/host_channels.h"
#include "ui/core/result.h"
#include "ui/core/state_holder.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"

class QMenu;
class QSystemTrayIcon;

namespace orv::ui {

class AppStateRepository;

// A row of the status menu; a separator.
MenuBarRow menuBarRow(std::optional<QString> id, QString title, bool enabled = true, bool checked = false,
                      QString key_equivalent = {});
MenuBarRow menuBarSeparator();

// The menu where the platform shows it.
class MenuBarService {
 public:
  using IdListener = std::function<void(const QString& id)>;
  virtual ~MenuBarService() = default;
  // Installs the callbacks of the place the menu is shown; once.
  virtual void attach() = 0;
  // Each chosen row's id; each time the menu is about to open.
  [[nodiscard]] virtual Subscription selections(IdListener listener) = 0;
  [[nodiscard]] virtual Subscription willOpen(std::function<void()> listener) = 0;
  // The rows, the first row's title and the status word ("connected", "busy", "off").
  virtual Result<> setMenu(const std::vector<MenuBarRow>& rows, const QString& title, const QString& status) = 0;
  virtual void showWindow() = 0;
  virtual void quit() = 0;
};

// What the menu needs of the connection holder.
class MenuBarConnection {
 public:
  virtual ~MenuBarConnection() = default;
  virtual const VpnConnectionState& state() const = 0;
  [[nodiscard]] virtual Subscription listen(std::function<void(const VpnConnectionState&)> listener) = 0;
  virtual Task<> toggle() = 0;
  virtual Task<> selectServer(std::optional<VpnServer> server) = 0;
};

// The connection holder itself.
class CubitMenuBarConnection final : public MenuBarConnection {
 public:
  explicit CubitMenuBarConnection(VpnConnectionCubit& cubit) : cubit_(cubit) {}
  const VpnConnectionState& state() const override { return cubit_.state(); }
  Subscription listen(std::function<void(const VpnConnectionState&)> listener) override;
  Task<> toggle() override { return cubit_.toggle(); }
  Task<> selectServer(std::optional<VpnServer> server) override { return cubit_.selectServer(std::move(server)); }

 private:
  VpnConnectionCubit& cubit_;
};

// Drives the status menu from the connection: the rows, sent again only when
// what they show changed, and the chosen row's action. Its texts are English
// whatever the app's language.
class MenuBarCoordinator {
 public:
  using FetchServers = std::function<Task<Result<std::vector<VpnServer>>>()>;
  MenuBarCoordinator(MenuBarService& service, MenuBarConnection& connection, FetchServers fetch_servers,
                     AppStateRepository& app_state, const l10n::AppLocalizations& texts, Clock& clock);
  ~MenuBarCoordinator();
  MenuBarCoordinator(const MenuBarCoordinator&) = delete;
  MenuBarCoordinator& operator=(const MenuBarCoordinator&) = delete;

  // Once; a second call changes nothing.
  void start();
  std::vector<MenuBarRow> buildRows(const VpnConnectionState& state) const;

 private:
  void render(bool force = false);
  QString location(const VpnConnectionState& state) const;
  Task<> loadServers();
  bool setUpDone() const;
  void onSelect(const QString& id);

  MenuBarService& service_;
  MenuBarConnection& connection_;
  FetchServers fetch_servers_;
  AppStateRepository& app_state_;
  const l10n::AppLocalizations& texts_;
  Clock& clock_;
  std::vector<Subscription> subscriptions_;
  std::vector<VpnServer> servers_;
  std::optional<QString> last_key_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The status menu as an icon on the system tray with its menu.
class TrayMenuBarService final : public QObject, public MenuBarService {
 public:
  // `show_window` brings the main window to the front.
  explicit TrayMenuBarService(std::function<void()> show_window);
  ~TrayMenuBarService() override;
  // Whether the desktop offers a system tray to put the icon on.
  static bool available();

  void attach() override;
  Subscription selections(IdListener listener) override;
  Subscription willOpen(std::function<void()> listener) override;
  Result<> setMenu(const std::vector<MenuBarRow>& rows, const QString& title, const QString& status) override;
  void showWindow() override;
  void quit() override;
  QSystemTrayIcon* icon() const { return icon_.get(); }
  QMenu* menu() const { return menu_.get(); }

 private:
  void fill(QMenu& menu, const std::vector<MenuBarRow>& rows);
  void select(const QString& id);

  std::function<void()> show_window_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  struct Listeners {
    std::vector<std::pair<uint64_t, IdListener>> selections;
    std::vector<std::pair<uint64_t, std::function<void()>>> opening;
    uint64_t next_id = 0;
  };
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
  bool attached_ = false;
};

}  // namespace orv::ui
