#include "pipeline/automatic.hpp"

#include <algorithm>

namespace pipeline::automatic {

std::vector<Rgb> cell_means(const std::vector<Rgb>& sums, const std::vector<Rgb>& coverage) {
  std::vector<Rgb> out;
  const std::size_t n = std::min(sums.size(), coverage.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float c = coverage[i][0];
    if (!(c > 1e-6f)) continue;
    out.push_back({sums[i][0] / c, sums[i][1] / c, sums[i][2] / c});
  }
  return out;
}

}  // namespace pipeline::automatic
