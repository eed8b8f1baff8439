/*
 * Keeps a tray menu in step with the VPN connection and turns its chosen rows into actions. The
 * coordinator builds rows from the connection state and hands them to the service, which makes Qt
 * menu entries of them; the id of a chosen entry travels back through the listeners to the
 * coordinator, which shows the window, quits or asks the connection to act. The service must be
 * attached before a menu is sent, since setMenu() fails without the menu and icon. The fetched
 * server list is shared: it fills the submenu and later resolves a chosen server id.
 */
#include "ui/app/menu_bar.h"

#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "ui/core/app_log.h"
#include "ui/core/formatters.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/data/app_state_repository.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui {
namespace {

// The kit's logo, drawn at the sizes a tray asks for.
QIcon logoIcon() {
  // Each size is painted afresh, so a small icon is not a scaled-down large one. The painter is
  // ended before the pixmap goes into the icon, so no copy is taken while it is still being
  // painted on.
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    kit::paintAppLogo(p, QRectF(0, 0, size, size));
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// Writes alpha as 0 to 255, which Qt style sheets accept: 0x80FFFFFF becomes "rgba(255, 255, 255,
// 128)".
QString css(QRgb c) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)).arg(qAlpha(c));
}

// The style's own menu draws disabled text etched and its separators and frame in
// shades of the window colour, which vanish on the dark palette: the kit's card,
// its hairline fill for the edge and separators, and plain secondary text.
QString menuStyleSheet() {
  using namespace kit::colors;
  // %3 serves the edge, the selected row and the separators alike. The item's 28px left padding
  // leaves room for the check mark, which ends at 8 + 14 = 22px.
  return QStringLiteral(
             "QMenu { etch-disabled-text: 0; background-color: %1; color: %2; border: 1px solid %3; padding: 6px 0; }"
             "QMenu::item { padding: 6px 24px 6px 28px; background-color: transparent; }"
             "QMenu::item:selected { background-color: %3; }"
             "QMenu::item:disabled { color: %4; }"
             "QMenu::separator { height: 1px; background-color: %3; margin: 5px 12px; }"
             "QMenu::indicator { width: 14px; height: 14px; left: 8px; }")
      .arg(css(kCardTop), css(kPrimaryText), css(kLightFill), css(kSecondaryText));
}

}  // namespace

// A row without an id is a label or a submenu title: fill() connects an action for rows that carry
// an id.
MenuBarRow menuBarRow(std::optional<QString> id, QString title, bool enabled, bool checked, QString key_equivalent) {
  MenuBarRow row;
  row.id = std::move(id);
  row.title = std::move(title);
  row.enabled = enabled;
  row.checked = checked;
  row.key_equivalent = std::move(key_equivalent);
  return row;
}

MenuBarRow menuBarSeparator() {
  MenuBarRow row;
  row.enabled = false;
  row.separator = true;
  return row;
}

// Drops the previous state that the cubit also passes, as the menu is built from the current one
// alone.
Subscription CubitMenuBarConnection::listen(std::function<void(const VpnConnectionState&)> listener) {
  return cubit_.listen([listener = std::move(listener)](const VpnConnectionState&, const VpnConnectionState& current) {
    listener(current);
  });
}

// Apart from the fetch function, what is passed in is held by reference and must outlive the
// coordinator.
MenuBarCoordinator::MenuBarCoordinator(MenuBarService& service, MenuBarConnection& connection,
                                       FetchServers fetch_servers, AppStateRepository& app_state,
                                       const l10n::AppLocalizations& texts, Clock& clock)
    : service_(service),
      connection_(connection),
      fetch_servers_(std::move(fetch_servers)),
      app_state_(app_state),
      texts_(texts),
      clock_(clock) {}

// Tells a loadServers() still waiting for its answer that the members are gone; it holds its own
// share of this flag.
MenuBarCoordinator::~MenuBarCoordinator() { *alive_ = false; }

void MenuBarCoordinator::start() {
  // The subscriptions double as the "started" mark, so a second call neither attaches nor listens
  // twice.
  if (!subscriptions_.empty()) return;
  service_.attach();
  subscriptions_.push_back(connection_.listen([this](const VpnConnectionState&) { render(); }));
  subscriptions_.push_back(service_.selections([this](const QString& id) { onSelect(id); }));
  subscriptions_.push_back(service_.willOpen([this] {
    // Forced because the elapsed time is not part of the key in render(): without it an opened
    // menu would show the time of the last update. While the server list is still empty, each
    // opening also tries the fetch again.
    render(true);
    if (servers_.empty()) spawnDetached(QStringLiteral("menu bar servers"), loadServers());
  }));
  // Sent at once so the menu has its rows while the servers are still being fetched; loadServers()
  // sends it again when they arrive.
  render(true);
  spawnDetached(QStringLiteral("menu bar servers"), loadServers());
}

Task<> MenuBarCoordinator::loadServers() {
  // Copied into the coroutine before it suspends: after the wait `this` may be destroyed, and
  // alive_ could then not be read through it.
  const std::shared_ptr<bool> alive = alive_;
  const Result<std::vector<VpnServer>> result = co_await fetch_servers_();
  if (!*alive) co_return;
  // A failed or empty answer leaves servers_ as it was, so the next opening fetches again if there
  // are still none. The render is forced since the key knows the number of servers but not their
  // names.
  if (const auto* ok = result.ok(); ok && !ok->value.empty()) {
    servers_ = ok->value;
    render(true);
  }
}

QString MenuBarCoordinator::location(const VpnConnectionState& state) const {
  // Once connected, the tunnel's own server counts, even if the selection differs; in the other
  // states it is the selection. No server in either case reads as the fastest location.
  const std::optional<VpnServer>& server =
      state.status() == VpnStatus::kConnected ? state.connection->server : state.selected_server;
  return server ? server->name : texts_.homeFastestLocation();
}

// Depends on the state, the fetched servers, the texts and the clock, and sends nothing itself.
// The status row must stay first, because render() takes its title for the tooltip.
std::vector<MenuBarRow> MenuBarCoordinator::buildRows(const VpnConnectionState& state) const {
  const VpnStatus status = state.status();
  const QString where = location(state);
  MenuBarRow status_row = menuBarRow(std::nullopt, {}, false);
  switch (status) {
    case VpnStatus::kDisconnected:
      status_row.title = texts_.menuBarStatusOff();
      break;
    case VpnStatus::kConnecting:
      status_row.title = texts_.menuBarStatusConnecting();
      break;
    case VpnStatus::kConnected: {
      // A connection without a start time counts as zero elapsed. One started 65 seconds ago reads
      // 00:01:05.
      const auto& since = state.connection->connected_at;
      const auto elapsed = since ? std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - *since)
                                 : std::chrono::milliseconds(0);
      status_row.title = texts_.menuBarStatusOn(where, DurationFormatter::clock(elapsed));
      break;
    }
    case VpnStatus::kDisconnecting:
      status_row.title = texts_.menuBarStatusDisconnecting();
      break;
    case VpnStatus::kFailed:
      status_row.title = texts_.menuBarStatusFailed();
      break;
  }
  // As the window says: the last known state is no longer what the service does.
  if (state.connection->serviceSilent()) status_row.title = texts_.vpnErrorServiceNotAnswering();
  const MenuBarRow separator = menuBarSeparator();
  MenuBarRow toggle;
  // While disconnecting there is nothing to toggle, so the row is disabled and has no id.
  // Connecting falls to the other branch and offers Disconnect, while a failed connection offers
  // Connect.
  if (status == VpnStatus::kDisconnecting) {
    toggle = menuBarRow(std::nullopt, texts_.menuBarStatusDisconnecting(), false);
  } else {
    const bool off = status == VpnStatus::kDisconnected || status == VpnStatus::kFailed;
    toggle = menuBarRow(QStringLiteral("toggle"), off ? texts_.menuBarConnect() : texts_.menuBarDisconnect());
  }
  MenuBarRow locations = menuBarRow(std::nullopt, texts_.menuBarLocationValue(where));
  // "server:" with nothing after it stands for the fastest location, and is checked while no
  // server is selected.
  locations.children.push_back(
      menuBarRow(QStringLiteral("server:"), texts_.homeFastestLocation(), true, !state.selected_server.has_value()));
  if (!servers_.empty()) locations.children.push_back(separator);
  for (const VpnServer& server : servers_) {
    // The check mark follows the selection, not the server the tunnel runs on.
    locations.children.push_back(menuBarRow(QStringLiteral("server:") + server.id, server.name, true,
                                            state.selected_server && state.selected_server->id == server.id));
  }
  return {status_row,
          separator,
          toggle,
          locations,
          separator,
          menuBarRow(QStringLiteral("open"), texts_.menuBarOpen()),
          menuBarRow(QStringLiteral("quit"), texts_.menuBarQuit(), true, false, QStringLiteral("q"))};
}

void MenuBarCoordinator::render(bool force) {
  const VpnConnectionState& state = connection_.state();
  const std::vector<MenuBarRow> rows = buildRows(state);
  // Sums up what decides a resend: status, location, server count and silence. A state that yields
  // the same key is dropped unless forced, so repeated notifications do not rebuild the menu.
  const QString key = enumName(state.status()) + u'|' + location(state) + u'|' + QString::number(servers_.size()) +
                      (state.connection->serviceSilent() ? QStringLiteral("|silent") : QString());
  if (!force && last_key_ == key) return;
  last_key_ = key;
  // The later test wins: a connection whose service has gone silent is "busy" even though its
  // status is still connected.
  QString word = QStringLiteral("off");
  if (state.status() == VpnStatus::kConnected) word = QStringLiteral("connected");
  if (state.status() == VpnStatus::kConnecting || state.status() == VpnStatus::kDisconnecting ||
      state.connection->serviceSilent())
    word = QStringLiteral("busy");
  const Result<> sent = service_.setMenu(rows, rows.front().title, word);
  if (const Err* err = sent.err())
    appLog(QStringLiteral("Q4Q-1733: menu bar not updated: ") + err->failure->toString());
}

bool MenuBarCoordinator::setUpDone() const {
  return app_state_.isConsentAccepted() && app_state_.isOnboardingCompleted();
}

// Opening the window and quitting come before the set-up check so they work during the first
// launch; every other id leads to the window until consent and onboarding are done.
void MenuBarCoordinator::onSelect(const QString& id) {
  appLog(QStringLiteral("Q4Q-1733: menu bar → ") + id);
  if (id == u"open") return service_.showWindow();
  if (id == u"quit") return service_.quit();
  if (!setUpDone()) {
    appLog(QStringLiteral("Q4Q-1733: first-launch flow not finished → the window instead"));
    return service_.showWindow();
  }
  if (id == u"toggle") return spawnDetached(QStringLiteral("menu bar toggle"), connection_.toggle());
  if (!id.startsWith(u"server:")) return;
  // 7 is the length of "server:". "server:nl" leaves "nl", which is looked up in servers_ because
  // the connection takes the whole server; an id not in the list does nothing.
  const QString server_id = id.mid(7);
  if (server_id.isEmpty())
    return spawnDetached(QStringLiteral("menu bar server"), connection_.selectServer(std::nullopt));
  for (const VpnServer& server : servers_) {
    if (server.id == server_id)
      return spawnDetached(QStringLiteral("menu bar server"), connection_.selectServer(server));
  }
}

TrayMenuBarService::TrayMenuBarService(std::function<void()> show_window) : show_window_(std::move(show_window)) {}

// Defined here, where QMenu and QSystemTrayIcon are complete types; the header merely declares
// them, and unique_ptr cannot delete an incomplete type.
TrayMenuBarService::~TrayMenuBarService() = default;

bool TrayMenuBarService::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayMenuBarService::attach() {
  if (attached_) return;
  attached_ = true;
  menu_ = std::make_unique<QMenu>();
  // The submenus are the menu's children and take the same sheet.
  menu_->setStyleSheet(menuStyleSheet());
  icon_ = std::make_unique<QSystemTrayIcon>(logoIcon());
  // The icon does not take ownership of the menu. menu_ is declared before icon_, so the icon is
  // destroyed first and does not outlive its menu.
  icon_->setContextMenu(menu_.get());
  // Runs over a copy of the list, so a listener that subscribes or unsubscribes meanwhile does not
  // invalidate the loop.
  connect(menu_.get(), &QMenu::aboutToShow, this, [listeners = listeners_] {
    const auto opening = listeners->opening;
    for (const auto& [id, listener] : opening) listener();
  });
  // A click on the icon itself opens the window, as the menu's first action would.
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Trigger is the plain click; other reasons, such as the request for the context menu, are
    // left to Qt.
    if (reason == QSystemTrayIcon::Trigger) select(QStringLiteral("open"));
  });
  icon_->show();
}

Subscription TrayMenuBarService::selections(IdListener listener) {
  const uint64_t id = listeners_->next_id++;
  listeners_->selections.emplace_back(id, std::move(listener));
  // Removal goes by id, as positions shift when earlier entries leave. The weak pointer lets a
  // subscription end after the service is gone, when there is nothing left to erase.
  return Subscription([weak = std::weak_ptr(listeners_), id] {
    if (auto l = weak.lock()) std::erase_if(l->selections, [id](const auto& e) { return e.first == id; });
  });
}

Subscription TrayMenuBarService::willOpen(std::function<void()> listener) {
  const uint64_t id = listeners_->next_id++;
  listeners_->opening.emplace_back(id, std::move(listener));
  return Subscription([weak = std::weak_ptr(listeners_), id] {
    if (auto l = weak.lock()) std::erase_if(l->opening, [id](const auto& e) { return e.first == id; });
  });
}

void TrayMenuBarService::select(const QString& id) {
  // Copied for the same reason as on opening: a listener may change the list while it is being
  // called.
  const auto selections = listeners_->selections;
  for (const auto& [key, listener] : selections) listener(id);
}

// The order of the tests matters: a separator ignores its other fields, and a row with children
// becomes a submenu whose own id, check mark and shortcut are not used.
void TrayMenuBarService::fill(QMenu& menu, const std::vector<MenuBarRow>& rows) {
  for (const MenuBarRow& row : rows) {
    if (row.separator) {
      menu.addSeparator();
      continue;
    }
    if (!row.children.empty()) {
      QMenu* sub = menu.addMenu(row.title);
      sub->setEnabled(row.enabled);
      fill(*sub, row.children);
      continue;
    }
    QAction* action = menu.addAction(row.title);
    action->setEnabled(row.enabled);
    // Made checkable just when checked, so the other rows are plain actions without an indicator.
    if (row.checked) {
      action->setCheckable(true);
      action->setChecked(true);
    }
    // "q" becomes Ctrl+Q.
    if (!row.key_equivalent.isEmpty())
      action->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + row.key_equivalent.toUpper()));
    if (row.id) {
      // The id is copied into the handler, since the rows need not exist any more when the user
      // clicks.
      connect(action, &QAction::triggered, this, [this, id = *row.id] { select(id); });
    }
  }
}

Result<> TrayMenuBarService::setMenu(const std::vector<MenuBarRow>& rows, const QString& title, const QString& status) {
  if (!menu_ || !icon_) return Err{Failure::platform(QStringLiteral("the tray icon is not attached"))};
  // Emptied first, otherwise every update would append its rows below the previous ones.
  menu_->clear();
  fill(*menu_, rows);
  icon_->setToolTip(QStringLiteral("Orvane VPN — ") + title);
  (void)status;
  return kOk;
}

void TrayMenuBarService::showWindow() {
  if (show_window_) show_window_();
}

void TrayMenuBarService::quit() { QCoreApplication::quit(); }

}  // namespace orv::ui
