#pragma once

#include <QWidget>
#include <functional>

namespace orv::ui::l10n {
class AppLocalizations;
}

namespace orv::ui {

// Stands where a screen of a later issue will stand, saying which.
class PlaceholderScreen : public QWidget {
  Q_OBJECT
 public:
  PlaceholderScreen(QString screen, QString location, QWidget* parent = nullptr);
  const QString& screen() const { return screen_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString screen_;
  QString location_;
};

// The page of a location nothing matches.
class RouteErrorScreen : public QWidget {
  Q_OBJECT
 public:
  RouteErrorScreen(const l10n::AppLocalizations& texts, std::function<void()> go_home, QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* background_;
};

// Shown in place of a part of a screen that failed to build; English whatever
// the app language, so it reads the same in every report.
class BrokenWidgetView : public QWidget {
  Q_OBJECT
 public:
  explicit BrokenWidgetView(std::function<void()> go_home, QWidget* parent = nullptr);
  // The texts show only from this height on; below it, the icon alone.
  static constexpr int kTextsFrom = 160;
  bool showsTexts() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QRectF goHomeRect() const;
  std::function<void()> go_home_;
  QString title_;
  QString go_home_text_;
};

}  // namespace orv::ui
