/*
 * Runs the tabbed frame of the window: branch pages that slide in, a bottom bar or a sidebar
 * depending on the width, and a side pane on the first tab when there is room. Taps and Back only
 * ask the router for a branch; showBranch() then updates the container, both bars and the layout
 * together. The shell also listens to the account state and opens a pop-up when a session ends for
 * certain reasons. What follows a pop-up checks first that this shell is still the router's.
 */
#include "ui/app/main_shell.h"

#include <QAbstractSpinBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "ui/core/app_log.h"
#include "ui/core/theme/motion.h"
#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/nav_bars.h"
#include "ui/shared/widgets/popups.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui {

using namespace kit;

// There is no default case, so a compiler that checks enum switches can point out a status added
// later. Disconnecting shares the grey of disconnected.
QRgb statusColor(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::kConnecting:
      return 0xFFFFCC4D;
    case ConnectionStatus::kConnected:
      return 0xFF34C759;
    case ConnectionStatus::kFailed:
      return 0xFFFF453A;
    case ConnectionStatus::kDisconnected:
    case ConnectionStatus::kDisconnecting:
      break;
  }
  return 0xFF8E8E93;
}

SidebarConnectionStatus::SidebarConnectionStatus(const l10n::AppLocalizations& texts, std::function<void()> on_tap,
                                                 QWidget* parent)
    : QWidget(parent), texts_(texts), on_tap_(std::move(on_tap)), dot_(QColor::fromRgba(statusColor({}))) {
  setCursor(Qt::PointingHandCursor);
  dot_anim_.setDuration(300);
  // Each step keeps the blended colour in dot_, which is what paintEvent() draws, so a repaint for
  // another reason during the change shows the right shade.
  connect(&dot_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    dot_ = v.value<QColor>();
    update();
  });
  rebuildBadge();
  setAccessibleName(statusText());
}

QString SidebarConnectionStatus::statusText() const {
  switch (connection_.status) {
    case ConnectionStatus::kConnecting:
      return texts_.homeStatusConnectingPill();
    case ConnectionStatus::kConnected:
      return texts_.homeStatusOnPill();
    case ConnectionStatus::kFailed:
      return texts_.homeStatusFailedPill();
    case ConnectionStatus::kDisconnected:
    case ConnectionStatus::kDisconnecting:
      break;
  }
  return texts_.homeStatusOffPill();
}

void SidebarConnectionStatus::setConnection(const SidebarConnection& connection) {
  if (connection == connection_) return;
  // The badge depends only on whether there is a location name and on the country code. A new
  // status, or another name in the same country, keeps the widget.
  const bool badge_changed = connection.location_name.has_value() != connection_.location_name.has_value() ||
                             connection.country_code != connection_.country_code;
  connection_ = connection;
  dot_anim_.stop();
  // Starts from the colour on screen rather than the last target, so a status that changes during
  // the 300 ms does not make the dot jump.
  dot_anim_.setStartValue(dot_);
  dot_anim_.setEndValue(QColor::fromRgba(statusColor(connection_.status)));
  dot_anim_.start();
  if (badge_changed) rebuildBadge();
  setAccessibleName(statusText());
  update();
}

void SidebarConnectionStatus::setFull(bool full) {
  full_ = full;
  if (badge_) badge_->setVisible(full_);
  updateGeometry();
  update();
}

// The flag needs both a location name and a country code; with either missing, the
// fastest-location icon stands in. The first call comes from the constructor, when there is no
// badge yet, and deleting a null pointer does nothing.
void SidebarConnectionStatus::rebuildBadge() {
  delete badge_;
  if (connection_.location_name && !connection_.country_code.isEmpty()) {
    badge_ = new Flag(connection_.country_code, 32, this);
  } else {
    badge_ = new FastestIcon(32, this);
  }
  placeBadge();
  badge_->setVisible(full_);
}

// Keeps the 32 px badge 12 px from the leading edge: in a block 200 wide, x is 12, or 200 - 12 -
// 32 = 156 when mirrored. The mirrored place depends on the width, so this has to run again on
// each resize.
void SidebarConnectionStatus::placeBadge() {
  // The flag leads: on the right in right-to-left languages.
  const int x = layoutDirection() == Qt::RightToLeft ? width() - 12 - 32 : 12;
  badge_->setGeometry(x, 16, 32, 32);
}

void SidebarConnectionStatus::resizeEvent(QResizeEvent*) { placeBadge(); }

void SidebarConnectionStatus::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LayoutDirectionChange) {
    placeBadge();
    update();
  }
  QWidget::changeEvent(event);
}

void SidebarConnectionStatus::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in on each side, so the 1 px outline is centred on whole pixels and not cut off
  // at the widget's edge.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QLinearGradient fill(box.topLeft(), box.bottomLeft());
  fill.setColorAt(0, QColor::fromRgba(colors::kGlassTop));
  fill.setColorAt(1, QColor::fromRgba(colors::kGlassBottom));
  p.setPen(QPen(QColor::fromRgba(colors::kHairline), 1));
  p.setBrush(fill);
  p.drawRoundedRect(box, 14, 14);

  auto paint_dot = [&](QPointF centre) {
    QColor glow = dot_;
    glow.setAlphaF(0.6 * 0.35);
    p.setPen(Qt::NoPen);
    // Two circles, of radius 8 and 6, lie over each other at an alpha of 0.21, which makes the
    // glow denser towards the dot.
    for (int r = 8; r > 4; r -= 2) {
      p.setBrush(glow);
      p.drawEllipse(centre, r, r);
    }
    p.setBrush(dot_);
    p.drawEllipse(centre, 4, 4);
  };
  if (!full_) {
    paint_dot(QPointF(width() / 2.0, height() / 2.0));
    return;
  }
  // Laid out for left to right; every box mirrored for right-to-left languages.
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // Mirrors a box without changing its size. In a block 200 wide the name's box runs from 54 to
  // 190, so its new left is 200 - 190 = 10 and it ends at 146.
  const auto at = [&](QRectF r) {
    if (rtl) r.moveLeft(width() - r.right());
    return r;
  };
  const Qt::Alignment start = rtl ? Qt::AlignRight : Qt::AlignLeft;
  // Margin, flag and gap: the texts start at 54.
  const double left = 12 + 32 + 10;
  const QString name = connection_.location_name.value_or(texts_.homeFastestLocation());
  drawText(p, at(QRectF(left, 12, width() - left - 10, 20)), name, type::kRowTitle.withWeight(600),
           {.align = start, .max_lines = 1});
  paint_dot(at(QRectF(left, 38, 8, 8)).center());
  // Clear of the dot's glow, which reaches 8 px from its centre.
  drawText(p, at(QRectF(left + 18, 33, width() - left - 28, 18)), statusText(), type::kCaption,
           {.align = start, .max_lines = 1});
}

void SidebarConnectionStatus::mouseReleaseEvent(QMouseEvent* event) {
  // Only a release inside the block counts, so a press can be cancelled by dragging away.
  if (rect().contains(event->position().toPoint()) && on_tap_) on_tap_();
}

// One animation from 0 to 1 moves both sides of a change: the current branch follows t and the
// others follow 1 - t. Each branch keeps its own progress in `shown`, from which place() works out
// its position and visibility.
AnimatedBranchContainer::AnimatedBranchContainer(QWidget* parent) : QWidget(parent) {
  fade_.setStartValue(0.0);
  fade_.setEndValue(1.0);
  fade_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    const double t = v.toDouble();
    for (int i = 0; i < branches_.size(); ++i) {
      Branch& b = branches_[i];
      if (!b.widget) continue;
      if (i == current_) {
        // The maximum keeps a returning branch from dropping back. If it was interrupted at 0.6,
        // it stays there until t passes 0.6; likewise the minimum below holds a leaving branch at
        // 0.6 until t passes 0.4.
        b.shown = std::max(b.shown, t);
      } else if (b.shown > 0) {
        b.shown = std::min(b.shown, 1 - t);
      }
      place(b);
    }
  });
  connect(&fade_, &QVariantAnimation::finished, this, [this] {
    for (int i = 0; i < branches_.size(); ++i) {
      // A faded-out branch is hidden, which stops its animations; its pages stay.
      if (i != current_ && branches_[i].widget) branches_[i].widget->hide();
    }
  });
}

// Gives null for an index out of range, including the negative one that stands for no branch
// chosen yet, so callers need no check of their own.
QWidget* AnimatedBranchContainer::branchWidget(int index) const {
  return index >= 0 && index < branches_.size() ? branches_[index].widget.data() : nullptr;
}

// Branches may be set in any order. Setting index 2 first creates empty entries for 0 and 1, which
// is why the loops over the branches skip those without a widget.
void AnimatedBranchContainer::setBranch(int index, QWidget* navigator) {
  while (branches_.size() <= index) branches_.append(Branch{});
  navigator->setParent(this);
  branches_[index] = {navigator, 0};
  navigator->hide();
  place(branches_[index]);
}

void AnimatedBranchContainer::place(Branch& branch) {
  // A branch with `shown` at 0 sits 2.5% of the height too low and rises to its place as it
  // reaches 1: at a height of 800 that is 20 px, then 10 px halfway.
  const double slide = (1 - branch.shown) * 0.025 * height();
  branch.widget->setGeometry(0, int(slide), width(), height());
  // Only the current branch takes input and focus.
  const bool active = branch.widget == branchWidget(current_);
  branch.widget->setAttribute(Qt::WA_TransparentForMouseEvents, !active);
  if (branch.shown <= 0 && !active) {
    branch.widget->hide();
  } else {
    branch.widget->show();
    branch.widget->raise();
  }
  if (active) branch.widget->raise();
}

// current_ has to change before anything is placed, because place() compares against it to decide
// which branch takes input. Stopping a running animation halfway does not emit finished(), so a
// branch still on its way out is hidden when the next one ends.
void AnimatedBranchContainer::setCurrent(int index) {
  if (index == current_) return;
  const int previous = current_;
  current_ = index;
  fade_.stop();
  if (QWidget* old = branchWidget(previous); old && old->hasFocus()) old->clearFocus();
  // The first branch ever shown, and a change with reduced motion, skip the animation: each branch
  // gets its end value of 1 or 0 at once, and place() hides those at 0.
  if (previous < 0 || reducedMotion(this)) {
    for (int i = 0; i < branches_.size(); ++i) {
      if (!branches_[i].widget) continue;
      branches_[i].shown = i == current_ ? 1 : 0;
      place(branches_[i]);
    }
    return;
  }
  fade_.setDuration(kFadeMs);
  fade_.start();
}

void AnimatedBranchContainer::resizeEvent(QResizeEvent*) {
  // The slide is a share of the height, so the branches are placed anew even in the middle of a
  // change.
  for (Branch& b : branches_) {
    if (b.widget) place(b);
  }
}

namespace {

// The position in this list is the branch index passed to the router. Home must stay first, since
// handleBack(), paneShown() and the tap on the status block all use 0 for it.
QList<AppTabItem> tabItems(const l10n::AppLocalizations& texts) {
  return {
      {Icon::kHome, Icon::kHome, texts.navHome()},
      {Icon::kGlobe, std::nullopt, texts.navServers()},
      {Icon::kTune, std::nullopt, texts.navSettings()},
  };
}

}  // namespace

MainShell::MainShell(Router& router, const l10n::AppLocalizations& texts, std::function<QWidget*()> make_pane,
                     QWidget* parent)
    : QWidget(parent), router_(router), texts_(texts), make_pane_(std::move(make_pane)) {
  // Qt no longer clears the background for this widget, so paintEvent() has to fill the whole
  // rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Lets the shell take the focus itself, so that keyPressEvent() can receive Escape and Back.
  setFocusPolicy(Qt::StrongFocus);
  container_ = new AnimatedBranchContainer(this);
  const auto items = tabItems(texts);
  auto on_tab = [this](int i) { onTab(i); };
  tab_bar_ = new AppTabBar(items, 0, on_tab, this);
  // Made before the sidebar, which receives it as its footer.
  status_ = new SidebarConnectionStatus(texts, [this] { onTab(0); });
  sidebar_ = new AppSidebar(QStringLiteral("Orvane VPN"), items, 0, on_tab, true, status_, this);
}

void MainShell::setBranch(int index, BranchNavigator* navigator) { container_->setBranch(index, navigator); }

// index_ is set before relayout(), which reads it through paneShown(): leaving the first tab hides
// the pane and gives its width to the pages.
void MainShell::showBranch(int index) {
  index_ = index;
  container_->setCurrent(index);
  tab_bar_->setSelectedIndex(index);
  sidebar_->setSelectedIndex(index);
  relayout();
}

// Neither index_ nor the bars change here; that is left to showBranch(), so a tap and any other
// change of branch end the same way.
void MainShell::onTab(int index) { router_.switchBranch(index); }

// Returns false on the first tab, where there is nothing to go back to, and the callers then pass
// the event on to QWidget.
bool MainShell::handleBack() {
  if (index_ == 0) return false;
  appLog(QStringLiteral("ZDL-1447: back on tab %1 → Home").arg(index_));
  onTab(0);
  return true;
}

namespace {

// Still in the router's tree when a popup closes; a follow-up is skipped otherwise.
bool stillShown(Router& router, const QPointer<MainShell>& shell) {
  // The guard is tested first, so a deleted shell ends the check before its pointer is used.
  return shell && router.shell() == static_cast<TabShell*>(shell.data());
}

// A free coroutine that takes its arguments by value: they live in its own frame, so it can go on
// after the shell or the pop-up that started it is gone.
Task<> contactSupportThen(std::function<Task<bool>()> contact, QString email,
                          std::function<void(const QString&)> without_mail) {
  const bool opened = co_await contact();
  if (!opened) without_mail(email);
}

}  // namespace

void MainShell::followAccount(ShellAccount account) {
  // Stored before listening starts, because the listener reads account_.
  account_.emplace(std::move(account));
  account_sub_ = account_->state.listen([this](const AccountState& previous, const AccountState& current) {
    // Acts only when a reason appears or changes. A later state that still carries the same
    // reason, or carries none, is ignored.
    if (!current.session_ended || current.session_ended == previous.session_ended) return;
    const SessionEndReason reason = *current.session_ended;
    // Handled first: the same reason arriving later counts as new.
    if (account_->session_end_handled) account_->session_end_handled();
    switch (reason) {
      case SessionEndReason::kDeviceLimit:
        showDeviceLimit();
        break;
      case SessionEndReason::kBlocked:
        showAccessBlocked();
        break;
      case SessionEndReason::kExpired:
        // An expired session opens no pop-up here, though it has been reported as handled like the
        // others.
        break;
    }
  });
}

void MainShell::showDeviceLimit() {
  haptics_.error();
  auto* log_in = new PrimaryButton(texts_.deviceLimitAction());
  log_in->setCompact(true);
  auto* popup = new AppPopup({.title = texts_.deviceLimitTitle(),
                              .message = texts_.deviceLimitMessage(),
                              .leading = IconTile::popup(Icon::kDevices),
                              .actions = {log_in},
                              .width = 316});
  // The button is created before the pop-up that holds it, so its handler can be set only now. The
  // guarded pointer makes a press after the pop-up is gone do nothing.
  QPointer<AppPopup> card(popup);
  log_in->setOnPressed([card] {
    if (card) card->close(QVariant(true));
  });
  // The callback captures the router and a guarded shell instead of `this`, because the shell may
  // be deleted while the pop-up is open. The router has to outlive the pop-up.
  Router* router = &router_;
  QPointer<MainShell> guard(this);
  AppPopup::show(this, popup, [router, guard](std::optional<QVariant> result) {
    // Log In goes over the shell, which stays underneath.
    if (result && result->toBool() && stillShown(*router, guard)) router->push(QStringLiteral("/login"));
  });
}

void MainShell::showAccessBlocked() {
  haptics_.error();
  const QString email = account_->support_email;
  auto* contact = new PrimaryButton(texts_.settingsContactSupport());
  contact->setCompact(true);
  auto* close = new SecondaryButton(texts_.commonClose());
  auto* popup = new AppPopup({.title = texts_.accessBlockedTitle(),
                              .message = texts_.accessBlockedMessage(email),
                              .leading = IconTile::popup(Icon::kBlock),
                              .actions = {contact, close},
                              .width = 316});
  QPointer<AppPopup> card(popup);
  contact->setOnPressed([card] {
    if (card) card->close(QVariant(true));
  });
  close->setOnPressed([card] {
    if (card) card->close(std::nullopt);
  });
  // As above, the callback works on copies and a guarded shell and reads no member. The router and
  // the texts are plain pointers, so both must still exist when it runs.
  Router* router = &router_;
  const l10n::AppLocalizations* texts = &texts_;
  QPointer<MainShell> guard(this);
  AppPopup::show(this, popup,
                 [router, texts, guard, email, contact_support = account_->contact_support,
                  haptics = haptics_](std::optional<QVariant> result) {
                   // Only the contact button closes with true; a close without a result counts as
                   // not chosen.
                   const bool chosen = result && result->toBool();
                   appLog(QStringLiteral("Q4Q-2025 access blocked pop-up closed, contact=%1")
                              .arg(chosen ? QStringLiteral("true") : QStringLiteral("false")));
                   if (!chosen || !contact_support) return;
                   auto without_mail = [router, texts, guard, haptics](const QString& address) {
                     // The address is copied even when the shell is gone by now; only the pop-up
                     // that confirms it needs the shell.
                     QGuiApplication::clipboard()->setText(address);
                     if (!stillShown(*router, guard)) return;
                     haptics.popup();
                     auto* done = new PrimaryButton(texts->commonClose());
                     done->setCompact(true);
                     auto* copied = new AppPopup({.title = texts->settingsSupportCopiedTitle(),
                                                  .message = texts->settingsSupportCopiedMessage(address),
                                                  .leading = IconTile::popup(Icon::kMail),
                                                  .actions = {done},
                                                  .width = 316});
                     QPointer<AppPopup> shown(copied);
                     done->setOnPressed([shown] {
                       if (shown) shown->close(std::nullopt);
                     });
                     AppPopup::show(guard, copied);
                   };
                   spawnDetached(QStringLiteral("AccountCubit.contactSupport"),
                                 contactSupportThen(contact_support, email, std::move(without_mail)));
                 });
}

bool MainShell::wideLayout() const { return width() >= kWideFrom; }
bool MainShell::fullSidebar() const { return width() >= kFullSidebarFrom; }
// Needs the wide layout, the first tab and enough room beside the sidebar. With the full sidebar
// in a window of 1200, the 1200 - 232 = 968 left over must reach kPaneRoomFrom.
bool MainShell::paneShown() const {
  return wideLayout() && index_ == 0 && width() - (fullSidebar() ? 232 : 84) >= kPaneRoomFrom;
}

void MainShell::relayout() {
  const int w = width();
  const int h = height();
  // Right-to-left languages see the frame mirrored: the sidebar on the right.
  auto place = [this, w](QWidget* widget, QRect r) {
    // QRect::right() is the last column inside, hence the extra 1. A sidebar 232 wide ends at
    // column 231, so in a window of 1000 it moves to 1000 - 231 - 1 = 768 and touches the right
    // edge.
    if (layoutDirection() == Qt::RightToLeft) r.moveLeft(w - r.right() - 1);
    widget->setGeometry(r);
  };
  // The narrow form: the bar takes its preferred height at the bottom and the pages end where it
  // starts. Both wide-only parts are hidden, as the window may just have been made narrower.
  if (!wideLayout()) {
    sidebar_->hide();
    if (pane_) pane_->hide();
    const int bar = tab_bar_->sizeHint().height();
    place(tab_bar_, QRect(0, h - bar, w, bar));
    tab_bar_->show();
    place(container_, QRect(0, 0, w, h - bar));
    return;
  }
  tab_bar_->hide();
  // The block's form first: the sidebar places its footer at the footer's height.
  status_->setFull(fullSidebar());
  sidebar_->setExtended(fullSidebar());
  // Read after setExtended(), so that it belongs to the form just chosen.
  const int side = sidebar_->width();
  place(sidebar_, QRect(0, 0, side, h));
  sidebar_->show();
  int content = w - side;
  if (paneShown()) {
    // Built the first time there is room for it; after that it is only hidden and shown, so
    // make_pane_ runs once.
    if (!pane_) {
      pane_ = make_pane_();
      pane_->setParent(this);
    }
    place(pane_, QRect(w - kPaneWidth, 0, kPaneWidth, h));
    pane_->show();
    content -= kPaneWidth;
  } else if (pane_) {
    pane_->hide();
  }
  // Placed last, when the sidebar and, if shown, the pane have taken their share of the width.
  place(container_, QRect(side, 0, content, h));
}

void MainShell::resizeEvent(QResizeEvent*) { relayout(); }

// Only an input inside the shell counts; a field elsewhere in the same window does not hold Back
// up.
bool MainShell::textInputHasFocus() const {
  const QWidget* focus = window() ? window()->focusWidget() : nullptr;
  if (!focus || !isAncestorOf(focus)) return false;
  return qobject_cast<const QLineEdit*>(focus) || qobject_cast<const QTextEdit*>(focus) ||
         qobject_cast<const QPlainTextEdit*>(focus) || qobject_cast<const QAbstractSpinBox*>(focus);
}

void MainShell::keyPressEvent(QKeyEvent* event) {
  // Escape reaches the shell only when no popup or sheet took it first. While
  // a text input has the focus, Escape and Alt+Left belong to the editing (a
  // field that does nothing with them lets them come here); the Back key
  // stays Back.
  const bool editing_key =
      event->key() == Qt::Key_Escape || (event->key() == Qt::Key_Left && event->modifiers() == Qt::AltModifier);
  // On the first tab handleBack() declines, so even a Back key then goes on to QWidget.
  const bool back = event->key() == Qt::Key_Back || (editing_key && !textInputHasFocus());
  if (back && handleBack()) return;
  QWidget::keyPressEvent(event);
}

void MainShell::mousePressEvent(QMouseEvent* event) {
  // Unlike the Back key, the mouse's back button does not change the tab while a text input has
  // the focus.
  if (event->button() == Qt::BackButton && !textInputHasFocus() && handleBack()) return;
  QWidget::mousePressEvent(event);
}

void MainShell::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(colors::kPageBackground));
}

}  // namespace orv::ui
