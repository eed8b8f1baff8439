/*
 * Draws and lays out small pieces that screens are put together from: pills, flags, icons, the
 * logo, wrapped text, empty and error states, and links, plus two wrappers that bring a child in
 * with a fade. Text is measured with TextBlock for the size a widget asks for, and the same
 * margins are used again when painting or placing children, so both sides have to change together.
 * Where positions are computed, right-to-left mirroring is worked out by hand. The wrappers drive
 * opacity effects from an animation and drop them once the child has arrived.
 */
#include "ui/shared/widgets/small.h"

#include <QAccessible>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QRadialGradient>
#include <cmath>

#include "ui/core/theme/motion.h"
#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/dial.h"
#include "ui/shared/widgets/painting.h"
#include "ui/shared/widgets/rows.h"

namespace orv::ui::kit {

namespace {
const TextStyle kPillText{13, 600, 1.35, colors::kPrimaryText};
const TextStyle kSilverText{14, 600, 1.35, colors::kTextOnSilver};
const TextStyle kFlagCode{12, 600, 1.3, colors::kSecondaryText};
const TextStyle kEmptyMessage{14, 400, 1.35, colors::kTertiaryText};
const TextStyle kBannerTitle{14, 600, 1.35, colors::kPrimaryText};
const TextStyle kLinkText{13, 400, 1.35, colors::kSecondaryText};

// Tells assistive technology that a name changed while the widget stayed in place. Callers set the
// new accessible name first, since a screen reader may ask for it as soon as the event arrives.
void announce(QWidget* w) {
  QAccessibleEvent event(w, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}
}  // namespace

StatusPill::StatusPill(QString text, QRgb dot_color, QWidget* parent)
    : QWidget(parent), text_(std::move(text)), dot_(QColor::fromRgba(dot_color)) {
  setAccessibleName(text_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  dot_anim_.setDuration(300);
  connect(&dot_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    dot_ = v.value<QColor>();
    update();
  });
}

void StatusPill::setStatus(QString text, QRgb dot_color) {
  // Compared before text_ is overwritten. Only a new text is announced at the end; a change of
  // colour alone stays silent.
  const bool changed = text != text_;
  text_ = std::move(text);
  setAccessibleName(text_);
  dot_anim_.stop();
  // The fade starts from the colour shown now, not from the last target, so a status that changes
  // halfway through a fade carries on without a jump. A hidden pill takes the new colour at once.
  dot_anim_.setStartValue(dot_);
  dot_anim_.setEndValue(QColor::fromRgba(dot_color));
  if (isVisible()) {
    dot_anim_.start();
  } else {
    dot_ = QColor::fromRgba(dot_color);
  }
  updateGeometry();
  update();
  if (changed) announce(this);
}

QSize StatusPill::sizeHint() const {
  const double text_w = TextBlock(text_, kPillText).naturalWidth();
  // Across: 12 padding, 8 dot, 8 gap, the text, 12 padding, which is the text plus the 40 that
  // paintEvent takes off again. Down: 8 + 17.55 + 8 = 33.55, rounded up to 34. The 13 * 1.35
  // repeats the size and line height of kPillText and must follow it.
  return {int(std::ceil(12 + 8 + 8 + text_w + 12)), int(std::ceil(8 + 13 * 1.35 + 8))};
}

void StatusPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Moved in by half a pixel so that the 1 px outline lies wholly inside the widget instead of
  // being cut at its edge.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(colors::kHairline), 1));
  p.setBrush(glassGradient(box));
  p.drawPath(roundedPath(box, box.height() / 2));
  const bool rtl = isRightToLeft();
  const double dot_x = rtl ? width() - 12 - 8 : 12;
  const QRectF dot(dot_x, height() / 2.0 - 4, 8, 8);
  QColor glow = dot_;
  glow.setAlphaF(glow.alphaF() * 0.6);
  paintShadow(p, dot, 4, glow.rgba(), QPointF(0, 0), 8);
  p.setPen(Qt::NoPen);
  p.setBrush(dot_);
  p.drawEllipse(dot);
  // The text keeps 8 px from the dot on either side. At a width of 100 the text is 60 wide: left
  // to right the dot covers 12 to 20 and the text starts at 28; right to left the text covers 12
  // to 72 and the dot starts at 80.
  const QRectF text_rect = rtl ? QRectF(12, 0, width() - 40, height()) : QRectF(28, 0, width() - 40, height());
  drawText(p, text_rect, text_, kPillText, {.align = Qt::AlignVCenter | Qt::AlignLeft, .max_lines = 1});
}

SilverPill::SilverPill(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
  setAccessibleName(text_);
  setFixedHeight(36);
}

// The 32 is 16 px on each side of the text. The height of 36 is twice the radius used in
// paintEvent, which makes the ends half circles.
QSize SilverPill::sizeHint() const { return {int(std::ceil(TextBlock(text_, kSilverText).naturalWidth() + 32)), 36}; }

void SilverPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  p.fillPath(roundedPath(box, 18), silverGradient(box));
  drawText(p, box, text_, kSilverText, {.align = Qt::AlignCenter, .max_lines = 1});
}

// Brings a code to the form used in flag file names: lower case, with two alternative country
// codes replaced, so "UK" gives "gb" and "EL" gives "gr". flagPath does none of this itself and
// expects a code that has been through here.
QString flagCode(const QString& code) {
  const QString c = code.toLower();
  if (c == QLatin1String("uk")) return QStringLiteral("gb");
  if (c == QLatin1String("el")) return QStringLiteral("gr");
  return c;
}

QString flagPath(const QString& code) { return QStringLiteral(":/assets/flags/") + code + QStringLiteral(".png"); }

Flag::Flag(const QString& code, int size, QWidget* parent) : QWidget(parent), code_(flagCode(code)) {
  setFixedSize(size, size);
  // Read as the code; the picture itself says nothing more.
  setAccessibleName(code_.toUpper());
  const QString path = flagPath(code_);
  // Leaves image_ null, which makes paintEvent draw the code on a plain disc instead.
  if (code_.isEmpty() || !QFile::exists(path)) return;
  // The key holds no size: flags of one country share a single picture at its own resolution, and
  // paintEvent scales it. A picture that fails to load is not stored.
  const QString key = QStringLiteral("orv-flag:") + code_;
  if (!QPixmapCache::find(key, &image_)) {
    image_.load(path);
    if (!image_.isNull()) QPixmapCache::insert(key, image_);
  }
}

void Flag::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box(rect());
  if (!image_.isNull()) {
    p.drawPixmap(box, image_, QRectF(image_.rect()));
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(colors::kLightFill));
    p.drawEllipse(box);
    drawText(p, box, code_.toUpper(), kFlagCode, {.align = Qt::AlignCenter, .max_lines = 1});
  }
  p.setPen(QPen(QColor::fromRgba(0x33FFFFFF), 1));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
}

FastestIcon::FastestIcon(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

void FastestIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(rect());
  p.setPen(Qt::NoPen);
  // The first and last stops have the same colour, so the sweep closes without a visible seam.
  p.setBrush(sweepGradient(
      box.center(), 0, {{0, 0xFFE9E9E9}, {0.25, 0xFF7A7A7D}, {0.5, 0xFFF2F2F2}, {0.75, 0xFF6C6C70}, {1, 0xFFE9E9E9}}));
  p.drawEllipse(box);
  // The dark disc covers 34/40 of the width and leaves the sweep visible as a ring: 3 px wide at
  // size 40, 1.5 px at size 20. The bolt does not scale with it and is drawn at 18.
  const double inner = 34.0 * width() / 40;
  p.setBrush(QColor::fromRgba(0xFF141415));
  p.drawEllipse(QRectF(box.center().x() - inner / 2, box.center().y() - inner / 2, inner, inner));
  paintIcon(p, Icon::kBolt, box, 18, colors::kPrimaryText);
}

void paintAppLogo(QPainter& painter, const QRectF& box) { paintVaultDial(painter, box, 0); }

// The margin is rounded up to whole pixels: a size of 40 gives 15.2, so 16. size_ and margin_ must
// be set before sizeHint() is called in the body.
AppLogo::AppLogo(int size, QWidget* parent) : QWidget(parent), size_(size), margin_(int(std::ceil(0.38 * size))) {
  setFixedSize(sizeHint());
}

void AppLogo::paintEvent(QPaintEvent*) {
  const qreal dpr = devicePixelRatioF();
  // The dial is drawn once into a pixmap and reused for later paints. Only a new pixel ratio, such
  // as after a move to another screen, makes it stale, because the widget's size is fixed.
  if (picture_.isNull() || picture_.devicePixelRatio() != dpr) {
    picture_ = QPixmap((QSizeF(size()) * dpr).toSize());
    picture_.setDevicePixelRatio(dpr);
    // A new pixmap starts with undefined content, so it has to be cleared before the dial is drawn
    // over it.
    picture_.fill(Qt::transparent);
    QPainter p(&picture_);
    paintAppLogo(p, QRectF(margin_, margin_, size_, size_));
  }
  QPainter p(this);
  p.drawPixmap(0, 0, picture_);
}

WrappedText::WrappedText(QString text, TextStyle style, Qt::Alignment align, QWidget* parent)
    : QWidget(parent), block_(std::move(text), style, {.align = align}) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag a layout would not ask for heightForWidth, and wrapped lines could be cut
  // off.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int WrappedText::heightForWidth(int width) const { return int(std::ceil(block_.heightForWidth(width))); }

QList<QRect> WrappedText::lineBoxes() const {
  QList<QRect> out;
  for (const QRectF& r : block_.lineBoxes(width())) out.push_back(kit::wholeRows(r));
  return out;
}

void WrappedText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  block_.paint(p, rect());
}

EmptyState::EmptyState(Icon icon, QString title, std::optional<QString> message, PrimaryButton* action, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), message_(std::move(message)), action_(action) {
  tile_ = IconTile::popup(icon, this);
  // The button becomes a child of this widget and is deleted with it. It may be null, in which
  // case no room is kept for it.
  if (action_) action_->setParent(this);
  setAccessibleName(title_);
}

// Adds up 48 above, the 56 tile, a gap of 16, the title, then 4 and the message, 20 and the button
// if present, and 48 below. With a title of 20, a message of 19 and a button of 50 that makes 281.
// resizeEvent and paintEvent walk down the same steps, so a changed gap must be changed in all
// three.
int EmptyState::heightForWidth(int width) const {
  const double inner = width - 48;
  double h = 48 + 56 + 16 + TextBlock(title_, type::kButton).heightForWidth(inner);
  if (message_) h += 4 + TextBlock(*message_, kEmptyMessage).heightForWidth(inner);
  if (action_) h += 20 + action_->sizeHint().height();
  return int(std::ceil(h + 48));
}

void EmptyState::resizeEvent(QResizeEvent*) {
  const double inner = width() - 48;
  const double content = heightForWidth(width()) - 96;
  // The content without its outer margins is centred in the real height. If 281 is needed and the
  // widget is 381 high, the content is 185 and starts at 98; at exactly 281 it starts at 48.
  double y = (height() - content) / 2;
  tile_->move(int((width() - 56) / 2.0), int(y));
  y += 56 + 16 + TextBlock(title_, type::kButton).heightForWidth(inner);
  if (message_) y += 4 + TextBlock(*message_, kEmptyMessage).heightForWidth(inner);
  if (action_) action_->setGeometry(24, int(y + 20), int(inner), action_->sizeHint().height());
}

void EmptyState::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const double inner = width() - 48;
  const double content = heightForWidth(width()) - 96;
  // Starts from the same centring as resizeEvent and skips the tile and its gap, so the painted
  // title lines up with the child widgets placed there.
  double y = (height() - content) / 2 + 56 + 16;
  const double th = TextBlock(title_, type::kButton).heightForWidth(inner);
  drawText(p, QRectF(24, y, inner, th), title_, type::kButton, {.align = Qt::AlignHCenter});
  y += th;
  if (message_) {
    y += 4;
    drawText(p, QRectF(24, y, inner, height() - y), *message_, kEmptyMessage, {.align = Qt::AlignHCenter});
  }
}

ErrorBanner::ErrorBanner(Icon icon, QString title, QString message, QWidget* parent)
    : QWidget(parent), icon_(icon), title_(std::move(title)), message_(std::move(message)) {
  setAccessibleName(title_);
  setAccessibleDescription(message_);
  // Its height follows its width: a fixed policy would hold it to the height of its
  // preferred width and cut a line that wraps in a narrower one.
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void ErrorBanner::setTexts(QString title, QString message) {
  title_ = std::move(title);
  message_ = std::move(message);
  setAccessibleName(title_);
  setAccessibleDescription(message_);
  // New texts may wrap to a different number of lines, so the layout has to ask for the height
  // again.
  updateGeometry();
  update();
  announce(this);
}

int ErrorBanner::heightForWidth(int width) const {
  // Takes off 16 of padding on both sides, the 36 tile and the 12 gap: a width of 320 leaves 240
  // for text. paintEvent uses the same sum, otherwise lines would wrap differently from what was
  // measured.
  const double text_w = width - 32 - 36 - 12;
  const double text_h = TextBlock(title_, kBannerTitle).heightForWidth(text_w) + 4 +
                        TextBlock(message_, type::kSecondary).heightForWidth(text_w);
  // The tile sets the least height: texts of 30 in all still give 32 + 36 = 68, while texts of 42
  // give 74.
  return int(std::ceil(32 + std::max(36.0, text_h)));
}

void ErrorBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(QColor::fromRgba(0x47FF6961), 1));
  p.setBrush(QColor::fromRgba(0x24FF6961));
  p.drawPath(roundedPath(card, 20));
  const bool rtl = isRightToLeft();
  const QRectF tile(rtl ? width() - 16 - 36 : 16, 16, 36, 36);
  // Drawn with the card's pen and brush still set. The fill is translucent, so laid over the card
  // it comes out stronger and the tile stands out.
  p.drawPath(roundedPath(tile.adjusted(0.5, 0.5, -0.5, -0.5), 11));
  paintIcon(p, icon_, tile, 18, colors::kError);
  const double text_w = width() - 32 - 36 - 12;
  const double tx = rtl ? 16 : 16 + 36 + 12;
  const double th = TextBlock(title_, kBannerTitle).heightForWidth(text_w);
  drawText(p, QRectF(tx, 16, text_w, th), title_, kBannerTitle);
  drawText(p, QRectF(tx, 16 + th + 4, text_w, height()), message_, type::kSecondary);
}

TextLink::TextLink(QString text, Action on_tap, QWidget* parent) : Pressable(parent), text_(std::move(text)) {
  setPressedScale(0.97);
  setAccessibleRole(QAccessible::Link);
  setAccessibleName(text_);
  setOnTap(std::move(on_tap));
  // sizeHint measures text_, so this relies on the text being set already. The 8 it adds each way
  // is the inset of 4 per side in paintContent.
  setFixedSize(sizeHint());
}

QSize TextLink::sizeHint() const {
  return {int(std::ceil(TextBlock(text_, kLinkText).naturalWidth() + 8)), int(std::ceil(13 * 1.35 + 8))};
}

void TextLink::paintContent(QPainter& painter) {
  drawText(painter, QRectF(rect()).adjusted(4, 4, -4, -4), text_, kLinkText,
           {.align = Qt::AlignCenter, .max_lines = 1, .underline = true});
}

LegalLinksRow::LegalLinksRow(std::optional<Link> privacy, std::optional<Link> terms, QWidget* parent)
    : QWidget(parent) {
  if (privacy) links_.push_back(new TextLink(privacy->text, privacy->on_tap, this));
  if (terms) links_.push_back(new TextLink(terms->text, terms->on_tap, this));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Read after the links are made, since the height comes from them. With neither link given the
  // row is 0 high and takes no space.
  setFixedHeight(sizeHint().height());
}

QSize LegalLinksRow::sizeHint() const {
  if (links_.isEmpty()) return {0, 0};
  int w = 0, h = 0;
  for (TextLink* l : links_) {
    w += l->sizeHint().width();
    h = std::max(h, l->sizeHint().height());
  }
  // Gaps of 16 lie only between links: widths of 80 and 60 give 156.
  return {w + 16 * int(links_.size() - 1), h};
}

void LegalLinksRow::resizeEvent(QResizeEvent*) {
  int x = (width() - sizeHint().width()) / 2;
  QList<TextLink*> order = links_;
  // Reverses a copy, so that the first link stands rightmost in a right-to-left layout while
  // links_ keeps its order.
  if (isRightToLeft()) std::reverse(order.begin(), order.end());
  for (TextLink* l : order) {
    l->move(x, 0);
    x += l->width() + 16;
  }
}

// Each place in a list waits 45 ms longer, up to the tenth, so long lists don't keep the user
// waiting: index 3 gives 135 ms, 25 gives 450 and a negative index gives 0.
int StaggeredEntrance::delayFor(int index) { return 45 * std::min(std::max(index, 0), 10); }

StaggeredEntrance::StaggeredEntrance(int index, QWidget* child, QWidget* parent)
    : QWidget(parent), index_(index), child_(child) {
  child_->setParent(this);
  effect_ = new QGraphicsOpacityEffect(this);
  effect_->setOpacity(0);
  child_->setGraphicsEffect(effect_);
  delay_.setSingleShot(true);
  delay_.setInterval(delayFor(index_));
  anim_.setStartValue(0.0);
  anim_.setEndValue(1.0);
  anim_.setDuration(600);
  anim_.setEasingCurve(easing(Curve::kEaseOutCubic));
  connect(&delay_, &QTimer::timeout, this, [this] {
    if (isVisible()) anim_.start();
  });
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    t_ = v.toDouble();
    apply();
  });
}

bool StaggeredEntrance::hasHeightForWidth() const { return child_->hasHeightForWidth(); }
int StaggeredEntrance::heightForWidth(int width) const { return child_->heightForWidth(width); }
QSize StaggeredEntrance::sizeHint() const { return child_->sizeHint(); }

void StaggeredEntrance::showEvent(QShowEvent*) {
  // The entrance belongs to the first show; being hidden and shown again does not replay it.
  if (started_) return;
  started_ = true;
  if (reducedMotion(this)) {
    t_ = 1;
    apply();
    return;
  }
  delay_.start();
}

// Turns progress into position and opacity: at 0.5 the child sits 6 px below its place at half
// opacity, at 1 it is in place.
void StaggeredEntrance::apply() {
  child_->move(0, int(std::lround((1 - t_) * 12)));
  if (t_ >= 1) {
    // The effect costs a picture per frame; it goes once the item has arrived.
    child_->setGraphicsEffect(nullptr);
    // Removing the effect from the widget also deletes it, so the pointer must be cleared with it.
    effect_ = nullptr;
  } else if (effect_) {
    effect_->setOpacity(t_);
  }
}

void StaggeredEntrance::resizeEvent(QResizeEvent*) {
  child_->resize(size());
  // Keeps the current offset, so a resize during the entrance does not make the child jump.
  child_->move(0, int(std::lround((1 - t_) * 12)));
}

KeySafeSwitcher::KeySafeSwitcher(int duration_ms, QWidget* parent) : QWidget(parent) {
  anim_.setStartValue(0.0);
  anim_.setEndValue(1.0);
  anim_.setDuration(duration_ms);
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    const double t = v.toDouble();
    if (current_) {
      // The cast gives null for a widget without an effect, such as a child swapped in under the
      // same key during a fade; it is then simply left opaque.
      if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(current_->graphicsEffect())) e->setOpacity(t);
    }
    for (const auto& w : outgoing_) {
      if (!w) continue;
      if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect())) e->setOpacity(1 - t);
    }
  });
  connect(&anim_, &QVariantAnimation::finished, this, [this] {
    for (const auto& w : outgoing_) delete w.data();
    outgoing_.clear();
    if (current_) current_->setGraphicsEffect(nullptr);
  });
}

// Takes ownership of the child, which must not be null. A new key cross-fades from the old child
// to the new one, at a progress of 0.25 with opacities of 0.75 and 0.25; the old child lives on in
// outgoing_ until the fade ends.
void KeySafeSwitcher::setChild(const QString& key, QWidget* child) {
  child->setParent(this);
  child->setGeometry(rect());
  if (key_ && *key_ == key) {
    // Same key: the new child simply takes the old one's place, without a fade.
    if (current_ && current_ != child) delete current_.data();
    current_ = child;
    child->show();
    return;
  }
  key_ = key;
  ++generation_;
  if (current_) {
    auto* effect = new QGraphicsOpacityEffect(current_);
    current_->setGraphicsEffect(effect);
    outgoing_.push_back(current_);
  }
  current_ = child;
  child->show();
  // The first child has nothing to fade from and appears at once. With reduced motion the old
  // child is deleted straight away and no effect is put on the new one.
  if (outgoing_.isEmpty() || reducedMotion(this)) {
    for (const auto& w : outgoing_) delete w.data();
    outgoing_.clear();
    return;
  }
  auto* effect = new QGraphicsOpacityEffect(child);
  effect->setOpacity(0);
  child->setGraphicsEffect(effect);
  anim_.stop();
  anim_.start();
}

QSize KeySafeSwitcher::sizeHint() const { return current_ ? current_->sizeHint() : QSize(); }

void KeySafeSwitcher::resizeEvent(QResizeEvent*) {
  if (current_) current_->setGeometry(rect());
  // Children fading out are resized too, so that both layers keep covering each other.
  for (const auto& w : outgoing_) {
    if (w) w->setGeometry(rect());
  }
}

}  // namespace orv::ui::kit
