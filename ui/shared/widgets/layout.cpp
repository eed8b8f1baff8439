/*
 * Pure geometry that turns window size, insets and a display fold into layout values. The column
 * gap, centring and trailing-pane results all start from foldSeam and fall back to fold-free
 * values when it yields nothing.
 */
#include "ui/shared/widgets/layout.h"

#include <QStringList>
#include <cmath>

namespace orv::ui::kit {

bool isWide(double window_width) { return !std::isnan(window_width) && window_width >= kWideFrom; }

std::optional<SideStrip> sideStrip(double left_inset, double right_inset) {
  // The opposite inset must be exactly 0: (0, 50) gives a right strip, (10, 50) none.
  if (right_inset >= 44 && left_inset == 0) return SideStrip{true, right_inset};
  if (left_inset >= 44 && right_inset == 0) return SideStrip{false, left_inset};
  return std::nullopt;
}

std::optional<QRectF> DisplayRegions::popupArea(QSizeF window) const {
  if (!folded || !fold) return std::nullopt;
  if (isVertical()) return QRectF(QPointF(fold->right(), 0), QPointF(window.width(), window.height()));
  return QRectF(QPointF(0, fold->bottom()), QPointF(window.width(), window.height()));
}

namespace {
QString rectText(const QRectF& r) {
  return QStringLiteral("Rect.fromLTRB(%1, %2, %3, %4)").arg(r.left()).arg(r.top()).arg(r.right()).arg(r.bottom());
}
}  // namespace

QString DisplayRegions::toString() const {
  QStringList cams;
  for (const QRectF& c : cameras) cams << rectText(c);
  return QStringLiteral("DisplayRegions(fold: %1, folded: %2, cameras: [%3])")
      .arg(fold ? rectText(*fold) : QStringLiteral("null"), folded ? "true" : "false", cams.join(", "));
}

std::optional<double> foldSeam(const DisplayRegions& regions) {
  // Unlike popupArea, this ignores folded; a returned seam guarantees fold is set, so callers
  // dereference it unchecked.
  if (!regions.isVertical()) return std::nullopt;
  return regions.fold->center().x();
}

double columnGap(const DisplayRegions& regions, double gap) {
  if (!foldSeam(regions)) return gap;
  return std::max(gap, regions.fold->width());
}

double foldCentering(const DisplayRegions& regions, double window_width, double left_inset, double right_inset) {
  const auto seam = foldSeam(regions);
  if (!seam) return 0;
  // Doubled because a one-sided inset moves the centre by half: window 1000, seam 520, no insets
  // gives 40.
  return 2 * (*seam - (left_inset + window_width - right_inset) / 2);
}

TrailingPart trailingPart(const DisplayRegions& regions, double window_width, double width,
                          std::optional<SideStrip> strip) {
  // With a seam, width and strip are ignored: fold 490..510 in a 1000 window gives {500, 10}.
  if (const auto seam = foldSeam(regions)) return {window_width - *seam, regions.fold->right() - *seam};
  return {width + (strip && strip->is_right ? strip->width : 0), 0};
}

double edgeFadeFraction(double extent, double height) {
  if (!std::isfinite(height) || height <= 0) return 0;
  // Capping at 0.5 keeps gradient stops f and 1 - f from crossing.
  return std::clamp(extent / height, 0.0, 0.5);
}

bool shortScreenScrolls(double offered_height, double keyboard_height) {
  return offered_height + keyboard_height < 560;
}

}  // namespace orv::ui::kit
