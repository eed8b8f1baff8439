/*
 * Connects pages to the state holders behind them. HomeScreen and ServersScreen draw from the
 * connection holder's current state, listen for its changes, and send the user's actions back to
 * it as detached tasks; the page changes when the holder reports a new state. Callbacks that can
 * run after a screen has gone hold it through a QPointer and check it first. BoundScreen differs
 * in that it closes its holder when it goes.
 */
#include "ui/app/bound_screens.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVariantAnimation>
#include <cmath>
#include <numbers>

#include "ui/features/home/failure_popup.h"
#include "ui/features/home/home_model.h"
#include "ui/features/home/home_widgets.h"
#include "ui/features/servers/pick_rule.h"
#include "ui/features/servers/servers_cubit.h"
#include "ui/features/servers/servers_widgets.h"
#include "ui/shared/vpn/vpn_connection_cubit.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui {

namespace {

// A child of the owner, so Qt deletes it together with the owner and the subscription ends there.
class Keeper final : public QObject {
 public:
  Keeper(QObject* owner, Subscription sub) : QObject(owner), sub_(std::move(sub)) {}

 private:
  Subscription sub_;
};

// No server stands for the fastest choice and stays without an id, so it differs from every real
// server in a comparison.
std::optional<QString> idOf(const std::optional<VpnServer>& server) {
  return server ? std::optional(server->id) : std::nullopt;
}

// Three dots that brighten and swell one after another, left to right.
class SwitchDots final : public QWidget {
 public:
  explicit SwitchDots(QWidget* parent = nullptr) : QWidget(parent) {
    // Three dots of 5 with two gaps of 8 make a width of 31.
    setFixedSize(5 * 3 + 8 * 2, 12);
    anim_.setStartValue(0.0);
    anim_.setEndValue(1.0);
    anim_.setDuration(1400);
    // Loops until the widget goes.
    anim_.setLoopCount(-1);
    connect(&anim_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    anim_.start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double v = anim_.currentValue().toDouble();
    for (int i = 0; i < 3; ++i) {
      // Each dot runs 0.15 of a cycle, 210 ms, behind the one before it. fmod keeps the sign, so
      // at v = 0.1 the second dot gets -0.05, which the next line turns into 0.95.
      double t = std::fmod(v - 0.15 * i, 1.0);
      if (t < 0) t += 1;
      // A sine shifted by a quarter turn: 0 at t = 0, 1 at t = 0.5 and 0 again at t = 1, so the
      // loop restarts without a jump.
      const double w = (std::sin(2 * std::numbers::pi * t - std::numbers::pi / 2) + 1) / 2;
      QColor c(Qt::white);
      c.setAlphaF(0.2 + 0.8 * w);
      p.setBrush(c);
      // The radius swings between 2.125 and 2.875 while the opacity goes from 0.2 to 1.
      const double r = 2.5 * (0.85 + 0.3 * w);
      p.drawEllipse(QPointF(2.5 + i * 13, height() / 2.0), r, r);
    }
  }

 private:
  QVariantAnimation anim_;
};

QWidget* marker(const std::optional<VpnServer>& server) {
  if (!server) return new kit::FastestIcon(40);
  return new kit::Flag(server->country_code, 40);
}

}  // namespace

void keepWhile(QObject* owner, Subscription subscription) { new Keeper(owner, std::move(subscription)); }

BoundScreen::BoundScreen(std::shared_ptr<StateHolderBase> holder, QWidget* parent)
    : QWidget(parent), holder_(std::move(holder)) {}

// QWidget would delete its children only after the members here are gone, so the content is
// deleted by hand. The QPointer is null when the page has already been deleted, and deleting null
// does nothing.
BoundScreen::~BoundScreen() {
  // The page first: it still refers to the holder while it goes.
  delete content_.data();
  if (holder_) holder_->close();
}

// The screen becomes the content's parent and so its owner. The geometry is set at once because no
// resize event need follow.
void BoundScreen::setContent(QWidget* content) {
  content_ = content;
  content->setParent(this);
  content->setGeometry(rect());
}

void BoundScreen::resizeEvent(QResizeEvent*) {
  // A resize can come before any content is set.
  if (content_) content_->setGeometry(rect());
}

HomeScreen::HomeScreen(VpnConnectionCubit& vpn, std::optional<HomeAccount> account, Clock& clock,
                       const l10n::AppLocalizations& texts, Actions actions, QWidget* parent)
    : QWidget(parent), vpn_(vpn), account_(std::move(account)), texts_(texts), actions_(std::move(actions)) {
  home::HomePage::Actions page_actions{.toggle = [this] { spawnDetached(QStringLiteral("dial"), vpn_.toggle()); },
                                       .open_protection = actions_.open_protection,
                                       .open_servers = actions_.open_servers,
                                       .create_account =
                                           [this] {
                                             // The tap is counted before the navigation, and also
                                             // when there is no register action.
                                             if (account_ && account_->banner_tapped) account_->banner_tapped();
                                             if (actions_.open_register) actions_.open_register();
                                           }};
  // A window too short for the column scrolls it.
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  kit::useKitScrollBar(scroll_);
  scroll_->setWidgetResizable(true);
  // The viewport paints no background of its own, so what lies behind it shows through.
  scroll_->viewport()->setAutoFillBackground(false);
  page_ = new home::HomePage(clock, texts, std::move(page_actions));
  scroll_->setWidget(page_);
  // Where the column goes on, its edge fades.
  new kit::EdgeFader(scroll_);
  // The first drawing uses the state as it is now; later ones come from the listeners below.
  render();
  QPointer<HomeScreen> self(this);
  sub_ = vpn_.listen([self](const VpnConnectionState& previous, const VpnConnectionState& current) {
    if (!self) return;
    self->render();
    // Both states are compared, so the popup belongs to the change and not to each update while
    // failed. The failure is checked as well because the next line dereferences it.
    if (home::opensFailurePopup(*previous.connection, *current.connection) && current.connection->failure) {
      home::showTunnelFailurePopup(self, self->texts_, *current.connection->failure, self->actions_.open_settings);
    }
  });
  if (account_) {
    // Only a change of the banner's bool redraws.
    account_sub_ = account_->state.listen([self](const AccountState& previous, const AccountState& current) {
      if (self && previous.isSignedIn() != current.isSignedIn()) self->render();
    });
  }
}

bool HomeScreen::bannerShown() const {
  if (!account_) return false;
  // Without a function to ask, accounts count as enabled.
  const bool enabled = account_->accounts_enabled ? account_->accounts_enabled() : true;
  return home::accountBannerShown(enabled, account_->state.state().isSignedIn());
}

// Derives the whole page from the current state, so either listener can call it without saying
// what changed.
void HomeScreen::render() {
  const VpnConnectionState& state = vpn_.state();
  page_->show(home::deriveHome(*state.connection, state.selected_server, texts_), bannerShown());
}

void HomeScreen::resizeEvent(QResizeEvent*) { scroll_->setGeometry(rect()); }

ServersScreen::ServersScreen(servers::ServersCubit& servers, VpnConnectionCubit& vpn,
                             const l10n::AppLocalizations& texts, bool embedded, std::function<void()> go_home,
                             QWidget* parent)
    : QWidget(parent), vpn_(vpn), texts_(texts), embedded_(embedded), go_home_(std::move(go_home)) {
  page_ = new servers::ServersPage(
      servers, texts, embedded, [this](const std::optional<VpnServer>& server) { pick(server); }, this);
  page_->setSelectedId(idOf(vpn_.state().selected_server));
  QPointer<ServersScreen> self(this);
  sub_ = vpn_.listen([self](const VpnConnectionState& previous, const VpnConnectionState& current) {
    // Only a different id touches the list; changes of the connection's status alone leave it as
    // it is.
    if (self && idOf(previous.selected_server) != idOf(current.selected_server)) {
      self->page_->setSelectedId(idOf(current.selected_server));
    }
  });
}

// pickStep decides from the status, the picked id and the selected id. Keeping and selecting leave
// at once, while a switch waits for the popup's answer.
void ServersScreen::pick(const std::optional<VpnServer>& server) {
  const VpnConnectionState& state = vpn_.state();
  switch (servers::pickStep(state.status(), idOf(server), idOf(state.selected_server))) {
    case servers::PickStep::kKeep:
      leave();
      return;
    case servers::PickStep::kSelect:
      select(server);
      leave();
      return;
    case servers::PickStep::kConfirmSwitch: {
      // The server in use comes first, since with the fastest choice the selection names none; if
      // neither is known, the popup shows the fastest icon.
      const std::optional<VpnServer> from = state.connection->server ? state.connection->server : state.selected_server;
      QPointer<ServersScreen> self(this);
      showSwitchServerPopup(this, texts_, from, server, [self, server](bool confirmed) {
        // The answer comes later, when the screen may be gone. Declining changes nothing and stays
        // on the list.
        if (!self || !confirmed) return;
        self->select(server);
        self->leave();
      });
      return;
    }
  }
}

void ServersScreen::select(const std::optional<VpnServer>& server) {
  // Not awaited: the holder stores the choice and connects or switches by itself.
  spawnDetached(QStringLiteral("select server"), vpn_.selectServer(server));
}

// The pane beside home stays where it is; only the tab goes home.
void ServersScreen::leave() {
  if (!embedded_ && go_home_) go_home_();
}

void ServersScreen::resizeEvent(QResizeEvent*) { page_->setGeometry(rect()); }

void showSwitchServerPopup(QWidget* context, const l10n::AppLocalizations& texts, const std::optional<VpnServer>& from,
                           const std::optional<VpnServer>& to, std::function<void(bool)> done) {
  auto* leading = new QWidget;
  auto* row = new QHBoxLayout(leading);
  row->setContentsMargins(0, 0, 0, 12);
  row->setSpacing(16);
  row->addStretch();
  row->addWidget(marker(from));
  row->addWidget(new SwitchDots, 0, Qt::AlignVCenter);
  row->addWidget(marker(to));
  row->addStretch();
  auto* cancel = new kit::SecondaryButton(texts.commonCancel());
  auto* confirm = new kit::PrimaryButton(texts.serversSwitchAction());
  confirm->setCompact(true);
  auto* popup = new kit::AppPopup({.title = texts.serversSwitchTitle(),
                                   .message = texts.serversSwitchMessage(),
                                   .leading = leading,
                                   .body = nullptr,
                                   .actions = {cancel, confirm},
                                   .width = 316});
  // The buttons' handlers hold the popup weakly, so a press after it has gone does nothing.
  QPointer<kit::AppPopup> guard(popup);
  cancel->setOnPressed([guard] {
    if (guard) guard->close(QVariant(false));
  });
  confirm->setOnPressed([guard] {
    if (guard) guard->close(QVariant(true));
  });
  // Closing without a button gives no result, which counts as false just like cancel.
  kit::AppPopup::show(context, popup, [done = std::move(done)](std::optional<QVariant> result) {
    if (done) done(result && result->toBool());
  });
}

}  // namespace orv::ui
