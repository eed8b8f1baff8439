#pragma once

#include <QWidget>

#include "ui/core/theme/text.h"

namespace orv::ui::settings {

// A painted block of plain text that wraps to the width it is given.
class TextView : public QWidget {
  Q_OBJECT
 public:
  TextView(QString text, const kit::TextStyle& style, kit::TextOptions options = {}, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  kit::TextBlock block_;
};

}  // namespace orv::ui::settings
