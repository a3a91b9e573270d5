#include "raw/dngwrite.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/parallel.hpp"
#include "meta/exif.hpp"
#include "meta/xmp.hpp"
#include "raw/ljpeg.hpp"
#include "raw/opcodes.hpp"
#include "raw/spectral.hpp"
#include "tiff/writer.hpp"

namespace raw::dngwrite {

namespace {

using tiff::Value;
using tiff::writer::IfdBuilder;
using tiff::writer::rational;
using tiff::writer::srational;

std::vector<std::uint8_t> deflate6(const std::vector<std::uint8_t>& in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::vector<std::uint8_t> out(n);
  compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6);
  out.resize(n);
  return out;
}

void put16(tiff::ByteOrder order, std::vector<std::uint8_t>& out, std::uint16_t v) { tiff::put_u16(order, out, v); }

// largest_sample is the largest of the samples (0 for none), found in
// parallel pieces.
std::uint16_t largest_sample(const Samples<std::uint16_t>& data) {
  constexpr std::size_t kPiece = std::size_t{1} << 18;
  const std::size_t pieces = (data.size() + kPiece - 1) / kPiece;
  std::vector<std::uint16_t> largest(pieces, 0);
  base::parallel_for_each(pieces, [&](std::size_t p) {
    const auto first = data.begin() + static_cast<std::ptrdiff_t>(p * kPiece);
    const auto last = data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), (p + 1) * kPiece));
    largest[p] = *std::max_element(first, last);
  });
  return largest.empty() ? 0 : *std::max_element(largest.begin(), largest.end());
}

// Tile geometry shared by the tiled encodings.
struct Tiling {
  std::size_t size;
  std::size_t across;
  std::size_t down;
};

// gather copies a tw x th tile with edge replication, row by row: the part
// inside the image in one piece, then the last column repeated.
template <class T>
raster::Pixels<T> gather(const Samples<T>& data, std::size_t w, std::size_t h, std::size_t spp, std::size_t tw,
                         std::size_t th, std::size_t tile_row, std::size_t tile_col) {
  raster::Pixels<T> out(tw * th * spp);  // every sample is written below
  const std::size_t c0 = std::min(tile_col * tw, w - 1);
  const std::size_t inside = std::min(tw, w - c0);
  for (std::size_t i = 0; i < th; ++i) {
    const std::size_t r = std::min(tile_row * th + i, h - 1);
    const T* src = data.data() + (r * w + c0) * spp;
    T* dst = out.data() + i * tw * spp;
    std::copy(src, src + inside * spp, dst);
    for (std::size_t j = inside; j < tw; ++j) std::copy(src + (inside - 1) * spp, src + inside * spp, dst + j * spp);
  }
  return out;
}

template <class Make>
std::vector<std::vector<std::uint8_t>> tiles(const Tiling& tl, Make make) {
  std::vector<std::vector<std::uint8_t>> out(tl.across * tl.down);
  base::parallel_for_each(out.size(), [&](std::size_t k) { out[k] = make(k / tl.across, k % tl.across); });
  return out;
}

// touch_pages writes a zero to every page of the n bytes at p, a piece
// per task, so that the pages are mapped by several threads at once
// instead of one by one by the thread that fills the buffer.
void touch_pages(std::uint8_t* p, std::size_t n) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  base::parallel_for_each((n + kPiece - 1) / kPiece, [&](std::size_t i) {
    const std::size_t end = std::min(n, (i + 1) * kPiece);
    for (std::size_t at = i * kPiece; at < end; at += kPage) static_cast<volatile std::uint8_t*>(p)[at] = 0;
  });
}

// write_tiled writes a classic TIFF of the one IFD `b` whose image is
// `chunks`, tw x th pixels each, laid out as the TIFF writer lays out
// image data: the 8-byte header, every tile at the next even offset, then
// the IFD and its values. The file is sized once, its pages are touched
// first in parallel and the tiles are copied into place in parallel.
std::expected<std::vector<std::uint8_t>, RawError> write_tiled(tiff::ByteOrder order, IfdBuilder& b, std::uint32_t tw,
                                                               std::uint32_t th,
                                                               const std::vector<std::vector<std::uint8_t>>& chunks) {
  constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
  const auto too_large = [] { return RawError::from_tiff(tiff::TiffError::limit("classic TIFF larger than 4 GiB")); };
  std::vector<std::uint32_t> offsets, counts;
  offsets.reserve(chunks.size());
  counts.reserve(chunks.size());
  std::uint64_t end = 8;
  for (const auto& chunk : chunks) {
    end += end % 2;
    if (end >= k4GiB || chunk.size() >= k4GiB) return std::unexpected(too_large());
    offsets.push_back(static_cast<std::uint32_t>(end));
    counts.push_back(static_cast<std::uint32_t>(chunk.size()));
    end += chunk.size();
  }
  b.set(322, Value::longs({tw})).set(323, Value::longs({th}));
  b.set(324, Value::longs(offsets)).set(325, Value::longs(std::move(counts)));
  // The IFD's length depends only on whether it starts at an odd offset:
  // it is measured behind a stand-in of the same parity.
  std::vector<std::uint8_t> stand_in(end % 2);
  if (auto ifd = tiff::writer::TiffWriter::write_ifd(order, false, stand_in, b, 0); !ifd)
    return std::unexpected(RawError::from_tiff(ifd.error()));
  std::vector<std::uint8_t> out;
  out.reserve(end + stand_in.size() - end % 2);
  // The bytes are the vector's own storage, cleared by resize right after.
  touch_pages(out.data(), out.capacity());
  out.resize(end);  // the padding bytes stay 0
  const std::uint8_t mark = order == tiff::ByteOrder::Little ? 'I' : 'M';
  std::vector<std::uint8_t> header{mark, mark};
  tiff::put_u16(order, header, 42);
  std::copy(header.begin(), header.end(), out.begin());
  base::parallel_for_each(chunks.size(), [&](std::size_t i) {
    if (!chunks[i].empty()) std::memcpy(out.data() + offsets[i], chunks[i].data(), chunks[i].size());
  });
  auto ifd = tiff::writer::TiffWriter::write_ifd(order, false, out, b, 0);
  if (!ifd) return std::unexpected(RawError::from_tiff(ifd.error()));
  if (ifd->ifd >= k4GiB) return std::unexpected(too_large());
  std::vector<std::uint8_t> link;
  tiff::put_u32(order, link, static_cast<std::uint32_t>(ifd->ifd));
  std::copy(link.begin(), link.end(), out.begin() + 4);
  return out;
}

}  // namespace

namespace {

// half_of: half_bits, inlined into the samples' loops.
[[gnu::always_inline]] inline std::uint16_t half_of(float value) {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((f >> 16) & 0x8000);
  const std::uint32_t abs = f & 0x7FFFFFFF;
  if (abs > 0x7F800000) return sign | 0x7E00;
  if (abs == 0x7F800000) return sign | 0x7C00;
  const int exp = static_cast<int>(abs >> 23) - 127;
  if (exp > 15) return sign | 0x7C00;
  const std::uint32_t mant = abs & 0x7FFFFF;
  if (exp >= -14) {
    std::uint32_t h = (static_cast<std::uint32_t>(exp + 15) << 10) | (mant >> 13);
    std::uint32_t rem = mant & 0x1FFF;
    if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) ++h;
    return static_cast<std::uint16_t>(sign | h);
  }
  if (exp < -25) return sign;
  const std::uint32_t m = mant | 0x800000;
  const int s = -(exp + 1);
  std::uint32_t h = m >> s;
  std::uint32_t rem = m & ((1u << s) - 1), half = 1u << (s - 1);
  if (rem > half || (rem == half && (h & 1))) ++h;
  return static_cast<std::uint16_t>(sign | h);
}

}  // namespace

std::uint16_t half_bits(float value) { return half_of(value); }

std::string unique_camera_model(const std::string& make, const std::string& model) {
  std::string name = meta::camera_name(make, model);
  return name.empty() ? "Kessimbra Veloro" : name;
}

std::vector<tiff::SRational> srat_mat(const Mat3& m) {
  std::vector<tiff::SRational> out;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      auto [n, d] = srational(m[r][c]);
      out.push_back({n, d});
    }
  return out;
}

std::vector<tiff::URational> rat_vec(std::span<const double> values) {
  std::vector<tiff::URational> out;
  for (double v : values) {
    auto [n, d] = rational(v);
    out.push_back({n, d});
  }
  return out;
}

ColorData dng_color(const RawImage& img) {
  // A colour raw always carries ColorMatrix1: from the file, else from the
  // built-in camera table, else the sRGB primaries under D65.
  ColorData color = img.color;
  const bool colour_raw = img.cfa.has_value() || img.samples_per_pixel >= 3;
  if (!colour_raw || color.color_matrix1) return color;
  if (color.color_matrix2) {
    color.color_matrix1 = color.color_matrix2;
    color.calibration_illuminant1 = color.calibration_illuminant2;
    color.color_matrix2.reset();
    color.forward_matrix1 = color.forward_matrix2;
    color.forward_matrix2.reset();
    color.camera_calibration1 = color.camera_calibration2;
    color.camera_calibration2.reset();
  } else if (const auto* cam = spectral::find(img.metadata.make, img.metadata.model.value_or(""))) {
    cam->fill(color);
  } else {
    color.color_matrix1 = color::RgbSpace::SRGB.from_xyz();
    color.calibration_illuminant1 = 21;
  }
  return color;
}

namespace {

// active_only: a copy of the image holding its active area alone (the
// default crop and the black deltas already count from the active area).
RawImage active_only(const RawImage& img) {
  const Rect a = img.active_area;
  const std::size_t spp = img.samples_per_pixel;
  const auto& data = std::get<Samples<std::uint16_t>>(img.data);
  Samples<std::uint16_t> cut(a.width * a.height * spp);
  for (std::size_t y = 0; y < a.height; ++y) {
    const auto* row = data.data() + ((a.y + y) * img.width + a.x) * spp;
    std::copy(row, row + a.width * spp, cut.data() + y * a.width * spp);
  }
  RawImage copy = img;
  copy.data = std::move(cut);
  copy.width = a.width;
  copy.height = a.height;
  copy.active_area = Rect{0, 0, a.width, a.height};
  return copy;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, RawError> write_dng(const RawImage& img, const DngOptions& opt) {
  if (auto ok = img.check(true); !ok) return std::unexpected(ok.error());
  // A linear picture of integers is written as its active area alone: dcraw
  // reads such a DNG from its top-left corner, whatever ActiveArea says.
  const Rect& area = img.active_area;
  if (!img.cfa && img.samples_per_pixel > 1 && std::holds_alternative<Samples<std::uint16_t>>(img.data) &&
      !(area == Rect{0, 0, img.width, img.height}))
    return write_dng(active_only(img), opt);
  const std::size_t w = img.width, h = img.height, spp = img.samples_per_pixel;
  const auto order = opt.byte_order;
  const bool is_float = std::holds_alternative<Samples<float>>(img.data);
  IfdBuilder b;
  auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(std::min<std::size_t>(v, 0xFFFFFFFFu)); };
  auto srats = [](std::span<const float> v) {
    std::vector<tiff::SRational> out;
    for (float f : v) {
      auto [n, d] = srational(static_cast<double>(f));
      out.push_back({n, d});
    }
    return out;
  };

  b.set(254, Value::longs({0}))
      .set(256, Value::longs({u32(w)}))
      .set(257, Value::longs({u32(h)}))
      .set(277, Value::shorts({static_cast<std::uint16_t>(spp)}))
      .set(284, Value::shorts({1}))
      .set(262, Value::shorts({static_cast<std::uint16_t>(img.cfa ? 32803 : 34892)}))
      .set(50706, Value::byte({1, 4, 0, 0}))
      .set(50707, Value::byte({1, 3, 0, 0}));
  const std::string make = img.metadata.make.value_or(""), model = img.metadata.model.value_or("");
  if (!make.empty()) b.set(271, Value::ascii(make));
  if (!model.empty()) b.set(272, Value::ascii(model));
  b.set(50708, Value::ascii(unique_camera_model(make, model)));
  b.set(274, Value::shorts({static_cast<std::uint16_t>(img.orientation + 1)}));
  b.set(305, Value::ascii(opt.software.value_or("Kessimbra Veloro DNG 2")));
  if (opt.description) b.set(270, Value::ascii(*opt.description));
  std::string xmp = opt.xmp ? *opt.xmp : meta::xmp::write_xmp(img.metadata, std::nullopt);
  b.set(700, Value::byte(std::vector<std::uint8_t>(xmp.begin(), xmp.end())));
  if (opt.exif) {
    meta::exif::add_exif_directory(b, img.metadata);
    meta::exif::add_gps_directory(b, img.metadata);
  }

  if (img.cfa) {
    const Cfa& cfa = *img.cfa;
    std::vector<std::uint8_t> pattern;
    for (std::size_t r = 0; r < cfa.height; ++r)
      for (std::size_t c = 0; c < cfa.width; ++c)
        pattern.push_back(cfa.color_at(img.active_area.x + c, img.active_area.y + r));
    b.set(33421, Value::shorts({static_cast<std::uint16_t>(cfa.height), static_cast<std::uint16_t>(cfa.width)}))
        .set(33422, Value::byte(pattern))
        .set(50710, Value::byte({0, 1, 2}))
        .set(50711, Value::shorts({1}));
  }

  const BlackLevel& black = img.black_level;
  b.set(50713, Value::shorts({static_cast<std::uint16_t>(std::min<std::size_t>(black.repeat_height, 65535)),
                              static_cast<std::uint16_t>(std::min<std::size_t>(black.repeat_width, 65535))}));
  std::vector<double> black_values(black.pattern.begin(), black.pattern.end());
  if (spp > 1 && black_values.size() == 1) black_values.assign(spp, black_values[0]);
  b.set(50714, Value::rationals(rat_vec(black_values)));
  if (!black.column_deltas.empty()) b.set(50715, Value::srationals(srats(black.column_deltas)));
  if (!black.row_deltas.empty()) b.set(50716, Value::srationals(srats(black.row_deltas)));

  std::vector<double> whites;
  for (std::size_t s = 0; s < spp; ++s)
    whites.push_back(s < img.white_level.size() ? img.white_level[s]
                     : img.white_level.empty()  ? 65535.0
                                                : img.white_level[0]);
  // WhiteLevel is a LONG, as raw developers expect: taken to the nearest
  // integer, halves away from zero; float data is scaled to white 1.0, so its
  // white is never written below 1.
  {
    std::vector<std::uint32_t> longs;
    for (double v : whites) {
      double r = std::round(v);
      if (is_float && !(r >= 1)) r = 1;
      longs.push_back(!(r > 0) ? 0u : r >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(r));
    }
    b.set(50717, Value::longs(longs));
  }

  const Rect& a = img.active_area;
  b.set(50829, Value::longs({u32(a.y), u32(a.x), u32(a.y + a.height), u32(a.x + a.width)}));
  b.set(50719, Value::longs({u32(img.default_crop.x), u32(img.default_crop.y)}));
  b.set(50720, Value::longs({u32(img.default_crop.width), u32(img.default_crop.height)}));

  const ColorData color = dng_color(img);
  if (color.color_matrix1) {
    b.set(50778, Value::shorts({color.calibration_illuminant1}));
    b.set(50721, Value::srationals(srat_mat(*color.color_matrix1)));
  }
  if (color.color_matrix2) {
    b.set(50779, Value::shorts({color.calibration_illuminant2}));
    b.set(50722, Value::srationals(srat_mat(*color.color_matrix2)));
  }
  if (color.forward_matrix1) b.set(50964, Value::srationals(srat_mat(*color.forward_matrix1)));
  if (color.forward_matrix2) b.set(50965, Value::srationals(srat_mat(*color.forward_matrix2)));
  if (color.camera_calibration1) b.set(50723, Value::srationals(srat_mat(*color.camera_calibration1)));
  if (color.camera_calibration2) b.set(50724, Value::srationals(srat_mat(*color.camera_calibration2)));
  if (color.analog_balance) b.set(50727, Value::rationals(rat_vec(*color.analog_balance)));
  if (color.as_shot_neutral) {
    b.set(50728, Value::rationals(rat_vec(*color.as_shot_neutral)));
  } else if (color.as_shot_white_xy) {
    b.set(50729, Value::rationals(rat_vec(*color.as_shot_white_xy)));
  } else if (const auto& m = img.as_shot_multipliers;
             m && std::all_of(m->begin(), m->end(), [](float v) { return std::isfinite(v) && v > 0; })) {
    std::array<double, 3> neutral = {1.0 / (*m)[0], 1.0 / (*m)[1], 1.0 / (*m)[2]};
    b.set(50728, Value::rationals(rat_vec(neutral)));
  }
  {
    auto [n, d] = srational(color.baseline_exposure);
    b.set(50730, Value::srationals({{n, d}}));
  }
  if (color.baseline_sharpness) b.set(50732, Value::rationals(rat_vec(std::array<double, 1>{*color.baseline_sharpness})));

  const auto& look = color.look;
  auto dims = [](const profile::HsvTable& t) {
    return Value::longs({t.hue_divisions, t.sat_divisions, t.val_divisions});
  };
  const auto* map1 = look.hue_sat_maps[0] ? &*look.hue_sat_maps[0] : nullptr;
  const auto* map2 = look.hue_sat_maps[1] ? &*look.hue_sat_maps[1] : nullptr;
  if (!map1 && map2) std::swap(map1, map2);
  if (map1) {
    b.set(50937, dims(*map1)).set(50938, Value::floats(map1->data));
    if (map1->srgb_value) b.set(51107, Value::longs({1}));
    if (map2 && map2->hue_divisions == map1->hue_divisions && map2->sat_divisions == map1->sat_divisions &&
        map2->val_divisions == map1->val_divisions)
      b.set(50939, Value::floats(map2->data));
  }
  if (look.look_table) {
    b.set(50981, dims(*look.look_table)).set(50982, Value::floats(look.look_table->data));
    if (look.look_table->srgb_value) b.set(51108, Value::longs({1}));
  }
  if (look.tone_curve) {
    std::vector<float> flat;
    for (auto [x, y] : look.tone_curve->points) flat.insert(flat.end(), {x, y});
    b.set(50940, Value::floats(flat));
  }
  if (look.gain_table) {
    auto [second, bytes] = look.gain_table->to_bytes(order);
    b.set(second ? 52544 : 52525, Value::undefined(std::move(bytes)));
  }
  if (!img.opcodes.list1.empty()) b.set(51008, Value::undefined(opcodes::write_list(img.opcodes.list1)));
  if (!img.opcodes.list2.empty()) b.set(51009, Value::undefined(opcodes::write_list(img.opcodes.list2)));
  if (!img.opcodes.list3.empty()) b.set(51022, Value::undefined(opcodes::write_list(img.opcodes.list3)));

  auto deflate_tiling = [&]() {
    std::size_t t = opt.tile_size < 17 ? 16 : opt.tile_size / 16 * 16;
    return Tiling{t, (w + t - 1) / t, (h + t - 1) / t};
  };

  if (is_float) {
    const auto& data = std::get<1>(img.data);
    if (opt.compression == Compression::Deflate) {
      const bool half = opt.half_float;
      const std::size_t bps = half ? 2 : 4;
      b.set(258, Value::shorts(std::vector<std::uint16_t>(spp, half ? 16 : 32)))
          .set(339, Value::shorts(std::vector<std::uint16_t>(spp, 3)))
          .set(259, Value::shorts({8}))
          .set(317, Value::shorts({3}));
      Tiling tl = deflate_tiling();
      auto made = tiles(tl, [&](std::size_t tr, std::size_t tc) {
        // Each row of the tile (the picture's last column and row repeated
        // past its edges): every sample's bytes, most significant first,
        // laid out byte plane by byte plane, then differenced. (Copied to
        // locals: the byte stores below could alias anything reached
        // through a reference.)
        const std::size_t t = tl.size, channels = spp, bytes = bps, n = t * channels, len = n * bytes;
        const std::size_t across = w, c0 = std::min(tc * t, across - 1), inside = std::min(t, across - c0);
        const std::size_t top = tr * t, last_row = h - 1;
        const bool halves = half;
        const float* const samples = data.data();
        std::vector<std::uint8_t> out(len * t), planes(len);
        std::uint8_t* const plane = planes.data();
        for (std::size_t i = 0; i < t; ++i) {
          const float* src = samples + (std::min(top + i, last_row) * across + c0) * channels;
          for (std::size_t x = 0, k = 0; x < t; ++x) {
            const float* p = src + std::min(x, inside - 1) * channels;
            for (std::size_t c = 0; c < channels; ++c, ++k) {
              float v = p[c];
              if (halves) {
                if (std::fabs(v) > 65504.0f) v = std::copysign(65504.0f, v);
                const std::uint16_t hb = half_of(v);
                plane[k] = static_cast<std::uint8_t>(hb >> 8);
                plane[n + k] = static_cast<std::uint8_t>(hb);
              } else {
                const std::uint32_t fb = std::bit_cast<std::uint32_t>(v);
                for (std::size_t j = 0; j < 4; ++j) plane[j * n + k] = static_cast<std::uint8_t>(fb >> (24 - 8 * j));
              }
            }
          }
          std::uint8_t* __restrict row = out.data() + i * len;
          const std::uint8_t* __restrict from = plane;
          for (std::size_t j = 0; j < channels; ++j) row[j] = from[j];
          for (std::size_t j = channels; j < len; ++j) row[j] = static_cast<std::uint8_t>(from[j] - from[j - channels]);
        }
        return deflate6(out);
      });
      return write_tiled(order, b, static_cast<std::uint32_t>(tl.size), static_cast<std::uint32_t>(tl.size), made);
    } else {
      b.set(258, Value::shorts(std::vector<std::uint16_t>(spp, 32)))
          .set(339, Value::shorts(std::vector<std::uint16_t>(spp, 3)))
          .set(259, Value::shorts({1}));
      std::vector<std::uint8_t> strip;
      strip.reserve(data.size() * 4);
      for (float v : data) tiff::put_u32(order, strip, std::bit_cast<std::uint32_t>(v));
      b.set_image(tiff::writer::StripData{u32(h), {std::move(strip)}});
    }
  } else {
    const auto& data = std::get<0>(img.data);
    const std::uint16_t largest = largest_sample(data);
    std::uint32_t bits = static_cast<std::uint32_t>(std::bit_width(largest));
    std::uint32_t precision = std::max<std::uint32_t>({bits, std::min<std::uint32_t>(img.bits_per_sample, 16), 2});
    if (opt.compression == Compression::Uncompressed) {
      b.set(258, Value::shorts(std::vector<std::uint16_t>(spp, 16))).set(259, Value::shorts({1}));
      const std::size_t row_bytes = w * spp * 2;
      const std::size_t rows = row_bytes <= 65536 ? std::min(h, 65536 / row_bytes) : 1;
      std::vector<std::vector<std::uint8_t>> strips;
      for (std::size_t top = 0; top < h; top += rows) {
        std::vector<std::uint8_t> s;
        std::size_t end = std::min(h, top + rows);
        s.reserve((end - top) * row_bytes);
        for (std::size_t i = top * w * spp; i < end * w * spp; ++i) put16(order, s, data[i]);
        strips.push_back(std::move(s));
      }
      b.set_image(tiff::writer::StripData{u32(rows), std::move(strips)});
    } else if (opt.compression == Compression::Deflate && !opt.deflate_as_float) {
      // Horizontal differencing (Predictor 2) row by row, then one zlib
      // stream per tile.
      b.set(258, Value::shorts(std::vector<std::uint16_t>(spp, 16)))
          .set(259, Value::shorts({8}))
          .set(317, Value::shorts({2}));
      Tiling tl = deflate_tiling();
      auto made = tiles(tl, [&](std::size_t tr, std::size_t tc) {
        auto px = gather(data, w, h, spp, tl.size, tl.size, tr, tc);
        const std::size_t n = tl.size * spp;
        std::vector<std::uint8_t> out;
        out.reserve(px.size() * 2);
        for (std::size_t i = 0; i < tl.size; ++i) {
          std::uint16_t* row = px.data() + i * n;
          for (std::size_t k = n; k-- > spp;) row[k] = static_cast<std::uint16_t>(row[k] - row[k - spp]);
          for (std::size_t k = 0; k < n; ++k) put16(order, out, row[k]);
        }
        return deflate6(out);
      });
      return write_tiled(order, b, static_cast<std::uint32_t>(tl.size), static_cast<std::uint32_t>(tl.size), made);
    } else if (opt.compression == Compression::Deflate) {
      // The samples go as 32-bit floats, each the same number, under the
      // same black and white levels.
      RawImage as_floats = img;
      as_floats.data = Samples<float>(data.begin(), data.end());
      DngOptions floats = opt;
      floats.half_float = false;
      return write_dng(as_floats, floats);
    } else {
      std::size_t t = opt.tile_size < 3 ? 2 : opt.tile_size / 2 * 2;
      if (t > 65535) return std::unexpected(RawError::limit("tile too large"));
      // A tile is never wider than the picture (kept even): LibRaw and dcraw
      // start the next row at the picture's right edge, inside such a tile.
      const std::size_t tw = std::min(t, std::max<std::size_t>(w / 2 * 2, 2));
      b.set(258, Value::shorts(std::vector<std::uint16_t>(spp, static_cast<std::uint16_t>(precision))))
          .set(259, Value::shorts({7}));
      Tiling tl{t, (w + tw - 1) / tw, (h + t - 1) / t};
      auto made = tiles(tl, [&](std::size_t tr, std::size_t tc) {
        auto px = gather(data, w, h, spp, tw, t, tr, tc);
        if (spp == 1) return ljpeg::encode(px, tw / 2, t, 2, static_cast<std::uint8_t>(precision), 1, 0);
        return ljpeg::encode(px, tw, t, spp, static_cast<std::uint8_t>(precision), 1, 0);
      });
      return write_tiled(order, b, static_cast<std::uint32_t>(tw), static_cast<std::uint32_t>(t), made);
    }
  }

  // The builder (and its coded tiles) moves into the list: a copy would
  // duplicate every tile on this thread.
  std::vector<IfdBuilder> ifds;
  ifds.push_back(std::move(b));
  auto bytes = tiff::writer::TiffWriter{order, false}.write(ifds);
  if (!bytes) return std::unexpected(RawError::from_tiff(bytes.error()));
  return std::move(*bytes);
}

std::expected<std::vector<std::uint8_t>, RawError> write_rendered_dng(std::size_t width, std::size_t height,
                                                                      std::span<const float> samples,
                                                                      const color::RgbSpace& space,
                                                                      const meta::Metadata& metadata,
                                                                      std::optional<std::string> xmp) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if ((height != 0 && width > kMax / height) || width * height > kMax / 3)
    return std::unexpected(RawError::limit("image too large"));
  if (width == 0 || height == 0 || width > 0xFFFFFFFFu || height > 0xFFFFFFFFu)
    return std::unexpected(RawError::corrupt("cannot write a " + std::to_string(width) + "\xC3\x97" +
                                             std::to_string(height) + " DNG"));
  const std::size_t n = width * height * 3;
  if (samples.size() < n)
    return std::unexpected(RawError::corrupt(std::to_string(samples.size()) + " samples for a " +
                                             std::to_string(width) + "\xC3\x97" + std::to_string(height) +
                                             " RGB image"));
  Samples<float> data(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
  for (float& v : data) v = !std::isfinite(v) || v < 0 ? 0.0f : std::min(v, 65504.0f);

  const color::Xy d50{0.3457, 0.3585}, d65{0.3127, 0.3290};
  RawImage img;
  img.data = std::move(data);
  img.width = width;
  img.height = height;
  img.samples_per_pixel = 3;
  img.bits_per_sample = 16;
  img.black_level = BlackLevel::uniform(0.0f);
  img.white_level = {1.0f};
  img.active_area = {0, 0, width, height};
  img.default_crop = img.active_area;
  img.metadata = metadata;
  // Every space is written for D65, as raw developers expect a rendered
  // DNG: the colour matrix takes D65-relative XYZ into the space (adapted
  // to its own white, D50 for ProPhoto), so the neutral (1, 1, 1) is D65.
  img.color.forward_matrix1 = color::bradford(space.white, d50).mul(space.to_xyz());
  img.color.color_matrix1 = space.from_xyz().mul(color::bradford(d65, space.white));
  img.color.calibration_illuminant1 = 21;
  img.color.as_shot_neutral = std::array<double, 3>{1.0, 1.0, 1.0};
  img.color.look.tone_curve = profile::ToneCurve{{{0.0f, 0.0f}, {1.0f, 1.0f}}};
  DngOptions opt;
  opt.xmp = std::move(xmp);
  // The dates, exposure and position in EXIF directories too, where other
  // programs look for them.
  opt.exif = true;
  opt.compression = Compression::Deflate;
  opt.half_float = true;
  opt.tile_size = 256;
  opt.byte_order = tiff::ByteOrder::Little;
  return write_dng(img, opt);
}

}  // namespace raw::dngwrite
