// Seeded robust fitting of translations, similarities and homographies to
// matched points, with the normalised direct linear transform and a
// least-squares refinement of the winner.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "geom/geom.hpp"
#include "geom/homography.hpp"

namespace merge::ransac {

enum class Model : std::uint8_t { Translation = 0, Similarity = 1, Homography = 2 };

struct Fit {
  std::vector<std::size_t> inliers;
  geom::homography::Homography homography;
  double rms = 0.0;
};

// Rng is the xorshift64* generator of one fit.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed ^ 0x9E3779B97F4A7C15ULL) {
    if (state_ == 0) state_ = 1;
  }
  std::uint64_t state() const { return state_; }
  std::size_t draw(std::size_t n) {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<std::size_t>((state_ * 0x2545F4914F6CDD1DULL) % n);
  }

 private:
  std::uint64_t state_;
};

// ransac fits `kind` to (source[i], destination[i]) robustly; none without
// a model of at least max(min_inliers, sample size) inliers.
std::optional<Fit> ransac(Model kind, const std::vector<geom::Point>& source,
                          const std::vector<geom::Point>& destination, double threshold, std::size_t min_inliers,
                          std::uint64_t seed);

// fit_model fits by least squares to all given pairs.
std::optional<geom::homography::Homography> fit_model(Model kind, const std::vector<geom::Point>& source,
                                                      const std::vector<geom::Point>& destination);

// dlt is the homography of at least four pairs by the normalised direct
// linear transform.
std::optional<geom::homography::Homography> dlt(const std::vector<geom::Point>& source,
                                                const std::vector<geom::Point>& destination);

// degenerate tells whether a quadrilateral has (nearly) three collinear
// corners.
bool degenerate(const std::array<geom::Point, 4>& p);

}  // namespace merge::ransac
