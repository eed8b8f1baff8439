/*
 * Draws the welcome page and the three onboarding pages, and turns taps, drags and arrow keys into
 * calls on the onboarding cubit. Both pages build their content for a narrow or a wide window and
 * build it anew when a resize crosses that border. In the onboarding, the cubit's step is what
 * counts: a state change reaches onState, which updates the dots, the action and the pager or the
 * page turns. A drag moves the pager first and reports the step afterwards, so the returning
 * change must not turn it again.
 */
#include "ui/features/onboarding/onboarding_pages.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "ui/core/app_language.h"
#include "ui/core/theme/text.h"
#include "ui/core/theme/theme.h"
#include "ui/features/onboarding/illustrations.h"
#include "ui/features/onboarding/slide_to_start.h"
#include "ui/shared/widgets/background.h"
#include "ui/shared/widgets/buttons.h"
#include "ui/shared/widgets/layout.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/painting.h"
#include "ui/shared/widgets/small.h"

namespace orv::ui::onboarding {

namespace colors = kit::colors;

namespace {

constexpr kit::TextStyle kTitle{36, 700, 1.1, colors::kPrimaryText, -0.6};
constexpr kit::TextStyle kSubtitle{16, 400, 1.35, colors::kSecondaryText};
constexpr kit::TextStyle kPrompt{14, 400, 1.35, colors::kSecondaryText};
// kTurnMs times a page turn in the wide layout, kSyncMs a pager turn that follows the cubit's
// step, and kSettleMs the rest of the way after a drag is released.
constexpr int kTurnMs = 600;
constexpr int kSyncMs = 450;
constexpr int kSettleMs = 300;

// A widget that places its children by a function, so that glows and shadows may
// reach over their neighbours instead of taking room in a box layout.
class Placed final : public QWidget {
 public:
  using Place = std::function<void(QWidget& self)>;
  explicit Placed(QWidget* parent = nullptr) : QWidget(parent) {}
  void setPlace(Place place) { place_ = std::move(place); }
  // Places the children again without a resize. onState needs this after swapping a text or the
  // action, because a child may then want another height while this widget keeps its size.
  void relayout() {
    if (place_) place_(*this);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { relayout(); }

 private:
  Place place_;
};

// The kit's short-screen scroll around a column that stays see-through: a scroll
// area makes its widget paint the window colour, which would hide the background.
QWidget* scrolling(QWidget* column) {
  auto* scroll = new kit::ShortScreenScroll(column);
  // Must follow the constructor above: the scroll area turns the filling on when it takes the
  // column, so switching it off earlier would be undone.
  column->setAutoFillBackground(false);
  return scroll;
}

// Centres w (at its preferred size) on point c.
void centreOn(QWidget* w, QPointF c) {
  const QSize s = kit::preferredSize(w);
  w->setGeometry(int(std::lround(c.x() - s.width() / 2.0)), int(std::lround(c.y() - s.height() / 2.0)), s.width(),
                 s.height());
}

// A title over a subtitle, both centred; the height follows the width.
class TitleBlock final : public QWidget {
 public:
  TitleBlock(QString title, QString subtitle, QWidget* parent = nullptr)
      : QWidget(parent),
        title_(std::move(title), kTitle, {.align = Qt::AlignHCenter | Qt::AlignTop}),
        subtitle_(std::move(subtitle), kSubtitle, {.align = Qt::AlignHCenter | Qt::AlignTop}) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  // PageTurn asks this to decide that the block fills the whole turn instead of sitting centred at
  // its preferred size.
  bool hasHeightForWidth() const override { return true; }
  // Adds the title, a 12 px gap and the subtitle, rounded up so that the last pixels are not cut:
  // 79.2 + 12 + 43.2 = 134.4 gives 135. paintEvent uses the same heights and gap, so both must
  // change together.
  int heightForWidth(int w) const override {
    return int(std::ceil(title_.heightForWidth(w) + 12 + subtitle_.heightForWidth(w)));
  }
  QSize sizeHint() const override { return {380, heightForWidth(380)}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double th = title_.heightForWidth(width());
    title_.paint(p, QRectF(0, 0, width(), th));
    subtitle_.paint(p, QRectF(0, th + 12, width(), height() - th - 12));
  }

 private:
  kit::TextBlock title_;
  kit::TextBlock subtitle_;
};

}  // namespace

// --- page dots ---------------------------------------------------------------

PageDot::PageDot(QWidget* parent) : kit::Pressable(parent) {
  setPressedScale(0.9);
  anim_.setDuration(300);
  anim_.setEasingCurve(kit::easing(kit::Curve::kEaseOutCubic));
  // Each animation step changes the width of this pill, so the whole row must be placed again.
  // Passing the row its own current index skips the switch in PageDots::setCurrent and leaves only
  // the placing.
  connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    emphasis_ = v.toDouble();
    updateGeometry();
    if (auto* dots = qobject_cast<PageDots*>(parentWidget())) {
      dots->setCurrent(dots->current());
    }
    update();
  });
}

void PageDot::setCurrent(bool current, bool animated) {
  const double target = current ? 1.0 : 0.0;
  // During an animation emphasis_ lies between its ends, so the target is compared with the end
  // value; a repeated call then lets the animation run on. A switch back halfway starts from the
  // present emphasis_, say from 0.5 to 0, and so does not jump.
  if (anim_.state() == QAbstractAnimation::Running ? anim_.endValue().toDouble() == target : emphasis_ == target) {
    return;
  }
  anim_.stop();
  if (!animated) {
    emphasis_ = target;
    updateGeometry();
    update();
    return;
  }
  anim_.setStartValue(emphasis_);
  anim_.setEndValue(target);
  anim_.start();
}

// The cell is 8 px wider than the pill, which leaves 4 px on each side: a plain dot takes 8 + 8 =
// 16 px, the current one 24 + 8 = 32. PageDots::place computes the same width.
QSize PageDot::sizeHint() const { return {int(std::ceil(pillWidth())) + 8, 16}; }

void PageDot::paintContent(QPainter& p) {
  const QRectF pill((width() - pillWidth()) / 2, 4, pillWidth(), 8);
  QColor fill = Qt::white;
  // The opacity grows with the width: 0.1 for a plain dot, 1 for the current pill, and 0.55 at
  // emphasis 0.5, where the pill is 16 px wide.
  fill.setAlphaF(0.1 + 0.9 * emphasis_);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(pill, 4, 4);
}

PageDots::PageDots(int count, int current, std::function<void(int)> on_tap, QWidget* parent)
    : QWidget(parent), current_(current) {
  for (int i = 0; i < count; ++i) {
    auto* dot = new PageDot(this);
    dot->setCurrent(i == current, false);
    dot->setOnTap([on_tap, i] {
      if (on_tap) on_tap(i);
    });
    dots_.push_back(dot);
  }
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFixedHeight(16);
}

void PageDots::setCurrent(int current) {
  if (current != current_) {
    current_ = current;
    for (int i = 0; i < dots_.size(); ++i) dots_[i]->setCurrent(i == current_, true);
  }
  place();
}

QSize PageDots::sizeHint() const {
  int w = 0;
  for (const PageDot* d : dots_) w += d->sizeHint().width();
  return {w, 16};
}

void PageDots::resizeEvent(QResizeEvent*) { place(); }

// Lays the cells side by side in a centred row, mirrored for right-to-left. With three dots in 200
// px and the first one current, the row takes 32 + 16 + 16 = 64 px, so x starts at 68 and the
// cells lie at 68, 100 and 116; mirrored, they lie at 100, 84 and 68.
void PageDots::place() {
  double x = (width() - sizeHint().width()) / 2.0;
  const bool rtl = isRightToLeft();
  for (int i = 0; i < dots_.size(); ++i) {
    PageDot* d = dots_[i];
    const int w = int(std::ceil(d->pillWidth())) + 8;
    const int left = rtl ? int(std::lround(width() - x - w)) : int(std::lround(x));
    d->setGeometry(left, 0, w, 16);
    x += w;
  }
}

// --- log-in link -------------------------------------------------------------

LogInLink::LogInLink(QString prompt, QString action, kit::Action on_tap, QWidget* parent)
    : kit::Pressable(parent), prompt_(std::move(prompt)), action_(std::move(action)) {
  setPressedScale(0.97);
  setOnTap(std::move(on_tap));
  setAccessibleName(prompt_ + QLatin1Char(' ') + action_);
}

// Measures the two parts and the space just as paintContent does, so the line fits. The 8 px added
// on each side also take taps. The height is 14 * 1.35 = 18.9, rounded up to 19, plus 16, which
// makes 35.
QSize LogInLink::sizeHint() const {
  const kit::TextStyle action_style = kPrompt.withColor(colors::kPrimaryText).withWeight(600);
  const double space = QFontMetricsF(kit::fontFor(kPrompt)).horizontalAdvance(QLatin1Char(' '));
  const double w =
      kit::TextBlock(prompt_, kPrompt).naturalWidth() + space + kit::TextBlock(action_, action_style).naturalWidth();
  return {int(std::ceil(w)) + 16, int(std::ceil(14 * 1.35)) + 16};
}

void LogInLink::paintContent(QPainter& p) {
  const kit::TextStyle action_style = kPrompt.withColor(colors::kPrimaryText).withWeight(600);
  const double space = QFontMetricsF(kit::fontFor(kPrompt)).horizontalAdvance(QLatin1Char(' '));
  const double wp = kit::TextBlock(prompt_, kPrompt).naturalWidth();
  const double wa = kit::TextBlock(action_, action_style).naturalWidth();
  const double x = (width() - wp - space - wa) / 2;
  const QRectF line(0, 8, width(), height() - 16);
  const bool rtl = isRightToLeft();
  // x is the left edge of the centred line in both directions. In right-to-left the action starts
  // there and the prompt stands to its right, so the prompt is still read first.
  const double prompt_x = rtl ? x + wa + space : x;
  const double action_x = rtl ? x : x + wp + space;
  kit::drawText(p, QRectF(prompt_x, line.y(), wp + 1, line.height()), prompt_, kPrompt,
                {.align = Qt::AlignLeft | Qt::AlignVCenter, .max_lines = 1});
  kit::drawText(p, QRectF(action_x, line.y(), wa + 1, line.height()), action_, action_style,
                {.align = Qt::AlignLeft | Qt::AlignVCenter, .max_lines = 1, .underline = true});
}

// --- welcome -----------------------------------------------------------------

WelcomePage::WelcomePage(const l10n::AppLocalizations& texts, bool accounts_enabled, Actions actions, QWidget* parent)
    : QWidget(parent), texts_(texts), accounts_enabled_(accounts_enabled), actions_(std::move(actions)) {
  background_ = new kit::AuthBackground(this);
  // Builds before the size is known, so that continueButton() has a button and resizeEvent has
  // content to resize.
  build(false);
}

kit::Pressable* WelcomePage::continueButton() const { return button_; }

void WelcomePage::build(bool wide) {
  // built_wide_ starts empty and equals neither true nor false, so the first call builds. Later
  // calls do work only when the kind of layout changes; the button and link are then new objects,
  // so callers should fetch them again after a resize.
  if (built_wide_ == wide) return;
  built_wide_ = wide;
  delete content_;

  auto* column = new Placed;
  auto* texts = new TitleBlock(texts_.welcomeTitle(), texts_.welcomeSubtitle(), column);
  auto* button = new kit::PrimaryButton(texts_.commonContinue(), column);
  button->setOnPressed([this] {
    if (actions_.open_onboarding) actions_.open_onboarding();
  });
  button_ = button;
  LogInLink* link = nullptr;
  if (accounts_enabled_) {
    link = new LogInLink(texts_.welcomeHaveAccountPrompt(), texts_.welcomeHaveAccountAction(), [this] {
      if (actions_.open_login) actions_.open_login();
    });
    link->setParent(column);
  }
  link_ = link;

  if (wide) {
    // The captured widgets are children of the column that holds this function, so they live as
    // long as it can run. The group is centred by its total height: texts of 100, a button of 56
    // and a link of 35 make 100 + 48 + 56 + 16 + 35 = 255, so in a 655 px column the texts start
    // at y = 200.
    column->setPlace([texts, button, link](QWidget& self) {
      const int w = self.width();
      const int th = texts->heightForWidth(w);
      const int lh = link ? link->sizeHint().height() : 0;
      const int total = th + 48 + button->height() + (link ? 16 + lh : 0);
      int y = (self.height() - total) / 2;
      texts->setGeometry(0, y, w, th);
      y += th + 48;
      button->setGeometry(0, y, w, button->height());
      y += button->height() + 16;
      if (link) link->setGeometry((w - link->sizeHint().width()) / 2, y, link->sizeHint().width(), lh);
    });
    content_ = new kit::SplitLayout(new kit::AppLogo(240), column, this);
  } else {
    auto* logo = new kit::AppLogo(132, column);
    logo->lower();  // its glow lies under the texts
    // Places from the bottom up, then centres the logo and texts in what is left. At a height of
    // 700 with a 35 px link and a 56 px button, the link starts at 649 and the button at 577. With
    // 100 px of texts the group is 264 high and starts at 156, so the logo is centred at y = 222
    // and the texts start at 320.
    column->setPlace([logo, texts, button, link](QWidget& self) {
      const int w = self.width() - 48;
      int y = self.height() - 16;
      if (link) {
        const QSize s = link->sizeHint();
        y -= s.height();
        link->setGeometry(24 + (w - s.width()) / 2, y, s.width(), s.height());
        y -= 16;
      }
      y -= button->height();
      button->setGeometry(24, y, w, button->height());
      const int th = texts->heightForWidth(w);
      const int group = 132 + 32 + th;
      const int top = (y - group) / 2;
      centreOn(logo, QPointF(self.width() / 2.0, top + 66));
      texts->setGeometry(24, top + 132 + 32, w, th);
    });
    content_ = new kit::ReadableWidth(scrolling(column), 460, this);
  }
  content_->setGeometry(rect());
  content_->show();
}

void WelcomePage::resizeEvent(QResizeEvent*) {
  background_->setGeometry(rect());
  // May replace content_, so it comes before the line that resizes it. That line is still needed,
  // since build returns at once when the layout kind is unchanged.
  build(kit::isWide(width()));
  content_->setGeometry(rect());
}

// --- the narrow pager --------------------------------------------------------

// The three pages side by side, dragged with the pointer and turned by animation.
// Whenever the page nearest to the view changes, on_page hears of it.
class Pager final : public QWidget {
 public:
  // Takes the slides as its children and needs at least one, because drags are clamped to the last
  // index. reported_ begins at the start page, so opening the pager does not call on_page.
  Pager(QList<QWidget*> slides, int start, std::function<void(int)> on_page, QWidget* parent = nullptr)
      : QWidget(parent), slides_(std::move(slides)), position_(start), reported_(start), on_page_(std::move(on_page)) {
    for (QWidget* s : slides_) s->setParent(this);
    anim_.setEasingCurve(kit::easing(kit::Curve::kEaseOutCubic));
    connect(&anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setPosition(v.toDouble()); });
  }

  double position() const { return position_; }
  QVariantAnimation& animation() { return anim_; }

  // Turns to `step` unless the view already rests nearest to it.
  void syncTo(int step) {
    // When a drag crosses the middle between two pages, setPosition reports the new page, the
    // cubit changes its step and onState calls back here. At position 0.6 nearest() is already 1,
    // so nothing happens; without this check an animation would pull the page away from the
    // pointer.
    if (nearest() == step) return;
    animateTo(step, kSyncMs);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { layoutSlides(); }

  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // A press may catch the page in mid-turn, so press_position_ can be a fraction such as 0.4;
    // the release allows for that.
    anim_.stop();
    dragging_ = true;
    press_x_ = event->position().x();
    press_position_ = position_;
    event->accept();
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    if (!dragging_ || width() <= 0) return QWidget::mouseMoveEvent(event);
    const double dx = (event->position().x() - press_x_) / width();
    // Moving the pointer left goes forward, in right-to-left back. In a 400 px pager, 100 px to
    // the left adds 0.25 to the position held at the press. The clamp stops the drag at the first
    // and last page.
    setPosition(std::clamp(press_position_ + (isRightToLeft() ? dx : -dx), 0.0, double(slides_.size() - 1)));
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    if (!dragging_) return QWidget::mouseReleaseEvent(event);
    dragging_ = false;
    // A deliberate drag of a sixth of a page turns it; less settles back.
    const double moved = position_ - press_position_;
    int target = nearest();
    // Counts from where the press began. A drag from 0 to 0.2 moves more than 1/6 and turns to
    // page 1, though nearest() is still 0; one to 0.1 goes back to 0. From a page caught at 0.4,
    // floor and ceil lead to the neighbours 1 and 0, so no page is skipped.
    if (moved > 1.0 / 6) target = int(std::floor(press_position_)) + 1;
    if (moved < -1.0 / 6) target = int(std::ceil(press_position_)) - 1;
    animateTo(std::clamp(target, 0, int(slides_.size()) - 1), kSettleMs);
  }

 private:
  int nearest() const { return int(std::floor(position_ + 0.5)); }

  void animateTo(int page, int ms) {
    anim_.stop();
    anim_.setDuration(ms);
    anim_.setStartValue(position_);
    anim_.setEndValue(double(page));
    anim_.start();
  }

  void setPosition(double position) {
    position_ = position;
    layoutSlides();
    const int page = nearest();
    if (page != reported_) {
      // Set before the call, because on_page_ can lead through the cubit back into this pager, and
      // the same page must not be reported twice.
      reported_ = page;
      if (on_page_) on_page_(page);
    }
  }

  // Puts each page at its distance from the position. At 0.25 and a width of 400, the pages start
  // at -100, 300 and 700, and in right-to-left at 100, -300 and -700; what lies outside the pager
  // is clipped.
  void layoutSlides() {
    const int w = width();
    for (int i = 0; i < slides_.size(); ++i) {
      const double offset = (i - position_) * w;
      const int x = int(std::lround(isRightToLeft() ? -offset : offset));
      slides_[i]->setGeometry(x, 0, w, height());
    }
  }

  QList<QWidget*> slides_;
  double position_;
  int reported_;
  std::function<void(int)> on_page_;
  QVariantAnimation anim_;
  bool dragging_ = false;
  double press_x_ = 0;
  double press_position_ = 0;
};

// --- the wide page turn ------------------------------------------------------

// Swaps its one child with a 600 ms turn: the new child fades in, slides from 8 % of
// its width to the right and grows from 96 %; the old one does the same in reverse.
// Both are drawn from pictures taken at the swap; the live child shows at the end.
class PageTurn final : public QWidget {
 public:
  explicit PageTurn(QSize hint, QWidget* parent = nullptr) : QWidget(parent), hint_(hint) {
    anim_.setDuration(kTurnMs);
    anim_.setStartValue(0.0);
    anim_.setEndValue(1.0);
    connect(&anim_, &QVariantAnimation::valueChanged, this, [this] { update(); });
    // Runs only when the turn reaches its end. The stop() in setChild does not emit finished in
    // mid-turn, so a child that is about to be replaced is not shown first.
    connect(&anim_, &QVariantAnimation::finished, this, [this] {
      outgoing_ = {};
      incoming_ = {};
      if (current_) current_->show();
      update();
    });
  }

  QWidget* current() const { return current_; }
  QVariantAnimation& animation() { return anim_; }

  // Takes ownership of child in every case. With an unchanged key the new child is deleted at once
  // and the present one stays, so callers must not use the pointer afterwards.
  void setChild(int key, QWidget* child) {
    if (key_ == key) {
      delete child;
      return;
    }
    const bool first = !key_.has_value();
    key_ = key;
    anim_.stop();
    if (current_) {
      if (current_->isVisible()) {
        outgoing_ = kit::pictureOf(current_);
        outgoing_at_ = current_->geometry();
      } else {  // still turning in: it leaves as it was pictured
        outgoing_ = incoming_;
        outgoing_at_ = incoming_at_;
      }
      delete current_.data();
    }
    current_ = child;
    child->setParent(this);
    // Comes before the picture is taken, since the picture and incoming_at_ need the child's final
    // geometry.
    placeChild();
    if (first) {
      child->show();
      return;
    }
    child->hide();
    incoming_ = kit::pictureOf(child);
    incoming_at_ = child->geometry();
    anim_.start();
  }

  // The illustration's turn passes a fixed size; the texts' turn passes an invalid one, which
  // leaves the size to the child.
  QSize sizeHint() const override { return hint_.isValid() ? hint_ : (current_ ? current_->sizeHint() : QSize()); }
  bool hasHeightForWidth() const override { return current_ && current_->hasHeightForWidth(); }
  int heightForWidth(int w) const override { return current_ ? current_->heightForWidth(w) : 0; }

 protected:
  void resizeEvent(QResizeEvent*) override { placeChild(); }

  void paintEvent(QPaintEvent*) override {
    if (anim_.state() != QAbstractAnimation::Running) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const double t = anim_.currentValue().toDouble();
    // The old picture runs on 1 - t and the new one on t. Outside a turn nothing is painted here,
    // as the live child draws itself.
    paintTurned(p, outgoing_, outgoing_at_, kit::ease(kit::Curve::kEaseOutCubic, 1 - t));
    paintTurned(p, incoming_, incoming_at_, kit::ease(kit::Curve::kEaseOutCubic, t));
  }

 private:
  void paintTurned(QPainter& p, const QPixmap& picture, const QRect& at, double u) {
    if (picture.isNull() || u <= 0) return;
    p.save();
    p.setOpacity(std::clamp(u, 0.0, 1.0));
    const double s = 0.96 + 0.04 * u;
    // The last translate moves the picture's middle to the origin, so the scaling happens around
    // its centre. At u = 0.5 a 388 px picture has half its opacity, a scale of 0.98 and a shift of
    // 0.08 * 388 * 0.5 = 15.52 px to the right; at u = 1 it lies where the live child will appear.
    p.translate(QRectF(at).center() + QPointF(0.08 * at.width() * (1 - u), 0));
    p.scale(s, s);
    p.translate(-at.width() / 2.0, -at.height() / 2.0);
    p.drawPixmap(QPointF(0, 0), picture);
    p.restore();
  }

  // A child that follows the width (a text block) fills the turn; a picture sits
  // centred at its own size.
  void placeChild() {
    if (!current_) return;
    if (current_->hasHeightForWidth()) {
      current_->setGeometry(rect());
    } else {
      centreOn(current_, QRectF(rect()).center());
    }
  }

  QSize hint_;
  std::optional<int> key_;
  QPointer<QWidget> current_;
  QPixmap outgoing_;
  QRect outgoing_at_;
  QPixmap incoming_;
  QRect incoming_at_;
  QVariantAnimation anim_;
};

// --- onboarding --------------------------------------------------------------

OnboardingPage::OnboardingPage(OnboardingCubit& cubit, const l10n::AppLocalizations& texts, Actions actions,
                               QWidget* parent)
    : QWidget(parent), cubit_(cubit), texts_(texts), actions_(std::move(actions)) {
  setFocusPolicy(Qt::StrongFocus);
  background_ = new kit::AuthBackground(this);
  // subscription_ is the last member and is therefore destroyed before the pointers that onState
  // reads.
  subscription_ = cubit_.listen(
      [this](const OnboardingState& previous, const OnboardingState& current) { onState(previous, current); });
  build(false);
}

OnboardingPage::~OnboardingPage() = default;

QWidget* OnboardingPage::action() const {
  auto* holder = qobject_cast<kit::KeySafeSwitcher*>(action_holder_.data());
  return holder ? holder->current() : nullptr;
}

std::optional<double> OnboardingPage::pagerPosition() const {
  if (!pager_) return std::nullopt;
  return pager_->position();
}

QVariantAnimation* OnboardingPage::pagerAnimation() const { return pager_ ? &pager_->animation() : nullptr; }

QList<QVariantAnimation*> OnboardingPage::wideTurns() const {
  QList<QVariantAnimation*> turns;
  // Both pointers clear themselves when the wide content is deleted, so the narrow layout gives an
  // empty list.
  for (PageTurn* turn : {art_.data(), words_.data()}) {
    if (turn) turns << &turn->animation();
  }
  return turns;
}

QWidget* OnboardingPage::pagerWidget() const { return pager_; }

QWidget* OnboardingPage::makeIllustration(int step) {
  // The servers and power pictures move only while their page is the current one.
  const bool active = cubit_.state().step == step;
  switch (step) {
    case 0:
      return new PrivacyIllustration;
    case 1:
      return new ServersIllustration(texts_, active);
    default:
      return new PowerIllustration(texts_, active);
  }
}

QWidget* OnboardingPage::makeTexts(int step) {
  const std::pair<QString, QString> words[] = {{texts_.onboardingPrivacyTitle(), texts_.onboardingPrivacySubtitle()},
                                               {texts_.onboardingServersTitle(), texts_.onboardingServersSubtitle()},
                                               {texts_.onboardingOneTapTitle(), texts_.onboardingOneTapSubtitle()}};
  const auto& [title, subtitle] = words[std::clamp(step, 0, 2)];
  return new TitleBlock(OrphanGuard::withoutOrphan(title), OrphanGuard::withoutOrphan(subtitle));
}

void OnboardingPage::showAction(int step) {
  auto* holder = qobject_cast<kit::KeySafeSwitcher*>(action_holder_.data());
  if (!holder) return;
  if (step == kOnboardingPages - 1) {
    holder->setChild(QStringLiteral("slide"), new SlideToStart(texts_.onboardingGetStarted(), [this] {
                       spawnDetached(QStringLiteral("onboarding finish"), cubit_.finish());
                     }));
  } else {
    auto* button = new kit::PrimaryButton(texts_.commonContinue());
    // A Continue still fading out over the slide must not finish the onboarding.
    button->setOnPressed([this] {
      if (cubit_.state().step < kOnboardingPages - 1) spawnDetached(QStringLiteral("onboarding next"), cubit_.next());
    });
    holder->setChild(QStringLiteral("continue"), button);
  }
}

void OnboardingPage::build(bool wide) {
  if (built_wide_ == wide) return;
  built_wide_ = wide;
  // Also clears the QPointers to the old widgets, by which onState tells the layouts apart: pager_
  // is set in the narrow one, art_ and words_ in the wide one. The illustrations_ list would keep
  // null entries, so it is emptied separately. The step comes from the cubit, so the same page is
  // open after the rebuild.
  delete content_;
  illustrations_.clear();
  const int step = cubit_.state().step;

  auto* column = new Placed;
  dots_ = new PageDots(
      kOnboardingPages, step, [this](int index) { cubit_.goTo(index); }, column);
  auto* holder = new kit::KeySafeSwitcher(250, column);
  // showAction finds the switcher through this pointer and returns without an action when it is
  // null, so it must be set first.
  action_holder_ = holder;
  showAction(step);
  PageDots* dots = dots_;

  if (wide) {
    art_ = new PageTurn(QSize(388, 388));
    art_->setChild(step, makeIllustration(step));
    words_ = new PageTurn(QSize(), column);
    words_->setChild(step, makeTexts(step));
    PageTurn* words = words_;
    // Measured anew on each call, because the text height differs between pages. With texts of 135
    // and an action of 64, the total is 135 + 32 + 16 + 32 + 64 = 279.
    column->setPlace([words, dots, holder](QWidget& self) {
      const int w = self.width();
      const int th = words->heightForWidth(w);
      const int ah = kit::preferredSize(holder).height();
      const int total = th + 32 + 16 + 32 + ah;
      int y = (self.height() - total) / 2;
      words->setGeometry(0, y, w, th);
      y += th + 32;
      dots->setGeometry(0, y, w, 16);
      y += 16 + 32;
      holder->setGeometry(0, y, w, ah);
    });
    content_ = new kit::SplitLayout(art_, column, this);
  } else {
    QList<QWidget*> slides;
    for (int i = 0; i < kOnboardingPages; ++i) {
      auto* slide = new Placed;
      QWidget* art = makeIllustration(i);
      art->setParent(slide);
      illustrations_.push_back(art);
      QWidget* words = makeTexts(i);
      words->setParent(slide);
      // The texts stand 24 px above the lower edge and the picture is centred in the space over
      // them. In a 600 px slide with 135 px of texts, top is 441 and the picture's centre lies at
      // y = 220.5.
      slide->setPlace([art, words](QWidget& self) {
        const int w = self.width() - 48;
        const int th = words->heightForWidth(w);
        const int top = self.height() - 24 - th;
        words->setGeometry(24, top, w, th);
        centreOn(art, QPointF(self.width() / 2.0, top / 2.0));
      });
      slides.push_back(slide);
    }
    pager_ = new Pager(
        slides, step, [this](int page) { cubit_.goTo(page); }, column);
    Pager* pager = pager_;
    // Fixes the action and the dots from the bottom and gives the rest to the pager. At a height
    // of 700 with a 64 px action, the action starts at 612 and the dots at 576, so the pager is
    // 576 px high.
    column->setPlace([pager, dots, holder](QWidget& self) {
      const int w = self.width();
      const int ah = kit::preferredSize(holder).height();
      const int action_top = self.height() - 24 - ah;
      holder->setGeometry(24, action_top, w - 48, ah);
      const int dots_top = action_top - 20 - 16;
      dots->setGeometry(0, dots_top, w, 16);
      pager->setGeometry(0, 0, w, dots_top);
    });
    content_ = new kit::ReadableWidth(scrolling(column), 460, this);
  }
  content_->setGeometry(rect());
  content_->show();
}

void OnboardingPage::onState(const OnboardingState& previous, const OnboardingState& current) {
  if (current.step != previous.step) {
    if (dots_) dots_->setCurrent(current.step);
    // Continue on the first two pages, the slide on the last.
    if ((previous.step == kOnboardingPages - 1) != (current.step == kOnboardingPages - 1)) {
      showAction(current.step);
      // Placed has no Q_OBJECT, so qobject_cast cannot be used to find it.
      if (auto* column = dynamic_cast<Placed*>(action_holder_ ? action_holder_->parentWidget() : nullptr)) {
        column->relayout();
      }
    }
    if (pager_) {
      for (int i = 0; i < illustrations_.size(); ++i) {
        if (auto* servers = qobject_cast<ServersIllustration*>(illustrations_[i].data())) {
          servers->setActive(i == current.step);
        }
        if (auto* power = qobject_cast<PowerIllustration*>(illustrations_[i].data())) {
          power->setActive(i == current.step);
        }
      }
      pager_->syncTo(current.step);
    }
    if (art_) art_->setChild(current.step, makeIllustration(current.step));
    if (words_) {
      words_->setChild(current.step, makeTexts(current.step));
      if (auto* column = dynamic_cast<Placed*>(words_->parentWidget())) column->relayout();
    }
  }
  // Fires only on the change from no exit to an exit, so later state changes do not navigate
  // again. It comes last, so nothing here uses the page after navigating.
  if (!previous.exit && current.exit && actions_.navigate_home) actions_.navigate_home();
}

void OnboardingPage::resizeEvent(QResizeEvent*) {
  background_->setGeometry(rect());
  build(kit::isWide(width()));
  content_->setGeometry(rect());
}

// Key presses go to the widget with the focus, so the arrow keys need the page to take it when
// shown.
void OnboardingPage::showEvent(QShowEvent*) { setFocus(Qt::OtherFocusReason); }

void OnboardingPage::keyPressEvent(QKeyEvent* event) {
  if (!wide()) return QWidget::keyPressEvent(event);
  const int step = cubit_.state().step;
  if (event->key() == Qt::Key_Right) {
    // On the last page the key is taken but does nothing, because next() there would finish the
    // onboarding; that is left to the slide.
    if (step < kOnboardingPages - 1) spawnDetached(QStringLiteral("onboarding next"), cubit_.next());
    return;
  }
  if (event->key() == Qt::Key_Left) {
    if (step > 0) cubit_.goTo(step - 1);
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace orv::ui::onboarding
