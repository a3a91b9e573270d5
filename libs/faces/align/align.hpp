// Face alignment: the photo resampled so that a face's five landmarks (the
// eyes, the nose tip, the mouth corners) land on the recognition template,
// or a square crop around a face box when there are no landmarks.
//
//   auto face = faces::align::align_to_template(photo, landmarks, 112, 112);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace faces::align {

// Picture: 8-bit RGB, row-major, three bytes per pixel, no padding.
struct Picture {
  std::span<const std::uint8_t> pixels;
  std::size_t width = 0;
  std::size_t height = 0;
};

struct Point {
  float x = 0.0f;
  float y = 0.0f;
};

// Similarity: (x, y) → (a·x − b·y + tx, b·x + a·y + ty).
struct Similarity {
  float a = 1.0f, b = 0.0f, tx = 0.0f, ty = 0.0f;
};

// The five template points on a 112 × 112 face, in landmark order.
inline constexpr std::array<Point, 5> kTemplate{{{38.2946f, 51.6963f},
                                                 {73.5318f, 51.5014f},
                                                 {56.0252f, 71.7366f},
                                                 {41.5493f, 92.3655f},
                                                 {70.7299f, 92.2041f}}};

using Bytes = std::vector<std::uint8_t>;

std::optional<Similarity> fit_similarity(std::span<const Point> source, std::span<const Point> target);
std::optional<Bytes> align_to_template(const Picture& picture, std::span<const Point> landmarks, std::size_t width,
                                       std::size_t height);
std::optional<Bytes> warp(const Picture& picture, const Similarity& t, std::size_t width, std::size_t height);
std::optional<Bytes> crop_box(const Picture& picture, std::size_t width, std::size_t height, float x0, float y0,
                              float x1, float y1, float enlargement);
// supersampling: samples per output pixel along each axis for a transform.
int supersampling(const Similarity& t);

}  // namespace faces::align
