// Contrast of colours as the eye reads them: relative luminance of sRGB
// colours and the ratio between two of them (1 … 21), and a premultiplied
// colour drawn over an opaque one. What the themes and the marks drawn over
// photos are checked and chosen with.
#pragma once

#include <algorithm>
#include <cmath>

#include "gui/types.hpp"

namespace ui::widgets {

inline double relative_luminance(gui::Color32 c) {
  auto channel = [](std::uint8_t v8) {
    const double v = v8 / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

// contrast_ratio: of two opaque colours.
inline double contrast_ratio(gui::Color32 a, gui::Color32 b) {
  const double la = relative_luminance(a), lb = relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// over: a premultiplied colour drawn over an opaque one.
inline gui::Color32 over(gui::Color32 top, gui::Color32 under) {
  auto ch = [&](std::uint8_t t, std::uint8_t u) {
    return static_cast<std::uint8_t>(std::lround(std::min(255.0, t + u * (1.0 - top.a / 255.0))));
  };
  return gui::Color32::from_rgb(ch(top.r, under.r), ch(top.g, under.g), ch(top.b, under.b));
}

}  // namespace ui::widgets
