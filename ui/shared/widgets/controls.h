#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QVariantAnimation>
#include <functional>
#include <optional>

#include "ui/shared/widgets/pressable.h"

namespace orv::ui::kit {

class SegmentButton;

// Geometry of a segmented control of n segments in a box of width w: the inner area
// (inside the 3 px padding and the 1 px border), each segment's width, and the
// highlight's start measured from the inner area's start edge.
struct SegmentGeometry {
  double inner_left;
  double inner_width;
  double segment_width;
  double highlightStart(double index) const { return index * segment_width; }
};
SegmentGeometry segmentGeometry(double width, int n);

// Tabs of equal width with a highlight that slides to the chosen one.
class SegmentedControl : public QWidget {
  Q_OBJECT
 public:
  SegmentedControl(QStringList labels, int selected, std::function<void(int)> on_changed, QWidget* parent = nullptr);
  void setSelectedIndex(int index);
  int selectedIndex() const { return selected_; }
  double highlightPosition() const { return pos_; }  // in segments, animated
  QVariantAnimation& highlightAnimation() { return anim_; }
  SegmentButton* segment(int i) const { return segments_.value(i); }
  QSize sizeHint() const override;
  // The width at which every label shows whole (segments share the width equally).
  int naturalWidth() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QStringList labels_;
  int selected_;
  std::function<void(int)> on_changed_;
  double pos_;
  QVariantAnimation anim_;
  QList<SegmentButton*> segments_;
};

class SegmentButton : public Pressable {
  Q_OBJECT
 public:
  SegmentButton(QString label, QWidget* parent);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  double textWhiteness() const { return t_; }

 protected:
  void paintContent(QPainter& painter) override;

 private:
  QString label_;
  bool selected_ = false;
  double t_ = 0;
  QVariantAnimation anim_;
};

// Filters a list: a search icon, one line of input and a clear button while it holds text.
class SearchField : public QWidget {
  Q_OBJECT
 public:
  SearchField(QString hint, QString clear_label, std::function<void(const QString&)> on_changed,
              QWidget* parent = nullptr);
  // Follows the text its parent holds: a different text replaces the input's content.
  void setText(const QString& text);
  QString text() const { return edit_->text(); }
  QLineEdit* lineEdit() const { return edit_; }
  Pressable* clearButton() const { return clear_; }
  QSize sizeHint() const override { return {320, 44}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void place();

  QLineEdit* edit_;
  Pressable* clear_;
  std::function<void(const QString&)> on_changed_;
};

// The sign-in forms' field: a label, the input box and an error below it.
class AppTextField : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    QString hint{};
    QString text{};  // seeds the input once
    bool obscure = false;
    bool enabled = true;
    QLineEdit::EchoMode plain_echo = QLineEdit::Normal;
    QString show_password_label{};  // the eye button's names, from the catalogue
    QString hide_password_label{};
  };
  AppTextField(QString label, Options options, QWidget* parent = nullptr);

  void setOnChanged(std::function<void(const QString&)> on_changed) { on_changed_ = std::move(on_changed); }
  void setOnSubmitted(std::function<void(const QString&)> on_submitted) { on_submitted_ = std::move(on_submitted); }
  // With a toggle given, the parent owns visibility and passes it back through setVisibleText.
  void setOnToggleVisibility(Action on_toggle);
  void setVisibleText(bool visible);
  void setErrorText(std::optional<QString> error);
  void setEnabledInput(bool enabled);

  bool textShown() const;
  QRgb borderColor() const;
  double errorHeight() const { return error_h_; }
  QLineEdit* lineEdit() const { return edit_; }
  Pressable* eyeButton() const { return eye_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {320, heightForWidth(320)}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void place();
  double labelHeight() const;
  double errorTarget(int width) const;

  QString label_;
  Options options_;
  std::optional<QString> error_;
  QLineEdit* edit_;
  Pressable* eye_ = nullptr;
  Action on_toggle_;
  bool own_visible_ = false;
  bool parent_visible_ = false;
  std::function<void(const QString&)> on_changed_;
  std::function<void(const QString&)> on_submitted_;
  QColor border_;
  QVariantAnimation border_anim_;
  double error_h_ = 0;
  QVariantAnimation error_anim_;
};

}  // namespace orv::ui::kit
