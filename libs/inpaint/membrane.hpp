// inpaint::membrane: the smooth, texture-free fill of the holes of a small
// image: every hole pixel becomes the average of its four neighbours (the
// discrete Laplace equation with the known pixels as boundary), solved per
// channel by successive over-relaxation on a coarse-to-fine recursion.
#pragma once

#include <cstdint>
#include <vector>

namespace inpaint::membrane {

// membrane_fill: the image (w × h × channels interleaved floats) with every
// hole filled and the known values unchanged; mismatched sizes return an
// unchanged copy.
std::vector<float> membrane_fill(std::uint64_t w, std::uint64_t h, std::uint64_t channels,
                                 const std::vector<float>& pixels, const std::vector<bool>& hole);
// coarse_path: whether solve_rec first solves a half-size image (more
// than 64 holes in an image of at least 8 × 8, above depth 16).
bool coarse_path(std::uint64_t w, std::uint64_t h, std::uint64_t holes, unsigned depth);
// solve_rec fills the holes of one plane in place.
void solve_rec(std::uint64_t w, std::uint64_t h, const std::vector<bool>& hole, std::vector<float>& plane,
               unsigned depth);
// sor relaxes the hole values of one plane in place.
void sor(std::uint64_t w, std::uint64_t h, const std::vector<bool>& hole, std::vector<float>& plane, float omega,
         unsigned max_sweeps);

}  // namespace inpaint::membrane
