// Test helpers of raw development: small raw images and mosaics built in
// code, and comparisons of developed images.
#pragma once

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "raster/image.hpp"
#include "raw/raw.hpp"

namespace raw::testing {

// mosaic16 is a w x h CFA raw with the given 16-bit samples (row-major),
// white 65535, black 0, the whole image active.
inline RawImage mosaic16(std::size_t w, std::size_t h, const Cfa& cfa, std::vector<std::uint16_t> samples) {
  RawImage img;
  img.data = samples;
  img.width = w;
  img.height = h;
  img.cfa = cfa;
  img.white_level = {65535.0f};
  img.active_area = Rect{0, 0, w, h};
  img.default_crop = Rect{0, 0, w, h};
  return img;
}

// noisy_dng_raw is a w x h RGGB raw of 14-bit noise (1000 to 8999, drawn
// from `seed`), the whole image active, read as a DNG with an identity
// colour matrix under D65.
inline RawImage noisy_dng_raw(std::size_t w, std::size_t h, std::uint32_t seed) {
  RawImage img;
  img.width = w, img.height = h;
  img.bits_per_sample = 14;
  std::vector<std::uint16_t> samples(w * h);
  std::mt19937 rng(seed);
  for (auto& s : samples) s = static_cast<std::uint16_t>(1000 + rng() % 8000);
  img.data = samples;
  img.cfa = Cfa::bayer_static("RGGB");
  img.white_level = {16383};
  img.active_area = {0, 0, w, h};
  img.default_crop = {0, 0, w, h};
  img.format = RawFormat::Dng;
  color::Mat3 m;
  m[0][0] = m[1][1] = m[2][2] = 1.0;
  img.color.color_matrix1 = m;
  img.color.calibration_illuminant1 = 21;
  return img;
}

// bayer_noise is a w x h 14-bit Bayer raw of noise (0 to 16383, drawn from
// `rng`) of the named pattern, with the 2 x 2 black levels given and white
// 15000, the whole image active.
inline RawImage bayer_noise(std::size_t w, std::size_t h, std::string_view pattern, std::vector<float> black,
                            std::mt19937& rng) {
  RawImage img;
  img.width = w;
  img.height = h;
  img.bits_per_sample = 14;
  std::vector<std::uint16_t> samples(w * h);
  for (auto& v : samples) v = static_cast<std::uint16_t>(rng() % 16384);
  img.data = samples;
  img.cfa = Cfa::bayer_static(pattern);
  img.black_level.pattern = std::move(black);
  img.black_level.repeat_height = img.black_level.repeat_width = 2;
  img.white_level = {15000};
  img.active_area = {0, 0, w, h};
  img.default_crop = {0, 0, w, h};
  return img;
}

// normalized_mosaic is a Normalized mosaic of the given samples.
inline Normalized normalized_mosaic(std::size_t w, std::size_t h, std::optional<Cfa> cfa, std::vector<float> data) {
  Normalized n;
  n.data.assign(data.begin(), data.end());
  n.cfa = std::move(cfa);
  n.width = w;
  n.height = h;
  n.channels = 1;
  return n;
}

// pattern_fn fills w x h samples with f(x, y).
template <class F>
std::vector<float> samples_of(std::size_t w, std::size_t h, F&& f) {
  std::vector<float> v(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) v[y * w + x] = f(x, y);
  return v;
}

// floats copies samples into a plain vector (for comparisons).
template <class V>
std::vector<float> floats(const V& v) {
  return std::vector<float>(v.begin(), v.end());
}

}  // namespace raw::testing
