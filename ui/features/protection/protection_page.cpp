/*
 * Draws the protection page and wires it to its cubit. The screen owns the cubit and the page; the
 * page listens to the state, and apply() hands each new state to the hint, the button, the fact
 * rows and the statistics tiles. The containers use no QLayout: each computes its height in
 * heightForWidth() and positions its children in place() or resizeEvent(), and these two must
 * agree. A child that changes size posts a layout request, which travels up container by container
 * until the page refits the scrolled content. Crossing the width limit rebuilds the content in the
 * other arrangement.
 */
#include "ui/features/protection/protection_page.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QScrollArea>
#include <QTextLayout>
#include <cmath>

#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/layout.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/painting.h"
#include "ui/shared/widgets/rows.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::protection {

namespace {

namespace colors = kit::colors;

constexpr kit::TextStyle kTitle{34, 700, 1.2, colors::kPrimaryText};
constexpr kit::TextStyle kSubtitle{15, 400, 1.35, colors::kSecondaryText};
constexpr kit::TextStyle kHint{13, 400, 1.35, colors::kStatusBusy};
constexpr kit::TextStyle kFactText{14, 400, 1.35, colors::kSecondaryText};
constexpr kit::TextStyle kTileValue{22, 600, 1.2, colors::kPrimaryText};
constexpr kit::TextStyle kTileLabel{13, 400, 1.35, colors::kSecondaryText};
// The widest a fact's text may get before it wraps; with the dot and its gap a value takes at most
// 146 pixels.
constexpr int kFactTextWidth = 130;

// Asks for the height at this width only if the widget's size policy says it depends on it; others
// report their preferred height. A wrapping widget without that policy would be given the height
// of its unwrapped text.
int heightOf(const QWidget* w, int width) {
  return w->hasHeightForWidth() ? w->heightForWidth(width) : kit::preferredSize(w).height();
}

// The width of text on one line as the painter's layout measures it (shaped, with
// the fallback faces), which can exceed the font's plain advance.
double shapedWidth(const QString& text, const kit::TextStyle& style) {
  QTextLayout layout(text, kit::fontFor(style));
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  return line.isValid() ? line.naturalTextWidth() : 0;
}

// Qt reports hasHeightForWidth() from this flag when a widget has no layout, and heightOf() relies
// on it. A widget that overrides heightForWidth() needs this policy as well.
QSizePolicy followsWidth() {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  return policy;
}

}  // namespace

TextView::TextView(QString text, const kit::TextStyle& style, kit::TextOptions options, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), style_(style), options_(options) {
  setSizePolicy(followsWidth());
  setAccessibleName(text_);
}

void TextView::setText(QString text) {
  // Each state change sets the texts again, so an unchanged one must not cause a new layout and
  // repaint.
  if (text == text_) return;
  text_ = std::move(text);
  setAccessibleName(text_);
  updateGeometry();
  update();
}

int TextView::heightForWidth(int width) const {
  // Rounded up, so a fractional height does not clip the last line.
  return int(std::ceil(kit::TextBlock(text_, style_, options_).heightForWidth(width)));
}

QSize TextView::sizeHint() const {
  const int w = int(std::ceil(kit::TextBlock(text_, style_, options_).naturalWidth()));
  return {w, heightForWidth(w)};
}

void TextView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  kit::TextBlock(text_, style_, options_).paint(p, QRectF(rect()));
}

Column::Column(QMargins margins, QWidget* parent) : QWidget(parent), margins_(margins) {
  setSizePolicy(followsWidth());
}

// The column becomes the child's parent, and so its owner under Qt's rules. The gap belongs to the
// child it precedes and vanishes with it when that child is hidden.
void Column::add(QWidget* child, int gap_before, Place place) {
  child->setParent(this);
  items_.push_back({child, gap_before, place});
  updateGeometry();
}

// The room between the margins, capped at the maximum width and centred. With margins of 32 and a
// cap of 920, a column 1000 wide has room for 936, so the box starts at 32 + 8 = 40.
QRect Column::inner() const {
  const int room = width() - margins_.left() - margins_.right();
  const int w = std::min(room, max_inner_);
  return {margins_.left() + (room - w) / 2, margins_.top(), w, height() - margins_.top() - margins_.bottom()};
}

// Adds up the same gaps and heights that place() uses, and skips hidden children in the same way.
// Change both together, or the last children are cut off or leave a hole.
int Column::heightForWidth(int width) const {
  const int inner = std::min(width - margins_.left() - margins_.right(), max_inner_);
  int h = margins_.top() + margins_.bottom();
  for (const Item& item : items_) {
    if (!item.child || item.child->isHidden()) continue;
    h += item.gap +
         (item.place != Place::kStretch ? kit::preferredSize(item.child).height() : heightOf(item.child, inner));
  }
  return h;
}

void Column::resizeEvent(QResizeEvent*) { place(); }

bool Column::event(QEvent* event) {
  // A child shown, hidden or grown: place again and tell the parent.
  if (event->type() == QEvent::LayoutRequest) {
    place();
    updateGeometry();
  }
  return QWidget::event(event);
}

void Column::place() {
  const QRect box = inner();
  int y = box.top();
  for (const Item& item : items_) {
    if (!item.child || item.child->isHidden()) continue;
    y += item.gap;
    if (item.place != Place::kStretch) {
      const QSize s = kit::preferredSize(item.child);
      int x = box.left() + (box.width() - s.width()) / 2;
      // QRect::right() is the last pixel inside the box, hence the + 1 when aligning to the right
      // edge.
      if (item.place == Place::kStart)
        x = layoutDirection() == Qt::RightToLeft ? box.right() + 1 - s.width() : box.left();
      item.child->setGeometry(x, y, s.width(), s.height());
      y += s.height();
    } else {
      const int h = heightOf(item.child, box.width());
      item.child->setGeometry(box.left(), y, box.width(), h);
      y += h;
    }
  }
}

TwoColumns::TwoColumns(QWidget* start, QWidget* end, int gap, QWidget* parent)
    : QWidget(parent), start_(start), end_(end), gap_(gap) {
  setSizePolicy(followsWidth());
  start_->setParent(this);
  end_->setParent(this);
}

// The second column gets what is left after halving, so an odd pixel is not lost: 825 with a gap
// of 24 gives 400 and 401. place() divides in the same way.
int TwoColumns::heightForWidth(int width) const {
  const int w = (width - gap_) / 2;
  return std::max(heightOf(start_, w), heightOf(end_, width - gap_ - w));
}

void TwoColumns::resizeEvent(QResizeEvent*) { place(); }

bool TwoColumns::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    place();
    updateGeometry();
  }
  return QWidget::event(event);
}

void TwoColumns::place() {
  const int w = (width() - gap_) / 2;
  const int ew = width() - gap_ - w;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  // Right to left, the start column begins after the end column and the gap. The expression
  // reduces to ew + gap, so with 401 and 24 it starts at 425 and ends at 825.
  start_->setGeometry(rtl ? w + gap_ - (w - ew) : 0, 0, w, heightOf(start_, w));
  end_->setGeometry(rtl ? 0 : w + gap_, 0, ew, heightOf(end_, ew));
}

FactValueView::FactValueView(FactValue value, QWidget* parent) : QWidget(parent), value_(std::move(value)) {
  setAccessibleName(value_.text);
}

void FactValueView::setValue(FactValue value) {
  // Compares text and tone, so a change of colour alone still repaints the dot.
  if (value == value_) return;
  value_ = std::move(value);
  setAccessibleName(value_.text);
  updateGeometry();
  update();
}

QSize FactValueView::sizeHint() const {
  const kit::TextBlock block(value_.text, kFactText, {.align = Qt::AlignRight, .max_lines = 2, .from_content = true});
  // Two pixels of slack: the wrapping measures shaped text a hair wider than its advance.
  const double natural = std::max(block.naturalWidth(), shapedWidth(value_.text, kFactText));
  // A value that wraps takes the width of its widest line, so the dot stands beside it.
  const double laid = natural + 2 > kFactTextWidth ? block.widestLine(kFactTextWidth) : natural;
  // Text of natural width 60.3 gets 61 + 2 = 63 pixels. Above 128 the slack no longer fits, the
  // text wraps at 130, and the widest resulting line decides.
  const int text_w = std::min(kFactTextWidth, int(std::ceil(laid)) + 2);
  const double text_h = block.heightForWidth(text_w);
  // Eight pixels for the dot, eight for the gap, then the text; never lower than the dot itself.
  return {8 + 8 + text_w, std::max(8, int(std::ceil(text_h)))};
}

void FactValueView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const double text_w = width() - 16.0;
  // Dot, then the text towards the row's end edge.
  const QRectF dot(rtl ? width() - 8.0 : 0, height() / 2.0 - 4, 8, 8);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(toneColor(value_.tone)));
  p.drawEllipse(dot);
  // From the top of the room the text asks for, so deep glyphs keep inside it.
  const double text_h = sizeHint().height();
  const QRectF text(rtl ? 0 : 16, (height() - text_h) / 2, text_w, text_h);
  // The value keeps to the row's end edge whatever its own script, and reads in the
  // direction of its own letters: place names in Latin letters stay in their order.
  const Qt::Alignment end = rtl ? (Qt::AlignLeft | Qt::AlignAbsolute) : Qt::AlignRight;
  kit::drawText(p, text, value_.text, kFactText,
                {.align = end | Qt::AlignTop | Qt::AlignAbsolute, .max_lines = 2, .from_content = true});
}

ProtectionFactsView::ProtectionFactsView(const l10n::AppLocalizations& texts, const AppLanguage& language,
                                         QWidget* parent)
    : QWidget(parent), texts_(texts), language_(language) {
  setSizePolicy(followsWidth());
}

// Keeps the existing row widgets while titles and subtitles stay the same and only passes on the
// new values. Any other change, such as an optional row appearing, builds a new group. values_
// runs parallel to facts_, which the index loop depends on.
void ProtectionFactsView::setFacts(const std::vector<ProtectionFact>& facts) {
  const auto same_rows = [&] {
    // The missing group is tested too, so that a first call with an empty list still builds one.
    if (facts.size() != facts_.size() || !group_) return false;
    for (size_t i = 0; i < facts.size(); ++i) {
      if (facts[i].title != facts_[i].title || facts[i].subtitle != facts_[i].subtitle) return false;
    }
    return true;
  };
  if (same_rows()) {
    for (size_t i = 0; i < facts.size(); ++i) values_[i]->setValue(facts[i].value);
    facts_ = facts;
    return;
  }
  delete group_;
  // These pointers refer to views placed in the old group's rows, so they must not survive it.
  values_.clear();
  facts_ = facts;
  auto* group = new kit::ListGroup(language_.upper(texts_.protectionSectionStatus()), this);
  for (const ProtectionFact& fact : facts) {
    auto* row = new kit::ListRow(fact.title);
    row->setSubtitle(fact.subtitle);
    row->setLeading(kit::IconTile::small(fact.icon));
    auto* value = new FactValueView(fact.value);
    values_.push_back(value);
    row->setTrailing(value);
    row->setShowChevron(false);
    row->setTitleColor(colors::kPrimaryText);
    group->addRow(row);
  }
  group_ = group;
  group->setGeometry(rect());
  // A child created after its parent is visible stays hidden until shown explicitly, which is the
  // case for a rebuild on an open page.
  group->show();
  updateGeometry();
}

// Before the first setFacts() there is no group, and the view takes no height.
int ProtectionFactsView::heightForWidth(int width) const { return group_ ? group_->heightForWidth(width) : 0; }

void ProtectionFactsView::resizeEvent(QResizeEvent*) {
  if (group_) group_->setGeometry(rect());
}

bool ProtectionFactsView::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    if (group_) group_->setGeometry(rect());
    updateGeometry();
  }
  return QWidget::event(event);
}

StatTile::StatTile(QString value, QString label, QWidget* parent)
    : QWidget(parent), value_(std::move(value)), label_(std::move(label)) {
  setSizePolicy(followsWidth());
  setAccessibleName(label_ + QStringLiteral(": ") + value_);
}

// Needs no updateGeometry(), because the tile's height depends on the label and the unshrunk value
// size, not on the value.
void StatTile::setValue(QString value) {
  if (value == value_) return;
  value_ = std::move(value);
  setAccessibleName(label_ + QStringLiteral(": ") + value_);
  update();
}

// Returns the font size at which the value fits on one line. With an inner width of 82 the room is
// 80; a value 110 wide at size 22 starts from 22 * 80 / 110 = 16 and goes down by half a point
// until it fits. It does not go below 1.
double StatTile::valueSize(double inner_width) const {
  const double natural =
      std::max(QFontMetricsF(kit::fontFor(kTileValue)).horizontalAdvance(value_), shapedWidth(value_, kTileValue));
  const double room = inner_width - 2;  // slack, as for the fact values
  if (natural <= room || natural <= 0) return kTileValue.size;
  // Widths do not follow the size exactly (hinting, fallback fonts): from the
  // proportional guess, step down until the text as painted fits.
  double size = std::max(1.0, kTileValue.size * room / natural);
  // Both conditions are needed: the measured width must keep the slack, and the laid-out text must
  // come back as a single unshortened line.
  const auto fits = [&](double s) {
    kit::TextStyle style = kTileValue;
    style.size = s;
    const kit::TextBlock block(value_, style, {.max_lines = 1});
    return block.naturalWidth() <= room && block.lines(inner_width) == QStringList{value_};
  };
  while (size > 1 && !fits(size)) size = std::max(1.0, size - 0.5);
  return size;
}

// Padding of 16 above and below, the value line at its full size (22 * 1.2 = 26.4), a gap of 4 and
// up to two label lines. paintEvent() uses the same figures.
int StatTile::heightForWidth(int width) const {
  const double inner = width - 32.0;
  const double value_h = kTileValue.size * kTileValue.height;
  const double label_h = kit::TextBlock(label_, kTileLabel, {.max_lines = 2}).heightForWidth(inner);
  return int(std::ceil(16 + value_h + 4 + label_h + 16));
}

void StatTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A one-pixel pen is centred on its path, so half a pixel of inset keeps the border sharp and
  // inside the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(colors::kHairline), 1));
  p.setBrush(kit::cardGradient(box));
  p.drawPath(kit::roundedPath(box, 20));
  const double inner = width() - 32.0;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  const Qt::Alignment start = rtl ? Qt::AlignRight : Qt::AlignLeft;
  kit::TextStyle value = kTileValue;
  value.size = valueSize(inner);
  // The line keeps its full height even when the value is shrunk. With bottom alignment, values of
  // different sizes line up across the tiles and the labels start at the same height.
  const double value_h = kTileValue.size * kTileValue.height;
  kit::drawText(p, QRectF(16, 16, inner, value_h), value_, value, {.align = start | Qt::AlignBottom, .max_lines = 1});
  kit::drawText(p, QRectF(16, 16 + value_h + 4, inner, height() - 36 - value_h), label_, kTileLabel,
                {.align = start, .max_lines = 2});
}

ProtectionStatsView::ProtectionStatsView(const l10n::AppLocalizations& texts, const AppLanguage& language,
                                         QWidget* parent)
    : QWidget(parent), texts_(texts) {
  setSizePolicy(followsWidth());
  // The heading and note are fixed here, while the tiles start with empty values until setStats()
  // fills them.
  heading_ = new TextView(language.upper(texts.protectionSectionStats()), kit::type::kGroupHeader, {}, this);
  tiles_[0] = new StatTile(QString(), texts.protectionStatTime(), this);
  tiles_[1] = new StatTile(QString(), texts.protectionStatData(), this);
  tiles_[2] = new StatTile(QString(), texts.protectionStatStreak(), this);
  note_ = new TextView(texts.protectionStatsNote(), kit::type::kCaption, {}, this);
}

void ProtectionStatsView::setStats(const ProtectionStats& stats) {
  tiles_[0]->setValue(durationText(texts_, stats.week_time));
  tiles_[1]->setValue(dataText(texts_, stats.week_bytes));
  tiles_[2]->setValue(texts_.protectionStreakDays(stats.streak_days));
}

// The tallest tile decides for all three, so a label that wraps in one stretches its neighbours.
// The 16 pixels are the two gaps of 8.
int ProtectionStatsView::tilesHeight(int width) const {
  const int tile_w = (width - 16) / 3;
  int h = 0;
  for (const StatTile* tile : tiles_) h = std::max(h, tile->heightForWidth(tile_w));
  return h;
}

// The stack that place() lays out: heading, 12, tiles, 8, note. Heading and note are inset by 8 on
// each side, so they wrap at width - 16.
int ProtectionStatsView::heightForWidth(int width) const {
  return heading_->heightForWidth(width - 16) + 12 + tilesHeight(width) + 8 + note_->heightForWidth(width - 16);
}

void ProtectionStatsView::resizeEvent(QResizeEvent*) { place(); }

bool ProtectionStatsView::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    place();
    updateGeometry();
  }
  return QWidget::event(event);
}

void ProtectionStatsView::place() {
  const int w = width();
  int y = 0;
  const int heading_h = heading_->heightForWidth(w - 16);
  heading_->setGeometry(8, y, w - 16, heading_h);
  y += heading_h + 12;
  const int tile_w = (w - 16) / 3;
  const int tiles_h = tilesHeight(w);
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  for (int i = 0; i < 3; ++i) {
    // The last tile takes the pixel the division left over.
    const int x = i * (tile_w + 8);
    // At a width of 300 the first two tiles get 284 / 3 = 94 and the last 300 - 204 = 96, so the
    // row ends flush with the edge.
    const int tw = i == 2 ? w - 2 * (tile_w + 8) : tile_w;
    // Right to left mirrors the position only; the widths stay with their tiles.
    tiles_[i]->setGeometry(rtl ? w - x - tw : x, y, tw, tiles_h);
  }
  y += tiles_h + 8;
  note_->setGeometry(8, y, w - 16, note_->heightForWidth(w - 16));
}

ProtectionPage::ProtectionPage(ProtectionCubit& holder, const l10n::AppLocalizations& texts,
                               const AppLanguage& language, std::function<void()> on_back, QWidget* parent)
    : QWidget(parent), holder_(holder), texts_(texts), language_(language), on_back_(std::move(on_back)) {
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The scroll area leaves the content's size alone, since fit() has to derive its height from the
  // width.
  scroll_->setWidgetResizable(false);
  kit::useKitScrollBar(scroll_);
  new kit::EdgeFader(scroll_);
  scroll_->viewport()->setAutoFillBackground(false);
  scroll_->setAutoFillBackground(false);
  scroll_->viewport()->installEventFilter(this);
  // Must come before listening: apply() writes to the widgets that build() creates.
  build(kit::isWide(width()));
  subscription_ = holder_.listen([this](const ProtectionState&, const ProtectionState& now) { apply(now); });
}

// Creates the whole content anew and points the member pointers at the new widgets before the old
// ones are deleted. Nothing on the page keeps state of its own, so the final apply() restores what
// was shown.
void ProtectionPage::build(bool wide) {
  wide_ = wide;

  auto* header = new Column;
  auto* back = new kit::RoundIconButton(kit::Icon::kBack, texts_.commonBack());
  back->setOnPressed([this] {
    if (on_back_) on_back_();
  });
  header->add(back, 0, Column::Place::kStart);
  auto* titles = new Column(QMargins(8, 0, 8, 0));
  titles->add(new TextView(texts_.protectionTitle(), kTitle));
  titles->add(new TextView(texts_.protectionSubtitle(), kSubtitle), 8);
  header->add(titles, 20);

  auto* actions = new Column;
  hint_ = new TextView(texts_.protectionNotProtectedHint(), kHint);
  // The spacing below the hint is this box's own margin. apply() hides the box and not just the
  // text, so the 16 pixels disappear with it.
  auto* hint_box = new Column(QMargins(8, 0, 8, 16));
  hint_box->add(hint_);
  actions->add(hint_box);
  check_ = new kit::PrimaryButton(texts_.protectionRunCheck());
  // The callback captures the holder and not the page, so starting a check does not depend on
  // which layout is current.
  ProtectionCubit* h = &holder_;
  check_->setOnPressed([h] { spawnDetached(QStringLiteral("ProtectionCubit.runCheck"), h->runCheck()); });
  actions->add(check_);
  checked_at_ = new TextView(QString(), kit::type::kCaption, {.align = Qt::AlignHCenter});
  actions->add(checked_at_, 8);

  facts_ = new ProtectionFactsView(texts_, language_);
  stats_ = new ProtectionStatsView(texts_, language_);
  auto* facts = new kit::StaggeredEntrance(0, facts_);
  auto* stats = new kit::StaggeredEntrance(1, stats_);
  // The entrance wrappers stand between the column and the views. With this policy they are asked
  // for their height at the column's width instead of their preferred height.
  facts->setSizePolicy(followsWidth());
  stats->setSizePolicy(followsWidth());

  Column* content = nullptr;
  // Wide: facts beside statistics and actions, 920 at most. Narrow: one column of at most 560,
  // with the button between the facts and the statistics.
  if (wide) {
    content = new Column(QMargins(32, 32, 32, 32));
    content->setMaxInnerWidth(920);
    content->add(header);
    auto* side = new Column;
    side->add(stats);
    side->add(actions, 32);
    content->add(new TwoColumns(facts, side, 24), 24);
  } else {
    content = new Column(QMargins(16, 8, 16, 32));
    content->setMaxInnerWidth(560);
    content->add(header);
    content->add(facts, 24);
    content->add(actions, 20);
    content->add(stats, 32);
  }
  scroll_->setWidget(content);  // the previous layout goes with its widgets
  apply(holder_.state());
}

void ProtectionPage::apply(const ProtectionState& state) {
  hint_->parentWidget()->setVisible(showsNotProtectedHint(state));
  check_->setLoading(state.phase == ProtectionCheckPhase::kRunning, texts_.protectionChecking());
  // Before the first check there is no time to format, so the line is hidden and its text left
  // alone.
  if (state.checked_at) checked_at_->setText(checkedAtText(texts_, *state.checked_at, QLocale()));
  checked_at_->setVisible(state.checked_at.has_value());
  facts_->setFacts(protectionFacts(state, texts_));
  stats_->setStats(state.stats);
  // Hiding the hint or wrapping a value changes the content's height, so the size is worked out
  // again at once.
  fit();
}

void ProtectionPage::fit() {
  QWidget* content = scroll_->widget();
  if (!content) return;
  const int w = scroll_->viewport()->width();
  // At least as tall as the viewport, so short content still fills it; taller content scrolls.
  content->resize(w, std::max(content->heightForWidth(w), scroll_->viewport()->height()));
}

bool ProtectionPage::eventFilter(QObject* watched, QEvent* event) {
  // The viewport is the content's parent, so the content's own layout requests arrive here. The
  // event is watched, not consumed.
  if (watched == scroll_->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
    fit();
  }
  return QWidget::eventFilter(watched, event);
}

void ProtectionPage::resizeEvent(QResizeEvent*) {
  // The scroll area is resized first, because fit() reads the width of its viewport. A rebuild
  // happens only when the width crosses the limit, not on each resize.
  scroll_->setGeometry(rect());
  if (kit::isWide(width()) != wide_) build(!wide_);
  fit();
}

void ProtectionPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(colors::kPageBackground));
}

ProtectionScreen::ProtectionScreen(std::unique_ptr<ProtectionCubit> holder, const l10n::AppLocalizations& texts,
                                   const AppLanguage& language, std::function<void()> on_back, QWidget* parent)
    : QWidget(parent), holder_(std::move(holder)) {
  // The page listens before onInit() starts, so it sees the loaded state arrive whenever the
  // settings answer.
  page_ = new ProtectionPage(*holder_, texts, language, std::move(on_back), this);
  spawnDetached(QStringLiteral("ProtectionCubit.onInit"), holder_->onInit());
}

// As a Qt child the page would otherwise be deleted by the QWidget destructor, after the holder_
// member it refers to is already gone.
ProtectionScreen::~ProtectionScreen() {
  // The page first: nothing may reach the holder once it is closed.
  delete page_;
  holder_->close();
}

void ProtectionScreen::resizeEvent(QResizeEvent*) { page_->setGeometry(rect()); }

}  // namespace orv::ui::protection
