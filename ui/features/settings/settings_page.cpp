/*
 * Draws the settings tab and its toast, and turns the holder's one-shot flags into popups, sheets
 * and haptics. Holder and account changes both go through refresh, which rebuilds the rows when a
 * key of the shown content differs and otherwise just updates the switches. Taps start the
 * holder's coroutines detached, and their results come back as state changes. A popup's answer or
 * an account action may arrive after the page has gone, so those callbacks check a QPointer or the
 * weak life token first.
 */
#include "ui/features/settings/settings_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/core/async.h"
#include "ui/features/settings/protocol_view.h"
#include "ui/features/settings/rate_sheet.h"
#include "ui/features/settings/text_view.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/layout.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/painting.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::settings {

namespace {

// Material Icons code points the kit's list does not name.
constexpr auto kWifi = static_cast<kit::Icon>(0xe63e);
constexpr auto kBell = static_cast<kit::Icon>(0xe7f4);

// Serves twice: the widest the single column grows, and the least page width at which resizeEvent
// allows two columns.
constexpr int kNarrowMaxWidth = 560;
constexpr int kWideMaxWidth = 920;
constexpr int kGroupGap = 32;
constexpr int kTitleGap = 24;

// U+2066 … U+2069: the version stays one left-to-right run in every language.
QString isolatedLtr(const QString& text) { return QChar(0x2066) + text + QChar(0x2069); }

// primary wins over destructive: openPopup does not look at destructive when it makes a primary
// button.
struct PopupButton {
  QString label;
  bool primary = false;
  bool destructive = false;
  std::optional<bool> result;  // none: the button only closes
};

// One of the page's popups; done gets true or false from a button, none
// when it was dismissed or closed without an answer.
void openPopup(QWidget* context, kit::Icon icon, const QString& title, const QString& message,
               const QList<PopupButton>& buttons, std::function<void(std::optional<bool>)> done = {}) {
  // The buttons are made before the popup they close.
  auto target = std::make_shared<QPointer<kit::AppPopup>>();
  QList<QWidget*> actions;
  for (const PopupButton& b : buttons) {
    // Keeps "no answer" apart from false: an unset result stays unset all the way to done, while
    // false arrives as a real answer.
    const std::optional<QVariant> result = b.result ? std::optional<QVariant>(*b.result) : std::nullopt;
    // The buttons share a box that is still empty here and is filled once the popup exists. The
    // QPointer in it turns null when the popup is deleted, so a late press does nothing.
    const auto close = [target, result] {
      if (*target) (*target)->close(result);
    };
    if (b.primary) {
      auto* button = new kit::PrimaryButton(b.label);
      button->setCompact(true);
      button->setOnPressed(close);
      actions << button;
    } else {
      auto* button = new kit::SecondaryButton(b.label);
      button->setDestructive(b.destructive);
      button->setOnPressed(close);
      actions << button;
    }
  }
  auto* popup = new kit::AppPopup(
      {.title = title, .message = message, .leading = kit::IconTile::popup(icon), .actions = actions, .width = 316});
  *target = popup;
  kit::AppPopup::show(context, popup, [done = std::move(done)](std::optional<QVariant> result) {
    if (!done) return;
    done(result ? std::optional<bool>(result->toBool()) : std::nullopt);
  });
}

// Margins are zeroed because a new layout otherwise takes the style's defaults, which would add to
// the paddings the callers set themselves. The layout belongs to owner.
QVBoxLayout* column(QWidget* owner, int spacing) {
  auto* l = new QVBoxLayout(owner);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  return l;
}

// The page may be destroyed while the sign-out runs, so it is held weakly and the toast's text is
// passed in ready-made. actions is a plain reference and has to outlive the wait.
Task<> signOutThenToast(QPointer<SettingsPage> page, AccountActionsPort& actions, QString toast) {
  co_await actions.signOut();
  if (page) page->showToast(toast);
}

// Drops the result when the page has gone in the meantime; done is then not called, for success or
// failure.
Task<> deleteThen(QPointer<SettingsPage> page, AccountActionsPort& actions, std::function<void(bool)> done) {
  const bool deleted = co_await actions.deleteAccount();
  if (page) done(deleted);
}

// The quiet grey link under the log-out button; a spinner while busy.
class DeleteAccountLink final : public kit::Pressable {
 public:
  DeleteAccountLink(const QString& label, bool busy, kit::Action on_tap)
      : label_(label, {14, 400, 1.3, kit::colors::kTertiaryText}, {Qt::AlignCenter, 1, false}), busy_(busy) {
    setPressedScale(0.97);
    setAccessibleName(label);
    setAccessibleRole(QAccessible::Link);
    // A busy link gets no tap handler. busy_ does not change during the widget's life: the
    // deleting flag is part of shapeKey, so a change of it builds a new link.
    if (!busy) setOnTap(std::move(on_tap));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // 18 for the line or the spinner plus 12 above and below, 42 in total; sizeHint and
    // paintContent use the same numbers and must change with it.
    setFixedHeight(18 + 2 * 12);
  }
  bool busy() const { return busy_; }
  // Rounded up so the last glyph is not cut: a natural width of 100.4 gives 101 + 24 = 125.
  QSize sizeHint() const override { return {int(std::ceil(label_.naturalWidth())) + 2 * 12, 18 + 2 * 12}; }

 protected:
  void paintContent(QPainter& painter) override {
    const QRectF box = QRectF(rect()).adjusted(12, 12, -12, -12);
    if (busy_) {
      kit::paintSpinner(painter, QRectF(box.center() - QPointF(9, 9), QSizeF(18, 18)), kit::colors::kTertiaryText, 0);
    } else {
      label_.paint(painter, box);
    }
  }

 private:
  kit::TextBlock label_;
  bool busy_;
};

}  // namespace

// ----------------------------------------------------------------------------

SettingsToast::SettingsToast(Clock& clock, QWidget* parent) : QWidget(parent), clock_(clock) {
  // The toast lies over the page's content, and clicks on it must reach the rows below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // Both animations run from 0 to 1: place turns slide_ into a vertical position, paintEvent uses
  // fade_ as the opacity. Leaving is the same pair run backwards.
  slide_.setDuration(int(kit::durations::kPopup.count()));
  slide_.setEasingCurve(kit::easing(kit::Curve::kEaseOutCubic));
  slide_.setStartValue(0.0);
  slide_.setEndValue(1.0);
  fade_.setDuration(int(kit::durations::kButton.count()));
  fade_.setStartValue(0.0);
  fade_.setEndValue(1.0);
  connect(&slide_, &QVariantAnimation::valueChanged, this, [this] { place(); });
  connect(&fade_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  // finished also fires at the end of the way in. text_ tells the two apart: it is set while the
  // toast should stay and empty once hideText has run.
  connect(&slide_, &QVariantAnimation::finished, this, [this] {
    if (!text_) hide();
  });
  hide();
}

void SettingsToast::showText(const QString& text) {
  // Taken only when no toast is up; one that merely changes its text keeps the backdrop it has.
  if (!text_ && parentWidget() != nullptr) frost();
  text_ = text;
  // text_ is cleared when the toast starts to leave, while painted_ keeps the words on the card
  // until it is out of sight.
  painted_ = text;
  setAccessibleName(text);
  // timer_ is replaced on each call, so the time on screen counts from the latest text.
  timer_ = clock_.after(kShownFor, [this] { hideText(); });
  for (QVariantAnimation* a : {&slide_, &fade_}) {
    // A toast already in place only changes its text.
    const bool in_place = a->direction() == QAbstractAnimation::Forward && a->currentTime() == a->duration();
    // Turning a running animation round keeps its current time, so a toast caught half-way out
    // comes back from there instead of jumping.
    a->setDirection(QAbstractAnimation::Forward);
    if (a->state() != QAbstractAnimation::Running && !in_place) a->start();
  }
  show();
  raise();
  place();
  update();
}

// The content behind the card's resting place, blurred once as it comes in.
void SettingsToast::frost() {
  QWidget* page = parentWidget();
  // 16 free on either side, at most 420 wide: a page of 400 gives 368, a page of 800 gives 420
  // starting at x = 190. place computes the same width, and the 8 and 64 below are its resting
  // position and card height; they must stay in step.
  const int w = std::min(420, std::max(0, page->width() - 32));
  const QRect area((page->width() - w) / 2, 8, w, 64);
  const bool was_visible = isVisible();
  // Hidden for the grab, or a toast still on its way out would end up in its own backdrop.
  hide();
  QImage shot = page->grab(area).toImage();
  if (was_visible) show();
  // The grabbed image is in device pixels, so the radius is scaled with it: at a ratio of 2 it is
  // 40 pixels, which looks the same as 20 at a ratio of 1.
  kit::gaussianBlur(shot, 20 * shot.devicePixelRatio());
  backdrop_ = shot;
}

// Starts the way out and returns; the widget itself is hidden later, by slide_'s finished handler,
// which goes by the text_ cleared here.
void SettingsToast::hideText() {
  timer_.reset();
  text_.reset();
  setAccessibleName({});
  for (QVariantAnimation* a : {&slide_, &fade_}) {
    a->setDirection(QAbstractAnimation::Backward);
    if (a->state() != QAbstractAnimation::Running) a->start();
  }
}

void SettingsToast::place() {
  if (parentWidget() == nullptr) return;
  const int w = std::min(420, std::max(0, parentWidget()->width() - 32));
  const int h = 64;
  const double t = slide_.currentValue().toDouble();
  // At t = 1 the card rests at y = 8. At t = 0 it is at 8 - 96 = -88, and with a height of 76 its
  // lower edge is at -12, fully above the page.
  const int y = int(8 - (1 - t) * 1.5 * h);
  // The 12 extra below the 64 of the card leave room for the shadow, which would otherwise be cut
  // off at the widget's edge.
  setGeometry((parentWidget()->width() - w) / 2, y, w, h + 12);
}

void SettingsToast::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(fade_.currentValue().toDouble());
  // Measured from the fixed 64, not height(), which includes the shadow's room. The inset of 1
  // keeps the border's stroke inside the widget.
  const QRectF card = QRectF(0, 0, width(), 64).adjusted(1, 1, -1, -1);
  kit::paintShadow(p, card, 26, 0x66000000, {0, 6}, 18);
  if (!backdrop_.isNull()) {
    p.save();
    // The backdrop is a plain rectangle; without the clip its corners would stick out past the
    // rounded card.
    p.setClipPath(kit::roundedPath(card, 26));
    p.drawImage(card, backdrop_);
    p.restore();
  }
  p.setPen(QPen(QColor::fromRgba(0x24FFFFFF), 1));
  // fromRgba keeps the alpha byte, here 0xC7 or about 78 %, so the blurred backdrop shows through.
  // QColor's constructor from the same number would ignore it and paint the card opaque.
  p.setBrush(QColor::fromRgba(0xC71C1C1F));
  p.drawRoundedRect(card, 26, 26);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // Mirrored by hand for right-to-left, as a painter does not follow the layout direction. The
  // text's 56 is the margin of 20, the icon's 24 and a gap of 12.
  const QRectF icon(rtl ? card.right() - 20 - 24 : card.left() + 20, card.center().y() - 12, 24, 24);
  kit::paintIcon(p, kit::Icon::kCheckCircle, icon, 22, kit::colors::kStatusGood);
  const QRectF text = rtl ? QRectF(card.left() + 20, card.top(), card.width() - 20 - 56, card.height())
                          : QRectF(card.left() + 56, card.top(), card.width() - 56 - 20, card.height());
  kit::drawText(p, text, painted_, {15, 500, 1.3, kit::colors::kPrimaryText},
                {Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft), 1, false});
}

// ----------------------------------------------------------------------------

SettingsPage::SettingsPage(SettingsPageDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), haptics_(d_.platform) {
  // Set before the first refresh, since the section headers and the manage-account language are
  // taken from it.
  language_.set(d_.texts.localeName());
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  kit::useKitScrollBar(scroll_);
  // Leaves the background to the page's own paintEvent.
  scroll_->viewport()->setAutoFillBackground(false);
  // A child of the page, not of the scrolled content: it stays put while the rows scroll and
  // survives their rebuilds.
  toast_ = new SettingsToast(d_.clock, this);

  // Subscribed before onInit starts, so that what it loads reaches the page as state changes.
  settings_sub_ =
      d_.holder.listen([this](const SettingsState& before, const SettingsState& now) { onSettings(before, now); });
  account_sub_ = d_.account.listen([this](const AccountState&, const AccountState&) { refresh(false); });
  // Back in the foreground: read the stored settings and the system's state again.
  SettingsHolder* holder = &d_.holder;
  lifecycle_ =
      connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this, holder](Qt::ApplicationState s) {
        const bool active = s == Qt::ApplicationActive;
        // Only the step from inactive to active counts; a repeated active signal does not read
        // again.
        if (active && !was_active_) spawnDetached(QStringLiteral("SettingsCubit.onInit"), holder->onInit());
        was_active_ = active;
      });
  // Builds the rows from the state as it stands, so the page has content while onInit is still
  // waiting for the store.
  refresh(true);
  spawnDetached(QStringLiteral("SettingsCubit.onInit"), d_.holder.onInit());
}

SettingsPage::~SettingsPage() {
  // Every way into the page is cut before the holder is closed: the application's signal first,
  // then both subscriptions. Otherwise a late change could call refresh on a page half destroyed.
  disconnect(lifecycle_);
  settings_sub_.reset();
  account_sub_.reset();
  d_.holder.close();
}

QString SettingsPage::header(const QString& text) const { return language_.upper(text); }

// Everything the content shows except the switches' values: a change of it
// rebuilds the content, a switch only moves its thumb.
QString SettingsPage::shapeKey() const {
  const SettingsState& s = d_.holder.state();
  const AccountState& a = d_.account.state();
  QStringList key;
  // Just the number of excluded apps, because the row shows no more than that; swapping one app
  // for another needs no rebuild.
  key << (wide_ ? "w" : "n") << s.app_version << QString::number(int(s.settings.protocol))
      << QString::number(s.settings.excluded_apps.size()) << (s.is_sharing_logs ? "S" : "s")
      << (s.is_opening_account ? "O" : "o") << (s.can_share_app ? "C" : "c")
      << (s.split_tunneling_available ? "T" : "t") << (a.is_deleting_account ? "D" : "d");
  if (a.account) {
    key << a.account->email << QString::number(a.account->devices_used) << QString::number(a.account->device_limit);
  } else {
    key << "-";
  }
  // The separator keeps neighbouring fields apart: 1 device of 12 and 11 of 2 would otherwise both
  // read "112".
  return key.join(QChar(0x1F));
}

// With an unchanged key the rows stay and only the switches are updated, which keeps them alive
// under the finger that is toggling them. force skips the comparison for the first build and a
// change of layout.
void SettingsPage::refresh(bool force) {
  const QString shape = shapeKey();
  if (!force && shape == shape_) {
    const VpnSettings& s = d_.holder.state().settings;
    if (kill_switch_row_) {
      kill_switch_row_->setValue(s.kill_switch);
      // Pending is left out of shapeKey and set here instead, so a kill-switch change does not
      // rebuild the page.
      kill_switch_row_->setBusy(d_.holder.state().kill_switch_pending);
    }
    if (auto_connect_row_) auto_connect_row_->setValue(s.auto_connect);
    if (notifications_row_) notifications_row_->setValue(s.notifications);
    return;
  }
  shape_ = shape;
  // Read before the old content is taken out, because the new widget starts at the top. The scroll
  // bar clamps the value when the new content is shorter.
  const int scrolled = scroll_->verticalScrollBar()->value();
  if (QWidget* old = scroll_->takeWidget()) {
    // Later: a tap inside the old content may be what led here.
    old->hide();
    old->deleteLater();
  }
  // buildContent also points the switch row members at the new rows, so later updates do not go to
  // the old ones.
  scroll_->setWidget(buildContent());
  scroll_->verticalScrollBar()->setValue(scrolled);
  toast_->raise();
}

QWidget* SettingsPage::buildContent() {
  const bool accounts = d_.account_actions.accountsEnabled();
  const bool signed_in = d_.account.state().isSignedIn();
  // Wraps a block in its entrance only until the page has been shown; a rebuild after that puts
  // the blocks in place without moving them.
  const auto enter = [this](int i, QWidget* block) -> QWidget* {
    return entered_ ? block : new kit::StaggeredEntrance(i, block);
  };
  // The wide layout sets the two lists side by side; the narrow one runs left, then right, in a
  // single column. The entrance numbers follow that order.
  QList<QWidget*> left;
  QList<QWidget*> right;
  if (accounts) left << enter(0, accountSection());
  left << enter(1, connectionGroup()) << enter(2, generalGroup());
  right << enter(3, aboutGroup());
  // Log-out and delete need both accounts switched on and someone signed in; the account section
  // above needs only the first, as it offers sign-up too.
  if (accounts && signed_in) right << enter(4, accountActions());

  auto* title = new TextView(d_.texts.settingsTitle(), {34, 700, 1.2, kit::colors::kPrimaryText});
  auto* content = new QWidget;
  if (wide_) {
    auto* inner = new QWidget;
    auto* l = column(inner, 0);
    l->setContentsMargins(32, 32, 32, 32);
    l->addWidget(title);
    l->addSpacing(kTitleGap);
    auto* columns = new QHBoxLayout;
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(int(kit::columnGap(kit::DisplayRegions{}, 24)));
    for (const auto& blocks : {left, right}) {
      auto* side = new QWidget;
      auto* sl = column(side, kGroupGap);
      for (QWidget* b : blocks) sl->addWidget(b);
      // Takes up the spare height, so the blocks of the shorter column stay together at the top
      // instead of spreading out.
      sl->addStretch(1);
      columns->addWidget(side, 1, Qt::AlignTop);
    }
    l->addLayout(columns);
    l->addStretch(1);
    auto* outer = column(content, 0);
    outer->addWidget(new kit::ReadableWidth(inner, kWideMaxWidth));
  } else {
    auto* inner = new QWidget;
    auto* l = column(inner, 0);
    l->setContentsMargins(16, 24, 16, 32);
    l->addWidget(title);
    l->addSpacing(kTitleGap);
    bool first = true;
    for (QWidget* b : left + right) {
      if (!first) l->addSpacing(kGroupGap);
      first = false;
      l->addWidget(b);
    }
    l->addStretch(1);
    auto* outer = column(content, 0);
    outer->addWidget(new kit::ReadableWidth(inner, kNarrowMaxWidth));
  }
  return content;
}

namespace {

// An empty action makes a plain information row, without chevron, tap or haptic. Callers also use
// this to switch a row off while its work is running.
kit::ListRow* listRow(const QString& title, kit::Icon icon, kit::Action action, const AppHaptics& haptics) {
  auto* row = new kit::ListRow(title);
  row->setLeading(kit::IconTile::small(icon));
  row->setShowChevron(static_cast<bool>(action));
  if (action) {
    row->setOnRowTap([haptics, action = std::move(action)] {
      haptics.tap();
      action();
    });
  }
  return row;
}

kit::SwitchRow* switchRow(const QString& title, kit::Icon icon, bool value, kit::Toggle on_changed) {
  auto* row = new kit::SwitchRow(title, value, std::move(on_changed));
  row->setLeading(kit::IconTile::small(icon));
  return row;
}

}  // namespace

QWidget* SettingsPage::accountSection() {
  auto* group = new kit::ListGroup(header(d_.texts.settingsSectionAccount()));
  const AccountState& a = d_.account.state();
  const SettingsState& s = d_.holder.state();
  // Without an account the section is a single sign-up row, whose pill stands in place of the
  // chevron.
  if (!a.account) {
    const auto push = d_.push;
    auto* row = listRow(
        d_.texts.settingsPremiumNoAccount(), kit::Icon::kPremium,
        [push] {
          if (push) push(QStringLiteral("/register?from=purchase"), {});
        },
        haptics_);
    row->setSubtitle(d_.texts.settingsPremiumNoAccountSubtitle());
    row->setTrailing(new kit::SilverPill(d_.texts.settingsSignUp()));
    row->setShowChevron(false);
    group->addRow(row);
    return group;
  }
  // The e-mail is the person's data: the row paints it as plain text.
  auto* who = listRow(a.account->email, kit::Icon::kPerson, {}, haptics_);
  who->setTitleFromContent(true);
  who->setSubtitle(d_.texts.settingsAccountPremium(a.account->devices_used, a.account->device_limit));
  group->addRow(who);
  SettingsHolder* holder = &d_.holder;
  // Falls back to English when the language has no code, since openManageAccount needs one to
  // choose the page.
  const QString language = language_.code().value_or(QStringLiteral("en"));
  kit::Action open;
  // While the page is being opened the action stays empty and a spinner is shown. The flag is in
  // shapeKey, so both its rise and its fall rebuild this row.
  if (!s.is_opening_account) {
    open = [holder, language] {
      spawnDetached(QStringLiteral("SettingsCubit.openManageAccount"), holder->openManageAccount(language));
    };
  }
  auto* manage = listRow(d_.texts.settingsManageAccount(), kit::Icon::kManageAccounts, open, haptics_);
  manage->setSubtitle(d_.texts.settingsManageAccountSubtitle());
  if (s.is_opening_account) manage->setTrailing(new kit::AppSpinner(kit::colors::kPrimaryText, 18));
  group->addRow(manage);
  return group;
}

QWidget* SettingsPage::connectionGroup() {
  const SettingsState& s = d_.holder.state();
  SettingsHolder* holder = &d_.holder;
  auto* group = new kit::ListGroup(header(d_.texts.settingsSectionConnection()));
  // The callback only passes the wish on. What the row shows afterwards comes from the holder's
  // state through refresh, including a rollback after a refusal.
  auto* kill = switchRow(d_.texts.settingsKillSwitch(), kit::Icon::kShield, s.settings.kill_switch, [holder](bool on) {
    spawnDetached(QStringLiteral("SettingsCubit.setKillSwitch"), holder->setKillSwitch(on));
  });
  kill->setSubtitle(d_.texts.settingsKillSwitchSubtitle());
  kill->setBusy(s.kill_switch_pending);
  kill_switch_row_ = kill;
  group->addRow(kill);
  // The system's own always-on VPN and auto-protect are not offered here:
  // the holder never reports them on this desktop.
  auto* auto_connect = switchRow(d_.texts.settingsAutoConnect(), kWifi, s.settings.auto_connect, [holder](bool on) {
    spawnDetached(QStringLiteral("SettingsCubit.setAutoConnect"), holder->setAutoConnect(on));
  });
  auto_connect->setSubtitle(d_.texts.settingsAutoConnectSubtitle());
  auto_connect_row_ = auto_connect;
  group->addRow(auto_connect);
  auto* protocol = listRow(
      d_.texts.settingsProtocol(), kit::Icon::kLock, [this] { openProtocol(); }, haptics_);
  protocol->setValue(protocolTitle(d_.texts, s.settings.protocol));
  group->addRow(protocol);
  const auto push = d_.push;
  group->addRow(listRow(
      d_.texts.settingsProtection(), kit::Icon::kVerifiedUser,
      [push] {
        if (push) push(QStringLiteral("/protection"), {});
      },
      haptics_));
  if (s.split_tunneling_available) {
    auto* split = listRow(
        d_.texts.settingsSplitTunneling(), kit::Icon::kSplit,
        [push, holder] {
          if (!push) return;
          push(QStringLiteral("/settings/split-tunneling"),
               [holder] { spawnDetached(QStringLiteral("SettingsCubit.onInit"), holder->onInit()); });
        },
        haptics_);
    // Zero has its own text: no excluded apps reads as off, three as a count of three.
    const auto count = int(s.settings.excluded_apps.size());
    split->setValue(count == 0 ? d_.texts.settingsSplitTunnelingOff() : d_.texts.settingsSplitTunnelingCount(count));
    group->addRow(split);
  }
  return group;
}

QWidget* SettingsPage::generalGroup() {
  SettingsHolder* holder = &d_.holder;
  auto* group = new kit::ListGroup(header(d_.texts.settingsSectionGeneral()));
  auto* notifications =
      switchRow(d_.texts.settingsNotifications(), kBell, d_.holder.state().settings.notifications, [holder](bool on) {
        spawnDetached(QStringLiteral("SettingsCubit.setNotifications"), holder->setNotifications(on));
      });
  notifications_row_ = notifications;
  group->addRow(notifications);
  return group;
}

QWidget* SettingsPage::aboutGroup() {
  const SettingsState& s = d_.holder.state();
  SettingsHolder* holder = &d_.holder;
  auto* group = new kit::ListGroup(header(d_.texts.settingsSectionAbout()));
  group->addRow(listRow(
      d_.texts.settingsRateUs(), kit::Icon::kStar, [holder] { holder->rateUs(); }, haptics_));
  if (s.can_share_app) {
    const QString message = d_.texts.settingsShareAppMessage();
    group->addRow(listRow(
        d_.texts.settingsShareApp(), kit::Icon::kShare,
        [holder, message] { spawnDetached(QStringLiteral("SettingsCubit.shareApp"), holder->shareApp(message)); },
        haptics_));
  }
  const auto push = d_.push;
  group->addRow(listRow(
      d_.texts.settingsUserAgreement(), kit::Icon::kDocument,
      [push] {
        if (push) push(QStringLiteral("/agreement"), {});
      },
      haptics_));
  // Left empty while logs are being prepared, so a second tap finds nothing to start; the flag's
  // change rebuilds the row.
  kit::Action share_logs;
  if (!s.is_sharing_logs) {
    share_logs = [holder] { spawnDetached(QStringLiteral("SettingsCubit.shareLogs"), holder->shareLogs()); };
  }
  group->addRow(listRow(d_.texts.settingsShareLogs(), kit::Icon::kBug, share_logs, haptics_));
  group->addRow(listRow(
      d_.texts.settingsContactSupport(), kit::Icon::kMail,
      [holder] { spawnDetached(QStringLiteral("SettingsCubit.contactSupport"), holder->contactSupport()); }, haptics_));
  // The version is empty until onInit has read it. It is part of shapeKey, so its arrival adds the
  // row.
  if (!s.app_version.isEmpty()) {
    auto* version = listRow(d_.texts.settingsVersion(), kit::Icon::kInfo, {}, haptics_);
    version->setValue(isolatedLtr(s.app_version));
    group->addRow(version);
  }
  return group;
}

// Neither control acts at once: both lead to a confirmation popup first.
QWidget* SettingsPage::accountActions() {
  auto* box = new QWidget;
  auto* l = column(box, 0);
  auto* log_out = new kit::SecondaryButton(d_.texts.settingsLogOut());
  log_out->setDestructive(true);
  log_out->setOnPressed([this] { logOut(); });
  l->addWidget(log_out);
  l->addSpacing(8);
  l->addWidget(new DeleteAccountLink(d_.texts.settingsDeleteAccount(), d_.account.state().is_deleting_account,
                                     [this] {
                                       haptics_.tap();
                                       deleteAccount();
                                     }),
               0, Qt::AlignHCenter);
  return box;
}

void SettingsPage::onSettings(const SettingsState& before_ref, const SettingsState& now_ref) {
  // Copies: the "shown" calls below emit again and move the holder's state on.
  const SettingsState before = before_ref;
  const SettingsState now = now_ref;
  // Comes before the popups, so they open over rows that already show the new state, such as a
  // kill switch moved back.
  refresh(false);
  SettingsHolder* holder = &d_.holder;
  // Reacts to the step from false to true only. The "shown" calls lower the flag and so call this
  // method again from inside; in that inner call the flag falls, so no second popup opens, and the
  // next failure can raise it anew.
  const auto rose = [&](bool SettingsState::*flag) { return !(before.*flag) && now.*flag; };
  const QString email = d_.account_actions.supportEmail();
  if (rose(&SettingsState::share_logs_failed)) {
    haptics_.error();
    holder->shareLogsFailureShown();
    openPopup(this, kit::Icon::kBug, d_.texts.settingsShareLogsFailedTitle(),
              d_.texts.settingsShareLogsFailedMessage(email),
              {{d_.texts.settingsContactSupport(), true, false, true}, {d_.texts.commonClose(), false, false, false}},
              [holder, life = std::weak_ptr<int>(life_)](std::optional<bool> answer) {
                // An unset answer does not equal true, so dismissing the popup does nothing. The
                // life token guards holder, which is a bare pointer and is not used once the page
                // has gone.
                if (answer == true && !life.expired()) {
                  spawnDetached(QStringLiteral("SettingsCubit.contactSupport"), holder->contactSupport());
                }
              });
  }
  if (rose(&SettingsState::kill_switch_failed)) {
    haptics_.error();
    // The message below is chosen from the copy in now, so it does not depend on what this call
    // resets in the holder.
    holder->killSwitchFailureShown();
    // Without a service there is no block to lift by disconnecting or restarting: say
    // what is true, that the service is not running.
    openPopup(
        this, kit::Icon::kShield, d_.texts.settingsKillSwitchFailedTitle(),
        now.kill_switch_no_service ? d_.texts.vpnErrorServiceUnavailable() : d_.texts.settingsKillSwitchFailedMessage(),
        {{d_.texts.commonClose(), true, false, std::nullopt}});
  }
  if (rose(&SettingsState::notifications_blocked)) {
    haptics_.warning();
    holder->notificationsBlockedShown();
    // This desktop never refuses notifications, so there are no system
    // settings to open: the popup only explains.
    openPopup(this, kit::Icon::kBellOff, d_.texts.settingsNotificationsBlockedTitle(),
              d_.texts.settingsNotificationsBlockedMessage(),
              {{d_.texts.settingsNotificationsOpenSettings(), true, false, true},
               {d_.texts.commonNotNow(), false, false, false}});
  }
  if (rose(&SettingsState::support_mail_unavailable)) {
    holder->supportMailFallbackShown();
    // Copied before the popup that tells the user so.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(email);
    showSupportCopied();
  }
  if (rose(&SettingsState::show_rate_sheet)) {
    holder->rateSheetShown();
    openRateSheet();
  }
}

void SettingsPage::showSupportCopied() {
  haptics_.popup();
  openPopup(this, kit::Icon::kMail, d_.texts.settingsSupportCopiedTitle(),
            d_.texts.settingsSupportCopiedMessage(d_.account_actions.supportEmail()),
            {{d_.texts.commonClose(), true, false, std::nullopt}});
}

void SettingsPage::openProtocol() {
  SettingsHolder* holder = &d_.holder;
  // The protocol is changed through another holder, so this one must read the stored settings
  // again before its row can show the new choice. Both ways of opening hand this on.
  const auto reread = [holder, life = std::weak_ptr<int>(life_)] {
    if (!life.expired()) spawnDetached(QStringLiteral("SettingsCubit.onInit"), holder->onInit());
  };
  const QWidget* win = window();
  // Goes by the window's width, not the page's, which may be just a part of it. Without a factory
  // for the holder the route is used even in a wide window.
  if (!kit::isWide(win ? win->width() : width()) || !d_.new_protocol_holder) {
    if (d_.push) d_.push(QStringLiteral("/settings/protocol"), reread);
    return;
  }
  haptics_.popup();
  // Released from its smart pointer because its life is tied to the list widget: the destroyed
  // connection below deletes it.
  ProtocolHolder* protocol = d_.new_protocol_holder().release();
  spawnDetached(QStringLiteral("ProtocolCubit.onInit"), protocol->onInit());
  auto* options = new ProtocolOptions(*protocol, d_.texts);
  // The holder goes once the list that follows it has gone.
  connect(options, &QObject::destroyed, [protocol] { delete protocol; });
  auto* done = new kit::PrimaryButton(d_.texts.commonDone());
  done->setCompact(true);
  auto* popup = new kit::AppPopup({.title = d_.texts.protocolTitle(),
                                   .message = d_.texts.protocolSubtitle(),
                                   .leading = nullptr,
                                   .body = options,
                                   .actions = {done},
                                   .width = 440});
  QPointer<kit::AppPopup> weak = popup;
  done->setOnPressed([weak] {
    if (weak) weak->close(std::nullopt);
  });
  // Reads again however the popup was closed, by Done or by dismissing it, since its result is not
  // looked at.
  kit::AppPopup::show(this, popup, [reread](std::optional<QVariant>) { reread(); });
}

void SettingsPage::openRateSheet() {
  if (!d_.new_rate_holder) return;
  RateHolder* rate = d_.new_rate_holder().release();
  // The content needs its close callback before the sheet around it exists, so the callback gets a
  // box that is filled afterwards, as in openPopup.
  auto sheet_box = std::make_shared<QPointer<kit::AppBottomSheet>>();
  auto* content = new RateAppSheet(*rate, d_.texts, d_.clock, [sheet_box] {
    if (*sheet_box) (*sheet_box)->close(std::nullopt);
  });
  // destroyed is emitted by QObject's destructor, after the sheet content's own destructor has
  // run, so the content can use the holder to its end.
  connect(content, &QObject::destroyed, [rate] { delete rate; });
  auto* sheet = new kit::AppBottomSheet(content);
  *sheet_box = sheet;
  kit::AppBottomSheet::show(this, sheet);
}

void SettingsPage::logOut() {
  haptics_.popup();
  QPointer<SettingsPage> self = this;
  openPopup(this, kit::Icon::kLogout, d_.texts.settingsLogOutTitle(), d_.texts.settingsLogOutMessage(),
            {{d_.texts.commonCancel(), false, false, false}, {d_.texts.settingsLogOut(), false, true, true}},
            [self](std::optional<bool> answer) {
              // Cancel gives false and a dismissal gives none; both stop here. Only the log-out
              // button goes on.
              if (answer != true || !self) return;
              // No lockdown to respect: the system kill switch is never reported here.
              spawnDetached(QStringLiteral("AccountCubit.signOut"),
                            signOutThenToast(self, self->d_.account_actions, self->d_.texts.settingsLoggedOutToast()));
            });
}

void SettingsPage::deleteAccount() {
  haptics_.popup();
  QPointer<SettingsPage> self = this;
  openPopup(
      this, kit::Icon::kPersonRemove, d_.texts.settingsDeleteAccountTitle(), d_.texts.settingsDeleteAccountMessage(),
      {{d_.texts.commonCancel(), false, false, false}, {d_.texts.settingsDeleteAccountConfirm(), false, true, true}},
      [self](std::optional<bool> answer) {
        if (answer != true || !self) return;
        // Runs after the deletion has been answered, possibly long after the popup closed. Success
        // gives a toast; failure gives a popup that stays until it is closed.
        auto done = [self](bool deleted) {
          if (!self) return;
          if (deleted) {
            self->haptics_.success();
            self->showToast(self->d_.texts.settingsAccountDeletedToast());
            return;
          }
          self->haptics_.error();
          openPopup(self, kit::Icon::kPersonRemove, self->d_.texts.settingsDeleteAccountFailedTitle(),
                    self->d_.texts.settingsDeleteAccountFailedMessage(),
                    {{self->d_.texts.commonClose(), true, false, std::nullopt}});
        };
        spawnDetached(QStringLiteral("AccountCubit.deleteAccount"),
                      deleteThen(self, self->d_.account_actions, std::move(done)));
      });
}

void SettingsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Blocks rise into place on the first showing only.
  entered_ = true;
}

void SettingsPage::resizeEvent(QResizeEvent*) {
  scroll_->setGeometry(rect());
  const QWidget* win = window();
  // Two conditions: a wide window may still leave the page little room. A page 500 wide keeps the
  // single column whatever the window's width.
  const bool wide = kit::isWide(win ? win->width() : width()) && width() >= kNarrowMaxWidth;
  if (wide != wide_) {
    wide_ = wide;
    // Only crossing the limit rebuilds; other resizes leave the rows to their layouts.
    refresh(true);
  }
  // The toast is in no layout, and its width and centring depend on the page's width.
  toast_->place();
}

void SettingsPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(kit::colors::kPageBackground));
}

}  // namespace orv::ui::settings
