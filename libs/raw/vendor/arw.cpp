/*
 * Decodes a Sony ARW file from its bytes into a RawImage. decode picks the raw IFD, lets the
 * compression tag and the stored byte count choose a strip or tile reader, and gathers the samples
 * with their bit depth in a Decoded. It then takes black level, white level, white balance and
 * crop from the first source that has them, and tries a lens correction. These later steps share
 * SR2 data that is loaded on demand, and the sample buffer moves into the image last because the
 * white estimate still reads it.
 */
#include "raw/vendor/arw.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "base/parallel.hpp"
#include "meta/exif.hpp"
#include "raw/internal/bound.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/ljpeg.hpp"
#include "raw/tiffraw.hpp"
#include "raw/vendor/arw6.hpp"
#include "raw/vendor/estimates.hpp"

namespace raw::vendor::arw {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Stops at the largest 64-bit value instead of wrapping, so oversized counts from a file compare
// as huge, not small.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Yields an empty string when there is nothing but whitespace.
std::string trimmed(std::string s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// ---- Strip layouts ----

Curve code_curve(std::span<const std::uint64_t> points) {
  // Builds the table in two steps: f is a piecewise linear ramp over 4096 positions whose slope
  // doubles after each break point, and the curve takes every second entry of it. The default
  // points 8000, 10400, 12900 and 14100 become breaks at 2000, 2600, 3225 and 3525.
  std::array<std::uint64_t, 5> b;
  for (std::size_t i = 0; i < 4; ++i) b[i] = i < points.size() ? std::min<std::uint64_t>(points[i] / 4, 4095) : 4095;
  b[4] = 4095;
  // A break point that runs backwards is raised to the one before it, which leaves an empty
  // segment and keeps the first-match search below valid.
  for (std::size_t i = 1; i < 4; ++i) b[i] = std::max(b[i - 1], b[i]);
  std::array<std::uint32_t, 4096> f{};
  for (std::uint32_t j = 1; j < 4096; ++j) {
    std::uint32_t g = 4;
    for (std::uint32_t k = 0; k < 4; ++k)
      if (b[k] >= j) {
        g = k;
        break;
      }
    // Slopes run 1, 2, 4, 8 and 16. With the default points f is 2000 at 2000, 3200 at 2600, 5700
    // at 3225 and 8100 at 3525.
    f[j] = f[j - 1] + (1u << g);
  }
  Curve curve{};
  // The cap matters at the top end: for the default points f[4094] is 17204, stored as 16383.
  for (std::size_t c = 0; c < 2048; ++c) curve[c] = static_cast<std::uint16_t>(std::min<std::uint32_t>(f[2 * c], 16383));
  return curve;
}

namespace {

// curve_block decodes the 16 samples of one 16-byte block.
void curve_block(const std::uint8_t* p, std::uint16_t* out, std::size_t step) {
  // The block is one 128-bit little-endian number held in two halves. 30 header bits (11 + 11 + 4
  // + 4) and 14 deltas of 7 bits fill it exactly.
  std::uint64_t lo = 0, hi = 0;
  for (int i = 7; i >= 0; --i) lo = lo << 8 | p[i];
  for (int i = 15; i >= 8; --i) hi = hi << 8 | p[i];
  auto bits = [&](unsigned at, unsigned n) -> std::uint32_t {
    // A field may straddle the halves, as the fifth delta at bit 58 does; it then takes its upper
    // bits from hi.
    std::uint64_t v = at < 64 ? lo >> at : 0;
    if (at >= 64) v = hi >> (at - 64);
    else if (at + n > 64) v |= hi << (64 - at);
    return static_cast<std::uint32_t>(v & ((1u << n) - 1));
  };
  // Largest and smallest code, then the positions of both in the block; those two samples have no
  // delta.
  const std::uint32_t max = bits(0, 11), min = bits(11, 11), imax = bits(22, 4), imin = bits(26, 4);
  const std::uint32_t d = min > max ? 0 : max - min;
  // The shift grows with the range: with min 100 and max 400, d is 300 and s is 2, so a delta of
  // 10 stands for 140.
  const unsigned s = d < 128 ? 0 : d < 256 ? 1 : d < 512 ? 2 : d < 1024 ? 3 : 4;
  unsigned at = 30;
  for (std::uint32_t i = 0; i < 16; ++i) {
    std::uint32_t v;
    if (i == imax) {
      v = max;
    } else if (i == imin) {
      v = min;
    } else {
      // If both positions are equal, 15 deltas are asked for; the last would start at bit 128 and
      // counts as 0, so that sample becomes min.
      const std::uint32_t delta = at + 7 <= 128 ? bits(at, 7) : 0;
      at += 7;
      v = std::min<std::uint32_t>(min + (delta << s), 2047);
    }
    out[i * step] = static_cast<std::uint16_t>(v);
  }
}

}  // namespace

std::expected<void, RawError> decode_curve_strip(Bytes strip, std::size_t width, std::size_t height,
                                                 const Curve& curve, std::span<std::uint16_t> out) {
  // Each row writes to its own slice of out alone, so pieces can run side by side. A piece that is
  // stopped just returns; the error is picked up once after the loop.
  internal::PieceStops stops(std::uint64_t{width} * height);
  base::parallel_for(height, 8, [&](std::size_t b, std::size_t e) {
    auto bound = stops.bound();
    for (std::size_t r = b; r < e; ++r) {
      if (stops.stopped(bound)) return;
      // Rows not wholly in the strip keep what out held, so the caller passes zeroed samples to
      // get black.
      if (width != 0 && r + 1 > strip.size() / width) continue;
      const std::uint8_t* row = strip.data() + r * width;
      std::uint16_t* o = out.data() + r * width;
      // 32 bytes hold two blocks, the first for the even and the second for the odd columns, so a
      // block covers pixels of one mosaic colour. Columns past the last multiple of 32 get no code
      // from the strip.
      for (std::size_t g = 0; g + 32 <= width; g += 32) {
        curve_block(row + g, o + g, 2);
        curve_block(row + g + 16, o + g + 1, 2);
      }
      // Codes are 11 bits wide; the mask keeps the index inside the 2048-entry table.
      for (std::size_t x = 0; x < width; ++x) o[x] = curve[o[x] & 2047];
    }
  });
  if (auto e = stops.error()) return std::unexpected(*e);
  return {};
}

void unpack_packed12_strip(Bytes strip, std::size_t width, std::size_t height, std::span<std::uint16_t> out) {
  const std::uint64_t row_bytes = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(width)) / 2) * 3;
  // Rules out a zero row size before the division in the loop.
  if (row_bytes < 3) return;
  base::parallel_for(height, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      if (r + 1 > strip.size() / row_bytes) continue;
      const std::uint8_t* p = strip.data() + r * row_bytes;
      std::uint16_t* o = out.data() + r * width;
      for (std::size_t k = 0; k < row_bytes / 3; ++k, p += 3) {
        // Low bits come first: AB CD EF gives 0xDAB and 0xEFC.
        o[2 * k] = static_cast<std::uint16_t>(p[0] | (p[1] & 0xF) << 8);
        o[2 * k + 1] = static_cast<std::uint16_t>(p[1] >> 4 | p[2] << 4);
      }
    }
  });
}

tiff::ByteOrder word16_order(Bytes strip, std::uint32_t bits, tiff::ByteOrder file_order) {
  if (strip.size() < 2) return file_order;
  // Words are held against 2^14 for depths up to 14 bits. At 16 bits no word can reach 65536, so
  // the file's order stands.
  const std::uint32_t k = bits <= 14 ? 14 : bits == 15 ? 15 : 16;
  const std::uint32_t threshold = 1u << k;
  const std::size_t words = strip.size() / 2;
  // Long strips are sampled: 1 MiB holds 524288 words, and a step of 8 looks at 65536 of them.
  const std::size_t step = std::max<std::size_t>(strip.size() / 131072, 1);
  std::uint64_t n = 0, a = 0, o = 0;
  const bool little = file_order == tiff::ByteOrder::Little;
  for (std::size_t i = 0; i < words; i += step) {
    const std::uint32_t lo = strip[2 * i], hi = strip[2 * i + 1];
    const std::uint32_t as_is = little ? lo | hi << 8 : lo << 8 | hi;
    const std::uint32_t swapped = little ? lo << 8 | hi : lo | hi << 8;
    ++n;
    if (as_is >= threshold) ++a;
    if (swapped >= threshold) ++o;
  }
  // The order flips only on two signs together: no swapped word is out of range, and more than 1%
  // of the words read in the file's order are. For 14 bits, 0x0150 read the wrong way is 0x5001,
  // which is above 16384.
  if (n > 0 && o == 0 && 100 * a > n)
    return little ? tiff::ByteOrder::Big : tiff::ByteOrder::Little;
  return file_order;
}

// ---- Container ----

const tiff::Ifd* raw_ifd(const tiff::Tiff& t) {
  const tiff::Ifd* best = nullptr;
  std::uint64_t best_area = 0;
  for (const tiff::Ifd* ifd : t.all_ifds()) {
    // A photometric value of 32803 marks a colour filter array; 0x7010, the tag decode takes the
    // curve points from, is accepted in its place.
    if (ifd->u64(262) != 32803u && !ifd->contains(0x7010)) continue;
    const auto w = ifd->u64(256), h = ifd->u64(257);
    std::uint64_t area = 0;
    // An area that would overflow counts as the maximum. A missing dimension leaves 0, so such an
    // IFD yields to one with a real area.
    if (w && h) area = *w != 0 && *h > kMax / *w ? kMax : *w * *h;
    if (!best || area >= best_area) {
      best = ifd;
      best_area = area;
    }
  }
  return best;
}

bool is_quad_tiled(Bytes bytes, const tiff::image::ImageInfo& info) {
  const auto* tiles = std::get_if<tiff::image::Tiles>(&info.layout);
  if (!tiles || info.samples_per_pixel != 1) return false;
  const auto chunks = info.chunks(bytes.size());
  if (chunks.empty()) return false;
  auto first = tiff::image::chunk_bytes(bytes, chunks[0]);
  if (!first) return false;
  auto fi = ljpeg::frame_info(*first);
  // Only the first tile's frame header is looked at. Four components of 256 x 256 match a 512 x
  // 512 tile, each component supplying one site of the 2x2 blocks.
  return fi && fi->components == 4 && fi->width * 2 == tiles->tile_width && fi->height * 2 == tiles->tile_length;
}

std::optional<Rect> dng_default_crop(const tiff::Ifd& raw, std::size_t width, std::size_t height) {
  auto o = raw.u64s(0xC61F), s = raw.u64s(0xC620);
  if (!o || !s || o->size() != 2 || s->size() != 2 || (*s)[0] == 0 || (*s)[1] == 0) return std::nullopt;
  // Clamping the origin first keeps width - left from wrapping. In an image 6000 wide, origin 12
  // and size 6000 give a crop 5988 wide.
  const std::size_t left = static_cast<std::size_t>(std::min<std::uint64_t>((*o)[0], width));
  const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>((*o)[1], height));
  return Rect{left, top, static_cast<std::size_t>(std::min<std::uint64_t>(width - left, (*s)[0])),
              static_cast<std::size_t>(std::min<std::uint64_t>(height - top, (*s)[1]))};
}

Rect default_crop(const tiff::Ifd& raw, const tiff::Ifd* note,
                  std::optional<std::pair<std::uint64_t, std::uint64_t>> exif_size, std::size_t width,
                  std::size_t height, bool packed) {
  if (auto dng = dng_default_crop(raw, width, height)) return *dng;
  const Rect whole{0, 0, width, height};
  if (!note) return whole;
  auto v = note->u64s(0xB02B);
  if (!v || v->size() != 2) return whole;
  // The tag holds the height before the width.
  std::uint64_t h = (*v)[0];
  const std::uint64_t w = (*v)[1];
  // The size counts only if it fits inside the image and its width is at most 64 columns short;
  // otherwise the whole image is used.
  if (h < 1 || h > height || w < 1 || w > width || sat_add(w, 64) < width) return whole;
  // EXIF may lower the height but never raise it, and only when its width agrees.
  if (exif_size && exif_size->first == w && exif_size->second != 0) h = std::min(exif_size->second, h);
  // Clearing the lowest bit keeps the offset even, so the crop starts on the same mosaic colour as
  // the image: 48 spare columns give 24, and 50 give 24 as well.
  const std::uint64_t left = packed ? ((width - w) / 2) & ~std::uint64_t{1} : 0;
  const std::uint64_t t = ((height - h) / 2) & ~std::uint64_t{1};
  std::uint64_t top;
  // A height within 64 rows of the full one starts at the top unless the layout is packed. One of
  // at least half the height is centred, so 3376 of 4024 rows start at 324; a smaller one is
  // ignored.
  if (h + 64 >= height) {
    top = packed ? t : 0;
  } else if (2 * h >= height) {
    top = t;
  } else {
    return whole;
  }
  return Rect{static_cast<std::size_t>(left), static_cast<std::size_t>(top), static_cast<std::size_t>(w),
              static_cast<std::size_t>(h)};
}

// ---- Decoder ----

namespace {

struct Decoded {
  raw::Samples<std::uint16_t> samples;
  std::uint32_t bits = 16;
  // Set for the packed 12-bit strip alone; it makes default_crop centre the crop in both
  // directions.
  bool packed = false;
};

const char* const kNotOneByte =
    "Sony ARW version 1 / packed compressed variant (raw strip is not one byte per pixel)";

// Passes an error through, or moves the samples out of the variant. Anything but 16-bit integers
// is refused, since the rest of decode works on those.
std::expected<raw::Samples<std::uint16_t>, RawError> integer_samples(std::expected<RawData, RawError> data) {
  if (!data) return std::unexpected(data.error());
  auto* v = std::get_if<raw::Samples<std::uint16_t>>(&*data);
  if (!v) return std::unexpected(RawError::unsupported("float ARW"));
  return std::move(*v);
}

}  // namespace

std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only) {
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return std::unexpected(RawError::from_tiff(parsed.error()));
  const tiff::Tiff& t = *parsed;
  const tiff::Ifd& ifd0 = t.ifds[0];
  const tiff::Ifd* raw = raw_ifd(t);
  if (!raw) return std::unexpected(RawError::unsupported("ARW without a CFA image IFD (old ARW or SR2)"));
  auto info = raw->image();
  if (!info) return std::unexpected(RawError::from_tiff(info.error()));
  const std::size_t width = info->width, height = info->height;
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  // Checked before any samples are allocated.
  if (pixels > kImageLimit) return std::unexpected(RawError::limit("image too large"));
  if (info->bits_per_sample.empty()) return std::unexpected(RawError::corrupt("ARW without bits per sample"));
  const std::uint32_t declared = info->bits_per_sample[0];
  const auto chunks = info->chunks(bytes.size());
  std::uint64_t total = 0;
  // The stored size tells the layouts apart further down, so the sum saturates: a wrapped one
  // could match a layout by chance.
  for (const auto& c : chunks) total = sat_add(total, c.byte_count);
  const bool ycbcr = info->compression == 7 && info->photometric == 6;
  const bool big = t.order == tiff::ByteOrder::Big;
  const bool arw6 = info->compression == 32766;

  Decoded d;
  std::optional<StoredData> cut;
  bool wide = false;
  switch (info->compression) {
    case 1: {
      // Two or more bytes per pixel mean 16-bit words; fewer mean values packed bit by bit.
      wide = total >= 2 * pixels;
      tiff::ByteOrder order = t.order;
      if (wide && !chunks.empty())
        if (auto first = tiff::image::chunk_bytes(bytes, chunks[0])) order = word16_order(*first, declared, t.order);
      const auto packing = wide ? tiffraw::Packing::Word16 : tiffraw::Packing::MsbFirst;
      cut = tiffraw::cut_short(bytes, *info, packing);
      auto s = integer_samples(tiffraw::read_image_in(info_only, bytes, *info, order == tiff::ByteOrder::Big, packing));
      if (!s) return std::unexpected(s.error());
      d.samples = std::move(*s);
      d.bits = declared;
      break;
    }
    case 32766: {
      if (chunks.size() != 1) return std::unexpected(RawError::unsupported("ARW6 without exactly one strip"));
      if (declared != 14) return std::unexpected(RawError::unsupported("ARW6 12-bit mode (no sample to verify)"));
      auto strip = tiff::image::chunk_bytes(bytes, chunks[0]);
      if (!strip) return std::unexpected(RawError::corrupt("raw strip outside file"));
      auto s = arw6::decode(*strip, width, height, info_only);
      if (!s) return std::unexpected(s.error());
      d.samples = std::move(*s);
      d.bits = 16;
      break;
    }
    case 32767: {
      // Size decides between the two layouts: 6000 x 4000 pixels take 24,000,000 bytes with the
      // curve and 36,000,000 as packed 12-bit.
      const bool one_byte = chunks.size() == 1 && total == pixels;
      const bool packed12 = chunks.size() == 1 && width % 2 == 0 && declared == 12 && width != 0 && height != 0 &&
                            total == pixels + pixels / 2;
      if (!one_byte && !packed12) return std::unexpected(RawError::unsupported(kNotOneByte));
      auto strip = tiff::image::chunk_bytes(bytes, chunks[0]);
      if (!strip) return std::unexpected(RawError::corrupt("raw strip outside file"));
      // Rows cut off by the end of the file stay black, but the samples are
      // allocated only for a strip of which at least half is in the file.
      if (strip->size() < total / 2)
        return std::unexpected(RawError::corrupt("raw strip truncated (" + std::to_string(strip->size()) + " of " +
                                                 std::to_string(total) + " bytes)"));
      d.bits = one_byte ? 14 : 12;
      d.packed = !one_byte;
      // The layout is settled by now, so an info_only call allocates nothing and leaves d.samples
      // empty.
      if (info_only) break;
      if (width == 0 || height == 0) return std::unexpected(RawError::corrupt("bad dimensions"));
      if (auto ok = internal::hold_decode(width, height, 2 * pixels); !ok) return std::unexpected(ok.error());
      // The zeros matter: both unpackers skip rows that the strip does not fully hold.
      d.samples = raw::zeroed_samples<std::uint16_t>(static_cast<std::size_t>(pixels));
      if (one_byte) {
        std::vector<std::uint64_t> points;
        if (auto v = raw->u64s(0x7010)) points = *v;
        else points = {8000, 10400, 12900, 14100};
        if (auto ok = decode_curve_strip(*strip, width, height, code_curve(points), d.samples); !ok)
          return std::unexpected(ok.error());
      } else {
        unpack_packed12_strip(*strip, width, height, d.samples);
      }
      break;
    }
    default: {
      // YCbCr is tested first, then tiles of 2x2 blocks; what remains goes to the general reader,
      // including compression values without a case above.
      if (info->compression == 7 && ycbcr) {
        auto s = read_ycbcr_tiles(bytes, *info, *raw, info_only);
        if (!s) return std::unexpected(s.error());
        d.samples = std::move(*s);
        d.bits = 14;
      } else if (info->compression == 7 && is_quad_tiled(bytes, *info)) {
        if (info_only) {
          if (auto ok = tiffraw::check_image(bytes, *info); !ok) return std::unexpected(ok.error());
        } else {
          auto s = read_quad_tiles(bytes, *info);
          if (!s) return std::unexpected(s.error());
          d.samples = std::move(*s);
        }
        d.bits = declared;
      } else {
        auto s = integer_samples(tiffraw::read_image_in(info_only, bytes, *info, big, tiffraw::Packing::MsbFirst));
        if (!s) return std::unexpected(s.error());
        d.samples = std::move(*s);
        d.bits = declared;
      }
      break;
    }
  }

  std::uint32_t effective = d.bits;
  // Words may carry more than the declared depth: at 12 declared bits, a sample of 8192 or more
  // shows it, and the level defaults then follow 14 bits. The reported bits_per_sample does not
  // change.
  if (info->compression == 1 && wide && declared <= 13) {
    const std::uint32_t limit = 1u << (declared + 1);
    if (std::any_of(d.samples.begin(), d.samples.end(), [&](std::uint16_t v) { return v >= limit; })) effective = 14;
  }

  RawImage img;
  img.format = RawFormat::Arw;
  img.cut_short = cut;
  img.width = width;
  img.height = height;
  img.samples_per_pixel = ycbcr ? 3 : 1;
  img.bits_per_sample = d.bits;
  img.active_area = {0, 0, width, height};
  if (!ycbcr) {
    img.cfa = Cfa::bayer_static("RGGB");
    auto dims = raw->u64s(0x828D);
    auto pat = raw->bytes(0x828E);
    // The file's own pattern replaces RGGB only if it is 2 x 2 and its codes are 0 to 2 (red,
    // green, blue).
    if (dims && *dims == std::vector<std::uint64_t>{2, 2} && pat && pat->size() == 4 &&
        std::all_of(pat->begin(), pat->end(), [](std::uint8_t v) { return v <= 2; }))
      img.cfa = Cfa{{(*pat)[0], (*pat)[1], (*pat)[2], (*pat)[3]}, 2, 2};
  }

  // The SR2 data is located and descrambled once, by the first step that
  // asks for it.
  std::optional<std::optional<sr2::SubIfd>> sr2_slot;
  auto sr2 = [&]() -> const sr2::SubIfd* {
    // The outer optional records that loading was tried, the inner one whether it worked, so a
    // failed load is not repeated.
    if (!sr2_slot) sr2_slot = sr2::SubIfd::load(bytes, ifd0, t.order);
    return *sr2_slot ? &**sr2_slot : nullptr;
  };

  // Black levels and a white level read from a tag are doubled for ARW6, so 512 becomes 1024. The
  // fixed ARW6 white estimate is not scaled again.
  const float scale = arw6 ? 2.0f : 1.0f;
  {
    auto v = raw->f64s(0x7310);
    BlackLevel b;
    if (ycbcr && v && !v->empty()) {
      double sum = 0;
      for (double x : *v) sum += x;
      // The mean of the tag's values plus 512: four values of 512 give 1024.
      b = BlackLevel::uniform(static_cast<float>(sum / static_cast<double>(v->size()) + 512));
    } else if (!ycbcr && v && v->size() == 4) {
      b.repeat_width = b.repeat_height = 2;
      b.pattern = {static_cast<float>((*v)[0]), static_cast<float>((*v)[1]), static_cast<float>((*v)[2]),
                   static_cast<float>((*v)[3])};
    } else if (ycbcr) {
      b = BlackLevel::uniform(effective < 14 ? 640.0f : 1024.0f);
    } else if (effective <= 13) {
      b = BlackLevel::uniform(128.0f);
    } else {
      // Only depths above 13 bits ask the SR2 data, with 512 as the last resort.
      std::optional<float> s;
      if (const auto* sub = sr2()) s = sr2_black_levels(*sub);
      b = BlackLevel::uniform(s.value_or(512.0f));
    }
    for (float& x : b.pattern) x *= scale;
    img.black_level = b;
  }
  {
    float white;
    // Runs only when the white tag is absent or not positive, and needs d.samples still in place.
    auto estimate = [&] { return arw6 ? 32766.0f : white_from_data(d.samples, effective); };
    if (ycbcr) {
      white = 16895.0f;
    } else if (auto w = raw->f64(0xC61D)) {
      const double x = *w * scale;
      white = x > 0 ? static_cast<float>(x) : estimate();
    } else {
      white = estimate();
    }
    img.white_level = {white};
  }

  std::string model = trimmed(ifd0.string(272).value_or(""));
  std::optional<tiff::makernote::MakerNote> note;
  const tiff::Ifd* exif = t.exif();
  if (exif)
    if (const tiff::Entry* e = exif->get(37500))
      note = tiff::makernote::parse_makernote(bytes, e->offset, e->count(), t.order);
  {
    std::string make = trimmed(ifd0.string(271).value_or(""));
    for (auto& c : make) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!(make.size() >= 4 && make.starts_with("SONY")) && note) {
      // For a make other than Sony, the maker note's id picks the name that tag2010_wb looks up.
      // Just this local copy changes; the lens step reads the model tag itself.
      switch (note->ifd.u64(0xB001).value_or(0)) {
        case 289: model = "NEX-7"; break;
        case 294: model = "SLT-A99"; break;
        case 297: model = "DSC-RX100"; break;
        case 308: model = "DSC-RX100M2"; break;
        default: break;
      }
    }
  }

  if (ycbcr) {
    img.as_shot_multipliers = std::array<float, 3>{1, 1, 1};
  } else {
    std::optional<std::array<float, 3>> wb;
    // The first source that yields levels wins: the raw IFD, the same tag in the SR2 data, the
    // maker note, then the other SR2 tag. If all fail, the multipliers stay unset.
    if (auto v = raw->f64s(0x7313)) wb = rggb_levels(*v);
    if (!wb)
      if (const auto* sub = sr2())
        if (auto v = sub->shorts(0x7313)) wb = rggb_levels(*v);
    if (!wb && note) wb = tag2010_wb(*note, model);
    if (!wb)
      if (const auto* sub = sr2())
        if (auto v = sub->shorts(0x7303)) wb = grbg_levels(*v);
    img.as_shot_multipliers = wb;
  }

  {
    const Rect whole{0, 0, width, height};
    std::optional<Rect> crop;
    auto o = raw->u64s(0x74C7), s = raw->u64s(0x74C8);
    if (o && s && o->size() == 2 && s->size() == 2 && (*s)[0] != 0 && (*s)[1] != 0) {
      // The origin is clamped before the size, for the same reason as in dng_default_crop.
      const std::size_t left = static_cast<std::size_t>(std::min<std::uint64_t>((*o)[0], width));
      const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>((*o)[1], height));
      crop = Rect{left, top, static_cast<std::size_t>(std::min<std::uint64_t>(width - left, (*s)[0])),
                  static_cast<std::size_t>(std::min<std::uint64_t>(height - top, (*s)[1]))};
    }
    if (!crop) {
      std::optional<std::pair<std::uint64_t, std::uint64_t>> exif_size;
      if (exif)
        if (auto x = exif->u64(0xA002), y = exif->u64(0xA003); x && y) exif_size = std::make_pair(*x, *y);
      const Rect c = default_crop(*raw, note ? &note->ifd : nullptr, exif_size, width, height, d.packed);
      // A result equal to the whole image counts as no answer, so the SR2 crop below still gets
      // its turn.
      if (c != whole) crop = c;
    }
    if (!crop)
      if (const auto* sub = sr2())
        if (auto v = sub->shorts(0x74C3)) crop = sr2_crop(*v, width, height);
    img.default_crop = crop.value_or(whole);
  }

  img.metadata = meta::exif::from_tiff(t);
  // The crop's size replaces the one from the tags, so the crop has to be settled first.
  img.metadata.width = static_cast<std::uint32_t>(img.default_crop.width);
  img.metadata.height = static_cast<std::uint32_t>(img.default_crop.height);
  // Orientations 2 to 8 are stored as 1 to 7, so 6 becomes 5; other values leave the default.
  if (auto o = ifd0.u16(274); o && *o >= 2 && *o <= 8) img.orientation = static_cast<std::uint8_t>(*o - 1);

  if (!ycbcr)
    if (const auto* sub = sr2()) img.color.kelvin_presets = sr2_kelvin_presets(*sub);

  // A lens correction is tried only for crops close to 3:2: 9504 x 6336 is exactly 1.5, while 6000
  // x 3376 is about 1.78 and is passed over. The height test prevents a division by zero.
  if (!ycbcr && img.default_crop.height != 0 &&
      std::abs(static_cast<double>(img.default_crop.width) / static_cast<double>(img.default_crop.height) - 1.5) <=
          0.005) {
    // The DNG crop, where the raw IFD has one, takes precedence here even if another crop was
    // chosen above.
    const Rect crop = dng_default_crop(*raw, width, height).value_or(img.default_crop);
    if (auto op = arw_lens::distortion(ifd0.string(272).value_or(""), *raw, Rect{0, 0, width, height}, crop))
      img.opcodes.list3.push_back(std::move(*op));
  }

  // Steps that read d.samples, such as the white estimate, must come before this move.
  img.data = std::move(d.samples);
  if (auto ok = img.check(!info_only); !ok) return std::unexpected(ok.error());
  return img;
}

}  // namespace raw::vendor::arw
