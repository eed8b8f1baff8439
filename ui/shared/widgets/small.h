#pragma once

#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

#include "ui/core/theme/text.h"
#include "ui/shared/widgets/icons.h"
#include "ui/shared/widgets/layout_widgets.h"
#include "ui/shared/widgets/pressable.h"

class QGraphicsOpacityEffect;

namespace orv::ui::kit {

class PrimaryButton;

// A glass pill with a glowing status dot; a live region, so changes are announced.
class StatusPill : public QWidget {
  Q_OBJECT
 public:
  StatusPill(QString text, QRgb dot_color, QWidget* parent = nullptr);
  void setStatus(QString text, QRgb dot_color);
  QColor dotColor() const { return dot_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  QColor dot_;
  QVariantAnimation dot_anim_;
};

// A short silver tag.
class SilverPill : public QWidget {
  Q_OBJECT
 public:
  explicit SilverPill(QString text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
};

// The code whose image a flag shows: lower case, with uk shown as gb and el as gr.
QString flagCode(const QString& code);
// The bundled image of a code (already normalised).
QString flagPath(const QString& code);

// A round country flag, or a grey circle with the code when there is no image.
class Flag : public QWidget {
  Q_OBJECT
 public:
  Flag(const QString& code, int size, QWidget* parent = nullptr);
  bool hasImage() const { return !image_.isNull(); }
  QString code() const { return code_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString code_;
  QPixmap image_;
};

// The round badge of the fastest location: knob metal around a dark disc with a bolt.
class FastestIcon : public QWidget {
  Q_OBJECT
 public:
  explicit FastestIcon(int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

// The app's logo: the dial at rest, drawn by our own painter, with its glow and shadow.
// Like the dial, the widget reaches margin() beyond the logo on every side.
void paintAppLogo(QPainter& painter, const QRectF& box);
class AppLogo : public QWidget {
  Q_OBJECT
 public:
  explicit AppLogo(int size, QWidget* parent = nullptr);
  int margin() const { return margin_; }
  QSize sizeHint() const override { return {size_ + 2 * margin_, size_ + 2 * margin_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int size_;
  int margin_;
  QPixmap picture_;
};

// A wrapped block of plain text whose height follows its width.
class WrappedText : public QWidget, public LineBoxes {
 public:
  WrappedText(QString text, TextStyle style, Qt::Alignment align = Qt::AlignHCenter, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {320, heightForWidth(320)}; }
  QList<QRect> lineBoxes() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  TextBlock block_;
};

// Texts are passed through the caller's orphan guard before they reach these elements.
class EmptyState : public QWidget {
  Q_OBJECT
 public:
  EmptyState(Icon icon, QString title, std::optional<QString> message = std::nullopt, PrimaryButton* action = nullptr,
             QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {360, heightForWidth(360)}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* tile_;
  QString title_;
  std::optional<QString> message_;
  PrimaryButton* action_;
};

// The red card of an error; a live region.
class ErrorBanner : public QWidget {
  Q_OBJECT
 public:
  ErrorBanner(Icon icon, QString title, QString message, QWidget* parent = nullptr);
  void setTexts(QString title, QString message);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {360, heightForWidth(360)}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Icon icon_;
  QString title_;
  QString message_;
};

// An underlined text link.
class TextLink : public Pressable {
  Q_OBJECT
 public:
  TextLink(QString text, Action on_tap, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintContent(QPainter& painter) override;

 private:
  QString text_;
};

// The privacy policy and terms of use links; texts come from the catalogue.
class LegalLinksRow : public QWidget {
  Q_OBJECT
 public:
  struct Link {
    QString text;
    Action on_tap;
  };
  LegalLinksRow(std::optional<Link> privacy, std::optional<Link> terms, QWidget* parent = nullptr);
  QList<TextLink*> links() const { return links_; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  QList<TextLink*> links_;
};

// Lets list items fade and rise 12 px into place one after another: 45 ms apart by
// index, at most 450 ms late, 600 ms each on an ease-out cubic curve.
class StaggeredEntrance : public QWidget {
  Q_OBJECT
 public:
  StaggeredEntrance(int index, QWidget* child, QWidget* parent = nullptr);
  static int delayFor(int index);
  double progress() const { return t_; }
  QTimer& delay() { return delay_; }
  QVariantAnimation& animation() { return anim_; }
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void apply();

  int index_;
  QWidget* child_;
  QGraphicsOpacityEffect* effect_ = nullptr;
  bool started_ = false;
  double t_ = 0;
  QTimer delay_;
  QVariantAnimation anim_;
};

// A cross-fading switcher that fades whenever the caller's key changes, and never
// confuses an incoming child with an outgoing one of the same key.
class KeySafeSwitcher : public QWidget {
  Q_OBJECT
 public:
  explicit KeySafeSwitcher(int duration_ms, QWidget* parent = nullptr);
  void setChild(const QString& key, QWidget* child);
  int generation() const { return generation_; }
  bool fading() const { return anim_.state() == QAbstractAnimation::Running; }
  QVariantAnimation& animation() { return anim_; }
  QWidget* current() const { return current_; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  std::optional<QString> key_;
  int generation_ = 0;
  QPointer<QWidget> current_;
  QList<QPointer<QWidget>> outgoing_;
  QVariantAnimation anim_;
};

}  // namespace orv::ui::kit
