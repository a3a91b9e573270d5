// raster::resample: changing an image's size.
//
// weights builds the filter taps that map one length to another with one of
// four kernels; resize is a separable two-pass resize built on them
// (horizontal first, then vertical); fit scales into a box keeping the aspect
// ratio and never enlarges; half is a 2x2 reduction. The GPU resize uploads
// the same taps, so CPU and GPU results use identical weights. Pixel work
// runs row by row through raster::par_rows; every output value is summed in
// a fixed order, so results do not depend on the thread count.
//
// resize, fit and half exist for Image<float>, Image<Rgb> and Image<Rgba>.
#pragma once

#include <cstdint>
#include <functional>
#include <expected>
#include <vector>

#include "raster/error.hpp"
#include "raster/image.hpp"

namespace raster::resample {

// Kernel, in the order that indexes the base supports 0.5, 1, 2, 3.
enum class Kernel : std::uint8_t { Box, Triangle, Mitchell, Lanczos3 };

// Taps of one output index: weight k applies to source sample first + k.
struct Taps {
  std::uint64_t first = 0;
  std::vector<float> weights;
  bool operator==(const Taps&) const = default;
};

// kernel_value evaluates a kernel at distance x >= 0 (in kernel units).
float kernel_value(Kernel kernel, float x);

// weights returns one Taps per output index 0 .. dst_len - 1. Taps falling
// outside the source are dropped and the rest renormalised; zero weights at
// the ends stay.
std::vector<Taps> weights(std::uint64_t src_len, std::uint64_t dst_len, Kernel kernel);

// resize returns a width x height image (each raised to at least 1). The
// source's own size gives an unfiltered copy; an output (or intermediate) of
// more than MAX_PIXELS is refused as "image too large".
template <class T>
[[nodiscard]] std::expected<Image<T>, Error> resize(const Image<T>& image, std::uint64_t width,
                                                    std::uint64_t height, Kernel kernel);

// fit resizes into max_width x max_height keeping the aspect ratio, never
// enlarging; each side is at least 1.
template <class T>
[[nodiscard]] std::expected<Image<T>, Error> fit(const Image<T>& image, std::uint64_t max_width,
                                                 std::uint64_t max_height, Kernel kernel);

// fit_rows is fit over a source of src_w x src_h pixels that row(y, out)
// writes one row at a time (into out, src_w pixels), never held whole: the
// same pixels as fit of the image those rows make.
[[nodiscard]] std::expected<Image<Rgb>, Error> fit_rows(std::uint64_t src_w, std::uint64_t src_h,
                                                        const std::function<void(std::uint64_t, std::span<Rgb>)>& row,
                                                        std::uint64_t max_width, std::uint64_t max_height,
                                                        Kernel kernel);

// fit_plane_rows is fit_rows of a plane of single values.
[[nodiscard]] std::expected<Image<float>, Error> fit_plane_rows(
    std::uint64_t src_w, std::uint64_t src_h, const std::function<void(std::uint64_t, std::span<float>)>& row,
    std::uint64_t max_width, std::uint64_t max_height, Kernel kernel);

// fit_rows_in_order is fit_rows on the calling thread, asking for the rows
// in strictly increasing order (none twice; rows no output pixel reads may
// be passed over), as a decoder that reads a file from its start gives
// them: the same pixels.
[[nodiscard]] std::expected<Image<Rgb>, Error> fit_rows_in_order(
    std::uint64_t src_w, std::uint64_t src_h, const std::function<void(std::uint64_t, std::span<Rgb>)>& row,
    std::uint64_t max_width, std::uint64_t max_height, Kernel kernel);

// fit_size is the size fit resizes to.
struct Size {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool operator==(const Size&) const = default;
};
Size fit_size(std::uint64_t width, std::uint64_t height, std::uint64_t max_width, std::uint64_t max_height);

// half averages each 2x2 block into one pixel; the size is halved rounding up
// (an odd last column or row is read twice). An empty source gives an empty
// image of the halved size.
template <class T>
Image<T> half(const Image<T>& image);

}  // namespace raster::resample
