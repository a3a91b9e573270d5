// Reading the colour under a point of the active photo: a small render
// with some adjustments switched off, a 3 × 3 patch averaged, and its
// OkLCh; the nudge of one control that the targeted adjustment uses.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "develop/settings.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::color {

// Neutral: which adjustments a sample switches off: those of a point-colour
// pick, of a colour (hue, sat, lum) adjustment, or of a curve adjustment.
enum class Neutral : std::uint8_t { Pick, Colour, Curve };

// neutralize: the settings with the adjustments of `neutral` off.
void neutralize(::develop::settings::DevelopSettings& settings, Neutral neutral);
// sample: the mean sRGB-encoded colour (0..1) of the 3 × 3 patch at the
// normalised point of a render of at most 384 × 384; errors under `id`.
std::expected<std::array<float, 3>, EngineError> sample(Session& s, std::string_view id, double x, double y,
                                                        Neutral neutral);
// encoded_to_oklch: (L, C, h) of an sRGB-encoded colour, h in radians.
std::array<float, 3> encoded_to_oklch(const std::array<float, 3>& rgb);

}  // namespace engine::cmd::color

namespace engine::cmd::color::targeted {
// nudge: `amount` added to a control (an unreadable one counts as 0), its
// new value recorded in `changes`.
void nudge(std::map<std::string, json::Value>& changes, ::develop::settings::DevelopSettings& settings,
           const std::string& control, double amount);
}  // namespace engine::cmd::color::targeted
