// Contrast of colours as the eye reads them: relative luminance of sRGB
// colours and the ratio between two of them (1 … 21), and a premultiplied
// colour drawn over an opaque one. What the themes and the marks drawn over
// photos are checked and chosen with.
#pragma once

#include <algorithm>
#include <cmath>
#include <initializer_list>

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

// faded_readable: `fg` mixed toward `toward` by `amount` (0 … 1), or less,
// so that it stays readable text (4.5:1) on every one of `grounds`; `fg`
// itself when even a little would not.
inline gui::Color32 faded_readable(gui::Color32 fg, gui::Color32 toward, double amount,
                                   std::initializer_list<gui::Color32> grounds) {
  auto mix = [&](double k) {
    auto ch = [&](std::uint8_t a, std::uint8_t b) {
      return static_cast<std::uint8_t>(std::lround(std::clamp(a + (b - a) * k, 0.0, 255.0)));
    };
    return gui::Color32::from_rgb(ch(fg.r, toward.r), ch(fg.g, toward.g), ch(fg.b, toward.b));
  };
  for (int step = static_cast<int>(std::lround(std::clamp(amount, 0.0, 1.0) * 100)); step > 0; --step) {
    const gui::Color32 c = mix(step / 100.0);
    if (std::all_of(grounds.begin(), grounds.end(), [&](gui::Color32 g) { return contrast_ratio(c, g) >= 4.5; }))
      return c;
  }
  return fg;
}

}  // namespace ui::widgets
