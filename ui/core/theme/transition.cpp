/*
 * Maps a transition's progress to a page's opacity, offset and scale; a half-covered page gets
 * opacity 1 - 0.65 * 0.5 = 0.675.
 */
#include "ui/core/theme/transition.h"

namespace orv::ui::kit {

PageFrame incomingPageFrame(double t, bool reverse) {
  const double e = ease(reverse ? Curve::kEaseInCubic : Curve::kEaseOutCubic, t);
  return {e, 0.025 * (1 - e), 0.985 + 0.015 * e};
}

PageFrame coveredPageFrame(double s) {
  const double e = ease(Curve::kEaseInOutCubic, s);
  return {1 - (1 - kCoveredOpacity) * e, 0, 1};
}

}  // namespace orv::ui::kit
