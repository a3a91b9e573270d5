// pipeline::automatic: the automatic adjustments' helpers.
#pragma once

#include <array>
#include <vector>

namespace pipeline::automatic {

using Rgb = std::array<float, 3>;

// cell_means: the mean colours (sum ÷ coverage) of the cells whose
// coverage (the first component of its triple) is above 1e-6, in order.
// Both lists come from the same area resampling of a colour image and its
// coverage image.
std::vector<Rgb> cell_means(const std::vector<Rgb>& sums, const std::vector<Rgb>& coverage);

}  // namespace pipeline::automatic
