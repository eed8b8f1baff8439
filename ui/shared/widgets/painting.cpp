/*
 * Drawing helpers shared by the widgets: gradients, colour mixing, rounded paths, widget pictures,
 * blur and shadows. The gradient helpers only build brushes from theme colours and stops. Shadows
 * take the longest path: paintShadow() turns the design's blur into a sigma, fills a rounded shape
 * in an image, softens it with gaussianBlur() and keeps the result in the application-wide
 * QPixmapCache, so later calls with the same measures only draw a pixmap.
 */
#include "ui/shared/widgets/painting.h"

#include <QPixmap>
#include <QPixmapCache>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/core/theme/theme.h"

namespace orv::ui::kit {

QPixmap pictureOf(QWidget* widget) {
  QPixmap picture(widget->size() * widget->devicePixelRatio());
  picture.setDevicePixelRatio(widget->devicePixelRatio());
  picture.fill(Qt::transparent);
  // Leaving out DrawWindowBackground is what keeps uncovered pixels transparent.
  widget->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
  return picture;
}

QConicalGradient sweepGradient(QPointF centre, double rotation, std::initializer_list<Stop> stops) {
  QConicalGradient g(centre, -rotation * 180.0 / M_PI);
  QGradientStops mapped;
  for (const Stop& s : stops) mapped.push_back({1.0 - s.first, QColor::fromRgba(s.second)});
  // Mapping t to 1 - t turns the order round, and setStops() needs ascending positions: 0, 0.25, 1
  // becomes 1, 0.75, 0 and is reversed to 0, 0.75, 1.
  std::reverse(mapped.begin(), mapped.end());
  g.setStops(mapped);
  return g;
}

QLinearGradient verticalGradient(const QRectF& rect, std::initializer_list<Stop> stops) {
  QLinearGradient g(rect.topLeft(), rect.bottomLeft());
  for (const Stop& s : stops) g.setColorAt(s.first, QColor::fromRgba(s.second));
  return g;
}

QLinearGradient silverGradient(const QRectF& rect) {
  return verticalGradient(rect, {{0, colors::kSilverTop}, {0.48, colors::kSilverMiddle}, {1, colors::kSilverBottom}});
}

QLinearGradient glassGradient(const QRectF& rect) {
  return verticalGradient(rect, {{0, colors::kGlassTop}, {1, colors::kGlassBottom}});
}

QLinearGradient cardGradient(const QRectF& rect) {
  return verticalGradient(rect, {{0, colors::kCardTop}, {1, colors::kCardBottom}});
}

QColor mix(QRgb a, QRgb b, double t) {
  const QColor ca = QColor::fromRgba(a), cb = QColor::fromRgba(b);
  return QColor::fromRgbF(ca.redF() + (cb.redF() - ca.redF()) * t, ca.greenF() + (cb.greenF() - ca.greenF()) * t,
                          ca.blueF() + (cb.blueF() - ca.blueF()) * t, ca.alphaF() + (cb.alphaF() - ca.alphaF()) * t);
}

QPainterPath roundedPath(const QRectF& rect, double radius) {
  QPainterPath path;
  // The radius is capped at half the shorter side: 32 on a 100 x 40 rect becomes 20.
  const double r = std::min({radius, rect.width() / 2, rect.height() / 2});
  path.addRoundedRect(rect, r, r);
  return path;
}

// A blur of 80 gives a sigma of about 46.7; zero or less gives exactly 0, without the added 0.5,
// so nothing is blurred.
double blurSigma(double blur) { return blur > 0 ? 0.57735 * blur + 0.5 : 0; }

namespace {

// One box pass of width 2r+1 over rows (horizontal) or columns, on all four channels.
void boxPass(QImage& img, int r, bool horizontal) {
  const int w = img.width();
  const int h = img.height();
  const int lines = horizontal ? h : w;
  const int len = horizontal ? w : h;
  std::vector<QRgb> buf(len);
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> QRgb& {
      return horizontal ? reinterpret_cast<QRgb*>(img.scanLine(l))[i] : reinterpret_cast<QRgb*>(img.scanLine(i))[l];
    };
    // The line is copied first because at(i) overwrites pixels that the window still has to
    // subtract later.
    for (int i = 0; i < len; ++i) buf[i] = at(i);
    int sa = 0, sr = 0, sg = 0, sb = 0;  // at most 255 per pixel of one line
    auto add = [&](int i, int sign) {
      if (i < 0 || i >= len) return;
      const QRgb p = buf[i];
      sa += sign * qAlpha(p);
      sr += sign * qRed(p);
      sg += sign * qGreen(p);
      sb += sign * qBlue(p);
    };
    for (int i = -r; i <= r; ++i) add(i, 1);
    const int n = 2 * r + 1;
    for (int i = 0; i < len; ++i) {
      // Rounded, not truncated: six passes of truncation would darken the shadow.
      at(i) = qRgba(int((sr + n / 2) / n), int((sg + n / 2) / n), int((sb + n / 2) / n), int((sa + n / 2) / n));
      add(i - r, -1);
      add(i + r + 1, 1);
    }
  }
}

}  // namespace

void gaussianBlur(QImage& image, double sigma) {
  // The radius below is at least 1, which would blur far too much for so small a sigma. The image
  // then also keeps its format.
  if (sigma <= 0.3 || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied)
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Three box passes of this width approximate the Gaussian of sigma.
  const int r = std::max(1, int(std::lround((std::sqrt(4.0 * sigma * sigma + 1) - 1) / 2)));
  // A box of width n has variance (n² - 1) / 12, so three of them match sigma² at n =
  // sqrt(4·sigma² + 1). Sigma 2 gives n of about 4.12, hence r = 2 and a width of 5.
  for (int pass = 0; pass < 3; ++pass) {
    boxPass(image, r, true);
    boxPass(image, r, false);
  }
}

void paintShadow(QPainter& painter, const QRectF& shape, double radius, QRgb color, QPointF offset, double blur) {
  const double sigma = blurSigma(blur);
  // Three sigmas leave room for the blur to fade out before the image edge; a blur of 80 needs 141
  // px on each side.
  const int margin = int(std::ceil(3 * sigma));
  // Shadows are blurred at half size: the eye cannot tell and it is four times cheaper.
  const double scale = sigma > 4 ? 0.5 : 1.0;
  // The offset is not part of the key, so equal shapes share one pixmap wherever they are drawn.
  // Anything else that changes the pixels must be added here.
  const QString key = QStringLiteral("orv-shadow:%1x%2:%3:%4:%5")
                          .arg(shape.width())
                          .arg(shape.height())
                          .arg(radius)
                          .arg(blur)
                          .arg(color, 8, 16);
  QPixmap pix;
  if (!QPixmapCache::find(key, &pix)) {
    const QSize size(int(std::ceil((shape.width() + 2 * margin) * scale)),
                     int(std::ceil((shape.height() + 2 * margin) * scale)));
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
      // This painter must end before the blur touches the image, hence the inner block.
      QPainter p(&img);
      p.setRenderHint(QPainter::Antialiasing);
      p.scale(scale, scale);
      p.fillPath(roundedPath(QRectF(margin, margin, shape.width(), shape.height()), radius), QColor::fromRgba(color));
    }
    // Sigma shrinks with the image, so the blur has its full width once the pixmap is stretched
    // back over target.
    gaussianBlur(img, sigma * scale);
    pix = QPixmap::fromImage(img);
    QPixmapCache::insert(key, pix);
  }
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF target(shape.x() + offset.x() - margin, shape.y() + offset.y() - margin, shape.width() + 2 * margin,
                      shape.height() + 2 * margin);
  painter.drawPixmap(target, pix, QRectF(pix.rect()));
  painter.restore();
}

void paintRimBox(QPainter& painter, const QRectF& rect, double radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const bool circle = radius < 0;
  const QRectF inner = rect.adjusted(1, 1, -1, -1);
  QPainterPath outer_path, inner_path;
  if (circle) {
    outer_path.addEllipse(rect);
    inner_path.addEllipse(inner);
  } else {
    outer_path = roundedPath(rect, radius);
    // One less than the outer radius keeps the corners concentric, so the rim stays 1 px wide
    // around them.
    inner_path = roundedPath(inner, std::max(0.0, radius - 1));
  }
  painter.fillPath(outer_path, verticalGradient(rect, {{0, 0x8CFFFFFF}, {0.7, 0x4DFFFFFF}, {1, 0x00FFFFFF}}));
  painter.fillPath(inner_path, verticalGradient(inner, {{0, 0xFF2A2A2D}, {1, 0xFF222225}}));
  painter.restore();
}

}  // namespace orv::ui::kit
