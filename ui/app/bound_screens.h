// The screens the router builds, bound to their state holders: home and the
// servers list on the app-wide connection holder, the agreement and the
// update-required page on holders of their own, closed when they go away.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "ui/core/clock.h"
#include "ui/core/state_holder.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/account/account_cubit.h"
#include "ui/shared/domain/vpn/vpn_records.h"

namespace orv::ui {

class VpnConnectionCubit;
namespace servers {
class ServersCubit;
class ServersPage;
}  // namespace servers
namespace home {
class HomePage;
}  // namespace home

// Keeps a subscription for as long as its owner lives.
void keepWhile(QObject* owner, Subscription subscription);

// A screen whose content fills it and whose state holder is closed when it
// goes away, after the content.
class BoundScreen : public QWidget {
  Q_OBJECT
 public:
  explicit BoundScreen(std::shared_ptr<StateHolderBase> holder, QWidget* parent = nullptr);
  ~BoundScreen() override;
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  QPointer<QWidget> content_;
  std::shared_ptr<StateHolderBase> holder_;
};

// What home reads of the app-wide account holder: whether to invite the user
// to create an account, and what tapping the invitation does.
struct HomeAccount {
  StateHolder<AccountState>& state;
  std::function<bool()> accounts_enabled;
  // Counts the tap ("register_banner_tap").
  std::function<void()> banner_tapped;
};

// Home: the dial turns the connection on and off; a change into failed with a
// tunnel failure opens the failure popup; an anonymous user is invited to
// create an account.
class HomeScreen final : public QWidget {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> open_servers;
    std::function<void()> open_protection;
    std::function<void()> open_settings;
    std::function<void()> open_register{};
  };
  HomeScreen(VpnConnectionCubit& vpn, std::optional<HomeAccount> account, Clock& clock,
             const l10n::AppLocalizations& texts, Actions actions, QWidget* parent = nullptr);
  home::HomePage* page() const { return page_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void render();
  bool bannerShown() const;

  VpnConnectionCubit& vpn_;
  std::optional<HomeAccount> account_;
  const l10n::AppLocalizations& texts_;
  Actions actions_;
  QScrollArea* scroll_;
  home::HomePage* page_;
  Subscription sub_;
  Subscription account_sub_;
};

// The servers list, as the Servers tab (a pick goes home) or as the pane
// beside home (a pick stays). A pick while connected asks before switching.
class ServersScreen final : public QWidget {
  Q_OBJECT
 public:
  ServersScreen(servers::ServersCubit& servers, VpnConnectionCubit& vpn, const l10n::AppLocalizations& texts,
                bool embedded, std::function<void()> go_home, QWidget* parent = nullptr);
  servers::ServersPage* page() const { return page_; }
  void pick(const std::optional<VpnServer>& server);

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void select(const std::optional<VpnServer>& server);
  void leave();

  VpnConnectionCubit& vpn_;
  const l10n::AppLocalizations& texts_;
  bool embedded_;
  std::function<void()> go_home_;
  servers::ServersPage* page_;
  Subscription sub_;
};

// The popup that confirms a switch while connected; `done` gets true only for
// the confirm button.
void showSwitchServerPopup(QWidget* context, const l10n::AppLocalizations& texts, const std::optional<VpnServer>& from,
                           const std::optional<VpnServer>& to, std::function<void(bool)> done);

}  // namespace orv::ui
