// raster::Image: the one image buffer of the program.
//
// An image is a plain value: a flat, row-major list of pixels with a width and
// a height, no stride and no gap between rows. Pixel (x, y) is element
// y * width + x, origin top left. The fields are open; code that builds an
// image directly keeps the invariant pixels.size() == width * height, and
// every operation here relies on it. Width 0 or height 0 is a valid, empty
// image that keeps both numbers.
//
// par_rows is the row splitter through which row-parallel pixel work runs on
// the data-parallel pool of the calling thread (base::parallel_for).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/buffers.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "geom/geom.hpp"

namespace raster {

// PixelAllocator is std::allocator except in two ways. Constructing an
// element without a value leaves it default-initialised: for plain pixel
// types, a new pixel list of n elements is not zero-filled. New images are
// then first written (and their pages first touched) by the parallel row
// loops instead of by one thread clearing the whole buffer. And lists of a
// megabyte or more live in the reusable large buffers of base::buffers.
template <class T>
struct PixelAllocator : std::allocator<T> {
  using value_type = T;
  PixelAllocator() noexcept = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}

  // rebind names the allocator of another element type (std::allocator's
  // own would otherwise be found).
  template <class U>
  struct rebind {
    using other = PixelAllocator<U>;
  };

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) >= base::buffers::kMinBytes) return static_cast<T*>(base::buffers::allocate(n * sizeof(T)));
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= base::buffers::kMinBytes) {
      base::buffers::deallocate(p, n * sizeof(T));
      return;
    }
    std::allocator<T>::deallocate(p, n);
  }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const PixelAllocator<U>&) const noexcept {
    return true;
  }
};

// Pixels is the pixel list of an image. Beware: Pixels<T>(n) holds n
// uninitialised plain pixels; write Pixels<T>(n, T{}) (or use
// Image::filled) when zeros are wanted.
template <class T>
using Pixels = std::vector<T, PixelAllocator<T>>;

// Pixel types in common use.
using Rgb = std::array<float, 3>;           // scene-linear R, G, B
using Rgba = std::array<float, 4>;          // R, G, B, A in float
using Rgba8 = std::array<std::uint8_t, 4>;  // sRGB-encoded R, G, B, straight A

template <class T>
struct Image;

// Whole-image conversions through the sRGB tables (defined in convert.cpp).
Image<Rgb> to_linear(const Image<Rgba8>& image);
Image<Rgba8> to_srgb8(const Image<Rgb>& image);
Image<float> luminance(const Image<Rgb>& image);

namespace internal {

// pixel_count is width * height, or a panic when the pixel list of that many
// T would not fit the address range.
template <class T>
std::uint64_t pixel_count(std::uint64_t width, std::uint64_t height) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(width, height, &n) ||
      n > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T)) {
    base::panic("image: capacity overflow: " + std::to_string(width) + " x " + std::to_string(height));
  }
  return n;
}

[[noreturn]] inline void out_of_range(const char* what, std::uint64_t index, std::uint64_t len) {
  base::panic(std::string("image: ") + what + " out of range: " + std::to_string(index) + " of " +
              std::to_string(len));
}

}  // namespace internal

// kRowGrain is the least number of elements a row task of par_rows gets,
// so that images are not spread over more threads than their work pays for.
inline constexpr std::uint64_t kRowGrain = 32768;

// kSerialLength: a list of at most that many elements runs on the calling
// thread alone. Waking the pool's threads for a small picture (thumbnails,
// small previews, a photo decoded at a reduced scale) costs them more
// processor time spinning for work than they save.
inline constexpr std::uint64_t kSerialLength = 262144;

// par_rows cuts `list` into consecutive pieces of `row_length` elements (the
// last one shorter when the length is not a multiple) and calls
// row_fn(piece_index, piece) once per piece, in parallel (runs of whole rows
// of at least kRowGrain elements each; a list of at most kSerialLength
// elements on the calling thread, in order). It returns when every piece is
// done; an exception thrown by a piece reaches the caller. A row_length of 0
// or an empty list calls nothing.
template <class T, class F>
void par_rows(std::span<T> list, std::uint64_t row_length, F&& row_fn) {
  if (row_length == 0 || list.empty()) return;
  const std::uint64_t len = list.size();
  const std::uint64_t n = len / row_length + (len % row_length != 0 ? 1 : 0);
  const std::uint64_t grain = len <= kSerialLength ? n : std::max<std::uint64_t>(1, kRowGrain / row_length);
  base::parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t start = i * row_length;
      const std::uint64_t stop = std::min(start + row_length, len);
      row_fn(static_cast<std::uint64_t>(i), list.subspan(start, stop - start));
    }
  });
}

template <class T, class A, class F>
void par_rows(std::vector<T, A>& list, std::uint64_t row_length, F&& row_fn) {
  par_rows(std::span<T>(list), row_length, std::forward<F>(row_fn));
}

template <class T>
struct Image {
  Pixels<T> pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  bool operator==(const Image&) const = default;

  // from_fn builds a width x height image whose pixel (x, y) is f(x, y),
  // calling f row by row, left to right, on the calling thread.
  template <class F>
  static Image from_fn(std::uint64_t width, std::uint64_t height, F&& f) {
    Image out{{}, width, height};
    out.pixels.reserve(internal::pixel_count<T>(width, height));
    for (std::uint64_t y = 0; y < height; ++y) {
      for (std::uint64_t x = 0; x < width; ++x) out.pixels.push_back(f(x, y));
    }
    return out;
  }

  // filled returns a width x height image with every pixel `value`, written
  // row by row in parallel.
  static Image filled(std::uint64_t width, std::uint64_t height, const T& value) {
    Image out = uninitialized(width, height);
    par_rows(out.pixels, width, [&](std::uint64_t, std::span<T> r) { std::fill(r.begin(), r.end(), value); });
    return out;
  }

  // uninitialized returns a width x height image whose plain pixels are not
  // yet written; the caller writes every one before reading it.
  static Image uninitialized(std::uint64_t width, std::uint64_t height) {
    return Image{Pixels<T>(internal::pixel_count<T>(width, height)), width, height};
  }

  // from_bytes reads RGBA8 pixels from exactly width * height * 4 bytes;
  // any other byte count gives nullopt.
  static std::optional<Image> from_bytes(std::uint64_t width, std::uint64_t height,
                                         std::span<const std::uint8_t> bytes)
    requires std::same_as<T, Rgba8>
  {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(width, height, &n) || __builtin_mul_overflow(n, 4, &n) || n != bytes.size()) {
      return std::nullopt;
    }
    Image out{Pixels<T>(n / 4), width, height};
    if (n > 0) std::memcpy(out.pixels.data(), bytes.data(), n);
    return out;
  }

  // as_bytes returns the R, G, B, A bytes of every pixel in list order.
  std::vector<std::uint8_t> as_bytes() const
    requires std::same_as<T, Rgba8>
  {
    std::vector<std::uint8_t> out(pixels.size() * 4);
    if (!out.empty()) std::memcpy(out.data(), pixels.data(), out.size());
    return out;
  }

  // map returns a new image of f(pixel), rows written in parallel.
  template <class F>
  auto map(F&& f) const -> Image<std::remove_cvref_t<std::invoke_result_t<F&, const T&>>> {
    using U = std::remove_cvref_t<std::invoke_result_t<F&, const T&>>;
    auto out = Image<U>::uninitialized(width, height);
    par_rows(out.pixels, width, [&](std::uint64_t y, std::span<U> dst) {
      std::span<const T> src = row(y);
      for (std::size_t x = 0; x < dst.size(); ++x) dst[x] = f(src[x]);
    });
    return out;
  }

  // map_in_place replaces every pixel p by f(p), rows in parallel.
  template <class F>
  void map_in_place(F&& f) {
    par_rows(pixels, width, [&](std::uint64_t, std::span<T> r) {
      for (T& p : r) p = f(std::as_const(p));
    });
  }

  // zip_map returns a new image of f(this pixel, other pixel); the two images
  // must have the same width and height (a panic otherwise).
  template <class U, class F>
  auto zip_map(const Image<U>& other, F&& f) const
      -> Image<std::remove_cvref_t<std::invoke_result_t<F&, const T&, const U&>>> {
    using V = std::remove_cvref_t<std::invoke_result_t<F&, const T&, const U&>>;
    if (width != other.width || height != other.height) {
      base::panic("zip_map: size mismatch: left (" + std::to_string(width) + ", " + std::to_string(height) +
                  "), right (" + std::to_string(other.width) + ", " + std::to_string(other.height) + ")");
    }
    auto out = Image<V>::uninitialized(width, height);
    par_rows(out.pixels, width, [&](std::uint64_t y, std::span<V> dst) {
      std::span<const T> a = row(y);
      std::span<const U> b = other.row(y);
      for (std::size_t x = 0; x < dst.size(); ++x) dst[x] = f(a[x], b[x]);
    });
    return out;
  }

  // crop copies the rectangle at (x, y) of w x h pixels, clipped to the
  // image; a rectangle wholly outside gives an empty image.
  Image crop(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) const {
    const Rect r = clip(x, y, w, h);
    Image out{{}, r.w, r.h};
    out.pixels.reserve(r.w * r.h);
    if (r.w == 0) return out;
    for (std::uint64_t i = 0; i < r.h; ++i) {
      auto first = pixels.begin() + static_cast<std::ptrdiff_t>((r.y + i) * width + r.x);
      out.pixels.insert(out.pixels.end(), first, first + static_cast<std::ptrdiff_t>(r.w));
    }
    return out;
  }

  // into_crop is crop that takes the image over and reuses its storage.
  Image into_crop(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) && {
    const Rect r = clip(x, y, w, h);
    if (r.w == 0 || r.h == 0) {
      pixels.clear();
    } else {
      for (std::uint64_t i = 0; i < r.h; ++i) {
        const std::uint64_t from = (r.y + i) * width + r.x;
        const std::uint64_t to = i * r.w;
        if (from == to) continue;
        // The destination never lies after the source, so a forward move is safe.
        std::move(pixels.begin() + static_cast<std::ptrdiff_t>(from),
                  pixels.begin() + static_cast<std::ptrdiff_t>(from + r.w),
                  pixels.begin() + static_cast<std::ptrdiff_t>(to));
      }
      pixels.erase(pixels.begin() + static_cast<std::ptrdiff_t>(r.w * r.h), pixels.end());
    }
    return Image{std::move(pixels), r.w, r.h};
  }

  // sample_bilinear samples at (x, y) in pixel units (pixel centres at
  // i + 0.5); within half a pixel of the border and outside the image the
  // border pixels repeat. A NaN coordinate gives NaN.
  Rgb sample_bilinear(float x, float y) const
    requires std::same_as<T, Rgb>
  {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    const float fx = clamp_keep_nan(x, -1.0f, w + 1.0f) - 0.5f;
    const float fy = clamp_keep_nan(y, -1.0f, h + 1.0f) - 0.5f;
    const float flx = std::floor(fx);
    const float fly = std::floor(fy);
    // fx and fy lie in [-1.5, size + 0.5] or are NaN, so only NaN needs care.
    const std::int64_t ix = std::isnan(flx) ? 0 : static_cast<std::int64_t>(flx);
    const std::int64_t iy = std::isnan(fly) ? 0 : static_cast<std::int64_t>(fly);
    const float tx = fx - flx;
    const float ty = fy - fly;
    const Rgb p00 = get_clamped(ix, iy);
    const Rgb p10 = get_clamped(ix + 1, iy);
    const Rgb p01 = get_clamped(ix, iy + 1);
    const Rgb p11 = get_clamped(ix + 1, iy + 1);
    Rgb out;
    for (std::size_t c = 0; c < 3; ++c) {
      const float top = (p10[c] - p00[c]) * tx + p00[c];
      const float bottom = (p11[c] - p01[c]) * tx + p01[c];
      out[c] = (bottom - top) * ty + top;
    }
    return out;
  }

  // get reads pixel (x, y); an element past the pixel list is a panic.
  const T& get(std::uint64_t x, std::uint64_t y) const { return pixels[index(x, y)]; }

  // get_mut gives write access to pixel (x, y), with the same test as get.
  T& get_mut(std::uint64_t x, std::uint64_t y) { return pixels[index(x, y)]; }

  // get_clamped reads the pixel at (x, y) clamped into the image; an empty
  // image is a panic.
  const T& get_clamped(std::int64_t x, std::int64_t y) const {
    if (width == 0 || height == 0) {
      base::panic("image: clamped read of an empty image (" + std::to_string(width) + " x " +
                  std::to_string(height) + ")");
    }
    const auto cx = static_cast<std::uint64_t>(std::clamp<std::int64_t>(x, 0, static_cast<std::int64_t>(width - 1)));
    const auto cy =
        static_cast<std::uint64_t>(std::clamp<std::int64_t>(y, 0, static_cast<std::int64_t>(height - 1)));
    return pixels[cy * width + cx];
  }

  // row is the read-only view of the width pixels of row y.
  std::span<const T> row(std::uint64_t y) const {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (__builtin_mul_overflow(y, width, &start) || __builtin_add_overflow(start, width, &end) ||
        end > pixels.size()) {
      internal::out_of_range("row", y, height);
    }
    return std::span<const T>(pixels).subspan(start, width);
  }

  // rotate_cw returns the image turned 90 degrees clockwise: H x W, result
  // pixel (x, y) = source pixel (y, H - 1 - x), built row by row.
  Image rotate_cw() const {
    return from_fn(height, width, [&](std::uint64_t x, std::uint64_t y) { return get(y, height - 1 - x); });
  }

  // oriented returns a new image in orientation `o`: an optional horizontal
  // mirror, then clockwise quarter turns. Normal gives a copy.
  Image oriented(geom::Orientation o) const { return Image(*this).into_oriented(o); }

  // into_oriented is oriented taking the image over: Normal returns it
  // untouched; mirrors and half turns reuse its storage.
  Image into_oriented(geom::Orientation o) && {
    Image work{std::move(pixels), width, height};
    if (o == geom::Orientation::Normal) return work;
    if (geom::orientation_mirrors(o) && work.width > 0) {
      for (auto it = work.pixels.begin(); it != work.pixels.end(); it += static_cast<std::ptrdiff_t>(work.width)) {
        std::reverse(it, it + static_cast<std::ptrdiff_t>(work.width));
      }
    }
    const int turns = geom::orientation_quarter_turns(o);
    if (turns >= 2) std::reverse(work.pixels.begin(), work.pixels.end());
    if (turns % 2 == 1) return work.rotate_cw();
    return work;
  }

  // to_linear decodes an RGBA8 image to linear RGB (alpha ignored).
  Image<Rgb> to_linear() const
    requires std::same_as<T, Rgba8>
  {
    return raster::to_linear(*this);
  }

  // to_srgb8 encodes a linear RGB image to RGBA8 with alpha 255.
  Image<Rgba8> to_srgb8() const
    requires std::same_as<T, Rgb>
  {
    return raster::to_srgb8(*this);
  }

  // luminance is the Rec. 2020 luminance plane of a linear RGB image.
  Image<float> luminance() const
    requires std::same_as<T, Rgb>
  {
    return raster::luminance(*this);
  }

 private:
  struct Rect {
    std::uint64_t x, y, w, h;
  };

  Rect clip(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) const {
    const std::uint64_t x0 = std::min(x, width);
    const std::uint64_t y0 = std::min(y, height);
    return {x0, y0, std::min(w, width - x0), std::min(h, height - y0)};
  }

  std::uint64_t index(std::uint64_t x, std::uint64_t y) const {
    std::uint64_t i = 0;
    if (__builtin_mul_overflow(y, width, &i) || __builtin_add_overflow(i, x, &i) || i >= pixels.size()) {
      internal::out_of_range("pixel", i, pixels.size());
    }
    return i;
  }

  static float clamp_keep_nan(float v, float lo, float hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
  }
};

}  // namespace raster
