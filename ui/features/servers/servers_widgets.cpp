#include "ui/features/servers/servers_widgets.h"

#include <QGridLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/controls.h"
#include "ui/shared/widgets/icons.h"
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

class FastestRow final : public kit::Pressable {
 public:
  FastestRow(bool selected, const l10n::AppLocalizations& texts, QWidget* parent) : Pressable(parent), texts_(texts) {
    setPressedScale(0.99);
    setAccessibleRole(QAccessible::Button);
    setAccessibleName(texts.homeFastestLocation());
    setAccessibleSelected(selected);
    setFixedHeight(68);
    icon_ = new kit::FastestIcon(40, this);
    mark_ = new kit::SelectionMark(selected, this);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    icon_->setGeometry(rtl ? width() - 56 : 16, 14, 40, 40);
    mark_->setGeometry(rtl ? 16 : width() - 16 - 22, 23, 22, 22);
  }
  void paintContent(QPainter& p) override {
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(QColor::fromRgba(0x1AFFFFFF), 1));
    p.setBrush(kit::verticalGradient(r, {{0, 0x1AFFFFFF}, {1, 0x0AFFFFFF}}));
    p.drawPath(kit::roundedPath(r, 20));
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const int tw = width() - 16 - 40 - 12 - 12 - 22 - 16;
    const int tx = rtl ? 16 + 22 + 12 : 16 + 40 + 12;
    const Qt::Alignment start = rtl ? Qt::AlignRight : Qt::AlignLeft;
    kit::drawText(p, QRect(tx, 12, tw, 22), texts_.homeFastestLocation(), kit::TextStyle{17, 600, 1.3},
                  {.align = start, .max_lines = 1});
    kit::drawText(p, QRect(tx, 35, tw, 22), texts_.homeFastestSubtitle(), kCity.withColor(colors::kSecondaryText),
                  {.align = start, .max_lines = 2});
  }

 private:
  const l10n::AppLocalizations& texts_;
  QWidget* icon_;
  kit::SelectionMark* mark_;
};

}  // namespace

ServerRow::ServerRow(const VpnServer& server, bool favorite, bool selected, const l10n::AppLocalizations& texts,
                     std::function<void()> on_favorite, QWidget* parent)
    : Pressable(parent), server_(server), selected_(selected) {
  setPressedScale(0.99);
  setAccessibleRole(QAccessible::Button);
  setAccessibleName(server.name);
  setAccessibleSelected(selected);
  setFixedHeight(60);
  setAttribute(Qt::WA_Hover);
  if (server.ping) ping_text_ = texts.serversPing(*server.ping);
  // The painted city and ping, for assistive technology.
  setAccessibleDescription(ping_text_.isEmpty() ? server.city : server.city + QStringLiteral(", ") + ping_text_);
  flag_ = new kit::Flag(server.country_code, 32, this);
  star_ = new Star(favorite, favorite ? texts.serversFavoriteRemove() : texts.serversFavoriteAdd(), this);
  star_->setOnTap(std::move(on_favorite));
  mark_ = new kit::SelectionMark(selected, this);
}

void ServerRow::resizeEvent(QResizeEvent*) {
  const bool rtl = layoutDirection() == Qt::RightToLeft;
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
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(selected_ ? 0x33FFFFFF : 0x14FFFFFF), 1));
  p.setBrush(QColor::fromRgba(hovered_ ? 0x1AFFFFFF : 0x0DFFFFFF));
  p.drawPath(kit::roundedPath(r, 16));
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const Qt::Alignment start = rtl ? Qt::AlignRight : Qt::AlignLeft;
  const double ping_w = ping_text_.isEmpty() ? 0 : QFontMetricsF(kit::fontFor(kPing)).horizontalAdvance(ping_text_) + 8;
  const double text_w = width() - 16 - 32 - 12 - ping_w - 8 - 36 - 4 - 22 - 16;
  auto at = [&](QRectF box) {
    if (rtl) box.moveLeft(width() - box.right());
    return box;
  };
  // Names and cities are data: always drawn as plain text.
  kit::drawText(p, at(QRectF(16 + 32 + 12, 10, text_w, 21)), server_.name, kName, {.align = start, .max_lines = 1});
  kit::drawText(p, at(QRectF(16 + 32 + 12, 31, text_w, 18)), server_.city, kCity, {.align = start, .max_lines = 1});
  if (server_.ping) {
    kit::drawText(p, at(QRectF(16 + 32 + 12 + text_w + 8, 20, ping_w, 20)), ping_text_,
                  kPing.withColor(pingColour(*server_.ping)), {.align = start, .max_lines = 1});
  }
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
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The list lies on the page's own backdrop.
  QPalette clear = scroll_->palette();
  clear.setColor(QPalette::Base, Qt::transparent);
  clear.setColor(QPalette::Window, Qt::transparent);
  scroll_->setPalette(clear);
  scroll_->viewport()->setAutoFillBackground(false);
  subscription_ = cubit_.listen([this](const ServersState&, const ServersState&) { scheduleRebuild(); });
  rebuildBody();
}

void ServersPage::setSelectedId(std::optional<QString> id) {
  if (id == selected_id_) return;
  selected_id_ = std::move(id);
  scheduleRebuild();
}

QList<ServerRow*> ServersPage::rows() const { return body_ ? body_->findChildren<ServerRow*>() : QList<ServerRow*>{}; }

void ServersPage::resizeEvent(QResizeEvent*) {
  place();
  scheduleRebuild();  // the column count follows the width
}

void ServersPage::place() {
  if (wide()) {
    const int w = std::min(920, width() - 64);
    const int x = (width() - w) / 2;
    title_rect_ = QRect(x, 32, w, 42);
    const int search_w = std::min(300, w / 3);
    search_->setGeometry(x + w - search_w, 31, search_w, 44);
    tabs_->setGeometry(x + w - search_w - 12 - 240, 33, 240, 40);
    scroll_->setGeometry(x, 32 + 42 + 24, w, height() - 32 - 42 - 24);
    return;
  }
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
  if (rebuild_pending_) return;
  rebuild_pending_ = true;
  QTimer::singleShot(0, this, [this] { rebuildBody(); });
}

void ServersPage::rebuildBody() {
  rebuild_pending_ = false;
  const ServersState& s = cubit_.state();
  search_->setText(s.query);
  tabs_->setSelectedIndex(s.tab == ServersTab::kAll ? 0 : 1);

  const int scroll_pos = scroll_->verticalScrollBar()->value();
  auto* body = new QWidget;
  body->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 4, 0, 16);
  column->setSpacing(0);
  const auto empty = [&](kit::Icon icon, const QString& title, const QString& message, kit::PrimaryButton* action) {
    column->addWidget(new kit::EmptyState(icon, title, message, action));
    column->addStretch(1);
  };

  if (s.status == ServersStatus::kLoading) {
    column->addStretch(1);
    column->addWidget(new kit::AppSpinner(0xFFFFFFFF, 18), 0, Qt::AlignCenter);
    column->addStretch(1);
  } else if (s.status == ServersStatus::kError) {
    auto* retry = new kit::PrimaryButton(texts_.commonTryAgain());
    retry->setCompact(true);
    retry->setOnPressed([this] { spawnDetached(QStringLiteral("servers retry"), cubit_.load(true)); });
    if (s.is_no_internet) {
      empty(kit::Icon::kWifiOff, texts_.loginErrorOfflineTitle(), texts_.loginErrorOfflineMessage(), retry);
    } else {
      empty(kit::Icon::kErrorOutline, texts_.serversErrorTitle(), texts_.serversErrorMessage(), retry);
    }
  } else {
    if (s.showsFastestRow()) {
      auto* fastest = new FastestRow(!selected_id_.has_value(), texts_, body);
      fastest->setOnTap([this] {
        if (on_pick_) on_pick_(std::nullopt);
      });
      column->addWidget(fastest);
      column->addSpacing(20);
    }
    const QString header = s.tab == ServersTab::kAll ? texts_.serversTabAll() : texts_.serversTabFavorites();
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    column->addWidget(new Painted(32, [header, rtl](QPainter& p, const QRect& r) {
      kit::drawText(p, r.adjusted(0, 0, 0, -8), header, kSection,
                    {.align = (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignBottom, .max_lines = 1});
    }));
    if (s.isSearchEmpty()) {
      empty(kit::Icon::kSearchOff, texts_.serversNotFoundTitle(), texts_.serversNotFoundMessage(), nullptr);
    } else if (s.isFavoritesEmpty()) {
      empty(kit::Icon::kStarOutline, texts_.serversEmptyFavoritesTitle(), texts_.serversEmptyFavoritesMessage(),
            nullptr);
    } else {
      const int columns = wide() && scroll_->width() >= 560 ? 2 : 1;
      auto* grid = new QGridLayout;
      grid->setHorizontalSpacing(12);
      grid->setVerticalSpacing(8);
      const QList<VpnServer> visible = s.visible();
      for (int i = 0; i < visible.size(); ++i) {
        const VpnServer& server = visible[i];
        const QString id = server.id;
        auto* row = new ServerRow(server, s.favorite_ids.contains(id), selected_id_ == id, texts_, [this, id] {
          spawnDetached(QStringLiteral("servers favourite"), cubit_.toggleFavorite(id));
        });
        row->setOnTap([this, server] {
          if (on_pick_) on_pick_(server);
        });
        grid->addWidget(row, i / columns, i % columns);
      }
      for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
      column->addLayout(grid);
      column->addStretch(1);
    }
  }
  scroll_->setWidget(body);  // deletes the old body
  body_ = body;
  scroll_->verticalScrollBar()->setValue(scroll_pos);
}

}  // namespace orv::ui::servers
