#pragma once

#include <QConicalGradient>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <initializer_list>
#include <utility>

class QWidget;

namespace orv::ui::kit {

using Stop = std::pair<double, QRgb>;

// A picture of widget and its children on transparent pixels. QWidget::grab paints the
// window's colour behind a widget that does not fill its own background, which shows
// as a dark rectangle when the picture is drawn over something else.
QPixmap pictureOf(QWidget* widget);

// A sweep gradient as the design states it: stops run clockwise from 3 o'clock and
// the whole gradient is turned clockwise by rotation (radians). Qt's conical gradient
// runs counter-clockwise, so each stop t becomes 1 - t and the start angle -rotation.
QConicalGradient sweepGradient(QPointF centre, double rotation, std::initializer_list<Stop> stops);

// A top-to-bottom gradient over rect.
QLinearGradient verticalGradient(const QRectF& rect, std::initializer_list<Stop> stops);
QLinearGradient silverGradient(const QRectF& rect);
QLinearGradient glassGradient(const QRectF& rect);
QLinearGradient cardGradient(const QRectF& rect);

// A rounded rectangle; a radius of at least half the height gives a pill.
QPainterPath roundedPath(const QRectF& rect, double radius);

// The colour a share t of the way from a to b, alpha included.
QColor mix(QRgb a, QRgb b, double t);

// The design's blur radius as a Gaussian sigma.
double blurSigma(double blur);

// Gaussian blur of an ARGB32 premultiplied image (three box passes), in place.
void gaussianBlur(QImage& image, double sigma);

// A soft shadow of a rounded shape, blurred once per size and kept in the pixmap cache.
void paintShadow(QPainter& painter, const QRectF& shape, double radius, QRgb color, QPointF offset, double blur);

// Runs draw once per horizontal band of area, clipped to it. Qt hands any image draw
// taller than about 96 rows to its raster thread pool; for a small picture drawn every
// frame (the dial's ring) waking the pool costs more than it saves. Large pictures gain
// from the pool and are drawn whole.
inline constexpr int kDrawBand = 90;
template <typename Draw>
void drawBanded(QPainter& painter, const QRect& area, Draw&& draw) {
  for (int top = area.top(); top <= area.bottom(); top += kDrawBand) {
    painter.save();
    painter.setClipRect(QRect(area.left(), top, area.width(), std::min(kDrawBand, area.bottom() + 1 - top)),
                        Qt::IntersectClip);
    draw(painter);
    painter.restore();
  }
}

// A circle (or rounded rectangle) with the metallic rim: bright at the top, gone at the bottom.
void paintRimBox(QPainter& painter, const QRectF& rect, double radius /* <0: circle */);

}  // namespace orv::ui::kit
