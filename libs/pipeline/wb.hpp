// White balance of a render: the effective white the settings ask for, the
// matrix that re-balances the working image from the source's as-shot
// white to it, and the rewrite of legacy values into absolute ones.
#pragma once

#include <optional>
#include <utility>

#include "color/matrix.hpp"
#include "develop/settings.hpp"
#include "pipeline/local.hpp"
#include "pipeline/source.hpp"

namespace pipeline::local {

// effective_wb: the (temperature, tint) this render uses.
std::pair<double, double> effective_wb(const SourceInfo& source, const develop::settings::DevelopSettings& settings);
// legacy_white: the as-shot white moved by the ratio between the settings'
// white and 6500 K / 0 (cone responses, Bradford); none for non-finite
// input or a degenerate reference.
std::optional<color::Xy> legacy_white(double temp, double tint, double as_shot_temp, double as_shot_tint);
// wb_matrix_for: the re-balancing matrix, none when the effective white is
// the as-shot one.
std::optional<Mat3F> wb_matrix_for(const SourceInfo& source, const develop::settings::DevelopSettings& settings);
// normalize_wb: raws that are not relative get the kelvin scale (legacy
// fitted-look values first become their absolute white, mode custom);
// every other source the legacy scale.
void normalize_wb(develop::settings::DevelopSettings& settings, const SourceInfo& source);

}  // namespace pipeline::local
