/*
 * Draws three animated pictures: a centred dial, a looping list of country cards, and a power
 * button with a pulse ring. The list rests on serverRowsAt(), which works out a frame from the
 * head index and the cycle value alone; painting and the choice of the marked card both call it,
 * so they agree. When the cycle finishes, the head moves on and the cycle restarts. sync() decides
 * whether it may run, while the button's pulse follows showing and hiding alone.
 */
#include "ui/features/onboarding/illustrations.h"

#include <QEvent>
#include <QFile>
#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/core/theme/motion.h"
#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/l10n/app_localizations.h"
#include "ui/shared/domain/vpn/vpn_records.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/dial.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/painting.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::onboarding {

namespace colors = kit::colors;

PrivacyIllustration::PrivacyIllustration(QWidget* parent)
    : QWidget(parent), dial_(new kit::VaultDial(220, kit::VaultDialMotion::kTurn, this)) {}

QSize PrivacyIllustration::sizeHint() const { return dial_->sizeHint(); }

void PrivacyIllustration::resizeEvent(QResizeEvent*) {
  const QSize s = dial_->sizeHint();
  dial_->move((width() - s.width()) / 2, (height() - s.height()) / 2);
}

// --- servers -----------------------------------------------------------------

namespace {

constexpr int kCycleMs = 2600;
constexpr double kRowPitch = 76;
constexpr double kCardHeight = 64;
// Lies after 0.72, where the count in serverRowsAt() ends; an earlier value would let a
// half-counted, too low ping win the mark.
constexpr double kMarkMovesAt = 0.78;

double window(double t, double from, double to) { return std::clamp((t - from) / (to - from), 0.0, 1.0); }

// The position counts in cards from the top. Between whole positions the opacity is interpolated,
// so 0.5 gives 0.85 and 2.5 gives 0.2; a card leaving at -0.25 has faded to 0.75.
double rowOpacity(double x) {
  if (x < 0) return std::clamp(x + 1, 0.0, 1.0);
  constexpr std::array<double, 4> kTable{1.0, 0.7, 0.4, 0.0};
  // Has to come before the table lookup: at 3 the read of entry i + 1 would run past the four
  // values.
  if (x >= 3) return 0.0;
  const int i = int(std::floor(x));
  return kTable[size_t(i)] + (kTable[size_t(i) + 1] - kTable[size_t(i)]) * (x - i);
}

QRgb pingColour(int ms) {
  switch (pingQualityOf(ms)) {
    case PingQuality::kFast:
      return 0xFF34C759;
    case PingQuality::kMedium:
      return 0xFFFFCC4D;
    case PingQuality::kSlow:
      return 0xFFFF6961;
  }
  return colors::kSecondaryText;
}

// Digits in cells as wide as the widest digit, so a counting figure does not jitter;
// the direction isolates around the figure are dropped, the rest drawn as it comes.
double tabularWidth(const QString& text, const QFontMetricsF& m, double cell) {
  double w = 0;
  for (const QChar c : text) {
    if (c == QChar(0x2066) || c == QChar(0x2069)) continue;
    w += c.isDigit() ? cell : m.horizontalAdvance(c);
  }
  return w;
}

// Has to skip the same characters and advance digits by the same cell as tabularWidth(), or the
// figure would not fill the span measured for it. Non-digits gather in a run that is drawn before
// the next digit is placed, and once more at the end for a trailing unit.
void drawTabular(QPainter& p, QPointF start, const QString& text, const QFont& font, double cell) {
  const QFontMetricsF m(font);
  p.save();
  p.setFont(font);
  // The figure and its unit always read left to right, as the isolates ask.
  p.setLayoutDirection(Qt::LeftToRight);
  double x = start.x();
  QString run;
  const auto flush = [&] {
    if (run.isEmpty()) return;
    p.drawText(QPointF(x, start.y()), run);
    x += m.horizontalAdvance(run);
    run.clear();
  };
  for (const QChar c : text) {
    if (c == QChar(0x2066) || c == QChar(0x2069)) continue;
    if (!c.isDigit()) {
      run += c;
      continue;
    }
    flush();
    p.drawText(QPointF(x + (cell - m.horizontalAdvance(c)) / 2, start.y()), QString(c));
    x += cell;
  }
  flush();
  p.restore();
}

double widestDigit(const QFontMetricsF& m) {
  double w = 0;
  for (char c = '0'; c <= '9'; ++c) w = std::max(w, m.horizontalAdvance(QChar(c)));
  return w;
}

}  // namespace

// In the first 0.32 of the cycle all rows slide up one place, and from 0.22 to 0.72 the arriving
// ping counts up. At t = 1 the visible rows stand where those of head + 1 stand at t = 0, so the
// restart shows no jump.
std::array<ServerRow, 4> serverRowsAt(int head, double t) {
  const double slide = kit::ease(kit::Curve::kEaseInOutCubic, window(t, 0, 0.32));
  const double fill = kit::ease(kit::Curve::kEaseOutCubic, window(t, 0.22, 0.72));
  std::array<ServerRow, 4> rows{};
  for (int i = 3; i >= 0; --i) {
    ServerRow& r = rows[size_t(3 - i)];
    r.slot = i;
    // The double modulo also brings a negative head into 0..7: head -1 in slot 0 gives 7, and head
    // 7 in slot 3 gives 2.
    r.entry = ((head + i) % 8 + 8) % 8;
    const int ping = kServerSamples[size_t(r.entry)].ping;
    r.ping = i == 3 ? int(std::lround(ping * fill)) : ping;
    r.position = i - slide;
    r.opacity = rowOpacity(r.position);
    r.scale = r.position < 0 ? 1 - 0.06 * -r.position : 1.0;
  }
  // The mark moves to the arriving row only once its figure has finished counting.
  const int first = t < kMarkMovesAt ? 0 : 1;
  ServerRow* best = nullptr;
  // Three rows compete: slots 0 to 2 at first, 1 to 3 later. With head 0 that is 24, 38, 164 and
  // then 38, 164, 31, so the mark goes from entry 0 to entry 3. The strict comparison leaves a tie
  // with the upper row.
  for (int slot = first; slot < first + 3; ++slot) {
    ServerRow& r = rows[size_t(3 - slot)];
    if (!best || r.ping < best->ping) best = &r;
  }
  best->fastest = true;
  return rows;
}

ServersIllustration::ServersIllustration(const l10n::AppLocalizations& texts, bool active, QWidget* parent)
    : QWidget(parent), texts_(texts), active_(active), cycle_(std::make_unique<QVariantAnimation>()) {
  for (size_t i = 0; i < kServerSamples.size(); ++i) {
    const QString path = kit::flagPath(kit::flagCode(QString::fromLatin1(kServerSamples[i].code)));
    if (QFile::exists(path)) flags_[i].load(path);
    auto anim = std::make_unique<QVariantAnimation>();
    anim->setDuration(300);
    anim->setStartValue(0.0);
    // refreshMarks() reads the end value as the entry's current target, so each one has to start
    // out with a target of 0.
    anim->setEndValue(0.0);
    connect(anim.get(), &QVariantAnimation::valueChanged, this, [this, i](const QVariant& v) {
      marks_[i] = v.toDouble();
      update();
    });
    mark_anims_[i] = std::move(anim);
  }
  cycle_->setDuration(kCycleMs);
  cycle_->setStartValue(0.0);
  cycle_->setEndValue(1.0);
  connect(cycle_.get(), &QVariantAnimation::valueChanged, this, [this] {
    refreshMarks(true);
    update();
  });
  connect(cycle_.get(), &QVariantAnimation::finished, this, [this] {
    // The head must move before the restart: start() sends out value 0, and refreshMarks() would
    // otherwise choose among the old rows and could send the mark back to a card that has just
    // left.
    head_ = (head_ + 1) % 8;
    cycle_->start();
    sync();
  });
  kit::setMovesOnItsOwn(this);
  refreshMarks(false);
}

ServersIllustration::~ServersIllustration() = default;

double ServersIllustration::cycleValue() const { return cycle_->currentValue().toDouble(); }

bool ServersIllustration::running() const { return cycle_->state() == QAbstractAnimation::Running; }

void ServersIllustration::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  sync();
}

// Brings the cycle in line with three conditions: active, motion not reduced, and on screen.
// Repeated calls do no harm, as a cycle already in the right state is left alone. With no settings
// object found, motion counts as not reduced.
void ServersIllustration::sync() {
  kit::MotionSettings* settings = kit::motionSettingsFor(this);
  if (settings != settings_) {
    if (settings_) disconnect(settings_, nullptr, this, nullptr);
    settings_ = settings;
    if (settings_) connect(settings_, &kit::MotionSettings::changed, this, &ServersIllustration::sync);
  }
  const bool run = active_ && !(settings_ && settings_->reduced()) && kit::onScreen(this);
  if (run) {
    if (cycle_->state() == QAbstractAnimation::Paused) {
      cycle_->resume();
    } else if (cycle_->state() == QAbstractAnimation::Stopped) {
      // Forward from where it stands.
      const int at = cycle_->currentTime();
      // start() rewinds a stopped animation to 0, so the time read before it is put back
      // afterwards.
      cycle_->start();
      cycle_->setCurrentTime(at);
    }
  } else if (cycle_->state() == QAbstractAnimation::Running) {
    cycle_->pause();
  }
}

void ServersIllustration::showEvent(QShowEvent*) { sync(); }
void ServersIllustration::hideEvent(QHideEvent*) { sync(); }

// Sends each entry's mark towards 1 or 0, from wherever it stands. This runs on every cycle tick,
// so an entry whose target is unchanged is skipped; otherwise its fade would restart each frame
// and never get through.
void ServersIllustration::refreshMarks(bool animated) {
  const auto rows = serverRowsAt(head_, cycleValue());
  int fastest = -1;
  for (const ServerRow& r : rows) {
    if (r.fastest) fastest = r.entry;
  }
  for (size_t i = 0; i < marks_.size(); ++i) {
    const double target = int(i) == fastest ? 1.0 : 0.0;
    QVariantAnimation& anim = *mark_anims_[i];
    if (anim.endValue().toDouble() == target) continue;
    anim.stop();
    anim.setStartValue(marks_[i]);
    anim.setEndValue(target);
    if (animated) {
      anim.start();
    } else {
      marks_[i] = target;
    }
  }
}

void ServersIllustration::paintCard(QPainter& p, const ServerRow& row, const QRectF& card) {
  const double mark = marks_[size_t(row.entry)];
  const QRectF box = card.adjusted(0.5, 0.5, -0.5, -0.5);
  QColor border = QColor::fromRgba(0x1AFFFFFF);
  border.setAlphaF(0.10 + 0.10 * std::clamp(mark, 0.0, 1.0));
  p.setPen(QPen(border, 1));
  p.setBrush(kit::verticalGradient(box, {{0, 0x1AFFFFFF}, {1, 0x0AFFFFFF}}));
  p.drawPath(kit::roundedPath(box, 20));

  const bool rtl = isRightToLeft();
  // Places a span measured from the start edge.
  const auto at = [&](double x, double w) { return rtl ? card.right() - x - w : card.left() + x; };
  const double cy = card.center().y();

  // On a 300 px card the flag starts 16 px from the left edge, or at 244 in a right-to-left
  // layout, since its own 40 px come off as well.
  const QRectF flag(at(16, 40), cy - 20, 40, 40);
  const QPixmap& image = flags_[size_t(row.entry)];
  if (!image.isNull()) {
    p.drawPixmap(flag, image, QRectF(image.rect()));
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(colors::kLightFill));
    p.drawEllipse(flag);
  }
  p.setPen(QPen(QColor::fromRgba(0x33FFFFFF), 1));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(flag.adjusted(0.5, 0.5, -0.5, -0.5));

  p.setPen(Qt::NoPen);
  const QRectF upper(at(68, 96), cy - 14, 96, 10);
  const QRectF lower(at(68, 60), cy + 4, 60, 10);
  p.setBrush(QColor::fromRgba(0x1AFFFFFF));
  p.drawPath(kit::roundedPath(upper, 5));
  p.setBrush(QColor::fromRgba(0x0DFFFFFF));
  p.drawPath(kit::roundedPath(lower, 5));

  const QRectF badge(at(card.width() - 16 - 26, 26), cy - 13, 26, 26);
  // The ease-out-back curve overshoots, so the badge briefly grows past full size before it
  // settles. The lower bound keeps the scale from going negative, which would flip the icon.
  const double grow = std::max(0.0, kit::ease(kit::Curve::kEaseOutBack, mark));
  if (mark > 0) {
    p.save();
    p.translate(badge.center());
    p.scale(grow, grow);
    p.translate(-badge.center());
    p.setBrush(QColor::fromRgba(colors::kPrimaryText));
    p.drawEllipse(badge);
    kit::paintIcon(p, kit::Icon::kCheck, badge, 18, 0xFF111111);
    p.restore();
  }

  const kit::TextStyle style{13, 400, 1.35, pingColour(row.ping)};
  const QFont font = kit::fontFor(style);
  const QFontMetricsF m(font);
  const double cell = widestDigit(m);
  const QString text = texts_.serversPing(row.ping);
  const double w = tabularWidth(text, m, cell);
  // The badge's 26 px and a 12 px gap stay reserved even without a mark, so the figure does not
  // shift when the badge appears.
  const double x = at(card.width() - 16 - 26 - 12 - w, w);
  p.setPen(QColor::fromRgba(style.color));
  drawTabular(p, QPointF(x, cy + (m.ascent() - m.descent()) / 2), text, font, cell);
}

void ServersIllustration::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRect b = box();
  for (const ServerRow& row : serverRowsAt(head_, cycleValue())) {
    if (row.opacity <= 0) continue;
    // Position 0 is the top of the box. A leaving card at -1 reaches y = 0 and an arriving one at
    // 3 ends at 368, exactly the height sizeHint() asks for.
    const QRectF card(b.left(), b.top() + row.position * kRowPitch, b.width(), kCardHeight);
    p.save();
    p.setOpacity(row.opacity);
    if (row.scale != 1.0) {
      p.translate(card.center());
      p.scale(row.scale, row.scale);
      p.translate(-card.center());
    }
    paintCard(p, row, card);
    p.restore();
  }
}

// --- power -------------------------------------------------------------------

namespace {
constexpr int kStack = 220;
// Room for the ring at its widest (1.35 × the stack) and most of the disc's shadow.
constexpr int kPowerMargin = 48;
constexpr int kPillGap = 12;
constexpr int kPillLineGap = 8;
constexpr QRgb kPillOn = 0xFF34C759;
constexpr QRgb kPillOff = 0xFF8E8E93;
}  // namespace

PowerIllustration::PowerIllustration(const l10n::AppLocalizations& texts, bool active, QWidget* parent)
    : QWidget(parent),
      active_(active),
      icon_opacity_(active ? 1.0 : 0.45),
      pulse_(std::make_unique<QVariantAnimation>()),
      kill_switch_(new kit::StatusPill(texts.settingsKillSwitch(), active ? kPillOn : kPillOff, this)),
      auto_connect_(new kit::StatusPill(texts.onboardingPowerPill(), active ? kPillOn : kPillOff, this)) {
  // The ring keeps pulsing whatever the page or the motion setting.
  pulse_->setDuration(2000);
  pulse_->setStartValue(0.0);
  pulse_->setEndValue(1.0);
  pulse_->setLoopCount(-1);
  connect(pulse_.get(), &QVariantAnimation::valueChanged, this, [this] { update(); });
  kit::setMovesOnItsOwn(this);
  icon_anim_.setDuration(600);
  connect(&icon_anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    icon_opacity_ = v.toDouble();
    update();
  });
}

PowerIllustration::~PowerIllustration() = default;

double PowerIllustration::pulse() const { return pulse_->currentValue().toDouble(); }

// The icon fades from its present opacity, so a change made during a fade carries on without a
// jump. Each pill gets its own accessible name back with the new dot colour, as this class keeps
// no reference to the texts.
void PowerIllustration::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  icon_anim_.stop();
  icon_anim_.setStartValue(icon_opacity_);
  icon_anim_.setEndValue(active ? 1.0 : 0.45);
  icon_anim_.start();
  const QRgb dot = active ? kPillOn : kPillOff;
  kill_switch_->setStatus(kill_switch_->accessibleName(), dot);
  auto_connect_->setStatus(auto_connect_->accessibleName(), dot);
}

// Uses the same fit test as placePills(). The two must change together, or sizeHint() would
// reserve height for a different arrangement.
int PowerIllustration::pillsHeight(int width) const {
  const QSize a = kill_switch_->sizeHint();
  const QSize b = auto_connect_->sizeHint();
  if (a.width() + kPillGap + b.width() <= width) return std::max(a.height(), b.height());
  return a.height() + kPillLineGap + b.height();
}

QSize PowerIllustration::sizeHint() const {
  const int w = kStack + 2 * kPowerMargin;
  return {w, kPowerMargin + kStack + 24 + pillsHeight(w) + 8};
}

QRect PowerIllustration::stack() const { return {(width() - kStack) / 2, kPowerMargin, kStack, kStack}; }

void PowerIllustration::placePills() {
  const QSize a = kill_switch_->sizeHint();
  const QSize b = auto_connect_->sizeHint();
  // QRect::bottom() is the last row inside the rectangle, hence the + 1: 267 + 1 + 24 puts the
  // pills at 292, the offset sizeHint() counts on.
  const int top = stack().bottom() + 1 + 24;
  if (a.width() + kPillGap + b.width() <= width()) {
    const int left = (width() - a.width() - kPillGap - b.width()) / 2;
    QWidget* first = isRightToLeft() ? static_cast<QWidget*>(auto_connect_) : kill_switch_;
    QWidget* second = isRightToLeft() ? static_cast<QWidget*>(kill_switch_) : auto_connect_;
    first->setGeometry(left, top, first->sizeHint().width(), first->sizeHint().height());
    second->setGeometry(left + first->width() + kPillGap, top, second->sizeHint().width(), second->sizeHint().height());
  } else {
    kill_switch_->setGeometry((width() - a.width()) / 2, top, a.width(), a.height());
    auto_connect_->setGeometry((width() - b.width()) / 2, top + a.height() + kPillLineGap, b.width(), b.height());
  }
}

void PowerIllustration::resizeEvent(QResizeEvent*) { placePills(); }

// Hiding pauses the pulse instead of stopping it, so it goes on from the same phase when shown
// again; the first show finds it stopped and starts it.
void PowerIllustration::showEvent(QShowEvent*) {
  if (pulse_->state() == QAbstractAnimation::Paused) {
    pulse_->resume();
  } else if (pulse_->state() == QAbstractAnimation::Stopped) {
    pulse_->start();
  }
}

void PowerIllustration::hideEvent(QHideEvent*) {
  if (pulse_->state() == QAbstractAnimation::Running) pulse_->pause();
}

void PowerIllustration::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF disc(stack());
  const QPointF c = disc.center();

  const double v = pulse();
  // The ring widens as it fades. At v = 0 it matches the disc's 110 px radius and the disc covers
  // it; at 0.5 it is 129.25 px at half opacity; at 1 it would be fully transparent, so it is not
  // drawn.
  if (v < 1) {
    p.save();
    p.setOpacity(1 - v);
    const double r = disc.width() / 2 * (1 + 0.35 * v);
    p.setPen(QPen(QColor::fromRgba(0x33FFFFFF), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, r - 0.5, r - 0.5);
    p.restore();
  }

  kit::paintShadow(p, disc, disc.width() / 2, 0xB3000000, QPointF(0, 16), 40);
  p.setPen(Qt::NoPen);
  // The first and last stops share a colour, so the sweep closes without a seam.
  p.setBrush(kit::sweepGradient(c, 0.5236,
                                {{0, 0xFFF5F5F5},
                                 {0.12, 0xFF5F5F62},
                                 {0.25, 0xFFDADADA},
                                 {0.38, 0xFF444446},
                                 {0.5, 0xFFECECEC},
                                 {0.63, 0xFF58585B},
                                 {0.75, 0xFFCFCFCF},
                                 {0.88, 0xFF3A3A3C},
                                 {1, 0xFFF5F5F5}}));
  p.drawEllipse(disc);
  kit::paintDialFace(p, disc.adjusted(12, 12, -12, -12));
  p.save();
  p.setOpacity(icon_opacity_);
  kit::paintIcon(p, kit::Icon::kPower, disc, 64, colors::kPrimaryText);
  p.restore();
}

}  // namespace orv::ui::onboarding
