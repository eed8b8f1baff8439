/*
 * Builds the servers page: a title, search field and tabs placed by hand above a scrolling body
 * that is rebuilt from the cubit's state. Typing, tabs and stars call the cubit; its emissions
 * schedule one deferred rebuildBody, which makes headings and messages anew but reuses server rows
 * by id. A tap on a server row or on the fastest row goes to on_pick_, and the selected id comes
 * in separately through setSelectedId. Rows draw their own text and mirror their geometry for
 * right-to-left layouts.
 */
#include "ui/features/servers/servers_widgets.h"

#include <QGridLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/controls.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/painting.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::servers {
namespace {

namespace colors = kit::colors;
constexpr kit::TextStyle kName{16, 600, 1.3, colors::kPrimaryText};
constexpr kit::TextStyle kCity{13, 400, 1.35, 0xFF8E8E93};
constexpr kit::TextStyle kPing{13, 600, 1.35, colors::kPrimaryText};
constexpr kit::TextStyle kSection{17, 600, 1.3, colors::kPrimaryText};

// No default label, so a compiler can warn when a quality is added; a value outside the enum gets
// the slow colour.
QRgb pingColour(int ms) {
  switch (pingQualityOf(ms)) {
    case PingQuality::kFast:
      return 0xFF34C759;
    case PingQuality::kMedium:
      return 0xFFFFCC4D;
    case PingQuality::kSlow:
      return 0xFFFF6961;
  }
  return 0xFFFF6961;
}

class Star final : public kit::Pressable {
 public:
  Star(bool on, QString label, QWidget* parent) : Pressable(parent), on_(on) {
    setPressedScale(0.85);
    setAccessibleRole(QAccessible::Button);
    setAccessibleName(label);
    setFixedSize(36, 36);
  }
  void setOn(bool on, const QString& label) {
    on_ = on;
    setAccessibleName(label);
    update();
  }

 protected:
  void paintContent(QPainter& p) override {
    kit::paintIcon(p, on_ ? kit::Icon::kStar : kit::Icon::kStarOutline, rect(), 20, on_ ? 0xFFFFFFFF : 0xFF8E8E93);
  }

 private:
  bool on_;
};

// A widget whose look is one paint function.
class Painted final : public QWidget {
 public:
  // Only the height is fixed; the width comes from the layout. The function runs at every repaint,
  // so what it captures must live as long as the widget.
  Painted(int height, std::function<void(QPainter&, const QRect&)> paint, QWidget* parent = nullptr)
      : QWidget(parent), paint_(std::move(paint)) {
    setFixedHeight(height);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paint_(p, rect());
  }

 private:
  std::function<void(QPainter&, const QRect&)> paint_;
};

// At least 68 px high; taller when its texts need more (a two-line subtitle in the
// narrow pane, a script drawn from a taller fallback font).
class FastestRow final : public kit::Pressable {
 public:
  FastestRow(bool selected, const l10n::AppLocalizations& texts, QWidget* parent)
      : Pressable(parent),
        title_(texts.homeFastestLocation(), kFastestTitle, {.max_lines = 1}),
        subtitle_(texts.homeFastestSubtitle(), kCity.withColor(colors::kSecondaryText), {.max_lines = 2}) {
    setPressedScale(0.99);
    setAccessibleRole(QAccessible::Button);
    setAccessibleName(texts.homeFastestLocation());
    setAccessibleSelected(selected);
    // A first guess for 360 px; resizeEvent corrects it once the real width is known.
    setFixedHeight(heightForWidth(360));
    icon_ = new kit::FastestIcon(40, this);
    mark_ = new kit::SelectionMark(selected, this);
  }
  // The stacked texts need 12 above, 1 between and 12 below: a title of 23 and a subtitle of 36
  // give 84, while a subtitle of 18 gives 66 and the minimum of 68 wins.
  int heightForWidth(int width) const override {
    const double w = textWidth(width);
    return int(std::ceil(std::max(68.0, 12 + title_.heightForWidth(w) + 1 + subtitle_.heightForWidth(w) + 12)));
  }
  QSize sizeHint() const override { return {360, heightForWidth(360)}; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // The list's layout gives the width; the height follows it from here.
    const int wanted = heightForWidth(width());
    // Setting the height can raise a nested resize; the comparison stops it from going round
    // again.
    if (height() != wanted) setFixedHeight(wanted);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const int mid = height() / 2;
    // Icon and mark swap sides from right to left. At width 360 the icon sits at 16, or at 304
    // when mirrored, which is 16 px from the edge either way.
    icon_->setGeometry(rtl ? width() - 56 : 16, mid - 20, 40, 40);
    mark_->setGeometry(rtl ? 16 : width() - 16 - 22, mid - 11, 22, 22);
  }
  void paintContent(QPainter& p) override {
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor::fromRgba(0x1AFFFFFF), 1));
    p.setBrush(kit::verticalGradient(r, {{0, 0x1AFFFFFF}, {1, 0x0AFFFFFF}}));
    p.drawPath(kit::roundedPath(r, 20));
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const double tw = textWidth(width());
    // The text starts 12 px after whatever stands first: at 68 behind the 40 px icon, or at 50
    // behind the 22 px mark when mirrored.
    const double tx = rtl ? 16 + 22 + 12 : 16 + 40 + 12;
    const double title_h = title_.heightForWidth(tw);
    const double sub_h = subtitle_.heightForWidth(tw);
    // The two texts as one block, centred in what the padding leaves.
    const double top = 12 + (height() - 24 - (title_h + 1 + sub_h)) / 2;
    title_.paint(p, QRectF(tx, top, tw, title_h));
    subtitle_.paint(p, QRectF(tx, top + title_h + 1, tw, sub_h));
  }

 private:
  // What icon, mark, margins and gaps leave over: 242 px of 360. Clamped at 0 so a very narrow row
  // never asks for a negative width.
  static double textWidth(int width) { return std::max(0, width - 16 - 40 - 12 - 12 - 22 - 16); }
  static constexpr kit::TextStyle kFastestTitle{17, 600, 1.3};

  kit::TextBlock title_;
  kit::TextBlock subtitle_;
  QWidget* icon_;
  kit::SelectionMark* mark_;
};

}  // namespace

QString errorMessage(const ServersState& state, const l10n::AppLocalizations& texts) {
  // Retrying cannot help while the service is away; say so.
  if (state.setup_issue == TunnelFailureKind::kServiceUnavailable) return texts.vpnErrorServiceUnavailable();
  return texts.serversErrorMessage();
}

// The text blocks start empty with only their styles; setTexts fills them and must come after
// texts_ and server_ are set.
ServerRow::ServerRow(const VpnServer& server, bool favorite, bool selected, const l10n::AppLocalizations& texts,
                     std::function<void()> on_favorite, QWidget* parent)
    : Pressable(parent),
      texts_(texts),
      server_(server),
      favorite_(favorite),
      selected_(selected),
      name_({}, kName),
      city_({}, kCity),
      ping_({}, kPing) {
  setPressedScale(0.99);
  setAccessibleRole(QAccessible::Button);
  setAccessibleName(server.name);
  setAccessibleSelected(selected);
  setFixedHeight(60);
  setAttribute(Qt::WA_Hover);
  setTexts();
  flag_ = new kit::Flag(server.country_code, 32, this);
  star_ = new Star(favorite, favorite ? texts.serversFavoriteRemove() : texts.serversFavoriteAdd(), this);
  star_->setOnTap(std::move(on_favorite));
  mark_ = new kit::SelectionMark(selected, this);
}

// Brings a reused row to what a new one would show, replacing only the parts that changed. The
// comparisons come before server_, favorite_ and selected_ are overwritten, since they need the
// old values.
void ServerRow::setServer(const VpnServer& server, bool favorite, bool selected) {
  const bool same = server.name == server_.name && server.city == server_.city && server.ping == server_.ping &&
                    server.country_code == server_.country_code;
  if (server.country_code != server_.country_code) {
    delete flag_;
    flag_ = new kit::Flag(server.country_code, 32, this);
    flag_->lower();  // first, as in a new row
    flag_->show();
  }
  if (selected != selected_) {
    // A new mark, as a new row has: the selection moves without animating.
    delete mark_;
    mark_ = new kit::SelectionMark(selected, this);
    mark_->show();
    setAccessibleSelected(selected);
  }
  if (favorite != favorite_) {
    static_cast<Star*>(star_)->setOn(favorite, favorite ? texts_.serversFavoriteRemove() : texts_.serversFavoriteAdd());
  }
  const bool repaint = !same || selected != selected_;
  server_ = server;
  favorite_ = favorite;
  selected_ = selected;
  if (!same) {
    setAccessibleName(server.name);
    setTexts();
  }
  // A replaced flag or mark has no position yet.
  placeParts();
  if (repaint) update();
}

// Names and cities are data: always drawn as plain text.
void ServerRow::setTexts() {
  // Remembers the direction the blocks were aligned for, so paintContent can notice a change and
  // build them again.
  texts_rtl_ = layoutDirection() == Qt::RightToLeft;
  const kit::TextOptions start{.align = texts_rtl_ ? Qt::AlignRight : Qt::AlignLeft, .max_lines = 1};
  ping_text_ = server_.ping ? texts_.serversPing(*server_.ping) : QString();
  ping_font_.reset();  // measured again at the next paint
  kit::TextOptions data = start;
  data.from_content = true;
  name_ = kit::TextBlock(server_.name, kName, data);
  city_ = kit::TextBlock(server_.city, kCity, data);
  ping_ = kit::TextBlock(ping_text_, kPing.withColor(server_.ping ? pingColour(*server_.ping) : kPing.color), start);
  // The painted city and ping, for assistive technology.
  setAccessibleDescription(ping_text_.isEmpty() ? server_.city : server_.city + QStringLiteral(", ") + ping_text_);
}

void ServerRow::resizeEvent(QResizeEvent*) { placeParts(); }

void ServerRow::placeParts() {
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // The right() of a QRect is the last pixel inside, hence the extra 1: in a row 400 wide the flag
  // at 16 to 47 moves to 352, which leaves 16 on the far side.
  auto at = [&](QRect r) {
    if (rtl) r.moveLeft(width() - r.right() - 1);
    return r;
  };
  flag_->setGeometry(at(QRect(16, 14, 32, 32)));
  mark_->setGeometry(at(QRect(width() - 16 - 22, 19, 22, 22)));
  star_->setGeometry(at(QRect(width() - 16 - 22 - 4 - 36, 12, 36, 36)));
}

void ServerRow::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void ServerRow::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void ServerRow::paintContent(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by half a pixel so the 1 px border falls on whole pixels and is not cut off at the
  // edges.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(selected_ ? 0x33FFFFFF : 0x14FFFFFF), 1));
  p.setBrush(QColor::fromRgba(hovered_ ? 0x1AFFFFFF : 0x0DFFFFFF));
  p.drawPath(kit::roundedPath(r, 16));
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // Must precede the measuring below, as it replaces ping_text_ and clears ping_font_.
  if (rtl != texts_rtl_) setTexts();
  const QFont ping_font = kit::fontFor(kPing);
  // Repaints are frequent, so the width is measured again just when the font differs or setTexts
  // has cleared it. A row without a ping reserves no text width for one.
  if (ping_font != ping_font_) {
    ping_font_ = ping_font;
    ping_w_ = ping_text_.isEmpty() ? 0 : QFontMetricsF(ping_font).horizontalAdvance(ping_text_) + 8;
  }
  const double ping_w = ping_w_;
  // Name and city get what the fixed parts leave. At width 360 with a ping_w of 50 that is 164:
  // text from 60 to 224, ping from 232 to 282, where the star begins.
  const double text_w = width() - 16 - 32 - 12 - ping_w - 8 - 36 - 4 - 22 - 16;
  // No extra 1 here, as the right() of a QRectF is the true edge.
  auto at = [&](QRectF box) {
    if (rtl) box.moveLeft(width() - box.right());
    return box;
  };
  name_.paint(p, at(QRectF(16 + 32 + 12, 10, text_w, 21)));
  city_.paint(p, at(QRectF(16 + 32 + 12, 31, text_w, 18)));
  if (server_.ping) ping_.paint(p, at(QRectF(16 + 32 + 12 + text_w + 8, 20, ping_w, 20)));
}

ServersPage::ServersPage(ServersCubit& cubit, const l10n::AppLocalizations& texts, bool embedded,
                         std::function<void(const std::optional<VpnServer>&)> on_pick, QWidget* parent)
    : QWidget(parent), cubit_(cubit), texts_(texts), embedded_(embedded), on_pick_(std::move(on_pick)) {
  search_ = new kit::SearchField(
      texts.serversSearchHint(), texts.serversSearchClear(), [this](const QString& text) { cubit_.queryChanged(text); },
      this);
  tabs_ = new kit::SegmentedControl(
      {texts.serversTabAll(), texts.serversTabFavorites()}, 0,
      [this](int index) { cubit_.tabChanged(index == 0 ? ServersTab::kAll : ServersTab::kFavorites); }, this);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  kit::useKitScrollBar(scroll_);
  // The list lies on the page's own backdrop.
  QPalette clear = scroll_->palette();
  clear.setColor(QPalette::Base, Qt::transparent);
  clear.setColor(QPalette::Window, Qt::transparent);
  scroll_->setPalette(clear);
  scroll_->viewport()->setAutoFillBackground(false);
  body_ = new QWidget;
  body_->setAttribute(Qt::WA_TranslucentBackground);
  scroll_->setWidget(body_);
  subscription_ = cubit_.listen([this](const ServersState&, const ServersState&) { scheduleRebuild(); });
  // The listener only schedules; this direct call fills the page at once rather than on the next
  // turn of the event loop.
  rebuildBody();
}

void ServersPage::setSelectedId(std::optional<QString> id) {
  if (id == selected_id_) return;
  selected_id_ = std::move(id);
  scheduleRebuild();
}

int ServersPage::columns() const { return wide() && scroll_->width() >= 560 ? 2 : 1; }

void ServersPage::changeEvent(QEvent* event) {
  // Search and tabs are placed by hand, so Qt does not mirror them when the direction changes.
  if (event->type() == QEvent::LayoutDirectionChange) place();
  QWidget::changeEvent(event);
}

void ServersPage::resizeEvent(QResizeEvent*) {
  // Comes first because columns() reads the width that place() gives the scroll area.
  place();
  // The column count follows the width; within the same count the layout re-places the rows.
  if (columns() != columns_) scheduleRebuild();
}

void ServersPage::place() {
  if (wide()) {
    // At width 1100 the column is 920 wide from 90; the search takes 300 from 710 and tabs of 240
    // start at 458. At 760 it is 696 wide from 32 and the search shrinks to 232.
    const int w = std::min(920, width() - 64);
    const int x = (width() - w) / 2;
    title_rect_ = QRect(x, 32, w, 42);
    const int search_w = std::min(300, w / 3);
    // The title leads; search and tabs sit at the far end, mirrored right to left.
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const auto at = [&](QRect r) {
      if (rtl) r.moveLeft(width() - r.right() - 1);
      return r;
    };
    search_->setGeometry(at(QRect(x + w - search_w, 31, search_w, 44)));
    // 240 px, or wider when a language's labels need it.
    const int tabs_w = std::max(240, tabs_->naturalWidth());
    tabs_->setGeometry(at(QRect(x + w - search_w - 12 - tabs_w, 33, tabs_w, 40)));
    scroll_->setGeometry(x, 32 + 42 + 24, w, height() - 32 - 42 - 24);
    return;
  }
  // Each part spans the centred column, so nothing needs mirroring here. At 400 by 760, not
  // embedded, the column is 368 wide, the search starts at 82, the tabs at 138 and the list at 190
  // with 570 left.
  const int w = embedded_ ? width() - 32 : std::min(560, width() - 32);
  const int x = (width() - w) / 2;
  const int title_h = embedded_ ? 28 : 42;
  title_rect_ = QRect(x, 24, w, title_h);
  int y = 24 + title_h + 16;
  search_->setGeometry(x, y, w, 44);
  y += 44 + 12;
  tabs_->setGeometry(x, y, w, 40);
  y += 40 + 12;
  scroll_->setGeometry(x, y, w, height() - y);
}

void ServersPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (embedded_) {
    p.fillRect(rect(), QColor::fromRgba(0xD90B0B0C));
    p.fillRect(QRect(0, 0, 1, height()), QColor::fromRgba(0x14FFFFFF));
  }
  const kit::TextStyle title = embedded_ ? kit::TextStyle{22, 600, 1.25} : kit::TextStyle{34, 700, 1.2};
  kit::drawText(p, title_rect_, texts_.serversTitle(), title,
                {.align = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft, .max_lines = 1});
}

// A tap on a row can change the state; the rows are replaced only after the
// tap's own event has finished with them.
void ServersPage::scheduleRebuild() {
  // Several changes in one turn of the event loop share one rebuild. With the page as its context,
  // the timer drops the call if the page is deleted first.
  if (rebuild_pending_) return;
  rebuild_pending_ = true;
  QTimer::singleShot(0, this, [this] { rebuildBody(); });
}

void ServersPage::rebuildBody() {
  // Cleared first, so a change that arrives during the rebuild schedules another.
  rebuild_pending_ = false;
  const ServersState& s = cubit_.state();
  search_->setText(s.query);
  tabs_->setSelectedIndex(s.tab == ServersTab::kAll ? 0 : 1);
  columns_ = columns();

  // A widget takes just one layout, so the old one must go before the new one is installed.
  delete body_->layout();  // its widgets stay
  qDeleteAll(std::exchange(pieces_, {}));
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 4, 0, 16);
  column->setSpacing(0);
  const auto add = [&](QWidget* piece, Qt::Alignment align = {}) {
    column->addWidget(piece, 0, align);
    // Shown after addWidget has given it body_ as parent; before that it would open as a window of
    // its own.
    piece->show();
    pieces_.push_back(piece);
  };
  const auto empty = [&](kit::Icon icon, const QString& title, const QString& message, kit::PrimaryButton* action) {
    add(new kit::EmptyState(icon, title, message, action));
    column->addStretch(1);
  };

  QList<VpnServer> visible;
  kit::Pressable* fastest = nullptr;
  if (s.status == ServersStatus::kLoading) {
    column->addStretch(1);
    add(new kit::AppSpinner(0xFFFFFFFF, 18), Qt::AlignCenter);
    column->addStretch(1);
  } else if (s.status == ServersStatus::kError) {
    auto* retry = new kit::PrimaryButton(texts_.commonTryAgain());
    retry->setCompact(true);
    // Detached, since a button handler cannot wait; the outcome returns as a state change that
    // rebuilds the body.
    retry->setOnPressed([this] { spawnDetached(QStringLiteral("servers retry"), cubit_.load(true)); });
    if (s.is_no_internet) {
      empty(kit::Icon::kWifiOff, texts_.loginErrorOfflineTitle(), texts_.loginErrorOfflineMessage(), retry);
    } else {
      empty(kit::Icon::kErrorOutline, texts_.serversErrorTitle(), errorMessage(s, texts_), retry);
    }
  } else {
    if (s.showsFastestRow()) {
      fastest = new FastestRow(!selected_id_.has_value(), texts_, body_);
      fastest->setOnTap([this] {
        if (on_pick_) on_pick_(std::nullopt);
      });
      add(fastest);
      column->addSpacing(20);
    }
    const QString header = s.tab == ServersTab::kAll ? texts_.serversTabAll() : texts_.serversTabFavorites();
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // header and rtl are captured by value, as the painting happens after this function returns.
    add(new Painted(32, [header, rtl](QPainter& p, const QRect& r) {
      kit::drawText(p, r.adjusted(0, 0, 0, -8), header, kSection,
                    {.align = (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignBottom, .max_lines = 1});
    }));
    if (s.isSearchEmpty()) {
      empty(kit::Icon::kSearchOff, texts_.serversNotFoundTitle(), texts_.serversNotFoundMessage(), nullptr);
    } else if (s.isFavoritesEmpty()) {
      empty(kit::Icon::kStarOutline, texts_.serversEmptyFavoritesTitle(), texts_.serversEmptyFavoritesMessage(),
            nullptr);
    } else {
      visible = s.visible();
    }
  }

  QList<ServerRow*> shown;
  QSet<ServerRow*> on_show;
  shown.reserve(visible.size());
  if (!visible.isEmpty()) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    for (int i = 0; i < visible.size(); ++i) {
      const VpnServer& server = visible[i];
      const QString id = server.id;
      const bool favorite = s.favorite_ids.contains(id);
      // With no selected id this is false for every row, and the fastest row carries the mark.
      const bool selected = selected_id_ == id;
      // A first lookup inserts a null, which marks the id as new. Rows are shared by id, so ids
      // must be unique in the list.
      ServerRow*& row = rows_by_id_[id];
      if (row) {
        row->setServer(server, favorite, selected);
      } else {
        row = new ServerRow(
            server, favorite, selected, texts_,
            [this, id] { spawnDetached(QStringLiteral("servers favourite"), cubit_.toggleFavorite(id)); }, body_);
        ServerRow* made = row;
        // Asks the row for its server at tap time, as setServer may have replaced the data since
        // the row was made.
        row->setOnTap([this, made] {
          if (on_pick_) on_pick_(made->server());
        });
      }
      // With two columns, index 3 lands in row 1, column 1. columns() returns 1 or 2, so the
      // divisor is never 0.
      grid->addWidget(row, i / columns_, i % columns_);
      shown.push_back(row);
      on_show.insert(row);
    }
    for (int c = 0; c < columns_; ++c) grid->setColumnStretch(c, 1);
    column->addLayout(grid);
    column->addStretch(1);
  }
  // Rows of servers gone from the list go; the others wait hidden.
  QSet<QString> listed;
  // Built from all servers, not the visible ones: a row hidden by the tab or the query is kept for
  // its return, one whose server left is deleted.
  for (const VpnServer& server : s.servers) listed.insert(server.id);
  for (auto it = rows_by_id_.begin(); it != rows_by_id_.end();) {
    ServerRow* row = it.value();
    if (!listed.contains(it.key())) {
      delete row;
      // erase returns the next entry, so the increment below must be skipped.
      it = rows_by_id_.erase(it);
      continue;
    }
    if (!row->isHidden() && !on_show.contains(row)) row->hide();
    ++it;
  }
  // Children, accessibility and Tab follow the order on screen, as for rows made anew.
  QWidget* previous = fastest;
  for (ServerRow* row : std::as_const(shown)) {
    row->raise();
    row->show();
    if (previous) QWidget::setTabOrder(previous, row);
    previous = row;
  }
  shown_ = std::move(shown);
  // Lays the body out now, so new rows do not wait for a later event to get their places.
  column->activate();
}

}  // namespace orv::ui::servers
