#pragma once

#include "ui/core/theme/theme.h"

namespace orv::ui::kit {

// One frame of the page transition as it applies to a page.
struct PageFrame {
  double opacity = 1;
  double offset_y = 0;  // a fraction of the page's own height, downwards
  double scale = 1;
};

// The incoming (or outgoing, when popping) page at route value t in 0..1; t rises from
// 0 to 1 as the page comes in and falls back as it leaves.
PageFrame incomingPageFrame(double t, bool reverse);

// The page beneath at secondary value s in 0..1 (1: fully covered).
PageFrame coveredPageFrame(double s);

inline constexpr double kCoveredOpacity = 0.35;

}  // namespace orv::ui::kit
