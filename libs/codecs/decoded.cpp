/*
 * Converts a decoded picture into the two pixel forms callers use, a linear working image and
 * 8-bit display bytes. The members to_working and into_working only forward to the free overloads,
 * which change the primaries if needed and then share flatten_alpha as their last step. to_srgb8
 * takes its own path from the stored pixels and keeps alpha separate.
 */
#include "codecs/decoded.hpp"

#include "codecs/convert.hpp"
#include "color/transfer.hpp"

namespace codecs {

namespace {

// flatten_alpha lays the record's alpha over white.
void flatten_alpha(raster::Image<raster::Rgb>& out, const Decoded& d) {
  // An alpha plane of another size is ignored, so the picture counts as opaque and a[x] below
  // stays in range.
  if (!d.alpha || d.alpha->width != out.width || d.alpha->height != out.height) return;
  const raster::Image<float>& alpha = *d.alpha;
  raster::par_rows(out.pixels, out.width, [&](std::uint64_t y, std::span<raster::Rgb> row) {
    const std::span<const float> a = alpha.row(y);
    for (std::size_t x = 0; x < row.size(); ++x) {
      float v = a[x];
      // The negated test sends NaN to 0 along with negative values.
      v = !(v > 0.0f) ? 0.0f : (v > 1.0f ? 1.0f : v);
      // White is 1.0 in each channel: a sample of 0.2 at alpha 0.25 becomes 0.05 + 0.75 = 0.8.
      for (float& c : row[x]) c = c * v + (1.0f - v);
    }
  });
}

}  // namespace

raster::Image<raster::Rgb> to_working(const Decoded& d) {
  raster::Image<raster::Rgb> out;
  if (d.in_working || d.space.named == space::NamedSpace::Rec2020) {
    out = d.pixels;
  } else {
    const color::Mat3F m = d.space.to_space(color::RgbSpace::REC2020).to_f32();
    out = raster::Image<raster::Rgb>::uninitialized(d.pixels.width, d.pixels.height);
    raster::par_rows(out.pixels, out.width, [&](std::uint64_t y, std::span<raster::Rgb> row) {
      convert::times_row(m, d.pixels.row(y).data(), row.data(), row.size());
    });
  }
  flatten_alpha(out, d);
  return out;
}

raster::Image<raster::Rgb> to_working(Decoded&& d) {
  // Only the pixels are moved out; in_working, space and alpha are still read from d below.
  raster::Image<raster::Rgb> out = std::move(d.pixels);
  if (!d.in_working && d.space.named != space::NamedSpace::Rec2020) {
    const color::Mat3F m = d.space.to_space(color::RgbSpace::REC2020).to_f32();
    raster::par_rows(out.pixels, out.width, [&m](std::uint64_t, std::span<raster::Rgb> row) {
      // Source and destination are the same row, so times_row has to finish reading a pixel before
      // it writes it.
      convert::times_row(m, row.data(), row.data(), row.size());
    });
  }
  flatten_alpha(out, d);
  return out;
}

raster::Image<raster::Rgb> Decoded::to_working() const { return codecs::to_working(*this); }

// The std::move selects the overload that reuses the buffer; without it the const one would copy.
raster::Image<raster::Rgb> Decoded::into_working() && { return codecs::to_working(std::move(*this)); }

raster::Image<raster::Rgba8> Decoded::to_srgb8() const {
  // With in_working the matrix has to start from Rec.2020, because space still names the source's
  // primaries.
  const color::Mat3 m = in_working ? space::SourceSpace::from_named(space::NamedSpace::Rec2020, 0).to_space(color::RgbSpace::SRGB)
                                   : space.to_space(color::RgbSpace::SRGB);
  const bool skip = m == color::Mat3::IDENTITY;
  const color::Mat3F f = m.to_f32();
  const std::span<const std::uint8_t> lut = color::transfer::enc_lut();
  auto out = raster::Image<raster::Rgba8>::uninitialized(pixels.width, pixels.height);
  const bool with_alpha = alpha && alpha->width == pixels.width && alpha->height == pixels.height;
  raster::par_rows(out.pixels, out.width, [&](std::uint64_t y, std::span<raster::Rgba8> row) {
    const std::span<const raster::Rgb> src = pixels.row(y);
    std::span<const float> a;
    if (with_alpha) a = alpha->row(y);
    for (std::size_t x = 0; x < row.size(); ++x) {
      raster::Rgb p = src[x];
      if (!skip) {
        p = {f[0][0] * p[0] + f[0][1] * p[1] + f[0][2] * p[2], f[1][0] * p[0] + f[1][1] * p[1] + f[1][2] * p[2],
             f[2][0] * p[0] + f[2][1] * p[1] + f[2][2] * p[2]};
      }
      std::uint8_t al = 255;
      if (with_alpha) {
        float v = a[x];
        v = !(v > 0.0f) ? 0.0f : (v > 1.0f ? 1.0f : v);
        // Adding 0.5 rounds to nearest: alpha 0.5 gives 128.0 and so 128, while 1.0 gives 255.5
        // and is capped at 255.
        const float k = v * 255.0f + 0.5f;
        al = k >= 255.0f ? 255 : static_cast<std::uint8_t>(k);
      }
      row[x] = {lut[color::transfer::enc_index(p[0])], lut[color::transfer::enc_index(p[1])],
                lut[color::transfer::enc_index(p[2])], al};
    }
  });
  return out;
}

}  // namespace codecs
