#pragma once

#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <optional>

namespace orv::ui::kit {

// The size a child asks for: its size hint, or its fixed size when it has no hint.
inline QSize preferredSize(const QWidget* w) { return w->sizeHint().isValid() ? w->sizeHint() : w->size(); }

// Windows at least this wide take the desktop layout.
inline constexpr double kWideFrom = 720;
bool isWide(double window_width);

// A one-sided horizontal safe-area strip (a landscape phone's cut-out).
struct SideStrip {
  bool is_right = false;
  double width = 0;
  bool operator==(const SideStrip&) const = default;
};
std::optional<SideStrip> sideStrip(double left_inset, double right_inset);

// A fold (hinge) and camera cut-outs; the default has none, as on every desktop.
struct DisplayRegions {
  std::optional<QRectF> fold;
  bool folded = false;
  QList<QRectF> cameras;

  bool operator==(const DisplayRegions& o) const {
    return fold == o.fold && folded == o.folded && cameras == o.cameras;
  }
  bool isVertical() const { return fold && fold->height() > fold->width(); }
  std::optional<QRectF> popupArea(QSizeF window) const;
  QString toString() const;
};

std::optional<double> foldSeam(const DisplayRegions& regions);
double columnGap(const DisplayRegions& regions, double gap);
// Left (positive) or right (negative) inset that centres a full-width block on the seam.
double foldCentering(const DisplayRegions& regions, double window_width, double left_inset, double right_inset);

// The width and left inset of a fixed-width trailing pane.
struct TrailingPart {
  double width;
  double left_inset;
};
TrailingPart trailingPart(const DisplayRegions& regions, double window_width, double width,
                          std::optional<SideStrip> strip);

// The fraction of an edge fade over height h: extent / h within 0..0.5, 0 when h is unbounded.
double edgeFadeFraction(double extent, double height);

// Short windows scroll a 640 px column; the keyboard's height counts as offered.
bool shortScreenScrolls(double offered_height, double keyboard_height);
inline constexpr double kShortScreenHeight = 640;

}  // namespace orv::ui::kit
