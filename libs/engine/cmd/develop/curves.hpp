// Point-curve presets: the three built-ins and the library's own, the
// normalisation every point list passes before it is compared or applied,
// matching a photo's curves, and the curve preset file (.zvcurve).
//
//   auto bytes = engine::cmd::curves::to_file(engine::cmd::curves::all_presets(session));
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "develop/settings.hpp"
#include "engine/session/services.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::curves {

using XY = CurvePoint;

// builtin_presets: "Linear", "Medium Contrast", "Strong Contrast".
std::vector<CurvePreset> builtin_presets();
// all_presets: the built-ins, then the session's own presets.
std::vector<CurvePreset> all_presets(const Session& s);
// is_builtin_name: a built-in name, ASCII case ignored (no trimming).
bool is_builtin_name(std::string_view name);
// normalize: finite points clamped to 0..1, sorted by x, near-duplicates
// dropped; empty for fewer than two points or an identity line.
std::vector<XY> normalize(const std::vector<XY>& points);
std::vector<XY> from_points(const std::vector<geom::Point>& points);
std::vector<geom::Point> to_points(const std::vector<XY>& points);
// from_curve / apply / matches: a preset and a photo's tone curve.
CurvePreset from_curve(std::string name, const ::develop::settings::ToneCurve& curve);
void apply(const CurvePreset& preset, ::develop::settings::ToneCurve& curve);
bool matches(const CurvePreset& preset, const ::develop::settings::ToneCurve& curve);
// matching_preset: the first preset of all_presets matching the curve.
std::optional<CurvePreset> matching_preset(const Session& s, const ::develop::settings::ToneCurve& curve);
// to_file: a .zvcurve file of the presets (never marked built in).
std::string to_file(const std::vector<CurvePreset>& presets);
// parse_file: the named presets of a .zvcurve file (or of a bare list or a
// single preset), or "not a curve preset file…" / "no curve presets in the
// file".
std::expected<std::vector<CurvePreset>, std::string> parse_file(std::string_view bytes);

}  // namespace engine::cmd::curves
