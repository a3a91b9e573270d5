// inpaint::patchmatch: patch-based completion of a hole, so that every
// small patch overlapping the hole looks like some patch found wholly
// outside it: a pyramid of halved images, and at each level from the
// coarsest, PatchMatch passes (propagation and random search) improving a
// nearest-neighbour field, then a weighted vote of the matched patches.
// Deterministic: every random draw comes from seeded SplitMix64 generators,
// and the result does not depend on the number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace inpaint::patchmatch {

struct Params {
  std::uint32_t patch_radius = 3;
  std::uint32_t em_iters = 8;
  std::uint32_t min_em_iters = 2;
  std::uint32_t pm_iters = 2;
  std::uint32_t large_hole = 96;
  std::uint64_t seed = 1;
};

struct Cancelled {};
using Outcome = std::variant<std::monostate, std::vector<float>, Cancelled>;  // nothing, filled, cancelled

// complete: the filled image, or nothing (inconsistent sizes, or no
// admissible source patch at full size).
std::optional<std::vector<float>> complete(std::uint64_t w, std::uint64_t h, std::uint64_t channels,
                                           const std::vector<float>& pixels, const std::vector<bool>& hole,
                                           const Params& params);
Outcome complete_with(std::uint64_t w, std::uint64_t h, std::uint64_t channels, const std::vector<float>& pixels,
                      const std::vector<bool>& hole, const Params& params, const std::function<bool()>& cancel);

// levels: the number of pyramid levels complete() builds for a hole
// (diagnostics and tests).
std::size_t levels(std::uint64_t w, std::uint64_t h, std::uint64_t channels, const std::vector<float>& pixels,
                   const std::vector<bool>& hole, const Params& params);

}  // namespace inpaint::patchmatch
