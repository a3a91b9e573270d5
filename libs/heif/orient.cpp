/*
 * Computes clean aperture rectangles and applies lists of crops, quarter turns and mirrors to
 * interleaved samples. crop_rect is the one place where an aperture is checked and rounded;
 * odd_crop, displayed_size and apply all call it with the size left by the transforms before it.
 * The first two track only that size, while apply moves pixels, so the three must agree on which
 * rotations swap width and height.
 */
#include "heif/orient.hpp"

#include <algorithm>
#include <cstring>

namespace heif::orient {
namespace {

// Division in C++ truncates towards zero, so a nonzero remainder with differing signs needs one
// step down: -3 / 2 gives -1 and becomes -2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Error impossible() { return Error::malformed("clap selects an impossible rectangle"); }

// reverse_pixels turns the order of `count` pixels of n samples around.
void reverse_pixels(std::uint16_t* p, std::uint64_t count, std::uint64_t n) {
  // b is one past the last unswapped pixel. With 5 pixels, 0 and 4 swap, then 1 and 3, and the
  // middle one stays; a count of 0 or 1 does nothing.
  for (std::uint64_t a = 0, b = count; a + 1 < b; ++a, --b)
    std::swap_ranges(p + a * n, p + (a + 1) * n, p + (b - 1) * n);
}

}  // namespace

std::expected<Rect, Error> crop_rect(std::uint64_t w, std::uint64_t h, const Clap& c) {
  if (c.width_d == 0 || c.height_d == 0) return std::unexpected(impossible());
  const std::uint64_t cw = c.width_n / c.width_d, ch = c.height_n / c.height_d;
  // A numerator at least as large as its denominator keeps cw and ch at 1 or more after the
  // rounding down.
  if (c.width_d > c.width_n || c.height_d > c.height_n || cw > w || ch > h) return std::unexpected(impossible());
  if (c.horiz_off_d == 0 || c.vert_off_d == 0) return std::unexpected(impossible());
  // Offsets are from centre to centre, so they are doubled to keep half pixels; 64-bit operands
  // keep the doubling from overflowing.
  const std::int64_t ox = floor_div(2 * std::int64_t{c.horiz_off_n}, std::int64_t{c.horiz_off_d});
  const std::int64_t oy = floor_div(2 * std::int64_t{c.vert_off_n}, std::int64_t{c.vert_off_d});
  const std::int64_t x = floor_div(static_cast<std::int64_t>(w) - static_cast<std::int64_t>(cw) + ox, 2);
  // The extra 1 makes a half pixel round down the image in y, while x rounds left: a spare column
  // and row (101 x 81 cut to 100 x 80) give x = 0 and y = 1.
  const std::int64_t y = floor_div(static_cast<std::int64_t>(h) - static_cast<std::int64_t>(ch) + oy + 1, 2);
  // The sign tests come first because the casts would turn a negative start into a huge unsigned
  // value.
  if (x < 0 || y < 0 || static_cast<std::uint64_t>(x) + cw > w || static_cast<std::uint64_t>(y) + ch > h)
    return std::unexpected(impossible());
  return Rect{x, y, cw, ch};
}

std::expected<bool, Error> odd_crop(std::uint64_t w, std::uint64_t h, const std::vector<Transform>& transforms) {
  for (const Transform& t : transforms) {
    if (const auto* c = std::get_if<Clap>(&t)) {
      auto r = crop_rect(w, h, *c);
      if (!r) return std::unexpected(r.error());
      // Returns at the first odd start, so apertures later in the list are not checked in that
      // case.
      if (r->x % 2 != 0 || r->y % 2 != 0) return true;
      w = r->width;
      h = r->height;
    } else if (const auto* i = std::get_if<Irot>(&t); i && i->angle % 2 == 1) {
      std::swap(w, h);
    }
  }
  return false;
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, Error> displayed_size(std::uint64_t w, std::uint64_t h,
                                                                              const std::vector<Transform>& transforms) {
  for (const Transform& t : transforms) {
    if (const auto* c = std::get_if<Clap>(&t)) {
      auto r = crop_rect(w, h, *c);
      if (!r) return std::unexpected(r.error());
      w = r->width;
      h = r->height;
    } else if (const auto* i = std::get_if<Irot>(&t); i && i->angle % 2 == 1) {
      std::swap(w, h);
    }
  }
  return std::pair{w, h};
}

std::expected<Image, Error> apply(Image img, const std::vector<Transform>& transforms) {
  for (const Transform& t : transforms) {
    // Read afresh for each transform, since the previous one may have changed the size.
    const std::uint64_t w = img.width, h = img.height, n = img.channels;
    Image out{{}, w, h, img.channels};
    auto copy_pixel = [&](std::uint64_t to, std::uint64_t from) {
      std::memcpy(&out.samples[to * n], &img.samples[from * n], n * sizeof(std::uint16_t));
    };
    if (const auto* c = std::get_if<Clap>(&t)) {
      auto r = crop_rect(w, h, *c);
      if (!r) return std::unexpected(r.error());
      out.width = r->width;
      out.height = r->height;
      out.samples.resize(out.width * out.height * n);
      for (std::uint64_t row = 0; row < out.height; ++row)
        std::memcpy(&out.samples[row * out.width * n],
                    &img.samples[((static_cast<std::uint64_t>(r->y) + row) * w + static_cast<std::uint64_t>(r->x)) * n],
                    out.width * n * sizeof(std::uint16_t));
    } else if (const auto* rot = std::get_if<Irot>(&t)) {
      // The in-place cases must continue: falling through would move the still empty out over img.
      if (rot->angle == 0) continue;
      if (rot->angle == 2) {  // half a turn: the pixels in reverse order, in place
        reverse_pixels(img.samples.data(), w * h, n);
        continue;
      }
      if (rot->angle % 2 == 1) {
        out.width = h;
        out.height = w;
      }
      out.samples.resize(w * h * n);
      for (std::uint64_t r = 0; r < out.height; ++r)
        for (std::uint64_t c = 0; c < out.width; ++c) {
          std::uint64_t sr = 0, sc = 0;
          switch (rot->angle) {
            // The right column becomes the top row, a counterclockwise quarter turn: rows (0, 1),
            // (2, 3) become (1, 3), (0, 2).
            case 1: sr = c; sc = w - 1 - r; break;
            case 2: sr = h - 1 - r; sc = w - 1 - c; break;
            default: sr = h - 1 - c; sc = r; break;
          }
          copy_pixel(r * out.width + c, sr * w + sc);
        }
    } else {
      // A mirror, in place: rows swapped top for bottom (axis 0), or each
      // row's pixels reversed.
      const auto& m = std::get<Imir>(t);
      std::uint16_t* p = img.samples.data();
      if (m.axis == 0) {
        // Stopping at h / 2 leaves the middle row of an odd height alone and keeps rows from being
        // swapped back.
        for (std::uint64_t r = 0; r < h / 2; ++r)
          std::swap_ranges(p + r * w * n, p + (r + 1) * w * n, p + (h - 1 - r) * w * n);
      } else {
        for (std::uint64_t r = 0; r < h; ++r) reverse_pixels(p + r * w * n, w, n);
      }
      continue;
    }
    img = std::move(out);
  }
  return img;
}

}  // namespace heif::orient
