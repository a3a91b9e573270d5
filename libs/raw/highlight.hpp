// Highlight reconstruction: the clipped channels of over-exposed pixels of a
// developed camera-RGB image (1.0 = sensor white) are rebuilt from colours
// estimated around them.
//
// The analysis runs at half resolution: unclipped pixels near the clip
// level give chromaticity sources, which a pull/push pyramid spreads into
// the holes; a quarter-resolution pyramid of the bright rim around clipped
// areas gives a second estimate, the neutral colour a third. Each clipped
// pixel blends the estimates by how far it can trust them and rebuilds its
// clipped channels; a rebuilt channel is never lowered except by the
// neutral fallback and the final desaturation of far extrapolations.
//
// Every pass runs its rows (or bands of rows) on the shared pool; each task
// writes only its own rows, so results do not depend on the thread count.
// The finest levels of both pyramids, and the chroma pyramid's second, are
// kept only where the later passes read them, next to clipped pixels; their
// other samples are never written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "raster/image.hpp"

namespace raw::highlight {

using raster::Image;
using raster::Rgb;

// Level is one pyramid level of N floats per sample, the last one a weight.
// Its samples are a pixel list: a new level of Samples(n) is not cleared,
// the parallel pass that makes it writes (and first touches) the samples
// that are read.
template <std::size_t N>
struct Level {
  using Samples = raster::Pixels<std::array<float, N>>;
  Samples samples;
  std::size_t width = 0;
  std::size_t height = 0;

  Level() = default;
  Level(Samples s, std::size_t w, std::size_t h) : samples(std::move(s)), width(w), height(h) {}
  Level(std::initializer_list<std::array<float, N>> s, std::size_t w, std::size_t h)
      : samples(s), width(w), height(h) {}
  Level(const std::vector<std::array<float, N>>& s, std::size_t w, std::size_t h)
      : samples(s.begin(), s.end()), width(w), height(h) {}

  const std::array<float, N>& at(std::size_t x, std::size_t y) const { return samples[y * width + x]; }
};

// smoothstep: clamp to [0, 1], then x^2 (3 - 2x); NaN gives 0.
float smoothstep(float x);

// pull is the next coarser level: each sample the mean of its (up to four)
// parents, weights included.
template <std::size_t N>
Level<N> pull(const Level<N>& finer);

// pyramid pulls from level 0 until a level is 1 x 1 in both directions.
template <std::size_t N>
std::vector<Level<N>> pyramid(Level<N> level0);

// sample reads a level bilinearly at the position that pixel (x, y) of a
// grid `scale` times finer covers, clamped to the level.
template <std::size_t N>
std::array<float, N> sample(const Level<N>& level, std::size_t x, std::size_t y, float scale);

// push turns the pyramid into plain values from the coarsest level down:
// the coarsest samples divided by their weights (or `fallback` without
// weight), each finer sample blended with the coarser estimate at weight
// 0.01. `only` limits which level-0 samples are rewritten, `only1` which
// level-1 ones.
template <std::size_t N>
void push(std::vector<Level<N>>& levels, const std::array<float, N>& fallback,
          const std::function<bool(std::size_t, std::size_t)>* only,
          const std::function<bool(std::size_t, std::size_t)>* only1 = nullptr);

// level_list: the levels 1..c of a pyramid of `levels` levels whose cells
// reach a quarter of the image's larger side, each with its scale 2^k.
std::vector<std::pair<std::size_t, float>> level_list(std::size_t width, std::size_t height, std::size_t levels);

using Flags = std::array<bool, 3>;

// rebuild turns a chromaticity k into a white-balanced pixel whose clipped
// channels are raised to what the unclipped ones (and the clipped values
// themselves) support, up to the ceiling; none without a usable unclipped
// channel. A clipped channel is never lowered.
std::optional<Rgb> rebuild(const Rgb& p, const Rgb& q, const Flags& clipped, const Rgb& k, float frac, float ceiling);

// contradiction: how many stops k disagrees with the pixel's unclipped
// channels (0 or more).
float contradiction(const Rgb& p, const Rgb& q, const Flags& clipped, const Rgb& k, float frac);

// reconstruct_with rebuilds the clipped pixels (a channel at or above frac)
// of `image` in place; wb are the white-balance multipliers the colour stage
// applies, neutral the white-balanced colour it renders grey (replaced by
// (1, 1, 1) unless each component is finite within 1/16..16). Returns the
// number of clipped pixels; an image without one is left untouched.
std::size_t reconstruct_with(Image<Rgb>& image, const std::array<float, 3>& wb, const std::array<float, 3>& neutral,
                             float frac);

// any_clipped: whether reconstruct_with (with a mask of the pixel count:
// reconstruct_masked) finds a clipped pixel, and so has work to do.
bool any_clipped(const Image<Rgb>& image, float frac, std::span<const std::uint8_t> mask = {});
// peak_bytes: what a reconstruction of a width x height image holds at once
// beside it when it has work to do (its half- and quarter-resolution
// pyramids and masks; measured).
std::uint64_t peak_bytes(std::size_t width, std::size_t height);

// reconstruct_masked adds the clip mask of binned development (bit 0 red,
// bit 1 green, bit 2 blue per pixel) to the clip test; a mask of another
// length than the pixel count gives reconstruct_with.
std::size_t reconstruct_masked(Image<Rgb>& image, const std::array<float, 3>& wb,
                               const std::array<float, 3>& neutral, std::span<const std::uint8_t> mask, float frac);

}  // namespace raw::highlight
