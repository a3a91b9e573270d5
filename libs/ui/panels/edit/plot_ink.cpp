#include "ui/panels/edit/plot_ink.hpp"

#include "ui/widgets/contrast.hpp"

namespace ui::panels::edit {
namespace {

using gui::Color32;

// towards: `c` moved by `k` towards `target`, channel by channel.
Color32 towards(Color32 c, Color32 target, float k) {
  auto ch = [k](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(static_cast<float>(a) + (static_cast<float>(b) - a) * k + 0.5f);
  };
  return Color32::from_rgb(ch(c.r, target.r), ch(c.g, target.g), ch(c.b, target.b));
}

}  // namespace

PlotInk plot_ink(Color32 background) {
  if (widgets::relative_luminance(background) < 0.25)
    return {Color32::from_rgb(225, 225, 225), Color32::from_rgb(0xdd, 0x33, 0x33), Color32::from_rgb(0x33, 0xbb, 0x55),
            Color32::from_rgb(0x4a, 0x85, 0xf0), Color32::from_rgb(52, 52, 52), Color32::from_rgb(70, 70, 70)};
  // A light canvas: dark inks, and the grid a shade of the canvas.
  const Color32 black = Color32::from_rgb(0, 0, 0);
  return {Color32::from_rgb(48, 48, 48),        Color32::from_rgb(0xb3, 0x26, 0x1e), Color32::from_rgb(0x1d, 0x7a, 0x35),
          Color32::from_rgb(0x1f, 0x56, 0xc4), towards(background, black, 0.12f), towards(background, black, 0.25f)};
}

Color32 channel_ink(const PlotInk& ink, std::string_view channel) {
  if (channel == "red") return ink.red;
  if (channel == "green") return ink.green;
  if (channel == "blue") return ink.blue;
  return ink.neutral;
}

}  // namespace ui::panels::edit
