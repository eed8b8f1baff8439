/*
 * Draws icons as single characters of a font held in the application's resources. Painting and the
 * glyph check both load that font first, then request it by family name through one shared helper.
 */
#include "ui/shared/widgets/icons.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QRawFont>

namespace orv::ui::kit {

namespace {
QFont iconFont(double size) {
  QFont font(QStringLiteral("Material Icons"));
  // Qt rejects pixel sizes of zero or less, so 0.3, which rounds to 0, becomes 1.
  font.setPixelSize(std::max(1, int(std::lround(size))));
  // Keeps Qt from borrowing a missing glyph from another font.
  font.setStyleStrategy(QFont::NoFontMerging);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}
}  // namespace

bool loadIconFont() {
  // The static keeps the first result, so a failed load is not retried.
  static const bool kLoaded =
      QFontDatabase::addApplicationFont(QStringLiteral(":/icons/MaterialIcons-Regular.ttf")) >= 0;
  return kLoaded;
}

bool hasGlyph(Icon icon) {
  loadIconFont();
  return QFontMetricsF(iconFont(24)).inFontUcs4(static_cast<uint>(icon));
}

bool pointsAlongTheText(Icon icon) {
  return icon == Icon::kBack || icon == Icon::kChevronRight || icon == Icon::kArrowForward;
}

void paintIcon(QPainter& painter, Icon icon, const QRectF& rect, double size, QRgb color) {
  loadIconFont();
  painter.save();
  painter.setFont(iconFont(size));
  painter.setPen(QColor::fromRgba(color));
  const QRectF box(rect.center().x() - size / 2, rect.center().y() - size / 2, size, size);
  if (painter.layoutDirection() == Qt::RightToLeft && pointsAlongTheText(icon)) {
    // Back and forward point the other way in a right-to-left layout.
    painter.translate(box.center().x() * 2, 0);
    // With the shift above, x becomes 2 * centre - x: around centre 20, 8 and 32 swap, so the box
    // stays in place.
    painter.scale(-1, 1);
  }
  painter.drawText(box, Qt::AlignCenter, QString(QChar(static_cast<char16_t>(icon))));
  painter.restore();
}

}  // namespace orv::ui::kit
